/*
 * Computes committee weights and the pivot's committee list for the node's own shard, and clears
 * the caches behind them. A weight request wraps the ledger in an accessor and goes through
 * getVoteMap to calculateVoteMap, which asks getVoteMapAtRound for one draw per committee round; a
 * draw applies the round's seed to the credit table the accessor supplies. Seeds, draws and summed
 * maps sit in separate caches, so a summed map that is not cached can still be built from kept
 * draws. The common computation sees the accessor only as callbacks and so depends on no ledger
 * type. Init must come first for seeds, emergency levels and shard mapping to come from the world
 * info.
 */
#include "node/commonproc/committee.h"

#include <algorithm>

#include "util/cerrors/cerrors.h"
#include "types/sortition/sortition.h"

namespace qc::node::commonproc {
namespace {

constexpr int ERR_NO_PIVOT_STATE = util::cerrors::E_NoPivotState;

// Reads the own shard's ledger for one request: the pivot state, level and
// tables are kept between the rounds of one seven-round computation.
class ledgerAccessor {
 public:
  explicit ledgerAccessor(ICommitteeLedger& l) : l(l) {}

  // The first call fixes the index that isExistingAddr consults, taken at the round the committee
  // is asked for. Draws may then read the tables of other rounds, but membership is still judged
  // by this one index.
  Result<std::vector<RoundNum>> calculateRounds(RoundNum round, int duration) {
    if (!indexLoaded) {
      ledger::account::PivotState* p = l.PivotStateAtRound(round);
      if (!p) return util::cerrors::New(ERR_NO_PIVOT_STATE);
      (void)l.SetUseSplitTableOfPivotState(round);
      const ledger::account::VoteCreditTableView v = p->GetVoteCreditTable();
      if (!v.vcindex) return util::cerrors::New(ERR_NO_PIVOT_STATE);
      latestVCIndex = v.vcindex;
      indexLoaded = true;
    }
    return l.RSCommitteeRounds(round, duration);
  }

  // The result points at the member tables, which the next call may overwrite, so a caller must
  // finish with one draw before asking for another.
  Result<const VoteTables*> getTables(RoundNum round, unsigned level) {
    const auto [changed, splitErr] = l.SetUseSplitTableOfPivotState(round);
    ledger::account::PivotState* p = l.PivotStateAtRound(round);
    if (!p) return util::cerrors::New(ERR_NO_PIVOT_STATE);
    // A changed split choice can alter the tables behind the same pivot state, which the pointer
    // comparison below would not notice, so it forces a reload by itself.
    const bool split = !splitErr && changed;
    if (split || p != loaded || level != keptLevel || !tablesLoaded) {
      const ledger::account::VoteCreditTableView v = p->GetVoteCreditTable();
      tables.vctable = v.vctable ? *v.vctable : std::vector<uint32_t>{};
      tables.addrTable = v.rowAddrs;
      loaded = p;
      keptLevel = 0;
      tablesLoaded = true;
      // An emergency level replaces the cumulative credits only; the row addresses stay those of
      // the plain view, and drawn indices are still looked up there.
      if (level != 0) {
        tables.vctable = p->MakeEmergencyVoteCreditTable(level);
        keptLevel = level;
      }
    }
    if (tables.vctable.empty()) return Error::Text("empty vctable");
    return &tables;
  }

  // False for every address until calculateRounds has loaded the index.
  bool isExistingAddr(const Address& a) const { return latestVCIndex && latestVCIndex->count(a) != 0; }

 private:
  ICommitteeLedger& l;
  bool indexLoaded = false;
  const std::map<Address, uint32_t>* latestVCIndex = nullptr;  // in the pivot state
  // Kept only to compare with the next pivot state pointer; it is not read through.
  const ledger::account::PivotState* loaded = nullptr;
  unsigned keptLevel = 0;
  bool tablesLoaded = false;
  VoteTables tables;
};

}  // namespace

// ---------------------------------------------------------------------------
// Set-up and clearing

void CommonCache::Init(ledger::world::WorldInfo& wi) {
  // worldInfo points into ownedWorld here, so the two must change together; the other Init drops
  // the owned view for the same reason.
  ownedWorld = std::make_unique<WorldInfoCommitteeView>(wi);
  worldInfo = ownedWorld.get();
}

// Also drops the seeds, which ClearWorldCache keeps. The world info stays set, so the cache can be
// used again without another Init.
void CommonCache::Reset() {
  seedHashCache.Clear();
  ClearWorldCache();
}

void CommonCache::ClearWorldCache() {
  cmtSortitionCache.Clear();
  cmtWeightCache.Clear();
  worldCmtWeightCache.Clear();
}

void CommonCache::OnConfirmWRS(const ledger::world::WorldRoundState& wrs) {
  const RoundNum cutRound = wrs.Core.NextRound;
  // With NextRound 30, entries of round 31 and later go and those of round 30 stay. Seeds are not
  // touched.
  auto after = [cutRound](const ShardRoundPair& k, const CommitteeMap&) { return k.Round > cutRound; };
  cmtSortitionCache.DelValuesIf(after);
  cmtWeightCache.DelValuesIf(after);
  worldCmtWeightCache.DelValuesIf(
      [cutRound](const RoundNum& r, const std::shared_ptr<CommitteeMap>&) { return r > cutRound; });
}

int64_t CommonCache::shardCount() const { return worldInfo ? worldInfo->ShardCount() : 0; }

// ---------------------------------------------------------------------------
// Seed

Digest CommonCache::GetConsensusSeedHash(RoundNum round) {
  auto [d, err] = seedHashCache.GetLRUCachedValue(ROUNDHASH_CACHE_LIMIT, round, false, [this](const RoundNum& r) {
    util::LRUcache::Fetched<Digest> f;
    if (!worldInfo) return f;
    const auto [seed, keep] = worldInfo->ConsensusSeedHash(r);
    f.value = seed;
    f.valid = keep;
    return f;
  });
  return d;
}

// ---------------------------------------------------------------------------
// The common computation

Result<CommitteeMap> CommonCache::calculateVoteMapAtRound(ShardNum shard, RoundNum round, int64_t size,
                                                          const GetTablesFn& getTables) {
  // A negative size must stop here, because the cast to unsigned below would turn -1 picks into
  // about four billion.
  if (size < 0) return Error::Text("invalid committee size");
  const unsigned level = worldInfo ? worldInfo->EmergencyLevel(shard, round) : 0;
  Result<const VoteTables*> tr = getTables(round, level);
  if (!tr.ok()) return tr.error();
  const VoteTables* t = *tr;
  // The seed depends on the round alone, so shards drawn at the same round and size differ only
  // through their credit tables.
  const int64_t seed = types::sortition::DigestToInt64(GetConsensusSeedHash(round));
  const auto picks = types::sortition::GetSelectedIndices(static_cast<uint32_t>(size / VoteWeightScale), seed,
                                                         t->vctable);
  if (!picks.ok()) return picks.error();
  CommitteeMap m;
  for (uint32_t i : *picks) {
    if (i >= t->addrTable.size()) return Error::Text("vctable and address table differ");
    // Picks may repeat a row: size 40 gives 4 picks, and rows 2, 5, 2, 7 give the address of row 2
    // a weight of 20 and the other two 10 each.
    m[t->addrTable[i]] += VoteWeightScale;
  }
  return m;
}

Result<CommitteeMap> CommonCache::getVoteMapAtRound(ShardNum shard, RoundNum round, int64_t size, bool updateCache,
                                                    const GetTablesFn& getTables) {
  const ShardNum mapped = worldInfo ? worldInfo->GetShardAtRound(shard, round) : shard;
  // The key holds no size, so all callers must draw a given shard and round with the same one.
  // Here they do: 280 / 7 from the summed map and CMT_ROUND_SIZE are both 40.
  auto [m, err] = cmtSortitionCache.GetLRUCachedValue(
      CMT_SORTITION_CACHE_PER_SHARD * shardCount(), ShardRoundPair{mapped, round}, false,
      [&](const ShardRoundPair&) {
        util::LRUcache::Fetched<CommitteeMap> f;
        Result<CommitteeMap> r = calculateVoteMapAtRound(mapped, round, size, getTables);
        if (!r.ok()) {
          f.err = r.error();
          return f;
        }
        f.value = std::move(*r);
        f.valid = updateCache;
        return f;
      });
  if (err) return err;
  return m;
}

Result<CommitteeMap> CommonCache::calculateVoteMap(ShardNum shard, RoundNum round, int duration, int64_t size,
                                                   bool updateCache, const CalculateRoundsFn& calculateRounds,
                                                   const IsExistingAddrFn& isExistingAddr,
                                                   const GetTablesFn& getTables) {
  // Guards the division by duration below.
  if (duration <= 0) return Error::Text("invalid committee duration");
  Result<std::vector<RoundNum>> rounds = calculateRounds(round, duration);
  if (!rounds.ok()) return rounds.error();
  const int64_t perRound = size / duration;
  CommitteeMap sums;
  int64_t total = 0;
  for (auto it = rounds->rbegin(); it != rounds->rend(); ++it) {
    Result<CommitteeMap> draw = getVoteMapAtRound(shard, *it, perRound, updateCache, getTables);
    if (!draw.ok()) return draw.error();
    for (const auto& [addr, w] : *draw) {
      // A member who has left counts neither in the sums nor in the total, so the rescaling
      // spreads that weight over those who remain.
      if (!isExistingAddr(addr)) continue;
      sums[addr] += w;
      total += w;
    }
  }
  // Every drawn member has left: nobody holds weight.
  if (total == 0) return CommitteeMap{};
  // If departures leave a total of 240, a sum of 30 becomes 30 * 280 / 240 = 35. The division
  // rounds down, so the weights may add up to slightly less than size.
  for (auto& [addr, w] : sums) w = (w * size) / total;
  return sums;
}

Result<CommitteeMap> CommonCache::getVoteMap(ShardNum shard, RoundNum round, int duration, int64_t size,
                                             bool updateCache, const CalculateRoundsFn& calculateRounds,
                                             const IsExistingAddrFn& isExistingAddr, const GetTablesFn& getTables) {
  const ShardNum mapped = worldInfo ? worldInfo->GetShardAtRound(shard, round) : shard;
  auto [m, err] = cmtWeightCache.GetLRUCachedValue(
      CMT_CACHE_LIMIT * shardCount(), ShardRoundPair{mapped, round}, false, [&](const ShardRoundPair&) {
        util::LRUcache::Fetched<CommitteeMap> f;
        // Passes the shard as given, not the mapped one, because getVoteMapAtRound maps it anew
        // for each committee round, and a split may lie between them.
        Result<CommitteeMap> r =
            calculateVoteMap(shard, round, duration, size, updateCache, calculateRounds, isExistingAddr, getTables);
        if (!r.ok()) {
          f.err = r.error();
          return f;
        }
        f.value = std::move(*r);
        f.valid = updateCache;
        return f;
      });
  if (err) return err;
  return m;
}

// ---------------------------------------------------------------------------
// Own shard

Result<CommitteeMap> CommonCache::GetLedgerCommitteeWeightMap(ICommitteeLedger& l, RoundNum round, bool updateCache) {
  // The lambdas hold this accessor by reference, which is sound because getVoteMap calls them only
  // before it returns.
  ledgerAccessor acc(l);
  return getVoteMap(
      l.Shard(), round, CMT_ROUNDS, CMT_TOTAL_WEIGHT, updateCache,
      [&acc](RoundNum r, int d) { return acc.calculateRounds(r, d); },
      [&acc](const Address& a) { return acc.isExistingAddr(a); },
      [&acc](RoundNum r, unsigned level) { return acc.getTables(r, level); });
}

Result<CommitteeMap> CommonCache::getLedgerCommitteeWeightMapAtRound(ICommitteeLedger& l, RoundNum round,
                                                                     int64_t size, bool updateCache) {
  ledgerAccessor acc(l);
  return getVoteMapAtRound(l.Shard(), round, size, updateCache,
                           [&acc](RoundNum r, unsigned level) { return acc.getTables(r, level); });
}

Result<int64_t> CommonCache::GetLedgerCommitteeWeightFor(ICommitteeLedger& l, const Address& addr, RoundNum round,
                                                         bool updateCache) {
  Result<CommitteeMap> m = GetLedgerCommitteeWeightMap(l, round, updateCache);
  if (!m.ok()) return m.error();
  const auto it = m->find(addr);
  // An address outside the committee has weight 0 and is not an error.
  return it == m->end() ? int64_t{0} : it->second;
}

// Takes the last listed round as the lowest. An empty list gives 1, and the result is never below
// 1.
RoundNum CommonCache::GetCommitteeBottomRound(ICommitteeLedger& l, RoundNum round) {
  const std::vector<RoundNum> rounds = l.RSCommitteeRounds(round, CMT_ROUNDS);
  if (rounds.empty()) return 1;
  return std::max<RoundNum>(rounds.back(), 1);
}

// Walks back from the round to the latest single-round draw that contains the pivot and lists that
// draw, at most 4 members. If no draw has the pivot, the members come from the last draw tried
// while out.round stays the round asked for. Below round 2 no draw is made and the list is empty
// without an error.
CommitteeList CommonCache::GetNewCommitteeListFor(ICommitteeLedger& l, const Address& pivot, RoundNum round,
                                                  bool updateCache) {
  CommitteeList out;
  out.shard = l.Shard();
  out.round = round;
  const RoundNum bottom = std::max<RoundNum>(GetCommitteeBottomRound(l, round), 2);
  CommitteeMap last;
  for (RoundNum r = round; r >= bottom && r != 0; --r) {
    Result<CommitteeMap> draw = getLedgerCommitteeWeightMapAtRound(l, r, CMT_ROUND_SIZE, updateCache);
    if (!draw.ok()) {
      out.err = draw.error();
      return out;
    }
    last = std::move(*draw);
    if (last.count(pivot)) {
      out.round = r;
      break;
    }
  }
  // A pivot pending after a split keeps only the members on its own side.
  const std::optional<ledger::account::OnOffState> own = l.AliveFlagState(pivot, out.round);
  // 0xff means no filtering. A pivot in AF_splitting0 drops members in AF_splitting1 and the
  // reverse; members with any other state, or none, stay.
  ledger::account::OnOffState opposite = 0xff;
  if (own && *own == ledger::account::AF_splitting0) opposite = ledger::account::AF_splitting1;
  if (own && *own == ledger::account::AF_splitting1) opposite = ledger::account::AF_splitting0;
  for (const auto& [addr, w] : last) {
    if (opposite != 0xff) {
      const std::optional<ledger::account::OnOffState> st = l.AliveFlagState(addr, out.round);
      if (st && *st == opposite) continue;
    }
    out.members.push_back(addr);  // the map's order is ascending byte order
  }
  return out;
}

}  // namespace qc::node::commonproc

namespace qc::node::commonproc {

Result<int64_t> CommonCache::GetLedgerCommitteeWeightFor(ledger::Ledger& l, const Address& addr, RoundNum round,
                                                         bool updateCache) {
  // The view lives for this call only; the result is returned by value and does not refer to it.
  LedgerCommitteeView v(l);
  return GetLedgerCommitteeWeightFor(v, addr, round, updateCache);
}

RoundNum CommonCache::GetCommitteeBottomRound(ledger::Ledger& l, RoundNum round) {
  LedgerCommitteeView v(l);
  return GetCommitteeBottomRound(v, round);
}

CommitteeList CommonCache::GetNewCommitteeListFor(ledger::Ledger& l, const Address& pivot, RoundNum round,
                                                  bool updateCache) {
  LedgerCommitteeView v(l);
  return GetNewCommitteeListFor(v, pivot, round, updateCache);
}

}  // namespace qc::node::commonproc
