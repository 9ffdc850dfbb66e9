#include "network/peerxnet/pxnet/window.h"

#include <gtest/gtest.h>

#include "network/peerxnet/pxnet/pxnet_test.h"

namespace qc::network::peerxnet::pxnet {
namespace {

using namespace testing;

TEST(FrameNumbers, RingArithmetic) {
  EXPECT_EQ(incFrameNum(79), 0);
  EXPECT_EQ(decFrameNum(0), 79);
  EXPECT_EQ(confineFrameNum(161), 1);
  struct Case {
    uint8_t n, pos, size;
    bool in;
  } cases[] = {
      {78, 78, 4, true}, {79, 78, 4, true}, {0, 78, 4, true},  {1, 78, 4, true},  {2, 78, 4, false},
      {77, 78, 4, false}, {80, 0, 10, false}, {5, 5, 0, false}, {0, 0, 1, true},  {39, 0, 40, true},
      {40, 0, 40, false}, {50, 60, 40, false}, {19, 60, 40, true}, {20, 60, 40, false},
  };
  for (const Case& c : cases) EXPECT_EQ(frameInWindow(c.n, c.pos, c.size), c.in) << int(c.n) << " " << int(c.pos);
  EXPECT_TRUE(msgIdBefore(0xFFFFFFFFu, 0));
  EXPECT_TRUE(msgIdBefore(5, 6));
  EXPECT_FALSE(msgIdBefore(6, 6));
  EXPECT_FALSE(msgIdBefore(1, 0xFFFFFFF0u));
}

// A sent window frame as read back from its datagram.
struct SeenFrame {
  uint8_t type, ack, full, num;
  uint32_t hash, msgId = 0, packetIdx = 0;
};
SeenFrame readSeen(const types::Bytes& d) {
  EXPECT_TRUE(CheckCRC(d));
  EXPECT_GE(d.size(), CRC_SIZE + FRAME_HEADER_SIZE);
  const uint8_t* f = d.data() + CRC_SIZE;
  SeenFrame s{f[0], f[9], f[10], f[11], getU32(f + 12)};
  if (d.size() >= CRC_SIZE + FRAME_HEADER_SIZE + DATA_HEADER_SIZE) {
    s.msgId = getU32(f + 16);
    s.packetIdx = getU32(f + 20);
  }
  return s;
}

struct WindowFixture : ::testing::Test {
  EnvGuard env;
  std::shared_ptr<FakeNet> net = FakeNet::Make(4);
  FakeNode node;
  TestClock clock;
  std::unique_ptr<SessionMgr> mgr;
  UDPAddr peer = Addr(9, 5000);
  TestSession t;
  std::shared_ptr<SenderWindow> w;
  uint32_t nextMsg = 0;
  uint32_t nextSid = 100;
  void SetUp() override {
    pxenv::ALLOW_CRC = true;
    pxenv::VERIFY_MSG_FRAME = true;
    mgr = TestMgr(*net, Addr(1, 5000), node, clock);
    Reset();
  }
  void Reset(std::optional<nodeid::TicketID> ticket = std::nullopt) {
    t = MakeReadySession(node, peer, nextSid++, 200, ticket);
    w = mgr->getSenderWindow(t.session, true);
    ASSERT_NE(w, nullptr);
  }
  // One single-packet message per frame.
  void Send(int n) {
    for (int i = 0; i < n; i++) {
      auto f = std::make_unique<SenderFrame>();
      f->msgId = nextMsg++;
      f->packetCount = 1;
      f->data.resize(DATA_HEADER_SIZE + 10);
      putU32(f->data.data(), f->msgId);
      putU32(f->data.data() + 8, 1);
      w->trySendDataFrame(std::move(f));
    }
  }
  std::vector<SeenFrame> Seen() {
    std::vector<SeenFrame> out;
    for (auto& s : net->Written()) out.push_back(readSeen(s.data));
    return out;
  }
  uint8_t Desired() {
    std::lock_guard<std::mutex> g(w->mutex);
    return w->desiredSize;
  }
  uint8_t Last() {
    std::lock_guard<std::mutex> g(w->mutex);
    return confineFrameNum(unsigned(w->pos) + w->size - 1);
  }
};

TEST_F(WindowFixture, AdmitsTenThenWaitsInOrder) {
  Send(13);
  auto seen = Seen();
  ASSERT_EQ(seen.size(), 10u);
  for (size_t i = 0; i < 10; i++) {
    EXPECT_EQ(seen[i].type, pxenv::PTYPE_DATA);
    EXPECT_EQ(seen[i].num, i);
    EXPECT_EQ(seen[i].ack, 79);
    EXPECT_EQ(seen[i].full, i == 9 ? 1 : 0);  // the tenth fills the window
  }
  net->ClearWritten();
  mgr->processAck(t.session, 9, false);  // all ten
  EXPECT_EQ(Desired(), 12);
  mgr->processWindows();
  seen = Seen();
  ASSERT_EQ(seen.size(), 3u);
  for (size_t i = 0; i < 3; i++) {
    EXPECT_EQ(seen[i].num, 10 + i);
    EXPECT_EQ(seen[i].msgId, 10 + i);
  }
}

TEST_F(WindowFixture, SizingTable) {
  struct Case {
    int inFlight;
    uint8_t desired;
    bool ack;  // acknowledge all, else one negative acknowledgement of the first
    int repeat;
    uint8_t want;
  } cases[] = {
      {10, 10, true, 1, 12}, {3, 10, true, 1, 10}, {40, 40, true, 1, 40}, {39, 39, true, 1, 40},
      {12, 12, false, 1, 11}, {4, 5, false, 1, 5}, {20, 20, false, 10, 15},
  };
  for (const Case& c : cases) {
    Reset();
    {
      std::lock_guard<std::mutex> g(w->mutex);
      w->desiredSize = c.desired;
    }
    Send(c.inFlight);
    for (int i = 0; i < c.repeat; i++) {
      if (c.ack) {
        mgr->processAck(t.session, Last(), false);
      } else {
        std::lock_guard<std::mutex> g(w->mutex);
        w->decreaseSize();
      }
    }
    EXPECT_EQ(Desired(), c.want) << c.inFlight << "/" << int(c.desired);
  }
  // Through processNak: twenty in flight, ten negative acknowledgements.
  Reset();
  {
    std::lock_guard<std::mutex> g(w->mutex);
    w->desiredSize = 20;
  }
  Send(20);
  net->ClearWritten();
  for (int i = 0; i < 10; i++) mgr->processNak(t.session, w->pos);
  EXPECT_EQ(Desired(), 15);
  EXPECT_EQ(Seen().size(), 10u);  // each one resent at once
  // Many acknowledgements never take the limit past 40.
  for (int round = 0; round < 30; round++) {
    Send(40);
    if (w->size) mgr->processAck(t.session, Last(), false);
  }
  EXPECT_EQ(Desired(), 40);
}

TEST_F(WindowFixture, WrapAndNakScenario) {
  {
    std::lock_guard<std::mutex> g(w->mutex);
    w->pos = 78;
  }
  Send(4);
  auto seen = Seen();
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[0].num, 78);
  EXPECT_EQ(seen[1].num, 79);
  EXPECT_EQ(seen[2].num, 0);
  EXPECT_EQ(seen[3].num, 1);
  net->ClearWritten();
  // Outside the frames in flight: nothing.
  mgr->processNak(t.session, 5);
  mgr->processAck(t.session, 77, false);
  EXPECT_TRUE(Seen().empty());
  EXPECT_EQ(Desired(), 10);
  // The peer has 78, misses 79: its NAK carries ack 78.
  clock.Advance(4 * MSEC);
  mgr->processAck(t.session, 78, true);
  mgr->processNak(t.session, incFrameNum(78));
  EXPECT_EQ(w->pos, 79);
  EXPECT_EQ(w->size, 3);
  EXPECT_EQ(Desired(), 9);  // no growth from the NAK's ack; shrunk by the NAK
  EXPECT_EQ(w->latencyAvg, 4 * MSEC);
  seen = Seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].num, 79);
  EXPECT_EQ(seen[0].full, 0);
  EXPECT_EQ(seen[0].msgId, 1u);
  // Then everything up to frame 1 is acknowledged.
  mgr->processAck(t.session, 1, false);
  EXPECT_EQ(w->pos, 2);
  EXPECT_EQ(w->size, 0);
  EXPECT_EQ(Desired(), 9);  // target min(3 + 5, 9 + 2) = 8
}

// An acknowledgement held back while the sender went round the ring takes
// frames off the window that the peer never got; the peer's negative
// acknowledgement (or acknowledgement) of the frame before them brings the
// frame back, once per resend threshold, until its slot is used again.
TEST_F(WindowFixture, HeldBackAcknowledgementLosesNoFrame) {
  {
    std::lock_guard<std::mutex> g(w->mutex);
    w->desiredSize = 40;
  }
  Send(40);                                // frames 0..39
  mgr->processAck(t.session, 39, false);   // all taken
  Send(40);                                // frames 40..79
  mgr->processAck(t.session, 39 + 40, false);
  Send(10);                                // frames 0..9 of the next round; the peer got 0 and 1
  mgr->processAck(t.session, 1, false);
  EXPECT_EQ(w->pos, 2);
  // A copy of the first round's acknowledgement of 5 arrives late: the
  // window drops 2..5 although the peer has only 0 and 1.
  mgr->processAck(t.session, 5, false);
  ASSERT_EQ(w->pos, 6);
  net->ClearWritten();
  clock.Advance(200 * MSEC);
  struct Case {
    const char* what;
    bool nak;
    uint8_t ack;   // the ack byte of the peer's frame
    int64_t wait;  // clock advance before it
    int resent;    // frame number resent, or -1 for none
  } cases[] = {
      {"nak of 2 (ack 1)", true, 1, 0, 2},
      {"same again at once", true, 1, 0, -1},
      {"same after the threshold", true, 1, 101 * MSEC, 2},
      {"ack 2: waits for 3", false, 2, 0, 3},
      {"nak of 4", true, 3, 0, 4},
      {"nak of a frame in flight", true, 5, 0, 6},
      {"nak of a frame 41 behind pos", true, 44, 0, -1},
      {"ack of the frame before pos", false, 5, 0, -1},
  };
  for (const Case& c : cases) {
    net->ClearWritten();
    clock.Advance(c.wait);
    mgr->processAck(t.session, c.ack, c.nak);
    if (c.nak) mgr->processNak(t.session, incFrameNum(c.ack));
    auto seen = Seen();
    if (c.resent < 0) {
      EXPECT_TRUE(seen.empty()) << c.what;
      continue;
    }
    ASSERT_EQ(seen.size(), 1u) << c.what;
    EXPECT_EQ(seen[0].type, pxenv::PTYPE_DATA) << c.what;
    EXPECT_EQ(seen[0].num, c.resent) << c.what;
    EXPECT_EQ(seen[0].msgId, 80u + uint32_t(c.resent)) << c.what;  // this round's frame, not the last
    EXPECT_EQ(seen[0].full, 0) << c.what;
  }
  EXPECT_EQ(w->pos, 6);
  // A slot keeps only its latest frame: after another round the request
  // for slot 2 brings frame 2 of that round.
  Send(30);  // frames 10..39
  mgr->processAck(t.session, 39, false);
  Send(30);  // frames 40..69 in flight
  net->ClearWritten();
  clock.Advance(200 * MSEC);
  mgr->processNak(t.session, 2);
  auto seen = Seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].num, 2);
  EXPECT_EQ(seen[0].msgId, 82u);
  net->ClearWritten();
  mgr->processNak(t.session, 79);  // 41 behind pos 40: out of reach
  EXPECT_TRUE(Seen().empty());
  // Frames out of reach are let go: at most the 40 slots behind pos keep one.
  size_t kept = 0;
  for (auto& f : w->acknowledged) kept += f != nullptr;
  EXPECT_EQ(kept, 40u);
  EXPECT_EQ(w->acknowledged[79], nullptr);
}

TEST_F(WindowFixture, ResendTiming) {
  Send(1);
  net->ClearWritten();
  clock.Advance(100 * MSEC);
  mgr->processWindows();
  EXPECT_TRUE(Seen().empty());  // not before more than 100 ms without a sample
  clock.Advance(1);
  mgr->processWindows();
  ASSERT_EQ(Seen().size(), 1u);
  EXPECT_EQ(Seen()[0].full, 0);
  EXPECT_EQ(w->frames[0]->resentCount, 1);
  // With a 4 ms sample the threshold is 12 ms, then 12 x the resends.
  mgr->processAck(t.session, 0, false);
  Send(1);
  net->ClearWritten();
  {
    std::lock_guard<std::mutex> g(w->mutex);
    w->latencyAvg = 4 * MSEC;
  }
  int64_t waits[] = {12 * MSEC, 12 * MSEC, 24 * MSEC, 36 * MSEC};
  size_t sent = 0;
  for (int64_t wait : waits) {
    clock.Advance(wait);
    mgr->processWindows();
    EXPECT_EQ(Seen().size(), sent);
    clock.Advance(1);
    mgr->processWindows();
    EXPECT_EQ(Seen().size(), ++sent);
  }
}

// A round trip measured on a starved machine (samples of many seconds, as
// when the peer's tasks got no processor for a while) makes 3 x the smoothed
// round trip longer than a channel's wait for a broadcast. The wait before
// a resend stays within 5 s all the same, the first one too: a lost frame
// with nothing sent behind it (no negative acknowledgement asks for it) is
// sent again within 5 s.
TEST_F(WindowFixture, AStarvedRoundTripWaitsAtMostFiveSecondsBeforeAResend) {
  const struct {
    int64_t latency;
    int64_t waits[3];  // before the first, second and third resend
  } cases[] = {
      {1 * SECOND, {3 * SECOND, 3 * SECOND, 5 * SECOND}},
      {2 * SECOND, {5 * SECOND, 5 * SECOND, 5 * SECOND}},
      {14'600 * MSEC, {5 * SECOND, 5 * SECOND, 5 * SECOND}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "smoothed round trip " << c.latency / MSEC << " ms");
    Reset();
    {
      std::lock_guard<std::mutex> g(w->mutex);
      w->latencyAvg = c.latency;
    }
    Send(1);
    net->ClearWritten();
    size_t sent = 0;
    for (int64_t wait : c.waits) {
      clock.Advance(wait);
      mgr->processWindows();
      EXPECT_EQ(Seen().size(), sent) << "resent within " << wait / MSEC << " ms of the last send";
      clock.Advance(1);
      mgr->processWindows();
      if (Seen().size() != ++sent) {
        ADD_FAILURE() << "not resent " << wait / MSEC << " ms after the last send";
        break;
      }
    }
  }
}

TEST_F(WindowFixture, TicketTypesHashAndAcks) {
  nodeid::TicketID tid{};
  tid[0] = 1;
  Reset(tid);
  mgr->setAck(t.session, 33);
  Send(1);  // carries the ack, so no frame of its own follows
  mgr->processWindows();
  mgr->sendAck(t.session, 34);
  mgr->sendNak(t.session, 35);
  auto seen = Seen();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].type, pxenv::PTYPE_DATA_TRS);
  EXPECT_EQ(seen[0].ack, 33);
  EXPECT_EQ(seen[1].type, pxenv::PTYPE_ACK_TRS);
  EXPECT_EQ(seen[1].ack, 34);
  EXPECT_EQ(seen[1].num, 0);
  EXPECT_EQ(seen[1].full, 0);
  EXPECT_EQ(seen[2].type, pxenv::PTYPE_NAK_TRS);
  for (auto& s : net->Written()) {
    types::ByteView f(s.data.data() + CRC_SIZE, s.data.size() - CRC_SIZE);
    uint32_t h = frameHash(t.conn->FrameKey().get(), f);
    EXPECT_NE(h, 0u);
    EXPECT_EQ(getU32(f.data() + 12), h);
  }
  // An owed acknowledgement with nothing to carry it leaves at the next pass.
  net->ClearWritten();
  mgr->setAck(t.session, 40);
  mgr->processWindows();
  seen = Seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].type, pxenv::PTYPE_ACK_TRS);
  EXPECT_EQ(seen[0].ack, 40);
  mgr->processWindows();
  EXPECT_EQ(Seen().size(), 1u);
}

TEST_F(WindowFixture, RefusedWindows) {
  auto s = std::make_shared<udpx::UDPSession>(t.conn, udpx::MDT_NORMAL, std::nullopt, 0);
  EXPECT_EQ(mgr->getSenderWindow(s, true), nullptr);
  s = std::make_shared<udpx::UDPSession>(t.conn, udpx::MDT_NORMAL, std::nullopt, 77);
  EXPECT_EQ(mgr->getSenderWindow(s, true), nullptr);  // not ready
  EXPECT_EQ(mgr->getReceiverWindow(s), nullptr);
  s->Ready = true;
  EXPECT_EQ(mgr->getSenderWindow(s, true), nullptr);  // no peer id
  s->PeerSessionId = 5;
  EXPECT_EQ(mgr->getSenderWindow(s, false), nullptr);
  EXPECT_NE(mgr->getSenderWindow(s, true), nullptr);
  EXPECT_NE(mgr->getReceiverWindow(s), nullptr);
  mgr->removeSenderWindow(s);
  mgr->removeReceiverWindow(s);
  EXPECT_EQ(mgr->getSenderWindow(s, false), nullptr);
}

}  // namespace
}  // namespace qc::network::peerxnet::pxnet
