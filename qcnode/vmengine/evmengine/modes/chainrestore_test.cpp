// The modes that run alone and make contract blocks ("SingleFast", "PREVM"),
// reopened on a folder whose contract chain does not read back.

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ledger/store/storageset.h"
#include "util/clog/logcapture_test.h"
#include "util/strfmt/strfmt.h"
#include "vmengine/evmengine/engine/evmcontext.h"
#include "vmengine/evmengine/engine/modetx_test.h"
#include "vmengine/evmengine/evm/core/rawdb/database.h"
#include "vmengine/evmengine/evxrpc/evxrpcflags.h"
#include "vmengine/evmengine/exec/evmdebug.h"
#include "vmengine/evmengine/vmledger/vmledger_test.h"

namespace qc::vmengine::evmengine::modes {
namespace {

namespace lt = ledger::testing;

// An engine of such a mode whose chain does not read back at its start (a
// block's whole record missing, or one that does not decode, or none of its
// blocks' headers left) has no runners to take it from: it refuses its
// contract store as a damaged one is refused, runs without its EVM context,
// writes nothing there (a block's worth of transactions makes no block), and
// answers its views and its front end's calls with the refusal, which names
// the store, the block and the record. Before, the failure was logged and a "SingleFast" engine made
// a new block 0 over the store, on an empty state without the contract; a
// "PREVM" one answered "VME not ready" for good without saying why. The
// record put back, the engine goes on at its height.
TEST(ModeChainRestore, AChainThatDoesNotReadBackRefusesTheStoreOfAnEngineThatRunsAlone) {
  if (!evxrpc::flags::CommandLine().Parsed()) (void)evxrpc::flags::CommandLine().Parse({});
  const bool contractLog = exec::Test_ContractLog.exchange(false);
  const bool storage = ledger::store::IsStorageEnabled();
  ledger::store::EnableStorage(true);
  const types::Address ca = vmledger::testing::ContractAddr(3), sender = lt::Addr(7);
  // The newest block after the mode's pass over a transaction (none without
  // a chain); a confirmed pass of VM round r.
  using RunBlock =
      std::function<vmchain::BlockPtr(engine::EngineUnderTest&, network::BusCluster&, types::TxPtr, types::RoundNum r)>;
  const RunBlock alone = [&](engine::EngineUnderTest& e, network::BusCluster& c, types::TxPtr tx, types::RoundNum) {
    TxList l;
    l.Map[sender] = {std::move(tx)};
    EXPECT_FALSE(e.ct->PutTransactionToRecvList(std::move(l)));
    for (int tick = 0; tick < 5; ++tick) {
      c.bus.Advance(500'000'000);
      e.ct->OnTimer(0);
    }
    engine::EVMContext* evmc = e.ct->GetEVMC();
    return evmc ? evmc->GetContractChain()->CurrentBlock() : nullptr;
  };
  const RunBlock confirmed = [&](engine::EngineUnderTest& e, network::BusCluster&, types::TxPtr tx, types::RoundNum r) {
    TxList l;
    l.Map[sender] = {std::move(tx)};
    EXPECT_FALSE(e.ct->RecvTxList().Merge(l, nullptr));
    e.ct->executeRecvTxList(r);
    // Calls of a contract run from the VM round after its open.
    e.ct->OnChangeVmRound(e.ct->VmRound() + 1);
    e.ct->OnTimer(0);
    engine::EVMContext* evmc = e.ct->GetEVMC();
    return evmc ? evmc->GetContractChain()->CurrentBlock() : nullptr;
  };
  struct modeCase {
    const char* sysType;
    RunBlock runBlock;
  };
  // What a case does to the closed store: keys of the chain and the value
  // each gets in place of its own (none: removed); and what the refusal
  // says of it.
  using Edits = std::vector<std::pair<types::Bytes, std::optional<types::Bytes>>>;
  struct damageCase {
    const char* name;
    std::function<Edits(const vmtypes::Block& opened, const vmtypes::Block& called)> edits;
    std::function<std::string(const vmtypes::Block& opened)> says;
  };
  auto bytesOf = [](const evm::common::Hash& h) { return types::Bytes(h.begin(), h.end()); };
  auto bodyOf = [&](const vmtypes::Block& b) { return bytesOf(b.TxHash()); };
  auto headerOf = [&](const vmtypes::Block& b) { return bytesOf(b.GetHash()); };
  auto bodySays = [&](const char* why) {
    return [&, why](const vmtypes::Block& opened) {
      return util::strfmt::Sprintf("block 0 [%.4X]: its transactions, record %x: %s", types::ByteView(opened.GetHash()),
                                   types::ByteView(bodyOf(opened)), why);
    };
  };
  const damageCase damages[] = {
      {"a whole record missing",
       [&](const vmtypes::Block& opened, const vmtypes::Block&) { return Edits{{bodyOf(opened), std::nullopt}}; },
       bodySays("leveldb: not found")},
      {"a whole record that does not decode",
       [&](const vmtypes::Block& opened, const vmtypes::Block&) {
         return Edits{{bodyOf(opened), types::Bytes{0xc5, 0x01}}};
       },
       bodySays("rlp: ")},
      {"every block's header gone",
       [&](const vmtypes::Block& opened, const vmtypes::Block& called) {
         return Edits{{headerOf(opened), std::nullopt}, {headerOf(called), std::nullopt}};
       },
       [](const vmtypes::Block&) {
         return std::string("holds none of the states of the chain its ledger records as executed");
       }},
  };
  for (const modeCase& mc : {modeCase{"SingleFast", alone}, modeCase{"PREVM", confirmed}}) {
    for (const damageCase& dc : damages) {
      SCOPED_TRACE(std::string(mc.sysType) + ": " + dc.name);
      lt::TempDir dir;
      network::BusCluster c;
      const std::string folder = dir.Sub("e"), store = folder + "/vm/contract_db";
      engine::EngineUnderTest e;
      ASSERT_NO_FATAL_FAILURE(engine::TestMakeModeEngine(e, &c.Add(0, 1), folder, mc.sysType));
      const vmchain::BlockPtr opened = mc.runBlock(e, c, engine::TestOpenTx(ca, 0, 0, mc.sysType), 1);
      const vmchain::BlockPtr called = mc.runBlock(e, c, engine::TestCallTx(ca, 1, 9, 0x2A), 10);
      ASSERT_TRUE(opened && called);
      ASSERT_EQ(called->NumberU64(), 1u);
      ASSERT_NE(opened->TxHash(), evm::common::Hash{});
      ASSERT_FALSE(e.ct->Close());
      e.ct.reset();

      std::vector<std::pair<types::Bytes, std::optional<types::Bytes>>> was;
      for (const auto& [key, put] : dc.edits(*opened, *called)) {
        was.emplace_back(key, engine::TestReplaceStoreEntry(
                                  store, key, [&](const std::optional<types::Bytes>&) { return put; }));
        ASSERT_TRUE(was.back().second.has_value());
      }
      const std::map<types::Bytes, types::Bytes> damaged = engine::TestStoreEntries(store);
      const std::string names = dc.says(*opened);

      auto logged = std::make_shared<util::clog::testing::LogLines>();
      util::clog::SetLoggerRuntime(logged);
      engine::EngineUnderTest again;
      again.readData = true;
      engine::TestMakeModeEngine(again, &c.Add(0, 1), folder, mc.sysType);
      util::clog::SetLoggerRuntime(nullptr);
      ASSERT_NE(again.ct, nullptr);
      EXPECT_EQ(again.ct->GetEVMC(), nullptr) << "served over a chain that does not read back";
      EXPECT_EQ(logged->Count("EVM database not served: store " + store + " holds "), 1u);
      EXPECT_EQ(logged->Count(names), 1u) << names;
      auto [view, verr] = again.ct->ViewContract(ca, sender, {}, {});
      EXPECT_FALSE(view.has_value());
      EXPECT_NE(verr.text().find(names), std::string::npos) << verr.text();
      for (const char* method : {"eth_blockNumber", "eth_getBlockByNumber"}) {
        const nlohmann::json params = std::string(method) == "eth_blockNumber" ? nlohmann::json::array()
                                                                               : nlohmann::json{"latest", false};
        const std::string text =
            nlohmann::json({{"jsonrpc", "2.0"}, {"id", 1}, {"method", method}, {"params", params}}).dump();
        auto r = again.ct->RequestVmeRpc(types::Bytes(text.begin(), text.end()));
        ASSERT_TRUE(r.ok()) << method;
        const std::string body(r->begin(), r->end());
        EXPECT_NE(body.find("store " + store + " "), std::string::npos) << method << ": " << body;
        EXPECT_NE(body.find(names), std::string::npos) << method << ": " << body;
        EXPECT_EQ(body.find("\"result\""), std::string::npos) << method << ": " << body;
      }
      EXPECT_EQ(mc.runBlock(again, c, engine::TestCallTx(ca, 2, 10, 0x07), 11), nullptr);
      ASSERT_FALSE(again.ct->Close());
      again.ct.reset();
      EXPECT_TRUE(engine::TestStoreEntries(store) == damaged) << "the store was written while refused";

      // Put back: the chain to block 1 and a block on it.
      for (const auto& [key, value] : was)
        (void)engine::TestReplaceStoreEntry(store, key, [&](const std::optional<types::Bytes>&) { return value; });
      engine::EngineUnderTest restored;
      restored.readData = true;
      engine::TestMakeModeEngine(restored, &c.Add(0, 1), folder, mc.sysType);
      ASSERT_NE(restored.ct->GetEVMC(), nullptr);
      EXPECT_EQ(restored.ct->GetEVMC()->BlockHeight(), 2u);
      // Its VM rounds go on past those of the contract's open.
      restored.ct->OnChangeVmRound(restored.ct->VmRound() + 2);
      const vmchain::BlockPtr next = mc.runBlock(restored, c, engine::TestCallTx(ca, 2, 10, 0x07), 11);
      ASSERT_NE(next, nullptr);
      EXPECT_EQ(next->NumberU64(), 2u);
      EXPECT_EQ(next->ParentHash(), called->GetHash());
      (void)restored.ct->Close();
    }
  }
  ledger::store::EnableStorage(storage);
  exec::Test_ContractLog.store(contractLog);
}

}  // namespace
}  // namespace qc::vmengine::evmengine::modes
