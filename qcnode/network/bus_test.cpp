// Facades on the in-memory bus: shard broadcasts, repeats, the large-data
// handshake, pulled messages, the receive path's filters and the peer view.
#include <gtest/gtest.h>

#include <map>
#include <memory>

#include "network/facade_test.h"
#include "util/clog/countedline.h"
#include "util/clog/logcapture_test.h"

namespace qc::network {
namespace {

constexpr MsgType kMsg = 640;
constexpr MsgType kPeerMsg = 641;

// Five facades: three in shard 0, two in shard 1; each counts what its
// handler of kMsg receives.
struct FiveFacades {
  BusCluster c;
  std::vector<int> got;
  explicit FiveFacades(FnPrecheckMsgForPropagate precheck = nullptr) {
    got.assign(5, 0);
    for (ShardNum s : {0, 0, 0, 1, 1}) {
      NetFacade& f = c.Add(s, 2);
      const size_t i = c.fs.size() - 1;
      f.SetMessageHandler(kMsg, 0, false, false, [this, i](const MessagePtr&) -> Error {
        ++got[i];
        return {};
      });
      if (precheck) f.SetMessagePropagatePrechecker(kMsg, precheck);
    }
    c.Settle(3);
  }
  MessagePtr make(size_t payload, uint8_t fill = 1) { return *c.fs[0]->MakeMessage(kMsg, Bytes(payload, fill), 0); }
};

TEST(Bus, BroadcastToShardReachesEachHandlerOfThatShardOnce) {
  FiveFacades n;
  for (auto& f : n.c.fs) EXPECT_EQ(f->GetPeerCount(true, false), 4);
  EXPECT_EQ(n.c.fs[0]->GetPeerCount(false, false), 2);
  ASSERT_FALSE(n.c.fs[0]->BroadcastToShard(1, n.make(100)));
  n.c.Settle(4);
  EXPECT_EQ(n.got, (std::vector<int>{0, 0, 0, 1, 1}));

  // The same message again within 35 s reaches nobody.
  n.c.Run(30 * kSec, kSec);
  ASSERT_FALSE(n.c.fs[0]->BroadcastToShard(1, n.make(100)));
  n.c.Settle(4);
  EXPECT_EQ(n.got, (std::vector<int>{0, 0, 0, 1, 1}));

  // A broadcast into the own shard reaches the other two members there.
  ASSERT_FALSE(n.c.fs[3]->Broadcast(*n.c.fs[3]->MakeMessage(kMsg, Bytes(7, 2), 0)));
  n.c.Settle(4);
  EXPECT_EQ(n.got, (std::vector<int>{0, 0, 0, 1, 2}));
}

// A peer's messages that the handler refuses, again and again: each kind
// (the message and the error's kind) writes one line, and one summary tells
// the rest once the program flushes.
TEST(Bus, RefusedMessagesWriteOneLineAKindAndASummaryOfTheRest) {
  util::clog::ResetCountedLines();
  BusCluster c;
  NetFacade& from = c.Add(0, 2);
  NetFacade& to = c.Add(0, 2);
  int refused = 0;
  to.SetMessageHandler(kMsg + 9, 0, false, false, [&](const MessagePtr& m) -> Error {
    ++refused;
    return Error::Text(util::strfmt::Sprintf("bad payload %d", m->Data.View()[0]));
  });
  c.Settle(3);
  auto lines = std::make_shared<util::clog::testing::LogLines>();
  util::clog::SetLoggerRuntime(lines);
  constexpr int kTimes = 20;
  for (int i = 0; i < kTimes; ++i) {
    ASSERT_FALSE(from.Broadcast(*from.MakeMessage(kMsg + 9, Bytes(8, static_cast<uint8_t>(i + 1)), 0)));
    c.Settle(2);
  }
  util::clog::FlushCountedLines(true);
  util::clog::SetLoggerRuntime(nullptr);
  ASSERT_EQ(refused, kTimes);
  EXPECT_EQ(lines->Count("OnReceiveMessage failed"), 2u) << "a line and a summary";
  EXPECT_EQ(lines->Count("err:bad payload 1\n"), 1u);
  EXPECT_EQ(lines->Count(util::strfmt::Sprintf("err:bad payload #: %d more in the 10 s after its line (%d in all)",
                                               kTimes - 1, kTimes)),
            1u);
}

// Two peers' messages that the handler refuses, of one kind: the summary
// names each peer with its count, so the flood of one does not hide that
// the other was refused too.
TEST(Bus, ASummaryOfRefusedPeerMessagesNamesThePeers) {
  util::clog::ResetCountedLines();
  BusCluster c;
  NetFacade& to = c.Add(0, 1);
  NetFacade& a = c.Add(0, 1);
  NetFacade& b = c.Add(0, 1);
  int refused = 0;
  to.SetPeerMessageHandler(kPeerMsg + 9, 0, false, [&](const PeerRef&, const MessagePtr&, NetworkTime) -> Error {
    ++refused;
    return Error::Text("bad peer message");
  });
  c.Settle(3);
  auto lines = std::make_shared<util::clog::testing::LogLines>();
  util::clog::SetLoggerRuntime(lines);
  constexpr int kFromA = 30, kFromB = 2;
  for (int i = 0; i < kFromA + kFromB; ++i) {
    NetFacade& from = i < kFromA ? a : b;
    EXPECT_TRUE(from.SendToPeers(*from.MakeMessage(kPeerMsg + 9, Bytes(8, static_cast<uint8_t>(i + 1)), 0)));
    c.Settle(2);
  }
  util::clog::FlushCountedLines(true);
  util::clog::SetLoggerRuntime(nullptr);
  ASSERT_EQ(refused, kFromA + kFromB);
  ASSERT_EQ(lines->Count("OnReceivePeerMessage failed"), 2u) << "a line and a summary";
  EXPECT_EQ(lines->Count(util::strfmt::Sprintf("more in the 10 s after its line (%d in all), from peer %s (%d) and peer "
                                               "%s (%d)\n",
                                               kFromA + kFromB, TestNodeID(2).toShortHex(), kFromA - 1,
                                               TestNodeID(3).toShortHex(), kFromB)),
            1u);
}

// A refused message's error that quotes the peer's payload, long and with
// line ends and terminal controls in it, on both receive paths (a
// broadcast's handler, a peer message's handler): its line holds it escaped
// and cut, saying how much it left out.
TEST(Bus, ARefusedMessagesErrorIsWrittenCutAndEscaped) {
  for (const bool peerMessage : {false, true}) {
    util::clog::ResetCountedLines();
    BusCluster c;
    NetFacade& from = c.Add(0, 1);
    NetFacade& to = c.Add(0, 1);
    int refused = 0;
    auto quote = [&](const MessagePtr& m) {
      ++refused;
      const ByteView d = m->Data.View();
      return Error::Text("bad payload \"" + std::string(reinterpret_cast<const char*>(d.data()), d.size()) + "\"");
    };
    if (peerMessage)
      to.SetPeerMessageHandler(kPeerMsg + 10, 0, false,
                               [&](const PeerRef&, const MessagePtr& m, NetworkTime) { return quote(m); });
    else
      to.SetMessageHandler(kMsg + 10, 0, false, false, [&](const MessagePtr& m) { return quote(m); });
    c.Settle(3);
    std::string payload = "\n[fake] node stopped\x1b[0m";
    payload.resize(3000, 'p');
    const Bytes data(payload.begin(), payload.end());
    auto lines = std::make_shared<util::clog::testing::LogLines>();
    util::clog::SetLoggerRuntime(lines);
    if (peerMessage) {
      EXPECT_TRUE(from.SendToPeers(*from.MakeMessage(kPeerMsg + 10, data, 0)));
    } else {
      ASSERT_FALSE(from.Broadcast(*from.MakeMessage(kMsg + 10, data, 0)));
    }
    c.Settle(3);
    util::clog::SetLoggerRuntime(nullptr);
    ASSERT_EQ(refused, 1) << peerMessage;
    const std::string_view head = peerMessage ? "OnReceivePeerMessage failed" : "OnReceiveMessage failed";
    ASSERT_EQ(lines->Count(head), 1u) << peerMessage;
    for (const std::string& l : lines->lines) {
      if (l.find(head) == std::string::npos) continue;
      EXPECT_NE(l.find("err:bad payload \"\\n[fake] node stopped\\x1b[0mppp"), std::string::npos) << l;
      EXPECT_NE(l.find("bytes left out)"), std::string::npos) << l;
      EXPECT_LE(l.size(), 512u) << l;
      EXPECT_EQ(l.find('\n'), l.size() - 1) << l;
      EXPECT_EQ(l.find('\x1b'), std::string::npos) << l;
    }
  }
}

TEST(Bus, LargeMessagesGoThroughKnockAndOk) {
  struct Case {
    size_t payload;  // the encoded broadcast has 10 bytes more
    bool knocks;
  };
  for (const Case c : {Case{1014, false}, Case{1015, true}, Case{20000, true}}) {
    FiveFacades n;
    const int64_t knocks0 = n.c.bus.DeliveredCount(MSG_NET_HANDSHAKE_KNOCK);
    ASSERT_FALSE(n.c.fs[0]->BroadcastToShard(1, n.make(c.payload)));
    n.c.Settle(6);
    EXPECT_EQ(n.got, (std::vector<int>{0, 0, 0, 1, 1})) << c.payload;
    EXPECT_EQ(n.c.bus.DeliveredCount(MSG_NET_HANDSHAKE_KNOCK) > knocks0, c.knocks) << c.payload;
    EXPECT_EQ(n.c.bus.DeliveredCount(MSG_NET_HANDSHAKE_OK) > 0, c.knocks) << c.payload;
  }
}

TEST(Bus, WorldBroadcastAndShardSets) {
  FiveFacades n;
  for (auto& f : n.c.fs) f->SetMessageHandler(kMsg + 1, 0, true, false, [&n, fp = f.get()](const MessagePtr&) {
    for (size_t i = 0; i < n.c.fs.size(); ++i)
      if (n.c.fs[i].get() == fp) ++n.got[i];
    return Error();
  });
  // callSelf: the sender's own handler gets its world broadcast too.
  ASSERT_FALSE(n.c.fs[1]->BroadcastToWorld(*n.c.fs[1]->MakeMessage(kMsg + 1, Bytes(3, 3), 0)));
  n.c.Settle(4);
  EXPECT_EQ(n.got, (std::vector<int>{1, 1, 1, 1, 1}));
  // An empty set sends nothing and is no error; a missing message is error 45.
  Bitset empty;
  empty.Init(4);
  EXPECT_FALSE(n.c.fs[0]->BroadcastToShardSet(&empty, n.make(5)));
  EXPECT_EQ(n.c.fs[0]->BroadcastToShardSet(&empty, nullptr).code(), 45);
  const Bitset both = GetRegion({0, 1});
  ASSERT_FALSE(n.c.fs[4]->BroadcastToShardSet(&both, *n.c.fs[4]->MakeMessage(kMsg, Bytes(9, 9), 0)));
  n.c.Settle(4);
  // Every member of both shards has it (each hop divides the set into
  // per-group copies of their own, so a member may see more than one).
  for (size_t i = 0; i < 4; ++i) EXPECT_GE(n.got[i], 2) << i;
}

// A raw peer that speaks to facade F directly.
struct RawPeer {
  BusCluster c;
  RecordingReceiver rec;
  MemBus::Endpoint* raw = nullptr;
  NodeID rawId = TestNodeID(90);
  int handled = 0;
  RawPeer() {
    NetFacade& f = c.Add(0, 1);
    f.SetMessageHandler(kMsg, 0, false, false, [this](const MessagePtr&) -> Error {
      ++handled;
      return {};
    });
    f.SetPeerMessageHandler(kPeerMsg, 0, true, [this](const PeerRef&, const MessagePtr&, NetworkTime) -> Error {
      ++handled;
      return {};
    });
    raw = c.AddRaw(&rec, 90, 0);
    c.Settle(2);
    c.Run(kSec, 250 * kMs);  // past the first gossip pass
  }
  NetFacade& f() { return *c.fs[0]; }
  MessagePtr broadcastMsg(uint8_t fill) {
    auto m = *f().MakeMessage(kMsg, Bytes(40, fill), 0);
    EXPECT_FALSE(m->SetProtocolTo(PROTOCOL_BROADCAST, GetSingleRegion(0)));
    return m;
  }
  Error send(const MessagePtr& m) { return c.eps[0]->DeliverOne(rawId, Encoded(m)); }
  // Announces m's key, lets F ask for it, and answers with the pulled copy.
  void announce(const MessagePtr& m, uint8_t base) {
    const DataSlice direct = gossipHistoryContext::getEncodedMessage(*m, base);
    msgKeys mk;
    dataShortKey k{};
    direct.Blake2bSum256To(k);
    mk.keys.push_back(k);
    EXPECT_FALSE(send(*f().MakeMessageIM(MSG_NET_PULLGOSSIP_NOTIFY, &mk, 0)));
  }
  MessagePtr pulled(const MessagePtr& m, uint8_t p) {
    return decodeMessage(gossipHistoryContext::getEncodedMessage(*m, p).Chunks().front());
  }
};

TEST(Bus, PulledBroadcastIsAskedForThenDeliveredOnce) {
  RawPeer p;
  const MessagePtr m = p.broadcastMsg(1);
  p.announce(m, PROTOCOL_BROADCAST);
  p.c.Run(3 * kSec, 250 * kMs);
  ASSERT_EQ(p.rec.Messages(MSG_NET_PULLGOSSIP_REQUEST).size(), 1u);  // F asked for it
  EXPECT_FALSE(p.send(p.pulled(m, PROTOCOL_PULL_BMSG)));
  EXPECT_FALSE(p.send(p.pulled(m, PROTOCOL_PULL_BMSG)));  // a second copy
  p.c.Settle(2);
  EXPECT_EQ(p.handled, 1);
  // The direct copy arriving afterwards is a repeat.
  EXPECT_FALSE(p.send(m));
  p.c.Settle(2);
  EXPECT_EQ(p.handled, 1);
  // A pulled copy nobody asked for is dropped.
  EXPECT_FALSE(p.send(p.pulled(p.broadcastMsg(2), PROTOCOL_PULL_BMSG)));
  p.c.Settle(2);
  EXPECT_EQ(p.handled, 1);
}

TEST(Bus, PulledMessagesPassThePrecheckAndTheReceiveOnceFilter) {
  RawPeer p;
  p.f().SetMessagePropagatePrechecker(
      kMsg, [](const Message& m, int, const PrecheckInfo&) { return m.Data.size() > 0 && m.Data.data()[0] != 0xBB; });
  // Refused by the pre-check, pulled or not.
  const MessagePtr bad = p.broadcastMsg(0xBB);
  p.announce(bad, PROTOCOL_BROADCAST);
  p.c.Run(3 * kSec, 250 * kMs);
  EXPECT_FALSE(p.send(p.pulled(bad, PROTOCOL_PULL_BMSG)));
  p.c.Settle(2);
  EXPECT_EQ(p.handled, 0);

  // A receive-once peer message: the direct copy first, then a pulled one.
  auto pm = *p.f().MakeMessage(kPeerMsg, Bytes(12, 4), 0);
  p.announce(pm, PROTOCOL_PEER_DIRECT);
  EXPECT_FALSE(p.send(pm));
  p.c.Settle(1);
  EXPECT_EQ(p.handled, 1);
  p.c.Run(3 * kSec, 250 * kMs);
  EXPECT_FALSE(p.send(p.pulled(pm, PROTOCOL_PULL_PMSG)));
  p.c.Settle(2);
  EXPECT_EQ(p.handled, 1);
  // And the other way round: pulled first, then the direct copy.
  auto pm2 = *p.f().MakeMessage(kPeerMsg, Bytes(12, 5), 0);
  p.announce(pm2, PROTOCOL_PEER_DIRECT);
  p.c.Run(3 * kSec, 250 * kMs);
  EXPECT_FALSE(p.send(p.pulled(pm2, PROTOCOL_PULL_PMSG)));
  EXPECT_FALSE(p.send(pm2));
  p.c.Settle(2);
  EXPECT_EQ(p.handled, 2);
}

TEST(Bus, ReceiveOnceRepeatsAreDroppedFor40Seconds) {
  RawPeer p;
  auto pm = *p.f().MakeMessage(kPeerMsg, Bytes(12, 4), 0);
  EXPECT_FALSE(p.send(pm));
  EXPECT_FALSE(p.send(pm));
  p.c.Settle(1);
  EXPECT_EQ(p.handled, 1);
  // Forgotten 40 s later (a repeat would have renewed it).
  p.c.Run(45 * kSec, 5 * kSec);
  EXPECT_FALSE(p.send(pm));
  p.c.Settle(1);
  EXPECT_EQ(p.handled, 2);
}

TEST(Bus, AgeOfReceivedMessages) {
  RawPeer p;
  const uint32_t now = MinuteOfNetworkTime(p.f().GetNetworkTime());
  struct Case {
    uint32_t minute;
    const char* err;  // nullptr: accepted
  };
  const Case cases[] = {
      {now, nullptr},
      {now - 30, nullptr},
      {now - 31, "message dropped : too old"},
      {0, "message dropped : too old"},
      {now + 30, nullptr},
      {now + 31, "message dropped : created in the future"},
      {0xFFFFFFF0u >> 1, "message dropped : created in the future"},
  };
  for (const auto& c : cases) {
    auto m = *p.f().MakeMessage(kPeerMsg, Bytes{static_cast<uint8_t>(c.minute)}, 0);
    m->createTimeInMin = c.minute;
    const Error e = p.send(m);
    if (c.err) EXPECT_EQ(e.text(), c.err) << c.minute;
    else EXPECT_FALSE(e) << c.minute;
  }
  EXPECT_EQ(p.c.eps[0]->DeliverOne(p.rawId, Chunk(Bytes{1, 2, 3})).text(), "message decoding error");
}

TEST(Bus, OkIsAnsweredOncePerKnock) {
  BusCluster c;
  RecordingReceiver r1, r2;
  NetFacade& f = c.Add(0, 1);
  c.AddRaw(&r1, 91, 0);
  c.AddRaw(&r2, 92, 0);
  c.Settle(2);
  // F knocks both raw peers for a large broadcast.
  ASSERT_FALSE(f.Broadcast(*f.MakeMessage(kMsg, Bytes(3000, 1), 0)));
  c.Settle(1);
  ASSERT_EQ(r1.Messages(MSG_NET_HANDSHAKE_KNOCK).size(), 1u);
  const MessagePtr knock = r1.Messages(MSG_NET_HANDSHAKE_KNOCK)[0];
  auto ok = *f.MakeMessage(MSG_NET_HANDSHAKE_OK, Bytes(knock->Data.View().begin(), knock->Data.View().end()), 0);
  auto countBig = [](RecordingReceiver& r) { return r.Messages(kMsg).size(); };
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(c.eps[0]->DeliverOne(TestNodeID(91), Encoded(ok)));
  c.bus.Pump();
  EXPECT_EQ(countBig(r1), 1u);  // three requests, one answer
  // An OK for a key never knocked to that peer gets nothing.
  auto stray = *f.MakeMessage(MSG_NET_HANDSHAKE_OK, Bytes(24, 0x77), 0);
  EXPECT_FALSE(c.eps[0]->DeliverOne(TestNodeID(92), Encoded(stray)));
  c.bus.Pump();
  EXPECT_EQ(countBig(r2), 0u);
}

TEST(Bus, PeerViewFollowsReports) {
  BusCluster c;
  NetFacade& f = c.Add(3, 8);
  int connects = 0, disconnects = 0;
  f.AddPeerConnectHandler([&](const PeerRef&) -> Error {
    ++connects;
    return {};
  });
  f.AddPeerDisconnectHandler([&](const PeerRef&) -> Error {
    ++disconnects;
    return Error::Text("logged, not fatal");
  });
  auto report = [&](int n, ShardNum s) {
    return FacadeNetworkReceiver(&f).OnPeerConnect(TestNodeID(n), s, "ip" + std::to_string(n), 0);
  };
  auto gone = [&](int n) { return FacadeNetworkReceiver(&f).OnPeerDisconnect(TestNodeID(n)); };

  report(1, 3);  // own id: ignored
  report(20, 3);
  report(21, 5);
  report(22, -1);
  (void)f.Process();
  EXPECT_EQ(connects, 3);
  EXPECT_EQ(NetFacadeTestPeer::local(f).size(), 1u);
  EXPECT_EQ(NetFacadeTestPeer::external(f).size(), 2u);
  report(20, 3);  // same shard again: nothing
  EXPECT_EQ(f.GetPeerIP(TestNodeID(20)), "ip20");
  (void)f.Process();
  EXPECT_EQ(connects, 3);
  report(21, 3);  // a new shard: moves and announces again
  (void)f.Process();
  EXPECT_EQ(connects, 4);
  EXPECT_EQ(NetFacadeTestPeer::local(f).size(), 2u);
  EXPECT_EQ(f.DebugGetShard(TestNodeID(21)), 3);
  EXPECT_EQ(f.DebugGetShard(TestNodeID(99)), -999);

  // Disconnect and reconnect before the node thread looks: invisible.
  gone(20);
  report(20, 3);
  (void)f.Process();
  EXPECT_EQ(connects, 4);
  EXPECT_EQ(disconnects, 0);
  gone(22);
  (void)f.Process();
  EXPECT_EQ(disconnects, 1);
  EXPECT_EQ(f.GetPeerShard(f.HasNodePID(TestNodeID(22))), -1);
  // Not connected: only closes the record.
  gone(77);
  (void)f.Process();
  EXPECT_EQ(disconnects, 1);

  // Shard moves: 3 -> 5 makes the former locals external; -1 makes all external.
  report(23, 5);
  f.SetLocalShard(5, 7);
  EXPECT_EQ(NetFacadeTestPeer::local(f).size(), 1u);  // 23
  EXPECT_EQ(NetFacadeTestPeer::external(f).size(), 2u);
  f.SetLocalShard(-1, 7);
  EXPECT_EQ(NetFacadeTestPeer::local(f).size(), 0u);
  EXPECT_EQ(f.GetPeerCount(true, false), 3);
}

TEST(Bus, RoutingTowardShards) {
  BusCluster c;
  NetFacade& f = c.Add(0, 8);
  for (auto [n, s] : std::vector<std::pair<int, ShardNum>>{{30, 0}, {31, 0}, {32, 1}, {33, 6}, {34, -1}})
    (void)FacadeNetworkReceiver(&f).OnPeerConnect(TestNodeID(n), s, "", 0);
  auto ids = [](const std::vector<PeerRef>& v) {
    std::vector<int> out;
    for (auto& p : v) out.push_back(p->id[0]);
    return out;
  };
  {  // the local shard is the destination: all local peers, all main
    auto [l, fixed, main] = NetFacadeTestPeer::toward(f, false, nullptr, GetSingleRegion(0));
    EXPECT_EQ(ids(l), (std::vector<int>{30, 31}));
    EXPECT_EQ(fixed, 0);
    EXPECT_EQ(main, 2);
  }
  {  // exactly one nearer peer (shard 1): it, then the local peers
    auto [l, fixed, main] = NetFacadeTestPeer::toward(f, false, nullptr, GetSingleRegion(1));
    EXPECT_EQ(ids(l), (std::vector<int>{32, 30, 31}));
    EXPECT_EQ(main, 1);
  }
  {  // created here: the local peers fixed, then the nearer ones (shard 0
     // and shard 6 are 2 away from shard 5, shard 1 is 1 away and a peer
     // without shard counts as 1)
    auto [l, fixed, main] = NetFacadeTestPeer::toward(f, true, nullptr, GetSingleRegion(5));
    EXPECT_EQ(ids(l), (std::vector<int>{30, 31, 32, 34}));
    EXPECT_EQ(fixed, 2);
    EXPECT_EQ(main, 2);
  }
  {  // shard 7 is the inverse of shard 0 (distance 1): nobody is nearer, and
     // the fixed local peers already fill the list
    auto [l, fixed, main] = NetFacadeTestPeer::toward(f, true, nullptr, GetSingleRegion(7));
    EXPECT_EQ(ids(l), (std::vector<int>{30, 31}));
    EXPECT_EQ(fixed, 2);
    EXPECT_EQ(main, 0);
  }
  {  // nobody nearer: local peers (main) then the external ones
    auto [l, fixed, main] = NetFacadeTestPeer::toward(f, false, f.HasNodePID(TestNodeID(32)), GetSingleRegion(1));
    EXPECT_EQ(ids(l), (std::vector<int>{30, 31, 33, 34}));
    EXPECT_EQ(main, 2);
  }
  {  // away from shard 6: externals outside 6 fixed, then the locals
    auto [l, fixed] = NetFacadeTestPeer::away(f, 6, nullptr);
    EXPECT_EQ(ids(l), (std::vector<int>{32, 34, 30, 31}));
    EXPECT_EQ(fixed, 2);
  }
}

TEST(Bus, MainPeerSelectionTable) {
  std::vector<PeerRef> ps;
  for (int i = 0; i < 8; ++i) {
    ps.push_back(std::make_shared<nodeIdRec>());
    ps.back()->id[0] = static_cast<uint8_t>(i);
  }
  auto ids = [](const std::vector<PeerRef>& v) {
    std::vector<int> out;
    for (auto& p : v) out.push_back(p->id[0]);
    return out;
  };
  // limit equal to the main count: the first main peers, no draw
  EXPECT_EQ(ids(NetFacade::randomSelectMainPeers(ps, 2, 3, 3)), (std::vector<int>{0, 1, 2, 3, 4}));
  for (int trial = 0; trial < 50; ++trial) {
    // limit below the main count: a cyclic window of consecutive main peers
    const auto w = ids(NetFacade::randomSelectMainPeers(ps, 1, 4, 2));
    ASSERT_EQ(w.size(), 3u);
    EXPECT_EQ(w[0], 0);
    EXPECT_TRUE(w[1] >= 1 && w[1] <= 4);
    EXPECT_EQ(w[2], w[1] == 4 ? 1 : w[1] + 1);
    // limit above the main count: all main peers, then a window of the rest
    const auto a = ids(NetFacade::randomSelectMainPeers(ps, 0, 2, 4));
    ASSERT_EQ(a.size(), 4u);
    EXPECT_EQ(a[0], 0);
    EXPECT_EQ(a[1], 1);
    EXPECT_TRUE(a[3] == (a[2] == 7 ? 2 : a[2] + 1));
    // main count 0: every candidate is main
    EXPECT_EQ(NetFacade::randomSelectMainPeers(ps, 0, 0, 3).size(), 3u);
  }
}

TEST(Bus, SuspensionParksAndReleasesInOrder) {
  RawPeer p;
  std::vector<int> order;
  p.f().SetMessageHandler(kMsg + 2, St_Stable, false, false, [&](const MessagePtr& m) -> Error {
    order.push_back(m->Data.data()[0]);
    return {};
  });
  p.f().SetMessageHandler(kMsg + 3, St_Stable | St_VmStable, false, false, [&](const MessagePtr& m) -> Error {
    order.push_back(m->Data.data()[0]);
    return {};
  });
  p.f().SuspendMessage(St_Stable | St_VmStable, true);
  auto bc = [&](MsgType id, uint8_t v) {
    auto m = *p.f().MakeMessage(id, Bytes{v}, 0);
    EXPECT_FALSE(m->SetProtocolTo(PROTOCOL_BROADCAST, GetSingleRegion(0)));
    EXPECT_FALSE(p.send(m));
  };
  bc(kMsg + 2, 1);
  bc(kMsg + 3, 2);
  bc(kMsg + 2, 3);
  (void)p.f().Process();
  EXPECT_TRUE(order.empty());
  EXPECT_EQ(NetFacadeTestPeer::parked(p.f()), 3);
  p.f().SuspendMessage(St_Stable, false);  // only flag 1 lifted
  bc(kMsg + 2, 4);
  (void)p.f().Process();
  EXPECT_EQ(order, (std::vector<int>{1, 3, 4}));  // released before the new one; 2 stays
  p.f().SuspendMessage(St_VmStable, false);
  (void)p.f().Process();
  EXPECT_EQ(order, (std::vector<int>{1, 3, 4, 2}));
}

TEST(Bus, AHandlerBroadcastingToItselfIsLimitedTo3PassesPerTick) {
  RawPeer p;
  int calls = 0;
  p.f().SetMessageHandler(kMsg + 4, 0, true, false, [&](const MessagePtr&) -> Error {
    ++calls;
    return p.f().Broadcast(*p.f().MakeMessage(kMsg + 4, Bytes{static_cast<uint8_t>(calls)}, 0));
  });
  ASSERT_FALSE(p.f().Broadcast(*p.f().MakeMessage(kMsg + 4, Bytes{0}, 0)));
  (void)p.f().Process();
  EXPECT_EQ(calls, 3);
  (void)p.f().Process();
  EXPECT_EQ(calls, 6);
}

TEST(Bus, HandlersAndTickets) {
  RawPeer p;
  std::vector<bool> sawTicket;
  p.f().SetMessageHandlerTicket(kMsg + 5, 0, true, false, [&](const MessagePtr&, const TicketID* t) -> Error {
    sawTicket.push_back(t != nullptr);
    return Error::Text("handler failure");
  });
  ASSERT_FALSE(p.f().Broadcast(*p.f().MakeMessage(kMsg + 5, Bytes{1}, 0)));  // own: no ticket
  EXPECT_EQ(p.f().Process().text(), "handler failure");
  auto m = *p.f().MakeMessage(kMsg + 5, Bytes{2}, 0);
  ASSERT_FALSE(m->SetProtocolTo(PROTOCOL_BROADCAST, GetSingleRegion(0)));
  EXPECT_FALSE(p.send(m));  // relayed: EmptyTicketID
  (void)p.f().Process();
  EXPECT_EQ(sawTicket, (std::vector<bool>{false, true}));
  // CallSelf: forced for a handler without callSelf; an unknown id is no error.
  int direct = 0;
  p.f().SetMessageHandler(kMsg + 6, 0, false, false, [&](const MessagePtr&) -> Error {
    ++direct;
    return {};
  });
  auto cm = *p.f().MakeMessage(kMsg + 6, Bytes{1}, 0);
  EXPECT_FALSE(p.f().CallSelf(cm, false));
  EXPECT_FALSE(p.f().CallSelf(cm, true));
  EXPECT_FALSE(p.f().CallSelf(*p.f().MakeMessage(kMsg + 7, Bytes{1}, 0), true));
  EXPECT_EQ(direct, 1);
  EXPECT_EQ(p.f().CallSelf(nullptr, true).code(), 45);
  // Query handler registrations.
  p.f().SetQueryHandler(kMsg + 8, kSec, 0, false, nullptr, nullptr, nullptr);
  p.f().SetSurveyHandler(kMsg + 9, kSec, 0, false, nullptr, nullptr);
  EXPECT_FALSE(p.f().IsSurvey(kMsg + 8));
  EXPECT_TRUE(p.f().IsSurvey(kMsg + 9));
  EXPECT_FALSE(p.f().IsSurvey(kMsg + 10));
  p.f().DeleteQueryHandler(kMsg + 9);
  EXPECT_FALSE(p.f().IsSurvey(kMsg + 9));
  // recvOnce false after true keeps the flag.
  p.f().SetPeerMessageHandler(kPeerMsg, 0, false, [](const PeerRef&, const MessagePtr&, NetworkTime) { return Error(); });
  auto pm = *p.f().MakeMessage(kPeerMsg, Bytes(3, 3), 0);
  EXPECT_FALSE(p.send(pm));
  EXPECT_FALSE(p.send(pm));
  EXPECT_EQ(NetFacadeTestPeer::queued(p.f()), 1);
}

TEST(Bus, PrecheckSwitchOffRegistersNoPrecheck) {
  RawPeer p;
  const bool old = types::TF_USE_MSG_PRECHECK;
  types::TF_USE_MSG_PRECHECK = false;
  p.f().SetQueryHandler(kMsg + 11, kSec, 0, false, nullptr,
                        [](const Message&, int, const PrecheckInfo&) { return false; }, nullptr);
  p.f().SetMessagePropagatePrechecker(kMsg, [](const Message&, int, const PrecheckInfo&) { return false; });
  types::TF_USE_MSG_PRECHECK = old;
  EXPECT_FALSE(p.send(p.broadcastMsg(3)));
  (void)p.f().Process();
  EXPECT_EQ(p.handled, 1);
}

TEST(Bus, PeerRecordsAndKeys) {
  BusCluster c;
  NetFacade& f = c.Add(0, 1);
  EXPECT_FALSE(f.GetNodePID(NodeID{}));
  EXPECT_FALSE(f.HasNodePID(TestNodeID(50)));
  const size_t before = f.DebugPidCount();
  const PeerRef r = f.GetNodePID(TestNodeID(50));
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->closed);
  EXPECT_EQ(f.DebugPidCount(), before + 1);
  (void)FacadeNetworkReceiver(&f).OnPeerConnect(TestNodeID(50), 0, "", 0);
  EXPECT_EQ(f.HasNodePID(TestNodeID(50)), r);  // the same record, reopened
  EXPECT_FALSE(r->closed);
  (void)FacadeNetworkReceiver(&f).OnPeerDisconnect(TestNodeID(50));
  (void)f.Process();
  EXPECT_TRUE(r->closed);
  // Forgotten about 900 s after the last use.
  c.Run(600 * kSec, 100 * kSec);
  EXPECT_TRUE(f.HasNodePID(TestNodeID(50)));
  c.Run(700 * kSec, 100 * kSec);
  EXPECT_FALSE(f.HasNodePID(TestNodeID(50)));

  const Digest k1 = NewDigestKey(&f), k2 = NewDigestKey(&f);
  EXPECT_NE(k1, k2);
  EXPECT_FALSE(GetDigestKey(Bytes(31, 1)).ok());
  auto d = GetDigestKey(Bytes(40, 2));
  ASSERT_TRUE(d.ok());
  Digest want;
  want.fill(2);
  EXPECT_EQ(*d, want);
  EXPECT_EQ(*GetWholeDataKey({}), types::GetDigest({}));
}

TEST(Bus, TaskNodeSelectionOverPeers) {
  BusCluster c;
  MemBus::Endpoint* ep = c.bus.NewEndpoint();
  NetFacade f;
  {
    GossipOnNodeThread g;
    ASSERT_FALSE(f.Init(ep));
  }
  f.SetLocalShard(0, 0);
  ASSERT_FALSE(f.Connect(0, TestNodeID(60), {}, {}, 7));
  const Bytes task = {0x13, 0, 0, 0};
  EXPECT_TRUE(f.IsSelectedForTask(task, 16, false));
  (void)FacadeNetworkReceiver(&f).OnPeerConnect(TestNodeID(61), 0, "", 6);
  EXPECT_TRUE(f.IsSelectedForTask(task, 16, false));
  (void)FacadeNetworkReceiver(&f).OnPeerConnect(TestNodeID(62), 1, "", 19);  // external, exact match
  EXPECT_TRUE(f.IsSelectedForTask(task, 16, false));
  EXPECT_FALSE(f.IsSelectedForTask(task, 16, true));
  (void)FacadeNetworkReceiver(&f).OnPeerConnect(TestNodeID(63), 0, "", 2);
  EXPECT_FALSE(f.IsSelectedForTask(task, 16, false));
  EXPECT_NE(f.DbgGetMemberLevel(task, 16, false).find(":7:29126, peerLevel ["), std::string::npos);
}

TEST(Bus, MemoryProofOfWorkExpiresOnTheNodeThread) {
  BusCluster c;
  NetFacade& f = c.Add(0, 1);
  std::atomic<int> expired{0}, results{0};
  const std::thread::id node = std::this_thread::get_id();
  bool onNodeThread = false;
  f.FindMemProofOfWorkWithinTime(Bytes(32, 1), UINT64_MAX, 16, TimeDuration(1'000'000), [&](uint64_t, Error) {
    results.fetch_add(1);
  }, [&] {
    onNodeThread = std::this_thread::get_id() == node;
    expired.fetch_add(1);
  });
  for (int i = 0; i < 400 && expired.load() + results.load() == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
    (void)f.Process();
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  (void)f.Process();
  EXPECT_EQ(expired.load(), 1);
  EXPECT_EQ(results.load(), 0);
  EXPECT_TRUE(onNodeThread);

  // A search that ends after its facade is gone hands its outcome to no one
  // (the sanitizer builds see any use of the freed facade).
  for (const uint64_t threshold : {uint64_t{0}, UINT64_MAX}) {
    auto gone = std::make_unique<NetFacade>();
    {
      GossipOnNodeThread gt;
      ASSERT_FALSE(gone->Init(c.bus.NewEndpoint()));
    }
    gone->FindMemProofOfWorkWithinTime(Bytes(32, 2), threshold, 16, TimeDuration(100'000'000),
                                       [&](uint64_t, Error) { results.fetch_add(1); }, [&] { expired.fetch_add(1); });
    gone.reset();
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  EXPECT_EQ(expired.load(), 1);
  EXPECT_EQ(results.load(), 0);
}

}  // namespace
}  // namespace qc::network

namespace qc::network {
namespace {

// A facade with three raw peers of its shard that record what they get.
struct ThreeRaw {
  BusCluster c;
  RecordingReceiver r[3];
  ThreeRaw() {
    c.Add(0, 1);
    for (int i = 0; i < 3; ++i) c.AddRaw(&r[i], 80 + i, 0);
    c.Settle(2);
  }
  NetFacade& f() { return *c.fs[0]; }
  size_t got(MsgType id) {
    c.Settle(1);
    size_t n = 0;
    for (auto& x : r) n += x.Messages(id).size();
    return n;
  }
};

// A message made here goes whole to every peer with PropagateWhole, in the
// order sent: a large one (a proposal with a jump-link proof) would
// otherwise reach its peers as a knock whose data comes a round trip later,
// behind the smaller messages sent after it.
TEST(Bus, OwnMessagesSentWholeKeepTheirOrder) {
  struct Case {
    const char* name;
    bool whole;
    size_t knocks;                // per peer
    std::vector<size_t> arrived;  // payload sizes each peer got, in order
  };
  const Case cases[] = {
      {"propagated", false, 1, {20}},
      {"sent whole", true, 0, {2000, 20}},
  };
  uint8_t fill = 1;
  for (const Case& cs : cases) {
    SCOPED_TRACE(cs.name);
    ThreeRaw n;
    const MessagePtr large = *n.f().MakeMessage(kMsg, Bytes(2000, fill++), 0);
    const MessagePtr small = *n.f().MakeMessage(kMsg, Bytes(20, fill++), 0);
    for (const MessagePtr& m : {large, small}) {
      if (cs.whole)
        EXPECT_TRUE(n.f().PropagateWhole(m, true));
      else
        EXPECT_TRUE(n.f().Propagate(nullptr, m, 0, true));
    }
    n.c.Settle(2);
    for (RecordingReceiver& r : n.r) {
      EXPECT_EQ(r.Messages(MSG_NET_HANDSHAKE_KNOCK).size(), cs.knocks);
      std::vector<size_t> sizes;
      for (const MessagePtr& m : r.Messages(kMsg)) sizes.push_back(m->Data.size());
      EXPECT_EQ(sizes, cs.arrived);
    }
  }
}

TEST(Bus, PropagateStagesAndSendToPeers) {
  struct Case {
    std::vector<int> limits;
    std::vector<size_t> sends;  // copies that reach the 3 peers after each call
  };
  const Case cases[] = {
      {{2, 0, 2, 0}, {3, 3, 0, 0}},  // gossip stage, then full forward once more
      {{0, 2}, {3, 0}},              // full forward covers gossip
      {{-1, -1, 2}, {3, 0, 3}},      // a negative limit records "arrived" only
  };
  uint8_t fill = 1;
  for (const Case& cs : cases) {
    ThreeRaw n;
    const MessagePtr m = *n.f().MakeMessage(kMsg, Bytes(20, fill++), 0);
    size_t before = 0;
    for (size_t i = 0; i < cs.limits.size(); ++i) {
      n.f().Propagate(nullptr, m, cs.limits[i], false);
      const size_t now = n.got(kMsg);
      EXPECT_EQ(now - before, cs.sends[i]) << "call " << i << " limit " << cs.limits[i];
      before = now;
    }
  }
  // SendToPeers keeps no history: every call sends again.
  ThreeRaw n;
  const MessagePtr m = *n.f().MakeMessage(kPeerMsg, Bytes(20, 9), 0);
  EXPECT_TRUE(n.f().SendToPeers(m));
  EXPECT_TRUE(n.f().SendToPeers(m));
  EXPECT_EQ(n.got(kPeerMsg), 6u);
  BusCluster alone;
  NetFacade& f = alone.Add(0, 1);
  EXPECT_TRUE(f.SendToPeers(*f.MakeMessage(kPeerMsg, Bytes(3, 1), 0)));  // true without any peer
}

TEST(Bus, KnocksAskOnePeerAtATime) {
  BusCluster c;
  NetFacade& f = c.Add(0, 1);
  RecordingReceiver a, b;
  c.AddRaw(&a, 85, 0);
  c.AddRaw(&b, 86, 0);
  c.Settle(2);
  auto knock = [&](int from, const MsgKey& key) {
    auto k = *f.MakeMessage(MSG_NET_HANDSHAKE_KNOCK, Bytes(key.begin(), key.end()), 0);
    EXPECT_FALSE(c.eps[0]->DeliverOne(TestNodeID(from), Encoded(k)));
    c.bus.Pump();
  };
  auto oks = [](RecordingReceiver& r) { return r.Messages(MSG_NET_HANDSHAKE_OK).size(); };
  MsgKey key{};
  key.fill(0x31);
  knock(85, key);
  EXPECT_EQ(oks(a), 1u);
  knock(86, key);  // asked of 85 less than 4 s ago
  EXPECT_EQ(oks(b), 0u);
  c.bus.Advance(4 * kSec + 1);
  knock(86, key);  // 85 did not deliver within 4 s: ask 86
  EXPECT_EQ(oks(b), 1u);

  // A key received whole is never asked for.
  auto big = *f.MakeMessage(kMsg, Bytes(2000, 4), 0);
  ASSERT_FALSE(big->SetProtocolTo(PROTOCOL_BROADCAST, GetSingleRegion(0)));
  const Chunk whole = Encoded(big);
  EXPECT_FALSE(c.eps[0]->DeliverOne(TestNodeID(85), whole));
  c.bus.Pump();
  MsgKey wholeKey{};
  const Digest d = types::GetDigest(whole.View());
  std::copy(d.begin(), d.begin() + 24, wholeKey.begin());
  const size_t before = oks(b);
  knock(86, wholeKey);
  EXPECT_EQ(oks(b), before);
}

}  // namespace
}  // namespace qc::network

namespace qc::network {
namespace {

TEST(Bus, CatchUpNoticeToANewPeerOfTheShard) {
  RawPeer p;
  auto keyOf = [](const MessagePtr& m) {
    dataShortKey k{};
    gossipHistoryContext::getEncodedMessage(*m, PROTOCOL_BROADCAST).Blake2bSum256To(k);
    return k;
  };
  // Two relayed broadcasts, 2 s apart, are kept for pulling.
  const MessagePtr m1 = p.broadcastMsg(0x61), m2 = p.broadcastMsg(0x62);
  EXPECT_FALSE(p.send(m1));
  p.c.Run(2 * kSec, 250 * kMs);
  EXPECT_FALSE(p.send(m2));
  p.c.Run(500 * kMs, 250 * kMs);
  EXPECT_EQ(p.handled, 2);

  RecordingReceiver late;
  p.c.AddRaw(&late, 95, 0);
  p.c.Settle(2);
  const auto notices = late.Messages(MSG_NET_PULLGOSSIP_NOTIFY);
  ASSERT_EQ(notices.size(), 1u);
  msgKeys mk;
  types::BytesReader r(notices[0]->Data.View());
  ASSERT_FALSE(mk.Read(r));
  EXPECT_EQ(mk.keys, (std::vector<dataShortKey>{keyOf(m1), keyOf(m2)}));
  EXPECT_EQ(mk.newPos, 1);  // m1 is older than 1 s, m2 is recent

  // A peer of another shard gets no catch-up notice.
  RecordingReceiver other;
  p.c.AddRaw(&other, 96, 1);
  p.c.Settle(2);
  EXPECT_TRUE(other.Messages(MSG_NET_PULLGOSSIP_NOTIFY).empty());
}

}  // namespace
}  // namespace qc::network

namespace qc::network {
namespace {

// Three facades of one shard over a bus that loses about 5% of the messages
// (every 20th), delivers every 13th twice and reorders blocks: each handler
// still gets each shard broadcast exactly once (relays and pull gossip make
// up for the losses).
TEST(Bus, LossyBusDeliversEachShardBroadcastOnce) {
  BusCluster c;
  std::vector<std::map<uint32_t, int>> got(3);
  for (int i = 0; i < 3; ++i) {
    NetFacade& f = c.Add(0, 1);
    f.SetMessageHandler(kMsg, 0, false, false, [&got, i](const MessagePtr& m) -> Error {
      uint32_t serial = 0;
      for (int k = 0; k < 4; ++k) serial |= static_cast<uint32_t>(m->Data.data()[k]) << (8 * k);
      ++got[i][serial];
      return {};
    });
  }
  c.Settle(3);
  int n = 0;
  c.bus.SetFilter([&n](const NodeID&, const NodeID&, const Chunk& msg) {
    if (msg.size() < 2 || (((msg.data()[0] << 8) | msg.data()[1]) & MSG_ID_MASK) != kMsg) return 1;
    ++n;
    return n % 20 == 0 ? 0 : n % 13 == 0 ? 2 : 1;
  });
  c.bus.SetReorder(0x9E3779B97F4A7C15ull);
  constexpr uint32_t kCount = 120;
  for (uint32_t s = 0; s < kCount; ++s) {
    Bytes payload(16, 0);
    for (int k = 0; k < 4; ++k) payload[k] = static_cast<uint8_t>(s >> (8 * k));
    NetFacade& from = *c.fs[s % 3];
    ASSERT_FALSE(from.BroadcastToShard(0, *from.MakeMessage(kMsg, std::move(payload), 0)));
    if (s % 10 == 9) c.Run(kSec, 250 * kMs);
  }
  c.Run(5 * kSec, 250 * kMs);
  EXPECT_GT(n, static_cast<int>(kCount));
  for (int i = 0; i < 3; ++i) {
    size_t missing = 0;
    for (uint32_t s = 0; s < kCount; ++s) {
      if (s % 3 == static_cast<uint32_t>(i)) {
        EXPECT_EQ(got[i].count(s), 0u);  // the sender's handler has no callSelf
        continue;
      }
      auto it = got[i].find(s);
      if (it == got[i].end()) ++missing;
      else EXPECT_EQ(it->second, 1) << "facade " << i << " broadcast " << s;
    }
    EXPECT_EQ(missing, 0u) << "facade " << i;
  }
}

}  // namespace
}  // namespace qc::network
