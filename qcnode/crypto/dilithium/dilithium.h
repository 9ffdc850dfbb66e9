// Dilithium signatures (the 6 x 5 parameter set with eta = 3).
//
// Public key 1760 bytes, secret key 3856 bytes, signature 3366 bytes
// (detached). Signing is deterministic: one key and message always give the
// same signature. The package keeps no mutable state; any number of threads
// may call it at once. Secret material held during a call is wiped before
// the call returns.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "crypto/rand/rand.h"
#include "util/cerrors/error.h"

namespace qc::crypto::dilithium {

inline constexpr size_t CRYPTO_PUBLICKEYBYTES = 1760;
inline constexpr size_t CRYPTO_SECRETKEYBYTES = 3856;
inline constexpr size_t CRYPTO_BYTES = 3366;

struct KeyPair {
  std::vector<uint8_t> pk;  // 1760 bytes
  std::vector<uint8_t> sk;  // 3856 bytes
};

// Reads a 32-byte seed from rand (the process's secure reader when null) and
// derives the key pair from it; a read failure is returned unchanged.
Result<KeyPair> GenerateKey(rand::IReader* rand);

// Derives the key pair from a 32-byte seed (the same seed, the same keys).
Result<KeyPair> GenerateKeyFromSeed(std::span<const uint8_t, 32> seed);

// The 3366-byte signature of m. A secret key of another length than 3856
// bytes is refused with "dilithium: bad secret key length: <len>".
Result<std::vector<uint8_t>> Sign(std::span<const uint8_t> sk, std::span<const uint8_t> m);

// True exactly when sm is a valid signature of origMsg under pk (its first
// 1760 bytes). Never fails: every malformed input answers false.
bool Verify(std::span<const uint8_t> pk, std::span<const uint8_t> origMsg, std::span<const uint8_t> sm);

}  // namespace qc::crypto::dilithium
