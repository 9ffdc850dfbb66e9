// Test doubles of the engine as its JSON-RPC front end sees it: an engine
// (VmeContext) whose EVM context can be switched on and given blocks.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <optional>
#include <memory>
#include <string>
#include <vector>

#include "network/jsonrpc/jsonrpc.h"
#include "vmengine/evmengine/evm/core/rawdb/database.h"
#include "vmengine/evmengine/evm/core/rawdb/schema.h"
#include "vmengine/evmengine/evm/core/state/statedb.h"
#include "vmengine/evmengine/evxrpc/frontend.h"
#include "vmengine/evmengine/evxrpc/rpcevx.h"
#include "vmengine/evmengine/vmchain/chain.h"
#include "vmengine/evmengine/vmchain/interfaces.h"
#include "util/testsupport/testsupport.h"
#include "vmengine/evmengine/vmtypes/ethtx_test.h"

namespace qc::vmengine::evmengine::evxrpc::testing {

class FakeEvm : public vmchain::EvmContext {
 public:
  bool running = false;
  bool executedNothing = true;  // with running false: the head is current all the same
  bool withChain = true;
  std::unique_ptr<vmchain::VmContractChain> chainPtr = vmchain::NewContractChain(evm::rawdb::NewMemoryDatabase()).value();
  vmchain::VmContractChain& chain = *chainPtr;
  std::vector<std::string> logLines;
  evm::core::state::StateDB* stateDB = nullptr;
  std::vector<types::Address> charged;  // test charges recorded, in order

  // Appends a block of the next height (from 0) with a time and logs.
  vmchain::BlockPtr AddBlock(uint64_t time = 0, std::vector<vmtypes::LogPtr> logs = {},
                             vmtypes::Transactions txs = {}) {
    auto h = std::make_shared<vmtypes::Header>();
    h->Number = static_cast<unsigned long>(chain.GetChainArray().empty() ? 0 : chain.GetHeightTop() + 1);
    h->Time = time;
    h->Coinbase[4] = 0xc0;
    h->Root[0] = 0x11;
    auto b = std::make_shared<vmtypes::Block>(h, std::move(txs));
    if (!logs.empty()) b->RestoreReceipts(std::move(logs));
    (void)chain.InsertBlock(b);
    return b;
  }

  // Appends a block whose transactions are a native call and `eth` in its
  // native wrapper, with `logs`; the EVM database (made when there is none)
  // finds `eth`'s hash in it.
  vmchain::BlockPtr AddEthTxBlock(uint64_t time, const std::shared_ptr<vmtypes::VmeTransaction>& eth,
                                  std::vector<vmtypes::LogPtr> logs = {}) {
    auto native = std::make_shared<vmtypes::Transaction>();
    native->Inner = eth;
    native->TxHash = eth->Hash();
    auto other = std::make_shared<vmtypes::Transaction>();  // no Ethereum transaction
    other->TxHash[0] = 0x77;
    vmchain::BlockPtr b = AddBlock(time, std::move(logs), vmtypes::Transactions{other, native});
    std::vector<uint8_t> number;
    for (uint64_t n = b->NumberU64(); n != 0; n >>= 8) number.insert(number.begin(), static_cast<uint8_t>(n));
    if (number.empty()) number.push_back(0);
    if (!ethDB) ethDB = evm::rawdb::NewMemoryDatabase();
    (void)ethDB->Put(evm::rawdb::txLookupKey(eth->Hash()), number);
    return b;
  }

  vmchain::VmContractChain* GetContractChain() override { return withChain ? &chain : nullptr; }
  std::shared_ptr<evm::ethdb::Database> ethDB;
  std::map<evm::common::Hash, evm::core::types::Receipts> receipts;
  std::shared_ptr<evm::ethdb::Database> GetEthDB() override { return ethDB; }
  // Ethereum addresses whose last byte is 0xaa map to a recorded 24-byte one.
  std::pair<types::Address, bool> GetEthToAddress(const vmtypes::EthAddress& e) override {
    if (e[19] != 0xaa) return {{}, false};
    types::Address a{};
    a[0] = 0x24;
    a[23] = 0xaa;
    return {a, true};
  }
  // With receiptsErr set, the receipts cannot be read; with refusal set, no
  // read of the store can.
  Error receiptsErr, refusal;
  Result<evm::core::types::Receipts> GetReceipt(const evm::common::Hash& h) override {
    if (receiptsErr) return receiptsErr;
    auto it = receipts.find(h);
    return it == receipts.end() ? evm::core::types::Receipts{} : it->second;
  }
  Error ReadRefusal() override { return refusal; }
  evm::core::state::StateDB* GetStateDB() override { return stateDB; }
  vmchain::ChainBytes GetSysType() override { return {'E', 'V', 'M'}; }
  bool IsRunning() override { return running; }
  bool HeadIsCurrent() override { return running || executedNothing; }
  std::vector<uint64_t> testNonces;
  void SetTestNonce(uint64_t n) override { testNonces.push_back(n); }
  bool TestChargeBalance(const types::Address& a, const types::Currency&) override {
    for (const types::Address& c : charged)
      if (c == a) return false;
    charged.push_back(a);
    return true;
  }
  void Test_SaveContractLog(const types::Address&, const std::string& text) override { logLines.push_back(text); }
};

class FakeVme : public vmchain::VmeContext {
 public:
  FakeEvm* evm = nullptr;  // none: the engine has no EVM context

  bool ApplyTransactions(vmchain::StateContext&, const vmtypes::Transactions&, const vmchain::ApplyTxCallback&) override {
    return false;
  }
  vmchain::EvmContext* GetEVMContext() override { return evm; }
  types::Address GetNodeHost() override { return {}; }
  types::Address GetVmeId() override { return {}; }
  // Transactions handed in; refused with insertErr when it is set.
  std::vector<vmtypes::EthLegacyTx> inserted;
  Error insertErr;
  Result<evm::common::Hash> InsertLegacyTx(const vmtypes::EthLegacyTx& tx) override {
    if (insertErr) return insertErr;
    inserted.push_back(tx);
    // Taken, as the engine's own state keeps it.
    if (auto from = vmtypes::TxSender(tx); from.ok()) {
      auto [it, made] = taken.emplace(from.value(), tx.Nonce);
      if (!made) it->second = std::max(it->second, tx.Nonce);
    }
    return vmtypes::EthTxHash(tx);
  }
  // The nonces the engine answers as taken, by sender.
  std::map<vmtypes::EthAddress, uint64_t> taken;
  // With takenErr set, what it keeps cannot be read.
  Error takenErr;
  Result<std::optional<uint64_t>> TakenNonce(const vmtypes::EthAddress& sender) override {
    if (takenErr) return takenErr;
    auto it = taken.find(sender);
    if (it == taken.end()) return std::optional<uint64_t>{};
    return std::optional<uint64_t>(it->second);
  }
  std::unique_ptr<evm::core::vm::EVM> NewEvm(evm::core::vm::StateDB&, const evm::core::Message&,
                                             evm::core::vm::BlockContext) override {
    return nullptr;
  }
  void Test_SaveContractLog(const types::Address&, const std::string&) override {}
  // The views asked for: target, caller and call data; each answers the
  // call data reversed, or fails for the target whose last byte is 0xee.
  struct view {
    types::Address target, caller;
    vmchain::ChainBytes data;
  };
  std::vector<view> views;
  Result<vmchain::ChainBytes> ViewContract(const types::Address& target, const types::Address& caller,
                                           const vmchain::ChainBytes& data, const vmchain::ChainBytes&) override {
    views.push_back(view{target, caller, data});
    if (target[23] == 0xee) return Error::Text("execution reverted");
    return vmchain::ChainBytes(data.rbegin(), data.rend());
  }
};

// A world state of its own, over a memory database.
struct WorldState {
  std::shared_ptr<evm::ethdb::Database> db = evm::rawdb::NewMemoryDatabase();
  std::shared_ptr<evm::core::state::StateDB> state;
  WorldState() {
    auto cache = evm::core::state::NewDatabaseWithNodeDB(db, vmchain::newNodeDatabase(db));
    state = evm::core::state::StateDB::New(evm::common::Hash{}, cache, nullptr).value();
  }
};

// An engine whose EVM context runs, with a chain of one block, and the
// port book its front end is opened with.
struct RunningEngine {
  FakeVme vme;
  FakeEvm evm;
  RpcPortBook book;
  RunningEngine() {
    vme.evm = &evm;
    evm.running = true;
    evm.AddBlock(1);
  }
};

// A fresh folder for one test, removed with it.
struct TempFolder {
  util::testsupport::TempFolder tmp;
  std::filesystem::path path;
  explicit TempFolder(const std::string& tag) : tmp(tag), path(tmp.path()) {}
};

// A loopback port with nothing listening on it now.
inline int FreePort() { return util::testsupport::FreeLoopbackPort(); }

// The "result" of an in-process call as JSON text, or "error: " and the
// error's message.
inline std::string AskInProcess(EvxRpcInfo& info, const std::string& method, const std::string& params) {
  const std::string req = R"({"id":1,"method":")" + method + R"(","params":)" + params + "}";
  auto r = info.RemoteProcess(std::vector<uint8_t>(req.begin(), req.end()));
  if (!r.ok()) return "transport: " + r.error().text();
  auto v = jsonrpc::ParseJsonValue(std::string(r.value().begin(), r.value().end()));
  if (!v.ok()) return "bad answer";
  if (const auto* e = v.value().Get("error")) return "error: " + e->Get("message")->String();
  return jsonrpc::JsonText(*v.value().Get("result"));
}

// A running engine with a world state, answered in process by the "eth"
// and "net" services, whose send record lies in a folder of the test's own.
struct StateEngine {
  FakeVme vme;
  FakeEvm evm;
  WorldState worldState;
  evm::core::state::StateDB* world = worldState.state.get();
  RpcPortBook book;
  std::shared_ptr<EvxRpcInfo> info;
  TempFolder tmp;
  std::filesystem::path folder = tmp.path;
  std::unique_ptr<SendRecord> sent = std::make_unique<SendRecord>(folder.string());

  // `port` 0: in process, else over HTTP on that loopback port.
  explicit StateEngine(const std::string& tag, int port = 0) : tmp(tag) {
    evm.stateDB = world;
    vme.evm = &evm;
    evm.running = true;
    auto r = OpenRPC(&vme, port, book, [this](EvxRpcInfo& in, const auto& reg) {
      auto eth = std::make_shared<RpcEvx>();
      eth->SetParent(&in, in.parent());
      eth->SetSendRecord(sent.get());
      if (Error e = reg("eth", RpcEvx::Table(eth))) return e;
      return reg("net", NetAPI::Table(std::make_shared<NetAPI>()));
    });
    if (r.ok()) info = r.value();
  }
  std::string ask(const std::string& method, const std::string& params) { return AskInProcess(*info, method, params); }
  ~StateEngine() {
    if (info) info->Close();
  }
};

// An engine whose chain holds an Ethereum contract creation: block 0
// empty, block 1 a native transaction and the creation, whose receipt
// names the contract (code 0x6080 in the state) and carries two logs of it,
// which are also the block's logs.
struct CreationEngine : StateEngine {
  vmtypes::EthAddress from{};
  std::shared_ptr<vmtypes::VmeTransaction> vtx;
  vmchain::BlockPtr block;
  evm::common::Address contract{};  // 0x00000000c0 .. 01

  explicit CreationEngine(const std::string& tag, int port = 0) : StateEngine(tag, port) {
    vtx = vmtypes::NewVmeTransaction(vmtypes::testing::SignedEthTx(7, 0x31, &from, false), from);
    contract[4] = 0xc0;
    contract[23] = 0x01;
    world->SetCode(contract, {0x60, 0x80});
    evm.AddBlock(10);
    std::vector<vmtypes::LogPtr> logs = {logAt(contract, 0xa1, 0), logAt(contract, 0xa2, 1)};
    block = evm.AddEthTxBlock(20, vtx, logs);
    for (const vmtypes::LogPtr& l : logs) l->BlockHash = block->GetHash();

    auto rc = std::make_shared<evm::core::types::Receipt>();
    rc->TxHash = vtx->Hash();
    rc->Status = 1;
    rc->PostState.assign(32, 0x11);
    rc->GasUsed = 53000;
    rc->CumulativeGasUsed = 74000;
    rc->ContractAddress = contract;
    rc->Logs = logs;
    evm.receipts[block->GetHash()] = evm::core::types::Receipts{rc};
  }

  // A log of the creation at `addr`: one topic and two bytes of data.
  vmtypes::LogPtr logAt(const evm::common::Address& addr, uint8_t data, uint64_t index) const {
    auto l = std::make_shared<evm::core::types::Log>();
    l->Address_ = addr;
    l->Topics.emplace_back();
    l->Topics.back()[31] = data;
    l->Data = {data, 0x00};
    l->BlockNumber = 1;
    l->TxHash = vtx->Hash();
    l->TxIndex = 1;
    l->Index = index;
    return l;
  }
};

}  // namespace qc::vmengine::evmengine::evxrpc::testing
