#include "util/alfg/alfg.h"

#include <gtest/gtest.h>

#include <climits>
#include <vector>

namespace qc::util::alfg {
namespace {

TEST(LaggedFibonacci, SeedingTableEnds) {
  const auto& t = CookedTable();
  EXPECT_EQ(t.front(), -4181792142133755926);
  EXPECT_EQ(t[1], -4576982950128230565);
  EXPECT_EQ(t[2], 1395769623340756751);
  EXPECT_EQ(t[605], 9103922860780351547);
  EXPECT_EQ(t.back(), 4152330101494654406);
}

// Reference outputs worked out independently from the seeding and output rules.
TEST(LaggedFibonacci, KnownOutputs) {
  struct Case {
    int64_t seed;
    int64_t first3[3];
    int64_t out700;
  } cases[] = {
      {1, {5577006791947779410, 8674665223082153551, 6129484611666145821}, 1884591250713571423},
      {0, {8717895732742165505, 2259404117704393152, 6050128673802995827}, 3206660118895023421},
      {-7, {747107023976529931, 7084732931963018726, 6995717851144434728}, 2810966264634351037},
      {(int64_t{1} << 40) + 5, {2916455904842158270, 5507080614734369183, 842389179730253367}, 4561615577276583123},
  };
  for (const auto& c : cases) {
    LaggedFibonacci g(c.seed);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(g.Int63(), c.first3[i]) << c.seed;
    int64_t v = 0;
    for (int i = 3; i < 700; ++i) v = g.Int63();  // passes the 607-word wrap
    EXPECT_EQ(v, c.out700) << c.seed;
  }
}

TEST(LaggedFibonacci, SeedNormalisation) {
  // 0 seeds as 89482311; a seed and the same seed plus 2^31 - 1 give one stream.
  LaggedFibonacci a(0), b(89482311);
  LaggedFibonacci c(12345), d(12345 + ((int64_t{1} << 31) - 1));
  for (int i = 0; i < 50; ++i) {
    EXPECT_EQ(a.Int63(), b.Int63());
    EXPECT_EQ(c.Int63(), d.Int63());
  }
  LaggedFibonacci e(5);
  const int64_t first = e.Int63();
  EXPECT_GE(first, 0);
  e.Seed(5);
  EXPECT_EQ(e.Int63(), first);
}

// The head gives the generator's first outputs for seeds of every kind:
// the known cases, the ones the seed reduction maps onto each other, and a
// spread of 64-bit seeds as the IBLT cell choice draws them.
TEST(LaggedFibonacciHead, FirstOutputsAreTheGenerators) {
  std::vector<int64_t> seeds = {1, 0, -7, (int64_t{1} << 40) + 5, 89482311, (int64_t{1} << 31) - 1, -((int64_t{1} << 31) - 1),
                                INT64_MIN, INT64_MAX};
  uint64_t x = 0x9E3779B97F4A7C15ull;
  for (int i = 0; i < 200; ++i) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    seeds.push_back(static_cast<int64_t>(x));
  }
  for (int64_t seed : seeds) {
    LaggedFibonacci g(seed);
    LaggedFibonacciHead h(seed);
    for (int j = 0; j < LaggedFibonacciHead::kSize; ++j) ASSERT_EQ(h.Int63(j), g.Int63()) << "seed " << seed << " j " << j;
  }
}

}  // namespace
}  // namespace qc::util::alfg
