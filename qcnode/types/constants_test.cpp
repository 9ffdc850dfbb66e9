/*
 * Pins the values of the schedule, amount and switch constants and the unpadded base32 codec, so
 * that a changed default shows up as a failing test.
 */
#include "types/constants.h"

#include <gtest/gtest.h>

#include "types/addresscodec.h"

namespace qc::types {
namespace {

TEST(Constants, EpochSchedule) {
  EXPECT_EQ(InitEpochCycleInRound, 5u);
  EXPECT_EQ(InitEpochRound, 30u);
  EXPECT_EQ(INIT_EPOCH_PIVOT_IN_ROUND, 2u);
  EXPECT_EQ(EpochCycleAt(30), 5u);
  EXPECT_EQ(EpochPivotAt(30), 2u);
  // Round 30 still has the initial cycle of 5; by round 35 the regular cycle of 720 applies.
  EXPECT_EQ(EpochCycleAt(35), 720u);
  EXPECT_EQ(EpochPivotAt(35), 360u);
  // These settings are process-wide, so the test puts back 5 and true before it ends; other tests
  // rely on the defaults.
  SetInitEpoch(2);
  EXPECT_EQ(InitEpochRound, 15u);
  EXPECT_EQ(EpochCycleAt(20), 720u);
  SetInitEpoch(5);
  EXPECT_EQ(InitEpochRound, 30u);
  ENABLE_INIT_EPOCH = false;
  EXPECT_EQ(EpochCycleAt(0), 720u);
  ENABLE_INIT_EPOCH = true;
}

TEST(Constants, AmountsAndDepths) {
  // The genesis balance and the remaining incentive must add up to the maximum supply exactly.
  EXPECT_TRUE(MAX_SUPPLY.Sub(GENESIS_BALANCE).Sub(INIT_REMAINING_INCENTIVE).Sign() == 0);
  EXPECT_EQ(FEE_TX_INIT.String(), "10000000000000");
  EXPECT_EQ(MinVmeLockAmount, Currency_1);
  EXPECT_EQ(Currency_1U.String(), "1000000000000000000");
  EXPECT_EQ(MinNodeStakeLimit, MakeCurrency(10000, CuUnit));
  EXPECT_EQ(MinNoactivityATUDepthForRetireAccount, 4368u);
  EXPECT_EQ(MinValidNewAccountATUDepth, 840u);
  EXPECT_EQ(MinValidNewSAATUDepth, 1u);
  EXPECT_EQ(MinValidNewContractATUDepth, 1u);
  EXPECT_EQ(ROUND_CYCLE.String(), "2m0s");
}

TEST(Switches, Defaults) {
  EXPECT_FALSE(TF_USE_MSG_TAG);
  EXPECT_FALSE(TF_DEBUG_BINARYWRITES);
  EXPECT_FALSE(TF_NORMALIZE_CURRENCY);
  EXPECT_FALSE(TF_DETERMINISTIC_RANDOM_FOR_TEST);
  EXPECT_TRUE(TF_USE_TCP_DOWNLOAD);
  EXPECT_TRUE(TF_USE_FASTTRACK);
  EXPECT_EQ(TF_MIN_APPROX_UNACT_BALANCE, 1000000u);
  EXPECT_EQ(TF_TNS_DIVIDER_COUNT_FOR_INTER_MSG, 16);
  EXPECT_EQ(TF_TEST_ACCOUNT_SYNC_LOG_START_ROUND, 16u);
}

TEST(Constants, PlainBase32) {
  // Four bytes are 32 bits, which need seven characters of 5 bits; the usual padding character is
  // left out.
  const uint8_t b[] = {'a', 'b', 'c', 'd'};
  EXPECT_EQ(EncodeBase32NoPad(b), "MFRGGZA");
  auto back = DecodeBase32NoPad("MFRGGZA");
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, Bytes(b, b + 4));
}

}  // namespace
}  // namespace qc::types
