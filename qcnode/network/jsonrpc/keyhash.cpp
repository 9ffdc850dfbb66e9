/*
 * Hashes keys with SipHash under one random key, made on the first call and unchanged afterwards.
 * Equal strings therefore hash alike throughout a process but differently in the next, so hashes
 * must not be stored or sent elsewhere.
 */
#include "network/jsonrpc/keyhash.h"

#include <sodium.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <random>

namespace qc::network::jsonrpc {

namespace {

const std::array<unsigned char, crypto_shorthash_siphash24_KEYBYTES>& processHashKey() {
  static const std::array<unsigned char, crypto_shorthash_siphash24_KEYBYTES> key = [] {
    std::array<unsigned char, crypto_shorthash_siphash24_KEYBYTES> k{};
    // sodium_init() returns 1 if it already ran; only a negative result is a failure.
    if (sodium_init() >= 0) {
      randombytes_buf(k.data(), k.size());
      return k;
    }
    // libsodium without its randomness: the standard library's.
    std::random_device device;
    for (unsigned char& b : k) b = static_cast<unsigned char>(device());
    return k;
  }();
  return key;
}

}  // namespace

size_t KeyHash::operator()(std::string_view key) const {
  static const auto& hashKey = processHashKey();
  unsigned char out[crypto_shorthash_siphash24_BYTES];
  crypto_shorthash_siphash24(out, reinterpret_cast<const unsigned char*>(key.data()), key.size(), hashKey.data());
  uint64_t h;
  // Copied bytewise because `out` need not be aligned for a uint64_t.
  std::memcpy(&h, out, sizeof h);
  return static_cast<size_t>(h);
}

}  // namespace qc::network::jsonrpc
