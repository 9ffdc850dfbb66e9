#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "node/vmemgr/vmemgr.h"
#include "node/vmemgr/vmemgr_test.h"
#include "util/storage/memstorage.h"
#include "vmengine/evmengine/engine/evmcontext.h"
#include "vmengine/evmengine/engine/evmengine_test.h"
#include "vmengine/evmengine/factory.h"

namespace qc::node::vmemgr {
namespace {

namespace efLedger = ledger::testing;
namespace efEngine = vmengine::evmengine;

// The node's manager makes its engine through the registered factory, with
// the node's network facade: the engine's message layer reaches the node;
// it makes its own catch-up sync context exactly when the factory was
// registered with it.
TEST(VmEngineFactory, ManagerMakesEngineWithTheNodeFacade) {
  for (const bool withSync : {false, true}) {
    SCOPED_TRACE(withSync ? "with the sync context" : "without the sync context");
    network::BusCluster c;
    network::NetFacade& nf = c.Add(0, 1);
    testutil::FakeNode fnode;
    fnode.net = &nf;
    fnode.host = efLedger::Addr(3);
    fnode.round = 12;
    testutil::FakeChannel channel;
    int tag = 4;
    std::vector<efEngine::engine::Context*> made;
    efEngine::RegisterEvmEngineFactory([&](efEngine::engine::Context& ct) { made.push_back(&ct); }, withSync);
    auto mgr = VmEngineManager::InitVmEngineManager(&fnode, &tag, &channel, nullptr);
    const types::Address vmId = efEngine::engine::TestEngineId();
    mgr->SetLocalVmEngine(vmId);
    mgr->SetVmeConfig(vmId, vmengine::VmeConfig{false, "EVM", efLedger::Addr(9)});
    auto space = std::make_shared<util::storage::MemStorageSpace>();
    // The engine's contract database is a LevelDB folder inside the data folder.
    const std::filesystem::path dir =
        std::filesystem::temp_directory_path() /
        ("qc-factory-" + std::to_string(::getpid()) + (withSync ? "-sync" : ""));
    std::filesystem::remove_all(dir);
    ASSERT_FALSE(mgr->PrepareVmEngine(space->Factory(), dir.string(), true, nullptr));
    vmengine::RegisterVmEngineFactory(nullptr);
    ASSERT_TRUE(mgr->HasVmEngine());
    ASSERT_EQ(made.size(), 1u);
    efEngine::engine::Context* ct = made[0];
    EXPECT_EQ(static_cast<vmengine::IVmEngine*>(ct), mgr->GetVmEngine(&vmId));
    EXPECT_EQ(ct->GetId(), vmId);
    EXPECT_EQ(ct->VmRound(), 36u);
    EXPECT_EQ(ct->Net().NodeFacade(), &nf);
    EXPECT_EQ(ct->getNodeID(), nf.GetID());
    ASSERT_NE(ct->GetEVMC(), nullptr);
    const std::string path = ct->GetEVMC()->GetPathDB();
    const std::string tail = "/vm/contract_db";
    ASSERT_GT(path.size(), tail.size());
    EXPECT_EQ(path.substr(path.size() - tail.size()), tail);
    EXPECT_EQ(path.rfind(dir.string(), 0), 0u) << path;
    EXPECT_TRUE(std::filesystem::is_directory(path));
    EXPECT_EQ(ct->SyncContext() != nullptr, withSync);
    mgr.reset();
    std::filesystem::remove_all(dir);
  }
}

}  // namespace
}  // namespace qc::node::vmemgr
