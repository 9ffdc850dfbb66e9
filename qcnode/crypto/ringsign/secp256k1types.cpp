/*
 * Keeps scalars as big integers reduced mod N and sends point multiplications to
 * secp256k1::ScalarMult, while point addition stays with ecurve. Both multiplications meet in
 * mulFrom, which hands the scalar over as 32 bytes and writes the receiver only after success.
 */
#include "crypto/ringsign/secp256k1types.h"

#include "crypto/secp256k1/secp256k1.h"

namespace qc::crypto::ringsign {

const ecurve::ECurve& curveSecp256k1() { return ecurve::Secp256k1(); }

namespace {
const BigInt& N() { return curveSecp256k1().N; }
}  // namespace

Secp256k1Scalar::Secp256k1Scalar(BigInt v) : v_(BigMod(v, N())) {}

Secp256k1Scalar& Secp256k1Scalar::Add(const Secp256k1Scalar& a, const Secp256k1Scalar& b) {
  v_ = BigMod(a.v_ + b.v_, N());
  return *this;
}

Secp256k1Scalar& Secp256k1Scalar::Sub(const Secp256k1Scalar& a, const Secp256k1Scalar& b) {
  // The difference can be negative, so the reduction must bring it back into [0, N) before Bytes
  // encodes it.
  v_ = BigMod(a.v_ - b.v_, N());
  return *this;
}

Secp256k1Scalar& Secp256k1Scalar::Mul(const Secp256k1Scalar& a, const Secp256k1Scalar& b) {
  // The product is complete before v_ is assigned, so the receiver may also be an operand, as in
  // SignAt's xe.Mul(xe, ...).
  v_ = BigMod(a.v_ * b.v_, N());
  return *this;
}

Secp256k1Scalar& Secp256k1Scalar::Set(const Secp256k1Scalar& x) {
  v_ = x.v_;
  return *this;
}

std::vector<uint8_t> Secp256k1Scalar::Bytes() const { return BigFixed(v_, 32); }

Secp256k1Scalar& Secp256k1Scalar::SetBytes(std::span<const uint8_t> e) {
  // Distinct inputs can give the same scalar: the encodings of 0 and N both become zero.
  v_ = BigMod(BigFromBytes(e), N());
  return *this;
}

Error Secp256k1Scalar::SetPrivateKey(std::span<const uint8_t> e) {
  if (e.size() != 32) return Error::Text("invalid private key length");
  SetBytes(e);
  return Error();
}

Secp256k1Point::Secp256k1Point() : p_(&curveSecp256k1(), BigInt(0), BigInt(0), BigInt(0)) {}

Secp256k1Point& Secp256k1Point::Add(const Secp256k1Point& a, const Secp256k1Point& b) {
  p_.Add(a.p_, b.p_);
  return *this;
}

Error Secp256k1Point::mulFrom(const BigInt& x, const BigInt& y, const Secp256k1Scalar& s) {
  std::vector<uint8_t> sb = s.Bytes();
  auto r = secp256k1::ScalarMult(x, y, sb);
  // Wiping comes before the result check so that the scalar's byte copy is cleared on failure too.
  Wipe(sb);
  if (!r.ok()) return r.error();
  p_.SetXY(r->first, r->second);
  return Error();
}

Error Secp256k1Point::ScalarBaseMult(const Secp256k1Scalar& s) {
  return mulFrom(curveSecp256k1().Gx, curveSecp256k1().Gy, s);
}

Error Secp256k1Point::ScalarMult(const Secp256k1Point& q, const Secp256k1Scalar& s) {
  // q may be the receiver itself, as in chainStep, because p_ is written only after the
  // multiplication has finished.
  auto [x, y] = q.p_.GetXY();
  return mulFrom(x, y, s);
}

Secp256k1Point& Secp256k1Point::Set(const Secp256k1Point& x) {
  p_.Set(x.p_);
  return *this;
}

Error Secp256k1Point::SetBytes(std::span<const uint8_t> e) { return p_.SetBytes(e); }

}  // namespace qc::crypto::ringsign
