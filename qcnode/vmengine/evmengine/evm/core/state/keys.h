// Hash functors for the 32-byte Hash and the 24-byte Address as keys of the
// state's hash maps. The keys are hashes or addresses (uniformly spread), so
// the first eight bytes serve as the hash. Stateless; safe from any thread.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "vmengine/evmengine/evm/common/types.h"
#include "vmengine/evmengine/evm/core/state/snapshot/account.h"

namespace qc::vmengine::evmengine::evm::core::state {

using common::Address;
using common::Hash;

using snapshot::HashKey;

struct AddressKey {
  size_t operator()(const Address& a) const noexcept {
    uint64_t v, w;
    std::memcpy(&v, a.data(), sizeof(v));
    std::memcpy(&w, a.data() + 16, sizeof(w));
    return static_cast<size_t>(v ^ (w * 0x9e3779b97f4a7c15ULL));
  }
};

// A slot map: key to value.
using Storage = std::unordered_map<Hash, Hash, HashKey>;
// The text "%X : %X\n" per entry, in map order.
std::string StorageString(const Storage& s);

template <class V>
using AddressMap = std::unordered_map<Address, V, AddressKey>;
using AddressSet = std::unordered_set<Address, AddressKey>;
using snapshot::HashMap;
using snapshot::HashSet;

}  // namespace qc::vmengine::evmengine::evm::core::state
