#include "network/netsub/prober/prober.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "network/netsub/prober/prober_test.h"

namespace qc::network::netsub::prober {
namespace {

using testing::FirstByteAt;
using testing::MakeID;
using testing::MakePeer;
using testing::OwnID;
using testing::Tables;

constexpr uint16_t kFail = 0, kNew = 1, kSelf = 3, kReplace = 4, kShard = 5, kFull = 6;

TEST(ProberUpdate, OwnIdTouchesOnlyTheOwnEndpoint) {
  Tables t;
  struct Case {
    const char* name;
    peer::Endpoint ep;
    uint16_t want;
    peer::Endpoint after;
  };
  const peer::Endpoint orig{"198.51.100.7", 30803};
  const Case cases[] = {
      {"no endpoint", {"", 30803}, kFail, orig},
      {"port 0", {"203.0.113.1", 0}, kFail, orig},
      {"the local endpoint", {"192.168.1.7", 30803}, kFail, orig},
      {"a public endpoint", {"203.0.113.1", 4000}, kSelf, {"203.0.113.1", 4000}},
  };
  for (const auto& c : cases) {
    Peer p = MakePeer(OwnID(), 0);
    p.Endpoint = c.ep;
    EXPECT_EQ(t.p->Update(p), c.want) << c.name;
    EXPECT_EQ(t.self->Get().Endpoint, c.after) << c.name;
  }
  EXPECT_EQ(t.p->PeerCount(), 0u);
  for (int d = 0; d < 17; ++d) EXPECT_TRUE(t.p->KPoolIDs(d).empty());
  EXPECT_FALSE(t.p->Debug_CheckTables());
}

TEST(ProberUpdate, DistancePoolsByFirstByte) {
  Tables t;
  struct Case {
    uint8_t first;
    int pool;
  };
  const Case cases[] = {{0x00, 0}, {0x7F, 0}, {0xC0, 1}, {0xA0, 2}, {0x90, 3}, {0x88, 4},
                        {0x84, 5}, {0x82, 6}, {0x81, 7}, {0x80, 16}};
  uint32_t n = 1;
  for (const auto& c : cases) {
    const NodeID id = MakeID(c.first, n++, 0x55);
    EXPECT_EQ(t.p->Update(MakePeer(id, 0)), kNew);
    const auto ids = t.p->KPoolIDs(c.pool);
    EXPECT_EQ(ids.back(), id) << int(c.first);
  }
  for (int d = 8; d < 16; ++d) EXPECT_TRUE(t.p->KPoolIDs(d).empty()) << d;
  EXPECT_EQ(t.p->KPoolIDs(0).size(), 2u);
  EXPECT_FALSE(t.p->Debug_CheckTables());
}

TEST(ProberUpdate, ShardDistancesUsedBelow) {
  // With shards 0 to 7: from 0, shard 1 is a neighbour and 3 is two hops;
  // from 1, both 0 and 3 are neighbours.
  EXPECT_EQ(types::CalcShardDistanceHypercube(1, 0, 7), 1);
  EXPECT_EQ(types::CalcShardDistanceHypercube(3, 0, 7), 2);
  EXPECT_EQ(types::CalcShardDistanceHypercube(0, 1, 7), 1);
  EXPECT_EQ(types::CalcShardDistanceHypercube(3, 1, 7), 1);
  EXPECT_EQ(types::CalcShardDistanceHypercube(-1, 1, 7), 1);
}

TEST(ProberUpdate, NewPeersAndShardPools) {
  struct Case {
    const char* name;
    ShardNum mySid, peerSid;
    int shardPool;  // -1: none
  };
  const Case cases[] = {
      {"own shard", 2, 2, -1},
      {"no shard", 2, -1, 0},
      {"own node without shard", -1, 5, 0},
      {"neighbour shard", 0, 1, 0},
      {"far shard", 0, 3, 1},
  };
  for (const auto& c : cases) {
    Tables t(c.mySid);
    t.p->SetMaxShardNum(7);
    const NodeID id = MakeID(0x90, 1);
    EXPECT_EQ(t.p->Update(MakePeer(id, c.peerSid)), kNew) << c.name;
    EXPECT_EQ(t.p->KPoolIDs(3), std::vector<NodeID>{id}) << c.name;
    for (int i = 0; i < 2; ++i)
      EXPECT_EQ(t.p->SKPoolIDs(i).size(), i == c.shardPool ? 1u : 0u) << c.name << " pool " << i;
  }
}

TEST(ProberUpdate, RefreshMergesAndKeepsPlace) {
  Tables t(1);
  const NodeID a = MakeID(0x80, 1), b = MakeID(0x80, 2);
  Peer first = MakePeer(a, 1, "10.0.0.1", 1000);
  first.FromID = MakeID(0x11, 9);
  first.LocalEpStr = "192.168.0.5:1000";
  first.Credit = 10;
  ASSERT_EQ(t.p->Update(first), kNew);
  ASSERT_EQ(t.p->Update(MakePeer(b, 1)), kNew);

  struct Case {
    const char* name;
    peer::Endpoint ep;
    peer::Endpoint want;
  };
  const Case cases[] = {
      {"empty endpoint keeps the old one", {"", 0}, {"10.0.0.1", 1000}},
      {"the old local endpoint keeps the old one", {"192.168.0.5", 1000}, {"10.0.0.1", 1000}},
      {"a new endpoint is taken", {"10.9.9.9", 2000}, {"10.9.9.9", 2000}},
  };
  for (const auto& c : cases) {
    Peer again = MakePeer(a, 1);
    again.Endpoint = c.ep;
    again.Credit = 20;
    again.LocalEpStr = "192.168.0.5:1000";
    EXPECT_EQ(t.p->Update(again), kReplace) << c.name;
    const auto [got, ok] = t.p->FindById(a);
    ASSERT_TRUE(ok);
    EXPECT_EQ(got.Endpoint, c.want) << c.name;
    EXPECT_EQ(got.FromID, MakeID(0x11, 9)) << "a zero FromID keeps the old one";
    EXPECT_EQ(static_cast<uint32_t>(got.Credit), 20u) << "other fields come from the update";
    EXPECT_EQ(t.p->KPoolIDs(16), (std::vector<NodeID>{a, b})) << "the place in the pool is kept";
  }
  Peer from = MakePeer(a, 1);
  from.FromID = MakeID(0x22, 1);
  t.p->Update(from);
  EXPECT_EQ(t.p->FindById(a).first.FromID, MakeID(0x22, 1));
  EXPECT_EQ(t.p->PeerCount(), 2u);
}

TEST(ProberUpdate, ShardChangeMovesBetweenShardPools) {
  Tables t(0);
  t.p->SetMaxShardNum(7);
  const NodeID a = MakeID(0x90, 1);
  ASSERT_EQ(t.p->Update(MakePeer(a, 1)), kNew);
  EXPECT_EQ(t.p->SKPoolIDs(0).size(), 1u);
  EXPECT_EQ(t.p->Update(MakePeer(a, 3)), kShard);
  EXPECT_TRUE(t.p->SKPoolIDs(0).empty());
  EXPECT_EQ(t.p->SKPoolIDs(1), std::vector<NodeID>{a});
  EXPECT_EQ(t.p->Update(MakePeer(a, 0)), kShard);  // now the own shard: no shard pool
  EXPECT_TRUE(t.p->SKPoolIDs(0).empty());
  EXPECT_TRUE(t.p->SKPoolIDs(1).empty());
  EXPECT_EQ(t.p->KPoolIDs(3), std::vector<NodeID>{a});
  EXPECT_FALSE(t.p->Debug_CheckTables());
}

TEST(ProberUpdate, ShardPoolOrderNearestFirst) {
  // Distance values 3, 16, 3 (another id) and 0 inserted in this order end
  // up as 16, the first 3, the second 3, 0.
  Tables t(0);
  const NodeID d3a = MakeID(FirstByteAt(3), 1), d16 = MakeID(FirstByteAt(16), 2), d3b = MakeID(FirstByteAt(3), 3),
               d0 = MakeID(FirstByteAt(0), 4);
  for (const NodeID& id : {d3a, d16, d3b, d0}) ASSERT_EQ(t.p->Update(MakePeer(id, -1)), kNew);
  EXPECT_EQ(t.p->SKPoolIDs(0), (std::vector<NodeID>{d16, d3a, d3b, d0}));
  // A refresh replaces in place, never duplicates.
  EXPECT_EQ(t.p->Update(MakePeer(d3b, -1)), kReplace);
  EXPECT_EQ(t.p->SKPoolIDs(0), (std::vector<NodeID>{d16, d3a, d3b, d0}));
  EXPECT_FALSE(t.p->Debug_CheckTables());
}

TEST(ProberPools, BucketSizes) {
  struct Case {
    ShardNum max;
    int64_t want;
  };
  const Case cases[] = {{0, 17}, {1, 18}, {3, 19}, {2, 18}, {7, 20}};
  for (const auto& c : cases) {
    auto k = NewKPool();
    auto s = NewSKPool();
    k->ShardEa = c.max;
    s->ShardEa = c.max;
    EXPECT_EQ(k->GetBucketSize(), c.want) << c.max;
    EXPECT_EQ(s->GetBucketSize(), c.want) << c.max;
  }
  Tables t;
  t.p->SetMaxShardNum(3);
  EXPECT_EQ(t.p->GetMaxShardNum(), 3);
}

TEST(ProberPools, KPoolMoves) {
  KPool k;
  auto mk = [](uint32_t n) { return std::make_shared<Peer>(MakePeer(MakeID(1, n), 0)); };
  auto a = mk(1), b = mk(2), c = mk(3);
  EXPECT_EQ(k.Update(a), kNew);
  EXPECT_EQ(k.Update(b), kNew);
  EXPECT_EQ(k.Update(c), kNew);
  EXPECT_EQ(k.Update(mk(2)), kReplace);
  k.DoFirstID(c->ID);
  EXPECT_EQ(k.IDs(), (std::vector<NodeID>{c->ID, a->ID, b->ID}));
  k.DoLastID(c->ID);
  EXPECT_EQ(k.IDs(), (std::vector<NodeID>{a->ID, b->ID, c->ID}));
  k.DoFirstID(MakeID(9, 9));  // absent: nothing
  k.RemoveById(a->ID);
  k.RemoveById(a->ID);
  EXPECT_EQ(k.IDs(), (std::vector<NodeID>{b->ID, c->ID}));
}

TEST(ProberUpdate, EndpointAndCredit) {
  Tables t;
  const NodeID a = MakeID(0x80, 1);
  Peer p = MakePeer(a, 0, "10.0.0.1", 1000);
  p.LocalEpStr = "192.168.0.2:1000";
  t.p->Update(p);
  struct Case {
    const char* name;
    NodeID id;
    peer::Endpoint ep;
    uint16_t want;
  };
  const Case cases[] = {
      {"unknown", MakeID(0x80, 9), {"10.1.1.1", 1}, kFail},
      {"the peer's local endpoint", a, {"192.168.0.2", 1000}, kFail},
      {"empty endpoint is taken", a, {"", 0}, kReplace},
      {"own local endpoint", OwnID(), {"192.168.1.7", 30803}, kFail},
      {"own public endpoint", OwnID(), {"203.0.113.5", 1}, kSelf},
  };
  for (const auto& c : cases) EXPECT_EQ(t.p->UpdateEndpoint(c.id, c.ep), c.want) << c.name;
  EXPECT_EQ(t.p->FindById(a).first.Endpoint, (peer::Endpoint{"", 0}));
  EXPECT_EQ(t.self->Get().Endpoint, (peer::Endpoint{"203.0.113.5", 1}));

  EXPECT_EQ(t.p->UpdateCredit(OwnID(), 77), kSelf);
  EXPECT_EQ(t.p->UpdateCredit(a, 78), kReplace);
  EXPECT_EQ(t.p->UpdateCredit(MakeID(1, 1), 79), kFail);
  EXPECT_EQ(static_cast<uint32_t>(t.self->Get().Credit), 77u);
  EXPECT_EQ(static_cast<uint32_t>(t.p->FindById(a).first.Credit), 78u);
}

TEST(ProberLookup, FindSameShardAllNodes) {
  Tables t(4);
  EXPECT_EQ(t.p->GetAllNodes().size(), 1u);
  EXPECT_EQ(t.p->GetAllNodes()[0].ID, OwnID());
  const auto [none, found] = t.p->FindById(MakeID(1, 1));
  EXPECT_FALSE(found);
  EXPECT_EQ(none, Peer{});
  EXPECT_EQ(none.SID, -1);
  const auto [me, ok] = t.p->FindById(OwnID());
  EXPECT_TRUE(ok);
  EXPECT_EQ(me, t.self->Get());

  t.p->Update(MakePeer(MakeID(1, 1), 4, "10.0.0.9"));
  t.p->Update(MakePeer(MakeID(2, 2), 5, ""));
  EXPECT_TRUE(t.p->IsSameShard(OwnID()));
  EXPECT_TRUE(t.p->IsSameShard(MakeID(1, 1)));
  EXPECT_FALSE(t.p->IsSameShard(MakeID(2, 2)));
  EXPECT_FALSE(t.p->IsSameShard(MakeID(3, 3)));
  EXPECT_EQ(t.p->GetAllNodes().size(), 3u);
  auto ips = t.p->DebugGetPeerIPList();
  ASSERT_EQ(ips.size(), 3u);
  EXPECT_EQ(ips[0], "198.51.100.7");
  std::sort(ips.begin() + 1, ips.end());
  EXPECT_EQ(ips[1], "");
  EXPECT_EQ(ips[2], "10.0.0.9");
}

TEST(ProberShards, ChangeMyShardRebuildsShardPools) {
  Tables t(0);
  t.p->SetMaxShardNum(7);
  const NodeID a = MakeID(0x90, 1), b = MakeID(0xA0, 2), c = MakeID(0xC0, 3);
  t.p->Update(MakePeer(a, 0));
  t.p->Update(MakePeer(b, 1));
  t.p->Update(MakePeer(c, 3));
  EXPECT_EQ(t.p->SKPoolIDs(0), std::vector<NodeID>{b});
  EXPECT_EQ(t.p->SKPoolIDs(1), std::vector<NodeID>{c});
  t.p->ChangeMyShard(1);
  EXPECT_EQ(t.p->GetMyShard(), 1);
  // From shard 1: 0 and 3 are neighbours (one bit apart), 1 is the own shard.
  EXPECT_EQ(t.p->SKPoolIDs(0), (std::vector<NodeID>{a, c}));
  EXPECT_TRUE(t.p->SKPoolIDs(1).empty());
  EXPECT_FALSE(t.p->Debug_CheckTables());
}

TEST(ProberShards, ChangePeerShardIfDiff) {
  Tables t(0);
  t.p->SetMaxShardNum(7);
  t.p->SetMaxShardNum(7);  // old maximum equal to the maximum
  const NodeID a = MakeID(0x90, 1);
  t.p->Update(MakePeer(a, 1));
  t.p->Timer()->BanAliveTime(a.AsBinStr(), 1);
  EXPECT_FALSE(t.p->ChangePeerShardIfDiff(OwnID(), 3));
  EXPECT_FALSE(t.p->ChangePeerShardIfDiff(MakeID(1, 1), 3));
  EXPECT_FALSE(t.p->ChangePeerShardIfDiff(a, 1));  // already there
  EXPECT_TRUE(t.p->ChangePeerShardIfDiff(a, 3));
  // Not taken out of its old shard pool while the maxima agree: in both.
  EXPECT_EQ(t.p->SKPoolIDs(0), std::vector<NodeID>{a});
  EXPECT_EQ(t.p->SKPoolIDs(1), std::vector<NodeID>{a});
  EXPECT_FALSE(t.p->Timer()->GetStatus(a.AsBinStr())->ban);
  // Into the own shard: false, although the shard and the ban changed.
  t.p->Timer()->BanAliveTime(a.AsBinStr(), 3);
  EXPECT_FALSE(t.p->ChangePeerShardIfDiff(a, 0));
  EXPECT_EQ(t.p->FindById(a).first.SID, 0);
  EXPECT_FALSE(t.p->Timer()->GetStatus(a.AsBinStr())->ban);
  // With a changed maximum the peer leaves the pool of its current shard.
  t.p->SetMaxShardNum(15);
  EXPECT_TRUE(t.p->ChangePeerShardIfDiff(a, 3));
  t.p->ChangeMyShard(0);
  EXPECT_FALSE(t.p->Debug_CheckTables());
}

TEST(ProberPeers, PoolBoundRefusesUnknownPeers) {
  const int64_t saved = prenv::MaxPeerPoolSize;
  prenv::MaxPeerPoolSize = 3;
  Tables t;
  for (uint32_t i = 0; i < 3; ++i) EXPECT_EQ(t.p->Update(MakePeer(MakeID(1, i), 0)), kNew);
  EXPECT_EQ(t.p->Update(MakePeer(MakeID(1, 99), 0)), kFull);
  EXPECT_EQ(t.p->Update(MakePeer(MakeID(1, 1), 0)), kReplace);  // known peers still refresh
  EXPECT_EQ(t.p->PeerCount(), 3u);
  EXPECT_FALSE(t.p->FindById(MakeID(1, 99)).second);
  prenv::MaxPeerPoolSize = saved;
}

// Random updates, shard moves and removals: the pools' indexes and the shard
// pools' ordered insertion agree with a walk of the lists.
TEST(ProberPools, IndexAndOrderUnderRandomChanges) {
  Tables t(0);
  t.p->SetMaxShardNum(7);
  std::mt19937 rng(5);
  std::vector<NodeID> ids;
  for (uint32_t i = 0; i < 300; ++i) ids.push_back(MakeID(static_cast<uint8_t>(rng()), i));
  for (int step = 0; step < 5000; ++step) {
    const NodeID& id = ids[rng() % ids.size()];
    switch (rng() % 6) {
      case 0:
      case 1:
      case 2:
        t.AddAlive(id, static_cast<ShardNum>(rng() % 9) - 1);
        break;
      case 3:
        t.p->ChangePeerShardIfDiff(id, static_cast<ShardNum>(rng() % 8));
        break;
      case 4:
        t.p->Timer()->ExpireAliveTime(id.AsBinStr());
        if (rng() % 8 == 0) t.p->CleanUpTable(nullptr);
        break;
      default:
        if (rng() % 50 == 0) t.p->ChangeMyShard(static_cast<ShardNum>(rng() % 8));
        break;
    }
    if (step % 500 == 0) {
      ASSERT_TRUE(t.p->Debug_CheckTables().ok()) << t.p->Debug_CheckTables().text();
    }
  }
  t.p->ChangeMyShard(1);
  Error err = t.p->Debug_CheckTables();
  EXPECT_TRUE(err.ok()) << err.text();
}

// A million records of unknown peers arrive in lookup answers (the boot
// intake creates timer records for them and files them) while the clean-up
// runs: every table stays within its bound and consistent.
TEST(ProberPeers, MillionUnknownPeersStayWithinCaps) {
  Tables t;
  std::mt19937_64 rng(11);
  constexpr int kBatches = 1000, kPerBatch = 1000;
  size_t closed = 0;
  for (int b = 0; b < kBatches; ++b) {
    DiscoveredNodes d;
    d.Peers.reserve(kPerBatch);
    for (int i = 0; i < kPerBatch; ++i) {
      NodeID id;
      for (size_t k = 0; k < id.size(); k += 8) {
        const uint64_t r = rng();
        std::memcpy(id.data() + k, &r, 8);
      }
      Peer p = MakePeer(id, static_cast<ShardNum>(rng() % 4) - 1);
      p.LastAliveTime = TimeDuration(static_cast<int64_t>(rng() % 120) * types::TimeSecond.ns);
      d.Peers.push_back(std::move(p));
    }
    t.p->AppendLookupNodesFromBoot(d);
    if (b % 50 == 0) {
      t.clock.Advance(30 * types::TimeSecond);
      closed += t.p->CleanUpTable([](const NodeID&) {}).size();
    }
  }
  EXPECT_LE(static_cast<int64_t>(t.p->PeerCount()), prenv::MaxPeerPoolSize);
  EXPECT_LE(static_cast<int64_t>(t.p->Timer()->LifeTimeCount()), prenv::MaxTimerRecords);
  EXPECT_LE(static_cast<int64_t>(t.p->GraveCount()), prenv::MaxGraves);
  EXPECT_GT(closed, 0u);
  EXPECT_TRUE(t.p->Debug_CheckTables().ok());
  // The tables still serve selections.
  EXPECT_FALSE(t.p->Closest().first.empty());
}

TEST(ChanFlags, PairingSteps) {
  ChanFlags f;
  EXPECT_FALSE(f.BeginSend(false));  // no receiver: not set
  EXPECT_FALSE(f.EndRecv(false));    // so nothing pending
  f.BeginRecv();
  EXPECT_TRUE(f.BeginSend(false));
  EXPECT_TRUE(f.EndRecv(false));  // a sender is active: recvF stays
  EXPECT_TRUE(f.BeginSend(false));
  f.EndSend();
  EXPECT_FALSE(f.EndRecv(false));
  EXPECT_FALSE(f.BeginSend(false));  // recvF was cleared
  EXPECT_FALSE(f.BeginSend(true));   // forced: set although no receiver
  f.BeginRecv();
  EXPECT_TRUE(f.EndRecv(true));  // forced end clears recvF whatever
  EXPECT_FALSE(f.BeginSend(false));

  Tables t;
  EXPECT_EQ(t.p->PendingToReceiveC.Cap(), 256u);
  for (int i = 0; i < 256; ++i) EXPECT_TRUE(t.p->PendingToReceiveC.TrySend(Peers{}));
  EXPECT_FALSE(t.p->PendingToReceiveC.TrySend(Peers{}));
  EXPECT_EQ(t.p->CollectClosestEa, 2);
}

}  // namespace
}  // namespace qc::network::netsub::prober
