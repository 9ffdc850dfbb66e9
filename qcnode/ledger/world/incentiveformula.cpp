/*
 * Works out how much new money a shard may hand out and what the base fee is. The supply already
 * issued is turned into a timepoint on a flattening curve, the curve's rise over one timepoint
 * gives the total incentive, and that is split evenly among the shards and scaled by the shard's
 * throughput. Floating point is used only for the curve; its results are rounded to integers
 * before they touch an amount. The base fee is separate and depends only on a fee level.
 */
#include "ledger/world/incentiveformula.h"

#include <cmath>

#include "types/core/constants.h"
#include "types/core/switches.h"
#include "util/assert/assert.h"
#include "util/clog/clog.h"

namespace qc::ledger::world {

namespace {

// (1 + 1/x)^x through the C library's pow at run time: the operands pass a
// volatile so the compiler cannot fold the call with its own (differently
// rounded) arithmetic.
double incentiveCurvePower(double x) {
  volatile double base = 1.0 + 1.0 / x;
  volatile double exponent = x;
  return std::pow(base, exponent);
}

// A double rounded half away from zero, as a 64-bit integer.
int64_t incentiveRoundToI64(double v) { return static_cast<int64_t>(std::round(v)); }

// k is a fraction in units of 1/truncDecimal. Multiplying before dividing keeps the precision that
// dividing first would lose.
types::Currency incentiveShareOfRemaining(int64_t k) {
  return types::INIT_REMAINING_INCENTIVE.MulI64(k).DivI64(truncDecimal);
}

}  // namespace

// Computed once, on the first call, and kept, as getRatio needs it each time.
double startCoefficient() {
  static const double v = incentiveCurvePower(static_cast<double>(IncentiveCurveOffset));
  return v;
}

double endCoefficient() {
  static const double v = incentiveCurvePower(static_cast<double>(IncentiveCurveOffset + lastTimepoint));
  return v;
}

// The share of the incentive released by timepoint t, from 0 at t = 0 to 1 at lastTimepoint. The
// curve rises ever more slowly, so early timepoints release more than late ones.
double getRatio(uint32_t t) {
  const double x = static_cast<double>(IncentiveCurveOffset) + static_cast<double>(t);
  return (incentiveCurvePower(x) - startCoefficient()) / (endCoefficient() - startCoefficient());
}

types::Currency getIncentive(uint32_t t) {
  // Nothing is released at timepoint 0, and the unsigned t - 1 below would wrap around.
  if (t == 0) return types::Currency();
  const int64_t k = incentiveRoundToI64((getRatio(t) - getRatio(t - 1)) * static_cast<double>(truncDecimal));
  return incentiveShareOfRemaining(k);
}

// What is left after timepoint t: the whole initial amount at 0 and nothing at lastTimepoint. It
// rounds the running ratio, while getIncentive rounds single steps, so summed steps may differ
// slightly from it.
types::Currency getRemainingIncentive(uint32_t t) {
  const int64_t k = incentiveRoundToI64(getRatio(t) * static_cast<double>(truncDecimal));
  return types::INIT_REMAINING_INCENTIVE.Sub(incentiveShareOfRemaining(k));
}

// Binary search over amounts that fall as the timepoint grows; the result lies between 1 and
// lastTimepoint + 1. An exact match with timepoint 5 gives 6, while an amount strictly between
// those of 5 and 6 gives 7.
uint32_t getTimepoint(const types::Currency& remaining) {
  if (remaining.Cmp(types::INIT_REMAINING_INCENTIVE) >= 0) return 1;
  if (remaining.Sign() <= 0) return lastTimepoint + 1;
  uint32_t left = 0;
  uint32_t right = lastTimepoint;
  while (right >= left) {
    const uint32_t mid = left + (right - left) / 2;
    const int c = getRemainingIncentive(mid).Cmp(remaining);
    if (c == 0) return mid + 1;
    if (c < 0) {
      // The indices are unsigned: mid - 1 would wrap to a huge value and the loop would go on.
      if (mid == 0) break;  // nothing lies below timepoint 0
      right = mid - 1;
    } else {
      left = mid + 1;
    }
  }
  return left + 1;
}

types::Currency CalculateIncentiveToBeDistributed(const types::Currency& totalSupply) {
  // A supply at or above the maximum leaves nothing or less, which maps to lastTimepoint + 1 and
  // so pays zero.
  const uint32_t t = getTimepoint(types::MAX_SUPPLY.Sub(totalSupply));
  if (t < lastTimepoint) return getIncentive(t);
  return types::Currency();
}

// Level 0 is the initial fee. The ratio is applied and divided out level by level, so a single
// power of it could round to a different fee.
types::Currency calculateBaseFeeFrom(uint8_t feeLevel) {
  types::Currency fee = types::FEE_TX_INIT;
  for (uint8_t i = 0; i < feeLevel; ++i) {
    fee.MulI64_Set(FeeIncreaseRatioNum);
    fee.DivI64_Set(FeeIncreaseRatioDen);
  }
  return fee;
}

types::Currency GetPrevBaseFee(const IWorldView& world, types::RoundNum round) {
  uint8_t level = 0;
  // Without a validated state for the round before, the level stays 0 and the initial fee applies.
  if (WRSCorePtr w = world.GetValidatedWorldRoundState(round - 1)) level = w->FeeLevel;
  return calculateBaseFeeFrom(level);
}

types::Currency calculateTotalIncentive(const IWorldView& world, int64_t tag, types::ShardNum shard,
                                        types::RoundNum pivotRound, types::TotalTxHeight processedTxCount,
                                        int64_t processedRounds) {
  // The check on processedRounds also keeps the divisor of the throughput below from being zero.
  if (pivotRound == 1 || processedRounds <= 0) return types::Currency();
  types::Currency totalSupply;
  types::Currency incentive;
  if (WRSCorePtr w = world.GetValidatedWorldRoundState(pivotRound)) {
    // The unactivated balance counts whole coins.
    const types::Currency unactivated =
        types::CurrencyFromU64(w->TotalUnactivatedBalance).MulI64(types::cuMaxInt64Divisor);
    // Balances not yet activated count as issued, which moves the timepoint forward.
    totalSupply = unactivated.Add(w->TotalSupply);
    incentive = CalculateIncentiveToBeDistributed(totalSupply);
  } else {
    util::assert::Should(false);
  }
  const int shardCount = world.ShardCount();
  if (shardCount <= 0) {
    util::assert::Should(false, "calculateTotalIncentive: no shards");
    return types::Currency();
  }
  const types::Currency shardIncentive = incentive.DivI64(shardCount);
  // Average transactions per second over the processed rounds, with the fraction dropped.
  int64_t tps = processedTxCount / (processedRounds * types::RoundCycleInSecond);
  types::Currency result = shardIncentive;
  if (!types::TF_NOT_CUT_INCENTIVE_BY_TPS) {
    // The clamp bounds the cut: an idle shard still gets the minimum rate's share of the maximum,
    // and a shard above the maximum gets its full part but no more.
    if (tps < CUT_MIN_TPS_FOR_INCENTIVE) tps = CUT_MIN_TPS_FOR_INCENTIVE;
    if (tps > CUT_MAX_TPS_FOR_INCENTIVE) tps = CUT_MAX_TPS_FOR_INCENTIVE;
    result = shardIncentive.MulI64(tps).DivI64(CUT_MAX_TPS_FOR_INCENTIVE);
  }
  util::clog::Printf(util::clog::CL_Consensus, 7, false,
                     "ChkSupply: N[](T:%2d,S:%d) calculateTotalIncentive: totalShard= %d, tps= %d, "
                     "TotalShardIncentive= %s, (shardIncentive= %s, totalIncentive= %s), totalSupply= %s @pvR(%d)\n",
                     tag, shard, shardCount, tps, result.String(), shardIncentive.String(), incentive.String(),
                     totalSupply.String(), pivotRound);
  return result;
}

}  // namespace qc::ledger::world
