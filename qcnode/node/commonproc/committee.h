// Committee weights and the common cache of the consensus.
//
// Committees are drawn, not elected: for every round the round's consensus
// seed picks 4 members (10 weight units each) from the cumulative vote-credit
// table of the pivot state in force. The shard committee of a round sums such
// draws over its last 7 committee rounds and is rescaled to a total of 280;
// the world committee of a round sums, over its last 7 world committee
// rounds, the single-round draw of one shard chosen per round.
//
// CommonCache keeps the seeds (3 rounds), the single-round draws (7 per
// shard), the seven-round maps (4 per shard) and the world weights (4 rounds,
// filled account by account). The node owns one; it is used only on the
// node's processing thread and takes no locks.
//
// A seven-round map whose drawn members have all left the vote-credit index
// in force is empty (nobody has weight) rather than a division by zero; a
// vote-credit table with no credit at all fails the draw.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <utility>
#include <vector>

#include "ledger/world/worldinfo_wrs.h"
#include "node/commonproc/committeeview.h"
#include "util/LRUcache/LRUcache.h"

namespace qc::node::commonproc {

// Account to committee weight.
using CommitteeMap = std::map<Address, int64_t>;

struct ShardRoundPair {
  ShardNum Shard = 0;
  RoundNum Round = 0;
  bool operator==(const ShardRoundPair&) const = default;
};

struct ShardRoundPairHash {
  size_t operator()(const ShardRoundPair& k) const noexcept {
    return std::hash<uint64_t>()((static_cast<uint64_t>(static_cast<uint32_t>(k.Shard)) << 32) | k.Round);
  }
};

inline constexpr int CMT_ROUNDS = 7;             // committee rounds summed into a committee
inline constexpr int64_t CMT_TOTAL_WEIGHT = 280;  // total of a seven-round shard committee
inline constexpr int64_t CMT_ROUND_SIZE = CMT_TOTAL_WEIGHT / CMT_ROUNDS;  // 40
inline constexpr int64_t VoteWeightScale = 10;  // weight of one draw
inline constexpr int64_t ROUNDHASH_CACHE_LIMIT = 3;
inline constexpr int64_t CMT_SORTITION_CACHE_PER_SHARD = 7;
inline constexpr int64_t CMT_CACHE_LIMIT = 4;
// The minimum age in rounds of a shard before it can vote for the world.
inline constexpr RoundNum WRS_VOTE_SHARD_MIN_AGE = 4;

// The tables of one draw: cumulative credits and the addresses of their rows.
struct VoteTables {
  std::vector<uint32_t> vctable;
  std::vector<Address> addrTable;
};

// The three operations an accessor gives the common computation.
using CalculateRoundsFn = std::function<Result<std::vector<RoundNum>>(RoundNum round, int duration)>;
// The tables stay valid until the next call of the same accessor.
using GetTablesFn = std::function<Result<const VoteTables*>(RoundNum round, unsigned level)>;
using IsExistingAddrFn = std::function<bool(const Address&)>;

struct CommitteeList {
  std::vector<Address> members;  // ascending byte order
  ShardNum shard = 0;            // world lists: the shard of the last draw taken
  RoundNum round = 0;
  Error err;
};

class CommonCache {
 public:
  CommonCache() = default;
  CommonCache(const CommonCache&) = delete;
  CommonCache& operator=(const CommonCache&) = delete;

  // ---- set-up and clearing
  void Init(ICommitteeWorld* world) {
    ownedWorld.reset();
    worldInfo = world;
  }
  // The node's world info, read through a view the cache owns.
  void Init(ledger::world::WorldInfo& wi);
  void Reset();
  // Empties the three committee caches and keeps the seeds.
  void ClearWorldCache();
  // Drops cached draws, maps and world weights of rounds after the state's
  // NextRound.
  void OnConfirmWRS(const ledger::world::WorldRoundState& wrs);

  // ---- seed
  Digest GetConsensusSeedHash(RoundNum round);

  // ---- own shard
  Result<int64_t> GetLedgerCommitteeWeightFor(ICommitteeLedger& l, const Address& addr, RoundNum round,
                                              bool updateCache);
  RoundNum GetCommitteeBottomRound(ICommitteeLedger& l, RoundNum round);
  CommitteeList GetNewCommitteeListFor(ICommitteeLedger& l, const Address& pivot, RoundNum round, bool updateCache);
  // The seven-round map of the ledger's shard at the round.
  Result<CommitteeMap> GetLedgerCommitteeWeightMap(ICommitteeLedger& l, RoundNum round, bool updateCache);
  // The same over the node's shard ledger.
  Result<int64_t> GetLedgerCommitteeWeightFor(ledger::Ledger& l, const Address& addr, RoundNum round,
                                              bool updateCache);
  RoundNum GetCommitteeBottomRound(ledger::Ledger& l, RoundNum round);
  CommitteeList GetNewCommitteeListFor(ledger::Ledger& l, const Address& pivot, RoundNum round, bool updateCache);

  // ---- any shard; error 26 "invalid shard" outside the shard list
  Result<int64_t> GetShardCommitteeWeightFor(ShardNum shard, const Address& addr, RoundNum round, bool updateCache);
  Result<CommitteeMap> GetShardCommitteeWeightMap(ShardNum shard, RoundNum round, bool updateCache);

  // ---- world committee
  int64_t GetTotalWorldCommitteeWeight(RoundNum round);
  int64_t GetWorldCommitteeWeightFor(const Address& addr, RoundNum round, bool updateCache);
  bool IsWorldCommittee(const Address& addr, RoundNum round);
  // The shard whose draw of the round votes for the world round state; -1
  // when no shard existed before the round.
  ShardNum GetWRSVoteShard(RoundNum round);
  CommitteeList GetNewWorldCommitteeListFor(const Address& pivot, RoundNum round, bool updateCache);

  // ---- the common computation (also used by the tests)
  // The single-round draw of size s (s / 10 picks) of the shard at the round.
  Result<CommitteeMap> calculateVoteMapAtRound(ShardNum shard, RoundNum round, int64_t size,
                                               const GetTablesFn& getTables);
  // The same through the draw cache, under the shard that held the accounts
  // at that round.
  Result<CommitteeMap> getVoteMapAtRound(ShardNum shard, RoundNum round, int64_t size, bool updateCache,
                                         const GetTablesFn& getTables);
  // The draws of the committee rounds summed and rescaled to size.
  Result<CommitteeMap> calculateVoteMap(ShardNum shard, RoundNum round, int duration, int64_t size, bool updateCache,
                                        const CalculateRoundsFn& calculateRounds,
                                        const IsExistingAddrFn& isExistingAddr, const GetTablesFn& getTables);
  Result<CommitteeMap> getVoteMap(ShardNum shard, RoundNum round, int duration, int64_t size, bool updateCache,
                                  const CalculateRoundsFn& calculateRounds, const IsExistingAddrFn& isExistingAddr,
                                  const GetTablesFn& getTables);
  // (shard count, branch flag) of the shard's split at the round.
  std::pair<ShardNum, bool> getSplitParm(const ledger::world::ShardInfo& si, RoundNum round) const;

  // Entry counts, for inspection.
  size_t SeedCacheLen() const { return seedHashCache.Len(); }
  size_t SortitionCacheLen() const { return cmtSortitionCache.Len(); }
  size_t WeightCacheLen() const { return cmtWeightCache.Len(); }
  size_t WorldWeightCacheLen() const { return worldCmtWeightCache.Len(); }

 private:
  int64_t shardCount() const;
  // The number of shards whose base round is below the round.
  ShardNum shardCountBefore(RoundNum round) const;
  RoundNum getWorldCommitteeBottomRound(RoundNum round);
  Result<CommitteeMap> getLedgerCommitteeWeightMapAtRound(ICommitteeLedger& l, RoundNum round, int64_t size,
                                                          bool updateCache);
  Result<CommitteeMap> getShardCommitteeWeightMapAtRound(ShardNum shard, RoundNum round, int64_t size,
                                                         bool updateCache);
  std::shared_ptr<CommitteeMap> prepareWorldCommitteeWeightMap(RoundNum round);

  std::unique_ptr<ICommitteeWorld> ownedWorld;
  ICommitteeWorld* worldInfo = nullptr;
  util::LRUcache::Cache<RoundNum, Digest> seedHashCache;
  util::LRUcache::Cache<ShardRoundPair, CommitteeMap, ShardRoundPairHash> cmtSortitionCache;
  util::LRUcache::Cache<ShardRoundPair, CommitteeMap, ShardRoundPairHash> cmtWeightCache;
  util::LRUcache::Cache<RoundNum, std::shared_ptr<CommitteeMap>> worldCmtWeightCache;
};

// A 64-bit generator seed from a digest: its 32 bytes folded into 8 by XOR
// (byte i into byte i mod 8), read little-endian.
int64_t getRandFromDigest(const Digest& h);

}  // namespace qc::node::commonproc
