/*
 * Tests the pivot round arithmetic and its error cases on a fake ledger, then the stake-weighted
 * sortition with a freshly generated key. The pivot tests fill the fake with normal or blank round
 * states and compare the returned round and error. The sortition test checks the coin conversion
 * first, because the proofs that follow depend on it.
 */
#include "node/commonproc/stakesortition.h"

#include <gtest/gtest.h>

#include "node/commonproc/committee_test.h"
#include "types/core/constants.h"

namespace qc::node::commonproc {
namespace {

using cmttest::FakeCommitteeLedger;

TEST(NextEpochPivotRound, CandidateAndTheLastNonBlankState) {
  FakeCommitteeLedger l;
  for (RoundNum r = 1; r <= 1000; ++r) l.AddRoundState(r, false);
  // Starts 0 and 1 skip the subtraction, and 4 lands exactly on 1. The pair 394 and 395 marks the
  // edge of the early epochs: 394 - 3 = 391, then 395 - 5 = 390.
  struct Case {
    RoundNum start;
    RoundNum want;
  } cases[] = {
      {0, 1}, {1, 1}, {4, 1}, {5, 2}, {100, 97}, {394, 391}, {395, 390}, {1000, 995},
  };
  for (const auto& c : cases) {
    const PivotRoundResult r = GetNextEpochPivotRound(l, c.start);
    EXPECT_TRUE(r.err.ok()) << c.start;
    EXPECT_EQ(r.round, c.want) << c.start;
  }
  // Blank states at 993..995 move the pivot back to 992.
  for (RoundNum r = 993; r <= 995; ++r) l.AddRoundState(r, true);
  EXPECT_EQ(GetNextEpochPivotRound(l, 1000).round, 992u);
}

TEST(NextEpochPivotRound, MissingStatesComeBackWithTheCandidate) {
  FakeCommitteeLedger empty;
  PivotRoundResult r = GetNextEpochPivotRound(empty, 1000);
  EXPECT_EQ(r.round, 995u);
  EXPECT_EQ(r.err.text(), "rs of pivot round does not exist");
  // A candidate of 1 needs no round state.
  EXPECT_TRUE(GetNextEpochPivotRound(empty, 3).err.ok());

  // Here states exist but are blank, so the first check passes and the validated lookup is the one
  // that fails.
  FakeCommitteeLedger blank;
  for (RoundNum r = 1; r <= 1000; ++r) blank.AddRoundState(r, true);
  r = GetNextEpochPivotRound(blank, 1000);
  EXPECT_EQ(r.round, 995u);
  EXPECT_EQ(r.err.text(), "validated rs of pivot round does not exist");
}

TEST(NextEpochPivotRound, WithoutTheShortFirstEpochsTheDistanceIsFive) {
  FakeCommitteeLedger l;
  for (RoundNum r = 1; r <= 100; ++r) l.AddRoundState(r, false);
  // The switch is a global shared with the other tests, so a destructor puts it back however this
  // test ends.
  struct Restore {
    ~Restore() { types::ENABLE_INIT_EPOCH = true; }
  } restore;
  types::ENABLE_INIT_EPOCH = false;
  EXPECT_EQ(GetNextEpochPivotRound(l, 100).round, 95u);
  types::ENABLE_INIT_EPOCH = true;
  EXPECT_EQ(GetNextEpochPivotRound(l, 100).round, 97u);
}

TEST(StakeSortition, CurrencyStakesAreCoinsAsDoubles) {
  EXPECT_EQ(CurrencyToCoins(types::MakeCurrency(3, types::CuUnit)), 3.0);
  EXPECT_EQ(CurrencyToCoins(types::Currency()), 0.0);
  types::Currency third;
  ASSERT_TRUE(third.SetString("333333333333333333").ok());  // 10^-18 units
  // An amount that is no whole number of coins must give exactly the double of the literal
  // division, so the comparison is exact rather than approximate.
  EXPECT_EQ(CurrencyToCoins(third), 333333333333333333.0 / 1e18);

  auto kp = types::GenerateValidationKey(nullptr);
  ASSERT_TRUE(kp.ok());
  const types::Bytes seed = {7, 7, 7};
  const types::Currency user = types::MakeCurrency(1, types::CuUnit);
  const types::Currency total = types::MakeCurrency(3, types::CuUnit);
  auto r = SortitionStakeWeightedValidator(kp->sk, kp->pk, seed, user, total, 5);
  ASSERT_TRUE(r.ok());
  // Total 3 below tau 5: the count is that of Binomial(5, 1/3).
  EXPECT_EQ(r->j, types::sortition::CountValidatorWeight(types::sortition::VrfFraction(r->vrfOutput), 5, 15, 5));
  EXPECT_TRUE(VerifySortitionStakeWeightedValidator(kp->pk, seed, user, total, 5, r->vrfOutput, r->proof, r->j));
  // The same proof with a count one higher must be refused, which shows that the claimed count is
  // checked as well as the proof.
  EXPECT_FALSE(
      VerifySortitionStakeWeightedValidator(kp->pk, seed, user, total, 5, r->vrfOutput, r->proof, r->j + 1));
  // A zero stake is not an error: it produces a proof that verifies, with a count of 0.
  auto zero = SortitionStakeWeightedValidator(kp->sk, kp->pk, seed, types::Currency(), total, 5);
  ASSERT_TRUE(zero.ok());
  EXPECT_EQ(zero->j, 0u);
  EXPECT_TRUE(VerifySortitionStakeWeightedValidator(kp->pk, seed, types::Currency(), total, 5, zero->vrfOutput,
                                                    zero->proof, 0));
}

}  // namespace
}  // namespace qc::node::commonproc
