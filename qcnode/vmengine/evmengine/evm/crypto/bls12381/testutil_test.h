// Helpers of this package's tests: conversions between field elements and
// GMP integers, and random elements.
#pragma once

#include <random>

#include "crypto/cryptotest/bigtest.h"
#include "crypto/cryptotest/cryptotest.h"
#include "vmengine/evmengine/evm/crypto/bls12381/bls12381.h"

namespace qc::vmengine::evmengine::evm::crypto::bls12381::testing {

using qc::crypto::cryptotest::Bytes;
using qc::crypto::cryptotest::hex;
using qc::crypto::cryptotest::tohex;

inline BigInt P() { return bigFromHex("0x1a0111ea397fe69a4b1ba7b6434bacd764774b84f38512bf6730d2a0f6b0f6241eabfffeb153ffffb9feffffffffaaab"); }

// The plain integer of limbs (no conversion).
inline BigInt limbsToBig(const fe& e) {
  BigInt v;
  mpz_import(v.get_mpz_t(), 6, -1, 8, 0, 0, e.l);
  return v;
}
// The canonical value of a Montgomery element.
inline BigInt value(const fe& e) {
  fe t;
  fromMont(t, e);
  return limbsToBig(t);
}
// The Montgomery element of an integer (reduced mod p first).
inline fe element(const BigInt& v) {
  BigInt r = v % P();
  if (r < 0) r += P();
  fe e{};
  size_t count = 0;
  mpz_export(e.l, &count, -1, 8, 0, 0, r.get_mpz_t());
  toMont(e, e);
  return e;
}
inline fe2 element2(const BigInt& c0, const BigInt& c1) { return fe2{element(c0), element(c1)}; }

using qc::crypto::cryptotest::power;

struct Rand : qc::crypto::cryptotest::BigRand {
  Rand() : BigRand(12345) {}
  fe el() { return element(big(448)); }
  fe2 el2() { return fe2{el(), el()}; }
  fe6 el6() { return fe6{el2(), el2(), el2()}; }
  fe12 el12() { return fe12{el6(), el6()}; }
};

}  // namespace qc::vmengine::evmengine::evm::crypto::bls12381::testing
