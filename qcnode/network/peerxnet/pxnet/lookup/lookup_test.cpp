/*
 * Drives ClosestLookup against a recording host, so the requests it makes end up in lists instead
 * of on a network. A test starts a lookup or hands a message to a handler, plays the answering
 * peers itself where answers are needed, and then checks what the host recorded or what reached
 * the callback. A collecting lookup works on its own thread, so its result is awaited with a time
 * limit through LkResult and its later requests are polled for with lkEventually.
 */
#include "network/peerxnet/pxnet/lookup/lookup.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "network/netsub/prober/prober_test.h"

namespace qc::network::peerxnet::pxnet::lookup {
namespace {

namespace pt = netsub::prober::testing;
using namespace std::chrono_literals;

// Stands in for the node: calls that would send or save something append to a list. The mutex is
// needed because a running collection calls in from its own thread while the test reads.
struct LkHost final : LookupHost {
  pt::Tables t;
  std::mutex mu;
  std::vector<NodeID> asked;
  std::vector<Peers> saved;
  std::vector<std::pair<NodeID, msgx::Msg>> introduced;
  std::vector<msgx::Msg> answers;

  NodeID GetNodeID() const override { return pt::OwnID(); }
  std::shared_ptr<netsub::prober::Prober> GetProber() const override { return t.p; }
  void LookupNodePeerRequest(const Peer& p) override {
    std::lock_guard<std::mutex> g(mu);
    asked.push_back(p.ID);
  }
  // A fixed id that no other record here uses, so the introducer test can recognise it in a stored
  // record.
  NodeID BootNodeID() const override { return pt::MakeID(0x01, 99); }
  void KeepShardId(Peer&) override {}
  void SaveReliablePeerList(const Peers& peers) override {
    std::lock_guard<std::mutex> g(mu);
    saved.push_back(peers);
  }
  Error SendOn(const ConnPtr&, const msgx::Msg& m) override {
    std::lock_guard<std::mutex> g(mu);
    answers.push_back(m);
    return {};
  }
  Error SendToPeerOrThroughRelay(const Peer& dest, msgx::Msg& m, ThreadRunMode) override {
    std::lock_guard<std::mutex> g(mu);
    introduced.emplace_back(dest.ID, m);
    return {};
  }
  Peer Self() const override { return t.self->Get(); }
  size_t askedCount() {
    std::lock_guard<std::mutex> g(mu);
    return asked.size();
  }
};

// Waits (bounded) for the lookup's result.
struct LkResult {
  // The callback captures this object, so it must outlive the lookup or at least the callback's
  // run. The tests ensure that by waiting for the result, or by declaring it outside the lookup's
  // scope.
  std::mutex mu;
  std::condition_variable cv;
  std::optional<Peers> got;
  LookupCallback cb() {
    return [this](Peers p) {
      std::lock_guard<std::mutex> g(mu);
      got = std::move(p);
      cv.notify_all();
    };
  }
  std::optional<Peers> wait() {
    std::unique_lock<std::mutex> g(mu);
    // After 10 s without a callback this returns an empty optional, which a caller can tell apart
    // from a delivered but empty peer list.
    cv.wait_for(g, 10s, [&] { return got.has_value(); });
    return got;
  }
};

// Ids n down to 1 under one first byte; n = 3 gives 3, 2, 1. Pool order is thus the reverse of id
// order, which lets a test see which of the two the lookup followed.
Peers lkPool(uint8_t first, uint32_t n) {
  Peers out;
  for (uint32_t k = n; k >= 1; --k) out.push_back(pt::MakePeer(pt::MakeID(first, k), 0));  // descending order
  return out;
}

// Polls every 5 ms for about 5 s at most. The last call after the loop gives the verdict, so a
// condition that turns true during the final sleep still counts.
template <class P>
bool lkEventually(P pred) {
  for (int i = 0; i < 1000 && !pred(); ++i) std::this_thread::sleep_for(5ms);
  return pred();
}

DiscoveredNodes lkAnswer(const Peers& peers) {
  DiscoveredNodes d;
  d.Peers = peers;
  return d;
}

TEST(ClosestLookup, FirstWaveLowestIdsThenMoreAsAnswersComeAndTheResultIsCut) {
  LkHost host;
  ClosestLookup lk(host);
  LkResult res;
  lk.RequestClosestNodeFromSelf(lkPool(0x10, 40), ClosestPeerSize{16, 16}, res.cb());
  // Can be checked without waiting because the request returns only after its first wave is sent:
  // 16 of the 40 candidates, the larger of the two set sizes.
  ASSERT_EQ(host.askedCount(), 16u);
  for (uint32_t k = 1; k <= 16; ++k) EXPECT_EQ(host.asked[k - 1], pt::MakeID(0x10, k));
  // A first answer with new nodes: counted down, the 17th candidate is asked.
  lk.AppendLookupNodesFromPeer(lkAnswer(lkPool(0x20, 15)));
  ASSERT_TRUE(lkEventually([&] { return host.askedCount() == 17; }));
  // The 15 new ids joined the candidates as well, but the lowest id not yet asked is still number
  // 17 of the original pool.
  EXPECT_EQ(host.asked[16], pt::MakeID(0x10, 17));
  // Answers of known ids only still count down.
  for (int k = 0; k < 15; ++k) lk.AppendLookupNodesFromPeer(lkAnswer(lkPool(0x10, 3)));
  // One answer above and 15 in the loop make 16, the size of the first wave, so the lookup ends by
  // count and not by silence.
  auto got = res.wait();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->size(), 32u);  // 55 gathered, cut to Intra + Inter
  EXPECT_EQ((*got)[0].ID, pt::MakeID(0x10, 40));  // pool order first
  // Polled, since the callback may deliver the result shortly before the task is counted as
  // finished.
  EXPECT_TRUE(lkEventually([&] { return lk.Running() == 0; }));
  // The answers fed the prober too.
  EXPECT_TRUE(host.t.p->FindById(pt::MakeID(0x20, 3)).second);
}

TEST(ClosestLookup, EmptyAnswersDoNotCountAndSilenceEndsTheLookup) {
  LkHost host;
  ClosestLookup lk(host);
  LkResult res;
  lk.RequestClosestNodeFromSelf(lkPool(0x10, 10), ClosestPeerSize{16, 16}, res.cb());
  EXPECT_EQ(host.askedCount(), 10u);
  // Nine of the ten requests are answered, each with one id under a different first byte, so nine
  // new records join the ten of the pool.
  for (int k = 0; k < 9; ++k) lk.AppendLookupNodesFromPeer(lkAnswer(lkPool(0x30 + k, 1)));
  lk.AppendLookupNodesFromPeer(lkAnswer(Peers{}));  // does not count down
  auto got = res.wait();  // the last request stays open: 1 s of silence ends it
  ASSERT_TRUE(got);
  // 10 + 9 = 19 stays below the limit of 16 + 16 = 32, so nothing is cut.
  EXPECT_EQ(got->size(), 19u);  // passed whole
}

TEST(ClosestLookup, StopEndsARunningCollection) {
  LkHost host;
  // Declared outside the block because the callback writes into it and the lookup must be gone
  // first.
  LkResult res;
  {
    ClosestLookup lk(host);
    lk.RequestClosestNodeFromSelf(lkPool(0x10, 4), ClosestPeerSize{16, 16}, res.cb());
    // The task is already counted when the request returns, so no polling is needed here; the same
    // holds for the 0 after Stop, which waits for the task.
    EXPECT_EQ(lk.Running(), 1);
    lk.Stop();
    EXPECT_EQ(lk.Running(), 0);
    LkResult after;
    lk.RequestClosestNodeFromSelf(lkPool(0x10, 4), ClosestPeerSize{16, 16}, after.cb());
    EXPECT_EQ(lk.Running(), 0);  // a stopped table starts none
    // A request to a stopped table still calls its callback, so a caller waiting for the result is
    // not left hanging.
    ASSERT_TRUE(after.wait());
  }
  EXPECT_TRUE(res.wait());
}

TEST(ClosestLookup, TheSingleRequestAsksOnlyTheFirstPeer) {
  LkHost host;
  ClosestLookup lk(host);
  LkResult res;
  lk.RequestClosestNodeFromClosestNode(res.cb(), lkPool(0x10, 3));
  ASSERT_EQ(host.askedCount(), 1u);
  // The pool is in descending order, so its first peer is id 3: the single request goes by list
  // position and not by lowest id.
  EXPECT_EQ(host.asked[0], pt::MakeID(0x10, 3));
  auto got = res.wait();
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->empty());
  EXPECT_EQ(lk.Running(), 0);
}

TEST(ClosestLookup, AnsweringARequest) {
  LkHost host;
  for (uint32_t k = 1; k <= 3; ++k) host.t.AddAlive(pt::MakeID(0x81, k), 0);
  const NodeID asker = pt::MakeID(0x82, 7);
  host.t.AddAlive(asker, 0);  // the asker is among the nodes to return
  ClosestLookup lk(host);
  ConnPtr conn = udpx::UDPConn::Make(nullptr, netsub::prober::peer::UDPAddr{{203, 0, 113, 9}, 4444}, 1);

  auto request = [&](const std::string& localEp, const NodeID& from) {
    netsub::prober::peer::PeerWithoutID rec;
    rec.Endpoint = {"10.1.1.1", 30803};
    rec.LocalEpStr = localEp;
    rec.SID = 0;
    msgx::Msg m;
    m.Type = pxenv::CMD_LOOKUP_NODE_PEER;
    m.SenderID = from.AsBinStr();
    m.Content = msgx::EncodeContent(rec);
    return m;
  };
  // Seen address differs from what it claims: the observed endpoint is used.
  ASSERT_FALSE(lk.HandleLookupNodePeer(conn, request("10.1.1.1:30803", asker), pxenv::RUNMODE_TASK));
  ASSERT_EQ(host.answers.size(), 1u);
  EXPECT_EQ(host.answers[0].Type, pxenv::CMD_LOOKUP_NODE_PEER_RESPONSE);
  DiscoveredNodes listed;
  ASSERT_FALSE(msgx::DecodeContent(host.answers[0].Content, listed));
  EXPECT_FALSE(listed.Peers.empty());
  // The listed records name the answering node as their introducer.
  for (const Peer& p : listed.Peers) EXPECT_EQ(p.FromID, pt::OwnID());
  ASSERT_FALSE(host.introduced.empty());
  for (auto& [to, m] : host.introduced) {
    EXPECT_NE(to, asker);  // no introduction of the asker to itself
    netsub::prober::peer::Peers one;
    ASSERT_FALSE(msgx::DecodeContent(m.Content, one));
    ASSERT_EQ(one.size(), 1u);
    EXPECT_EQ(one[0].ID, asker);
    EXPECT_EQ(one[0].Endpoint.IP, "203.0.113.9");
    EXPECT_EQ(one[0].Endpoint.Port, 4444);
  }
  // The claimed local endpoint matches the seen address: the sent endpoint is kept.
  host.introduced.clear();
  ASSERT_FALSE(lk.HandleLookupNodePeer(conn, request(conn->GetAddrStr(), asker), pxenv::RUNMODE_TASK));
  ASSERT_FALSE(host.introduced.empty());
  netsub::prober::peer::Peers one;
  ASSERT_FALSE(msgx::DecodeContent(host.introduced[0].second.Content, one));
  EXPECT_EQ(one[0].Endpoint.IP, "10.1.1.1");

  // Refusals.
  host.answers.clear();
  // A request under the node's own id is ignored: no error, and no answer either.
  EXPECT_FALSE(lk.HandleLookupNodePeer(conn, request("", pt::OwnID()), pxenv::RUNMODE_TASK));  // from itself
  msgx::Msg junk = request("", asker);
  junk.Content = netsub::datatrain::DataSlice::Copy(types::ByteView(reinterpret_cast<const uint8_t*>("\x05"), 1));
  // A single byte does not decode to a peer record, and the handler reports that as a missing
  // sender.
  EXPECT_EQ(lk.HandleLookupNodePeer(conn, junk, pxenv::RUNMODE_TASK).text(), "sender nil");
  ConnPtr noPort = udpx::UDPConn::Make(nullptr, netsub::prober::peer::UDPAddr{{203, 0, 113, 9}, 0}, 2);
  EXPECT_EQ(lk.HandleLookupNodePeer(noPort, request("x", asker), pxenv::RUNMODE_TASK).text(), "invalid endpoint");
  // Covers all three refusals, since the list was cleared before the first of them.
  EXPECT_TRUE(host.answers.empty());
}

TEST(ClosestLookup, AnswersFixTheirIntroducerAndIgnoreJunk) {
  LkHost host;
  ClosestLookup lk(host);
  Peer p = pt::MakePeer(pt::MakeID(0x40, 1), 0);
  // A record that names itself as its own introducer; the handler must replace that before the
  // prober stores it.
  p.FromID = p.ID;
  msgx::Msg m;
  m.Type = pxenv::CMD_LOOKUP_NODE_PEER_RESPONSE;
  m.Content = msgx::EncodeContent(lkAnswer(Peers{p}));
  EXPECT_FALSE(lk.HandleLookupNodePeerResponse(nullptr, m, pxenv::RUNMODE_TASK));
  auto [found, ok] = host.t.p->FindById(p.ID);
  ASSERT_TRUE(ok);
  EXPECT_EQ(found.FromID, pt::MakeID(0x01, 99));  // the boot node
  m.Content = netsub::datatrain::DataSlice::Copy(types::ByteView(reinterpret_cast<const uint8_t*>("\x7f\x01"), 2));
  // Undecodable content is dropped without an error, just as a good answer returns none.
  EXPECT_FALSE(lk.HandleLookupNodePeerResponse(nullptr, m, pxenv::RUNMODE_TASK));
}

}  // namespace
}  // namespace qc::network::peerxnet::pxnet::lookup
