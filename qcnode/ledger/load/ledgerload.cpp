// Loading a shard ledger from its storage set (see ledgerload.h).
#include "ledger/load/ledgerload.h"

#include <algorithm>

#include "ledger/store/failedwrites.h"
#include "ledger/world/worldinfo.h"
#include "ledger/world/worldshardinfo.h"
#include "util/clog/clog.h"
#include "util/storage/storage.h"
#include "util/strfmt/strfmt.h"

namespace qc::ledger::load {

using roundstate::IncentiveInfo;
using roundstate::IncentiveInfoPtr;
using roundstate::RoundState;
using roundstate::roundStateChain;
using roundstate::RoundStatePtr;
using roundstate::ValidatedEventList;
using world::ShardInfo;

// Pushes the stored states into the in-memory chain in ascending round order, checking each one's
// link against the state before it, and hands back the states that carry an incentive together
// with the newest round. States pushed before an error stay in the chain.
std::tuple<std::vector<RoundStatePtr>, RoundNum, Error> LedgerLoad::readRoundStateData() {
  std::vector<RoundStatePtr> incentives;
  std::vector<RoundNum> rounds;
  if (Error e = storage.roundStateStorage.GetKeys(rounds)) return {incentives, 0, e};
  std::sort(rounds.begin(), rounds.end());
  // A set without round states is a valid empty ledger: round 0 and no error.
  if (rounds.empty()) return {incentives, 0, Error()};
  RoundStatePtr top = roundStates.rsChain.getLatestRoundState(storage.roundStateStorage);
  for (RoundNum r : rounds) {
    Result<RoundState> rs = storage.roundStateStorage.Read<RoundState>(r);
    if (!rs.ok()) return {incentives, 0, rs.error()};
    if (top) {
      const Digest link = top->CalculateLinkHash();
      // The link is a hash, not a round number, so gaps between rounds are allowed. With stored
      // rounds 5, 6 and 8, a state 8 that does not carry the hash of state 6 stops the load with
      // round 6 and an error.
      if (rs->Core.PrevLink != link) {
        return {incentives, top->Core.NextRound,
                Error::Text(util::strfmt::Sprintf(
                    "db stored round state link mismatch current next round %d, hash = %x\n new state's prev next "
                    "round %d, prevllink = %x",
                    top->Core.NextRound, link, rs->Core.PrevNextRound, rs->Core.PrevLink))};
      }
    }
    top = roundStates.rsChain.pushRoundState(&*rs);
    // Because rounds ascend, the last entry is the newest incentive; ReadLedgerData relies on this
    // for it and for the entry before it.
    if (top && top->Core.Incentive) incentives.push_back(top);
  }
  const int64_t tag = Tag ? *Tag : 0;
  const RoundNum topRound = top ? top->Core.NextRound : 0;
  if (!incentives.empty())
    util::clog::Printf(util::clog::CL_Ledger, 3, true, "N#%02d - readRoundStateData ok. (incen_r#%d, r#%d)\n", tag,
                       incentives.back()->Core.NextRound, topRound);
  else
    util::clog::Printf(util::clog::CL_Ledger, 3, true, "N#%02d - readRoundStateData ok. (incen all nil, r#%d)\n", tag,
                       topRound);
  return {incentives, topRound, Error()};
}

Error LedgerLoad::readEtcData() {
  auto [s, e1] = storage.etcStorage.ReadInt32("ShardNum");
  if (e1 && !util::storage::IsNotStored(e1)) return e1;
  // A missing shard number keeps the shard set before the load, while a missing pruned round or
  // set round becomes 0.
  if (!e1) shard = static_cast<ShardNum>(s);
  auto [pr, e2] = storage.etcStorage.ReadInt32("PrunedRound");
  if (e2 && !util::storage::IsNotStored(e2)) return e2;
  prunedRound = e2 ? 0 : static_cast<RoundNum>(pr);
  auto [sr, e3] = storage.etcStorage.ReadInt32("SetRound");
  setRound = e3 ? 0 : static_cast<RoundNum>(sr);
  util::clog::Printf(util::clog::CL_Ledger, 3, true, "N#%02d - readEtcData ok. (pr=%d)\n", Tag ? *Tag : 0,
                     prunedRound);
  if (e3 && !util::storage::IsNotStored(e3)) return e3;
  Result<types::Bytes> fs = storage.etcStorage.Read(FirstSyncKey);
  if (!fs.ok() && !util::storage::IsNotStored(fs.error())) return fs.error();
  // Cleared first, so that a repeated load does not keep an earlier flag; without a record no
  // first sync is under way.
  firstSync = false;
  if (!fs.ok()) return {};
  if (*fs == types::Bytes{FirstSyncUnderWay}) {
    firstSync = true;
  } else if (*fs == types::Bytes{FirstSyncEnded}) {
    // A first sync that ended while its record could not be removed: the
    // record goes now (a set opened for reads keeps it), and reads as ended
    // while it cannot.
    if (storage.etcStorage.IsWritable()) {
      if (Error e = storage.etcStorage.Del(FirstSyncKey)) {
        store::NoteFailedWrite("etc", e);
      } else {
        util::clog::Printf(util::clog::CL_Ledger, 3, true, "N#%02d - the record of an ended first sync removed\n",
                           Tag ? *Tag : 0);
      }
    }
  } else {
    // Any other content, an empty record included, fails the load instead of being taken for one
    // of the two states.
    return Error::Text("the first-sync record does not decode");
  }
  return {};
}

// The record is written before the flag is set: after a failed write firstSync stays false and the
// caller gets the error, so memory does not claim a sync that the next load would not find.
Error LedgerLoad::MarkFirstSync() {
  if (firstSync) return {};
  const uint8_t underWay = FirstSyncUnderWay;
  if (Error e = storage.etcStorage.Write(FirstSyncKey, types::ByteView(&underWay, 1))) {
    store::NoteFailedWrite("etc", e);
    return e;
  }
  firstSync = true;
  return {};
}

void LedgerLoad::EndFirstSync() {
  if (!firstSync) return;
  if (Error e = storage.etcStorage.Del(FirstSyncKey)) {
    store::NoteFailedWrite("etc", e);
    // Kept as ended, to be removed at the next start.
    const uint8_t ended = FirstSyncEnded;
    if (Error w = storage.etcStorage.Write(FirstSyncKey, types::ByteView(&ended, 1))) {
      store::NoteFailedWrite("etc", w);
      // Neither the removal nor the overwrite worked, so the record may still read as under way.
      // firstSync stays true, which lets a later call pass the check at the top and try again.
      firstSyncEnding = true;
      return;
    }
  }
  firstSync = false;
  firstSyncEnding = false;
  util::clog::Printf(util::clog::CL_Ledger, 3, true, "N#%02d - the ledger's first sync has ended\n", Tag ? *Tag : 0);
}

// Uses the current shard number, so the shard must be set before the call. False means there was
// nothing to restore from: no world, a shard out of range or no incentives; otherwise the answer
// is that of the epochs.
bool LedgerLoad::RestoreEpochIncentivesFromWorld() {
  if (!worldInfo || shard < 0 || shard >= worldInfo->GetTotalShardCount()) return false;
  const ShardInfo* s = worldInfo->GetShardInfo(shard);
  if (!s || s->GetAllIncentiveInfo().empty()) return false;
  std::vector<IncentiveInfoPtr> list;
  list.reserve(s->GetAllIncentiveInfo().size());
  // Deep copies keep the epochs independent of the world's own shard record.
  for (const IncentiveInfo& inc : s->GetAllIncentiveInfo()) list.push_back(inc.deepCopy());
  return epochs.RestoreEpochIncentives(list);
}

// Round states come first because the pivot round and the newest incentive are derived from them.
// Most failed reads return at once and leave the parts loaded so far in place, so the caller has
// to clear the ledger, as OpenLoadedLedger does with ClearLoadedData.
Error LedgerLoad::ReadLedgerData() {
  const int64_t tag = Tag ? *Tag : 0;
  auto [incentives, maxRound, err] = readRoundStateData();
  if (err) return err;

  RoundStatePtr incenRS = incentives.empty() ? nullptr : incentives.back();
  RoundNum pivotRound = 0;
  if (incenRS) {
    const IncentiveInfo& inc = *incenRS->Core.Incentive;
    // With NewEpochRound 101, a top round of 100 already selects this incentive's EndRound, since
    // 100 + 1 reaches 101. At top round 99 the previous incentive's EndRound is used, or 0 if
    // there is none. The sum is taken in 64 bits so that it cannot wrap.
    if (static_cast<uint64_t>(maxRound) + 1 >= inc.NewEpochRound) {
      pivotRound = inc.EndRound;
    } else if (incentives.size() >= 2) {
      pivotRound = incentives[incentives.size() - 2]->Core.Incentive->EndRound;
    }
  }

  // A set that has not reached its first epoch change holds no pivot states
  // beside its other values.
  if (Error e = epochs.epstate.readEpochState(storage.etcStorage, tag); e && !util::storage::IsNotStored(e)) return e;
  // Must run before the vote check and ReapplyValidatedEvents below, which use firstSync, shard
  // and prunedRound.
  if (Error e = readEtcData()) return e;
  if (Error e = accounts.RepairMPT()) return e;
  if (Error e = recvInfos.readTxRecvListInStorage(0, static_cast<int>(tag))) return e;
  if (Error e = recvInfos.readTxRecvListInStorage(1, static_cast<int>(tag))) return e;
  if (Error e = montInfos.readMontListInStorage()) return e;
  auto [xCount, xKeys, xErr] = expressTxRefInfos.readStorage();
  // A failure here is only logged; the load goes on.
  if (xErr)
    util::clog::Printf(util::clog::CL_Ledger, 3, true,
                       "N#%02d - expressTxRefInfos.readStorage failed. (count=%d/%d), err:%v\n", tag, xCount, xKeys,
                       xErr.text());
  else
    util::clog::Printf(util::clog::CL_Ledger, 3, true, "N#%02d - expressTxRefInfos.readStorage ok. (count=%d/%d)\n",
                       tag, xCount, xKeys);
  if (Error e = roundStates.readProposedTxs()) return e;
  if (incenRS)
    if (Error e = recvInfos.readIncentiveRecvListInStorage(static_cast<int>(tag))) return e;

  if (RoundStatePtr latest = roundStates.GetLatestRoundState()) {
    // During a first sync some voters' accounts may not be stored yet, so their votes are counted
    // rather than refused: with 7 votes and 2 such voters, 5 are reported as checked. Otherwise
    // the full check has to pass.
    if (!firstSync) {
      if (Error e = roundStates.verifyRSVoterSigns(latest->Validators, *latest)) return e;
    } else {
      Result<size_t> keyless = roundStates.verifyHeldRSVoterSigns(latest->Validators, *latest);
      if (!keyless.ok()) return keyless.error();
      util::clog::Printf(util::clog::CL_Ledger, 1, false,
                         "N#%02d the ledger's first sync has not ended, it goes on: %d of the %d votes of round %d "
                         "checked, %d voters not stored yet\n",
                         tag, latest->Validators.size() - *keyless, latest->Validators.size(), latest->Core.NextRound,
                         *keyless);
    }
  }
  (void)ReapplyValidatedEvents(pivotRound, false);

  if (incenRS) {
    const IncentiveInfo& inc = *incenRS->Core.Incentive;
    // A mismatch is logged but does not fail the load.
    if (pivotMaker.CalculateCombinedPivotSummaryHash(inc.EndRound) != inc.PivotSummaryHash)
      util::clog::Printf(util::clog::CL_LedgerSync, 5, true, "TAG %d : summary hash invalid\n", tag);
  }

  if (Error e = evicted.readBecomeHostRecord(tag)) return e;
  if (Error e = directory.readDirectory(tag)) return e;
  if (Error e = directory.RepairMPT()) return e;

  const RoundNum validated = GetLatestValidatedRound();
  // The lock is only raised here, so a higher one already held is kept.
  if (roundStates.consensusLock < validated) roundStates.consensusLock = validated;
  return {};
}

// Walks from the latest state back to pivotRound or to the last round already announced, so
// OnPushRS sees newer rounds first. Then it may trim the chain and moves the announced mark up.
// Returns none when no state was visited, otherwise the events between the previous and the latest
// validated round.
std::optional<ValidatedEventList> LedgerLoad::ReapplyValidatedEvents(RoundNum pivotRound, bool write) {
  roundStateChain& chain = roundStates.rsChain;
  RoundStatePtr latest = roundStates.GetLatestRoundState();
  if (!latest || latest->Core.NextRound < pivotRound) return std::nullopt;
  // Zero removes the lower bound of the walk and also caps the starting trim round below at 0.
  if (holdTxChain && holdTxChain->Host()[23] == 6) pivotRound = 0;  // an observer host

  bool visited = false;
  types::IEventProc* events = getEventProc();
  for (RoundStatePtr rs = latest; rs;) {
    const RoundNum r = rs->Core.NextRound;
    if (r < pivotRound || r <= chain.eventProcessed) break;
    // A failed write is noted and the walk continues. The load passes false, as its states were
    // just read from this table.
    if (write) store::NoteFailedWrite("rs", storage.roundStateStorage.Write(r, *rs));
    events->OnPushRS(shard, r, false);
    visited = true;
    const RoundNum prev = rs->Core.PrevNextRound;
    // Rounds must strictly fall from step to step; this and the check on the state found guarantee
    // that the walk ends.
    if (prev >= r) break;
    RoundStatePtr before = roundStates.GetRoundState(prev);
    if (!before || before->Core.NextRound >= r) break;
    rs = before;
  }

  if (prunedRound >= pivotRound) {
    const RoundNum now = worldInfo ? worldInfo->GetRound() : 0;
    // The cut starts no later than pivotRound; the keep rule and the adjustment then have the
    // final say, in this order.
    RoundNum trim = std::min(::qc::ledger::calculateQuantizedPruneRound(now), pivotRound);
    const PruneRoundView view = pruneRoundView();
    trim = applyRSKeepRule(view, trim);
    trim = ::qc::ledger::AdjustPruneRound(view, now, trim);
    chain.deleteBefore(trim);
  }
  const RoundNum indexed = chain.index.GetChunkCount() > 0 ? chain.index.GetTopPos() : 0;
  // A second call without new states therefore stops at its first step and returns none.
  if (chain.eventProcessed < indexed) chain.eventProcessed = indexed;

  if (!visited) return std::nullopt;
  const RoundNum latestValidated = GetLatestValidatedRound();
  return roundStates.collectValidatedEventList(GetPrevValidatedRound(latestValidated), latestValidated);
}

}  // namespace qc::ledger::load
