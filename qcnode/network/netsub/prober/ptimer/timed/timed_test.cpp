/*
 * Checks magnitude and sign for zero, both signs and the most negative count, whose plain negation
 * does not fit in int64_t.
 */
#include "network/netsub/prober/ptimer/timed/timed.h"

#include <gtest/gtest.h>

namespace qc::network::netsub::prober::ptimer::timed {
namespace {

TEST(Timeduration, AbsAndSign) {
  struct Case {
    int64_t d, abs, sign;
  };
  const Case cases[] = {
      {0, 0, 1},
      {-7, 7, -1},
      {7, 7, 1},
      {std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max(), -1},
  };
  for (const auto& c : cases) {
    const Timeduration t(c.d);
    EXPECT_EQ(t.Abs().ns, c.abs) << c.d;
    EXPECT_EQ(t.Sign(), c.sign) << c.d;
    // Access through a pointer to const must give the same magnitude.
    const Timeduration* ref = &t;
    EXPECT_EQ(ref->Abs().ns, c.abs);
  }
}

}  // namespace
}  // namespace qc::network::netsub::prober::ptimer::timed
