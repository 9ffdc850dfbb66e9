// Incentive lists: creating the payouts of an incentive announcement,
// queries, the round clones and hash leaves of a list, loading from "inc"
// and merging entries that other nodes send. Each change rewrites the
// receiver's whole list in "inc".
#include <algorithm>
#include <set>

#include "ledger/recvinfo/recvinfo.h"
#include "util/clog/clog.h"

namespace qc::ledger::recvinfo {

using account::PivotSummaryInfo;
using roundstate::RoundState;
using roundstate::VoteInfo;

namespace clog = util::clog;

namespace {

// Establishes the order that the binary search in findIncentiveRecvInfo depends on. It has to run
// after an append at the end of a list.
void incentiveListsSort(IncentiveRecvInfos& list) {
  std::stable_sort(list.begin(), list.end(),
                   [](const IncentiveRecvInfoPtr& a, const IncentiveRecvInfoPtr& b) { return compare(*a, *b) < 0; });
}

// The committee of an incentive period: walking back from the round state
// at endRound while it lies above startRound, each state's proposer (when
// not blank; a state without one is skipped whole when skipBlankProposer)
// and its voters, each address once in first-seen order.
std::vector<Address> incentiveListsCommittee(IIncentiveLedgerForRecvInfoHolder* li, RoundNum startRound,
                                             RoundNum endRound, bool skipBlankProposer) {
  std::vector<Address> out;
  // The set only detects repeats. The result comes from the vector, so its order follows the walk
  // and not the address values.
  std::set<Address> seen;
  auto keep = [&](const Address& a) {
    if (seen.insert(a).second) out.push_back(a);
  };
  std::shared_ptr<RoundState> rs = li->GetRoundState(endRound);
  // Each step moves to a strictly earlier round, so the walk ends.
  while (rs && rs->Core.NextRound > startRound) {
    const bool blank = rs->Proposer == Address{};
    // With skipBlankProposer a state without proposer contributes no voters either; without it,
    // its voters count and just the blank address is left out.
    if (!(blank && skipBlankProposer)) {
      if (!blank) keep(rs->Proposer);
      for (const VoteInfo& v : rs->Validators) keep(v.Voter);
    }
    const RoundNum prev = rs->Core.PrevNextRound;
    // A previous round that is equal or later would keep the walk from ending, so it stops with
    // what was collected so far.
    if (prev >= rs->Core.NextRound) break;
    rs = li->GetRoundState(prev);
    if (rs && rs->Core.NextRound > prev) break;  // the store answered a later state
  }
  return out;
}

}  // namespace

// Does not look for an existing entry with the same shard and round; both callers ask
// hasIncentiveEntry first. The new entry has no follow, and its AddShardRound keeps its default.
void RecvInfoHolder::insertIncentiveEntry(const Address& addr, ShardNum shard, RoundNum earnRound, RoundNum addRound,
                                          const PivotSummaryInfo& summary, const types::MerkleProof& proof) {
  auto e = std::make_shared<incentiveRecvInfo>();
  e->EarnedShard = shard;
  e->EarnedRound = earnRound;
  e->PivotSummary = summary;
  e->AddRound = addRound;
  e->Proof = proof;
  AccountRecvInfoPtr rec = prepareAccountInfo(addr);
  rec->incentiveRecvInfos.push_back(e);
  // The entry was appended at the end, so the list is sorted before it is stored; loading later
  // takes the stored order as it is.
  incentiveListsSort(rec->incentiveRecvInfos);
  writeIncentiveList(addr, rec->incentiveRecvInfos);
}

bool RecvInfoHolder::hasIncentiveEntry(const Address& addr, ShardNum shard, RoundNum earnRound) {
  auto [list, ok] = getIncentiveInfo(addr);
  return ok && findIncentiveRecvInfo(*list, shard, earnRound).first != nullptr;
}

// Each member is judged separately, and one that fails a check does not stop the others. Repeating
// an announcement leaves existing entries alone, with their first addRound, but creates those that
// were skipped earlier, for example because no proof was available.
void RecvInfoHolder::InsertIncentiveInfo(IIncentiveLedgerForRecvInfoHolder* li, ShardNum shard, RoundNum startRound,
                                         RoundNum endRound, RoundNum earnRound, RoundNum addRound) {
  if (!li || !_ledger) return;
  for (const Address& member : incentiveListsCommittee(li, startRound, endRound, false)) {
    if (hasIncentiveEntry(member, shard, earnRound)) continue;
    auto [account, exists] = li->getAccount(member);
    if (!exists || !account) continue;
    std::shared_ptr<PivotSummaryInfo> summary = li->getAccountPivotSummary(account->Addr(), endRound);
    // A member of the committee that cast no votes earns nothing, so it gets no entry.
    if (!summary || summary->VoteCastCount == 0) continue;
    std::shared_ptr<types::MerkleProof> proof = _ledger->CreateIncentiveProof(member, earnRound, *summary);
    // An entry is never stored without its proof; the member stays open for a later call.
    if (!proof) continue;
    insertIncentiveEntry(member, shard, earnRound, addRound, *summary, *proof);
  }
}

// Differs from InsertIncentiveInfo in three ways: states without proposer are skipped with their
// voters, the summary comes from the pivot state of endRound without an account lookup, and notify
// is told of each new entry.
void RecvInfoHolder::InsertContractIncentiveInfo(IIncentiveLedgerForRecvInfoHolder* li, ShardNum shard,
                                                 RoundNum startRound, RoundNum endRound, RoundNum earnRound,
                                                 RoundNum addRound, const NotifyContractIncentiveFn& notify) {
  if (!li || !_ledger) return;
  for (const Address& member : incentiveListsCommittee(li, startRound, endRound, true)) {
    if (hasIncentiveEntry(member, shard, earnRound)) continue;
    std::shared_ptr<PivotSummaryInfo> summary = li->getPivotSummaryInfoFromPivotState(endRound, member);
    if (!summary || summary->VoteCastCount == 0) continue;
    std::shared_ptr<types::MerkleProof> proof = _ledger->CreateIncentiveProof(member, earnRound, *summary);
    if (!proof) continue;
    insertIncentiveEntry(member, shard, earnRound, addRound, *summary, *proof);
    // Called after the entry is in the list and its write was made; members that already had the
    // entry are not reported again.
    if (notify) notify(member, earnRound, *summary, addRound);
  }
}

// The returned list is a new vector, but its entries are shared with the holder: setting a field
// through it changes the holder's entry without storing it. A null checker selects every entry.
IncentiveRecvInfos RecvInfoHolder::getIncentiveRecvList(const Address& receiver,
                                                        const std::function<bool(const incentiveRecvInfo&)>& checker) {
  IncentiveRecvInfos out;
  auto [list, ok] = getIncentiveInfo(receiver);
  if (!ok) return out;
  for (const IncentiveRecvInfoPtr& e : *list)
    if (!checker || checker(*e)) out.push_back(e);
  return out;
}

IncentiveRecvInfos RecvInfoHolder::GetConfirmedIncentiveRecvList(const Address& receiver, RoundNum confirmedRound) {
  return getIncentiveRecvList(receiver, [confirmedRound](const incentiveRecvInfo& e) {
    // Confirmed refers to the rounds in which the entry was added, not to a follow: an entry with
    // any follow is excluded. For confirmedRound 21, an entry added at 21 with AddShardRound 0
    // qualifies and one added at 31 does not.
    return !e.TxiFollow && e.AddRound <= confirmedRound && e.AddShardRound <= confirmedRound;
  });
}

// The leaves keep the order of the list, which therefore affects the hash built from them. Entries
// that do not count for the two rounds answer a blank digest and are left out, so there may be
// fewer leaves than entries.
std::vector<Digest> collectIncentiveRecvInfosData(const IncentiveRecvInfos& list, RoundNum confirmedRound,
                                                  RoundNum confirmingRound) {
  std::vector<Digest> out;
  out.reserve(list.size());
  for (const IncentiveRecvInfoPtr& e : list) {
    const Digest h = e->calculateHash(confirmedRound, confirmingRound);
    if (h != types::BlankDigest) out.push_back(h);
  }
  return out;
}

// An entry that yields a null clone does not belong to the confirmed view of this round and is
// dropped; the order of the rest is kept.
IncentiveRecvInfos cloneConfirmedIncentiveRecvInfos(const IncentiveRecvInfos& list, RoundNum confirmingRound) {
  IncentiveRecvInfos out;
  for (const IncentiveRecvInfoPtr& e : list)
    if (IncentiveRecvInfoPtr c = e->cloneConfirmedInfo(confirmingRound)) out.push_back(std::move(c));
  return out;
}

// Counterpart of cloneConfirmedIncentiveRecvInfos with the same handling of null clones, for the
// entries still unconfirmed at this round.
IncentiveRecvInfos cloneUnconfirmedIncentiveRecvInfos(const IncentiveRecvInfos& list, RoundNum confirmingRound) {
  IncentiveRecvInfos out;
  for (const IncentiveRecvInfoPtr& e : list)
    if (IncentiveRecvInfoPtr c = e->cloneUnconfirmedInfo(confirmingRound)) out.push_back(std::move(c));
  return out;
}

Error RecvInfoHolder::readIncentiveRecvListInStorage(int tag) {
  if (!storage) return {};
  // Recovery runs before any row is read. When it reports true, the function ends successfully
  // without reading "inc" itself.
  Result<bool> recovered = recoverInterruptedApply();
  if (!recovered.ok()) return recovered.error();
  if (*recovered) return {};
  std::vector<Address> keys;
  if (Error e = storage->incentiveStorage.GetKeys(keys)) return e;
  int loaded = 0;
  for (const Address& addr : keys) {
    Result<std::vector<incentiveRecvInfo>> rows = storage->incentiveStorage.Read<incentiveRecvInfo>(addr);
    // An unreadable row is skipped and does not fail the load; the log line then shows fewer
    // loaded lists than keys.
    if (!rows.ok()) continue;
    IncentiveRecvInfos list;
    list.reserve(rows->size());
    for (incentiveRecvInfo& e : *rows) list.push_back(std::make_shared<incentiveRecvInfo>(std::move(e)));
    // Replaces the list in memory and does not sort it, so rows must have been written in sorted
    // order for later searches to work.
    prepareAccountInfo(addr)->incentiveRecvInfos = std::move(list);
    ++loaded;
  }
  clog::Printf(clog::CL_Ledger, 3, false, "N#%02d - readIncentiveRecvListInStorage ok. (count=%d/%d)\n", tag, loaded,
               static_cast<int>(keys.size()));
  return {};
}

// Merges one entry into a sorted list. An unknown identity is inserted in order; for a known one
// the follows decide which version wins. The vector is passed by value but its entries are shared,
// so a replacement also shows in the holder's own list.
IncentiveRecvInfos RecvInfoHolder::appendIncentiveRecvInfo(ILedgerForRecvInfoHolder* l, IncentiveRecvInfos list,
                                                           const Address& addr, const IncentiveRecvInfoPtr& info) {
  if (!info) return list;
  IncentiveRecvInfoPtr local = findIncentiveRecvInfo(list, info->EarnedShard, info->EarnedRound).first;
  if (!local) {
    list.push_back(info);
    incentiveListsSort(list);
    return list;
  }
  // AddShardRound is this node's own value. Copying it into the incoming entry first keeps it when
  // the whole entry is overwritten below.
  info->AddShardRound = local->AddShardRound;
  const auto followExists = [&](const TxiStatePtr& f) { return f && isTxExist(l, addr, f->Tx); };
  bool replace = false;
  if (!info->TxiFollow && local->TxiFollow) {
    // The incoming entry lacks the follow known here; it wins only if that follow is not in the
    // chain.
    replace = !followExists(local->TxiFollow);
  } else if (info->TxiFollow && !local->TxiFollow) {
    // The reverse case: a follow new to this node is accepted only if its transaction is in the
    // chain.
    replace = followExists(info->TxiFollow);
  } else if (info->TxiFollow && local->TxiFollow) {
    // With two follows the confirmed rounds decide. Equal rounds change nothing, and an incoming
    // round blocked by the consensus lock never wins. Otherwise a local round of 0 gives way, as
    // does one that is not blocked: if the lock blocks 5 but not 31 or 33, incoming 31 replaces
    // local 33 but not local 5.
    const RoundNum in = info->TxiFollow->ConfirmedRound;
    const RoundNum mine = local->TxiFollow->ConfirmedRound;
    if (in != mine && !(l && l->IsBlockedByConsensusLock(in)))
      replace = mine == 0 || !(l && l->IsBlockedByConsensusLock(mine));
  }
  // Overwrites the object in place, so pointers to the local entry stay valid and see the new
  // values. The position still fits, as shard and round are equal.
  if (replace) *local = *info;
  return list;
}

void RecvInfoHolder::mergeRecentIncentiveRecvInfo(const Address& addr, const IncentiveRecvInfoPtr& info) {
  if (!info) return;
  auto [list, ok] = getIncentiveInfo(addr);
  // A receiver without a record starts from an empty list; its record is created after the merge.
  IncentiveRecvInfos merged = appendIncentiveRecvInfo(_ledger, ok ? *list : IncentiveRecvInfos{}, addr, info);
  AccountRecvInfoPtr rec = prepareAccountInfo(addr);
  rec->incentiveRecvInfos = std::move(merged);
  writeIncentiveList(addr, rec->incentiveRecvInfos);
}

// Unlike a merge, this compares no follows: the caller's object itself takes the place of the old
// entry. An unknown receiver or identity is ignored, and the order holds because shard and round
// are the same.
void RecvInfoHolder::updateIncentiveRecvInfo(const Address& addr, const IncentiveRecvInfoPtr& info) {
  if (!info) return;
  auto [list, ok] = getIncentiveInfo(addr);
  if (!ok) return;
  auto [old, pos] = findIncentiveRecvInfo(*list, info->EarnedShard, info->EarnedRound);
  if (!old) return;
  (*list)[static_cast<size_t>(pos)] = info;
  writeIncentiveList(addr, *list);
}

void RecvInfoHolder::appendIncentiveRecvLists(const Address& addr, const IncentiveRecvInfos* infos) {
  if (!infos) return;
  auto [list, ok] = getIncentiveInfo(addr);
  IncentiveRecvInfos merged = ok ? *list : IncentiveRecvInfos{};
  const RoundNum pruned = _ledger ? _ledger->GetPrunedRound() : 0;
  for (const IncentiveRecvInfoPtr& e : *infos) {
    if (!e) continue;
    // Entries already finished before the pruned round would only have to be pruned again. With a
    // pruned round of 40, a follow confirmed at 39 is refused and one at 40 is merged. Round 0
    // disables the check.
    if (pruned != 0 && isConfirmed(e->TxiFollow.get(), pruned - 1)) continue;
    merged = appendIncentiveRecvInfo(_ledger, std::move(merged), addr, e);
  }
  AccountRecvInfoPtr rec = prepareAccountInfo(addr);
  rec->incentiveRecvInfos = std::move(merged);
  // Stored once after all entries are merged, not once per entry.
  writeIncentiveList(addr, rec->incentiveRecvInfos);
}

}  // namespace qc::ledger::recvinfo
