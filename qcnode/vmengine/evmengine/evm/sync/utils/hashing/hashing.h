// Fixed-size hashes of the sync identifiers: length-checked conversions into
// 32- and 20-byte arrays, SHA-256 and the checksum of the text forms.
// Stateless; any thread.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "util/cerrors/error.h"

namespace qc::vmengine::evmengine::evm::sync::utils::hashing {

using Hash256 = std::array<uint8_t, 32>;
using Hash160 = std::array<uint8_t, 20>;
using ByteView = std::span<const uint8_t>;

// Any other length fails with "expected 32 bytes but got %d" (and 32 zero bytes).
Result<Hash256> ToHash256(ByteView b);
// Any other length fails with "expected 20 bytes but got %d".
Result<Hash160> ToHash160(ByteView b);
Hash256 ComputeHash256Array(ByteView b);
// The last n (at most 32) bytes of the SHA-256 of b, held in scratch.
std::span<const uint8_t> Checksum(ByteView b, size_t n, Hash256& scratch);

}  // namespace qc::vmengine::evmengine::evm::sync::utils::hashing
