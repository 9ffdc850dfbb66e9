// The maintenance pass's peer reports: a peer that stays in the node's peer
// sets while the session manager reports its connection gone is reported
// connected again once a live connection to it is back, and not before.
#include <gtest/gtest.h>

#include "network/peerxnet/pxnet/cnode_test.h"
#include "network/peerxnet/pxnet/phase/phase.h"
#include "network/peerxnet/pxnet/pxnet_test.h"
#include "network/peerxnet/util/tempwd_test.h"

namespace qc::network::peerxnet::pxnet::phase {
namespace {

using PeerChangeTest = peerxnet::util::testing::TempWd;

// The peer changes queued so far: (peer, added) in order.
std::vector<std::pair<NodeID, bool>> pcDrain(CNode& c) {
  std::vector<std::pair<NodeID, bool>> out;
  while (c.PeerChangeC.Len() > 0) {
    auto [change, added, open] = c.WaitPeerChange();
    if (!open) break;
    out.emplace_back(change.ID, added);
  }
  return out;
}

// A restarted peer comes back with new connection ids: the session manager
// drops the old connection (a disconnect report) and makes a new one, while
// the peer never leaves the sets. Before, no connect followed: the node's
// network counted the peer out for good, and a restarted node got no
// answers to its sync from the nodes that had known it.
TEST_F(PeerChangeTest, APeerWhoseConnectionCameBackIsReportedConnectedAgain) {
  auto net = FakeNet::Make(21);
  const UDPAddr atA = testing::Addr(1, 4300), atB = testing::Addr(2, 4300);
  auto ra = testing::StartTestNode(std::move(net->Open(atA)).value(), atB);
  auto rb = testing::StartTestNode(std::move(net->Open(atB)).value(), atA);
  ASSERT_TRUE(ra.ok() && rb.ok());
  std::shared_ptr<CNode> a = *ra, b = *rb;
  const Peer pb = testing::RecordAt(*b, atB);
  ASSERT_FALSE(a->DialPeer(nullptr, pb));
  ASSERT_TRUE(testing::Eventually([&] { return a->HasLiveConn(b->GetNodeID()); }, std::chrono::seconds(30)));

  // A peer of the sets without any connection: its reports stay as they are.
  Peer gone = pb;
  gone.ID = netsub::nodeid::NewNodeID()->id;
  gone.NodeID = gone.ID;
  const Peers now{pb, gone};
  Peers prev;
  {
    NodePhase phase(*a);
    phase.raiseCallbacksByNodeCondition(now, prev);
    using Changes = std::vector<std::pair<NodeID, bool>>;
    EXPECT_EQ(pcDrain(*a), (Changes{{pb.ID, true}, {gone.ID, true}}));

    ChangedNode ev;
    ev.ID = pb.ID;
    a->PostDisconnect(ev);
    ev.ID = gone.ID;
    a->PostDisconnect(ev);
    phase.raiseCallbacksByNodeCondition(now, prev);
    EXPECT_EQ(pcDrain(*a), (Changes{{pb.ID, false}, {gone.ID, false}, {pb.ID, true}}));
    // Reported once: the next pass has nothing to say.
    phase.raiseCallbacksByNodeCondition(now, prev);
    EXPECT_EQ(pcDrain(*a), Changes{});
    // A peer that leaves the sets is reported gone and forgotten.
    prev = now;
    phase.raiseCallbacksByNodeCondition(Peers{pb}, prev);
    EXPECT_EQ(pcDrain(*a), (Changes{{gone.ID, false}}));
  }
  testing::StopTestNode(a);
  testing::StopTestNode(b);
}

}  // namespace
}  // namespace qc::network::peerxnet::pxnet::phase
