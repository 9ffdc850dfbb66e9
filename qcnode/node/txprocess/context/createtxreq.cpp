// Create-transaction requests to the holder of an account (message 453):
// the requester's side, the holder's handler and the building from the
// argument bytes.
#include <memory>

#include "ledger/ledger.h"
#include "network/protocol/qrra.h"
#include "node/txprocess/context/txcontext.h"
#include "node/txprocess/nodeview/payload.h"
#include "types/core/switches.h"
#include "util/cerrors/cerrors.h"
#include "util/clog/countedline.h"
#include "util/strfmt/strfmt.h"

namespace qc::node::txprocess::context {

namespace cerrors = util::cerrors;
namespace clog = util::clog;
using util::strfmt::Sprintf;

namespace {

// What one request to the holder keeps while it waits: its callback is
// called exactly once, by the first readable answer or by the expiry.
struct ctrPending {
  FnCreateTxResult cb;
  bool done = false;
};

// The expiry of a signed request.
constexpr const char* ctrSignedExpiry =
    "timed out: no answer from the holder, which may have proposed the signed transaction";

// A receiver counts as keyless in three forms: no directory entry, an entry without a key, or the
// blank key. The order matters, since each test guards the dereference in the next.
bool ctrKeyless(const ledger::directory::AccountDirKeyInfo* k) {
  return !k || !k->Pkey || k->Pkey->Equal(types::BlankNPublicKey);
}

}  // namespace

bool ProcessTxContext::precheckMsgReqCreateTx(const network::Message& m, int offset, const network::PrecheckInfo&) {
  msgRequestCreateTx q;
  msgReplyCreateTx a;
  return network::protocol::DefaultPrecheckLongQRRA(m, offset, q, a);
}

// For a held account the transaction is built at once, cb runs before this method returns, and
// cb's error is the return value. Otherwise the request goes to the account's shard, the return
// value tells how the sending went, and cb runs from onReturn or onExpire. A caller has to be
// ready for both orders.
Error ProcessTxContext::requestCreateTx(const Address& addr, TxType txType, const types::Bytes& arg,
                                        const FlexSignature* signature, TxHeight signedHeight, FnCreateTxResult cb) {
  if (node_->IsHoldingAccount(addr).first) {
    auto [tx, err] = createAndProposeTx(addr, txType, arg, signature, signedHeight);
    return cb(tx, err);
  }
  msgRequestCreateTx msg;
  msg.addr = addr;
  msg.round = node_->GetRound();
  msg.txType = txType;
  msg.arg = types::BinData(arg);
  if (signature) msg.signature = *signature;
  msg.signedHeight = signedHeight;

  auto pending = std::make_shared<ctrPending>();
  pending->cb = std::move(cb);
  // Kept as a flag because the signature pointer belongs to the caller and may be gone when the
  // answer comes.
  const bool signedRequest = signature != nullptr;
  // A weak reference does not keep the context alive. The handlers that capture this hold it as a
  // bare pointer, so they test life before touching a member.
  std::weak_ptr<int> life = life_;
  auto finish = [this, life, pending](const TxPtr& tx, Error err, bool logFailure) {
    if (pending->done) return;
    // Set before the callback runs, so a callback that leads back into this request cannot be
    // called a second time.
    pending->done = true;
    if (life.expired()) {
      // The context is gone, and with it whatever the callback refers to.
      clog::PrintfOutside(clog::CL_Node, 3, "MSG_REQUEST_CREATE_TX answer after the proposal context ended: %s\n",
                   util::clog::OutsideText(err.text()));
      return;
    }
    Error cbErr = pending->cb(tx, err);
    // The callback itself may end the context, so life is tested again before logging through it.
    if (cbErr && logFailure && !life.expired())
      logf(clog::CL_Node, 3, "callback of MSG_REQUEST_CREATE_TX failed, err:%+v\n",
           util::clog::OutsideText(cbErr.text()));
  };

  // An unreadable payload returns its error and leaves done unset, so a later answer or the expiry
  // can still end the request. A readable answer ends it through finish, whether it is accepted or
  // refused.
  auto onReturn = [this, life, pending, finish, addr, txType, arg, signedRequest, signedHeight](
                      const network::ReplyKey&, const network::PeerRef&, types::ByteView payload,
                      network::WaitEvent wev) -> Error {
    if (pending->done) return {};
    // This event means that no working shard was found for the account, so there is no reply to
    // read; it has to be handled before the payload is.
    if (wev.IsSet(network::protocol::EQA_NoAccount)) {
      finish(nullptr, Error::Coded(cerrors::E_AddrNotExist, "addr not exist (shardInfo == nil)"), true);
      return {};
    }
    msgReplyCreateTx reply;
    types::BytesReader r(payload);
    if (Error err = reply.Unmarshal(r)) return err;
    // The reason wins over a transaction in the same reply: after a failed proposal the holder
    // sends both, and the callback then gets the reason and a null transaction.
    if (!reply.errorReason.empty()) {
      // Also "redundant request: the signed request was already taken at height <h>".
      const bool redundant = reply.errorReason.rfind(cerrors::New(cerrors::E_RedundantRequest).text(), 0) == 0;
      // The reason travels as text, so the callback sees a plain error without the holder's code.
      // A redundant request still reaches the callback; what is left out is the log line when that
      // callback fails.
      finish(nullptr, Error::Text(reply.errorReason), !redundant);
      return {};
    }
    // An empty reply, which the holder gives for a kind it does not build, ends here as
    // E_InvalidTxType. The null test also guards the dereferences below.
    if (!reply.tx || reply.tx->Type != txType) {
      finish(nullptr, cerrors::New(cerrors::E_InvalidTxType), true);
      return {};
    }
    // The holder's transaction must be the one asked for before its hash
    // goes out for signing or it is taken as proposed.
    auto args = ReadCreateTxArgs(txType, arg);
    // The arguments come from the bytes this node sent, not from the reply, so the holder cannot
    // influence what its transaction is compared with.
    Error bad = args.ok() ? CheckCreatedTxAgainstRequest(*reply.tx, txType, *args, signedRequest, signedHeight)
                     : args.error();
    // The owner chain is compared just when the answer sits at the height this node named. With
    // reqHeight 5, an answer at 5 must link to this node's latest transaction, while one at 7
    // follows transactions that may not have arrived here, so its link is left alone.
    if (!bad && !life.expired() && args.ok() && reply.tx->Height == args->reqHeight) {
      // At the chain end this node knew when it asked, the holder's
      // transaction follows it. The shard may have taken the holder's
      // proposal in before its answer came: then the chain holds it.
      if (std::shared_ptr<ledger::Ledger> l = node_->GetLocalLedger()) {
        Result<TxPtr> held = l->GetAccountTx(addr, reply.tx->Height);
        const bool taken = held.ok() && *held && types::IsSameTx(held->get(), reply.tx.get());
        // Once the transaction is in the chain, the latest link points to it or to a later one,
        // not to its predecessor. Comparing PrevLink then would refuse a correct answer, hence the
        // taken test.
        auto [link, lerr] = l->GetAccountLatestTxLink(addr);
        if (!taken && !lerr && link != reply.tx->PrevLink)
          bad = Error::Text("created tx differs from request: owner chain");
      }
    }
    if (bad) {
      if (!life.expired())
        logf(clog::CL_Node, 3, "MSG_REQUEST_CREATE_TX answer for %.2x refused: %s\n", addr, bad.text());
      // A signed request that the holder answered without a reason has been
      // proposed there: the answer says so rather than that nothing happened.
      if (signedRequest) bad = Error::Text("the holder proposed a transaction that this node refuses: " + bad.text());
      finish(nullptr, bad, true);
      return {};
    }
    finish(reply.tx, {}, true);
    return {};
  };
  auto onExpire = [pending, finish, signedRequest](int, int, network::WaitEvent) {
    if (pending->done) return;
    // A signed request may have been proposed by a holder whose answer was
    // lost: its expiry does not say that it failed.
    finish(nullptr, signedRequest ? Error::Coded(cerrors::E_TimedOut, ctrSignedExpiry) : cerrors::New(cerrors::E_TimedOut),
           true);
  };
  nodeview::PayloadOf<msgRequestCreateTx> payload(msg);
  return network::protocol::SendQueryToAccount(&m2a_, addr, MSG_REQUEST_CREATE_TX, &payload, onReturn, onExpire);
}

// Runs on the holder, for its own requests and for those of other nodes. An unsigned request gets
// a transaction that is built but not proposed; a signed one is proposed as well. A failed
// proposal returns both the transaction and the error, so callers must look at the error first. A
// kind not built here returns neither.
std::pair<TxPtr, Error> ProcessTxContext::createAndProposeTx(const Address& addr, TxType txType,
                                                             const types::Bytes& arg, const FlexSignature* signature,
                                                             TxHeight signedHeight) {
  std::shared_ptr<ledger::Ledger> l = node_->GetLocalLedger();
  if (!l) return {nullptr, cerrors::New(cerrors::E_NoContext)};
  const RoundNum round = node_->GetCurRound();
  if (types::TF_PREVENT_CREATING_TX_FOR_EVICTED_ACCOUNT) {
    // A refusal needs a successful lookup and another shard as the destination. An account evicted
    // to this shard, or one whose lookup fails, goes on.
    auto [evicted, dest, err] = l->evicted.IsAccountEvicted(addr, round);
    if (!err && evicted && dest != node_->GetLocalShard())
      return {nullptr, Error::Text("TODO: evicted account cannot create new tx")};
  }
  // Must come before the switch, whose default branch would build a contract call for an unknown
  // kind. The empty pair becomes an empty reply, which the requester reports as E_InvalidTxType.
  if (!IsHolderRequestKind(txType)) return {nullptr, {}};
  // The transaction carries the current round. Once that round has run its
  // time and the round change has not come yet (a busy loop), the peers
  // settling that round may leave it out while this node keeps it: its chain then differs
  // from the round state, and the account sync takes the transaction off
  // together with every one chained on it, though they were answered as
  // taken. The request is refused instead; the round change follows.
  if (curRoundHasEnded()) {
    logf(clog::CL_Node, 4, "create-transaction request for %.2x refused: round %d has ended\n", addr, round);
    return {nullptr, Error::Text(Sprintf("round %d has ended: try again after the round change", round))};
  }
  auto args = ReadCreateTxArgs(txType, arg);
  if (!args.ok()) return {nullptr, args.error()};
  const createTxArgs& a = *args;
  ledger::Ledger::CreatedTx c;
  // Kinds with and without fee share a branch, and the fee flag is derived from the kind:
  // TX_TRANSFER_TOKEN_FEE gives true, TX_TRANSFER_TOKEN false. reqHeight is not handed to the
  // ledger; it serves the requester's check of the answer.
  switch (txType) {
    case types::TX_TRANSFER_COIN:
    case types::TX_TRANSFER_COIN_FEE:
      c = l->CreateTxTransferCoin(round, addr, a.receiver, a.amount, txType == types::TX_TRANSFER_COIN_FEE, signature,
                                  signedHeight);
      break;
    case types::TX_TRANSFER_COIN_EXPRESS:
      c = l->CreateTxTransferCoinExpress(round, addr, a.receiver, a.source, a.amount, signature, signedHeight);
      break;
    case types::TX_TRANSFER_TOKEN:
    case types::TX_TRANSFER_TOKEN_FEE:
      c = l->CreateTxTransferToken(round, addr, a.receiver, a.amount, a.tokenAmounts,
                                   txType == types::TX_TRANSFER_TOKEN_FEE, signature, signedHeight);
      break;
    case types::TX_TRANSFER_ASSETOBJECT:
    case types::TX_TRANSFER_ASSETOBJECT_FEE:
      c = l->CreateTxTransferAssetObject(round, addr, a.receiver, a.assetAmounts,
                                         txType == types::TX_TRANSFER_ASSETOBJECT_FEE, signature, signedHeight);
      break;
    case types::TX_CLOSE_ACCOUNT:
      c = l->CreateTxCloseAccount(round, addr, a.receiver, signature, signedHeight);
      break;
    default:  // the two contract-call kinds
      c = l->CreateTxCallContract(round, addr, a.receiver, a.funcName, a.data, a.fuelLimit, a.amount, a.tokenAmounts,
                                  txType == types::TX_CALL_CONTRACT_FEE, signature, signedHeight);
      break;
  }
  if (c.err) return {nullptr, c.err};
  // Turns a missing transaction into an error; returned bare, it would look like the empty pair of
  // an unknown kind.
  if (!c.tx) return {nullptr, cerrors::New(cerrors::E_InvalidTx)};
  // The first of two steps ends here: the owner signs the hash of this transaction and asks again
  // with the signature, and that second request is proposed.
  if (!signature) return {c.tx, {}};
  Error err = node_->ProposeTx(addr, c.tx, c.jumpLinkProof ? &*c.jumpLinkProof : nullptr, nullptr, 0);
  return {c.tx, err};
}

Error ProcessTxContext::onReceiveRequestCreateTx(const network::ReplyKey& key, const network::PeerRef&,
                                                 types::ByteView payload) {
  msgRequestCreateTx req;
  types::BytesReader r(payload);
  if (Error err = req.Unmarshal(r)) return skipReply(key, err);
  std::shared_ptr<ledger::Ledger> l = node_->GetLocalLedger();
  if (!l) return skipReply(key, {});
  auto [repr, rerr] = l->GetAccountTargetRepresentative(req.addr);
  // Nodes that do not represent the account stay out instead of answering with an error: the first
  // readable answer ends the request, so an error from a bystander could displace the holder's
  // transaction. A failed lookup counts as not being the holder.
  if (rerr || repr != node_->GetHost() || node_->IsNodeBlockedSendTx()) return skipReply(key, {});
  auto [tx, err] = createAndProposeTx(req.addr, req.txType, req.arg, req.signature ? &*req.signature : nullptr,
                                      req.signedHeight);
  msgReplyCreateTx reply;
  reply.tx = tx;
  if (err) reply.errorReason = err.text();
  network::NetFacade* net = node_->GetNetFacade();
  if (!net) return cerrors::New(cerrors::E_NoContext);
  nodeview::PayloadOf<msgReplyCreateTx> out(reply);
  return net->SendAnswer(key, &out);
}

// ---- the per-kind requests ----

Error ProcessTxContext::withReceiverChecked(const Address& receiver, bool mustExist, std::function<Error()> go,
                                            const FnCreateTxResult& cb) {
  // Shared by the answer and the expiry of the key request, so go or cb is started by whichever
  // comes first and not again by the other.
  auto once = std::make_shared<bool>(false);
  std::weak_ptr<int> life = life_;
  return node_->RequestAccountKeyInfo(
      receiver, node_->GetRound(), true,
      [this, life, once, receiver, mustExist, go, cb](const ledger::directory::AccountDirKeyInfo* keyInfo, bool,
                                                      network::WaitEvent) -> Error {
        if (*once) return {};
        *once = true;
        if (life.expired()) {
          clog::Printf(clog::CL_Node, 3, false, "receiver key answer after the proposal context ended\n");
          return {};
        }
        // A receiver with a key passes at once. Token and asset transfers refuse one without a
        // key; coin transfers and account closing accept it if the local ledger finds the address
        // usable as a home address. Without a local ledger that cannot be told, and the request is
        // refused.
        if (ctrKeyless(keyInfo)) {
          if (mustExist) return cb(nullptr, Error::Text("receiver does not exist"));
          std::shared_ptr<ledger::Ledger> l = node_->GetLocalLedger();
          if (!l || !l->IsUsableHomeAddress(receiver))
            return cb(nullptr, Error::Text("receiver is not a usable address"));
        }
        return go();
      },
      [life, once, cb](network::WaitEvent) {
        if (*once) return;
        *once = true;
        if (life.expired()) return;
        (void)cb(nullptr, cerrors::New(cerrors::E_NetworkIsNotResponding));
      });
}

Error ProcessTxContext::requestCreateTransferCoin(const Address& addr, const Address& receiver, const Currency& amount,
                                                  TxHeight reqHeight, bool useFee, const FlexSignature* signature,
                                                  TxHeight signedHeight, FnCreateTxResult cb) {
  // The key answer may come after this method has returned, so the signature is copied into the
  // closure; the caller's pointer may be gone by then.
  std::optional<FlexSignature> sig;
  if (signature) sig = *signature;
  return withReceiverChecked(
      receiver, false,
      [this, addr, receiver, amount, reqHeight, useFee, sig, signedHeight, cb]() -> Error {
        const TxType t = useFee ? types::TX_TRANSFER_COIN_FEE : types::TX_TRANSFER_COIN;
        createTxArgs a;
        a.reqHeight = reqHeight;
        a.receiver = receiver;
        a.amount = amount;
        auto arg = WriteCreateTxArgs(t, a);
        if (!arg.ok()) return cb(nullptr, arg.error());
        return requestCreateTx(addr, t, *arg, sig ? &*sig : nullptr, signedHeight, cb);
      },
      cb);
}

Error ProcessTxContext::requestCreateTransferExpress(const Address& addr, const Address& receiver,
                                                     const types::RefTxInfo& source, const Currency& amount,
                                                     TxHeight reqHeight, const FlexSignature* signature,
                                                     TxHeight signedHeight, FnCreateTxResult cb) {
  std::optional<FlexSignature> sig;
  if (signature) sig = *signature;
  return withReceiverChecked(
      receiver, false,
      [this, addr, receiver, source, amount, reqHeight, sig, signedHeight, cb]() -> Error {
        createTxArgs a;
        a.reqHeight = reqHeight;
        a.receiver = receiver;
        a.source = source;
        a.amount = amount;
        auto arg = WriteCreateTxArgs(types::TX_TRANSFER_COIN_EXPRESS, a);
        if (!arg.ok()) return cb(nullptr, arg.error());
        return requestCreateTx(addr, types::TX_TRANSFER_COIN_EXPRESS, *arg, sig ? &*sig : nullptr, signedHeight, cb);
      },
      cb);
}

// The argument names no amount, just the receiver and the height. A receiver without a key is
// allowed, as for coins.
Error ProcessTxContext::requestCreateCloseAccount(const Address& addr, const Address& receiver, TxHeight reqHeight,
                                                  const FlexSignature* signature, TxHeight signedHeight,
                                                  FnCreateTxResult cb) {
  std::optional<FlexSignature> sig;
  if (signature) sig = *signature;
  return withReceiverChecked(
      receiver, false,
      [this, addr, receiver, reqHeight, sig, signedHeight, cb]() -> Error {
        createTxArgs a;
        a.reqHeight = reqHeight;
        a.receiver = receiver;
        auto arg = WriteCreateTxArgs(types::TX_CLOSE_ACCOUNT, a);
        if (!arg.ok()) return cb(nullptr, arg.error());
        return requestCreateTx(addr, types::TX_CLOSE_ACCOUNT, *arg, sig ? &*sig : nullptr, signedHeight, cb);
      },
      cb);
}

// The receiver must already have a key, unlike for a coin transfer, where a usable home address is
// enough.
Error ProcessTxContext::requestCreateTransferToken(const Address& addr, const Address& receiver,
                                                   const Currency& amount, const types::TokenValues& tokenAmounts,
                                                   TxHeight reqHeight, bool useFee, const FlexSignature* signature,
                                                   FnCreateTxResult cb) {
  std::optional<FlexSignature> sig;
  if (signature) sig = *signature;
  return withReceiverChecked(
      receiver, true,
      [this, addr, receiver, amount, tokenAmounts, reqHeight, useFee, sig, cb]() -> Error {
        const TxType t = useFee ? types::TX_TRANSFER_TOKEN_FEE : types::TX_TRANSFER_TOKEN;
        createTxArgs a;
        a.reqHeight = reqHeight;
        a.receiver = receiver;
        a.amount = amount;
        a.tokenAmounts = tokenAmounts;
        auto arg = WriteCreateTxArgs(t, a);
        if (!arg.ok()) return cb(nullptr, arg.error());
        // No signed height is taken from the caller: 0 lets the holder build a signed transaction
        // at its chain end, and the answer is then held to reqHeight as the lower bound.
        return requestCreateTx(addr, t, *arg, sig ? &*sig : nullptr, 0, cb);
      },
      cb);
}

Error ProcessTxContext::requestCreateTransferAssetObject(const Address& addr, const Address& receiver,
                                                         const types::AssetAmounts& assetAmounts, TxHeight reqHeight,
                                                         bool useFee, const FlexSignature* signature,
                                                         FnCreateTxResult cb) {
  std::optional<FlexSignature> sig;
  if (signature) sig = *signature;
  return withReceiverChecked(
      receiver, true,
      [this, addr, receiver, assetAmounts, reqHeight, useFee, sig, cb]() -> Error {
        const TxType t = useFee ? types::TX_TRANSFER_ASSETOBJECT_FEE : types::TX_TRANSFER_ASSETOBJECT;
        createTxArgs a;
        a.reqHeight = reqHeight;
        a.receiver = receiver;
        a.assetAmounts = assetAmounts;
        auto arg = WriteCreateTxArgs(t, a);
        if (!arg.ok()) return cb(nullptr, arg.error());
        return requestCreateTx(addr, t, *arg, sig ? &*sig : nullptr, 0, cb);
      },
      cb);
}

// Makes no key request for the contract address, so requestCreateTx is called before this method
// returns and the signature pointer needs no copy here. A failure to write the arguments reaches
// the caller through cb.
Error ProcessTxContext::requestCreateCallContract(const Address& addr, const Address& contractAddr,
                                                  const types::BinData& funcName, const types::BinData& data,
                                                  const Currency& fuelLimit, const Currency& amount,
                                                  const types::TokenValues& tokenAmounts, TxHeight reqHeight,
                                                  bool useFee, const FlexSignature* signature, TxHeight signedHeight,
                                                  FnCreateTxResult cb) {
  const TxType t = useFee ? types::TX_CALL_CONTRACT_FEE : types::TX_CALL_CONTRACT;
  createTxArgs a;
  a.reqHeight = reqHeight;
  a.receiver = contractAddr;
  a.fuelLimit = fuelLimit;
  a.amount = amount;
  a.funcName = funcName;
  a.data = data;
  a.tokenAmounts = tokenAmounts;
  auto arg = WriteCreateTxArgs(t, a);
  if (!arg.ok()) return cb(nullptr, arg.error());
  return requestCreateTx(addr, t, *arg, signature, signedHeight, std::move(cb));
}

}  // namespace qc::node::txprocess::context
