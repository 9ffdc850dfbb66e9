// Flexible keys: one algorithm byte followed by key bytes whose count
// follows from the algorithm (0 is the blank value with no bytes).
//
// This header holds the algorithm table and the byte form of a flexible
// public key, which addresses are derived from. Plain values.
#pragma once

#include <cstdint>
#include <vector>

#include "types/codec.h"

namespace qc::types {

using KeyAlgorithm = uint8_t;

inline constexpr KeyAlgorithm KeyAlgorithm_None = 0;
inline constexpr KeyAlgorithm KeyAlgorithm_Ed25519 = 1;
inline constexpr KeyAlgorithm KeyAlgorithm_Falcon = 2;
inline constexpr KeyAlgorithm KeyAlgorithm_FalconEd25519 = 3;
inline constexpr KeyAlgorithm KeyAlgorithm_Dilithium = 4;
inline constexpr KeyAlgorithm KeyAlgorithm_EcSchnorr = 5;

// Sizes in bytes of public key, secret key and signature; 0 for 0 and 6..255.
int GetPublicKeySize(KeyAlgorithm alg);
int GetSecretKeySize(KeyAlgorithm alg);
int GetSignatureSize(KeyAlgorithm alg);

struct FlexPublicKey {
  KeyAlgorithm alg = 0;
  Bytes v;

  // The algorithm byte followed by exactly the table's count of bytes of v
  // (a shorter v is completed with zero bytes).
  Bytes ToBytes() const;
};

}  // namespace qc::types
