/*
 * Pins the derived constants to worked numbers, then round-trips four bytes through unpadded
 * Base32. The epoch test rewrites shared globals and puts them back, because other tests in the
 * same process read them.
 */
#include "types/core/constants.h"

#include <gtest/gtest.h>

#include "types/core/addresscodec.h"

namespace qc::types {
namespace {

TEST(Constants, EpochSchedule) {
  EXPECT_EQ(InitEpochCycleInRound, 5u);
  EXPECT_EQ(InitEpochRound, 30u);
  EXPECT_EQ(INIT_EPOCH_PIVOT_IN_ROUND, 2u);
  // The boundary is inclusive: round 30 still starts a short epoch of 5 rounds, round 35 a full
  // one.
  EXPECT_EQ(EpochCycleAt(30), 5u);
  EXPECT_EQ(EpochPivotAt(30), 2u);
  EXPECT_EQ(EpochCycleAt(35), 720u);
  EXPECT_EQ(EpochPivotAt(35), 360u);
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
  // 12 G supply, 7 G at genesis: 5 G left for incentives.
  EXPECT_EQ(INIT_REMAINING_INCENTIVE, MakeCurrency(5, CuGiga));
  EXPECT_EQ(MAX_SUPPLY, MakeCurrency(12, CuGiga));
  EXPECT_EQ(FEE_TX_INIT.String(), "10000000000000");
  EXPECT_EQ(MinVmeLockAmount, Currency_1);
  EXPECT_EQ(Currency_1U.String(), "1000000000000000000");
  EXPECT_EQ(MinNodeStakeLimit, MakeCurrency(10000, CuUnit));
  // 15724800 s / 3600 s = 4368 hours.
  EXPECT_EQ(MinNoactivityATUDepthForRetireAccount, 4368u);
  EXPECT_EQ(MinValidNewAccountATUDepth, 840u);
  EXPECT_EQ(MinValidNewSAATUDepth, 1u);
  EXPECT_EQ(MinValidNewContractATUDepth, 1u);
  EXPECT_EQ(ROUND_CYCLE.String(), "2m0s");
}

TEST(Constants, PlainBase32) {
  const uint8_t b[] = {'a', 'b', 'c', 'd'};
  // 32 bits fill six 5-bit symbols and two bits of a seventh; no '=' follows.
  EXPECT_EQ(EncodeBase32NoPad(b), "MFRGGZA");
  auto back = DecodeBase32NoPad("MFRGGZA");
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, Bytes(b, b + 4));
}

}  // namespace
}  // namespace qc::types
