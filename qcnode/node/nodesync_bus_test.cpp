#include <gtest/gtest.h>

#include <memory>

#include "node/impnode_local.h"
#include "node/localproc/consensus/rsfakes_test.h"
#include "node/nodefour_test.h"
#include "node/impnode_sync.h"
#include "util/clog/clog.h"

namespace qc::node {
namespace {

using fourtest::FourNodeBus;

// Gives node i its own sync contexts instead of the fixture's scripted one.
void nodesyncBusUseRealSync(FourNodeBus& bus, size_t i) {
  Node* n = bus.nodes[i]->node.get();
  n->makeSyncContext = [n](const std::shared_ptr<ledger::Ledger>& l, SyncElements se, bool isMain) {
    return n->impl.SyncPart().Make(l, se, isMain);
  };
}

TEST(NodeSyncBus, NodesRunTheirOwnSyncOverTheBus) {
  if (std::getenv("QC_NODESYNC_LOG")) {
    util::clog::SetLogEnable(true);
    util::clog::SetLogLevel(9);
    util::clog::SetLogFlags(util::clog::Bits(~uint64_t{0}));
  }
  FourNodeBus bus(2);
  localproc::consensus::rstest::Committee committee{2};
  for (size_t i = 0; i < 2; ++i) nodesyncBusUseRealSync(bus, i);
  ASSERT_FALSE(bus.nodes[0]->node->StartNode(bus.bus.NewEndpoint(), util::storage::leveldbstorage::Factory(), true,
                                              true));
  ASSERT_FALSE(bus.Start(1));
  for (size_t i = 0; i < 2; ++i) {
    Node& n = bus.NodeAt(i);
    n.SetVerbose(std::getenv("QC_NODESYNC_LOG") != nullptr);
    if (i == 0) {
      n.impl.InitShards(1, 1, nullptr);
      n.impl.SetLocalShard(0);
    }
    ASSERT_FALSE(n.SetHostAccount(committee.addrs[i], committee.keys[i].sk, committee.keys[i].pk));
  }
  // Nobody builds world round states here, so neither sync completes; both
  // keep going through their steps on the bus clock.
  (void)bus.RunFor(320, nullptr);
  for (size_t i = 0; i < 2; ++i) {
    Node& n = bus.NodeAt(i);
    auto* sc = dynamic_cast<sync::syncContext*>(n.impl.State().GetMainSync().get());
    ASSERT_NE(sc, nullptr) << "node " << i << " runs its own sync context";
    EXPECT_TRUE(sc->IsMainSync());
    EXPECT_EQ(n.impl.State().GetNodeState(), state::NODE_STATE_IN_SYNC) << "node " << i;
    // The precheck snapshot that the receive tasks read follows the sync.
    uint32_t snapshot = 0;
    n.net.GetPrecheckInfo([&](network::PrecheckInfo& p) { snapshot = p.SyncElements; });
    EXPECT_EQ(snapshot, sc->GetRemainingSyncElements().v) << "node " << i;
    EXPECT_NE(snapshot, 0u);
    // Steps keep finishing (survey expiries every few seconds): more than
    // 300 s after the start, the sync is still not hanging.
    EXPECT_FALSE(n.DebugIsSyncHanging()) << "node " << i;
  }
}

}  // namespace
}  // namespace qc::node
