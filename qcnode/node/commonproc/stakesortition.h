// The consensus's stake-weighted sortition over account stakes and the round
// at which the pivot state of the next epoch is taken.
//
// Stakes are turned into coins as doubles: the nearest double to the
// amount's count of 10^-18 units, divided by 1e18.
#pragma once

#include <cstdint>

#include "node/commonproc/committeeview.h"
#include "types/core/currency.h"
#include "types/sortition/sortition.h"

namespace qc::node::commonproc {

double CurrencyToCoins(const types::Currency& c);

Result<types::sortition::SortitionResult> SortitionStakeWeightedValidator(const types::VSecretKey& sk,
                                                                         const types::VPublicKey& pk,
                                                                         types::ByteView seed,
                                                                         const types::Currency& userStake,
                                                                         const types::Currency& totalStake,
                                                                         uint32_t tau);

bool VerifySortitionStakeWeightedValidator(const types::VPublicKey& pk, types::ByteView seed,
                                           const types::Currency& userStake, const types::Currency& totalStake,
                                           uint32_t tau, types::ByteView vrfOutput, types::ByteView proof,
                                           uint32_t claimed);

struct PivotRoundResult {
  RoundNum round = 0;
  Error err;
};

// The pivot round of the epoch that starts at nextEpochStartRound: a few
// rounds before it (3 during the first epochs, 5 after), moved back to the
// last non-blank round state. Errors "rs of pivot round does not exist" (no
// round state at all) and "validated rs of pivot round does not exist" come
// with the candidate round.
PivotRoundResult GetNextEpochPivotRound(ICommitteeLedger& l, RoundNum nextEpochStartRound);
PivotRoundResult GetNextEpochPivotRound(ledger::Ledger& l, RoundNum nextEpochStartRound);

}  // namespace qc::node::commonproc
