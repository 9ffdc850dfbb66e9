// The failed-write counter: every failure counted under its table, a line
// for a table at its first failure and then at most one each 10 s, telling
// how many failed since the table's line before.
#include "ledger/store/failedwrites.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qc::ledger::store {
namespace {

struct fwStep {
  const char* table;
  int64_t atMs;
  bool lined;             // a line is due
  const char* lineNames;  // a text the line holds (when lined)
};

TEST(FailedWriteLog, CountsEveryFailureAndLogsATableAtMostOnceInTenSeconds) {
  int64_t now = 0;
  FailedWriteLog log([&now] { return now; });
  const std::vector<fwStep> steps = {
      {"txr", 1'000, true, "txr failed and is not kept (1 since the last line, 1 in all)"},
      {"txr", 1'001, false, ""},
      {"inc", 1'002, true, "inc failed"},  // another table has a bound of its own
      {"txr", 10'999, false, ""},
      {"txr", 11'000, true, "(3 since the last line, 4 in all)"},  // 10 s after its line
      {"inc", 12'002, true, "(1 since the last line, 2 in all)"},
      {"txr", 20'999, false, ""},
      {"txr", 21'000, true, "(2 since the last line, 6 in all)"},
  };
  int64_t total = 0;
  for (const fwStep& s : steps) {
    SCOPED_TRACE(std::string(s.table) + " at " + std::to_string(s.atMs));
    now = s.atMs;
    std::string line;
    EXPECT_EQ(log.Note(s.table, Error::Text("No space left on device"), line), s.lined);
    ++total;
    if (s.lined) {
      EXPECT_NE(line.find(s.lineNames), std::string::npos) << line;
      EXPECT_NE(line.find("No space left on device"), std::string::npos) << line;
    } else {
      EXPECT_TRUE(line.empty()) << line;
    }
  }
  EXPECT_EQ(log.Count("txr"), 6);
  EXPECT_EQ(log.Count("inc"), 2);
  EXPECT_EQ(log.Count("tmo"), 0);
  EXPECT_EQ(log.Total(), total);
  // A success is no failure.
  std::string line;
  EXPECT_FALSE(log.Note("txr", Error(), line));
  EXPECT_EQ(log.Count("txr"), 6);
}

TEST(FailedWriteLog, TheProcessCountsReachTheCaller) {
  const int64_t before = FailedWrites("failedwrites-test"), all = FailedWritesTotal();
  EXPECT_FALSE(NoteFailedWrite("failedwrites-test", Error()));
  EXPECT_TRUE(NoteFailedWrite("failedwrites-test", Error::Text("full")));
  EXPECT_FALSE(NoteFailedWrite("failedwrites-test", Error::Text("full"))) << "a second line within 10 s";
  EXPECT_EQ(FailedWrites("failedwrites-test"), before + 2);
  EXPECT_EQ(FailedWritesTotal(), all + 2);
}

}  // namespace
}  // namespace qc::ledger::store
