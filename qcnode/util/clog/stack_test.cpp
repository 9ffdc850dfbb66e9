/*
 * Tests stack capture in its text form (GetStack) and its structured form (CallStack), plus the
 * two filters that strip arguments and offsets from frame text. The capture tests look for
 * substrings of live frames, because exact names depend on the compiler. The filters run on fixed
 * strings, so their results are compared exactly.
 */
#include "util/clog/stack.h"

#include <gtest/gtest.h>

#include "util/clog/clog.h"

namespace qc::util::clog {
namespace {

// Needs a stack frame of its own, since the test expects this name in entry 0.
__attribute__((noinline)) std::vector<std::string> StackOfInner(int num, bool removePointer) {
  auto s = GetStack(num, removePointer);
  asm volatile("");  // keep the call a call
  return s;
}

TEST(Stack, GetStackStartsWithItsCaller) {
  EXPECT_TRUE(GetStack(0, false).empty());
  const auto raw = StackOfInner(3, false);
  ASSERT_EQ(raw.size(), 3u);
  // (clang names the function with its return type's ABI tag:
  // "StackOfInner[abi:cxx11](int, bool)".)
  EXPECT_NE(raw[0].find("StackOfInner"), std::string::npos) << raw[0];
  EXPECT_NE(raw[0].find("(int, bool) in "), std::string::npos) << raw[0];
  EXPECT_NE(raw[0].find(" in "), std::string::npos);
  EXPECT_NE(raw[0].find("stack_test.cpp:"), std::string::npos) << raw[0];
  EXPECT_NE(raw[0].find(" +0x"), std::string::npos) << raw[0];

  const auto clean = StackOfInner(3, true);
  ASSERT_EQ(clean.size(), 3u);
  EXPECT_NE(clean[0].find("StackOfInner"), std::string::npos) << clean[0];
  EXPECT_NE(clean[0].find("() in "), std::string::npos) << clean[0];
  for (const auto& e : clean) EXPECT_EQ(e.find("+0x"), std::string::npos) << e;
}

TEST(Stack, CleaningFrameTexts) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"main.(*Ledger).Get(0xc000123, 0x2) in /src/ledger.go:12 +0x1f", "main.(*Ledger).Get() in /src/ledger.go:12"},
      {"qc::f(int, std::function<void (int)>) in a.cpp:3 +0x10", "qc::f() in a.cpp:3"},
      {"(anonymous namespace)::g(int)", "()::g()"},
      {"f(unclosed", "f(unclosed"},
      {"  a   +0x1  b  ", "a b"},
  };
  // Brackets go first, then hex words: "qc::f(int, std::function<void (int)>) in a.cpp:3 +0x10"
  // loses its nested arguments as one group, then the trailing offset.
  for (const Case& c : cases) EXPECT_EQ(removeHexWords(removeBracketContent(c.in)), c.out) << c.in;
}

TEST(Stack, CallStackCountsAndSkips) {
  const auto all = CallStack(0, 100);
  ASSERT_GE(all.size(), 2u);
  EXPECT_NE(all[0].function.find("CallStackCountsAndSkips"), std::string::npos) << all[0].function;
  const auto skipped = CallStack(1, 100);
  ASSERT_FALSE(skipped.empty());
  // Skipping one frame drops the test body, so the former second entry must now lead.
  EXPECT_EQ(skipped[0].function, all[1].function);
  EXPECT_EQ(CallStack(0, 1).size(), 1u);
  EXPECT_TRUE(CallStack(0, 0).empty());
}

}  // namespace
}  // namespace qc::util::clog
