/*
 * Packs native-call results into byte entries behind a type byte and reads them back from the
 * bytes after it; the writers and readers share one layout, so they must change together.
 */
#include "vmengine/evmengine/vmchain/funclog.h"

#include <algorithm>

namespace qc::vmengine::evmengine::vmchain {

vmtypes::VmCallFuncLog EncodeFlagLog(VmFuncType type, uint8_t flag) { return {type, flag}; }

vmtypes::VmCallFuncLog EncodeIntLog(VmFuncType type, const evm::common::BigInt& value) {
  const auto b = evm::common::math::BigBytes(value);
  // Zero has no bytes here, so its entry is the type byte alone.
  vmtypes::VmCallFuncLog out(1 + b.size());
  out[0] = type;
  std::copy(b.begin(), b.end(), out.begin() + 1);
  return out;
}

vmtypes::VmCallFuncLog EncodeAddressLog(VmFuncType type, const evm::common::Address& addr) {
  vmtypes::VmCallFuncLog out(1 + addr.size());
  out[0] = type;
  std::copy(addr.begin(), addr.end(), out.begin() + 1);
  return out;
}

uint8_t PayloadFlag(std::span<const uint8_t> payload) { return payload.empty() ? 0 : payload[0]; }

evm::common::BigInt PayloadInt(std::span<const uint8_t> payload) {
  // A 40-byte payload is read from bytes 8 to 39, which keeps the result below 2^256.
  if (payload.size() > 32) payload = payload.last(32);
  return evm::common::math::BigFromBytes(payload);
}

evm::common::Address PayloadAddress(std::span<const uint8_t> payload) {
  return evm::common::BytesToAddress(payload);
}

}  // namespace qc::vmengine::evmengine::vmchain
