/*
 * Checks the modular, big-integer and polynomial routines of residue.h against GMP, against
 * identities they must satisfy, and against small cases worked by hand. Values from the code under
 * test pass through to_mpz, which turns 31-bit words into a GMP integer that comparisons can use
 * without any width limit. The random tests use fixed generator seeds, so a failure repeats on the
 * next run. Several tests rely on the primes2 table, whose own properties PrimeTable verifies.
 */
#include "crypto/falcon/residue.h"

#include <gmp.h>
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

namespace qc::crypto::falcon {
namespace {

// Big integers of 31-bit words -> GMP.
void to_mpz(mpz_t r, const uint32_t* x, size_t len, bool is_signed) {
  mpz_set_ui(r, 0);
  for (size_t i = len; i-- > 0;) {
    mpz_mul_2exp(r, r, 31);
    mpz_add_ui(r, r, x[i]);
  }
  // Bit 30 of the top word is the sign, so a set bit means the unsigned sum is 2^(31*len) too
  // large. With len 1, 0x7FFFFFFF reads as 2^31 - 1 and becomes -1.
  if (is_signed && len > 0 && (x[len - 1] >> 30) != 0) {
    mpz_t m;
    mpz_init(m);
    mpz_ui_pow_ui(m, 2, 31 * len);
    mpz_sub(r, r, m);
    mpz_clear(m);
  }
}

// Each success row satisfies x*u - y*v = 1: for {3, 5} that is 3*2 - 5*1, for {9, 1} it is 9*1 -
// 1*8. The failing rows cover an even operand, a zero operand and, with 15 and 9, two odd numbers
// sharing the factor 3.
TEST(Residue, BezoutSmallCases) {
  struct Case {
    uint32_t x, y;
    int ok;
    uint32_t u, v;
  } cases[] = {{3, 5, 1, 2, 1}, {7, 9, 1, 4, 3}, {3, 6, 0, 0, 0}, {4, 5, 0, 0, 0}, {1, 7, 1, 1, 0},
               {9, 1, 1, 1, 8}, {0, 5, 0, 0, 0}, {15, 9, 0, 0, 0}};
  for (const auto& c : cases) {
    // The zero high word checks that operands shorter than len are handled.
    uint32_t x[2] = {c.x, 0}, y[2] = {c.y, 0}, u[2], v[2], tmp[8];
    int r = zint_bezout(u, v, x, y, 2, tmp);
    EXPECT_EQ(r, c.ok) << c.x << "," << c.y;
    if (r && c.ok) {
      EXPECT_EQ(u[0], c.u) << c.x << "," << c.y;
      EXPECT_EQ(v[0], c.v) << c.x << "," << c.y;
      EXPECT_EQ(u[1], 0u);
      EXPECT_EQ(v[1], 0u);
    }
  }
}

TEST(Residue, BezoutMatchesGmpOnLargeValues) {
  std::mt19937_64 rng(5);
  for (size_t len : {1, 2, 3, 7, 40, 212}) {
    for (int iter = 0; iter < 6; iter++) {
      std::vector<uint32_t> x(len), y(len), u(len), v(len), tmp(4 * len);
      for (size_t i = 0; i < len; i++) {
        x[i] = rng() & 0x7FFFFFFF;
        y[i] = rng() & 0x7FFFFFFF;
      }
      // The shift comes before the low bit is set; with len 1 both touch the same word, and the
      // reverse order could leave x even.
      if (iter & 1) x[len - 1] >>= 7;  // different sizes
      x[0] |= 1;
      y[0] |= 1;
      mpz_t X, Y, G, U, V, T;
      mpz_inits(X, Y, G, U, V, T, nullptr);
      to_mpz(X, x.data(), len, false);
      to_mpz(Y, y.data(), len, false);
      mpz_gcd(G, X, Y);
      int r = zint_bezout(u.data(), v.data(), x.data(), y.data(), len, tmp.data());
      // With Y = 1 the bound u < y would force u = 0, and then -v = 1 has no solution, so operands
      // equal to 1 skip the strict checks below.
      if (mpz_cmp_ui(G, 1) != 0 || mpz_cmp_ui(X, 1) == 0 || mpz_cmp_ui(Y, 1) == 0) {
        if (mpz_cmp_ui(G, 1) != 0) {
          EXPECT_EQ(r, 0);
        }
      } else {
        ASSERT_EQ(r, 1) << "len " << len;
        to_mpz(U, u.data(), len, false);
        to_mpz(V, v.data(), len, false);
        // x*u - y*v = 1, 0 <= u < y, 0 <= v < x
        mpz_mul(T, X, U);
        mpz_submul(T, Y, V);
        EXPECT_EQ(mpz_cmp_ui(T, 1), 0) << "len " << len << " iter " << iter;
        EXPECT_LT(mpz_cmp(U, Y), 0);
        EXPECT_LT(mpz_cmp(V, X), 0);
      }
      mpz_clears(X, Y, G, U, V, T, nullptr);
    }
  }
}

}  // namespace
}  // namespace qc::crypto::falcon

namespace qc::crypto::falcon {
namespace {

TEST(Residue, PrimeTable) {
  mpz_t P, t;
  mpz_inits(P, t, nullptr);
  mpz_set_ui(P, 1);
  // Starting at 2^31 bounds the first prime, and the strict decrease then proves that no prime
  // occurs twice.
  uint32_t prev = 0x80000000u;
  for (size_t i = 0; i < 521; i++) {
    uint32_t p = primes2[i].p;
    ASSERT_LT(p, prev);
    ASSERT_EQ(p % 2048, 1u);
    mpz_set_ui(t, p);
    ASSERT_NE(mpz_probab_prime_p(t, 30), 0) << p;
    // g has order 2048.
    uint64_t g = primes2[i].g, x = 1;
    // g^1024 = -1 means the order of g divides 2048 but not 1024, so it is exactly 2048.
    for (int k = 0; k < 1024; k++) x = x * g % p;
    ASSERT_EQ(x, p - 1u) << p;
    // s = 2^31 / (product of the earlier primes) mod p.
    mpz_set_ui(t, p);
    mpz_t inv;
    mpz_init(inv);
    // For i = 0 the product P is still 1, so s is 2^31 mod p = 2147483648 - 2147473409 = 10239,
    // the value expected again below.
    ASSERT_NE(mpz_invert(inv, P, t), 0);
    mpz_mul_2exp(inv, inv, 31);
    mpz_mod(inv, inv, t);
    ASSERT_EQ(mpz_get_ui(inv), primes2[i].s) << i;
    mpz_clear(inv);
    // P grows only after the check, because s covers the earlier primes and not p itself.
    mpz_mul_ui(P, P, p);
    prev = p;
  }
  // No prime = 1 mod 2048 is skipped between the first and the last entry.
  for (uint32_t c = primes2[0].p + 2048; c < 0x80000000u; c += 2048) {
    mpz_set_ui(t, c);
    EXPECT_EQ(mpz_probab_prime_p(t, 30), 0) << c;
  }
  EXPECT_EQ(primes2[0].p, 2147473409u);
  EXPECT_EQ(primes2[1].p, 2147389441u);
  EXPECT_EQ(primes2[2].p, 2147387393u);
  EXPECT_EQ(primes2[520].p, 2135955457u);
  EXPECT_EQ(primes2[0].s, 10239u);
  EXPECT_EQ(primes2[521].p, 0u);
  mpz_clears(P, t, nullptr);
}

TEST(Residue, ModularHelpers) {
  uint32_t p = primes2[0].p;
  uint32_t p0i = modp_ninv31(p);
  // The 32-bit product may wrap, but wrapping at 2^32 leaves the low 31 bits intact, and only
  // those matter here.
  EXPECT_EQ((p * p0i + 1) & 0x7FFFFFFF, 0u);
  uint32_t R2 = modp_R2(p, p0i);
  EXPECT_EQ(R2, (uint64_t(1) << 62) % p);
  EXPECT_EQ(modp_R(p), 10239u);
  // Rx(3) is 2^(31*3) = 2^93 mod p, too wide for 64 bits, hence the 128-bit reference.
  EXPECT_EQ(modp_Rx(3, p, p0i, R2), static_cast<uint32_t>([&] {
              unsigned __int128 v = (static_cast<unsigned __int128>(1) << 93) % p;
              return static_cast<uint64_t>(v);
            }()));
  // a/b for Montgomery inputs, plain result.
  uint32_t a = 123456789, b = 987654321;
  // Multiplying by R2 = R^2 and dividing by R gives a*R, the Montgomery form modp_div expects.
  uint32_t am = modp_montymul(a, R2, p, p0i), bm = modp_montymul(b, R2, p, p0i);
  uint32_t q = modp_div(am, bm, p, p0i, modp_R(p));
  EXPECT_EQ(uint64_t(q) * b % p, a);
}

TEST(Residue, NttRoundTripEveryPrimeAndDegree) {
  std::mt19937 rng(12);
  std::vector<uint32_t> gm(1024), igm(1024), a(1024), b(1024);
  // Takes indexes 0 to 8 one by one, then every 31st up to 504: 25 primes in all.
  for (size_t i = 0; i < 521; i += (i < 8 ? 1 : 31)) {
    uint32_t p = primes2[i].p, p0i = modp_ninv31(p);
    for (unsigned logn = 1; logn <= 10; logn++) {
      size_t n = size_t(1) << logn;
      modp_mkgm2(gm.data(), igm.data(), logn, primes2[i].g, p, p0i);
      for (size_t u = 0; u < n; u++) a[u] = b[u] = rng() % p;
      modp_NTT2(a.data(), gm.data(), logn, p, p0i);
      modp_iNTT2(a.data(), igm.data(), logn, p, p0i);
      for (size_t u = 0; u < n; u++) ASSERT_EQ(a[u], b[u]) << i << " " << logn;
    }
  }
}

TEST(Residue, BigIntegerHelpers) {
  struct {
    std::vector<uint32_t> x;
    uint32_t bl;
  } lens[] = {{{0, 0}, 0}, {{0x7FFFFFFF, 0x7FFFFFFF}, 0}, {{1, 0}, 1}, {{0x7FFFFFFE, 0x7FFFFFFF}, 1},
              {{0, 1}, 32}, {{5}, 3}, {{}, 0}};
  // The length leaves out the sign bit, so -1 counts 0 bits like zero, -2 counts 1, and 2^31
  // (words 0, 1) counts 32. The empty list must give 0 as well.
  for (auto& c : lens) EXPECT_EQ(zint_signed_bit_length(c.x.data(), c.x.size()), c.bl);
  uint32_t minus1[5] = {0x7FFFFFFF, 0x7FFFFFFF, 0x7FFFFFFF, 0x7FFFFFFF, 0x7FFFFFFF};
  for (size_t i = 0; i < 4; i++) {
    uint32_t p = primes2[i].p, p0i = modp_ninv31(p), R2 = modp_R2(p, p0i);
    for (size_t len = 1; len <= 5; len++) {
      // Rx is 2^(31*len) mod p and so depends on the word count; -1 must map to p - 1 at each
      // length.
      EXPECT_EQ(zint_mod_small_signed(minus1, len, p, p0i, R2, modp_Rx(static_cast<unsigned>(len), p, p0i, R2)),
                p - 1);
    }
  }
  // CRT rebuild of -1 (p_i - 1 everywhere): signed gives -1, unsigned P - 1.
  const size_t L = 6;
  std::vector<uint32_t> x(L), y(L), tmp(L + 1);
  for (size_t i = 0; i < L; i++) x[i] = y[i] = primes2[i].p - 1;
  // On entry each word of x is a residue modulo one prime; on return the same six words hold one
  // integer. Those residues describe P - 1, which lies above P/2 and so becomes -1 when
  // normalized.
  zint_rebuild_CRT(x.data(), L, L, 1, primes2, 1, tmp.data());
  for (size_t i = 0; i < L; i++) EXPECT_EQ(x[i], 0x7FFFFFFFu);
  zint_rebuild_CRT(y.data(), L, L, 1, primes2, 0, tmp.data());
  mpz_t P, Y;
  mpz_inits(P, Y, nullptr);
  mpz_set_ui(P, 1);
  for (size_t i = 0; i < L; i++) mpz_mul_ui(P, P, primes2[i].p);
  mpz_sub_ui(P, P, 1);
  to_mpz(Y, y.data(), L, false);
  EXPECT_EQ(mpz_cmp(P, Y), 0);
  // get_top: floor(x / 2^sc) for every bit offset, including the one that
  // needs a fourth word.
  std::mt19937_64 rng(13);
  std::vector<uint32_t> z(8);
  for (auto& w : z) w = rng() & 0x7FFFFFFF;
  z[7] |= 0x40000000;  // negative
  to_mpz(Y, z.data(), 8, true);
  for (int sc = 0; sc + 63 <= 8 * 31 + 10; sc++) {
    mpz_t q;
    mpz_init(q);
    // Floor division matches an arithmetic shift; truncation would differ by one for negative
    // values that do not divide evenly.
    mpz_fdiv_q_2exp(q, Y, sc);
    // Y lies in [-2^247, 2^247), so with a 64-bit long the quotient is sure to fit from sc = 184
    // on; smaller offsets are compared only when it happens to fit.
    if (mpz_fits_slong_p(q)) {
      EXPECT_EQ(zint_get_top(z.data(), 8, sc), mpz_get_si(q)) << sc;
    }
    mpz_clear(q);
  }
  mpz_clears(P, Y, nullptr);
}

TEST(Residue, ScaledSubtractionsAgree) {
  // F - (k*f)*2^sc mod X^n + 1: schoolbook and transform forms agree with GMP.
  std::mt19937_64 rng(14);
  const unsigned logn = 4;
  const size_t n = 16, flen = 3, Flen = 6;
  std::vector<uint32_t> f(n * flen), F1(n * Flen), F2, tmp((4 + 3 * (flen + 1)) * n + 64);
  std::vector<int32_t> k(n);
  for (size_t u = 0; u < n; u++) {
    for (size_t w = 0; w < flen; w++) f[u * flen + w] = rng() & 0x7FFFFFFF;
    f[u * flen + flen - 1] = (rng() & 1) ? 0x7FFFFFF0u | (rng() & 0xF) : rng() & 0xFFFF;  // mixed signs
    for (size_t w = 0; w < Flen; w++) F1[u * Flen + w] = rng() & 0x7FFFFFFF;
    // A pure sign word on top keeps |F| within 2^155. The subtracted sum stays below 2^142 (16
    // terms, k under 2^20, f under 2^78, shift 40), so six words never overflow and the comparison
    // with GMP is exact.
    F1[u * Flen + Flen - 1] = (rng() & 1) ? 0x7FFFFFFF : 0;
    k[u] = static_cast<int32_t>(rng() % 2000001) - 1000000;
  }
  F2 = F1;
  // 40 = 31 + 9 exercises a whole-word shift and a bit shift together.
  const uint32_t sc = 40;
  mpz_t want[16], t, a;
  mpz_inits(t, a, nullptr);
  for (size_t u = 0; u < n; u++) {
    mpz_init(want[u]);
    to_mpz(want[u], &F1[u * Flen], Flen, true);
  }
  for (size_t u = 0; u < n; u++) {
    for (size_t v = 0; v < n; v++) {
      to_mpz(a, &f[v * flen], flen, true);
      mpz_mul_si(t, a, k[u]);
      mpz_mul_2exp(t, t, sc);
      // X^16 = -1, so a term that wraps around changes sign: u = 10, v = 9 gives X^19 = -X^3 and
      // is added at index 3.
      if (u + v < n) mpz_sub(want[u + v], want[u + v], t);
      else mpz_add(want[u + v - n], want[u + v - n], t);
    }
  }
  poly_sub_scaled_32(F1.data(), Flen, Flen, f.data(), flen, flen, k.data(), sc, logn, 0);
  poly_sub_scaled_ntt_32(F2.data(), Flen, Flen, f.data(), flen, flen, k.data(), sc, logn, 0, tmp.data());
  for (size_t u = 0; u < n; u++) {
    to_mpz(a, &F1[u * Flen], Flen, true);
    EXPECT_EQ(mpz_cmp(a, want[u]), 0) << u;
    to_mpz(a, &F2[u * Flen], Flen, true);
    EXPECT_EQ(mpz_cmp(a, want[u]), 0) << u;
    mpz_clear(want[u]);
  }
  mpz_clears(t, a, nullptr);
}

}  // namespace
}  // namespace qc::crypto::falcon
