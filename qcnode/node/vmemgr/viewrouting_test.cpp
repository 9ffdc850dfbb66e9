// Contract views on a node with two VM engines open: each view reaches the
// engine that runs the contract, whichever engine the manager holds first;
// a contract that no engine holds gets no answer (and no empty result).
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "node/vmemgr/vmemgr.h"
#include "node/vmemgr/vmemgr_test.h"
#include "util/storage/memstorage.h"
#include "vmengine/evmengine/engine/context.h"
#include "vmengine/evmengine/engine/evmengine_test.h"
#include "vmengine/evmengine/factory.h"
#include "vmengine/evmengine/vmledger/vmledger_test.h"

namespace qc::node::vmemgr {
namespace {

namespace vrEngine = vmengine::evmengine;
namespace vrLedger = vmengine::evmengine::vmledger::testing;

// Two engine cores over scripted EVM sides, made by the node's manager; a
// contract opened in the VM ledger of either.
struct TwoEnginesFixture : ::testing::Test {
  network::BusCluster cluster;
  testutil::FakeNode fnode;
  testutil::FakeLedger nativeLedger;
  testutil::FakeChannel channel;
  int tag = 4;
  types::RoundNum last = 1;
  std::unique_ptr<VmEngineManager> mgr;
  std::shared_ptr<util::storage::MemStorageSpace> space = std::make_shared<util::storage::MemStorageSpace>();
  struct made {
    vrEngine::engine::Context* ct = nullptr;
    std::shared_ptr<vrEngine::engine::ScriptedEvm> evm;
  };
  std::vector<made> engines;
  // The engines' contract databases are LevelDB folders inside it.
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("qc-viewrouting-" + std::to_string(::getpid()));
  const types::Address e1 = ledger::testing::Addr(0x31, types::AccountClass_VmEngine);
  const types::Address e2 = ledger::testing::Addr(0x32, types::AccountClass_VmEngine);

  void SetUp() override {
    fnode.net = &cluster.Add(0, 1);
    fnode.host = ledger::testing::Addr(3);
    fnode.round = 12;
    fnode.ledger = &nativeLedger;
    // The engines' EVM sides are scripted: a view answers {1} and keeps
    // the code it was given.
    vrEngine::RegisterEvmEngineFactory(
        [this](vrEngine::engine::Context& ct) {
          made e{&ct, std::make_shared<vrEngine::engine::ScriptedEvm>()};
          ct.SetEngineParts(vrEngine::engine::EngineParts{e.evm, std::make_shared<vrEngine::engine::ScriptedConsensus>(),
                                                  std::make_shared<vrEngine::engine::ScriptedSync>(), nullptr});
          engines.push_back(e);
        },
        false);
    mgr = VmEngineManager::InitVmEngineManager(&fnode, &tag, &channel, nullptr);
    for (const types::Address& id : {e1, e2}) {
      mgr->SetLocalVmEngine(id);
      mgr->SetVmeConfig(id, vmengine::VmeConfig{false, "EVM", ledger::testing::Addr(9)});
    }
    std::filesystem::remove_all(dir);
    ASSERT_FALSE(mgr->PrepareVmEngine(space->Factory(), dir.string(), true, nullptr));
    vmengine::RegisterVmEngineFactory(nullptr);
    ASSERT_EQ(engines.size(), 2u);
    for (made& e : engines) e.ct->Ledger().SetLastRoundPtr(&last);
  }
  void TearDown() override {
    for (made& e : engines) e.ct->Ledger().SetLastRoundPtr(nullptr);
    mgr.reset();
    std::filesystem::remove_all(dir);
  }
  made& of(const types::Address& id) { return engines[0].ct->GetId() == id ? engines[0] : engines[1]; }
  // Opens contract `c` with code `code` in the VM ledger of engine `id`.
  void open(const types::Address& id, const types::Address& c, const types::Bytes& code) {
    vrEngine::engine::Context& ct = *of(id).ct;
    types::TxCreateContract ref;
    ref.SysType = types::BinData(types::Bytes{'E', 'V', 'M'});
    auto tx = ct.Ledger().CreateVmTxActivateOpenContract(1, c, &ref, vrLedger::resultOf(1, c[22]), types::BinData(code));
    ASSERT_TRUE(tx.ok()) << tx.error().text();
    ASSERT_FALSE(ct.Ledger().PushVmAccountTx(c, *tx).second);
  }
};

TEST_F(TwoEnginesFixture, EachViewReachesTheEngineThatRunsTheContract) {
  const types::Address c1 = vrLedger::ContractAddr(1), c2 = vrLedger::ContractAddr(2), c3 = vrLedger::ContractAddr(3);
  open(e1, c1, types::Bytes{0xC1});
  open(e2, c2, types::Bytes{0xC2});
  last = 100;
  ASSERT_TRUE(of(e1).ct->Ledger().HasAccount(c1));
  ASSERT_FALSE(of(e2).ct->Ledger().HasAccount(c1));
  ASSERT_TRUE(of(e2).ct->Ledger().HasAccount(c2));
  // The native ledger names the engine of c1; c2 it does not know yet.
  nativeLedger.contracts[c1] = {e1, "EVM"};
  struct row {
    const char* name;
    types::Address contract;
    const types::Address* runner;  // null: no engine holds it
    types::Bytes code;
  } rows[] = {
      {"named by the ledger", c1, &e1, {0xC1}},
      {"held by the other engine only", c2, &e2, {0xC2}},
      {"held by neither", c3, nullptr, {}},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    for (made& e : engines) e.evm->viewedCode.clear();
    auto [ret, err] = mgr->ViewContract(r.contract, ledger::testing::Addr(5), types::Bytes{1}, {});
    EXPECT_FALSE(err) << err.text();
    if (!r.runner) {
      EXPECT_FALSE(ret) << "no engine answers: no result, not an empty one";
      continue;
    }
    ASSERT_TRUE(ret);
    EXPECT_EQ(*ret, types::Bytes{1}) << "the engine's EVM answered, not an engine without the contract";
    EXPECT_EQ(of(*r.runner).evm->viewedCode, r.code);
    const types::Address& other = *r.runner == e1 ? e2 : e1;
    EXPECT_TRUE(of(other).evm->viewedCode.empty());
  }
}

}  // namespace
}  // namespace qc::node::vmemgr
