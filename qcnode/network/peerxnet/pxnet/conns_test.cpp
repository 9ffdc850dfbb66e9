/*
 * Runs two session managers on one fake network and checks connection lookup, hole-puncher
 * candidates, session pairing, closing after missed alive reports, and reset. Each manager has a
 * fake node whose queue catches what it sends. Session-control messages reach the other manager
 * when Relay decodes that queue and calls the handlers, so a test decides when offers and answers
 * arrive and can make them cross. Results are read straight from the tables and session fields.
 */
#include <gtest/gtest.h>

#include "network/peerxnet/pxnet/pxnet_test.h"

namespace qc::network::peerxnet::pxnet {
namespace {

using namespace testing;

struct ConnFixture : ::testing::Test {
  EnvGuard env;
  std::shared_ptr<FakeNet> net = FakeNet::Make(5);
  FakeNode nodeA{0xA1}, nodeB{0xB2};
  // Declared after the network and the nodes, so the managers are destroyed before the objects
  // they use.
  std::unique_ptr<SessionMgr> a, b;
  UDPAddr addrA = Addr(1, 6000), addrB = Addr(2, 6000);
  void SetUp() override {
    a = SessionMgr::WithSocket(std::move(net->Open(addrA)).value());
    b = SessionMgr::WithSocket(std::move(net->Open(addrB)).value());
    a->SetCNode(&nodeA);
    b->SetCNode(&nodeB);
    // Empties whatever the setup queued, so that the tests count only their own messages.
    nodeA.TakeQueued();
    nodeB.TakeQueued();
  }
  // Makes a connection without asking for hole punchers, which leaves the tests in control of when
  // punching starts.
  ConnPtr Make(SessionMgr& m, const nodeid::NodeID* id, const UDPAddr& at, bool toBoot = false) {
    auto r = m.getCreateConn(toBoot, false, false, id, &at, std::nullopt, std::nullopt, 0, nullptr);
    EXPECT_TRUE(r.ok());
    return r.ok() ? *r : nullptr;
  }
  // Hands every session-control message queued by `from` to `to`'s handlers.
  void Relay(FakeNode& from, SessionMgr& to, const ConnPtr& conn) {
    // conn is the receiver's connection towards the sender. The batch is taken once; answers
    // queued by the handlers wait for a Relay in the other direction.
    for (auto& p : from.TakeQueued()) {
      ASSERT_TRUE(p.Msg.has_value());
      auto m = QueuedMsg(p);
      ASSERT_TRUE(m.ok()) << m.error().text();
      udpx::SessionMakingData d;
      // DecodeContent returns an error value, so false means success.
      ASSERT_FALSE(msgx::DecodeContent(m->Content, d));
      if (m->Type == pxenv::CMD_SESSION_OFFER) to.ProcessSessionOffer(conn, d);
      if (m->Type == pxenv::CMD_SESSION_ANSWER) to.ProcessSessionAnswer(conn, d);
    }
  }
};

TEST_F(ConnFixture, LookupRules) {
  nodeid::NodeID idB = nodeB.id;
  // Rejected before any lookup, since only a boot node may lack an id.
  EXPECT_FALSE(a->getCreateConn(false, false, false, nullptr, &addrB, std::nullopt, std::nullopt, 0, nullptr).ok());
  ConnPtr boot = Make(*a, nullptr, addrB, true);  // a boot node by address alone
  ASSERT_NE(boot, nullptr);
  // An in-progress connection without a peer id is found by its address, also when an id is asked for.
  EXPECT_EQ(a->GetConn(&idB, &addrB), boot);
  EXPECT_EQ(a->GetConn(nullptr, &addrB), boot);
  EXPECT_NE(boot->ManagerSession, nullptr);
  EXPECT_EQ(boot->ManagerSession->DeliveryType, udpx::MDT_TIME_CRITICAL);
  EXPECT_NE(boot->ConnId, 0u);
  EXPECT_FALSE(boot->DH_Msg.empty());
  nodeid::NodeID other{};
  other[0] = 9;
  ConnPtr c = Make(*a, &other, Addr(3, 6000));
  EXPECT_EQ(a->GetConn(&other, nullptr), c);
  nodeid::NodeID zero{}, fresh{};
  fresh[0] = 10;
  // An unused address is needed here. At addrB the lookup would return the boot connection, which
  // has no peer id and matches by address, and the check in createConn would not be reached.
  const UDPAddr elsewhere = Addr(5, 6000);
  auto r = a->getCreateConn(false, false, false, &zero, &elsewhere, std::nullopt, std::nullopt, 0, nullptr);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "Couldn't create a connection");
  // The id is unknown and there is no address, so lookup misses and createConn refuses.
  r = a->getCreateConn(false, false, false, &fresh, nullptr, std::nullopt, std::nullopt, 0, nullptr);
  ASSERT_FALSE(r.ok());
  // The boot connection and c; the refused calls left nothing behind.
  EXPECT_EQ(a->ConnsInProgress().size(), 2u);
}

TEST_F(ConnFixture, HolePunchCandidatesAndCallbacks) {
  nodeid::NodeID idB = nodeB.id;
  SessionMgr::IntAddr local;
  local.IPs = {"192.168.1.5", "127.0.0.7"};
  local.Port = 7000;
  SessionMgr::Endpoint bva{"203.0.113.9", 7100};
  const UDPAddr pub{types::Bytes{198, 51, 100, 1}, 7200};
  std::vector<bool> calls;
  auto cb = [&](const ConnPtr&, bool ok) { calls.push_back(ok); };
  // Two local addresses, plus the boot view and public addresses with two ports each, give six
  // punchers.
  auto r = a->GetCreateConn(false, false, &idB, &pub, local, bva, 7300, cb);
  ASSERT_TRUE(r.ok());
  ConnPtr c = *r;
  std::vector<std::string> addrs;
  for (auto& hp : c->HolePunchers) {
    addrs.push_back(hp->Addr.String());
    EXPECT_EQ(hp->Phase, udpx::HP_OFFER_NODEID);
  }
  // The order is local, boot view, direct, and the local ones get no second entry for the
  // forwarded port.
  EXPECT_EQ(addrs, (std::vector<std::string>{"192.168.1.5:7000", "127.0.0.7:7000", "203.0.113.9:7100",
                                             "203.0.113.9:7300", "198.51.100.1:7200", "198.51.100.1:7300"}));
  EXPECT_EQ(c->HolePunchers[1]->NextSendTime, 0);  // loopback: at once
  // Both times start from the same t0, so the difference is exactly 200'000'000 - 100'000'000.
  EXPECT_EQ(c->HolePunchers[2]->NextSendTime - c->HolePunchers[0]->NextSendTime, 100'000'000);
  EXPECT_EQ(a->HolePuncherCount(), 6u);
  EXPECT_EQ(c->ConnCallbacks.size(), 1u);
  // Again while not active: the same punchers re-armed, the callback queued.
  ASSERT_TRUE(a->GetCreateConn(false, false, &idB, &pub, std::nullopt, std::nullopt, 0, cb).ok());
  // The public address matches an existing puncher by its text, and forwarded port 0 adds none.
  EXPECT_EQ(a->HolePuncherCount(), 6u);
  EXPECT_EQ(c->ConnCallbacks.size(), 2u);
  EXPECT_TRUE(calls.empty());
  // Active: called at once with true.
  c->Status = udpx::CS_ACTIVE;
  ASSERT_TRUE(a->GetCreateConn(false, false, &idB, nullptr, std::nullopt, std::nullopt, 0, cb).ok());
  EXPECT_EQ(calls, (std::vector<bool>{true}));
  // Neither active nor punching: false at once.
  nodeid::NodeID idC{};
  idC[0] = 3;
  ConnPtr plain = Make(*a, &idC, Addr(4, 6000));
  // Without punchers from Make and without an address here there is no candidate, so the callback
  // gets false.
  ASSERT_TRUE(a->GetCreateConn(false, false, &idC, nullptr, std::nullopt, std::nullopt, 0, cb).ok());
  EXPECT_EQ(calls, (std::vector<bool>{true, false}));
  (void)plain;
}

TEST_F(ConnFixture, OfferAnswerPairsAndCrossingOffers) {
  // The same link seen from both ends: ab belongs to a, ba to b.
  ConnPtr ab = Make(*a, &nodeB.id, addrB), ba = Make(*b, &nodeA.id, addrA);
  SessionPtr sa = a->getSession(ab, udpx::MDT_NORMAL, nullptr, true, true);
  ASSERT_NE(sa, nullptr);
  EXPECT_EQ(sa->MissingCount.load(), -1);
  Relay(nodeA, *b, ba);  // offer
  SessionPtr sb = b->getSession(ba, udpx::MDT_NORMAL, nullptr, false, false);
  ASSERT_NE(sb, nullptr);
  EXPECT_EQ(sb->PeerSessionId.load(), sa->SessionId);
  EXPECT_FALSE(sb->Ready.load());  // ready with its first valid frame
  Relay(nodeB, *a, ab);  // answer
  EXPECT_TRUE(sa->Ready.load());
  EXPECT_EQ(sa->PeerSessionId.load(), sb->SessionId);
  // The answer queued sa for processing exactly once.
  EXPECT_EQ(a->TakeReadySessions().size(), 1u);
  EXPECT_TRUE(a->HasSession(ab, nullptr, true));
  // Crossing offers of a ticket pair both ends.
  nodeid::TicketID t{};
  t[0] = 1;
  SessionPtr ta = a->getSession(ab, udpx::MDT_NORMAL, &t, true, true);
  SessionPtr tb = b->getSession(ba, udpx::MDT_NORMAL, &t, true, true);
  // Now b learns ta's id and queues its answer behind its own offer.
  Relay(nodeA, *b, ba);
  // Both reach a: the offer pairs ta and queues an answer, then b's answer makes ta ready.
  Relay(nodeB, *a, ab);
  // The answer from a makes tb ready. The last relay finds nothing more to deliver.
  Relay(nodeA, *b, ba);
  Relay(nodeB, *a, ab);
  EXPECT_EQ(ta->PeerSessionId.load(), tb->SessionId);
  EXPECT_EQ(tb->PeerSessionId.load(), ta->SessionId);
  EXPECT_TRUE(ta->Ready.load());
  EXPECT_TRUE(tb->Ready.load());
  // An offer naming another peer id replaces the session by a new one.
  b->ProcessSessionOffer(ba, udpx::SessionMakingData{424242, 0, std::nullopt});
  SessionPtr nb = b->getSession(ba, udpx::MDT_NORMAL, nullptr, false, false);
  ASSERT_NE(nb, nullptr);
  EXPECT_NE(nb, sb);
  EXPECT_EQ(nb->PeerSessionId.load(), 424242u);
  auto answers = nodeB.TakeQueued();
  // One answer, sent for the replacement session.
  ASSERT_EQ(answers.size(), 1u);
}

TEST_F(ConnFixture, AliveReportsCloseAfterThreeMissesInARow) {
  ConnPtr ab = Make(*a, &nodeB.id, addrB);
  SessionPtr s = a->getSession(ab, udpx::MDT_NORMAL, nullptr, true, false);
  // Set by hand in place of a handshake; unready sessions are not counted.
  s->PeerSessionId = 5;
  s->Ready = true;
  int closedByRemote = 0;
  a->SetSessionClosedByRemoteCB(ab, nullptr, [&](const ConnPtr&, const nodeid::TicketID* tid) {
    closedByRemote++;
    EXPECT_EQ(tid, nullptr);
  });
  const std::vector<uint32_t> none, listed{s->SessionId};
  // Two misses take the count from -1 to 1 and then 2, one short of closing.
  a->ProcessAliveSessions(ab, none);
  a->ProcessAliveSessions(ab, none);
  a->ProcessAliveSessions(ab, listed);  // listed again: the count starts over
  EXPECT_EQ(s->MissingCount.load(), -1);
  a->ProcessAliveSessions(ab, none);
  a->ProcessAliveSessions(ab, none);
  EXPECT_FALSE(s->Closed.load());
  // The third miss in a row since the restart.
  a->ProcessAliveSessions(ab, none);
  EXPECT_TRUE(s->Closed.load());
  EXPECT_EQ(closedByRemote, 1);
  // The close notice passes the send queue.
  auto q = nodeA.TakeQueued();
  ASSERT_EQ(q.size(), 1u);
  EXPECT_EQ(q[0].DeliveryType, udpx::MDT_BLOCK_WRITES);
  // A session that is not ready is never counted.
  SessionPtr t = a->getSession(ab, udpx::MDT_NORMAL, nullptr, false, false);
  EXPECT_EQ(t, s);
  // The manager session is in the same list but not ready, so five reports without its id left it
  // at -1.
  EXPECT_EQ(ab->ManagerSession->MissingCount.load(), -1);
}

TEST_F(ConnFixture, ResetRemovesSessionsAndPostsOutsideTheLock) {
  ConnPtr ab = Make(*a, &nodeB.id, addrB);
  SessionPtr s = a->getSession(ab, udpx::MDT_NORMAL, nullptr, true, false);
  // The manager session and s.
  EXPECT_EQ(a->SessionCount(), 2u);
  // The disconnect consumer looks at the tables: it would wait forever if
  // the event were posted under the connection lock.
  nodeA.onDisconnect = [&](const ChangedNode&) { (void)a->GetConn(nullptr, &addrB); };
  ConnPtr fresh = a->resetConn(ab, addrB, false);
  ASSERT_NE(fresh, nullptr);
  EXPECT_TRUE(ab->Removed.load());
  EXPECT_TRUE(fresh->Resetting.load());
  EXPECT_EQ(a->SessionCount(), 1u);  // the new manager session only
  EXPECT_EQ(a->getConnAndSession(s->SessionId).second, nullptr);
  ASSERT_EQ(nodeA.disconnects.size(), 1u);
  EXPECT_EQ(nodeA.disconnects[0].ID, nodeB.id);
  EXPECT_EQ(nodeA.disconnects[0].Endpoint, addrB.String());
  EXPECT_EQ(a->GetConn(&nodeB.id, nullptr), fresh);
  // Removing the old one again changes nothing.
  EXPECT_EQ(a->resetConn(nullptr, addrB, false), nullptr);
  EXPECT_EQ(a->ConnsInProgress().size(), 1u);
}

}  // namespace
}  // namespace qc::network::peerxnet::pxnet
