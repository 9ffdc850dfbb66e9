/*
 * Checks how a target is chosen by name and how Start runs it, using a small table of fake
 * targets. The fakes write to g_calls, so a test can compare which functions ran, with what
 * arguments and in which order.
 */
#include "test/fuzzmain/fuzzmain.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qc::test::fuzzmain {
namespace {

// Shared by the fakes, so a test that compares it has to clear it first.
std::vector<std::string> g_calls;

int entryA(const uint8_t*, size_t size) {
  g_calls.push_back("a " + std::to_string(size));
  return 0;
}
int entryB(const uint8_t*, size_t size) {
  g_calls.push_back("b " + std::to_string(size));
  return 0;
}
// Returns 7 so that a result passed on by Start can be told from the 0 it gives for a target
// without an initialisation.
int initB(int* argc, char*** argv) {
  g_calls.push_back("init b " + std::to_string(*argc) + " " + (*argv)[0]);
  return 7;
}
size_t mutatorC(uint8_t*, size_t size, size_t, unsigned int) { return size; }
size_t crossOverD(const uint8_t*, size_t, const uint8_t*, size_t, uint8_t*, size_t, unsigned int) { return 0; }

// One target for each set of hooks: none, an initialisation, a mutator, a cross-over.
const Target kTargets[] = {
    {"qc_pkg_a_fuzz", entryA},
    {"qc_pkg_room_b_fuzz", entryB, initB},
    {"qc_pkg_c_fuzz", entryA, nullptr, mutatorC},
    {"qc_pkg_d_fuzz", entryA, nullptr, nullptr, crossOverD},
};

TEST(FuzzMainChoose, TakesTheTargetNamedByTheProgramsBaseName) {
  struct Case {
    const char* program;
    Hooks hooks;
    const char* chosen;   // nullptr: an error
    const char* message;  // a part of the error's text
  };
  // In the rows for the d target a mutator hook does not make up for the missing cross-over, as
  // each hook is checked on its own. A program may also pass on a hook its chosen target lacks.
  const Case cases[] = {
      {"qc_pkg_a_fuzz", {}, "qc_pkg_a_fuzz", ""},
      {"build/fuzz/qcnode/pkg/room/qc_pkg_room_b_fuzz", {}, "qc_pkg_room_b_fuzz", ""},
      {"/abs/qc_pkg_a_fuzz", {}, "qc_pkg_a_fuzz", ""},
      // The combined program itself, a name that is only a part of one, a target's name as a folder.
      {"build/fuzz/qcnode/pkg/qc_pkg_fuzzers", {}, nullptr,
       "\"qc_pkg_fuzzers\" names no fuzz target of this program; start it under one of: qc_pkg_a_fuzz, "
       "qc_pkg_room_b_fuzz, qc_pkg_c_fuzz, qc_pkg_d_fuzz"},
      {"qc_pkg_a", {}, nullptr, "\"qc_pkg_a\" names no fuzz target"},
      {"qc_pkg_a_fuzz/", {}, nullptr, "\"\" names no fuzz target"},
      {"", {}, nullptr, "\"\" names no fuzz target"},
      // A target whose hook the program does not pass on.
      {"qc_pkg_c_fuzz", {}, nullptr, "qc_pkg_c_fuzz defines LLVMFuzzerCustomMutator, which its program does not"},
      {"qc_pkg_c_fuzz", {.mutator = true}, "qc_pkg_c_fuzz", ""},
      {"qc_pkg_d_fuzz", {.mutator = true}, nullptr, "qc_pkg_d_fuzz defines LLVMFuzzerCustomCrossOver"},
      {"qc_pkg_d_fuzz", {.cross_over = true}, "qc_pkg_d_fuzz", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.program);
    Result<const Target*> t = Choose(kTargets, c.hooks, c.program);
    if (c.chosen) {
      ASSERT_TRUE(t.ok()) << t.error().text();
      EXPECT_STREQ((*t)->name, c.chosen);
    } else {
      ASSERT_FALSE(t.ok());
      EXPECT_NE(t.error().text().find(c.message), std::string::npos) << t.error().text();
    }
  }
}

TEST(FuzzMainStart, RunsTheChosenTargetsInitialisationAndPassesItsInputsOn) {
  g_calls.clear();
  std::string arg0 = "build/fuzz/qc_pkg_room_b_fuzz";
  std::string arg1 = "-runs=0";
  // Start takes a mutable argv in the form main gets it, closed by a null pointer.
  char* args[] = {arg0.data(), arg1.data(), nullptr};
  char** argv = args;
  int argc = 2;
  EXPECT_EQ(Start(kTargets, {}, &argc, &argv), 7);
  EXPECT_STREQ(Chosen().name, "qc_pkg_room_b_fuzz");
  EXPECT_EQ(Chosen().entry(nullptr, 3), 0);

  // Calling Start again replaces the earlier choice. The argument pointer is taken anew from args,
  // and assigning the shorter name to arg0 keeps the string's buffer in place.
  argc = 1;
  arg0 = "qc_pkg_a_fuzz";
  EXPECT_EQ(Start(kTargets, {}, &argc, &argv), 0);  // no initialisation of its own
  EXPECT_EQ(Chosen().entry(nullptr, 4), 0);
  // The log holds one initialisation, with the full path as argv[0], and shows that each input
  // reached the target chosen at that time.
  EXPECT_EQ(g_calls, (std::vector<std::string>{"init b 2 build/fuzz/qc_pkg_room_b_fuzz", "b 3", "a 4"}));
}

TEST(FuzzMainStartDeathTest, AnUnknownNameEndsTheProgramNamingTheTargets) {
  std::string arg0 = "qc_pkg_x_fuzz";
  char* args[] = {arg0.data(), nullptr};
  char** argv = args;
  int argc = 1;
  // Start exits the process, so it runs in a child whose status and error text are matched.
  EXPECT_EXIT(Start(kTargets, {}, &argc, &argv), testing::ExitedWithCode(2),
              "\"qc_pkg_x_fuzz\" names no fuzz target of this program; start it under one of: qc_pkg_a_fuzz, "
              "qc_pkg_room_b_fuzz, qc_pkg_c_fuzz, qc_pkg_d_fuzz");
}

}  // namespace
}  // namespace qc::test::fuzzmain
