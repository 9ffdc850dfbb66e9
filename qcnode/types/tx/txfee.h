// Transaction fees, as multiples of the round's base fee (which the ledger
// derives and passes in). The ledger takes the flat fee of the kind, or, for
// the size-based kinds, the size-based fee of the transaction instead.
// Pure functions; any thread.
#pragma once

#include <cstdint>
#include <utility>

#include "types/core/currency.h"
#include "types/tx/txbase.h"

namespace qc::types::inline tx {

// The byte size of one fee unit: a size of s bytes costs
// U(s) = ceil(s / FeeUnitBytes) units (0 bytes cost nothing). Every node uses
// this same rule, since each node recomputes every fee.
inline constexpr int64_t FeeUnitBytes = 32;
int64_t FeeUnits(int64_t size);

// (flat fee, whether the kind's fee is size-based).
std::pair<Currency, bool> CalculateFlatFeeFor(TxType txType, const Currency& baseFee);
// (fee, whether the kind has a size-based fee).
std::pair<Currency, bool> CalculateSizeBasedFeeFor(const TxData& tx, const Currency& baseFee);
// balance minus the size-based fee when the kind has one; may be negative.
Currency DeductSizeBasedFeeFromBalance(const Currency& balance, const Currency& baseFee, const TxData& tx);

}  // namespace qc::types::tx
