// WorldInfo: the node's view of the whole network, shared by all its
// ledgers: the chain of world round states (latest and latest validated
// record, a 7-entry cache, the tables "wrs" and "wrsn" behind them), one
// ShardInfo per shard, the world's round timing, the goal and split shard
// counts, the global records (WorldGlobalInfo), the genesis address, the
// world proposal lock and the rounds whose world round state is missing.
//
// Single values in "wetc" (binary codec): "Round", "WrsConsensusStartRound"
// (4 bytes), "ZerothRoundStartTime" (8, signed), "GoalShardCount",
// "SplitShardCount" (4, signed), "GenesisAddress" (24).
//
// Votes from peers: a vote is added to a stored record, or a sender's vote
// set replaces a predecessor's, only when every vote passes the vote checker
// (IWorldVoteChecker: committee membership and signature) and no voter
// votes twice; without a checker no peer vote is taken. A record whose
// predecessor is not held is restored only when its root hash matches the
// shard round states held and its global-info hash the global records.
//
// A record is written to "wrs" (without votes, with SigHash) before its
// votes go to "wrsn"; stored votes that do not hash to the record's SigHash
// are not attached when it is read, so a crash between the two writes never
// changes a stored record's link hash.
//
// Runs on the node's processing thread; no locks.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ledger/roundstate/validatedevents.h"
#include "ledger/rsresult/rsresult.h"
#include "ledger/store/ledgerproof.h"
#include "ledger/store/storageset.h"
#include "ledger/world/worldglobalinfo.h"
#include "ledger/world/worldinfo_wrs.h"
#include "ledger/world/worldshardinfo.h"
#include "ledger/world/worldshardinfo_push.h"
#include "ledger/world/worldshardinfo_sync.h"
#include "types/assets/merkle.h"
#include "util/LRUcache/LRUcache.h"
#include "util/chunklist/chunklist.h"

namespace qc::ledger::world {

using types::Currency;
using types::Digest;
using util::storage::StorageFactory;

inline constexpr int64_t WrsCacheLimit = 7;
// Votes of the last rounds before the pruning round stay in "wrsn".
inline constexpr RoundNum WrsSignKeepRounds = 8;

struct PowIdentifier {
  Digest Hash{};
  RoundNum Round = 0;
};

struct worldRoundInfo {
  RoundNum round = 0;
  RoundNum wrsConsensusStartRound = 0;
  types::NetworkTime round0StartTime = 0;
};

struct WorldRootHashResult {
  Digest root{};
  types::TotalTxHeight totalTxCount = 0;
  Currency totalSupply;
  uint64_t totalUnactivatedBalance = 0;
  DiffList roundDiffs;
};

struct WRSLinkResult {
  rsresult::Result code;
  Error err;
};

struct WRSPushResult {
  rsresult::Result shouldSync;
  Error err;
  bool didWrite = false;
};

// A new shard: its parent and its number (-1 where not known).
struct NewShardResult {
  ShardNum parent = -1;
  ShardNum shard = -1;
  Error err;
};

// The number of non-blank world round states required since the youngest
// shard's split before another split is scheduled (node flag
// "minsplitinterval").
extern RoundNum MIN_SHARD_SPLIT_INTERVAL_IN_ROUND;

class WorldInfo {
 public:
  WorldInfo() = default;
  WorldInfo(const WorldInfo&) = delete;
  WorldInfo& operator=(const WorldInfo&) = delete;

  // ---- set-up, storage and plain values
  void Init();
  Error SetStorage(const StorageFactory& makeStorage, const std::string& folder, bool resetDB);
  const std::string& GetDBFolder() const { return storage.GetDBFolder(); }
  void SetStorageWritable(bool writable) { storage.SetStorageWritable(writable); }
  void CloseStorage() { storage.CloseStorage(); }
  void FlushStorage() { storage.FlushStorage(); }
  // Loads the shard infos (one shard when none are stored), the world chain,
  // the global records and the single values. An error (a table whose keys
  // cannot be listed, a record that does not decode, a gap in the shard
  // records) is stored data that cannot be read: a new, empty store reads
  // without one.
  Error ReadWorldInfoData();

  int64_t GetTag() const { return Tag ? *Tag : 0; }
  WorldGlobalInfo& GetGlobalInfo() { return globalInfo; }
  const WorldGlobalInfo& GetGlobalInfo() const { return globalInfo; }
  void SetVoteChecker(const IWorldVoteChecker* checker) { voteChecker = checker; }

  void SetGenesisAddr(const Address& addr);
  const std::optional<Address>& GetGenesisAddr() const { return genesisAddr; }
  std::optional<Address> GetReliableNodeTokenId() const;
  RoundNum GetRound() const { return roundInfo.round; }
  void SetRound(RoundNum round);
  RoundNum GetWrsConsensusStartRound();
  void SetWrsConsensusStartRound(RoundNum round);
  types::NetworkTime GetZerothRoundStartTime() const { return roundInfo.round0StartTime; }
  void SetZerothRoundStartTime(types::NetworkTime t);
  RoundNum GetWRSSignRound() const { return wrsSignRound; }
  void SetLockedRound(RoundNum round) {
    if (round > 1) lockedRound = round - 1;
  }
  void ResetLockedRound() { lockedRound = 0; }
  bool IsLockedRound(RoundNum round) const { return lockedRound != 0 && lockedRound >= round; }
  util::chunklist::ChunkList<RoundNum>& GetLackingWRSHeights() { return lackingWRSHeights; }
  bool HasAllWRSInRange(RoundNum minRound, RoundNum maxRound) const;

  // ---- world round-state chain
  const WorldRoundStatePtr& GetLatestWorldRoundState() const { return latestWRS; }
  const WorldRoundStatePtr& GetLatestValidatedWorldRoundState() const { return latestVWRS; }
  WorldRoundStatePtr GetWorldRoundState(RoundNum nextRound);
  WorldRoundStatePtr GetValidatedWorldRoundState(RoundNum nextRound);
  WorldRoundStatePtr GetWorldRoundStateByHeight(BlockHeight height);
  WorldRoundStatePtr GetNextWorldRoundStateAfter(RoundNum nextRound);
  WRSLinkResult RestoreWorldRoundState(const WorldRoundStatePtr& wrs, const std::shared_ptr<WRSSignInfo>& prevSigInfo);
  void DeleteLatestWorldRoundState();
  void PruneWRSSignInfo(RoundNum round);
  void ClearLoadedData();
  Result<std::optional<types::MerkleProof>> GenerateWRSProof(const types::MerkleProof* proof,
                                                             const std::vector<WorldRoundStatePtr>& savedWRSs,
                                                             BlockHeight from, BlockHeight to);
  bool VerifyWRSProof(const types::MerkleProof& proof, const WorldRoundStatePtr& fromObj,
                      const WorldRoundStatePtr& goalObj) const;
  std::optional<PowIdentifier> MakePowIdentifier(bool latest, RoundNum round);
  WorldRootHashResult CalculateWorldRootHash(RoundNum nextRound);
  bool VerifyWorldRootHash(RoundNum nextRound, const DiffList& roundDiffs, const Digest& hash);
  std::pair<bool, Error> VerifySummaryStoredDataHashProof(RoundNum checkRound, const types::MerkleProof& proof,
                                                          const Digest& storedDataHash);

  // The link check that pushing and restoring run first.
  WRSLinkResult checkWRSLink(const WorldRoundStatePtr& wrs, const std::shared_ptr<WRSSignInfo>& prevSigInfo);
  // Writes the record to "wrs" and, from wrsSignRound on, its votes to
  // "wrsn"; true on success and with storage off.
  bool StoreWorldRoundState(const WorldRoundState& wrs);
  // Makes wrs known as a stored record: cache, latest pointers, lacking rounds.
  void installWorldRoundState(const WorldRoundStatePtr& wrs);

  // ---- shard round states seen from the world
  ShardNum GetShardInfoCount() const { return static_cast<ShardNum>(shards.size()); }
  ShardInfo* GetShardInfo(ShardNum shard) const;
  roundstate::RoundStatePtr GetLatestValidatedRoundState(ShardNum shard) const;
  roundstate::RoundStatePtr GetLatestRoundState(ShardNum shard);
  roundstate::RoundStatePtr GetValidatedRoundState(ShardNum shard, RoundNum round);
  RoundNum GetNextValidatedRound(ShardNum shard, RoundNum round);
  store::ShardsStorage& GetShardsStorage() { return storage.shardsStorage; }

  // ---- world round-state push (worldinfo_push.cpp)
  // Links, stores and checks an agreed record against the shards' round
  // states and the global records.
  WRSPushResult PushWorldRoundState(const WorldRoundStatePtr& wrs, const std::shared_ptr<WRSSignInfo>& prevSigInfo);
  // Records the evictions and retirements that the shard round states newly
  // confirmed by a record at round announce.
  Error MakeEvictedInfos(RoundNum round, const DiffList& roundDiffs);
  // Per shard number below the count of roundDiffs: [from, to], the shard
  // round states from+1 .. to are newly confirmed by a record at round.
  std::vector<std::pair<RoundNum, RoundNum>> getConfirmingRSRounds(RoundNum round, const DiffList& roundDiffs);

  // ---- shard list and splits (worldinfo_shards.cpp)
  // "baseInfos too short" when baseInfos has fewer than count-1 entries.
  Error InitShards(ShardNum count, ShardNum goalCount, const std::vector<store::ShardBaseInfo>* baseInfos);
  Error ApplyShardCountAndShardBaseInfo(ShardNum count, ShardNum goalCount,
                                        const std::vector<store::ShardBaseInfo>* baseInfos);
  // One per shard from 1 on; absent with fewer than 2 shards.
  std::optional<std::vector<store::ShardBaseInfo>> GetShardBaseInfos() const;
  ShardNum GetTotalShardCount() const { return static_cast<ShardNum>(shards.size()); }
  ShardNum GetGoalShardCount() const { return goalShardCount; }
  void SetGoalShardCount(ShardNum goal);
  bool IsSplitShardNeeded(ShardNum localShard) const;
  bool IsSplitShardOngoing() const { return splitShardCount < GetTotalShardCount(); }
  void SetSplitShardDone(ShardNum newSplitShard);
  bool IsNotShardCountMatching(RoundNum round) const;
  RoundNum CalculateSplitShardRound(RoundNum round, RoundNum prevRound);
  bool IsNewlyCreatedShard(ShardNum shard) const;
  bool IsNewlySplitShard(ShardNum shard) const;
  std::pair<bool, RoundNum> GetNewlySplitRound(ShardNum shard) const;
  bool IsSplitScheduledAt(RoundNum round, ShardNum shard);
  // "no sibling shard", "not split".
  Result<ShardNum> GetSiblingShard(ShardNum localShard) const;
  // "no shards".
  NewShardResult GetNewShard() const;
  // All or nothing: on any failure the shard list, the parent's level and
  // the stored shard records stay as they were ("parent RS is nil", "store
  // failed").
  NewShardResult AddNewShardBySplitShard(RoundNum round);
  ShardNum GetShardAtRound(ShardNum shard, RoundNum round) const;
  bool IsBranchShard(ShardNum shard, RoundNum round);
  Currency GetPivotStakeOfShard(ShardNum shard, RoundNum round) const;
  Currency GetTotalPivotStake(RoundNum round) const;
  ShardNum GetHomeShard(const Address* addr) const;
  ShardNum GetTotalShardCountBeforeRound(RoundNum round) const;
  ShardNum GetTotalShardCountAtRound(RoundNum round) const;

  // ---- shard pivot states (worldshardpivotstate.cpp)
  // Error 26 "invalid shard"; the errors of updatePivotState.
  Error UpdateShardPivotState(ShardNum shard, const ShardPivotState* p);
  // (false, 26 "invalid shard"), (false, 46 "no pivot state").
  std::pair<bool, Error> IsReliableNodeHostAtShard(ShardNum shard, const Address& addr, RoundNum round);
  bool IsReliableNodeHost(const Address& addr, RoundNum round);
  size_t GetReliableNodeCountAtShard(ShardNum shard, RoundNum round);
  size_t GetTotalReliableNodeCount(RoundNum round);

  // ---- shard round-state push and pruning (worldshardinfo_push.cpp)
  // 0: nothing stored; 1: stored; 2: rejected (the caller syncs).
  std::pair<int, Error> PushShardRS(ShardNum shard, const roundstate::RoundState& rs,
                                    const std::vector<roundstate::SubProposer>& prevSubPros,
                                    const std::vector<roundstate::VoteInfo>& prevVoter);
  void SetShardVoteChecker(const IShardVoteChecker* checker) {
    ownedShardVoteChecker.reset();
    shardVoteChecker = checker;
  }
  // A checker the world view keeps alive itself.
  void SetShardVoteChecker(std::shared_ptr<const IShardVoteChecker> checker) {
    shardVoteChecker = checker.get();
    ownedShardVoteChecker = std::move(checker);
  }
  bool HasShardRSList(RoundNum round, const DiffList& roundDiffs) const;
  // (count, total).
  std::pair<ShardNum, ShardNum> CountShardRS(RoundNum round) const;
  std::vector<ShardNum> GetRegionalShardList(RoundNum round, ShardNum shard) const;
  ShardInfo* GetLatestShardInfo(ShardNum shard) const { return GetShardInfo(shard); }
  void PruneShardsInfo(const WorldRoundState& lwrs);

  // --- stake, contracts and VM previews (contract_stake.cpp) ---
  // The account's stake moving into `shard` at `round` (a split target when
  // aliveFlag.On is 5).
  void StakeEnterShard(ShardNum shard, RoundNum round, const Address& addr, const account::AliveFlagEvent& aliveFlag);
  // The new locked balances of the engines the events change.
  void StakeChanged(ShardNum shard, RoundNum round, const Address& addr,
                    const std::map<Address, roundstate::ChangeStakeEvent>& changed);
  // Whether the account has a positive stake in force at the round.
  bool IsContractRunner(const Address& addr, RoundNum round) const;
  // The accounts whose stake in force at the round holds a positive amount
  // for the engine, in address order.
  std::vector<Address> GetVmeRunners(const Address& vmeId, RoundNum round) const;
  // The rounds, ending at `round`, through which the account's locks held
  // vmeId without a break, across shard moves.
  RoundNum getStakeLockedDurationForVme(const Address& addr, const Address& vmeId, RoundNum round) const;
  // Drops the lock records older than the one in force at each shard's
  // oldest pivot-state round; changed shard records are stored.
  void PruneLockStakeInfo();
  void pruneShardRS(ShardInfo* shardInfo, RoundNum pruneRound, int minCount);
  std::optional<types::MerkleProof> GenerateShardProof(const types::MerkleProof* proof, ShardNum shard);
  std::pair<bool, Error> VerifyTxWorldProof(const store::TxListWithProof& txInfo, const types::TxData& tx);
  std::pair<bool, Error> VerifyTxShardProof(ShardNum shard, const store::TxListWithShardProof& txInfo);

  // ---- shard round-state sync (worldshardinfo_sync.cpp)
  // Restores a received history that passed VerifyLinks. A history that does
  // not link to the rounds stored after it is refused and nothing changes.
  Error RestoreShardRS(ShardNum shard, const ShardRSSyncInfo& info, bool deleteOld,
                       const std::function<void(ShardNum, RoundNum)>& onReceiveShardRSCallback);
  bool ShouldSyncShardPivotState(RoundNum round);
  // After loading, the record writes that a crash may have cut short: a
  // split whose parent record was not yet rewritten gets the raised level; a
  // newest stored round state whose incentive record is not yet listed gets
  // it listed.
  void repairAfterLoad();

  // ---- storing single values and shard records
  bool storeShardInfo(ShardNum shard);
  bool storeRound();
  bool storeWrsConsensusStartRound();
  bool storeZerothRoundStartTime();
  bool storeGoalShardCount();
  bool storeSplitShardCount();
  bool storeGenesisAddress();

  // ---- ledger debug registry (debuginfo.cpp)
  // With ENABLE_LEDGER_DEBUG_INFO on, copies the confirming evicted-node
  // records and the retire-account records of the round into the debug
  // record of the world's tag; otherwise nothing.
  void DebugSetEvictedInfo(RoundNum round);
  // Adds a retire-account record to the world's global info, whatever the
  // switch, and gives its error.
  Error DebugAddRetireAccountInfo(const Address& addr, TxHeight height, RoundNum retireRound, ShardNum retireShard);

  std::shared_ptr<const int64_t> Tag;
  store::LedgerStorageWorld storage;
  std::vector<ShardInfoPtr> shards;
  WorldRoundStatePtr latestWRS;
  WorldRoundStatePtr latestVWRS;
  util::LRUcache::Cache<RoundNum, WorldRoundStatePtr> wrsCache;
  RoundNum wrsSignRound = 0;
  worldRoundInfo roundInfo;
  ShardNum goalShardCount = 0;
  ShardNum splitShardCount = 0;
  WorldGlobalInfo globalInfo;
  std::optional<Address> genesisAddr;
  RoundNum lockedRound = 0;
  // The rounds whose record this view does not hold although the chain
  // passes through them (below a held record's PrevNextRound, down to the
  // held record before it or round 1). A round that a record skips has no
  // world round state anywhere and is not lacking.
  util::chunklist::ChunkList<RoundNum> lackingWRSHeights;

 private:
  // A record of exactly this round (cache, then the tables), or null.
  WorldRoundStatePtr lookupWRS(RoundNum round);
  // The walk of GetWorldRoundState below latestWRS.
  WorldRoundStatePtr walkWRS(RoundNum nextRound, bool validatedOnly);
  // Whether every vote of the list passes the checker (false without one).
  bool votesAccepted(const WorldRoundState& wrs, const std::vector<roundstate::VoteInfo>& votes) const;
  // The highest round with a stored record (0 for none).
  RoundNum maxStoredRound = 0;
  // Takes the rounds from..to out of lackingWRSHeights.
  void dropLackingRange(RoundNum from, RoundNum to);
  const IWorldVoteChecker* voteChecker = nullptr;
  const IShardVoteChecker* shardVoteChecker = nullptr;
  std::shared_ptr<const IShardVoteChecker> ownedShardVoteChecker;
  // The votes of rs that pass the shard vote checker, one per voter.
  std::vector<roundstate::VoteInfo> checkedShardVotes(ShardNum shard, const roundstate::RoundState& rs,
                                                      const std::vector<roundstate::VoteInfo>& votes) const;
  uint64_t checkedVoteTotal(ShardNum shard, const roundstate::RoundState& rs) const;
  bool shardRSLinkedTo(ShardNum shard, const ShardInfo& si, const roundstate::RoundState& latest);
};

}  // namespace qc::ledger::world
