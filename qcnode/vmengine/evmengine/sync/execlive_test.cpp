// Contract execution of whole rounds with the engine's own EVM context over
// LevelDB.

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <optional>
#include <cstring>
#include <filesystem>
#include <initializer_list>
#include <string>

#include <nlohmann/json.hpp>

#include "ledger/store/storageset.h"
#include "types/tx/txbody.h"
#include "util/clog/logcapture_test.h"
#include "util/storage/faultstore_test.h"
#include "util/storage/leveldbstorage/leveldbstorage.h"
#include "util/strfmt/strfmt.h"
#include "vmengine/evmengine/engine/context.h"
#include "vmengine/evmengine/sync/contractsync.h"
#include "vmengine/evmengine/sync/evmblocksync.h"
#include "vmengine/evmengine/engine/evmcontext.h"
#include "vmengine/evmengine/exec/evmdebug.h"
#include "vmengine/evmengine/engine/evmengine_test.h"
#include "vmengine/evmengine/exec/evmstate.h"
#include "vmengine/evmengine/evxrpc/frontend.h"
#include "vmengine/evmengine/vmchain/executor.h"
#include "vmengine/evmengine/vmledger/cstate.h"
#include "vmengine/evmengine/vmledger/vmledger_test.h"
#include "vmengine/evmengine/vmtypes/address.h"

namespace qc::vmengine::evmengine::sync {
namespace {

namespace lt = ledger::testing;

// Runtime: stores the first call-data word in slot 0 and logs it under
// topic 0xAA. Creation code: returns the runtime.
// Creation code that returns `runtime` (at most 255 bytes).
Bytes elDeploy(const Bytes& runtime) {
  Bytes init = {0x60, static_cast<uint8_t>(runtime.size()), 0x60, 0x0C, 0x60, 0x00, 0x39,
                0x60, static_cast<uint8_t>(runtime.size()), 0x60, 0x00, 0xF3};
  init.insert(init.end(), runtime.begin(), runtime.end());
  return init;
}

// The runtime that stores its call's first word in slot 0, and, called
// without data, returns slot 0.
const Bytes elStoreRuntime = {0x36, 0x60, 0x0F, 0x57, 0x60, 0x00, 0x54, 0x60, 0x00, 0x52, 0x60, 0x20,
                              0x60, 0x00, 0xF3, 0x5B, 0x60, 0x00, 0x35, 0x80, 0x60, 0x00, 0x55, 0x00};

Bytes elStorageContract() {
  return elDeploy({0x60, 0x00, 0x35, 0x80, 0x60, 0x00, 0x55, 0x60, 0x00, 0x52, 0x60, 0xAA, 0x60, 0x20, 0x60, 0x00,
                   0xA1, 0x00});
}

types::Digest elDigest(const evm::common::Hash& h) {
  types::Digest d{};
  std::memcpy(d.data(), h.data(), d.size());
  return d;
}

// A call of `ca` (fuel 50) at the sender's height h of native round r.
std::shared_ptr<types::TxCallContract> elCall(const types::Address& ca, types::TxHeight h, types::TxRoundNum r, Bytes func) {
  auto call = std::make_shared<types::TxCallContract>();
  call->Type = types::TX_CALL_CONTRACT;
  call->Target = ca;
  call->Height = h;
  call->Round = r;
  call->FuelLimit = types::CurrencyFromI64(50);
  call->Func = types::BinData(std::move(func));
  return call;
}

struct LiveRound : ::testing::Test {
  network::BusCluster c;
  lt::TempDir dir;
  bool contractLog = false;
  engine::EngineUnderTest a, b;
  types::Address contract = vmledger::testing::ContractAddr(3), sender = lt::Addr(7);
  TxList list;

  bool storageOn = false;
  // What fails of the engines' VM ledger tables (over LevelDB; nothing by
  // default).
  util::storage::faulttest::StoreFaults ledgerFaults;

  void SetUp() override {
    contractLog = exec::Test_ContractLog.exchange(false);
    // The ledger writes its tables only with storage on, as a node does once
    // it has a store factory.
    storageOn = ledger::store::IsStorageEnabled();
    ledger::store::EnableStorage(true);
    make(a, dir.Sub("a"));
    make(b, dir.Sub("b"));
    // One VM round: the contract is opened and called.
    auto open = std::make_shared<types::TxCreateContract>();
    open->Type = types::TX_CREATE_CONTRACT;
    open->Target = contract;
    open->Height = 0;
    open->Round = 1;
    open->FuelLimit = types::CurrencyFromI64(50);
    open->SysType = types::BinData(Bytes{'E', 'V', 'M'});
    open->Code = types::BinData(elStorageContract());
    Bytes word(32, 0);
    word[31] = 0x2A;
    list.Map[sender] = {open, elCall(contract, 1, 1, word)};
  }
  void TearDown() override {
    exec::Test_ContractLog.store(contractLog);
    ledger::store::EnableStorage(storageOn);
  }
  void make(engine::EngineUnderTest& e, const std::string& folder) {
    e.realEvm = true;
    e.dbFolder = folder;
    e.storeMaker = util::storage::faulttest::FaultFactory(util::storage::leveldbstorage::Factory(), &ledgerFaults);
    e.Make(&c.Add(0, 1), 1, nullptr, lt::Addr(1));
    ASSERT_NE(e.ct->GetEVMC(), nullptr);
  }
  // The stored form of a committed block, read back and replayed on the
  // state of `parentRoot`: it reaches the block's root, reading every entry.
  void replays(engine::EngineUnderTest& e, const evm::common::Hash& parentRoot, const vmchain::BlockPtr& block) {
    engine::EVMContext& evmc = *e.ct->GetEVMC();
    auto header = exec::GetBlockHeader(*evmc.LevelDB(), block->GetHash());
    ASSERT_TRUE(header.ok()) << header.error().text();
    auto read = evmc.ReadBlockFromBlockHeader(block->GetHash(), *header);
    ASSERT_TRUE(read.ok()) << read.error().text();
    stored = *read;
    vmchain::BlockExecutor ex = vmchain::NewBlockExecutor(e.ct->AsVmeContext(), evmc.LevelDB());
    std::vector<uint64_t> gas;
    auto [root, err] = ex.ApplyTransactions(
        parentRoot, *stored,
        [&](int, const vmtypes::TransactionPtr&, const vmtypes::ExecutionResult* r, const Error&) {
          gas.push_back(r ? r->UsedGas : 0);
        });
    ASSERT_FALSE(err) << err.text();
    EXPECT_EQ(root, block->Root());
    EXPECT_EQ(static_cast<size_t>(ex.FuncLogCount()), stored->FuncLogs().size());
    // Each transaction used the gas it used live.
    std::vector<uint64_t> live;
    for (const auto& r : evm::core::types::Receipts(evmc.GetReceipt(block->GetHash()).value()))
      live.push_back(r->GasUsed);
    EXPECT_EQ(gas, live);
  }
  std::shared_ptr<vmtypes::Block> stored;  // the block replays() read
  // Executes VM round `round` over the transactions of `txs`; the newest
  // block after it.
  vmchain::BlockPtr executeRound(engine::EngineUnderTest& e, types::RoundNum round, const TxList& txs) {
    e.ct->OnChangeVmRound(round);
    EXPECT_FALSE(e.ct->RecvTxList().Merge(txs, nullptr));
    e.ct->executeRecvTxList(round);
    return e.ct->GetEVMC()->GetContractChain()->CurrentBlock();
  }
  // Opens contract `ca` of creation code `code` in VM round 2: its block.
  vmchain::BlockPtr openIn(engine::EngineUnderTest& e, const types::Address& ca, const Bytes& code) {
    auto open = std::make_shared<types::TxCreateContract>(
        *std::dynamic_pointer_cast<types::TxCreateContract>(list.Map[sender][0]));
    open->Target = ca;
    open->Code = types::BinData(code);
    TxList first;
    first.Map[sender] = {open};
    vmchain::BlockPtr block = executeRound(e, 2, first);
    EXPECT_EQ(e.ct->GetEVMC()->GetContractChain()->GetChainArray().size(), 1u);
    return block;
  }
  void run(engine::EngineUnderTest& e) {
    ASSERT_FALSE(e.ct->RecvTxList().Merge(list, nullptr));
    e.ct->executeRecvTxList(2);
  }
  // The engine made again on `folder` (its data read back), with what its
  // start logged; its EVM context checked by the caller.
  std::shared_ptr<util::clog::testing::LogLines> reopenLogged(engine::EngineUnderTest& x, const std::string& folder) {
    auto logged = std::make_shared<util::clog::testing::LogLines>();
    util::clog::SetLoggerRuntime(logged);
    x.readData = true;
    make(x, folder);
    util::clog::SetLoggerRuntime(nullptr);
    return logged;
  }
  // Blocks 0 to 5 of contract ca of the storing runtime `runtime`: its
  // open, then a call a block storing the word 0x10 + its height.
  void sixBlocks(engine::EngineUnderTest& e, const types::Address& ca, const Bytes& runtime,
                 std::vector<vmchain::BlockPtr>& blocks) {
    blocks = {openIn(e, ca, elDeploy(runtime))};
    ASSERT_NE(blocks[0], nullptr);
    for (uint8_t h = 1; h <= 5; ++h) {
      TxList calls;
      Bytes word(32, 0);
      word[31] = static_cast<uint8_t>(0x10 + h);
      calls.Map[sender] = {elCall(ca, h, 1 + h, word)};
      blocks.push_back(executeRound(e, 2 + h, calls));
      ASSERT_NE(blocks.back(), nullptr);
      ASSERT_EQ(blocks.back()->NumberU64(), h);
    }
  }
  // The engine on block 5 of sixBlocks: a view answers its word, and the
  // next round makes block 6 over it.
  void goesOnAtBlock5(engine::EngineUnderTest& e, const types::Address& ca, const vmchain::BlockPtr& block5) {
    for (int tick = 1; tick <= 3; ++tick) e.ct->OnTimer(tick);
    auto [view, verr] = e.ct->ViewContract(ca, sender, {}, {});
    EXPECT_FALSE(verr) << verr.text();
    Bytes word(32, 0);
    word[31] = 0x15;
    EXPECT_TRUE(view && *view == word) << "the newest block's word";
    TxList more;
    word[31] = 0x16;
    more.Map[sender] = {elCall(ca, 6, 7, word)};
    const vmchain::BlockPtr next = executeRound(e, 8, more);
    ASSERT_NE(next, nullptr);
    EXPECT_EQ(next->NumberU64(), 6u);
    EXPECT_EQ(next->ParentHash(), block5->GetHash());
  }
};

// The contract only counts as alive from the round after its open: a call
// received with the open waits for the next VM round, so every block's
// results become VM transactions and reach the node.
TEST_F(LiveRound, CallWaitsForTheRoundAfterItsContractsOpen) {
  engine::EVMContext& evmc = *a.ct->GetEVMC();
  vmchain::VmContractChain* chain = evmc.GetContractChain();
  ASSERT_NE(chain, nullptr);
  a.ct->OnChangeVmRound(2);
  run(a);
  ASSERT_EQ(chain->GetChainArray().size(), 1u);
  vmchain::BlockPtr first = chain->CurrentBlock();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->GetTransactions().size(), 1u);
  EXPECT_EQ(a.ct->ExecutedTxList().size(), 1u);
  // The call is back in the receive list.
  vmledger::ExecuteTxList waiting = a.ct->RecvTxList().FetchExecuteTxList(2);
  ASSERT_EQ(waiting.size(), 1u);
  ASSERT_EQ(waiting[0].Txs.size(), 1u);
  EXPECT_EQ(waiting[0].Txs[0].Tx, list.Map[sender][1]);
  TxList back;
  back.Map[sender] = {waiting[0].Txs[0].Tx};
  ASSERT_FALSE(a.ct->RecvTxList().Merge(back, nullptr));
  ASSERT_EQ(a.node.previews.size(), 1u);
  ASSERT_EQ(a.node.previews[0].at(contract).size(), 1u);
  EXPECT_EQ(a.node.previews[0].at(contract)[0]->VMStateHash, elDigest(first->GetHash()));

  a.ct->OnChangeVmRound(3);
  a.ct->executeRecvTxList(3);
  ASSERT_EQ(chain->GetChainArray().size(), 2u);
  vmchain::BlockPtr second = chain->CurrentBlock();
  const evm::common::Hash hash = second->GetHash();
  EXPECT_EQ(evmc.GetCurrentStateHash(), hash);
  EXPECT_EQ(second->GetTransactions().size(), 1u);

  // The call's receipt succeeded and carries the stored word as its log.
  evm::core::types::Receipts receipts = evmc.GetReceipt(hash).value();
  ASSERT_EQ(receipts.size(), 1u);
  EXPECT_EQ(receipts[0]->Status, 1u);
  ASSERT_EQ(receipts[0]->Logs.size(), 1u);
  ASSERT_EQ(receipts[0]->Logs[0]->Topics.size(), 1u);
  EXPECT_EQ(receipts[0]->Logs[0]->Topics[0][31], 0xAA);
  ASSERT_EQ(receipts[0]->Logs[0]->Data.size(), 32u);
  EXPECT_EQ(receipts[0]->Logs[0]->Data[31], 0x2A);
  EXPECT_EQ(receipts[0]->Logs[0]->BlockHash, hash);
  EXPECT_EQ(receipts[0]->Logs[0]->Address_, vmtypes::ToEvmAddress(contract));

  // Its result reached the node with the block's hash, and the ledger holds
  // both VM transactions, the call as the latest executed one.
  ASSERT_EQ(a.node.previews.size(), 2u);
  ASSERT_EQ(a.node.previews[1].at(contract).size(), 1u);
  EXPECT_EQ(a.node.previews[1].at(contract)[0]->VMStateHash, elDigest(hash));
  EXPECT_EQ(a.ct->ExecutedTxList().size(), 2u);
  vmledger::VmAccountPtr account = a.ct->Ledger().getRawAccount(contract);
  ASSERT_NE(account, nullptr);
  EXPECT_EQ(account->getTxChainHeight(), 2u);
  EXPECT_EQ(a.ct->Ledger().GetLatestExecutedTxLink().RefAddr, contract);
  EXPECT_EQ(a.ct->Ledger().GetLatestExecutedTxLink().RefIndex, 1u);

  // The stored blocks, read back and replayed, reach their roots and the word.
  replays(a, evm::common::Hash{}, first);
  replays(a, first->Root(), second);
  auto st = chain->StateAt(second->Root());
  ASSERT_TRUE(st.ok()) << st.error().text();
  const evm::common::Hash slot0 = (*st)->GetState(vmtypes::ToEvmAddress(contract), evm::common::Hash{});
  EXPECT_EQ(slot0[31], 0x2A);
}

// A contract opened (kind 41) and called (kind 43) through an EVM engine's
// rounds reads back through the engine's JSON-RPC in process, as the node
// asks it: the newest block, the call's log by the contract's address, and a
// view of the stored word.
TEST_F(LiveRound, OpenedAndCalledContractReadsThroughTheEnginesRpc) {
  // The front end opens at Init only once the flags are parsed.
  if (!evxrpc::flags::CommandLine().Parsed()) (void)evxrpc::flags::CommandLine().Parse({});
  engine::EngineUnderTest x;
  ASSERT_NO_FATAL_FAILURE(make(x, dir.Sub("x")));
  ASSERT_NE(x.ct->RpcInfo(), nullptr);
  // Runtime: with call data, stores its first word in slot 0 and logs it
  // under topic 0xAA; without, returns slot 0.
  const Bytes runtime = {0x36, 0x60, 0x0F, 0x57, 0x60, 0x00, 0x54, 0x60, 0x00, 0x52, 0x60, 0x20,
                         0x60, 0x00, 0xF3, 0x5B, 0x60, 0x00, 0x35, 0x80, 0x60, 0x00, 0x55, 0x60,
                         0x00, 0x52, 0x60, 0xAA, 0x60, 0x20, 0x60, 0x00, 0xA1, 0x00};
  const types::Address ca = vmledger::testing::ContractAddr(5);
  vmchain::BlockPtr opened = openIn(x, ca, elDeploy(runtime));
  ASSERT_NE(opened, nullptr);
  Bytes word(32, 0);
  word[30] = 0x12;
  word[31] = 0x34;
  TxList calls;
  calls.Map[sender] = {elCall(ca, 1, 1, word)};
  vmchain::BlockPtr called = executeRound(x, 3, calls);
  ASSERT_NE(called, nullptr);
  ASSERT_EQ(called->GetTransactions().size(), 1u);
  const std::string txHash = called->GetTransactions()[0]->GetHash().Hex();

  int id = 0;
  auto ask = [&](const std::string& method, const nlohmann::json& params) -> nlohmann::json {
    const nlohmann::json req = {{"jsonrpc", "2.0"}, {"id", ++id}, {"method", method}, {"params", params}};
    const std::string text = req.dump();
    auto r = x.ct->RequestVmeRpc(Bytes(text.begin(), text.end()));
    EXPECT_TRUE(r.ok()) << method << ": " << (r.ok() ? "" : r.error().text());
    if (!r.ok()) return nullptr;
    nlohmann::json a = nlohmann::json::parse(std::string(r->begin(), r->end()), nullptr, false);
    EXPECT_FALSE(a.contains("error")) << method << ": " << a.dump();
    return a.value("result", nlohmann::json());
  };
  std::string wordHex = "0x";
  for (uint8_t b : word) wordHex += util::strfmt::Sprintf("%02x", b);

  const nlohmann::json latest = ask("eth_getBlockByNumber", {"latest", false});
  ASSERT_TRUE(latest.is_object()) << latest.dump();
  EXPECT_EQ(latest.value("hash", ""), called->GetHash().Hex());
  EXPECT_EQ(ask("eth_blockNumber", nlohmann::json::array()), latest.value("number", ""));

  // Receipts by hash are those of Ethereum transactions: a native call's
  // hash answers null, without an error.
  EXPECT_TRUE(ask("eth_getTransactionReceipt", {txHash}).is_null());

  std::string caHex = "0x";
  for (uint8_t b : ca) caHex += util::strfmt::Sprintf("%02x", b);
  const nlohmann::json logs = ask("eth_getLogs", {{{"fromBlock", "0x0"}, {"toBlock", "latest"}, {"address", caHex}}});
  ASSERT_TRUE(logs.is_array()) << logs.dump();
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0].value("data", ""), wordHex);
  EXPECT_EQ(logs[0].value("transactionHash", ""), txHash);
  const nlohmann::json none =
      ask("eth_getLogs", {{{"fromBlock", "0x0"}, {"toBlock", "latest"}, {"address", std::string(2 + 48, '0').replace(1, 1, "x")}}});
  EXPECT_TRUE(none.is_null() || none.empty()) << none.dump();

  // Call data as the node's byte lists are written (base64): none.
  const nlohmann::json view =
      ask("eth_viewContract", {nlohmann::json::parse(ca.MarshalJSON()), nlohmann::json::parse(sender.MarshalJSON()), ""});
  EXPECT_EQ(view, wordHex) << "the view reads the stored word";
  // With call data the runtime would write: a view refuses it.
  const std::string req = nlohmann::json({{"jsonrpc", "2.0"},
                                          {"id", ++id},
                                          {"method", "eth_viewContract"},
                                          {"params", {nlohmann::json::parse(ca.MarshalJSON()),
                                                      nlohmann::json::parse(sender.MarshalJSON()), "AQ=="}}})
                              .dump();
  auto w = x.ct->RequestVmeRpc(Bytes(req.begin(), req.end()));
  ASSERT_TRUE(w.ok());
  EXPECT_NE(std::string(w->begin(), w->end()).find("write protection"), std::string::npos);
}

// The contract chain is rebuilt from the contract database back from the
// newest state of the executed chain that is present.
TEST_F(LiveRound, ChainIsRestoredFromTheLatestExecutedState) {
  engine::EVMContext& evmc = *a.ct->GetEVMC();
  EXPECT_FALSE(a.ct->restoreContractChain());  // nothing executed yet
  run(a);
  const evm::common::Hash hash = evmc.GetCurrentStateHash();
  evmc.SetLastStateHash(std::nullopt);
  evmc.SetBlockHeight(0);
  ASSERT_TRUE(a.ct->restoreContractChain());
  EXPECT_EQ(evmc.GetCurrentStateHash(), hash);
  EXPECT_EQ(evmc.BlockHeight(), 1u);
  ASSERT_EQ(evmc.GetContractChain()->GetChainArray().size(), 1u);
  EXPECT_EQ(evmc.GetContractChain()->CurrentBlock()->GetHash(), hash);
}

// Close gives up the ledger and the contract database: the folder opens
// again in the same process, with the block stored before; an engine
// reopened there reads its ledger and continues its contract chain.
TEST_F(LiveRound, FolderReopensAfterClose) {
  run(a);
  const evm::common::Hash hash = a.ct->GetEVMC()->GetCurrentStateHash();
  ASSERT_FALSE(a.ct->Close());
  EXPECT_EQ(a.ct->GetEVMC()->LevelDB(), nullptr);
  ASSERT_FALSE(a.ct->Close()) << "a second Close is harmless";
  engine::EngineUnderTest again;
  again.readData = true;
  make(again, dir.Sub("a"));
  engine::EVMContext& evmc = *again.ct->GetEVMC();
  ASSERT_NE(evmc.LevelDB(), nullptr);
  EXPECT_TRUE(exec::GetBlockHeader(*evmc.LevelDB(), hash).ok());
  // The ledger read back the contract's account and the latest executed
  // transaction, and Init rebuilt the contract chain from the stored block.
  vmledger::VmAccountPtr account = again.ct->Ledger().getRawAccount(contract);
  ASSERT_NE(account, nullptr);
  EXPECT_EQ(account->getTxChainHeight(), 1u);
  EXPECT_EQ(again.ct->Ledger().GetLatestExecutedTxLink().RefAddr, contract);
  EXPECT_EQ(evmc.GetCurrentStateHash(), hash);
  EXPECT_EQ(evmc.BlockHeight(), 1u);
  ASSERT_NE(evmc.GetContractChain(), nullptr);
  ASSERT_EQ(evmc.GetContractChain()->GetChainArray().size(), 1u);
  EXPECT_EQ(evmc.GetContractChain()->CurrentBlock()->GetHash(), hash);
}

// An engine whose ledger records executed contract blocks but whose
// contract database is gone (or an empty folder) refuses to open it, as a
// damaged one is refused, naming the folder and making nothing there: the
// engine runs without its EVM context (no view, no execution; its views and
// calls answer the refusal) until the folder is restored. Before, a new empty database was
// made and the engine served its contracts without their state, with
// nothing logged. A new engine (nothing executed) makes its database.
TEST_F(LiveRound, ContractStoreGoneWhileTheLedgerHasBlocksIsRefused) {
  for (bool emptyFolder : {false, true}) {
    SCOPED_TRACE(emptyFolder ? "an empty folder" : "no folder");
    lt::TempDir d;
    engine::EngineUnderTest x;
    ASSERT_NO_FATAL_FAILURE(make(x, d.Sub("x")));
    run(x);
    ASSERT_EQ(x.ct->Ledger().GetLatestExecutedTxLink().RefAddr, contract);
    ASSERT_FALSE(x.ct->Close());
    const std::string store = d.Sub("x") + "/vm/contract_db";
    std::filesystem::remove_all(store);
    if (emptyFolder) std::filesystem::create_directories(store);

    auto logged = std::make_shared<util::clog::testing::LogLines>();
    util::clog::SetLoggerRuntime(logged);
    engine::EngineUnderTest again;
    again.realEvm = true;
    again.readData = true;
    again.dbFolder = d.Sub("x");
    again.storeMaker = util::storage::leveldbstorage::Factory();
    again.Make(&c.Add(0, 1), 1, nullptr, lt::Addr(1));
    util::clog::SetLoggerRuntime(nullptr);
    ASSERT_NE(again.ct, nullptr);
    EXPECT_EQ(again.ct->GetEVMC(), nullptr) << "no EVM context over a new, empty store";
    EXPECT_EQ(logged->Count("store " + store + " holds no data but the engine's ledger records contract blocks in it: "
                           "not opened, its folder left as it was"),
              1u);
    auto [data, verr] = again.ct->ViewContract(contract, sender, {}, {});
    EXPECT_FALSE(data.has_value()) << "a view answered from an empty state";
    EXPECT_NE(verr.text().find("store " + store + " holds no data but the engine's ledger records contract blocks"),
              std::string::npos)
        << verr.text();
    // Nothing was made in its place.
    EXPECT_EQ(std::filesystem::exists(store), emptyFolder);
    if (emptyFolder) {
      EXPECT_TRUE(std::filesystem::is_empty(store));
    }
    ASSERT_FALSE(again.ct->Close());
  }
}

// Each call over the engine's in-process front end answers "VME not ready",
// with no result.
void elExpectNotReady(engine::Context& ct, std::initializer_list<std::pair<const char*, nlohmann::json>> calls) {
  for (const auto& [method, params] : calls) {
    const std::string text = nlohmann::json({{"jsonrpc", "2.0"}, {"id", 1}, {"method", method}, {"params", params}}).dump();
    auto r = ct.RequestVmeRpc(Bytes(text.begin(), text.end()));
    ASSERT_TRUE(r.ok()) << method;
    const std::string body(r->begin(), r->end());
    EXPECT_NE(body.find("VME not ready"), std::string::npos) << method << ": " << body;
    EXPECT_EQ(body.find("\"result\""), std::string::npos) << method << " answered: " << body;
  }
}

// An engine whose contract database is put back as an older copy of itself
// (the same chain to block 1, while its ledger records the call executed in
// block 2) serves nothing of it as current: it takes the missing state from
// its runners (the contract states' sync) and until then answers "VME not
// ready" to the front end's calls, eth_blockNumber among them, and no view.
// Before, the view answered block 1's stored word, 0, as the contract's.
TEST_F(LiveRound, AnOlderCopyOfTheContractStoreIsNotServedAsCurrent) {
  if (!evxrpc::flags::CommandLine().Parsed()) (void)evxrpc::flags::CommandLine().Parse({});
  // Runtime: with call data, stores its first word in slot 0; without,
  // returns slot 0.
  const Bytes runtime = {0x36, 0x60, 0x0F, 0x57, 0x60, 0x00, 0x54, 0x60, 0x00, 0x52, 0x60, 0x20,
                         0x60, 0x00, 0xF3, 0x5B, 0x60, 0x00, 0x35, 0x80, 0x60, 0x00, 0x55, 0x00};
  const types::Address ca = vmledger::testing::ContractAddr(5);
  vmchain::BlockPtr opened = openIn(a, ca, elDeploy(runtime));
  ASSERT_NE(opened, nullptr);
  ASSERT_EQ(openIn(b, ca, elDeploy(runtime))->GetHash(), opened->GetHash()) << "b's store: a's chain to block 1";
  Bytes word(32, 0);
  word[31] = 0x2A;
  TxList calls;
  calls.Map[sender] = {elCall(ca, 1, 1, word)};
  ASSERT_NE(executeRound(a, 3, calls), nullptr);
  ASSERT_EQ(a.ct->GetEVMC()->GetContractChain()->GetChainArray().size(), 2u);
  auto [stored, serr] = a.ct->ViewContract(ca, sender, {}, {});
  ASSERT_FALSE(serr) << serr.text();
  ASSERT_TRUE(stored && *stored == word) << "the view reads the stored word";
  ASSERT_FALSE(a.ct->Close());
  ASSERT_FALSE(b.ct->Close());
  const std::string store = dir.Sub("a") + "/vm/contract_db";
  std::filesystem::remove_all(store);
  std::filesystem::copy(dir.Sub("b") + "/vm/contract_db", store, std::filesystem::copy_options::recursive);

  engine::EngineUnderTest again;
  again.readData = true;
  ASSERT_NO_FATAL_FAILURE(make(again, dir.Sub("a")));
  ASSERT_NE(again.ct->RpcInfo(), nullptr);
  for (int tick = 1; tick <= 3; ++tick) again.ct->OnTimer(tick);
  EXPECT_FALSE(again.ct->GetEVMC()->IsRunning());
  auto [view, verr] = again.ct->ViewContract(ca, sender, {}, {});
  EXPECT_TRUE(verr || !view) << "a view answered from the older store";
  std::string caHex = "0x";
  for (uint8_t x : ca) caHex += util::strfmt::Sprintf("%02x", x);
  elExpectNotReady(*again.ct,
                   {{"eth_blockNumber", nlohmann::json::array()},
                    {"eth_getBlockByNumber", {"latest", false}},
                    {"eth_viewContract",
                     {nlohmann::json::parse(ca.MarshalJSON()), nlohmann::json::parse(sender.MarshalJSON()), ""}}});
  ASSERT_FALSE(again.ct->Close());
}

// An engine of the committee whose contract chain does not read back at its
// start (a block's transactions gone from its store) stands on no block: it
// says so in its log, naming the store, the block and the record, answers
// "VME not ready" to the front end's calls and its views, and executes no
// round over its store, which it leaves as it was. Before, only the contract
// debug log (off by default) said why.
TEST_F(LiveRound, AContractChainThatDoesNotReadBackIsNotServedNorBuiltOver) {
  if (!evxrpc::flags::CommandLine().Parsed()) (void)evxrpc::flags::CommandLine().Parse({});
  const Bytes runtime = {0x36, 0x60, 0x0F, 0x57, 0x60, 0x00, 0x54, 0x60, 0x00, 0x52, 0x60, 0x20,
                         0x60, 0x00, 0xF3, 0x5B, 0x60, 0x00, 0x35, 0x80, 0x60, 0x00, 0x55, 0x00};
  const types::Address ca = vmledger::testing::ContractAddr(5);
  const vmchain::BlockPtr opened = openIn(a, ca, elDeploy(runtime));
  ASSERT_NE(opened, nullptr);
  Bytes word(32, 0);
  word[31] = 0x2A;
  TxList calls;
  calls.Map[sender] = {elCall(ca, 1, 1, word)};
  ASSERT_NE(executeRound(a, 3, calls), nullptr);
  ASSERT_FALSE(a.ct->Close());
  const std::string store = dir.Sub("a") + "/vm/contract_db";
  const Bytes body(opened->TxHash().begin(), opened->TxHash().end());
  ASSERT_TRUE(engine::TestReplaceStoreEntry(store, body, [](const std::optional<Bytes>&) {
                return std::nullopt;
              }).has_value());
  const std::map<Bytes, Bytes> damaged = engine::TestStoreEntries(store);

  engine::EngineUnderTest again;
  auto logged = reopenLogged(again, dir.Sub("a"));
  ASSERT_NE(again.ct->GetEVMC(), nullptr);
  EXPECT_EQ(logged->Count(util::strfmt::Sprintf("EVM database: store %s holds the engine's chain to its state [", store)),
            1u);
  EXPECT_EQ(logged->Count(util::strfmt::Sprintf("block 0 [%.4X]: its transactions, record %x: leveldb: not found",
                                                std::span<const uint8_t>(opened->GetHash()), std::span<const uint8_t>(body))),
            1u);
  for (int tick = 1; tick <= 3; ++tick) again.ct->OnTimer(tick);
  auto [view, verr] = again.ct->ViewContract(ca, sender, {}, {});
  EXPECT_FALSE(view.has_value());
  EXPECT_NE(verr.text().find("VME not ready"), std::string::npos) << verr.text();
  elExpectNotReady(*again.ct, {{"eth_blockNumber", nlohmann::json::array()}, {"eth_getBlockByNumber", {"latest", false}}});
  TxList more;
  Bytes seven(32, 0);
  seven[31] = 7;
  more.Map[sender] = {elCall(ca, 2, 1, seven)};
  EXPECT_EQ(executeRound(again, 4, more), nullptr) << "a block made over a chain that does not read back";
  ASSERT_FALSE(again.ct->Close());
  EXPECT_TRUE(engine::TestStoreEntries(store) == damaged) << "the store was written";
}

// An engine of the committee whose VM ledger's record of its latest
// executed transaction does not read at its start is not taken as one that
// executed nothing. A record the contract store's open checks (the
// transaction's owner cut, every read of the ledger's table failing)
// refuses the store, its refusal naming the ledger's record: nothing is
// made in place of a store that is gone. One the start-up read takes (the
// transaction's height cut) leaves the engine on no block, taking its
// ledger again from its runners (the full sync), and saying so: "VME not
// ready" to its front end's calls and views, and no round executed over
// its store. Before, the record was taken as none: an engine whose store
// was gone made a new one and served an empty state, and one with the
// height cut stood on the state of the contract's first transaction. So
// does a record of its committee that does not read (before, taken as no
// committee, over which the engine would found another). The record put
// back, the engine serves its state again.
TEST_F(LiveRound, ALedgerRecordThatDoesNotReadIsNotTakenAsNone) {
  if (!evxrpc::flags::CommandLine().Parsed()) (void)evxrpc::flags::CommandLine().Parse({});
  const Bytes& runtime = elStoreRuntime;
  const types::Address ca = vmledger::testing::ContractAddr(5);
  const auto keyOf = [](const char* k) { return Bytes(k, k + std::strlen(k)); };
  struct ledgerCase {
    const char* name;
    const char* key;           // the record cut to 5 bytes (none: every read of the table fails)
    bool storeGone;            // the contract store moved away
    bool refused;              // the store refused (else the engine stands on no block)
    const char* says;          // what the log and the answers say of the record, after its table
  };
  const ledgerCase cases[] = {
      {"the owner cut, the store gone", vmledger::EtcLatestExecutedTxOwner, true, true,
       "record latestExecutedTxOwner of the engine's ledger in {etc} does not read (it holds 5 bytes, not 24)"},
      {"the height cut", vmledger::EtcLatestExecutedTxHeight, false, false,
       "record latestExecutedTxHeight of the engine's ledger in {etc} does not read (it holds 5 bytes, not 4)"},
      {"every read of the ledger's table failing", nullptr, false, true,
       "record latestExecutedTxOwner of the engine's ledger in {etc} does not read ({etc}: Input/output error)"},
      {"the committee's record cut", vmledger::EtcCommittee, false, false,
       "record cmt of the engine's ledger in {etc} does not read (read overflow : 1*24>5)"},
  };
  for (const ledgerCase& lc : cases) {
    SCOPED_TRACE(lc.name);
    const std::string folder = dir.Sub(lc.name), store = folder + "/vm/contract_db", etc = folder + "/vm/etc";
    Bytes word(32, 0);
    word[31] = 0x2A;
    {
      engine::EngineUnderTest x;
      ASSERT_NO_FATAL_FAILURE(make(x, folder));
      ASSERT_NE(openIn(x, ca, elDeploy(runtime)), nullptr);
      TxList calls;
      calls.Map[sender] = {elCall(ca, 1, 1, word)};
      ASSERT_NE(executeRound(x, 3, calls), nullptr);
      ASSERT_EQ(x.ct->Ledger().GetLatestExecutedTxLink().RefIndex, 1u);
      ASSERT_FALSE(x.ct->Close());
    }
    std::string says = lc.says;
    for (size_t at; (at = says.find("{etc}")) != std::string::npos;) says.replace(at, 5, etc);
    std::optional<Bytes> was;
    if (lc.key) {
      was = engine::TestReplaceStoreEntry(etc, keyOf(lc.key), [](const std::optional<Bytes>&) { return Bytes(5, 1); });
      // (An engine that runs on its runners with no committee of its own
      // stores none: its record is written, cut, where there was none.)
      ASSERT_TRUE(was.has_value() || lc.key == vmledger::EtcCommittee);
    } else {
      ledgerFaults.reads = "/vm/etc";
    }
    const std::string aside = folder + "/contract_db.aside";
    if (lc.storeGone) std::filesystem::rename(store, aside);
    const std::map<Bytes, Bytes> etcBefore = engine::TestStoreEntries(etc);
    const std::map<Bytes, Bytes> storeBefore =
        lc.storeGone ? std::map<Bytes, Bytes>{} : engine::TestStoreEntries(store);

    auto logged = std::make_shared<util::clog::testing::LogLines>();
    util::clog::SetLoggerRuntime(logged);
    engine::EngineUnderTest again;
    again.realEvm = true;
    again.readData = true;
    again.dbFolder = folder;
    again.storeMaker = util::storage::faulttest::FaultFactory(util::storage::leveldbstorage::Factory(), &ledgerFaults);
    again.Make(&c.Add(0, 1), 1, nullptr, lt::Addr(1));
    util::clog::SetLoggerRuntime(nullptr);
    ASSERT_NE(again.ct, nullptr);
    const std::string refusal = "store " + store + " cannot be checked against the engine's ledger: " + says;
    if (lc.refused) {
      EXPECT_EQ(again.ct->GetEVMC(), nullptr) << "the store served while the ledger's record does not read";
      EXPECT_EQ(logged->Count(refusal), 1u) << refusal;
    } else {
      EXPECT_EQ(logged->Count("VM ledger in " + folder + "/vm does not read at its start (" + says + ")"), 1u) << says;
      EXPECT_EQ(again.sync->set, vmprotocol::GetSyncFullElements()) << "its ledger not taken again from its runners";
    }
    for (int tick = 1; tick <= 3; ++tick) again.ct->OnTimer(tick);
    auto [view, verr] = again.ct->ViewContract(ca, sender, {}, {});
    EXPECT_FALSE(view.has_value()) << "a view answered";
    EXPECT_NE(verr.text().find(lc.refused ? refusal : std::string("VME not ready")), std::string::npos) << verr.text();
    for (const char* method : {"eth_blockNumber", "eth_getBlockByNumber"}) {
      const nlohmann::json params =
          std::string(method) == "eth_blockNumber" ? nlohmann::json::array() : nlohmann::json{"latest", false};
      const std::string text =
          nlohmann::json({{"jsonrpc", "2.0"}, {"id", 1}, {"method", method}, {"params", params}}).dump();
      auto r = again.ct->RequestVmeRpc(Bytes(text.begin(), text.end()));
      ASSERT_TRUE(r.ok()) << method;
      const std::string body(r->begin(), r->end());
      EXPECT_NE(body.find(lc.refused ? refusal : std::string("VME not ready")), std::string::npos)
          << method << ": " << body;
      EXPECT_EQ(body.find("\"result\""), std::string::npos) << method << " answered: " << body;
    }
    TxList more;
    Bytes seven(32, 0);
    seven[31] = 7;
    more.Map[sender] = {elCall(ca, 2, 1, seven)};
    again.ct->OnChangeVmRound(4);
    EXPECT_FALSE(again.ct->RecvTxList().Merge(more, nullptr));
    again.ct->executeRecvTxList(4);
    if (engine::EVMContext* evmc = again.ct->GetEVMC()) {
      const vmchain::VmContractChain* chain = evmc->GetContractChain();
      EXPECT_TRUE(!chain || !chain->CurrentBlock()) << "a block made over a ledger that does not read";
    }
    ASSERT_FALSE(again.ct->Close());
    EXPECT_TRUE(engine::TestStoreEntries(etc) == etcBefore) << "the ledger was written while it did not read";
    if (lc.storeGone) {
      EXPECT_FALSE(std::filesystem::exists(store)) << "a store made in place of the one gone";
    } else {
      EXPECT_TRUE(engine::TestStoreEntries(store) == storeBefore) << "the store was written";
    }

    // Put back: the engine stands on its block and serves the stored word.
    if (lc.storeGone) std::filesystem::rename(aside, store);
    if (lc.key)
      (void)engine::TestReplaceStoreEntry(etc, keyOf(lc.key), [&](const std::optional<Bytes>&) { return was; });
    ledgerFaults.reads.clear();
    engine::EngineUnderTest restored;
    restored.readData = true;
    ASSERT_NO_FATAL_FAILURE(make(restored, folder));
    ASSERT_NE(restored.ct->GetEVMC(), nullptr);
    EXPECT_EQ(restored.ct->GetEVMC()->BlockHeight(), 2u);
    auto [stored, serr] = restored.ct->ViewContract(ca, sender, {}, {});
    EXPECT_FALSE(serr) << serr.text();
    EXPECT_TRUE(stored && *stored == word) << "the stored word";
    ASSERT_FALSE(restored.ct->Close());
  }
}

// A stored account that cannot be read fails the ledger's read before its
// result callback: the engine still clears what it loaded and schedules the
// full sync, instead of running on half-read data with no sync.
TEST_F(LiveRound, UnreadableStoredAccountStillSchedulesTheFullSync) {
  run(a);
  ASSERT_FALSE(a.ct->Close());
  {
    std::shared_ptr<util::storage::IDataStorage> acc = util::storage::leveldbstorage::Factory()();
    ASSERT_FALSE(acc->Open(dir.Sub("a") + "/vm/acc", 0));
    const types::Address bad = lt::Addr(0x77);
    ASSERT_FALSE(acc->Write(ByteView(bad.data(), bad.size()), ByteView(reinterpret_cast<const uint8_t*>("x"), 1)));
    acc->Close();
  }
  engine::EngineUnderTest again;
  again.readData = true;
  make(again, dir.Sub("a"));
  EXPECT_EQ(again.sync->set, vmprotocol::GetSyncFullElements());
}

TEST_F(LiveRound, TwoEnginesMakeTheSameBlock) {
  run(a);
  run(b);
  vmchain::BlockPtr x = a.ct->GetEVMC()->GetContractChain()->CurrentBlock();
  vmchain::BlockPtr y = b.ct->GetEVMC()->GetContractChain()->CurrentBlock();
  ASSERT_NE(x, nullptr);
  ASSERT_NE(y, nullptr);
  EXPECT_EQ(x->GetHash(), y->GetHash());
  EXPECT_EQ(x->Root(), y->Root());
  ASSERT_EQ(a.node.previews.size(), 1u);
  ASSERT_EQ(b.node.previews.size(), 1u);
  const auto& pa = a.node.previews[0].at(contract);
  const auto& pb = b.node.previews[0].at(contract);
  ASSERT_EQ(pa.size(), pb.size());
  for (size_t i = 0; i < pa.size(); ++i) EXPECT_TRUE(pa[i]->Equal(*pb[i])) << i;
}

// The block sync of engine b from engine a: the engine side of b (its
// chain, contract database and block execution), with a network that
// answers from a's chain and database as a's 608 handler packs them.
struct liveSyncHost final : IBlockSyncHost {
  engine::Context& me;
  engine::Context& peer;
  std::vector<types::Digest> missing;
  std::optional<types::Digest> present;
  std::function<void(types::ByteView)> reply;
  liveSyncHost(engine::Context& me, engine::Context& peer) : me(me), peer(peer) {}

  std::tuple<std::vector<types::Digest>, std::optional<types::Digest>, Error> MissingStateHashes(size_t) override {
    return {missing, present, Error{}};
  }
  vmchain::VmContractChain* ContractChain() override { return me.GetEVMC()->GetContractChain(); }
  Result<std::shared_ptr<evm::ethdb::Database>> StateDatabase() override { return me.GetEVMC()->EnsureLevelDB(); }
  vmchain::VmeContext& ExecContext() override { return me.AsVmeContext(); }
  types::VPublicKey HostVKey() override { return {}; }
  types::Address HostAddress() override { return {}; }
  Error SendBlockRequest(const msgRequestSyncBlock& req, std::function<void(types::ByteView)> onReply,
                         std::function<void()>) override {
    auto plan = planSyncBlocks(*peer.GetEVMC()->GetContractChain(), req);
    if (!plan) return Error::Text("declined");
    auto packed = packSyncBlocks(*peer.GetEVMC()->GetContractChain(), *peer.GetEVMC()->LevelDB(),
                                 evm::common::BytesToHash(req.lastHash), plan->count);
    if (!packed.ok()) return packed.error();
    types::Buffer buf;
    if (Error err = packed->Marshal(buf)) return err;
    Bytes bytes = buf.Take();
    reply = [onReply = std::move(onReply), bytes](types::ByteView) { onReply(bytes); };
    return {};
  }
  void ReplaceContractChain(std::unique_ptr<vmchain::VmContractChain> c) override {
    me.GetEVMC()->SetContractChain(std::move(c));
  }
  void SetContractTip(const evm::common::Hash& hash, uint64_t height) override {
    me.GetEVMC()->SetLastStateHash(hash);
    me.GetEVMC()->SetBlockHeight(height + 1);
  }
  void After(int64_t, std::function<void()>) override {}
  void Log(const std::string&) override {}
};

// The records of a block in its contract store: its header, transactions,
// logs and function-call logs, and the receipts kept beside it.
std::vector<Bytes> elBlockRecords(const vmtypes::Block& b) {
  std::vector<Bytes> keys;
  for (const evm::common::Hash& h : {b.GetHash(), b.TxHash(), b.ReceiptHash(), b.FuncLogHash()})
    if (h != evm::common::Hash{}) keys.emplace_back(h.begin(), h.end());
  Bytes kept(engine::StoredReceiptsPrefix.begin(), engine::StoredReceiptsPrefix.end());
  kept.insert(kept.end(), b.GetHash().begin(), b.GetHash().end());
  keys.push_back(std::move(kept));
  return keys;
}

// A committee engine restarted a few blocks after its chain was taken by a
// state-trie sync (which stores the synced block's records and its state,
// and nothing of the blocks below it: here the records of blocks 0 to 2
// removed from the folder of an engine that made blocks 0 to 5) reads its
// chain back from its newest block down to the synced one, stands on its
// newest block and goes on there. Before, the read back failed at the
// synced block's parent, whose header the store never held: the engine
// stood on no block, its contract states' sync found the newest state
// present and took nothing, and it answered "VME not ready" for good.
TEST_F(LiveRound, AChainTakenByAStateSyncReadsBackAfterARestart) {
  if (!evxrpc::flags::CommandLine().Parsed()) (void)evxrpc::flags::CommandLine().Parse({});
  const types::Address ca = vmledger::testing::ContractAddr(5);
  std::vector<vmchain::BlockPtr> blocks;
  ASSERT_NO_FATAL_FAILURE(sixBlocks(a, ca, elStoreRuntime, blocks));
  ASSERT_FALSE(a.ct->Close());
  const std::string store = dir.Sub("a") + "/vm/contract_db";
  for (size_t n = 0; n < 3; ++n)
    for (const Bytes& key : elBlockRecords(*blocks[n]))
      (void)engine::TestReplaceStoreEntry(store, key, [](const std::optional<Bytes>&) { return std::nullopt; });

  engine::EngineUnderTest again;
  auto logged = reopenLogged(again, dir.Sub("a"));
  ASSERT_NE(again.ct->GetEVMC(), nullptr);
  EXPECT_EQ(logged->Count("EVM database: store "), 0u) << "a chain that reads back from the synced block refused";
  engine::EVMContext& evmc = *again.ct->GetEVMC();
  EXPECT_EQ(evmc.BlockHeight(), 6u);
  ASSERT_NE(evmc.GetContractChain(), nullptr);
  EXPECT_EQ(evmc.GetContractChain()->GetHeightBottom(), 3u);
  ASSERT_NO_FATAL_FAILURE(goesOnAtBlock5(again, ca, blocks[5]));
  ASSERT_FALSE(again.ct->Close());
}

// A committee engine whose chain does not read back (block 3's transactions
// gone from its store) takes the blocks it cannot read again from another
// runner (its contract states' sync, over the block sync from the newest
// state below them), writing their records as the runner keeps them, and
// goes on at its height. Before, the sync found the newest state present
// (its header stored) and took nothing: "VME not ready" for good.
TEST_F(LiveRound, AChainThatDoesNotReadBackIsTakenAgainFromARunner) {
  if (!evxrpc::flags::CommandLine().Parsed()) (void)evxrpc::flags::CommandLine().Parse({});
  const types::Address ca = vmledger::testing::ContractAddr(5);
  std::vector<vmchain::BlockPtr> blocks;
  for (engine::EngineUnderTest* x : {&a, &b}) {
    ASSERT_NO_FATAL_FAILURE(sixBlocks(*x, ca, elStoreRuntime, blocks));
  }
  ASSERT_EQ(a.ct->GetEVMC()->GetContractChain()->CurrentBlock()->GetHash(), blocks[5]->GetHash()) << "one chain";
  ASSERT_FALSE(b.ct->Close());
  const std::string store = dir.Sub("b") + "/vm/contract_db";
  const Bytes body(blocks[3]->TxHash().begin(), blocks[3]->TxHash().end());
  const std::optional<Bytes> was =
      engine::TestReplaceStoreEntry(store, body, [](const std::optional<Bytes>&) { return std::nullopt; });
  ASSERT_TRUE(was.has_value());

  engine::EngineUnderTest again;
  again.readData = true;
  ASSERT_NO_FATAL_FAILURE(make(again, dir.Sub("b")));
  // Its contract states' sync asks runner a for the blocks.
  std::unique_ptr<liveSyncHost> host;
  std::unique_ptr<ContractBlockSync> blockSync;
  again.ct->SetSyncStateBlock([&](const types::Digest& goal, std::function<void(bool)> done) -> Error {
    host = std::make_unique<liveSyncHost>(*again.ct, *a.ct);
    auto [missing, present, err] = again.ct->getMissingLinkedStateHashs(syncBlockMissingLimit);
    if (err) return err;
    host->missing = missing;
    host->present = present;
    blockSync = std::make_unique<ContractBlockSync>(host.get());
    return blockSync->SyncStateBlock(evm::common::BytesToHash(goal), std::move(done));
  });
  auto [before, berr] = again.ct->ViewContract(ca, sender, {}, {});
  EXPECT_FALSE(before.has_value()) << "a view answered over a chain that does not read back";
  std::vector<bool> reports;
  again.ct->SyncContractStateData([&](bool ok) { reports.push_back(ok); });
  ASSERT_NE(host, nullptr) << "no block asked of the runner";
  ASSERT_TRUE(host->reply);
  host->reply({});
  blockSync->Outcomes().Run();
  ASSERT_EQ(reports, std::vector<bool>{true}) << blockSync->LastError().text();
  ASSERT_NO_FATAL_FAILURE(goesOnAtBlock5(again, ca, blocks[5]));
  ASSERT_FALSE(again.ct->Close());
  const std::map<Bytes, Bytes> now = engine::TestStoreEntries(store);
  ASSERT_EQ(now.count(body), 1u) << "the block's record not taken again";
  EXPECT_EQ(now.at(body), *was);
}

// An engine without contract blocks fetches the blocks another engine
// executed, re-executes them to the same state and continues on them: its
// next block is the other engine's next block.
TEST_F(LiveRound, BlockSyncReexecutesAnotherEnginesBlocks) {
  a.ct->OnChangeVmRound(2);
  run(a);
  a.ct->OnChangeVmRound(3);
  a.ct->executeRecvTxList(3);
  vmchain::VmContractChain& theirs = *a.ct->GetEVMC()->GetContractChain();
  ASSERT_GE(theirs.GetChainArray().size(), 2u);
  const vmchain::BlockPtr top = theirs.CurrentBlock();
  ASSERT_FALSE(b.ct->GetEVMC()->hasStateDB(elDigest(top->Root())));

  liveSyncHost host(*b.ct, *a.ct);
  for (auto it = theirs.GetChainArray().rbegin(); it != theirs.GetChainArray().rend(); ++it)
    host.missing.push_back(elDigest((*it)->GetHash()));
  ContractBlockSync sync(&host);
  std::vector<bool> reports;
  ASSERT_FALSE(sync.SyncStateBlock(top->GetHash(), [&](bool ok) { reports.push_back(ok); }));
  ASSERT_TRUE(host.reply);
  host.reply({});
  sync.Outcomes().Run();
  ASSERT_EQ(reports, std::vector<bool>{true}) << sync.LastError().text();

  engine::EVMContext& mine = *b.ct->GetEVMC();
  EXPECT_EQ(mine.GetCurrentStateHash(), top->GetHash());
  EXPECT_EQ(mine.BlockHeight(), top->NumberU64() + 1);
  EXPECT_EQ(mine.GetContractChain()->GetChainArray().size(), theirs.GetChainArray().size());
  EXPECT_TRUE(mine.hasStateDB(elDigest(top->Root())));
  // The re-executed state holds the contract's word, read from b's own
  // database.
  auto st = mine.GetContractChain()->StateAt(top->Root());
  ASSERT_TRUE(st.ok()) << st.error().text();
  const evm::common::Hash slot0 = (*st)->GetState(vmtypes::ToEvmAddress(contract), evm::common::Hash{});
  EXPECT_EQ(slot0[31], 0x2A);
}

// The contract-state step of the catch-up: an engine that executed nothing,
// or whose latest executed state is present, finishes at once with success
// and starts no block sync.
TEST_F(LiveRound, ContractStateStepFinishesAtOnceWithoutAMissingState) {
  for (int pass = 0; pass < 2; ++pass) {
    if (pass == 1) run(a);
    std::vector<bool> reports;
    a.ct->SyncContractStateData([&](bool ok) { reports.push_back(ok); });
    EXPECT_EQ(reports, std::vector<bool>{true}) << pass;
    ASSERT_TRUE(BlockSyncOf(*a.ct)) << pass;
    EXPECT_FALSE(BlockSyncOf(*a.ct)->Running()) << pass;
  }
  EXPECT_NE(a.ct->Ledger().GetLatestExecutedTxLink().RefAddr, types::Address{});
}

// The engine's own contract: TSEND of the native coin (token 0) to the
// first call-data word's address, the second word's amount; then a PVSS
// value of address 1 and seed 9 into slot 0.
Bytes elOwnContract() {
  return elDeploy({0x60, 0x00, 0x35, 0x60, 0x00, 0x60, 0x00, 0x60, 0x20, 0x35, 0xD0, 0x60, 0x01, 0x60, 0x09, 0xD3,
                   0x60, 0x00, 0x55, 0x00});
}

// An outside asset store answering from a list, one answer per call.
struct ListedExt final : exec::ExtTransferDB {
  std::vector<std::pair<evm::common::BigInt, Error>> answers;
  size_t next = 0;
  std::pair<evm::common::BigInt, Error> answer() { return next < answers.size() ? answers[next++] : std::make_pair(evm::common::BigInt(0), Error{}); }
  std::pair<evm::common::BigInt, Error> Deposit(const types::Address&, const evm::common::BigInt&) override { return answer(); }
  std::pair<evm::common::BigInt, Error> Search(const types::Address&) override { return answer(); }
  std::pair<evm::common::BigInt, Error> Withdraw(const types::Address&, const evm::common::BigInt&) override { return answer(); }
};

// Every form of deposit and withdrawal entry, a refused withdrawal and a
// PVSS value: the stored block replays to its root, each entry read in
// order, with and without an outside store.
TEST_F(LiveRound, EveryEntryFormReplays) {
  struct Call {
    int64_t carried;
    bool toSender;  // else to the zero address: a deposit for the sender
    int64_t value;
  };
  struct Case {
    const char* name;
    bool outside;
    std::vector<std::pair<evm::common::BigInt, Error>> answers;
    std::vector<Call> calls;
    std::vector<uint64_t> status;
    std::vector<vmtypes::VmCallFuncLog> entries;  // deposit and withdrawal entries, in order
  };
  const Error down = Error::Text("store down");
  const Case cases[] = {
      {"in the engine", false, {}, {{50, false, 50}, {0, true, 20}, {0, true, 100000}}, {1, 1, 0},
       {{7, 1}, {8, 1}, {7, 0}}},
      {"outside", true, {{evm::common::BigInt(50), Error{}}, {evm::common::BigInt(0), down}, {evm::common::BigInt(20), Error{}}, {evm::common::BigInt(0), Error{}}},
       {{50, false, 50}, {30, false, 30}, {0, true, 20}, {0, true, 5}, {0, true, 100000}}, {1, 0, 1, 1, 0},
       {{7, 0}, {7, 2}, {8, 0}, {8, 0}, {7, 0}}},
  };
  int folder = 0;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    engine::EngineUnderTest e;
    make(e, dir.Sub("own" + std::to_string(folder++)));
    types::Address own = e.ct->GetId();
    own[23] = types::AccountClass_Contract;
    if (k.outside) {
      auto ext = std::make_shared<ListedExt>();
      ext->answers = k.answers;
      e.ct->SetExtTransferDB(ext);
    }
    const vmchain::BlockPtr opened = openIn(e, own, elOwnContract());
    ASSERT_NE(opened, nullptr);
    engine::EVMContext& evmc = *e.ct->GetEVMC();

    TxList calls;
    types::TxHeight h = 1;
    for (const Call& c : k.calls) {
      Bytes data(64, 0);
      if (c.toSender) std::copy(sender.begin(), sender.end(), data.begin() + 8);
      for (int i = 0; i < 8; ++i) data[63 - i] = static_cast<uint8_t>(static_cast<uint64_t>(c.value) >> (8 * i));
      auto call = elCall(own, h++, 2, data);
      call->Amount = types::CurrencyFromI64(c.carried);
      calls.Map[sender].push_back(call);
    }
    const vmchain::BlockPtr block = executeRound(e, 3, calls);
    ASSERT_EQ(evmc.GetContractChain()->GetChainArray().size(), 2u);
    ASSERT_EQ(block->GetTransactions().size(), k.calls.size());
    evm::core::types::Receipts receipts = evmc.GetReceipt(block->GetHash()).value();
    ASSERT_EQ(receipts.size(), k.calls.size());
    for (size_t i = 0; i < receipts.size(); ++i) EXPECT_EQ(receipts[i]->Status, k.status[i]) << i;

    // The live entries: one deposit or withdrawal form per call, a PVSS
    // value after each call that got past its TSEND.
    replays(e, opened->Root(), block);
    ASSERT_NE(stored, nullptr);
    std::vector<vmtypes::VmCallFuncLog> forms;
    size_t pvss = 0;
    for (const vmtypes::VmCallFuncLog& entry : stored->FuncLogs()) {
      if (entry[0] == vmtypes::VmFuncTokenPVSS) {
        ++pvss;
      } else if (entry[0] == vmtypes::VmFuncDepositWithdraw || entry[0] == vmtypes::VmFuncWithdrawDone) {
        forms.push_back(entry);
      }
    }
    EXPECT_EQ(forms, k.entries);
    EXPECT_EQ(pvss, static_cast<size_t>(std::count(k.status.begin(), k.status.end(), 1u)));
  }
}

// A contract self-destructed by the first transaction of a block still has
// its code for the second one; the block replays to its root.
TEST_F(LiveRound, SelfDestructedCodeStaysForTheBlock) {
  // Without call data: self-destructs; with call data: returns the word 0x2a.
  const vmchain::BlockPtr opened = openIn(
      a, contract,
      elDeploy({0x36, 0x60, 0x07, 0x57, 0x60, 0x00, 0xFF, 0x5B, 0x60, 0x2A, 0x60, 0x00, 0x52, 0x60, 0x20, 0x60, 0x00,
                0xF3}));
  ASSERT_NE(opened, nullptr);
  engine::EVMContext& evmc = *a.ct->GetEVMC();

  TxList calls;
  for (types::TxHeight h : {types::TxHeight{1}, types::TxHeight{2}}) {
    calls.Map[sender].push_back(elCall(contract, h, 2, h == 2 ? Bytes(32, 1) : Bytes{}));
  }
  const vmchain::BlockPtr block = executeRound(a, 3, calls);
  ASSERT_EQ(evmc.GetContractChain()->GetChainArray().size(), 2u);
  evm::core::types::Receipts receipts = evmc.GetReceipt(block->GetHash()).value();
  ASSERT_EQ(receipts.size(), 2u);
  EXPECT_EQ(receipts[0]->Status, 1u);
  EXPECT_EQ(receipts[1]->Status, 1u);
  ASSERT_EQ(a.node.previews.size(), 2u);
  const auto& results = a.node.previews[1].at(contract);
  ASSERT_EQ(results.size(), 2u);
  ASSERT_EQ(results[1]->Result.size(), 32u);
  EXPECT_EQ(results[1]->Result[31], 0x2A) << "the second call ran the destructed contract's code";
  replays(a, opened->Root(), block);
}

// A coin store that holds plenty but refuses every movement.
struct RefusingCoinStore final : exec::iTransferState {
  std::pair<types::TokenID, Error> CreateToken(uint8_t, const types::Currency&) override { return {types::TokenID{}, Error{}}; }
  void EnumTokens(const types::Address&, const std::function<bool(const types::TokenID&, const types::Currency&)>&) override {}
  types::Currency GetCoin(const types::Address&) override { return types::CurrencyFromI64(100); }
  types::Currency GetToken(const types::Address&, const types::TokenID&) override { return {}; }
  Error TransferCoin(const types::Address&, const types::Address&, const types::Currency&) override {
    return Error::Text("coin movement refused");
  }
  Error TransferToken(const types::Address&, const types::Address&, const types::TokenID&, const types::Currency&) override {
    return {};
  }
};

// A value the store refuses to move, sent by a CALL, fails the execution
// and its result, though the EVM itself went on.
TEST_F(LiveRound, RefusedValueMovementFailsTheExecution) {
  // CALL(gas 0xFFFF, to 0x42, value 1, no input, no output), then stop.
  ASSERT_NE(openIn(a, contract,
                   elDeploy({0x60, 0x00, 0x60, 0x00, 0x60, 0x00, 0x60, 0x00, 0x60, 0x01, 0x60, 0x42, 0x61, 0xFF,
                             0xFF, 0xF1, 0x00})),
            nullptr);
  std::shared_ptr<engine::EVMContext> evmc(a.ct->GetEVMC(), [](engine::EVMContext*) {});
  std::shared_ptr<engine::IVmExecState> es = engine::MakeEvmExecState(evmc);
  ASSERT_FALSE(es->OpenVmState());
  auto call = elCall(contract, 1, 2, {});
  ASSERT_FALSE(es->InsertTx(call, contract, sender, Bytes{}, types::CurrencyFromI64(100), types::Currency{},
                            call->FuelLimit, {}));
  RefusingCoinStore store;
  engine::IVmExecState::Executed ex = es->ExecuteLast(0, a.ct->GetId(), sender, contract, types::Currency{}, &store);
  ASSERT_NE(ex.result, nullptr);
  ASSERT_TRUE(ex.err);
  EXPECT_EQ(ex.err.text(), "coin movement refused");
  EXPECT_EQ(ex.result->Err.text(), "coin movement refused");
}

// Runtime of the view contract. Without call data: returns slot 0. One
// word: stores it in slot 0 and logs it under topic 0xAA. Two words:
// returns BALANCE of the first word's address and TGET of the second
// word's token.
Bytes evViewContract() {
  return elDeploy({0x36, 0x15, 0x60, 0x1F, 0x57, 0x36, 0x60, 0x20, 0x14, 0x60, 0x2B, 0x57, 0x60, 0x00, 0x35, 0x31,
                   0x60, 0x00, 0x52, 0x60, 0x20, 0x35, 0xD2, 0x60, 0x20, 0x52, 0x60, 0x40, 0x60, 0x00, 0xF3, 0x5B,
                   0x60, 0x00, 0x54, 0x60, 0x00, 0x52, 0x60, 0x20, 0x60, 0x00, 0xF3, 0x5B, 0x60, 0x00, 0x35, 0x80,
                   0x60, 0x00, 0x55, 0x60, 0x00, 0x52, 0x60, 0xAA, 0x60, 0x20, 0x60, 0x00, 0xA1, 0x00});
}

Bytes evWord(uint8_t last) {
  Bytes w(32, 0);
  w[31] = last;
  return w;
}

// A 24-byte address or token id as a call-data word (right-aligned).
template <class A>
Bytes evAddrWord(const A& a) {
  static_assert(sizeof(a) == 24);
  Bytes w(32, 0);
  std::memcpy(w.data() + 8, a.data(), 24);
  return w;
}

Bytes evConcat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

std::string evLower(std::string s) {
  for (char& ch : s) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return s;
}

std::string evHex(const uint8_t* p, size_t n) {
  static const char* digits = "0123456789abcdef";
  std::string out = "0x";
  for (size_t i = 0; i < n; ++i) {
    out += digits[p[i] >> 4];
    out += digits[p[i] & 15];
  }
  return out;
}

// A view of the opened and called contract answers the stored word, the
// contract's ledger balance for its own address (zero for any other) and
// its ledger token amount; it changes neither the committed block nor the
// open state, even when the code tries to write. An address with no
// account answers empty data without an error.
TEST_F(LiveRound, ViewAnswersStoredWordAndLedgerHoldingsWithoutChangingState) {
  types::TokenID token{};
  token[0] = 0x51;
  token[23] = types::AccountClass_Contract;
  auto* open = static_cast<types::TxCreateContract*>(list.Map[sender][0].get());
  open->Amount = types::CurrencyFromI64(30);
  open->Tokens.push_back(types::TokenValueAB{token, types::CurrencyFromI64(5), types::Currency{}});
  ASSERT_NE(openIn(a, contract, evViewContract()), nullptr);
  TxList calls;
  calls.Map[sender] = {elCall(contract, 1, 2, evWord(0x2A))};
  const vmchain::BlockPtr called = executeRound(a, 3, calls);
  engine::EVMContext& evmc = *a.ct->GetEVMC();
  ASSERT_EQ(evmc.GetContractChain()->GetChainArray().size(), 2u);
  ASSERT_EQ(evmc.GetReceipt(called->GetHash()).value().size(), 1u);
  ASSERT_EQ(evmc.GetReceipt(called->GetHash()).value()[0]->Status, 1u);
  const evm::common::Hash hash = evmc.GetCurrentStateHash();
  const uint64_t height = evmc.BlockHeight();
  ASSERT_NE(evmc.GetStateDB(), nullptr);
  ASSERT_EQ(evmc.GetStateDB()->IntermediateRoot(true), called->Root());

  // What the ledger holds for the contract: the view must answer exactly that.
  vmledger::VmLedger::ContractInfo info = a.ct->Ledger().GetContractInfo(contract, types::MaxRoundNum);
  ASSERT_FALSE(info.err) << info.err.text();
  auto [held, heldErr] = a.ct->Ledger().GetAccountTokenBalance(contract, token);
  ASSERT_FALSE(heldErr) << heldErr.text();
  ASSERT_NE(info.balance.Sign(), 0) << "the open carried coin to the contract";
  ASSERT_NE(held.Sign(), 0) << "the open carried a token to the contract";
  auto word = [](const types::Currency& v) {
    Bytes w(32, 0);
    const Bytes mag = v.MagnitudeBytes();
    if (mag.size() > w.size()) return w;
    std::copy(mag.begin(), mag.end(), w.end() - static_cast<std::ptrdiff_t>(mag.size()));
    return w;
  };
  const Bytes balanceWord = word(info.balance), tokenWord = word(held);
  const types::TokenID otherToken = [] {
    types::TokenID t{};
    t[0] = 0x52;
    t[23] = types::AccountClass_Contract;
    return t;
  }();

  struct Case {
    const char* name;
    types::Address target;
    Bytes func, arg;
    bool fails;
    std::optional<Bytes> want;  // none: no answer
  };
  const Case cases[] = {
      {"stored word", contract, {}, {}, false, evWord(0x2A)},
      {"arg plays no part", contract, {}, Bytes{1, 2, 3}, false, evWord(0x2A)},
      {"own balance and held token", contract, evConcat(evAddrWord(contract), evAddrWord(token)), {}, false,
       evConcat(balanceWord, tokenWord)},
      {"other address and token not held", contract, evConcat(evAddrWord(sender), evAddrWord(otherToken)), {}, false,
       Bytes(64, 0)},
      {"a write fails", contract, evWord(0x2B), {}, true, {}},
      {"no account: another engine's contract, no answer", vmledger::testing::ContractAddr(9), {}, {}, false,
       std::nullopt},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    auto [ret, err] = a.ct->ViewContract(k.target, sender, k.func, k.arg);
    EXPECT_EQ(static_cast<bool>(err), k.fails) << err.text();
    if (!k.fails) {
      EXPECT_EQ(ret, k.want);
    }
    // Nothing of the committed or the open state moved.
    EXPECT_EQ(evmc.GetCurrentStateHash(), hash);
    EXPECT_EQ(evmc.BlockHeight(), height);
    EXPECT_EQ(evmc.GetContractChain()->GetChainArray().size(), 2u);
    ASSERT_NE(evmc.GetStateDB(), nullptr);
    EXPECT_EQ(evmc.GetStateDB()->IntermediateRoot(true), called->Root());
  }
  auto [after, afterErr] = a.ct->ViewContract(contract, sender, {}, {});
  EXPECT_FALSE(afterErr) << afterErr.text();
  EXPECT_EQ(after, std::optional<Bytes>(evWord(0x2A))) << "the refused write left the stored word";
}

// The contract-log query answers, in height order, the logs of the
// contract under the topic over the asked heights, in the JSON-RPC form;
// a range, contract or topic without such logs answers "null".
TEST_F(LiveRound, ContractLogAnswersTheCallsLogsOverTheirHeights) {
  ASSERT_NE(openIn(a, contract, elStorageContract()), nullptr);  // height 0
  TxList first, second;
  first.Map[sender] = {elCall(contract, 1, 2, evWord(0x2A))};
  second.Map[sender] = {elCall(contract, 2, 3, evWord(0x2B))};
  const vmchain::BlockPtr b1 = executeRound(a, 3, first);
  const vmchain::BlockPtr b2 = executeRound(a, 4, second);
  engine::EVMContext& evmc = *a.ct->GetEVMC();
  ASSERT_EQ(evmc.GetContractChain()->GetChainArray().size(), 3u);
  ASSERT_EQ(evmc.BlockHeight(), 3u);
  const vmchain::BlockPtr blocks[] = {b1, b2};
  std::vector<std::string> logJson;  // the JSON of each call's log, by height
  for (const vmchain::BlockPtr& b : blocks) {
    evm::core::types::Receipts r = evmc.GetReceipt(b->GetHash()).value();
    ASSERT_EQ(r.size(), 1u);
    ASSERT_EQ(r[0]->Logs.size(), 1u);
    logJson.push_back(r[0]->Logs[0]->MarshalJSON());
  }
  types::Digest topic{};
  topic[31] = 0xAA;
  types::Digest otherTopic = topic;
  otherTopic[31] = 0xAB;
  const types::Address other = vmledger::testing::ContractAddr(9);

  struct Case {
    const char* name;
    types::Address addr;
    types::Digest topic;
    uint64_t from, to;
    std::vector<int> calls;  // indexes into blocks, in the answer's order
  };
  const Case cases[] = {
      {"the first call's height", contract, topic, 1, 1, {0}},
      {"the second call's height", contract, topic, 2, 2, {1}},
      {"both heights in order", contract, topic, 1, 2, {0, 1}},
      {"from 0 searches to the top", contract, topic, 0, 1, {0, 1}},
      {"to beyond the top", contract, topic, 2, 99, {1}},
      {"from 0 to 0 still searches to the top", contract, topic, 0, 0, {0, 1}},
      {"above the chain", contract, topic, 3, 9, {}},
      {"another contract", other, topic, 0, 0, {}},
      {"another topic", contract, otherTopic, 1, 2, {}},
  };
  const evm::common::Address evAddr = vmtypes::ToEvmAddress(contract);
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    auto got = a.ct->GetContractLog(k.addr, k.topic, k.from, k.to);
    ASSERT_TRUE(got.ok()) << got.error().text();
    const std::string text(got->begin(), got->end());
    if (k.calls.empty()) {
      EXPECT_EQ(text, "null");
      continue;
    }
    std::string want = "[";
    for (size_t i = 0; i < k.calls.size(); ++i) want += (i ? "," : "") + logJson[static_cast<size_t>(k.calls[i])];
    EXPECT_EQ(text, want + "]");
    // The fields of each log, spelled out.
    const std::string lower = evLower(text);
    for (int i : k.calls) {
      const uint8_t stored = i == 0 ? 0x2A : 0x2B;
      const Bytes data = evWord(stored);
      EXPECT_NE(lower.find("\"address\":\"" + evHex(evAddr.data(), evAddr.size()) + "\""), std::string::npos);
      EXPECT_NE(lower.find("\"topics\":[\"" + evHex(topic.data(), topic.size()) + "\"]"), std::string::npos);
      EXPECT_NE(lower.find("\"data\":\"" + evHex(data.data(), data.size()) + "\""), std::string::npos);
      const evm::common::Hash bh = blocks[i]->GetHash();
      EXPECT_NE(lower.find("\"blockhash\":\"" + evHex(bh.data(), bh.size()) + "\""), std::string::npos);
      EXPECT_NE(lower.find("\"removed\":false"), std::string::npos);
    }
  }
}

}  // namespace
}  // namespace qc::vmengine::evmengine::sync
