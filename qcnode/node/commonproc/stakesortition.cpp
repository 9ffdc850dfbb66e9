/*
 * Converts stakes to coins for the weighted sortition and works out the round from which an
 * epoch's pivot state is taken. Proving and verifying go through the same CurrencyToCoins, so both
 * sides feed identical doubles into the draw. The pivot search first computes a candidate round by
 * arithmetic alone and then asks the ledger for the validated state at that point.
 */
#include "node/commonproc/stakesortition.h"

#include <algorithm>

#include "ledger/roundstate/roundstate.h"
#include "types/core/constants.h"

namespace qc::node::commonproc {

double CurrencyToCoins(const types::Currency& c) {
  // The volatile store forces the amount to a plain 64-bit double before the division, so no extra
  // register precision can alter the quotient. Prover and verifier need the same bits. An amount
  // of 3e18 units gives 3.0.
  volatile double units = c.Float64();
  return units / 1e18;
}

Result<types::sortition::SortitionResult> SortitionStakeWeightedValidator(const types::VSecretKey& sk,
                                                                         const types::VPublicKey& pk,
                                                                         types::ByteView seed,
                                                                         const types::Currency& userStake,
                                                                         const types::Currency& totalStake,
                                                                         uint32_t tau) {
  return types::sortition::SortitionWeightedValidator(sk, pk, seed, CurrencyToCoins(userStake),
                                                     CurrencyToCoins(totalStake), tau);
}

bool VerifySortitionStakeWeightedValidator(const types::VPublicKey& pk, types::ByteView seed,
                                           const types::Currency& userStake, const types::Currency& totalStake,
                                           uint32_t tau, types::ByteView vrfOutput, types::ByteView proof,
                                           uint32_t claimed) {
  return types::sortition::VerifySortitionWeightedValidator(pk, seed, CurrencyToCoins(userStake),
                                                           CurrencyToCoins(totalStake), tau, vrfOutput, proof,
                                                           claimed);
}

PivotRoundResult GetNextEpochPivotRound(ICommitteeLedger& l, RoundNum nextEpochStartRound) {
  RoundNum candidate = 1;
  if (nextEpochStartRound > 1) {
    RoundNum dist = types::EPOCH_PIVOT_IN_ROUND;
    if (types::ENABLE_INIT_EPOCH &&
        nextEpochStartRound <= types::InitEpochRound + types::InitEpochCycleInRound + 359) {
      dist = std::max<RoundNum>(types::INIT_EPOCH_PIVOT_IN_ROUND, 3);
    }
    // Caps the distance at 5 whichever branch set it; in the early epochs it is also at least 3.
    dist = std::min<RoundNum>(dist, 5);
    // The comparison comes before the subtraction so the round cannot drop below 1: with distance
    // 3, start 5 gives 2, while starts 4 and 2 both give 1.
    candidate = nextEpochStartRound > dist ? nextEpochStartRound - dist : 1;
  }
  // Returns before touching the ledger, so the earliest epochs succeed even when it holds no round
  // state.
  if (candidate <= 1) return {candidate, Error()};
  if (!l.HasRoundState()) return {candidate, Error::Text("rs of pivot round does not exist")};
  const ledger::roundstate::RoundStatePtr rs = l.ValidatedRoundState(candidate);
  if (!rs) return {candidate, Error::Text("validated rs of pivot round does not exist")};
  // This is the round of the state found, which is lower than the candidate when the states there
  // are blank.
  return {rs->Core.NextRound, Error()};
}

PivotRoundResult GetNextEpochPivotRound(ledger::Ledger& l, RoundNum nextEpochStartRound) {
  LedgerCommitteeView v(l);
  return GetNextEpochPivotRound(v, nextEpochStartRound);
}

}  // namespace qc::node::commonproc
