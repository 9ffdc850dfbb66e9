// The publish loop's once-a-second job on a lone node's channel: a channel
// peer whose connection has just become active is sent a keep-health and
// the whole member list at the next run, not at the next health run.
#include <gtest/gtest.h>

#include <tuple>

#include "network/peerxnet/fast_channel/fast_channel_test.h"
#include "network/peerxnet/pxnet/chcontent.h"
#include "network/peerxnet/pxnet/cnode_test.h"
#include "network/peerxnet/pxnet/phase/phase.h"
#include "network/peerxnet/pxnet/phase/phase_test.h"
#include "network/peerxnet/pxnet/pxnet_test.h"

namespace qc::network::peerxnet::pxnet::phase {
namespace {

namespace fc = fast_channel;

using ChannelJobTest = testing::NodePartsWd;

TEST_F(ChannelJobTest, APeerJustReachedIsSentTheMemberListAtTheNextRun) {
  auto net = FakeNet::Make(24);
  auto started = testing::StartTestNode(std::move(net->Open(testing::Addr(1, 4400))).value(), testing::Addr(9, 4400));
  ASSERT_TRUE(started.ok()) << started.error().text();
  std::shared_ptr<CNode> node = *started;
  struct StopAtEnd {
    std::shared_ptr<CNode> n;
    ~StopAtEnd() { testing::StopTestNode(n); }
  } stop{node};
  fc::testing::FakeVerifier verifier;
  node->SetChannelReceiver(&verifier);
  const TicketID tid = fc::testing::TestChannelTicket(6);
  const ChMemberID own = netsub::nodeid::MakeDna(node->GetNodeID(), tid);
  fc::TicketChannelPtr ch = node->CreateChannel(network::CHKIND_TEST, network::DefaultChannelExpireTime, own, tid).first;
  ASSERT_TRUE(ch);
  ASSERT_TRUE(std::get<0>(node->SetMyChannelMemberProof(ch, Bytes{1}, Bytes{}, pxenv::RUNMODE_MAINTHREAD)));
  // Two more members; the first is a channel peer of this node, held
  // without an endpoint (as learnt from a list).
  auto [peerId, peerDna] = fc::testing::IdWithDnaPrefix(tid, (own >> 31) ^ 1, 1);
  auto [otherId, otherDna] = fc::testing::IdWithDnaPrefix(tid, (own >> 30) ^ 1, 2);
  (void)otherId;
  fc::MemberInfos members;
  members.AppendIfMissing(peerDna, Bytes{5});
  members.AppendIfMissing(otherDna, Bytes{6});
  ch->AddVerifiedMembers(members);
  fc::MemberInfos held;
  for (const fc::MemberInfo& m : ch->GetVerifiedMembers(0)) held.AppendIfMissing(m.Dna, m.MemberProof);

  // The peer's keep-health gives its entry the connection; the session
  // then becomes active.
  fc::testing::FakeChannelNode peerSide;
  udpx::ConnPtr conn = fc::testing::MakeTestConn(&peerId, &peerSide);
  ASSERT_FALSE(fc::KeepHealthOfChannelPeer(ch, peerDna, conn, peerDna));
  conn->Status.store(udpx::CS_ACTIVE);

  // What the peer is sent: keep-health, and the whole lists in it.
  auto sentToPeer = [&] {
    std::vector<pxenv::CMD_TYPE> types;
    std::vector<fc::MemberInfos> lists;
    for (auto& [c, m] : peerSide.SentWithConn()) {
      types.push_back(m.Type);
      if (m.Type != pxenv::CMD_FC_INFORM_ENTER) continue;
      fc::channelMsgFrame f;
      if (!f.read(m.Type, m.Content, true)) continue;
      auto ie = decodeContentInformFastChannelEnter(f.content.Bytes());
      if (ie.ok() && ie->WholeList && ie->Sender == own) lists.push_back(ie->Members);
    }
    return std::make_pair(types, lists);
  };
  // A run that is no health run (run 1).
  RunChannelJob(*node, nullptr, 1);
  auto [types, lists] = sentToPeer();
  EXPECT_EQ(types, (std::vector<pxenv::CMD_TYPE>{pxenv::CMD_FC_KEEP_HEALTH, pxenv::CMD_FC_INFORM_ENTER}));
  ASSERT_EQ(lists.size(), 1u);
  EXPECT_EQ(lists[0], held);
  // Once per connection.
  RunChannelJob(*node, nullptr, 2);
  EXPECT_TRUE(sentToPeer().first.empty());
}

}  // namespace
}  // namespace qc::network::peerxnet::pxnet::phase
