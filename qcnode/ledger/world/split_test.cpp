/*
 * Tests the shard split from its parts up to the whole plan: group order, reliable hosts, the
 * dividing plane, collecting groups from the accounts, and the conditions for a plan. The small
 * tests build groups directly; the larger ones open accounts in a test shard, give nodes their
 * vote credit in a fake pivot state and run ShardSplitter on both. Several tests lower the global
 * minimum of nodes per shard for their own scope, as the group counts here are chosen to fit that
 * value. Determinism is checked too: equal input must give equal planes and sides, and a plan must
 * be reproducible from its plane and trial.
 */
#include "ledger/world/splitdata.h"

#include <gtest/gtest.h>

#include <cmath>

#include "ledger/world/split_test.h"

namespace qc::ledger::world {

using testing::Addr;
using types::Address;

namespace {

using namespace testing;

// Changes the global minimum for one scope. The destructor restores it even when a failed ASSERT
// leaves the test early, so later tests see the old value.
struct MinNodesGuard {
  explicit MinNodesGuard(int64_t v) : old(MIN_NODES_PER_SHARD) { MIN_NODES_PER_SHARD = v; }
  ~MinNodesGuard() { MIN_NODES_PER_SHARD = old; }
  int64_t old;
};

AccountGroup splitGroup(const Address& r, int64_t stake, uint32_t vc) {
  return AccountGroup{r, types::CurrencyFromI64(stake), vc, {}};
}

TEST(SplitGroups, OrderAndReliableHosts) {
  AccountGroups g{splitGroup(Addr(3), 5, 1), splitGroup(Addr(1), 5, 1), splitGroup(Addr(2), 5, 9),
                  splitGroup(Addr(4), 7, 0)};
  SortAccountGroups(g);
  std::vector<Address> order;
  for (const AccountGroup& x : g) order.push_back(x.Representative);
  // Addr(4) leads with stake 7. The others tie at 5, where credit 9 puts Addr(2) first and the
  // lower address puts Addr(1) before Addr(3).
  EXPECT_EQ(order, (std::vector<Address>{Addr(4), Addr(2), Addr(1), Addr(3)})) << "stake, then vote credit, then bytes";

  Address bit2 = Addr(40), noBit2 = Addr(41);
  bit2[0] = 0x04;
  // 0xFB has every bit set except bit 2, so a test of any other bit would send this host to the
  // new shard.
  noBit2[0] = 0xFB;
  AccountGroups in{splitGroup(Addr(9), 1, 1), splitGroup(bit2, 1, 1), splitGroup(noBit2, 1, 1)};
  auto reliable = [&](const Address& a) { return a == bit2 || a == noBit2; };
  ReliableSplit r = splitReliableGroups(in, 4, reliable);
  ASSERT_EQ(r.newShard.size(), 1u);
  EXPECT_EQ(r.newShard[0].Representative, bit2) << "mask 4: bit 2 of byte 0";
  ASSERT_EQ(r.parent.size(), 1u);
  EXPECT_EQ(r.parent[0].Representative, noBit2);
  ASSERT_EQ(r.rest.size(), 1u);
  // A mask of 0x100 looks at byte 1.
  Address b1 = Addr(42);
  b1[0] = 0;
  b1[1] = 0x01;
  EXPECT_TRUE(ReliableHostGoesToNewShard(b1, 0x100));
  // A zero mask has no bit to look at, and the host stays in the parent shard.
  EXPECT_FALSE(ReliableHostGoesToNewShard(b1, 0));
}

TEST(SplitGroups, SphericalDivisionRefusesEmptyDivisors) {
  // With a minimum of 1, two groups are enough to get past the node count check, so the later
  // checks are the ones that answer.
  MinNodesGuard mg(1);
  // No stake at all: the stake centre would be 0/0.
  AccountGroups noStake{splitGroup(SplitRepr(1), 0, 3), splitGroup(SplitRepr(2), 0, 4)};
  SphericalSplit s = splitAccountGroupsBySphericalDistribution(noStake, {}, {}, nullptr, 1);
  ASSERT_TRUE(s.err);
  EXPECT_EQ(s.err.text(), "stake split failure");
  AccountGroups noCredit{splitGroup(SplitRepr(1), 5, 0), splitGroup(SplitRepr(2), 6, 0)};
  s = splitAccountGroupsBySphericalDistribution(noCredit, {}, {}, nullptr, 1);
  ASSERT_TRUE(s.err);
  EXPECT_EQ(s.err.text(), "voteCredit split failure");
  // Every group already placed: nothing to average over for the plain centre.
  s = splitAccountGroupsBySphericalDistribution({}, {splitGroup(SplitRepr(1), 5, 1)}, {splitGroup(SplitRepr(2), 5, 1)},
                                                nullptr, 1);
  ASSERT_TRUE(s.err);
  EXPECT_FALSE(s.plane.has_value()) << "no NaN plane comes back";
  // With a plane given, placed groups alone pass.
  const Point4 pl{0, 0, 1, 0};
  s = splitAccountGroupsBySphericalDistribution({}, {splitGroup(SplitRepr(1), 5, 1)}, {splitGroup(SplitRepr(2), 5, 1)},
                                                &pl, 1);
  EXPECT_FALSE(s.err) << s.err.text();
}

TEST(SplitGroups, PlaneIsFiniteAndRoundedTo14Places) {
  MinNodesGuard mg(1);
  AccountGroups u;
  for (int i = 0; i < 12; ++i) u.push_back(splitGroup(SplitRepr(i), 100 + i * 17, static_cast<uint32_t>(1 + i % 5)));
  SphericalSplit s = splitAccountGroupsBySphericalDistribution(u, {}, {}, nullptr, 1);
  ASSERT_TRUE(s.plane.has_value());
  for (double c : {s.plane->x, s.plane->y, s.plane->z, s.plane->w}) {
    EXPECT_TRUE(std::isfinite(c));
    // Cutting the low bits again changes nothing, which shows that the plane was already cut when
    // it came back.
    EXPECT_EQ(c, util::bigmath::float64CutOffLowBits(c));
  }
  EXPECT_EQ(s.parent.size() + s.newShard.size(), u.size());
  // The given plane reproduces the same sides.
  SphericalSplit again = splitAccountGroupsBySphericalDistribution(u, {}, {}, &*s.plane, 1);
  EXPECT_EQ(again.parent, s.parent);
  EXPECT_EQ(again.newShard, s.newShard);
}

TEST(SplitCollect, GroupsExcludedGroupsAndStationaryAccounts) {
  SplitShardEnv e;
  const Address r1 = SplitRepr(1), d1 = SplitRepr(2), obs = Addr(60, 6), syn = Addr(61, 1);
  const Address ex = SplitRepr(3), exDel = SplitRepr(4);
  e.Open(r1, r1, 100);
  e.Open(d1, r1, 40);
  e.Open(obs, r1, 1000);  // an observer names no representative: no group
  e.Open(syn, r1, 7);
  e.Open(ex, ex, 500);
  e.Open(exDel, ex, 60);
  e.pivot.Node(r1, 9, 100);
  e.pivot.Node(ex, 4, 500);
  ShardSplitter sp(e.env.accounts.get(), &e.ledger);
  // Round 10 lies well after the opening at round 3, so all the accounts exist. The node ex is
  // excluded and takes its delegator exDel along.
  CollectedGroups c = sp.CollectAccountGroup(10, {ex}, &e.pivot);
  ASSERT_FALSE(c.err) << c.err.text();
  EXPECT_EQ(c.stationary, std::vector<Address>{syn});
  ASSERT_EQ(c.groups.size(), 1u);
  const AccountGroup& g = c.groups[0];
  EXPECT_EQ(g.Representative, r1);
  // The credit comes from the pivot state, but the stake is the sum of balances, 100 + 40; the
  // pivot's own figure of 100 is not used.
  EXPECT_EQ(g.VoteCredit, 9u);
  EXPECT_EQ(g.TotalStake, types::CurrencyFromI64(140));
  EXPECT_TRUE(g.HasAccount(d1));
  EXPECT_FALSE(g.HasAccount(obs));
  EXPECT_FALSE(g.HasAccount(syn));
  ASSERT_EQ(c.excluded.size(), 1u);
  const AccountGroup& x = c.excluded[0];
  EXPECT_EQ(x.Representative, ex);
  EXPECT_TRUE(x.HasAccount(exDel));
  EXPECT_EQ(std::count(x.Delegatees.begin(), x.Delegatees.end(), ex), 1) << "an excluded node lists itself";
  // Members of an excluded group are listed without adding their stake or credit.
  EXPECT_EQ(x.TotalStake.Sign(), 0);
  EXPECT_EQ(x.VoteCredit, 0u);

  // With nothing excluded, ex forms an ordinary group beside r1, and a missing pivot state is
  // accepted.
  EXPECT_EQ(sp.CollectAccountGroup(10, {}, nullptr).groups.size(), 2u);
}

// A shard of n nodes, each with one delegator; node i has credit i % 4 + 1
// (or only node 0 a credit when oneCredit).
void buildSplitShard(SplitShardEnv& e, int n, bool oneCredit) {
  for (int i = 0; i < n; ++i) {
    const Address r = SplitRepr(i);
    e.Open(r, r, 1000 + 37 * i);
    // SplitRepr repeats only after 256 numbers, so for n up to 56 the delegators at i + 200 differ
    // from every node; byte 4 marks them further.
    Address d = SplitRepr(i + 200);
    d[4] = 0xEE;
    e.Open(d, r, 10 + i);
    e.pivot.Node(r, oneCredit ? (i == 0 ? 5 : 0) : static_cast<uint32_t>(i % 4 + 1), 1000 + 37 * i);
  }
}

TEST(SplitPlanMaking, ConditionsForASplit) {
  // With a minimum of 4 per shard, at least eight groups are needed.
  MinNodesGuard mg(4);
  {
    SplitShardEnv e;
    buildSplitShard(e, 7, false);
    ShardSplitter sp(e.env.accounts.get(), &e.ledger);
    EXPECT_FALSE(sp.makeSplitPlan(10, {}, &e.pivot, types::CurrencyFromI64(100), nullptr, 0).plan)
        << "seven groups are fewer than twice the minimum";
  }
  {
    SplitShardEnv e;
    buildSplitShard(e, 8, true);
    ShardSplitter sp(e.env.accounts.get(), &e.ledger);
    // The total pivot stake is still zero here, which makes the goal zero, so the stake condition
    // passes and the credit condition is the one that refuses.
    EXPECT_FALSE(sp.makeSplitPlan(10, {}, &e.pivot, types::CurrencyFromI64(100), nullptr, 0).plan)
        << "one group with vote credit";
  }
  // The stake goal: one shard, total 1000: expected = 1000 / 2 * 2 = 1000;
  // a pivot stake of 800 is exactly 80 %.
  SplitShardEnv e;
  buildSplitShard(e, 40, false);
  e.ledger.totalPivotStake = types::CurrencyFromI64(1000);
  ShardSplitter sp(e.env.accounts.get(), &e.ledger);
  // 799 * 5 = 3995 is below 1000 * 4 = 4000, while 800 * 5 = 4000 is not.
  EXPECT_FALSE(sp.makeSplitPlan(10, {}, &e.pivot, types::CurrencyFromI64(799), nullptr, 0).plan);
  MadeSplitPlan m = sp.makeSplitPlan(10, {}, &e.pivot, types::CurrencyFromI64(800), nullptr, 0);
  ASSERT_TRUE(m.plan);
  EXPECT_EQ(m.plan->pivotRound, 10u);
  EXPECT_GE(m.trial, 1);
  EXPECT_LE(m.trial, 3);
  EXPECT_GE(static_cast<int64_t>(m.oldGroups.size()), MIN_NODES_PER_SHARD);
  EXPECT_GE(static_cast<int64_t>(m.newGroups.size()), MIN_NODES_PER_SHARD);
  EXPECT_EQ(m.oldGroups.size() + m.newGroups.size(), 40u);
  {
    types::TF_NO_CONDITION_FOR_SPLIT_SHARD = true;
    // The result is kept in a variable so that the global switch is off again before anything is
    // checked.
    const bool planned = sp.makeSplitPlan(10, {}, &e.pivot, types::CurrencyFromI64(1), nullptr, 0).plan != nullptr;
    types::TF_NO_CONDITION_FOR_SPLIT_SHARD = false;
    EXPECT_TRUE(planned) << "the switch drops the stake condition";
  }

  // Reproducing the plan from its plane: trial 0 and the same plane and sides.
  MadeSplitPlan r = sp.makeSplitPlan(10, {}, &e.pivot, types::CurrencyFromI64(800), &m.plane, m.trial);
  ASSERT_TRUE(r.plan);
  EXPECT_EQ(r.trial, 0);
  EXPECT_TRUE(r.plane.Equal(m.plane));
  EXPECT_EQ(r.oldGroups, m.oldGroups);
  EXPECT_EQ(r.newGroups, m.newGroups);
  EXPECT_TRUE(SplitPlanEqual(r.plan.get(), m.plan.get()));
}

TEST(SplitPlanMaking, TwoLedgersAgreeBitForBit) {
  MinNodesGuard mg(4);
  SplitShardEnv a, b;
  buildSplitShard(a, 30, false);
  buildSplitShard(b, 30, false);
  a.ledger.reliable = b.ledger.reliable = {SplitRepr(3), SplitRepr(8)};
  // Three shards make the new one number 3 with parent 1. The mask 1 ^ 3 = 2 is therefore bit 1 of
  // the first address byte.
  a.ledger.shards = b.ledger.shards = std::vector<SplitWorldShard>(3);  // new shard 3, parent 1
  ShardSplitter sa(a.env.accounts.get(), &a.ledger), sb(b.env.accounts.get(), &b.ledger);
  const std::vector<Address> exclude{SplitRepr(5)};
  // The total pivot stake is zero, so a pivot stake of 1 meets the goal.
  MadeSplitPlan ma = sa.makeSplitPlan(10, exclude, &a.pivot, types::CurrencyFromI64(1), nullptr, 0);
  MadeSplitPlan mb = sb.makeSplitPlan(10, exclude, &b.pivot, types::CurrencyFromI64(1), nullptr, 0);
  ASSERT_TRUE(ma.plan);
  ASSERT_TRUE(mb.plan);
  EXPECT_TRUE(ma.plane.Equal(mb.plane));
  EXPECT_EQ(ma.trial, mb.trial);
  EXPECT_EQ(ma.oldGroups, mb.oldGroups);
  EXPECT_EQ(ma.newGroups, mb.newGroups);
  // Excluded groups stay in the parent shard; reliable hosts go by bit 1.
  bool excludedOld = false;
  for (const AccountGroup& g : ma.oldGroups) excludedOld |= g.Representative == SplitRepr(5);
  EXPECT_TRUE(excludedOld);
  for (int i : {3, 8}) {
    const Address r = SplitRepr(i);
    bool inNew = false;
    for (const AccountGroup& g : ma.newGroups) inNew |= g.Representative == r;
    EXPECT_EQ(inNew, ReliableHostGoesToNewShard(r, 1 ^ 3)) << i;
  }
}

TEST(SplitPlanMaking, PositionTableAndEvictedStake) {
  SplitShardEnv e;
  ShardSplitter sp(e.env.accounts.get(), &e.ledger);
  // The last shard is the new one: 3 of four, with parent 1, and 5 of six, with parent 1 again.
  // Other shards get -1.
  struct Case {
    size_t shards;
    ShardNum shard;
    int pos;
  } cases[] = {{4, 3, 1}, {4, 1, 0}, {4, 2, -1}, {6, 5, 1}, {6, 1, 0}, {6, 4, -1}};
  for (const Case& c : cases) {
    e.ledger.shards = std::vector<SplitWorldShard>(c.shards);
    e.ledger.shard = c.shard;
    EXPECT_EQ(sp.GetShardSplittingPosition(), c.pos) << c.shards << " " << c.shard;
  }
  EXPECT_EQ(GetParentShardOf(0), 0);
  EXPECT_EQ(GetParentShardOf(1), 0);
  EXPECT_EQ(GetParentShardOf(5), 1);
  // The parent is the number without its highest set bit: 5 is binary 101 and gives 1, 8 is 1000
  // and gives 0.
  EXPECT_EQ(GetParentShardOf(8), 0);

  e.pivot.Node(Addr(1), 1, 30);
  e.pivot.Node(Addr(2), 1, 12);
  // Addr(9) has no pivot entry and adds nothing: 30 + 12 = 42.
  EXPECT_EQ(getEvictedStakeFromPivotState({Addr(1), Addr(9), Addr(2)}, e.pivot), types::CurrencyFromI64(42));

  AccountGroups leave{AccountGroup{Addr(1), {}, 0, {Addr(5)}}};
  // The filter returns true for accounts to keep. It drops the group's representative, its
  // delegatee and the evicted address alike.
  auto keep = MakeSplitShardTableFilter(leave, {Addr(7)});
  EXPECT_FALSE(keep(Addr(1)));
  EXPECT_FALSE(keep(Addr(5)));
  EXPECT_FALSE(keep(Addr(7)));
  EXPECT_TRUE(keep(Addr(2)));
}

}  // namespace
}  // namespace qc::ledger::world
