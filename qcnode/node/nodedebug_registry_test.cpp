// Two full nodes of one process in the ledger debug registry: what they
// register, and a cross-node receive-list check that reaches the other node
// only through calls run on each node's own tick.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "ledger/debug/ledger_debugregistry.h"
#include "ledger/debug/ledger_debugregistry_test.h"
#include "node/nodefour_test.h"
#include "node/nodegenesis_test.h"
#include "types/core/switches.h"
#include "util/assert/assertspy_test.h"

namespace qc::node {
namespace {

using ledger::testing::ScopedSetting;

TEST(NodeDebugRegistry, TwoNodesRegisterAndCheckReceiveListsOnTheirOwnTicks) {
  ledger::testing::RecvCheckSetting set;
  fourtest::FourNodeBus bus(2);
  gentest::AccountKeys keys[2];
  for (size_t i = 0; i < 2; ++i) {
    ASSERT_FALSE(bus.Start(i)) << "node " << i;
    Node& n = bus.NodeAt(i);
    n.impl.InitShards(1, 1, nullptr);
    n.impl.SetLocalShard(0);
    ASSERT_FALSE(n.SetHostAccount(keys[i].addr, keys[i].vk.sk, keys[i].vk.pk)) << "node " << i;
  }
  for (size_t i = 0; i < 2; ++i) {
    Node& n = bus.NodeAt(i);
    ASSERT_TRUE(n.localLedger && n.localLedger->Tag);
    EXPECT_EQ(*n.localLedger->Tag, n.Tag) << "the ledger's tag is its node's";
    std::optional<ledger::DebugNodeIdentity> id = ledger::DebugGetNodeIdentity(n.Tag);
    ASSERT_TRUE(id) << "node " << i;
    EXPECT_EQ(id->host, keys[i].addr);
    EXPECT_EQ(id->nodeID, fourtest::FourNodeIDHex(static_cast<int>(i)));
    EXPECT_TRUE(id->hasLedger);
    EXPECT_EQ(n.localLedger->DebugGetNodeId(), fourtest::FourNodeIDHex(static_cast<int>(i)));
  }

  util::assert::testing::AssertSpy spy;
  auto sawSyncOk = [&] { return set.Logged("Iblt RecvInfo Sync OK!!! useIblt:false"); };
  bus.NodeAt(0).localLedger->DebugCompareRecvInfo(false, bus.NodeAt(1).Tag, 0, 0, 0);
  EXPECT_FALSE(sawSyncOk()) << "the other node answers on its own tick, not on the caller's thread";
  bus.Tick();  // node 1 makes its answer
  bus.Tick();  // node 0 compares
  EXPECT_TRUE(sawSyncOk());
  EXPECT_FALSE(spy.Saw("recv org and iblt results are not same"));
  EXPECT_TRUE(set.Unchanged()) << "the receive-log switches and the log level are back";
}

// Once a node has ended its poster refuses: a check that names it does nothing.
TEST(NodeDebugRegistry, EndedNodeIsNotReached) {
  ScopedSetting<bool> registry(ledger::world::ENABLE_LEDGER_DEBUG_INFO, true);
  int64_t tag = 0;
  {
    fourtest::FourNodeBus bus(1);
    ASSERT_FALSE(bus.Start(0));
    tag = bus.NodeAt(0).Tag;
    EXPECT_TRUE(ledger::DebugCallOnNode(tag, [](ledger::debug::LedgerDebug&) {}));
  }
  EXPECT_FALSE(ledger::DebugCallOnNode(tag, [](ledger::debug::LedgerDebug&) {}));
}

}  // namespace
}  // namespace qc::node
