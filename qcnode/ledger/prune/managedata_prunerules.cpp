// Prune-round rules (see managedata_prunerules.h).
#include <algorithm>

#include "ledger/prune/managedata_prunerules.h"
#include "types/core/constants.h"

namespace qc::ledger::prune {

using types::RoundNum;

RoundNum GetEpochPivotRoundUpperLimit(RoundNum round) {
  using namespace types;
  // The sum is taken in 64 bits so that adding the constants cannot wrap a narrower round type;
  // the last round of the range still counts as inside.
  if (ENABLE_INIT_EPOCH &&
      static_cast<uint64_t>(round) <= static_cast<uint64_t>(InitEpochRound) + InitEpochCycleInRound + 359) {
    return std::max<RoundNum>(INIT_EPOCH_PIVOT_IN_ROUND, 3);
  }
  return EPOCH_PIVOT_IN_ROUND;
}

RoundNum calculateQuantizedPruneRound(RoundNum round) {
  // At round 5 or below the formula would pass below zero. Above it, 15 gives 15 - 4 - 5 = 6 and
  // 16 gives 16 - 0 - 5 = 11.
  if (round <= 5) return 1;
  return round - ((round - 1) % 5) - 5;
}

RoundNum applyRSKeepRule(const PruneRoundView& v, RoundNum p) {
  RoundStateRef rs = v.latestRS ? v.latestRS() : nullptr;
  // Each step back must reach a strictly lower NextRound, so the walk ends. With states 1..20 it
  // visits 20 down to 14 and caps p at 14.
  for (int i = 0; i < 7 && rs; ++i) {
    const RoundNum r = rs->Core.NextRound;
    p = std::min(p, r);
    const RoundNum prev = rs->Core.PrevNextRound;
    if (prev >= r || !v.rsAt) break;  // the chain's first state (or a broken link)
    RoundStateRef before = v.rsAt(prev);
    if (!before || before->Core.NextRound >= r) break;
    rs = before;
  }
  if (auto bound = v.worldConfirmedBound ? v.worldConfirmedBound() : std::nullopt) {
    // The bound is signed and can be negative, so it is compared before the cast and held at 0.
    if (*bound < static_cast<int64_t>(p)) p = static_cast<RoundNum>(std::max<int64_t>(*bound, 0));
  }
  return p;
}

RoundNum AdjustPruneRound(const PruneRoundView& v, RoundNum round, RoundNum pruneRound) {
  const RoundNum step = std::min<RoundNum>(GetEpochPivotRoundUpperLimit(round), 5);
  const RoundNum checkRound = (round <= 1 || round <= step) ? 1 : round - step;
  if (checkRound <= 1) return pruneRound;
  RoundStateRef rs = v.validatedRSAt ? v.validatedRSAt(checkRound) : nullptr;
  // Answering the round already pruned means no progress. With a step of 3, round 16 looks at
  // round 13 and keeps a candidate of up to 13.
  if (!rs || rs->Core.NextRound < pruneRound) return v.prunedRound;
  return pruneRound;
}

RoundNum CalculatePruneRound(const PruneRoundView& v, RoundNum round) {
  if (static_cast<uint64_t>(round) < static_cast<uint64_t>(v.setRound) + 4 || round <= 10) return v.prunedRound;
  RoundNum p = std::max(calculateQuantizedPruneRound(round), v.setRound);
  RoundStateRef at = v.validatedRSAt ? v.validatedRSAt(round) : nullptr;
  if (!at || at->Core.NextRound <= p) return v.prunedRound;
  auto w = v.validatedWRSRoundAt ? v.validatedWRSRoundAt(round) : std::nullopt;
  if (!w || *w <= p) return v.prunedRound;
  // The function is known to be set here: without it, at would be null and the call would have
  // returned above.
  RoundStateRef atP = v.validatedRSAt(p);
  if (!atP || atP->Core.NextRound < p) {
    RoundStateRef next = v.nextValidatedRSAfter ? v.nextValidatedRSAfter(p) : nullptr;
    p = next ? next->Core.NextRound : 0;
  }
  return AdjustPruneRound(v, round, p);
}

}  // namespace qc::ledger::prune
