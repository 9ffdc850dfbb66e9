#include "ledger/recvinfo/recvinfo_approximation.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>

namespace qc::ledger::recvinfo {
namespace {

uint64_t pow10u(int k) {
  uint64_t p = 1;
  while (k-- > 0) p *= 10;
  return p;
}

TEST(Approximation64, Vectors) {
  struct Case {
    uint64_t in, out;
  } cases[] = {
      {0, 0},
      {7, 7},
      {99, 99},
      {1234567, 1200000},
      {1990000, 2000000},
      {98765432, 99000000},
      {1000000, 1000000},
      {UINT64_MAX, 18000000000000000000u},
  };
  for (const Case& c : cases) EXPECT_EQ(getApproximation64(c.in), c.out) << c.in;
}

// Edges computed to 80 digits elsewhere: the smallest input reaching the
// next two-digit step, and the one just below it.
TEST(Approximation64, RoundingEdges) {
  struct Case {
    uint64_t edge, atEdge, below;
  } cases[] = {
      {11u, 11u, 10u},
      {497u, 500u, 490u},
      {1192022u, 1200000u, 1100000u},
      {1986704u, 2000000u, 1900000u},
      {98341813u, 99000000u, 98000000u},
      {367540108843u, 370000000000u, 360000000000u},
      {5463434050366236979u, 5500000000000000000u, 5400000000000000000u},
      {17880329619380411931u, 18000000000000000000u, 17000000000000000000u},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(getApproximation64(c.edge), c.atEdge) << c.edge;
    EXPECT_EQ(getApproximation64(c.edge - 1), c.below) << c.edge;
  }
}

// Around every power of ten: two significant digits of a value raised by
// about 0.67 %, never decreasing, and equal to the floating-point form
// trunc((n + n / (1 + e^5)) / cut) * cut wherever that form is far from a
// step.
TEST(Approximation64, SweepAroundDigitBoundaries) {
  const double k = 1.0 + 1.0 / (1.0 + std::exp(5.0));
  for (int d = 2; d <= 19; ++d) {
    const uint64_t p = pow10u(d);
    uint64_t prev = 0;
    for (uint64_t n = p - 300; n <= p + 300; ++n) {
      const uint64_t a = getApproximation64(n);
      const uint64_t cut = n < p ? p / 100 : p / 10;
      ASSERT_EQ(a % cut, 0u) << n;
      ASSERT_GE(a, n / cut * cut) << n;
      ASSERT_LE(a, n / cut * cut + cut) << n;
      ASSERT_GE(a, prev) << n;
      prev = a;
      if (d <= 15) {  // exact in binary64
        const double q = static_cast<double>(n) * k / static_cast<double>(cut);
        const double frac = q - std::floor(q);
        if (frac > 1e-6 && frac < 1 - 1e-6) {
          EXPECT_EQ(a, static_cast<uint64_t>(std::trunc(q)) * cut) << n;
        }
      }
    }
    if (d >= 3) {
      EXPECT_EQ(getApproximation64(p - 1), p);
    }
    EXPECT_EQ(getApproximation64(p), p);
  }
}

}  // namespace
}  // namespace qc::ledger::recvinfo
