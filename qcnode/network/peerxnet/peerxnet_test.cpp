// The network adapter: two adapters over the fake lossy network and on
// loopback connect their nodes, report the peers to their facades and carry
// messages; the send refusals.
#include "network/peerxnet/peerxnet.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <set>

#include "network/peerxnet/peerxnet_test.h"
#include "network/peerxnet/pxnet/pxnet_test.h"

namespace qc::network::peerxnet {
namespace {

::testing::Environment* const adapterFilesEnv =
    ::testing::AddGlobalTestEnvironment(new pxnet::testing::NodeFilesEnv);

using pxnet::CNode;
using pxnet::testing::Eventually;
using testing::Side;

void PxConnectPair(Side& a, Side& b) {
  testing::PreparePair(a, b);
  // Before Connect: no node to send with.
  EXPECT_EQ(a.net.SendToPeer(b.id, false, {DataSlice::FromBytes({1})}).text(), "no running node");
  ASSERT_FALSE(a.net.Connect(0, a.id, a.pk, a.sk, 3));
  EXPECT_EQ(a.net.Connect(0, a.id, a.pk, a.sk, 3).text(), "already connected now");
  ASSERT_FALSE(b.net.Connect(0, b.id, b.pk, b.sk, 3));

  ASSERT_TRUE(Eventually([&] { return a.facade.Connects(b.id) == 1 && b.facade.Connects(a.id) == 1; },
                         std::chrono::seconds(60)));
  EXPECT_TRUE(Eventually([&] { return a.ready.load() == 1 && b.ready.load() == 1; }, std::chrono::seconds(10)));
  EXPECT_EQ(a.net.GetPeers(), std::vector<NodeID>{b.id});
  EXPECT_EQ(a.net.GetTnsBaseClass(), 3);

  // Messages both ways, ordinary and immediate; the own id sends nothing.
  EXPECT_FALSE(a.net.SendToPeer(a.id, false, {DataSlice::FromBytes({9})}));
  ASSERT_FALSE(a.net.SendToPeer(b.id, false, {DataSlice::Copy(types::Bytes{'h', 'i'}), DataSlice::Copy(types::Bytes{'!'})}));
  ASSERT_FALSE(b.net.SendToPeer(a.id, true, {DataSlice::Copy(types::Bytes{'o', 'k'})}));
  ASSERT_TRUE(Eventually([&] { return b.facade.Received().size() == 2 && a.facade.Received().size() == 1; },
                         std::chrono::seconds(30)));
  auto rb = b.facade.Received();
  EXPECT_EQ(rb[0], std::make_pair(a.id, std::string("hi")));
  EXPECT_EQ(rb[1], std::make_pair(a.id, std::string("!")));
  EXPECT_EQ(a.facade.Received()[0], std::make_pair(b.id, std::string("ok")));

  EXPECT_FALSE(a.net.Disconnect());
  EXPECT_EQ(a.net.Disconnect().text(), "no connection to stop");
  EXPECT_EQ(a.net.SendToPeer(b.id, false, {DataSlice::FromBytes({1})}).text(), "no running node");
  EXPECT_FALSE(b.net.CloseNetwork());
}

TEST(PeerxNetwork, TwoAdaptersOverALossyFakeNetwork) {
  pxnet::FaultPlan plan;
  plan.drop = 0.05;
  plan.duplicate = 0.05;
  plan.reorder = 0.05;
  plan.maxDelay = std::chrono::milliseconds(20);
  auto fnet = pxnet::FakeNet::Make(23, plan);
  Side a, b;
  a.at = pxnet::testing::Addr(1, 4200);
  b.at = pxnet::testing::Addr(2, 4200);
  a.sock = std::move(fnet->Open(a.at)).value();
  b.sock = std::move(fnet->Open(b.at)).value();
  PxConnectPair(a, b);
}

TEST(PeerxNetwork, TwoAdaptersOnLoopback) {
  Side a, b;
  auto sa = pxnet::OpenUDPSocket(false, 0, "127.0.0.1");
  auto sb = pxnet::OpenUDPSocket(false, 0, "127.0.0.1");
  ASSERT_TRUE(sa.ok() && sb.ok());
  a.at = (*sa)->LocalAddr();
  b.at = (*sb)->LocalAddr();
  a.sock = std::move(*sa);
  b.sock = std::move(*sb);
  PxConnectPair(a, b);
}

TEST(PeerxNetwork, ConnectRefusals) {
  PeerxNetwork net;
  EXPECT_EQ(net.Connect(0, NodeID{}, {}, {}, 0).text(), "Empty node id when call PeerxNetwork.Connect");
  EXPECT_EQ(net.Disconnect().text(), "no connection to stop");
  EXPECT_EQ(net.GetProber(), nullptr);
  EXPECT_EQ(net.DebugGetMyProberShard(), -1);
  EXPECT_TRUE(net.DebugGetPeerIPList().empty());
  EXPECT_EQ(net.DebugIsRelayConnected(NodeID{}), std::make_pair(false, false));
  EXPECT_EQ(net.Debug_GetIp(), "");
  EXPECT_EQ(net.Debug_GetSessionMgrPort(), 0);
  EXPECT_FALSE(net.GetDebugForceRelay());
  // A start that fails leaves no node behind and can be retried.
  const NodeID id = netsub::nodeid::NewNodeID()->id;
  net.SetNodeStarter([](auto, auto, auto, auto) -> Result<std::shared_ptr<CNode>> { return Error::Text("boom"); });
  EXPECT_EQ(net.Connect(2, id, {}, {}, 0).text(), "boom");
  EXPECT_EQ(net.Node(), nullptr);
  EXPECT_EQ(pxconfig::GetNodeConfigById(id)->ShardID, 2);
  EXPECT_EQ(net.Connect(2, id, {}, {}, 0).text(), "boom");
}

}  // namespace
}  // namespace qc::network::peerxnet
