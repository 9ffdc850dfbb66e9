/*
 * Checks that a take returns the texts in order and clears them, and that concurrent adds lose
 * none; both tests drain the process-wide list first, since leftovers would spoil their counts.
 */
#include "nodeext/websock/warntext/warntext.h"

#include <gtest/gtest.h>

#include <thread>

namespace qc::nodeext::websock::warntext {
namespace {

TEST(Warntext, TakeEmptiesTheList) {
  (void)GetWarnText();
  EXPECT_TRUE(GetWarnText().empty());
  AddWarnText("a");
  AddWarnText("b");
  EXPECT_EQ(GetWarnText(), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(GetWarnText().empty());
  AddWarnText("c");
  EXPECT_EQ(GetWarnText(), (std::vector<std::string>{"c"}));
}

TEST(Warntext, ConcurrentAddsAreAllKept) {
  (void)GetWarnText();
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; ++t)
    ts.emplace_back([] {
      for (int i = 0; i < 250; ++i) AddWarnText("w");
    });
  size_t taken = 0;
  // These takes race with the adds.
  for (int i = 0; i < 100; ++i) taken += GetWarnText().size();
  for (auto& t : ts) t.join();
  // After the joins this collects the remainder: 4 threads times 250 adds makes 1000.
  taken += GetWarnText().size();
  EXPECT_EQ(taken, 1000u);
}

}  // namespace
}  // namespace qc::nodeext::websock::warntext
