// Key generation: determinism and the key equations, checked with GMP.
#include "crypto/falcon/keygen.h"

#include <gmp.h>
#include <gtest/gtest.h>

#include <vector>

#include "crypto/falcon/codec.h"

namespace qc::crypto::falcon {
namespace {

struct Keys {
  std::vector<uint8_t> sk, pk;
};

// The seed depends on seed_byte alone, so two calls with the same byte must return equal keys.
// Buffer sizes are those of the uncompressed form at degree 1024: one header byte plus four
// polynomials of 2048 bytes make 8193, and one plus 1792 make 1793.
Keys make_keys(uint8_t seed_byte) {
  auto fk = falcon_keygen_new(10, 0);
  uint8_t seed[48];
  for (int i = 0; i < 48; i++) seed[i] = static_cast<uint8_t>(seed_byte + 3 * i);
  falcon_keygen_set_seed(fk.get(), seed, 48, 1);
  Keys k{std::vector<uint8_t>(8193), std::vector<uint8_t>(1793)};
  size_t sl = 8193, pl = 1793;
  EXPECT_EQ(falcon_keygen_make(fk.get(), 0, k.sk.data(), &sl, k.pk.data(), &pl), 1);
  EXPECT_EQ(sl, 8193u);
  EXPECT_EQ(pl, 1793u);
  return k;
}

TEST(Keygen, SameSeedSameKeys) {
  Keys a = make_keys(1), b = make_keys(1), c = make_keys(2);
  EXPECT_EQ(a.sk, b.sk);
  EXPECT_EQ(a.pk, b.pk);
  EXPECT_NE(a.pk, c.pk);
  // The first byte of both keys is 10, the logn passed to falcon_keygen_new.
  EXPECT_EQ(a.sk[0], 0x0A);
  EXPECT_EQ(a.pk[0], 0x0A);
}

TEST(Keygen, KeysSatisfyTheNtruEquations) {
  for (uint8_t s : {5, 9}) {
    Keys k = make_keys(s);
    const size_t n = 1024;
    std::vector<int16_t> f(n), g(n), F(n), G(n);
    // Byte 0 is the header; f, g, F and G follow in that order, 1024 coefficients of two bytes
    // each.
    size_t pos = 1;
    for (auto* p : {&f, &g, &F, &G}) {
      size_t w = falcon_decode_small(p->data(), 10, 0, 12289, k.sk.data() + pos, k.sk.size() - pos);
      ASSERT_EQ(w, 2048u);
      pos += w;
    }
    std::vector<uint16_t> h(n);
    ASSERT_EQ(falcon_decode_12289(h.data(), 10, k.pk.data() + 1, 1792), 1792u);
    long sf = 0, sg = 0;
    for (size_t u = 0; u < n; u++) {
      // At logn 10 mkgauss_with takes one sample, and its table search ends at k = 26, which
      // bounds f and g.
      EXPECT_LE(std::abs(f[u]), 26);
      EXPECT_LE(std::abs(g[u]), 26);
      EXPECT_LE(std::abs(F[u]), 2047);
      EXPECT_LE(std::abs(G[u]), 2047);
      sf += f[u];
      sg += g[u];
    }
    // Modulo 2, X^1024 + 1 is (X + 1)^1024, so an odd coefficient sum is what makes f or g
    // invertible there. The remainder of a negative odd sum is -1, hence the comparison with 0
    // instead of 1.
    EXPECT_NE(sf % 2, 0);
    EXPECT_NE(sg % 2, 0);
    // f*G - g*F over the integers modulo X^n + 1, and h*f - g modulo q.
    std::vector<mpz_t> r(n);
    std::vector<int64_t> e(n, 0);
    for (size_t u = 0; u < n; u++) mpz_init_set_ui(r[u], 0);
    for (size_t i = 0; i < n; i++) {
      for (size_t j = 0; j < n; j++) {
        long v = long(f[i]) * G[j] - long(g[i]) * F[j];
        long w = long(h[i]) * f[j];
        size_t t = i + j;
        // X^n equals -1, so a product of degree n or more folds back with its sign reversed: i =
        // 1000 and j = 100 subtract from coefficient 76.
        if (t >= n) {
          if (v >= 0) mpz_sub_ui(r[t - n], r[t - n], static_cast<unsigned long>(v));
          else mpz_add_ui(r[t - n], r[t - n], static_cast<unsigned long>(-v));
          e[t - n] -= w;
        } else {
          if (v >= 0) mpz_add_ui(r[t], r[t], static_cast<unsigned long>(v));
          else mpz_sub_ui(r[t], r[t], static_cast<unsigned long>(-v));
          e[t] += w;
        }
      }
    }
    for (size_t u = 0; u < n; u++) {
      EXPECT_EQ(mpz_cmp_si(r[u], u == 0 ? 12289 : 0), 0) << u;
      // The difference may be negative, but a multiple of 12289 leaves remainder 0 with either
      // sign.
      EXPECT_EQ((e[u] - g[u]) % 12289, 0) << u;
      mpz_clear(r[u]);
    }
  }
}

TEST(Keygen, RefusalsAndCapacities) {
  EXPECT_EQ(falcon_keygen_new(0, 0), nullptr);
  EXPECT_EQ(falcon_keygen_new(11, 0), nullptr);
  auto fk = falcon_keygen_new(10, 0);
  ASSERT_NE(fk, nullptr);
  EXPECT_EQ(fk->tmp_len % 4, 0u);
  std::vector<uint8_t> sk(8193), pk(1793);
  size_t sl = sk.size(), pl = pk.size();
  EXPECT_EQ(falcon_keygen_make(fk.get(), 0, sk.data(), &sl, pk.data(), &pl), 0);  // not seeded
  uint8_t seed[48] = {7};
  falcon_keygen_set_seed(fk.get(), seed, 48, 1);
  sl = 8192;
  EXPECT_EQ(falcon_keygen_make(fk.get(), 0, sk.data(), &sl, pk.data(), &pl), 0);
  sl = 0;
  EXPECT_EQ(falcon_keygen_make(fk.get(), 0, sk.data(), &sl, pk.data(), &pl), 0);
}

TEST(Keygen, GaussianSampleTable) {
  const uint64_t top = uint64_t(1) << 63;
  const uint64_t t0 = 1283868770400643928u, t1 = 6416574995475331444u;
  struct {
    std::vector<uint64_t> draws;
    int want;
  } cases[] = {
      {{t0 - 1}, 0},              // below P(0): zero, one draw only
      {{(t0 - 1) | top}, 0},      // whatever the top bit
      {{t0, t1}, 1},              // second draw equal to entry 1: magnitude 1
      {{t0 | top, t1}, -1},       // top bit of the first draw gives the sign
      {{t0, t1 - 1}, 2},          // one below: magnitude 2
      {{t0, (t1 - 1) | top}, 2},  // the second draw's top bit is ignored
      {{t0, 0}, 26},              // only the last entry (0) is reached
  };
  for (auto& c : cases) {
    size_t used = 0;
    // A logn of 10 sums a single sample. The at() call throws if more draws are taken than the
    // case lists, and the count check below catches fewer.
    int v = mkgauss_with([&] { return c.draws.at(used++); }, 10);
    EXPECT_EQ(v, c.want);
    EXPECT_EQ(used, c.draws.size());
  }
  EXPECT_EQ(gauss_1024_12289[0], 1283868770400643928u);
  EXPECT_EQ(gauss_1024_12289[1], 6416574995475331444u);
  EXPECT_EQ(gauss_1024_12289[26], 0u);
  // Strictly decreasing entries give every magnitude from 2 to 26 a non-empty band of second
  // draws. Entry 0 is outside this order: it is tested against the first draw and is smaller than
  // entry 1.
  for (int k = 1; k < 26; k++) EXPECT_GT(gauss_1024_12289[k], gauss_1024_12289[k + 1]);
  // Samples from a seeded stream stay within the table's range.
  shake_context sc;
  shake_init(&sc, 512);
  shake_inject(&sc, "x", 1);
  shake_flip(&sc);
  int zeros = 0;
  for (int i = 0; i < 20000; i++) {
    int v = mkgauss(&sc, 10);
    ASSERT_LE(std::abs(v), 26);
    zeros += v == 0;
  }
  // P(0) = 1283868770400643928 / 2^63 ~ 0.139.
  EXPECT_NEAR(zeros / 20000.0, 0.1392, 0.02);
  EXPECT_EQ(max_bl_small2[10], 212u);
  EXPECT_EQ(max_bl_large2[9], 310u);
}

}  // namespace
}  // namespace qc::crypto::falcon
