/*
 * Checks the debug print functions by capturing the lines they emit and comparing mask, level,
 * format and text. The fixture turns DEBUG on, drops pending warnings and replaces the time source
 * with a fake clock in nanoseconds, then sets DEBUG and the clock back, since this state outlives
 * a single test. The cases cover the location prefix, silencing by flag or by DEBUG, the warning
 * list and the time-limited print.
 */
#include "network/netsub/prober/utils/utils.h"

#include <gtest/gtest.h>

#include "network/netsub/prober/utils/logcapture_test.h"
#include "util/warntext/warntext.h"

namespace qc::network::netsub::prober::utils {
namespace {

using testing::LogCapture;
namespace flags = DEBUG_PRINT_FLAGS;

int64_t fakeNow = 0;
int64_t fakeClock() { return fakeNow; }

class PxLogger : public ::testing::Test {
 protected:
  void SetUp() override {
    DEBUG = true;
    (void)util::warntext::GetWarnText();
    detail::NowNanos = fakeClock;
  }
  void TearDown() override {
    DEBUG = true;
    detail::NowNanos = savedClock;
  }
  // Initialised when the fixture is constructed, before SetUp runs, so it holds the real clock and
  // not fakeClock.
  int64_t (*savedClock)() = detail::NowNanos;
};

TEST_F(PxLogger, PrintHandsTheLineOverWithLocationAndPrefix) {
  LogCapture cap;
  // The Print call must stay on the very next line, or the expected line number no longer matches.
  const int line = __LINE__ + 1;
  Print(flags::ON, "blue", "%s:%d\n", "abc", 7);
  auto lines = cap.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].mask, 0x80u);
  EXPECT_EQ(lines[0].level, 3u);
  EXPECT_EQ(lines[0].format, "[PX] %s:%d: %s:%d\n");
  EXPECT_EQ(lines[0].text, "[PX] utils_test.cpp:" + std::to_string(line) + ": abc:7\n");
}

TEST_F(PxLogger, ErrorLinesUseLevelOneAndTheErrorPrefix) {
  LogCapture cap;
  PrintError("bad %d\n", 5);
  auto lines = cap.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, 1u);
  EXPECT_NE(lines[0].text.find(": <ERROR> bad 5\n"), std::string::npos) << lines[0].text;
}

TEST_F(PxLogger, OffFlagOrDebugOffPrintsNothing) {
  LogCapture cap;
  Print(flags::OFF, "red", "never\n");
  PrintWarn("never %d\n", 1);
  PrintD("never\n");
  DEBUG = false;
  Print(flags::ON, "red", "never\n");
  PrintError("never\n");
  EXPECT_TRUE(cap.Lines().empty());
}

TEST_F(PxLogger, ReportAddsTheWarningEvenWithDebugOff) {
  DEBUG = false;
  LogCapture cap;
  // %.4x shows only the first four of the five bytes, so 4e is absent from the expected text.
  PrintErrorAndReport("%.4x|%s: sender is nil\n", std::string("\x0a\x1b\x2c\x3d\x4e", 5), "1.2.3.4:5");
  EXPECT_TRUE(cap.Lines().empty());
  EXPECT_EQ(util::warntext::GetWarnText(),
            (std::vector<std::string>{"0a1b2c3d|1.2.3.4:5: sender is nil\n"}));
}

TEST_F(PxLogger, ReportLineNamesTheReportOperationItself) {
  LogCapture cap;
  PrintErrorAndReport("x\n");
  auto lines = cap.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].text.rfind("[PX] utils.h:", 0), 0u) << lines[0].text;
  EXPECT_EQ(util::warntext::GetWarnText(), (std::vector<std::string>{"x\n"}));
}

TEST_F(PxLogger, PrintAfterTimeSharesOneTimerPerFlagValue) {
  LogCapture cap;
  const int64_t s = 1000000000;
  fakeNow = 100 * s;
  PrintAfterTime(flags::ON, "red", 10, "one\n");
  // Dropped, being 3 s after the print at 100 s, and it must not restart the timer: 111 s is 11 s
  // after 100 s but only 8 s after 103 s.
  fakeNow = 103 * s;
  PrintAfterTime(flags::ON, "red", 10, "two\n");
  fakeNow = 111 * s;
  PrintAfterTime(flags::ON, "red", 10, "three\n");
  ASSERT_EQ(cap.Lines().size(), 2u);
  EXPECT_NE(cap.Lines()[0].text.find("one"), std::string::npos);
  EXPECT_NE(cap.Lines()[1].text.find("three"), std::string::npos);

  // An off flag records its time without printing and does not delay the on flag.
  cap.Clear();
  fakeNow = 200 * s;
  PrintAfterTime(flags::OFF, "red", 10, "off\n");
  // Only 1 s after the off call, yet it prints because the on flag last printed at 111 s.
  fakeNow = 201 * s;
  PrintAfterTime(flags::ON, "red", 10, "on\n");
  ASSERT_EQ(cap.Lines().size(), 1u);
  EXPECT_NE(cap.Lines()[0].text.find("on"), std::string::npos);
}

}  // namespace
}  // namespace qc::network::netsub::prober::utils
