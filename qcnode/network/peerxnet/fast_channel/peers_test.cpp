#include <gtest/gtest.h>

#include <thread>

#include "network/peerxnet/fast_channel/channel.h"
#include "network/peerxnet/fast_channel/fast_channel_test.h"

namespace qc::network::peerxnet::fast_channel {
namespace {

using testing::ContentOf;
using testing::FakeChannelNode;
using testing::IdWithDnaPrefix;
using testing::TestChannelTicket;
using testing::TestEndpoint;

// A channel whose own DNA starts with the bits 000 and eight candidate
// members, one for each 3-bit prefix (index = prefix; index 0 is the own
// node). With all eight in the trie the own neighbours are 001, 010, 100 and
// the inverse 111.
class ChannelPeersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tid = TestChannelTicket(3);
    for (uint32_t k = 0; k < 8; ++k) {
      auto [id, dna] = IdWithDnaPrefix(tid, k, 3);
      ids[k] = id;
      dnas[k] = dna;
    }
    ch = NewTicketChannel(&node, tid, network::CHKIND_TEST, network::DefaultChannelExpireTime, dnas[0]);
    ch->AddVerifiedMembers(only({0}));
  }
  MemberInfos only(std::initializer_list<int> ks) {
    MemberInfos l;
    for (int k : ks) l.AppendIfMissing(dnas[k], {static_cast<uint8_t>(k + 1)});
    return l;
  }
  std::vector<ChMemberID> partners() {
    std::vector<ChMemberID> out;
    ch->LockEnumChannelPeer([&](const ChannelPeerPtr& p, bool partner) {
      if (partner) out.push_back(p->dna);
      return false;
    });
    std::sort(out.begin(), out.end());
    return out;
  }
  std::vector<ChMemberID> externals() {
    std::vector<ChMemberID> out;
    ch->LockEnumChannelPeer([&](const ChannelPeerPtr& p, bool partner) {
      if (!partner) out.push_back(p->dna);
      return false;
    });
    return out;
  }
  std::vector<ChMemberID> sorted(std::vector<ChMemberID> v) {
    std::sort(v.begin(), v.end());
    return v;
  }
  FakeChannelNode node;
  nodeid::TicketID tid{};
  nodeid::NodeID ids[8];
  ChMemberID dnas[8];
  TicketChannelPtr ch;
};

TEST_F(ChannelPeersTest, RefreshFollowsTheHypercubeNeighbours) {
  // Three members: both others are neighbours.
  ch->AddVerifiedMembers(only({3, 5}));
  EXPECT_EQ(partners(), sorted({dnas[3], dnas[5]}));
  // 3 gets a connection, 5 stays without; 4 is an external peer.
  ch->AddExtChannelPeer(dnas[3], TestEndpoint(ids[3]));
  ch->AddExtChannelPeer(dnas[4], TestEndpoint(ids[4]));
  EXPECT_EQ(node.mgr.asked.size(), 2u);
  EXPECT_EQ(externals(), std::vector<ChMemberID>{dnas[4]});
  ConnPtr conn4 = ch->FindChannelPeer(dnas[4]).first->udp;
  ASSERT_TRUE(conn4);

  // All eight: 3 and 5 are no neighbours any more; 4 becomes one.
  ch->AddVerifiedMembers(only({1, 2, 3, 4, 5, 6, 7}));
  EXPECT_EQ(partners(), sorted({dnas[1], dnas[2], dnas[4], dnas[7]}));
  EXPECT_EQ(externals(), std::vector<ChMemberID>{dnas[3]});  // 5 had no connection: dropped
  auto [p4, partner4] = ch->FindChannelPeer(dnas[4]);
  ASSERT_TRUE(p4);
  EXPECT_TRUE(partner4);
  EXPECT_EQ(p4->udp, conn4);
  EXPECT_EQ(p4->color.load(), std::max(dnas[0], dnas[4]));
  EXPECT_EQ(ch->MaxExtChannelPeers(), MIN_EXT_CHANNEL_PEER_LIMIT_SIZE);
}

TEST_F(ChannelPeersTest, AddExternalPeerIgnoresBadInput) {
  peer::Endpoint2 noId = TestEndpoint(ids[6]);
  noId.NodeID.reset();
  struct Case {
    const char* name;
    ChMemberID dna;
    std::optional<peer::Endpoint2> ep;
  };
  const Case cases[] = {
      {"DNA 0", 0, TestEndpoint(ids[6])},
      {"own DNA", dnas[0], TestEndpoint(ids[0])},
      {"no endpoint", dnas[6], std::nullopt},
      {"endpoint without node id", dnas[6], noId},
      {"endpoint of another node", dnas[6], TestEndpoint(ids[5])},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ch->AddExtChannelPeer(c.dna, c.ep);
    EXPECT_TRUE(externals().empty());
    EXPECT_TRUE(node.mgr.asked.empty());
  }
  // A known external peer keeps its endpoint.
  ch->AddExtChannelPeer(dnas[6], TestEndpoint(ids[6], 32001));
  ch->AddExtChannelPeer(dnas[6], TestEndpoint(ids[6], 32002));
  EXPECT_EQ(ch->FindChannelPeer(dnas[6]).first->ep.Endpoint.Port, 32001);
  EXPECT_EQ(node.mgr.asked.size(), 1u);
}

TEST_F(ChannelPeersTest, LimitDropsTheOldestExternalPeer) {
  testing::FakeChannelClock clock;
  for (int k = 1; k <= 5; ++k) {
    ch->AddExtChannelPeer(dnas[k], TestEndpoint(ids[k], 32000 + k));
    ConnPtr c = ch->FindChannelPeer(dnas[k]).first->udp;
    ASSERT_TRUE(c);
    node.mgr.MarkReady(c, tid);
    if (k == 4) break;
    clock.Advance(1'000'000'000);
  }
  EXPECT_EQ(externals().size(), 4u);
  // The first one has the oldest checkpoint: adding a fifth drops it.
  ConnPtr first = ch->FindChannelPeer(dnas[1]).first->udp;
  clock.Advance(1'000'000'000);
  ch->AddExtChannelPeer(dnas[5], TestEndpoint(ids[5]));
  EXPECT_EQ(sorted(externals()), sorted({dnas[2], dnas[3], dnas[4], dnas[5]}));
  auto sent = node.Sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].Type, pxenv::CMD_FC_WARN_DISCONNECT);
  EXPECT_EQ(sent[0].SenderID, ticketSenderID(tid));
  EXPECT_EQ(ContentOf<ContentWarnDisconnectChannelPeer>(sent[0]), (ContentWarnDisconnectChannelPeer{dnas[0], false}));
  ASSERT_EQ(node.mgr.closed.size(), 1u);
  EXPECT_EQ(node.mgr.closed[0].first, first);
  EXPECT_EQ(ch->ClosedConnCount(), 1u);
}

TEST_F(ChannelPeersTest, RemovedExternalPeerIsBlockedWhileItsProofStands) {
  FakeChannelClock clock;
  ch->AddExtChannelPeer(dnas[6], TestEndpoint(ids[6]));
  EXPECT_TRUE(ch->RemoveExtChannelPeer(dnas[6]));
  EXPECT_EQ(node.mgr.ClosedCount(), 1u);
  EXPECT_FALSE(ch->RemoveExtChannelPeer(dnas[6]));
  ch->AddExtChannelPeer(dnas[6], TestEndpoint(ids[6]));
  EXPECT_TRUE(externals().empty());
  // Past its time the record blocks no more (no later record pruned it).
  clock.Advance(CHANNEL_CLOSED_CONN_BLOCK_TIME);
  ch->AddExtChannelPeer(dnas[6], TestEndpoint(ids[6]));
  EXPECT_FALSE(ch->FindChannelPeer(dnas[6]).first == nullptr);
  EXPECT_TRUE(ch->RemoveExtChannelPeer(dnas[6]));
  // Once the member's proof differs from the recorded one it is taken again.
  ch->AddVerifiedMembers(only({6}));
  ch->AddExtChannelPeer(dnas[6], TestEndpoint(ids[6]));
  EXPECT_FALSE(ch->FindChannelPeer(dnas[6]).first == nullptr);

  // An external peer without a connection is not removed.
  FakeChannelNode bare;
  auto other = NewTicketChannel(&bare, tid, network::CHKIND_TEST, 1000, dnas[0]);
  other->AddExtChannelPeer(dnas[5], TestEndpoint(ids[5]));
  auto p = other->FindChannelPeer(dnas[5]).first;
  ASSERT_TRUE(p);
  other->LockVerifiedMembers([&](MemberInfoTrie&) { p->udp = nullptr; });
  EXPECT_FALSE(other->RemoveExtChannelPeer(dnas[5]));
  EXPECT_TRUE(other->FindChannelPeer(dnas[5]).first);
}

TEST_F(ChannelPeersTest, ColourFromDirectPeersOnly) {
  ch->AddVerifiedMembers(only({1, 2}));
  ChannelPeerPtr p1 = ch->FindChannelPeer(dnas[1]).first;
  ChannelPeerPtr p2 = ch->FindChannelPeer(dnas[2]).first;
  ASSERT_TRUE(p1 && p2);
  ch->LockVerifiedMembers([&](MemberInfoTrie&) {
    p1->color = 0xfffffff0u;
    p1->isReceivedColorMsg = true;
    p1->reviveCount = 3;  // relay: no connection
    p2->color = dnas[2] + 1;
    p2->isReceivedColorMsg = true;
    EXPECT_TRUE(ch->mi_updateNetworkColor());
  });
  EXPECT_EQ(ch->GetColor(), dnas[2] + 1);
  EXPECT_FALSE(p1->isReceivedColorMsg.load());
  // Removing a member resets the peers' colours to their own DNAs.
  ch->LockVerifiedMembers([&](MemberInfoTrie&) { EXPECT_FALSE(ch->mi_removeMember(dnas[7])); });
  EXPECT_EQ(p2->color.load(), dnas[2]);
  EXPECT_EQ(ch->GetColor(), dnas[2]);
  ch->LockVerifiedMembers([&](MemberInfoTrie&) { EXPECT_TRUE(ch->mi_removeMember(dnas[2])); });
  EXPECT_EQ(ch->GetColor(), dnas[0]);
}

TEST_F(ChannelPeersTest, RemovingAConnectedMemberWarnsAndRecords) {
  ch->AddVerifiedMembers(only({1}));
  ch->AddExtChannelPeer(dnas[1], TestEndpoint(ids[1]));
  ConnPtr c = ch->FindChannelPeer(dnas[1]).first->udp;
  ASSERT_TRUE(c);
  node.mgr.MarkReady(c, tid);
  bool wasPeer = false;
  ch->LockVerifiedMembers([&](MemberInfoTrie&) { wasPeer = ch->mi_removeMember(dnas[1]); });
  EXPECT_TRUE(wasPeer);
  EXPECT_EQ(ch->FindChannelPeer(dnas[1]).first, nullptr);
  EXPECT_EQ(node.Sent().size(), 1u);
  EXPECT_EQ(node.mgr.ClosedCount(), 1u);
  EXPECT_EQ(ch->ClosedConnCount(), 1u);
  EXPECT_EQ(ch->MemberCounters().second, 1u);
  // Without a ready session nothing is sent or closed.
  disconnectChannelPeer(*ch, c);
  EXPECT_TRUE(node.Sent().empty());
  EXPECT_EQ(node.mgr.ClosedCount(), 1u);
}

TEST_F(ChannelPeersTest, PossiblePeerProbeLeavesTheTrieAsItWas) {
  ch->AddVerifiedMembers(only({1, 2, 3, 4, 5, 6, 7}));
  const auto before = ch->MemberCounters();
  EXPECT_TRUE(ch->IsMyPossibleChannelPeer(dnas[4]));
  EXPECT_FALSE(ch->IsMyPossibleChannelPeer(dnas[3]));
  EXPECT_EQ(ch->MemberCounters(), before);
  ch->LockVerifiedMembers([&](MemberInfoTrie& t) { t.Remove(dnas[2]); });
  const auto mid = ch->MemberCounters();
  EXPECT_TRUE(ch->IsMyPossibleChannelPeer(dnas[2]));
  EXPECT_EQ(ch->GetVerifiedMembers(dnas[2]).size(), 0u);
  EXPECT_EQ(ch->MemberCounters(), std::make_pair(mid.first + 1, mid.second + 1));
}

TEST_F(ChannelPeersTest, PossiblePeerProbeNeverErasesAMemberAddedMeanwhile) {
  // One task keeps probing a DNA while this one verifies it, checks it and
  // takes it out again: a verified member must never vanish.
  const ChMemberID dna = 0x10000;
  std::atomic<bool> stop{false};
  std::thread prober([&] {
    for (int i = 0; i < 2'000'000 && !stop.load(); ++i) ch->IsMyPossibleChannelPeer(dna);
  });
  MemberInfos l;
  l.AppendIfMissing(dna, {0x77});
  int lost = 0;
  for (int round = 0; round < 20000; ++round) {
    ch->AddVerifiedMembers(l);
    auto got = ch->GetVerifiedMembers(dna);
    if (got.size() != 1 || got[0].MemberProof != Bytes{0x77}) ++lost;
    ch->LockVerifiedMembers([&](MemberInfoTrie& t) { t.Remove(dna); });
  }
  stop = true;
  prober.join();
  EXPECT_EQ(lost, 0);
}

TEST_F(ChannelPeersTest, QueriesOverThePeerLists) {
  ch->AddVerifiedMembers(only({1, 2}));
  // Peers without endpoint are named on every second call with advance.
  std::vector<size_t> named;
  for (int i = 0; i < 4; ++i) named.push_back(ch->FetchAskConnectChannelPeers(true).size());
  EXPECT_EQ(named, (std::vector<size_t>{2, 0, 2, 0}));
  EXPECT_EQ(ch->GetChannelPeerLen(true), 0u);
  ch->AddExtChannelPeer(dnas[1], TestEndpoint(ids[1]));
  ch->AddExtChannelPeer(dnas[6], TestEndpoint(ids[6]));
  EXPECT_EQ(ch->GetChannelPeerLen(false), 1u);
  EXPECT_EQ(ch->GetChannelPeerLen(true), 2u);
  EXPECT_EQ(ch->GetChannelPeerList().size(), 2u);
  ConnPtr c1 = ch->FindChannelPeer(dnas[1]).first->udp;
  EXPECT_TRUE(ch->HasChannelPeerWithConn(c1));
  nodeid::NodeID stranger{};
  stranger[0] = 0xee;
  EXPECT_FALSE(ch->HasChannelPeerWithConn(testing::MakeTestConn(&stranger)));
  ChannelPeerPtr byId;
  ch->LockVerifiedMembers([&](MemberInfoTrie&) { byId = ch->mi_findChannelPeerByNodeId(ids[1]); });
  ASSERT_TRUE(byId);
  EXPECT_EQ(byId->dna, dnas[1]);
  // A channel peer without a connection is never found by node id.
  ch->LockVerifiedMembers([&](MemberInfoTrie&) {
    ch->mi_findChannelPeer(dnas[2]).first->ep.NodeID = ids[2];
    EXPECT_EQ(ch->mi_findChannelPeerByNodeId(ids[2]), nullptr);
  });
  // The walk of the channel peers may stop; the external ones still come.
  int visits = 0;
  ch->LockEnumChannelPeer([&](const ChannelPeerPtr&, bool) {
    ++visits;
    return true;
  });
  EXPECT_EQ(visits, 2);
}

}  // namespace
}  // namespace qc::network::peerxnet::fast_channel
