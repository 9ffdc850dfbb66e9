// Cutting encoded RLP apart without decoding it. Content and rest are views
// into the input; nothing is copied. Stateless; safe from any thread.
#pragma once

#include <cstdint>
#include <span>

#include "util/cerrors/error.h"
#include "vmengine/evmengine/evm/rlp/errors.h"

namespace qc::vmengine::evmengine::evm::rlp {

using ByteView = std::span<const uint8_t>;

struct SplitResult {
  Kind kind = Kind::Byte;
  ByteView content;
  ByteView rest;
  Error err;
};

// The first value of b: its kind, its content and the bytes after it.
SplitResult Split(ByteView b);
// The first value of b, which must be a string or a single byte.
SplitResult SplitString(ByteView b);
// The first value of b, which must be a list.
SplitResult SplitList(ByteView b);
// The number of values one after another in b.
Result<int> CountValues(ByteView b);

}  // namespace qc::vmengine::evmengine::evm::rlp
