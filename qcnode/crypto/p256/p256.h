// ECDH on NIST P-256 with uncompressed points, over OpenSSL 3.
//
// Public keys are 65-byte uncompressed points (0x04, X, Y, each 32 bytes
// big-endian); every public key read from outside is checked to lie on the
// curve (P-256 has cofactor 1, so that is the whole check). Secret scalars
// are big-endian numbers; FromBytes-style inputs of any length are read as a
// number and must lie in [1, n-1].
//
// Fresh keys take their scalar from the secure reader of crypto/rand.
// Pure functions; safe on any thread.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "util/cerrors/error.h"

namespace qc::crypto::p256 {

using Bytes = std::vector<uint8_t>;
using ByteView = std::span<const uint8_t>;

inline constexpr size_t ScalarSize = 32;
inline constexpr size_t PointSize = 65;

struct KeyPair {
  Bytes sk;  // 32 bytes, big-endian
  Bytes pk;  // 65 bytes, uncompressed
};

// The affine coordinates of a point, each 32 bytes big-endian.
struct Point {
  std::array<uint8_t, 32> X{};
  std::array<uint8_t, 32> Y{};
};

// A fresh key pair from the secure random source.
Result<KeyPair> GenerateKey();
// The public key of a scalar ("invalid private key" outside [1, n-1]).
Result<Bytes> PublicKeyOf(ByteView scalar);
// The big-endian number `value` reduced modulo the group order, as 32 bytes.
Bytes ReduceModOrder(ByteView value);
// True when pk is a 65-byte uncompressed point on the curve.
bool IsValidPublicKey(ByteView pk);
// scalar * peer: "invalid public key" for a peer that is not a point of the
// curve, "invalid private key" for a scalar outside [1, n-1].
Result<Point> SharedPoint(ByteView scalar, ByteView peer);
// The same with the peer given by its coordinates.
Result<Point> SharedPointXY(ByteView scalar, ByteView x, ByteView y);

}  // namespace qc::crypto::p256
