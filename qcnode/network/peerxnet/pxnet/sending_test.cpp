// The sender task's work besides window processing: cutting messages into
// packets, the packet-order check, close markers, the connection processing
// pass and forwarding at a fast-track transit.
#include <gtest/gtest.h>

#include <functional>

#include "network/peerxnet/pxnet/pxnet_test.h"

namespace qc::network::peerxnet::pxnet {
namespace {

using namespace testing;

// A data datagram as written, read back.
struct DataSeen {
  uint32_t connId, sessionId, msgId, packetIdx, packetCount;
  size_t payload;
};

struct SendFixture : ::testing::Test {
  EnvGuard env;
  std::shared_ptr<FakeNet> net = FakeNet::Make(6);
  FakeNode node;
  TestClock clock;
  std::unique_ptr<SessionMgr> mgr;
  int port = 7000;
  uint8_t nextPeer = 1;

  void SetUp() override {
    pxenv::ALLOW_CRC = true;
    pxenv::VERIFY_MSG_FRAME = true;
    NewMgr();
  }
  void NewMgr() {
    mgr = TestMgr(*net, Addr(1, port++), node, clock);
    node.TakeQueued();
    net->ClearWritten();
  }
  // A connection in progress to a new peer (manager session only).
  ConnPtr Conn(const UDPAddr& at, nodeid::NodeID* idOut = nullptr) {
    nodeid::NodeID id{};
    id[0] = 0x50;
    id[1] = nextPeer++;
    if (idOut) *idOut = id;
    auto r = mgr->getCreateConn(false, false, false, &id, &at, std::nullopt, std::nullopt, 0, nullptr);
    EXPECT_TRUE(r.ok());
    return r.ok() ? *r : nullptr;
  }
  // A ready session of the connection.
  SessionPtr Ready(const ConnPtr& c, udpx::MsgDeliveryType dt = udpx::MDT_NORMAL,
                   const nodeid::TicketID* tid = nullptr, uint32_t peerSid = 0) {
    SessionPtr s = dt == udpx::MDT_TIME_CRITICAL ? c->ManagerSession : mgr->getSession(c, dt, tid, true, false);
    EXPECT_NE(s, nullptr);
    s->PeerSessionId = peerSid ? peerSid : 9000 + s->SessionId % 1000;
    s->Ready = true;
    return s;
  }
  // An established connection (promoted by one pass) with its data time set.
  ConnPtr Established(const UDPAddr& at) {
    ConnPtr c = Conn(at);
    c->SetHolePunchedAddr(at);
    c->Status = udpx::CS_ACTIVE;
    Ready(c, udpx::MDT_TIME_CRITICAL);
    return c;
  }
  // A payload whose message goes on the wire as exactly n bytes (the
  // one-byte prefix and n - 1 content bytes: no compression, no key).
  static udpx::UDPPayload Payload(const ConnPtr& c, size_t n, udpx::MsgDeliveryType dt = udpx::MDT_NORMAL) {
    msgx::PreEncryptMsg m;
    m.Type = pxenv::CMD_PING;
    m.Content = netsub::datatrain::DataSlice::FromBytes(types::Bytes(n - 1, 0x5A));
    udpx::UDPPayload p;
    p.Msg = std::move(m);
    p.UDPConn = c;
    p.DeliveryType = dt;
    return p;
  }
  std::vector<DataSeen> DataWritten() {
    std::vector<DataSeen> out;
    for (auto& s : net->Written()) {
      const types::Bytes& d = s.data;
      if (d.size() < CRC_SIZE + FRAME_HEADER_SIZE + DATA_HEADER_SIZE || d[4] != pxenv::PTYPE_DATA) continue;
      const uint8_t* f = d.data() + CRC_SIZE;
      out.push_back(DataSeen{getU32(f + 1), getU32(f + 5), getU32(f + 16), getU32(f + 20), getU32(f + 24),
                             d.size() - CRC_SIZE - FRAME_HEADER_SIZE - DATA_HEADER_SIZE});
    }
    return out;
  }
  bool IsEstablished(const ConnPtr& c) {
    for (auto& e : mgr->ConnsEstablished())
      if (e == c) return true;
    return false;
  }
  // The keep-alives queued since the last call, as the session ids they list.
  std::vector<std::vector<uint32_t>> KeepAlives() {
    std::vector<std::vector<uint32_t>> out;
    for (auto& p : node.TakeQueued()) {
      if (!p.Msg || p.Msg->Type != pxenv::CMD_KEEPALIVE_NEW) continue;
      auto m = QueuedMsg(p);
      EXPECT_TRUE(m.ok());
      if (!m.ok()) continue;
      EXPECT_EQ(m->SenderID, node.id.AsBinStr());
      udpx::AliveSessions a;
      EXPECT_FALSE(msgx::DecodeContent(m->Content, a));
      out.push_back(a.Data);
    }
    return out;
  }
};

TEST_F(SendFixture, MessagesAreCutIntoPacketsOf1248Bytes) {
  struct Case {
    size_t wire;
    std::vector<size_t> packets;
  } cases[] = {
      {1, {1}}, {1248, {1248}}, {1249, {1248, 1}}, {2496, {1248, 1248}}, {2497, {1248, 1248, 1}},
  };
  ConnPtr c = Conn(Addr(2, 7000));
  SessionPtr s = Ready(c);
  uint32_t msgId = 0;
  for (const Case& k : cases) {
    net->ClearWritten();
    mgr->sendByPacket(s, Payload(c, k.wire));
    auto seen = DataWritten();
    ASSERT_EQ(seen.size(), k.packets.size()) << k.wire;
    for (size_t i = 0; i < seen.size(); i++) {
      EXPECT_EQ(seen[i].msgId, msgId) << k.wire;
      EXPECT_EQ(seen[i].packetIdx, i) << k.wire;
      EXPECT_EQ(seen[i].packetCount, k.packets.size()) << k.wire;
      EXPECT_EQ(seen[i].payload, k.packets[i]) << k.wire;
      EXPECT_EQ(seen[i].connId, c->ConnId);
      EXPECT_EQ(seen[i].sessionId, s->PeerSessionId.load());
    }
    msgId++;
    // Acknowledge everything, so the next message finds room in the window.
    mgr->processAck(s, confineFrameNum(mgr->getSenderWindow(s, false)->pos + seen.size() - 1), false);
  }
}

TEST_F(SendFixture, PacketOrderAcrossSessionsAndAfterAFailure) {
  ConnPtr c1 = Conn(Addr(2, 7000)), c2 = Conn(Addr(3, 7000));
  SessionPtr s1 = Ready(c1), s2 = Ready(c2);
  // Two messages on two sessions: consecutive ids, both accepted.
  mgr->sendByPacket(s1, Payload(c1, 10));
  mgr->sendByPacket(s2, Payload(c2, 10));
  auto seen = DataWritten();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].msgId, 0u);
  EXPECT_EQ(seen[1].msgId, 1u);
  EXPECT_FALSE(c1->Removed.load());
  EXPECT_FALSE(c2->Removed.load());
  // Each refused packet resets its connection; the next packet on the other
  // session is checked against the last accepted one as before.
  struct Case {
    const char* what;
    uint32_t msgId, packetIdx, packetCount;
    bool ok;
  } cases[] = {
      {"new message at 0", 2, 0, 3, true},
      {"next packet", 2, 1, 3, true},
      {"packet skipped", 2, 3, 4, false},
      {"continues the accepted one", 2, 2, 3, true},
      {"older message", 1, 0, 1, false},
      {"same id as the last, restarted", 2, 0, 3, false},
      {"new message not at 0", 3, 1, 2, false},
      {"newer message at 0", 7, 0, 1, true},
  };
  const uint8_t body[4] = {1, 2, 3, 4};
  for (const Case& k : cases) {
    ConnPtr c = Conn(Addr(4, 7000));
    SessionPtr s = Ready(c);
    (void)mgr->getSenderWindow(s, true);
    net->ClearWritten();
    EXPECT_EQ(mgr->sendPacket(s, k.msgId, k.packetIdx, k.packetCount, body, 0), k.ok) << k.what;
    EXPECT_EQ(c->Removed.load(), !k.ok) << k.what;
    EXPECT_EQ(DataWritten().size(), k.ok ? 1u : 0u) << k.what;
    if (!k.ok) {
      // A fresh connection to the same peer and address replaces it.
      ConnPtr fresh = mgr->GetConn(c->GetPeerNodeId().get(), nullptr);
      ASSERT_NE(fresh, nullptr) << k.what;
      EXPECT_NE(fresh, c);
      EXPECT_EQ(fresh->GetAddrStr(), c->GetAddrStr());
    }
  }
  // A session without a sender window: refused, the connection reset.
  ConnPtr c = Conn(Addr(5, 7000));
  SessionPtr s = Ready(c);
  EXPECT_FALSE(mgr->sendPacket(s, 8, 0, 1, body, 0));
  EXPECT_TRUE(c->Removed.load());
}

TEST_F(SendFixture, PayloadsWaitForTheirSessionAndCloseMarkersReplaceIt) {
  ConnPtr c = Conn(Addr(2, 7000));
  udpx::UDPPayload close;
  close.UDPConn = c;
  close.DeliveryType = udpx::MDT_BLOCK_WRITES;
  // A close marker without a ready session changes nothing.
  mgr->sendPayload(close);
  EXPECT_EQ(mgr->getSession(c, udpx::MDT_NORMAL, nullptr, false, false), nullptr);
  EXPECT_TRUE(node.TakeQueued().empty());
  // No session: one is made and offered, and the payload waits in it.
  mgr->sendPayload(Payload(c, 20));
  SessionPtr s = mgr->getSession(c, udpx::MDT_NORMAL, nullptr, false, false);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->InitPayloads.Len(), 1);
  auto q = node.TakeQueued();
  ASSERT_EQ(q.size(), 1u);
  EXPECT_EQ(q[0].Msg->Type, pxenv::CMD_SESSION_OFFER);
  mgr->sendPayload(Payload(c, 21));  // still not ready: waits behind the first, no second offer
  EXPECT_EQ(s->InitPayloads.Len(), 2);
  EXPECT_TRUE(node.TakeQueued().empty());
  EXPECT_TRUE(DataWritten().empty());
  // Ready: the waiting payloads leave first, in order, then the new one.
  s->PeerSessionId = 777;
  s->Ready = true;
  mgr->sendPayload(Payload(c, 22));
  auto seen = DataWritten();
  ASSERT_EQ(seen.size(), 3u);
  for (size_t i = 0; i < 3; i++) {
    EXPECT_EQ(seen[i].msgId, i);
    EXPECT_EQ(seen[i].payload, 20 + i);
  }
  EXPECT_EQ(s->InitPayloads.Len(), 0);
  // A close marker blocks the ready session; the next payload replaces it
  // by a new, offered session and waits there.
  mgr->sendPayload(close);
  EXPECT_TRUE(s->WritesBlocked.load());
  node.TakeQueued();
  net->ClearWritten();
  mgr->sendPayload(Payload(c, 30));
  SessionPtr ns = mgr->getSession(c, udpx::MDT_NORMAL, nullptr, false, false);
  ASSERT_NE(ns, nullptr);
  EXPECT_NE(ns, s);
  EXPECT_EQ(mgr->getConnAndSession(s->SessionId).second, nullptr);
  EXPECT_EQ(mgr->getSenderWindow(s, false), nullptr);
  EXPECT_EQ(ns->InitPayloads.Len(), 1);
  EXPECT_FALSE(ns->Ready.load());
  EXPECT_TRUE(DataWritten().empty());
  q = node.TakeQueued();
  ASSERT_EQ(q.size(), 1u);
  EXPECT_EQ(q[0].Msg->Type, pxenv::CMD_SESSION_OFFER);
  // When it becomes ready the pass sends what waited.
  mgr->ProcessSessionAnswer(c, udpx::SessionMakingData{778, ns->SessionId, std::nullopt});
  EXPECT_TRUE(ns->Ready.load());
  mgr->processConns();
  seen = DataWritten();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].sessionId, 778u);
  EXPECT_EQ(seen[0].payload, 30u);
}

// The pass's rules for one established connection over time. Each case
// starts with a fresh manager and an established connection whose data
// time is its first pass; `steps` are (time after the first pass, what to
// do before the pass, whether the connection is still kept after it).
TEST_F(SendFixture, ProcessingPassTable) {
  struct Step {
    int64_t at;
    std::function<void(SendFixture&, const ConnPtr&)> before;
    bool kept;
    uint32_t status = udpx::CS_ACTIVE;
  };
  auto data = [](SendFixture& f, const ConnPtr& c) { c->SetLastDataRecvTime(f.clock.t.load()); };
  auto none = [](SendFixture&, const ConnPtr&) {};
  auto ordinary = [](SendFixture& f, const ConnPtr& c) { f.Ready(c); };
  auto closeOrdinary = [](SendFixture& f, const ConnPtr& c) {
    SessionPtr s = f.mgr->getSession(c, udpx::MDT_NORMAL, nullptr, false, false);
    s->Closed = true;
    s->ClosedTime = f.clock.t.load();
    c->SetLastDataRecvTime(f.clock.t.load());
  };
  auto dropOrdinary = [](SendFixture& f, const ConnPtr& c) {
    f.mgr->removeSession(f.mgr->getSession(c, udpx::MDT_NORMAL, nullptr, false, false), true);
    c->SetLastDataRecvTime(f.clock.t.load());
  };
  auto noSession = [](SendFixture& f, const ConnPtr& c) { f.mgr->removeSession(c->ManagerSession, true); };
  const int64_t S = SECOND;
  struct Case {
    const char* what;
    std::function<void(SendFixture&, const ConnPtr&)> setup;
    std::vector<Step> steps;
  } cases[] = {
      {"alone: kept 240 s, then disconnected",
       none,
       {{0, none, true}, {240 * S, data, true}, {240 * S + 1, data, false, udpx::CS_DISCONNECTED}}},
      {"a second session in between starts the alone clock again",
       none,
       {{0, none, true},
        {100 * S, [&](SendFixture& f, const ConnPtr& c) { ordinary(f, c); data(f, c); }, true},
        {150 * S, dropOrdinary, true},
        {241 * S, data, true},
        {390 * S, data, true},
        {390 * S + 1, data, false, udpx::CS_DISCONNECTED}}},
      {"idle exactly 240 s is kept, a moment more disconnects",
       ordinary,
       {{0, none, true}, {240 * S, none, true, udpx::CS_DORMANT}, {240 * S + 1, none, false, udpx::CS_DISCONNECTED}}},
      {"idle 15 s stays active, 15.1 s turns dormant, and it stays so",
       ordinary,
       {{0, none, true}, {15 * S, none, true}, {15 * S + S / 10, none, true, udpx::CS_DORMANT},
        {20 * S, none, true, udpx::CS_DORMANT}}},
      {"the only ordinary session closed 5.1 s beside the manager session",
       ordinary,
       {{0, closeOrdinary, true}, {5 * S, data, true}, {5 * S + S / 10, data, false, udpx::CS_DISCONNECTED}}},
      {"no session at all",
       none,
       {{0, noSession, false, udpx::CS_DISCONNECTED}}},
  };
  for (const Case& k : cases) {
    NewMgr();
    ConnPtr c = Established(Addr(2, 7000));
    k.setup(*this, c);
    const types::LocalTime t0 = clock.t.load();
    for (const Step& st : k.steps) {
      clock.t = t0 + st.at;
      st.before(*this, c);
      mgr->processConns();
      EXPECT_EQ(IsEstablished(c), st.kept) << k.what << " at " << st.at;
      EXPECT_EQ(c->Status.load(), st.status) << k.what << " at " << st.at;
      if (!st.kept) {
        EXPECT_TRUE(c->Removed.load()) << k.what;
      }
    }
  }
  // A ticket session closed 5.1 s while the ordinary one is open: only the
  // ticket session goes; the manager session's alone time stays zero.
  NewMgr();
  ConnPtr c = Established(Addr(2, 7000));
  nodeid::TicketID tid{};
  tid[0] = 1;
  SessionPtr ord = Ready(c), tk = Ready(c, udpx::MDT_NORMAL, &tid);
  tk->Closed = true;
  tk->ClosedTime = clock.t.load();
  c->SetLastDataRecvTime(clock.t.load());
  clock.Advance(5 * S + S / 10);
  mgr->processConns();
  EXPECT_TRUE(IsEstablished(c));
  EXPECT_EQ(mgr->getConnAndSession(tk->SessionId).second, nullptr);
  EXPECT_EQ(mgr->getConnAndSession(ord->SessionId).second, ord);
  EXPECT_EQ(c->ManagerSession->AloneTime.load(), 0);
}

TEST_F(SendFixture, PromotionKeepAlivesAndDuplicates) {
  ConnPtr c = Conn(Addr(2, 7000));
  Ready(c, udpx::MDT_TIME_CRITICAL, nullptr, 501);
  SessionPtr s = Ready(c, udpx::MDT_NORMAL, nullptr, 502);
  nodeid::TicketID tid{};
  tid[0] = 2;
  SessionPtr closed = mgr->getSession(c, udpx::MDT_NORMAL, &tid, true, false);
  closed->PeerSessionId = 503;  // ready but closed: not listed
  closed->Ready = true;
  closed->Closed = true;
  closed->ClosedTime = clock.t.load();
  // Not hole-punched: stays in progress, no keep-alive.
  mgr->processConns();
  EXPECT_FALSE(IsEstablished(c));
  EXPECT_TRUE(KeepAlives().empty());
  // Hole-punched: promoted by the next pass, which sends its first
  // keep-alive at once; then one when more than 8 s have passed.
  c->SetHolePunchedAddr(Addr(2, 7000));
  mgr->processConns();
  EXPECT_TRUE(IsEstablished(c));
  EXPECT_TRUE(mgr->ConnsInProgress().empty());
  EXPECT_EQ(KeepAlives(), (std::vector<std::vector<uint32_t>>{{501, 502}}));
  clock.Advance(8 * SECOND);
  mgr->processConns();
  EXPECT_TRUE(KeepAlives().empty());
  clock.Advance(1);
  mgr->processConns();
  EXPECT_EQ(KeepAlives().size(), 1u);
  // A second connection of the same peer (known by its address first, its
  // id learnt later) is hole-punched: the established one takes its
  // address, the duplicate goes without a disconnect event.
  const UDPAddr elsewhere = Addr(6, 7100);
  auto boot = mgr->getCreateConn(true, false, false, nullptr, &elsewhere, std::nullopt, std::nullopt, 0, nullptr);
  ASSERT_TRUE(boot.ok());
  ConnPtr dup = *boot;
  dup->PeerNodeId.store(c->GetPeerNodeId());
  dup->SetHolePunchedAddr(Addr(6, 7100));
  mgr->processConns();
  EXPECT_TRUE(dup->Removed.load());
  EXPECT_TRUE(mgr->ConnsInProgress().empty());
  EXPECT_EQ(mgr->ConnsEstablished(), (std::vector<ConnPtr>{c}));
  EXPECT_EQ(c->GetAddrStr(), Addr(6, 7100).String());
  EXPECT_TRUE(node.disconnects.empty());
}

// A transit forwards ticket frames of one end to the other end: before its
// session to the next hop is ready it offers the session and keeps the
// datagrams in order; once ready it sends them all, rewritten.
TEST_F(SendFixture, TransitKeepsForwardedFramesUntilReadyThenRewritesThem) {
  ConnPtr next = Conn(Addr(3, 7000));
  next->SetEncKey(types::Bytes(32, 0x33));
  nodeid::TicketID tid{};
  tid[0] = 1;
  tid[1] = 0x77;
  // Ticket frames as the sending end wrote them (its own ids and key).
  std::vector<types::Bytes> frames;
  for (uint8_t n = 0; n < 3; n++) {
    types::Bytes f(FRAME_HEADER_SIZE + DATA_HEADER_SIZE + 5 + n);
    f[0] = pxenv::PTYPE_DATA_TRS;
    putU32(&f[1], 0xAAAA0001);
    putU32(&f[5], 0xBBBB0002);
    f[9] = 40 + n;  // ack
    f[10] = n == 2;  // window-full
    f[11] = n;       // frame number
    putU32(&f[12], 0xDEADBEEF);
    putU32(&f[16], 100 + n);
    putU32(&f[24], 1);
    for (size_t i = FRAME_HEADER_SIZE + DATA_HEADER_SIZE; i < f.size(); i++) f[i] = uint8_t(i * 7 + n);
    frames.push_back(AddCRC(f));
  }
  for (auto& d : frames) mgr->saveForwardingPacket(next, tid, d);
  mgr->saveForwardingPacket(next, tid, types::Bytes(19, 0x65));  // too short to rewrite: dropped
  mgr->forwardPackets();
  SessionPtr s = mgr->getSession(next, udpx::MDT_NORMAL, &tid, false, false);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->InitForwardingPackets.Len(), 4);
  EXPECT_TRUE(net->Written().empty());
  auto q = node.TakeQueued();
  ASSERT_EQ(q.size(), 1u);
  EXPECT_EQ(q[0].Msg->Type, pxenv::CMD_SESSION_OFFER);
  // The answer makes the session ready; the next pass forwards in order.
  mgr->ProcessSessionAnswer(next, udpx::SessionMakingData{0x0C0C0C0C, s->SessionId, tid});
  mgr->processConns();
  auto out = net->Written();
  ASSERT_EQ(out.size(), frames.size());
  for (size_t i = 0; i < out.size(); i++) {
    const types::Bytes& d = out[i].data;
    EXPECT_EQ(out[i].to, Addr(3, 7000));
    EXPECT_TRUE(CheckCRC(d));
    ASSERT_EQ(d.size(), frames[i].size());
    const uint8_t* f = d.data() + CRC_SIZE;
    EXPECT_EQ(getU32(f + 1), next->ConnId);
    EXPECT_EQ(getU32(f + 5), 0x0C0C0C0Cu);
    EXPECT_EQ(getU32(f + 12), frameHash(next->FrameKey().get(), types::ByteView(f, FRAME_HEADER_SIZE)));
    EXPECT_NE(getU32(f + 12), 0u);
    // Type, ack, window-full, frame number, data header and payload unchanged.
    EXPECT_EQ(f[0], frames[i][4]);
    EXPECT_TRUE(std::equal(f + 9, f + 12, frames[i].begin() + 13));
    EXPECT_TRUE(std::equal(f + 16, d.data() + d.size(), frames[i].begin() + 20));
  }
  // Ready now: a further frame leaves at once.
  net->ClearWritten();
  mgr->saveForwardingPacket(next, tid, frames[0]);
  mgr->forwardPackets();
  EXPECT_EQ(net->Written().size(), 1u);
  // A session whose peer id is unknown forwards nothing.
  net->ClearWritten();
  s->PeerSessionId = 0;
  mgr->sendForwardingPacket(Addr(3, 7000), s, frames[1]);
  EXPECT_TRUE(net->Written().empty());
}

}  // namespace
}  // namespace qc::network::peerxnet::pxnet
