/*
 * Checks the sync arithmetic, the split trigger and the integrity channel rules against fixed
 * numbers, many of them at the edge where a result changes. The tests share no state. The wsr
 * helpers build round states with just a few fields set, and a world state is tied to a
 * predecessor by hash only when one is passed in. Loops over tables stream the input, so a failure
 * names its case.
 */
#include "node/worldproc/worldsyncrules.h"

#include <gtest/gtest.h>

#include <map>

#include "ledger/world/worldshardinfo.h"
#include "node/worldproc/integritychannelrules.h"
#include "node/worldproc/splitshardrules.h"

namespace qc::node::worldproc {
namespace {

using types::Bytes;
constexpr int64_t wsrSec = 1'000'000'000LL;

TEST(WorldSyncRules, RoundClockFromAPeersRound) {
  const types::NetworkTime r0 = 1'000 * wsrSec;
  const types::NetworkTime start100 = r0 + 100 * 120 * wsrSec;
  struct tc {
    int64_t in;  // seconds after the start of round 100
    RoundNum round;
    int64_t startOffset;  // seconds after the start of round 100
  };
  // 250 s past the start of round 100 holds two whole rounds, so the answer is 102, starting at
  // 240 s. At exactly 120 s the round has not moved on, at 121 s it has. At -50 s the peer is
  // ahead of now and its round stands.
  const tc cases[] = {{250, 102, 240}, {240, 102, 240}, {120, 100, 0}, {121, 101, 120}, {0, 100, 0}, {-50, 100, 0}};
  for (const auto& c : cases) {
    auto got = calculateRoundClock(start100 + c.in * wsrSec, r0, 100);
    ASSERT_TRUE(got.ok()) << c.in;
    EXPECT_EQ(got->round, c.round) << c.in;
    EXPECT_EQ(got->roundStartTime, start100 + c.startOffset * wsrSec) << c.in;
  }
  // A peer's round far beyond any clock is refused, not wrapped.
  EXPECT_FALSE(calculateRoundClock(0, r0, 0xFFFFFFFFu).ok());
  // Round 0 passes the multiplication and the addition, so here it is the subtraction of start
  // from now that overflows.
  EXPECT_FALSE(calculateRoundClock(INT64_MAX, INT64_MIN + 1, 0).ok());
}

TEST(WorldSyncRules, JumpCandidates) {
  // 10 yields nothing because the loop needs strictly more than 10, while 11 yields 10. The
  // largest round makes the power of ten grow past 32 bits, which must not wrap.
  const std::map<RoundNum, std::vector<RoundNum>> cases = {
      {1234, {1230, 1201, 1002}},
      {10, {}},
      {11, {10}},
      {101, {100}},
      {4294967295u, {4294967290u, 4294967201u, 4294967002u, 4294960003u, 4294900004u, 4294000005u, 4290000006u,
                     4200000007u, 4000000008u}},
  };
  for (const auto& [t, want] : cases) EXPECT_EQ(wrsChainJumpCandidates(t), want) << t;
}

TEST(WorldSyncRules, ChainListStart) {
  auto none = [](RoundNum) -> std::optional<RoundNum> { return std::nullopt; };
  EXPECT_EQ(wrsChainListStart(100, 130, false, none), 116u);
  // A lacking request keeps its own start, however long the span.
  EXPECT_EQ(wrsChainListStart(100, 130, true, none), 100u);
  EXPECT_EQ(wrsChainListStart(0, 10, false, none), 0u);
  // 125 is already above 130 - 14 = 116, so the larger value wins.
  EXPECT_EQ(wrsChainListStart(125, 130, false, none), 125u);
  // The state at 116 follows 100 directly: nothing to bridge.
  auto direct = [](RoundNum r) -> std::optional<RoundNum> { return r == 116 ? std::optional<RoundNum>(100) : std::nullopt; };
  EXPECT_EQ(wrsChainListStart(100, 130, false, direct), 100u);
}

ledger::roundstate::RoundState wsrRS(RoundNum next) {
  ledger::roundstate::RoundState rs;
  rs.Core.NextRound = next;
  return rs;
}

TEST(WorldSyncRules, ShardAnswerTrim) {
  ledger::world::ShardRSSyncInfo info;
  // The last state's next round, 50, is the first limit: record 51 goes and 40 moves to the front.
  // Its EndRound of 60 then limits the pivot states, so 61 goes and 60 stays.
  info.RoundStates = {wsrRS(48), wsrRS(50)};
  info.Incentives.resize(3);
  info.Incentives[0].Round = 51;
  info.Incentives[1].Round = 40;
  info.Incentives[1].EndRound = 60;
  info.Incentives[2].Round = 20;
  info.PivotStates.resize(3);
  info.PivotStates[0].round = 61;
  info.PivotStates[1].round = 60;
  info.PivotStates[2].round = 30;
  trimShardRSSyncInfo(info);
  ASSERT_EQ(info.Incentives.size(), 2u);
  EXPECT_EQ(info.Incentives[0].Round, 40u);
  ASSERT_EQ(info.PivotStates.size(), 2u);
  EXPECT_EQ(info.PivotStates[0].round, 60u);

  // Every incentive record newer than the states: no pivot state stays.
  ledger::world::ShardRSSyncInfo late;
  late.RoundStates = {wsrRS(5)};
  late.Incentives.resize(1);
  late.Incentives[0].Round = 9;
  late.PivotStates.resize(1);
  trimShardRSSyncInfo(late);
  EXPECT_TRUE(late.Incentives.empty());
  EXPECT_TRUE(late.PivotStates.empty());

  ledger::world::ShardRSSyncInfo bare;
  // Without a round state there is no limit to compare with, so both lists must end up empty.
  bare.Incentives.resize(1);
  bare.PivotStates.resize(2);
  trimShardRSSyncInfo(bare);
  EXPECT_TRUE(bare.Incentives.empty());
  EXPECT_TRUE(bare.PivotStates.empty());
}

TEST(WorldSyncRules, ShardChainDepthAndBottom) {
  // Five states suffice here only because the oldest is round 1. Five ending at 20 do not, and
  // seven do whatever their oldest round is.
  EXPECT_TRUE(isShardChainDeepEnough({5, 4, 3, 2, 1}));
  EXPECT_FALSE(isShardChainDeepEnough({24, 23, 22, 21, 20}));
  EXPECT_TRUE(isShardChainDeepEnough({26, 25, 24, 23, 22, 21, 20}));
  EXPECT_FALSE(isShardChainDeepEnough({}));

  // 50 - 3 = 47 is set against the 9th newest round: 41 is smaller and wins, while against 48 the
  // 47 wins.
  EXPECT_EQ(shardSyncBottomRound(50, uint16_t{3}, 41), 41u);
  EXPECT_EQ(shardSyncBottomRound(50, uint16_t{3}, 48), 47u);
  // A difference larger than the round does not wrap to a huge bottom.
  EXPECT_EQ(shardSyncBottomRound(1, uint16_t{5}, 40), 0u);
  EXPECT_EQ(shardSyncBottomRound(50, std::nullopt, 40), 0u);
}

TEST(WorldSyncRules, NoticeResendStart) {
  EXPECT_EQ(resendNoticeFirstRound(22, 2), 21);
  // With d = -1 the sum is 22 + 1 + 1 = 24, a start above the state's own next round.
  EXPECT_EQ(resendNoticeFirstRound(22, -1), 24);
  // Small next rounds do not wrap.
  EXPECT_EQ(resendNoticeFirstRound(1, 5), 0);
  EXPECT_EQ(resendNoticeFirstRound(0, 0), 1);
}

// With a null link PrevLink keeps its default, which gives the tests a state that does not follow
// p.
ledger::world::WorldRoundStatePtr wsrWRS(RoundNum next, RoundNum prev, int64_t total,
                                         ledger::world::WorldRoundStatePtr link) {
  auto w = std::make_shared<ledger::world::WorldRoundState>();
  w->Core.Height = next;
  w->Core.NextRound = next;
  w->Core.PrevNextRound = prev;
  w->Core.TotalTxCount = total;
  w->Core.RootHash.fill(1);
  w->Core.RoundDiffs = ledger::difflist::DiffList({0, 0});
  if (link) w->Core.PrevLink = ledger::world::CalculateWRSLinkHash(link);
  return w;
}

TEST(SplitShardRules, TriggerBudget) {
  auto p = wsrWRS(10, 9, 1'000'000, nullptr);
  struct tc {
    int64_t total;
    std::optional<types::ShardNum> goal;
  };
  // p stands at 1'000'000 and ten rounds back. Adding exactly the budget of 300'000 sets no goal,
  // one more sets goal 3, and a shrinking count is reported as -100'000 without a goal.
  const tc cases[] = {{1'300'000, std::nullopt}, {1'300'001, 3}, {900'000, std::nullopt}};
  for (const auto& c : cases) {
    auto w = wsrWRS(20, 10, c.total, p);
    const splitTrigger t = decideSplitTrigger(*w, p, 2);
    EXPECT_TRUE(t.added.ok);
    EXPECT_EQ(t.added.added, c.total - 1'000'000);
    EXPECT_EQ(t.budget, 300'000);
    EXPECT_EQ(t.goal, c.goal) << c.total;
  }
  // Not linked to p: nothing.
  auto other = wsrWRS(20, 10, 5'000'000, nullptr);
  EXPECT_FALSE(decideSplitTrigger(*other, p, 2).added.ok);
  EXPECT_FALSE(decideSplitTrigger(*other, p, 2).goal);
  // A state that does not move forward triggers nothing.
  auto back = wsrWRS(10, 10, 5'000'000, p);
  EXPECT_FALSE(decideSplitTrigger(*back, p, 2).goal);
  // Without a predecessor the whole count is known, but no rate.
  auto first = wsrWRS(5, 0, 5'000'000, nullptr);
  const splitTrigger f = decideSplitTrigger(*first, nullptr, 1);
  EXPECT_TRUE(f.added.ok);
  EXPECT_EQ(f.added.added, 5'000'000);
  EXPECT_FALSE(f.goal);
}

TEST(SplitShardRules, ParentShards) {
  // The pairs agree with clearing the highest set bit of the shard number: 6 (binary 110) gives 2
  // (binary 10), and 8 gives 0.
  const std::pair<types::ShardNum, types::ShardNum> cases[] = {{3, 1}, {4, 0}, {1, 0}, {0, 0}, {6, 2}, {8, 0}};
  for (const auto& [shard, parent] : cases) EXPECT_EQ(ledger::world::GetParentShardOf(shard), parent) << shard;
}

TEST(IntegrityChannelRules, CountsAndProofs) {
  // The second number must be more than half of the first: 5 of 10 is a violation, 6 of 10 is not.
  // 0 of 0 counts as violated too.
  EXPECT_TRUE(integrityCountViolated(10, 5));
  EXPECT_FALSE(integrityCountViolated(10, 6));
  EXPECT_TRUE(integrityCountViolated(0, 0));
  EXPECT_FALSE(integrityCountViolated(1, 1));

  auto env = makeIntegrityChannelEnvProof(0x01020304);
  // The number is written with its highest byte first.
  EXPECT_EQ(env, (Bytes{1, 2, 3, 4}));
  EXPECT_EQ(*decodeIntegrityChannelEnvProof(env), 0x01020304u);
  EXPECT_FALSE(decodeIntegrityChannelEnvProof(Bytes{1, 2, 3}).ok());

  types::Address a{};
  a.fill(9);
  auto mp = encodeIntegrityChannelMemberProof(a);
  EXPECT_EQ(mp.size(), 24u);
  EXPECT_EQ(*decodeIntegrityChannelMemberProof(mp), a);
  // One byte short of the 24 must give an error, not a partly filled address.
  mp.pop_back();
  EXPECT_FALSE(decodeIntegrityChannelMemberProof(mp).ok());
}

ledger::world::WorldRoundState wsrLagWRS(RoundNum next, std::vector<uint16_t> diffs) {
  ledger::world::WorldRoundState w;
  w.Core.NextRound = next;
  w.Core.RoundDiffs = ledger::difflist::DiffList(std::move(diffs));
  return w;
}

TEST(IntegrityChannelRules, ShardLag) {
  // Shard 1 is 3 rounds behind. That is a violation as one lagging shard of four but not as one of
  // eight; a second lagging shard among the eight tips it again. Shard 0, not behind itself, gets
  // SmallLag.
  const auto four = wsrLagWRS(100, {0, 3, 0, 0});
  EXPECT_EQ(judgeShardLag(1, 100, 4, &four), shardLagVerdict::Violated);
  EXPECT_EQ(judgeShardLag(0, 100, 4, &four), shardLagVerdict::SmallLag);
  const auto eight = wsrLagWRS(100, {0, 3, 0, 0, 0, 0, 0, 0});
  EXPECT_EQ(judgeShardLag(1, 100, 8, &eight), shardLagVerdict::NotViolated);
  const auto eightTwo = wsrLagWRS(100, {0, 3, 0, 4, 0, 0, 0, 0});
  EXPECT_EQ(judgeShardLag(1, 100, 8, &eightTwo), shardLagVerdict::Violated);
  // The world round states themselves lag.
  const auto old = wsrLagWRS(97, {0, 0});
  // The diffs are zero, but the state is at 97 while the judged round is 100, so the lag of 3
  // comes from the state alone.
  EXPECT_EQ(judgeShardLag(0, 100, 2, &old), shardLagVerdict::Violated);
  EXPECT_EQ(judgeShardLag(0, 100, 2, nullptr), shardLagVerdict::NoWRS);
  // Round 1 is never judged; round 2 with a world state of round 0 is.
  const auto zero = wsrLagWRS(0, {0, 0});
  EXPECT_EQ(judgeShardLag(0, 1, 2, &zero), shardLagVerdict::NotJudged);
  EXPECT_EQ(judgeShardLag(0, 2, 2, &zero), shardLagVerdict::SmallLag);
  EXPECT_EQ(judgeShardLag(0, 3, 2, &zero), shardLagVerdict::Violated);
  EXPECT_EQ(judgeShardLag(0, 100, 1, &four), shardLagVerdict::NotJudged);
  // A shard the world state does not list is not counted as lagging.
  EXPECT_EQ(judgeShardLag(5, 100, 6, &four), shardLagVerdict::SmallLag);
}

}  // namespace
}  // namespace qc::node::worldproc
