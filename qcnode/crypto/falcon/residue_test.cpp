#include "crypto/falcon/residue.h"

#include <gmp.h>
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

namespace qc::crypto::falcon {
namespace {

// Big integers of 31-bit words <-> GMP.
void to_mpz(mpz_t r, const uint32_t* x, size_t len, bool is_signed) {
  mpz_set_ui(r, 0);
  for (size_t i = len; i-- > 0;) {
    mpz_mul_2exp(r, r, 31);
    mpz_add_ui(r, r, x[i]);
  }
  if (is_signed && len > 0 && (x[len - 1] >> 30) != 0) {
    mpz_t m;
    mpz_init(m);
    mpz_ui_pow_ui(m, 2, 31 * len);
    mpz_sub(r, r, m);
    mpz_clear(m);
  }
}
void from_mpz(uint32_t* x, size_t len, const mpz_t v) {
  mpz_t t, m;
  mpz_inits(t, m, nullptr);
  mpz_ui_pow_ui(m, 2, 31 * len);
  mpz_mod(t, v, m);
  for (size_t i = 0; i < len; i++) {
    x[i] = static_cast<uint32_t>(mpz_get_ui(t) & 0x7FFFFFFF);
    mpz_tdiv_q_2exp(t, t, 31);
  }
  mpz_clears(t, m, nullptr);
}

TEST(Residue, BezoutSmallCases) {
  struct Case {
    uint32_t x, y;
    int ok;
    uint32_t u, v;
  } cases[] = {{3, 5, 1, 2, 1}, {7, 9, 1, 4, 3}, {3, 6, 0, 0, 0}, {4, 5, 0, 0, 0}, {1, 7, 1, 1, 0},
               {9, 1, 1, 1, 8}, {0, 5, 0, 0, 0}, {15, 9, 0, 0, 0}};
  for (const auto& c : cases) {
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
      if (iter & 1) x[len - 1] >>= 7;  // different sizes
      x[0] |= 1;
      y[0] |= 1;
      mpz_t X, Y, G, U, V, T;
      mpz_inits(X, Y, G, U, V, T, nullptr);
      to_mpz(X, x.data(), len, false);
      to_mpz(Y, y.data(), len, false);
      mpz_gcd(G, X, Y);
      int r = zint_bezout(u.data(), v.data(), x.data(), y.data(), len, tmp.data());
      if (mpz_cmp_ui(G, 1) != 0 || mpz_cmp_ui(X, 1) == 0 || mpz_cmp_ui(Y, 1) == 0) {
        if (mpz_cmp_ui(G, 1) != 0) EXPECT_EQ(r, 0);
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
