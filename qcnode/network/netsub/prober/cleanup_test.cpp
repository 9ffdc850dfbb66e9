/*
 * Checks table clean-up, ban clearing and the debug views on a Prober whose clock is moved by
 * hand. The tests build a Tables fixture, put records in place, move t.clock where age matters,
 * and compare what the Prober returns, logs or prints. Liveness and bans come from the Timer,
 * keyed by the id's binary string, while membership comes from the pools, so Update alone gives a
 * peer that is in the table but dead. The order of calls matters, because a peer's age is the
 * clock movement since its last AddAlive.
 */
#include <gtest/gtest.h>

#include "network/netsub/prober/prober.h"
#include "network/netsub/prober/prober_test.h"
#include "network/netsub/prober/utils/logcapture_test.h"

namespace qc::network::netsub::prober {
namespace {

using testing::FirstByteAt;
using testing::IDsOf;
using testing::MakeID;
using testing::MakePeer;
using testing::OwnID;
using testing::Tables;
using types::TimeSecond;

TEST(CleanUp, BanRenewalOncePerMinuteOfRunningTime) {
  Tables t;
  const std::string x = MakeID(1, 1).AsBinStr();
  // An unbanned record with a ban interval of 240 s: each renewal lowers it by 30 s.
  t.p->Timer()->BanAliveTime(x, 0);
  t.clock.Advance(240 * TimeSecond);
  // Lifts the ban, as the next line checks, but leaves the interval at 240 s, which the first step
  // expects.
  t.p->Timer()->RenewBannedAlives(TimeDuration(0));
  ASSERT_FALSE(t.p->Timer()->GetStatus(x)->ban);
  // In seconds after the first clean-up, the renewals come at 60, 211, 211 and 271. That fits a
  // mark that moves 60 s per renewal (60, 120, 180, 240), so a long pause is caught up one
  // interval per call.
  struct Step {
    int64_t advance;  // seconds before the clean-up
    int64_t interval;  // the record's interval after it, in seconds
  } steps[] = {
      {0, 240},    // first clean-up: the timer is made, nothing renewed
      {60, 210},   // renews
      {1, 210},    // does not
      {150, 180},  // after a pause of 150 s: renews...
      {0, 150},    // ...twice
      {1, 150},    // the third a second later does not
      {59, 120},
  };
  for (const auto& s : steps) {
    t.clock.Advance(s.advance * TimeSecond);
    t.p->CleanUpTable(nullptr);
    EXPECT_EQ(t.p->Timer()->GetStatus(x)->intervalReleaseBan, s.interval * TimeSecond) << "after +" << s.advance;
  }
}

TEST(CleanUp, AliveBoundaryAndBannedPeers) {
  Tables t;
  const NodeID stays = MakeID(FirstByteAt(16), 1), goes = MakeID(FirstByteAt(16), 2), banned = MakeID(FirstByteAt(16), 3),
               unknown = MakeID(FirstByteAt(16), 4);
  t.AddAlive(goes, 0);
  t.clock.Advance(TimeSecond);
  t.AddAlive(stays, 0);
  t.p->Update(MakePeer(unknown, 0));  // no timer record: dead
  t.clock.Advance(79 * TimeSecond);
  t.AddAlive(banned, 0);
  t.p->Timer()->BanAliveTime(banned.AsBinStr(), 0);
  t.clock.Advance(10 * TimeSecond);  // goes: 90 s, stays: 89 s, banned: 10 s
  std::vector<NodeID> closed;
  const auto removed = t.p->CleanUpTable([&](const NodeID& id) { closed.push_back(id); });
  // goes is dead at exactly 90 s while stays still lives at 89 s. unknown has no timer record, and
  // banned is kept because the clean-up counts banned peers as alive.
  EXPECT_EQ(removed, (std::vector<NodeID>{goes, unknown}));
  EXPECT_EQ(closed, removed);
  EXPECT_EQ(t.p->KPoolIDs(16), (std::vector<NodeID>{stays, banned}));
  EXPECT_EQ(t.p->PeerCount(), 2u);
  EXPECT_FALSE(t.p->Timer()->GetStatus(goes.AsBinStr()).has_value());
  EXPECT_EQ(t.p->GraveCount(), 2u);
  EXPECT_TRUE(t.p->Debug_CheckTables().ok());
}

TEST(CleanUp, PeerOfAnotherShardTwoCallbacksOneGrave) {
  Tables t(0);
  const NodeID own = MakeID(FirstByteAt(3), 1), other = MakeID(FirstByteAt(5), 2);
  t.AddAlive(own, 0);
  t.AddAlive(other, 1);  // in distance pool 5 and in a shard pool
  t.clock.Advance(90 * TimeSecond);
  utils::testing::LogCapture log;
  std::vector<NodeID> closed;
  const auto removed = t.p->CleanUpTable([&](const NodeID& id) { closed.push_back(id); });
  // own has the Prober's shard and sits only in distance pool 3. other comes once from distance
  // pool 5 and once from a shard pool, the latter last because kpools_ are walked before skpools_.
  EXPECT_EQ(removed, (std::vector<NodeID>{own, other, other}));
  EXPECT_EQ(closed, removed);
  EXPECT_EQ(t.p->PeerCount(), 0u);
  const Graves g = t.p->GetGrave();
  EXPECT_EQ(g.size(), 2u);
  for (const auto& gr : g) EXPECT_EQ(gr.TM, TimeDuration(t.clock.Now()));
  EXPECT_EQ(log.Find("send [").size(), 2u);  // one grave line per peer
  EXPECT_EQ(log.Find("removed expired &" + other.toHex(4) + " in the skpool").size(), 1u);
  EXPECT_EQ(log.Find("removed expired &" + other.toHex(4) + " in the kpool").size(), 1u);
  EXPECT_TRUE(t.p->Debug_CheckTables().ok());
}

TEST(CleanUp, DeadPoolEmptiedInOnePass) {
  Tables t;
  for (uint32_t i = 0; i < 40; ++i) t.AddAlive(MakeID(FirstByteAt(16), i), 0);
  t.AddAlive(MakeID(FirstByteAt(2), 1), 0);
  t.clock.Advance(60 * TimeSecond);
  // At the clean-up this peer is 31 s old and the others are 91 s old, so 39 go from pool 16 and 1
  // from pool 2.
  t.AddAlive(MakeID(FirstByteAt(16), 7), 0);  // one of them lives on
  t.clock.Advance(31 * TimeSecond);
  const auto removed = t.p->CleanUpTable(nullptr);
  EXPECT_EQ(removed.size(), 40u);
  EXPECT_EQ(t.p->KPoolIDs(16), (std::vector<NodeID>{MakeID(FirstByteAt(16), 7)}));
  EXPECT_TRUE(t.p->KPoolIDs(2).empty());
}

TEST(Bans, ClearByShardAndAll) {
  Tables t;
  const NodeID a = MakeID(FirstByteAt(1), 1), b = MakeID(FirstByteAt(2), 2), c = MakeID(FirstByteAt(3), 3);
  t.AddAlive(a, 0);
  t.AddAlive(b, 1);
  t.AddAlive(c, 1);
  for (const auto& [id, sid] : {std::pair{a, 0}, {b, 1}, {c, 1}}) t.p->Timer()->BanAliveTime(id.AsBinStr(), sid);
  EXPECT_EQ(IDsOf(t.p->Debug_GetBanPeers()), (std::vector<NodeID>{c, b, a}));  // ascending ids
  t.p->ClearBannedAlives(1);
  EXPECT_EQ(IDsOf(t.p->Debug_GetBanPeers()), (std::vector<NodeID>{a}));
  // Clearing a ban also sets its interval to 0, whereas a ban lifted by RenewBannedAlives keeps
  // one.
  EXPECT_EQ(t.p->Timer()->GetStatus(b.AsBinStr())->intervalReleaseBan, TimeDuration(0));
  t.p->ClearBannedAll();
  EXPECT_TRUE(t.p->Debug_GetBanPeers().empty());
}

TEST(DebugViews, DumpAndTables) {
  Tables t(0);
  EXPECT_FALSE(t.p->Debug_DumpPeerPool());
  auto [ei, ee] = t.p->Debug_GetPeersInTables();
  EXPECT_TRUE(ei.empty() && ee.empty());

  NodeID x{};
  x[0] = 0x0A;
  x[1] = 0x0B;
  x[2] = 0x0C;
  x[3] = 0x0D;
  t.AddAlive(x, 3);
  ::testing::internal::CaptureStdout();
  EXPECT_TRUE(t.p->Debug_DumpPeerPool());
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), " 0a0b0c0d(3)OK/XB - ");

  const NodeID same = MakeID(FirstByteAt(16), 1), banned = MakeID(FirstByteAt(16), 2), dead = MakeID(FirstByteAt(16), 3),
               noShard = MakeID(FirstByteAt(4), 4);
  t.AddAlive(same, 0);
  t.AddAlive(banned, 0);
  t.p->Timer()->BanAliveTime(banned.AsBinStr(), 0);
  t.p->Update(MakePeer(dead, 0));
  t.AddAlive(noShard, -1);
  // Gives same the 2 s of age that AliveTime shows below.
  t.clock.Advance(2 * TimeSecond);
  ::testing::internal::CaptureStdout();
  t.p->Debug_DumpPeerPool();
  const std::string dump = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(dump.find(banned.toHex(4) + "(0)OK/OB - "), std::string::npos);
  EXPECT_NE(dump.find(dead.toHex(4) + "(0)DY/-- - "), std::string::npos);

  auto [intra, inter] = t.p->Debug_GetPeersInTables();
  std::vector<NodeID> in;
  for (const auto& l : intra) in.push_back(l.ID);
  // banned and dead share distance pool 16 with same, and the filter drops them both.
  EXPECT_EQ(in, (std::vector<NodeID>{same}));
  std::vector<NodeID> out;
  for (const auto& l : inter) out.push_back(l.ID);
  EXPECT_EQ(out, (std::vector<NodeID>{noShard, x}));  // no shard (shard pool 0), shard 3
  ASSERT_EQ(intra.size(), 1u);
  EXPECT_EQ(intra[0].String(), "ID:" + same.toHex(4) + " SID:0 Distance:16 Alive:true Ban:false AliveTime:2s\n");
  EXPECT_EQ(intra.String(), "PeerInTables: 1\n" + intra[0].String());

  auto [alli, alle] = t.p->Debug_GetPeersInTablesAll();
  EXPECT_EQ(alli.Len(), 5);  // every peer of every distance pool, unfiltered
  // Only x (shard 3) and noShard (shard -1) are in shard pools; the other three have the own shard
  // 0.
  EXPECT_EQ(alle.Len(), 2);
}

}  // namespace
}  // namespace qc::network::netsub::prober
