/*
 * Checks the incentive curve, the base fee and the shard's total incentive against fixed amounts.
 * The curve tests go from the ratio to the step, the remainder, the timepoint and the supply, and
 * reuse the same figures: 2464995 coins for step 1 and 2462830 for step 2. The fee and total tests
 * read a fake world view whose round states are added by hand. The total tests also depend on a
 * global switch, which their fixture saves and puts back.
 */
#include "ledger/world/incentiveformula.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "ledger/world/worldview_test.h"
#include "types/core/constants.h"
#include "types/core/switches.h"
#include "util/assert/assert.h"

namespace qc::ledger::world {

using types::Currency;

namespace {

using types::CuMicro;
using types::Currency;
using types::CuUnit;
using types::MakeCurrency;

Currency coinsOf(int64_t n) { return MakeCurrency(n, CuUnit); }

TEST(IncentiveCurve, CoefficientsAndEnds) {
  // Doubles near 2.7 lie about 4.4e-16 apart, so the tolerance allows a difference of at most two
  // neighbouring values.
  EXPECT_NEAR(startCoefficient(), 2.7176859535889277, 1e-15);
  EXPECT_NEAR(endCoefficient(), 2.7182156287401167, 1e-15);
  // Both ends compare exactly: at t = 0 the numerator takes P(2280) from itself, and at t = 18250
  // it equals the denominator, since 2280 + 18250 = 20530.
  EXPECT_EQ(getRatio(0), 0.0);
  EXPECT_EQ(getRatio(lastTimepoint), 1.0);
  // The curve rises over the whole range.
  for (uint32_t t : {1u, 100u, 5000u, 18249u}) EXPECT_LT(getRatio(t - 1), getRatio(t)) << t;
}

TEST(IncentiveCurve, Vectors) {
  struct Case {
    uint32_t t;
    int64_t incentiveCoins;
  };
  const std::vector<Case> cases = {{0, 0}, {1, 2464995}, {2, 2462830}};
  for (const Case& c : cases) EXPECT_EQ(getIncentive(c.t).Cmp(coinsOf(c.incentiveCoins)), 0) << c.t;
  EXPECT_EQ(getRemainingIncentive(0).Cmp(types::INIT_REMAINING_INCENTIVE), 0);
  // The 5000000000 coins at the start less the first step of 2464995.
  EXPECT_EQ(getRemainingIncentive(1).Cmp(coinsOf(4997535005)), 0);
  EXPECT_EQ(getRemainingIncentive(lastTimepoint).Sign(), 0);
}

TEST(IncentiveCurve, Timepoint) {
  struct Case {
    Currency remaining;
    uint32_t t;
  };
  // One unit under 4997535005 rules out timepoint 1, so timepoint 2 is the first that fits and the
  // answer is 3.
  const std::vector<Case> cases = {
      {types::INIT_REMAINING_INCENTIVE, 1},
      {types::MAX_SUPPLY, 1},
      {coinsOf(4997535005), 2},
      // Just above the remaining amount after 1: still the second step.
      {coinsOf(4997535005).Add(types::CurrencyFromI64(1)), 2},
      {coinsOf(4997535005).Sub(types::CurrencyFromI64(1)), 3},
      {Currency(), lastTimepoint + 1},
      {coinsOf(-5), lastTimepoint + 1},
      // Only the curve's end leaves nothing: one smallest unit is past the last step.
      {types::CurrencyFromI64(1), lastTimepoint + 1},
  };
  for (const Case& c : cases) EXPECT_EQ(getTimepoint(c.remaining), c.t) << c.remaining.String();
  // Every timepoint's own remaining amount maps to the timepoint after it.
  for (uint32_t t : {3u, 77u, 1000u, 9999u, 18000u}) EXPECT_EQ(getTimepoint(getRemainingIncentive(t)), t + 1) << t;
}

TEST(IncentiveCurve, DistributedBySupply) {
  EXPECT_EQ(CalculateIncentiveToBeDistributed(types::GENESIS_BALANCE).Cmp(coinsOf(2464995)), 0);
  // With the first step paid out the supply reads as timepoint 2, so the epoch gets the second
  // step.
  EXPECT_EQ(CalculateIncentiveToBeDistributed(types::GENESIS_BALANCE.Add(coinsOf(2464995))).Cmp(coinsOf(2462830)), 0);
  EXPECT_EQ(CalculateIncentiveToBeDistributed(types::MAX_SUPPLY).Sign(), 0);
  EXPECT_EQ(CalculateIncentiveToBeDistributed(types::MAX_SUPPLY.Add(coinsOf(1))).Sign(), 0);
  // One smallest unit short of the maximum: timepoint 18250, whose step is never paid.
  EXPECT_EQ(CalculateIncentiveToBeDistributed(types::MAX_SUPPLY.Sub(types::CurrencyFromI64(1))).Sign(), 0);
}

TEST(BaseFee, DoublesPerLevel) {
  struct Case {
    uint8_t level;
    int64_t microCoins;
  };
  const std::vector<Case> cases = {{0, 10}, {1, 20}, {3, 80}, {10, 10240}};
  for (const Case& c : cases) EXPECT_EQ(calculateBaseFeeFrom(c.level).Cmp(MakeCurrency(c.microCoins, CuMicro)), 0);

  testing::FakeWorldView world;
  EXPECT_EQ(GetPrevBaseFee(world, 50).Cmp(MakeCurrency(10, CuMicro)), 0);
  world.Add(40, 30)->FeeLevel = 3;
  world.Add(60, 40)->FeeLevel = 5;
  // Round 50 looks at round 49 and finds the state of round 40. Round 61 looks at round 60 and
  // finds the state of that very round: 10 * 2^5 = 320.
  EXPECT_EQ(GetPrevBaseFee(world, 50).Cmp(MakeCurrency(80, CuMicro)), 0);
  EXPECT_EQ(GetPrevBaseFee(world, 61).Cmp(MakeCurrency(320, CuMicro)), 0);
}

// Provides one world round state, at round 100 with the genesis supply, so the uncut incentive is
// the first step of 2464995 coins.
class TotalIncentiveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The switch is global; without the restore in TearDown, a test that turns it off would change
    // the tests after it.
    saved = types::TF_NOT_CUT_INCENTIVE_BY_TPS;
    auto w = world.Add(100, 99);
    w->TotalSupply = types::GENESIS_BALANCE;
  }
  void TearDown() override { types::TF_NOT_CUT_INCENTIVE_BY_TPS = saved; }
  Currency total(int64_t count, int64_t rounds, types::RoundNum pivot = 100) {
    return calculateTotalIncentive(world, 3, 0, pivot, count, rounds);
  }
  testing::FakeWorldView world;
  bool saved = true;
};

TEST_F(TotalIncentiveTest, SplitByShardsAndRate) {
  const Currency full = coinsOf(2464995);
  world.shards = 1;
  EXPECT_EQ(total(600000, 100).Cmp(full), 0);
  world.shards = 5;
  EXPECT_EQ(total(600000, 100).Cmp(full.DivI64(5)), 0);

  types::TF_NOT_CUT_INCENTIVE_BY_TPS = false;
  world.shards = 1;
  struct Case {
    int64_t count;
    int64_t rate;  // after clamping
  };
  // 600000 transactions in 100 rounds are 6000 a round, so a rate of 50 a second means 120 seconds
  // a round. By that measure 120000 gives 10, raised to 30; 4800000 gives 400, lowered to 125;
  // 1500000 gives exactly 125.
  const std::vector<Case> cases = {{600000, 50}, {120000, 30}, {4800000, 125}, {1500000, 125}};
  for (const Case& c : cases) EXPECT_EQ(total(c.count, 100).Cmp(full.MulI64(c.rate).DivI64(125)), 0) << c.count;
}

TEST_F(TotalIncentiveTest, UnactivatedBalanceCountsAsSupply) {
  world.states[100]->TotalSupply = types::GENESIS_BALANCE;
  // This field is a plain number of coins, while the supply is a Currency. Together they make the
  // supply after step 1, hence the second step. The full step for a single transaction needs the
  // switch to be on, or the rate would cut it to 30/125.
  world.states[100]->TotalUnactivatedBalance = 2464995;
  EXPECT_EQ(total(1, 1).Cmp(coinsOf(2462830)), 0);
}

TEST_F(TotalIncentiveTest, ZeroCases) {
  EXPECT_EQ(total(600000, 100, 1).Sign(), 0);   // pivot round 1
  EXPECT_EQ(total(600000, 0).Sign(), 0);        // no processed rounds
  EXPECT_EQ(total(600000, -3).Sign(), 0);       // a base after the pivot
  EXPECT_EQ(total(600000, 100, 50).Sign(), 0);  // no world round state
  world.shards = 0;                             // never divided by
  EXPECT_EQ(total(600000, 100).Sign(), 0);
}

}  // namespace
}  // namespace qc::ledger::world
