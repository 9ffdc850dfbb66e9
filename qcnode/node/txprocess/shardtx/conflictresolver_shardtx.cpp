/*
 * Carries a transaction from its sender's shard to the shard of its receiver and holds the helpers
 * this traffic shares. On the way out, the directory names the receiver's shard and a few chosen
 * nodes broadcast the transaction there, with its sources if it is an express transfer. On
 * arrival, duplicates are dropped, the reference list is verified, and the transaction enters the
 * receive list once the sender's keys confirm its signature. Look-ups answer through callbacks, so
 * a success result often means only that the work has started. Transports set from outside take
 * precedence over the network facade.
 */
#include "node/txprocess/shardtx/conflictresolver_shardtx.h"

#include <algorithm>

#include "ledger/express/expresstxrefinfo.h"
#include "ledger/ledger.h"
#include "ledger/recvinfo/recvinfo.h"
#include "ledger/world/evicted.h"
#include "ledger/world/worldinfo.h"
#include "ledger/world/worldshardinfo.h"
#include "types/core/switches.h"
#include "types/tx/txbody.h"
#include "types/tx/txfields.h"
#include "types/tx/txkinds.h"
#include "util/assert/assert.h"
#include "util/cerrors/cerrors.h"

namespace qc::node::txprocess::shardtx {

using types::Address;
using types::ShardNum;
using types::TxPtr;

namespace {

// Has to stay a strict order: keys that compare equal share one entry of the wait store.
bool refTxInfoLess(const types::RefTxInfo& a, const types::RefTxInfo& b) { return types::Compare(a, b) < 0; }

}  // namespace

// The wait map's comparator is a plain function pointer, so it must be given here; a
// default-constructed map would call a null pointer. The node and resolver are kept as raw
// pointers and must outlive this object.
InterShardTx::InterShardTx(INode* node, ConflictResolver* resolver, FnOnConflictingTxs onConflict)
    : node_(node), resolver_(resolver), onConflict_(std::move(onConflict)), proofWaits_(refTxInfoLess) {}

ledger::world::IShardRSView* InterShardTx::view() {
  if (view_) return view_;
  ledger::world::WorldInfo* wi = node_->GetWorldInfo();
  if (!wi) return nullptr;
  // The adapter is bound to one world info object. It is rebuilt when the node switches to
  // another, so a pointer returned earlier shouldn't be kept across calls.
  if (!worldView_ || worldViewOf_ != wi) {
    worldView_ = std::make_unique<ledger::world::WorldInfoShardRSView>(*wi);
    worldViewOf_ = wi;
  }
  return worldView_.get();
}

bool InterShardTx::selectedFor(types::ByteView task, int64_t divider) {
  if (selected_) return selected_(task, static_cast<int>(divider));
  network::NetFacade* f = facade();
  // Without a facade the node counts as not selected.
  return f && f->IsSelectedForTask(task, static_cast<int>(divider), false);
}

// ---- signatures, cancel plans, survey tallies ----

Error VerifyTxSignWithKeyInfo(const Address& owner, const types::TxData& tx,
                              const ledger::directory::AccountDirKeyInfo* keyInfo) {
  if (!keyInfo) return util::cerrors::New(util::cerrors::E_NoAccount);
  Result<types::Digest> hash = types::calculateTxHash(tx, false);
  if (!hash.ok()) return hash.error();
  const types::VSign* vsign = tx.GetVSignature();
  const types::FlexSignature* sig = tx.GetSignature();
  // A validation signature that isn't blank decides alone: if it fails, or its key is missing, the
  // flexible signature isn't tried.
  if (vsign && *vsign != types::BlankVSign) {
    const types::VPublicKey* pk = keyInfo->Vpkey ? &*keyInfo->Vpkey : nullptr;
    if (!pk || !types::VerifyByValidationKey(pk, *hash, vsign))
      return types::GetVerifyErrorV("invalid tx validate signature", pk, vsign);
    return {};
  }
  // Algorithm 0 with no bytes counts as unsigned. Algorithm 0 with bytes is still verified.
  if (sig && !(sig->alg == 0 && sig->v.empty())) {
    const types::FlexPublicKey* pk = keyInfo->Pkey ? &*keyInfo->Pkey : nullptr;
    if (!pk || !types::Verify(pk, *hash, sig)) return types::GetVerifyError("invalid tx signature", pk, sig);
    return {};
  }
  // Reached only when neither signature is present; the class of the owner's address then decides.
  const auto cls = owner.GetClass();
  if (cls == types::AccountClass_Synthetic || cls == types::AccountClass_Contract ||
      cls == types::AccountClass_VmEngine)
    return {};
  return Error::Text("invalid keyless tx on non-keyless account");
}

CancelProofPlan PlanCancelProofs(std::vector<TxPtr> txs, types::TxHeight lastHeight) {
  CancelProofPlan plan;
  // Null entries go first, because the sort and the split both read the height.
  txs.erase(std::remove(txs.begin(), txs.end(), nullptr), txs.end());
  std::stable_sort(txs.begin(), txs.end(), [](const TxPtr& a, const TxPtr& b) { return a->Height < b->Height; });
  // With lastHeight 10, heights 9 and 10 go to Replaced, 11 and 12 to Beyond. The stable sort
  // keeps the given order among equal heights.
  for (const TxPtr& tx : txs) (tx->Height > lastHeight ? plan.Beyond : plan.Replaced).push_back(tx);
  return plan;
}

Error ShardTxVerifyTally::Add(const Address& sender, Result result, const TxPtr& conflicting) {
  types::ShortDigest k{};
  std::copy_n(sender.begin(), k.size(), k.begin());
  auto it = answers_.find(k);
  // A node that repeats its answer is counted once and its first conflicting transaction is kept;
  // only a different result is an error.
  if (it != answers_.end()) {
    if (it->second.result != result) return Error::Text("wrong duplicate result");
    return {};
  }
  answers_[k] = Answer{result, result == Other ? conflicting : nullptr};
  return {};
}

bool ShardTxVerifyTally::IsPopular() const {
  if (answers_.empty()) return false;
  size_t confirmations = 0;
  for (const auto& [k, a] : answers_)
    if (a.result == Exists) ++confirmations;
  // Whole-number form of the four-fifths rule: 4 of 5 gives 20 >= 20 and passes, 4 of 6 gives 20
  // >= 24 and fails.
  return confirmations * 5 >= answers_.size() * 4;
}

TxPtr ShardTxVerifyTally::Conflicting() const {
  // The map is ordered by short address, so the choice among several conflicting answers doesn't
  // depend on their order of arrival.
  for (const auto& [k, a] : answers_)
    if (a.result == Other && a.conflicting) return a.conflicting;
  return nullptr;
}

// ---- shared services ----

bool InterShardTx::ExecuteCallbackWhenAccountIsOutgoing(const Address& addr, types::RoundNum round,
                                                        std::function<void(ShardNum)> cb) {
  auto l = ledger();
  if (!l) return false;
  const types::RoundNum now = node_->GetRound();
  // An account moved by a shard split goes to the highest shard number, such as 7 of 8 shards, and
  // the callback runs before this returns. Without a shard count no destination is known and the
  // result is false.
  if (l->IsAccountMovedToSplitShard(addr, now)) {
    ledger::world::WorldInfo* wi = node_->GetWorldInfo();
    const ShardNum count = wi ? wi->GetShardInfoCount() : 0;
    if (cb && count > 0) cb(count - 1);
    return count > 0;
  }
  // For an emigrating account the working shard of its representative is the destination. If the
  // directory has none, the computed home shard is used so that the callback still gets a shard.
  auto onEmigrating = [this, round, cb](const Address& repr) {
    (void)node_->RequestAccountWorkingShard(
        repr, round, true,
        [this, repr, cb](const network::protocol::ShardRoundPair* ws, bool, WaitEvent) -> Error {
          if (ws) {
            if (cb) cb(ws->Shard);
            return {};
          }
          ledger::world::WorldInfo* wi = node_->GetWorldInfo();
          const ShardNum count = wi ? wi->GetShardInfoCount() : 1;
          if (cb) cb(ledger::world::CalculateHomeShard(repr, count));
          util::assert::Should(false, "repr shard not found");
          return {};
        },
        nullptr);
  };
  auto onEvicted = [cb](ShardNum s) {
    if (cb) cb(s);
  };
  return l->evicted.ExecuteCallbackWhenAccountIsOutgoing(addr, round, onEmigrating, onEvicted);
}

Error InterShardTx::BroadcastTo(ShardNum dest, network::MsgType id, const network::IMarshal* payload) {
  if (sendToShard_) return sendToShard_(dest, id, payload);
  network::NetFacade* f = facade();
  if (!f) return Error::Text("no network");
  return f->BroadcastToShardIM(dest, id, payload);
}

Error InterShardTx::BroadcastInShard(network::MsgType id, const network::IMarshal* payload) {
  // The replacement transport knows only broadcasts to a shard, so the own shard is passed as the
  // destination.
  if (sendToShard_) return sendToShard_(node_->GetLocalShard(), id, payload);
  network::NetFacade* f = facade();
  if (!f) return Error::Text("no network");
  return f->BroadcastIM(id, payload);
}

Error InterShardTx::SendQueryToShard(ShardNum dest, network::MsgType id, const network::IMarshal* payload,
                                     network::FnOnReturn onReturn, network::FnOnExpire onExpire) {
  // The callbacks are handed to exactly one transport. If there is none, neither will run and the
  // returned error is the only sign.
  if (queryToShard_) return queryToShard_(dest, id, payload, std::move(onReturn), std::move(onExpire));
  network::NetFacade* f = facade();
  if (!f) return Error::Text("no network");
  return f->SendQueryToShard(dest, id, payload, std::move(onReturn), std::move(onExpire));
}

// ---- transactions to other shards ----

Error InterShardTx::CheckAndNotifyTxToShard(const TxPtr& tx, const Address& sender) {
  if (!tx) return {};
  const Address* target = types::GetTargetFromTx(tx.get());
  if (!target) return {};
  // Copied because the directory may answer after this call has returned.
  const Address to = *target;
  const ShardNum local = node_->GetLocalShard();
  (void)ExecuteCallbackWhenAccountIsOutgoing(to, node_->GetRound(), [this, sender, tx, local](ShardNum s) {
    (void)NotifyTxToShard(sender, local, tx, s, {});
  });
  // Independent of the notice above: an account that is moving can be announced both to the shard
  // it is leaving for and to the one it works in now.
  return node_->RequestAccountWorkingShard(
      to, node_->GetRound(), true,
      [this, to, sender, tx, local](const network::protocol::ShardRoundPair* ws, bool, WaitEvent) -> Error {
        ShardNum dest = 0;
        if (ws) {
          dest = ws->Shard;
        } else {
          ledger::world::WorldInfo* wi = node_->GetWorldInfo();
          dest = ledger::world::CalculateHomeShard(to, wi ? wi->GetShardInfoCount() : 1);
        }
        // Receivers in the local shard need no notice between shards.
        if (dest == local) return {};
        return NotifyTxToShard(sender, local, tx, dest, {});
      },
      nullptr);
}

Error InterShardTx::NotifyTxToShard(const Address& sender, ShardNum txShard, const TxPtr& tx, ShardNum dest,
                                    const std::vector<types::AddrTxPair>& refList) {
  if (!tx) return Error::Text("invalid tx");
  auto l = ledger();
  bool send = false;
  if (l) {
    auto [repr, err] = l->GetAccountTargetRepresentative(sender);
    auto host = node_->GetHost();
    // Limits how many nodes send the same notice: the sender's representative always does, others
    // only if selected for the sender's address. The remaining nodes return success without
    // sending.
    send = !err && host && repr == *host;
  }
  if (!send && !selectedFor(types::ByteView(sender.data(), sender.size()), types::TF_TNS_DIVIDER_COUNT_FOR_INTER_MSG))
    return {};
  MsgNotifyTxToShard msg;
  msg.TxOwner = sender;
  msg.TxShard = txShard;
  msg.Tx = tx;
  msg.Refs.RefList = refList;
  // An express transfer without a list needs its sources collected first. Everything else,
  // including a forwarded notice that brings its list along, goes out as it is.
  if (tx->Type != types::TX_TRANSFER_COIN_EXPRESS || !msg.Refs.RefList.empty()) {
    PayloadOf<MsgNotifyTxToShard> p(msg);
    return BroadcastTo(dest, MSG_NOTIFY_TX_TO_SHARD, &p);
  }
  if (l && dynamic_cast<const types::TxTransferCoinExpress*>(tx.get()))
    msg.Refs.RefList = l->CollectAllSourceTxs(sender, tx);
  // The collected list must end at a source that isn't itself an express transfer. Two express
  // transfers followed by an ordinary one pass; a list that ends with an express transfer is not
  // sent.
  if (!msg.Refs.RefList.empty() && msg.Refs.RefList.back().Tx &&
      msg.Refs.RefList.back().Tx->Type != types::TX_TRANSFER_COIN_EXPRESS) {
    PayloadOf<MsgNotifyTxToShard> p(msg);
    return BroadcastTo(dest, MSG_NOTIFY_TX_TO_SHARD, &p);
  }
  util::assert::Should(false, "");
  return Error::Text("source tx not found");
}

Error InterShardTx::OnReceiveNotifyTxToShard(const network::MessagePtr& m) {
  if (!m) return {};
  MsgNotifyTxToShard msg;
  types::BytesReader r(m->Data.View());
  if (Error err = msg.Unmarshal(r)) return err;
  return HandleNotifyTxToShard(msg);
}

Error InterShardTx::HandleNotifyTxToShard(const MsgNotifyTxToShard& msg) {
  if (!msg.Tx) return Error::Text("invalid tx");
  auto [seen, key] = resolver_->DidArriveRecently(*msg.Tx, 1);
  if (seen) return {};
  if (Error err = msg.Refs.VerifyRefList(*msg.Tx)) return err;
  // The arrival is recorded only after the reference list has verified, so a copy with a bad list
  // can't shut out a later good copy of the same transaction.
  resolver_->AddArrivalTx(key, 1);
  if (const Address* target = types::GetTargetFromTx(msg.Tx.get())) {
    const Address to = *target;
    (void)ExecuteCallbackWhenAccountIsOutgoing(to, node_->GetRound(), [this, msg](ShardNum s) {
      (void)NotifyTxToShard(msg.TxOwner, msg.TxShard, msg.Tx, s, msg.Refs.RefList);
    });
    // Only a node holding the receiver's account surveys the sender's shard, and it does so after
    // a delay. The transaction is applied below without waiting for the result.
    if (node_->IsHoldingAccount(to).first) {
      if (network::NetFacade* f = facade()) {
        f->AddSleepCallback("", 2'000'000'000, std::any{}, [this, msg](const std::any&) -> Error {
          return RequestVerifyShardTxInfo(msg.TxShard, msg.TxOwner, msg.Tx);
        });
      }
    }
  }
  return ApplyExternalTxToRecvList(msg.TxOwner, msg.Tx, msg.Refs.RefList);
}

Error InterShardTx::ApplyExternalTxToRecvList(const Address& sender, const TxPtr& tx,
                                              const std::vector<types::AddrTxPair>& refList) {
  if (!tx) return Error::Text("invalid tx");
  return applyExternalTx(sender, tx, refList, 1);
}

Error InterShardTx::applyExternalTx(const Address& sender, const TxPtr& tx,
                                    const std::vector<types::AddrTxPair>& refList, int attempt) {
  // Keys are asked for as of the transaction's round. Attempts are numbered from 1 and an expiry
  // repeats the look-up while the number is below 6, so there are at most six look-ups; after that
  // the transaction is dropped without an error.
  return node_->RequestAccountKeyInfo(
      sender, tx->Round, true,
      [this, sender, tx, refList](const ledger::directory::AccountDirKeyInfo* keyInfo, bool, WaitEvent) -> Error {
        // The signature check comes before any change to the ledger, so a transaction that fails
        // it leaves no trace in the lists.
        if (Error err = VerifyTxSignWithKeyInfo(sender, *tx, keyInfo)) return err;
        auto l = ledger();
        if (!l) return {};
        // If the receive list doesn't take the transaction, its references aren't filed either.
        if (!l->GetReceiveList().InsertTx(sender, tx)) return {};
        for (const auto& e : refList)
          l->GetExpressTxRefList().AddTx(e.Addr, e.Tx, {types::AddrTxPair{sender, tx}});
        return {};
      },
      [this, sender, tx, refList, attempt](WaitEvent) {
        // An expired look-up is asked again, a bounded number of times.
        if (attempt < MaxKeyInfoAttempts) (void)applyExternalTx(sender, tx, refList, attempt + 1);
      });
}

}  // namespace qc::node::txprocess::shardtx
