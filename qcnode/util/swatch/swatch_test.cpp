#include "util/swatch/swatch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <regex>
#include <thread>

#include "util/cerrors/cerrors.h"

namespace qc::util::swatch {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;

TEST(DurationString, Forms) {
  struct Case {
    int64_t ns;
    const char* text;
  };
  const Case cases[] = {
      {0, "0s"},
      {1, "1ns"},
      {999, "999ns"},
      {1000, "1\xC2\xB5s"},
      {1500, "1.5\xC2\xB5s"},
      {1500000, "1.5ms"},
      {123456789, "123.456789ms"},
      {1000000000, "1s"},
      {90500000000, "1m30.5s"},
      {3605000000000, "1h0m5s"},
      {1000000001, "1.000000001s"},
      {-1500000, "-1.5ms"},
  };
  for (const Case& c : cases) EXPECT_EQ(DurationString(nanoseconds(c.ns)), c.text) << c.ns;
}

// Stopwatches over a clock the test moves.
class Watches : public ::testing::Test {
 protected:
  nanoseconds t{1000000};
  Stopwatches w{[this] { return t; }};
};

TEST_F(Watches, SecondStartKeepsTheFirstInterval) {
  w.Start("a");
  t += milliseconds(3);
  w.Start("a");
  t += milliseconds(2);
  EXPECT_EQ(w.GetTime("a"), milliseconds(5));  // running: counts up to now
  w.Stop("a");
  t += milliseconds(7);
  EXPECT_EQ(w.GetTime("a"), milliseconds(5));
  EXPECT_EQ(w.GetTimeU("a"), "5ms");
  w.Start("a");  // restarts from now, keeps the total
  t += milliseconds(1);
  w.Stop("a");
  EXPECT_EQ(w.GetTime("a"), milliseconds(6));
}

TEST_F(Watches, UnknownNames) {
  w.Stop("none");
  w.Clear("none");
  EXPECT_EQ(w.GetTime("none"), nanoseconds(0));
  EXPECT_EQ(w.GetTimeU("none"), "0s");
  EXPECT_TRUE(w.GetWatches().empty());

  w.Add("added", milliseconds(5));
  t += seconds(1);
  EXPECT_EQ(w.GetTime("added"), milliseconds(5));  // stopped
  w.Add("added", nanoseconds(1500));
  EXPECT_EQ(w.GetTimeU("added"), "5.0015ms");
}

TEST_F(Watches, ClearOfARunningWatchRestartsItsInterval) {
  w.Start("r");
  t += milliseconds(10);
  w.Clear("r");
  t += milliseconds(4);
  EXPECT_EQ(w.GetTime("r"), milliseconds(4));
  w.Add("s", milliseconds(2));
  w.Clear("s");
  EXPECT_EQ(w.GetTime("s"), nanoseconds(0));
}

TEST_F(Watches, MicrosecondsReadUs) {
  w.Add("u", nanoseconds(2500));
  EXPECT_EQ(w.GetTimeU("u"), "2.5us");
  w.Add("b", nanoseconds(1));
  w.Add("B", nanoseconds(1));
  EXPECT_EQ(w.GetWatches(), (std::vector<std::string>{"B", "b", "u"}));
}

class Profiling : public ::testing::Test {
 protected:
  void SetUp() override {
    ProfileCPU = true;
    MyTag = 3;
    ClearProfAll();
  }
  void TearDown() override {
    ClearProfAll();
    ProfileCPU = false;
    MyTag = 0;
  }
  static bool HasWatch(const std::string& name) {
    for (const auto& n : GetWatches())
      if (n == name) return true;
    return false;
  }
};

TEST_F(Profiling, OnlyTheProfiledNodeCounts) {
  HoldProf other = Prof(4, "tick");
  EXPECT_TRUE(other.watch.empty());
  EXPECT_FALSE(HasWatch("pf_tick"));
  other.End(3);  // an empty hold does nothing
  EXPECT_FALSE(HasWatch("pf_tick"));
  IncreaseProfCount(4, "c");
  IncreaseProfGroupCount(4, "g", "c");
  EXPECT_EQ(ProfCount("c"), 0);
  EXPECT_EQ(ProfGroupCount("g", "c"), 0);

  HoldProf mine = Prof(3, "tick");
  EXPECT_EQ(mine.watch, "pf_tick");
  EXPECT_TRUE(HasWatch("pf_tick"));
  mine.Next(3, "tock");
  EXPECT_EQ(mine.watch, "pf_tock");
  mine.End(3);
  IncreaseProfCount(3, "c");
  IncreaseProfCount(3, "c");
  IncreaseProfGroupCount(3, "g", "x");
  IncreaseProfGroupCount(3, "g", "y");
  IncreaseProfGroupCount(3, "g", "y");
  EXPECT_EQ(ProfCount("c"), 2);
  EXPECT_EQ(ProfGroupCount("g", "y"), 2);
  EXPECT_EQ(ProfGroupCount("g", "z"), 0);
  auto keys = ProfGroupKeys("g");
  std::sort(keys.begin(), keys.end());
  EXPECT_EQ(keys, (std::vector<std::string>{"x", "y"}));
  EXPECT_EQ(ProfGlobal("c"), 0);

  ProfileCPU = false;
  EXPECT_TRUE(Prof(3, "off").watch.empty());
  ProfileCPU = true;
}

TEST_F(Profiling, ClearProfAllEmptiesCountersAndProfilingWatches) {
  IncreaseProfCount(3, "c");
  IncreaseProfGroupCount(3, "g", "c");
  Add("pf_done", milliseconds(3));
  Add("other", milliseconds(3));
  ClearProfAll();
  EXPECT_EQ(ProfCount("c"), 0);
  EXPECT_TRUE(ProfGroupKeys("g").empty());
  EXPECT_EQ(ProfTime("done"), "0s");
  EXPECT_EQ(GetTimeU("other"), "3ms");
  Clear("other");
}

TEST_F(Profiling, WrappersCountTimeAndPassTheError) {
  int seen = 0;
  auto f1 = WrapFunc1<int>(3, "msg", "h1", [&](int a) -> Error {
    seen += a;
    return a < 0 ? util::cerrors::New(util::cerrors::E_InvalidArgument) : Error();
  });
  EXPECT_FALSE(f1(2));
  EXPECT_EQ(ErrCode(f1(-1)), util::cerrors::E_InvalidArgument);
  auto f2 = WrapFunc2<int, std::string>(3, "msg", "h2", [&](int a, const std::string& s) -> Error {
    seen += a + static_cast<int>(s.size());
    return {};
  });
  EXPECT_FALSE(f2(10, "abc"));
  auto f3 = WrapFunc3<int, int, int>(3, "msg", "h3", [&](int a, int b, int c) -> Error {
    seen += a * b * c;
    return {};
  });
  EXPECT_FALSE(f3(2, 3, 4));
  auto f21 = WrapFunc2_1<int, std::string>(3, "msg", "h21", [&](int a) -> Error {
    seen += a;
    return {};
  });
  EXPECT_FALSE(f21(100, "dropped"));
  EXPECT_EQ(seen, 2 - 1 + 13 + 24 + 100);
  EXPECT_EQ(ProfGroupCount("msg", "h1"), 2);
  EXPECT_EQ(ProfGroupCount("msg", "h2"), 1);
  EXPECT_EQ(ProfGroupCount("msg", "h21"), 1);
  for (const char* w : {"pf_h1", "pf_h2", "pf_h3", "pf_h21"}) EXPECT_TRUE(HasWatch(w)) << w;
}

__attribute__((noinline)) std::string CallersOf(int skip, int depth) {
  std::string s = GetCallers(skip, depth);
  asm volatile("");
  return s;
}

TEST(GetCallers, NamesFileAndLine) {
  EXPECT_EQ(GetCallers(0, 1), "[too_shallow_depth]");
  EXPECT_EQ(GetCallers(1, 0), "[too_shallow_depth]");
  EXPECT_EQ(GetCallers(-1, 3), "[too_shallow_depth]");
  const std::string one = CallersOf(1, 1);
  EXPECT_TRUE(std::regex_match(one, std::regex(R"(\[swatch_test\.cpp:\d+\])"))) << one;
  const std::string two = CallersOf(1, 2);
  EXPECT_TRUE(std::regex_match(two, std::regex(R"(\[swatch_test\.cpp:\d+\]\[swatch_test\.cpp:\d+\])"))) << two;
  EXPECT_EQ(CallersOf(100000, 2), "[unknown]");
}

// A thread's CPU clock moves with its own work only: not while it sleeps,
// nor with another thread's work; another thread reads it as it moves.
// The worker spins only once the main thread has read its clock, and hands
// back its own readings from before and after the spin: on a busy machine
// either thread may wait for a processor at any point, and each check holds
// whatever the waits.
TEST(ThreadCpuClock, MovesWithItsOwnThreadsWorkAlone) {
  const ThreadCpuClock mine;
  const Duration before = ThreadCpuTime();
  std::this_thread::sleep_for(milliseconds(50));
  EXPECT_LT(mine.Now() - before, milliseconds(5)) << "a sleep";
  // 1: the worker's clock made; 2: read by the main thread; 3: spun;
  // 4: the worker may end. Each side waits without spinning.
  std::atomic<int> stage{0};
  const auto reach = [&stage](int s) {
    stage = s;
    stage.notify_all();
  };
  const auto await = [&stage](int s) {
    for (int now = stage.load(); now < s; now = stage.load()) stage.wait(now);
  };
  std::optional<ThreadCpuClock> theirs;
  Duration spinFrom{}, spinTo{};
  const Duration mineBefore = mine.Now();
  std::thread worker([&] {
    theirs.emplace();
    reach(1);
    await(2);
    spinFrom = ThreadCpuTime();
    while (ThreadCpuTime() - spinFrom < milliseconds(40)) {
    }
    spinTo = ThreadCpuTime();
    reach(3);
    await(4);
  });
  await(1);
  const Duration seenBefore = theirs->Now();
  reach(2);
  await(3);
  const Duration seenAfter = theirs->Now();
  EXPECT_LE(seenBefore, spinFrom) << "read from another thread before the spin";
  EXPECT_GE(seenAfter, spinTo) << "read from another thread after the spin";
  EXPECT_GE(seenAfter - seenBefore, milliseconds(40)) << "read from another thread";
  EXPECT_LT(mine.Now() - mineBefore, milliseconds(20)) << "the other thread's work";
  reach(4);
  worker.join();
}

}  // namespace
}  // namespace qc::util::swatch
