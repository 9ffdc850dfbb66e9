/*
 * Exercises the checker with hand-set nanosecond times, so window edges are hit exactly. Each test
 * builds its own checkers and moves them with AdvanceTime or AdvanceTimeC where it needs more than
 * one unit. Look-ups with UpdateNone read results back without changing the state that later
 * expectations rely on.
 */
#include "util/dupchk/dupchecker.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace qc::util::dupchk {
namespace {

constexpr TimeDuration S = 1'000'000'000;
using Checker = DuplicationChecker<std::string, int>;

TEST(DupChecker, InitWindow) {
  Checker a;
  // A memorize time of 0 replaces the step as well, so the 3 s passed here is dropped.
  a.Init(0, 0, 3 * S);
  EXPECT_EQ(a.MemorizeTime(), 10 * S);
  EXPECT_EQ(a.StepTime(), S);
  Checker b;
  b.Init(0, 40 * S, 5 * S);
  EXPECT_EQ(b.MemorizeTime(), 40 * S);
  EXPECT_EQ(b.StepTime(), 5 * S);
  EXPECT_GE(b.UnitCapacity(), 8u);
  EXPECT_EQ(b.UnitCount(), 1u);
}

TEST(DupChecker, UnitsExpireWholeAndOpenOnStep) {
  Checker c;
  c.Init(0, 10 * S, S);
  c.Register("k", UpdateCounter, 1);
  // The first unit's base plus 10 s equals the current time, and expiry needs it to be less, so
  // that unit survives while a second one opens.
  c.AdvanceTime(10 * S);
  EXPECT_TRUE(c.CheckExistence("k", UpdateNone, 0));
  // Entries of every live unit count, a key in two units twice.
  c.Register("k", UpdateData, 2);
  c.Register("j", UpdateData, 3);
  EXPECT_EQ(c.EntryCount(), 3u);
  std::vector<std::string> expired;
  // One nanosecond later the first unit goes. The callback sees its "k" although the newer unit
  // still holds that key.
  c.AdvanceTimeC(10 * S + 1, [&](std::string& k, int&) { expired.push_back(k); });
  EXPECT_TRUE(c.CheckExistence("k", UpdateNone, 0));  // the newer unit's entry
  EXPECT_EQ(c.EntryCount(), 2u);
  EXPECT_EQ(expired, std::vector<std::string>{"k"});
  c.AdvanceTime(20 * S + 1);
  EXPECT_FALSE(c.CheckExistence("k", UpdateNone, 0));
  EXPECT_EQ(c.EntryCount(), 0u);

  Checker p;
  p.Init(0, 10 * S, S);
  for (int t = 1; t <= 12; ++t) p.AdvanceTime(t * S);
  p.AdvanceTime(25 * S);  // a pause: every unit below 15 s goes, one new unit
  EXPECT_EQ(p.UnitCount(), 1u);

  Checker h;
  h.Init(0, 10 * S, S);
  h.AdvanceTime(S / 2);
  EXPECT_EQ(h.UnitCount(), 1u);
  // Offsets count 1/128 of a step, so half a step is 64.
  EXPECT_EQ(h.CurTimeOffset(), 64);
}

TEST(DupChecker, AtTimeStampsAndUnitChoice) {
  Checker c;
  c.Init(0, 100 * S, S);
  c.AdvanceTime(5 * S);  // units at 0 and 5 s: the first spans five steps
  struct Case {
    TimeDuration t;
    const char* key;
    bool stored;
  } cases[] = {{5 * S, "newest", true}, {5 * S + 1, "later", false}, {3 * S, "between", true}, {-S, "before", true}};
  for (const auto& k : cases) {
    // 5 s matches a base exactly; 3 s falls back to the unit at 0 with its stamp capped at 255; -1
    // s goes to the oldest unit with stamp 0. A time past the newest base finds no unit and is
    // dropped.
    c.RegisterAtTime(k.t, k.key, UpdateData, 1);
    EXPECT_EQ(c.CheckExistence(k.key, UpdateNone, 0), k.stored) << k.key;
  }
  std::map<std::string, int> stamps;
  // Stamps are visible through Enum bounds: 1.5 steps -> 192, >= 2 steps -> 255.
  Checker d;
  d.Init(0, 100 * S, S);
  // Without this second unit, 1.5 s and 2.5 s would lie past the newest base and neither entry
  // would be stored.
  d.AdvanceTime(4 * S);
  d.RegisterAtTime(S + S / 2, "a", UpdateData, 1);
  d.RegisterAtTime(2 * S + S / 2, "b", UpdateData, 2);
  std::vector<std::string> got;
  // topTime 1.5 s + 1/128 step: offset 193 > 192 passes "a" only.
  d.Enum(-1, S + S / 2 + S / 128, false, [&](std::string& k, int&) {
    got.push_back(k);
    return false;
  });
  EXPECT_EQ(got, std::vector<std::string>{"a"});
}

TEST(DupChecker, CountsAndData) {
  Checker c;
  c.Init(0, 10 * S, S);
  for (int i = 0; i < 300; ++i) c.Register("k", UpdateCounter, i);
  EXPECT_EQ(c.GetRegistrationCount("k"), 255);
  Checker two;
  two.Init(0, 10 * S, S);
  for (int i = 0; i < 200; ++i) two.Register("k", UpdateCounter, 0);
  two.AdvanceTime(S);
  for (int i = 0; i < 100; ++i) two.Register("k", UpdateCounter, 0);
  EXPECT_EQ(two.GetRegistrationCount("k"), 44);  // (200 + 100) mod 256

  Checker d;
  d.Init(0, 10 * S, S);
  d.Register("old", UpdateNone, 7);  // stores without counting
  EXPECT_EQ(d.GetRegistrationCount("old"), 0);
  d.AdvanceTime(S);
  // The old unit keeps 7 and the newest unit gets 9; the data found is copied before the store, so
  // 7 is returned.
  auto [r, exist] = d.CheckData("old", UpdateData, 9);
  EXPECT_TRUE(exist);
  EXPECT_EQ(r, 7);
  EXPECT_EQ(d.CheckData("old", UpdateNone, 0).first, 9);  // newest unit now holds 9
  EXPECT_FALSE(d.CheckExistence("x", UpdateNone, 1));
  EXPECT_FALSE(d.CheckExistence("x", UpdateNone, 1));  // update 0 stored nothing
  auto [nr, ne] = d.CheckData("y", UpdateData, 5);
  EXPECT_FALSE(ne);
  EXPECT_EQ(nr, 5);
  EXPECT_TRUE(d.CheckExistence("y", UpdateNone, 0));
  // Both units hold "old"; erasing one entry would let the other show through.
  d.Unregister("old");
  EXPECT_FALSE(d.CheckExistence("old", UpdateNone, 0));
}

TEST(DupChecker, CheckAndUpdate) {
  Checker c;
  c.Init(0, 10 * S, S);
  c.Register("k", UpdateCounter, 1);
  c.AdvanceTime(S);
  // The callback gets the older unit's data, but its result lands in the newest unit.
  c.CheckAndUpdateData("k", [](const std::optional<int>& cur) {
    EXPECT_EQ(cur, 1);
    return std::pair<int8_t, std::optional<int>>{UpdateCounter, *cur + 1};
  });
  EXPECT_EQ(c.GetRegistrationCount("k"), 2);  // 1 in the old unit, 1 in the newest
  bool called = false;
  c.CheckAndUpdateDataAtTime(5 * S, "k", [&](const std::optional<int>&) {
    called = true;
    return std::pair<int8_t, std::optional<int>>{UpdateNone, std::nullopt};
  });
  EXPECT_FALSE(called);  // no unit covers 5 s
  c.CheckAndUpdateDataAtTime(S / 2, "only-new", [&](const std::optional<int>& cur) {
    EXPECT_FALSE(cur.has_value());
    return std::pair<int8_t, std::optional<int>>{UpdateData, 3};
  });
  EXPECT_TRUE(c.CheckExistence("only-new", UpdateNone, 0));
}

TEST(DupChecker, EnumReportsNewestOnceAndStops) {
  Checker c;
  c.Init(0, 10 * S, S);
  // Leaves two entries in each of three units and a fourth, empty unit on top: six entries, three
  // of them for "k".
  for (int u = 0; u < 3; ++u) {
    c.Register("k", UpdateData, u);
    c.Register("u" + std::to_string(u), UpdateData, u);
    c.AdvanceTime((u + 1) * S);
  }
  int all = 0;
  c.Enum(-1, -1, false, [&](std::string&, int&) { return ++all, false; });
  EXPECT_EQ(all, 6);
  std::map<std::string, int> once;
  c.Enum(-1, -1, true, [&](std::string& k, int& v) {
    EXPECT_EQ(once.count(k), 0u);
    once[k] = v;
    return false;
  });
  EXPECT_EQ(once["k"], 2);
  int calls = 0;
  c.Enum(-1, -1, false, [&](std::string&, int&) { return ++calls, true; });
  EXPECT_EQ(calls, 1);
}

TEST(DupChecker, ZeroValuedStoresNothing) {
  // Without Init there is no unit, so stores return early and CheckData hands back the caller's
  // own data.
  Checker c;
  c.Register("k", UpdateCounter, 1);
  c.RegisterAtTime(0, "k", UpdateCounter, 1);
  EXPECT_FALSE(c.CheckExistence("k", UpdateCounter, 1));
  auto [r, e] = c.CheckData("k", UpdateData, 4);
  EXPECT_FALSE(e);
  EXPECT_EQ(r, 4);
  EXPECT_EQ(c.GetRegistrationCount("k"), 0);
}

}  // namespace
}  // namespace qc::util::dupchk
