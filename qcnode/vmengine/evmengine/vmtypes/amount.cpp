#include "vmengine/evmengine/vmtypes/amount.h"

namespace qc::vmengine::evmengine::vmtypes {

namespace math = evm::common::math;

math::BigInt BigFromCurrency(const types::Currency& c) {
  math::BigInt v = math::BigFromBytes(c.MagnitudeBytes());
  if (c.Sign() < 0) v = -v;
  return v;
}

types::Currency CurrencyFromBig(const math::BigInt& v) {
  return types::CurrencyFromMagnitude(math::BigBytes(v), math::Sign(v) < 0);
}

}  // namespace qc::vmengine::evmengine::vmtypes
