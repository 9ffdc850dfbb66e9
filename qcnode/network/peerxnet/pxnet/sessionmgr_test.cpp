#include "network/peerxnet/pxnet/sessionmgr.h"

#include <gtest/gtest.h>

#include <thread>

#include "network/netsub/prober/utils/logcapture_test.h"
#include "network/peerxnet/pxnet/pxnet_test.h"

namespace qc::network::peerxnet::pxnet {
namespace {

using namespace testing;

TEST(Envelope, ChecksumVectors) {
  EnvGuard env;
  pxenv::ALLOW_CRC = true;
  pxenv::NETWORK_ID = 0;
  pxenv::MINOR_ID = 0;
  const types::Bytes abc{0x61, 0x62, 0x63};
  EXPECT_EQ(AddCRC(abc), (types::Bytes{0xFF, 0xFF, 0x9E, 0x3A, 0x61, 0x62, 0x63}));
  pxenv::NETWORK_ID = 1;
  EXPECT_EQ(AddCRC(abc), (types::Bytes{0xFF, 0xFF, 0x9E, 0x3B, 0x61, 0x62, 0x63}));
  // A 1-byte frame has no Internet checksum: the ids alone.
  pxenv::NETWORK_ID = 0x11;
  pxenv::MINOR_ID = 0x01;
  EXPECT_EQ(InternetChecksumXor(types::Bytes{0x42}), 0x10u);
  EXPECT_EQ(InternetChecksumXor(types::Bytes{0x61, 0x62}), 0xFFFF9E9Du ^ 0x10u);
  types::Bytes d = AddCRC(abc);
  EXPECT_TRUE(CheckCRC(d));
  d[0] ^= 1;
  EXPECT_FALSE(CheckCRC(d));
  AddCRCInPlace(d);
  EXPECT_TRUE(CheckCRC(d));
  pxenv::ALLOW_CRC = false;
  EXPECT_EQ(AddCRC(abc), (types::Bytes{0, 0, 0, 0, 0x61, 0x62, 0x63}));
}

TEST(Envelope, FrontData) {
  types::Bytes f(9);
  writeFrontData(f, FrontData{0x64, 0xA1B2C3D4, 7});
  EXPECT_EQ(f, (types::Bytes{0x64, 0xA1, 0xB2, 0xC3, 0xD4, 0, 0, 0, 7}));
  FrontData r = readFrontData(f);
  EXPECT_EQ(r.ptype, 0x64);
  EXPECT_EQ(r.connId, 0xA1B2C3D4u);
  EXPECT_EQ(r.sessionId, 7u);
}

struct MgrFixture : ::testing::Test {
  EnvGuard env;
  std::shared_ptr<FakeNet> net = FakeNet::Make(1);
  FakeNode node;
  TestClock clock;
  std::unique_ptr<ProbeMgr> mgr;
  UDPAddr self = Addr(1, 4000), stranger = Addr(2, 4000), peerAddr = Addr(3, 4000);
  void SetUp() override {
    pxenv::ALLOW_CRC = true;
    pxenv::NETWORK_ID = 5;
    pxenv::MINOR_ID = 0;
    mgr = std::make_unique<ProbeMgr>(std::move(net->Open(self)).value());
    mgr->SetCNode(&node);
    mgr->Now = [this] { return clock.t.load(); };
    mgr->connAddrs.push_back(peerAddr);
  }
  // Datagrams the manager wrote to `to`.
  std::vector<types::Bytes> writtenTo(const UDPAddr& to) {
    std::vector<types::Bytes> out;
    for (auto& s : net->Written())
      if (s.from == self && s.to == to) out.push_back(s.data);
    return out;
  }
  types::Bytes windowFrame(uint8_t type, uint32_t connId, uint32_t sid) {
    types::Bytes f(16);
    writeFrontData(f, FrontData{type, connId, sid});
    return AddCRC(f);
  }
};

TEST_F(MgrFixture, ShortDatagramsChangeNothing) {
  for (size_t n = 1; n <= 3; n++) {
    mgr->processDatagram(types::Bytes(n, 0x65), stranger);
  }
  mgr->processDatagram(types::Bytes{0, 0, 0, 0x66}, stranger);
  EXPECT_FALSE(mgr->IsBanned(stranger));
  EXPECT_TRUE(net->Written().empty());
  EXPECT_TRUE(mgr->windowFrames.empty());
}

// A source address proves nothing: one bad checksum or ban notice bans
// nobody and gets no reply, whether or not a connection uses the address,
// and right datagrams from the address are processed as before.
TEST_F(MgrFixture, OneEnvelopeFailureBansNothingAndIsNotAnswered) {
  types::Bytes bad = windowFrame(pxenv::PTYPE_DATA, 9, 9);
  bad[0] ^= 0xFF;
  const types::Bytes notice{0, 0, 0, 0x65};
  struct Case {
    const char* what;
    const types::Bytes* datagram;
    UDPAddr from;
    uint64_t unproven;  // counted as from an address that answered nothing
  } cases[] = {
      {"bad checksum from a stranger", &bad, stranger, 1},
      {"ban notice from a stranger", &notice, Addr(4, 4000), 1},
      {"bad checksum from a connection's address", &bad, peerAddr, 0},
      {"ban notice from a connection's address", &notice, peerAddr, 0},
  };
  for (const Case& c : cases) {
    const uint64_t before = mgr->UnprovenEnvelopeFailures();
    mgr->windowFrames.clear();
    mgr->processDatagram(*c.datagram, c.from);
    EXPECT_FALSE(mgr->IsBanned(c.from)) << c.what;
    EXPECT_TRUE(writtenTo(c.from).empty()) << c.what;
    EXPECT_EQ(mgr->UnprovenEnvelopeFailures() - before, c.unproven) << c.what;
    mgr->processDatagram(windowFrame(pxenv::PTYPE_DATA, 9, 9), c.from);
    EXPECT_EQ(mgr->windowFrames.size(), 1u) << c.what;
  }
  EXPECT_EQ(mgr->BannedCount(), 0u);
  EXPECT_TRUE(net->Written().empty());
}

// Only the address of an active connection is banned, and only after
// BAN_AFTER_FAILURES failures over BAN_QUIET with no authenticated frame
// from it; the ban sends one notice and refuses writes to the address.
TEST_F(MgrFixture, RepeatedFailuresFromAnActiveConnectionsAddressBanIt) {
  types::Bytes bad = windowFrame(pxenv::PTYPE_DATA, 9, 9);
  bad[0] ^= 0xFF;
  const types::Bytes notice{0, 0, 0, 0x65};
  // Many failures within less than BAN_QUIET: no ban.
  for (int i = 0; i < 3 * BAN_AFTER_FAILURES; i++) {
    mgr->processDatagram(i % 2 ? bad : notice, peerAddr);
    clock.Advance(BAN_QUIET / (4 * BAN_AFTER_FAILURES));
  }
  EXPECT_FALSE(mgr->IsBanned(peerAddr));
  // An authenticated frame in between starts the count again.
  mgr->Authenticated(peerAddr);
  EXPECT_EQ(mgr->FailingAddrCount(), 0u);
  for (int i = 0; i < BAN_AFTER_FAILURES - 1; i++) {
    mgr->processDatagram(bad, peerAddr);
    clock.Advance(BAN_QUIET / (BAN_AFTER_FAILURES - 2));
  }
  EXPECT_FALSE(mgr->IsBanned(peerAddr));  // past BAN_QUIET, one failure short
  EXPECT_TRUE(writtenTo(peerAddr).empty());
  mgr->processDatagram(bad, peerAddr);
  EXPECT_TRUE(mgr->IsBanned(peerAddr));
  EXPECT_EQ(writtenTo(peerAddr), (std::vector<types::Bytes>{notice}));
  // Banned: no second notice, writes refused, right checksums still processed.
  mgr->processDatagram(bad, peerAddr);
  EXPECT_EQ(writtenTo(peerAddr).size(), 1u);
  Result<size_t> w = mgr->WriteToUDP(types::Bytes{1, 2, 3, 4, 5}, peerAddr);
  ASSERT_FALSE(w.ok());
  EXPECT_EQ(w.error().text(), "address is banned");
  mgr->windowFrames.clear();
  mgr->processDatagram(windowFrame(pxenv::PTYPE_DATA, 9, 9), peerAddr);
  EXPECT_EQ(mgr->windowFrames.size(), 1u);
  // The same failures from a stranger, over any time, ban nothing.
  for (int i = 0; i < 4 * BAN_AFTER_FAILURES; i++) {
    mgr->processDatagram(bad, stranger);
    clock.Advance(BAN_QUIET / BAN_AFTER_FAILURES);
  }
  EXPECT_FALSE(mgr->IsBanned(stranger));
  EXPECT_TRUE(writtenTo(stranger).empty());
}

TEST_F(MgrFixture, BanTableIsBounded) {
  const size_t n = 3 * MAX_BANNED_ADDRS;
  for (size_t i = 0; i < n; i++) {
    mgr->BanAddr(UDPAddr{types::Bytes{10, uint8_t(i >> 16), uint8_t(i >> 8), uint8_t(i)}, 1});
    clock.Advance(MSEC);
  }
  EXPECT_EQ(mgr->BannedCount(), MAX_BANNED_ADDRS);
  // The latest bans stand; the oldest gave way.
  EXPECT_TRUE(
      mgr->IsBanned(UDPAddr{types::Bytes{10, uint8_t((n - 1) >> 16), uint8_t((n - 1) >> 8), uint8_t(n - 1)}, 1}));
  EXPECT_FALSE(mgr->IsBanned(UDPAddr{types::Bytes{10, 0, 0, 0}, 1}));
}

TEST_F(MgrFixture, BanTiming) {
  mgr->BanAddr(stranger);
  clock.Advance(599'900 * MSEC);
  EXPECT_TRUE(mgr->IsBanned(stranger));
  clock.Advance(100 * MSEC);
  EXPECT_FALSE(mgr->IsBanned(stranger));  // at 600 s, and the entry is gone
  mgr->BanAddr(stranger);
  clock.Advance(500 * SECOND);
  mgr->BanAddr(stranger);
  clock.Advance(599 * SECOND);
  EXPECT_TRUE(mgr->IsBanned(stranger));
  clock.Advance(1 * SECOND);
  mgr->RemoveTimeoutBannedAddr();  // exactly 600 s: the sweep keeps it, the check ends it
  EXPECT_FALSE(mgr->IsBanned(stranger));
}

TEST_F(MgrFixture, FrameDispatch) {
  struct Case {
    uint8_t type;
    uint32_t connId, sid;
    bool window, hole;
  } cases[] = {
      {pxenv::PTYPE_DATA, 0, 5, false, false},  // connection id 0
      {pxenv::PTYPE_DATA, 7, 0, false, false},  // session id 0 outside hole punching
      {3, 7, 0, false, true},                   // hole punching needs no session
      {pxenv::PTYPE_ACK_TRS, 7, 5, true, false},
  };
  for (const Case& c : cases) {
    mgr->windowFrames.clear();
    mgr->holePunch.clear();
    mgr->processDatagram(windowFrame(c.type, c.connId, c.sid), stranger);
    EXPECT_EQ(mgr->windowFrames.size(), c.window ? 1u : 0u) << int(c.type);
    EXPECT_EQ(mgr->holePunch.size(), c.hole ? 1u : 0u) << int(c.type);
  }
}

TEST_F(MgrFixture, FastPacketGuard) {
  nodeid::TicketID ft{}, ch{};
  ft[0] = 1;  // fast-track ticket
  ch[0] = 2;  // channel ticket
  mgr->CheckFastPacketInterval(ft);
  mgr->CheckFastPacketInterval(ch);
  clock.Advance(29 * SECOND);
  mgr->RemoveTimeoutFastPacketInterval();
  EXPECT_TRUE(node.tracks.Expired().empty());
  clock.Advance(1 * SECOND);
  mgr->RemoveTimeoutFastPacketInterval();
  mgr->RemoveTimeoutFastPacketInterval();
  ASSERT_EQ(node.tracks.Expired().size(), 1u);  // once, and the channel ticket never
  EXPECT_EQ(node.tracks.Expired()[0], ft);
  clock.Advance(30 * SECOND);  // 60 s: kept
  mgr->RemoveTimeoutFastPacketInterval();
  EXPECT_TRUE(mgr->DropFastPacketInterval(ft));
  EXPECT_FALSE(mgr->DropFastPacketInterval(ft));
  clock.Advance(1);  // just over 60 s: gone
  mgr->RemoveTimeoutFastPacketInterval();
  EXPECT_FALSE(mgr->DropFastPacketInterval(ch));
  EXPECT_EQ(node.tracks.Expired().size(), 1u);
}

TEST_F(MgrFixture, MessageIdsAcrossSessions) {
  auto a = MakeReadySession(node, peerAddr, 11, 21);
  auto b = MakeReadySession(node, peerAddr, 12, 22);
  EXPECT_EQ(mgr->getNewMsgId(a.session), 0u);
  EXPECT_EQ(mgr->getNewMsgId(b.session), 1u);
  EXPECT_NE(mgr->getSenderWindow(a.session, false), nullptr);
  EXPECT_NE(mgr->getSenderWindow(b.session, false), nullptr);
}

// A socket whose first read fails with an error other than a time-out.
class FailingOnce : public IDatagramSocket {
 public:
  explicit FailingOnce(std::unique_ptr<IDatagramSocket> s) : s_(std::move(s)) {}
  Result<size_t> ReadFrom(std::span<uint8_t> b, UDPAddr& f, std::chrono::milliseconds t) override {
    if (!failed_.exchange(true)) return Error::Text("connection refused");
    return s_->ReadFrom(b, f, t);
  }
  Result<size_t> WriteTo(types::ByteView d, const UDPAddr& to) override { return s_->WriteTo(d, to); }
  UDPAddr LocalAddr() const override { return s_->LocalAddr(); }
  void Close() override { s_->Close(); }

 private:
  std::unique_ptr<IDatagramSocket> s_;
  std::atomic<bool> failed_{false};
};

TEST(SessionMgrTasks, ReadErrorDoesNotEndListeningAndStopJoins) {
  EnvGuard env;
  netsub::prober::utils::testing::LogCapture logs;
  auto net = FakeNet::Make(2);
  FakeNode node;
  auto sock = std::make_unique<FailingOnce>(std::move(net->Open(Addr(1, 1))).value());
  ProbeMgr mgr(std::move(sock));
  mgr.SetCNode(&node);
  mgr.MessageWorkers = 2;
  mgr.Start();
  types::Bytes f(16);
  writeFrontData(f, FrontData{pxenv::PTYPE_DATA, 3, 4});
  net->Inject(Addr(2, 2), Addr(1, 1), AddCRC(f));
  for (int i = 0; i < 500; i++) {
    {
      std::lock_guard<std::mutex> g(mgr.mu);
      if (!mgr.windowFrames.empty()) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  {
    std::lock_guard<std::mutex> g(mgr.mu);
    EXPECT_EQ(mgr.windowFrames.size(), 1u);
  }
  EXPECT_FALSE(logs.Find("read error: connection refused").empty());
  mgr.Stop();
  mgr.Stop();  // twice is harmless
}

TEST(SessionMgrTasks, CompleteMessagesReachTheCallback) {
  EnvGuard env;
  auto net = FakeNet::Make(3);
  FakeNode node;
  auto mgr = SessionMgr::WithSocket(std::move(net->Open(Addr(1, 1))).value());
  mgr->SetCNode(&node);
  std::mutex mu;
  std::condition_variable cv;
  std::vector<int32_t> got;
  mgr->ReceivedCallback = [&](const udpx::ConnPtr&, const msgx::Msg& m) {
    std::lock_guard<std::mutex> g(mu);
    got.push_back(m.CBIndex);
    cv.notify_all();
  };
  mgr->Start();
  auto t = MakeReadySession(node, Addr(2, 2), 5, 6);
  auto other = std::make_shared<udpx::UDPSession>(t.conn, udpx::MDT_BLOCK_WRITES, std::nullopt, 9);
  for (int i = 1; i <= 20; i++) {
    msgx::Msg m;
    m.Type = pxenv::CMD_PING;
    m.CBIndex = i;
    auto pre = msgx::MsgOut(m);
    ASSERT_TRUE(pre.ok());
    auto enc = msgx::EncryptMsg(*pre, t.conn->EncKey().get());
    ASSERT_TRUE(enc.ok());
    types::Bytes total;
    auto r = enc->NewReader();
    while (r.Len() > 0) {
      auto part = r.Next(1248);
      total.insert(total.end(), part.begin(), part.end());
    }
    std::lock_guard<std::mutex> g(mgr->msgQueMu);
    mgr->msgQue.push_back(AssembledMsg{total, t.session});
    mgr->msgQue.push_back(AssembledMsg{total, other});  // unknown delivery type: dropped
  }
  mgr->signalMsg();
  std::unique_lock<std::mutex> g(mu);
  cv.wait_for(g, std::chrono::seconds(10), [&] { return got.size() >= 20; });
  std::sort(got.begin(), got.end());
  ASSERT_EQ(got.size(), 20u);
  for (int i = 0; i < 20; i++) EXPECT_EQ(got[i], i + 1);
  g.unlock();
  mgr->Stop();
}

TEST(SessionMgrSocket, LoopbackManagersExchangeDatagrams) {
  EnvGuard env;
  auto a = SessionMgr::newSessionMgr("udp", 0, "127.0.0.1");
  auto b = SessionMgr::newSessionMgr("udp", 0, "127.0.0.1");
  ASSERT_TRUE(a.ok()) << a.error().text();
  ASSERT_TRUE(b.ok()) << b.error().text();
  EXPECT_GT((*a)->GetAddr().Port, 0);
  EXPECT_FALSE(SessionMgr::newSessionMgr("tcp", 0).ok());
  const types::Bytes d = AddCRC(types::Bytes{1, 2, 3});
  auto w = (*a)->WriteToUDP(d, (*b)->GetAddr());
  ASSERT_TRUE(w.ok()) << w.error().text();
  EXPECT_EQ(*w, d.size());
  auto local = (*b)->GetLocalAddr();
  ASSERT_TRUE(local.has_value());
  EXPECT_EQ(local->Port, (*b)->GetAddr().Port);
}

// The ports a process's managers hold (which a sub-node's boot port is read
// against) are those of open sockets: a stopped manager's port is free at its
// stop, not only once the manager is gone, and its end takes nothing off the
// count twice (a v4 and a v6 socket may share a number).
TEST(SessionMgrSocket, AStoppedManagerNoLongerHoldsItsPort) {
  EnvGuard env;
  auto a = SessionMgr::newSessionMgr("udp", 0);
  ASSERT_TRUE(a.ok()) << a.error().text();
  const int port = (*a)->GetAddr().Port;
  ASSERT_GT(port, 0);
  EXPECT_TRUE(SessionMgr::HeldInThisProcess(port));
  auto six = SessionMgr::newSessionMgr("udp6", port);  // none where the host has no IPv6
  (*a)->Stop();
  EXPECT_EQ(SessionMgr::HeldInThisProcess(port), six.ok());
  (*a)->Stop();
  a.value().reset();  // the manager ends
  EXPECT_EQ(SessionMgr::HeldInThisProcess(port), six.ok());
  if (six.ok()) {
    (*six)->Stop();
    EXPECT_FALSE(SessionMgr::HeldInThisProcess(port));
  }
}

}  // namespace
}  // namespace qc::network::peerxnet::pxnet
