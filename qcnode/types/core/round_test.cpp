/*
 * Checks the round, shard, key and duration helpers against literal results, so a change in
 * ordering, wrapping or written bytes fails here. The cases stand alone, except that the clock
 * test swaps the process-wide GetNow and puts it back.
 */
#include "types/core/round.h"

#include <gtest/gtest.h>

#include "types/core/testutil_test.h"

namespace qc::types {
namespace {

// An N sorts before the T of its own round and after the T of the round before: T4 < N5 < T5.
TEST(Rounds, Comparisons) {
  EXPECT_EQ(CmpNT(5, 4), 1);
  EXPECT_EQ(CmpNT(5, 5), -1);
  EXPECT_EQ(CmpTN(4, 5), -1);
  EXPECT_EQ(CmpTN(5, 5), 1);
  EXPECT_EQ(CmpNN(5, 5), 0);
  EXPECT_EQ(CmpTT(6, 5), 1);
  for (uint32_t t : {0u, 4u, 5u, 6u})
    for (uint32_t n : {0u, 4u, 5u, 6u}) EXPECT_EQ(CmpTN(t, n), -CmpNT(n, t));
}

TEST(Rounds, ArithmeticWraps) {
  EXPECT_EQ(GetDiff(3, 10), -7);
  EXPECT_EQ(GetDiff(10, 3), 7);
  // The difference is signed and 64 bits wide, so the widest gap keeps its sign; AddDiff goes back
  // to 32 bits, where 3 - 7 = -4 becomes 4294967292.
  EXPECT_EQ(GetDiff(0, MaxRoundNum), -4294967295LL);
  EXPECT_EQ(AddDiff(3, -7), 4294967292u);
  EXPECT_EQ(PrevT(0), 4294967295u);
  EXPECT_EQ(NextN(4294967295u), 0u);
  EXPECT_EQ(PrevN(7), 7u);
  EXPECT_EQ(NextT(7), 7u);
}

TEST(Shards, InverseAndDistance) {
  struct Inv {
    ShardNum a, max, inv;
    // With max 2, flipping both bits of 0 gives 3, which is out of range, so 0 has no inverse and
    // 1 comes back instead.
    bool has;
  } invs[] = {{0, 3, 3, true}, {1, 3, 2, true}, {0, 2, 1, false}, {1, 2, 2, true}, {2, 2, 1, true}};
  for (const auto& c : invs) {
    EXPECT_EQ(inverseShard(c.a, c.max), c.inv) << c.a << " " << c.max;
    EXPECT_EQ(hasInverse(c.a, c.max), c.has) << c.a << " " << c.max;
  }
  struct Dist {
    ShardNum host, guest, max;
    int64_t d;
  } dists[] = {{0, 3, 3, 1}, {1, 6, 7, 1}, {4, 1, 4, 2}, {0, 4, 4, 1}, {-1, 2, 3, 1},
               {-1, -1, 3, 1}, {2, 2, 3, 0}, {0, 7, 15, 2}, {0, 3, 15, 2}, {1, 2, 15, 2}, {0, 15, 15, 1}};
  // Differing bits are counted, but a jump to the inverse is one hop: 0 to 7 of 15 goes by way of
  // 15 and costs 2, not 3. In these rows -1 is one hop from 2 and even from itself.
  for (const auto& c : dists)
    EXPECT_EQ(CalcShardDistanceHypercube(c.host, c.guest, c.max), c.d) << c.host << "->" << c.guest << " /" << c.max;
}

TEST(RSKeyTest, WrittenForm) {
  Buffer b;
  ASSERT_FALSE(BinaryWrites(b, RSKey{1, 2}, RSKey{-1, 0}));
  EXPECT_EQ(b.Data(), testutil::Hex("00000001 00000002 FFFFFFFF 00000000"));
  EXPECT_EQ(SizeOf<RSKey>(), 8);
}

TEST(Durations, Text) {
  struct Case {
    int64_t ns;
    const char* text;
  } cases[] = {{0, "0s"},
               {120 * TimeSecond.ns, "2m0s"},
               {TimeHour.ns, "1h0m0s"},
               {1500 * TimeMillisecond.ns, "1.5s"},
               {250 * TimeMillisecond.ns, "250ms"},
               {1500, "1.5\xC2\xB5s"},
               {999, "999ns"},
               {-1500 * TimeMillisecond.ns, "-1.5s"},
               {INT64_MIN, "-2562047h47m16.854775808s"}};
  for (const auto& c : cases) {
    EXPECT_EQ(TimeDuration(c.ns).String(), c.text);
    EXPECT_EQ(util::strfmt::Sprintf("%v", TimeDuration(c.ns)), c.text);
  }
  EXPECT_EQ(util::strfmt::Sprintf("[%8v]", TimeDuration(2 * TimeSecond)), "[      2s]");
  Buffer b;
  ASSERT_FALSE(BinaryWrites(b, TimeSecond));
  EXPECT_EQ(b.Data(), testutil::Hex("000000003B9ACA00"));
}

TEST(Clock, CurrentTimeFromOrigin) {
  auto saved = GetNow;
  GetNow = [] { return TIME_ORIGIN + std::chrono::hours(2) + std::chrono::nanoseconds(5); };
  EXPECT_EQ(GetCurrentTime(), 2 * TimeHour.ns + 5);
  // Restored before the last check, which needs the real clock, and for later tests in this
  // process.
  GetNow = saved;
  EXPECT_GT(GetCurrentTime(), 0);
}

}  // namespace
}  // namespace qc::types
