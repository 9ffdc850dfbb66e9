/*
 * Feeds byte strings in order through libsodium's init, update and final calls, either in one go
 * or through a hasher that keeps its state between writes.
 */
#include "crypto/hashes.h"

#include <sodium.h>

#include <cstring>

namespace qc::crypto {

// Sha512Hasher keeps libsodium's state in a raw 256-byte array and casts it, so a larger state
// would overrun it.
static_assert(sizeof(crypto_hash_sha512_state) <= 256, "state buffer too small");

// Part boundaries leave no trace: {"ab", "c"} and {"a", "bc"} give the same digest.
Bytes32 Sha256(ByteParts parts) {
  crypto_hash_sha256_state st;
  crypto_hash_sha256_init(&st);
  for (auto p : parts) crypto_hash_sha256_update(&st, p.data(), p.size());
  Bytes32 out;
  crypto_hash_sha256_final(&st, out.data());
  return out;
}

Bytes64 Sha512(ByteParts parts) {
  crypto_hash_sha512_state st;
  crypto_hash_sha512_init(&st);
  for (auto p : parts) crypto_hash_sha512_update(&st, p.data(), p.size());
  Bytes64 out;
  crypto_hash_sha512_final(&st, out.data());
  return out;
}

Bytes32 HmacSha256(std::span<const uint8_t> key, ByteParts parts) {
  crypto_auth_hmacsha256_state st;
  crypto_auth_hmacsha256_init(&st, key.data(), key.size());
  for (auto p : parts) crypto_auth_hmacsha256_update(&st, p.data(), p.size());
  Bytes32 out;
  crypto_auth_hmacsha256_final(&st, out.data());
  // The state is derived from the key, so it is wiped before the stack frame is released.
  sodium_memzero(&st, sizeof st);
  return out;
}

Sha512Hasher::Sha512Hasher() { crypto_hash_sha512_init(reinterpret_cast<crypto_hash_sha512_state*>(state_)); }

void Sha512Hasher::Write(std::span<const uint8_t> b) {
  crypto_hash_sha512_update(reinterpret_cast<crypto_hash_sha512_state*>(state_), b.data(), b.size());
}

Bytes64 Sha512Hasher::Sum() const {
  crypto_hash_sha512_state copy;
  // Finalising alters the state, so it works on a copy and Write may continue afterwards.
  std::memcpy(&copy, state_, sizeof copy);
  Bytes64 out;
  crypto_hash_sha512_final(&copy, out.data());
  return out;
}

}  // namespace qc::crypto
