// Falcon-1024 key pairs and signatures (degree 1024, q = 12289).
//
// GenerateKey, Sign and Verify are self-contained: each call builds its own
// contexts, so any number of threads may call them at once. Sizes are fixed:
// public key 1793 bytes, secret key 8193, signature 1330 (body length L as
// big-endian 16 bits, the 40-byte nonce, L body bytes, zero padding).
// A reader argument may be null: the process's secure reader is used then.
// Expanded secret keys, seeds and generator states are wiped after use.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "crypto/rand/rand.h"
#include "util/cerrors/error.h"

namespace qc::crypto::falcon {

inline constexpr size_t PublicKeySize = 1793;
inline constexpr size_t SecretKeySize = 8193;
inline constexpr size_t SignatureSize = 1330;
inline constexpr size_t SeedSize = 48;
inline constexpr size_t NonceSize = 40;
inline constexpr size_t MaxBodySize = 1288;

struct KeyPair {
  std::vector<uint8_t> pk;  // 1793 bytes
  std::vector<uint8_t> sk;  // 8193 bytes
};

// A new key pair. When rseed holds at least 48 bytes its first 48 are the
// seed; otherwise 48 bytes are read from rand. The same seed always gives the
// same key pair. Errors: the reader's error, "Master key generation failed
// @falcon_keygen_new().", "Master key generation failed @falcon_keygen_make().".
Result<KeyPair> GenerateKey(rand::IReader* rand, std::optional<std::span<const uint8_t>> rseed = std::nullopt);

// A 1330-byte signature of m. The secret key must be 8193 bytes; another
// length is refused with "falcon: bad secret key length: <len>" (keys can
// come from files and RPC, so this is an error, not a stop). Other errors:
// the reader's error and "Master key signing failed @<step>().".
Result<std::vector<uint8_t>> Sign(rand::IReader* rand, std::span<const uint8_t> sk, std::span<const uint8_t> m);

// True exactly when sm is a valid signature of m under pk. Never fails,
// never crashes: anything that does not decode answers false.
bool Verify(std::span<const uint8_t> pk, std::span<const uint8_t> m, std::span<const uint8_t> sm);

}  // namespace qc::crypto::falcon
