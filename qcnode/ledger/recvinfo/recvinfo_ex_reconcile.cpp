// Reconciliation of receive lists by hash lists and invertible Bloom lookup
// tables: how far back the receive hashes match, the target entries between
// the last match round and the hash round, the asker's (Q) and answerer's
// (A) sides of both ways, and the application of A's answer on Q.
//
// A's answer is checked before it is applied: positions must lie inside Q's
// hash list, entries must match their keys, and the lists the answer gives
// must hash to the receive hash of Q's own round state at the hash round.
#include <algorithm>

#include "ledger/recvinfo/recvhash.h"
#include "ledger/recvinfo/recvinfo.h"
#include "types/core/switches.h"
#include "util/cerrors/cerrors.h"
#include "util/clog/clog.h"
#include "util/strfmt/strfmt.h"

namespace qc::ledger::recvinfo {

using roundstate::RoundState;

namespace clog = util::clog;
using util::strfmt::Sprintf;

namespace {

// The most cells an IBLT of A may have: A sends a table only when its size
// is below Q's target count, and a hash list covers at most 65,535 entries.
constexpr int rxexMaxIbltCells = 65535;

// The window is half open: with low 10 and high 20, confirmation at 10 or 19 counts and at 20 does
// not. A null state is outside it.
bool rxexBetween(const TxiState* s, RoundNum low, RoundNum high) {
  return s && s->ConfirmedRound >= low && s->ConfirmedRound < high;
}
bool rxexBetween(const VtxiState* s, RoundNum low, RoundNum high) {
  return s && s->ConfirmedRound >= low && s->ConfirmedRound < high;
}

// operator[] leaves an empty slot for a new address, so the slot is filled before it is handed
// out. The caller gets the map's own record, and changes to it show in the map.
AccountRecvInfoPtr rxexPrepare(AccountRecvInfoMap& m, const Address& addr) {
  AccountRecvInfoPtr& rec = m[addr];
  if (!rec) {
    rec = std::make_shared<accountRecvInfo>();
    rec->addr = addr;
  }
  return rec;
}

}  // namespace

// ---------------------------------------------------------------------------
// Rounds.

RoundNum RecvInfoHolder::GetNextNextValidatedRoundAfterPrunedRound() {
  if (!_ledger) return 0;
  std::shared_ptr<RoundState> r1 = _ledger->getNextValidatedRoundStateAfter(_ledger->GetPrunedRound());
  // 0 stands for no such round, and DoAllRecvHashesMatch relies on that to skip its loop.
  std::shared_ptr<RoundState> r2 = _ledger->getNextValidatedRoundStateAfter(r1 ? r1->Core.NextRound : 0);
  return r2 ? r2->Core.NextRound : 0;
}

// Gives one entry per run of rounds with the same receive hash, namely the run's first round.
// Rounds 10, 11 and 12 with hashes A, A and B give 10 and 12, since the inner loop steps over 11.
std::shared_ptr<SyncRounds> RecvInfoHolder::ListRecvValidatedRoundsIncPolka(RoundNum hashRound) {
  if (!_ledger) return nullptr;
  auto out = std::make_shared<SyncRounds>();
  out->prunedRound = _ledger->GetPrunedRound();
  std::shared_ptr<RoundState> cur = _ledger->GetValidatedRoundStateIncPolka(GetNextNextValidatedRoundAfterPrunedRound());
  while (cur && cur->Core.NextRound <= hashRound) {
    // One round this close to the pruned round voids the whole list. The null result becomes
    // E_WrongSyncRound in CountRecvSyncTries, while an empty list is a valid answer.
    if (cur->Core.NextRound < out->prunedRound + 2) return nullptr;
    out->srs.push_back(SyncRound{cur->Core.NextRound, false, nullptr});
    std::shared_ptr<RoundState> prev = cur;
    for (;;) {
      std::shared_ptr<RoundState> next = _ledger->getNextValidatedRoundStateAfterIncPolka(prev->Core.NextRound);
      // A next round that does not advance ends the listing with what was found, so the loop
      // cannot circle on one state.
      if (!next || next->Core.NextRound <= prev->Core.NextRound) return out;
      if (next->Core.RecvHash == prev->Core.RecvHash) {
        prev = next;
        continue;
      }
      cur = next;
      break;
    }
  }
  return out;
}

std::pair<int, Error> RecvInfoHolder::CountRecvSyncTries(std::shared_ptr<SyncRounds>& ref, RoundNum hashRound,
                                                         bool fullSync) {
  if (!fullSync) return {1, Error()};
  // The list is built on the first call and stays with the caller through ref. Later calls count
  // on that list and do not look at hashRound again.
  if (!ref) ref = ListRecvValidatedRoundsIncPolka(hashRound);
  if (!ref) return {1, util::cerrors::New(util::cerrors::E_WrongSyncRound)};
  // At least one try is reported even when nothing is left unreceived.
  return {std::max(1, ref->CalculateUnreceivedCount()), Error()};
}

// Recalculates the receive hash round by round and stops at the first mismatch, returning the last
// round that matched. With states at 5, 7 and 9 and a mismatch at 9 the result is false and 7; a
// mismatch at 5 gives false and 0. True with 0 means that there was no round to compare.
std::pair<bool, RoundNum> RecvInfoHolder::DoAllRecvHashesMatch(RoundNum hashRound, bool afterSync) {
  if (!_ledger) return {false, 0};
  std::shared_ptr<RoundState> goal = _ledger->GetValidatedRoundStateIncPolka(hashRound);
  if (!goal) return {false, 0};
  RoundNum last = 0;
  const RoundNum end = goal->Core.NextRound;
  for (RoundNum i = GetNextNextValidatedRoundAfterPrunedRound(); i != 0 && i <= end; ++i) {
    std::shared_ptr<RoundState> rs = _ledger->GetValidatedRoundStateIncPolka(i);
    // A state is compared when it belongs to exactly round i and is not blank. Other rounds
    // neither fail the check nor move the last match forward.
    if (rs && rs->Core.NextRound == i && !rs->IsBlank()) {
      if (CalculateHashWithPolka(0, i) != rs->Core.RecvHash) {
        // After a sync this means the synced lists were wrong; the data came
        // from a peer, so it is reported, not asserted.
        if (afterSync)
          clog::Printf(clog::CL_LedgerSync, 1, false, "N%d#%02d : doAllRecvHashesMatch failed - round:%v\n", shard(),
                       tag(), i);
        return {false, last};
      }
      last = i;
    }
    // Leaving before the increment keeps i from running past end, even if end is the largest value
    // of RoundNum.
    if (i == end) break;
  }
  return {true, last};
}

// ---------------------------------------------------------------------------
// Targets.

bool RecvInfoHolder::accountAliveAt(const Address& addr, RoundNum round) {
  // An account that is not found counts as not alive. _ledger must be set here: mustInclude tests
  // it first, and applyDiffSteps has already refused with "no RS" without it.
  auto [acc, ok] = _ledger->getAccountAtRound(addr, round);
  return ok && acc && acc->isAlive(round);
}

// Decides whether all entries of a receiver are candidates, whatever their confirmed rounds. A
// receiver that was not alive at the last match but has been since brings its old entries into the
// hash too, so a window on rounds alone would miss them.
bool RecvInfoHolder::mustInclude(const Address& receiver, RoundNum lastMatchRound, RoundNum hashRound) {
  if (!_ledger) return false;
  if (!accountAliveAt(receiver, lastMatchRound) &&
      _ledger->IsAccountAliveAtLeastOnceBetween(receiver, lastMatchRound, _ledger->getLastRound()))
    return true;
  return _ledger->isValidReceiverForRecvList(receiver, hashRound, false);
}

// A blank digest means that the entry is not a target. Without force, one of lead, VM lead or
// follow must be confirmed from lastMatchRound up to but not including hashRound. The hash leaves
// out the confirmed round.
Digest RecvInfoHolder::calcSyncTargetHash(bool force, const txRecvInfo& info, RoundNum lastMatchRound,
                                          RoundNum hashRound) {
  if (force) return info.calculateHashIgnoreConfirmedRound(hashRound);
  if (rxexBetween(info.TxiLead.get(), lastMatchRound, hashRound) ||
      rxexBetween(info.VtxiLead.get(), lastMatchRound, hashRound) ||
      rxexBetween(info.TxiFollow.get(), lastMatchRound, hashRound))
    return info.calculateHashIgnoreConfirmedRound(hashRound);
  return types::BlankDigest;
}

// Hash list, table, count and A's comparison all draw on this one selection, so a changed
// condition here changes what both sides exchange. They agree on the candidates only if they use
// the same two rounds.
std::vector<SyncTarget> RecvInfoHolder::enumTxRecvInfosSyncTarget(RoundNum lastMatchRound, RoundNum hashRound) {
  std::vector<SyncTarget> out;
  for (const auto& [receiver, acc] : accountInfos) {
    if (!acc || acc->txRecvInfos.empty()) continue;
    const bool force = mustInclude(receiver, lastMatchRound, hashRound);
    for (const TxRecvInfoPtr& e : acc->txRecvInfos) {
      const Digest h = calcSyncTargetHash(force, *e, lastMatchRound, hashRound);
      // This also drops entries of a forced receiver whose own hash comes out blank.
      if (h == types::BlankDigest) continue;
      out.push_back(SyncTarget{createRecvInfoKey(receiver, e->Sender, e->GetKey().Height), receiver, e, h});
    }
  }
  // The walk of a hash list needs key order; a VM payment's list position
  // follows its reference, its key its sender.
  std::stable_sort(out.begin(), out.end(), [](const SyncTarget& a, const SyncTarget& b) { return a.key < b.key; });
  return out;
}

int RecvInfoHolder::CounttxRecvInfosSyncTarget(RoundNum lastMatchRound, RoundNum hashRound) {
  return static_cast<int>(enumTxRecvInfosSyncTarget(lastMatchRound, hashRound).size());
}

// Returns 0 when there is no matching round to start from or when the targets exceed
// RecvInfoMaxCount16; a count equal to the limit still passes. GenerateRecvInfosHashListDiff
// answers 0 with an empty difference.
RoundNum RecvInfoHolder::ReconcileFromRound(RoundNum lastMatchRound, RoundNum hashRound) {
  if (lastMatchRound == 0) return 0;
  const int n = CounttxRecvInfosSyncTarget(lastMatchRound, hashRound);
  return static_cast<size_t>(n) <= RecvInfoMaxCount16 ? lastMatchRound : 0;
}

int RecvInfoHolder::EstimateRecvInfosIbltSize(RoundNum lastMatchRound, RoundNum hashRound) {
  const int n = CounttxRecvInfosSyncTarget(lastMatchRound, hashRound);
  // The integer division rounds five percent of the targets down before the multiplication. 19
  // targets give 0 * 3 + 3 = 3 cells, 100 give 5 * 3 + 3 = 18, and 1000 give 153, so the size is a
  // multiple of 3 and at least 3.
  return (n * 5 / 100) * 3 + 3;
}

RecvInfoIblt RecvInfoHolder::GenerateRecvInfosIblt(RoundNum lastMatchRound, RoundNum hashRound, int size) {
  // While measuring, the requested size is ignored. ExtractRecvInfosIbltDiff therefore accepts up
  // to 1000 cells even for a small target, and compares the cell counts afterwards.
  if (types::TF_CONFIRMED_RECV_SYNC_MEASURE_IBLT_SIZE_RATE) size = 1000;
  RecvInfoIblt t(std::clamp(size, 0, rxexMaxIbltCells));
  for (const SyncTarget& e : enumTxRecvInfosSyncTarget(lastMatchRound, hashRound)) {
    const ShortDigest sh = e.hash.GetShortDigest();
    t.Insert(e.key, sh);
    if (types::TF_CONFIRMED_RECV_SYNC_IBLT_DEBUG_LOG)
      clog::Printf(clog::CL_LedgerSync, 4, false, "addIblt: addr:%.2x, sender:%.2x, height:%v, sh:%.4x.\n", e.receiver,
                   e.info->Sender, e.info->GetKey().Height, sh);
  }
  return t;
}

IbltDiffResult RecvInfoHolder::ExtractRecvInfosIbltDiff(RoundNum lastMatchRound, RoundNum hashRound,
                                                        const RecvInfoIblt& theirs) {
  // Until the end ok stays unset and the three lists stay null, so a caller must test ok before
  // using them.
  IbltDiffResult out;
  const int cells = theirs.CellCount();
  // A's table is sized from A's target and must stay below Q's; the cell
  // count bounds the peeling work, so a table outside it is not decoded.
  const int bound = std::min(rxexMaxIbltCells, std::max(1000, CounttxRecvInfosSyncTarget(lastMatchRound, hashRound)));
  if (cells < types::iblt::kHashCount || cells > bound) return out;
  // The own table takes the cell count of the received one, because two tables can be subtracted
  // only cell by cell. Entries equal on both sides cancel out, which leaves the differences to be
  // listed.
  RecvInfoIblt mine = GenerateRecvInfosIblt(lastMatchRound, hashRound, cells);
  if (mine.CellCount() != cells || mine.Subtract(theirs)) return out;
  auto [entries, complete] = mine.ListEntries_();
  // A partly decoded table would leave out some differences without saying which, so nothing of it
  // is used.
  if (!complete) return out;
  out.more = std::make_shared<RecvDiffList>();
  out.diff = std::make_shared<RecvDiffList>();
  out.less = std::make_shared<RecvDiffList>();
  for (const auto& [k, e] : entries) {
    auto [receiver, sender, height] = splitKey(k);
    (e.m == 1 ? out.more : e.m == 0 ? out.diff : out.less)->add(receiver, sender, height);
  }
  out.ok = true;
  return out;
}

// A's More and Diff answers are positions in this list. Q has to keep it unchanged and pass it as
// base to ApplyRecvInfosHashListDiff.
RecvInfoHashList RecvInfoHolder::GenerateRecvInfosHashList(RoundNum lastMatchRound, RoundNum hashRound) {
  RecvInfoHashList out;
  for (const SyncTarget& e : enumTxRecvInfosSyncTarget(lastMatchRound, hashRound)) {
    out.list.push_back(RecvInfoKeyHash{e.key, e.hash.GetShortDigest()});
    if (types::TF_CONFIRMED_RECV_SYNC_IBLT_DEBUG_LOG)
      clog::Printf(clog::CL_LedgerSync, 4, false, "addRihl: addr:%.2x, sender:%.2x, height:%v, sh:%.4x.\n",
                   e.receiver, e.info->Sender, e.info->GetKey().Height, out.list.back().hash);
  }
  return out;
}

// Merges two lists that both ascend by key. If Q has keys 1, 3, 5 and A has 3, 4 with another hash
// for 3, then position 0 goes to More, 1 to Diff, A's entry for 4 to Less, and the rest of Q's
// list, position 2, to More.
RecvInfoHashListDiff RecvInfoHolder::GenerateRecvInfosHashListDiff(bool useIblt, RoundNum lastMatchRound,
                                                                   RoundNum hashRound, const RecvInfoHashList& theirs) {
  RecvInfoHashListDiff out;
  if (lastMatchRound == 0 || useIblt) return out;
  out.hashRound = hashRound;
  const std::vector<RecvInfoKeyHash>& q = theirs.list;
  // Positions are 16-bit: a longer list from a peer is answered up to there.
  const size_t qn = std::min<size_t>(q.size(), 65535);
  size_t qi = 0;
  for (const SyncTarget& a : enumTxRecvInfosSyncTarget(lastMatchRound, hashRound)) {
    while (qi < qn && q[qi].key < a.key) out.More.push_back(static_cast<uint16_t>(qi++));
    if (qi < qn && q[qi].key == a.key) {
      // Equal keys with equal hashes produce no output; the position still moves on.
      if (q[qi].hash != a.hash.GetShortDigest()) out.Diff.push_back(rihlDiff{static_cast<uint16_t>(qi), a.info});
      ++qi;
    } else {
      // Q has no position for this entry, so the receiver travels with it.
      out.Less.push_back(rihlLess{a.receiver, a.info});
    }
  }
  while (qi < qn) out.More.push_back(static_cast<uint16_t>(qi++));
  return out;
}

// ---------------------------------------------------------------------------
// Applying A's answer.

void RecvInfoHolder::applyMoreIn(AccountRecvInfoMap& m, bool dry, const Address& receiver, const Address& sender,
                                 TxHeight height, RoundNum lastMatchRound, RoundNum hashRound) {
  // Takes back, on Q, an entry that A does not count. With dry set, just the entries in m change,
  // and without writes, logs or a rewind. They change in place, so a dry run needs a deep copy. A
  // missing receiver or entry is no error, as there is nothing to take back.
  auto [rec, ok] = getRecvInfo(m, receiver);
  if (!ok || rec->txRecvInfos.empty()) {
    if (!dry)
      clog::Printf(clog::CL_LedgerSync, 4, false, "N%d#%02d : ApplyRecvInfoMore - no txRecvInfos - receiver:%.2x\n",
                   shard(), tag(), receiver);
    return;
  }
  TxRecvInfos& list = rec->txRecvInfos;
  auto [e, pos] = findTxRecvInfo(list, sender, height);
  if (!e) {
    if (!dry)
      clog::Printf(clog::CL_LedgerSync, 4, false,
                   "N%d#%02d : ApplyRecvInfoMore - no txRecvInfo - receiver:%.2x, txOwner:%.2x, txlead.Height:%v\n",
                   shard(), tag(), receiver, sender, height);
    return;
  }
  // When the receiver came alive between the two rounds, its older entries entered the hash as
  // well. With a last match at 10, a lead confirmed at 4 is taken back only in this case.
  const bool newlyAlive = !accountAliveAt(receiver, lastMatchRound) && accountAliveAt(receiver, hashRound);
  // Kept for the log line, because the round is reset to 0 before it is printed.
  const RoundNum leadRound = e->TxiLead ? e->TxiLead->ConfirmedRound : 0;
  if (e->TxiLead && (leadRound >= lastMatchRound || newlyAlive)) {
    // The simulated list drops the entry outright. The rewind and the removal of the transaction
    // touch the ledger, so they wait for the real run.
    if (dry) {
      list.erase(list.begin() + pos);
      return;
    }
    e->SetLeadConfirmedRound(0, false);
    // The lead is no longer confirmed, so the receiver's chain is rewound at the follow's height.
    // Transactions that the rewind hands to the callback are passed to AddCanceledSyncTx.
    if (e->TxiFollow && e->TxiFollow->Tx) {
      ILedgerForRecvInfoHolder* l = _ledger;
      (void)l->RewindAccountChain(receiver, e->TxiFollow->Tx->Height,
                                  [l](const Address& a, const TxPtr& t) { l->AddCanceledSyncTx(a, t); });
    }
    const bool removed = RemoveTx(e->Sender, e->TxiLead->Tx, hashRound);
    // An entry whose transaction was not removed stays, so its reset round must be written, and
    // its follow is still handled below.
    if (!removed) writeTxRecvInfo(RI_RECEIVE, receiver, *e);
    clog::Printf(clog::CL_LedgerSync, 5, false,
                 "N%d#%02d : ApplyRecvInfoMore - remove txiLead - receiver:%.2x, txOwner:%.2x, txlead.Height:%v, "
                 "before round:%v, corrected round:%v\n",
                 shard(), tag(), receiver, sender, height, leadRound, RoundNum{0});
    if (removed) return;
  }
  if (e->TxiFollow && isTxExist(_ledger, receiver, e->TxiFollow->Tx)) {
    const RoundNum before = e->TxiFollow->ConfirmedRound;
    if (before >= lastMatchRound || newlyAlive) {
      // The correction stands on the left of the && so that it runs in a dry run too. With the
      // operands swapped the simulated list would keep the uncorrected follow, and its hash could
      // differ from that of the real result.
      if (e->correctFollowNotToIncludedInHash(hashRound) && !dry) {
        writeTxRecvInfo(RI_RECEIVE, receiver, *e);
        clog::Printf(clog::CL_LedgerSync, 5, false,
                     "N%d#%02d : ApplyRecvInfoMore - correct txiFollow.ConfirmedRound - receiver:%.2x, txOwner:%.2x, "
                     "txlead.Height:%v, before round:%v, corrected round:%v\n",
                     shard(), tag(), receiver, sender, height, before, e->TxiFollow->ConfirmedRound);
      }
    }
    return;
  }
  if (e->TxiFollow && e->TxiFollow->ConfirmedRound != 0) {
    // A prunable entry keeps its follow although the transaction is not found; otherwise the
    // follow is cleared below.
    if (e->isPrunable(RI_RECEIVE, _ledger->GetPrunedRound())) return;
    if (!dry)
      clog::Printf(clog::CL_LedgerSync, 4, false,
                   "N%d#%02d : ApplyRecvInfoMore - txiFollow.ConfirmedRound != 0 but isTxiStateExist is false - "
                   "receiver:%.2x, txOwner:%.2x, txlead.Height:%v\n",
                   shard(), tag(), receiver, sender, height);
  }
  if (e->TxiFollow) {
    e->TxiFollow.reset();
    if (!dry) writeTxRecvInfo(RI_RECEIVE, receiver, *e);
  }
}

Error RecvInfoHolder::ApplyRecvInfoMore(const Address& receiver, const Address& sender, TxHeight height,
                                        RoundNum lastMatchRound, RoundNum hashRound) {
  applyMoreIn(accountInfos, false, receiver, sender, height, lastMatchRound, hashRound);
  return {};
}

void RecvInfoHolder::applyUpdateIn(AccountRecvInfoMap& m, bool dry, const Address& receiver,
                                   const TxRecvInfoPtr& info, RoundNum hashRound) {
  // The real update works on the holder's own lists through updateTxRecvInfo and does not use m.
  // The rest of the method repeats its effect on the copy.
  if (!dry) {
    updateTxRecvInfo(RI_RECEIVE, receiver, info, hashRound);
    return;
  }
  // The follow may be filled in below, and the same entry of the answer is applied for real later,
  // so the simulation works on a clone.
  TxRecvInfoPtr n = info->clone();
  TxRecvInfos& list = rxexPrepare(m, receiver)->txRecvInfos;
  const TxKey key = n->GetKey();
  auto [old, pos] = findTxRecvInfo(list, key.Owner, key.Height);
  if (old) {
    // If the answer's entry has no follow but Q's does and its transaction exists, Q's follow is
    // kept, corrected so that it does not count in the hash at hashRound. It is copied first,
    // which leaves the old entry untouched.
    if (!n->TxiFollow && old->TxiFollow && isTxExist(_ledger, receiver, old->TxiFollow->Tx)) {
      n->TxiFollow = std::make_shared<TxiState>(*old->TxiFollow);
      n->correctFollowNotToIncludedInHash(hashRound);
    }
    list[static_cast<size_t>(pos)] = n;
  } else {
    // In its place, as the real update puts it (sorting the whole list
    // again for each new entry made a large difference's check quadratic).
    insertTxRecvInfo(list, std::move(n));
  }
}

void RecvInfoHolder::ApplyRecvInfoDiff(TxRecvInfoPairMap& diff, const Address& receiver, const Address& sender,
                                       TxHeight height, const TxRecvInfoPtr& info, RoundNum hashRound) {
  // The previous entry is looked up before the update, since afterwards the lookup would find the
  // new one. The pair holds the new entry first, then the old.
  diff[receiver].emplace_back(info, getTxRecvInfo(RI_RECEIVE, receiver, sender, height));
  applyUpdateIn(accountInfos, false, receiver, info, hashRound);
}

void RecvInfoHolder::ApplyRecvInfoLess(TxRecvInfoListMap& less, const Address& receiver, const Address& sender,
                                       TxHeight height, const TxRecvInfoPtr& info, RoundNum lastMatchRound,
                                       RoundNum hashRound) {
  (void)sender;
  (void)height;
  (void)lastMatchRound;
  // Q lacked this entry, so the new one is recorded without a predecessor.
  less[receiver].push_back(info);
  applyUpdateIn(accountInfos, false, receiver, info, hashRound);
}

namespace {
// Entry and key arrive separately in the answer, so an entry of another sender or height could
// otherwise be stored under the wrong place. The lead, plain or VM, must be there before the
// confirmation is asked.
Error rxexCheckEntry(const TxRecvInfoPtr& e, const Address& sender, TxHeight height, RoundNum hashRound) {
  if (!e || (!e->TxiLead && !e->VtxiLead)) return Error::Text("receive-list difference without entry");
  if (e->Sender != sender || e->GetKey().Height != height)
    return Error::Text("receive-list difference entry does not match its key");
  // Asked for the round before hashRound, in line with the window of the targets, which ends
  // before hashRound.
  if (!e->IsLeadConfirmed(hashRound - 1)) return Error::Text("receive-list difference entry not confirmed");
  return {};
}
}  // namespace

// Works in two phases: the answer is tried on copies, and the holder's lists change only after the
// resulting hash equals that of the round state. On an error the holder's lists are as before and
// out carries no applied entries.
AppliedDiff RecvInfoHolder::applyDiffSteps(const AccountRecvInfoMap& old, const DiffSteps& steps,
                                           RoundNum lastMatchRound, RoundNum hashRound) {
  AppliedDiff out;
  for (const auto& [r, s, h, e] : steps.diff)
    if ((out.err = rxexCheckEntry(e, s, h, hashRound))) return out;
  for (const auto& [r, s, h, e] : steps.less)
    if ((out.err = rxexCheckEntry(e, s, h, hashRound))) return out;
  std::shared_ptr<RoundState> goal = _ledger ? _ledger->GetValidatedRoundStateIncPolka(hashRound) : nullptr;
  // A state of another round would bring a receive hash that does not belong to these lists.
  if (!goal || goal->Core.NextRound != hashRound) {
    out.err = Error::Text("no RS");
    return out;
  }
  // The lists the answer gives, built on copies and checked first.
  auto sim = std::make_shared<AccountRecvInfoMap>();
  // The copies have to be deep: applyMoreIn changes entries in place, and shared entries would
  // carry a refused answer into the live lists.
  for (const auto& [addr, acc] : accountInfos)
    if (acc) (*sim)[addr] = acc->DeepCopy();
  // Accounts in old get their earlier lists back, cloned for the same reason; accounts that old
  // does not name keep their current lists.
  for (const auto& [addr, acc] : old) {
    if (!acc) continue;
    AccountRecvInfoPtr rec = rxexPrepare(*sim, addr);
    rec->txRecvInfos.clear();
    for (const TxRecvInfoPtr& e : acc->txRecvInfos) rec->txRecvInfos.push_back(e->clone());
  }
  // More, Diff and Less run in the same order as in the real application below. Keep the two in
  // step, or the checked hash no longer speaks for the applied result.
  for (const auto& [r, s, h] : steps.more) applyMoreIn(*sim, true, r, s, h, lastMatchRound, hashRound);
  for (const auto& [r, s, h, e] : steps.diff) applyUpdateIn(*sim, true, r, e, hashRound);
  for (const auto& [r, s, h, e] : steps.less) applyUpdateIn(*sim, true, r, e, hashRound);
  RecvInfoListSnapshot simSnap;
  simSnap.accountInfos = sim;
  if (CalculateRecvListHash(_ledger, &simSnap, 0, hashRound, tag()) != goal->Core.RecvHash) {
    clog::Printf(clog::CL_LedgerSync, 2, false,
                 "N%d#%02d : receive-list difference refused - round:%v, more:%v, diff:%v, less:%v\n", shard(), tag(),
                 hashRound, steps.more.size(), steps.diff.size(), steps.less.size());
    out.err = Error::Text(Sprintf("receive-list difference does not give the receive hash - round:%v", hashRound));
    return out;
  }
  // Checked: the old receive lists go back and the answer is applied.
  for (const auto& [addr, acc] : old) {
    if (!acc) continue;
    // This copies the list but shares its entries with old, so later changes in place show there
    // too. The caller should not count on old as an untouched backup after success.
    prepareAccountInfo(addr)->txRecvInfos = acc->txRecvInfos;
  }
  for (const auto& [r, s, h] : steps.more) (void)ApplyRecvInfoMore(r, s, h, lastMatchRound, hashRound);
  for (const auto& [r, s, h, e] : steps.diff) ApplyRecvInfoDiff(out.diff, r, s, h, e, hashRound);
  for (const auto& [r, s, h, e] : steps.less) ApplyRecvInfoLess(out.less, r, s, h, e, lastMatchRound, hashRound);
  return out;
}

// Turns positions into keys by means of base, which must be the list that A compared against. With
// keys 1, 3, 5 in base, More positions 0 and 2 name keys 1 and 5. Any position out of range
// refuses the whole answer before a step is tried.
AppliedDiff RecvInfoHolder::ApplyRecvInfosHashListDiff(const AccountRecvInfoMap& old, const RecvInfoHashList* base,
                                                       const RecvInfoHashListDiff* d, RoundNum lastMatchRound,
                                                       RoundNum hashRound) {
  AppliedDiff out;
  if (!d || !base) {
    out.err = Error::Text("no receive-list difference");
    return out;
  }
  DiffSteps steps;
  const size_t n = base->list.size();
  for (uint16_t p : d->More) {
    if (p >= n) {
      out.err = Error::Text(Sprintf("receive-list difference position outside the hash list - position:%v", p));
      return out;
    }
    auto [r, s, h] = splitKey(base->list[p].key);
    steps.more.emplace_back(r, s, h);
  }
  for (const rihlDiff& x : d->Diff) {
    if (x.i >= n) {
      out.err = Error::Text(Sprintf("receive-list difference position outside the hash list - position:%v", x.i));
      return out;
    }
    auto [r, s, h] = splitKey(base->list[x.i].key);
    // A null entry is let through here and refused by rxexCheckEntry.
    steps.diff.emplace_back(r, s, h, x.txi);
  }
  for (const rihlLess& x : d->Less) {
    // Tested here because sender and height are read from the entry itself just below.
    if (!x.txi) {
      out.err = Error::Text("receive-list difference without entry");
      return out;
    }
    steps.less.emplace_back(x.receiver, x.txi->Sender, x.txi->GetKey().Height, x.txi);
  }
  return applyDiffSteps(old, steps, lastMatchRound, hashRound);
}

// Here the differences come as keys instead of positions, so no base list is needed. The steps end
// in the same simulation and hash check as those of the hash list way.
AppliedDiff RecvInfoHolder::ApplyRecvInfosIbltDiff(const AccountRecvInfoMap& old, const RecvInfoIbltDiff* d,
                                                   RoundNum lastMatchRound, RoundNum hashRound) {
  AppliedDiff out;
  if (!d) {
    out.err = Error::Text("no receive-list difference");
    return out;
  }
  DiffSteps steps;
  auto walk = [](RecvDiffList* keys, const std::function<void(const Address&, const Address&, TxHeight,
                                                          const TxRecvInfoPtr&)>& fn) {
    // A group that is absent counts as having no differences of that kind.
    if (!keys) return;
    (void)keys->enumerate(true, [&](const Address& r, const Address& s, TxHeight h, const TxRecvInfoPtr& e,
                                    TxiMap&) -> Error {
      fn(r, s, h, e);
      return {};
    });
  };
  // Taking an entry back needs its key alone, so an entry that comes along with it is ignored.
  walk(d->More.get(),
       [&](const Address& r, const Address& s, TxHeight h, const TxRecvInfoPtr&) { steps.more.emplace_back(r, s, h); });
  walk(d->Diff.get(), [&](const Address& r, const Address& s, TxHeight h, const TxRecvInfoPtr& e) {
    steps.diff.emplace_back(r, s, h, e);
  });
  walk(d->Less.get(), [&](const Address& r, const Address& s, TxHeight h, const TxRecvInfoPtr& e) {
    steps.less.emplace_back(r, s, h, e);
  });
  return applyDiffSteps(old, steps, lastMatchRound, hashRound);
}

}  // namespace qc::ledger::recvinfo
