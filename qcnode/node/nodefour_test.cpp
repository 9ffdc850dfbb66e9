#include "node/nodefour_test.h"

#include <gtest/gtest.h>

#include <vector>

#include "node/impnode_local.h"
#include "node/localproc/rsfakes_test.h"

namespace qc::node {
namespace {

using fourtest::FourNodeBus;

// Four nodes of shard 0, each with its host account and validation keys.
struct fourShard {
  FourNodeBus bus{4};
  localproc::rstest::Committee committee{4};

  void StartAll() {
    for (size_t i = 0; i < bus.nodes.size(); ++i) {
      ASSERT_FALSE(bus.Start(i)) << "node " << i;
      Node& n = bus.NodeAt(i);
      n.impl.InitShards(1, 1, nullptr);
      n.impl.SetLocalShard(0);
      ASSERT_FALSE(n.SetHostAccount(committee.addrs[i], committee.keys[i].sk, committee.keys[i].pk)) << "node " << i;
    }
  }
};

TEST(NodeFourTest, FourNodesOfOneShardStartSyncAndResumeWithTheirSavedHosts) {
  fourShard s;
  s.StartAll();
  for (size_t i = 0; i < 4; ++i) {
    Node& n = s.bus.NodeAt(i);
    EXPECT_EQ(n.GetNodeID(), network::netsub::nodeid::HexToNodeID(fourtest::FourNodeIDHex(static_cast<int>(i))))
        << "node " << i << " connected under its configured id";
    EXPECT_TRUE(n.impl.LocalView().ContextReady()) << "node " << i;
    EXPECT_EQ(n.GetLocalShard(), 0);
    EXPECT_EQ(n.impl.LocalView().GetLocalLedger()->GetShard(), 0) << "node " << i;
  }
  // The first full sync 5 s after start; the scripted syncs complete it.
  ASSERT_TRUE(s.bus.RunFor(10, [&] {
    for (auto& fn : s.bus.nodes)
      if (!fn->node->IsInSync()) return false;
    return true;
  }));
  for (auto& fn : s.bus.nodes) {
    EXPECT_EQ(fn->sync->pending, SYNC_ALL_ELEMENTS);
    fn->CompleteSync();
    EXPECT_TRUE(fn->node->IsNodeStateReady()) << "node " << fn->index;
  }
  s.bus.RunFor(3, nullptr);

  for (auto& fn : s.bus.nodes) {
    EXPECT_FALSE(fn->End());
    EXPECT_FALSE(fn->node->IsNodeStateReady());
    EXPECT_FALSE(fn->node->IsNodeStateStable());
    EXPECT_FALSE(fn->node->IsInSync());
  }
  // A new start of each node from the same folders.
  for (auto& fn : s.bus.nodes) {
    fn->Make();
    ASSERT_FALSE(fn->ReadSavedConfig()) << "node " << fn->index;
  }
  for (size_t i = 0; i < 4; ++i) {
    ASSERT_FALSE(s.bus.Start(i)) << "node " << i;
    Node& n = s.bus.NodeAt(i);
    ASSERT_TRUE(n.GetHost()) << "node " << i;
    EXPECT_EQ(*n.GetHost(), s.committee.addrs[i]);
    EXPECT_EQ(n.GetHostValidatePublicKey(), s.committee.keys[i].pk);
    EXPECT_EQ(n.GetLocalShard(), 0);
    EXPECT_EQ(n.GetNodeID(), network::netsub::nodeid::HexToNodeID(fourtest::FourNodeIDHex(static_cast<int>(i))))
        << "node " << i << " connected at start under the saved id";
    EXPECT_TRUE(n.impl.LocalView().ContextReady());
    EXPECT_EQ(n.impl.LocalView().GetLocalLedger()->GetShard(), 0) << "the ledger takes the saved shard";
  }
}

}  // namespace
}  // namespace qc::node
