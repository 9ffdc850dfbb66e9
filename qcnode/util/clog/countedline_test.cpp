#include "util/clog/countedline.h"

#include <gtest/gtest.h>

#include <vector>

namespace qc::util::clog {
namespace {

// Events at the given times: a line for the first, then none until 10 s
// after the last line, which tells every event since the one before.
TEST(CountedLine, ALineForTheFirstEventThenAtMostOneEvery10sWithTheCountSinceTheLast) {
  int64_t now = 0;
  CountedLine line([&] { return now; });
  struct step {
    int64_t atMs;
    bool due;
    uint64_t sinceLine, total;
  };
  const std::vector<step> steps = {
      {5'000, true, 1, 1},  {5'001, false, 0, 0}, {9'000, false, 0, 0},  {14'999, false, 0, 0},
      {15'000, true, 4, 5}, {15'000, false, 0, 0}, {40'000, true, 2, 7}, {40'001, false, 0, 0},
  };
  for (const step& s : steps) {
    SCOPED_TRACE(s.atMs);
    now = s.atMs;
    const auto due = line.Note();
    ASSERT_EQ(due.has_value(), s.due);
    if (due) {
      EXPECT_EQ(due->sinceLine, s.sinceLine);
      EXPECT_EQ(due->total, s.total);
    }
  }
  EXPECT_EQ(line.Total(), steps.size());
}

}  // namespace
}  // namespace qc::util::clog
