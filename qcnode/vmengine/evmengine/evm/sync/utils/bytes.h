// Byte-string helpers of the state sync: ascending byte-wise order (a prefix
// sorts first) and the increment of a key read as a big-endian number.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

namespace qc::vmengine::evmengine::evm::sync::utils {

inline void SortBytes(std::vector<std::vector<uint8_t>>& list) { std::sort(list.begin(), list.end()); }

// Adds one to key in place, carrying into the bytes before; all 0xFF becomes
// all zero.
inline void IncrOne(std::vector<uint8_t>& key) {
  for (size_t i = key.size(); i-- > 0;) {
    if (key[i] != 0xFF) {
      ++key[i];
      return;
    }
    key[i] = 0;
  }
}

}  // namespace qc::vmengine::evmengine::evm::sync::utils
