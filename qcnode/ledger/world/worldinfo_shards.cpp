// The world's shard list: creation, counts, lookups, split scheduling and the
// split itself.
//
// A split is all or nothing. The parent's round states are copied under the
// new shard and the new shard's round index written first; the new shard's
// record in "sh" is the commit point (a reload sees the shard once that
// record is there); the parent's record with its raised level follows. A
// failure before the commit point removes what was copied; a failure of the
// parent's record removes the new shard again. In memory, the shard list and
// the parent's level change only when everything was written. A crash
// between the two records leaves the parent's stored level one short, which
// loading repairs (repairAfterLoad).
#include <algorithm>

#include "ledger/store/failedwrites.h"
#include "ledger/world/worldinfo.h"
#include "util/strfmt/strfmt.h"

namespace qc::ledger::world {

using roundstate::IncentiveInfo;
using roundstate::RoundState;
using roundstate::RoundStatePtr;
using store::IsStorageEnabled;
using store::ShardBaseInfo;
using store::ShardsStorage;
using types::Currency;

// Counted in non-blank world rounds since the youngest shard's base, not in plain round numbers.
// It is a mutable global, so a changed value affects every later call of CalculateSplitShardRound.
RoundNum MIN_SHARD_SPLIT_INTERVAL_IN_ROUND = 5;

namespace {

// Shard 0 has no entry in the list, so 4 shards need at least 3 entries and shard i reads entry i
// - 1. A null list is accepted and leaves base infos as they are.
Error checkBaseInfos(ShardNum count, const std::vector<ShardBaseInfo>* baseInfos) {
  if (baseInfos && count > 0 && baseInfos->size() < static_cast<size_t>(count - 1))
    return Error::Text("baseInfos too short");
  return {};
}

}  // namespace

// The list is checked first, so a short one changes nothing. Shards within the new count are kept
// with their level and round states, and only their base info is replaced; shards beyond it are
// dropped from memory and from the store.
Error WorldInfo::InitShards(ShardNum count, ShardNum goalCount, const std::vector<ShardBaseInfo>* baseInfos) {
  if (Error e = checkBaseInfos(count, baseInfos)) return e;
  if (count < 0) count = 0;
  // Records of shards beyond the new count would come back at the next load.
  for (size_t i = static_cast<size_t>(count); i < shards.size() && IsStorageEnabled(); ++i)
    store::NoteFailedWrite("sh", storage.shardsStorage.shardStorage.Del(static_cast<ShardNum>(i)));
  shards.resize(static_cast<size_t>(count));
  for (ShardNum i = 0; i < count; ++i) {
    ShardInfoPtr& s = shards[static_cast<size_t>(i)];
    if (!s) {
      s = std::make_shared<ShardInfo>();
      s->id = i;
      s->level = GetShardLevel(i, count);
    }
    if (baseInfos && i > 0) s->baseInfo = (*baseInfos)[static_cast<size_t>(i - 1)];
    (void)storeShardInfo(i);
  }
  // Comes last because it compares the goal with the shard count that was just set.
  SetGoalShardCount(goalCount);
  return {};
}

// Only appends: existing shards keep all their data, and a count below the present one removes
// none.
Error WorldInfo::ApplyShardCountAndShardBaseInfo(ShardNum count, ShardNum goalCount,
                                                 const std::vector<ShardBaseInfo>* baseInfos) {
  if (Error e = checkBaseInfos(count, baseInfos)) return e;
  for (ShardNum i = GetTotalShardCount(); i < count; ++i) {
    auto s = std::make_shared<ShardInfo>();
    s->id = i;
    const ShardInfo* parent = GetShardInfo(GetParentShardOf(i));
    s->level = parent ? parent->level : GetShardLevel(i, count);
    if (baseInfos && i > 0) s->baseInfo = (*baseInfos)[static_cast<size_t>(i - 1)];
    // Appended before it is stored, since the store call takes an index into the list and a later
    // shard in this loop may look this one up as its parent.
    shards.push_back(std::move(s));
    (void)storeShardInfo(i);
  }
  SetGoalShardCount(goalCount);
  return {};
}

// Entry 0 belongs to shard 1, the layout InitShards takes. A single shard has nothing to list and
// gives no value.
std::optional<std::vector<ShardBaseInfo>> WorldInfo::GetShardBaseInfos() const {
  if (shards.size() < 2) return std::nullopt;
  std::vector<ShardBaseInfo> out;
  for (size_t i = 1; i < shards.size(); ++i) out.push_back(shards[i]->baseInfo);
  return out;
}

void WorldInfo::SetGoalShardCount(ShardNum goal) {
  goalShardCount = goal;
  (void)storeGoalShardCount();
  // The split count is reset to the present shard count only while shards are still to be added.
  if (GetTotalShardCount() < goal) {
    splitShardCount = GetTotalShardCount();
    (void)storeSplitShardCount();
  }
}

// Turns a shard number into a count: finishing shard 3 means 4 shards.
void WorldInfo::SetSplitShardDone(ShardNum newSplitShard) {
  splitShardCount = newSplitShard + 1;
  (void)storeSplitShardCount();
}

// The next shard's number is the present count, so a world with just shard 0 gives parent 0 and
// new shard 1.
NewShardResult WorldInfo::GetNewShard() const {
  if (shards.empty()) return {-1, -1, Error::Text("no shards")};
  const ShardNum n = GetTotalShardCount();
  return {GetParentShardOf(n), n, {}};
}

bool WorldInfo::IsSplitShardNeeded(ShardNum localShard) const {
  const NewShardResult next = GetNewShard();
  if (next.err || next.parent != localShard || !latestWRS) return false;
  return goalShardCount == latestWRS->Core.RoundDiffs.GetCount() + 1 && latestWRS->Core.AddShardRound == 1;
}

bool WorldInfo::IsNotShardCountMatching(RoundNum round) const {
  if (GetTotalShardCount() >= goalShardCount || !latestWRS) return false;
  const RoundNum add = latestWRS->Core.AddShardRound;
  // Values 0 and 1 are not taken as a scheduled round. With 20 scheduled, rounds below 20 give
  // false, and from 20 on the parent must also have a validated state at 21 or later.
  if (add <= 1 || round < add) return false;
  const ShardInfo* p = GetShardInfo(GetParentShardOf(latestWRS->GetShardCount() - 1));
  return p && p->latestVRS && p->latestVRS->Core.NextRound >= add + 1;
}

// Returns 0 while no split may be planned, a round above 1 when one is scheduled, and otherwise 1.
// The walk follows PrevNextRound back from round and ends at the youngest shard's base, so rounds
// before the last split do not count.
RoundNum WorldInfo::CalculateSplitShardRound(RoundNum round, RoundNum prevRound) {
  if (round < 2 || GetTotalShardCount() >= goalShardCount) return 0;
  const ShardInfo* youngest = shards.empty() ? nullptr : shards.back().get();
  const RoundNum youngestBase = youngest ? youngest->GetBaseRound() : 0;
  RoundNum counted = 0;
  for (RoundNum b = round; b > youngestBase && counted < MIN_SHARD_SPLIT_INTERVAL_IN_ROUND;) {
    WorldRoundStatePtr r = GetWorldRoundState(b);
    // A gap in the stored world rounds means the interval cannot be shown, so no split is planned.
    if (!r) return 0;
    if (r->Core.NextRound == b && !r->IsBlank()) ++counted;
    // The second condition ends the walk when the previous round is not lower; without it the loop
    // could run forever.
    if (counted >= MIN_SHARD_SPLIT_INTERVAL_IN_ROUND || r->Core.PrevNextRound >= b) break;
    b = r->Core.PrevNextRound;
  }
  if (counted < MIN_SHARD_SPLIT_INTERVAL_IN_ROUND) return 0;
  if (!latestWRS) return 0;
  const RoundNum a = latestWRS->Core.AddShardRound;
  if (a < 2) {
    const NewShardResult next = GetNewShard();
    if (next.err) return 0;
    const IncentiveInfo* inc = GetShardInfo(next.parent)->GetLatestIncentiveInfo();
    // With round 12, prevRound 11 and an incentive of round 12 that asks for a split at epoch
    // round 20, the result is 20. An incentive at or before prevRound is not considered.
    if (inc && inc->Round > prevRound && inc->SplitShard && round < inc->NewEpochRound) return inc->NewEpochRound;
    return 1;
  }
  // A scheduled round is repeated until the youngest shard's base reaches it: with 20 scheduled, a
  // base of 10 gives 20 and a base of 20 gives 1.
  if (!youngest || youngestBase < a) return a;
  return 1;
}

// True until the shard has validated a round above its base: with base 3, a latest state at 3
// gives true and one at 4 gives false.
bool WorldInfo::IsNewlyCreatedShard(ShardNum shard) const {
  const ShardInfo* s = GetShardInfo(shard);
  return s && s->latestVRS && s->GetBaseRound() >= s->latestVRS->Core.NextRound;
}

// Looks at the latest split alone, and measures the parent against the new shard's base as well,
// because the parent's own base belongs to an earlier split.
bool WorldInfo::IsNewlySplitShard(ShardNum shard) const {
  if (shards.size() < 2) return false;
  const ShardInfo& y = *shards.back();
  if (shard != y.id && shard != GetParentShardOf(y.id)) return false;
  const ShardInfo* s = GetShardInfo(shard);
  return s && s->latestVRS && s->latestVRS->Core.NextRound <= y.GetBaseRound();
}

// Tells whether the shard took part in the latest split and at which round, however far it has
// moved on since.
std::pair<bool, RoundNum> WorldInfo::GetNewlySplitRound(ShardNum shard) const {
  if (shards.size() < 2) return {false, 0};
  const ShardInfo& y = *shards.back();
  if (shard != y.id && shard != GetParentShardOf(y.id)) return {false, 0};
  return {true, y.GetBaseRound()};
}

// Finds the last shard based strictly below round; the scheduled shard is the one after it. Being
// strict keeps the answer the same after the split, when the new shard's base equals round.
bool WorldInfo::IsSplitScheduledAt(RoundNum round, ShardNum shard) {
  ShardNum i = -1;
  for (size_t k = 0; k < shards.size(); ++k)
    if (shards[k]->GetBaseRound() < round) i = static_cast<ShardNum>(k);
  WorldRoundStatePtr w = GetValidatedWorldRoundState(round - 1);
  return w && w->Core.AddShardRound == round && shard == GetParentShardOf(i + 1);
}

Result<ShardNum> WorldInfo::GetSiblingShard(ShardNum localShard) const {
  if (shards.size() < 2 || localShard < 0) return Error::Text("no sibling shard");
  const ShardNum last = shards.back()->id;
  const ShardNum p = GetParentShardOf(last);
  if (localShard == last) return p;
  if (localShard == p) return last;
  return Error::Text("not split");
}

// The state at round must exist, as the new base info is taken from it; at round 3 with 30 added
// transactions that is {3, 30}. The caller gets the parent and new shard numbers, or an error with
// shard -1.
NewShardResult WorldInfo::AddNewShardBySplitShard(RoundNum round) {
  NewShardResult next = GetNewShard();
  if (next.err) return next;
  ShardInfo& parent = *GetShardInfo(next.parent);
  RoundStatePtr parentRS = parent.GetRoundState(round, storage.shardsStorage);
  if (!parentRS) return {next.parent, -1, Error::Text("parent RS is nil")};

  auto si = std::make_shared<ShardInfo>();
  si->id = next.shard;
  si->level = static_cast<uint8_t>(parent.level + 1);
  si->baseInfo = {round, parentRS->Core.TotalAddedTxCount};
  // A deep copy, so that a later change to one shard's latest state does not reach the other's.
  if (parent.latestVRS) si->latestVRS = std::make_shared<RoundState>(parent.latestVRS->DeepCopy());
  si->rsChunks = parent.rsChunks;
  si->incentives = parent.incentives;
  si->pivotStates = parent.pivotStates;
  si->pivotStates.reserve(3);
  si->lockStakes = parent.lockStakes;

  ShardsStorage& st = storage.shardsStorage;
  const Error storeFailed = Error::Text("store failed");
  // Holds the rounds whose write succeeded, which is what the undo deletes.
  std::vector<RoundNum> copied;
  auto undoCopies = [&]() {
    for (RoundNum r : copied) store::NoteFailedWrite("shrs", st.shardRSStorage.Del(si->id, r));
    store::NoteFailedWrite("shrs", st.shardRSStorage.DelRSIndex(si->id));
  };
  Error copyErr;
  for (const auto& c : parent.rsChunks.Chunks()) {
    copyErr = parent.rsChunks.EnumRange(c.Bottom, c.Top, [&](RoundNum r) -> Error {
      RoundStatePtr rs = parent.GetRoundState(r, st);
      // The new shard takes over the parent's round index, so each round in it must have its own
      // state; a missing one, or one of another round, aborts the split.
      if (!rs || rs->Core.NextRound != r) return storeFailed;
      if (Error e = st.shardRSStorage.Write(si->id, r, *rs)) return e;
      copied.push_back(r);
      return {};
    });
    if (copyErr) break;
  }
  // The index is written after all the states it names. This still precedes the shard's record, so
  // a crash up to here leaves nothing that a reload would take for a shard.
  if (copyErr || st.shardRSStorage.WriteRSIndex(si->id, si->rsChunks)) {
    undoCopies();
    return {-1, -1, storeFailed};
  }
  if (IsStorageEnabled() && st.shardStorage.Write(si->id, *si)) {
    store::NoteFailedWrite("sh", st.shardStorage.Del(si->id));
    undoCopies();
    return {-1, -1, storeFailed};
  }
  const uint8_t oldLevel = parent.level;
  // Raised before the write because the record is written from this object, and put back if the
  // write fails.
  parent.level = si->level;
  if (IsStorageEnabled() && st.shardStorage.Write(parent.id, parent)) {
    parent.level = oldLevel;
    // The record goes before the copies, so a crash during the undo cannot leave a visible shard
    // whose round states are partly deleted.
    store::NoteFailedWrite("sh", st.shardStorage.Del(si->id));
    undoCopies();
    return {-1, -1, storeFailed};
  }
  shards.push_back(std::move(si));
  return next;
}

// Mends two half-finished changes: a top round state whose incentive is missing from the shard's
// list, and a split whose parent record was not rewritten. What it mends is stored again, and a
// second run finds nothing to do.
void WorldInfo::repairAfterLoad() {
  for (const ShardInfoPtr& s : shards) {
    RoundStatePtr top = s->GetLatestRoundState(storage.shardsStorage);
    const IncentiveInfo* inc = top ? top->GetIncentive() : nullptr;
    if (!inc || s->GetIncentiveInfoByHash(inc->CalculateHash())) continue;
    // The incentive is added only if it is newer than the front entry and links to it, which keeps
    // the list one unbroken chain, newest first. An empty list takes it as it is.
    if (!s->incentives.empty() &&
        (s->incentives.front().Round >= top->Core.NextRound || inc->PrevLink != s->incentives.front().CalculateHash()))
      continue;
    s->incentives.insert(s->incentives.begin(), *inc->deepCopy());
    // At most three incentives are kept; the oldest falls off the end.
    if (s->incentives.size() > 3) s->incentives.resize(3);
    (void)storeShardInfo(s->id);
  }
  if (shards.size() < 2) return;
  const ShardInfo& y = *shards.back();
  ShardInfo* p = GetShardInfo(GetParentShardOf(y.id));
  // Only the youngest shard and its parent are compared, because a split appends at the end of the
  // list. A parent at level 0 with a child at level 1 becomes level 1.
  if (p && p != &y && p->level < y.level) {
    p->level = y.level;
    (void)storeShardInfo(p->id);
  }
}

// Climbs from the shard to its ancestors until one is based before round. If shard 1 was split
// from shard 0 at round 3, round 3 belongs to shard 0 and round 4 to shard 1. An unknown shard
// gives 0.
ShardNum WorldInfo::GetShardAtRound(ShardNum shard, RoundNum round) const {
  while (shard > 0) {
    const ShardInfo* s = GetShardInfo(shard);
    if (!s) return 0;
    if (s->GetBaseRound() < round) return shard;
    shard = GetParentShardOf(shard);
  }
  return 0;
}

bool WorldInfo::IsBranchShard(ShardNum shard, RoundNum round) {
  ShardNum n = 0;
  for (const ShardInfoPtr& s : shards)
    if (s->GetBaseRound() <= round) ++n;
  WorldRoundStatePtr w = GetValidatedWorldRoundState(round);
  // From the scheduled round on, the goal count is used even if the new shard is not in the list
  // yet.
  if (w && w->Core.AddShardRound > 1 && round >= w->Core.AddShardRound) n = std::max(n, goalShardCount);
  return !IsLeftShard(shard, n);
}

Currency WorldInfo::GetPivotStakeOfShard(ShardNum shard, RoundNum round) const {
  const ShardInfo* s = GetShardInfo(shard);
  if (!s) return Currency();
  for (const IncentiveInfo& inc : s->incentives) {
    // The first incentive that ended before round decides, and older ones are not consulted. One
    // that ended at or before the shard's base was copied from the parent in the split and counts
    // as zero here, so GetTotalPivotStake does not add the same stake twice.
    if (inc.EndRound < round) return inc.EndRound > s->GetBaseRound() ? inc.PivotStake : Currency();
  }
  return Currency();
}

Currency WorldInfo::GetTotalPivotStake(RoundNum round) const {
  Currency total;
  for (size_t i = 0; i < shards.size(); ++i) total.Add_Set(GetPivotStakeOfShard(static_cast<ShardNum>(i), round));
  return total;
}

ShardNum WorldInfo::GetHomeShard(const Address* addr) const {
  if (!addr) return 0;
  return CalculateHomeShard(*addr, GetTotalShardCount());
}

// Searches from the youngest shard down, relying on bases that rise with the shard number. A shard
// based exactly at round is included: with a second shard based at 3, round 3 gives 2.
ShardNum WorldInfo::GetTotalShardCountAtRound(RoundNum round) const {
  for (size_t i = shards.size(); i-- > 0;)
    if (shards[i]->GetBaseRound() <= round) return static_cast<ShardNum>(i + 1);
  return 0;
}

// The strict counterpart: for the same two shards, round 3 still gives 1 and round 4 gives 2.
ShardNum WorldInfo::GetTotalShardCountBeforeRound(RoundNum round) const {
  for (size_t i = shards.size(); i-- > 0;)
    if (shards[i]->GetBaseRound() < round) return static_cast<ShardNum>(i + 1);
  return 0;
}

}  // namespace qc::ledger::world
