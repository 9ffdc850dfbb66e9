// The GMP forms of an amount (types/currency.h): for the code that computes
// with amounts as arbitrary-precision integers. Reads <gmpxx.h>.
#pragma once

#include <gmpxx.h>

#include <string>

#include "types/currency.h"

namespace qc::types {

// The amount in base units.
mpz_class BigInt(const Currency& c);
// Sets c to v base units and returns c.
Currency& SetBigInt(Currency& c, const mpz_class& v);
Currency CurrencyFromBigInt(const mpz_class& x);

// Short text: the decimal digits cut to T (≥13 chars), G (≥10), M (≥7) or K (≥4).
std::string BigIntStringSimple(const mpz_class& bi);

}  // namespace qc::types
