/*
 * Computes committee weights for any shard as seen from the world, and for the world committee
 * built on top of them. For a shard, a shardAccessor supplies rounds and vote tables to the shared
 * getVoteMap routines through callbacks. For the world, GetWRSVoteShard picks one shard per round
 * from that round's seed, and the draw of that shard at that round provides the members. Weights
 * add up these draws over the committee rounds and are remembered per round, while the member list
 * comes from a single draw.
 */
#include <algorithm>

#include "node/commonproc/committee.h"
#include "types/core/digest.h"
#include "util/cerrors/cerrors.h"
#include "types/sortition/sortition.h"

namespace qc::node::commonproc {
namespace {

constexpr int ERR_INVALID_SHARD = util::cerrors::E_InvalidShard;
constexpr int ERR_SHARD_NO_PIVOT_STATE = util::cerrors::E_NoPivotState;

// Reads one shard seen from the world for one request.
class shardAccessor {
 public:
  shardAccessor(CommonCache& cc, const ICommitteeWorld& wi, const ledger::world::ShardInfo& si)
      : cc(cc), wi(wi), si(si) {}

  // Besides listing the rounds, the first call fixes the address index that isExistingAddr reads,
  // taken from the pivot state at the round of that call. Until it has run, isExistingAddr answers
  // false for any address.
  Result<std::vector<RoundNum>> calculateRounds(RoundNum round, int duration) {
    if (!indexLoaded) {
      const ledger::world::ShardPivotState* p = si.GetEpochPivotState(round);
      if (!p) return util::cerrors::New(ERR_SHARD_NO_PIVOT_STATE);
      const auto [count, branch] = cc.getSplitParm(si, round);
      const auto& [vct, index, addrs] = p->GetVoteCreditTable(count, branch);
      latestVCIndex = &index;
      indexLoaded = true;
    }
    return wi.ShardRSCommitteeRounds(si.id, round, duration);
  }

  Result<const VoteTables*> getTables(RoundNum round, unsigned level) {
    const ledger::world::ShardPivotState* p = si.GetEpochPivotState(round);
    if (!p) return util::cerrors::New(ERR_SHARD_NO_PIVOT_STATE);
    const auto [count, branch] = cc.getSplitParm(si, round);
    // Successive rounds usually share a pivot state, so the tables are copied or rebuilt only when
    // the pivot state, shard count or emergency level changes.
    if (!tablesLoaded || p != loaded || count != loadedCount || level != keptLevel) {
      const auto& [vct, index, addrs] = p->GetVoteCreditTable(count, branch);
      tables.vctable = level != 0 ? p->MakeEmergencyVoteCreditTable(level, count, branch) : vct;
      tables.addrTable = addrs;
      loaded = p;
      loadedCount = count;
      keptLevel = level;
      tablesLoaded = true;
    }
    // Checked on each call, not only after a rebuild, so a kept empty table keeps giving the
    // error.
    if (tables.vctable.empty()) return Error::Text("empty vctable");
    // Points at the accessor's own tables, which a later call may overwrite; use the result before
    // asking for another round.
    return &tables;
  }

  bool isExistingAddr(const Address& a) const { return latestVCIndex && latestVCIndex->count(a) != 0; }

 private:
  CommonCache& cc;
  const ICommitteeWorld& wi;
  const ledger::world::ShardInfo& si;
  bool indexLoaded = false;
  const std::map<Address, uint32_t>* latestVCIndex = nullptr;  // in the pivot state
  const ledger::world::ShardPivotState* loaded = nullptr;
  ShardNum loadedCount = 0;
  unsigned keptLevel = 0;
  bool tablesLoaded = false;
  VoteTables tables;
};

}  // namespace

// Folds the digest to 8 bytes by XOR, so bytes 0, 8, 16 and so on share one slot, then reads them
// with the lowest byte first. Folded bytes 1, 2 and six zeros give 2 * 256 + 1 = 513. Shifting
// rather than copying memory makes the result independent of the machine's byte order.
int64_t getRandFromDigest(const Digest& h) {
  uint8_t folded[8] = {};
  for (size_t i = 0; i < h.size(); ++i) folded[i % 8] ^= h[i];
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | folded[i];
  return static_cast<int64_t>(v);
}

ShardNum CommonCache::shardCountBefore(RoundNum round) const {
  if (!worldInfo) return 0;
  // Scans down from the newest shard and stops at the first whose base round is strictly below the
  // given round. With base rounds 0, 0 and 50, round 50 gives 2 and round 51 gives 3. Zero means
  // there is no world or no such shard.
  for (int i = worldInfo->ShardCount(); i-- > 0;) {
    const ledger::world::ShardInfo* si = worldInfo->GetShardInfo(static_cast<ShardNum>(i));
    if (si && si->GetBaseRound() < round) return static_cast<ShardNum>(i + 1);
  }
  return 0;
}

std::pair<ShardNum, bool> CommonCache::getSplitParm(const ledger::world::ShardInfo& si, RoundNum round) const {
  const bool branch = worldInfo && worldInfo->IsBranchShard(si.id, round);
  return {shardCountBefore(round), branch};
}

// ---------------------------------------------------------------------------
// Any shard

Result<CommitteeMap> CommonCache::GetShardCommitteeWeightMap(ShardNum shard, RoundNum round, bool updateCache) {
  // The range is checked before the lookup, and a missing world, a bad number and an absent record
  // all end in the same invalid-shard error.
  const ledger::world::ShardInfo* si =
      worldInfo && shard >= 0 && shard < worldInfo->ShardCount() ? worldInfo->GetShardInfo(shard) : nullptr;
  if (!si) return util::cerrors::New(ERR_INVALID_SHARD);
  shardAccessor acc(*this, *worldInfo, *si);
  return getVoteMap(
      shard, round, CMT_ROUNDS, CMT_TOTAL_WEIGHT, updateCache,
      [&acc](RoundNum r, int d) { return acc.calculateRounds(r, d); },
      [&acc](const Address& a) { return acc.isExistingAddr(a); },
      [&acc](RoundNum r, unsigned level) { return acc.getTables(r, level); });
}

Result<CommitteeMap> CommonCache::getShardCommitteeWeightMapAtRound(ShardNum shard, RoundNum round, int64_t size,
                                                                    bool updateCache) {
  const ledger::world::ShardInfo* si =
      worldInfo && shard >= 0 && shard < worldInfo->ShardCount() ? worldInfo->GetShardInfo(shard) : nullptr;
  if (!si) return util::cerrors::New(ERR_INVALID_SHARD);
  shardAccessor acc(*this, *worldInfo, *si);
  // One round is drawn, so neither the round list nor the address index is needed and
  // calculateRounds is not called.
  return getVoteMapAtRound(shard, round, size, updateCache,
                           [&acc](RoundNum r, unsigned level) { return acc.getTables(r, level); });
}

Result<int64_t> CommonCache::GetShardCommitteeWeightFor(ShardNum shard, const Address& addr, RoundNum round,
                                                        bool updateCache) {
  Result<CommitteeMap> m = GetShardCommitteeWeightMap(shard, round, updateCache);
  if (!m.ok()) return m.error();
  const auto it = m->find(addr);
  // An address without votes weighs 0; an error is returned only when the map itself could not be
  // made.
  return it == m->end() ? int64_t{0} : it->second;
}

// ---------------------------------------------------------------------------
// World committee

int64_t CommonCache::GetTotalWorldCommitteeWeight(RoundNum round) {
  if (!worldInfo) return 0;
  // Counts rounds without drawing them: three committee rounds of size 40 make 120.
  return CMT_ROUND_SIZE * static_cast<int64_t>(worldInfo->WRSCommitteeRounds(round, CMT_ROUNDS).size());
}

RoundNum CommonCache::getWorldCommitteeBottomRound(RoundNum round) {
  if (!worldInfo) return 1;
  const std::vector<RoundNum> rounds = worldInfo->WRSCommitteeRounds(round, CMT_ROUNDS);
  if (rounds.empty()) return 1;
  return std::max<RoundNum>(*std::min_element(rounds.begin(), rounds.end()), 1);
}

ShardNum CommonCache::GetWRSVoteShard(RoundNum round) {
  // Shards are counted as of the round before, so one whose base round is round - 1 or later
  // cannot be chosen yet. Rounds 0 and 1 are used as they are, which avoids stepping below zero.
  const RoundNum t = round > 1 ? round - 1 : round;
  ShardNum count = shardCountBefore(t);
  if (count == 0) return -1;
  if (round <= 2) return 0;
  if (count > 1) {
    const ledger::world::ShardInfo* newest = worldInfo->GetShardInfo(count - 1);
    // Leaves out the newest shard while it is too young, but never the only one. The subtraction
    // cannot wrap, because shardCountBefore already required its base round to be below t.
    if (newest && static_cast<RoundNum>(round - newest->GetBaseRound()) < WRS_VOTE_SHARD_MIN_AGE) --count;
  }
  const Digest seed = GetConsensusSeedHash(round);
  // The round is written highest byte first, so nodes hash the same bytes on any machine; round
  // 258 becomes 0, 0, 1, 2.
  const uint8_t rb[4] = {static_cast<uint8_t>(round >> 24), static_cast<uint8_t>(round >> 16),
                         static_cast<uint8_t>(round >> 8), static_cast<uint8_t>(round)};
  const Digest h = types::GetSumDigest({types::ByteView(seed), types::ByteView(rb, 4)});
  types::sortition::SeededRand g(getRandFromDigest(h));
  const uint32_t v = g.Uint32();
  // The remainder keeps the choice within the counted shards: a value of 7 with 3 shards picks
  // shard 1.
  return static_cast<ShardNum>(v % static_cast<uint32_t>(count));
}

std::shared_ptr<CommitteeMap> CommonCache::prepareWorldCommitteeWeightMap(RoundNum round) {
  // The cached value is a shared map that starts empty and that GetWorldCommitteeWeightFor fills
  // in place, one address at a time. If the cache hands back nothing, the caller gets a detached
  // map and its writes are simply lost.
  auto [m, err] = worldCmtWeightCache.GetLRUCachedValue(CMT_CACHE_LIMIT, round, false, [](const RoundNum&) {
    return util::LRUcache::Fetched<std::shared_ptr<CommitteeMap>>{std::make_shared<CommitteeMap>(), true, Error()};
  });
  return m ? m : std::make_shared<CommitteeMap>();
}

int64_t CommonCache::GetWorldCommitteeWeightFor(const Address& addr, RoundNum round, bool updateCache) {
  if (!worldInfo) return 0;
  std::shared_ptr<CommitteeMap> memo = prepareWorldCommitteeWeightMap(round);
  // Remembered weights are used even when updateCache is false; that flag governs only what gets
  // stored. A weight of 0 is stored too, so an address outside the committee is also answered from
  // here.
  if (const auto it = memo->find(addr); it != memo->end()) return it->second;
  int64_t sum = 0;
  for (RoundNum r : worldInfo->WRSCommitteeRounds(round, CMT_ROUNDS)) {
    const ShardNum s = GetWRSVoteShard(r);
    if (s < 0 || s >= worldInfo->ShardCount()) continue;
    Result<CommitteeMap> draw = getShardCommitteeWeightMapAtRound(s, r, CMT_ROUND_SIZE, updateCache);
    if (!draw.ok()) continue;  // a draw that fails adds nothing
    if (const auto it = draw->find(addr); it != draw->end()) sum += it->second;
  }
  if (updateCache) (*memo)[addr] = sum;
  return sum;
}

bool CommonCache::IsWorldCommittee(const Address& addr, RoundNum round) {
  return GetWorldCommitteeWeightFor(addr, round, false) > 0;
}

CommitteeList CommonCache::GetNewWorldCommitteeListFor(const Address& pivot, RoundNum round, bool updateCache) {
  CommitteeList out;
  out.round = round;
  out.shard = -1;
  // Round 1 is never drawn here. A request below round 2 skips the loop and returns no members,
  // shard -1 and no error.
  const RoundNum bottom = std::max<RoundNum>(getWorldCommitteeBottomRound(round), 2);
  CommitteeMap last;
  for (RoundNum r = round; r >= bottom && r != 0; --r) {
    const ShardNum s = GetWRSVoteShard(r);
    if (s < 0) continue;  // no shard to draw from at that round
    Result<CommitteeMap> draw = getShardCommitteeWeightMapAtRound(s, r, CMT_ROUND_SIZE, updateCache);
    if (!draw.ok()) {
      // Unlike the weight sum, which passes over a failed draw, the list stops at the first one
      // and returns its error with no members.
      out.err = draw.error();
      out.members.clear();
      return out;
    }
    last = std::move(*draw);
    out.shard = s;
    // Walks back from the requested round to the newest draw that contains the pivot. If none
    // does, members and shard come from the oldest round drawn, while out.round remains the
    // requested round.
    if (last.count(pivot)) {
      out.round = r;
      break;
    }
  }
  for (const auto& [addr, w] : last) out.members.push_back(addr);
  return out;
}

}  // namespace qc::node::commonproc
