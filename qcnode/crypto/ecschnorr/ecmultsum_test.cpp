#include "crypto/ecschnorr/ecmultsum.h"

#include <gtest/gtest.h>
#include <secp256k1.h>

#include <random>
#include <vector>

#include "crypto/secp256k1/secp256k1.h"

namespace qc::crypto::ecschnorr {
namespace {

using B32 = std::array<uint8_t, 32>;
using Point33 = std::array<uint8_t, 33>;

const B32 kOrderMinus1 = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                          0xFF, 0xFF, 0xFF, 0xFF, 0xFE, 0xBA, 0xAE, 0xDC, 0xE6, 0xAF, 0x48,
                          0xA0, 0x3B, 0xBF, 0xD2, 0x5E, 0x8C, 0xD0, 0x36, 0x41, 0x40};

struct Ref {
  secp256k1_pubkey pk;
  AffinePoint aff;
};

Ref pointOf(const B32& sk) {
  Ref r;
  EXPECT_EQ(secp256k1_ec_pubkey_create(secp256k1::Context(), &r.pk, sk.data()), 1);
  std::array<uint8_t, 65> enc;
  size_t n = enc.size();
  (void)secp256k1_ec_pubkey_serialize(secp256k1::Context(), enc.data(), &n, &r.pk, SECP256K1_EC_UNCOMPRESSED);
  std::copy(enc.begin() + 1, enc.begin() + 33, r.aff.X.begin());
  std::copy(enc.begin() + 33, enc.end(), r.aff.Y.begin());
  return r;
}

// ±k·P by libsecp256k1 (k nonzero), or nothing for k zero.
std::optional<secp256k1_pubkey> refTerm(const B32& k, const secp256k1_pubkey& P, bool negate) {
  const B32 zero{};
  if (k == zero) return std::nullopt;
  secp256k1_pubkey r = P;
  EXPECT_EQ(secp256k1_ec_pubkey_tweak_mul(secp256k1::Context(), &r, k.data()), 1);
  if (negate) {
    EXPECT_EQ(secp256k1_ec_pubkey_negate(secp256k1::Context(), &r), 1);
  }
  return r;
}

// The encoding of the sum of parts, or nothing at infinity.
std::optional<Point33> refSum(const std::vector<secp256k1_pubkey>& parts) {
  std::vector<const secp256k1_pubkey*> ptrs;
  for (const auto& p : parts) ptrs.push_back(&p);
  secp256k1_pubkey sum;
  if (ptrs.empty() || !secp256k1_ec_pubkey_combine(secp256k1::Context(), &sum, ptrs.data(), ptrs.size()))
    return std::nullopt;
  Point33 out;
  size_t n = out.size();
  (void)secp256k1_ec_pubkey_serialize(secp256k1::Context(), out.data(), &n, &sum, SECP256K1_EC_COMPRESSED);
  return out;
}

B32 randomScalar(std::mt19937_64& rng, int bytes) {
  B32 k{};
  for (int i = 32 - bytes; i < 32; ++i) k[static_cast<size_t>(i)] = static_cast<uint8_t>(rng());
  k[0] &= 0x7F;  // below n
  return k;
}

// Random sums of two and three parts (full and 128-bit scalars, with and
// without the generator, either sign) against libsecp256k1's arithmetic.
TEST(EcMultSum, AgreesWithLibsecp256k1) {
  std::mt19937_64 rng(21);
  const Ref G = pointOf(B32{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1});
  for (int iter = 0; iter < 300; ++iter) {
    const Ref P = pointOf(randomScalar(rng, 32)), Q = pointOf(randomScalar(rng, 32));
    B32 g = randomScalar(rng, iter % 3 == 0 ? 16 : 32), a = randomScalar(rng, iter % 2 ? 16 : 32),
        b = randomScalar(rng, iter % 5 == 0 ? 16 : 32);
    if (iter == 7) a = kOrderMinus1;
    const bool negA = iter % 4 == 1, negB = iter % 3 == 2;
    const EcTerm t1[2] = {{a.data(), P.aff, negA}, {b.data(), Q.aff, negB}};
    const EcTerm t2[1] = {{b.data(), P.aff, negB}};
    const EcSum sums[2] = {{g.data(), t1}, {nullptr, t2}};
    std::array<Point33, 2> out;
    ASSERT_TRUE(ecMultSums(sums, out)) << iter;
    std::vector<secp256k1_pubkey> parts;
    for (auto p : {refTerm(g, G.pk, false), refTerm(a, P.pk, negA), refTerm(b, Q.pk, negB)})
      if (p) parts.push_back(*p);
    EXPECT_EQ(out[0], refSum(parts)) << iter;
    EXPECT_EQ(out[1], refSum({*refTerm(b, P.pk, negB)})) << iter;
  }
}

// Sums whose additions meet equal and opposite points (the doubling and the
// infinity cases of the addition), a part equal to the generator's, zero
// scalars and scalars out of range.
TEST(EcMultSum, EdgeCases) {
  std::mt19937_64 rng(5);
  B32 one{};
  one[31] = 1;
  const Ref G = pointOf(one);
  const Ref P = pointOf(randomScalar(rng, 32));
  const B32 a = randomScalar(rng, 32), small = randomScalar(rng, 8), zero{};
  std::array<Point33, 1> out;
  auto run = [&](const uint8_t* g, std::initializer_list<EcTerm> terms) {
    std::vector<EcTerm> v(terms);
    const EcSum s[1] = {{g, v}};
    return ecMultSums(s, out);
  };
  // a·P + a·P = 2a·P, a·P − a·P = O.
  ASSERT_TRUE(run(nullptr, {{a.data(), P.aff, false}, {a.data(), P.aff, false}}));
  EXPECT_EQ(out[0], refSum({*refTerm(a, P.pk, false), *refTerm(a, P.pk, false)}));
  EXPECT_FALSE(run(nullptr, {{a.data(), P.aff, false}, {a.data(), P.aff, true}}));
  // a·G through the generator's windows plus a·G as a part; the small scalar too.
  ASSERT_TRUE(run(a.data(), {{a.data(), G.aff, false}}));
  EXPECT_EQ(out[0], refSum({*refTerm(a, G.pk, false), *refTerm(a, G.pk, false)}));
  EXPECT_FALSE(run(small.data(), {{small.data(), G.aff, true}}));
  // Zero scalars drop out; all zero is the point at infinity.
  ASSERT_TRUE(run(zero.data(), {{zero.data(), P.aff, false}, {small.data(), P.aff, true}}));
  EXPECT_EQ(out[0], refSum({*refTerm(small, P.pk, true)}));
  EXPECT_FALSE(run(zero.data(), {{zero.data(), P.aff, false}}));
  // Scalars at or above n are refused.
  B32 n = kOrderMinus1;
  n[31] = 0x41;
  EXPECT_FALSE(run(n.data(), {{a.data(), P.aff, false}}));
  EXPECT_FALSE(run(nullptr, {{n.data(), P.aff, false}}));
  // (n − 1)·P = −P.
  ASSERT_TRUE(run(nullptr, {{kOrderMinus1.data(), P.aff, false}}));
  EXPECT_EQ(out[0], refSum({*refTerm(one, P.pk, true)}));
}

// g·G ± k·P over P's tables (the split chain) against libsecp256k1: random
// scalars of every length, scalars at the cut (2^64 ± 1, 2^128), n − 1 and
// zero; sums that double (P = G, g = k) and that vanish (g·G − g·G).
TEST(EcMultSum, SplitChainOverKeyTables) {
  std::mt19937_64 rng(77);
  B32 one{};
  one[31] = 1;
  const Ref G = pointOf(one);
  auto cut = [](int bit, int delta) {
    B32 k{};
    k[size_t(31 - bit / 8)] = uint8_t(1 << (bit % 8));
    if (delta > 0) k[31] |= 1;
    if (delta < 0) {  // 2^bit − 1
      k = B32{};
      for (int i = 0; i < bit / 8; ++i) k[size_t(31 - i)] = 0xFF;
    }
    return k;
  };
  std::vector<std::pair<B32, B32>> scalars = {{cut(64, 0), cut(64, 1)}, {cut(64, -1), cut(128, 0)},
                                              {cut(128, -1), kOrderMinus1}, {kOrderMinus1, one},
                                              {B32{}, cut(64, 0)}, {cut(192, 1), B32{}}};
  for (int i = 0; i < 60; ++i) scalars.push_back({randomScalar(rng, 1 + i % 32), randomScalar(rng, 32 - i % 32)});
  const Ref P = pointOf(randomScalar(rng, 32));
  const auto tablesP = ecKeyTables(P.aff), tablesG = ecKeyTables(G.aff);
  ASSERT_TRUE(tablesP && tablesG);
  for (size_t i = 0; i < scalars.size(); ++i) {
    const auto& [g, k] = scalars[i];
    for (bool negate : {false, true}) {
      const EcTerm t[1] = {{k.data(), P.aff, negate, tablesP.get()}};
      const EcSum sums[1] = {{g.data(), t}};
      std::array<Point33, 1> out;
      std::vector<secp256k1_pubkey> parts;
      for (auto p : {refTerm(g, G.pk, false), refTerm(k, P.pk, negate)})
        if (p) parts.push_back(*p);
      const auto want = refSum(parts);
      EXPECT_EQ(ecMultSums(sums, out), want.has_value()) << i;
      if (want) {
        EXPECT_EQ(out[0], *want) << i;
      }
    }
  }
  for (const auto& [g, k] : scalars) {
    if (g == B32{}) continue;
    std::array<Point33, 1> out;
    const EcTerm same[1] = {{g.data(), G.aff, false, tablesG.get()}};
    const EcSum dbl[1] = {{g.data(), same}};
    ASSERT_TRUE(ecMultSums(dbl, out));
    EXPECT_EQ(out[0], refSum({*refTerm(g, G.pk, false), *refTerm(g, G.pk, false)}));
    const EcTerm opposite[1] = {{g.data(), G.aff, true, tablesG.get()}};
    const EcSum vanish[1] = {{g.data(), opposite}};
    EXPECT_FALSE(ecMultSums(vanish, out));
  }
}

}  // namespace
}  // namespace qc::crypto::ecschnorr
