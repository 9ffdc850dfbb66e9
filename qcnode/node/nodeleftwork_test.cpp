// The node's work left between its ticks, as the loops that run the node
// take it up (Node::ProcessLeftWork): a VM engine's block half run goes on
// there, one slice a pass, with no tick of the node or the engine between.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>

#include "node/node.h"
#include "node/vmemgr/vmemgr.h"
#include "node/vmemgr/vmemgr_test.h"
#include "util/storage/memstorage.h"
#include "util/testsupport/testsupport.h"
#include "vmengine/evmengine/engine/context.h"
#include "vmengine/evmengine/exec/evmdebug.h"
#include "vmengine/evmengine/factory.h"
#include "vmengine/evmengine/modes/evxcontext.h"
#include "vmengine/evmengine/vmchain/chain.h"
#include "vmengine/evmengine/vmtypes/ethtx_test.h"

namespace qc::node {
namespace {

namespace ee = qc::vmengine::evmengine;

// An "EVX" engine block of `slices` transactions, one a slice: its first
// slice runs at the engine's pass (the node's tick), and the node's next
// passes of left work, with no tick between, run the others, one each, and
// close the block (at a pass of its own when the last slice took more than
// half its time, as on a loaded machine). Without those passes the block
// would go on only at the engine's own ticks, a slice a second.
TEST(NodeLeftWork, AnEngineBlockHalfRunGoesOnAtTheNodesNextPassesOfLeftWork) {
  constexpr size_t slices = 4;
  util::testsupport::TempFolder folder("node-leftwork");
  ee::RegisterEvmEngineFactory(nullptr, false);
  // No contract debug log in the working folder meanwhile.
  struct restore {
    bool contractLog = ee::exec::Test_ContractLog.exchange(false);
    ~restore() {
      vmengine::RegisterVmEngineFactory(nullptr);
      ee::exec::Test_ContractLog.store(contractLog);
    }
  } restoreAfter;
  auto space = std::make_shared<util::storage::MemStorageSpace>();
  vmemgr::testutil::FakeNode vnode;
  vnode.host = Address{};
  vnode.host->fill(0x41);
  vmemgr::testutil::FakeChannel channel;
  int vtag = 4;
  std::unique_ptr<vmemgr::VmEngineManager> mgr =
      vmemgr::VmEngineManager::InitVmEngineManager(&vnode, &vtag, &channel, nullptr);
  Address id{};
  id.fill(0x3C);
  id[23] = types::AccountClass_Contract;
  mgr->SetLocalVmEngine(id);
  vmemgr::VmeConfig cfg;
  cfg.Genesis = true;
  cfg.SysType = "EVX";
  cfg.Creator.fill(0x41);
  mgr->SetVmeConfig(id, cfg);
  ASSERT_FALSE(mgr->PrepareVmEngine(space->Factory(), folder.str(), false, nullptr));
  auto* engine = dynamic_cast<ee::engine::Context*>(mgr->GetVmEngine(&id));
  ASSERT_NE(engine, nullptr);
  auto* mode = dynamic_cast<ee::modes::EVXContext*>(engine->GetExVmeContext());
  ASSERT_NE(mode, nullptr);

  Node node;
  node.vmm = mgr.get();
  struct detach {
    Node& n;
    ~detach() { n.vmm = nullptr; }
  } detachManager{node};

  // The engine's first tick opens its state.
  types::NetworkTime now = 5'000'000'000;
  mgr->OnTimer(now);
  ASSERT_TRUE(engine->GetEVMC() && engine->GetEVMC()->IsRunning());
  // Creations of a contract whose runtime is one STOP, one a slice.
  for (uint64_t nonce = 0; nonce < slices; ++nonce) {
    ee::vmtypes::EthLegacyTx tx;
    tx.Nonce = nonce;
    tx.GasPrice = ee::vmtypes::BigInt(1);
    tx.Gas = 300'000;
    tx.Value = ee::vmtypes::BigInt(0);
    tx.Data = {0x60, 0x01, 0x60, 0x0c, 0x60, 0x00, 0x39, 0x60, 0x01, 0x60, 0x00, 0xf3, 0x00};
    ASSERT_TRUE(mode->InsertTxFromLegacyTx(ee::vmtypes::testing::SignEthTx(tx, 7, nullptr)).ok());
  }
  mode->SetSliceTxLimit(1);
  const uint64_t before = engine->GetEVMC()->BlockHeight();
  now += 2'000'000'000;
  mgr->OnTimer(now);
  ASSERT_TRUE(mode->BlockHalfRun()) << "the engine's pass ran the first slice";
  ASSERT_EQ(mode->HalfRunTxs(), 1u);

  size_t passes = 0;
  bool left = true;
  while (left && passes < 2 * slices) {
    left = node.ProcessLeftWork();
    ++passes;
    EXPECT_EQ(left, mode->BlockHalfRun());
    if (left) {
      EXPECT_EQ(mode->HalfRunTxs(), std::min(passes + 1, slices)) << "a slice a pass";
    }
  }
  EXPECT_FALSE(mode->BlockHalfRun()) << "the block still half run after " << passes << " passes";
  EXPECT_GE(passes, slices - 1);
  EXPECT_LE(passes, slices);
  EXPECT_EQ(engine->GetEVMC()->BlockHeight(), before + 1) << "the block closed";
  const ee::vmchain::BlockPtr block = engine->GetEVMC()->GetContractChain()->CurrentBlock();
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(engine->GetEVMC()->GetReceipt(block->GetHash()).value().size(), slices) << "with every transaction";
  EXPECT_FALSE(node.ProcessLeftWork()) << "nothing left";
  (void)mgr->Close();
}

}  // namespace
}  // namespace qc::node
