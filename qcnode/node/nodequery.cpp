#include "node/nodequery.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <set>
#include <string_view>
#include <utility>

#include "ledger/holdchain/holdtxchain.h"
#include "ledger/ledger.h"
#include "ledger/world/worldinfo.h"
#include "network/protocol/qrra.h"
#include "network/protocol/tcpsync.h"
#include "node/impnode.h"
#include "node/impnode_local.h"
#include "node/node.h"
#include "node/state/nodeproof.h"
#include "node/state/nodequery_records.h"
#include "node/txprocess/subscribe/subscribemsg.h"
#include "node/vmemgr/vmemgr.h"
#include "types/tx/txbody.h"
#include "util/cerrors/cerrors.h"
#include "util/clog/clog.h"
#include "util/strfmt/strfmt.h"

namespace qc::node {

namespace {

namespace nqclog = util::clog;
namespace nqerr = util::cerrors;
using network::protocol::protocoldef::QueryDest;
using types::Address;
using types::ByteView;
using types::RoundNum;
using types::ShardNum;
using types::TxHeight;
using types::TxPtr;

constexpr int64_t NODEQUERY_EXPIRE_20S = 20'000'000'000;
constexpr int64_t NODEQUERY_EXPIRE_30S = 30'000'000'000;
constexpr int64_t NODEQUERY_POW_LIMIT_NS = 5'000'000'000;
constexpr int64_t NODEQUERY_POW_ACCESS_COUNT = 10;

Error nodequeryInvalidAddr() { return nqerr::New(nqerr::E_InvalidAddr); }
Error nodequeryTimedOut() { return nqerr::New(nqerr::E_TimedOut); }

// Reads a whole record: bytes left after it are refused.
template <class R>
Error nodequeryReadAll(ByteView data, R& rec) {
  types::BytesReader r(data);
  if (Error err = rec.Unmarshal(r)) return err;
  if (r.Len() != 0) return Error::Text(util::strfmt::Sprintf("invalid message: %d trailing bytes", r.Len()));
  return {};
}

// Whether the local shard is one of the message's destination shards.
bool nodequeryLocalShardIsTarget(const network::Message& m, const network::PrecheckInfo& info) {
  const ShardNum s = info.LocalShard;
  const network::Bitset& ref = m.GetRef();
  return s >= 0 && s < ref.Size() && ref.IsSetAt(s);
}

// The local-shard precheck of 50, 51, 52 and 54: a query travels on while it
// decodes and the local shard is not among its targets; answers while they
// decode; other steps while they are valid exchange replies.
template <class Q, class A>
bool nodequeryPrecheckLocalShard(const network::Message& m, int offset, const network::PrecheckInfo& info) {
  const uint8_t p = m.GetProtocol();
  const ByteView data = network::protocol::precheckData(m, offset);
  if (offset < 0 || static_cast<size_t>(offset) > m.Data.size()) return false;
  if (p == network::PROTOCOL_QUERY) {
    Q q;
    types::BytesReader r(data);
    return !q.Unmarshal(r) && !nodequeryLocalShardIsTarget(m, info);
  }
  if (p == network::PROTOCOL_ANSWER) {
    A a;
    types::BytesReader r(data);
    return !a.Unmarshal(r);
  }
  return network::protocol::IsValidQRRAReplyMessage(data);
}

// The shard count of the world view at the round: trailing shards whose base
// round is at or after it do not count yet.
ShardNum nodequeryShardCountAt(ledger::world::WorldInfo& wi, RoundNum round) {
  ShardNum count = wi.GetShardInfoCount();
  while (count > 1) {
    const ledger::world::ShardInfo* s = wi.GetShardInfo(count - 1);
    if (s && s->GetBaseRound() < round) break;
    --count;
  }
  return count;
}

// The transaction of vmId's chain that carries the block; none when absent.
Result<TxPtr> nodequeryFindVmEngineBlockTx(ledger::Ledger& l, const Address& vmId, const types::VmEngineBlock& block) {
  auto [end, err] = l.GetAccountTxBlockEndPosition(vmId);
  if (err) return err;
  Result<TxPtr> bottom = l.GetAccountBottommostTx(vmId);
  const TxHeight low = bottom.ok() && *bottom ? (*bottom)->Height : 0;
  for (TxHeight h = end - 1; h >= low; --h) {
    Result<TxPtr> tx = l.GetAccountTx(vmId, h);
    if (!tx.ok()) return tx.error();
    if (!*tx || (*tx)->Type != types::TX_VME_BLOCK) continue;
    const auto* b = static_cast<const types::TxVmEngineBlock*>(tx->get());
    if (b->Block.Height < block.Height) break;
    if (b->Block.Equal(block)) return *tx;
  }
  return TxPtr{};
}

types::Bytes nodequeryErrorBytes(const Error& err) {
  if (!err) return {};
  const std::string t = err.text();
  return types::Bytes(t.begin(), t.end());
}

}  // namespace

// ---- read-only engine RPC

bool IsReadOnlyVmeRpc(ByteView request) {
  static const std::set<std::string, std::less<>> readOnly = {
      "eth_blockNumber",
      "eth_call",
      "eth_chainId",
      "eth_estimateGas",
      "eth_gasPrice",
      "eth_getBalance",
      "eth_getBlockByHash",
      "eth_getBlockByNumber",
      "eth_getBlockTransactionCountByHash",
      "eth_getBlockTransactionCountByNumber",
      "eth_getCode",
      "eth_getLogs",
      "eth_getStorageAt",
      "eth_getTransactionByBlockHashAndIndex",
      "eth_getTransactionByBlockNumberAndIndex",
      "eth_getTransactionByHash",
      "eth_getTransactionCount",
      "eth_getTransactionReceipt",
      "eth_syncing",
      "net_listening",
      "net_version",
      "web3_clientVersion",
  };
  nlohmann::json doc = nlohmann::json::parse(request.begin(), request.end(), nullptr, false);
  if (doc.is_discarded()) return false;
  auto oneReadOnly = [](const nlohmann::json& call) {
    if (!call.is_object()) return false;
    auto it = call.find("method");
    if (it == call.end() || !it->is_string()) return false;
    return readOnly.count(it->get<std::string>()) > 0;
  };
  if (doc.is_array()) {
    if (doc.empty()) return false;
    return std::all_of(doc.begin(), doc.end(), oneReadOnly);
  }
  return oneReadOnly(doc);
}

// ---- set-up

impNodeQuery& impNode::Queries() {
  if (!queries_) queries_ = std::make_unique<impNodeQuery>(*this);
  return *queries_;
}

void nodequeryRequestTx(impNode& n, const Address& addr, TxHeight base, int count, bool ascending,
                        std::function<void(Node*, const Address&, const TxPtr&)> onTx,
                        std::function<void(const Error&)> onDone) {
  Node* parent = n.parent;
  n.Queries().RequestTxDataWithProof(
      addr, base, count, ascending,
      [parent, onTx](const Address& a, const TxPtr& tx, bool) {
        if (onTx) onTx(parent, a, tx);
      },
      std::move(onDone));
}

Error nodequeryRequestTxForResolver(impNode& n, const Address& addr, TxHeight base, int count, bool ascending,
                                    std::function<Error(const TxPtr&, const ledger::TxProofInfo*)> onTx,
                                    std::function<void(Error)> onError) {
  auto got = std::make_shared<std::vector<TxPtr>>();
  auto unverified = std::make_shared<bool>(false);
  n.Queries().RequestTxDataWithProof(
      addr, base, count, ascending,
      [got, unverified](const Address&, const TxPtr& tx, bool verified) {
        if (!verified) *unverified = true;
        got->push_back(tx);
      },
      [got, unverified, onTx, onError](const Error& err) {
        if (err) {
          if (onError) onError(err);
          return;
        }
        if (*unverified) {
          if (onError) onError(Error::Text("transactions without a verified proof"));
          return;
        }
        for (const TxPtr& tx : *got) {
          if (!onTx) break;
          if (Error e = onTx(tx, nullptr)) {
            if (onError) onError(e);
            return;
          }
        }
      });
  return {};
}

void nodequeryRequestChainHeight(impNode& n, const Address& addr, std::function<void(Result<TxHeight>)> onHeight) {
  auto height = std::make_shared<std::optional<TxHeight>>();
  n.Queries().requestAccountDetail(
      addr, [height](const Address&, const ledger::AccountDetail& d) { *height = d.TxChainHeight; },
      [height, onHeight](const Error& err) {
        if (!onHeight) return;
        if (err) return onHeight(err);
        if (!*height) return onHeight(nqerr::New(nqerr::E_InvalidAddr));
        onHeight(**height);
      });
}

impNodeQuery::impNodeQuery(impNode& n) : n_(n) {}
impNodeQuery::~impNodeQuery() { *life_ = 1; }

ShardNum impNodeQuery::GetLocalShard() { return n_.GetLocalShard(); }
network::NetFacade* impNodeQuery::GetNetFacade() { return n_.GetNetFacade(); }
RoundNum impNodeQuery::GetRound() { return n_.GetRound(); }

Error impNodeQuery::RequestAccountWorkingShard(const Address& addr, RoundNum round, bool includeLedger,
                                               network::protocol::FnOnWorkingShard onReturn,
                                               network::protocol::FnOnWorkingShardExpire onExpire) {
  if (workingShard_)
    return workingShard_->RequestAccountWorkingShard(addr, round, includeLedger, std::move(onReturn),
                                                     std::move(onExpire));
  if (n_.LocalView().ContextReady())
    return n_.LocalView().Context().RequestAccountWorkingShard(addr, round, includeLedger, std::move(onReturn),
                                                               std::move(onExpire));
  // Without the local context, only the local ledger knows where an account
  // works.
  LedgerPtr l = n_.GetLocalLedger();
  if (includeLedger && l && l->HasAccountAtRound(addr, round)) {
    const network::protocol::ShardRoundPair ws{l->GetShard(), round};
    return onReturn ? onReturn(&ws, true, {}) : Error{};
  }
  return onReturn ? onReturn(nullptr, false, {}) : Error{};
}

void impNodeQuery::RegisterHandlers(network::NetFacade& f) {
  std::weak_ptr<int> life = life_;
  auto bind = [this, life](Error (impNodeQuery::*handler)(const network::ReplyKey&, const network::PeerRef&,
                                                            ByteView)) -> network::FnOnQuery {
    return [this, life, handler](const network::ReplyKey& key, const network::PeerRef& peer, ByteView payload) {
      if (life.expired()) return Error{};
      return (this->*handler)(key, peer, payload);
    };
  };
  auto powIdentifier = [this, life](bool sending, RoundNum round) -> std::shared_ptr<const network::PowIdentifier> {
    if (life.expired()) return nullptr;
    ledger::world::WorldInfo* wi = n_.GetWorldInfo();
    if (!wi) return nullptr;
    std::optional<ledger::world::PowIdentifier> id = wi->MakePowIdentifier(sending, round);
    if (!id) return nullptr;
    auto out = std::make_shared<network::PowIdentifier>();
    out->Hash = id->Hash;
    out->Round = id->Round;
    return out;
  };
  const types::TimeDuration e20(NODEQUERY_EXPIRE_20S), e30(NODEQUERY_EXPIRE_30S), powLimit(NODEQUERY_POW_LIMIT_NS);
  const uint64_t threshold = txprocess::subscribe::MEM_POW_THRESHOLD;
  f.SetPowSurveyHandler(MSG_REQUEST_TX_WITH_PROOF, e20, 0, false, powIdentifier, threshold,
                        NODEQUERY_POW_ACCESS_COUNT, powLimit, precheckMsgTxDataWithProof,
                        bind(&impNodeQuery::onReceiveRequestTxDataWithProof));
  f.SetPowSurveyHandler(MSG_REQUEST_VME_BLOCK_PROOF, e20, 0, false, nullptr, 0, 0, types::TimeDuration(),
                        precheckMsgVmEngineBlockProof, bind(&impNodeQuery::onReceiveRequestVmEngineBlockProof));
  f.SetPowSurveyHandler(MSG_REQUEST_ACCOUNT_DETAIL, e20, 0, false, powIdentifier, threshold,
                        NODEQUERY_POW_ACCESS_COUNT, powLimit, precheckMsgAccountDetail,
                        bind(&impNodeQuery::onReceiveRequestAccountDetail));
  f.SetPowSurveyHandler(MSG_REQUEST_VIEW_CONTRACT, e30, 0, false, nullptr, 0, 0, types::TimeDuration(),
                        precheckQRA2Vmm, bind(&impNodeQuery::onReceiveRequestViewContract));
  f.SetPowSurveyHandler(MSG_REQUEST_VME_RPC, e30, 0, false, nullptr, 0, 0, types::TimeDuration(), precheckQRA2Vmm,
                        bind(&impNodeQuery::onReceiveVmeRpc));
  f.SetPowSurveyHandler(MSG_REQUEST_ACCOUNT_RECV_LIST, e30, 0, false, powIdentifier, threshold,
                        NODEQUERY_POW_ACCESS_COUNT, powLimit, precheckMsgAccountRecvList,
                        bind(&impNodeQuery::onReceiveRequestAccountRecvList));
  f.SetQueryHandler(MSG_REQUEST_TCP_DOWNLOAD_SERVER_IP, e20, 0, true, nullptr,
                    network::protocol::PrecheckMsgRequestTcpDownloadServerIP,
                    bind(&impNodeQuery::onReceiveRequestTcpDownloadServerIP));
}

Error impNodeQuery::skip(const network::ReplyKey& key, Error err) {
  network::NetFacade* f = n_.GetNetFacade();
  if (!f) return err;
  if (Error serr = f->SkipReply(key, err); serr && !err) return serr;
  return err;
}

// ---- prechecks

bool impNodeQuery::precheckMsgTxDataWithProof(const network::Message& m, int offset,
                                              const network::PrecheckInfo& info) {
  return nodequeryPrecheckLocalShard<state::msgRequestTxDataWithProof, state::msgReplyTxDataWithProof>(m, offset, info);
}
bool impNodeQuery::precheckMsgVmEngineBlockProof(const network::Message& m, int offset,
                                                 const network::PrecheckInfo& info) {
  return nodequeryPrecheckLocalShard<state::msgRequestVmEngineBlockProof, state::msgReplyVmEngineBlockProof>(m, offset, info);
}
bool impNodeQuery::precheckMsgAccountDetail(const network::Message& m, int offset,
                                            const network::PrecheckInfo& info) {
  return nodequeryPrecheckLocalShard<state::msgRequestAccountDetail, state::msgReplyAccountDetail>(m, offset, info);
}
bool impNodeQuery::precheckMsgAccountRecvList(const network::Message& m, int offset,
                                              const network::PrecheckInfo& info) {
  return nodequeryPrecheckLocalShard<state::msgRequestAccountRecvList, state::msgReplyAccountRecvList>(m, offset, info);
}
bool impNodeQuery::precheckQRA2Vmm(const network::Message& m, int, const network::PrecheckInfo& info) {
  switch (m.GetProtocol()) {
    case network::PROTOCOL_QUERY:
      return !info.VmmMember;
    case network::PROTOCOL_ANSWER:
    case network::PROTOCOL_RETURNQUERY:
      return true;
    default:
      return false;
  }
}

// ---- finding the shard to ask (50 and 54)

void impNodeQuery::findShardToAsk(const Address& addr, bool homeShardFallback, FnOnShard fn) {
  auto once = std::make_shared<FnOnShard>(std::move(fn));
  auto finish = [once](std::optional<ShardNum> s, const Error& err) {
    if (!*once) return;
    FnOnShard f = std::move(*once);
    *once = nullptr;
    f(s, err);
  };
  const RoundNum round = n_.GetRound();
  std::weak_ptr<int> life = life_;
  // Looks the working shard up; on no shard: the home shard or "invalid addr".
  auto lookup = [this, life, round, homeShardFallback, finish](const Address& who) {
    Error err = RequestAccountWorkingShard(
        who, round, true,
        [this, life, who, round, homeShardFallback, finish](const network::protocol::ShardRoundPair* ws, bool,
                                                            network::WaitEvent) -> Error {
          if (ws) {
            finish(ws->Shard, {});
            return {};
          }
          if (!homeShardFallback || life.expired()) {
            finish(std::nullopt, nodequeryInvalidAddr());
            return {};
          }
          ledger::world::WorldInfo* wi = n_.GetWorldInfo();
          LedgerPtr l = n_.GetLocalLedger();
          if (!wi || !l) {
            finish(std::nullopt, nodequeryInvalidAddr());
            return {};
          }
          const ShardNum home = ledger::world::CalculateHomeShard(who, nodequeryShardCountAt(*wi, round));
          if (home == l->GetShardAtRound(round)) {
            finish(std::nullopt, nodequeryInvalidAddr());
            return {};
          }
          finish(home, {});
          return {};
        },
        [finish](network::WaitEvent) { finish(std::nullopt, nodequeryInvalidAddr()); });
    if (err) finish(std::nullopt, err);
  };
  LedgerPtr l = n_.GetLocalLedger();
  if (l && l->HasAccount(addr)) {
    const bool outgoing = l->evicted.ExecuteCallbackWhenAccountIsOutgoing(
        addr, round, [lookup](const Address& repr) { lookup(repr); },
        [finish](ShardNum s) { finish(s, {}); });
    // Held here and staying: nothing to ask another shard for.
    if (!outgoing) finish(std::nullopt, nqerr::New(nqerr::E_InvalidAddr));
    return;
  }
  lookup(addr);
}

// ---- 50: asking

void impNodeQuery::RequestTxDataWithProof(const Address& addr, TxHeight base, int count, bool ascending,
                                          FnOnTxWithProof onTx, FnOnDone onDone) {
  auto done = std::make_shared<FnOnDone>(std::move(onDone));
  auto finish = [done](const Error& err) {
    if (!*done) return;
    FnOnDone f = std::move(*done);
    *done = nullptr;
    f(err);
  };
  if (count < 1 || count > MAX_TX_WITH_PROOF_COUNT || base < 0) return finish(Error::Text("invalid index"));
  std::weak_ptr<int> life = life_;
  findShardToAsk(addr, false,
                 [this, life, addr, base, count, ascending, onTx, finish](std::optional<ShardNum> s, const Error& err) {
                   if (err || !s) return finish(err ? err : nodequeryInvalidAddr());
                   if (life.expired()) return finish(Error::Text("node closed"));
                   sendTxDataWithProof(*s, addr, base, count, ascending, onTx,
                                       [finish](const Error& e) { finish(e); });
                 });
}

void impNodeQuery::sendTxDataWithProof(ShardNum shard, const Address& addr, TxHeight base, int count, bool ascending,
                                       FnOnTxWithProof onTx, FnOnDone onDone) {
  auto done = std::make_shared<FnOnDone>(std::move(onDone));
  auto finish = [done](const Error& err) {
    if (!*done) return;
    FnOnDone f = std::move(*done);
    *done = nullptr;
    f(err);
  };
  state::msgRequestTxDataWithProof req;
  req.senderVKey = n_.GetHostValidatePublicKey();
  if (std::optional<Address> host = n_.GetHost()) req.sender = *host;
  req.addr = addr;
  req.base = base;
  req.count = count;
  req.isAscendingOrder = ascending;
  nqclog::Printf(nqclog::CL_Node, 5, false, "requestTxDataWithProof [%.2x:%d(count:%d)]\n", addr, base, count);
  if (shard == n_.GetLocalShard()) {
    LedgerPtr l = n_.GetLocalLedger();
    if (!l) return finish(Error::Text("invalid index"));
    auto [end, err] = l->GetAccountTxBlockEndPosition(addr);
    if (err) return finish(err);
    if (base < 0 || base > end - 1) return finish(Error::Text("invalid index"));
  }
  network::NetFacade* net = n_.GetNetFacade();
  if (!net) return finish(Error::Text("no network facade"));
  // The heights an answer may carry.
  const int64_t lo64 = ascending ? base : static_cast<int64_t>(base) - count + 1;
  const TxHeight lo = static_cast<TxHeight>(std::max<int64_t>(0, lo64));
  const TxHeight hi = ascending ? static_cast<TxHeight>(std::min<int64_t>(int64_t{base} + count - 1, INT32_MAX)) : base;
  auto dest = std::make_shared<QueryDest>(net);
  dest->ShardSet = network::GetSingleRegion(shard);
  std::weak_ptr<int> life = life_;
  auto answered = std::make_shared<bool>(false);
  Error err = network::protocol::SendQRRA_SelectFirstN(
      1, net, dest, n_.GetHostValidateSecretKey(), MSG_REQUEST_TX_WITH_PROOF, &req, nullptr,
      [this, life, answered, addr, lo, hi, onTx, finish](ByteView data, network::WaitEvent) -> Error {
        if (*answered) return {};
        *answered = true;
        state::msgReplyTxDataWithProof reply;
        if (Error e = nodequeryReadAll(data, reply)) {
          finish(e);
          return {};
        }
        if (life.expired()) {
          finish(Error::Text("node closed"));
          return {};
        }
        verifyReplyTxListWithProof(TX_WITH_PROOF_TRIES, reply.checkShard, reply.checkRoundP1, addr, lo, hi,
                                   std::move(reply.txs), std::move(reply.addrProof), std::move(reply.txsProof), onTx,
                                   finish);
        return {};
      },
      [answered, finish](int, int, int, network::WaitEvent) {
        if (*answered) return;
        finish(nodequeryTimedOut());
      });
  if (err) finish(err);
}

void impNodeQuery::verifyReplyTxListWithProof(int tries, ShardNum shard, RoundNum checkRoundP1, const Address& addr,
                                              TxHeight lo, TxHeight hi, ledger::store::TxList txs,
                                              types::MerkleProof addrProof, types::MerkleProof txsProof,
                                              FnOnTxWithProof onTx, FnOnDone onDone) {
  ledger::world::WorldInfo* wi = n_.GetWorldInfo();
  if (tries > 1 && checkRoundP1 != 0) {
    ledger::roundstate::RoundStatePtr rs = wi ? wi->GetLatestValidatedRoundState(shard) : nullptr;
    if (!rs || rs->Core.NextRound < checkRoundP1 - 1) {
      network::NetFacade* net = n_.GetNetFacade();
      if (net) {
        std::weak_ptr<int> life = life_;
        auto state = std::make_shared<std::tuple<ledger::store::TxList, types::MerkleProof, types::MerkleProof>>(
            std::move(txs), std::move(addrProof), std::move(txsProof));
        net->AddSleepCallback(
            "", types::TimeDuration(TX_WITH_PROOF_RETRY_NS), {},
            [this, life, tries, shard, checkRoundP1, addr, lo, hi, state, onTx, onDone](const std::any&) -> Error {
              if (life.expired()) {
                if (onDone) onDone(Error::Text("node closed"));
                return {};
              }
              auto& [t, ap, tp] = *state;
              verifyReplyTxListWithProof(tries - 1, shard, checkRoundP1, addr, lo, hi, std::move(t), std::move(ap),
                                         std::move(tp), onTx, onDone);
              return {};
            });
        return;
      }
    }
  }
  // The transactions must be consecutive heights of the asked range.
  for (size_t i = 0; i < txs.size(); ++i) {
    const TxPtr& tx = txs[i];
    if (!tx || tx->Height < lo || tx->Height > hi || (i > 0 && tx->Height != txs[i - 1]->Height + 1)) {
      if (onDone) onDone(Error::Text("invalid tx height"));
      return;
    }
  }
  bool verified = false;
  if (checkRoundP1 != 0) {
    if (!wi) {
      if (onDone) onDone(Error::Text("invalid check round"));
      return;
    }
    ledger::store::TxListWithShardProof p;
    p.Addr = addr;
    p.AddrProof = std::move(addrProof);
    p.Txs = txs;
    p.TxsProof = std::move(txsProof);
    p.CheckRound = checkRoundP1 - 1;
    auto [ok, err] = wi->VerifyTxShardProof(shard, p);
    if (err || !ok) {
      if (onDone) onDone(err ? err : Error::Text("failed to verify tx proof"));
      return;
    }
    verified = true;
  }
  if (onTx)
    for (const TxPtr& tx : txs) onTx(addr, tx, verified);
  if (onDone) onDone({});
}

// ---- 50: answering

Error impNodeQuery::onReceiveRequestTxDataWithProof(const network::ReplyKey& key, const network::PeerRef&,
                                                    ByteView payload) {
  auto req = std::make_shared<state::msgRequestTxDataWithProof>();
  if (Error err = nodequeryReadAll(payload, *req)) return skip(key, err);
  LedgerPtr l = n_.GetLocalLedger();
  if (!l || !l->HasAccount(req->addr)) return skip(key, {});
  if (req->count < 1 || req->count > MAX_TX_WITH_PROOF_COUNT || req->base < 0)
    return skip(key, Error::Text("invalid index"));
  const RoundNum checkRound = l->GetLatestValidatedRound();
  const int64_t newest64 = req->isAscendingOrder ? int64_t{req->base} + req->count - 1 : req->base;
  if (newest64 > INT32_MAX) return skip(key, Error::Text("invalid index"));
  Result<TxPtr> newest = l->GetAccountTx(req->addr, static_cast<TxHeight>(newest64));
  if (!newest.ok()) return skip(key, newest.error());
  if (!*newest) return skip(key, Error::Text("invalid index"));
  TxHeight lo = req->base;
  int count = req->count;
  if (!req->isAscendingOrder) {
    lo = req->base - req->count + 1;
    Result<TxPtr> bottom = l->GetAccountBottommostTx(req->addr);
    const TxHeight bottomHeight = bottom.ok() && *bottom ? (*bottom)->Height : 0;
    if (lo < bottomHeight) {
      lo = bottomHeight;
      count = req->base - bottomHeight + 1;
    }
  }
  auto reply = std::make_shared<state::msgReplyTxDataWithProof>();
  reply->checkShard = l->GetShard();
  if ((*newest)->Round < checkRound) {
    Result<ledger::store::TxListWithShardProof> p = l->GenerateTxShardProof(req->addr, lo, count, checkRound);
    if (!p.ok()) return skip(key, p.error());
    reply->txs = std::move(p->Txs);
    reply->txsProof = std::move(p->TxsProof);
    reply->addrProof = std::move(p->AddrProof);
    reply->checkRoundP1 = p->CheckRound + 1;
  } else {
    Result<ledger::store::TxListWithProof> p = l->GenerateInstantTxProof(req->addr, lo, count, -1);
    if (!p.ok()) return skip(key, p.error());
    reply->txs = std::move(p->Txs);
    reply->txsProof = std::move(p->Proof);
    reply->checkRoundP1 = 0;
  }
  network::NetFacade* net = n_.GetNetFacade();
  if (!net) return {};
  auto dest = std::make_shared<QueryDest>(net);
  return network::protocol::ReplyQRRA(net, dest, n_.GetHostValidatePublicKey(), req->senderVKey, key,
                             [reply](ByteView, network::WaitEvent, const network::protocol::ResponsePtr& resp) -> Error {
                               return resp->SendResponse({}, reply.get(), nullptr, nullptr);
                             });
}

// ---- 52

void impNodeQuery::requestAccountDetail(const Address& addr, FnOnDetail onDetail, FnOnDone onDone) {
  auto done = std::make_shared<bool>(false);
  auto finish = [done, onDone](const Error& err) {
    if (*done) return;
    *done = true;
    if (onDone) onDone(err);
  };
  if (LedgerPtr l = n_.GetLocalLedger()) {
    Result<ledger::AccountDetail> d = l->GetAccountDetail(addr);
    if (d.ok()) {
      if (onDetail) onDetail(addr, *d);
      return finish({});
    }
  }
  state::msgRequestAccountDetail req;
  req.senderVKey = n_.GetHostValidatePublicKey();
  if (std::optional<Address> host = n_.GetHost()) req.sender = *host;
  req.addr = addr;
  nqclog::Printf(nqclog::CL_Node, 5, false, "requestAccountDetail [%.2x]\n", addr);
  Error err = network::protocol::SendQueryToAccount(
      this, addr, MSG_REQUEST_ACCOUNT_DETAIL, &req,
      [done, addr, onDetail, finish](const network::ReplyKey&, const network::PeerRef&, ByteView data,
                                     network::WaitEvent wev) -> Error {
        if (*done) return {};
        if (wev.IsSet(network::protocol::EQA_NoAccount)) {
          finish(nodequeryInvalidAddr());
          return {};
        }
        state::msgReplyAccountDetail reply;
        if (Error e = nodequeryReadAll(data, reply)) {
          finish(e);
          return {};
        }
        if (onDetail) onDetail(addr, reply.detail);
        finish({});
        return {};
      },
      [finish](int, int, network::WaitEvent) { finish(nodequeryInvalidAddr()); });
  if (err) finish(err);
}

Error impNodeQuery::onReceiveRequestAccountDetail(const network::ReplyKey& key, const network::PeerRef&,
                                                  ByteView payload) {
  state::msgRequestAccountDetail req;
  if (Error err = nodequeryReadAll(payload, req)) return skip(key, err);
  LedgerPtr l = n_.GetLocalLedger();
  if (!l || !l->HasAccount(req.addr)) return skip(key, {});
  Result<ledger::AccountDetail> d = l->GetAccountDetail(req.addr);
  if (!d.ok()) return skip(key, {});
  state::msgReplyAccountDetail reply;
  reply.checkShard = l->GetShard();
  reply.detail = *d;
  network::NetFacade* net = n_.GetNetFacade();
  return net ? net->SendAnswer(key, &reply) : Error{};
}

// ---- 54

void impNodeQuery::RequestAccountRecvList(const Address& addr, FnOnRecvList onDone) {
  auto done = std::make_shared<FnOnRecvList>(std::move(onDone));
  auto finish = [done](const AccountRecvListAnswer& a, const Error& err) {
    if (!*done) return;
    FnOnRecvList f = std::move(*done);
    *done = nullptr;
    f(a, err);
  };
  std::weak_ptr<int> life = life_;
  findShardToAsk(addr, true, [this, life, addr, finish](std::optional<ShardNum> s, const Error& err) {
    if (err || !s) return finish({}, err ? err : nodequeryInvalidAddr());
    if (life.expired()) return finish({}, Error::Text("node closed"));
    sendAccountRecvList(*s, addr, [finish](const AccountRecvListAnswer& a, const Error& e) { finish(a, e); });
  });
}

void impNodeQuery::sendAccountRecvList(ShardNum shard, const Address& addr, FnOnRecvList onDone) {
  auto answered = std::make_shared<bool>(false);
  state::msgRequestAccountRecvList req;
  req.senderVKey = n_.GetHostValidatePublicKey();
  if (std::optional<Address> host = n_.GetHost()) req.sender = *host;
  req.addr = addr;
  network::NetFacade* net = n_.GetNetFacade();
  if (!net) return onDone({}, Error::Text("no network facade"));
  auto dest = std::make_shared<QueryDest>(net);
  dest->ShardSet = network::GetSingleRegion(shard);
  Error err = network::protocol::SendQRRA_SelectFirstN(
      1, net, dest, n_.GetHostValidateSecretKey(), MSG_REQUEST_ACCOUNT_RECV_LIST, &req, nullptr,
      [answered, onDone](ByteView data, network::WaitEvent) -> Error {
        if (*answered) return {};
        *answered = true;
        state::msgReplyAccountRecvList reply;
        if (Error e = nodequeryReadAll(data, reply)) {
          onDone({}, e);
          return {};
        }
        AccountRecvListAnswer a;
        a.txRecvInfos = std::move(reply.txRecvInfos);
        a.curTime = reply.curTime;
        a.conflictingTx = std::move(reply.conflictingTx);
        a.txTimeoutRecvInfos = std::move(reply.txTimeoutRecvInfos);
        a.contractResults = std::move(reply.contractResults);
        a.verified = false;
        onDone(a, {});
        return {};
      },
      [answered, onDone](int, int, int, network::WaitEvent) {
        if (*answered) return;
        *answered = true;
        onDone({}, nodequeryTimedOut());
      });
  if (err && !*answered) {
    *answered = true;
    onDone({}, err);
  }
}

Error impNodeQuery::onReceiveRequestAccountRecvList(const network::ReplyKey& key, const network::PeerRef&,
                                                    ByteView payload) {
  auto req = std::make_shared<state::msgRequestAccountRecvList>();
  if (Error err = nodequeryReadAll(payload, *req)) return skip(key, err);
  LedgerPtr l = n_.GetLocalLedger();
  if (!l || !l->CanUpdateAccount(req->addr, n_.GetRound())) return skip(key, {});
  network::NetFacade* net = n_.GetNetFacade();
  if (!net) return {};
  std::weak_ptr<int> life = life_;
  auto dest = std::make_shared<QueryDest>(net);
  return network::protocol::ReplyQRRA(
      net, dest, n_.GetHostValidatePublicKey(), req->senderVKey, key,
      [this, life, req](ByteView, network::WaitEvent, const network::protocol::ResponsePtr& resp) -> Error {
        if (life.expired()) return {};
        LedgerPtr lg = n_.GetLocalLedger();
        if (!lg) return {};
        const RoundNum round = n_.GetRound();
        state::msgReplyAccountRecvList reply;
        reply.shard = lg->GetShard();
        reply.round = round;
        reply.curTime = n_.GetNetworkTime();
        reply.txRecvInfos = lg->GetReceiveList().getTxRecvList(0, req->addr, [round](const ledger::recvinfo::txRecvInfo& e) {
          return !e.TxiFollow && e.canLeadActivate(round);
        });
        reply.conflictingTx = lg->roundStates.GetConflictingTxList(&req->addr);
        reply.txTimeoutRecvInfos = lg->GetReceiveList().GetConfirmedTxTimeoutList(req->addr, round);
        reply.contractResults = lg->GetAccountVmPreviewResult(req->addr);
        return resp->SendResponse({}, &reply, nullptr, nullptr);
      });
}

// ---- 51

void impNodeQuery::RequestVmEngineBlockProof(const Address& vmId, const types::VmEngineBlock& block,
                                             FnBlockProof onReturn, std::function<void(Error)> onReturnErr) {
  auto done = std::make_shared<bool>(false);
  auto finish = [done, onReturnErr](const Error& err) {
    if (*done) return;
    *done = true;
    if (onReturnErr) onReturnErr(err);
  };
  state::msgRequestVmEngineBlockProof req;
  req.senderVKey = n_.GetHostValidatePublicKey();
  if (std::optional<Address> host = n_.GetHost()) req.sender = *host;
  req.vmId = vmId;
  req.block = block;
  nqclog::Printf(nqclog::CL_Node, 5, false, "RequestVmEngineBlockProof vmId:%.2x, vmRound:%d\n", vmId, block.VmRound);
  network::NetFacade* net = n_.GetNetFacade();
  if (!net) return finish(Error::Text("no network facade"));
  auto dest = std::make_shared<network::protocol::queryToAccount>(this, vmId);
  std::weak_ptr<int> life = life_;
  Error err = network::protocol::SendQRRA_SelectFirstN(
      1, net, dest, n_.GetHostValidateSecretKey(), MSG_REQUEST_VME_BLOCK_PROOF, &req, nullptr,
      [this, life, done, onReturn, finish](ByteView data, network::WaitEvent wev) -> Error {
        if (*done) return {};
        if (wev.IsSet(network::protocol::EQA_NoAccount)) {
          finish(nodequeryInvalidAddr());
          return {};
        }
        state::msgReplyVmEngineBlockProof reply;
        if (Error e = nodequeryReadAll(data, reply)) {
          finish(e);
          return {};
        }
        ledger::world::WorldInfo* wi = life.expired() ? nullptr : n_.GetWorldInfo();
        if (!wi) {
          finish(Error::Text("invalid shard"));
          return {};
        }
        auto [ok, verr] = wi->VerifyTxShardProof(reply.shard, reply.proof);
        if (verr || !ok) {
          finish(verr ? verr : Error::Text("failed to verify tx proof"));
          return {};
        }
        if (onReturn)
          onReturn(reply.shard, std::make_shared<ledger::store::TxListWithShardProof>(std::move(reply.proof)));
        finish({});
        return {};
      },
      [finish](int, int, int, network::WaitEvent) { finish(nodequeryInvalidAddr()); });
  if (err) finish(err);
}

Error impNodeQuery::onReceiveRequestVmEngineBlockProof(const network::ReplyKey& key, const network::PeerRef&,
                                                       ByteView payload) {
  auto req = std::make_shared<state::msgRequestVmEngineBlockProof>();
  if (Error err = nodequeryReadAll(payload, *req)) return skip(key, err);
  LedgerPtr l = n_.GetLocalLedger();
  if (!l || !l->HasAccount(req->vmId)) return skip(key, nqerr::New(nqerr::E_NoAccount));
  Result<TxPtr> tx = nodequeryFindVmEngineBlockTx(*l, req->vmId, req->block);
  if (!tx.ok()) return skip(key, tx.error());
  if (!*tx) return skip(key, nqerr::New(nqerr::E_NotFoundVmEngineBlock));
  std::shared_ptr<ledger::roundstate::RoundState> rs = l->GetValidatedRoundState(n_.GetRound());
  if (!rs) return skip(key, nqerr::New(nqerr::E_NoRS));
  Result<ledger::store::TxListWithShardProof> p =
      l->GenerateTxShardProof(req->vmId, (*tx)->Height, 1, rs->Core.NextRound);
  if (!p.ok()) return skip(key, p.error());
  auto reply = std::make_shared<state::msgReplyVmEngineBlockProof>();
  reply->shard = n_.GetLocalShard();
  reply->proof = std::move(*p);
  network::NetFacade* net = n_.GetNetFacade();
  if (!net) return {};
  auto dest = std::make_shared<QueryDest>(net);
  return network::protocol::ReplyQRRA(net, dest, n_.GetHostValidatePublicKey(), req->senderVKey, key,
                             [reply](ByteView, network::WaitEvent, const network::protocol::ResponsePtr& resp) -> Error {
                               return resp->SendResponse({}, reply.get(), nullptr, nullptr);
                             });
}

// ---- 53 and 56

Error impNodeQuery::sendVmeCall(network::MsgType id, const network::IMarshal& req, FnOnVmeCall callback) {
  vmemgr::VmEngineManager* vmm = n_.parent ? n_.parent->vmm : nullptr;
  if (!vmm) return Error::Text("no VM engine manager");
  auto done = std::make_shared<bool>(false);
  return vmm->SendQueryToContractRunners(
      id, &req,
      [done, callback](const network::ReplyKey&, const network::PeerRef&, ByteView data, network::WaitEvent) -> Error {
        if (*done) return {};
        *done = true;
        state::msgReplyVmeCall reply;
        if (nodequeryReadAll(data, reply)) return callback ? callback({}, Error::Text("Message Error")) : Error{};
        Error engineErr;
        if (!reply.error.empty()) engineErr = Error::Text(std::string(reply.error.begin(), reply.error.end()));
        return callback ? callback(reply.retData, engineErr) : Error{};
      },
      [done, callback](int, int, network::WaitEvent) {
        if (*done) return;
        *done = true;
        if (callback) (void)callback({}, Error::Text("Expired"));
      });
}

Error impNodeQuery::ViewContract(const Address& addr, const Address& contractAddr, const types::Bytes& funcName,
                                 const types::Bytes& data, FnOnVmeCall callback) {
  vmemgr::VmEngineManager* vmm = n_.parent ? n_.parent->vmm : nullptr;
  if (vmm && vmm->HasVmEngine()) {
    auto [ret, err] = vmm->ViewContract(contractAddr, addr, funcName, data);
    // A view that ran on an engine of this node is answered by that run, its
    // error included (a revert, its time limit): the runners, this node among
    // them, would only run it again on the same state, on the node's loop,
    // before the answer (twice the view's time).
    if (ret) return callback ? callback(*ret, err) : Error{};
  }
  state::msgRequestViewContract req;
  req.senderVKey = n_.GetHostValidatePublicKey();
  req.sender = addr;
  req.contract = contractAddr;
  req.funcName = funcName;
  req.data = data;
  return sendVmeCall(MSG_REQUEST_VIEW_CONTRACT, req, std::move(callback));
}

Error impNodeQuery::ReqeustVmeRpc(const Address& addr, const Address& vmeId, const types::Bytes& data,
                                  FnOnVmeCall callback) {
  vmemgr::VmEngineManager* vmm = n_.parent ? n_.parent->vmm : nullptr;
  const bool anyEngine = vmeId == Address{};
  if (vmm && vmm->HasVmEngine() && (anyEngine || vmm->GetVmEngine(&vmeId))) {
    auto [ret, err] = vmm->RequestVmeRpc(vmeId, data);
    return callback ? callback(ret ? *ret : types::Bytes{}, err) : Error{};
  }
  // The runners would refuse it.
  if (!IsReadOnlyVmeRpc(data)) return callback ? callback({}, Error::Text(kVmeRpcNotReadOnly)) : Error{};
  state::msgRequestVmeRpc req;
  req.senderVKey = n_.GetHostValidatePublicKey();
  req.sender = addr;
  req.vmeId = vmeId;
  req.data = data;
  return sendVmeCall(MSG_REQUEST_VME_RPC, req, std::move(callback));
}

Error impNodeQuery::onReceiveRequestViewContract(const network::ReplyKey& key, const network::PeerRef&,
                                                 ByteView payload) {
  vmemgr::VmEngineManager* vmm = n_.parent ? n_.parent->vmm : nullptr;
  if (!vmm || !vmm->HasVmEngine()) return skip(key, {});
  std::shared_ptr<network::protocol::protocoldef::ISendQRA> dest = vmm->GetQueryDestToVMM();
  state::msgRequestViewContract req;
  if (Error err = nodequeryReadAll(payload, req)) return dest ? dest->SkipReply(key, err) : skip(key, err);
  auto [ret, err] = vmm->ViewContract(req.contract, req.sender, req.funcName, req.data);
  if (!ret && !err) return dest ? dest->SkipReply(key, {}) : skip(key, {});
  state::msgReplyViewContract reply;
  if (ret) reply.retData = *ret;
  reply.error = nodequeryErrorBytes(err);
  if (dest) return dest->SendAnswer(key, &reply);
  network::NetFacade* net = n_.GetNetFacade();
  return net ? net->SendAnswer(key, &reply) : Error{};
}

Error impNodeQuery::onReceiveVmeRpc(const network::ReplyKey& key, const network::PeerRef&, ByteView payload) {
  vmemgr::VmEngineManager* vmm = n_.parent ? n_.parent->vmm : nullptr;
  if (!vmm || !vmm->HasVmEngine()) return skip(key, {});
  std::shared_ptr<network::protocol::protocoldef::ISendQRA> dest = vmm->GetQueryDestToVMM();
  auto skipVia = [&](Error e) { return dest ? dest->SkipReply(key, e) : skip(key, e); };
  state::msgRequestVmeRpc req;
  if (Error err = nodequeryReadAll(payload, req)) return skipVia(err);
  if (req.vmeId != Address{} && !vmm->GetVmEngine(&req.vmeId)) return skipVia({});
  state::msgReplyVmeRpc reply;
  // Peers may only read an engine's state: a request that would change it
  // is refused in the reply, which answers the asker at once (a skip left
  // it waiting until its query expired).
  if (IsReadOnlyVmeRpc(req.data)) {
    auto [ret, err] = vmm->RequestVmeRpc(req.vmeId, req.data);
    if (ret) reply.retData = *ret;
    reply.error = nodequeryErrorBytes(err);
  } else {
    reply.error = nodequeryErrorBytes(Error::Text(kVmeRpcNotReadOnly));
  }
  if (dest) return dest->SendAnswer(key, &reply);
  network::NetFacade* net = n_.GetNetFacade();
  return net ? net->SendAnswer(key, &reply) : Error{};
}

// ---- proofs

Result<ledger::store::TxListWithProof> impNodeQuery::ReadTxListWithProof(const Address& addr, TxHeight base,
                                                                         int count) {
  LedgerPtr l = n_.GetLocalLedger();
  ledger::world::WorldInfo* wi = n_.GetWorldInfo();
  if (!l || !wi) return Error::Text("no ledger");
  return state::generateTxWorldProof(*l, *wi, n_.GetLocalShard(), addr, {}, base, count);
}

Result<ledger::store::TxListWithProof> impNodeQuery::MakeTxProof(const Address& addr, const std::vector<TxPtr>& txs,
                                                                 int count) {
  LedgerPtr l = n_.GetLocalLedger();
  ledger::world::WorldInfo* wi = n_.GetWorldInfo();
  if (!l || !wi) return Error::Text("no ledger");
  return node::state::MakeTxProof(*l, *wi, n_.GetLocalShard(), addr, txs, count);
}

std::pair<bool, Error> impNodeQuery::VerifyTxListWithProof(const ledger::store::TxListWithProof& proof) {
  ledger::world::WorldInfo* wi = n_.GetWorldInfo();
  if (!wi) return {false, Error::Text("no ledger")};
  LedgerPtr l = n_.GetLocalLedger();
  return state::verifyTxWorldProof(l.get(), *wi, proof);
}

Result<ledger::store::LatestStoredDataProof> impNodeQuery::GenerateLatestStoredDataProof(const Address& addr,
                                                                                         TxHeight height,
                                                                                         TxHeight label,
                                                                                         TxHeight prevHeight) {
  LedgerPtr l = n_.GetLocalLedger();
  ledger::world::WorldInfo* wi = n_.GetWorldInfo();
  if (!l || !wi) return Error::Text("no ledger");
  return node::state::GenerateLatestStoredDataProof(*l, *wi, n_.GetLocalShard(), addr, height, label, prevHeight);
}

std::pair<bool, Error> impNodeQuery::VerifyLatestStoredDataProof(RoundNum validity,
                                                                 const ledger::store::LatestStoredDataProof& proof) {
  ledger::world::WorldInfo* wi = n_.GetWorldInfo();
  if (!wi) return {false, Error::Text("no ledger")};
  return state::verifyLatestStoredDataProof(*wi, validity, proof);
}

// ---- 55

Error impNodeQuery::RequestTcpDownloadServerIP(std::function<void(const std::string& addr)> onReturn) {
  network::NetFacade* net = n_.GetNetFacade();
  if (!net) return Error::Text("no network facade");
  return network::protocol::RequestTcpDownloadServerIP(
      net, MSG_REQUEST_TCP_DOWNLOAD_SERVER_IP, n_.GetRound(),
      [onReturn](const std::string& ip, network::WaitEvent) -> Error {
        if (onReturn) onReturn(ip);
        return {};
      },
      nullptr);
}

Error impNodeQuery::onReceiveRequestTcpDownloadServerIP(const network::ReplyKey& key, const network::PeerRef&,
                                                        ByteView payload) {
  network::NetFacade* net = n_.GetNetFacade();
  if (!net) return {};
  return network::protocol::OnReceiveRequestTcpDownloadServerIP(net, n_.GetRound(), key, payload);
}

}  // namespace qc::node
