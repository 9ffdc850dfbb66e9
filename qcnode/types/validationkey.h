// Validation keys: the fixed-size form of key algorithm 5 (EC-Schnorr on
// secp256k1) with which nodes sign votes, round states and requests, and
// the ring signatures made with them.
//
// VPublicKey (33 bytes, compressed point), VSecretKey (32-byte big-endian
// scalar) and VSign (64 bytes) are plain byte arrays with value semantics,
// written raw by the codec. The all-zero values (BlankVPublicKey,
// BlankVSign) mean "absent". VRingSign is a byte string written with a
// Count15 length. VSecretKey has no String() on purpose: it cannot be
// printed with %v, and records holding one must never be logged.
// Pure values; any thread.
#pragma once

#include <array>
#include <cstdint>

#include "types/codec.h"
#include "util/cerrors/error.h"

namespace qc::types {

inline constexpr size_t VPublicKeySize = 33;
inline constexpr size_t VSecretKeySize = 32;
inline constexpr size_t VSignSize = 64;

struct VPublicKey : std::array<uint8_t, VPublicKeySize> {
  ByteView Bytes() const { return ByteView(data(), size()); }
  bool Equal(const VPublicKey& b) const { return *this == b; }
};

struct VSecretKey : std::array<uint8_t, VSecretKeySize> {
  ByteView Bytes() const { return ByteView(data(), size()); }
  bool Equal(const VSecretKey& b) const { return *this == b; }
};

struct VSign : std::array<uint8_t, VSignSize> {
  ByteView Bytes() const { return ByteView(data(), size()); }
  bool Equal(const VSign& b) const { return *this == b; }
};

// A ring signature in its byte form (challenge, salt count, salts).
using VRingSign = BinData;

inline constexpr VPublicKey BlankVPublicKey{};
inline constexpr VSign BlankVSign{};

// Exactly 33, 32 or 64 bytes, else "invalid validation public key size: must
// be 33" (secret key, signature alike) and an all-zero value.
Result<VPublicKey> VPublicKeyFromBytes(ByteView b);
Result<VSecretKey> VSecretKeyFromBytes(ByteView b);
Result<VSign> VSignatureFromBytes(ByteView b);

}  // namespace qc::types
