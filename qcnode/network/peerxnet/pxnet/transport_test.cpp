// Two managers end to end: hole punching, then messages over lossy paths.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <map>
#include <random>
#include <thread>

#include "network/netsub/prober/utils/logcapture_test.h"
#include "network/peerxnet/pxnet/pxnet_test.h"
#include "util/testsupport/testsupport.h"
#include "util/warntext/warntext.h"

namespace qc::network::peerxnet::pxnet {
namespace {

using qc::util::testsupport::kUnderAddressSanitizer;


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
    if (HandleSessionControl(*mgr, c, m)) return;
    if (m.Type == pxenv::CMD_FT_BLOCK) {  // a fast-track block: its sender id is the ticket's
      std::lock_guard<std::mutex> g(mu);
      if (!tickets.emplace(m.CBIndex, Flat(m)).second) duplicates++;
      cv.notify_all();
      return;
    }
    if (m.Type != pxenv::CMD_PING) return;
    auto peer = c->GetPeerNodeId();
    if (!peer || m.SenderID != peer->AsBinStr()) return;  // as the node's entry refuses it
    std::lock_guard<std::mutex> g(mu);
    if (!got.emplace(m.CBIndex, Flat(m)).second) duplicates++;
    cv.notify_all();
  }
  static types::Bytes Flat(const msgx::Msg& m) {
    types::Bytes body;
    auto r = m.Content.NewReader();
    while (r.Len() > 0) {
      auto part = r.Next(1 << 20);
      body.insert(body.end(), part.begin(), part.end());
    }
    return body;
  }
  bool WaitFor(size_t n, std::chrono::seconds limit) {
    std::unique_lock<std::mutex> g(mu);
    return cv.wait_for(g, limit, [&] { return got.size() >= n; });
  }
  bool WaitForTickets(size_t n, std::chrono::seconds limit) {
    std::unique_lock<std::mutex> g(mu);
    return cv.wait_for(g, limit, [&] { return tickets.size() >= n; });
  }
  std::map<int32_t, types::Bytes> tickets;  // fast-track blocks by CBIndex
};

types::Bytes Pattern(size_t n, uint32_t seed) {
  types::Bytes b(n);
  for (size_t i = 0; i < n; i++) b[i] = uint8_t((i * 131 + seed * 7) >> 3);
  return b;
}

// Hole punching from a to b (both running); a's connection, or none.
ConnPtr Connect(Peer& a, Peer& b, const UDPAddr& addrB) { return ConnectManagers(*a.mgr, b.node.id, addrB); }

// Hole punching from a to b, then one 1 MB message and 1000 small ones.
// `after` runs once everything arrived, before the managers stop.
void RunExchange(Peer& a, Peer& b, const UDPAddr& addrB, std::function<void(const ConnPtr&)> after = nullptr) {
  a.mgr->Start();
  b.mgr->Start();
  ConnPtr conn = Connect(a, b, addrB);
  ASSERT_NE(conn, nullptr);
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

// A copy of a frame that the receiver holds (the message's first packet is
// still missing), with its message id changed: the frame hash still fits,
// since it covers the frame header only. The receiver drops and counts the
// copy, from the sender's address or an attacker's, keeps its connection,
// and the message arrives once its first packet gets through.
TEST(Transport, MutatedFrameIsDroppedAndTheConnectionKeepsWorking) {
  EnvGuard env;
  auto net = FakeNet::Make(43);
  Peer a, b;
  const UDPAddr addrA = Addr(1, 9400), addrB = Addr(2, 9400), attacker = Addr(99, 9400);
  a.Bind(SessionMgr::WithSocket(std::move(net->Open(addrA)).value()));
  b.Bind(SessionMgr::WithSocket(std::move(net->Open(addrB)).value()));
  a.mgr->Start();
  b.mgr->Start();
  ConnPtr ab = Connect(a, b, addrB);
  ASSERT_NE(ab, nullptr);
  auto ping = [&](int32_t i, types::Bytes body) {
    msgx::Msg m;
    m.Type = pxenv::CMD_PING;
    m.SenderID = a.node.id.AsBinStr();
    m.CBIndex = i;
    m.Content = netsub::datatrain::DataSlice::FromBytes(std::move(body));
    return ab->Send(m);
  };
  ASSERT_FALSE(ping(1, Pattern(10, 1)));
  ASSERT_TRUE(b.WaitFor(1, std::chrono::seconds(30)));
  ConnPtr ba = b.mgr->GetConn(&a.node.id, nullptr);
  ASSERT_NE(ba, nullptr);
  SessionPtr bs = b.mgr->getSession(ba, udpx::MDT_NORMAL, nullptr, false, false);
  ASSERT_NE(bs, nullptr);
  // The next message of three packets: its first packet is held back.
  std::atomic<bool> hold{true};
  std::mutex mu;
  std::vector<types::Bytes> later;  // its other packets as sent
  net->SetFilter([&](const FakeNet::Sent& s) {
    if (s.from != addrA || s.data.size() < CRC_SIZE + FRAME_HEADER_SIZE + DATA_HEADER_SIZE ||
        s.data[CRC_SIZE] != pxenv::PTYPE_DATA)
      return true;
    const uint8_t* f = s.data.data() + CRC_SIZE;
    if (getU32(f + 24) != 3) return true;
    if (getU32(f + 20) == 0) return !hold.load();
    std::lock_guard<std::mutex> g(mu);
    later.push_back(s.data);
    return true;
  });
  std::mt19937 rnd(43);
  types::Bytes body(3000);
  for (auto& x : body) x = uint8_t(rnd());
  ASSERT_FALSE(ping(2, body));
  auto held = [&] {
    auto w = b.mgr->getReceiverWindow(bs);
    if (!w) return 0;
    std::lock_guard<std::mutex> g(w->mutex);
    int n = 0;
    for (auto& fr : w->frames) n += fr != nullptr;
    return n;
  };
  for (int i = 0; i < 1000 && held() < 2; i++) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(held(), 2);
  types::Bytes forged;
  {
    std::lock_guard<std::mutex> g(mu);
    ASSERT_FALSE(later.empty());
    forged = later.front();
  }
  putU32(&forged[CRC_SIZE + FRAME_HEADER_SIZE], getU32(&forged[CRC_SIZE + FRAME_HEADER_SIZE]) + 1);
  AddCRCInPlace(forged);
  net->Inject(addrA, addrB, forged);
  net->Inject(attacker, addrB, forged);
  for (int i = 0; i < 1000 && b.mgr->DisagreeingFrames() < 2; i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(b.mgr->DisagreeingFrames(), 2u);
  hold = false;  // the first packet's next resend gets through
  EXPECT_TRUE(b.WaitFor(2, std::chrono::seconds(30)));
  ASSERT_FALSE(ping(3, Pattern(10, 3)));
  EXPECT_TRUE(b.WaitFor(3, std::chrono::seconds(30)));
  EXPECT_EQ(b.mgr->GetConn(&a.node.id, nullptr), ba);
  EXPECT_FALSE(ba->Removed.load());
  EXPECT_EQ(ba->GetAddrStr(), addrA.String());
  EXPECT_EQ(b.mgr->DisagreeingFrames(), 2u);
  a.mgr->Stop();
  b.mgr->Stop();
  std::lock_guard<std::mutex> g(b.mu);
  EXPECT_EQ(b.got[2], body);
  EXPECT_EQ(b.duplicates, 0);
}

// Three nodes: a guest and a host of a fast-track ticket, each connected to
// the transit between them. The transit forwards the ticket's frames both
// ways, rewritten for the next hop, and neither takes nor acknowledges them;
// the ends' windows acknowledge each other, also across a lossy path.
TEST(Transport, TransitForwardsFastTrackFrames) {
  EnvGuard env;
  auto net = FakeNet::Make(39);
  Peer g, t, h;
  const UDPAddr addrG = Addr(1, 9200), addrT = Addr(2, 9200), addrH = Addr(3, 9200);
  g.Bind(SessionMgr::WithSocket(std::move(net->Open(addrG)).value()));
  t.Bind(SessionMgr::WithSocket(std::move(net->Open(addrT)).value()));
  h.Bind(SessionMgr::WithSocket(std::move(net->Open(addrH)).value()));
  for (Peer* p : {&g, &t, &h}) p->mgr->Start();
  ConnPtr gt = Connect(g, t, addrT), th = Connect(t, h, addrH);
  ASSERT_NE(gt, nullptr);
  ASSERT_NE(th, nullptr);
  ConnPtr tg = t.mgr->GetConn(&g.node.id, nullptr), ht = h.mgr->GetConn(&t.node.id, nullptr);
  ASSERT_NE(tg, nullptr);
  ASSERT_NE(ht, nullptr);
  nodeid::TicketID tid{};
  tid[0] = 0x01;  // a fast-track ticket
  tid[1] = 0x39;
  g.node.tracks.SetAirport(tid, MakeAirport(nullptr, gt, nullptr));
  AirportTrack atTransit = MakeAirport(nullptr, nullptr, th);
  atTransit.GuestID = g.node.id;
  t.node.tracks.SetAirport(tid, atTransit);
  h.node.tracks.SetAirport(tid, MakeAirport(nullptr, ht, nullptr));
  net->ClearWritten();
  auto block = [&](int32_t i, size_t n) {
    msgx::Msg m;
    m.Type = pxenv::CMD_FT_BLOCK;
    m.SenderID = std::string(reinterpret_cast<const char*>(tid.data()), tid.size());
    m.CBIndex = i;
    m.Content = netsub::datatrain::DataSlice::FromBytes(Pattern(n, uint32_t(i)));
    return m;
  };
  auto sizeOf = [](int32_t i) { return i % 50 == 0 ? size_t(20000) : size_t(100 + i); };
  // Guest to host, then host to guest.
  for (int32_t i = 1; i <= 200; i++) ASSERT_FALSE(gt->Send(block(i, sizeOf(i))));
  ASSERT_TRUE(h.WaitForTickets(200, std::chrono::seconds(30)));
  for (int32_t i = 1; i <= 50; i++) ASSERT_FALSE(ht->Send(block(1000 + i, 64)));
  ASSERT_TRUE(g.WaitForTickets(50, std::chrono::seconds(30)));
  // The transit recorded the guest's connection on the airport.
  auto ap = t.node.tracks.GetAirport(tid);
  ASSERT_TRUE(ap.has_value());
  EXPECT_EQ(ap->Guest, tg);
  SessionPtr toHost = t.mgr->getSession(th, udpx::MDT_NORMAL, &tid, false, false);
  SessionPtr toGuest = t.mgr->getSession(tg, udpx::MDT_NORMAL, &tid, false, false);
  ASSERT_NE(toHost, nullptr);
  ASSERT_NE(toGuest, nullptr);
  // The ticket frames per hop; every one the transit writes is rewritten for
  // the next hop: the transit's connection id and the next hop's session
  // id, a hash with the next hop's frame key.
  using Hops = std::map<std::pair<std::string, std::string>, size_t>;
  auto count = [&](const std::vector<FakeNet::Sent>& written, bool check) {
    Hops hops;
    for (auto& w : written) {
      if (w.data.size() < CRC_SIZE + FRAME_HEADER_SIZE) continue;
      const uint8_t type = w.data[4];
      if (type != pxenv::PTYPE_DATA_TRS && type != pxenv::PTYPE_ACK_TRS && type != pxenv::PTYPE_NAK_TRS) continue;
      hops[{w.from.String(), w.to.String()}]++;
      if (!check || w.from != addrT) continue;
      const ConnPtr& next = w.to == addrH ? th : tg;
      const SessionPtr& s = w.to == addrH ? toHost : toGuest;
      const uint8_t* f = w.data.data() + CRC_SIZE;
      EXPECT_TRUE(CheckCRC(w.data));
      EXPECT_EQ(getU32(f + 1), next->ConnId);
      EXPECT_EQ(getU32(f + 5), s->PeerSessionId.load());
      EXPECT_EQ(getU32(f + 12), frameHash(next->FrameKey().get(), types::ByteView(f, FRAME_HEADER_SIZE)));
    }
    return hops;
  };
  auto hop = [](Hops& hops, const UDPAddr& from, const UDPAddr& to) {
    return hops[std::make_pair(from.String(), to.String())];
  };
  // The last acknowledgements may still be on their way through the transit.
  Hops hops;
  std::vector<FakeNet::Sent> written;
  for (int i = 0; i < 200; i++) {
    written = net->Written();
    hops = count(written, false);
    if (hop(hops, addrT, addrH) == hop(hops, addrG, addrT) && hop(hops, addrT, addrG) == hop(hops, addrH, addrT)) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  hops = count(written, true);
  EXPECT_GT(hop(hops, addrG, addrT), 200u);
  EXPECT_EQ(hop(hops, addrT, addrH), hop(hops, addrG, addrT));  // everything forwarded, nothing of its own
  EXPECT_GT(hop(hops, addrH, addrT), 0u);                       // the host's acknowledgements and blocks
  EXPECT_EQ(hop(hops, addrT, addrG), hop(hops, addrH, addrT));
  // The same over a lossy, reordering path.
  net->SetPlan(FaultPlan{0.05, 0.05, 0.05, std::chrono::milliseconds(20), 0.0});
  for (int32_t i = 201; i <= 400; i++) ASSERT_FALSE(gt->Send(block(i, sizeOf(i))));
  EXPECT_TRUE(h.WaitForTickets(400, std::chrono::seconds(60)));
  for (Peer* p : {&g, &t, &h}) p->mgr->Stop();
  std::lock_guard<std::mutex> lg(h.mu);
  EXPECT_EQ(h.duplicates, 0);
  EXPECT_TRUE(t.tickets.empty());  // the transit takes nothing in itself
  for (int32_t i = 1; i <= 400; i++) EXPECT_EQ(h.tickets[i], Pattern(sizeOf(i), uint32_t(i))) << i;
  for (int32_t i = 1; i <= 50; i++) EXPECT_EQ(g.tickets[1000 + i], Pattern(64, uint32_t(1000 + i))) << i;
}

// A fourth node that knows the ticket id and holds connections to the
// transit and to the host gets no frame through: the transit neither takes
// it as the guest nor forwards it, and the host takes ticket frames only
// from its transit. The guest, who comes later, still gets its place.
TEST(Transport, OnlyTheTicketsNodesUseItsAirports) {
  EnvGuard env;
  auto net = FakeNet::Make(41);
  Peer g, t, h, x;
  const UDPAddr addrG = Addr(1, 9300), addrT = Addr(2, 9300), addrH = Addr(3, 9300), addrX = Addr(4, 9300);
  g.Bind(SessionMgr::WithSocket(std::move(net->Open(addrG)).value()));
  t.Bind(SessionMgr::WithSocket(std::move(net->Open(addrT)).value()));
  h.Bind(SessionMgr::WithSocket(std::move(net->Open(addrH)).value()));
  x.Bind(SessionMgr::WithSocket(std::move(net->Open(addrX)).value()));
  for (Peer* p : {&g, &t, &h, &x}) p->mgr->Start();
  ConnPtr th = Connect(t, h, addrH), xt = Connect(x, t, addrT), xh = Connect(x, h, addrH);
  ASSERT_NE(th, nullptr);
  ASSERT_NE(xt, nullptr);
  ASSERT_NE(xh, nullptr);
  ConnPtr ht = h.mgr->GetConn(&t.node.id, nullptr);
  ASSERT_NE(ht, nullptr);
  nodeid::TicketID tid{};
  tid[0] = 0x01;
  tid[1] = 0x41;
  AirportTrack atTransit = MakeAirport(nullptr, nullptr, th);
  atTransit.GuestID = g.node.id;
  t.node.tracks.SetAirport(tid, atTransit);
  h.node.tracks.SetAirport(tid, MakeAirport(nullptr, ht, nullptr));
  x.node.tracks.SetAirport(tid, MakeAirport(nullptr, xt, nullptr));
  auto block = [&](int32_t i) {
    msgx::Msg m;
    m.Type = pxenv::CMD_FT_BLOCK;
    m.SenderID = std::string(reinterpret_cast<const char*>(tid.data()), tid.size());
    m.CBIndex = i;
    m.Content = netsub::datatrain::DataSlice::FromBytes(Pattern(200, uint32_t(i)));
    return m;
  };
  for (int32_t i = 1; i <= 20; i++) ASSERT_FALSE(xt->Send(block(i)));
  x.node.tracks.SetAirport(tid, MakeAirport(nullptr, xh, nullptr));
  for (int32_t i = 21; i <= 40; i++) ASSERT_FALSE(xh->Send(block(i)));
  // The intruder's frames reached both nodes (the sessions were made).
  auto intruderFramesOut = [&] {
    size_t toT = 0, toH = 0;
    for (auto& w : net->Written()) {
      if (w.data.size() <= CRC_SIZE || w.data[4] != pxenv::PTYPE_DATA_TRS || w.from != addrX) continue;
      (w.to == addrT ? toT : toH)++;
    }
    return toT >= 20 && toH >= 20;
  };
  for (int i = 0; i < 400 && !intruderFramesOut(); i++) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_TRUE(intruderFramesOut());
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  auto ap = t.node.tracks.GetAirport(tid);
  ASSERT_TRUE(ap.has_value());
  EXPECT_EQ(ap->Guest, nullptr);
  {
    std::lock_guard<std::mutex> lg(h.mu);
    EXPECT_TRUE(h.tickets.empty());
  }
  // The named guest then connects and is served.
  ConnPtr gt = Connect(g, t, addrT);
  ASSERT_NE(gt, nullptr);
  g.node.tracks.SetAirport(tid, MakeAirport(nullptr, gt, nullptr));
  for (int32_t i = 100; i < 110; i++) ASSERT_FALSE(gt->Send(block(i)));
  EXPECT_TRUE(h.WaitForTickets(10, std::chrono::seconds(30)));
  ConnPtr tg = t.mgr->GetConn(&g.node.id, nullptr);
  EXPECT_EQ(t.node.tracks.GetAirport(tid)->Guest, tg);
  for (Peer* p : {&g, &t, &h, &x}) p->mgr->Stop();
  std::lock_guard<std::mutex> lg(h.mu);
  for (auto& [i, body] : h.tickets) EXPECT_GE(i, 100) << "an intruder's block reached the host";
  EXPECT_TRUE(t.tickets.empty());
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

// Datagrams from a port before a node takes it: a bad checksum, a ban
// notice and a frame of connection id 0 prove nothing of who sent them. The
// receiver answers none and bans nobody, so the node that then starts on
// that port connects to it and is heard.
TEST(Transport, NodeOnAPortForgedDatagramsCameFromConnects) {
  EnvGuard env;
  Peer a, b;
  auto ma = SessionMgr::newSessionMgr("udp", 0, "127.0.0.1");
  ASSERT_TRUE(ma.ok()) << ma.error().text();
  a.Bind(std::move(ma).value());
  a.mgr->Start();
  const UDPAddr addrA{types::Bytes{127, 0, 0, 1}, a.mgr->GetAddr().Port};
  auto opened = OpenUDPSocket(false, 0, "127.0.0.1");
  ASSERT_TRUE(opened.ok()) << opened.error().text();
  std::unique_ptr<IDatagramSocket> forger = std::move(opened).value();
  const int port = forger->LocalAddr().Port;
  types::Bytes f(FRAME_HEADER_SIZE);
  writeFrontData(f, FrontData{pxenv::PTYPE_DATA, 0, 7});
  types::Bytes bad = AddCRC(f);
  bad[0] ^= 0xFF;
  for (const types::Bytes& d : {bad, types::Bytes{0, 0, 0, 0x65}, AddCRC(f)}) {
    ASSERT_TRUE(forger->WriteTo(d, addrA).ok());
  }
  for (int i = 0; i < 1000 && a.mgr->UnprovenEnvelopeFailures() < 2; i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(a.mgr->UnprovenEnvelopeFailures(), 2u);
  UDPAddr from;
  std::vector<uint8_t> buf(MAX_DATAGRAM_SIZE);
  Result<size_t> reply = forger->ReadFrom(buf, from, std::chrono::milliseconds(100));
  ASSERT_FALSE(reply.ok()) << "answered with " << *reply << " bytes";
  EXPECT_TRUE(IsTimeout(reply.error())) << reply.error().text();
  forger.reset();  // the port is free again
  auto mb = SessionMgr::newSessionMgr("udp", port, "127.0.0.1");
  ASSERT_TRUE(mb.ok()) << mb.error().text();
  b.Bind(std::move(mb).value());
  b.mgr->Start();
  const UDPAddr addrB{types::Bytes{127, 0, 0, 1}, port};
  EXPECT_FALSE(a.mgr->IsBanned(addrB));
  ConnPtr ba = Connect(b, a, addrA);
  ASSERT_NE(ba, nullptr);
  msgx::Msg m;
  m.Type = pxenv::CMD_PING;
  m.SenderID = b.node.id.AsBinStr();
  m.CBIndex = 1;
  m.Content = netsub::datatrain::DataSlice::FromBytes(Pattern(100, 1));
  ASSERT_FALSE(ba->Send(m));
  EXPECT_TRUE(a.WaitFor(1, std::chrono::seconds(30)));
  EXPECT_EQ(a.mgr->BannedCount(), 0u);
  a.mgr->Stop();
  b.mgr->Stop();
}

// What a datagram from anyone makes the node write is a whole line: the
// lines about frames of connection id 0 and of session id 0 end their lines
// and say where they came from (before, each ran on into the next line).
TEST(Transport, ALineAboutAnUnprovenDatagramEndsItsLine) {
  EnvGuard env;
  netsub::prober::utils::testing::LogCapture log;
  Peer a;
  auto ma = SessionMgr::newSessionMgr("udp", 0, "127.0.0.1");
  ASSERT_TRUE(ma.ok()) << ma.error().text();
  a.Bind(std::move(ma).value());
  a.mgr->Start();
  const UDPAddr addrA{types::Bytes{127, 0, 0, 1}, a.mgr->GetAddr().Port};
  // One sender address a case: the lines of one address are one in 10 s.
  const struct {
    FrontData front;
    const char* says;
    const char* ip;
  } cases[] = {
      {FrontData{pxenv::PTYPE_DATA, 0, 7}, "peerConnId is 0", "127.0.0.1"},
      {FrontData{pxenv::PTYPE_DATA, 9, 0}, "sessionId is 0 at non-hole-punching packet", "127.0.0.2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.says);
    auto opened = OpenUDPSocket(false, 0, c.ip);
    ASSERT_TRUE(opened.ok()) << opened.error().text();
    std::unique_ptr<IDatagramSocket> sender = std::move(opened).value();
    const std::string from = qc::util::strfmt::Sprintf("from %s:%d", c.ip, sender->LocalAddr().Port);
    types::Bytes f(FRAME_HEADER_SIZE);
    writeFrontData(f, c.front);
    ASSERT_TRUE(sender->WriteTo(AddCRC(f), addrA).ok());
    std::vector<netsub::prober::utils::testing::LoggedLine> lines;
    for (int i = 0; i < 500 && lines.empty(); i++) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      lines = log.Find(c.says);
    }
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].text.ends_with(from + "\n")) << lines[0].text;
    EXPECT_EQ(std::count(lines[0].text.begin(), lines[0].text.end(), '\n'), 1) << lines[0].text;
  }
  a.mgr->Stop();
}

// The process's resident memory in bytes (/proc/self/statm); 0 when it
// cannot be read.
size_t ResidentBytes() {
  std::ifstream in("/proc/self/statm");
  size_t pages = 0, resident = 0;
  if (!(in >> pages >> resident)) return 0;
  return resident * size_t(::sysconf(_SC_PAGESIZE));
}

// A flood of forged datagrams over the loopback sockets at a node that
// holds a live, keyed session to a second node: 200,000 of the kinds of
// MakeForgedDatagram from 64 sockets on four loopback addresses. The node
// reads them all (the sender waits for its count of envelope failures to
// catch up after each batch, so the kernel drops few), answers none, bans
// nobody, keeps its warning list and failure tables within their bounds and
// its memory near where it was, and the session still carries messages both
// ways.
TEST(Transport, ForgedDatagramFloodOverLoopbackLeavesTheNodeBoundedAndItsSessionWorking) {
  EnvGuard env;
  Peer a, b;
  auto ma = SessionMgr::newSessionMgr("udp", 0, "127.0.0.1");
  auto mb = SessionMgr::newSessionMgr("udp", 0, "127.0.0.1");
  ASSERT_TRUE(ma.ok()) << ma.error().text();
  ASSERT_TRUE(mb.ok()) << mb.error().text();
  a.Bind(std::move(ma).value());
  b.Bind(std::move(mb).value());
  a.mgr->Start();
  b.mgr->Start();
  const UDPAddr addrA{types::Bytes{127, 0, 0, 1}, a.mgr->GetAddr().Port};
  const UDPAddr addrB{types::Bytes{127, 0, 0, 1}, b.mgr->GetAddr().Port};
  auto ping = [](Peer& from, const ConnPtr& c, int32_t i) {
    msgx::Msg m;
    m.Type = pxenv::CMD_PING;
    m.SenderID = from.node.id.AsBinStr();
    m.CBIndex = i;
    m.Content = netsub::datatrain::DataSlice::FromBytes(Pattern(100, uint32_t(i)));
    return c->Send(m);
  };
  ConnPtr ba = Connect(b, a, addrA);
  ASSERT_NE(ba, nullptr);
  ASSERT_FALSE(ping(b, ba, 1));
  ASSERT_TRUE(a.WaitFor(1, std::chrono::seconds(30)));
  ConnPtr ab = a.mgr->GetConn(&b.node.id, nullptr);
  ASSERT_NE(ab, nullptr);
  ASSERT_FALSE(ping(a, ab, 1));
  ASSERT_TRUE(b.WaitFor(1, std::chrono::seconds(30)));
  SessionPtr live = a.mgr->getSession(ab, udpx::MDT_NORMAL, nullptr, false, false);
  ASSERT_NE(live, nullptr);
  ASSERT_TRUE(live->Ready.load());

  std::vector<std::unique_ptr<IDatagramSocket>> forgers;
  for (int ip = 1; ip <= 4; ip++) {
    for (int k = 0; k < 16; k++) {
      auto opened = OpenUDPSocket(false, 0, "127.0.0." + std::to_string(ip));
      ASSERT_TRUE(opened.ok()) << opened.error().text();
      forgers.push_back(std::move(opened).value());
    }
  }
  (void)qc::util::warntext::GetWarnText();
  const size_t residentBefore = ResidentBytes();
  ASSERT_GT(residentBefore, 0u) << "/proc/self/statm cannot be read";

  const size_t count = 200000, batch = 128;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  const uint64_t seenBefore = a.mgr->UnprovenEnvelopeFailures();
  auto seen = [&] { return a.mgr->UnprovenEnvelopeFailures() - seenBefore; };
  size_t sent = 0, writeErrors = 0;
  uint64_t envelopeSent = 0;
  while (sent < count && std::chrono::steady_clock::now() < deadline) {
    for (const size_t end = std::min(count, sent + batch); sent < end; sent++) {
      const ForgedDatagram d = MakeForgedDatagram(sent, ab->PeerConnId.load(), live->SessionId);
      if (!forgers[sent % forgers.size()]->WriteTo(d.data, addrA).ok()) {
        writeErrors++;
        continue;
      }
      envelopeSent += d.envelopeFailure;
    }
    // Until the node has read the batch, or its count stopped moving (what
    // the kernel dropped never arrives).
    uint64_t last = seen();
    auto moved = std::chrono::steady_clock::now();
    while (last < envelopeSent && std::chrono::steady_clock::now() - moved < std::chrono::milliseconds(20)) {
      std::this_thread::sleep_for(std::chrono::microseconds(50));
      if (const uint64_t now = seen(); now != last) {
        last = now;
        moved = std::chrono::steady_clock::now();
      }
    }
  }
  const size_t residentAfter = ResidentBytes();
  ASSERT_EQ(sent, count) << "only " << sent << " forged datagrams were sent in 60 s";
  EXPECT_EQ(writeErrors, 0u);
  // A large share reached the node: the envelope failures it counted.
  EXPECT_GE(seen(), envelopeSent * 9 / 10) << "of " << envelopeSent << " bad checksums and ban notices sent";
  EXPECT_LE(seen(), envelopeSent);

  // Nothing was answered: every forger's socket is empty.
  std::vector<uint8_t> buf(MAX_DATAGRAM_SIZE);
  for (auto& f : forgers) {
    UDPAddr from;
    Result<size_t> reply = f->ReadFrom(buf, from, std::chrono::milliseconds(0));
    EXPECT_FALSE(reply.ok()) << f->LocalAddr().String() << " was answered with " << *reply << " bytes from "
                             << from.String();
    if (!reply.ok()) {
      EXPECT_TRUE(IsTimeout(reply.error())) << reply.error().text();
    }
  }
  // Nobody was banned, no failing address is kept, and the lines about the
  // flood were limited.
  EXPECT_EQ(a.mgr->BannedCount(), 0u);
  EXPECT_EQ(a.mgr->FailingAddrCount(), 0u);
  EXPECT_FALSE(a.mgr->IsBanned(addrB));
  EXPECT_GT(a.mgr->SuppressedLines(), count / 4);
  const std::vector<std::string> warns = qc::util::warntext::GetWarnText();
  EXPECT_FALSE(warns.empty());
  EXPECT_LE(warns.size(), qc::util::warntext::MAX_WARN_TEXTS + 1);
  // Under AddressSanitizer freed blocks wait in its quarantine (256 MB by
  // default) before they are reused, so resident memory counts them too.
  const size_t ceiling = (size_t(64) << 20) + (kUnderAddressSanitizer ? size_t(256) << 20 : 0);
  EXPECT_LT(residentAfter, residentBefore + ceiling)
      << "resident memory grew from " << residentBefore << " to " << residentAfter << " bytes";

  // The live session still carries messages both ways, on the same
  // connection at the same address.
  EXPECT_EQ(a.mgr->GetConn(&b.node.id, nullptr), ab);
  EXPECT_FALSE(ab->Removed.load());
  EXPECT_EQ(ab->GetAddrStr(), addrB.String());
  ASSERT_FALSE(ping(b, ba, 2));
  EXPECT_TRUE(a.WaitFor(2, std::chrono::seconds(30)));
  ASSERT_FALSE(ping(a, ab, 2));
  EXPECT_TRUE(b.WaitFor(2, std::chrono::seconds(30)));
  a.mgr->Stop();
  b.mgr->Stop();
  for (Peer* p : {&a, &b}) {
    std::lock_guard<std::mutex> g(p->mu);
    EXPECT_EQ(p->got[2], Pattern(100, 2));
    EXPECT_EQ(p->duplicates, 0);
  }
}

// The IPv6 manager ("udp6", an IPv6-only socket) on ::1.
TEST(Transport, LoopbackSocketsIPv6) {
  EnvGuard env;
  auto ma = SessionMgr::newSessionMgr("udp6", 0, "::1");
  if (!ma.ok()) GTEST_SKIP() << "no IPv6 loopback on this machine (cannot bind [::1]): " << ma.error().text();
  auto mb = SessionMgr::newSessionMgr("udp6", 0, "::1");
  ASSERT_TRUE(mb.ok()) << mb.error().text();
  types::Bytes loop6(16, 0);
  loop6[15] = 1;
  const UDPAddr addrB{loop6, (*mb)->GetAddr().Port};
  EXPECT_EQ(addrB.String(), "[::1]:" + std::to_string(addrB.Port));
  // The local addresses it offers peers are the machine's IPv4 ones, with
  // this socket's port.
  auto local = (*mb)->GetLocalAddr();
  ASSERT_TRUE(local.has_value());
  EXPECT_EQ(local->Port, addrB.Port);
  for (const std::string& ip : local->IPs) EXPECT_EQ(ip.find(':'), std::string::npos) << ip;
  Peer a, b;
  a.Bind(std::move(ma).value());
  b.Bind(std::move(mb).value());
  RunExchange(a, b, addrB, [&](const ConnPtr& ab) {
    EXPECT_EQ(ab->GetAddrStr(), addrB.String());
    ConnPtr ba = b.mgr->GetConn(&a.node.id, nullptr);
    ASSERT_NE(ba, nullptr);
    EXPECT_EQ(ba->GetAddrStr(), a.mgr->GetAddr().String());
  });
}

// Hole punching between two hosts behind two NATs, through a third node on
// the public side, in network namespaces the test makes:
//
//   hostA 192.168.81.2 -- natA (192.168.81.1 | 11.88.0.1) --+
//                                                           +-- pub: bridge, third node 11.88.0.254
//   hostB 192.168.82.2 -- natB (192.168.82.1 | 11.88.0.2) --+
//
// Each NAT masquerades what leaves its public side and forwards inward only
// what belongs to a flow started inside (nftables); its public link has a
// 5 ms delay and 1% loss (tc netem). A and B first connect to the third node,
// which sees their public addresses; given those, A and B punch towards each
// other at once and then talk directly. (Without netem in the kernel the
// links run without delay and loss; the test records which.) Managers are made on threads moved
// into a namespace, so their sockets live there. Skipped with the reason
// without root, ip, nft or tc, or where namespaces cannot be made.
struct NatNamespaces {
  std::string tag, pub, natA, natB, hostA, hostB;
  std::vector<std::string> made;
  static bool Sh(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0; }
  // Empty when all is made, else why not.
  std::string Make() {
    if (::geteuid() != 0) return "needs root to make network namespaces";
    if (!Sh("command -v ip") || !Sh("command -v nft") || !Sh("command -v tc"))
      return "needs ip (iproute2), nft (nftables) and tc";
    tag = std::to_string(::getpid() % 100000);
    pub = "qcpx" + tag + "p";
    natA = "qcpx" + tag + "na";
    natB = "qcpx" + tag + "nb";
    hostA = "qcpx" + tag + "a";
    hostB = "qcpx" + tag + "b";
    for (const std::string* ns : {&pub, &natA, &natB, &hostA, &hostB}) {
      if (!Sh("ip netns add " + *ns)) return "cannot make network namespaces here (ip netns add failed)";
      made.push_back(*ns);
    }
    std::vector<std::string> cmds = {"ip -n " + pub + " link set lo up", "ip -n " + pub + " link add br0 type bridge",
                                     "ip -n " + pub + " addr add 11.88.0.254/24 dev br0",
                                     "ip -n " + pub + " link set br0 up"};
    for (int i = 0; i < 2; i++) {
      const std::string nat = i ? natB : natA, host = i ? hostB : hostA, n = std::to_string(i + 1);
      const std::string wan = "qx" + tag + "w" + n, wanPeer = "qx" + tag + "u" + n, lan = "qx" + tag + "l" + n,
                        lanPeer = "qx" + tag + "h" + n, lanNet = "192.168.8" + n;
      const std::string r = "ip -n " + nat + " ", h = "ip -n " + host + " ";
      for (const std::string& c : std::vector<std::string>{
               "ip link add " + wan + " netns " + nat + " type veth peer name " + wanPeer + " netns " + pub,
               "ip link add " + lan + " netns " + nat + " type veth peer name " + lanPeer + " netns " + host,
               "ip -n " + pub + " link set " + wanPeer + " master br0", "ip -n " + pub + " link set " + wanPeer + " up",
               r + "link set lo up", r + "addr add 11.88.0." + n + "/24 dev " + wan, r + "link set " + wan + " up",
               r + "addr add " + lanNet + ".1/24 dev " + lan, r + "link set " + lan + " up",
               "ip netns exec " + nat + " sysctl -qw net.ipv4.ip_forward=1",
               "ip netns exec " + nat + " nft add table ip qcnat",
               "ip netns exec " + nat + " nft 'add chain ip qcnat outward { type nat hook postrouting priority 100; }'",
               "ip netns exec " + nat + " nft add rule ip qcnat outward oifname " + wan + " masquerade",
               "ip netns exec " + nat + " nft 'add chain ip qcnat inward { type filter hook forward priority 0; policy drop; }'",
               "ip netns exec " + nat + " nft add rule ip qcnat inward ct state established,related accept",
               "ip netns exec " + nat + " nft add rule ip qcnat inward iifname " + lan + " oifname " + wan + " accept",
               // Unasked datagrams to the NAT itself are dropped before
               // their flow is recorded (as routers do), so that a punch
               // arriving early does not take the port the host's own
               // punch is to leave by.
               "ip netns exec " + nat + " nft 'add chain ip qcnat guard { type filter hook input priority 0; }'",
               "ip netns exec " + nat + " nft add rule ip qcnat guard iifname " + wan + " ct state new drop",
               h + "link set lo up", h + "addr add " + lanNet + ".2/24 dev " + lanPeer, h + "link set " + lanPeer + " up",
               h + "route add default via " + lanNet + ".1"})
        cmds.push_back(c);
    }
    for (const std::string& c : cmds) {
      if (!Sh(c)) return "failed: " + c;
    }
    // Delay and loss on the public links where the kernel has netem.
    netem = true;
    for (int i = 0; i < 2; i++) {
      const std::string n = std::to_string(i + 1);
      netem = netem && Sh("tc -n " + (i ? natB : natA) + " qdisc add dev qx" + tag + "w" + n +
                          " root netem delay 5ms loss 1%");
    }
    return {};
  }
  bool netem = false;
  ~NatNamespaces() {
    for (const std::string& ns : made) Sh("ip netns del " + ns);
  }
  // fn() on a thread inside the namespace; false when it cannot be entered.
  static bool In(const std::string& ns, const std::function<void()>& fn) {
    bool entered = false;
    std::thread t([&] {
      const int fd = ::open(("/var/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) return;
      entered = ::setns(fd, CLONE_NEWNET) == 0;
      ::close(fd);
      if (entered) fn();
    });
    t.join();
    return entered;
  }
};

TEST(Transport, HolePunchingBetweenTwoNatsThroughAThirdNode) {
  EnvGuard env;
  NatNamespaces nets;
  if (std::string why = nets.Make(); !why.empty()) GTEST_SKIP() << why;
  ::testing::Test::RecordProperty("netem", nets.netem ? "5 ms delay, 1% loss" : "not in this kernel");
  Peer a, b, t;  // destroyed (sockets closed) before the namespaces go
  auto open = [](const std::string& ns, Peer& p) {
    Result<std::unique_ptr<SessionMgr>> m = Error::Text("not made");
    if (!NatNamespaces::In(ns, [&] { m = SessionMgr::newSessionMgr("udp", 0); })) return false;
    if (!m.ok()) return false;
    p.Bind(std::move(m).value());
    p.mgr->Start();
    return true;
  };
  ASSERT_TRUE(open(nets.hostA, a));
  ASSERT_TRUE(open(nets.hostB, b));
  ASSERT_TRUE(open(nets.pub, t));
  const UDPAddr addrT{types::Bytes{11, 88, 0, 254}, t.mgr->GetAddr().Port};
  // Both reach the third node from behind their NATs.
  ASSERT_NE(Connect(a, t, addrT), nullptr);
  ASSERT_NE(Connect(b, t, addrT), nullptr);
  ConnPtr ta = t.mgr->GetConn(&a.node.id, nullptr), tb = t.mgr->GetConn(&b.node.id, nullptr);
  ASSERT_NE(ta, nullptr);
  ASSERT_NE(tb, nullptr);
  const UDPAddr pubA = *ta->Addr.load(), pubB = *tb->Addr.load();
  EXPECT_EQ(pubA.IP, (types::Bytes{11, 88, 0, 1}));  // as the NATs rewrote them
  EXPECT_EQ(pubB.IP, (types::Bytes{11, 88, 0, 2}));
  // Told each other's public address, both punch at once.
  std::mutex mu;
  std::condition_variable cv;
  int done = 0, ok = 0;
  auto cb = [&](const ConnPtr&, bool good) {
    std::lock_guard<std::mutex> g(mu);
    done++;
    ok += good;
    cv.notify_all();
  };
  auto ra = a.mgr->GetCreateConn(false, false, &b.node.id, &pubB, std::nullopt, std::nullopt, 0, cb);
  auto rb = b.mgr->GetCreateConn(false, false, &a.node.id, &pubA, std::nullopt, std::nullopt, 0, cb);
  ASSERT_TRUE(ra.ok() && rb.ok());
  {
    std::unique_lock<std::mutex> g(mu);
    ASSERT_TRUE(cv.wait_for(g, std::chrono::seconds(30), [&] { return done >= 2; }));
    EXPECT_EQ(ok, 2);
  }
  ConnPtr ab = *ra;
  EXPECT_EQ(ab->GetAddrStr(), pubB.String());  // directly, not through the third node
  for (int i = 1; i <= 50; i++) {
    msgx::Msg m;
    m.Type = pxenv::CMD_PING;
    m.SenderID = a.node.id.AsBinStr();
    m.CBIndex = i;
    m.Content = netsub::datatrain::DataSlice::FromBytes(Pattern(size_t(200 * i), uint32_t(i)));
    ASSERT_FALSE(ab->Send(m));
  }
  EXPECT_TRUE(b.WaitFor(50, std::chrono::seconds(60)));
  for (Peer* p : {&a, &b, &t}) p->mgr->Stop();
  std::lock_guard<std::mutex> g(b.mu);
  for (int i = 1; i <= 50; i++) EXPECT_EQ(b.got[i], Pattern(size_t(200 * i), uint32_t(i))) << i;
  ConnPtr ba = b.mgr->GetConn(&a.node.id, nullptr);
  ASSERT_NE(ba, nullptr);
  EXPECT_EQ(ba->GetAddrStr(), pubA.String());
}

}  // namespace
}  // namespace qc::network::peerxnet::pxnet
