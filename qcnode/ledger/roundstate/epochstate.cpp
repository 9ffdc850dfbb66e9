/*
 * Keeps two newest-first lists, incentive infos and pivot states, and finds entries in them by
 * round or by hash. Round lookups take the first entry that starts at or below the round, so they
 * depend on that order. An epoch change or a pivot-state restore checks its input, writes the new
 * pivot states to the etc table and only then replaces the lists in memory. Pivot states are
 * restored against the newest incentive info, so the incentive infos have to be in place first.
 * ShardEpochs supplies the table and callbacks and picks the table a pivot state uses.
 */
#include "ledger/roundstate/epochstate.h"

#include <algorithm>

#include "util/assert/assert.h"
#include "util/cerrors/cerrors.h"
#include "util/clog/clog.h"

namespace qc::ledger::roundstate {

using account::CalculatePivotStateHash;
using account::PivotState;
using account::PivotStatePtr;
using account::RSVoteHistory;
using store::EtcStorage;

namespace {

// Cuts from the back, which in a newest-first list drops the oldest entries. A shorter list is
// left alone, since resize would pad it with nulls.
template <class T>
void epochCutList(std::vector<T>& list, size_t n) {
  if (list.size() > n) list.resize(n);
}

// True when every element's link is the hash of the next (older) one.
bool incentivesChained(const std::vector<IncentiveInfoPtr>& list) {
  // Written as i + 1 < size because size - 1 would wrap around on an empty list. The link of the
  // last, oldest entry is not compared, as nothing older is there to match it.
  for (size_t i = 0; i + 1 < list.size(); ++i)
    if (!list[i] || !list[i + 1] || list[i]->PrevLink != list[i + 1]->CalculateHash()) return false;
  // The loop does not run for a single entry, so this is what rejects a lone null. An empty list
  // counts as chained, and callers that need entries check for that themselves.
  return std::all_of(list.begin(), list.end(), [](const IncentiveInfoPtr& p) { return p != nullptr; });
}

bool pivotStatesChained(const std::vector<PivotStatePtr>& list) {
  for (size_t i = 0; i + 1 < list.size(); ++i)
    if (!list[i] || !list[i + 1] || list[i]->prevLink != list[i + 1]->CalculateHash()) return false;
  return std::all_of(list.begin(), list.end(), [](const PivotStatePtr& p) { return p != nullptr; });
}

}  // namespace

// ---------------------------------------------------------------------------
// Queries

const IncentiveInfo* EpochState::GetLatestIncentiveInfo() const {
  // The pointer is borrowed from the list. It must not be kept across an epoch change or a
  // restore, which can drop the info.
  return incentives.empty() ? nullptr : incentives.front().get();
}

// With infos starting at rounds 300, 200 and 100, round 250 gives the one of 200, and round 50
// gives null.
const IncentiveInfo* EpochState::GetEffectiveIncentiveInfoAtRound(RoundNum round) const {
  for (const IncentiveInfoPtr& i : incentives)
    if (i && round >= i->NewEpochRound) return i.get();
  return nullptr;
}

const IncentiveInfo* EpochState::GetIncentiveInfoByHash(const Digest& d) const {
  for (const IncentiveInfoPtr& i : incentives)
    if (i && i->CalculateHash() == d) return i.get();
  return nullptr;
}

// Gives 0 when no held info reaches back to the round.
types::EpochNum EpochState::GetEpoch(RoundNum round) const {
  const IncentiveInfo* i = GetEffectiveIncentiveInfoAtRound(round);
  return i ? i->NewEpoch : 0;
}

// Searches by checkRound, the round from which a state applies. GetPivotState instead wants an
// exact match on the state's own round.
PivotState* EpochState::GetPivotStateAtRound(RoundNum round) const {
  for (const PivotStatePtr& p : pivotStates)
    if (p && round >= p->checkRound) return p.get();
  return nullptr;
}

PivotState* EpochState::GetPivotState(RoundNum pivotRound) const {
  for (const PivotStatePtr& p : pivotStates)
    if (p && p->round == pivotRound) return p.get();
  return nullptr;
}

RoundNum EpochState::GetPivotRound(RoundNum round) const {
  if (const PivotState* p = GetPivotStateAtRound(round)) return p->round;
  // Without a pivot state the info's EndRound serves, because setChangeEpoch passes that same
  // round to the maker as the pivot round.
  if (const IncentiveInfo* i = GetEffectiveIncentiveInfoAtRound(round)) return i->EndRound;
  return 0;
}

Digest EpochState::GetLatestPivotStateHash() const {
  return pivotStates.empty() ? Digest{} : CalculatePivotStateHash(pivotStates.front().get());
}

// Copies the info with that hash and everything behind it in the list, which are the older ones.
std::vector<IncentiveInfoPtr> EpochState::GetAllIncentiveInfoUntil(const Digest& d) const {
  auto it = std::find_if(incentives.begin(), incentives.end(),
                         [&d](const IncentiveInfoPtr& i) { return i && i->CalculateHash() == d; });
  if (it == incentives.end()) return {};
  std::vector<IncentiveInfoPtr> out(it, incentives.end());
  // A lone info has no older one to confirm its link, so it is returned only if it is the one of
  // round 1.
  if (out.size() == 1 && out[0]->Round != 1) return {};
  if (!incentivesChained(out)) return {};
  return out;
}

// Works like GetAllIncentiveInfoUntil, with the state's own round 1 marking the start of the
// chain.
std::vector<PivotStatePtr> EpochState::GetAllPivotStatesUntil(const Digest& d) const {
  auto it = std::find_if(pivotStates.begin(), pivotStates.end(),
                         [&d](const PivotStatePtr& p) { return p && p->CalculateHash() == d; });
  if (it == pivotStates.end()) return {};
  std::vector<PivotStatePtr> out(it, pivotStates.end());
  if (out.size() == 1 && out[0]->round != 1) return {};
  if (!pivotStatesChained(out)) return {};
  return out;
}

// ---------------------------------------------------------------------------
// Stored form

Error WritePivotStateList(types::Writer& w, const std::vector<PivotStatePtr>& list) {
  // The count is cast to one byte below. Without this check 256 states would be written as 0.
  if (list.size() > MaxStoredPivotStates)
    return Error::Text(util::strfmt::Sprintf("pivot states: %d do not fit a one-byte count", list.size()));
  if (Error e = types::BinaryWrites(w, static_cast<uint8_t>(list.size()))) return e;
  for (const PivotStatePtr& p : list) {
    // The count and earlier states are already written when this fails, so the writer's content
    // must be thrown away. writePivotStatesToStorage does so by filling a local buffer first.
    if (!p) return Error::Text("pivot states: missing state");
    if (Error e = p->Write(w, true)) return e;
  }
  return {};
}

// Stops at the first state that cannot be read and returns its error, never a partial list. Bytes
// after the last state are left in the reader.
Result<std::vector<PivotStatePtr>> ReadPivotStateList(types::ByteReader& r) {
  uint8_t n = 0;
  if (Error e = types::BinaryReads(r, n)) return e;
  std::vector<PivotStatePtr> out;
  for (uint8_t i = 0; i < n; ++i) {
    auto p = std::make_shared<PivotState>();
    if (Error e = p->Read(r)) return e;
    out.push_back(std::move(p));
  }
  return out;
}

Error EpochState::writePivotStatesToStorage(EtcStorage& etc) const {
  types::Buffer b;
  if (Error e = WritePivotStateList(b, pivotStates)) return e;
  return etc.Write(PivotStatesKey, b.View());
}

Error EpochState::readEpochState(EtcStorage& etc, int64_t tag) {
  const auto& store = etc.GetDataStorage();
  if (!store || store->GetKeyCount() == 0) return {};
  Result<types::Bytes> raw = etc.Read(PivotStatesKey);
  if (!raw.ok()) return raw.error();
  types::BytesReader r(*raw);
  Result<std::vector<PivotStatePtr>> list = ReadPivotStateList(r);
  if (!list.ok()) return list.error();
  // Appends behind what is already held, so the list has to be empty before the load to stay
  // newest first and free of duplicates.
  for (PivotStatePtr& p : *list) pivotStates.push_back(std::move(p));
  util::clog::Printf(util::clog::CL_Ledger, 3, false, "N#%02d - readEpochState: %d pivotstate(s) ok.\n", tag,
                     pivotStates.size());
  return {};
}

// ---------------------------------------------------------------------------
// Changes

namespace {

// The pivot-state list after taking `p`: (list, whether p was taken, error).
std::pair<std::vector<PivotStatePtr>, Error> withPivotState(const std::vector<PivotStatePtr>& held,
                                                            const PivotStatePtr& p) {
  if (!p) return {held, Error::Text("invalid pivot state")};
  if (!held.empty() && held.front()) {
    // A state that is not newer comes back as success with the held list unchanged. The caller
    // cannot tell this from a state that was taken.
    if (held.front()->round >= p->round) return {held, Error{}};
    if (p->prevLink != held.front()->CalculateHash()) {
      util::assert::Should(false, "invalid pivot state prev link");
      return {held, Error::Text("invalid pivot state prev link")};
    }
  }
  std::vector<PivotStatePtr> out;
  out.reserve(EpochStateKeep);
  out.push_back(p);
  // The new state takes one of the EpochStateKeep places. With a limit of 3, held states A, B, C
  // and a new p become p, A, B.
  for (const PivotStatePtr& q : held) {
    if (out.size() >= EpochStateKeep) break;
    out.push_back(q);
  }
  return {std::move(out), Error{}};
}

}  // namespace

// Changes memory only. The etc table keeps its old record until writePivotStatesToStorage is
// called or an epoch change stores the list.
Error EpochState::updatePivotState(const PivotStatePtr& p) {
  auto [next, err] = withPivotState(pivotStates, p);
  if (err) return err;
  pivotStates = std::move(next);
  return {};
}

Error EpochState::setChangeEpoch(RoundNum round, const IncentiveInfoPtr& info, EtcStorage& etc,
                                 const PivotStateMaker& maker, const VoteHistoryCollector& collector) {
  (void)round;
  if (!info) return {};
  const IncentiveInfo* latest = GetLatestIncentiveInfo();
  // A repeat of the newest epoch is accepted and does nothing, so the same change can be reported
  // twice.
  if (latest && latest->NewEpoch == info->NewEpoch) return {};
  // A blank link is valid only for the first info, when none is held. Any other info must link to
  // the newest held one.
  if (info->PrevLink.IsBlank() ? latest != nullptr : (!latest || latest->CalculateHash() != info->PrevLink))
    return Error::Text("invalid prev link");
  if (!maker) return Error::Text("no pivot state maker");
  // The collector is optional and may return null, so the maker has to cope with a null history.
  std::shared_ptr<RSVoteHistory> history = collector ? collector(info->StartRound, info->EndRound) : nullptr;
  Result<PivotStatePtr> made = maker(info->NewEpochRound, info->EndRound, *info, history.get());
  if (!made.ok()) return made.error();
  const PivotStatePtr& p = *made;
  if (!p) return Error::Text("invalid pivot state");
  // The state made here must be the one the info names, or this node would go on with a different
  // pivot. Epoch 1 is exempt from the comparison.
  if (info->NewEpoch != 1 && p->CalculateHash() != info->NewEpochPivotStateHash)
    return Error::Text("not match pivot state hash");

  // If the made state is not newer than the front one, the list stays the same and the info is
  // still recorded below.
  auto [nextStates, err] = withPivotState(pivotStates, p);
  if (err) return err;
  // Stored first: a failed write leaves memory and table as they were.
  EpochState next;
  next.pivotStates = std::move(nextStates);
  if (Error e = next.writePivotStatesToStorage(etc)) return e;

  // Nothing from here on returns an error, so the stored record and both lists change together.
  incentives.insert(incentives.begin(), info);
  epochCutList(incentives, EpochStateKeep);
  pivotStates = std::move(next.pivotStates);
  return {};
}

bool EpochState::restoreIncentives(const std::vector<IncentiveInfoPtr>& list) {
  if (list.empty() || !list.front()) {
    util::assert::Should(false, "invalid incentive info");
    return false;
  }
  const IncentiveInfo* latest = GetLatestIncentiveInfo();
  // The list must be strictly newer than what is held. An equal epoch returns false as well, which
  // means not replaced rather than broken.
  if (latest && latest->NewEpoch >= list.front()->NewEpoch) return false;
  // The list must be one chain, and agree with every held info of an epoch
  // it covers: a list that forks from the held chain is not taken.
  if (!incentivesChained(list)) {
    util::clog::Printf(util::clog::CL_Ledger, 1, false, "restoreIncentives: incentive infos are not chained\n");
    return false;
  }
  // With epochs 4 and 3 held and a list of 6, 5, 4, the two infos of epoch 4 must have the same
  // hash. Held epochs that the list does not cover are not compared.
  for (const IncentiveInfoPtr& held : incentives) {
    if (!held) continue;
    for (const IncentiveInfoPtr& i : list) {
      if (i->NewEpoch != held->NewEpoch) continue;
      if (i->CalculateHash() != held->CalculateHash()) {
        util::clog::Printf(util::clog::CL_Ledger, 1, false,
                           "restoreIncentives: incentive info of epoch %d differs from the held one\n", held->NewEpoch);
        return false;
      }
    }
  }
  // Replaces the held infos as a whole instead of merging. The list is not cut to EpochStateKeep
  // here; the next epoch change does that.
  incentives = list;
  return true;
}

Error EpochState::restoreConsensusPivotStates(const std::vector<PivotStatePtr>& list, EtcStorage& etc) {
  if (list.empty()) return Error::Text("empty pivot states");
  if (!pivotStatesChained(list)) return Error::Text("prev link mismatch");
  const IncentiveInfo* latest = GetLatestIncentiveInfo();
  // The newest incentive info names the pivot state to look for, so without one the list cannot be
  // checked.
  if (!latest) {
    util::assert::Should(false, "empty incentive info");
    return Error::Text("empty incentive info");
  }
  // Skips states newer than the one the newest info names. If the hash matches at index 1 of 4,
  // the states 1 to 3 are kept.
  size_t first = 0;
  while (first < list.size() && list[first]->CalculateHash() != latest->NewEpochPivotStateHash) ++first;
  if (first == list.size()) return Error::Text("invalid epoch pivot state");
  std::vector<PivotStatePtr> kept(list.begin() + static_cast<std::ptrdiff_t>(first), list.end());
  // One state alone is enough only if it is the one of round 1. Otherwise an older state has to
  // come with it.
  if (kept.size() < 2 && kept.front()->round != 1) return Error::Text("not enough pivot states");
  EpochState next;
  next.pivotStates = kept;
  if (Error e = next.writePivotStatesToStorage(etc)) return e;
  pivotStates = std::move(kept);
  return {};
}

// ---------------------------------------------------------------------------
// ShardEpochs

Error ShardEpochs::SetChangeEpoch(RoundNum round, const IncentiveInfoPtr& info) {
  if (!etc) return Error::Text("no etc table");
  return epstate.setChangeEpoch(round, info, *etc, makePivotState, collectRSVoteHistory);
}

Error ShardEpochs::RestoreEpochPivotStates(const std::vector<PivotStatePtr>& list) {
  if (!etc) return Error::Text("no etc table");
  Error e = epstate.restoreConsensusPivotStates(list, *etc);
  // The pivot states are new objects now, so the remembered round is cleared to make the next
  // table choice run again. After a failure the old states and their choice still hold.
  if (!e) setUseSplitTableRound = 0;
  return e;
}

std::pair<bool, Error> ShardEpochs::SetUseSplitTableOfPivotState(RoundNum round) {
  // The choice is made once per round, and a repeat reports no change. As 0 is the cleared value,
  // round 0 also ends here after a clear.
  if (round == setUseSplitTableRound) return {false, Error{}};
  PivotState* p = epstate.GetPivotStateAtRound(round);
  if (!p) return {false, util::cerrors::New(util::cerrors::E_NoPivotState)};
  // Remembered only after a pivot state was found, so a call that failed for lack of one can be
  // tried again for the same round.
  setUseSplitTableRound = round;
  if (!p->branchTable) return {false, Error{}};
  // Both stay false when there is no world view.
  bool split = false;
  bool branch = false;
  if (worldInfo) {
    // Steps back from the last shard to the newest one that began before the round. With base
    // rounds 1, 100 and 200 and round 150, n goes from 3 to 2 and the base round 100 is used. For
    // checkRound 90 split is true, for 120 it is false.
    size_t n = worldInfo->ShardCount();
    while (n > 0 && worldInfo->ShardBaseRound(static_cast<types::ShardNum>(n - 1)) >= round) --n;
    if (n > 0) split = worldInfo->ShardBaseRound(static_cast<types::ShardNum>(n - 1)) >= p->checkRound;
    // True when this shard, or the ancestor that stood for it at the round, is the shard the
    // branch table was made for.
    branch = worldInfo->GetShardAtRound(shard, round) == p->branchShard;
  }
  return {p->UseSplitTable(split, branch), Error{}};
}

}  // namespace qc::ledger::roundstate
