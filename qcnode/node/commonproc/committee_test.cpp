/*
 * Checks the committee weights, member lists and vote-shard choice of CommonCache against results
 * the tests work out themselves. The expected side redraws a round with the sortition library from
 * a seed and a cumulative credit table, adds the draws of a seven-round window and compares them
 * with the cache's answer. Two fixtures set the stage: one has a 40-account ledger beside a
 * one-shard world, the other starts with an empty world that its tests fill. The cache reads the
 * fakes through a pointer, so a test can change the world between calls, while the fake's count of
 * seed requests shows which answers came from memory.
 */
#include "node/commonproc/committee.h"

#include <gtest/gtest.h>

#include <numeric>

#include "node/commonproc/committee_test.h"
#include "types/sortition/sortition.h"

namespace qc::node::commonproc {
namespace {

using cmttest::Addr;
using cmttest::CommitteeAddrs;
using cmttest::CommitteeTestSeed;
using cmttest::FakeCommitteeLedger;
using cmttest::FakeCommitteeWorld;
using cmttest::MakeCommitteePivotState;

// Adds up the weights and ignores the addresses. Without a rescale a seven-round map must come to
// 7 x 4 x 10 = 280.
int64_t cmtSum(const CommitteeMap& m) {
  int64_t s = 0;
  for (const auto& [a, w] : m) s += w;
  return s;
}

// The single-round draw of 4 members worked out directly from the table.
CommitteeMap cmtExpectedDraw(RoundNum r, const std::vector<uint32_t>& table, const std::vector<Address>& rows) {
  CommitteeMap m;
  auto picks = types::sortition::GetSelectedIndices(4, types::sortition::DigestToInt64(CommitteeTestSeed(r)), table);
  // Adds instead of assigning because one row can be picked more than once: a row drawn twice in a
  // round weighs 20, and the map then has fewer than 4 entries. The indices refer to rows, so rows
  // and table must have the same length and order.
  for (uint32_t i : *picks) m[rows[i]] += 10;
  return m;
}

// Running totals, the same form MakeCommitteePivotState builds: 3 rows of credit 10 give 10, 20,
// 30. The last entry is the total credit.
std::vector<uint32_t> cmtTableOf(size_t rows, uint32_t credit) {
  std::vector<uint32_t> t(rows);
  for (size_t i = 0; i < rows; ++i) t[i] = static_cast<uint32_t>((i + 1) * credit);
  return t;
}

// Ledger and world describe the same 40 accounts with equal credit, so one expected table serves
// both views. The world is declared before the cache and so outlives it, which matters because the
// cache is given its address.
class CommitteeWeights : public ::testing::Test {
 protected:
  void SetUp() override {
    world.AddShard(0, rows);
    cache.Init(&world);
    ledger.pivots.push_back(MakeCommitteePivotState(1, rows, 10));
  }
  std::vector<Address> rows = CommitteeAddrs(1, 40);
  FakeCommitteeWorld world;
  FakeCommitteeLedger ledger;
  CommonCache cache;
};

TEST_F(CommitteeWeights, SevenRoundMapSumsTheDrawsToTotal280) {
  const std::vector<uint32_t> table = cmtTableOf(rows.size(), 10);
  // The window of 257 is 251..257, which crosses 256, where the second-lowest byte of the seed
  // input changes.
  for (RoundNum R : {100u, 257u, 3000u}) {
    CommitteeMap want;
    // The window includes both ends: for R = 100 it is 94..100, seven rounds.
    for (RoundNum r = R - 6; r <= R; ++r)
      for (const auto& [a, w] : cmtExpectedDraw(r, table, rows)) want[a] += w;
    auto got = cache.GetLedgerCommitteeWeightMap(ledger, R, true);
    ASSERT_TRUE(got.ok()) << got.error().text();
    EXPECT_EQ(*got, want) << R;  // nobody left: 28 draws of 10, no rescale
    EXPECT_EQ(cmtSum(*got), 280);
    EXPECT_LE(got->size(), 28u);
    for (const auto& [a, w] : *got) EXPECT_EQ(w % 10, 0);
    // The last argument asks for the result to be kept. Passing false still lets the call use what
    // an earlier call stored.
    for (const auto& [a, w] : want) EXPECT_EQ(*cache.GetLedgerCommitteeWeightFor(ledger, a, R, false), w);
    // Account 200 has no row in the table. That is a valid answer of 0, not an error.
    EXPECT_EQ(*cache.GetLedgerCommitteeWeightFor(ledger, Addr(200), R, false), 0);
  }
}

TEST_F(CommitteeWeights, MembersGoneFromTheIndexInForceAreDroppedAndTheRestRoundedDown) {
  // From round 98 a new pivot state lists only the first 30 accounts: those
  // drawn at 94..97 among accounts 31..40 no longer count at round 100.
  const std::vector<Address> kept = CommitteeAddrs(1, 30);
  // Goes in front because the fake ledger returns the first state whose check round is not above
  // the round asked. Placed behind the state of round 1, it would never be found.
  ledger.pivots.insert(ledger.pivots.begin(), MakeCommitteePivotState(98, kept, 10));
  const std::vector<uint32_t> oldTable = cmtTableOf(rows.size(), 10);
  const std::vector<uint32_t> newTable = cmtTableOf(kept.size(), 10);
  CommitteeMap sums;
  int64_t total = 0;
  for (RoundNum r = 94; r <= 100; ++r) {
    // Each round is drawn from the table in force at that round, so 94..97 still use 40 rows and
    // 98..100 use 30. Only afterwards are members missing at round 100 taken out.
    const CommitteeMap d = r < 98 ? cmtExpectedDraw(r, oldTable, rows) : cmtExpectedDraw(r, newTable, kept);
    for (const auto& [a, w] : d) {
      if (a > Addr(30)) continue;
      sums[a] += w;
      total += w;
    }
  }
  // If nobody were dropped, total would be 280 and the scaling below would change nothing, so the
  // test would prove nothing.
  ASSERT_LT(total, 280) << "the set-up should drop someone";
  auto got = cache.GetLedgerCommitteeWeightMap(ledger, 100, true);
  ASSERT_TRUE(got.ok());
  int64_t gotTotal = 0;
  for (const auto& [a, w] : sums) {
    ASSERT_TRUE(got->count(a));
    // Multiplies before dividing, so only the final quotient is cut. With 260 left, a weight of 30
    // becomes 8400 / 260 = 32, not 32.3.
    EXPECT_EQ(got->at(a), (w * 280) / total);
    gotTotal += got->at(a);
  }
  EXPECT_EQ(got->size(), sums.size());
  EXPECT_LE(gotTotal, 280);
}

TEST_F(CommitteeWeights, RescaleRoundsEachWeightDown) {
  // Seven rounds of fixed draws; members worth 40 of the 280 units leave.
  const std::vector<uint32_t> table = cmtTableOf(rows.size(), 10);
  std::set<Address> gone;
  int64_t goneWeight = 0;
  CommitteeMap all;
  for (RoundNum r = 94; r <= 100; ++r)
    for (const auto& [a, w] : cmtExpectedDraw(r, table, rows)) all[a] += w;
  for (const auto& [a, w] : all) {
    // Skips a member that would push the sum over 40 but keeps looking for a smaller one: at 30, a
    // weight of 20 is passed over and a later 10 is still taken.
    if (goneWeight + w > 40) continue;
    gone.insert(a);
    goneWeight += w;
  }
  ASSERT_GT(goneWeight, 0);
  // Lists rounds newest first, as the fake ledger does: 100 with a duration of 7 gives 100 down to
  // 94.
  auto rounds = [](RoundNum r, int d) -> Result<std::vector<RoundNum>> {
    std::vector<RoundNum> v;
    for (int i = 0; i < d; ++i) v.push_back(r - static_cast<RoundNum>(i));
    return v;
  };
  auto exists = [&gone](const Address& a) { return !gone.count(a); };
  const VoteTables fixed{table, rows};
  // Gives the same table for each round and hands out a pointer to it, so fixed must live until
  // the last calculateVoteMap call.
  auto tables = [&fixed](RoundNum, unsigned) -> Result<const VoteTables*> { return &fixed; };
  auto got = cache.calculateVoteMap(0, 100, 7, 280, false, rounds, exists, tables);
  ASSERT_TRUE(got.ok());
  // Weights are multiples of 10, so between 240 and 270 units remain. With 240 left, a weight of
  // 20 becomes 5600 / 240 = 23, while 30 becomes exactly 35.
  const int64_t left = 280 - goneWeight;
  int64_t gotTotal = 0;
  bool inexact = false;
  for (const auto& [a, w] : all) {
    if (gone.count(a)) {
      EXPECT_FALSE(got->count(a));
      continue;
    }
    EXPECT_EQ(got->at(a), w * 280 / left);
    inexact = inexact || (w * 280) % left != 0;
    gotTotal += got->at(a);
  }
  // The total falls short of 280 only if some division left a remainder. When each one is exact,
  // the scaled weights add up to 280 again, so the strict check has to be conditional.
  if (inexact) {
    EXPECT_LT(gotTotal, 280);
  }
  EXPECT_LE(gotTotal, 280);

  // Every drawn member gone: an empty committee, not a division by zero.
  auto none = cache.calculateVoteMap(0, 100, 7, 280, false, rounds, [](const Address&) { return false; }, tables);
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
  // A zero duration has no rounds to divide by.
  EXPECT_FALSE(cache.calculateVoteMap(0, 100, 0, 280, false, rounds, exists, tables).ok());
}

TEST_F(CommitteeWeights, EmergencyLevelDrawsFromTheRaisedTable) {
  // Account 3 is a reliable host: at level 2 its credit is raised by twice
  // the total, so it dominates the draws.
  auto summary = std::make_shared<ledger::account::PivotSummaryInfo>();
  summary->Round = 1;
  summary->IsReliableNode = true;
  ledger.pivots[0]->pivotInfos[rows[2]] = summary;
  world.level = 2;
  // Built after the summary is attached, since the reliable host has to be known when the credits
  // are raised.
  const std::vector<uint32_t> raised = ledger.pivots[0]->MakeEmergencyVoteCreditTable(2);
  // Guards the comparison: with equal tables the test would pass even if the level were ignored.
  ASSERT_NE(raised, cmtTableOf(rows.size(), 10));
  CommitteeMap want;
  for (RoundNum r = 94; r <= 100; ++r)
    for (const auto& [a, w] : cmtExpectedDraw(r, raised, rows)) want[a] += w;
  auto got = cache.GetLedgerCommitteeWeightMap(ledger, 100, true);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, want);
  // With equal credit, one of 40 accounts would expect 280 / 40 = 7 units, so more than 100 shows
  // the raised credit at work.
  EXPECT_GT(got->at(rows[2]), 100);

  // The same for a shard seen from the world.
  world.shards[0]->pivotStates[0].mainTable.reliableHosts = {2};
  const auto& sp = world.shards[0]->pivotStates[0];
  // The host is listed by row, not by account number: row 2 holds account 3, the same one as in
  // the ledger half.
  const std::vector<uint32_t> shardRaised = sp.MakeEmergencyVoteCreditTable(2, 1, false);
  CommitteeMap wantShard;
  for (RoundNum r = 94; r <= 100; ++r)
    for (const auto& [a, w] : cmtExpectedDraw(r, shardRaised, rows)) wantShard[a] += w;
  auto shard = cache.GetShardCommitteeWeightMap(0, 100, false);
  ASSERT_TRUE(shard.ok());
  EXPECT_EQ(*shard, wantShard);
}

TEST_F(CommitteeWeights, TablesThatCannotBeDrawnFromFail) {
  struct Case {
    const char* name;
    std::vector<ledger::account::PivotStatePtr> pivots;
    std::string text;
    int code;
  } cases[] = {
      {"no pivot state", {}, "no pivot state", util::cerrors::E_NoPivotState},
      {"empty table", {MakeCommitteePivotState(1, {}, 10)}, "empty vctable", -1},
      {"no credit", {MakeCommitteePivotState(1, rows, 0)}, "zero total vote credit", -1},
  };
  for (auto& c : cases) {
    FakeCommitteeLedger l;
    l.pivots = c.pivots;
    // A new cache for each case, so no draw or weight from an earlier case can answer.
    CommonCache cc;
    cc.Init(&world);
    auto w = cc.GetLedgerCommitteeWeightFor(l, rows[0], 100, true);
    ASSERT_FALSE(w.ok()) << c.name;
    EXPECT_EQ(w.error().text(), c.text) << c.name;
    EXPECT_EQ(w.error().code(), c.code) << c.name;
    // The call asked for the result to be kept, yet a failure must leave no entry behind.
    EXPECT_EQ(cc.WeightCacheLen(), 0u) << c.name;
    EXPECT_FALSE(cc.GetNewCommitteeListFor(l, rows[0], 100, true).err.ok()) << c.name;
  }
}

TEST_F(CommitteeWeights, CachesKeepOnlyWhatIsAskedAndTrimAfterConfirmedWorldRounds) {
  ASSERT_TRUE(cache.GetLedgerCommitteeWeightMap(ledger, 100, false).ok());
  EXPECT_EQ(cache.SortitionCacheLen(), 0u);
  EXPECT_EQ(cache.WeightCacheLen(), 0u);
  ASSERT_TRUE(cache.GetLedgerCommitteeWeightMap(ledger, 100, true).ok());
  EXPECT_EQ(cache.SortitionCacheLen(), 7u);  // 7 x one shard
  EXPECT_EQ(cache.WeightCacheLen(), 1u);
  ASSERT_TRUE(cache.GetLedgerCommitteeWeightMap(ledger, 102, true).ok());
  // Round 102 needs draws 96..102, and two of them are new. They push out older ones instead of
  // growing the cache past seven.
  EXPECT_EQ(cache.SortitionCacheLen(), 7u);  // the limit holds
  EXPECT_EQ(cache.WeightCacheLen(), 2u);

  ledger::world::WorldRoundState wrs;
  wrs.Core.NextRound = 100;
  (void)cache.GetWorldCommitteeWeightFor(rows[0], 101, true);
  (void)cache.GetWorldCommitteeWeightFor(rows[0], 99, true);
  const size_t worldBefore = cache.WorldWeightCacheLen();
  cache.OnConfirmWRS(wrs);
  EXPECT_EQ(cache.WeightCacheLen(), 1u);  // 102 gone, 100 kept
  // Confirming round 100 drops the entry for 101 and keeps the one for 99, hence exactly one
  // fewer.
  EXPECT_EQ(cache.WorldWeightCacheLen(), worldBefore - 1);
  // Draws of rounds 96..100 stay; 101 and 102 are gone.
  const int before = world.seedCalls;
  ASSERT_TRUE(cache.GetLedgerCommitteeWeightMap(ledger, 100, false).ok());
  EXPECT_EQ(world.seedCalls, before);  // served from the cache, no draw made
  cache.Reset();
  // The lengths are unsigned and cannot cancel out, so a sum of 0 means each of the four caches is
  // empty.
  EXPECT_EQ(cache.SortitionCacheLen() + cache.WeightCacheLen() + cache.WorldWeightCacheLen() + cache.SeedCacheLen(),
            0u);
}

TEST_F(CommitteeWeights, SeedsAreCachedOnlyWhenTheWorldSaysSo) {
  (void)cache.GetConsensusSeedHash(3);
  (void)cache.GetConsensusSeedHash(3);
  // The fake world marks seeds as keepable only above round 3, so both calls reach it.
  EXPECT_EQ(world.seedCalls, 2);  // round 3 may not be kept
  EXPECT_EQ(cache.GetConsensusSeedHash(10), CommitteeTestSeed(10));
  EXPECT_EQ(cache.GetConsensusSeedHash(10), CommitteeTestSeed(10));
  // Two requests for round 3 plus a single one for round 10; the second call for 10 is answered
  // from the cache.
  EXPECT_EQ(world.seedCalls, 3);
  for (RoundNum r = 20; r < 30; ++r) (void)cache.GetConsensusSeedHash(r);
  // Eleven keepable seeds were asked for, round 10 and 20..29, but only three stay.
  EXPECT_EQ(cache.SeedCacheLen(), 3u);
  cache.ClearWorldCache();
  // Clearing the world cache leaves the seeds in place, unlike Reset, which empties them as well.
  EXPECT_EQ(cache.SeedCacheLen(), 3u);
}

TEST_F(CommitteeWeights, MemberListOfTheRoundThatHoldsThePivot) {
  const std::vector<uint32_t> table = cmtTableOf(rows.size(), 10);
  // Bottom round of 100 is 94: a pivot drawn at 97 (and not at 98..100)
  // finds the draw of 97.
  std::map<Address, RoundNum> firstFrom100;
  // Walks down from 100 and relies on emplace keeping the first entry, so each account is paired
  // with the latest round that drew it. That is where the cache's own walk has to stop.
  for (RoundNum r = 100; r >= 94; --r)
    for (const auto& [a, w] : cmtExpectedDraw(r, table, rows)) firstFrom100.emplace(a, r);
  for (const auto& [pivot, r] : firstFrom100) {
    CommitteeList got = cache.GetNewCommitteeListFor(ledger, pivot, 100, true);
    ASSERT_TRUE(got.err.ok());
    EXPECT_EQ(got.round, r);
    std::vector<Address> want;
    for (const auto& [a, w] : cmtExpectedDraw(r, table, rows)) want.push_back(a);
    EXPECT_EQ(got.members, want);
    EXPECT_TRUE(std::is_sorted(got.members.begin(), got.members.end()));
  }
  // A pivot in no draw: the round asked and the bottom draw's members.
  CommitteeList none = cache.GetNewCommitteeListFor(ledger, Addr(250), 100, true);
  // The two fields differ in origin here: the round is the one asked for, while the members come
  // from the draw of round 94.
  EXPECT_EQ(none.round, 100u);
  std::vector<Address> bottom;
  for (const auto& [a, w] : cmtExpectedDraw(94, table, rows)) bottom.push_back(a);
  EXPECT_EQ(none.members, bottom);
  // The walk never goes below round 2.
  CommitteeList early = cache.GetNewCommitteeListFor(ledger, Addr(250), 4, true);
  std::vector<Address> two;
  for (const auto& [a, w] : cmtExpectedDraw(2, table, rows)) two.push_back(a);
  // Round 4 has committee rounds 4, 3, 2 and 1, but the members returned are those of round 2,
  // where the walk ends.
  EXPECT_EQ(early.members, two);
  EXPECT_EQ(cache.GetCommitteeBottomRound(ledger, 100), 94u);
  // The bottom round itself can be 1: round 3 has the rounds 3, 2 and 1.
  EXPECT_EQ(cache.GetCommitteeBottomRound(ledger, 3), 1u);
}

TEST_F(CommitteeWeights, SplitPendingPivotKeepsOnlyItsOwnSide) {
  const std::vector<uint32_t> table = cmtTableOf(rows.size(), 10);
  // Find a draw with at least 3 distinct members.
  RoundNum r = 100;
  CommitteeMap d = cmtExpectedDraw(r, table, rows);
  while (d.size() < 4) d = cmtExpectedDraw(--r, table, rows);
  // A draw makes 4 picks, so the loop above ends on one with four different members: a pivot and
  // three others, enough to give each state below to one of them.
  std::vector<Address> members;
  for (const auto& [a, w] : d) members.push_back(a);
  const Address pivot = members[0];
  const ledger::account::OnOffState others[] = {ledger::account::AF_splitting1, ledger::account::AF_on,
                                                ledger::account::AF_splitting0};
  for (size_t i = 1; i < members.size(); ++i) ledger.alive[members[i]] = others[(i - 1) % 3];
  for (ledger::account::OnOffState pivotState :
       {ledger::account::AF_splitting0, ledger::account::AF_splitting1, ledger::account::AF_on}) {
    // Only the pivot's flag changes between calls on the same cache, so the flags must be read on
    // each call and not be stored with the draw.
    ledger.alive[pivot] = pivotState;
    CommitteeList got = cache.GetNewCommitteeListFor(ledger, pivot, r, true);
    ASSERT_EQ(got.round, r);
    std::vector<Address> want;
    for (const Address& a : members) {
      const ledger::account::OnOffState s = ledger.alive.at(a);
      // Only the opposite half is removed. A pivot in splitting0 loses the member in splitting1,
      // one in splitting1 loses the member in splitting0, and one that is on keeps all four.
      if (pivotState == ledger::account::AF_splitting0 && s == ledger::account::AF_splitting1) continue;
      if (pivotState == ledger::account::AF_splitting1 && s == ledger::account::AF_splitting0) continue;
      want.push_back(a);
    }
    EXPECT_EQ(got.members, want) << int(pivotState);
  }
  // Members in states 0, 2, 4 and 6 stay beside a pivot in state 4; a
  // member without a record stays too.
  ledger.alive.clear();
  ledger.alive[pivot] = ledger::account::AF_splitting0;
  const ledger::account::OnOffState kept[] = {ledger::account::AF_off, ledger::account::AF_immigrating,
                                              ledger::account::AF_splitting0, ledger::account::AF_on};
  for (size_t i = 1; i < members.size(); ++i)
    if (i - 1 < 4) ledger.alive[members[i]] = kept[i - 1];
  EXPECT_EQ(cache.GetNewCommitteeListFor(ledger, pivot, r, true).members, members);
}

// The world is still empty when the cache is initialised. The tests add shards afterwards, and the
// cache sees them through the pointer.
class WorldCommittee : public ::testing::Test {
 protected:
  void SetUp() override { cache.Init(&world); }
  FakeCommitteeWorld world;
  CommonCache cache;
};

TEST_F(WorldCommittee, VoteShardSkipsShardsTooYoungToVote) {
  EXPECT_EQ(cache.GetWRSVoteShard(50), -1);  // no shard at all
  world.AddShard(0, CommitteeAddrs(1, 8));
  EXPECT_EQ(cache.GetWRSVoteShard(2), 0);
  world.shards[0]->baseInfo.Round = 9;
  // For a lone shard two rounds of age are enough: base round 9 gives no shard at round 10 and
  // shard 0 at round 11.
  EXPECT_EQ(cache.GetWRSVoteShard(10), -1);  // counted before round 9: none
  EXPECT_EQ(cache.GetWRSVoteShard(11), 0);
  world.shards[0]->baseInfo.Round = 0;
  for (int i = 0; i < 3; ++i) world.AddShard(5, CommitteeAddrs(1, 8));
  std::set<ShardNum> seen;
  for (RoundNum R = 20; R < 400; ++R) {
    world.shards[3]->baseInfo.Round = R - 2;  // shard 3 two rounds old
    const ShardNum s = cache.GetWRSVoteShard(R);
    ASSERT_GE(s, 0);
    // Shard 3 is moved along with R so that it stays two rounds old, and beside older shards it
    // must not be chosen.
    ASSERT_LE(s, 2) << R;
    seen.insert(s);
    CommonCache other;
    other.Init(&world);
    // A cache with no history must agree, so the choice may depend only on the round and the
    // world, not on earlier calls.
    ASSERT_EQ(other.GetWRSVoteShard(R), s);  // every node gets the same
  }
  EXPECT_EQ(seen.size(), 3u);
  world.shards[3]->baseInfo.Round = 5;
  seen.clear();
  for (RoundNum R = 20; R < 400; ++R) seen.insert(cache.GetWRSVoteShard(R));
  // With a fixed base round of 5, shard 3 is old enough from round 20 on and takes its share of
  // the draws.
  EXPECT_EQ(seen.size(), 4u);
}

TEST_F(WorldCommittee, VoteShardFollowsTheSeededDraw) {
  for (int i = 0; i < 3; ++i) world.AddShard(0, CommitteeAddrs(1, 8));
  for (RoundNum R : {10u, 77u, 1234u}) {
    const Digest seed = CommitteeTestSeed(R);
    const uint8_t rb[4] = {static_cast<uint8_t>(R >> 24), static_cast<uint8_t>(R >> 16),
                           static_cast<uint8_t>(R >> 8), static_cast<uint8_t>(R)};
    // The round follows the seed as four bytes, highest first. Another byte order would give a
    // different digest and so a different shard.
    const Digest h = types::GetSumDigest({types::ByteView(seed), types::ByteView(rb, 4)});
    uint8_t f[8] = {};
    // Folds 32 bytes into 8 by XOR: f[0] becomes h[0] ^ h[8] ^ h[16] ^ h[24].
    for (size_t i = 0; i < 32; ++i) f[i % 8] ^= h[i];
    int64_t s = 0;
    // Reads the 8 bytes lowest first, so f = {1, 2, 0, ...} gives 1 + 2 * 256 = 513. The shift is
    // done unsigned because the value may have its top bit set.
    for (int i = 7; i >= 0; --i) s = static_cast<int64_t>((static_cast<uint64_t>(s) << 8) | f[i]);
    EXPECT_EQ(getRandFromDigest(h), s);
    util::alfg::LaggedFibonacci g(s);
    // Shifting the 63-bit number by 31 leaves its upper 32 bits. The remainder is taken unsigned,
    // so the result is always 0, 1 or 2.
    EXPECT_EQ(cache.GetWRSVoteShard(R), static_cast<ShardNum>(static_cast<uint32_t>(g.Int63() >> 31) % 3u));
  }
}

TEST_F(WorldCommittee, TotalWeightCountsTheWorldCommitteeRounds) {
  world.AddShard(0, CommitteeAddrs(1, 8));
  // Round 3 has only rounds 3, 2 and 1 behind it: 3 x 40 = 120. From round 7 on the window is full
  // and the total stays at 280.
  EXPECT_EQ(cache.GetTotalWorldCommitteeWeight(3), 120);
  EXPECT_EQ(cache.GetTotalWorldCommitteeWeight(7), 280);
  EXPECT_EQ(cache.GetTotalWorldCommitteeWeight(700), 280);
  world.wrsFirstRound = 698;
  // World round states now begin at 698, so only 698, 699 and 700 count.
  EXPECT_EQ(cache.GetTotalWorldCommitteeWeight(700), 120);
}

TEST_F(WorldCommittee, WorldWeightSumsTheVoteShardDrawsAndIsMemoised) {
  // The two shards share no address, so a weight can come only from rounds in which the account's
  // own shard was the vote shard.
  const std::vector<Address> a = CommitteeAddrs(1, 20), b = CommitteeAddrs(21, 40);
  world.AddShard(0, a);
  world.AddShard(0, b);
  const RoundNum R = 300;
  std::map<Address, int64_t> want;
  for (RoundNum r = R - 6; r <= R; ++r) {
    const ShardNum s = cache.GetWRSVoteShard(r);
    for (const auto& [addr, w] : cmtExpectedDraw(r, cmtTableOf(20, 10), s == 0 ? a : b)) want[addr] += w;
  }
  int64_t total = 0;
  for (const auto& [addr, w] : want) {
    EXPECT_EQ(cache.GetWorldCommitteeWeightFor(addr, R, true), w);
    EXPECT_TRUE(cache.IsWorldCommittee(addr, R));
    total += w;
  }
  EXPECT_EQ(total, cache.GetTotalWorldCommitteeWeight(R));
  EXPECT_FALSE(cache.IsWorldCommittee(Addr(99), R));
  // The memo answers without drawing again.
  const int before = world.seedCalls;
  EXPECT_EQ(cache.GetWorldCommitteeWeightFor(want.begin()->first, R, true), want.begin()->second);
  EXPECT_EQ(world.seedCalls, before);

  // Shard weights through the world view agree with the draws.
  auto m = cache.GetShardCommitteeWeightMap(0, R, true);
  ASSERT_TRUE(m.ok());
  // A shard's own committee draws from that shard in each of the seven rounds, so it reaches the
  // full 280. The world committee splits the same rounds between the shards.
  EXPECT_EQ(cmtSum(*m), 280);
  auto bad = cache.GetShardCommitteeWeightFor(5, a[0], R, true);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().code(), util::cerrors::E_InvalidShard);
  EXPECT_FALSE(cache.GetShardCommitteeWeightFor(-1, a[0], R, true).ok());
}

TEST_F(WorldCommittee, WorldMemberListStopsAtTheDrawHoldingThePivot) {
  const std::vector<Address> a = CommitteeAddrs(1, 20), b = CommitteeAddrs(21, 40);
  world.AddShard(0, a);
  world.AddShard(0, b);
  const RoundNum R = 300;
  for (RoundNum r = R; r >= R - 6; --r) {
    const ShardNum s = cache.GetWRSVoteShard(r);
    const CommitteeMap d = cmtExpectedDraw(r, cmtTableOf(20, 10), s == 0 ? a : b);
    const Address pivot = d.begin()->first;
    CommitteeList got = cache.GetNewWorldCommitteeListFor(pivot, R, true);
    ASSERT_TRUE(got.err.ok());
    // The walk starts at R, so a later draw holding the same pivot is found first. At r = R this
    // cannot happen, so at least one draw is compared.
    if (got.round != r) continue;  // the pivot is also in a later draw
    EXPECT_EQ(got.shard, s);
    std::vector<Address> want;
    for (const auto& [addr, w] : d) want.push_back(addr);
    EXPECT_EQ(got.members, want);
  }
  CommitteeList none = cache.GetNewWorldCommitteeListFor(Addr(200), R, true);
  EXPECT_EQ(none.round, R);
  // For an unknown pivot the round is the one asked for, but the shard is that of the oldest draw
  // in the window.
  EXPECT_EQ(none.shard, cache.GetWRSVoteShard(R - 6));
}

TEST_F(WorldCommittee, ShardWithoutPivotStateHasNoWeight) {
  auto& si = world.AddShard(0, CommitteeAddrs(1, 8));
  si.pivotStates.clear();
  auto w = cache.GetShardCommitteeWeightFor(0, Addr(1), 100, true);
  ASSERT_FALSE(w.ok());
  EXPECT_EQ(w.error().code(), util::cerrors::E_NoPivotState);
  // The shard call reports the missing pivot state as an error, while the world weight returns a
  // plain number and leaves such rounds out of the sum.
  EXPECT_EQ(cache.GetWorldCommitteeWeightFor(Addr(1), 100, true), 0);  // counted as 0
}

}  // namespace
}  // namespace qc::node::commonproc
