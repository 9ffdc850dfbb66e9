// Hashing entry points of the EVM packages (Keccak-256, pad byte 0x01), the
// addresses of contracts made by CREATE and CREATE2 (24-byte addresses: the
// creator's full 24 bytes are hashed, the 20 digest bytes land in bytes 4..23),
// the signature range test and public-key recovery.
// Functions take a fresh sponge per call and are safe from any thread; a
// KeccakState passed to HashData belongs to its caller.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "crypto/sha3/sha3.h"
#include "util/cerrors/error.h"
#include "vmengine/evmengine/evm/common/types.h"

namespace qc::vmengine::evmengine::evm::crypto {

inline constexpr size_t DigestLength = 32;
inline constexpr size_t SignatureLength = 65;
inline constexpr size_t RecoveryIDOffset = 64;

// A running Keccak-256 hash (rate 136, 32-byte output). Read squeezes the
// digest out of the state itself; Reset before absorbing again.
using KeccakState = qc::crypto::sha3::state;
KeccakState NewKeccakState();

// Resets kh, absorbs data and reads the digest.
common::Hash HashData(KeccakState& kh, std::span<const uint8_t> data);

namespace detail {
void absorb(KeccakState& k, std::span<const uint8_t> b);
inline void absorb(KeccakState& k, std::string_view s) {
  absorb(k, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
}
void squeeze(KeccakState& k, uint8_t* out32);
}  // namespace detail

// The digest of the concatenation of the parts.
template <class... B>
std::vector<uint8_t> Keccak256(const B&... parts) {
  KeccakState k = NewKeccakState();
  (detail::absorb(k, parts), ...);
  std::vector<uint8_t> out(32);
  detail::squeeze(k, out.data());
  return out;
}
template <class... B>
common::Hash Keccak256Hash(const B&... parts) {
  KeccakState k = NewKeccakState();
  (detail::absorb(k, parts), ...);
  common::Hash h;
  detail::squeeze(k, h.data());
  return h;
}

// The RLP list [creator, nonce] that CreateAddress hashes.
std::vector<uint8_t> CreateAddressInput(const common::Address& b, uint64_t nonce);
common::Address CreateAddress(const common::Address& b, uint64_t nonce);
common::Address CreateAddress2(const common::Address& b, const std::array<uint8_t, 32>& salt,
                               std::span<const uint8_t> inithash);

// Whether v (0 or 1), r and s are valid secp256k1 signature values; with
// homestead, s must lie in the lower half of the group order.
bool ValidateSignatureValues(uint8_t v, const common::BigInt& r, const common::BigInt& s, bool homestead);

// The 65-byte uncompressed public key that made sig over hash.
Result<std::vector<uint8_t>> Ecrecover(std::span<const uint8_t> hash, std::span<const uint8_t> sig);

// The order of the secp256k1 group and its half.
const common::BigInt& Secp256k1N();
const common::BigInt& Secp256k1HalfN();

}  // namespace qc::vmengine::evmengine::evm::crypto
