// The modes that run alone and make contract blocks ("SingleFast", "PREVM"),
// reopened on a folder whose contract chain does not read back.

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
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
#include "vmengine/evmengine/vmledger/cstate.h"
#include "vmengine/evmengine/vmledger/vmledger_test.h"

namespace qc::vmengine::evmengine::modes {
namespace {

namespace lt = ledger::testing;

// The newest block after a mode's pass over a transaction of the sender
// (none without a chain); `r`, the VM round of a confirmed pass.
using crRunBlock =
    std::function<vmchain::BlockPtr(engine::EngineUnderTest&, network::BusCluster&, types::TxPtr, types::RoundNum r)>;
const types::Address crSender = lt::Addr(7);

// A "SingleFast" pass: its period's ticks.
vmchain::BlockPtr crAlone(engine::EngineUnderTest& e, network::BusCluster& c, types::TxPtr tx, types::RoundNum) {
  TxList l;
  l.Map[crSender] = {std::move(tx)};
  EXPECT_FALSE(e.ct->PutTransactionToRecvList(std::move(l)));
  for (int tick = 0; tick < 5; ++tick) {
    c.bus.Advance(500'000'000);
    e.ct->OnTimer(0);
  }
  engine::EVMContext* evmc = e.ct->GetEVMC();
  return evmc ? evmc->GetContractChain()->CurrentBlock() : nullptr;
}

// A "PREVM" pass: the confirmed transactions of VM round r.
vmchain::BlockPtr crConfirmed(engine::EngineUnderTest& e, network::BusCluster&, types::TxPtr tx, types::RoundNum r) {
  TxList l;
  l.Map[crSender] = {std::move(tx)};
  EXPECT_FALSE(e.ct->RecvTxList().Merge(l, nullptr));
  e.ct->executeRecvTxList(r);
  // Calls of a contract run from the VM round after its open.
  e.ct->OnChangeVmRound(e.ct->VmRound() + 1);
  e.ct->OnTimer(0);
  engine::EVMContext* evmc = e.ct->GetEVMC();
  return evmc ? evmc->GetContractChain()->CurrentBlock() : nullptr;
}

// Each call of the engine's front end answers the refusal of its store,
// naming it and what `names` says, with no result.
void crExpectRefused(engine::Context& ct, const std::string& store, const std::string& names) {
  for (const char* method : {"eth_blockNumber", "eth_getBlockByNumber"}) {
    const nlohmann::json params =
        std::string(method) == "eth_blockNumber" ? nlohmann::json::array() : nlohmann::json{"latest", false};
    const std::string text =
        nlohmann::json({{"jsonrpc", "2.0"}, {"id", 1}, {"method", method}, {"params", params}}).dump();
    auto r = ct.RequestVmeRpc(types::Bytes(text.begin(), text.end()));
    ASSERT_TRUE(r.ok()) << method;
    const std::string body(r->begin(), r->end());
    EXPECT_NE(body.find("store " + store + " "), std::string::npos) << method << ": " << body;
    EXPECT_NE(body.find(names), std::string::npos) << method << ": " << body;
    EXPECT_EQ(body.find("\"result\""), std::string::npos) << method << ": " << body;
  }
}

// The engine made again on `folder` once its store is put back: on its
// block 1 (`called`), it makes block 2 over it.
void crExpectGoesOn(network::BusCluster& c, const std::string& folder, const char* sysType, const crRunBlock& runBlock,
                    const types::Address& ca, const vmchain::BlockPtr& called) {
  engine::EngineUnderTest restored;
  restored.readData = true;
  engine::TestMakeModeEngine(restored, &c.Add(0, 1), folder, sysType);
  ASSERT_NE(restored.ct->GetEVMC(), nullptr);
  EXPECT_EQ(restored.ct->GetEVMC()->BlockHeight(), 2u);
  // Its VM rounds go on past those of the contract's open.
  restored.ct->OnChangeVmRound(restored.ct->VmRound() + 2);
  const vmchain::BlockPtr next = runBlock(restored, c, engine::TestCallTx(ca, 2, 10, 0x07), 11);
  ASSERT_NE(next, nullptr);
  EXPECT_EQ(next->NumberU64(), 2u);
  EXPECT_EQ(next->ParentHash(), called->GetHash());
  (void)restored.ct->Close();
}

// An engine of such a mode whose chain does not read back at its start (a
// block's whole record missing, or one that does not decode, or none of its
// blocks' headers left), or whose VM ledger's record of its latest executed
// transaction does not read, has no runners to take them from: it refuses
// its contract store as a damaged one is refused, runs without its EVM
// context, writes nothing there (a block's worth of transactions makes no
// block), and answers its views and its front end's calls with the refusal,
// which names the store, the block and the record. Before, the failure was
// logged and a "SingleFast" engine made a new block 0 over the store, on an
// empty state without the contract (on its first block's state, for the
// ledger's record cut; for its committee's record cut, it founded another
// committee over it and went on); a "PREVM" one answered "VME not ready" for
// good without saying why. The record put back, the engine goes on at its
// height.
TEST(ModeChainRestore, AChainThatDoesNotReadBackRefusesTheStoreOfAnEngineThatRunsAlone) {
  if (!evxrpc::flags::CommandLine().Parsed()) (void)evxrpc::flags::CommandLine().Parse({});
  const bool contractLog = exec::Test_ContractLog.exchange(false);
  const bool storage = ledger::store::IsStorageEnabled();
  ledger::store::EnableStorage(true);
  const types::Address ca = vmledger::testing::ContractAddr(3), sender = crSender;
  using RunBlock = crRunBlock;
  const RunBlock alone = crAlone, confirmed = crConfirmed;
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
    // The engine's table the edits go to ("etc": its VM ledger's), and how
    // the refusal goes on after the store's name.
    const char* table = "contract_db";
    const char* refusal = "holds ";
    // The one mode whose store holds the record (none: both).
    const char* sysType = nullptr;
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
      // The record of the latest executed transaction's height cut: its
      // reference would name another transaction (the chain's first), on
      // whose state the engine made its next block.
      {"the ledger's record of its latest executed transaction cut",
       [](const vmtypes::Block&, const vmtypes::Block&) {
         const char* key = vmledger::EtcLatestExecutedTxHeight;
         return Edits{{types::Bytes(key, key + std::strlen(key)), types::Bytes(5, 1)}};
       },
       [](const vmtypes::Block&) {
         return std::string("cannot be checked against the engine's ledger: record latestExecutedTxHeight of the "
                            "engine's ledger in ");
       },
       "etc", "cannot be checked against the engine's ledger: record latestExecutedTxHeight"},
      // The record of its committee cut: the engine would found another
      // over it, its host entering at the VM round of the start.
      {"the ledger's record of its committee cut",
       [](const vmtypes::Block&, const vmtypes::Block&) {
         const char* key = vmledger::EtcCommittee;
         return Edits{{types::Bytes(key, key + std::strlen(key)), types::Bytes(5, 1)}};
       },
       [](const vmtypes::Block&) {
         return std::string("cannot be checked against the engine's ledger: record cmt of the engine's ledger in ");
       },
       "etc", "cannot be checked against the engine's ledger: record cmt", "SingleFast"},
  };
  for (const modeCase& mc : {modeCase{"SingleFast", alone}, modeCase{"PREVM", confirmed}}) {
    for (const damageCase& dc : damages) {
      if (dc.sysType && std::string(dc.sysType) != mc.sysType) continue;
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

      const std::string table = folder + "/vm/" + dc.table;
      std::vector<std::pair<types::Bytes, std::optional<types::Bytes>>> was;
      for (const auto& [key, put] : dc.edits(*opened, *called)) {
        was.emplace_back(key, engine::TestReplaceStoreEntry(
                                  table, key, [&](const std::optional<types::Bytes>&) { return put; }));
        ASSERT_TRUE(was.back().second.has_value());
      }
      const std::map<types::Bytes, types::Bytes> damaged = engine::TestStoreEntries(table);
      const std::map<types::Bytes, types::Bytes> stored = engine::TestStoreEntries(store);
      const std::string names = dc.says(*opened);

      auto logged = std::make_shared<util::clog::testing::LogLines>();
      util::clog::SetLoggerRuntime(logged);
      engine::EngineUnderTest again;
      again.readData = true;
      engine::TestMakeModeEngine(again, &c.Add(0, 1), folder, mc.sysType);
      util::clog::SetLoggerRuntime(nullptr);
      ASSERT_NE(again.ct, nullptr);
      EXPECT_EQ(again.ct->GetEVMC(), nullptr) << "served over a chain that does not read back";
      EXPECT_EQ(logged->Count("EVM database not served: store " + store + " " + dc.refusal), 1u);
      EXPECT_EQ(logged->Count(names), 1u) << names;
      auto [view, verr] = again.ct->ViewContract(ca, sender, {}, {});
      EXPECT_FALSE(view.has_value());
      EXPECT_NE(verr.text().find(names), std::string::npos) << verr.text();
      ASSERT_NO_FATAL_FAILURE(crExpectRefused(*again.ct, store, names));
      EXPECT_EQ(mc.runBlock(again, c, engine::TestCallTx(ca, 2, 10, 0x07), 11), nullptr);
      ASSERT_FALSE(again.ct->Close());
      again.ct.reset();
      EXPECT_TRUE(engine::TestStoreEntries(table) == damaged) << "the damaged table was written while refused";
      EXPECT_TRUE(engine::TestStoreEntries(store) == stored) << "the store was written while refused";

      // Put back: the chain to block 1 and a block on it.
      for (const auto& [key, value] : was)
        (void)engine::TestReplaceStoreEntry(table, key, [&](const std::optional<types::Bytes>&) { return value; });
      ASSERT_NO_FATAL_FAILURE(crExpectGoesOn(c, folder, mc.sysType, mc.runBlock, ca, called));
    }
  }
  ledger::store::EnableStorage(storage);
  exec::Test_ContractLog.store(contractLog);
}

// An engine of such a mode whose contract store is put back as an older copy
// of itself (its chain to block 0, while its ledger records block 1's call
// executed) has no runners to take the newer states from: it refuses the
// store as an "EVX" engine refuses an older copy of its own, naming what the
// store holds and what the ledger records, writes nothing there and answers
// the refusal. Before, a "SingleFast" engine read the older chain back and
// made its next block over block 0, and answered a view with the older
// state. The newer store put back, the engine goes on at its height.
TEST(ModeChainRestore, AnOlderCopyRefusesTheStoreOfAnEngineThatRunsAlone) {
  if (!evxrpc::flags::CommandLine().Parsed()) (void)evxrpc::flags::CommandLine().Parse({});
  const bool contractLog = exec::Test_ContractLog.exchange(false);
  const bool storage = ledger::store::IsStorageEnabled();
  ledger::store::EnableStorage(true);
  const types::Address ca = vmledger::testing::ContractAddr(3);
  struct modeCase {
    const char* sysType;
    crRunBlock runBlock;
  };
  for (const modeCase& mc : {modeCase{"SingleFast", crAlone}, modeCase{"PREVM", crConfirmed}}) {
    SCOPED_TRACE(mc.sysType);
    lt::TempDir dir;
    network::BusCluster c;
    const std::string folder = dir.Sub("e"), store = folder + "/vm/contract_db", older = dir.Sub("older");
    auto make = [&](engine::EngineUnderTest& x, bool readData) {
      x.readData = readData;
      engine::TestMakeModeEngine(x, &c.Add(0, 1), folder, mc.sysType);
    };
    // The copy is taken between the two blocks (its store open and idle:
    // LevelDB has handed every write of block 0 to the file system).
    vmchain::BlockPtr opened, called;
    {
      engine::EngineUnderTest e;
      ASSERT_NO_FATAL_FAILURE(make(e, false));
      opened = mc.runBlock(e, c, engine::TestOpenTx(ca, 0, 0, mc.sysType), 1);
      ASSERT_NE(opened, nullptr);
      std::filesystem::copy(store, older, std::filesystem::copy_options::recursive);
      called = mc.runBlock(e, c, engine::TestCallTx(ca, 1, 9, 0x2A), 10);
      ASSERT_NE(called, nullptr);
      ASSERT_EQ(called->NumberU64(), 1u);
      ASSERT_FALSE(e.ct->Close());
    }
    std::filesystem::remove(older + "/LOCK");
    const std::string newer = dir.Sub("newer");
    std::filesystem::rename(store, newer);
    std::filesystem::copy(older, store, std::filesystem::copy_options::recursive);
    const std::map<types::Bytes, types::Bytes> copy = engine::TestStoreEntries(store);

    const std::string names = util::strfmt::Sprintf(
        "holds the engine's chain to its state [%.4X] but the engine's ledger records it executed to its state "
        "[%.4X] (an older copy put back)",
        types::ByteView(opened->GetHash()), types::ByteView(called->GetHash()));
    auto logged = std::make_shared<util::clog::testing::LogLines>();
    util::clog::SetLoggerRuntime(logged);
    engine::EngineUnderTest again;
    make(again, true);
    util::clog::SetLoggerRuntime(nullptr);
    ASSERT_NE(again.ct, nullptr);
    EXPECT_EQ(again.ct->GetEVMC(), nullptr) << "an older copy served";
    EXPECT_EQ(logged->Count("EVM database not served: store " + store + " " + names), 1u) << names;
    auto [view, verr] = again.ct->ViewContract(ca, crSender, {}, {});
    EXPECT_FALSE(view.has_value()) << "a view answered from the older copy";
    EXPECT_NE(verr.text().find(names), std::string::npos) << verr.text();
    ASSERT_NO_FATAL_FAILURE(crExpectRefused(*again.ct, store, names));
    again.ct->OnChangeVmRound(again.ct->VmRound() + 2);
    EXPECT_EQ(mc.runBlock(again, c, engine::TestCallTx(ca, 2, 10, 0x07), 11), nullptr) << "a block over the older copy";
    ASSERT_FALSE(again.ct->Close());
    again.ct.reset();
    EXPECT_TRUE(engine::TestStoreEntries(store) == copy) << "the older copy was written while refused";

    // The newer store put back: block 2 on block 1.
    std::filesystem::remove_all(store);
    std::filesystem::rename(newer, store);
    ASSERT_NO_FATAL_FAILURE(crExpectGoesOn(c, folder, mc.sysType, mc.runBlock, ca, called));
  }
  ledger::store::EnableStorage(storage);
  exec::Test_ContractLog.store(contractLog);
}

}  // namespace
}  // namespace qc::vmengine::evmengine::modes
