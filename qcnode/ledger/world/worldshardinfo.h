// Shard infos: the world's view of one shard (ShardInfo): its chain of round
// states (latest validated state, a small cache, the set of stored rounds),
// its recent incentive records, pivot states and stake locks; and the
// numbering rules of the split tree and the home shard of an address.
//
// Split tree: shards are numbered in creation order; shard s splits off from
// s with its highest set bit cleared. Among count shards, with L the highest
// set bit of count, shard i has level L+1 when i < count - 2^L or i >= 2^L,
// else L. A shard is left when its level is 0 or bit level-1 of its number is
// 0. An address's home shard is the one whose number matches the address's
// low bits (byte 0 first, least significant bit first) up to the shard's
// level; an observer address (class 6) names its shard in bytes 0 and 1.
//
// Round states live in "shrs" under (shard, NextRound), the stored rounds
// under the shard number; the record itself in "sh" (WorldInfo::storeShardInfo).
// Dropping rounds (deleteBefore, deleteAfter) writes the shortened round set
// first and then deletes every dropped round's state, cached or not: a crash
// between leaves only unreferenced rows, never a referenced hole.
//
// Runs on the node's processing thread; no locks.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "ledger/roundstate/roundstate.h"
#include "ledger/store/worldstorage.h"
#include "ledger/world/worldshardpivotstate.h"
#include "types/core/address.h"
#include "types/core/round.h"
#include "util/LRUcache/LRUcache.h"
#include "util/cerrors/error.h"
#include "util/chunklist/chunklist.h"

namespace qc::ledger::world {

using types::Address;
using types::Digest;
using types::RoundNum;

inline constexpr int64_t ShardRSCacheLimit = 7;

using RoundChunks = util::chunklist::ChunkList<RoundNum>;

// Validated: an account hash or a proposer.
inline bool IsValidatedRS(const roundstate::RoundState& rs) { return !rs.IsBlank(); }

class ShardInfo {
 public:
  ShardInfo() { pivotStates.reserve(3); }
  ShardInfo(ShardInfo&&) noexcept = default;
  ShardInfo& operator=(ShardInfo&&) noexcept = default;

  ShardNum GetShard() const { return id; }
  RoundNum GetBaseRound() const { return baseInfo.Round; }

  roundstate::RoundStatePtr GetRoundState(RoundNum round, const store::ShardsStorage& st);
  roundstate::RoundStatePtr GetLatestRoundState(const store::ShardsStorage& st);
  // From round (all bits set: the highest stored round) down along
  // PrevNextRound to the first validated state; absent below the lowest
  // stored round.
  roundstate::RoundStatePtr searchVRS(RoundNum round, const store::ShardsStorage& st);
  roundstate::RoundStatePtr GetValidatedRoundState(RoundNum round, const store::ShardsStorage& st);
  RoundNum GetValidatedRound(RoundNum round, const store::ShardsStorage& st);
  RoundNum GetPrevValidatedRound(RoundNum round, const store::ShardsStorage& st);
  RoundNum GetRecvHashConfirmedRound(RoundNum round, const store::ShardsStorage& st);
  RoundNum GetLatestValidatedRound() const { return latestVRS ? latestVRS->Core.NextRound : 0; }
  const roundstate::RoundStatePtr& GetLatestValidatedRoundState() const { return latestVRS; }

  const std::vector<roundstate::IncentiveInfo>& GetAllIncentiveInfo() const { return incentives; }
  const roundstate::IncentiveInfo* GetLatestIncentiveInfo() const {
    return incentives.empty() ? nullptr : &incentives.front();
  }
  const roundstate::IncentiveInfo* GetIncentiveInfoAtRound(RoundNum round) const;
  const roundstate::IncentiveInfo* GetIncentiveInfoByHash(const Digest& hash) const;
  RoundNum GetEpochStartRound(RoundNum round) const;
  RoundNum GetKnownOldestEpochStartRound() const;
  // The count-th highest stored round (1: the highest); 0 when there are fewer.
  RoundNum SearchPrevRSRound(int count) const;

  // ---- pivot states (worldshardpivotstate.cpp)
  const ShardPivotState* GetLatestPivotState() const { return pivotStates.empty() ? nullptr : &pivotStates.front(); }
  const std::vector<ShardPivotState>& GetPivotStates() const { return pivotStates; }
  const ShardPivotState* GetEpochPivotState(RoundNum round) const;
  Error updatePivotState(const ShardPivotState* p);
  bool CheckPivotStateValid(RoundNum round, const store::ShardsStorage& st);

  Error pushRS(const roundstate::RoundStatePtr& rs, store::ShardsStorage& st);
  Error deleteBefore(RoundNum round, store::ShardsStorage& st);
  Error deleteAfter(RoundNum round, store::ShardsStorage& st);

  ShardNum id = 0;
  uint8_t level = 0;
  store::ShardBaseInfo baseInfo;
  roundstate::RoundStatePtr latestVRS;
  util::LRUcache::Cache<RoundNum, roundstate::RoundStatePtr> rsCache;
  RoundChunks rsChunks;
  std::vector<roundstate::IncentiveInfo> incentives;
  std::vector<ShardPivotState> pivotStates;
  store::LockStakes lockStakes;

 private:
  // Deletes the states of the rounds held by `dropped` (and uncaches them);
  // the first error is returned, later deletions are still tried.
  Error deleteRounds(const RoundChunks& dropped, store::ShardsStorage& st);
};

using ShardInfoPtr = std::shared_ptr<ShardInfo>;

ShardNum GetParentShardOf(ShardNum shard);
// The level of shard among count shards.
uint8_t GetShardLevel(ShardNum shard, ShardNum count);
ShardNum CalculateHomeShard(const Address& addr, ShardNum count);
bool IsLeftShard(ShardNum shard, ShardNum count);

}  // namespace qc::ledger::world
