/*
 * Exercises the shared warning list through its public functions: taking, counting repeats, the
 * bounds, and adds from several threads. The list outlives a test, so each test first takes and
 * drops what an earlier one left behind. Without that first take, the exact counts and orders
 * checked later would depend on which tests ran before.
 */
#include "util/warntext/warntext.h"

#include <gtest/gtest.h>

#include <map>
#include <thread>

namespace qc::util::warntext {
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

TEST(Warntext, RepeatsAreCountedNotStored) {
  (void)GetWarnText();
  for (int i = 0; i < 100000; ++i) AddWarnText("peerConnId is 0 from 10.0.0.1:5\n");
  AddWarnText("other");
  AddWarnText("other");
  EXPECT_EQ(WarnTextCount(), 2u);
  // The count goes before the closing line break, while a text without one simply ends with it.
  EXPECT_EQ(GetWarnText(),
            (std::vector<std::string>{"peerConnId is 0 from 10.0.0.1:5 (100000 times)\n", "other (2 times)"}));
  // The counts start again after a take.
  AddWarnText("other");
  EXPECT_EQ(GetWarnText(), (std::vector<std::string>{"other"}));
}

TEST(Warntext, DifferentTextsAreBounded) {
  (void)GetWarnText();
  const size_t n = 200000;
  for (size_t i = 0; i < n; ++i) AddWarnText("from 10." + std::to_string(i) + "\n");
  EXPECT_EQ(WarnTextCount(), MAX_WARN_TEXTS);
  std::vector<std::string> got = GetWarnText();
  ASSERT_EQ(got.size(), MAX_WARN_TEXTS + 1);
  EXPECT_EQ(got.front(), "from 10.0\n");  // the first ones are kept
  EXPECT_EQ(got[MAX_WARN_TEXTS - 1], "from 10." + std::to_string(MAX_WARN_TEXTS - 1) + "\n");
  // 200000 different texts less the 256 kept leave 199744 in the closing entry.
  EXPECT_EQ(got.back(), std::to_string(n - MAX_WARN_TEXTS) + " more warning texts were not kept");
  EXPECT_EQ(WarnTextCount(), 0u);
  // A long text is kept to its first bytes, cut before a character.
  std::string longText(MAX_WARN_TEXT_SIZE - 1, 'x');
  // The two-byte character would take bytes 1024 and 1025, so the limit falls between its halves
  // and the text is cut at 1023 bytes.
  longText += "\xC3\xA9 and more";
  AddWarnText(longText);
  got = GetWarnText();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], std::string(MAX_WARN_TEXT_SIZE - 1, 'x'));
}

TEST(Warntext, ConcurrentAddsAreAllCounted) {
  (void)GetWarnText();
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; ++t)
    ts.emplace_back([t] {
      // i % 2 gives each thread two texts, added 125 times each: 4 threads make 8 texts.
      for (int i = 0; i < 250; ++i) AddWarnText("w" + std::to_string(t) + "." + std::to_string(i % 2));
    });
  std::map<std::string, int> seen;  // text -> times, summed over the takes
  auto take = [&] {
    for (const std::string& s : GetWarnText()) {
      const size_t open = s.find(" (");
      // stoi stops at the first non-digit, so "125 times)" reads as 125; a text without a count
      // was added once.
      const int times = open == std::string::npos ? 1 : std::stoi(s.substr(open + 2));
      seen[s.substr(0, open)] += times;
    }
  };
  // These takes race with the adds, so one text's count may be split over several takes and only
  // the sum is fixed.
  for (int i = 0; i < 100; ++i) take();
  for (auto& t : ts) t.join();
  // Picks up what was added after the last racing take; it must follow the joins.
  take();
  ASSERT_EQ(seen.size(), 8u);
  for (auto& [text, times] : seen) EXPECT_EQ(times, 125) << text;
}

}  // namespace
}  // namespace qc::util::warntext
