// Short Weierstrass curve arithmetic (y² = x³ + a·x + b) on arbitrary-precision
// integers, in Jacobian coordinates, with the 33-byte compressed point
// encoding. Secp256k1() is the process-wide secp256k1 record (SEC 2), built
// on first use and only read afterwards.
//
// ECPoint is a mutable value: the *I operations and Set/SetXY/SetBytes change
// their receiver or first argument; Double/Add/Mul and Dup leave their
// arguments unchanged. The identity is stored as X = P, Y = 0, Z = 1. A point
// refers to its curve record, which must outlive it. Field division by a
// value that is 0 mod P yields 0 (never an inversion of zero).
// Points are not shared between threads; the curve record is read-only.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "crypto/bigint.h"
#include "util/cerrors/error.h"

namespace qc::crypto::ecurve {

class ECPoint;

struct ECurve {
  BigInt P, A, B, N, PIdent;
  BigInt Gx, Gy;
  unsigned GLen = 0;
  unsigned LenFE = 0;
  int64_t Cofactor = 0;
  uint8_t Suite = 0;
  int PublicKeyByteLen = 0;

  BigInt Field_mul(const BigInt& a, const BigInt& b) const;
  BigInt Field_div(const BigInt& num, const BigInt& den) const;
  BigInt Field_exp(const BigInt& num, const BigInt& e) const;
  BigInt Mod(const BigInt& v) const;  // v mod P in [0, P)

  ECPoint Identity() const;
  ECPoint G() const;  // the generator with Z = 1
  bool Touches(const ECPoint& q) const;
  BigInt Tangent(const ECPoint& q) const;

  void DoubleI(ECPoint& q) const;
  void AddI(ECPoint& q1, const ECPoint& q2) const;
  void MulI(ECPoint& q, const BigInt& m) const;
  ECPoint Double(const ECPoint& q) const;
  ECPoint Add(const ECPoint& q1, const ECPoint& q2) const;
  ECPoint Mul(const ECPoint& q, const BigInt& m) const;
};

const ECurve& Secp256k1();

class ECPoint {
 public:
  ECPoint() = default;
  ECPoint(const ECurve* c, BigInt x, BigInt y, BigInt z) : Curve(c), X(std::move(x)), Y(std::move(y)), Z(std::move(z)) {}

  const ECurve* Curve = nullptr;
  BigInt X, Y, Z;

  ECPoint& Set(const ECPoint& z);
  ECPoint Dup() const { return *this; }
  ECPoint& Add(const ECPoint& a, const ECPoint& b);
  // Decodes 33 compressed bytes; on error the receiver is unchanged.
  Error SetBytes(std::span<const uint8_t> b);
  // The 33-byte compressed encoding; empty when x does not fit.
  std::vector<uint8_t> Bytes() const;
  ECPoint& ScalarMult(const ECPoint& z, const BigInt& s);  // big-integer double-and-add
  ECPoint& ScalarBaseMult(const BigInt& s);
  // X = x, Y = the root of x³ + a·x + b of the parity of y, Z = 1.
  ECPoint& SetXY(const BigInt& x, const BigInt& y);
  ECPoint Inv() const;
  ECPoint& InvI();
  std::pair<BigInt, BigInt> GetXY() const;
  BigInt GetX() const;
  BigInt GetY() const;
  bool IsIdentity() const { return Curve != nullptr && X == Curve->P; }
  bool Equal(const ECPoint& q) const;
  std::string Text() const;
};

// 33 bytes: 0x02 | (lowest bit of y), then x 32-byte big-endian.
Result<std::vector<uint8_t>> compressPublicKey(const ECurve& c, const BigInt& x, const BigInt& y);
// (x, y) from the compressed form; x is not reduced and not tested against the curve.
Result<std::pair<BigInt, BigInt>> uncompressPublicKey(const ECurve& c, std::span<const uint8_t> pk);
// The root of x³ + a·x + b whose lowest bit is sign (0 or 1).
BigInt getYcoord(const ECurve& c, const BigInt& x, int sign);

}  // namespace qc::crypto::ecurve
