#include "types/sortition/sortition.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <utility>
#include <limits>

namespace qc::types::sortition {
namespace {

TEST(SeededRand, SeedsThatReduceToTheSameStateGiveOneStream) {
  constexpr int64_t m = (int64_t{1} << 31) - 1;
  struct Case {
    int64_t a, b;
  } cases[] = {
      {0, 89482311},             // 0 is replaced
      {m, 89482311},             // 2^31 - 1 reduces to 0, then is replaced
      {-m, 89482311},            // so does its negative
      {-5, m - 5},               // a negative seed takes the positive remainder
      {-(m + 12), m - 12},       // whatever its size
      {12345, 12345 + 3 * m},    // only the remainder counts
  };
  for (const auto& c : cases) {
    SeededRand x(c.a), y(c.b);
    for (int i = 0; i < 650; ++i) ASSERT_EQ(x.Next(), y.Next()) << c.a << " vs " << c.b << " at " << i;
  }
  SeededRand one(1), two(2);
  EXPECT_NE(one.Next(), two.Next());
}

TEST(SeededRand, DrawsFollowThePublishedGenerator) {
  // The generator seeded with 1: its first 63-bit outputs and the integers
  // below 100 it gives, as the published generator gives them.
  SeededRand g(1);
  EXPECT_EQ(g.Int63(), 5577006791947779410);
  EXPECT_EQ(g.Int63(), 8674665223082153551);
  SeededRand h(1);
  const int64_t want[] = {81, 87, 47, 59, 81, 18, 25, 40, 56, 0};
  for (int64_t w : want) EXPECT_EQ(h.Intn(100), w);

  // A power of two masks the 31-bit value; Uint32 is the 63-bit value >> 31.
  SeededRand p(1), q(1);
  EXPECT_EQ(p.Intn(1024), (5577006791947779410 >> 32) & 1023);
  EXPECT_EQ(q.Uint32(), static_cast<uint32_t>(5577006791947779410 >> 31));
}

TEST(SeededRand, IntnStaysBelowItsBoundOnBothPaths) {
  const int64_t bounds[] = {1, 2, 3, 7, 100, (int64_t{1} << 31) - 1, int64_t{1} << 31, 4294967295, int64_t{1} << 62,
                            std::numeric_limits<int64_t>::max()};
  SeededRand g(99);
  for (int64_t n : bounds) {
    for (int i = 0; i < 200; ++i) {
      const int64_t v = g.Intn(n);
      ASSERT_GE(v, 0);
      ASSERT_LT(v, n);
    }
  }
  // Above 2^31 - 1 the draw works with 63-bit values: 2^32 masks Int63.
  SeededRand a(7), b(7);
  EXPECT_EQ(a.Intn(int64_t{1} << 32), b.Int63() & ((int64_t{1} << 32) - 1));
  EXPECT_EQ(g.Intn(0), 0);
}

TEST(GetSelectedIndices, EqualNeighboursCarryNoCredit) {
  // [3, 3, 10]: draws below 3 pick 0, draws 3..9 pick 2, index 1 never.
  const std::vector<uint32_t> table = {3, 3, 10};
  for (int64_t seed : {1, 2, 3, 42, -77, 123456789}) {
    auto picks = GetSelectedIndices(50, seed, table);
    ASSERT_TRUE(picks.ok());
    ASSERT_EQ(picks->size(), 50u);
    SeededRand g(seed);
    for (uint32_t idx : *picks) {
      const int64_t c = g.Intn(10);
      EXPECT_EQ(idx, c < 3 ? 0u : 2u) << "draw " << c;
    }
    // The same seed and table always give the same indices.
    EXPECT_EQ(*GetSelectedIndices(50, seed, table), *picks);
  }
  auto single = GetSelectedIndices(20, 5, {17});
  ASSERT_TRUE(single.ok());
  EXPECT_EQ(*single, std::vector<uint32_t>(20, 0));
}

TEST(GetSelectedIndices, LargeTotalsUseWideDrawsAndStayInRange) {
  const std::vector<uint32_t> table = {1u << 30, 1u << 31, 3u << 30, 4294967295u};
  auto picks = GetSelectedIndices(100, 11, table);
  ASSERT_TRUE(picks.ok());
  SeededRand g(11);
  for (uint32_t idx : *picks) {
    const int64_t c = g.Intn(4294967295);
    ASSERT_LT(idx, table.size());
    EXPECT_GT(table[idx], static_cast<uint64_t>(c));
    if (idx > 0) {
      EXPECT_LE(table[idx - 1], static_cast<uint64_t>(c));
    }
  }
}

TEST(GetSelectedIndices, NothingToDrawFromIsAnError) {
  EXPECT_EQ(GetSelectedIndices(4, 1, {}).error().text(), "empty vctable");
  EXPECT_EQ(GetSelectedIndices(4, 1, {0, 0, 0}).error().text(), "zero total vote credit");
  auto none = GetSelectedIndices(0, 1, {5});
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
}

// Distance in units in the last place between two finite doubles.
int64_t sortitionUlps(double a, double b) {
  int64_t ia, ib;
  std::memcpy(&ia, &a, 8);
  std::memcpy(&ib, &b, 8);
  if (ia < 0) ia = std::numeric_limits<int64_t>::min() - ia;
  if (ib < 0) ib = std::numeric_limits<int64_t>::min() - ib;
  return ia > ib ? ia - ib : ib - ia;
}

TEST(Pow, ExactResultsAndSpecialCases) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    double x, y, want;
  } cases[] = {
      {0.5, 3, 0.125},      {0.25, 0.5, 0.5},   {9, 0.5, 3},        {2, 10, 1024},     {2, -2, 0.25},
      {10, 15, 1e15},       {0.1, 0, 1},        {7, 1, 7},          {1, 1e300, 1},     {0, 2.5, 0},
      {0, -1, inf},         {-2, 3, -8},        {-2, 2, 4},         {inf, 2, inf},     {inf, -1, 0},
      {0.5, inf, 0},        {2, inf, inf},      {0.5, -inf, inf},   {1e-300, 10, 0},   {1e300, 10, inf},
      {2, 1023, std::ldexp(1.0, 1023)},         {2, -1074, std::ldexp(1.0, -1074)},
      {0.5, 1e300, 0},      {1.5, 1e300, inf},  {1.5, -1e300, 0},   {1e-5, 1e300, 0},  // far outside the range
  };
  for (const auto& c : cases) EXPECT_EQ(Pow(c.x, c.y), c.want) << c.x << "^" << c.y;
  EXPECT_TRUE(std::isnan(Pow(-2, 0.5)));
  EXPECT_TRUE(std::isnan(Pow(std::nan(""), 2)));
  EXPECT_EQ(Pow(std::nan(""), 0), 1.0);
}

TEST(Pow, AgreesWithTheLibraryToAnUlp) {
  // The draw's powers: p^i for small i and (1 - p)^(n - i) for stakes n.
  SeededRand g(2024);
  int64_t worst = 0;
  for (int k = 0; k < 20000; ++k) {
    const double p = static_cast<double>(g.Int63() >> 10) / 9007199254740992.0;
    const double n = static_cast<double>(g.Intn(2000000)) / static_cast<double>(1 + g.Intn(1000));
    const double i = static_cast<double>(g.Intn(12));
    for (const auto& [x, y] : {std::pair{p, i}, std::pair{1 - p, n - i}, std::pair{p, -i}}) {
      const double want = std::pow(x, y);
      if (!std::isfinite(want) || want == 0 || std::fpclassify(want) == FP_SUBNORMAL) continue;
      worst = std::max(worst, sortitionUlps(Pow(x, y), want));
    }
  }
  EXPECT_LE(worst, 1);
}

TEST(Binomial, CdfBoundsAndTerms) {
  const Binomial b{5, 1.0 / 3};
  EXPECT_EQ(b.Cdf(-0.5), 0.0);
  EXPECT_EQ(b.Cdf(5.5), 1.0);
  EXPECT_EQ(b.Cdf(1e9), 1.0);
  EXPECT_NEAR(b.Cdf(0), std::pow(2.0 / 3, 5), 1e-15);
  EXPECT_NEAR(b.Cdf(1.9), std::pow(2.0 / 3, 5) + 5 * (1.0 / 3) * std::pow(2.0 / 3, 4), 1e-15);  // floor(x)
  EXPECT_NEAR(b.Cdf(5), 1.0, 1e-15);
  // Fractional trials (a stake in coins).
  const Binomial f{2.5, 0.5};
  EXPECT_NEAR(f.Cdf(0), std::pow(0.5, 2.5), 1e-15);
  EXPECT_EQ(BinomialCoefficient(5, 2), 10.0);
  EXPECT_EQ(BinomialCoefficient(5, 0), 1.0);
  EXPECT_TRUE(std::isnan(BinomialCoefficient(2, 3)));
}

TEST(CountValidatorWeight, SmallestCountReachingTheFraction) {
  // Stake 1000 of 1000 with tau 5: Binomial(1000, 0.005).
  const Binomial b{1000, 0.005};
  struct Case {
    double sf;
    uint32_t want;
  } cases[] = {
      {0.0, 0},
      {b.Cdf(0), 0},  // c >= sf stops
      {std::nextafter(b.Cdf(0), 1.0), 1},
      {b.Cdf(3), 3},
      {b.Cdf(10), 10},
      {std::nextafter(b.Cdf(10), 1.0), 11},  // above every value up to 2 tau: 2 tau + 1
      {1.0, 11},
      {std::numeric_limits<double>::quiet_NaN(), 0},  // a NaN fraction is never above c
  };
  for (const auto& c : cases) EXPECT_EQ(CountValidatorWeight(c.sf, 1000, 1000, 5), c.want) << c.sf;
}

TEST(CountValidatorWeight, TotalBelowTauScalesBothStakes) {
  // totalStake 3 < tau 5: Binomial(5, 5/15). Cdf(1) = 0.4609, Cdf(2) = 0.7901.
  EXPECT_EQ(CountValidatorWeight(0.1, 1, 3, 5), 0u);
  EXPECT_EQ(CountValidatorWeight(0.2, 1, 3, 5), 1u);
  EXPECT_EQ(CountValidatorWeight(0.5, 1, 3, 5), 2u);
  EXPECT_EQ(CountValidatorWeight(0.9, 1, 3, 5), 3u);
  // The whole stake: every count up to the scaled trials is reachable, and
  // above them the cumulative value is exactly 1.
  EXPECT_EQ(CountValidatorWeight(1.0, 3, 3, 5), 11u);
  EXPECT_EQ(CountValidatorWeight(1.0, 0, 3, 5), 0u);
}

TEST(VrfFraction, RoundsOnceToNearestEven) {
  types::Bytes half(32, 0);
  half[0] = 0x80;
  EXPECT_EQ(VrfFraction(half), 0.5);
  EXPECT_EQ(VrfFraction(types::Bytes(32, 0xff)), 1.0);  // rounds up to 2^256
  EXPECT_EQ(VrfFraction(types::Bytes(32, 0)), 0.0);
  EXPECT_EQ(VrfFraction(types::Bytes{}), 0.0);
  // 2^53 + 1 is a tie between 2^53 and 2^53 + 2: even wins; 2^53 + 3 goes up.
  auto low = [](uint64_t x) {
    types::Bytes b(32, 0);
    for (int i = 0; i < 8; ++i) b[31 - i] = static_cast<uint8_t>(x >> (8 * i));
    return b;
  };
  const uint64_t p53 = uint64_t{1} << 53;
  EXPECT_EQ(VrfFraction(low(p53 + 1)), std::ldexp(static_cast<double>(p53), -256));
  EXPECT_EQ(VrfFraction(low(p53 + 3)), std::ldexp(static_cast<double>(p53 + 4), -256));
  // A set bit far below the top breaks a tie upward (sticky).
  types::Bytes t(32, 0);
  t[0] = 0x80;
  t[6] = 0x04;  // bit 202, just below the 53 bits from bit 255: half an ulp
  EXPECT_EQ(VrfFraction(t), 0.5);
  t[31] = 0x01;
  EXPECT_EQ(VrfFraction(t), std::nextafter(0.5, 1.0));
  // A shorter output is the same number.
  EXPECT_EQ(VrfFraction(types::Bytes{0x01}), std::ldexp(1.0, -256));
}

TEST(DigestToInt64, LittleEndianFirstEightBytes) {
  types::Digest d{};
  d[0] = 0x01;
  d[1] = 0x02;
  d[8] = 0xff;  // beyond the eight bytes
  EXPECT_EQ(DigestToInt64(d), 0x0201);
  for (int i = 0; i < 8; ++i) d[static_cast<size_t>(i)] = 0xff;
  EXPECT_EQ(DigestToInt64(d), -1);
  d[7] = 0x7f;
  EXPECT_EQ(DigestToInt64(d), std::numeric_limits<int64_t>::max());
}

class SortitionKeys : public ::testing::Test {
 protected:
  void SetUp() override {
    auto kp = types::GenerateValidationKey(nullptr);
    ASSERT_TRUE(kp.ok());
    keys = *kp;
  }
  types::VKeyPair keys;
};

TEST_F(SortitionKeys, ProofVerifiesOnlyTheRecomputedCount) {
  const types::Bytes seed = {1, 2, 3, 4, 5};
  for (double stake : {1.0, 250.0, 999.0}) {
    auto r = SortitionWeightedValidator(keys.sk, keys.pk, seed, stake, 1000, 5);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->proof.size(), 81u);
    EXPECT_EQ(r->j, CountValidatorWeight(VrfFraction(r->vrfOutput), stake, 1000, 5));
    EXPECT_TRUE(VerifySortitionWeightedValidator(keys.pk, seed, stake, 1000, 5, r->vrfOutput, r->proof, r->j));
    EXPECT_FALSE(VerifySortitionWeightedValidator(keys.pk, seed, stake, 1000, 5, r->vrfOutput, r->proof, r->j + 1));
    const types::Bytes other = {1, 2, 3, 4, 6};
    EXPECT_FALSE(VerifySortitionWeightedValidator(keys.pk, other, stake, 1000, 5, r->vrfOutput, r->proof, r->j));
    types::Bytes bad = r->proof;
    bad[40] ^= 1;
    EXPECT_FALSE(VerifySortitionWeightedValidator(keys.pk, seed, stake, 1000, 5, r->vrfOutput, bad, r->j));
    EXPECT_FALSE(VerifySortitionWeightedValidator(keys.pk, seed, stake, 1000, 5, {}, {}, 0));
  }
}

TEST_F(SortitionKeys, ZeroStakeWinsNothingAndVerifies) {
  const types::Bytes seed = {9, 9};
  auto r = SortitionWeightedValidator(keys.sk, keys.pk, seed, 0, 1000, 5);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->j, 0u);
  EXPECT_FALSE(r->vrfOutput.empty());
  EXPECT_TRUE(VerifySortitionWeightedValidator(keys.pk, seed, 0, 1000, 5, r->vrfOutput, r->proof, 0));
  EXPECT_FALSE(VerifySortitionWeightedValidator(keys.pk, seed, 0, 1000, 5, r->vrfOutput, r->proof, 1));
}

TEST_F(SortitionKeys, FailedVrfIsAnError) {
  types::VSecretKey zero{};
  EXPECT_FALSE(SortitionWeightedValidator(zero, keys.pk, types::Bytes{1}, 10, 100, 5).ok());
}

}  // namespace
}  // namespace qc::types::sortition
