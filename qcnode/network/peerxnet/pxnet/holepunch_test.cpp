#include <gtest/gtest.h>

#include <thread>

#include "network/peerxnet/pxnet/pxnet_test.h"

namespace qc::network::peerxnet::pxnet {
namespace {

using namespace testing;

bool sameKey(const krypto::Cipher& x, const krypto::Cipher& y) {
  return x && y && x->KeySize() == y->KeySize() && std::equal(x->key(), x->key() + x->KeySize(), y->key());
}

// Two managers whose datagrams are handed over by the test itself.
struct PunchFixture : ::testing::Test {
  EnvGuard env;
  std::shared_ptr<FakeNet> net = FakeNet::Make(6);
  FakeNode nodeA, nodeB;
  TestClock clock;
  std::unique_ptr<SessionMgr> a, b;
  UDPAddr addrA = Addr(1, 7000), addrB = Addr(2, 7000);
  size_t delivered = 0;
  std::function<bool(const FakeNet::Sent&)> keep;  // drops what it refuses
  void SetUp() override {
    a = SessionMgr::WithSocket(std::move(net->Open(addrA)).value());
    b = SessionMgr::WithSocket(std::move(net->Open(addrB)).value());
    for (auto* m : {a.get(), b.get()}) m->Now = [this] { return clock.t.load(); };
    a->SetCNode(&nodeA);
    b->SetCNode(&nodeB);
  }
  void Pump() {
    auto all = net->Written();
    for (; delivered < all.size(); delivered++) {
      const auto& s = all[delivered];
      if (keep && !keep(s)) continue;
      SessionMgr* to = s.to == addrA ? a.get() : s.to == addrB ? b.get() : nullptr;
      if (to) to->processDatagram(s.data, s.from);
    }
  }
  void Pass(int64_t advance = 10 * MSEC) {
    clock.Advance(advance);
    a->processHolePunchers(clock.t);
    b->processHolePunchers(clock.t);
    Pump();
  }
};

TEST_F(PunchFixture, InitiatorAndResponderAgreeOnKeys) {
  std::vector<bool> calls;
  auto r = a->GetCreateConn(false, false, &nodeB.id, &addrB, std::nullopt, std::nullopt, 0,
                            [&](const ConnPtr&, bool ok) { calls.push_back(ok); });
  ASSERT_TRUE(r.ok());
  ConnPtr ab = *r;
  for (int i = 0; i < 5 && ab->Status.load() != udpx::CS_ACTIVE; i++) Pass();
  ASSERT_EQ(ab->Status.load(), udpx::CS_ACTIVE);
  ConnPtr ba = b->GetConn(&nodeA.id, nullptr);
  ASSERT_NE(ba, nullptr);
  EXPECT_TRUE(sameKey(ab->EncKey(), ba->EncKey()));
  EXPECT_TRUE(sameKey(ab->FrameKey(), ba->FrameKey()));
  EXPECT_EQ(ab->PeerConnId.load(), ba->ConnId);
  EXPECT_EQ(ba->PeerConnId.load(), ab->ConnId);
  EXPECT_EQ(ab->ManagerSession->PeerSessionId.load(), ba->ManagerSession->SessionId);
  EXPECT_EQ(ba->ManagerSession->PeerSessionId.load(), ab->ManagerSession->SessionId);
  EXPECT_TRUE(ab->ManagerSession->Ready.load());
  EXPECT_TRUE(ab->IsHolePunched.load());
  EXPECT_EQ(ab->GetAddrStr(), addrB.String());
  Pass();
  EXPECT_EQ(calls, (std::vector<bool>{true}));
  EXPECT_TRUE(ab->HolePunchers.empty());
  // Offers and answers repeated later change nothing.
  auto key = ab->EncKey();
  for (int i = 0; i < 3; i++) Pass(1100 * MSEC);
  EXPECT_EQ(ab->EncKey(), key);
  EXPECT_EQ(calls.size(), 1u);
}

TEST_F(PunchFixture, PacketChecks) {
  auto r = a->GetCreateConn(false, false, &nodeB.id, &addrB, std::nullopt, std::nullopt, 0, nullptr);
  ASSERT_TRUE(r.ok());
  ConnPtr ab = *r;
  ab->ManagerSession->PeerSessionId = 0;
  auto offer = a->holePunchPacket(ab, udpx::HP_OFFER_NODEID);
  ASSERT_TRUE(offer.has_value());
  EXPECT_EQ(offer->size(), 284u);
  struct Case {
    const char* name;
    std::function<void(types::Bytes&)> change;
    bool accepted;
  } cases[] = {
      {"as sent", [](types::Bytes&) {}, true},
      {"bytes after the signature", [](types::Bytes& d) { d.push_back(7); }, true},
      {"another receiver id", [](types::Bytes& d) { d[13] ^= 1; }, false},
      {"session id 0", [](types::Bytes& d) { std::fill(d.begin() + 45, d.begin() + 49, 0); }, false},
      {"changed public key", [](types::Bytes& d) { d[52] ^= 1; }, false},
      {"changed key message", [](types::Bytes& d) { d[100] ^= 1; }, false},
      {"cut signature", [](types::Bytes& d) { d.resize(d.size() - 10); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto fresh = SessionMgr::WithSocket(std::move(net->Open(Addr(3, 7000))).value());
    fresh->SetCNode(&nodeB);
    types::Bytes d = *offer;
    c.change(d);
    AddCRCInPlace(d);
    fresh->processDatagram(d, addrA);
    EXPECT_EQ(fresh->GetConn(&nodeA.id, nullptr) != nullptr, c.accepted);
  }
  // A drum packet from a node without a connection is ignored.
  auto drum = a->holePunchPacket(ab, udpx::HP_DRUM);
  auto fresh = SessionMgr::WithSocket(std::move(net->Open(Addr(4, 7000))).value());
  fresh->SetCNode(&nodeB);
  fresh->processDatagram(*drum, addrA);
  EXPECT_EQ(fresh->GetConn(&nodeA.id, nullptr), nullptr);
  EXPECT_EQ(fresh->HolePuncherCount(), 0u);
}

TEST_F(PunchFixture, ThreeCandidatesFailOnceAfterFifteenSeconds) {
  keep = [](const FakeNet::Sent&) { return false; };  // nothing gets through
  std::vector<bool> calls;
  SessionMgr::IntAddr local;
  local.IPs = {"10.0.0.2", "10.0.0.3"};
  local.Port = 7000;
  auto r = a->GetCreateConn(false, false, &nodeB.id, &addrB, local, std::nullopt, 0,
                            [&](const ConnPtr&, bool ok) { calls.push_back(ok); });
  ASSERT_TRUE(r.ok());
  ConnPtr ab = *r;
  EXPECT_EQ(a->HolePuncherCount(), 3u);
  Pass(0);
  EXPECT_EQ(net->Written().size(), 1u);  // the loopback candidate at once, the private ones later
  Pass(14'000 * MSEC);
  EXPECT_TRUE(calls.empty());
  Pass(1'001 * MSEC);
  EXPECT_EQ(calls, (std::vector<bool>{false}));
  EXPECT_TRUE(ab->Removed.load());
  EXPECT_EQ(a->HolePuncherCount(), 0u);
  EXPECT_EQ(a->GetConn(&nodeB.id, nullptr), nullptr);
}

// A payload or a forwarded packet waiting in a session of a connection whose
// hole punching fails does not keep the removed connection alive (were it to
// hold the connection, the connection would hold its sessions): the
// connection goes with its removal, before any later pass.
TEST_F(PunchFixture, FailedConnectionIsNotKeptByItsWaitingPayload) {
  keep = [](const FakeNet::Sent&) { return false; };
  auto r = a->GetCreateConn(false, false, &nodeB.id, &addrB, std::nullopt, std::nullopt, 0, nullptr);
  ASSERT_TRUE(r.ok());
  std::weak_ptr<udpx::UDPConn> weak = *r;
  msgx::PreEncryptMsg m;
  m.Type = pxenv::CMD_PING;
  m.Content = netsub::datatrain::DataSlice::FromBytes(types::Bytes(8, 0x5A));
  udpx::UDPPayload p;
  p.Msg = std::move(m);
  p.UDPConn = *r;
  a->sendPayload(std::move(p));
  nodeid::TicketID tid{};
  tid[0] = 1;
  a->saveForwardingPacket(*r, tid, types::Bytes(40, 0x6B));
  a->forwardPackets();
  ASSERT_NE(a->getSession(*r, udpx::MDT_NORMAL, nullptr, false, false), nullptr);
  ASSERT_NE(a->getSession(*r, udpx::MDT_NORMAL, &tid, false, false), nullptr);
  EXPECT_EQ(a->getSession(*r, udpx::MDT_NORMAL, nullptr, false, false)->InitPayloads.Len(), 1);
  EXPECT_EQ(a->getSession(*r, udpx::MDT_NORMAL, &tid, false, false)->InitForwardingPackets.Len(), 1);
  r = Error::Text("dropped");
  (void)nodeA.TakeQueued();  // the session offers the payload and the packet asked for
  Pass(16'000 * MSEC);
  ASSERT_EQ(a->GetConn(&nodeB.id, nullptr), nullptr);
  EXPECT_TRUE(weak.expired()) << "what waits in the removed connection's sessions kept it alive";
  a->processConns();
  EXPECT_TRUE(weak.expired());
}

TEST_F(PunchFixture, ReplayedResetAnswerFromElsewhereMovesNothing) {
  auto r = a->GetCreateConn(false, false, &nodeB.id, &addrB, std::nullopt, std::nullopt, 0, nullptr);
  ConnPtr ab = *r;
  for (int i = 0; i < 5 && ab->Status.load() != udpx::CS_ACTIVE; i++) Pass();
  ConnPtr ba = b->GetConn(&nodeA.id, nullptr);
  ASSERT_NE(ba, nullptr);
  ba->Status = udpx::CS_ACTIVE;
  auto answer = b->holePunchPacket(ba, udpx::HP_ANSWER_RESET_ADDR);
  ASSERT_TRUE(answer.has_value());
  const UDPAddr elsewhere = Addr(66, 6666);
  a->processDatagram(*answer, elsewhere);
  EXPECT_EQ(ab->GetAddrStr(), addrB.String());
  // A request from a new address is answered there but moves nothing yet.
  auto request = a->holePunchPacket(ab, udpx::HP_OFFER_RESET_ADDR);
  b->processDatagram(*request, elsewhere);
  EXPECT_EQ(ba->GetAddrStr(), addrA.String());
  auto hp = b->getHolePuncher(ba, elsewhere, false, false, false, false);
  ASSERT_NE(hp, nullptr);
  EXPECT_EQ(hp->Phase, udpx::HP_ANSWER_RESET_ADDR);
}


// A manager whose datagrams to its own address come back to it, as for a
// node that boots from itself (the genesis node of a developer network).
struct SelfPunchFixture : ::testing::Test {
  EnvGuard env;
  std::shared_ptr<FakeNet> net = FakeNet::Make(6);
  FakeNode node;
  TestClock clock;
  UDPAddr self = Addr(1, 7000);
  std::unique_ptr<SessionMgr> m = TestMgr(*net, self, node, clock);
  size_t delivered = 0;
  void Pump() {
    auto all = net->Written();
    for (; delivered < all.size(); delivered++)
      if (all[delivered].to == self) m->processDatagram(all[delivered].data, all[delivered].from);
  }
  void Pass(int64_t advance) {
    clock.Advance(advance);
    m->processHolePunchers(clock.t);
    Pump();
  }
  // A boot contact with the own address, by the address alone or under the
  // id learnt from an earlier one, as the boot task makes it: the
  // connection and what its callback was told within 20 s.
  std::pair<ConnPtr, std::vector<bool>> Boot(bool byId) {
    auto calls = std::make_shared<std::vector<bool>>();
    auto r = m->getCreateConn(true, true, false, byId ? &node.id : nullptr, &self, std::nullopt, std::nullopt, 0,
                              [calls](const ConnPtr&, bool ok) { calls->push_back(ok); });
    EXPECT_TRUE(r.ok());
    for (int i = 0; i < 40 && calls->empty(); i++) Pass(500 * MSEC);
    return {r.ok() ? *r : nullptr, *calls};
  }
};

// A node's contact with itself makes one connection to itself (its own id,
// its own address, both ends' ids its own), and every later contact, made
// by the address or by the id, while the first one is established, gone
// dormant or only half made (its offer taken, its answer not yet), is
// answered with that same connection at once.
TEST_F(SelfPunchFixture, ARepeatedContactWithItselfTakesTheConnectionItHas) {
  struct Case {
    const char* name;
    std::function<ConnPtr()> first;  // the first contact, in the state the later one finds it
    bool byId;
  };
  auto established = [this] {
    auto [c, calls] = Boot(false);
    EXPECT_EQ(calls, (std::vector<bool>{true}));
    m->processConns();  // hole-punched: moved among the established ones
    return c;
  };
  const Case cases[] = {
      {"established, by address", established, false},
      {"established, by id", established, true},
      {"dormant, by address",
       [&] {
         ConnPtr c = established();
         c->Status = udpx::CS_DORMANT;
         return c;
       },
       false},
      {"half made, by address",
       [this] {
         auto r = m->getCreateConn(true, true, false, nullptr, &self, std::nullopt, std::nullopt, 0, nullptr);
         clock.Advance(10 * MSEC);
         m->processHolePunchers(clock.t);  // the offer
         auto all = net->Written();
         EXPECT_EQ(all.size(), delivered + 1);
         m->processDatagram(all[delivered].data, all[delivered].from);  // taken: the answer is written
         delivered = all.size();
         EXPECT_NE((*r)->GetPeerNodeId(), nullptr);
         EXPECT_NE((*r)->Status.load(), udpx::CS_ACTIVE);
         return *r;
       },
       false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    self = Addr(1, 7001 + int(&k - cases));  // a fresh manager at an address of its own
    m = TestMgr(*net, self, node, clock);
    delivered = net->Written().size();
    ConnPtr first = k.first();
    ASSERT_NE(first, nullptr);
    auto [again, calls] = Boot(k.byId);
    EXPECT_EQ(again, first);
    EXPECT_EQ(calls, (std::vector<bool>{true}));
    EXPECT_EQ(first->Status.load(), udpx::CS_ACTIVE);
    EXPECT_EQ(first->GetAddrStr(), self.String());
    ASSERT_NE(first->GetPeerNodeId(), nullptr);
    EXPECT_EQ(*first->GetPeerNodeId(), node.id);
    EXPECT_EQ(first->PeerConnId.load(), first->ConnId);
    EXPECT_EQ(first->ManagerSession->PeerSessionId.load(), first->ManagerSession->SessionId);
    m->processConns();
    EXPECT_EQ(m->GetConn(&node.id, nullptr), first);
    EXPECT_EQ(m->GetConn(nullptr, &self), first);
  }
}

}  // namespace
}  // namespace qc::network::peerxnet::pxnet
