// The chain's global parameters: round and epoch lengths, supply, fees,
// stakes, grants, pruning depths, account ages and committee sizes.
//
// Plain numbers are compile-time constants. The computed epoch values and
// INIT_EPOCH may be rewritten by the runner during start-up (SetInitEpoch),
// before other threads run; afterwards everything is only read. The amounts
// are built from a compile-time unit table, so reading them from any static
// initialiser of a file that includes this header is safe.
#pragma once

#include <cstdint>

#include "types/core/currency.h"
#include "types/core/round.h"

namespace qc::types::inline core {

inline constexpr TimeDuration ROUND_CYCLE = 120 * TimeSecond;
inline constexpr int64_t RoundCycleInSecond = 120;
inline constexpr TimeDuration ROUND_CONSENSUS_START_TIME = 40 * TimeSecond;
inline constexpr TimeDuration ROUND_CONSENSUS_START_TIME_TOLERANCE = 5 * TimeSecond;
inline constexpr TimeDuration EPOCH_CYCLE = 86400 * TimeSecond;
inline constexpr RoundNum EpochCycleInRound = 720;
inline constexpr RoundNum EPOCH_PIVOT_IN_ROUND = 360;
inline constexpr RoundNum EPOCH_CHANGE_PROPAGATION_ROUND = 2;
inline bool ENABLE_INIT_EPOCH = true;
inline int64_t INIT_EPOCH = 5;
inline constexpr TimeDuration INIT_EPOCH_CYCLE = 600 * TimeSecond;
inline constexpr RoundNum InitEpochCycleInRound = static_cast<RoundNum>(INIT_EPOCH_CYCLE / ROUND_CYCLE);
inline RoundNum InitEpochRound = InitEpochCycleInRound * (5 + 1);  // (INIT_EPOCH + 1) rounds of short epochs
inline constexpr RoundNum INIT_EPOCH_PIVOT_IN_ROUND = InitEpochCycleInRound / 2;

// Replaces INIT_EPOCH (runner start-up) and recomputes InitEpochRound.
inline void SetInitEpoch(int64_t initEpoch) {
  INIT_EPOCH = initEpoch;
  InitEpochRound = static_cast<RoundNum>((INIT_EPOCH + 1) * InitEpochCycleInRound);
}
// Length in rounds of the epoch that starts at `start`.
inline RoundNum EpochCycleAt(RoundNum start) {
  return ENABLE_INIT_EPOCH && start <= InitEpochRound ? InitEpochCycleInRound : EpochCycleInRound;
}
// Rounds from the start of the epoch that starts at `start` to its pivot.
inline RoundNum EpochPivotAt(RoundNum start) {
  return ENABLE_INIT_EPOCH && start <= InitEpochRound ? INIT_EPOCH_PIVOT_IN_ROUND : EPOCH_PIVOT_IN_ROUND;
}

inline const Currency MAX_SUPPLY = MakeCurrency(12, CuGiga);
inline const Currency GENESIS_BALANCE = MakeCurrency(7, CuGiga);
inline const Currency INIT_REMAINING_INCENTIVE = MAX_SUPPLY.Sub(GENESIS_BALANCE);
inline const Currency FEE_TX_INIT = MakeCurrency(10, CuMicro);
inline constexpr int64_t FEE_TX_EXPRESS_MULTIPLIER = 10;
inline constexpr int64_t FeeIncreaseStartTPS = 200;
inline constexpr int64_t FeeResetBelowTPS = 128;
inline constexpr int64_t FeeStepIntervalTPS = 10;
inline constexpr int64_t FeeIncreaseRatioNum = 200;
inline constexpr int64_t FeeIncreaseRatioDen = 100;
inline constexpr int64_t FeeMaxFeeLevel = 100;
inline constexpr int64_t CUT_MAX_TPS_FOR_INCENTIVE = 125;
inline constexpr int64_t CUT_MIN_TPS_FOR_INCENTIVE = 30;
inline constexpr int64_t INCENTIVE_RS_PROPOSE_WEIGHT = 20;
inline constexpr int64_t INCENTIVE_RS_VALIDATE_WEIGHT = 1;
inline constexpr int64_t STANDARD_SHARD_TX_COUNT_PER_SEC = 125;
inline const Currency MinNodeStakeLimit = MakeCurrency(10, CuKilo);
inline constexpr int64_t NodeStakeLimitDivider = 4;
inline const Currency Currency_0 = Currency();
inline const Currency Currency_1 = CurrencyFromI64(1);
inline const Currency MinVmeLockAmount = CurrencyFromI64(1);
inline const Currency Currency_1U = MakeCurrency(1, CuUnit);
inline constexpr int64_t MaxVMRewardsCount = 10;
inline constexpr int64_t MinLockDurationForVMReward = 1;
inline constexpr int64_t GRANT_INCREMENT_PER_ROUND = 3;
inline constexpr int64_t MAX_GRANT = 10;
inline constexpr int64_t GRANT_COST_PER_TX = 1;
inline constexpr RoundNum DELAY_ROUND_TX_CLOSE_ACCOUNT = 10;
inline const Currency BALANCE_DECAY_PER_ROUND_FOR_RETIRE_ACCOUNT = MakeCurrency(1, CuUnit);
inline const Currency BALANCE_DECAY_PER_ROUND_FOR_RETIRE_SA = MakeCurrency(1, CuUnit);
inline constexpr TimeDuration MIN_NOACTIVITY_DEPTH_FOR_RETIRE_ACCOUNT = 15724800 * TimeSecond;
inline constexpr TimeDuration MIN_NOACTIVITY_DEPTH_FOR_RETIRE_SA = 15724800 * TimeSecond;
inline constexpr uint32_t MinNoactivityATUDepthForRetireAccount =
    static_cast<uint32_t>(MIN_NOACTIVITY_DEPTH_FOR_RETIRE_ACCOUNT / TimeHour);
inline constexpr uint32_t MinNoactivityATUDepthForRetireSA =
    static_cast<uint32_t>(MIN_NOACTIVITY_DEPTH_FOR_RETIRE_SA / TimeHour);
inline constexpr TimeDuration MIN_VALID_NEW_ACCOUNT_DEPTH = 3024000 * TimeSecond;
inline constexpr uint32_t MinValidNewAccountATUDepth = static_cast<uint32_t>(MIN_VALID_NEW_ACCOUNT_DEPTH / TimeHour);
inline constexpr TimeDuration MIN_VALID_NEW_SA_DEPTH = 3600 * TimeSecond;
inline constexpr TimeDuration MIN_VALID_NEW_CONTRACT_DEPTH = 3600 * TimeSecond;
inline constexpr uint32_t MinValidNewSAATUDepth = static_cast<uint32_t>(MIN_VALID_NEW_SA_DEPTH / TimeHour);
inline constexpr uint32_t MinValidNewContractATUDepth = static_cast<uint32_t>(MIN_VALID_NEW_CONTRACT_DEPTH / TimeHour);
inline constexpr RoundNum MIN_PRUNE_ROUND_DEPTH = 5;
inline constexpr RoundNum MAX_PRUNE_ROUND_DEPTH = 10;
inline constexpr RoundNum WORLD_GLOBAL_INFO_PRUNE_ROUND_DEPTH = 50;
inline constexpr RoundNum ROUND_EXCLUDED_FROM_WGI_HASH_CALCULATION = 40;
inline constexpr int64_t EXPECTED_COMMITTEE_COUNT = 28;
inline constexpr int64_t ROUND_PROPOSER_CANDIDATE_COUNT = 5;
inline constexpr int64_t FIXED_COMMITTEE_ROLLING = 2;
inline constexpr int64_t RS_COMMITTEE_ROLLING = 7;
inline constexpr int64_t WRS_COMMITTEE_ROLLING = 7;
inline constexpr int64_t ShardSplitMaxTrial = 3;
inline constexpr RoundNum NEW_SHARD_STABILIZATION_TIME_IN_ROUNDS = 4;
inline constexpr RoundNum NETWORK_REARRANGE_TIME_AFTER_SPLIT_SHARD_IN_ROUND = 3;
inline constexpr RoundNum UnstableShardRoundTolerance = 1;
inline constexpr int64_t MinTimeLockOfCoreScript = 3;
inline constexpr int64_t MaxTimeLockOfCoreScript = 30;
inline constexpr int64_t SYNCELEMENT_MAX_RETRY = 10;
inline constexpr int64_t NUM_COLLECT_REQ_MISS_TXS_AND_DO_ALL_AT_ONCE = 16;
inline constexpr uint32_t Mask_All = 4294967295u;

}  // namespace qc::types::core
