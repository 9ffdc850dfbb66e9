// The node's channel operations on a node alone on a fake network.
#include <gtest/gtest.h>

#include <string>

#include "network/peerxnet/fast_channel/fast_channel_test.h"
#include "network/peerxnet/pxnet/cnode_test.h"
#include "network/peerxnet/pxnet/pxnet_test.h"

namespace qc::network::peerxnet::pxnet {
namespace {

namespace fc = fast_channel;

struct ChannelLoneNode {
  std::shared_ptr<FakeNet> net = FakeNet::Make(11);
  std::shared_ptr<CNode> node;
  fc::testing::FakeVerifier verifier;
  TicketID tid{};
  ChannelLoneNode() {
    auto r = testing::StartTestNode(std::move(net->Open(testing::Addr(1, 4100))).value(), testing::Addr(9, 4100));
    if (r.ok()) node = *r;
    if (node) node->SetChannelReceiver(&verifier);
    tid = fc::testing::TestChannelTicket(4);
  }
  ~ChannelLoneNode() { testing::StopTestNode(node); }
  ChMemberID Dna() const { return netsub::nodeid::MakeDna(node->GetNodeID(), tid); }
};

TEST(NodeChannels, CreateLeaveAndOwnProof) {
  ChannelLoneNode n;
  ASSERT_TRUE(n.node);
  auto [ch, fresh] = n.node->CreateChannel(network::CHKIND_TEST, network::DefaultChannelExpireTime, n.Dna(), n.tid);
  ASSERT_TRUE(ch && fresh);
  auto [again, fresh2] = n.node->CreateChannel(network::CHKIND_TEST, 1, n.Dna(), n.tid);
  EXPECT_EQ(again, ch);
  EXPECT_FALSE(fresh2);

  struct Case {
    const char* name;
    Bytes proof;
    bool verified, updated, expired;
  };
  const Case cases[] = {
      {"first proof", {1, 1}, true, false, false},
      {"same proof", {1, 1}, true, false, false},
      {"new proof", {1, 2}, true, true, false},
  };
  for (const Case& c : cases) {
    auto [v, u, e] = n.node->SetMyChannelMemberProof(ch, c.proof, Bytes{}, pxenv::RUNMODE_MAINTHREAD);
    EXPECT_EQ(v, c.verified) << c.name;
    EXPECT_EQ(u, c.updated) << c.name;
    EXPECT_EQ(e, c.expired) << c.name;
  }
  EXPECT_TRUE(ch->IsOwnerVerified());

  // Leaving: once; the channel then counts as absent and a new one replaces it.
  EXPECT_FALSE(n.node->LeaveChannel(ch));
  EXPECT_EQ(n.node->LeaveChannel(ch).text(), "invalid ticket id");
  EXPECT_EQ(n.node->LeaveChannel(nullptr).text(), "invalid ticket id");
  EXPECT_EQ(n.node->GetLiveChannel(n.tid), nullptr);
  auto [next, fresh3] = n.node->CreateChannel(network::CHKIND_TEST, network::DefaultChannelExpireTime, n.Dna(), n.tid);
  EXPECT_TRUE(fresh3);
  EXPECT_NE(next, ch);

  // A refused own proof drops the channel and reports the ticket expired.
  auto [v, u, e] = n.node->SetMyChannelMemberProof(next, Bytes{0xBA}, Bytes{}, pxenv::RUNMODE_MAINTHREAD);
  EXPECT_FALSE(v);
  EXPECT_FALSE(u);
  EXPECT_TRUE(e);
  EXPECT_EQ(n.node->ticketChannels.Get(n.tid), nullptr);
}

TEST(NodeChannels, MemberUpdatesNeverBringBackADroppedChannel) {
  ChannelLoneNode n;
  ASSERT_TRUE(n.node);
  auto [ch, fresh] = n.node->CreateChannel(network::CHKIND_TEST, network::DefaultChannelExpireTime, n.Dna(), n.tid);
  ASSERT_TRUE(std::get<0>(n.node->SetMyChannelMemberProof(ch, Bytes{1}, Bytes{}, pxenv::RUNMODE_MAINTHREAD)));

  // The checks of a task's update are answered later; the channel is
  // dropped meanwhile.
  fc::MemberInfos received;
  received.AppendIfMissing(0x1234, Bytes{7});
  Error got = Error::Text("not called");
  int calls = 0;
  n.node->UpdateMyChannel(n.tid, network::CHKIND_TEST, received, std::nullopt, pxenv::RUNMODE_TASK,
                          [&](const fc::TicketChannelPtr& c, const fc::MemberInfos&, bool, bool, Error e) {
                            ++calls;
                            got = e;
                            EXPECT_EQ(c, nullptr);
                          });
  n.node->ticketChannels.Delete(n.tid);
  n.verifier.RunQueued();
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(got.text(), "no channel");
  EXPECT_EQ(n.node->ticketChannels.Get(n.tid), nullptr);

  // A fast-track ticket is no channel ticket.
  TicketID track = n.tid;
  track[0] = 1;
  n.node->UpdateMyChannel(track, network::CHKIND_TEST, received, std::nullopt, pxenv::RUNMODE_MAINTHREAD,
                          [&](const fc::TicketChannelPtr&, const fc::MemberInfos&, bool, bool, Error e) { got = e; });
  EXPECT_EQ(got.text(), "not channel ticket");
  EXPECT_EQ(n.node->ticketChannels.Get(track), nullptr);
}

TEST(NodeChannels, ChannelWithoutPeersStartsOverAlone) {
  ChannelLoneNode n;
  ASSERT_TRUE(n.node);
  auto [ch, fresh] = n.node->CreateChannel(network::CHKIND_TEST, network::DefaultChannelExpireTime, n.Dna(), n.tid);
  ASSERT_TRUE(std::get<0>(n.node->SetMyChannelMemberProof(ch, Bytes{1}, Bytes{}, pxenv::RUNMODE_MAINTHREAD)));
  fc::MemberInfos more;
  more.AppendIfMissing(n.Dna() ^ 0x80000000, Bytes{2});
  more.AppendIfMissing(n.Dna() ^ 0x40000000, Bytes{3});
  ch->AddVerifiedMembers(more);
  ASSERT_EQ(ch->GetVerifiedMemberCount(), 3u);
  n.node->channelHealthWork(pxenv::RUNMODE_TASK);
  EXPECT_EQ(ch->GetVerifiedMemberCount(), 1u);
  EXPECT_TRUE(ch->IsOwnerVerified());
}

TEST(NodeChannels, TicketListing) {
  ChannelLoneNode n;
  ASSERT_TRUE(n.node);
  const std::string own = n.node->GetNodeID().ToHex().substr(0, 8);
  EXPECT_EQ(n.node->BuildExistingTicketIds(),
            own + " : Existing Tickets\nPeerxnet's FastChannel = {  }\nFastChannel = {  }\n");
  (void)n.node->CreateChannel(network::CHKIND_TEST, network::DefaultChannelExpireTime, n.Dna(), n.tid);
  const std::string t = n.tid.ToHex().substr(0, 6);
  EXPECT_EQ(n.node->BuildExistingTicketIds(), own + " : Existing Tickets\nPeerxnet's FastChannel = { " + t +
                                                  " }\nFastChannel = { " + t + " }\n");
}

}  // namespace
}  // namespace qc::network::peerxnet::pxnet
