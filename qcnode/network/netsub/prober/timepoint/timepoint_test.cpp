/*
 * Checks that credit arithmetic drops fractions of a second and wraps modulo 2^32, and that the
 * encoded form puts the highest byte first.
 */
#include "network/netsub/prober/timepoint/timepoint.h"

#include <gtest/gtest.h>

#include "types/core/codec.h"

namespace qc::network::netsub::prober::timepoint {
namespace {

using types::TimeMillisecond;
using types::TimeSecond;

TEST(TimePoint, AddSubRestoreWrap) {
  TimePoint t = 10;
  t.Add(1900 * TimeMillisecond);
  EXPECT_EQ(t.v, 11u);
  TimePoint z = 0;
  z.Sub(TimeSecond);
  EXPECT_EQ(z.v, 4294967295u);
  TimePoint m = 4294967295u;
  m.Add(2 * TimeSecond);
  EXPECT_EQ(m.v, 1u);
  TimePoint r;
  // 30.999 s counts as 30, so 100 - 30 = 70.
  r.Restore(100, 30 * TimeSecond + 999 * TimeMillisecond);
  EXPECT_EQ(r.v, 70u);
  // 5 - 10 = -5 wraps to 2^32 - 5.
  r.Restore(5, 10 * TimeSecond);
  EXPECT_EQ(r.v, 4294967291u);
}

TEST(TimePoint, WireFormIsFourBytesBigEndian) {
  types::Buffer b;
  ASSERT_FALSE(types::BinaryWrites(b, TimePoint(0x01020304)));
  EXPECT_EQ(b.Data(), (types::Bytes{1, 2, 3, 4}));
}

}  // namespace
}  // namespace qc::network::netsub::prober::timepoint
