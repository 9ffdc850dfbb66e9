#include "network/nettimer.h"

#include <gtest/gtest.h>

#include "network/facade_test.h"

namespace qc::network {
namespace {


TEST(NetworkTime, ChangeVectors) {
  struct Case {
    std::vector<int64_t> samples;
    int64_t change;
  };
  const Case cases[] = {
      {{}, 0},
      {{-10 * kMs, 0, 5 * kMs, 1000 * kMs}, 2'500'000},  // smallest and largest dropped
      {{-10 * kMs, 0, 5 * kMs}, -1'666'666},             // nothing dropped, truncated toward zero
      {{7}, 7},
      {{1, 2, 3, 4, 100, 200, 300, 400}, 76},             // two dropped at each end: (3 + 4 + 100 + 200) / 4
      {{3 * kSec, 3 * kSec, 3 * kSec}, TIME_SYNC_MAX_CHANGE},
      {{-5 * kSec}, -TIME_SYNC_MAX_CHANGE},
      {{INT64_MAX, INT64_MAX, INT64_MAX}, TIME_SYNC_MAX_CHANGE},
  };
  for (const auto& c : cases) EXPECT_EQ(NetTimer::computeTimeDifference(c.samples), c.change) << c.samples.size();
}

// Drives one NetTimer with fake peers.
struct FakeReceiver final : NetTimerReceiver {
  LocalTime now = 1'000 * kSec;
  std::vector<PeerRef> peers;
  PeerRef self = std::make_shared<nodeIdRec>();
  std::vector<std::pair<PeerRef, msgSyncTime>> sent;
  std::vector<PeerRef> GetAllPeers() override { return peers; }
  LocalTime GetLocalTime() override { return now; }
  PeerRef GetPID() override { return self; }
  Result<MessagePtr> MakeMessageIM(MsgType id, const IMarshal* payload, uint32_t originId) override {
    return network::MakeMessageIM(id, payload, originId, now);
  }
  Error sendTimeSyncMsgToPeer(const PeerRef& peer, const MessagePtr& m) override {
    msgSyncTime st;
    types::BytesReader r(m->Data.View());
    EXPECT_FALSE(st.Read(r));
    sent.emplace_back(peer, st);
    return {};
  }
  void addPeers(int n) {
    for (int i = 0; i < n; ++i) {
      auto p = std::make_shared<nodeIdRec>();
      p->id = TestNodeID(i + 10);
      peers.push_back(p);
    }
  }
  Message reply(const msgSyncTime& req, NetworkTime ans) {
    msgSyncTime r = req;
    r.curTimeAns = ans;
    return **network::MakeMessageIM(MSG_NET_SYNC_TIME, &r, 0, now);
  }
};

TEST(NetworkTime, RoundEndsOnTheSixthOfEightReplies) {
  FakeReceiver rcv;
  rcv.addPeers(8);
  NetTimer t;
  t.Init();
  EXPECT_EQ(t.OnTimer(&rcv, rcv.self), 0);  // the first tick starts round 1
  ASSERT_EQ(rcv.sent.size(), 8u);
  EXPECT_EQ(t.SyncSequence(), 1u);
  rcv.now += 10 * kMs;
  for (int i = 0; i < 6; ++i) {
    const auto& [p, req] = rcv.sent[i];
    // Each peer is 20 ms ahead of our network time at the exchange midpoint.
    auto [change, err] = t.OnReceivePeerMessage(&rcv, p, rcv.reply(req, rcv.now - 5 * kMs + 20 * kMs));
    EXPECT_FALSE(err);
    EXPECT_EQ(change, i == 5 ? 20 * kMs : 0) << i;
  }
  EXPECT_EQ(t.GetOffset(), 20 * kMs);
  // A reply to the ended round no longer counts.
  auto [late, err] = t.OnReceivePeerMessage(&rcv, rcv.sent[6].first, rcv.reply(rcv.sent[6].second, 5 * kSec));
  EXPECT_EQ(late, 0);
  EXPECT_EQ(t.OnTimer(&rcv, rcv.self), 0);
  EXPECT_EQ(t.GetOffset(), 20 * kMs);
}

TEST(NetworkTime, FourPeersEndAtTheDeadline) {
  FakeReceiver rcv;
  rcv.addPeers(4);
  NetTimer t;
  t.Init();
  t.OnTimer(&rcv, rcv.self);
  for (const auto& [p, req] : std::vector(rcv.sent))
    EXPECT_EQ(t.OnReceivePeerMessage(&rcv, p, rcv.reply(req, rcv.now + 4 * kMs)).first, 0);
  rcv.now += TIME_SYNC_LIMIT - 1;
  EXPECT_EQ(t.OnTimer(&rcv, rcv.self), 0);
  rcv.now += 1;
  EXPECT_EQ(t.OnTimer(&rcv, rcv.self), 4 * kMs);
  // The next round starts 45 s after the end.
  rcv.sent.clear();
  rcv.now += TIME_SYNC_INTERVAL - 1;
  t.OnTimer(&rcv, rcv.self);
  EXPECT_TRUE(rcv.sent.empty());
  rcv.now += 1;
  t.OnTimer(&rcv, rcv.self);
  EXPECT_EQ(rcv.sent.size(), 4u);
  EXPECT_EQ(t.SyncSequence(), 2u);
}

TEST(NetworkTime, NoPeersEndsWithNoChange) {
  FakeReceiver rcv;
  NetTimer t;
  t.Init();
  t.OnTimer(&rcv, rcv.self);
  rcv.now += TIME_SYNC_LIMIT;
  EXPECT_EQ(t.OnTimer(&rcv, rcv.self), 0);
  EXPECT_EQ(t.GetOffset(), 0);
}

TEST(NetworkTime, OnlyAnswersToOwnRequestsCount) {
  FakeReceiver rcv;
  rcv.addPeers(6);
  NetTimer t;
  t.Init();
  t.OnTimer(&rcv, rcv.self);
  const auto reqs = rcv.sent;
  const PeerRef stranger = std::make_shared<nodeIdRec>();
  struct Case {
    const char* name;
    PeerRef from;
    msgSyncTime req;
  };
  msgSyncTime wrongSeq = reqs[0].second;
  wrongSeq.sequence += 1;
  msgSyncTime wrongTime = reqs[1].second;
  wrongTime.curTimeReq -= kSec;  // an echoed request time that is not ours
  const Case cases[] = {
      {"another sequence", reqs[0].first, wrongSeq},
      {"a forged request time", reqs[1].first, wrongTime},
      {"a peer we did not ask", stranger, reqs[2].second},
  };
  for (const auto& c : cases) {
    auto [change, err] = t.OnReceivePeerMessage(&rcv, c.from, rcv.reply(c.req, 50 * kSec));
    EXPECT_EQ(change, 0) << c.name;
    EXPECT_FALSE(err) << c.name;
  }
  // The same peer's reply counts once.
  for (int k = 0; k < 6; ++k) t.OnReceivePeerMessage(&rcv, reqs[3].first, rcv.reply(reqs[3].second, rcv.now + kMs));
  rcv.now += TIME_SYNC_LIMIT;
  EXPECT_EQ(t.OnTimer(&rcv, rcv.self), kMs);
}

TEST(NetworkTime, RequestsAreAnsweredAndBadPayloadsRefused) {
  FakeReceiver rcv;
  NetTimer t;
  t.Init();
  const PeerRef peer = std::make_shared<nodeIdRec>();
  msgSyncTime req;
  req.sequence = 9;
  req.curTimeReq = 12345;
  auto m = network::MakeMessageIM(MSG_NET_SYNC_TIME, &req, 0, rcv.now);
  auto [change, err] = t.OnReceivePeerMessage(&rcv, peer, **m);
  EXPECT_EQ(change, 0);
  EXPECT_FALSE(err);
  ASSERT_EQ(rcv.sent.size(), 1u);
  EXPECT_EQ(rcv.sent[0].second.sequence, 9u);
  EXPECT_EQ(rcv.sent[0].second.curTimeReq, 12345);
  EXPECT_EQ(rcv.sent[0].second.curTimeAns, rcv.now);  // local time plus offset 0
  auto shortMsg = network::MakeMessage(MSG_NET_SYNC_TIME, Bytes(19, 1), 0, rcv.now);
  EXPECT_TRUE(t.OnReceivePeerMessage(&rcv, peer, **shortMsg).second);
}

TEST(NetworkTime, DisconnectDropsTheSample) {
  FakeReceiver rcv;
  rcv.addPeers(2);
  NetTimer t;
  t.Init();
  t.OnTimer(&rcv, rcv.self);
  t.OnReceivePeerMessage(&rcv, rcv.sent[0].first, rcv.reply(rcv.sent[0].second, rcv.now + 8 * kMs));
  t.OnReceivePeerMessage(&rcv, rcv.sent[1].first, rcv.reply(rcv.sent[1].second, rcv.now + 2 * kMs));
  t.OnPeerDisconnect(&rcv, rcv.sent[0].first);
  rcv.now += TIME_SYNC_LIMIT;
  EXPECT_EQ(t.OnTimer(&rcv, rcv.self), 2 * kMs);

}

// Liars on the bus: facades whose clocks run 20 minutes ahead answer with
// their own network time.
int64_t offsetAfterOneRound(int honest, int liars) {
  BusCluster c;
  NetFacade& a = c.Add(0, 1);
  for (int i = 0; i < honest + liars; ++i) {
    c.Add(0, 1);
    if (i >= honest) c.eps.back()->SetClockSkew(20 * 60 * kSec);
  }
  c.Settle(2);
  c.Run(TIME_SYNC_LIMIT + kSec, 250 * kMs);
  return a.GetTimer().GetOffset();
}

TEST(NetworkTime, TwoLyingPeersMoveTimeNoMoreThanTheBound) {
  // Among 8 peers the two liars fall into the dropped quarters.
  EXPECT_EQ(offsetAfterOneRound(6, 2), 0);
  // Among 4 the mean of the middle still leans toward them, but one round
  // moves the time by at most the bound.
  const int64_t off = offsetAfterOneRound(2, 2);
  EXPECT_GT(off, 0);
  EXPECT_LE(off, TIME_SYNC_MAX_CHANGE);
}


TEST(NetworkTime, ExtremeAnswersAreCheckedAndBounded) {
  // Answers at the ends of the 64-bit range: the sample either does not fit
  // (dropped) or is cut to the bound; nothing overflows.
  const NetworkTime answers[] = {INT64_MAX, INT64_MIN, INT64_MAX - 1, INT64_MIN + 1, 1, -1};
  FakeReceiver rcv;
  rcv.addPeers(6);
  NetTimer t;
  t.Init();
  t.OnTimer(&rcv, rcv.self);
  ASSERT_EQ(rcv.sent.size(), 6u);
  rcv.now += kMs;
  for (size_t i = 0; i < 6; ++i) (void)t.OnReceivePeerMessage(&rcv, rcv.sent[i].first, rcv.reply(rcv.sent[i].second, answers[i]));
  rcv.now += TIME_SYNC_LIMIT;
  (void)t.OnTimer(&rcv, rcv.self);
  EXPECT_LE(t.GetOffset(), TIME_SYNC_MAX_CHANGE);
  EXPECT_GE(t.GetOffset(), -TIME_SYNC_MAX_CHANGE);
}

}  // namespace
}  // namespace qc::network
