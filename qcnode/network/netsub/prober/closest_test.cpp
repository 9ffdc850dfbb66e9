#include <gtest/gtest.h>

#include <set>

#include "network/netsub/prober/prober.h"
#include "network/netsub/prober/prober_test.h"

namespace qc::network::netsub::prober {
namespace {

using testing::FirstByteAt;
using testing::IDsOf;
using testing::MakeID;
using testing::MakePeer;
using testing::OwnID;
using testing::Tables;
using types::TimeSecond;

// The own-closest configuration without shuffling.
ClosestConfig ownCfg(int64_t collectEa) { return ClosestConfig{false, true, false, true, collectEa, false}; }

std::vector<NodeID> addPool(Tables& t, int d, int count, ShardNum sid, uint8_t tag = 0) {
  std::vector<NodeID> ids;
  for (int i = 0; i < count; ++i) {
    ids.push_back(MakeID(FirstByteAt(d), uint32_t(i + 1), tag));
    t.AddAlive(ids.back(), sid);
  }
  return ids;
}

Peer target(const NodeID& id, ShardNum sid) { return MakePeer(id, sid); }

TEST(ClosestIntra, CollectEaTakesTwoPerPoolAndPass) {
  struct Case {
    int64_t collectEa;
    int64_t size;
    std::vector<std::pair<int, int>> want;  // (pool, index)
  } cases[] = {
      {2, 6, {{16, 0}, {16, 1}, {7, 0}, {7, 1}, {16, 2}, {16, 3}}},
      {0, 6, {{16, 0}, {16, 1}, {16, 2}, {16, 3}, {16, 4}, {7, 0}}},
      {1, 3, {{16, 0}, {7, 0}, {16, 1}}},
      {2, 20, {{16, 0}, {16, 1}, {7, 0}, {7, 1}, {16, 2}, {16, 3}, {7, 2}, {7, 3}, {16, 4}, {7, 4}}},
  };
  for (const auto& c : cases) {
    Tables t;
    std::map<int, std::vector<NodeID>> pools;
    pools[16] = addPool(t, 16, 5, 0);
    pools[7] = addPool(t, 7, 5, 0);
    addPool(t, 3, 2, 4);  // another shard: not in the intra set
    const Peers got = t.p->closestIntra(t.self->Get(), c.size, ownCfg(c.collectEa));
    std::vector<NodeID> want;
    for (auto [pool, i] : c.want) want.push_back(pools[pool][size_t(i)]);
    EXPECT_EQ(IDsOf(got), want) << "collectEa " << c.collectEa << " size " << c.size;
  }
}

TEST(ClosestIntra, OwnRecordFirstUnlessExcepted) {
  Tables t;
  addPool(t, 16, 3, 0);
  ClosestConfig cfg = ownCfg(2);
  cfg.ExceptSelf = false;
  const Peers with = t.p->closestIntra(t.self->Get(), 3, cfg);
  ASSERT_EQ(with.size(), 3u);
  EXPECT_EQ(with[0].ID, OwnID());
  EXPECT_EQ(with[0].FromID, OwnID());  // set in the shared record too
  EXPECT_EQ(t.self->Get().FromID, OwnID());
  const Peers without = t.p->closestIntra(t.self->Get(), 3, ownCfg(2));
  for (const auto& p : without) EXPECT_NE(p.ID, OwnID());
  EXPECT_TRUE(t.p->closestIntra(t.self->Get(), 0, cfg).empty());
}

TEST(ClosestIntra, OtherTargetStartsAtItsOwnPool) {
  Tables t;
  auto p16 = addPool(t, 16, 2, 0);
  auto p3 = addPool(t, 3, 2, 0);
  auto p2 = addPool(t, 2, 2, 0);
  auto p5 = addPool(t, 5, 2, 0);
  // A target at distance 3: pools 3, 2, 1, 0, then 4, 5, ..., 16.
  const Peers got = t.p->closestIntra(target(MakeID(FirstByteAt(3), 99), 0), 8, ownCfg(0));
  EXPECT_EQ(IDsOf(got), (std::vector<NodeID>{p3[0], p3[1], p2[0], p2[1], p5[0], p5[1], p16[0], p16[1]}));
}

TEST(ClosestIntra, OnlyAlivePeersAndLifeTimes) {
  Tables t;
  auto ids = addPool(t, 16, 3, 0);
  const NodeID silent = MakeID(FirstByteAt(16), 50);
  t.p->Update(MakePeer(silent, 0));  // no timer record
  t.p->Timer()->BanAliveTime(ids[1].AsBinStr(), 0);
  t.clock.Advance(5 * TimeSecond);
  const Peers got = t.p->closestIntra(t.self->Get(), 10, ownCfg(2));
  EXPECT_EQ(IDsOf(got), (std::vector<NodeID>{ids[0], ids[2]}));
  for (const auto& p : got) EXPECT_EQ(p.LastAliveTime, 5 * TimeSecond);
  EXPECT_EQ(t.p->FindById(ids[0]).first.LastAliveTime, 5 * TimeSecond);
  // Banned ones count when included.
  ClosestConfig cfg = ownCfg(2);
  cfg.SetIncludeBanned(true);
  EXPECT_EQ(t.p->closestIntra(t.self->Get(), 10, cfg).size(), 3u);
  // Without the alive test every pooled peer counts.
  cfg.SetAliveOnly(false);
  EXPECT_EQ(t.p->closestIntra(t.self->Get(), 10, cfg).size(), 4u);
}

TEST(ClosestIntra, ShuffleCollectsAtLeastBucketSizeThenCuts) {
  // 30 peers at the start distance: up to 30 collected, 4 kept at random.
  {
    Tables t;
    auto ids = addPool(t, 16, 30, 0);
    std::set<NodeID> seen;
    for (int run = 0; run < 100; ++run) {
      const Peers got = t.p->closestIntra(t.self->Get(), 4, ownCfg(2).SetShuffle(true));
      ASSERT_EQ(got.size(), 4u);
      for (const auto& p : got) seen.insert(p.ID);
    }
    EXPECT_GT(seen.size(), 16u);  // beyond BucketSize: the whole pool was collected
  }
  // 10 peers in each of two pools: 16 collected (8 of each, two per pass).
  {
    Tables t;
    auto a = addPool(t, 16, 10, 0);
    auto b = addPool(t, 7, 10, 0);
    std::set<NodeID> allowed(a.begin(), a.begin() + 8);
    allowed.insert(b.begin(), b.begin() + 8);
    std::set<NodeID> seen;
    for (int run = 0; run < 300; ++run)
      for (const auto& p : t.p->closestIntra(t.self->Get(), 4, ownCfg(2).SetShuffle(true))) {
        EXPECT_TRUE(allowed.count(p.ID));
        seen.insert(p.ID);
      }
    EXPECT_EQ(seen, allowed);
  }
  // Two collected, one kept: the draw from 0 to 0 always swaps, so the
  // second collected entry stays.
  {
    Tables t;
    auto ids = addPool(t, 16, 2, 0);
    for (int run = 0; run < 20; ++run)
      EXPECT_EQ(IDsOf(t.p->closestIntra(t.self->Get(), 1, ownCfg(2).SetShuffle(true))), (std::vector<NodeID>{ids[1]}));
  }
}

TEST(ClosestSets, OwnNodeAndTargetWithoutShard) {
  Tables t(-1);
  auto a = addPool(t, 16, 2, 3);
  auto b = addPool(t, 7, 2, 5);
  auto [intra, inter] = t.p->MyClosestPeers(ClosestPeerSize{4, 3}, ownCfg(0).SetExceptSelf(false));
  EXPECT_EQ(IDsOf(intra), (std::vector<NodeID>{OwnID()}));
  EXPECT_EQ(IDsOf(inter), (std::vector<NodeID>{a[0], a[1], b[0]}));
  auto [intra2, inter2] = t.p->MyClosestPeers(ClosestPeerSize{4, 3}, ownCfg(0));
  EXPECT_TRUE(intra2.empty());
  EXPECT_EQ(inter2.size(), 3u);

  Tables u;
  auto c = addPool(u, 16, 2, 3);
  auto d = addPool(u, 7, 2, 0);
  auto [ti, te] = u.p->ClosestPeers(target(MakeID(FirstByteAt(7), 77), -1), ClosestPeerSize{3, 16}, ownCfg(0));
  EXPECT_TRUE(ti.empty());
  EXPECT_EQ(IDsOf(te), (std::vector<NodeID>{d[0], d[1], c[0]}));
}

TEST(ClosestInter, NeighbourShardsFirstThenByDistance) {
  Tables t(0);
  t.p->SetMaxShardNum(7);
  // Shard distances from shard 0 with 8 shards: 1, 2 and 4 are neighbours
  // (1), 3 and 5 lie at 2.
  ASSERT_EQ(types::CalcShardDistanceHypercube(3, 0, 7), 2);
  ASSERT_EQ(types::CalcShardDistanceHypercube(5, 0, 7), 2);
  // Ascending ids: farA (byte 0 0x81), farB (0x82), n1 (0x84), n2 (0x88), n3 (0x90), same (0xA0).
  const NodeID farA = MakeID(FirstByteAt(7), 1), farB = MakeID(FirstByteAt(6), 2), n1 = MakeID(FirstByteAt(5), 3),
               n2 = MakeID(FirstByteAt(4), 4), n3 = MakeID(FirstByteAt(3), 5), same = MakeID(FirstByteAt(2), 6);
  t.AddAlive(farA, 5);
  t.AddAlive(farB, 3);
  t.AddAlive(n1, 1);
  t.AddAlive(n2, 2);
  t.AddAlive(n3, 4);
  t.AddAlive(same, 0);
  types::TF_DETERMINISTIC_RANDOM_FOR_TEST = true;  // the walk in ascending id order
  const Peer me = t.self->Get();
  // The walk meets the two far peers first, then the neighbours: with size
  // 2 it stops at the first two neighbours.
  EXPECT_EQ(IDsOf(t.p->closestInter(me, 2, ownCfg(0))), (std::vector<NodeID>{n1, n2}));
  for (bool shuffle : {false, true}) {
    const Peers got = t.p->closestInter(me, 5, ownCfg(0).SetShuffle(shuffle));
    ASSERT_EQ(got.size(), 5u);
    const std::set<NodeID> first3{got[0].ID, got[1].ID, got[2].ID}, last2{got[3].ID, got[4].ID};
    EXPECT_EQ(first3, std::set<NodeID>({n1, n2, n3}));
    EXPECT_EQ(last2, std::set<NodeID>({farA, farB}));
    if (!shuffle) {
      EXPECT_EQ(IDsOf(Peers(got.begin(), got.begin() + 3)), (std::vector<NodeID>{n1, n2, n3}));
    }
  }
  types::TF_DETERMINISTIC_RANDOM_FOR_TEST = false;
  // The own inter set walks the shard pools: pool 0 (distance 1) nearest id
  // first, then pool 1.
  EXPECT_EQ(IDsOf(t.p->myClosestInter(4, ownCfg(0))), (std::vector<NodeID>{n1, n2, n3, farA}));
}

TEST(LatestSets, ClosestStoresAndQueries) {
  prenv::ClosestPeerSize saved = prenv::Delta;
  prenv::Delta = {2, 2};
  Tables t(0);
  auto a = addPool(t, 16, 3, 0);
  auto b = addPool(t, 7, 1, 1);
  auto [intra, inter] = t.p->Closest();
  EXPECT_EQ(IDsOf(intra), (std::vector<NodeID>{a[0], a[1]}));
  EXPECT_EQ(IDsOf(inter), (std::vector<NodeID>{b[0]}));
  auto [li, le] = t.p->GetLatestClosest();
  EXPECT_EQ(IDsOf(li), IDsOf(intra));
  EXPECT_EQ(IDsOf(le), IDsOf(inter));
  // The intra set is full: out of it means not in it; the inter set is short.
  EXPECT_FALSE(t.p->IsOutOfClosest(a[0], 0));
  EXPECT_TRUE(t.p->IsOutOfClosest(a[2], 0));
  EXPECT_FALSE(t.p->IsOutOfClosest(MakeID(1, 1), 1));
  t.p->SetLatestClosest({}, {});
  EXPECT_FALSE(t.p->IsOutOfClosest(a[2], 0));
  prenv::Delta = saved;
}

TEST(RelayPeers, RankedByDistanceDifference) {
  Tables t;
  EXPECT_TRUE(t.p->GetClosestRelayPeers(MakeID(FirstByteAt(3), 1)).empty());
  const NodeID d3 = MakeID(FirstByteAt(3), 1), d0 = MakeID(FirstByteAt(0), 2), d16 = MakeID(FirstByteAt(16), 3),
               d5 = MakeID(FirstByteAt(5), 4);
  t.p->SetLatestClosest(Peers{MakePeer(d16, 0), MakePeer(d3, 0)}, Peers{MakePeer(d0, 1), MakePeer(d5, 1), MakePeer(d3, 0)});
  // Target at distance 16: |16-16| 0, |16-5| 11, |16-3| 13, |16-0| 16.
  EXPECT_EQ(IDsOf(t.p->GetClosestRelayPeers(MakeID(FirstByteAt(16), 9))), (std::vector<NodeID>{d16, d5, d3, d0}));
  // Excluded at difference 0 ranks behind the one at 16.
  auto ex = [&](const NodeID& id) { return id == d16; };
  EXPECT_EQ(IDsOf(t.p->GetClosestRelayPeers(MakeID(FirstByteAt(16), 9), ex)), (std::vector<NodeID>{d5, d3, d0, d16}));
  // The own id as target counts as 16.
  EXPECT_EQ(t.p->GetClosestRelayPeers(OwnID())[0].ID, d16);
}

TEST(Lookups, ReplyToADemander) {
  // Fewer than BucketSize peers: the answer ends with the own record.
  {
    Tables t;
    addPool(t, 16, 3, 0);
    Peer dem = MakePeer(MakeID(FirstByteAt(16), 99), 0);
    t.p->Timer()->ResetAliveTime(dem.ID.AsBinStr(), 0);
    auto r = t.p->GetLookupNodes(dem);
    EXPECT_EQ(r->Sender.ID, OwnID());
    ASSERT_EQ(r->Peers.size(), 5u);  // the demander itself is found too
    EXPECT_EQ(r->Peers.back().ID, OwnID());
    EXPECT_EQ(dem.FromID, OwnID());
    EXPECT_TRUE(t.p->FindById(MakeID(FirstByteAt(16), 99)).second);  // filed by the answer
  }
  // 16 or more: the own record replaces the first entry of the largest
  // distance value, when the own id is nearer... by a smaller value.
  {
    Tables t;
    auto near = addPool(t, 16, 10, 0);  // byte 0 0x80: distance 16 to a demander of byte 0 0x80
    auto far = addPool(t, 0, 10, 0);    // byte 0 0x00
    Peer dem = MakePeer(MakeID(0x00, 77, 1), 0);  // distance to the own id: 0
    auto r = t.p->LookupNodeToReply(dem, ClosestPeerSize{16, 16});
    ASSERT_GE(r->Peers.size(), 16u);
    bool hasOwn = false;
    for (const auto& p : r->Peers) hasOwn |= p.ID == OwnID();
    EXPECT_TRUE(hasOwn);  // 0 < 16 (peers of byte 0x00 agree with the demander's first byte)
    Peer dem2 = MakePeer(MakeID(0x80, 78, 1), 0);  // distance 16 to the own id: never below the largest
    auto r2 = t.p->LookupNodeToReply(dem2, ClosestPeerSize{16, 16});
    for (const auto& p : r2->Peers) EXPECT_NE(p.ID, OwnID());
    (void)near;
    (void)far;
  }
  // The switch adds the own record to every answer.
  {
    Tables t;
    G_Add_Self_Node = true;
    Peer dem = MakePeer(MakeID(FirstByteAt(2), 5), 0);
    auto r = t.p->GetLookupNodes(dem);
    G_Add_Self_Node = false;
    ASSERT_GE(r->Peers.size(), 2u);
    EXPECT_EQ(r->Peers.back().ID, OwnID());
    EXPECT_EQ(r->Peers[r->Peers.size() - 2].ID, OwnID());
  }
}

TEST(Lookups, BootAnswerGivesNewIdsTheirAge) {
  Tables t;
  const NodeID known = MakeID(FirstByteAt(4), 1), fresh = MakeID(FirstByteAt(5), 2);
  t.p->Timer()->ResetAliveTime(known.AsBinStr(), 0);
  t.clock.Advance(20 * TimeSecond);
  DiscoveredNodes d;
  Peer a = MakePeer(known, 0), b = MakePeer(fresh, 2);
  a.LastAliveTime = 1 * TimeSecond;
  b.LastAliveTime = 30 * TimeSecond;
  d.Peers = {a, b};
  t.p->AppendLookupNodesFromBoot(d);
  EXPECT_EQ(t.p->Timer()->GetLifeTime(known.AsBinStr()), 20 * TimeSecond);  // kept
  EXPECT_EQ(t.p->Timer()->GetLifeTime(fresh.AsBinStr()), 30 * TimeSecond);
  EXPECT_EQ(t.p->Timer()->GetStatus(fresh.AsBinStr())->SID, 2);
  EXPECT_TRUE(t.p->FindById(fresh).second);
  EXPECT_TRUE(t.p->FindById(known).second);
  // A claimed age in the future counts as now; a huge one does not wrap.
  Peer c = MakePeer(MakeID(FirstByteAt(6), 3), 0), e = MakePeer(MakeID(FirstByteAt(6), 4), 0);
  c.LastAliveTime = TimeDuration(-50 * TimeSecond.ns);
  e.LastAliveTime = TimeDuration(INT64_MAX);
  d.Peers = {c, e};
  t.p->AppendLookupNodesFromBoot(d);
  EXPECT_EQ(t.p->Timer()->GetLifeTime(c.ID.AsBinStr()), TimeDuration(0));
  EXPECT_FALSE(t.p->Timer()->IsAliveTime(e.ID.AsBinStr(), true, t.clock.Now()));
}

TEST(RandomPeers, DrawsAndBans) {
  Tables t;
  EXPECT_TRUE(t.p->GetRandomSelectedNodes(5, true).empty());
  auto ids = addPool(t, 16, 6, 0);
  t.p->Timer()->BanAliveTime(ids[2].AsBinStr(), 0);
  EXPECT_EQ(t.p->GetRandomSelectedNodes(10, true).size(), 6u);
  EXPECT_EQ(t.p->GetRandomSelectedNodes(6, false).size(), 5u);
  EXPECT_TRUE(t.p->GetRandomSelectedNodes(0, true).empty());
  for (int run = 0; run < 50; ++run) EXPECT_LE(t.p->GetRandomSelectedNodes(3, true).size(), 3u);
}

}  // namespace
}  // namespace qc::network::netsub::prober
