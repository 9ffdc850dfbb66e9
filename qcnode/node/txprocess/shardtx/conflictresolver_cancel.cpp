// Transactions cancelled by a rewind, announced with negative proofs to
// their receivers' shards; express reference records settled by shard
// proofs propagated in the own shard.
#include "ledger/express/expresstxrefinfo.h"
#include "ledger/ledger.h"
#include "ledger/recvinfo/recvinfo.h"
#include "ledger/world/worldinfo.h"
#include "ledger/world/worldshardinfo.h"
#include "node/txprocess/shardtx/conflictresolver_shardtx.h"
#include "types/tx/txfields.h"
#include "types/tx/txkinds.h"
#include "util/cerrors/cerrors.h"
#include "util/strfmt/strfmt.h"

namespace qc::node::txprocess::shardtx {

using types::Address;
using types::ShardNum;
using types::TxPtr;

namespace {

// Falls back to 1 without world info or a positive count, so the home shard calculation never gets
// a count of zero.
ShardNum ccShardCount(INode* node) {
  ledger::world::WorldInfo* wi = node->GetWorldInfo();
  return wi && wi->GetShardInfoCount() > 0 ? wi->GetShardInfoCount() : 1;
}

// Keeps the leading bytes of the digest, the form in which a reference record's key holds a link
// hash.
types::ShortDigest ccShort(const types::Digest& d) {
  types::ShortDigest s{};
  std::copy_n(d.begin(), s.size(), s.begin());
  return s;
}

}  // namespace

// Works through the owners in map order and returns those not announced, so an empty result means
// nothing is left over. For one owner, the proofs are all generated before the first notice goes
// out; a failure therefore never leaves that owner half announced.
std::map<Address, std::vector<TxPtr>> InterShardTx::NotifyTxsCanceledToShard(
    const std::map<Address, std::vector<TxPtr>>& canceled) {
  std::map<Address, std::vector<TxPtr>> left;
  auto l = ledger();
  if (!l) return canceled;
  // Chain height and proofs are taken at this one validated round, so they describe the same state
  // of the account.
  const types::RoundNum c = l->GetLatestValidatedRound();
  for (auto it = canceled.begin(); it != canceled.end(); ++it) {
    const Address& owner = it->first;
    if (it->second.empty()) continue;
    auto [chainHeight, err] = l->GetAccountRoundTxHeight(owner, c);
    if (err) {
      // The first failure ends the run: this owner and the ones after it are handed back untried,
      // while earlier ones are already announced.
      left.insert(it, canceled.end());
      return left;
    }
    // With chainHeight 8 the plan is made for height 7. One proof at height 7 then serves all of
    // plan.Beyond, while an entry of plan.Replaced needs a proof at its own height.
    CancelProofPlan plan = PlanCancelProofs(it->second, chainHeight - 1);
    std::vector<std::pair<TxPtr, ledger::store::ShardTxProofWithNegativeInfo>> notices;
    bool failed = false;
    if (!plan.Beyond.empty()) {
      Result<ledger::store::ShardTxProofWithNegativeInfo> p = l->GenerateTxNegativeProof(owner, chainHeight - 1, c);
      if (!p.ok()) {
        failed = true;
      } else {
        for (const TxPtr& tx : plan.Beyond) notices.emplace_back(tx, *p);
      }
    }
    for (size_t i = 0; !failed && i < plan.Replaced.size(); ++i) {
      Result<ledger::store::ShardTxProofWithNegativeInfo> p =
          l->GenerateTxNegativeProof(owner, plan.Replaced[i]->Height, c);
      if (!p.ok()) {
        failed = true;
        break;
      }
      notices.emplace_back(plan.Replaced[i], *p);
    }
    if (failed) {
      // The owners not announced are handed back, this one included.
      left.insert(it, canceled.end());
      return left;
    }
    for (const auto& [tx, proof] : notices) NotifyTxCanceledToShard(owner, tx, proof);
  }
  return left;
}

// Tells the receiver's shard that tx is cancelled. If this ledger had the receiver at the
// transaction's round, the notice is tied to the account being outgoing and the entry leaves the
// local receive list at once. Otherwise the working shard is looked up first, and the notice goes
// there. Transactions without a target have nobody to tell and are skipped.
void InterShardTx::NotifyTxCanceledToShard(const Address& owner, const TxPtr& tx,
                                           const ledger::store::ShardTxProofWithNegativeInfo& proof) {
  if (!tx) return;
  const Address* target = types::GetTargetFromTx(tx.get());
  if (!target) return;
  // Copied out of the transaction, because the callbacks below capture the address by value and
  // may run after this method has returned.
  const Address to = *target;
  auto l = ledger();
  if (!l) return;
  MsgNotifyTxCanceledToShard msg{owner, tx, proof};
  auto send = [this, msg](ShardNum s) {
    PayloadOf<MsgNotifyTxCanceledToShard> p(msg);
    (void)BroadcastTo(s, MSG_NOTIFY_TX_CANCELED_TO_SHARD, &p);
  };
  if (l->HasAccountAtRound(to, tx->Round)) {
    (void)ExecuteCallbackWhenAccountIsOutgoing(to, node_->GetRound(), send);
    (void)l->GetReceiveList().RemoveTx(owner, tx, l->GetLatestValidatedRound());
    return;
  }
  (void)node_->RequestAccountWorkingShard(
      to, node_->GetRound(), true,
      [this, to, owner, tx, send](const network::protocol::ShardRoundPair* ws, bool, WaitEvent) -> Error {
        // Without a known working shard the calculated home shard is used, as in the second
        // callback below.
        const ShardNum dest = ws ? ws->Shard : ledger::world::CalculateHomeShard(to, ccShardCount(node_));
        if (dest != node_->GetLocalShard()) {
          send(dest);
          return {};
        }
        // The receiver works in this shard, so no message is needed and the entry is taken out
        // directly.
        if (auto lg = ledger()) (void)lg->GetReceiveList().RemoveTx(owner, tx, lg->GetLatestValidatedRound());
        return {};
      },
      [this, to, send](WaitEvent) { send(ledger::world::CalculateHomeShard(to, ccShardCount(node_))); });
}

// Takes in a cancel notice from another shard: passes it on if the receiver is outgoing, then lets
// the proof decide whether the receive list entry goes. The results of relay and proof check are
// not returned; errors here mean a missing transaction, a missing target or a receiver that does
// not belong here.
Error InterShardTx::HandleNotifyTxCanceledToShard(const MsgNotifyTxCanceledToShard& msg) {
  if (!msg.Tx) return Error::Text("invalid tx");
  const Address* target = types::GetTargetFromTx(msg.Tx.get());
  if (!target) return util::cerrors::New(util::cerrors::E_AddrNotExist);
  const Address to = *target;
  auto l = ledger();
  if (!l) return {};
  // The notice is accepted if the receiver was in this ledger at the transaction's round or has
  // its home shard here. Either one is enough.
  if (!l->HasAccountAtRound(to, msg.Tx->Round) &&
      ledger::world::CalculateHomeShard(to, ccShardCount(node_)) != node_->GetLocalShard())
    return util::cerrors::New(util::cerrors::E_AddrNotExist);
  (void)ExecuteCallbackWhenAccountIsOutgoing(to, node_->GetRound(), [this, msg](ShardNum s) {
    PayloadOf<MsgNotifyTxCanceledToShard> p(msg);
    (void)BroadcastTo(s, MSG_NOTIFY_TX_CANCELED_TO_SHARD, &p);
  });
  const Address owner = msg.TxOwner;
  const TxPtr tx = msg.Tx;
  // Only a proof that another transaction holds the place, made after the
  // cancelled one's round (the check waits for such a round state), takes
  // the entry out; one that shows the transaction itself removes nothing.
  (void)CheckShardTxProof(owner, tx, msg.Proof, nullptr,
                          [this, owner, tx](const types::Digest& found, const types::Digest& asked) -> Error {
                            if (found == asked) return {};
                            if (auto lg = ledger())
                              (void)lg->GetReceiveList().RemoveTx(owner, tx, lg->GetLatestValidatedRound());
                            return {};
                          });
  return {};
}

// Tries to settle the undecided express reference records. Waiting proofs of the given shard are
// applied first, then the ledger tries each open record with local data, and for those it cannot
// settle a shard proof may be requested and spread in the own shard.
void InterShardTx::ProcessUnconfirmedShardTxRefList(ShardNum shard) {
  if (node_->IsInSync())
    node_->AddSyncCompleteCallback(util::strfmt::Sprintf("processUnconfirmedShardTxRefList:%d", shard),
                                   [this, shard]() { ProcessUnconfirmedShardTxRefList(shard); });
  ledger::world::WorldInfo* wi = node_->GetWorldInfo();
  if (!wi || !wi->GetShardInfo(shard)) return;
  // Runs before the open records are collected, so that records settled by a waiting proof are no
  // longer picked up below.
  ProcessPendingShardTxProofs(shard);
  auto l = ledger();
  if (!l) return;
  // Open records are gathered first and worked on afterwards, so the list is not being walked
  // while the ledger processes them.
  std::vector<ledger::ExpressTxRefInfoPtr> open;
  l->GetExpressTxRefList().ForEach([&open](const ledger::ExpressTxRefInfoPtr& info) {
    if (info && !info->IsDecided()) open.push_back(info);
  });
  auto activate = [this](const Address& receiver, const Address& sender, const TxPtr& tx,
                         const ledger::TxProofInfo* proof) { return node_->ActivateTransferTx(receiver, sender, tx, proof); };
  for (const auto& info : open) {
    Error err = l->ProcessOnGoingLocalExpressTxRefInfo(info, false, activate);
    // Success needs no proof, and an outdated round state is passed over without asking for one.
    if (!err || ErrCode(err) == util::cerrors::E_OutdatedRS) continue;
    // The selection key mixes shard, current round and record key, so it differs from record to
    // record and from round to round.
    types::Buffer task;
    (void)types::BinaryWrites(task, shard, node_->GetRound(), info->Key);
    const types::Digest taskKey = types::GetDigest(task.View());
    if (!selectedFor(types::ByteView(taskKey.data(), taskKey.size()), 16)) continue;
    if (!info->Tx) continue;
    const ledger::world::ShardInfo* si = wi->GetShardInfo(shard);
    const types::RoundNum r = si ? si->GetLatestValidatedRound() : 0;
    Result<types::Digest> link = types::CalculateLinkHash(info->Tx.get());
    if (!link.ok()) continue;
    // Key and link are copied because the nested callbacks use them after this loop has moved on.
    const types::RefTxInfo key = info->Key;
    const types::Digest full = *link;
    (void)node_->RequestAccountWorkingShard(
        key.RefAddr, r, true,
        [this, key, full, shard, r](const network::protocol::ShardRoundPair* ws, bool, WaitEvent) -> Error {
          // Proofs are requested only if the account's working shard is the shard being processed;
          // an unknown working shard ends the attempt.
          if (!ws || ws->Shard != shard) return {};
          return RequestShardTxProof(
              key.RefAddr, key.RefIndex, shard, r,
              [this, key, full](const ledger::store::ShardTxProofWithNegativeInfo& proof) -> Error {
                // The proof is not applied at this point but broadcast, and receivers take it in
                // through HandlePropagateShardTxProof.
                return PropagateShardTxProof(key.RefAddr, key.RefIndex, full, proof);
              },
              full);
        },
        nullptr);
  }
}

// The message names the local shard, which the handler compares with its own to drop messages
// meant for another shard.
Error InterShardTx::PropagateShardTxProof(const Address& owner, types::TxHeight height, const types::Digest& link,
                                          const ledger::store::ShardTxProofWithNegativeInfo& proof) {
  MsgPropagateShardTxProof msg{node_->GetLocalShard(), owner, height, link, proof};
  PayloadOf<MsgPropagateShardTxProof> p(msg);
  return BroadcastInShard(MSG_PROPAGATE_SHARD_TX_PROOF, &p);
}

Error InterShardTx::HandlePropagateShardTxProof(const MsgPropagateShardTxProof& msg) {
  if (msg.Shard != node_->GetLocalShard()) return {};
  return processReceivedPropagateShardTxProof(msg);
}

void InterShardTx::keepPendingShardTxProof(const MsgPropagateShardTxProof& msg) {
  // Bounded: the oldest waiting proof makes room (the next confirmed round
  // state of its shard asks for it again).
  if (pendingShardTxProofs_.size() >= MaxPendingShardTxProofs) pendingShardTxProofs_.pop_front();
  pendingShardTxProofs_.push_back(msg);
}

// Settles one reference record by a propagated proof. A proof that cannot be judged yet is queued;
// otherwise it is checked against the account hash of the round state it names. A negative proof
// rejects the record and finalizes its referrers, a positive one confirms it and may activate the
// transfers that refer to it.
Error InterShardTx::processReceivedPropagateShardTxProof(const MsgPropagateShardTxProof& msg) {
  if (node_->IsInSync()) {
    keepPendingShardTxProof(msg);
    return {};
  }
  ledger::world::WorldInfo* wi = node_->GetWorldInfo();
  const ShardNum ps = msg.Proof.Proof.Shard;
  // The shard number comes from the message, so negative values are kept out of the lookup. A
  // proof of a shard without info waits in the queue.
  ledger::world::ShardInfo* si = wi && ps >= 0 ? wi->GetShardInfo(ps) : nullptr;
  if (!si) {
    keepPendingShardTxProof(msg);
    return {};
  }
  auto l = ledger();
  if (!l) return {};
  ledger::ExpressTxRefInfoHolder& refs = l->GetExpressTxRefList();
  const types::RefTxInfo key{msg.Addr, msg.Height, ccShort(msg.TxLink)};
  ledger::ExpressTxRefInfoPtr info = refs.GetInfo(key);
  // A decided record is left as it is, so a repeated proof has no further effect.
  if (!info || info->IsDecided()) return {};
  const types::RoundNum pr = msg.Proof.Proof.Round;
  const types::RoundNum latest = si->GetLatestValidatedRound();
  // A proof ahead of the shard's latest validated round waits, but at most one round ahead of the
  // node. At node round 25 with 23 validated, a proof for round 26 is queued and one for round 27
  // is not.
  if (latest < pr && pr <= node_->GetRound() + 1) {
    keepPendingShardTxProof(msg);
    return {};
  }
  ledger::world::IShardRSView* v = view();
  std::shared_ptr<ledger::roundstate::RoundState> vrs = v ? ledger::world::FindProofRoundState(*v, ps, pr) : nullptr;
  // The proof's round must be the NextRound of the round state found, since the account hash of
  // that very state is what the proof is verified against.
  if (!vrs || vrs->Core.NextRound != pr) return {};
  // The record is settled at the proof's round, or at the node's current round if a consensus lock
  // blocks the proof's round. Round 0 is not tested for a lock.
  types::RoundNum settle = pr;
  if (pr != 0 && l->roundStates.IsBlockedByConsensusLock(pr)) settle = node_->GetRound();
  const types::Digest addrHash = msg.Addr.GetDigest();
  const types::RoundNum lv = l->GetLatestValidatedRound();
  if (msg.Proof.NegativeInfo) {
    // Verification comes before any change to the record, so a bad proof leaves it undecided.
    if (Error err = msg.Proof.VerifyNegative(addrHash, vrs->Core.AcctHash, msg.Height)) return err;
    // A negative proof that shows the source itself proves it instead.
    if (types::CombineTxHashElements(*msg.Proof.NegativeInfo) == msg.TxLink) return {};
    info->Proofs.ShardTx = std::make_shared<ledger::store::ShardTxProofWithNegativeInfo>(msg.Proof);
    refs.SetRejectedRound(key, settle);
    // The source is rejected, so transactions that refer to it are finalized in the receive lists
    // of their targets; a referrer without a transaction or target is passed over.
    for (const auto& ref : info->Referrers) {
      const Address* t = ref.Tx ? types::GetTargetFromTx(ref.Tx.get()) : nullptr;
      if (t) l->GetReceiveList().ForceToFinalize(*t, ref.Addr, ref.Tx->Height, lv);
    }
    return {};
  }
  if (Error err = msg.Proof.Verify(addrHash, msg.TxLink, vrs->Core.AcctHash)) return err;
  info->Proofs.ShardTx = std::make_shared<ledger::store::ShardTxProofWithNegativeInfo>(msg.Proof);
  refs.SetConfirmedRound(key, settle);
  // A copy, because RemoveReferrer in the loop works on the same record's referrers.
  const std::vector<types::AddrTxPair> referrers = info->Referrers;
  for (const auto& ref : referrers) {
    if (!ref.Tx) continue;
    auto [same, entry] = l->GetReceiveList().GetTxRecvInfoFromReceiveList(ref.Addr, ref.Tx);
    // The receive list has no entry for this referrer or holds another transaction in its place,
    // so the reference is dropped from the record.
    if (!entry || !same) {
      refs.RemoveReferrer(key, ref);
      continue;
    }
    const Address* receiver = types::GetTargetFromTx(ref.Tx.get());
    // Activation needs a confirmed lead transaction, no follow transaction present or confirmed
    // yet, and a receiver held by this node. The follow check keeps a transfer from being
    // activated twice.
    const bool leadConfirmed = entry->TxiLead && entry->TxiLead->ConfirmedRound != 0;
    const bool followSettled = entry->TxiFollow && (entry->TxiFollow->Tx || entry->TxiFollow->ConfirmedRound != 0);
    if (!receiver || !leadConfirmed || followSettled || !node_->IsHoldingAccount(*receiver).first) continue;
    // The lead's proof is handed over if it was confirmed at or after the latest validated round.
    // With lv at 20, a lead confirmed in round 20 goes with its proof and one confirmed in round
    // 19 goes without.
    if (entry->LeadTxProof && entry->TxiLead->ConfirmedRound >= lv) {
      ledger::TxProofInfo pi;
      pi.Owner = ref.Addr;
      pi.AddrProof = std::make_shared<types::MerkleProof>(entry->LeadTxProof->Addr);
      pi.TxProof = std::make_shared<types::MerkleProof>(entry->LeadTxProof->Tx);
      pi.ProofShard = entry->LeadTxProof->Shard;
      pi.ProofRound = entry->LeadTxProof->Round;
      pi.Tx = ref.Tx;
      if (ref.Tx->Type == types::TX_TRANSFER_COIN_EXPRESS) {
        const types::RefTxInfo* src = types::GetRefTxInfoFromTx(ref.Tx.get());
        if (!src || refs.AreAllRefTxsConfirmed(*src)) continue;
        pi.Sources = l->CollectAllSourceTxs(ref.Addr, ref.Tx);
      }
      (void)node_->ActivateTransferTx(*receiver, ref.Addr, ref.Tx, &pi);
    } else {
      (void)node_->ActivateTransferTx(*receiver, ref.Addr, ref.Tx, nullptr);
    }
  }
  return {};
}

// The queue is swapped out first, because processing can put a proof back into it. Walking the
// live queue would break the iteration or meet the same proof again. Proofs of other shards return
// to the queue in their old order.
void InterShardTx::ProcessPendingShardTxProofs(ShardNum shard) {
  std::deque<MsgPropagateShardTxProof> taken;
  taken.swap(pendingShardTxProofs_);
  for (auto& m : taken) {
    if (m.Proof.Proof.Shard == shard)
      (void)processReceivedPropagateShardTxProof(m);
    else
      keepPendingShardTxProof(m);
  }
}

}  // namespace qc::node::txprocess::shardtx
