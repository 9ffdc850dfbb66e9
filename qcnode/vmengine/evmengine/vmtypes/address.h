// The node's 24-byte addresses and the EVM's 24-byte addresses are the same
// bytes in two types; these convert between them.
#pragma once

#include <cstring>

#include "types/core/address.h"
#include "vmengine/evmengine/evm/common/types.h"

namespace qc::vmengine::evmengine::vmtypes {

static_assert(sizeof(evm::common::Address) == sizeof(types::Address));

inline evm::common::Address ToEvmAddress(const types::Address& a) {
  evm::common::Address r;
  std::memcpy(r.data(), a.data(), a.size());
  return r;
}

inline types::Address FromEvmAddress(const evm::common::Address& a) {
  types::Address r;
  std::memcpy(r.data(), a.data(), a.size());
  return r;
}

}  // namespace qc::vmengine::evmengine::vmtypes
