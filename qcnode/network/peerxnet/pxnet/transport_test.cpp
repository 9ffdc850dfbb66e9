// Two managers end to end: hole punching, then messages over lossy paths.
#include <gtest/gtest.h>

#include <condition_variable>
#include <map>
#include <thread>

#include "network/peerxnet/pxnet/pxnet_test.h"

namespace qc::network::peerxnet::pxnet {
namespace {

using namespace testing;

// A node as the transport sees it: its manager and the handlers of the
// session-control messages; every other message is recorded.
struct Peer {
  FakeNode node;
  std::unique_ptr<SessionMgr> mgr;
  std::mutex mu;
  std::condition_variable cv;
  std::map<int32_t, types::Bytes> got;  // by CBIndex
  int duplicates = 0;

  void Bind(std::unique_ptr<SessionMgr> m) {
    mgr = std::move(m);
    mgr->SetCNode(&node);
    mgr->MessageWorkers = 3;
    node.onSignal = [this] { mgr->signalSender(); };
    mgr->ReceivedCallback = [this](const ConnPtr& c, const msgx::Msg& m) { Handle(c, m); };
  }
  void Handle(const ConnPtr& c, const msgx::Msg& m) {
    if (m.Type == pxenv::CMD_SESSION_OFFER || m.Type == pxenv::CMD_SESSION_ANSWER) {
      udpx::SessionMakingData d;
      if (msgx::DecodeContent(m.Content, d)) return;
      if (m.Type == pxenv::CMD_SESSION_OFFER) mgr->ProcessSessionOffer(c, d);
      else mgr->ProcessSessionAnswer(c, d);
      return;
    }
    if (m.Type == pxenv::CMD_KEEPALIVE_NEW) {
      udpx::AliveSessions a;
      if (!msgx::DecodeContent(m.Content, a)) mgr->ProcessAliveSessions(c, a.Data);
      return;
    }
    if (m.Type != pxenv::CMD_PING) return;
    auto peer = c->GetPeerNodeId();
    if (!peer || m.SenderID != peer->AsBinStr()) return;  // as the node's entry refuses it
    types::Bytes body;
    auto r = m.Content.NewReader();
    while (r.Len() > 0) {
      auto part = r.Next(1 << 20);
      body.insert(body.end(), part.begin(), part.end());
    }
    std::lock_guard<std::mutex> g(mu);
    if (!got.emplace(m.CBIndex, std::move(body)).second) duplicates++;
    cv.notify_all();
  }
  bool WaitFor(size_t n, std::chrono::seconds limit) {
    std::unique_lock<std::mutex> g(mu);
    return cv.wait_for(g, limit, [&] { return got.size() >= n; });
  }
};

types::Bytes Pattern(size_t n, uint32_t seed) {
  types::Bytes b(n);
  for (size_t i = 0; i < n; i++) b[i] = uint8_t((i * 131 + seed * 7) >> 3);
  return b;
}

// Hole punching from a to b, then one 1 MB message and 1000 small ones.
// `after` runs once everything arrived, before the managers stop.
void RunExchange(Peer& a, Peer& b, const UDPAddr& addrB, std::function<void(const ConnPtr&)> after = nullptr) {
  a.mgr->Start();
  b.mgr->Start();
  std::mutex mu;
  std::condition_variable cv;
  bool connected = false;
  auto r = a.mgr->GetCreateConn(false, false, &b.node.id, &addrB, std::nullopt, std::nullopt, 0,
                                [&](const ConnPtr&, bool ok) {
                                  std::lock_guard<std::mutex> g(mu);
                                  connected = ok;
                                  cv.notify_all();
                                });
  ASSERT_TRUE(r.ok());
  ConnPtr conn = *r;
  {
    std::unique_lock<std::mutex> g(mu);
    ASSERT_TRUE(cv.wait_for(g, std::chrono::seconds(30), [&] { return connected; }));
  }
  const types::Bytes big = Pattern(1 << 20, 1);
  msgx::Msg m;
  m.Type = pxenv::CMD_PING;
  m.SenderID = a.node.id.AsBinStr();
  m.CBIndex = 0;
  m.Content = netsub::datatrain::DataSlice::FromBytes(big);
  ASSERT_FALSE(conn->Send(m));
  for (int i = 1; i <= 1000; i++) {
    m.CBIndex = i;
    m.Content = netsub::datatrain::DataSlice::FromBytes(Pattern(100, uint32_t(i)));
    ASSERT_FALSE(conn->Send(m));
  }
  if (!b.WaitFor(1001, std::chrono::seconds(60))) {
    ConnPtr ba = b.mgr->GetConn(&a.node.id, nullptr);
    for (auto* c : {conn.get(), ba.get()}) {
      if (!c) {
        ADD_FAILURE() << "no connection";
        continue;
      }
      std::shared_lock<std::shared_mutex> g(c->SessionsMtx);
      for (auto& s : c->Sessions) {
        auto w = (c == conn.get() ? a.mgr : b.mgr)->getSenderWindow(s, false);
        auto rw = (c == conn.get() ? a.mgr : b.mgr)->getReceiverWindow(s);
        ADD_FAILURE() << (c == conn.get() ? "A" : "B") << " session " << s->SessionId << " dt " << int(s->DeliveryType)
                      << " ready " << s->Ready << " closed " << s->Closed << " peer " << s->PeerSessionId
                      << " removed " << c->Removed << " sw " << (w ? int(w->pos) : -1) << "/" << (w ? int(w->size) : -1)
                      << "/" << (w ? int(w->desiredSize) : -1) << "/" << (w ? w->unprocessedFrames.size() : 0)
                      << " rw " << (rw ? int(rw->pos) : -1) << "/" << (rw ? int(rw->size) : -1)
                      << " init " << s->InitPayloads.Len();
      }
    }
    ADD_FAILURE() << "got " << b.got.size();
    a.mgr->Stop();
    b.mgr->Stop();
    return;
  }
  if (after) after(conn);
  a.mgr->Stop();
  b.mgr->Stop();
  std::lock_guard<std::mutex> g(b.mu);
  EXPECT_EQ(b.duplicates, 0);
  ASSERT_GE(b.got.size(), 1001u);
  EXPECT_EQ(b.got[0], big);
  for (int i = 1; i <= 1000; i++) EXPECT_EQ(b.got[i], Pattern(100, uint32_t(i))) << i;
}

// Held-back copies of acknowledgements arrive after the sender went round
// the frame ring, so this also covers the resend of frames such an
// acknowledgement took off the window.
TEST(Transport, LossyFakeNetworkDeliversEachMessageOnce) {
  EnvGuard env;
  auto net = FakeNet::Make(37, FaultPlan{0.05, 0.05, 0.05, std::chrono::milliseconds(20), 0.0});
  Peer a, b;
  const UDPAddr addrA = Addr(1, 9000), addrB = Addr(2, 9000);
  a.Bind(SessionMgr::WithSocket(std::move(net->Open(addrA)).value()));
  b.Bind(SessionMgr::WithSocket(std::move(net->Open(addrB)).value()));
  RunExchange(a, b, addrB);
}

TEST(Transport, ReplaysSpoofsAndForeignSendersChangeNothing) {
  EnvGuard env;
  auto net = FakeNet::Make(38);
  Peer a, b;
  const UDPAddr addrA = Addr(1, 9100), addrB = Addr(2, 9100), attacker = Addr(99, 9999);
  a.Bind(SessionMgr::WithSocket(std::move(net->Open(addrA)).value()));
  b.Bind(SessionMgr::WithSocket(std::move(net->Open(addrB)).value()));
  RunExchange(a, b, addrB, [&](const ConnPtr& ab) {
    // Every data datagram a sent so far, replayed from a's address and
    // from an attacker's, arrives again: nothing is taken twice.
    size_t replayed = 0;
    for (auto& s : net->Written()) {
      if (s.from == addrA && s.data.size() > CRC_SIZE + FRAME_HEADER_SIZE && s.data[4] == pxenv::PTYPE_DATA) {
        net->Inject(addrA, addrB, s.data);
        net->Inject(attacker, addrB, s.data);
        replayed++;
      }
    }
    EXPECT_GT(replayed, 1000u);
    // A spoofed ban notice naming a's address bans nobody.
    net->Inject(addrA, addrB, types::Bytes{0, 0, 0, 0x65});
    // A message whose sender id is not a's reaches the node's entry, which refuses it.
    msgx::Msg m;
    m.Type = pxenv::CMD_PING;
    m.CBIndex = 5000;
    m.SenderID = std::string(32, '\x07');
    ASSERT_FALSE(ab->Send(m));
    // A last genuine message shows that the path still works.
    m.CBIndex = 5001;
    m.SenderID = a.node.id.AsBinStr();
    ASSERT_FALSE(ab->Send(m));
    ASSERT_TRUE(b.WaitFor(1002, std::chrono::seconds(30)));
    EXPECT_FALSE(b.mgr->IsBanned(addrA));
    ConnPtr ba = b.mgr->GetConn(&a.node.id, nullptr);
    ASSERT_NE(ba, nullptr);
    EXPECT_EQ(ba->GetAddrStr(), addrA.String());  // never moved to the attacker
  });
  std::lock_guard<std::mutex> g(b.mu);
  EXPECT_EQ(b.got.count(5000), 0u);
  EXPECT_EQ(b.got.count(5001), 1u);
  EXPECT_EQ(b.duplicates, 0);
}

TEST(Transport, LoopbackSockets) {
  EnvGuard env;
  Peer a, b;
  auto ma = SessionMgr::newSessionMgr("udp", 0, "127.0.0.1");
  auto mb = SessionMgr::newSessionMgr("udp", 0, "127.0.0.1");
  ASSERT_TRUE(ma.ok() && mb.ok());
  const UDPAddr addrB = (*mb)->GetAddr();
  a.Bind(std::move(ma).value());
  b.Bind(std::move(mb).value());
  RunExchange(a, b, UDPAddr{types::Bytes{127, 0, 0, 1}, addrB.Port});
}

}  // namespace
}  // namespace qc::network::peerxnet::pxnet
