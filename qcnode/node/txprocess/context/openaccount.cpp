#include "node/txprocess/context/openaccount.h"

#include "ledger/directory/directory.h"
#include "ledger/express/expresstxrefinfo.h"
#include "ledger/holdchain/holdtxchain.h"
#include "ledger/ledger.h"
#include "ledger/world/worldshardinfo.h"
#include "network/protocol/protocoldef/querydest.h"
#include "network/protocol/qrra.h"
#include "node/txprocess/nodeview/payload.h"
#include "node/txprocess/subscribe/subscribemsg.h"
#include "util/cerrors/cerrors.h"

namespace qc::node::txprocess::context {

namespace {

namespace oaerr = util::cerrors;

// A request's continuation runs once.
struct oaPending {
  FnCreateTxResult cb;
  bool done = false;
  bool answered = false;
};

}  // namespace

Error msgRequestCreateOpenAccount::Marshal(types::Writer& w) const {
  if (Error e = types::BinaryWrites(w, addr, sender, index)) return e;
  if (Error e = key.Write(w)) return e;
  if (Error e = keyBind.Write(w)) return e;
  if (Error e = types::BinaryWrites(w, representative, vkey)) return e;
  if (Error e = types::BinaryWriteByteSliceSlice(w, args)) return e;
  return types::BinaryWriteOptional(w, signature, types::IWriteFn);
}

Error msgRequestCreateOpenAccount::Unmarshal(types::ByteReader& r) {
  if (Error e = types::BinaryReads(r, addr, sender, index)) return e;
  if (Error e = key.Read(r)) return e;
  if (Error e = keyBind.Read(r)) return e;
  if (Error e = types::BinaryReads(r, representative, vkey)) return e;
  if (Error e = types::BinaryReadByteSliceSlice(r, args)) return e;
  return types::BinaryReadOptional(r, signature, types::IReadFn);
}

Error msgReplyTxListForOpenAccount::Marshal(types::Writer& w) const {
  if (Error e = types::BinaryWriteSlice(w, txList, types::IWriteFn)) return e;
  return types::BinaryWriteSlice(w, pendingList, types::IWriteFn);
}

Error msgReplyTxListForOpenAccount::Unmarshal(types::ByteReader& r) {
  if (Error e = types::BinaryReadSlice(r, txList, ledger::ExpressReferrerMinSize, types::IReadFn)) return e;
  return types::BinaryReadSlice(r, pendingList, ledger::ExpressReferrerMinSize, types::IReadFn);
}

void OpenAccountRequests::Init(nodeview::INodeT* node, ProcessTxContext* ctx) {
  node_ = node;
  ctx_ = ctx;
  std::weak_ptr<int> life = life_;
  if (ctx)
    ctx->requestCreateOpenAccount = [this, life](const Address& addr, const Address& sender, TxHeight index,
                                                 const std::vector<types::BinData>& args,
                                                 const types::FlexPublicKey& pkey, const FlexSignature& keysign,
                                                 const types::FlexPublicKey& mpkey, const FlexSignature* signature,
                                                 FnCreateTxResult cb) -> Error {
      if (life.expired()) return cb(nullptr, Error::Text("open-account requests are gone"));
      return requestCreateOpenAccount(addr, sender, index, args, pkey, keysign, mpkey, signature, std::move(cb));
    };
  network::NetFacade* net = node->GetNetFacade();
  if (!net) return;
  net->SetPowSurveyHandler(
      MSG_REQUEST_CREATE_TX_OPEN_ACCOUNT, 10 * types::TimeSecond, 0, false,
      [this, life](bool sending, RoundNum round) -> std::shared_ptr<const network::PowIdentifier> {
        if (life.expired() || !ctx_) return nullptr;
        auto id = ctx_->makePowIdentifier(sending, round);
        if (!id) return nullptr;
        return std::make_shared<const network::PowIdentifier>(network::PowIdentifier{id->Hash, id->Round});
      },
      subscribe::MEM_POW_THRESHOLD, 10, 5 * types::TimeSecond, &precheckMsgReqCreateTxOpenAccount,
      [this, life](const network::ReplyKey& key, const network::PeerRef& peer, types::ByteView payload) -> Error {
        if (life.expired()) return {};
        return onReceiveRequestCreateOpenAccount(key, peer, payload);
      });
}

bool OpenAccountRequests::precheckMsgReqCreateTxOpenAccount(const network::Message& m, int offset,
                                                           const network::PrecheckInfo&) {
  msgRequestCreateOpenAccount q;
  msgReplyCreateTx a;
  return network::protocol::DefaultPrecheckLongQRRA(m, offset, q, a);
}

Error OpenAccountRequests::requestCreateOpenAccount(const Address& addr, const Address& sender, TxHeight index,
                                                    const std::vector<types::BinData>& args,
                                                    const types::FlexPublicKey& pkey, const FlexSignature& keySign,
                                                    const types::FlexPublicKey& mpk, const FlexSignature* signature,
                                                    FnCreateTxResult cb) {
  ledger::world::WorldInfo* w = node_->GetWorldInfo();
  const types::ShardNum home = ledger::world::CalculateHomeShard(addr, w ? w->GetTotalShardCount() : 1);
  if (home == node_->GetLocalShard())
    return cb(nullptr, Error::Text("addr belong to local shard. no need to requestCreateOpenAccount"));
  msgRequestCreateOpenAccount req;
  req.addr = addr;
  req.sender = sender;
  req.index = index;
  req.key = pkey;
  req.keyBind.Mpkey = mpk;
  req.keyBind.Sign = keySign;
  req.representative = node_->GetHost();
  req.vkey = node_->GetHostValidatePublicKey();
  req.args = args;
  if (signature) req.signature = *signature;
  const bool signedReq = signature != nullptr;
  ledger::HoldTxChain* chain = node_->GetHoldTxChain();
  // The bind waits with the request and leaves when it ends.
  const bool bound = signedReq && chain && chain->RegisterOpenAccountKeyBind(addr, req.keyBind);

  auto pending = std::make_shared<oaPending>();
  pending->cb = std::move(cb);
  std::weak_ptr<int> life = life_;
  auto finish = [this, life, pending, bound, addr](const TxPtr& tx, Error err) {
    if (pending->done) return;
    pending->done = true;
    if (bound && !life.expired())
      if (ledger::HoldTxChain* c = node_->GetHoldTxChain()) (void)c->RemoveOpenAccountKeyBind(addr);
    (void)pending->cb(tx, std::move(err));
  };
  auto onReturn = [pending, finish](types::ByteView data, network::WaitEvent) -> Error {
    if (pending->done) return {};
    pending->answered = true;
    msgReplyCreateTx reply;
    types::BytesReader r(data);
    if (Error e = reply.Unmarshal(r)) return e;
    if (!reply.errorReason.empty()) {
      finish(nullptr, Error::Text(reply.errorReason));
      return {};
    }
    if (!reply.tx || reply.tx->Type != types::TX_OPEN_ACCOUNT) {
      finish(nullptr, oaerr::New(oaerr::E_InvalidTxType));
      return {};
    }
    finish(reply.tx, {});
    return {};
  };
  auto onExpire = [pending, finish, signedReq](int step, int, int, network::WaitEvent) {
    if (pending->done) return;
    // Nobody offered itself (no step beyond the survey) for an unsigned request.
    if (!signedReq && step == 0)
      finish(nullptr, oaerr::New(oaerr::E_NoTxToReceive));
    else
      finish(nullptr, oaerr::New(oaerr::E_TimedOut));
  };
  network::NetFacade* net = node_->GetNetFacade();
  if (!net) {
    finish(nullptr, oaerr::New(oaerr::E_NoContext));
    return {};
  }
  auto dest = std::make_shared<network::protocol::protocoldef::QueryDest>(net);
  dest->ShardSet = network::GetSingleRegion(home);
  nodeview::PayloadOf<msgRequestCreateOpenAccount> payload(req);
  Error err = network::protocol::SendQRRA_SelectFirstN(1, net, dest, node_->GetHostValidateSecretKey(),
                                              MSG_REQUEST_CREATE_TX_OPEN_ACCOUNT, &payload, nullptr, onReturn,
                                              onExpire);
  if (err) finish(nullptr, err);
  return err;
}

std::optional<std::pair<Address, TxHeight>> OpenAccountRequests::findTransferToConsume(
    const msgRequestCreateOpenAccount& req) {
  std::shared_ptr<ledger::Ledger> l = node_->GetLocalLedger();
  if (!l) return std::nullopt;
  if (req.index != 0) {
    auto tx = l->GetReceiveList().GetRecvTxForActivation(req.sender, req.index, req.addr);
    if (!tx.ok() || !*tx) return std::nullopt;
    return std::make_pair(req.sender, req.index);
  }
  const Address* only = req.sender == Address{} ? nullptr : &req.sender;
  auto [sender, index] = l->GetReceiveList().SearchTxInfoSentToAddress(node_->GetRound(), req.addr, only);
  if (!sender) return std::nullopt;
  return std::make_pair(*sender, index);
}

msgReplyCreateTx OpenAccountRequests::buildOpenAccountAnswer(const msgRequestCreateOpenAccount& req) {
  msgReplyCreateTx reply;
  if (Error e = node_->IsNodeBlockedSendTx()) {
    reply.errorReason = e.text();
    return reply;
  }
  std::shared_ptr<ledger::Ledger> l = node_->GetLocalLedger();
  ledger::directory::DirectoryInfo* dir = node_->GetDirectory();
  const RoundNum round = node_->GetRound();
  if (dir) {
    auto [view, derr] = dir->GetAccountDirectory(req.addr, round, false, false);
    if (!derr && view.keyInfo) {
      reply.errorReason = oaerr::New(oaerr::E_ExistingAccount).text();
      return reply;
    }
  }
  auto found = findTransferToConsume(req);
  if (!l || !found) return reply;
  auto [ref, refRound, rerr] = l->GetRefTx(found->first, found->second, req.addr, round);
  if (rerr || !ref) return reply;
  auto [tx, cerr] = l->CreateTxOpenAccount(req.addr, req.key, req.keyBind.Sign, req.keyBind.Mpkey, &req.vkey,
                                           req.representative, found->first, ref, req.args,
                                           req.signature ? &*req.signature : nullptr);
  if (cerr || !tx) return reply;
  reply.tx = tx;
  if (!req.signature) return reply;
  if (ctx_ && ctx_->openRequestedAccounts.count(req.addr)) {
    reply.errorReason = oaerr::New(oaerr::E_AlreadyProposedOpenAccount).text();
    return reply;
  }
  if (Error perr = node_->ProposeTx(tx->Addr, tx, nullptr, nullptr, 0)) {
    reply.errorReason = perr.text();
    return reply;
  }
  if (ctx_) ctx_->openRequestedAccounts.emplace(req.addr, tx);
  return reply;
}

Error OpenAccountRequests::onReceiveRequestCreateOpenAccount(const network::ReplyKey& key,
                                                             const network::PeerRef&, types::ByteView payload) {
  network::NetFacade* net = node_->GetNetFacade();
  auto skip = [net, &key](Error e) { return net ? net->SkipReply(key, std::move(e)) : e; };
  auto req = std::make_shared<msgRequestCreateOpenAccount>();
  types::BytesReader r(payload);
  if (Error e = req->Unmarshal(r)) return skip(e);
  if (node_->IsNodeBlockedSendTx()) return skip({});
  ledger::world::WorldInfo* w = node_->GetWorldInfo();
  if (ledger::world::CalculateHomeShard(req->addr, w ? w->GetTotalShardCount() : 1) != node_->GetLocalShard())
    return skip({});
  if (!findTransferToConsume(*req)) return skip({});
  std::shared_ptr<ledger::Ledger> l = node_->GetLocalLedger();
  if (!l) return skip({});
  auto [hostVk, verr] = l->GetAccountValidateKey(node_->GetHost(), l->GetPrevValidatedRound(node_->GetRound()));
  if (verr || hostVk == types::BlankVPublicKey) return skip({});
  std::weak_ptr<int> life = life_;
  auto dest = std::make_shared<network::protocol::protocoldef::QueryDest>(net);
  return network::protocol::ReplyQRRA(
      net, dest, hostVk, req->vkey, key,
      [this, life, req](types::ByteView, network::WaitEvent, const network::protocol::ResponsePtr& resp) -> Error {
        if (life.expired()) return {};
        msgReplyCreateTx reply = buildOpenAccountAnswer(*req);
        nodeview::PayloadOf<msgReplyCreateTx> p(reply);
        return resp->SendResponse({}, &p, nullptr, nullptr);
      });
}

std::pair<std::vector<types::AddrTxPair>, std::vector<types::AddrTxPair>>
OpenAccountRequests::getInactiveTxListForOpenAccount(const Address& addr, RoundNum round) {
  std::vector<types::AddrTxPair> list, pending;
  std::shared_ptr<ledger::Ledger> l = node_->GetLocalLedger();
  if (!l) return {list, pending};
  const RoundNum now = node_->GetRound();
  for (const auto& e : l->GetReceiveList().GetInactiveTxRecvList(addr, round)) {
    if (!e || !e->TxiLead || !e->TxiLead->Tx) continue;
    const TxPtr& tx = e->TxiLead->Tx;
    if (tx->Type == types::TX_LEAD_VTX || e->TxiLead->ConfirmedRound != 0) continue;
    (tx->Round > now ? pending : list).push_back(types::AddrTxPair{e->Sender, tx});
  }
  return {list, pending};
}

Error OpenAccountRequests::RequestTxListForOpenAccount(const Address& addr, RoundNum round, FnOnTxList cb) {
  std::shared_ptr<ledger::Ledger> l = node_->GetLocalLedger();
  if (l && l->getAccount(addr).second) return cb({}, {}, Error::Text("already existing account"));
  ledger::world::WorldInfo* w = node_->GetWorldInfo();
  const types::ShardNum home = ledger::world::CalculateHomeShard(addr, w ? w->GetTotalShardCount() : 1);
  if (home == node_->GetLocalShard()) {
    auto [list, pending] = getInactiveTxListForOpenAccount(addr, round);
    return cb(list, pending, {});
  }
  network::NetFacade* net = node_->GetNetFacade();
  if (!net) return oaerr::New(oaerr::E_NoContext);
  auto once = std::make_shared<bool>(false);
  std::weak_ptr<int> life = life_;
  msgRequestTxListForOpenAccount q{addr, round};
  nodeview::PayloadOf<msgRequestTxListForOpenAccount> p(q);
  return net->SendQueryToShard(
      home, MSG_REQUEST_TXLIST_FOR_OPEN_ACCOUNT, &p,
      [this, life, once, cb](const network::ReplyKey&, const network::PeerRef&, types::ByteView data,
                             network::WaitEvent) -> Error {
        if (*once) return {};
        msgReplyTxListForOpenAccount a;
        types::BytesReader r(data);
        if (Error e = a.Unmarshal(r)) return e;
        *once = true;
        if (Error e = cb(a.txList, a.pendingList, {}); e && !life.expired())
          logf(util::clog::CL_Node, 3, "callback of MSG_REQUEST_TXLIST_FOR_OPEN_ACCOUNT failed, err:%+v\n", e.text());
        return {};
      },
      [once, cb](int, int, network::WaitEvent) {
        if (*once) return;
        *once = true;
        (void)cb({}, {}, Error::Text("expired"));
      });
}

}  // namespace qc::node::txprocess::context
