/*
 * Pins down OnOffList, an ordered list of (position, value) events where a value holds from its
 * position until the next event. Make builds lists through SetAtPos, which drops an event
 * repeating the value in force; Raw decodes hand-made bytes through Read, so its lists can hold
 * such repeats.
 */
#include "util/onofflist/onofflist.h"

#include <gtest/gtest.h>

#include <vector>

namespace qc::util::onofflist {
namespace {

using L = OnOffList<uint32_t, uint8_t>;
using Evs = std::vector<Event<uint32_t, uint8_t>>;

L Make(const Evs& evs) {
  L l;
  for (const auto& e : evs) l.SetAtPos(e.On, e.Pos, true);
  return l;
}

// A list holding exactly these events, built through the wire form.
L Raw(const Evs& evs) {
  std::vector<uint8_t> w = {0, static_cast<uint8_t>(evs.size())};
  for (const auto& e : evs) {
    w.insert(w.end(), {0, 0, 0, static_cast<uint8_t>(e.Pos), e.On});
  }
  L l;
  codec::BytesReader r(w);
  EXPECT_FALSE(l.Read(r));
  return l;
}

TEST(OnOffList, EmptyList) {
  L l;
  auto [i, e] = l.GetLatestEvent(true);
  EXPECT_EQ(i, -1);
  EXPECT_EQ(*e, (Event<uint32_t, uint8_t>{0, 0}));
  EXPECT_EQ(l.GetLatestEvent(false).second, nullptr);
  EXPECT_EQ(l.GetLatestPos(), 0u);
  EXPECT_EQ(l.GetLatestV(), 0);
  EXPECT_TRUE(l.IsFromPos(3, 7));
  EXPECT_FALSE(l.HasFromPos(0, 0));
  EXPECT_TRUE(l.IsNotFromPos(0, 0));
  l.SetAtPos(0, 5, true);
  EXPECT_EQ(l.GetEventCount(), 0);
  l.SetAtPos(2, 5, true);
  EXPECT_EQ(l.Events(), (Evs{{5, 2}}));
}

TEST(OnOffList, SetAtPos) {
  // Starting from (10,1): 1 at 15 repeats the value in force and is dropped, while 0 at 5 goes in
  // ahead of 10. A position already taken changes only with overwrite.
  struct Case {
    uint8_t on;
    uint32_t pos;
    bool overwrite;
    Evs want;
  } cases[] = {
      {1, 15, false, {{10, 1}}},
      {0, 15, false, {{10, 1}, {15, 0}}},
      {0, 5, false, {{5, 0}, {10, 1}}},
      {3, 10, false, {{10, 1}}},
      {3, 10, true, {{10, 3}}},
  };
  for (const auto& c : cases) {
    L l = Make({{10, 1}});
    l.SetAtPos(c.on, c.pos, c.overwrite);
    EXPECT_EQ(l.Events(), c.want) << int(c.on) << " " << c.pos;
  }
}

TEST(OnOffList, Lookups) {
  const L l = Make({{10, 1}, {20, 0}, {30, 1}});
  EXPECT_EQ(l.GetEventAtPos(20, false).first, 1);
  EXPECT_EQ(l.GetEventAtPos(19, false).first, 0);
  EXPECT_EQ(l.GetEventAtPos(9, false).second, nullptr);
  EXPECT_EQ(l.GetAtPos(9), 0);
  EXPECT_EQ(l.GetAtPos(35), 1);
  EXPECT_EQ(l.GetEventCountAt(20), 2);
  EXPECT_TRUE(l.IsFromPos(1, 30));
  EXPECT_FALSE(l.IsFromPos(1, 29));
  EXPECT_FALSE(l.IsNotFromPos(0, 15));  // the event in force at 15 is not 0, but (20,0) follows
  EXPECT_TRUE(l.IsNotFromPos(0, 30));
  EXPECT_TRUE(l.HasFromPos(0, 20));
  // HasFromPos looks for events placed at or after the position, not at the value in force: 0
  // still holds at 21, but its event is at 20.
  EXPECT_FALSE(l.HasFromPos(0, 21));

  // The index wanted is the start of the non-zero run that ends right before the last event. In
  // the first case (5,1) only repeats (1,1), so it is 0; in the third (5,0) stands there, so it is
  // -1.
  struct Awake {
    Evs evs;
    int64_t index;
  } awake[] = {{{{1, 1}, {5, 1}, {9, 0}}, 0}, {{{0, 0}, {5, 1}, {9, 0}}, 1}, {{{1, 1}, {5, 0}, {9, 0}}, -1}};
  for (const auto& a : awake) {
    const L x = Raw(a.evs);
    EXPECT_EQ(x.GetLatestAwakeningEvent(false).first, a.index);
  }
}

TEST(OnOffList, RangeIntersection) {
  const L l = Make({{10, 1}, {20, 0}, {30, 1}});
  auto on = [](const Event<uint32_t, uint8_t>& e) { return e.On != 0; };
  // The result is a flat run of start and end pairs with both ends included, so 20 to 30 below
  // still meets the span starting at 30 in one point.
  EXPECT_EQ(l.GetRangeIntersection(5, 25, on), (std::vector<uint32_t>{10, 20}));
  EXPECT_EQ(l.GetRangeIntersection(15, 35, on), (std::vector<uint32_t>{15, 20, 30, 35}));
  EXPECT_EQ(l.GetRangeIntersection(20, 30, on), (std::vector<uint32_t>{30, 30}));
}

TEST(OnOffList, CutsSnapshotsJoin) {
  L l = Make({{10, 1}, {20, 0}, {30, 1}});
  L snap = l.MakeSnapshot(20);
  EXPECT_EQ(snap.Events(), (Evs{{10, 1}, {20, 0}}));
  l.SetAtPos(5, 20, true);
  EXPECT_EQ(snap.Events(), (Evs{{10, 1}, {20, 0}}));  // independent copy

  L c = Make({{10, 1}, {20, 0}});
  EXPECT_FALSE(c.CutFrom(21));
  EXPECT_FALSE(c.CutBefore(10));
  EXPECT_TRUE(c.CutBefore(20));
  EXPECT_EQ(c.Events(), (Evs{{20, 0}}));

  const L a = Make({{1, 1}, {5, 2}}), b = Make({{3, 3}, {6, 1}});
  // Events before 4 come from a, those from 4 on from b. So (3,3) is lost though it is in force at
  // 4 in b, and (6,1) stays though it repeats a's 1.
  EXPECT_EQ(Join(&a, &b, 4u).Events(), (Evs{{1, 1}, {6, 1}}));
  EXPECT_EQ(Join(static_cast<const L*>(nullptr), &b, 4u).Events(), (Evs{{6, 1}}));
  EXPECT_EQ(Join(&a, static_cast<const L*>(nullptr), 4u).Events(), (Evs{{1, 1}}));
  EXPECT_EQ(a.Events(), (Evs{{1, 1}, {5, 2}}));
}

TEST(OnOffList, WireForm) {
  const L l = Make({{100, 1}, {250, 0}});
  codec::Buffer w;
  ASSERT_FALSE(l.Write(w));
  EXPECT_EQ(w.Data(), (std::vector<uint8_t>{0x00, 0x02, 0, 0, 0, 0x64, 0x01, 0, 0, 0, 0xFA, 0x00}));
  L r;
  codec::BytesReader rd(w.View());
  ASSERT_FALSE(r.Read(rd));
  EXPECT_EQ(r, l);

  // Three events of 5 bytes each need 15 bytes, but only 14 follow the count.
  std::vector<uint8_t> three = {0x00, 0x03};
  three.resize(2 + 14);
  L keep = Make({{7, 7}});
  codec::BytesReader tr(three);
  EXPECT_EQ(keep.Read(tr).text(), "count overflow");
  const std::vector<uint8_t> unordered = {0x00, 0x02, 0, 0, 0, 5, 1, 0, 0, 0, 5, 2};
  codec::BytesReader ur(unordered);
  EXPECT_TRUE(keep.Read(ur));
  // Both refused reads, the second for a repeated position, left the list as it was.
  EXPECT_EQ(keep.Events(), (Evs{{7, 7}}));
}

}  // namespace
}  // namespace qc::util::onofflist
