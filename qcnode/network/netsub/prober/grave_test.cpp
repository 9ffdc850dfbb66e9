/*
 * Drives the graves, the extra-node slots and the reliable peers of a Prober through a manually
 * advanced clock, so that age limits can be hit exactly. Each test builds its own Tables and moves
 * time with Advance between calls. Most checks sit on a boundary: the last moment still refused or
 * kept, then the first one past it. Graves are also sent through their JSON form and back.
 */
#include <gtest/gtest.h>

#include "network/netsub/prober/prober.h"
#include "network/netsub/prober/prober_test.h"

namespace qc::network::netsub::prober {
namespace {

using testing::MakeID;
using testing::MakePeer;
using testing::OwnID;
using testing::Tables;
using types::TimeSecond;

// Follows both slots through refusal, filling, expiry and refilling. The steps build on one
// another, because the clock and the slots carry over.
TEST(ExtraNodes, QuietTimeAfterStartAndBans) {
  Tables t;
  const NodeID x = MakeID(1, 1), y = MakeID(2, 2);
  struct Step {
    TimeDuration advance;
    bool ban;  // SetReceivedLastBan before the push
    bool want;
  };
  // The advances add up: the pushes happen 0, 300 s, 300 s + 1 ns and again 300 s + 1 ns after
  // construction. The last is refused because the third filled the slot, not because of the time.
  const Step steps[] = {
      {0, false, false},                  // right after construction
      {300 * TimeSecond, false, false},   // exactly 300 s: still refused
      {1, false, true},                   // past it: taken
      {0, false, false},                  // occupied
  };
  for (const auto& s : steps) {
    t.clock.Advance(s.advance);
    EXPECT_EQ(t.p->PushIntraExtraNodeIfAvailable(x), s.want);
  }
  // The slots are independent.
  EXPECT_TRUE(t.p->PushInterExtraNodeIfAvailable(y));
  ASSERT_TRUE(t.p->GetExNode(0));
  EXPECT_EQ(t.p->GetExNode(0)->Id, x);
  EXPECT_EQ(t.p->GetExNode(1)->Id, y);

  // Pop: nothing at 299 s, the id at 300 s, then the slot is empty.
  t.clock.Advance(299 * TimeSecond);
  EXPECT_FALSE(t.p->PopIntraExtraNodeIdIfExpired().has_value());
  t.clock.Advance(TimeSecond);
  EXPECT_EQ(t.p->PopIntraExtraNodeIdIfExpired(), x);
  EXPECT_FALSE(t.p->PopIntraExtraNodeIdIfExpired().has_value());
  EXPECT_FALSE(t.p->GetExNode(0));
  EXPECT_TRUE(t.p->PushIntraExtraNodeIfAvailable(y));

  // A received ban blocks refilling for 300 s but empties nothing.
  t.clock.Advance(300 * TimeSecond);
  // Frees slot 1 before the ban, so the refusal below can only come from the ban and not from an
  // occupied slot.
  EXPECT_EQ(t.p->PopInterExtraNodeIdIfExpired(), y);
  t.p->SetReceivedLastBan();
  EXPECT_EQ(t.p->LastBan().GetCheckPoint(), TimeDuration(t.clock.Now()));
  EXPECT_EQ(t.p->LastBan().GetInterval(), prenv::LAST_BAN_TIMEOUT);
  EXPECT_TRUE(t.p->GetExNode(0));
  EXPECT_FALSE(t.p->PushInterExtraNodeIfAvailable(x));
  t.clock.Advance(300 * TimeSecond + 1);
  EXPECT_TRUE(t.p->PushInterExtraNodeIfAvailable(x));
}

// Covers both sides of the inclusive age limit, and shows that a grave hidden from GetGrave is not
// erased while the map has room.
TEST(Graves, AgeLimit) {
  Tables t;
  const NodeID old = MakeID(1, 1), edge = MakeID(2, 2), fresh = MakeID(3, 3);
  t.p->SendToGrave(old);
  t.clock.Advance(TimeSecond);
  t.p->SendToGrave(edge);
  t.clock.Advance(prenv::GRAVE_LIMIT);  // old: 7 days + 1 s; edge: exactly 7 days
  t.p->SendToGrave(fresh);
  Graves g = t.p->GetGrave();
  // The map has no fixed order, so the result is sorted by ID before entries are compared by
  // index.
  std::sort(g.begin(), g.end(), [](const Grave& a, const Grave& b) { return a.ID < b.ID; });
  ASSERT_EQ(g.size(), 2u);
  EXPECT_EQ(g[0].ID, edge);
  EXPECT_EQ(g[1].ID, fresh);
  EXPECT_EQ(g[1].TM, TimeDuration(t.clock.Now()));
  EXPECT_EQ(t.p->GraveCount(), 3u);  // the old one stays in the map
}

TEST(Graves, RestoreSkipsOldOnesAndKeepsTimes) {
  Tables t;
  const TimeDuration now(t.clock.Now());
  // The second entry is one second past the limit and must be dropped; the third lies exactly on
  // it and must survive.
  const Graves saved = {{MakeID(1, 1), now - 10 * TimeSecond},
                        {MakeID(2, 2), now - prenv::GRAVE_LIMIT - TimeSecond},
                        {MakeID(3, 3), now - prenv::GRAVE_LIMIT}};
  // Buried before the restore, to show that SetGrave adds to the map instead of replacing it.
  t.p->SendToGrave(MakeID(9, 9));
  t.p->SetGrave(saved);
  Graves g = t.p->GetGrave();
  std::sort(g.begin(), g.end(), [](const Grave& a, const Grave& b) { return a.ID < b.ID; });
  EXPECT_EQ(g, (Graves{saved[0], saved[2], {MakeID(9, 9), now}}));

  auto back = GravesFromJSON(GravesToJSON(saved));
  ASSERT_TRUE(back.ok()) << back.error().text();
  EXPECT_EQ(*back, saved);
  // In order: unparsable text, an object instead of a list, an entry that is no object, a short
  // ID, an empty ID (rejected before its text TM is looked at), and a full-length ID whose first
  // value, 256, exceeds a byte.
  const char* bad[] = {"", "{}", "[1]", R"([{"ID":[1,2],"TM":1}])", R"([{"ID":[],"TM":"x"}])",
                       R"([{"ID":[256,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0],"TM":1}])"};
  for (const char* b : bad) EXPECT_FALSE(GravesFromJSON(b).ok()) << b;
  EXPECT_EQ(GravesToJSON({}), "[]");
}

// With a bound of 16, each overflow drops the two oldest, so the count alternates between 15 and
// 16. After the last burial graves 84 to 99 remain; the clock then stands 100 s after the start,
// making the oldest 16 s old, within the 17 s checked. The one-second steps keep the times
// distinct, so no ties are dropped together.
TEST(Graves, BoundDropsOldestFirst) {
  const int64_t saved = prenv::MaxGraves;
  prenv::MaxGraves = 16;
  Tables t;
  for (uint32_t i = 0; i < 100; ++i) {
    t.p->SendToGrave(MakeID(1, i));
    t.clock.Advance(TimeSecond);
  }
  EXPECT_LE(t.p->GraveCount(), 16u);
  const Graves g = t.p->GetGrave();
  bool newest = false;
  for (const auto& gr : g) newest |= gr.ID == MakeID(1, 99);
  EXPECT_TRUE(newest);
  for (const auto& gr : g) EXPECT_GE(gr.TM, TimeDuration(t.clock.Now()) - 17 * TimeSecond);
  // The bound is a global shared with other tests, so it has to be put back.
  prenv::MaxGraves = saved;
}

TEST(ReliablePeers, ByCredit) {
  Tables t;
  EXPECT_TRUE(t.p->GetReliablePeers(3600).empty());
  t.p->UpdateCredit(OwnID(), 3600);
  auto only = t.p->GetReliablePeers(3600);
  ASSERT_EQ(only.size(), 1u);
  EXPECT_EQ(only[0].ID, OwnID());
  Peer a = MakePeer(MakeID(1, 1), 0);
  a.Credit = 4000;
  Peer b = MakePeer(MakeID(2, 2), 0);
  b.Credit = 3599;
  t.p->Update(a);
  t.p->Update(b);
  // The own record at 3600 meets the threshold exactly and 4000 passes, while 3599 falls one
  // short.
  EXPECT_EQ(t.p->GetReliablePeers(3600).size(), 2u);
  EXPECT_EQ(t.p->GetReliablePeers(0).size(), 3u);
}

TEST(ReliablePeers, RestoreFeedsUpdate) {
  Tables t;
  Peer me = MakePeer(OwnID(), 0, "203.0.113.44", 5000);
  Peer local = MakePeer(OwnID(), 0, "192.168.1.7", 30803);  // the own local endpoint: not taken
  Peer a = MakePeer(MakeID(1, 1), 0);
  // The local endpoint comes last, so it would overwrite the public one if it were accepted.
  // Records with the own ID change the own record and add nothing to the pool, hence a peer count
  // of 1.
  t.p->RestoreReliablePeers(Peers{a, me, local});
  EXPECT_EQ(t.self->Get().Endpoint, (peer::Endpoint{"203.0.113.44", 5000}));
  EXPECT_TRUE(t.p->FindById(a.ID).second);
  EXPECT_EQ(t.p->PeerCount(), 1u);
}

}  // namespace
}  // namespace qc::network::netsub::prober
