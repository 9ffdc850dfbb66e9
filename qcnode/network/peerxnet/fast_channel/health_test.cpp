#include "network/peerxnet/fast_channel/health.h"

#include <gtest/gtest.h>

#include <thread>

#include "network/peerxnet/fast_channel/fast_channel_test.h"
#include "util/clog/logcapture_test.h"

namespace qc::network::peerxnet::fast_channel {
namespace {

using testing::ContentOf;
using testing::FakeChannelClock;
using testing::FakeChannelNode;
using testing::IdWithDnaPrefix;
using testing::MakeTestConn;
using testing::TestChannelTicket;
using testing::TestEndpoint;

constexpr int64_t kSecond = 1'000'000'000;

// Eight members, one per 3-bit DNA prefix (index = prefix, 0 the own node).
// Neighbours with inverse: of 000 are 001, 010, 100, 111; of 011 are 010,
// 001, 111, 100.
class ChannelHealthTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tid = TestChannelTicket(4);
    for (uint32_t k = 0; k < 8; ++k) {
      auto [id, dna] = IdWithDnaPrefix(tid, k, 3);
      ids[k] = id;
      dnas[k] = dna;
    }
    ch = NewTicketChannel(&node, tid, network::CHKIND_TEST, network::DefaultChannelExpireTime, dnas[0]);
    node.map.Put(tid, ch);
  }
  void addMembers(std::initializer_list<int> ks) {
    MemberInfos l;
    for (int k : ks) l.AppendIfMissing(dnas[k], {static_cast<uint8_t>(k + 1)});
    ch->AddVerifiedMembers(l);
  }
  bool isMember(int k) { return !ch->GetVerifiedMembers(dnas[k]).empty(); }
  // A connection authenticated as node k, registered for the channel.
  ConnPtr connectPeer(int k) {
    ch->AddExtChannelPeer(dnas[k], TestEndpoint(ids[k], 32000 + k));
    ConnPtr c = ch->FindChannelPeer(dnas[k]).first->udp;
    if (c) node.mgr.MarkReady(c, tid);
    return c;
  }
  FakeChannelClock clock;
  FakeChannelNode node;
  nodeid::TicketID tid{};
  nodeid::NodeID ids[8];
  ChMemberID dnas[8];
  TicketChannelPtr ch;
};

TEST_F(ChannelHealthTest, ReportsAndTheSweep) {
  addMembers({0, 1, 2, 3, 4, 5, 6, 7});
  struct Step {
    const char* name;
    int sender, member;
    bool remove;
    int64_t advance;  // before the step's sweep
    HealthState after;
    bool memberAfter;
  };
  const Step steps[] = {
      {"own DNA is never reported", 3, 0, true, 0, HEALTH_NONE, true},
      {"a sender that is no neighbour of the member", 3, 5, true, 0, HEALTH_NONE, true},
      {"a neighbour reports 1 silent", 0, 1, true, 0, HEALTH_SILENT, true},
      {"another silent report changes nothing", 0, 1, true, 10 * kSecond, HEALTH_SILENT, true},
      {"1 reported alive again", 0, 1, false, 0, HEALTH_ALIVE, true},
      {"alive cannot be reported silent", 0, 1, true, 0, HEALTH_ALIVE, true},
      {"the entry is forgotten 30 s after the report", 0, 1, true, 20 * kSecond, HEALTH_NONE, true},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    ch->changeHealthState(dnas[s.sender], dnas[s.member], s.remove);
    clock.Advance(s.advance);
    ch->expireHealthStates(clock.Now());
    const int watched = s.member == 0 ? 0 : (s.member == 5 ? 5 : 1);
    EXPECT_EQ(ch->getHealthState(dnas[watched]), s.after);
    EXPECT_EQ(isMember(watched), s.memberAfter);
  }
  // The silent-then-alive member's peer entry counted one revival.
  EXPECT_EQ(ch->FindChannelPeer(dnas[1]).first->reviveCount.load(), 1);
}

TEST_F(ChannelHealthTest, SilentMembersLeaveAtTheSweep) {
  addMembers({0, 1, 2, 3, 4, 5, 6, 7});
  // A member announcing its leave goes at the next sweep, even when alive.
  ch->changeHealthState(dnas[0], dnas[2], false);
  ch->changeHealthState(dnas[2], dnas[2], true);
  EXPECT_EQ(ch->getHealthState(dnas[2]), HEALTH_SILENT);
  ch->expireHealthStates(clock.Now());
  EXPECT_FALSE(isMember(2));
  // A silent member nobody refutes goes at the first sweep 30 s later.
  ch->changeHealthState(dnas[0], dnas[1], true);
  clock.Advance(29 * kSecond);
  ch->expireHealthStates(clock.Now());
  EXPECT_TRUE(isMember(1));
  clock.Advance(1 * kSecond);
  ch->expireHealthStates(clock.Now());
  EXPECT_FALSE(isMember(1));
  EXPECT_EQ(ch->FindChannelPeer(dnas[1]).first, nullptr);
  // The lists were refreshed: the remaining neighbours are channel peers.
  EXPECT_EQ(ch->FindChannelPeer(dnas[4]).second, true);
  EXPECT_EQ(ch->MemberCounters().second, 2u);
}

TEST_F(ChannelHealthTest, HealthCheckSendsKeepHealthAndFindsSilentPeers) {
  addMembers({0, 1, 2});
  ConnPtr c1 = connectPeer(1);
  ASSERT_TRUE(c1);
  ch->FindChannelPeer(dnas[2]).first->reviveCount = 3;  // reached through relay
  ConnPtr c6 = connectPeer(6);                          // an external peer
  ASSERT_TRUE(c6);

  auto removes = HealthCheckClosest(node);
  EXPECT_TRUE(removes.empty());
  auto sent = node.Sent();
  ASSERT_EQ(sent.size(), 2u);
  for (auto& m : sent) {
    EXPECT_EQ(m.Type, pxenv::CMD_FC_KEEP_HEALTH);
    EXPECT_EQ(m.SenderID, ticketSenderID(tid));
    EXPECT_EQ(ContentOf<FC_NetworkColor>(m), (FC_NetworkColor{dnas[0], ch->GetColor(), ch->MemberDigest()}));
  }
  // Every peer has a liveness timer, the one reached through relay too
  // (it gets no keep-health).
  EXPECT_TRUE(ch->FindChannelPeer(dnas[1]).first->expire);
  EXPECT_TRUE(ch->FindChannelPeer(dnas[2]).first->expire);

  clock.Advance(ALIVENODE_EXPIRE_FASTCHANNEL);
  removes = HealthCheckClosest(node);
  ASSERT_EQ(removes.size(), 2u);
  EXPECT_EQ(removes[0].Dna, dnas[1]);
  EXPECT_EQ(removes[1].Dna, dnas[2]);
  EXPECT_EQ(removes[0].Ticket, ch);
  sent = node.Sent();
  ASSERT_EQ(sent.size(), 1u);  // the release request, no keep-health
  EXPECT_EQ(sent[0].Type, pxenv::CMD_FC_WARN_DISCONNECT);
  EXPECT_EQ(ContentOf<ContentWarnDisconnectChannelPeer>(sent[0]), (ContentWarnDisconnectChannelPeer{dnas[0], true}));
  ASSERT_NE(sent[0].CBIndex, 0);

  // A refusal keeps the peer and refreshes the channel's expiry.
  clock.Advance(kSecond);
  node.cb.CallCallback(sent[0].CBIndex, ids[6].AsBinStr(), Bytes{0}, c6, pxenv::RUNMODE_TASK);
  EXPECT_TRUE(ch->FindChannelPeer(dnas[6]).first);
  EXPECT_EQ(ch->ExpireTimer()->first, clock.Now());
  // Asked again at the next check; consent removes it.
  HealthCheckClosest(node);
  sent = node.Sent();
  ASSERT_EQ(sent.size(), 1u);
  // An answer from another peer is not taken.
  nodeid::NodeID stranger{};
  stranger[0] = 0x55;
  EXPECT_FALSE(node.cb.CallCallback(sent[0].CBIndex, stranger.AsBinStr(), Bytes{1}, MakeTestConn(&stranger),
                                    pxenv::RUNMODE_TASK));
  EXPECT_TRUE(node.cb.CallCallback(sent[0].CBIndex, ids[6].AsBinStr(), Bytes{1}, c6, pxenv::RUNMODE_TASK));
  EXPECT_EQ(ch->FindChannelPeer(dnas[6]).first, nullptr);
}

// A member whose reconnection failed is reached through relay from then on
// and sends no keep-health. Dead, it is reported and removed within the
// liveness interval and the report's life; alive, its own answer to the
// report keeps it.
TEST_F(ChannelHealthTest, APeerReachedThroughRelayIsRemovedOnlyWhenItDoesNotAnswer) {
  addMembers({0, 1, 2});
  for (int k : {1, 2}) {
    node.mgr.callbacks.clear();
    ch->AddExtChannelPeer(dnas[k], TestEndpoint(ids[k], 32000 + k));
    ASSERT_EQ(node.mgr.callbacks.size(), 1u) << k;
    node.mgr.callbacks[0](node.mgr.conn, false);  // the connection could not be made
    ASSERT_TRUE(ch->FindChannelPeer(dnas[k]).first->IsUsingRelay()) << k;
  }
  // What the node does with the check's findings and the sweep.
  auto healthRun = [&] {
    std::vector<ChMemberID> reported;
    for (const RemoveRec& r : HealthCheckClosest(node)) {
      reported.push_back(r.Dna);
      ch->changeHealthState(ch->Dna, r.Dna, true);
    }
    ch->expireHealthStates(clock.Now());
    return reported;
  };
  EXPECT_TRUE(healthRun().empty());
  EXPECT_TRUE(node.Sent().empty());  // no keep-health goes to relayed peers
  clock.Advance(ALIVENODE_EXPIRE_FASTCHANNEL);
  EXPECT_EQ(healthRun(), (std::vector<ChMemberID>{dnas[1], dnas[2]}));
  // Member 1 answers the report with its own word that it lives; 2 is dead.
  ch->changeHealthState(dnas[1], dnas[1], false);
  clock.Advance(CHANNEL_HEALTHSTATE_EXPIRE_TIME);
  EXPECT_EQ(healthRun(), std::vector<ChMemberID>{dnas[2]});  // still silent, then swept
  EXPECT_TRUE(isMember(1));
  EXPECT_FALSE(isMember(2));
  EXPECT_EQ(ch->FindChannelPeer(dnas[2]).first, nullptr);
  // Silent again for a whole interval after its answer, 1 is reported again.
  clock.Advance(ALIVENODE_EXPIRE_FASTCHANNEL - CHANNEL_HEALTHSTATE_EXPIRE_TIME);
  EXPECT_EQ(healthRun(), std::vector<ChMemberID>{dnas[1]});
}

TEST_F(ChannelHealthTest, ExpiredExternalPeerWithoutSessionGoesAtOnce) {
  ConnPtr c5 = connectPeer(5);
  ASSERT_TRUE(c5);
  node.mgr.CloseSession(c5, &tid);
  clock.Advance(ALIVENODE_EXPIRE_FASTCHANNEL);
  HealthCheckClosest(node);
  EXPECT_EQ(ch->FindChannelPeer(dnas[5]).first, nullptr);
  EXPECT_TRUE(node.Sent().empty());
  // Exiting and timed-out channels are skipped.
  ASSERT_TRUE(connectPeer(6));
  ch->IsExiting = true;
  HealthCheckClosest(node);
  EXPECT_TRUE(node.Sent().empty());
}

TEST_F(ChannelHealthTest, KeepHealthCountsOnlyFromThePeersOwnConnection) {
  addMembers({0, 1, 2});
  ConnPtr c1 = connectPeer(1);
  ConnPtr c6 = connectPeer(6);
  ASSERT_TRUE(c1 && c6);
  ch->changeHealthState(dnas[0], dnas[1], true);
  ConnPtr anon = MakeTestConn(nullptr);
  struct Case {
    const char* name;
    ChMemberID sender;
    ConnPtr conn;
    bool result;
  };
  const Case refused[] = {
      {"not a peer", dnas[3], MakeTestConn(&ids[3]), false},
      {"a connection of another node", dnas[1], c6, false},
      {"a connection without peer id", dnas[1], anon, false},
      {"no connection", dnas[1], nullptr, false},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(KeepHealthOfChannelPeer(ch, c.sender, c.conn, 0xfffffff0u), c.result);
    EXPECT_NE(ch->FindChannelPeer(dnas[1]).first->color.load(), 0xfffffff0u);
    EXPECT_FALSE(ch->FindChannelPeer(dnas[1]).first->isReceivedColorMsg.load());
  }
  // From the peer itself: stored, refreshed, and reported as silent.
  clock.Advance(10 * kSecond);
  EXPECT_TRUE(KeepHealthOfChannelPeer(ch, dnas[1], c1, dnas[1] + 9));
  auto p1 = ch->FindChannelPeer(dnas[1]).first;
  EXPECT_EQ(p1->color.load(), dnas[1] + 9);
  EXPECT_EQ(p1->expire->checkpoint.load(), clock.Now());
  EXPECT_EQ(ch->GetColor(), dnas[1] + 9);
  // An external peer's liveness is not refreshed by keep-health.
  auto p6 = ch->FindChannelPeer(dnas[6]).first;
  const auto before = p6->expire->checkpoint.load();
  EXPECT_FALSE(KeepHealthOfChannelPeer(ch, dnas[6], c6, dnas[6]));
  EXPECT_EQ(p6->expire->checkpoint.load(), before);
  // Nothing for a channel that timed out.
  ch->dropExpireTimer();
  EXPECT_FALSE(KeepHealthOfChannelPeer(ch, dnas[1], c1, 1));
}

TEST_F(ChannelHealthTest, AMemberLearntFromAListIsLinkedByItsKeepHealth) {
  // Member 1 is a channel peer known from a list: no endpoint, no link.
  addMembers({0, 1, 2});
  ASSERT_TRUE(ch->FindChannelPeer(dnas[1]).second);
  EXPECT_FALSE(ch->FindChannelPeer(dnas[1]).first->udp);
  nodeid::NodeID stranger{};
  stranger[0] = 0xee;
  // Its frames are taken all the same (it is a verified member); those of
  // a node that is no member and of the own node are not.
  ConnPtr c1 = MakeTestConn(&ids[1]);
  EXPECT_TRUE(ch->AcceptsConn(c1));
  EXPECT_FALSE(ch->AcceptsConn(MakeTestConn(&ids[3])));
  EXPECT_FALSE(ch->AcceptsConn(MakeTestConn(&stranger)));
  EXPECT_FALSE(ch->AcceptsConn(MakeTestConn(&ids[0])));
  // Its keep-health gives the entry its connection and node id: the link
  // is two-way, and broadcasts go to it.
  EXPECT_FALSE(KeepHealthOfChannelPeer(ch, dnas[1], c1, dnas[1]));
  auto p1 = ch->FindChannelPeer(dnas[1]).first;
  EXPECT_EQ(p1->udp, c1);
  ASSERT_TRUE(p1->ep.NodeID);
  EXPECT_EQ(*p1->ep.NodeID, ids[1]);
  const auto targets = ch->getChannelPeerConnList(nullptr, false).list;
  EXPECT_EQ(targets, std::vector<ConnPtr>{c1});
  // Another node's connection never takes the entry of member 2.
  EXPECT_FALSE(KeepHealthOfChannelPeer(ch, dnas[2], MakeTestConn(&ids[3]), dnas[2]));
  EXPECT_FALSE(ch->FindChannelPeer(dnas[2]).first->udp);
}

TEST_F(ChannelHealthTest, KeepHealthCarriesTheMemberDigest) {
  addMembers({0, 1, 2});
  const uint64_t three = ch->MemberDigest();
  // Another channel with the same members and proofs has the same digest.
  FakeChannelNode other;
  auto twin = NewTicketChannel(&other, tid, network::CHKIND_TEST, network::DefaultChannelExpireTime, dnas[1]);
  MemberInfos same;
  for (int k : {2, 0, 1}) same.AppendIfMissing(dnas[k], {static_cast<uint8_t>(k + 1)});
  twin->AddVerifiedMembers(same);
  EXPECT_EQ(twin->MemberDigest(), three);
  // A member more, or another proof, changes it.
  addMembers({3});
  EXPECT_NE(ch->MemberDigest(), three);
  MemberInfos otherProof;
  otherProof.AppendIfMissing(dnas[2], {0x77});
  twin->AddVerifiedMembers(otherProof);
  EXPECT_NE(twin->MemberDigest(), three);

  // The content: an old reader takes DNA and colour and stops; content
  // without the digest reads with none.
  const FC_NetworkColor c{dnas[0], 5, three};
  types::Buffer w;
  ASSERT_FALSE(c.Write(w));
  EXPECT_EQ(w.Len(), 16u);
  types::BytesReader old(w.View());
  ChMemberID dna = 0, color = 0;
  ASSERT_FALSE(types::BinaryReads(old, dna, color));
  EXPECT_EQ(dna, dnas[0]);
  EXPECT_EQ(color, 5u);
  FC_NetworkColor back;
  types::BytesReader r(w.View());
  ASSERT_FALSE(back.Read(r));
  EXPECT_EQ(back, c);
  types::BytesReader shortR(types::ByteView(w.View().data(), 8));
  ASSERT_FALSE(back.Read(shortR));
  EXPECT_EQ(back, (FC_NetworkColor{dnas[0], 5, std::nullopt}));
}

TEST_F(ChannelHealthTest, SilentPartnersAndNewlyReachedPeersAreFound) {
  addMembers({0, 1, 2});
  ConnPtr c1 = connectPeer(1);
  ConnPtr c2 = connectPeer(2);
  ASSERT_TRUE(c1 && c2);
  // Reached: once per connection that is active.
  c1->Status = udpx::CS_ACTIVE;
  auto reached = NewlyReachedChannelPeers(node);
  ASSERT_EQ(reached.size(), 1u);
  EXPECT_EQ(reached[0].Dna, dnas[1]);
  EXPECT_EQ(reached[0].Conn, c1);
  EXPECT_TRUE(NewlyReachedChannelPeers(node).empty());
  c2->Status = udpx::CS_ACTIVE;
  reached = NewlyReachedChannelPeers(node);
  ASSERT_EQ(reached.size(), 1u);
  EXPECT_EQ(reached[0].Dna, dnas[2]);

  // Unanswered: a partner on a live connection whose keep-health stopped
  // for 20 s, until its liveness expires.
  std::vector<PeerConnRec> unanswered;
  EXPECT_TRUE(HealthCheckClosest(node, &unanswered).empty());
  EXPECT_TRUE(unanswered.empty());
  clock.Advance(CHANNEL_UNANSWERED_HEALTH_TIME);
  EXPECT_FALSE(KeepHealthOfChannelPeer(ch, dnas[2], c2, dnas[2]));
  EXPECT_TRUE(HealthCheckClosest(node, &unanswered).empty());
  ASSERT_EQ(unanswered.size(), 1u);
  EXPECT_EQ(unanswered[0].Dna, dnas[1]);
  EXPECT_EQ(unanswered[0].Conn, c1);
  unanswered.clear();
  clock.Advance(ALIVENODE_EXPIRE_FASTCHANNEL - CHANNEL_UNANSWERED_HEALTH_TIME);
  auto removes = HealthCheckClosest(node, &unanswered);
  ASSERT_EQ(removes.size(), 1u);
  EXPECT_EQ(removes[0].Dna, dnas[1]);
  EXPECT_TRUE(unanswered.empty());
}

TEST_F(ChannelHealthTest, RemovedMembersStayOutOfListsForAWhile) {
  addMembers({0, 1, 2, 3, 4, 5, 6, 7});
  ch->changeHealthState(dnas[0], dnas[1], true);
  clock.Advance(CHANNEL_HEALTHSTATE_EXPIRE_TIME);
  ch->expireHealthStates(clock.Now());
  ASSERT_FALSE(isMember(1));
  MemberInfos list;
  list.AppendIfMissing(dnas[1], {2});
  list.AppendIfMissing(dnas[3], {4});
  MemberInfos withoutOne;
  withoutOne.AppendIfMissing(dnas[3], {4});
  MemberInfos otherProof;
  otherProof.AppendIfMissing(dnas[1], {9});
  EXPECT_EQ(ch->WithoutDeparted(list), withoutOne);
  EXPECT_EQ(ch->WithoutDeparted(otherProof), otherProof);
  clock.Advance(CHANNEL_EVICTED_FILTER_TIME);
  EXPECT_EQ(ch->WithoutDeparted(list), list);
  // A node that starts over alone was most likely the one cut off: the
  // members it evicted are let in at once.
  ch->changeHealthState(dnas[0], dnas[3], true);
  clock.Advance(CHANNEL_HEALTHSTATE_EXPIRE_TIME);
  ch->expireHealthStates(clock.Now());
  ASSERT_FALSE(isMember(3));
  EXPECT_EQ(ch->WithoutDeparted(list).Len(), 1u);
  ch->ResetVerifiedMembers();
  EXPECT_EQ(ch->WithoutDeparted(list), list);
}

TEST_F(ChannelHealthTest, ChannelExpiryThroughTheMap) {
  std::vector<nodeid::TicketID> reported;
  auto other = NewTicketChannel(&node, TestChannelTicket(9), network::CHKIND_TEST, 60 * kSecond, 7);
  node.map.Put(other->TicketID, other);
  node.map.SetCallbackForTimeoutTicket([&](const nodeid::TicketID& t) { reported.push_back(t); });
  clock.Advance(179 * kSecond);
  node.map.CleanupTimeoutTicket(node.keys.id);
  EXPECT_EQ(reported, std::vector<nodeid::TicketID>{other->TicketID});
  EXPECT_FALSE(other->IsInitialized());
  clock.Advance(kSecond);
  node.map.CleanupTimeoutTicket(node.keys.id);
  EXPECT_EQ(reported, (std::vector<nodeid::TicketID>{other->TicketID, tid}));
  node.map.CleanupTimeoutTicket(node.keys.id);
  EXPECT_EQ(reported.size(), 2u);
  EXPECT_TRUE(node.map.GetAllTicketIds().empty());
}

TEST_F(ChannelHealthTest, ExpiryWithoutCallbackIsSilent) {
  auto leaving = NewTicketChannel(&node, TestChannelTicket(8), network::CHKIND_TEST, 600 * kSecond, 7);
  node.map.Put(leaving->TicketID, leaving);
  leaving->IsExiting = true;
  node.map.CleanupTimeoutTicket(node.keys.id);  // exiting: timed out at once, nobody told
  EXPECT_FALSE(leaving->IsInitialized());
  EXPECT_EQ(node.map.GetAllTicketIds(), std::vector<nodeid::TicketID>{tid});
  std::vector<nodeid::TicketID> reported;
  node.map.SetCallbackForTimeoutTicket([&](const nodeid::TicketID& t) { reported.push_back(t); });
  node.map.CleanupTimeoutTicket(node.keys.id);
  EXPECT_TRUE(reported.empty());
  node.map.ClearAllObjTrip();
  EXPECT_EQ(reported, std::vector<nodeid::TicketID>{tid});
  node.map.SetCallbackForTimeoutTicket(nullptr);
  ch->setExpireTime(kSecond);
  node.map.ClearAllObjTrip();
  EXPECT_FALSE(ch->IsInitialized());
  EXPECT_EQ(reported.size(), 1u);
}

// A peer that starts again (same node id, new address and ids) makes the
// session manager remove its old connection and make a new one. The entry
// that held the old one reached nobody, while the peer's keep-health on its
// new connection kept the entry alive: every broadcast to that peer was lost.
// Now a removed connection counts as none, and the entry takes a live one
// when the peer announces its endpoint, when its keep-health arrives, or at
// the next health check.
TEST_F(ChannelHealthTest, APeerWhoseConnectionWasRemovedGetsALiveOne) {
  enum How { announce, keepHealth, sweep };
  struct Case {
    const char* name;
    int k;  // 1: a channel peer, 6: an external peer
    How how;
  };
  const Case cases[] = {
      {"channel peer, announced again", 1, announce},    {"channel peer, its keep-health", 1, keepHealth},
      {"channel peer, the health check", 1, sweep},      {"external peer, announced again", 6, announce},
      {"external peer, its keep-health", 6, keepHealth}, {"external peer, the health check", 6, sweep},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ch = NewTicketChannel(&node, tid, network::CHKIND_TEST, network::DefaultChannelExpireTime, dnas[0]);
    node.map.Put(tid, ch);
    addMembers({0, 1, 2});
    ConnPtr old = connectPeer(c.k);
    ASSERT_TRUE(old);
    const size_t countedBefore = ch->GetChannelPeerLen(false);
    old->Removed = true;
    const ChannelPeerPtr p = ch->FindChannelPeer(dnas[c.k]).first;
    ASSERT_TRUE(p);
    EXPECT_FALSE(p->HasLiveConn());
    // Neither counted nor chosen while it holds the removed connection.
    EXPECT_EQ(ch->GetChannelPeerLen(false), c.k == 1 ? countedBefore - 1 : countedBefore);
    for (const ConnPtr& u : ch->getChannelPeerConnList(nullptr, false).list) EXPECT_NE(u, old);

    ConnPtr fresh;
    switch (c.how) {
      case announce:
        ch->AddExtChannelPeer(dnas[c.k], TestEndpoint(ids[c.k], 33000 + c.k));
        fresh = node.mgr.conn;
        EXPECT_EQ(p->ep.Endpoint.Port, 33000 + c.k);
        break;
      case keepHealth:
        fresh = MakeTestConn(&ids[c.k]);
        (void)KeepHealthOfChannelPeer(ch, dnas[c.k], fresh, dnas[c.k]);
        break;
      case sweep:
        (void)node.Sent();
        (void)HealthCheckClosest(node);
        fresh = node.mgr.conn;
        for (const auto& [u, m] : node.SentWithConn()) EXPECT_NE(u, old) << "keep-health on the removed connection";
        break;
    }
    ASSERT_TRUE(fresh);
    EXPECT_NE(fresh, old);
    EXPECT_EQ(p->udp, fresh);
    EXPECT_TRUE(p->HasLiveConn());
    EXPECT_EQ(ch->GetChannelPeerLen(false), countedBefore);
    const auto chosen = ch->getChannelPeerConnList(nullptr, false).list;
    EXPECT_NE(std::find(chosen.begin(), chosen.end(), fresh), chosen.end());
    (void)node.Sent();
  }
}

TEST_F(ChannelHealthTest, PeerEntriesStayUsableWhileListsAreRebuilt) {
  addMembers({0, 1, 2, 3, 4, 5, 6, 7});
  ConnPtr conns[8];
  for (int k : {1, 2, 4, 7}) {
    conns[k] = connectPeer(k);
    ASSERT_TRUE(conns[k]);
  }
  // One task removes and re-adds members (every change rebuilds both lists)
  // while others run the health check, keep-health and the list queries
  // over the entries they took.
  std::atomic<bool> done{false};
  std::thread churn([&] {
    for (int i = 0; i < 300; ++i) {
      const int k = 1 + i % 7;
      ch->LockVerifiedMembers([&](MemberInfoTrie&) { ch->mi_removeMember(dnas[k]); });
      addMembers({k});
    }
    done = true;
  });
  std::thread health([&] {
    for (int i = 0; i < 2000 && !done.load(); ++i) {
      for (const RemoveRec& r : HealthCheckClosest(node)) (void)r.Ticket->getHealthState(r.Dna);
      (void)node.Sent();
    }
  });
  int accepted = 0;
  for (int i = 0; i < 20000 && !done.load(); ++i) {
    const int k = (i % 2) ? 1 : 4;
    accepted += KeepHealthOfChannelPeer(ch, dnas[k], conns[k], dnas[k]) ? 1 : 0;
    for (const ChannelPeer& p : ch->GetChannelPeerList()) (void)p.String();
    (void)ch->GetChannelPeerLen(true);
    (void)ch->FetchAskConnectChannelPeers(true);
  }
  churn.join();
  health.join();
  EXPECT_EQ(accepted, 0);  // nobody was silent
  EXPECT_EQ(ch->GetVerifiedMemberCount(), 8u);
  std::vector<ChMemberID> got;
  ch->LockEnumChannelPeer([&](const ChannelPeerPtr& p, bool partner) {
    if (partner) got.push_back(p->dna);
    return false;
  });
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<ChMemberID>{dnas[1], dnas[2], dnas[4], dnas[7]}));
}

// Members that keep sessions to their channel peers and exchange
// keep-health messages converge on the largest DNA as their colour.
TEST(ChannelColour, ConnectedMembersConvergeOnTheLargestDna) {
  FakeChannelClock clock;
  constexpr int kNodes = 6;
  const nodeid::TicketID tid = TestChannelTicket(11);
  std::vector<std::unique_ptr<FakeChannelNode>> nodes;
  std::vector<TicketChannelPtr> chs;
  MemberInfos all;
  for (int i = 0; i < kNodes; ++i) {
    nodes.push_back(std::make_unique<FakeChannelNode>());
    all.AppendIfMissing(nodeid::MakeDna(nodes[i]->keys.id, tid), {static_cast<uint8_t>(i + 1)});
  }
  ChMemberID largest = 0;
  for (int i = 0; i < kNodes; ++i) {
    auto ch = NewTicketChannel(nodes[i].get(), tid, network::CHKIND_TEST, network::DefaultChannelExpireTime,
                               nodeid::MakeDna(nodes[i]->keys.id, tid));
    nodes[i]->map.Put(tid, ch);
    ch->AddVerifiedMembers(all);
    chs.push_back(ch);
    largest = std::max(largest, ch->Dna);
  }
  auto nodeOf = [&](const nodeid::NodeID& id) -> int {
    for (int i = 0; i < kNodes; ++i)
      if (nodes[i]->keys.id == id) return i;
    return -1;
  };
  // Sessions to every channel peer, both ways.
  for (int i = 0; i < kNodes; ++i) {
    std::vector<ChMemberID> peers;
    chs[i]->LockEnumChannelPeer([&](const ChannelPeerPtr& p, bool partner) {
      if (partner) peers.push_back(p->dna);
      return false;
    });
    for (ChMemberID d : peers)
      for (int j = 0; j < kNodes; ++j)
        if (chs[j]->Dna == d) {
          chs[i]->AddExtChannelPeer(d, TestEndpoint(nodes[j]->keys.id, 33000 + j));
          chs[j]->AddExtChannelPeer(chs[i]->Dna, TestEndpoint(nodes[i]->keys.id, 33000 + i));
        }
  }
  for (int round = 0; round < kNodes; ++round) {
    for (int i = 0; i < kNodes; ++i) HealthCheckClosest(*nodes[i]);
    for (int i = 0; i < kNodes; ++i) {
      for (auto& [conn, m] : nodes[i]->SentWithConn()) {
        ASSERT_EQ(m.Type, pxenv::CMD_FC_KEEP_HEALTH);
        auto pid = conn->GetPeerNodeId();
        ASSERT_TRUE(pid);
        const int j = nodeOf(*pid);
        ASSERT_GE(j, 0);
        // The receiver's own session to the sender carries the message.
        ConnPtr back = chs[j]->FindChannelPeer(chs[i]->Dna).first->udp;
        auto c = ContentOf<FC_NetworkColor>(m);
        EXPECT_EQ(c.Dna, chs[i]->Dna);
        KeepHealthOfChannelPeer(chs[j], c.Dna, back, c.Color);
      }
    }
    clock.Advance(kSecond);
  }
  for (int i = 0; i < kNodes; ++i) EXPECT_EQ(chs[i]->GetColor(), largest) << "node " << i;
}

// Signed health reports between two members of one channel.
class HealthReportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tid = TestChannelTicket(5);
    auto m = NewTicketChannel(&memberNode, tid, network::CHKIND_TEST, network::DefaultChannelExpireTime,
                              nodeid::MakeDna(memberNode.keys.id, tid));
    member = m;
    honest = NewTicketChannel(&honestNode, tid, network::CHKIND_TEST, network::DefaultChannelExpireTime,
                              nodeid::MakeDna(honestNode.keys.id, tid));
    MemberInfos l;
    l.AppendIfMissing(member->Dna, {1});
    l.AppendIfMissing(honest->Dna, {2});
    honest->AddVerifiedMembers(l);
  }
  Bytes report(bool remove, ChMemberID about = 0) {
    auto r = encodeContentInformFastChannelHealthChange(*member, memberNode.keys.id, memberNode.keys.pk,
                                                        memberNode.keys.sk, about ? about : member->Dna, remove);
    EXPECT_TRUE(r.ok());
    return r.ok() ? *r : Bytes{};
  }
  // What the command handler does with a received report.
  Error receive(TicketChannel& at, const Bytes& content) {
    auto r = decodeContentInformFastChannelHealthChange(at, content, types::GetCurrentTime());
    if (!r.ok()) return r.error();
    at.changeHealthState(r->Sender, r->Member, r->Remove);
    return {};
  }
  FakeChannelClock clock;
  FakeChannelNode memberNode, honestNode;
  nodeid::TicketID tid{};
  TicketChannelPtr member, honest;
};

TEST_F(HealthReportTest, ContentChecks) {
  const Bytes good = report(false);
  auto r = decodeContentInformFastChannelHealthChange(*honest, good, clock.Now());
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(r->Sender, member->Dna);
  EXPECT_EQ(r->SenderNodeId, memberNode.keys.id);
  EXPECT_EQ(r->Member, member->Dna);
  EXPECT_FALSE(r->Remove);

  Bytes badSig = report(false);
  badSig.back() ^= 1;
  // A report signed by one node but claiming another node's DNA.
  auto otherDna = encodeContentInformFastChannelHealthChange(*honest, memberNode.keys.id, memberNode.keys.pk,
                                                             memberNode.keys.sk, 5, true);
  ASSERT_TRUE(otherDna.ok());
  // A report whose key does not hash to the claimed node id.
  auto wrongKey = encodeContentInformFastChannelHealthChange(*member, memberNode.keys.id, honestNode.keys.pk,
                                                             honestNode.keys.sk, 5, true);
  ASSERT_TRUE(wrongKey.ok());
  Bytes cut = report(true);
  cut.resize(cut.size() - 70);
  struct Case {
    const char* name;
    Bytes content;
    const char* err;
  };
  const Case cases[] = {
      {"the same report again", good, "stale health report"},
      {"a broken signature", badSig, "sign verification failure"},
      {"another node's DNA", *otherDna, "invalid sender dna"},
      {"a key of another node", *wrongKey, "sign verification failure"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = decodeContentInformFastChannelHealthChange(*honest, c.content, clock.Now());
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().text(), c.err);
  }
  EXPECT_FALSE(decodeContentInformFastChannelHealthChange(*honest, cut, clock.Now()).ok());
  EXPECT_FALSE(decodeContentInformFastChannelHealthChange(*honest, Bytes{}, clock.Now()).ok());
}

TEST_F(HealthReportTest, ReplayedLeaveDoesNotEvictTheRejoinedMember) {
  const Bytes leave = report(true);
  ASSERT_FALSE(receive(*honest, leave));
  honest->expireHealthStates(clock.Now());
  EXPECT_TRUE(honest->GetVerifiedMembers(member->Dna).empty());

  // The member joins again; its old leave is sent once more, soon and late.
  clock.Advance(5 * kSecond);
  MemberInfos back;
  back.AppendIfMissing(member->Dna, {1});
  honest->AddVerifiedMembers(back);
  EXPECT_EQ(receive(*honest, leave).text(), "stale health report");
  clock.Advance(CHANNEL_HEALTH_REPORT_WINDOW);
  EXPECT_EQ(receive(*honest, leave).text(), "stale health report");
  honest->expireHealthStates(clock.Now());
  EXPECT_EQ(honest->GetVerifiedMembers(member->Dna).size(), 1u);

  // A node that never saw the leave refuses it once it is older than the
  // window, and takes the member's fresh reports in order.
  FakeChannelNode thirdNode;
  auto third = NewTicketChannel(&thirdNode, tid, network::CHKIND_TEST, network::DefaultChannelExpireTime, 3);
  EXPECT_EQ(receive(*third, leave).text(), "stale health report");
  const Bytes first = report(false), second = report(false);
  EXPECT_FALSE(receive(*third, second));
  EXPECT_EQ(receive(*third, first).text(), "stale health report");
  // Reports from a sender clock far ahead are refused as well.
  clock.Advance(-3 * CHANNEL_HEALTH_REPORT_WINDOW);
  FakeChannelNode fourthNode;
  auto fourth = NewTicketChannel(&fourthNode, tid, network::CHKIND_TEST, network::DefaultChannelExpireTime, 4);
  EXPECT_EQ(receive(*fourth, second).text(), "stale health report");
}

TEST(HealthSequence, WindowOrderAndBound) {
  FakeChannelClock clock;
  FakeChannelNode node;
  auto ch = NewTicketChannel(&node, TestChannelTicket(6), network::CHKIND_TEST, 1000, 1);
  const int64_t now = clock.Now();
  struct Case {
    ChMemberID sender;
    int64_t seq;
    bool ok;
  };
  const Case cases[] = {
      {5, now, true},
      {5, now, false},                                     // the same report
      {5, now - 1, false},                                 // an older one
      {5, now + 1, true},                                  // the next one
      {6, now - CHANNEL_HEALTH_REPORT_WINDOW, true},       // at the edge of the window
      {7, now - CHANNEL_HEALTH_REPORT_WINDOW - 1, false},  // beyond it
      {7, now + CHANNEL_HEALTH_REPORT_WINDOW + 1, false},  // too far ahead
  };
  for (const Case& c : cases) EXPECT_EQ(ch->acceptHealthSequence(c.sender, c.seq, now), c.ok) << c.sender << " " << c.seq;
  // Many made-up senders fill the table; then new senders wait until the
  // old entries have left the window, known senders go on.
  // Each refusal is counted, the first logged (the table held senders 5
  // and 6: the fill's last two are refused).
  auto logged = std::make_shared<util::clog::testing::LogLines>();
  util::clog::SetLoggerRuntime(logged);
  for (ChMemberID s = 100; s < 100 + MAX_HEALTH_REPORT_SENDERS; ++s) ch->acceptHealthSequence(s, now, now);
  EXPECT_FALSE(ch->acceptHealthSequence(99, now, now));
  util::clog::SetLoggerRuntime(nullptr);
  EXPECT_EQ(ch->RefusedHealthSenderCount(), 3u) << "a refusal of the bound not counted";
  EXPECT_EQ(logged->Count("health reports past the bound of senders : 1 refused"), 1u);
  EXPECT_EQ(logged->Count("health reports past the bound of senders"), 1u);
  EXPECT_TRUE(ch->acceptHealthSequence(5, now + 2, now));
  const int64_t later = now + CHANNEL_HEALTH_REPORT_WINDOW + 1;
  EXPECT_TRUE(ch->acceptHealthSequence(99, later, later));
}

// Refusals of a channel's bounds are counted, and logged at the first and
// at every 1,024th, however many come at once: leave reports a list carries
// past its bound here.
TEST(HealthSequence, RefusalsOfABoundAreCountedAndLoggedAtTheFirstAndEach1024th) {
  FakeChannelClock clock;
  FakeChannelNode node;
  auto ch = NewTicketChannel(&node, TestChannelTicket(7), network::CHKIND_TEST, 1000, 1);
  auto logged = std::make_shared<util::clog::testing::LogLines>();
  util::clog::SetLoggerRuntime(logged);
  ch->IgnoreLeaveReports(0);
  ch->IgnoreLeaveReports(3);
  ch->IgnoreLeaveReports(1000);
  ch->IgnoreLeaveReports(30);
  util::clog::SetLoggerRuntime(nullptr);
  EXPECT_EQ(ch->IgnoredLeaveReportCount(), 1033u);
  EXPECT_EQ(logged->Count("leave reports past the bound of a list"), 2u);
  EXPECT_EQ(logged->Count("leave reports past the bound of a list : 3 refused"), 1u);
  EXPECT_EQ(logged->Count("leave reports past the bound of a list : 1033 refused"), 1u);
}

}  // namespace
}  // namespace qc::network::peerxnet::fast_channel
