/*
 * Both directions pass straight to the GMP converters of the types library, with no range check
 * here.
 */
#include "vmengine/evmengine/vmtypes/amount.h"

#include "types/core/currency_gmp.h"

namespace qc::vmengine::evmengine::vmtypes {

namespace math = evm::common::math;

math::BigInt BigFromCurrency(const types::Currency& c) { return types::BigInt(c); }

types::Currency CurrencyFromBig(const math::BigInt& v) { return types::CurrencyFromBigInt(v); }

}  // namespace qc::vmengine::evmengine::vmtypes
