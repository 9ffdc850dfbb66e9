// Amounts (types::Currency) as the EVM's big integers and back (the GMP forms
// of types/core/currency_gmp.h): exact both ways for every value and sign.
#pragma once

#include "types/core/currency.h"
#include "vmengine/evmengine/evm/common/math/big.h"

namespace qc::vmengine::evmengine::vmtypes {

evm::common::math::BigInt BigFromCurrency(const types::Currency& c);
types::Currency CurrencyFromBig(const evm::common::math::BigInt& v);

}  // namespace qc::vmengine::evmengine::vmtypes
