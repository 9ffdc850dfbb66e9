// The GMP forms of an amount (types/core/currency.h), for .cpp files that compute
// with amounts as arbitrary-precision integers (the EVM's conversions, the
// tests that check the magnitude-byte forms against these). Reads <gmpxx.h>:
// never include it from a header.
#pragma once

#include <gmpxx.h>

#include "types/core/currency.h"

namespace qc::types::inline core {

// The amount in base units.
mpz_class BigInt(const Currency& c);
// x base units, held as every other operation holds its result.
Currency CurrencyFromBigInt(const mpz_class& x);

}  // namespace qc::types::core
