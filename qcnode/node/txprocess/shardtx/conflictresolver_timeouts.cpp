// Timeout proofs to the sender's shard, and the conflict notices that hold a
// transfer back in its receiver's shard and release it again.
#include "ledger/ledger.h"
#include "ledger/recvinfo/recvinfo.h"
#include "ledger/world/worldinfo.h"
#include "ledger/world/worldshardinfo.h"
#include "node/txprocess/shardtx/conflictresolver_shardtx.h"
#include "node/txprocess/shardtx/recvproofledger.h"
#include "types/tx/txfields.h"
#include "util/cerrors/cerrors.h"
#include "crypto/grand/grand.h"
#include "util/strfmt/strfmt.h"

namespace qc::node::txprocess::shardtx {

using types::Address;
using types::ShardNum;
using types::TxPtr;

namespace {

constexpr int64_t kTimeoutRetryDelay = 5'000'000'000;
// Compared with "retry > kTimeoutMaxRetry" after an attempt has failed, with retry counted from 0.
// Attempts 0 to 5 each schedule another, and attempt 6 is made but schedules nothing, so there are
// at most seven attempts with six delays between them.
constexpr int kTimeoutMaxRetry = 5;

// Writes two lowercase digits per byte, high half first, so 0xA5 becomes "a5". It serves the wait
// id in HandleNotifyTxTimeoutToShard.
std::string toHexOfTimeout(types::ByteView b) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (uint8_t c : b) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

// Has three outcomes. A proof means success; no proof with giveUp set means the caller should
// stop; no proof with giveUp cleared means the caller may try again later. The flag starts as
// true, so both early returns below end the caller's retries.
std::optional<ledger::recvinfo::TxTimeoutProof> toMakeProof(ledger::Ledger& l, const Address& receiver,
                                                  const ledger::recvinfo::txRecvInfo& entry, bool* giveUp) {
  *giveUp = true;
  LedgerRecvProofView pl(l);
  ledger::recvinfo::RecvInfoProver prover(&l, &pl, &l.GetReceiveList());
  Result<types::RoundNum> confirming = prover.GetConfirmingRoundOfRecvInfo(entry);
  if (!confirming.ok()) return std::nullopt;
  if (!prover.CanSendRecvInfoProof(receiver, *confirming)) return std::nullopt;
  *giveUp = false;
  return prover.MakeTimeoutProof(receiver, entry, *confirming);
}

}  // namespace

// Entries of the first list get their proof made and stored in this shard. For the second list the
// sender's working shard is looked up and the proof broadcast there. The ledger passed in only
// supplies the lists, since both Try methods fetch ledger() again on each attempt.
void InterShardTx::NotifyConfirmedTxTimeoutsToShards(ledger::Ledger& l) {
  if (node_->IsInSync()) return;
  auto [local, others] = l.GetConfirmedTimeoutTxs();
  for (const auto& e : local) {
    if (!e || !e->TxiLead || !e->TxiLead->Tx) continue;
    // The result is dropped so that one entry's failure does not stop the loop.
    if (const Address* to = types::GetTargetFromTx(e->TxiLead->Tx.get())) (void)TryMakeAndAddTimeoutProof(0, *to, e);
  }
  for (const auto& e : others) {
    if (!e || !e->TxiLead || !e->TxiLead->Tx) continue;
    const Address* to = types::GetTargetFromTx(e->TxiLead->Tx.get());
    if (!to) continue;
    // A node holding the receiver's account always goes on. Any other node draws from 0 to 9 and
    // goes on only at 0, about one time in ten, which limits duplicate broadcasts while leaving
    // some backup. Holders skip the draw.
    if (!node_->IsHoldingAccount(*to).first && crypto::grand::Rand.Intn(10) != 0) continue;
    // The pointer leads into the transaction, so the addresses are copied for a callback that may
    // run after this loop has moved on. The entry itself is captured as a shared pointer.
    const Address receiver = *to;
    const Address sender = e->Sender;
    (void)node_->RequestAccountWorkingShard(
        sender, node_->GetRound(), true,
        [this, sender, receiver, e](const network::protocol::ShardRoundPair* ws, bool, WaitEvent) -> Error {
          // With no known working shard there is nowhere to send, and the local shard needs no
          // notice between shards.
          if (!ws || ws->Shard == node_->GetLocalShard()) return {};
          return TryNotifyTxTimeoutToShard(0, sender, receiver, ws->Shard, e);
        },
        nullptr);
  }
}

// Stores the proof locally, or schedules itself with retry + 1 while the proof cannot be made yet.
Error InterShardTx::TryMakeAndAddTimeoutProof(int retry, const Address& receiver, const ledger::recvinfo::TxRecvInfoPtr& entry) {
  auto l = ledger();
  if (!l || !entry) return {};
  bool giveUp = false;
  std::optional<ledger::recvinfo::TxTimeoutProof> proof = toMakeProof(*l, receiver, *entry, &giveUp);
  if (giveUp) return {};
  if (proof) {
    // The receive list records the timeout only after the resolver has taken the proof. A refusal
    // ends the work without a retry and is not reported to the caller.
    if (resolver_->AddTimeoutProof(entry->Sender, *proof)) return {};
    (void)l->GetReceiveList().InsertTxTimeout(entry->Sender, proof->GetTimeoutTx(), node_->GetRound());
    return {};
  }
  if (retry > kTimeoutMaxRetry) return {};
  // The callback shares ownership of the entry, which keeps it alive through the delay. Without a
  // facade the chain of attempts ends here.
  if (network::NetFacade* f = facade())
    f->AddSleepCallback("", kTimeoutRetryDelay, std::any{}, [this, retry, receiver, entry](const std::any&) -> Error {
      return TryMakeAndAddTimeoutProof(retry + 1, receiver, entry);
    });
  return {};
}

// Follows the same retry scheme as TryMakeAndAddTimeoutProof but broadcasts the proof. The
// destination is fixed by the first lookup and not asked again on a retry; if the sender's account
// is leaving that shard, HandleNotifyTxTimeoutToShard passes the notice on.
Error InterShardTx::TryNotifyTxTimeoutToShard(int retry, const Address& sender, const Address& receiver,
                                              ShardNum dest, const ledger::recvinfo::TxRecvInfoPtr& entry) {
  auto l = ledger();
  if (!l || !entry) return {};
  bool giveUp = false;
  std::optional<ledger::recvinfo::TxTimeoutProof> proof = toMakeProof(*l, receiver, *entry, &giveUp);
  if (giveUp) return {};
  if (proof) {
    MsgNotifyTxTimeoutToShard msg;
    msg.TxOwner = sender;
    msg.TimeoutProof = std::make_shared<ledger::recvinfo::TxTimeoutProof>(std::move(*proof));
    PayloadOf<MsgNotifyTxTimeoutToShard> p(msg);
    return BroadcastTo(dest, MSG_NOTIFY_TX_TIMEOUT_TO_SHARD, &p);
  }
  if (retry > kTimeoutMaxRetry) return {};
  if (network::NetFacade* f = facade())
    f->AddSleepCallback("", kTimeoutRetryDelay, std::any{},
                        [this, retry, sender, receiver, dest, entry](const std::any&) -> Error {
                          return TryNotifyTxTimeoutToShard(retry + 1, sender, receiver, dest, entry);
                        });
  return {};
}

Error InterShardTx::HandleNotifyTxTimeoutToShard(const MsgNotifyTxTimeoutToShard& msg) {
  const auto& proof = msg.TimeoutProof;
  // Notices without a proof, or with one made by this very shard, are ignored without an error.
  // The shard's own timeouts go through TryMakeAndAddTimeoutProof.
  if (!proof || proof->Shard == node_->GetLocalShard()) return {};
  const TxPtr lead = proof->GetTimeoutTx();
  if (!lead) return {};
  // The proof is filed under the owner the message names: it must be the
  // sender of the timed-out entry.
  if (proof->RecvInfo->Sender != msg.TxOwner) return {};
  // Names the work by shard, confirming round, owner and height, for example
  // "...>shard:1,round:14,owner:1111...,height:0". The same id serves the sync callback and
  // ProcessRecvInfoProof.
  const std::string waitId = util::strfmt::Sprintf(
      "processReceiveNotifyTxTimeoutToShard>shard:%d,round:%d,owner:%s,height:%d", proof->Shard,
      proof->GetConfirmingRound(), toHexOfTimeout(msg.TxOwner), lead->Height);
  if (node_->IsInSync()) {
    // The whole handler runs again after the sync, on a copy of the message, so every check is
    // repeated against the state of that time.
    node_->AddSyncCompleteCallback(waitId, [this, msg]() { (void)HandleNotifyTxTimeoutToShard(msg); });
    return {};
  }
  (void)ExecuteCallbackWhenAccountIsOutgoing(msg.TxOwner, node_->GetRound(), [this, msg](ShardNum s) {
    // Passes the notice unchanged to the shard the owner is moving to. Local processing below
    // continues whatever comes of it.
    PayloadOf<MsgNotifyTxTimeoutToShard> p(msg);
    (void)BroadcastTo(s, MSG_NOTIFY_TX_TIMEOUT_TO_SHARD, &p);
  });
  // Copied because the proof is reached through the caller's message, which may be gone when the
  // verification callback runs.
  const Address owner = msg.TxOwner;
  const ledger::recvinfo::TxTimeoutProof kept = *proof;
  (void)ProcessRecvInfoProof(proof->Shard, proof->RecvInfo, proof->RecvInfoProof, waitId,
                             [this, owner, kept, lead]() -> Error {
                               // The resolver comes first: if it refuses the proof, the receive
                               // list stays untouched and, unlike in TryMakeAndAddTimeoutProof,
                               // the error is returned.
                               if (Error err = resolver_->AddTimeoutProof(owner, kept)) return err;
                               if (auto l = ledger())
                                 (void)l->GetReceiveList().InsertTxTimeout(owner, lead, node_->GetRound());
                               return {};
                             });
  return {};
}

// ---- conflict notices ----

Error InterShardTx::NotifyConflictToShard(const Address& owner, const TxPtr& tx, const TxPtr& other) {
  if (!tx || !other) return Error::Text("invalid tx");
  const Address* target = types::GetTargetFromTx(tx.get());
  // A transaction without a target has no receiver's shard to inform, which counts as success.
  if (!target) return {};
  const Address to = *target;
  MsgNotifyConflictToShard msg;
  msg.TxOwner = owner;
  msg.Tx = tx;
  msg.OtherTx = other;
  return node_->RequestAccountWorkingShard(
      to, node_->GetRound(), true,
      [this, to, msg](const network::protocol::ShardRoundPair* ws, bool, WaitEvent) -> Error {
        ledger::world::WorldInfo* wi = node_->GetWorldInfo();
        // Without a known working shard the notice goes to the receiver's home shard, computed
        // from the shard count, or from 1 when there is no world info. HandleNotifyConflictToShard
        // accepts an address at its home shard even if it has no account there.
        const ShardNum dest = ws ? ws->Shard : ledger::world::CalculateHomeShard(to, wi ? wi->GetShardInfoCount() : 1);
        PayloadOf<MsgNotifyConflictToShard> p(msg);
        return BroadcastTo(dest, MSG_NOTIFY_CONFLICT_TO_SHARD, &p);
      },
      nullptr);
}

Error InterShardTx::NotifyResolveConflictToShard(const Address& owner, const TxPtr& tx,
                                                 const ledger::store::ShardTxProofWithNegativeInfo* proof) {
  if (!tx) return Error::Text("invalid tx");
  const Address* target = types::GetTargetFromTx(tx.get());
  if (!target) return {};
  const Address to = *target;
  MsgNotifyConflictToShard msg;
  msg.TxOwner = owner;
  msg.Tx = tx;
  // The caller's proof is copied, since the lookup callback may run after the pointer has become
  // invalid. OtherTx stays empty in a resolve notice.
  if (proof) msg.Proof = std::make_shared<ledger::store::ShardTxProofWithNegativeInfo>(*proof);
  return node_->RequestAccountWorkingShard(
      to, node_->GetRound(), true,
      [this, to, msg](const network::protocol::ShardRoundPair* ws, bool, WaitEvent) -> Error {
        ledger::world::WorldInfo* wi = node_->GetWorldInfo();
        const ShardNum dest = ws ? ws->Shard : ledger::world::CalculateHomeShard(to, wi ? wi->GetShardInfoCount() : 1);
        PayloadOf<MsgNotifyConflictToShard> p(msg);
        return BroadcastTo(dest, MSG_NOTIFY_RESOLVE_CONFLICT_TO_SHARD, &p);
      },
      nullptr);
}

// Changes the lists without checking anything, so callers must have settled the evidence first.
// Adding a conflict takes the transfer out of the receive list, and resolving puts it back.
void InterShardTx::applyConflictNotice(const MsgNotifyConflictToShard& msg, bool resolve) {
  auto l = ledger();
  if (!l) return;
  if (!resolve) {
    (void)l->roundStates.AddConflictingTx(msg.TxOwner, msg.Tx);
    return;
  }
  // Releases the listed transaction (not the notice's copy) back into the
  // receive list it was taken from.
  const Address* target = types::GetTargetFromTx(msg.Tx.get());
  // Entries are matched by link hash because the notice carries a separately decoded copy, whose
  // pointer would not match. The sender must agree as well.
  Result<types::Digest> want = types::CalculateLinkHash(msg.Tx.get());
  if (!target || !want.ok()) return;
  for (const ledger::roundstate::ConflictingTx& c : l->roundStates.GetConflictingTxList(target)) {
    Result<types::Digest> have = c.Tx ? types::CalculateLinkHash(c.Tx.get()) : Result<types::Digest>(types::Digest{});
    if (!have.ok() || *have != *want || c.Sender != msg.TxOwner) continue;
    // The entry is copied before the removal can invalidate the reference. Inserting only after a
    // successful removal keeps a transfer from being released twice, and the return ends the walk
    // over a list that has just changed.
    const ledger::roundstate::ConflictingTx listed = c;
    if (l->roundStates.RemoveConflictingTx(listed.Tx)) (void)l->GetReceiveList().InsertTx(listed.Sender, listed.Tx);
    return;
  }
}

Error InterShardTx::HandleNotifyConflictToShard(const MsgNotifyConflictToShard& msg, bool resolve) {
  if (!msg.Tx) return Error::Text("invalid tx");
  const Address* target = types::GetTargetFromTx(msg.Tx.get());
  if (!target) return util::cerrors::New(util::cerrors::E_AddrNotExist);
  const Address to = *target;
  auto l = ledger();
  if (!l) return {};
  ledger::world::WorldInfo* wi = node_->GetWorldInfo();
  // Missing world info and a count of zero both become 1, so the home shard is always computed
  // from at least one shard.
  const ShardNum count = wi && wi->GetShardInfoCount() > 0 ? wi->GetShardInfoCount() : 1;
  // Refuses only if both tests fail: the receiver has no account here at the transaction's round,
  // and this is not its home shard. A receiver whose account does not exist yet is thus still
  // accepted at home.
  if (!l->HasAccountAtRound(to, msg.Tx->Round) &&
      ledger::world::CalculateHomeShard(to, count) != node_->GetLocalShard())
    return util::cerrors::New(util::cerrors::E_AddrNotExist);
  (void)ExecuteCallbackWhenAccountIsOutgoing(to, node_->GetRound(), [this, msg, resolve](ShardNum s) {
    PayloadOf<MsgNotifyConflictToShard> p(msg);
    (void)BroadcastTo(s, resolve ? MSG_NOTIFY_RESOLVE_CONFLICT_TO_SHARD : MSG_NOTIFY_CONFLICT_TO_SHARD, &p);
  });

  // The notice changes a receive list only on evidence of the conflict:
  // two transactions of the owner at the height, both signed by the owner;
  // or a shard proof that another transaction holds the height (a resolve
  // notice: a proof of its own transaction).
  if (msg.Proof) {
    auto apply = [this, msg, resolve]() -> Error {
      applyConflictNotice(msg, resolve);
      return {};
    };
    // The two callbacks stand for opposite outcomes. A resolve acts when the proof confirms the
    // notice's own transaction, so apply takes the first slot.
    if (resolve) return CheckShardTxProof(msg.TxOwner, msg.Tx, *msg.Proof, apply, nullptr);
    // A conflict acts only when the proof shows a different transaction at the height. Equal
    // digests mean that the proof found the transaction asked about, which is no conflict, so
    // nothing changes.
    return CheckShardTxProof(msg.TxOwner, msg.Tx, *msg.Proof, nullptr,
                             [apply](const types::Digest& found, const types::Digest& asked) -> Error {
                               return found == asked ? Error{} : apply();
                             });
  }
  // A resolve notice only releases a transfer that a conflict notice put
  // on the conflicting list, and that notice had to show the conflict.
  if (resolve) {
    applyConflictNotice(msg, true);
    return {};
  }
  if (!msg.OtherTx) return Error::Text("conflict notice without proof");
  // Transactions at heights 0 and 1 can both stand in one chain; only two at the same height
  // exclude each other.
  if (msg.OtherTx->Height != msg.Tx->Height) return Error::Text("conflict notice of two heights");
  // The link hashes must differ, or one transaction sent twice would pass as a conflict.
  Result<types::Digest> a = types::CalculateLinkHash(msg.Tx.get());
  Result<types::Digest> b = types::CalculateLinkHash(msg.OtherTx.get());
  if (!a.ok() || !b.ok() || *a == *b) return Error::Text("conflict notice of one transaction");
  // One key lookup, at the round of msg.Tx, serves both signatures. The first failed check returns
  // its error before any list is changed.
  return node_->RequestAccountKeyInfo(
      msg.TxOwner, msg.Tx->Round, true,
      [this, msg](const ledger::directory::AccountDirKeyInfo* keyInfo, bool, WaitEvent) -> Error {
        if (Error err = VerifyTxSignWithKeyInfo(msg.TxOwner, *msg.Tx, keyInfo)) return err;
        if (Error err = VerifyTxSignWithKeyInfo(msg.TxOwner, *msg.OtherTx, keyInfo)) return err;
        applyConflictNotice(msg, false);
        return {};
      },
      nullptr);
}

}  // namespace qc::node::txprocess::shardtx
