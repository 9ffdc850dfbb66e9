// The incentive curve, the base transaction fee and the shard's total
// incentive of an epoch.
//
// New coins enter the chain only as incentives. The supply starts at
// GENESIS_BALANCE and approaches MAX_SUPPLY along
//   ratio(t) = (P(2280 + t) - P(2280)) / (P(20530) - P(2280)),
//   P(x) = (1 + 1/x)^x,
// for timepoints t = 0 .. 18250 (50 years of daily epochs). Every epoch
// releases the curve's step at the timepoint read off the supply actually
// reached. The ratios are cut to 10^-9 before they touch amounts, and the
// amounts are exact (Currency); the doubles are consensus values, so the
// order of operations is fixed and the power function is the C library's
// pow (see docs/conventions.md).
//
// The base fee doubles per fee level of the world: FEE_TX_INIT * 2^level.
//
// Pure functions apart from the world-view reads; any thread for the pure
// ones, the node's processing thread for the others.
#pragma once

#include <cstdint>

#include "ledger/world/worldview.h"
#include "types/core/currency.h"
#include "types/core/round.h"

namespace qc::ledger::world {

inline constexpr uint32_t IncentiveCurveOffset = 2280;
inline constexpr uint32_t lastTimepoint = 18250;
inline constexpr int64_t truncDecimal = 1000000000;
inline constexpr int64_t CUT_MIN_TPS_FOR_INCENTIVE = 30;
inline constexpr int64_t CUT_MAX_TPS_FOR_INCENTIVE = 125;
inline constexpr int64_t FeeIncreaseRatioNum = 200;
inline constexpr int64_t FeeIncreaseRatioDen = 100;

// (1 + 1/2280)^2280 and (1 + 1/20530)^20530, computed once at start.
double startCoefficient();
double endCoefficient();

double getRatio(uint32_t t);
// The curve's step at t (zero for t = 0).
types::Currency getIncentive(uint32_t t);
// What the curve has still to release after t.
types::Currency getRemainingIncentive(uint32_t t);
// One more than the first timepoint whose remaining incentive is at most
// `remaining`: 1 at or above INIT_REMAINING_INCENTIVE, 18251 at or below 0.
uint32_t getTimepoint(const types::Currency& remaining);
// The incentive of the epoch for the supply reached (zero from timepoint
// 18250 on).
types::Currency CalculateIncentiveToBeDistributed(const types::Currency& totalSupply);

types::Currency calculateBaseFeeFrom(uint8_t feeLevel);
// The base fee of a transaction of the round: the fee level of the validated
// world round state at round - 1 (level 0 when there is none).
types::Currency GetPrevBaseFee(const IWorldView& world, types::RoundNum round);

// The shard's incentive for the epoch that ends at the pivot round, from
// the validated world round state at the pivot round, split evenly between
// the world's shards and (with TF_NOT_CUT_INCENTIVE_BY_TPS off) scaled by
// the transaction rate, clamped to 30..125 per second. Zero for pivot round
// 1, for no processed rounds, without a world round state (reported through
// the assertion function) and for a world view without shards (reported
// likewise, never divided by).
types::Currency calculateTotalIncentive(const IWorldView& world, int64_t tag, types::ShardNum shard,
                                        types::RoundNum pivotRound, types::TotalTxHeight processedTxCount,
                                        int64_t processedRounds);

}  // namespace qc::ledger::world
