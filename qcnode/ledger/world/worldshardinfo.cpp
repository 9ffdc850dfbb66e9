/*
 * Keeps one shard's round states as a chain: a set of stored rounds says what exists, the cache
 * and the store supply the states, and latestVRS holds the newest validated one. A lookup first
 * settles on a stored round and then loads it; a search for a validated state follows
 * PrevNextRound downward. Pushes and cuts write the new round index to the store before they
 * change the set in memory. The free functions at the end work out a shard's parent, level and
 * side, and an address's home shard, from the numbers alone.
 */
#include "ledger/world/worldshardinfo.h"

#include <bit>

namespace qc::ledger::world {

using roundstate::IncentiveInfo;
using roundstate::RoundState;
using roundstate::RoundStatePtr;
using store::ShardsStorage;
using types::Address;
using types::Digest;
using types::RoundNum;

namespace {

// As a start round this means the highest stored round; as a cut point it means that nothing lies
// above.
inline constexpr RoundNum shardInfoTopRound = 0xFFFFFFFFu;

}  // namespace

// ---------------------------------------------------------------------------
// Chain of round states

RoundStatePtr ShardInfo::GetRoundState(RoundNum round, const ShardsStorage& st) {
  // The state found may belong to a lower round than the one asked for, so a caller that needs the
  // exact round must compare NextRound. The cache is keyed by the stored round r, not by the
  // request.
  const auto [r, found] = rsChunks.GetClosestPosE(round);
  if (!found) return nullptr;
  const ShardNum shard = id;
  auto [rs, err] = rsCache.GetLRUCachedValue(ShardRSCacheLimit, r, false, [&](const RoundNum& key) {
    util::LRUcache::Fetched<RoundStatePtr> f;
    Result<RoundState> rec = st.shardRSStorage.Read<RoundState>(shard, key);
    if (rec.ok()) {
      f.value = std::make_shared<RoundState>(std::move(*rec));
      f.valid = true;
    }
    return f;
  });
  if (err) return nullptr;
  return rs;
}

RoundStatePtr ShardInfo::GetLatestRoundState(const ShardsStorage& st) {
  const auto [top, found] = rsChunks.GetTopPosE();
  if (!found) return nullptr;
  return GetRoundState(top, st);
}

RoundStatePtr ShardInfo::searchVRS(RoundNum round, const ShardsStorage& st) {
  if (round == shardInfoTopRound) round = rsChunks.GetTopPos();
  // Each step moves strictly down (a PrevNextRound not below the state's own
  // round would loop), so the walk ends.
  for (;;) {
    const auto [bottom, any] = rsChunks.GetBottomPosE();
    if (!any || round < bottom) return nullptr;
    RoundStatePtr rs = GetRoundState(round, st);
    if (!rs || IsValidatedRS(*rs)) return rs;
    if (rs->Core.PrevNextRound >= rs->Core.NextRound || rs->Core.PrevNextRound >= round) return nullptr;
    round = rs->Core.PrevNextRound;
  }
}

RoundStatePtr ShardInfo::GetValidatedRoundState(RoundNum round, const ShardsStorage& st) {
  // From latestVRS upward no higher validated state exists, so the walk and its store reads are
  // skipped.
  if (latestVRS && round >= latestVRS->Core.NextRound) return latestVRS;
  return searchVRS(round, st);
}

RoundNum ShardInfo::GetValidatedRound(RoundNum round, const ShardsStorage& st) {
  RoundStatePtr rs = GetValidatedRoundState(round, st);
  return rs ? rs->Core.NextRound : 0;
}

RoundNum ShardInfo::GetPrevValidatedRound(RoundNum round, const ShardsStorage& st) {
  return GetValidatedRound(round - 1, st);
}

RoundNum ShardInfo::GetRecvHashConfirmedRound(RoundNum round, const ShardsStorage& st) {
  // Two validated steps back: with validated rounds 10, 12 and 15, round 15 gives 12 and then 10.
  return GetPrevValidatedRound(GetPrevValidatedRound(round, st), st);
}

// ---------------------------------------------------------------------------
// Incentive records

const IncentiveInfo* ShardInfo::GetIncentiveInfoAtRound(RoundNum round) const {
  // Relies on the newest record being first. The comparison is strict, so with records 5, 4 and 3,
  // round 5 finds record 4.
  for (const IncentiveInfo& i : incentives)
    if (i.Round < round) return &i;
  return nullptr;
}

const IncentiveInfo* ShardInfo::GetIncentiveInfoByHash(const Digest& hash) const {
  for (const IncentiveInfo& i : incentives)
    if (i.CalculateHash() == hash) return &i;
  return nullptr;
}

RoundNum ShardInfo::GetEpochStartRound(RoundNum round) const {
  for (const IncentiveInfo& i : incentives)
    if (i.NewEpochRound <= round) return i.NewEpochRound;
  return 1;
}

RoundNum ShardInfo::GetKnownOldestEpochStartRound() const {
  return incentives.empty() ? 0 : incentives.back().NewEpochRound;
}

RoundNum ShardInfo::SearchPrevRSRound(int count) const {
  RoundNum r = rsChunks.GetTopPos();
  // Steps over gaps, as it moves between stored rounds. With 1 to 20 stored and a count of 9,
  // eight steps lead from 20 to 12.
  for (int i = 1; i < count && r != 0; ++i) r = rsChunks.GetClosestPos(r - 1);
  return r;
}

// ---------------------------------------------------------------------------
// Pushing and dropping round states

Error ShardInfo::pushRS(const RoundStatePtr& rs, ShardsStorage& st) {
  const RoundNum round = rs->Core.NextRound;
  // The state goes in before the index that names it, so a failure in between leaves no indexed
  // round without a state.
  if (Error e = st.shardRSStorage.Write(id, round, *rs)) return e;
  RoundChunks next = rsChunks;
  next.InsertPos(round);
  if (Error e = st.shardRSStorage.WriteRSIndex(id, next)) return e;
  rsChunks = std::move(next);
  if (IsValidatedRS(*rs)) latestVRS = rs;
  rsCache.PutValue(ShardRSCacheLimit, round, rs, true);
  return {};
}

Error ShardInfo::deleteRounds(const RoundChunks& dropped, ShardsStorage& st) {
  Error first;
  for (const auto& c : dropped.Chunks()) {
    (void)dropped.EnumRange(c.Bottom, c.Top, [&](RoundNum r) -> Error {
      rsCache.DelValue(r);
      if (Error e = st.shardRSStorage.Del(id, r); e && !first) first = e;
      // Reporting success here keeps the enumeration going after a failed deletion.
      return {};
    });
  }
  return first;
}

Error ShardInfo::deleteBefore(RoundNum round, ShardsStorage& st) {
  RoundChunks next = rsChunks;
  if (!next.CutBottomBeforePos(round)) return {};
  if (Error e = st.shardRSStorage.WriteRSIndex(id, next)) return e;
  RoundChunks dropped = rsChunks;
  util::chunklist::ExcludeChunkList(&dropped, &next);
  rsChunks = std::move(next);
  // The held state may be among the dropped ones. The search reads rsChunks, so it has to follow
  // the assignment above.
  latestVRS = searchVRS(shardInfoTopRound, st);
  return deleteRounds(dropped, st);
}

Error ShardInfo::deleteAfter(RoundNum round, ShardsStorage& st) {
  if (round == shardInfoTopRound) return {};
  RoundChunks next = rsChunks;
  // The given round itself stays: deleteAfter(28) on 28, 29 and 30 leaves 28. The early return
  // above keeps round + 1 from wrapping to 0.
  if (!next.CutTopFromPos(round + 1)) return {};
  if (Error e = st.shardRSStorage.WriteRSIndex(id, next)) return e;
  RoundChunks dropped = rsChunks;
  util::chunklist::ExcludeChunkList(&dropped, &next);
  rsChunks = std::move(next);
  latestVRS = searchVRS(shardInfoTopRound, st);
  return deleteRounds(dropped, st);
}

// ---------------------------------------------------------------------------
// Split tree and home shard

ShardNum GetParentShardOf(ShardNum shard) {
  if (shard <= 0) return 0;
  const uint32_t s = static_cast<uint32_t>(shard);
  // Shard 6 (binary 110) loses its 4 and gives 2; shard 1 gives 0.
  return static_cast<ShardNum>(s - std::bit_floor(s));
}

uint8_t GetShardLevel(ShardNum shard, ShardNum count) {
  if (count <= 0) return 0;
  const uint32_t c = static_cast<uint32_t>(count);
  const uint32_t p = std::bit_floor(c);
  const uint8_t L = static_cast<uint8_t>(std::bit_width(c) - 1);
  const int64_t i = shard;
  // With 5 shards, p is 4 and L is 2: shards 0 and 4, the two halves of a split, have level 3,
  // while 1, 2 and 3 stay at level 2.
  if (i < static_cast<int64_t>(c - p) || i >= static_cast<int64_t>(p)) return static_cast<uint8_t>(L + 1);
  return L;
}

ShardNum CalculateHomeShard(const Address& addr, ShardNum count) {
  // Byte 0 is the high byte, so bytes 1 and 2 name shard 258. The result is not compared with
  // count.
  if (addr[23] == 6) return static_cast<ShardNum>((static_cast<uint32_t>(addr[0]) << 8) | addr[1]);
  for (ShardNum i = 0; i < count; ++i) {
    uint32_t rest = static_cast<uint32_t>(i);
    int l = GetShardLevel(i, count);
    size_t j = 0;
    bool match = true;
    // Levels of 8 and more compare whole bytes first; level 10 takes byte 0 and then the low two
    // bits of byte 1.
    while (l >= 8) {
      if (j >= addr.size() || addr[j] != (rest & 0xFF)) {
        match = false;
        break;
      }
      rest >>= 8;
      l -= 8;
      ++j;
    }
    if (!match) continue;
    const uint32_t low = j < addr.size() ? (addr[j] & ((1u << l) - 1u)) : 0;
    // With 5 shards, a first byte of 4 misses shard 0 on its third bit and matches shard 4, while
    // a first byte of 6 matches shard 2 on two bits.
    if (rest == low) return i;
  }
  return 0;
}

bool IsLeftShard(ShardNum shard, ShardNum count) {
  const uint8_t l = GetShardLevel(shard, count);
  return l == 0 || ((static_cast<uint32_t>(shard) >> (l - 1)) & 1u) == 0;
}

}  // namespace qc::ledger::world
