// SHA-256, SHA-512 and HMAC-SHA-256 over lists of byte strings, the
// hashes the curve signatures and VRFs are built on (libsodium underneath).
// Parts are fed in order and concatenated without separators.
// Pure functions; safe on any thread.
#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>
#include <span>

namespace qc::crypto {

using Bytes32 = std::array<uint8_t, 32>;
using Bytes64 = std::array<uint8_t, 64>;
using ByteParts = std::initializer_list<std::span<const uint8_t>>;

Bytes32 Sha256(ByteParts parts);
Bytes64 Sha512(ByteParts parts);
Bytes32 HmacSha256(std::span<const uint8_t> key, ByteParts parts);

// Incremental SHA-512 for callers that feed a prefix once and reuse it.
class Sha512Hasher {
 public:
  Sha512Hasher();
  void Write(std::span<const uint8_t> b);
  Bytes64 Sum() const;  // the digest of everything written; the state is kept
 private:
  alignas(16) unsigned char state_[256];
};

}  // namespace qc::crypto
