// The scalar and point types with which the ring signatures run on secp256k1.
//
// Secp256k1Scalar: an integer modulo the group order N, encoded as 32 bytes
// big-endian; every value its operations produce lies in [0, N).
// Secp256k1Point: an ecurve point bound to the secp256k1 record, encoded as 33
// compressed bytes; its scalar multiplications go to libsecp256k1 (constant
// time), which refuses a zero scalar and a point that is not on the curve.
// Operations that change the receiver return it; a failed operation leaves the
// receiver unchanged. Values are owned by one caller at a time.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "crypto/bigint.h"
#include "crypto/ecurve/ecurve.h"
#include "util/cerrors/error.h"

namespace qc::crypto::ringsign {

const ecurve::ECurve& curveSecp256k1();

class Secp256k1Scalar {
 public:
  Secp256k1Scalar() = default;
  explicit Secp256k1Scalar(BigInt v);

  Secp256k1Scalar& Add(const Secp256k1Scalar& a, const Secp256k1Scalar& b);
  Secp256k1Scalar& Sub(const Secp256k1Scalar& a, const Secp256k1Scalar& b);
  Secp256k1Scalar& Mul(const Secp256k1Scalar& a, const Secp256k1Scalar& b);
  Secp256k1Scalar& Set(const Secp256k1Scalar& x);
  static size_t ByteLen() { return 32; }
  std::vector<uint8_t> Bytes() const;
  Secp256k1Scalar Dup() const { return *this; }
  bool Equal(const Secp256k1Scalar& x) const { return v_ == x.v_; }
  // Any length, big-endian, reduced mod N.
  Secp256k1Scalar& SetBytes(std::span<const uint8_t> e);
  // Exactly 32 bytes, else "invalid private key length".
  Error SetPrivateKey(std::span<const uint8_t> e);
  const BigInt& Value() const { return v_; }

 private:
  BigInt v_ = 0;
};

class Secp256k1Point {
 public:
  Secp256k1Point();

  Secp256k1Point& Add(const Secp256k1Point& a, const Secp256k1Point& b);
  std::vector<uint8_t> Bytes() const { return p_.Bytes(); }
  Secp256k1Point Dup() const { return *this; }
  bool Equal(const Secp256k1Point& x) const { return p_.Equal(x.p_); }
  Error ScalarBaseMult(const Secp256k1Scalar& s);
  Error ScalarMult(const Secp256k1Point& q, const Secp256k1Scalar& s);
  Secp256k1Point& Set(const Secp256k1Point& x);
  Error SetBytes(std::span<const uint8_t> e);
  Error SetPublicKey(std::span<const uint8_t> e) { return SetBytes(e); }
  const ecurve::ECPoint& Point() const { return p_; }

 private:
  Error mulFrom(const BigInt& x, const BigInt& y, const Secp256k1Scalar& s);
  ecurve::ECPoint p_;
};

}  // namespace qc::crypto::ringsign
