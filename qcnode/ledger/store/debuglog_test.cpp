/*
 * Checks that a debug log line goes out only under its switches, that it carries the expected
 * caller chain, and that demangled function names are shortened as intended. A recording logger
 * replaces the process's logger runtime for each fixture test, and small wrapper functions build a
 * known call stack above DebugLog. The expected texts therefore depend on which functions keep a
 * stack frame of their own, so the shape of the helpers is part of what is tested.
 */
#include "ledger/store/debuglog.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <mutex>

#include "util/strfmt/strfmt.h"

namespace qc::ledger::store {
namespace {

// Records every Printf call, refused ones included.
class recordingLogger final : public util::clog::ILoggerRuntime {
 public:
  struct Line {
    uint64_t mask;
    unsigned level;
    std::string text;
  };
  void Print(util::clog::Bits, unsigned, std::string_view) override {}
  // The text is formatted here, so the tests compare the finished line, with the arguments already
  // put into the prefixed format.
  void Printf(util::clog::Bits m, unsigned level, std::string_view format, util::clog::Args args) override {
    std::lock_guard lock(mu);
    lines.push_back({m.value(), level, util::strfmt::Format(format, args)});
  }
  void Printw(util::clog::Bits, unsigned, bool, std::string_view, util::clog::Args) override {}
  void RawPrint(std::string_view) override {}
  void RawPrintf(std::string_view, util::clog::Args) override {}
  std::mutex mu;
  std::vector<Line> lines;
};

class DebugLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log = std::make_shared<recordingLogger>();
    util::clog::SetLoggerRuntime(log);
  }
  // The logger runtime and TF_DEBUG_LOG outlive a test, so both are put back. g_ownerSwitch is
  // not, which is why each test sets it before relying on it.
  void TearDown() override {
    util::clog::SetLoggerRuntime(nullptr);
    types::TF_DEBUG_LOG = false;
  }
  std::shared_ptr<recordingLogger> log;
};

// A wrapper as the owners have: guarded by its own switch.
bool g_ownerSwitch = false;
// The chain is read from real stack frames. Without noinline this function could merge into its
// caller, and without the empty asm after the call the compiler could turn that call into a jump;
// either would shift the names in the expected chain.
__attribute__((noinline)) void ownerLog(int64_t depth, std::string_view f, int v) {
  if (!g_ownerSwitch) return;
  DebugLog(false, 7, 2, depth, f, v);
  asm volatile("");
}
__attribute__((noinline)) void forcedLog(int64_t depth) {
  DebugLog(true, 7, -1, depth, "forced");
  asm volatile("");
}
__attribute__((noinline)) void innerCaller(int64_t depth) {
  ownerLog(depth, "value %d", 5);
  asm volatile("");
}
__attribute__((noinline)) void outerCaller(int64_t depth) {
  innerCaller(depth);
  asm volatile("");
}
template <class T>
__attribute__((noinline)) void genericCaller(int64_t depth, T) {
  // Two nested lambdas between the generic instance and the wrapper.
  std::function<void()> a = [&] {
    std::function<void()> b = [&] { ownerLog(depth, "nested %d", 1); };
    b();
  };
  a();
  asm volatile("");
}
__attribute__((noinline)) void viaGeneric(int64_t depth) {
  genericCaller(depth, 1);
  asm volatile("");
}

TEST_F(DebugLogTest, PrintsOnlyUnderItsSwitches) {
  g_ownerSwitch = true;
  outerCaller(2);  // TF_DEBUG_LOG off, not forced
  EXPECT_TRUE(log->lines.empty());
  types::TF_DEBUG_LOG = true;
  g_ownerSwitch = false;
  outerCaller(2);  // the wrapper's own switch is off
  EXPECT_TRUE(log->lines.empty());
  g_ownerSwitch = true;
  outerCaller(2);
  ASSERT_EQ(log->lines.size(), 1u);
  // Depth 2 starts above ownerLog, which is hidden: innerCaller is the nearest frame and
  // outerCaller the next, and the farther one is printed first.
  EXPECT_EQ(log->lines[0].text, "dravo:7:2, outerCaller > innerCaller - value 5\n");
  EXPECT_EQ(log->lines[0].mask, util::clog::CL_MPT.value());
  EXPECT_EQ(log->lines[0].level, 1u);
  types::TF_DEBUG_LOG = false;
  forcedLog(0);  // forced: printed with the switch off
  ASSERT_EQ(log->lines.size(), 2u);
  // Depth 0 leaves the chain empty, so the ", " before it and the " - " after it meet and give two
  // spaces.
  EXPECT_EQ(log->lines[1].text, "dravo:7:-1,  - forced\n");
}

TEST_F(DebugLogTest, DepthCountsNamedFramesOnly) {
  types::TF_DEBUG_LOG = true;
  g_ownerSwitch = true;
  outerCaller(0);
  // A negative depth takes the same path as 0: no frames are walked.
  outerCaller(-3);
  outerCaller(1);
  ASSERT_EQ(log->lines.size(), 3u);
  EXPECT_EQ(log->lines[0].text, "dravo:7:2,  - value 5\n");
  EXPECT_EQ(log->lines[1].text, "dravo:7:2,  - value 5\n");
  EXPECT_EQ(log->lines[2].text, "dravo:7:2, innerCaller - value 5\n");
  // The lambdas and the std::function calls between genericCaller and ownerLog yield empty names,
  // so depth 2 still reaches viaGeneric.
  viaGeneric(2);
  ASSERT_EQ(log->lines.size(), 4u);
  EXPECT_EQ(log->lines[3].text, "dravo:7:2, viaGeneric > genericCaller - nested 1\n");
}

TEST(DebugFrameName, ShortNamesAndSkips) {
  struct Case {
    const char* fn;
    const char* name;
  };
  // In the genericCaller row the argument list goes first, then "<int>", then the return type
  // "void " and last the namespaces. In the operator< row the "<" belongs to the name and must
  // survive.
  const Case cases[] = {
      {"qc::ledger::Ledger::Prune(unsigned int)", "Prune"},
      {"qc::ledger::AccountMPT::flush() const", "flush"},
      {"void qc::ledger::genericCaller<int>(long, int)", "genericCaller"},
      {"qc::ledger::(anonymous namespace)::outer(std::function<void ()>)", "outer"},
      {"qc::f()::{lambda()#1}::operator()() const", ""},
      {"std::_Function_handler<void (), qc::f()::{lambda()#1}>::_M_invoke(std::_Any_data const&)", ""},
      {"void std::__invoke_impl<void>(int)", ""},
      {"qc::Foo::operator<(qc::Foo const&) const", "operator<"},
      {"func3", "func3"},
  };
  for (const Case& c : cases) EXPECT_EQ(debugFrameName(c.fn), c.name) << c.fn;
}

}  // namespace
}  // namespace qc::ledger::store
