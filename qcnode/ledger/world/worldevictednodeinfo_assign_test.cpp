/*
 * Checks the two planners on small made-up worlds, without any world records or storage. Each test
 * builds shards with stakes and lags, lists a few hosts and compares the plan, either by candidate
 * position or rearranged into digest order. The digest text in a test must match the planner's own
 * text exactly, or the expected sequence is compared in the wrong order.
 */
#include "ledger/world/worldevictednodeinfo_assign.h"

#include <gtest/gtest.h>

#include <map>

namespace qc::ledger::world {

using roundstate::IncentiveInfo;
using types::Currency;
using types::RoundNum;

namespace {

Currency asgUnits(int64_t n) { return types::MakeCurrency(n, types::CuUnit); }

// Holds the incentive records next to the shard inputs, at equal indices. The object must outlive
// the inputs it hands out, since they point into incs.
struct AssignWorld {
  RoundNum round = 100;
  std::vector<IncentiveInfo> incs;
  std::vector<AssignShardInput> shards;
  // A shard with the given stakes whose check round is round - lag.
  void add(int64_t stake, int64_t evicted = 0, RoundNum lag = 0) {
    IncentiveInfo inc;
    inc.PivotStake = asgUnits(stake);
    inc.EvictedStake = asgUnits(evicted);
    incs.push_back(inc);
    shards.push_back({static_cast<ShardNum>(shards.size()), round - lag, nullptr, 0});
  }
  // Sets the pointers only now, because push_back in add may move the elements of incs. A test can
  // also change incs after add and before the plan runs.
  std::vector<AssignShardInput> inputs() {
    std::vector<AssignShardInput> out = shards;
    for (size_t i = 0; i < out.size(); ++i) out[i].incentive = &incs[i];
    return out;
  }
};

// Hosts differ in their first byte only, counting from 1, so that each has its own digest.
std::vector<AssignCandidate> asgHosts(int n, ShardNum from) {
  std::vector<AssignCandidate> out;
  for (int i = 0; i < n; ++i) {
    AssignCandidate c;
    c.host[0] = static_cast<uint8_t>(i + 1);
    c.evictedShard = from;
    out.push_back(c);
  }
  return out;
}

// Shards in the digest order of the hosts.
std::vector<ShardNum> asgInOrder(const AssignPlan& plan, const std::vector<size_t>& order) {
  std::vector<ShardNum> out;
  for (size_t k : order) out.push_back(plan.shardOf[k]);
  return out;
}

// The weights are 0.75 for shard 1 and 0.25 for shard 0, and each host costs 0.25. The turns go 1,
// 0, 1; then shard 0 is used up and shard 1 takes the last host.
TEST(EvictedNodeAssignment, WeakerShardReceivesMoreHosts) {
  AssignWorld w;
  w.add(3);
  w.add(1);
  w.add(50, 0, 2);  // no consensus for two rounds: excluded
  const auto hosts = asgHosts(4, 2);
  AssignPlan plan = planEvictedNodeAssignment(1, w.round, w.inputs(), hosts, std::nullopt);
  // The total is 4 and not 54, as the excluded shard adds nothing to the net total.
  const auto order = orderCandidatesByDigest(hosts, "round:100,totalStake:4");
  EXPECT_EQ(asgInOrder(plan, order), (std::vector<ShardNum>{1, 0, 1, 1}));
}

// Only shard 0 is eligible. Its weight of 10^18 pays for three hosts at 333333333333333333 each,
// and the host it listed itself is taken on the second visit.
TEST(EvictedNodeAssignment, OneShardTakesEveryHostAlsoItsOwn) {
  AssignWorld w;
  w.add(5);
  w.add(5, 0, 3);
  auto hosts = asgHosts(3, 1);
  hosts[1].evictedShard = 0;
  AssignPlan plan = planEvictedNodeAssignment(1, w.round, w.inputs(), hosts, std::nullopt);
  EXPECT_EQ(plan.shardOf, (std::vector<ShardNum>{0, 0, 0}));
}

// Equal stakes give both shards 0.5. As split parent, shard 0 rises to 2.0, which sorts it first,
// and it is exempt from the pass-over.
TEST(EvictedNodeAssignment, SplitParentWeighsFourTimesAndTakesItsOwnHosts) {
  AssignWorld w;
  w.add(1);
  w.add(1);
  const auto hosts = asgHosts(1, 0);
  // Without a split the host evicted by shard 0 goes to shard 1 ...
  EXPECT_EQ(planEvictedNodeAssignment(1, w.round, w.inputs(), hosts, std::nullopt).shardOf, (std::vector<ShardNum>{1}));
  // ... as split parent shard 0 comes first and takes it back at once.
  EXPECT_EQ(planEvictedNodeAssignment(1, w.round, w.inputs(), hosts, ShardNum{0}).shardOf, (std::vector<ShardNum>{0}));
}

// The cases sit on both sides of each limit at round 100. With both shards in, the weights tie and
// shard 0 comes first but passes its own host on to shard 1; with shard 1 out, shard 0 takes the
// host back.
TEST(EvictedNodeAssignment, SurveyExclusions) {
  struct Case {
    const char* name;
    bool split;
    RoundNum newEpochRound;
    RoundNum lag;
    bool eligible;
  } cases[] = {
      {"split in two rounds", true, 102, 0, false}, {"split in three rounds", true, 103, 0, true},
      {"split two rounds ago", true, 98, 0, false}, {"no consensus for two rounds", false, 0, 2, false},
      {"consensus a round ago", false, 0, 1, true},
  };
  for (const Case& c : cases) {
    AssignWorld w;
    w.add(1);
    w.add(1, 0, c.lag);
    w.incs[1].SplitShard = c.split;
    w.incs[1].NewEpochRound = c.newEpochRound;
    // A host listed by shard 0 lands in shard 1 only when shard 1 takes part.
    AssignPlan plan = planEvictedNodeAssignment(1, w.round, w.inputs(), asgHosts(1, 0), std::nullopt);
    EXPECT_EQ(plan.shardOf[0], c.eligible ? 1 : 0) << c.name;
  }
}

// The net totals are 0 in the second case and 1 - 2 = -1 in the third, so no weights are formed.
// The last case has nets of 100 and -99 with a total of 1, where a share exceeds int64_t; there
// only the range of the shard numbers is checked.
TEST(EvictedNodeAssignment, HostsStayHomeWithoutWeights) {
  struct Case {
    const char* name;
    std::vector<std::pair<int64_t, int64_t>> stakes;  // stake, evicted
    RoundNum lag;
    bool home;  // every host stays where it was listed
  } cases[] = {
      {"no eligible shard", {{3, 0}, {1, 0}}, 5, true},
      {"zero net stake", {{0, 0}, {4, 4}}, 0, true},
      {"negative net stake", {{1, 0}, {1, 3}}, 0, true},
      {"weights beyond 64 bits", {{100, 0}, {0, 99}}, 0, false},
  };
  for (const Case& c : cases) {
    AssignWorld w;
    for (auto [stake, evicted] : c.stakes) w.add(stake, evicted, c.lag);
    auto hosts = asgHosts(6, 0);
    // Listing the hosts alternately by shard 1 and shard 0 makes a plan that sends them all to one
    // shard fail.
    for (size_t k = 0; k < hosts.size(); k += 2) hosts[k].evictedShard = 1;
    AssignPlan plan = planEvictedNodeAssignment(1, w.round, w.inputs(), hosts, std::nullopt);
    ASSERT_EQ(plan.shardOf.size(), hosts.size()) << c.name;
    for (size_t k = 0; k < hosts.size(); ++k) {
      EXPECT_GE(plan.shardOf[k], 0) << c.name;
      EXPECT_LT(plan.shardOf[k], 2) << c.name;
      if (c.home) {
        EXPECT_EQ(plan.shardOf[k], hosts[k].evictedShard) << c.name;
      }
    }
  }
}

// Both planners return an empty shardOf when a single shard lacks its record. The last check shows
// that an empty candidate list ends the same way.
TEST(EvictedNodeAssignment, ShardWithoutIncentiveStopsTheCall) {
  AssignWorld w;
  w.add(3);
  auto shards = w.inputs();
  shards.push_back({1, w.round, nullptr, 0});
  EXPECT_TRUE(planEvictedNodeAssignment(1, w.round, shards, asgHosts(2, 0), std::nullopt).shardOf.empty());
  EXPECT_TRUE(planBecomeHostAssignment(1, w.round, shards, asgHosts(2, 0)).shardOf.empty());
  EXPECT_TRUE(planEvictedNodeAssignment(1, w.round, w.inputs(), {}, std::nullopt).shardOf.empty());
}

TEST(BecomeHostAssignment, StrongShardsShareTheHosts) {
  struct Case {
    std::vector<int64_t> stakes;
    std::vector<ShardNum> inOrder;
  } cases[] = {
      {{20, 50, 30}, {1, 2, 1, 2}},  // average 30: shards of 50 and 30
      {{5, 90, 5}, {1, 0, 1, 0}},    // only 90 passes; the next largest joins it
      {{40, 40, 40}, {0, 1, 2, 0}},
  };
  for (const Case& c : cases) {
    AssignWorld w;
    for (int64_t s : c.stakes) w.add(s);
    // Shard 7 does not exist here, so no host is passed over and the plain rotation shows.
    const auto hosts = asgHosts(4, 7);
    AssignPlan plan = planBecomeHostAssignment(1, w.round, w.inputs(), hosts);
    EXPECT_EQ(asgInOrder(plan, orderCandidatesByDigest(hosts, "round:100")), c.inOrder) << c.stakes[0];
  }
}

// The average is 100 * 9 / 10 / 3 = 30, with the lagging shard counted in, so shards 0 and 1 are
// strong and shard 0 passes its own host on. In the second world no shard is eligible and the
// hosts stay in shard 1.
TEST(BecomeHostAssignment, OwnShardIsSkippedOnce) {
  AssignWorld w;
  w.add(50);
  w.add(30);
  w.add(20, 0, 4);
  const auto hosts = asgHosts(1, 0);
  EXPECT_EQ(planBecomeHostAssignment(1, w.round, w.inputs(), hosts).shardOf, (std::vector<ShardNum>{1}));
  AssignWorld none;
  none.add(5, 0, 3);
  none.add(5, 0, 3);
  auto home = asgHosts(2, 1);
  EXPECT_EQ(planBecomeHostAssignment(1, none.round, none.inputs(), home).shardOf, (std::vector<ShardNum>{1, 1}));
}

}  // namespace
}  // namespace qc::ledger::world
