// Test helpers over GMP integers: random integers of a bit size and plain
// square-and-multiply powers in any field type. Header only; the including
// test links GMP.
#pragma once

#include <gmpxx.h>

#include <random>

namespace qc::crypto::cryptotest {

// Random non-negative integers of up to `bits` bits (rounded up to 64).
struct BigRand {
  std::mt19937_64 rng;
  explicit BigRand(uint64_t seed) : rng(seed) {}
  mpz_class big(size_t bits) {
    mpz_class v = 0;
    for (size_t i = 0; i < bits; i += 64) {
      v <<= 64;
      v += static_cast<unsigned long>(rng());
    }
    return v;
  }
};

// a^e from `one` with mul(c, x, y) setting c = x*y (c may alias x).
template <class E, class Mul>
E power(const E& a, const mpz_class& e, E one, Mul mul) {
  E r = one;
  for (long i = static_cast<long>(mpz_sizeinbase(e.get_mpz_t(), 2)) - 1; i >= 0; --i) {
    mul(r, r, r);
    if (mpz_tstbit(e.get_mpz_t(), static_cast<mp_bitcnt_t>(i))) mul(r, r, a);
  }
  return r;
}

}  // namespace qc::crypto::cryptotest
