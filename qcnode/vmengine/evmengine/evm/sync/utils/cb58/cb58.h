// The checksummed Base58 text form of identifiers: Base58 with the Bitcoin
// alphabet (one "1" per leading zero byte) of the bytes followed by the last
// four bytes of their SHA-256. Stateless; any thread.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/cerrors/error.h"

namespace qc::vmengine::evmengine::evm::sync::utils::cb58 {

inline constexpr size_t checksumLen = 4;

extern const Error errEncodingOverflow;  // "encoding overflow"
extern const Error errMissingChecksum;   // "input string is smaller than the checksum size"
extern const Error errBadChecksum;       // "invalid input checksum"

Result<std::string> Encode(std::span<const uint8_t> b);
Result<std::vector<uint8_t>> Decode(std::string_view s);

// Plain Base58 (no checksum). Decoding a character outside the alphabet fails
// with "invalid base58 digit %q".
std::string base58Encode(std::span<const uint8_t> b);
Result<std::vector<uint8_t>> base58Decode(std::string_view s);

}  // namespace qc::vmengine::evmengine::evm::sync::utils::cb58
