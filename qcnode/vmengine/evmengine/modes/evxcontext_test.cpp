// The "EVX" mode over the engine's own EVM context: signed Ethereum
// transactions through the mode's receive list into contract blocks with
// receipts, views on a copy of the state, and the rules that keep a signed
// transaction from running twice or for free.

#include "vmengine/evmengine/modes/evxcontext.h"

#include <gtest/gtest.h>
#include <leveldb/env.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ledger/store/storageset.h"
#include "ledger/store/worldstorage.h"
#include "network/jsonrpc/rpc_test.h"
#include "types/tx/txbody.h"
#include "util/clog/countedline.h"
#include "util/clog/logcapture_test.h"
#include "util/storage/faultstore_test.h"
#include "util/storage/leveldbstorage/leveldbstorage.h"
#include "util/storage/tmpfs_test.h"
#include "util/osfile/wholefile.h"
#include "util/strfmt/strfmt.h"
#include "util/testsupport/testsupport.h"
#include "vmengine/evmengine/acessdb/accessors.h"
#include "vmengine/evmengine/acessdb/records.h"
#include "vmengine/evmengine/evm/common/hexutil/hexutil.h"
#include "vmengine/evmengine/evm/core/rawdb/accessors.h"
#include "vmengine/evmengine/evm/core/rawdb/database.h"
#include "vmengine/evmengine/evm/core/state/statedb.h"
#include "vmengine/evmengine/evm/core/types/receipt.h"
#include "vmengine/evmengine/evm/crypto/keccak.h"
#include "vmengine/evmengine/evm/rlp/encode.h"
#include "vmengine/evmengine/evm/ethdb/leveldb/leveldb.h"
#include "vmengine/evmengine/engine/evmengine_test.h"
#include "vmengine/evmengine/evxrpc/frontend.h"
#include "vmengine/evmengine/vmchain/storagedb_test.h"
#include "vmengine/evmengine/vmledger/ledger.h"
#include "vmengine/evmengine/vmledger/vmledger_test.h"
#include "vmengine/evmengine/vmtypes/address.h"
#include "vmengine/evmengine/vmtypes/ethtx_test.h"

namespace qc::vmengine::evmengine::modes {
namespace {

namespace lt = ledger::testing;
using vmtypes::EthAddress;
using vmtypes::EthLegacyTx;

// Runtime: with call data, stores its first word in slot 0 and logs it
// under the topic 0xAB..AB; without, returns slot 0. Creation code returns
// the runtime.
types::Bytes evxStoreContract() {
  types::Bytes rt = {0x36, 0x15, 0x60, 0x36, 0x57, 0x60, 0x00, 0x35, 0x80, 0x60, 0x00, 0x55, 0x60, 0x00, 0x52, 0x7f};
  rt.insert(rt.end(), 32, 0xAB);
  const types::Bytes tail = {0x60, 0x20, 0x60, 0x00, 0xa1, 0x00, 0x5b, 0x60, 0x00, 0x54,
                      0x60, 0x00, 0x52, 0x60, 0x20, 0x60, 0x00, 0xf3};
  rt.insert(rt.end(), tail.begin(), tail.end());
  const auto n = static_cast<uint8_t>(rt.size());
  types::Bytes init = {0x60, n, 0x60, 0x0C, 0x60, 0x00, 0x39, 0x60, n, 0x60, 0x00, 0xF3};
  init.insert(init.end(), rt.begin(), rt.end());
  return init;
}

// Runtime: loops until its gas is gone (JUMPDEST, PUSH1 0, JUMP); creation
// code returns the runtime.
types::Bytes evxLoopContract() {
  const types::Bytes rt = {0x5b, 0x60, 0x00, 0x56};
  const auto n = static_cast<uint8_t>(rt.size());
  types::Bytes init = {0x60, n, 0x60, 0x0C, 0x60, 0x00, 0x39, 0x60, n, 0x60, 0x00, 0xF3};
  init.insert(init.end(), rt.begin(), rt.end());
  return init;
}

// Runtime: counts 3,000,000 down (26 gas a turn, some 78,000,000 gas in
// all), then stores 1 in slot 0; creation code returns the runtime.
types::Bytes evxCountContract() {
  const types::Bytes rt = {0x62, 0x2D, 0xC6, 0xC0,  // PUSH3 3,000,000
                           0x5b,                    // 4: JUMPDEST
                           0x60, 0x01, 0x90, 0x03,  // PUSH1 1 SWAP1 SUB
                           0x80, 0x60, 0x04, 0x57,  // DUP1 PUSH1 4 JUMPI
                           0x60, 0x01, 0x60, 0x00, 0x55, 0x00};  // SSTORE(0, 1) STOP
  const auto n = static_cast<uint8_t>(rt.size());
  types::Bytes init = {0x60, n, 0x60, 0x0C, 0x60, 0x00, 0x39, 0x60, n, 0x60, 0x00, 0xF3};
  init.insert(init.end(), rt.begin(), rt.end());
  return init;
}

// Runtime: 24 KECCAK256 of the first 32 MiB of memory one after the other,
// no jump (the memory's growth alone costs some 2,100,000,000 gas; without
// a time limit the view runs for a second or more); creation code returns
// the runtime.
types::Bytes evxHashingContract() {
  types::Bytes rt;
  for (int i = 0; i < 24; ++i) {
    const types::Bytes step = {0x63, 0x02, 0x00, 0x00, 0x00, 0x60, 0x00, 0x20, 0x50};  // PUSH4 32 MiB PUSH1 0 KECCAK256 POP
    rt.insert(rt.end(), step.begin(), step.end());
  }
  const auto n = static_cast<uint8_t>(rt.size());
  types::Bytes init = {0x60, n, 0x60, 0x0C, 0x60, 0x00, 0x39, 0x60, n, 0x60, 0x00, 0xF3};
  init.insert(init.end(), rt.begin(), rt.end());
  return init;
}

// Creation code that returns the runtime rt (of up to 64 KiB).
types::Bytes evxDeployed(const types::Bytes& rt) {
  const auto hi = static_cast<uint8_t>(rt.size() >> 8), lo = static_cast<uint8_t>(rt.size());
  // PUSH2 n DUP1 PUSH1 12 PUSH1 0 CODECOPY PUSH1 0 RETURN
  types::Bytes init = {0x61, hi, lo, 0x80, 0x60, 0x0C, 0x60, 0x00, 0x39, 0x60, 0x00, 0xF3};
  init.insert(init.end(), rt.begin(), rt.end());
  return init;
}

// Runtimes of straight-line work made in memory, which the EVM's time
// limit stops within its limit and 100 ms: a CREATE of `size` bytes of
// init code that repeats `body` (of a length that divides 32) after
// `prefix` (of whole bodies' lengths), the memory filled by doubling
// through the identity precompile; 100 CREATE2 of 64 MiB of zeros.
types::Bytes evxCreateOfMemory(const types::Bytes& body, uint64_t size, const types::Bytes& prefix) {
  types::Bytes rt;
  const auto push = [&rt](uint64_t v) {
    int n = 1;
    while (n < 8 && (v >> (8 * n)) != 0) ++n;
    rt.push_back(static_cast<uint8_t>(0x5f + n));
    for (int i = n - 1; i >= 0; --i) rt.push_back(static_cast<uint8_t>(v >> (8 * i)));
  };
  const auto pushWord = [&rt](const uint8_t* w) {
    rt.push_back(0x7f);  // PUSH32
    rt.insert(rt.end(), w, w + 32);
  };
  types::Bytes fill, head = prefix;
  while (fill.size() < 32) fill.insert(fill.end(), body.begin(), body.end());
  while (head.size() % 32 != 0) head.insert(head.end(), body.begin(), body.end());
  pushWord(fill.data());
  push(0);
  rt.push_back(0x52);  // MSTORE
  for (uint64_t n = 32; n < size; n *= 2) {
    push(n);
    rt.insert(rt.end(), {0x80, 0x80});  // DUP1 DUP1
    push(0);
    push(4);
    rt.insert(rt.end(), {0x5a, 0xfa, 0x50});  // GAS STATICCALL POP
  }
  for (size_t at = 0; at < head.size(); at += 32) {
    pushWord(head.data() + at);
    push(at);
    rt.push_back(0x52);
  }
  push(size);
  push(0);
  push(0);
  rt.insert(rt.end(), {0xf0, 0x50, 0x00});  // CREATE POP STOP
  return evxDeployed(rt);
}
types::Bytes evxCreate2s() {
  // MLOAD at 64 MiB - 32, then 100 times PUSH1 salt PUSH4 64 MiB PUSH1 0
  // PUSH1 0 CREATE2 POP.
  types::Bytes rt = {0x63, 0x03, 0xFF, 0xFF, 0xE0, 0x51, 0x50};
  for (int salt = 0; salt < 100; ++salt)
    rt.insert(rt.end(), {0x60, uint8_t(salt), 0x63, 0x04, 0x00, 0x00, 0x00, 0x60, 0x00, 0x60, 0x00, 0xf5, 0x50});
  rt.push_back(0x00);
  return evxDeployed(rt);
}

types::Bytes evxWord(uint8_t v) {
  types::Bytes w(32, 0);
  w[31] = v;
  return w;
}

EthLegacyTx evxTx(uint64_t nonce, std::optional<EthAddress> to, types::Bytes data, uint64_t gas = 300'000) {
  EthLegacyTx tx;
  tx.Nonce = nonce;
  tx.GasPrice = vmtypes::BigInt(1);
  tx.Gas = gas;
  tx.To = to;
  tx.Value = vmtypes::BigInt(0);
  tx.Data = std::move(data);
  return tx;
}

std::string evxQuoted(const EthAddress& a) { return "\"" + a.MarshalText() + "\""; }

constexpr uint8_t evxKey = 9;

// A contract store over another whose listings of the kept transactions
// fail while `fail` is set, as LevelDB's do at a table block it cannot
// read: the first entry comes, then the listing ends with the error.
class evxKeptListingStore final : public evm::ethdb::KeyValueStore {
 public:
  evxKeptListingStore(std::shared_ptr<evm::ethdb::KeyValueStore> inner, const std::atomic<bool>* fail)
      : inner_(std::move(inner)), fail_(fail) {}
  Error ReadRefusal() override { return inner_->ReadRefusal(); }
  Result<bool> Has(types::ByteView key) override { return inner_->Has(key); }
  Result<types::Bytes> Get(types::ByteView key) override { return inner_->Get(key); }
  Error Put(types::ByteView key, types::ByteView value) override { return inner_->Put(key, value); }
  Error Delete(types::ByteView key) override { return inner_->Delete(key); }
  std::unique_ptr<evm::ethdb::Iterator> NewIterator(types::ByteView prefix, types::ByteView start) override {
    std::unique_ptr<evm::ethdb::Iterator> it = inner_->NewIterator(prefix, start);
    const std::string_view p(reinterpret_cast<const char*>(prefix.data()), prefix.size());
    if (!fail_->load() || p.substr(0, EvxAcceptedTxPrefix.size()) != EvxAcceptedTxPrefix) return it;
    return std::make_unique<broken>(std::move(it));
  }
  Error Close() override { return inner_->Close(); }
  Error Compact(types::ByteView start, types::ByteView limit) override { return inner_->Compact(start, limit); }
  std::unique_ptr<evm::ethdb::Batch> NewBatch() override { return inner_->NewBatch(); }
  std::unique_ptr<evm::ethdb::Batch> NewBatchWithSize(int size) override { return inner_->NewBatchWithSize(size); }
  Result<std::shared_ptr<evm::ethdb::Snapshot>> NewSnapshot() override { return inner_->NewSnapshot(); }
  Result<std::string> Stat(const std::string& property) override { return inner_->Stat(property); }

 private:
  class broken final : public evm::ethdb::Iterator {
   public:
    explicit broken(std::unique_ptr<evm::ethdb::Iterator> it) : it_(std::move(it)) {}
    qc::Error Error() override {
      return n_ > 1 ? qc::Error::Text("table 000005.ldb: Input/output error") : it_->Error();
    }
    types::ByteView Key() override { return it_->Key(); }
    types::ByteView Value() override { return it_->Value(); }
    bool Next() override { return ++n_ == 1 && it_->Next(); }
    void Release() override { it_->Release(); }

   private:
    std::unique_ptr<evm::ethdb::Iterator> it_;
    int n_ = 0;
  };
  std::shared_ptr<evm::ethdb::KeyValueStore> inner_;
  const std::atomic<bool>* fail_;
};

struct EvxMode : ::testing::Test {
  network::BusCluster c;
  lt::TempDir dir;
  bool contractLog = false;
  bool failOpen = false;
  engine::EngineUnderTest e;
  EthAddress sender{};

  // The engine the test works on: e, or the one reopen made.
  engine::EngineUnderTest* cur = &e;
  std::unique_ptr<engine::EngineUnderTest> reopened;
  std::string folderName = "e";

  // The engines open their contract database themselves, with the checks of
  // a node's engine (which may refuse it), instead of through the test's
  // opener.
  bool engineOpensStore = false;
  // The test's opener opens the contract database through this file system
  // (LevelDB's own when unset).
  ::leveldb::Env* storeEnv = nullptr;
  // What fails of the VM ledger's tables (over LevelDB; nothing by default).
  util::storage::faulttest::StoreFaults ledgerFaults;
  // The test's opener opens the contract database through an
  // evxKeptListingStore whose listings fail while keptListingFails is set.
  bool keptListing = false;
  std::atomic<bool> keptListingFails{false};

  void makeEngine(engine::EngineUnderTest& x, network::NetFacade* net, bool readData) {
    x.realEvm = true;
    x.readData = readData;
    x.dbFolder = dir.Sub(folderName);
    x.storeMaker = util::storage::faulttest::FaultFactory(util::storage::leveldbstorage::Factory(), &ledgerFaults);
    if (!engineOpensStore) {
      x.openContractDB = [this](const std::string& path) -> Result<std::shared_ptr<evm::ethdb::Database>> {
        if (failOpen) return Error::Text("contract database refused");
        std::error_code ec;
        std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
        if (keptListing) {
          auto db = evm::ethdb::leveldb::New(path, 16, 16, "", false);
          if (!db.ok()) return db.error();
          return evm::rawdb::NewDatabase(std::make_shared<evxKeptListingStore>(std::move(*db), &keptListingFails));
        }
        if (!storeEnv) return evm::rawdb::NewLevelDBDatabase(path, 16, 16, "", false);
        auto db = evm::ethdb::leveldb::NewCustom(path, "", [this](evm::ethdb::leveldb::StoreOptions& o) {
          o.BlockCacheCapacity = 8 << 20;
          o.WriteBuffer = 4 << 20;
          o.Env = storeEnv;
        });
        if (!db.ok()) return db.error();
        return evm::rawdb::NewDatabase(std::move(*db));
      };
    }
    x.Make(net, 1, nullptr, lt::Addr(1), engine::TestGenesisConfig("EVX"));
    if (!engineOpensStore) {
      ASSERT_NE(x.ct->GetEVMC(), nullptr);
    }
    ASSERT_NE(x.ct->GetEvxContext(), nullptr);
  }
  void SetUp() override {
    contractLog = exec::Test_ContractLog.exchange(false);
    makeEngine(e, &c.Add(0, 1), false);
    (void)vmtypes::testing::SignEthTx(evxTx(0, std::nullopt, {}), evxKey, &sender);
  }
  void TearDown() override {
    if (cur->ct) (void)cur->ct->Close();
    exec::Test_ContractLog.store(contractLog);
  }
  // The engine closed and made again on its folders, as a node restarting;
  // `whileClosed` runs between the two.
  void reopen(const std::function<void()>& whileClosed = nullptr) {
    (void)cur->ct->Close();
    cur->ct.reset();
    if (whileClosed) whileClosed();
    auto next = std::make_unique<engine::EngineUnderTest>();
    makeEngine(*next, &c.Add(0, 1), true);
    reopened = std::move(next);
    cur = reopened.get();
  }
  // A new engine on a new folder (the one before it closed).
  void fresh(const std::string& folder) {
    if (cur->ct) (void)cur->ct->Close();
    cur->ct.reset();
    folderName = folder;
    auto next = std::make_unique<engine::EngineUnderTest>();
    makeEngine(*next, &c.Add(0, 1), false);
    reopened = std::move(next);
    cur = reopened.get();
  }
  EVXContext& mode() { return *dynamic_cast<EVXContext*>(cur->ct->GetExVmeContext()); }
  engine::EVMContext& evmc() { return *cur->ct->GetEVMC(); }
  // The core's own execution opens the state the mode works on.
  void openState() { ASSERT_FALSE(evmc().OpenVmState()); }
  Result<evm::common::Hash> send(const EthLegacyTx& tx) {
    return mode().InsertTxFromLegacyTx(vmtypes::testing::SignEthTx(tx, evxKey, nullptr));
  }
  size_t waiting() {
    size_t n = 0;
    for (const auto& [owner, txs] : mode().RecvTxList().txMap.Map) n += txs.size();
    return n;
  }
  std::shared_ptr<evm::core::types::Receipt> receiptOf(const evm::common::Hash& block, const evm::common::Hash& tx) {
    for (const auto& r : evm::core::types::Receipts(evmc().GetReceipt(block).value()))
      if (r && r->TxHash == tx) return r;
    return nullptr;
  }
  // Runs passes until the next block is closed (a long transaction's
  // block closes at a pass of its own; at most 100 passes): its hash.
  std::optional<evm::common::Hash> runBlock() {
    std::optional<evm::common::Hash> block = mode().ExecuteRecvTxList();
    for (int pass = 1; pass < 100 && !block && mode().BlockHalfRun(); ++pass) block = mode().ExecuteRecvTxList();
    return block;
  }
  // Sends a transaction and runs the next block: its receipt (none when a
  // step failed).
  std::shared_ptr<evm::core::types::Receipt> runTx(const EthLegacyTx& tx) {
    auto h = send(tx);
    EXPECT_TRUE(h.ok()) << h.error().text();
    if (!h.ok()) return nullptr;
    auto block = runBlock();
    EXPECT_TRUE(block.has_value());
    return block ? receiptOf(*block, *h) : nullptr;
  }
  // Deploys the store contract (or another): its native address.
  types::Address deploy(uint64_t nonce = 0, const types::Bytes& init = evxStoreContract(), uint64_t gas = 300'000) {
    auto h = send(evxTx(nonce, std::nullopt, init, gas));
    EXPECT_TRUE(h.ok()) << h.error().text();
    auto block = runBlock();
    EXPECT_TRUE(block.has_value());
    if (!h.ok() || !block) return {};
    auto r = receiptOf(*block, *h);
    EXPECT_TRUE(r && r->Status == 1);
    return r ? vmtypes::FromEvmAddress(r->ContractAddress) : types::Address{};
  }
  // A new engine on `folder` with the loop contract deployed, its state
  // open and its front end served: the parameters of a view of that
  // contract (empty when a step failed).
  std::string loopViewEngine(const std::string& folder) {
    fresh(folder);
    if (HasFatalFailure()) return {};
    EXPECT_NE(cur->ct->RpcInfo(), nullptr);
    EXPECT_FALSE(evmc().OpenVmState());
    const types::Address loop = deploy(0, evxLoopContract());
    cur->ct->OnTimer(mode().LastCallTime() + 1);
    EXPECT_TRUE(evmc().IsRunning());
    if (!cur->ct->RpcInfo() || loop == types::Address{} || !evmc().IsRunning()) return {};
    return "[{\"to\":" + evxQuoted(vmtypes::AddrQuarnToEth(loop)) + ",\"data\":\"0x\"},\"latest\"]";
  }
  evm::common::Hash slot0(const types::Address& ca) {
    return evmc().GetStateDB()->GetState(vmtypes::ToEvmAddress(ca), evm::common::Hash{});
  }
};

TEST_F(EvxMode, RefusesTransactionsAndViewsBeforeTheStateIsOpen) {
  auto h = send(evxTx(0, std::nullopt, evxStoreContract()));
  ASSERT_FALSE(h.ok());
  EXPECT_EQ(h.error().text(), "VME not ready");
  auto [ret, err] = mode().ViewContract(lt::Addr(3), lt::Addr(4), {}, {});
  EXPECT_FALSE(ret.has_value());
  EXPECT_EQ(err.text(), "VME not ready");
  // The engine's base contract is its id with the account class 2.
  types::Address base = engine::TestEngineId();
  base[23] = 2;
  EXPECT_EQ(mode().BaseContract(), base);
}

TEST_F(EvxMode, DeploysCallsAndViewsAContract) {
  openState();
  const uint64_t nonceBefore = evmc().GetStateDB()->GetNonce(vmtypes::ToEvmAddress(sender.ToAddress()));
  const evm::common::Address expected = evm::crypto::CreateAddress(vmtypes::ToEvmAddress(sender.ToAddress()), nonceBefore);
  const types::Address ca = deploy();
  EXPECT_EQ(ca, vmtypes::FromEvmAddress(expected));
  // The first block's transactions are found by their hash.
  const EthLegacyTx signedDeploy = vmtypes::testing::SignEthTx(evxTx(0, std::nullopt, evxStoreContract()), evxKey, nullptr);
  EXPECT_EQ(evm::rawdb::ReadTxLookupEntry(*evmc().LevelDB(), vmtypes::EthTxHash(signedDeploy)).value(),
            std::optional<uint64_t>(0));
  EXPECT_EQ(waiting(), 0u);

  // Called by the 20 bytes the receipt names.
  auto r = runTx(evxTx(1, vmtypes::AddrQuarnToEth(ca), evxWord(42)));
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->Status, 1u);
  EXPECT_GT(r->GasUsed, 21'000u);
  ASSERT_EQ(r->Logs.size(), 1u);
  ASSERT_EQ(r->Logs[0]->Topics.size(), 1u);
  evm::common::Hash topic;
  std::fill(topic.begin(), topic.end(), 0xAB);
  EXPECT_EQ(r->Logs[0]->Topics[0], topic);
  EXPECT_EQ(r->Logs[0]->Data, evxWord(42));
  EXPECT_EQ(slot0(ca)[31], 42);

  // A view reads the stored word, also through the engine (the contract has
  // no account in the VM ledger).
  auto [ret, err] = mode().ViewContract(ca, sender.ToAddress(), {}, {});
  ASSERT_FALSE(err) << err.text();
  EXPECT_EQ(*ret, evxWord(42));
  auto [viaEngine, verr] = e.ct->ViewContract(ca, sender.ToAddress(), {}, {});
  ASSERT_FALSE(verr) << verr.text();
  EXPECT_EQ(viaEngine, std::optional<types::Bytes>(evxWord(42)));
}

TEST_F(EvxMode, ViewLeavesTheOpenStateUnchanged) {
  openState();
  const types::Address ca = deploy();
  ASSERT_TRUE(send(evxTx(1, vmtypes::AddrQuarnToEth(ca), evxWord(7))).ok());
  ASSERT_TRUE(mode().ExecuteRecvTxList().has_value());
  ASSERT_FALSE(evmc().OpenVmState());
  // A view that takes the storing path changes only its own copy.
  auto [ret, err] = mode().ViewContract(ca, sender.ToAddress(), evxWord(99), {});
  ASSERT_FALSE(err) << err.text();
  EXPECT_EQ(slot0(ca)[31], 7);
  auto [read, rerr] = mode().ViewContract(ca, sender.ToAddress(), {}, {});
  ASSERT_FALSE(rerr);
  EXPECT_EQ(*read, evxWord(7));
}

// A view runs under the views' time limit and is answered "execution
// timeout" once it has passed (here 1 ms, for a view of some 78,000,000 gas);
// a transaction that runs the same code as long (the transactions' gas cap
// raised for it) is not: it runs to its end and stores its result.
TEST_F(EvxMode, AViewStopsAtItsTimeLimitAndATransactionDoesNot) {
  const engine::TestViewTimeout limit(1);
  openState();
  const types::Address ca = deploy(0, evxCountContract());
  ASSERT_NE(ca, types::Address{});
  auto [ret, err] = mode().ViewContract(ca, sender.ToAddress(), {}, {});
  EXPECT_EQ(err.text(), "execution timeout: the view ran longer than its limit of 1 ms (setting -evxviewtimeout)");
  EXPECT_EQ(slot0(ca)[31], 0);
  mode().SetGasCap(100'000'000);
  auto r = runTx(evxTx(1, vmtypes::AddrQuarnToEth(ca), {}, 100'000'000));
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->Status, 1u);
  EXPECT_GT(r->GasUsed, 78'000'000u);
  EXPECT_EQ(slot0(ca)[31], 1);
}

TEST_F(EvxMode, RefusesReplaysAndStaleNonces) {
  openState();
  const EthLegacyTx first = vmtypes::testing::SignEthTx(evxTx(3, std::nullopt, evxStoreContract()), evxKey, nullptr);
  ASSERT_TRUE(mode().InsertTxFromLegacyTx(first).ok());
  EXPECT_EQ(mode().AcceptedNonce(sender), std::optional<uint64_t>(3));
  // The same signed transaction again, waiting or after its block.
  EXPECT_FALSE(mode().InsertTxFromLegacyTx(first).ok());
  ASSERT_TRUE(mode().ExecuteRecvTxList().has_value());
  auto again = mode().InsertTxFromLegacyTx(first);
  ASSERT_FALSE(again.ok());
  EXPECT_NE(again.error().text().find("nonce too low"), std::string::npos);
  // Lower and equal nonces of new transactions are refused; a higher one is
  // taken.
  EXPECT_FALSE(send(evxTx(2, std::nullopt, evxWord(1))).ok());
  EXPECT_FALSE(send(evxTx(3, std::nullopt, evxWord(1))).ok());
  EXPECT_TRUE(send(evxTx(5, std::nullopt, evxWord(1))).ok());
  EXPECT_EQ(waiting(), 1u);
  // Started again: the accepted nonces are gone, those its blocks ran are
  // not, so a new transaction of a nonce that ran is refused as before.
  ASSERT_TRUE(mode().ExecuteRecvTxList().has_value());
  ASSERT_NO_FATAL_FAILURE(reopen());
  openState();
  for (uint64_t stale : {3u, 5u}) {
    auto refused = send(evxTx(stale, std::nullopt, evxWord(2)));
    ASSERT_FALSE(refused.ok()) << stale;
    EXPECT_EQ(refused.error().text(), "nonce too low: " + std::to_string(stale) + ", accepted up to 5");
  }
  EXPECT_TRUE(send(evxTx(6, std::nullopt, evxWord(2))).ok());
}

TEST_F(EvxMode, CapsTheGasLimit) {
  openState();
  struct gasCase {
    uint64_t gas;
    bool taken;
  };
  const gasCase cases[] = {
      {9'000'000, true},                       // what the gas estimate answers
      {EvxDefaultGasCap, true},
      {EvxDefaultGasCap + 1, false},
      {uint64_t{1} << 62, false},
      {uint64_t{1} << 63, false},              // "gas is not correct"
  };
  uint64_t nonce = 0;
  for (const gasCase& g : cases) {
    auto h = send(evxTx(nonce, std::nullopt, evxStoreContract(), g.gas));
    EXPECT_EQ(h.ok(), g.taken) << g.gas;
    if (h.ok()) ++nonce;
  }
  auto big = send(evxTx(nonce, std::nullopt, {}, uint64_t{1} << 63));
  ASSERT_FALSE(big.ok());
  EXPECT_EQ(big.error().text(), "gas is not correct");
  mode().SetGasCap(20'000'000);
  EXPECT_TRUE(send(evxTx(nonce, std::nullopt, evxStoreContract(), 15'000'000)).ok());
}

TEST_F(EvxMode, PassKeepsLaterRoundsAndWhatAFailedOpeningTook) {
  openState();
  // A contract transaction of round 5 (the VM engine manager's) waits.
  auto later = std::make_shared<types::TxCallContract>();
  later->Type = types::TX_CALL_CONTRACT;
  later->Target = lt::Addr(3);
  later->Height = 1;
  later->Round = 5;
  later->FuelLimit = types::CurrencyFromI64(50);
  later->Func = types::BinData(evxWord(1));
  TxList list;
  list.Map[lt::Addr(8)].push_back(later);
  ASSERT_FALSE(mode().PutTransactionToRecvList(list));
  auto h = send(evxTx(0, std::nullopt, evxStoreContract()));
  ASSERT_TRUE(h.ok());
  // The contract database cannot be opened: nothing is lost.
  evmc().CloseLevelDB(evmc().LevelDB());
  failOpen = true;
  EXPECT_FALSE(mode().ExecuteRecvTxList().has_value());
  EXPECT_EQ(waiting(), 2u);
  failOpen = false;
  auto block = mode().ExecuteRecvTxList();
  ASSERT_TRUE(block.has_value());
  auto r = receiptOf(*block, *h);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->Status, 1u);
  // The round-5 transaction is still there.
  EXPECT_EQ(waiting(), 1u);
}

TEST_F(EvxMode, TimerRunsAPassOnlyAfterASecond) {
  openState();
  ASSERT_TRUE(send(evxTx(0, std::nullopt, evxStoreContract())).ok());
  const types::NetworkTime t0 = mode().LastCallTime();
  e.ct->OnTimer(t0 + 500'000'000);
  EXPECT_EQ(waiting(), 1u);
  EXPECT_EQ(mode().LastCallTime(), t0);
  e.ct->OnTimer(t0 + 1'000'000'001);
  EXPECT_EQ(waiting(), 0u);
  EXPECT_EQ(mode().LastCallTime(), t0 + 1'000'000'001);
  // No pass while the node has no host address.
  ASSERT_TRUE(send(evxTx(1, std::nullopt, evxStoreContract())).ok());
  e.node.host.reset();
  e.ct->OnTimer(t0 + 3'000'000'000);
  EXPECT_EQ(waiting(), 1u);
}

TEST_F(EvxMode, ReopenedOnItsFolderContinuesItsChainAndState) {
  openState();
  const types::Address ca = deploy();
  ASSERT_TRUE(send(evxTx(1, vmtypes::AddrQuarnToEth(ca), evxWord(42))).ok());
  ASSERT_TRUE(mode().ExecuteRecvTxList().has_value());
  const auto head = evmc().GetContractChain()->GetLastBlockHash();
  ASSERT_EQ(head.second, 1u);
  const evm::common::Address who = vmtypes::ToEvmAddress(sender.ToAddress());
  const uint64_t nonce = evmc().GetStateDB()->GetNonce(who);

  ASSERT_NO_FATAL_FAILURE(reopen());
  // The chain is back before the first tick; the tick opens the state on it.
  EXPECT_EQ(evmc().GetContractChain()->GetLastBlockHash(), head);
  EXPECT_EQ(evmc().BlockHeight(), 2u);
  cur->ct->OnTimer(mode().LastCallTime() + 1);
  ASSERT_TRUE(evmc().IsRunning());
  EXPECT_EQ(slot0(ca)[31], 42);
  EXPECT_EQ(evmc().GetStateDB()->GetNonce(who), nonce);
  auto [ret, err] = mode().ViewContract(ca, sender.ToAddress(), {}, {});
  ASSERT_FALSE(err) << err.text();
  EXPECT_EQ(*ret, evxWord(42));
  // The accepted nonces are gone with the process: the committed blocks
  // still refuse a replay of their transactions.
  auto replay = send(evxTx(1, vmtypes::AddrQuarnToEth(ca), evxWord(42)));
  ASSERT_FALSE(replay.ok());
  EXPECT_NE(replay.error().text().find("already known"), std::string::npos) << replay.error().text();
  // The next block follows the restored one.
  ASSERT_TRUE(send(evxTx(2, vmtypes::AddrQuarnToEth(ca), evxWord(7))).ok());
  ASSERT_TRUE(mode().ExecuteRecvTxList().has_value());
  EXPECT_EQ(evmc().GetContractChain()->GetLastBlockHash().second, 2u);
  EXPECT_EQ(evmc().GetContractChain()->CurrentBlock()->GetHeader()->ParentHash, head.first);
  EXPECT_EQ(slot0(ca)[31], 7);
}

// The receipts of the blocks before a restart come back whole: logs, gas,
// the created contract and a failed execution's status.
TEST_F(EvxMode, ReopenedOnItsFolderGivesTheReceiptsOfEarlierBlocks) {
  openState();
  auto created = send(evxTx(0, std::nullopt, evxStoreContract()));
  ASSERT_TRUE(created.ok()) << created.error().text();
  const auto deployBlock = mode().ExecuteRecvTxList();
  ASSERT_TRUE(deployBlock.has_value());
  const auto deployed = receiptOf(*deployBlock, *created);
  ASSERT_TRUE(deployed && deployed->Status == 1);
  const types::Address ca = vmtypes::FromEvmAddress(deployed->ContractAddress);
  // A store that runs, and a creation whose code reverts (status 0).
  auto stored = send(evxTx(1, vmtypes::AddrQuarnToEth(ca), evxWord(42)));
  auto starved = send(evxTx(2, std::nullopt, types::Bytes{0x60, 0x00, 0x60, 0x00, 0xfd}));
  ASSERT_TRUE(stored.ok() && starved.ok());
  const auto callBlock = mode().ExecuteRecvTxList();
  ASSERT_TRUE(callBlock.has_value());
  struct kept {
    evm::common::Hash block, tx;
    std::string json;
  };
  std::vector<kept> before;
  for (const auto& [block, tx] : {std::pair{*deployBlock, *created}, {*callBlock, *stored}, {*callBlock, *starved}}) {
    const auto r = receiptOf(block, tx);
    ASSERT_NE(r, nullptr);
    before.push_back({block, tx, r->MarshalJSON()});
  }
  const auto call = receiptOf(*callBlock, *stored);
  ASSERT_EQ(call->Logs.size(), 1u);
  EXPECT_GT(call->GasUsed, 21'000u);
  EXPECT_EQ(receiptOf(*callBlock, *starved)->Status, 0u);

  ASSERT_NO_FATAL_FAILURE(reopen());
  for (const kept& k : before) {
    const auto r = receiptOf(k.block, k.tx);
    ASSERT_NE(r, nullptr) << k.json;
    EXPECT_EQ(r->MarshalJSON(), k.json);
  }
  const auto again = receiptOf(*callBlock, *stored);
  ASSERT_EQ(again->Logs.size(), 1u);
  EXPECT_EQ(again->Logs[0]->Data, evxWord(42));
  EXPECT_EQ(vmtypes::FromEvmAddress(receiptOf(*deployBlock, *created)->ContractAddress), ca);
  // The block's logs (what eth_getLogs reads) name their transaction again.
  const vmchain::BlockPtr b = evmc().GetContractChain()->GetBlockFromHash(*callBlock);
  ASSERT_TRUE(b && b->Receipts());
  ASSERT_EQ(b->Receipts()->size(), 1u);
  EXPECT_EQ((*b->Receipts())[0]->TxHash, *stored);
  EXPECT_EQ((*b->Receipts())[0]->BlockHash, call->Logs[0]->BlockHash);
}

// Accepted and not yet run when the process ends (a kill): the engine made
// again runs them once, in their order, and not again after that.
TEST_F(EvxMode, ReopenedOnItsFolderRunsTheTransactionsItHadAcceptedAndNotRun) {
  openState();
  const types::Address ca = deploy();
  auto first = send(evxTx(1, vmtypes::AddrQuarnToEth(ca), evxWord(42)));
  auto second = send(evxTx(2, vmtypes::AddrQuarnToEth(ca), evxWord(7)));
  ASSERT_TRUE(first.ok() && second.ok());
  ASSERT_EQ(waiting(), 2u);

  ASSERT_NO_FATAL_FAILURE(reopen());
  EXPECT_EQ(waiting(), 0u) << "nothing waits before the state is open";
  cur->ct->OnTimer(mode().LastCallTime() + 1);
  ASSERT_TRUE(evmc().IsRunning());
  EXPECT_EQ(waiting(), 2u);
  const auto block = mode().ExecuteRecvTxList();
  ASSERT_TRUE(block.has_value());
  ASSERT_NE(receiptOf(*block, *first), nullptr);
  ASSERT_NE(receiptOf(*block, *second), nullptr);
  EXPECT_EQ(receiptOf(*block, *second)->Status, 1u);
  EXPECT_EQ(slot0(ca)[31], 7) << "run in nonce order";

  ASSERT_NO_FATAL_FAILURE(reopen());
  cur->ct->OnTimer(mode().LastCallTime() + 1);
  ASSERT_TRUE(evmc().IsRunning());
  EXPECT_EQ(waiting(), 0u) << "the block that ran them no longer keeps them waiting";
  EXPECT_EQ(slot0(ca)[31], 7);
}

// A kill after a block's transaction look-up entries were written and before
// its head record: the chain that comes back ends before that block, so its
// transaction is not "already known" and runs when sent again.
TEST_F(EvxMode, ATransactionOfABlockLostToAKillRunsWhenSentAgain) {
  openState();
  const types::Address ca = deploy();
  const auto tx = evxTx(1, vmtypes::AddrQuarnToEth(ca), evxWord(42));
  const uint64_t lost = evmc().BlockHeight();
  const auto hashOf = [](const EthLegacyTx& t) { return vmtypes::EthTxHash(vmtypes::testing::SignEthTx(t, evxKey, nullptr)); };
  ASSERT_FALSE(acessdb::WriteTxLookupEntries(*evmc().LevelDB(), lost, {hashOf(tx)}));
  ASSERT_EQ(evm::rawdb::ReadTxLookupEntry(*evmc().LevelDB(), hashOf(tx)).value(), std::optional<uint64_t>(lost));
  // An entry of a block of the chain still refuses a replay (the deployment's).
  const auto older = evxTx(0, std::nullopt, evxStoreContract());
  ASSERT_TRUE(evm::rawdb::ReadTxLookupEntry(*evmc().LevelDB(), hashOf(older)).value().has_value());

  ASSERT_NO_FATAL_FAILURE(reopen());
  cur->ct->OnTimer(mode().LastCallTime() + 1);
  ASSERT_TRUE(evmc().IsRunning());
  ASSERT_EQ(evmc().BlockHeight(), lost);
  auto replay = send(older);
  ASSERT_FALSE(replay.ok());
  EXPECT_NE(replay.error().text().find("already known"), std::string::npos) << replay.error().text();
  auto again = send(tx);
  ASSERT_TRUE(again.ok()) << again.error().text();
  const auto block = mode().ExecuteRecvTxList();
  ASSERT_TRUE(block.has_value());
  ASSERT_NE(receiptOf(*block, *again), nullptr);
  EXPECT_EQ(receiptOf(*block, *again)->Status, 1u);
  EXPECT_EQ(slot0(ca)[31], 42);
}

// One call over the engine's HTTP front end from a thread of its own while
// the test runs `step` on the engine's thread, at most 500 times 10 ms
// apart until the answer is in: the answer's body (empty when none came).
std::string evxCallWhile(int64_t port, const std::string& method, const std::string& params,
                         const std::function<void()>& step) {
  std::atomic<bool> done{false};
  std::string body;
  std::thread caller([&] {
    body = network::jsonrpc::testing::RpcCall(static_cast<int>(port), method, params).body;
    done = true;
  });
  for (int i = 0; i < 500 && !done.load(); ++i) {
    step();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  caller.join();
  return body;
}

TEST_F(EvxMode, AnswersEthereumReadsFromItsFirstTickWithoutAnyTransaction) {
  evxrpc::EvxRpcInfo* rpc = cur->ct->RpcInfo();
  ASSERT_NE(rpc, nullptr);
  ASSERT_FALSE(rpc->inProcess());
  ASSERT_FALSE(evmc().IsRunning());
  // The set-up tick: no transaction waits and no pass is due.
  types::NetworkTime t = mode().LastCallTime();
  e.ct->OnTimer(++t);
  EXPECT_TRUE(evmc().IsRunning());
  EXPECT_EQ(waiting(), 0u);
  EXPECT_EQ(evmc().GetContractChain()->GetLastBlockHash().second, 0u);

  struct readCase {
    const char* method;
    std::string params;
    std::string result;
  };
  const std::string who = evxQuoted(sender);
  const readCase cases[] = {
      {"eth_getBalance", "[" + who + ",\"latest\"]", "\"0x0\""},
      {"eth_getCode", "[" + who + ",\"latest\"]", "\"0x\""},
      {"eth_gasPrice", "[]", "\"0x3e8\""},
      {"eth_blockNumber", "[]", "\"0x0\""},
  };
  for (const readCase& c : cases) {
    const std::string body = evxCallWhile(rpc->GetRpcPort(), c.method, c.params, [&] { e.ct->OnTimer(++t); });
    EXPECT_EQ(body.find("VME not ready"), std::string::npos) << c.method << ": " << body;
    EXPECT_NE(body.find("\"result\":" + c.result), std::string::npos) << c.method << ": " << body;
  }
  // The chain starts with an empty block 0, which "latest" names (a client
  // reads it for the fees before its first send).
  const vmchain::BlockPtr genesis = evmc().GetContractChain()->CurrentBlock();
  ASSERT_NE(genesis, nullptr);
  EXPECT_EQ(genesis->NumberU64(), 0u);
  EXPECT_TRUE(genesis->GetTransactions().empty());
  const std::string latest =
      evxCallWhile(rpc->GetRpcPort(), "eth_getBlockByNumber", R"(["latest",false])", [&] { e.ct->OnTimer(++t); });
  EXPECT_NE(latest.find("\"hash\":\"" + genesis->GetHash().Hex() + "\""), std::string::npos) << latest;
  // A signed transaction is taken into the receive list, and runs in block 1.
  auto h = send(evxTx(0, std::nullopt, evxStoreContract()));
  ASSERT_TRUE(h.ok()) << h.error().text();
  EXPECT_EQ(waiting(), 1u);
  const auto block = mode().ExecuteRecvTxList();
  ASSERT_TRUE(block.has_value());
  EXPECT_EQ(evmc().GetContractChain()->CurrentBlock()->NumberU64(), 1u);
  EXPECT_EQ(evmc().GetContractChain()->CurrentBlock()->GetHeader()->ParentHash, genesis->GetHash());
  EXPECT_NE(receiptOf(*block, *h), nullptr);
}

// The front end keeps its record of sends in its engine's folder, and the
// transaction count comes from the engine's own store: an engine made on a
// new folder (a user who removed the node's folder to start over) starts
// every count over. Before, the count also read a record of the whole
// process, kept in its working directory, which gave the new engine's
// sender the count of the sends the first engine took.
TEST_F(EvxMode, AnEngineOnANewFolderStartsEveryCountOver) {
  const std::string who = evxQuoted(sender);
  auto ask = [&](const std::string& method, const std::string& params, types::NetworkTime& t) {
    evxrpc::EvxRpcInfo* rpc = cur->ct->RpcInfo();
    EXPECT_NE(rpc, nullptr);
    return rpc ? evxCallWhile(rpc->GetRpcPort(), method, params, [&] { cur->ct->OnTimer(++t); }) : std::string();
  };
  ASSERT_NO_FATAL_FAILURE(fresh("first"));
  types::NetworkTime t = mode().LastCallTime();
  cur->ct->OnTimer(++t);
  ASSERT_TRUE(evmc().IsRunning());
  for (uint64_t nonce = 1; nonce <= 3; ++nonce) {
    const EthLegacyTx tx = vmtypes::testing::SignEthTx(evxTx(nonce, sender, {}), evxKey, nullptr);
    const std::string raw = evm::common::hexutil::Encode(evm::rlp::EncodeToBytes(tx).value());
    const std::string sent = ask("eth_sendRawTransaction", "[\"" + raw + "\"]", t);
    EXPECT_NE(sent.find("\"result\":\"" + vmtypes::EthTxHash(tx).Hex() + "\""), std::string::npos) << sent;
  }
  ASSERT_TRUE(runBlock().has_value());
  EXPECT_NE(ask("eth_getTransactionCount", "[" + who + ",\"latest\"]", t).find("\"result\":\"0x4\""),
            std::string::npos);
  const std::string record = dir.Sub("first") + "/" + evxrpc::kSendRecordFile;
  const std::string lines = util::osfile::ReadWholeFile(record).value_or("");
  EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), 3) << record;

  ASSERT_NO_FATAL_FAILURE(fresh("second"));
  t = mode().LastCallTime();
  cur->ct->OnTimer(++t);
  ASSERT_TRUE(evmc().IsRunning());
  const std::string count = ask("eth_getTransactionCount", "[" + who + ",\"latest\"]", t);
  EXPECT_NE(count.find("\"result\":\"0x1\""), std::string::npos) << count;
  EXPECT_FALSE(std::filesystem::exists(dir.Sub("second") + "/" + evxrpc::kSendRecordFile));
}

TEST_F(EvxMode, QueuedCallWakesTheEngineLoopAndIsServedWithoutATimerTick) {
  evxrpc::EvxRpcInfo* rpc = cur->ct->RpcInfo();
  ASSERT_NE(rpc, nullptr);
  e.ct->OnTimer(mode().LastCallTime() + 1);
  ASSERT_TRUE(evmc().IsRunning());
  // The engine loop's wait: woken only by the engine's wake.
  std::mutex mu;
  std::condition_variable cv;
  int wakes = 0;
  struct wakeScope {
    explicit wakeScope(std::function<void()> f) { vmengine::SetRpcCallWake(std::move(f)); }
    ~wakeScope() { vmengine::SetRpcCallWake(nullptr); }
  } scope([&] {
    {
      std::lock_guard lk(mu);
      ++wakes;
    }
    cv.notify_all();
  });
  std::atomic<bool> done{false};
  std::string body;
  std::thread caller([&] {
    body = network::jsonrpc::testing::RpcCall(static_cast<int>(rpc->GetRpcPort()), "eth_getBalance",
                                              "[" + evxQuoted(sender) + ",\"latest\"]")
               .body;
    done = true;
  });
  // From here on no timer tick: the loop serves what its wake announces.
  bool woken = false;
  {
    std::unique_lock lk(mu);
    woken = cv.wait_for(lk, std::chrono::seconds(20), [&] { return wakes > 0; });
  }
  EXPECT_TRUE(woken) << "no wake for the queued call";
  e.ct->ServeRpcCalls();
  // Without a wake the call may not have been queued yet: served until it is
  // answered (bounded), so that the caller ends either way.
  for (int i = 0; i < 500 && !woken && !done.load(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    e.ct->ServeRpcCalls();
  }
  caller.join();
  EXPECT_NE(body.find("\"result\":\"0x0\""), std::string::npos) << body;
  std::lock_guard lk(mu);
  EXPECT_EQ(wakes, 1);
}

// The transactions an engine kept as accepted whose listing its store fails
// at its start (a table block it cannot read) are not cut short: none is
// taken, none is dropped, and until a later pass lists them whole the
// engine takes no send, answers no count and makes no block, each answering
// the store's failure, which names the records; then it takes them all and
// runs them in their order. Before, the listing's end was taken as the
// end of the kept transactions: the first ran, the second was left out,
// and a later send took the nonce after the first (the second, refused at
// a later start, was then dropped).
TEST_F(EvxMode, KeptTransactionsThatDoNotListBackAreNotCutShort) {
  // Its line is one of a kind written at most once every 10 s: none of an
  // earlier run counted.
  util::clog::ResetCountedLines();
  keptListing = true;
  ASSERT_NO_FATAL_FAILURE(fresh("kept"));
  types::NetworkTime t = mode().LastCallTime();
  cur->ct->OnTimer(++t);
  ASSERT_TRUE(evmc().IsRunning());
  const types::Address ca = deploy();
  const EthAddress to = vmtypes::AddrQuarnToEth(ca);
  auto first = send(evxTx(1, to, evxWord(42)));
  auto second = send(evxTx(2, to, evxWord(7)));
  ASSERT_TRUE(first.ok() && second.ok());
  ASSERT_EQ(waiting(), 2u);
  const std::string store = dir.Sub("kept") + "/vm/contract_db";
  auto keptIn = [&](const std::map<types::Bytes, types::Bytes>& entries) {
    size_t n = 0;
    for (const auto& [key, value] : entries)
      n += std::string_view(reinterpret_cast<const char*>(key.data()), key.size())
               .substr(0, EvxAcceptedTxPrefix.size()) == EvxAcceptedTxPrefix;
    return n;
  };

  auto logged = std::make_shared<util::clog::testing::LogLines>();
  ASSERT_NO_FATAL_FAILURE((reopen([&] {
    EXPECT_EQ(keptIn(engine::TestStoreEntries(store)), 2u);
    keptListingFails = true;
  })));
  util::clog::SetLoggerRuntime(logged);
  t = mode().LastCallTime();
  cur->ct->OnTimer(++t);
  cur->ct->OnTimer(t += 2'000'000'000);
  util::clog::SetLoggerRuntime(nullptr);
  ASSERT_TRUE(evmc().IsRunning());
  const std::string named = "store " + store +
                            ": the transactions it keeps as accepted (records EvxAcceptedTx...) do not read back "
                            "(table 000005.ldb: Input/output error)";
  EXPECT_EQ(logged->Count(named), 1u) << named;
  EXPECT_EQ(evmc().GetContractChain()->CurrentBlock()->NumberU64(), 1u) << "a block of a part of them";
  EXPECT_EQ(waiting(), 0u) << "a part of the kept transactions taken";
  auto third = send(evxTx(3, to, evxWord(9)));
  ASSERT_FALSE(third.ok()) << "a send taken while the kept ones do not read back";
  EXPECT_NE(third.error().text().find(named), std::string::npos) << third.error().text();
  evxrpc::EvxRpcInfo* rpc = cur->ct->RpcInfo();
  ASSERT_NE(rpc, nullptr);
  const std::string count = evxCallWhile(rpc->GetRpcPort(), "eth_getTransactionCount",
                                         "[" + evxQuoted(sender) + ",\"latest\"]", [&] { cur->ct->OnTimer(++t); });
  EXPECT_NE(count.find(named), std::string::npos) << count;
  EXPECT_EQ(count.find("\"result\""), std::string::npos) << count;
  EXPECT_FALSE(runBlock().has_value()) << "a block made without the kept transactions";

  // Listed whole at a later pass, which runs them both, in their order.
  keptListingFails = false;
  cur->ct->OnTimer(t += 2'000'000'000);
  const vmchain::BlockPtr ran = evmc().GetContractChain()->CurrentBlock();
  ASSERT_EQ(ran->NumberU64(), 2u);
  ASSERT_NE(receiptOf(ran->GetHash(), *first), nullptr);
  ASSERT_NE(receiptOf(ran->GetHash(), *second), nullptr);
  EXPECT_EQ(slot0(ca)[31], 7) << "run in nonce order";
  EXPECT_TRUE(send(evxTx(3, to, evxWord(9))).ok());
  util::clog::ResetCountedLines();
}

// Takes the record of the stored chain out of a closed engine's VM ledger,
// as in a folder written before there was one.
void evxEraseChainRecord(const std::string& folder) {
  ledger::store::EtcStorage etc;
  ASSERT_NO_FATAL_FAILURE(lt::OpenTable(etc, lt::Ldb(), folder + "/vm/etc", 0));
  ASSERT_FALSE(etc.Del(vmledger::EtcContractChainStored));
  etc.Close();
}

// An engine whose contract database held its chain, reopened with that
// database removed or left as an empty folder, refuses to open it as a
// damaged one is refused, naming the folder, and makes nothing there: it
// runs without its EVM context and answers every call with the refusal
// (before that answer, "VME not ready", which a starting engine gives too).
// Before, a new
// empty database was made and the deployed contract's code answered "0x",
// with nothing logged. The VM ledger records the stored chain once block 0
// is committed; a folder from before that record gets it when its engine
// opens its state on the chain read back. A new engine makes its database.
TEST_F(EvxMode, AContractStoreGoneAfterItHeldTheChainIsRefused) {
  struct goneCase {
    const char* name;
    bool olderFolder;  // the record taken out first, the engine reopened once
    bool emptyFolder;  // the store's folder left, empty
  };
  const goneCase cases[] = {
      {"store removed", false, false},
      {"store emptied", false, true},
      {"a folder from before the record", true, false},
  };
  const vmledger::testing::StorageOn storage;
  engineOpensStore = true;
  for (const goneCase& gc : cases) {
    SCOPED_TRACE(gc.name);
    ASSERT_NO_FATAL_FAILURE(fresh(gc.name));
    ASSERT_NE(cur->ct->GetEVMC(), nullptr) << "a new engine makes its database";
    EXPECT_FALSE(cur->ct->Ledger().StoreRecordsContractBlocks().value_or(true));
    types::NetworkTime t = mode().LastCallTime();
    cur->ct->OnTimer(++t);
    ASSERT_TRUE(evmc().IsRunning());
    EXPECT_TRUE(cur->ct->Ledger().StoreRecordsContractBlocks().value_or(false)) << "block 0 committed";
    const types::Address ca = deploy();
    const std::string params = "[" + evxQuoted(vmtypes::AddrQuarnToEth(ca)) + ",\"latest\"]";
    auto getCode = [&] {
      evxrpc::EvxRpcInfo* rpc = cur->ct->RpcInfo();
      if (!rpc) return std::string("no front end");
      t = mode().LastCallTime();
      return evxCallWhile(rpc->GetRpcPort(), "eth_getCode", params, [&] { cur->ct->OnTimer(++t); });
    };
    const std::string code = getCode();
    ASSERT_NE(code.find("\"result\":\"0x36"), std::string::npos) << "the deployed runtime: " << code;
    const std::string folder = dir.Sub(gc.name);
    const std::string store = folder + "/vm/contract_db";
    if (gc.olderFolder) {
      ASSERT_NO_FATAL_FAILURE(reopen([&] { evxEraseChainRecord(folder); }));
      ASSERT_NE(cur->ct->GetEVMC(), nullptr);
      EXPECT_FALSE(cur->ct->Ledger().StoreRecordsContractBlocks().value_or(true));
      cur->ct->OnTimer(mode().LastCallTime() + 1);
      ASSERT_TRUE(evmc().IsRunning());
      EXPECT_EQ(evmc().GetContractChain()->GetLastBlockHash().second, 1u);
      EXPECT_TRUE(cur->ct->Ledger().StoreRecordsContractBlocks().value_or(false)) << "the chain read back";
    }

    auto logged = std::make_shared<util::clog::testing::LogLines>();
    util::clog::SetLoggerRuntime(logged);
    ASSERT_NO_FATAL_FAILURE((reopen([&] {
      std::filesystem::remove_all(store);
      if (gc.emptyFolder) std::filesystem::create_directories(store);
    })));
    util::clog::SetLoggerRuntime(nullptr);
    EXPECT_EQ(cur->ct->GetEVMC(), nullptr) << "no EVM context over a new, empty database";
    EXPECT_EQ(logged->Count("store " + store + " holds no data but the engine's ledger records contract blocks in it: "
                            "not opened, its folder left as it was"),
              1u);
    const std::string after = getCode();
    EXPECT_NE(after.find("store " + store + " holds no data but the engine's ledger records contract blocks in it"),
              std::string::npos)
        << "the refusal is the answer: " << after;
    EXPECT_EQ(after.find("\"result\""), std::string::npos) << "answered from an empty state: " << after;
    auto [data, verr] = mode().ViewContract(ca, sender.ToAddress(), {}, {});
    EXPECT_TRUE(verr) << "a view answered from an empty state";
    // Nothing was made in its place.
    EXPECT_EQ(std::filesystem::exists(store), gc.emptyFolder);
    if (gc.emptyFolder) {
      EXPECT_TRUE(std::filesystem::is_empty(store));
    }
  }
}

// Sets the VM ledger's record of the newest block its contract database
// holds in a closed engine's folder, as a stop between the two writes leaves
// it (the database already a block further).
void evxSetLedgerHead(const std::string& folder, uint64_t number) {
  ledger::store::EtcStorage etc;
  ASSERT_NO_FATAL_FAILURE(lt::OpenTable(etc, lt::Ldb(), folder + "/vm/etc", 0));
  std::array<uint8_t, 8> b{};
  for (int i = 7; i >= 0; --i, number >>= 8) b[static_cast<size_t>(i)] = static_cast<uint8_t>(number);
  ASSERT_FALSE(etc.Write(vmledger::EtcContractChainHead, types::ByteView(b)));
  etc.Close();
}

// The head record (block number) of a closed engine's contract database.
std::optional<uint64_t> evxStoredHead(const std::string& store) {
  auto db = evm::rawdb::NewLevelDBDatabase(store, 16, 16, "", false);
  if (!db.ok()) return std::nullopt;
  Result<std::optional<EvxChainHead>> head = ReadEvxChainHead(**db);
  (void)(*db)->Close();
  if (!head.ok() || !*head) return std::nullopt;
  return (*head)->Number;
}

// An engine whose contract database is put back as an older copy of itself
// (its chain to block 1 while its VM ledger records blocks to 3) refuses it
// as a damaged one is refused, naming the folder: it runs without its EVM
// context, every call, eth_blockNumber included, answers that refusal, and
// the copy keeps its own head. Before, the engine served block 1 as its
// head: the contract made at block 3 answered "0x". The folder restored (the
// operator's road), the engine serves its whole chain again.
TEST_F(EvxMode, AnOlderCopyOfTheContractStoreIsRefused) {
  const vmledger::testing::StorageOn storage;
  engineOpensStore = true;
  ASSERT_NO_FATAL_FAILURE(fresh("older"));
  types::NetworkTime t = mode().LastCallTime();
  cur->ct->OnTimer(++t);
  ASSERT_TRUE(evmc().IsRunning());
  const types::Address early = deploy(0);
  const std::string folder = dir.Sub("older");
  const std::string store = folder + "/vm/contract_db";
  const std::string older = dir.Sub("older-copy"), whole = dir.Sub("whole-copy");
  namespace fs = std::filesystem;
  ASSERT_NO_FATAL_FAILURE((reopen([&] { fs::copy(store, older, fs::copy_options::recursive); })));
  cur->ct->OnTimer(mode().LastCallTime() + 1);
  ASSERT_TRUE(evmc().IsRunning());
  (void)deploy(1);
  const types::Address late = deploy(2);
  ASSERT_EQ(evmc().GetContractChain()->CurrentBlock()->NumberU64(), 3u);
  EXPECT_EQ(cur->ct->Ledger().RecordedContractChainHead().value_or(std::nullopt), std::optional<uint64_t>(3));
  auto ask = [&](const std::string& method, const std::string& params) {
    evxrpc::EvxRpcInfo* rpc = cur->ct->RpcInfo();
    if (!rpc) return std::string("no front end");
    t = cur->ct->GetEVMC() ? mode().LastCallTime() : t;
    return evxCallWhile(rpc->GetRpcPort(), method, params, [&] { cur->ct->OnTimer(++t); });
  };
  const std::string lateCode = "[" + evxQuoted(vmtypes::AddrQuarnToEth(late)) + ",\"latest\"]";
  ASSERT_NE(ask("eth_getCode", lateCode).find("\"result\":\"0x36"), std::string::npos);

  auto logged = std::make_shared<util::clog::testing::LogLines>();
  util::clog::SetLoggerRuntime(logged);
  ASSERT_NO_FATAL_FAILURE((reopen([&] {
    fs::rename(store, whole);
    fs::copy(older, store, fs::copy_options::recursive);
  })));
  util::clog::SetLoggerRuntime(nullptr);
  EXPECT_EQ(cur->ct->GetEVMC(), nullptr) << "no EVM context over the older store";
  EXPECT_EQ(logged->Count("store " + store + " holds the engine's chain to block 1 but the engine's ledger records "
                          "its blocks to 3 (an older copy put back: a stop never leaves the store behind its "
                          "ledger): not served, its data as it was (reading it opened it"),
            1u);
  const std::pair<const char*, std::string> calls[] = {
      {"eth_getCode", lateCode}, {"eth_blockNumber", "[]"}, {"eth_getBlockByNumber", R"(["latest",false])"}};
  for (const auto& [method, params] : calls) {
    const std::string body = ask(method, params);
    EXPECT_NE(body.find("store " + store + " holds the engine's chain to block 1 but the engine's ledger records its "
                        "blocks to 3"),
              std::string::npos)
        << method << ": " << body;
    EXPECT_EQ(body.find("\"result\""), std::string::npos) << method << " answered from the older store: " << body;
  }
  auto [data, verr] = mode().ViewContract(early, sender.ToAddress(), {}, {});
  EXPECT_TRUE(verr) << "a view answered from the older store";
  EXPECT_EQ(cur->ct->Ledger().RecordedContractChainHead().value_or(std::nullopt), std::optional<uint64_t>(3));

  // The folder restored: the engine serves its chain to block 3 again.
  ASSERT_NO_FATAL_FAILURE((reopen([&] {
    EXPECT_EQ(evxStoredHead(store), std::optional<uint64_t>(1)) << "the older copy left as it was";
    fs::remove_all(store);
    fs::rename(whole, store);
  })));
  ASSERT_NE(cur->ct->GetEVMC(), nullptr);
  EXPECT_NE(ask("eth_getCode", lateCode).find("\"result\":\"0x36"), std::string::npos);
  EXPECT_NE(ask("eth_blockNumber", "[]").find("\"result\":\"0x3\""), std::string::npos);
}

// A disk that loses at a power loss what was written to it and not synced:
// at PowerLoss every file LevelDB wrote through it is cut back to what its
// last Sync put on the disk (a file never synced to nothing). Renames and
// removals reach the disk at once (LevelDB syncs a file before it renames
// it into place). On request it refuses every write to its files
// (`refuseWrites`, as a full disk does) and the making of any file
// (`refuseFiles`, as a disk without inodes left: an open of a store then
// fails).
class evxLossyDisk final : public ::leveldb::EnvWrapper {
 public:
  evxLossyDisk() : EnvWrapper(::leveldb::Env::Default()) {}
  std::atomic<bool> refuseWrites{false}, refuseFiles{false};
  static ::leveldb::Status full(const std::string& name) {
    return ::leveldb::Status::IOError(name, "No space left on device");
  }
  ::leveldb::Status NewWritableFile(const std::string& name, ::leveldb::WritableFile** result) override {
    if (refuseFiles) return full(name);
    ::leveldb::WritableFile* inner = nullptr;
    ::leveldb::Status s = target()->NewWritableFile(name, &inner);
    if (!s.ok()) return s;
    setSynced(name, 0);
    *result = new file(*this, name, 0, inner);
    return s;
  }
  ::leveldb::Status NewAppendableFile(const std::string& name, ::leveldb::WritableFile** result) override {
    if (refuseFiles) return full(name);
    uint64_t size = 0;
    if (!target()->GetFileSize(name, &size).ok()) size = 0;
    ::leveldb::WritableFile* inner = nullptr;
    ::leveldb::Status s = target()->NewAppendableFile(name, &inner);
    if (!s.ok()) return s;
    setSynced(name, size);
    *result = new file(*this, name, size, inner);
    return s;
  }
  ::leveldb::Status RenameFile(const std::string& from, const std::string& to) override {
    ::leveldb::Status s = target()->RenameFile(from, to);
    std::lock_guard l(mu_);
    if (s.ok()) {
      synced_.erase(to);
      if (auto it = synced_.find(from); it != synced_.end()) {
        synced_[to] = it->second;
        synced_.erase(it);
      }
    }
    return s;
  }
  ::leveldb::Status RemoveFile(const std::string& name) override {
    ::leveldb::Status s = target()->RemoveFile(name);
    std::lock_guard l(mu_);
    if (s.ok()) synced_.erase(name);
    return s;
  }
  // The power loss (the stores on it closed): the bytes cut off in all.
  uint64_t PowerLoss() {
    std::lock_guard l(mu_);
    uint64_t lost = 0;
    for (const auto& [name, n] : synced_) {
      std::error_code ec;
      const uint64_t size = std::filesystem::file_size(name, ec);
      if (ec || size <= n) continue;
      std::filesystem::resize_file(name, n, ec);
      if (!ec) lost += size - n;
    }
    synced_.clear();
    return lost;
  }

 private:
  class file final : public ::leveldb::WritableFile {
   public:
    file(evxLossyDisk& disk, std::string name, uint64_t at, ::leveldb::WritableFile* inner)
        : disk_(disk), name_(std::move(name)), at_(at), inner_(inner) {}
    ::leveldb::Status Append(const ::leveldb::Slice& data) override {
      if (disk_.refuseWrites) return full(name_);
      ::leveldb::Status s = inner_->Append(data);
      if (s.ok()) at_ += data.size();
      return s;
    }
    ::leveldb::Status Close() override { return inner_->Close(); }
    ::leveldb::Status Flush() override { return disk_.refuseWrites ? full(name_) : inner_->Flush(); }
    ::leveldb::Status Sync() override {
      if (disk_.refuseWrites) return full(name_);
      ::leveldb::Status s = inner_->Sync();
      if (s.ok()) disk_.setSynced(name_, at_);
      return s;
    }

   private:
    evxLossyDisk& disk_;
    std::string name_;
    uint64_t at_;
    std::unique_ptr<::leveldb::WritableFile> inner_;
  };
  void setSynced(const std::string& name, uint64_t n) {
    std::lock_guard l(mu_);
    synced_[name] = n;
  }
  std::mutex mu_;
  std::map<std::string, uint64_t> synced_;
};

// An engine serves no block number before its state runs: a new one (its
// node still syncing, which takes minutes) answers "VME not ready" to
// eth_blockNumber as to every other read, not its block 0, and so does one
// made again on its folders (while its node catches up after a restart),
// where it answered the head read back; once the state runs each answers
// its head.
TEST_F(EvxMode, AnEngineAnswersNoBlockNumberBeforeItsStateRuns) {
  const vmledger::testing::StorageOn storage;
  ASSERT_NO_FATAL_FAILURE(fresh("restarted"));
  // The answer over the front end while only its pass runs (the state
  // stays as it is: a tick opens it, before the call, where the case asks).
  auto blockNumber = [&] {
    evxrpc::EvxRpcInfo* rpc = cur->ct->RpcInfo();
    if (!rpc) return std::string("no front end");
    return evxCallWhile(rpc->GetRpcPort(), "eth_blockNumber", "[]", [&] { rpc->CheckRpcWaiting(); });
  };
  ASSERT_FALSE(evmc().IsRunning());
  const std::string fresh = blockNumber();
  EXPECT_NE(fresh.find("VME not ready"), std::string::npos) << "a new engine: " << fresh;
  EXPECT_EQ(fresh.find("\"result\""), std::string::npos) << "a new engine's block 0 served: " << fresh;
  cur->ct->OnTimer(mode().LastCallTime() + 1);
  ASSERT_TRUE(evmc().IsRunning());
  EXPECT_NE(blockNumber().find("\"result\":\"0x0\""), std::string::npos) << "a new engine once its state runs";
  (void)deploy(0);
  (void)deploy(1);
  ASSERT_EQ(evmc().GetContractChain()->CurrentBlock()->NumberU64(), 2u);
  struct restartCase {
    const char* name;
    bool ledgerRecord;  // the VM ledger's record of the newest block kept
  };
  for (const restartCase& rc : {restartCase{"restarted", true}, restartCase{"a folder without the record", false}}) {
    SCOPED_TRACE(rc.name);
    ASSERT_NO_FATAL_FAILURE((reopen([&] {
      if (!rc.ledgerRecord) {
        ledger::store::EtcStorage etc;
        ASSERT_NO_FATAL_FAILURE(lt::OpenTable(etc, lt::Ldb(), dir.Sub("restarted") + "/vm/etc", 0));
        ASSERT_FALSE(etc.Del(vmledger::EtcContractChainHead));
        etc.Close();
      }
    })));
    ASSERT_NE(cur->ct->GetEVMC(), nullptr);
    ASSERT_FALSE(evmc().IsRunning());
    const std::string before = blockNumber();
    EXPECT_NE(before.find("VME not ready"), std::string::npos) << before;
    EXPECT_EQ(before.find("\"result\""), std::string::npos) << "the head read back served: " << before;
    cur->ct->OnTimer(mode().LastCallTime() + 1);
    ASSERT_TRUE(evmc().IsRunning());
    EXPECT_NE(blockNumber().find("\"result\":\"0x2\""), std::string::npos);
  }
}

// A power loss after the engine committed a block keeps the block in its
// contract database when the VM ledger kept its record of it: the block's
// head record is on the disk before the ledger records the block, so the
// engine opens the database again on that block and serves it. Before, the
// database's last batch (the head record, written without a sync) was lost
// while the ledger's record stayed, and the next start refused the database
// as an older copy put back ("holds the engine's chain to block 2 but the
// engine's ledger records its blocks to 3").
TEST_F(EvxMode, APowerLossKeepsTheContractStoreUpToItsLedgerRecord) {
  const vmledger::testing::StorageOn storage;
  evxLossyDisk disk;
  storeEnv = &disk;
  ASSERT_NO_FATAL_FAILURE(fresh("power"));
  cur->ct->OnTimer(mode().LastCallTime() + 1);
  ASSERT_TRUE(evmc().IsRunning());
  (void)deploy(0);
  (void)deploy(1);
  // Opened again, the database holds blocks 0 to 2 in its synced files.
  ASSERT_NO_FATAL_FAILURE(reopen());
  cur->ct->OnTimer(mode().LastCallTime() + 1);
  ASSERT_TRUE(evmc().IsRunning());
  ASSERT_EQ(evmc().GetContractChain()->CurrentBlock()->NumberU64(), 2u);
  const types::Address late = deploy(2);
  ASSERT_EQ(evmc().GetContractChain()->CurrentBlock()->NumberU64(), 3u);
  ASSERT_EQ(cur->ct->Ledger().RecordedContractChainHead().value_or(std::nullopt), std::optional<uint64_t>(3));

  auto logged = std::make_shared<util::clog::testing::LogLines>();
  util::clog::SetLoggerRuntime(logged);
  ASSERT_NO_FATAL_FAILURE((reopen([&] {
    storeEnv = nullptr;
    (void)disk.PowerLoss();
  })));
  util::clog::SetLoggerRuntime(nullptr);
  ASSERT_NE(cur->ct->GetEVMC(), nullptr) << "the contract database refused after the power loss";
  EXPECT_EQ(logged->Count("but the engine's ledger records"), 0u);
  EXPECT_EQ(cur->ct->Ledger().RecordedContractChainHead().value_or(std::nullopt), std::optional<uint64_t>(3));
  cur->ct->OnTimer(mode().LastCallTime() + 1);
  ASSERT_TRUE(evmc().IsRunning());
  EXPECT_EQ(evmc().GetContractChain()->CurrentBlock()->NumberU64(), 3u);
  EXPECT_FALSE(evmc().GetStateDB()->GetCode(vmtypes::ToEvmAddress(late)).empty())
      << "the contract made at block 3 lost its code";
}

// A contract store whose reopen after a failed write failed (its disk
// refusing every write, then every new file, as a disk without inodes left
// does) is said to every client: a mined transaction's receipt and record,
// a contract's code, a sender's count and the head answer the store's
// failure, "leveldb: closed: store ... did not open again ...", naming it;
// not null, "0x", a count from nothing or "VME not ready" (before: null for
// the mined transaction, whose look-up failed, then "VME not ready" for as
// long as the store stayed closed). The passes meanwhile keep the engine's
// state, and once the disk lets the store open again at a read every
// answer is what it was before, with no write.
TEST_F(EvxMode, AStoreThatDidNotOpenAgainIsSaidToEveryClient) {
  const vmledger::testing::StorageOn storage;
  evxLossyDisk disk;
  storeEnv = &disk;
  ASSERT_NO_FATAL_FAILURE(fresh("closing"));
  types::NetworkTime t = mode().LastCallTime();
  cur->ct->OnTimer(++t);
  ASSERT_TRUE(evmc().IsRunning());
  const types::Address ca = deploy(0);
  const EthAddress to = vmtypes::AddrQuarnToEth(ca);
  const EthLegacyTx mined = vmtypes::testing::SignEthTx(evxTx(1, to, evxWord(7)), evxKey, nullptr);
  ASSERT_TRUE(mode().InsertTxFromLegacyTx(mined).ok());
  ASSERT_TRUE(runBlock().has_value());
  evxrpc::EvxRpcInfo* rpc = cur->ct->RpcInfo();
  ASSERT_NE(rpc, nullptr);
  const std::string hash = "\"" + vmtypes::EthTxHash(mined).Hex() + "\"";
  const std::pair<const char*, std::string> reads[] = {
      {"eth_getTransactionReceipt", "[" + hash + "]"},
      {"eth_getTransactionByHash", "[" + hash + "]"},
      {"eth_getCode", "[" + evxQuoted(to) + ",\"latest\"]"},
      {"eth_getTransactionCount", "[" + evxQuoted(sender) + ",\"latest\"]"},
      {"eth_getBalance", "[" + evxQuoted(to) + ",\"latest\"]"},
      {"eth_blockNumber", "[]"},
  };
  auto ask = [&](const char* method, const std::string& params) {
    return evxCallWhile(rpc->GetRpcPort(), method, params, [&] { cur->ct->OnTimer(++t); });
  };
  std::map<std::string, std::string> before;
  for (const auto& [method, params] : reads) {
    before[method] = ask(method, params);
    ASSERT_NE(before[method].find("\"result\":"), std::string::npos) << method << ": " << before[method];
    ASSERT_EQ(before[method].find("\"result\":null"), std::string::npos) << method;
  }

  // A transaction waits; the disk refuses the block's write, then the files
  // of the store's reopen: the store is closed.
  ASSERT_TRUE(send(evxTx(2, to, evxWord(8))).ok());
  disk.refuseWrites = true;
  (void)runBlock();
  disk.refuseFiles = true;
  for (int pass = 0; pass < 3; ++pass) (void)mode().ExecuteRecvTxList();
  const std::string store = dir.Sub("closing") + "/vm/contract_db";
  ASSERT_TRUE(evmc().LevelDB()->ReadRefusal()) << "the store did not close";
  EXPECT_TRUE(evmc().IsRunning()) << "a pass left the engine without a state";
  for (const auto& [method, params] : reads) {
    const std::string body = ask(method, params);
    EXPECT_NE(body.find("leveldb: closed: store " + store + " did not open again"), std::string::npos)
        << method << ": " << body;
    EXPECT_EQ(body.find("\"result\""), std::string::npos) << method << ": " << body;
  }

  // The disk lets it open again: its reads open it, at most a second on.
  disk.refuseWrites = false;
  disk.refuseFiles = false;
  for (int i = 0; i < 30 && evmc().LevelDB()->ReadRefusal(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ASSERT_FALSE(evmc().LevelDB()->ReadRefusal());
  for (const auto& [method, params] : reads) {
    const std::string body = ask(method, params);
    if (std::string(method) == "eth_getTransactionCount") {
      EXPECT_NE(body.find("\"result\":\"0x3\""), std::string::npos) << body;
    } else if (std::string(method) != "eth_blockNumber") {
      EXPECT_EQ(body, before[method]) << method;
    }
  }
}

// A contract database a block ahead of what its VM ledger records (a stop
// between the database's write and the ledger's) is not a damaged one: the
// engine opens it, serves its head, and brings the ledger's record up to it.
TEST_F(EvxMode, AContractStoreAheadOfItsLedgerRecordIsTaken) {
  const vmledger::testing::StorageOn storage;
  engineOpensStore = true;
  ASSERT_NO_FATAL_FAILURE(fresh("ahead"));
  cur->ct->OnTimer(mode().LastCallTime() + 1);
  ASSERT_TRUE(evmc().IsRunning());
  (void)deploy(0);
  ASSERT_EQ(cur->ct->Ledger().RecordedContractChainHead().value_or(std::nullopt), std::optional<uint64_t>(1));
  ASSERT_NO_FATAL_FAILURE((reopen([&] { evxSetLedgerHead(dir.Sub("ahead"), 0); })));
  ASSERT_NE(cur->ct->GetEVMC(), nullptr);
  EXPECT_EQ(cur->ct->Ledger().RecordedContractChainHead().value_or(std::nullopt), std::optional<uint64_t>(0));
  cur->ct->OnTimer(mode().LastCallTime() + 1);
  ASSERT_TRUE(evmc().IsRunning());
  EXPECT_EQ(evmc().GetContractChain()->CurrentBlock()->NumberU64(), 1u);
  EXPECT_EQ(cur->ct->Ledger().RecordedContractChainHead().value_or(std::nullopt), std::optional<uint64_t>(1));
}

// An engine whose chain head, or a record of a block of its chain, does not
// read at its start (a piece of a block's record in pieces missing or cut,
// the head of those pieces damaged, a whole record missing or not decoding,
// the receipts kept beside a block not decoding, the chain's head record
// cut or naming no stored block, with or without
// the VM ledger's record of its newest block) refuses its contract store:
// it runs without its EVM context, writes nothing there (a send refused, its
// ticks passing), and every call, the node's views too, answers the refusal,
// which names the store, the block and the record. Before, the engine logged
// the failure and served an empty chain (block number 0x0, code "0x",
// blocks and receipts null), and its next deployment became a new block 1
// over the old store. The record put back, the engine goes on at its height.
TEST_F(EvxMode, AChainRecordThatDoesNotReadRefusesTheStoreUntilItIsPutBack) {
  const vmledger::testing::StorageOn storage;
  engineOpensStore = true;
  // The blocks of the chain a case damages, and the pieces of block 2's
  // transactions.
  struct chain {
    evm::common::Hash block1, block2, block3;
    evm::common::Hash body2, body3;
    uint64_t pieces2 = 0;
  };
  const types::Bytes headKey(EvxChainHeadKey, EvxChainHeadKey + std::strlen(EvxChainHeadKey));
  auto hex = [](types::ByteView b) { return util::strfmt::Sprintf("%x", b); };
  auto shortOf = [](const evm::common::Hash& h) { return util::strfmt::Sprintf("%.4X", types::ByteView(h)); };
  using Key = std::function<types::Bytes(const chain&)>;
  // The value a case puts under its key in place of what was there (none:
  // the key removed).
  using Put = std::function<std::optional<types::Bytes>(const types::Bytes& was)>;
  using Names = std::function<std::string(const chain&)>;
  struct recordCase {
    const char* name;
    bool dropLedgerHead;  // a folder from before the VM ledger's record of its newest block
    Key key;
    Put put;
    Names names;  // what the refusal says of the record
  };
  const Key piece1 = [](const chain& c) { return acessdb::recordPieceKey(c.body2, 1); };
  const Key piece0 = [](const chain& c) { return acessdb::recordPieceKey(c.body2, 0); };
  const Key chainHead = [&](const chain&) { return headKey; };
  const Key receipts3 = [](const chain& c) {
    types::Bytes key(engine::StoredReceiptsPrefix.begin(), engine::StoredReceiptsPrefix.end());
    key.insert(key.end(), c.block3.begin(), c.block3.end());
    return key;
  };
  const Put removed = [](const types::Bytes&) { return std::nullopt; };
  const Put cutHead = [](const types::Bytes&) { return types::Bytes(5, 1); };
  const Names cutHeadNames = [](const chain&) {
    return std::string("holds a head of the engine's chain that does not read (record EvxChainHead holds 5 bytes, not 40)");
  };
  const recordCase cases[] = {
      {"a piece missing", false, piece1, removed,
       [&](const chain& c) {
         return "block 2 [" + shortOf(c.block2) + "]: its transactions, record " + hex(c.body2) + ": record " +
                hex(c.body2) + util::strfmt::Sprintf(" stored in pieces: piece 1 of %d: leveldb: not found", c.pieces2);
       }},
      {"a piece cut", false, piece0, [](const types::Bytes& was) { return types::Bytes(was.begin(), was.begin() + 100); },
       [&](const chain& c) {
         return "record " + hex(c.body2) +
                util::strfmt::Sprintf(" stored in pieces: piece 0 of %d holds 100 bytes, not 16384", c.pieces2);
       }},
      {"the head of the pieces damaged", false, [](const chain& c) { return acessdb::recordHeadKey(c.body2); },
       [](const types::Bytes&) { return types::Bytes{0, 1, 2}; },
       [&](const chain& c) { return "record " + hex(c.body2) + " stored in pieces: a head of 3 bytes"; }},
      {"a whole record missing", false, [](const chain& c) { return types::Bytes(c.block1.begin(), c.block1.end()); },
       removed, [&](const chain& c) { return "block 1: its header, record " + hex(c.block1) + ": leveldb: not found"; }},
      {"a whole record that does not decode", false,
       [](const chain& c) { return types::Bytes(c.body3.begin(), c.body3.end()); },
       [](const types::Bytes&) { return types::Bytes{0xc5, 0x01}; },
       [&](const chain& c) {
         return "block 3 [" + shortOf(c.block3) + "]: its transactions, record " + hex(c.body3) + ": rlp: ";
       }},
      {"the receipts kept beside a block that do not decode", false, receipts3,
       [](const types::Bytes&) { return types::Bytes{'[', '1', ']'}; },
       [&](const chain& c) {
         return "block 3 [" + shortOf(c.block3) + "]: its receipts: the receipts' record " + hex(receipts3(c)) +
                " does not read back: a receipt that is no object";
       }},
      {"the chain's head cut", false, chainHead, cutHead, cutHeadNames},
      {"the chain's head cut in a folder from before the ledger's record", true, chainHead, cutHead, cutHeadNames},
      {"the chain's head naming no stored block", false, chainHead,
       [](const types::Bytes&) {
         types::Bytes v(32, 0x5a);
         for (int i = 0; i < 8; ++i) v.push_back(i == 7 ? 3 : 0);
         return v;
       },
       [&](const chain&) {
         return "the newest block: its header, record " + hex(types::Bytes(32, 0x5a)) + ": leveldb: not found";
       }},
  };
  for (const recordCase& rc : cases) {
    SCOPED_TRACE(rc.name);
    ASSERT_NO_FATAL_FAILURE(fresh(rc.name));
    types::NetworkTime t = mode().LastCallTime();
    cur->ct->OnTimer(++t);
    ASSERT_TRUE(evmc().IsRunning());
    // Block 1 makes the contract; block 2 holds a call of 40,000 bytes
    // (its transactions' record in three pieces); block 3 a small call.
    auto deployed = send(evxTx(0, std::nullopt, evxStoreContract()));
    ASSERT_TRUE(deployed.ok());
    const auto block1 = runBlock();
    ASSERT_TRUE(block1.has_value());
    const types::Address ca = vmtypes::FromEvmAddress(receiptOf(*block1, *deployed)->ContractAddress);
    const EthAddress to = vmtypes::AddrQuarnToEth(ca);
    types::Bytes big = evxWord(9);
    big.resize(40'000);
    ASSERT_TRUE(send(evxTx(1, to, big)).ok());
    const auto block2 = runBlock();
    ASSERT_TRUE(send(evxTx(2, to, evxWord(7))).ok());
    const auto block3 = runBlock();
    ASSERT_TRUE(block2 && block3);
    vmchain::VmContractChain* own = evmc().GetContractChain();
    chain c{*block1, *block2, *block3, own->GetBlockFromHash(*block2)->TxHash(),
            own->GetBlockFromHash(*block3)->TxHash()};
    Result<types::Bytes> piecesHead = evmc().LevelDB()->Get(acessdb::recordHeadKey(c.body2));
    ASSERT_TRUE(piecesHead.ok() && piecesHead->size() == 8) << "block 2's transactions in pieces";
    for (uint8_t b : *piecesHead) c.pieces2 = c.pieces2 << 8 | b;
    c.pieces2 = (c.pieces2 + acessdb::recordPieceBytes - 1) / acessdb::recordPieceBytes;
    ASSERT_GE(c.pieces2, 3u);

    auto ask = [&](const std::string& method, const std::string& params) {
      evxrpc::EvxRpcInfo* rpc = cur->ct->RpcInfo();
      if (!rpc) return std::string("no front end");
      return evxCallWhile(rpc->GetRpcPort(), method, params, [&] { cur->ct->OnTimer(++t); });
    };
    const std::string code = "[" + evxQuoted(to) + ",\"latest\"]";
    const std::string receipt = "[\"" + deployed->Hex() + "\"]";
    const EthLegacyTx next = vmtypes::testing::SignEthTx(evxTx(3, to, evxWord(5)), evxKey, nullptr);
    const std::string raw = "[\"" + evm::common::hexutil::Encode(evm::rlp::EncodeToBytes(next).value()) + "\"]";
    ASSERT_NE(ask("eth_blockNumber", "[]").find("\"result\":\"0x3\""), std::string::npos);
    ASSERT_NE(ask("eth_getTransactionReceipt", receipt).find("\"status\":\"0x1\""), std::string::npos);

    const std::string folder = dir.Sub(rc.name);
    const std::string store = folder + "/vm/contract_db";
    const types::Bytes key = rc.key(c);
    const std::string names = rc.names(c);
    std::optional<types::Bytes> was;
    std::map<types::Bytes, types::Bytes> damaged;
    auto logged = std::make_shared<util::clog::testing::LogLines>();
    util::clog::SetLoggerRuntime(logged);
    ASSERT_NO_FATAL_FAILURE((reopen([&] {
      was = engine::TestReplaceStoreEntry(store, key, [&](const std::optional<types::Bytes>& v) {
        return v ? rc.put(*v) : std::nullopt;
      });
      ASSERT_TRUE(was.has_value());
      if (rc.dropLedgerHead) {
        ledger::store::EtcStorage etc;
        ASSERT_NO_FATAL_FAILURE(lt::OpenTable(etc, lt::Ldb(), folder + "/vm/etc", 0));
        ASSERT_FALSE(etc.Del(vmledger::EtcContractChainHead));
        etc.Close();
      }
      damaged = engine::TestStoreEntries(store);
    })));
    util::clog::SetLoggerRuntime(nullptr);
    EXPECT_EQ(cur->ct->GetEVMC(), nullptr) << "served over a record that does not read";
    EXPECT_EQ(logged->Count("EVM database not served: store " + store + " "), 1u);
    EXPECT_EQ(logged->Count(names), 1u) << names;
    const std::pair<const char*, std::string> calls[] = {
        {"eth_blockNumber", "[]"},
        {"eth_getCode", code},
        {"eth_getBalance", code},
        {"eth_getBlockByNumber", R"(["0x1",false])"},
        {"eth_getTransactionReceipt", receipt},
        {"eth_getTransactionCount", "[" + evxQuoted(sender) + ",\"latest\"]"},
        {"eth_sendRawTransaction", raw},
    };
    for (const auto& [method, params] : calls) {
      const std::string body = ask(method, params);
      EXPECT_NE(body.find("store " + store + " "), std::string::npos) << method << ": " << body;
      EXPECT_NE(body.find(names), std::string::npos) << method << ": " << body;
      EXPECT_EQ(body.find("\"result\""), std::string::npos) << method << " answered: " << body;
    }
    auto [view, verr] = cur->ct->ViewContract(ca, sender.ToAddress(), {}, {});
    EXPECT_NE(verr.text().find(names), std::string::npos) << verr.text();
    for (int tick = 0; tick < 3; ++tick) cur->ct->OnTimer(t += 2'000'000'000);
    if (!rc.dropLedgerHead) {
      EXPECT_EQ(cur->ct->Ledger().RecordedContractChainHead().value_or(std::nullopt), std::optional<uint64_t>(3));
    }

    // Nothing was written over the store; the record put back, the engine
    // serves its chain to block 3 and goes on from there.
    ASSERT_NO_FATAL_FAILURE((reopen([&] {
      EXPECT_TRUE(engine::TestStoreEntries(store) == damaged) << "the store was written while refused";
      (void)engine::TestReplaceStoreEntry(store, key, [&](const std::optional<types::Bytes>&) { return was; });
    })));
    ASSERT_NE(cur->ct->GetEVMC(), nullptr);
    t = mode().LastCallTime();
    EXPECT_NE(ask("eth_blockNumber", "[]").find("\"result\":\"0x3\""), std::string::npos);
    EXPECT_NE(ask("eth_getCode", code).find("\"result\":\"0x36"), std::string::npos);
    EXPECT_NE(ask("eth_getTransactionReceipt", receipt).find("\"status\":\"0x1\""), std::string::npos);
    EXPECT_NE(ask("eth_sendRawTransaction", raw).find("\"result\":\"" + vmtypes::EthTxHash(next).Hex() + "\""),
              std::string::npos);
    const auto block4 = runBlock();
    ASSERT_TRUE(block4.has_value());
    EXPECT_EQ(evmc().GetContractChain()->CurrentBlock()->NumberU64(), 4u);
    EXPECT_EQ(evmc().GetContractChain()->CurrentBlock()->GetHeader()->ParentHash, c.block3);
    EXPECT_EQ(slot0(ca)[31], 5);
  }
}

// An engine whose VM ledger's record of what its contract store holds does
// not read at its start (the record of its newest block, or the one that it
// holds its chain, cut; every read of the ledger's table failing) refuses
// the store: it runs without its EVM context, every call answers the
// refusal, which names the ledger's record and its folder, and nothing is
// written over the store or the ledger. Before, such a record was taken as
// none: an engine served its store whatever it held (an older copy too) and
// wrote the record of its newest block over the cut one, and one whose
// store was gone made a new chain at block 0 there. The record put back (the
// disk reading again), the engine goes on at its height.
TEST_F(EvxMode, ALedgerRecordThatDoesNotReadRefusesTheStoreUntilItIsPutBack) {
  const vmledger::testing::StorageOn storage;
  engineOpensStore = true;
  const auto keyOf = [](const char* k) { return types::Bytes(k, k + std::strlen(k)); };
  struct ledgerCase {
    const char* name;
    const char* key;                  // the record edited (none: every read of the table fails)
    std::optional<types::Bytes> put;  // its value in place of its own
    bool storeGone;                   // the contract store moved away, and the record of the newest block removed
    const char* says;                 // what the refusal says of the record, after its table
  };
  const ledgerCase cases[] = {
      {"the record of the newest block cut", vmledger::EtcContractChainHead, types::Bytes(5, 1), false,
       "record contractChainHead of the engine's ledger in {etc} does not read (it holds 5 bytes, not 8)"},
      {"the record of the stored chain cut, the store gone", vmledger::EtcContractChainStored, types::Bytes{1, 1}, true,
       "record contractChainStored of the engine's ledger in {etc} does not read (it holds 2 bytes, not 1)"},
      {"every read of the ledger's table failing", nullptr, std::nullopt, false,
       "record latestExecutedTxOwner of the engine's ledger in {etc} does not read ({etc}: Input/output error)"},
  };
  for (const ledgerCase& lc : cases) {
    SCOPED_TRACE(lc.name);
    ASSERT_NO_FATAL_FAILURE(fresh(lc.name));
    types::NetworkTime t = mode().LastCallTime();
    cur->ct->OnTimer(++t);
    ASSERT_TRUE(evmc().IsRunning());
    const types::Address ca = deploy(0);
    const EthAddress to = vmtypes::AddrQuarnToEth(ca);
    ASSERT_NE(runTx(evxTx(1, to, evxWord(7))), nullptr);
    ASSERT_NE(runTx(evxTx(2, to, evxWord(9))), nullptr);
    ASSERT_EQ(evmc().GetContractChain()->CurrentBlock()->NumberU64(), 3u);
    const evm::common::Hash block3 = evmc().GetContractChain()->CurrentBlock()->GetHash();
    auto ask = [&](const std::string& method, const std::string& params) {
      evxrpc::EvxRpcInfo* rpc = cur->ct->RpcInfo();
      if (!rpc) return std::string("no front end");
      return evxCallWhile(rpc->GetRpcPort(), method, params, [&] { cur->ct->OnTimer(++t); });
    };
    const std::string code = "[" + evxQuoted(to) + ",\"latest\"]";
    const EthLegacyTx next = vmtypes::testing::SignEthTx(evxTx(3, to, evxWord(5)), evxKey, nullptr);
    const std::string raw = "[\"" + evm::common::hexutil::Encode(evm::rlp::EncodeToBytes(next).value()) + "\"]";

    const std::string folder = dir.Sub(lc.name), store = folder + "/vm/contract_db", etc = folder + "/vm/etc";
    const std::string aside = folder + "/contract_db.aside";
    std::string says = lc.says;
    for (size_t at; (at = says.find("{etc}")) != std::string::npos;) says.replace(at, 5, etc);
    std::optional<types::Bytes> was, head;
    std::map<types::Bytes, types::Bytes> etcBefore, storeBefore;
    auto logged = std::make_shared<util::clog::testing::LogLines>();
    util::clog::SetLoggerRuntime(logged);
    ASSERT_NO_FATAL_FAILURE((reopen([&] {
      if (lc.key) {
        was = engine::TestReplaceStoreEntry(etc, keyOf(lc.key),
                                            [&](const std::optional<types::Bytes>&) { return lc.put; });
        ASSERT_TRUE(was.has_value());
      } else {
        ledgerFaults.reads = "/vm/etc";
      }
      if (lc.storeGone) {
        head = engine::TestReplaceStoreEntry(etc, keyOf(vmledger::EtcContractChainHead),
                                             [](const std::optional<types::Bytes>&) { return std::nullopt; });
        ASSERT_TRUE(head.has_value());
        std::filesystem::rename(store, aside);
      }
      etcBefore = engine::TestStoreEntries(etc);
      if (!lc.storeGone) storeBefore = engine::TestStoreEntries(store);
    })));
    util::clog::SetLoggerRuntime(nullptr);
    EXPECT_EQ(cur->ct->GetEVMC(), nullptr) << "the store served while the ledger's record does not read";
    const std::string refusal = "store " + store + " cannot be checked against the engine's ledger: " + says;
    EXPECT_EQ(logged->Count(refusal), 1u) << refusal;
    for (const auto& [method, params] : std::initializer_list<std::pair<const char*, std::string>>{
             {"eth_blockNumber", "[]"}, {"eth_getCode", code}, {"eth_sendRawTransaction", raw}}) {
      const std::string body = ask(method, params);
      EXPECT_NE(body.find(refusal), std::string::npos) << method << ": " << body;
      EXPECT_EQ(body.find("\"result\""), std::string::npos) << method << " answered: " << body;
    }
    auto [view, verr] = cur->ct->ViewContract(ca, sender.ToAddress(), {}, {});
    EXPECT_FALSE(view.has_value());
    EXPECT_NE(verr.text().find(refusal), std::string::npos) << verr.text();
    for (int tick = 0; tick < 3; ++tick) cur->ct->OnTimer(t += 2'000'000'000);

    ASSERT_NO_FATAL_FAILURE((reopen([&] {
      EXPECT_TRUE(engine::TestStoreEntries(etc) == etcBefore) << "the ledger was written while it did not read";
      if (lc.storeGone) {
        EXPECT_FALSE(std::filesystem::exists(store)) << "a store made in place of the one gone";
        std::filesystem::rename(aside, store);
        (void)engine::TestReplaceStoreEntry(etc, keyOf(vmledger::EtcContractChainHead),
                                            [&](const std::optional<types::Bytes>&) { return head; });
      } else {
        EXPECT_TRUE(engine::TestStoreEntries(store) == storeBefore) << "the store was written while refused";
      }
      if (lc.key)
        (void)engine::TestReplaceStoreEntry(etc, keyOf(lc.key),
                                            [&](const std::optional<types::Bytes>&) { return was; });
      ledgerFaults.reads.clear();
    })));
    ASSERT_NE(cur->ct->GetEVMC(), nullptr);
    t = mode().LastCallTime();
    EXPECT_NE(ask("eth_blockNumber", "[]").find("\"result\":\"0x3\""), std::string::npos);
    EXPECT_NE(ask("eth_sendRawTransaction", raw).find("\"result\":\"" + vmtypes::EthTxHash(next).Hex() + "\""),
              std::string::npos);
    const auto block4 = runBlock();
    ASSERT_TRUE(block4.has_value());
    EXPECT_EQ(evmc().GetContractChain()->CurrentBlock()->GetHeader()->ParentHash, block3);
    EXPECT_EQ(slot0(ca)[31], 5);
    EXPECT_EQ(cur->ct->Ledger().RecordedContractChainHead().value_or(std::nullopt), std::optional<uint64_t>(4));
  }
}

// An EVX engine on a folder, its VM ledger's stores made by f and its
// contract database opened by `opener` (the engine's own open when unset).
void evxMakeOn(engine::EngineUnderTest& x, network::BusCluster& c, const std::string& folder,
               const util::storage::StorageFactory& f, engine::ContractDBOpener opener, bool readData) {
  x.realEvm = true;
  x.readData = readData;
  x.dbFolder = folder;
  x.storeMaker = f;
  x.openContractDB = std::move(opener);
  x.Make(&c.Add(0, 1), 1, nullptr, lt::Addr(1), engine::TestGenesisConfig("EVX"));
}

// The writer: a new engine's first tick, which commits block 0, records it
// as the chain's head and then marks the chain stored in the VM ledger. Its
// contract database goes through f, so that its writes count as kill points.
[[maybe_unused]] const bool evxRegCrash = lt::RegisterCrashWriter(
    "evx-first-block", [](const std::string& folder, const util::storage::StorageFactory& f) {
      exec::Test_ContractLog.store(false);
      const vmledger::testing::StorageOn storage;
      network::BusCluster c;
      engine::EngineUnderTest x;
      evxMakeOn(
          x, c, folder, f, [f](const std::string& path) { return vmchain::testing::OpenStoreDBAt(path, f); }, false);
      auto* m = x.ct ? dynamic_cast<EVXContext*>(x.ct->GetExVmeContext()) : nullptr;
      if (!m) std::_Exit(6);
      x.ct->OnTimer(m->LastCallTime() + 1);
      if (!x.ct->GetEVMC() || !x.ct->GetEVMC()->IsRunning()) std::_Exit(7);
      (void)x.ct->Close();
    });

// Killed before each store write of its first tick (the contract
// database's and the VM ledger's), the engine reopened on its own open of the
// folder finds either no record of a stored chain (it opens, on what its
// database holds) or the record with block 0 read back as the chain's head:
// never the record ahead of the database, which would refuse the folder.
TEST(EvxModeCrash, TheStoredChainRecordNeverComesBeforeTheChain) {
  const bool contractLog = exec::Test_ContractLog.exchange(false);
  const vmledger::testing::StorageOn storage;
  const auto nothingBefore = [](const std::string&) {};
  lt::KillPointReport r = lt::ForEachKillPoint("evx-first-block", nothingBefore, [](const std::string& folder) {
    network::BusCluster c;
    engine::EngineUnderTest x;
    evxMakeOn(x, c, folder, lt::Ldb(), nullptr, true);
    if (!x.ct) return lt::CrashState::Mixed;
    engine::EVMContext* evmc = x.ct->GetEVMC();
    const bool recorded = x.ct->Ledger().StoreRecordsContractBlocks().value_or(false);
    lt::CrashState s = lt::CrashState::Mixed;
    if (evmc && !recorded) {
      s = lt::CrashState::Before;
    } else if (evmc) {
      const auto head = evmc->GetContractChain()->GetLastBlockHash();
      if (head.first && head.second == 0) s = lt::CrashState::After;
    }
    (void)x.ct->Close();
    return s;
  });
  engine::ExpectBeforeAndAfter(r);
  exec::Test_ContractLog.store(contractLog);
}

// The front end's settings while a test gives its callers time limits far
// off (10 minutes), so that a slow build (a sanitizer's) answers the same;
// those before are set again at its end.
struct evxPatientSettings {
  network::jsonrpc::RpcSettings saved = evxrpc::EvxRpcSettings();
  evxPatientSettings() {
    network::jsonrpc::RpcSettings patient = saved;
    patient.callTimeout = std::chrono::minutes(10);
    patient.requestTimeLimit = std::chrono::minutes(10);
    evxrpc::SetEvxRpcSettings(patient);
  }
  ~evxPatientSettings() { evxrpc::SetEvxRpcSettings(saved); }
  evxPatientSettings(const evxPatientSettings&) = delete;
  evxPatientSettings& operator=(const evxPatientSettings&) = delete;
};

// Calls of an engine's HTTP front end, each from a loopback address of its
// own on a thread of its own, read with a limit of 20 minutes; what each
// call was ("view", "balance") in the order the answers came (" (no
// answer)" added when none came). At its end the front end closes, which
// answers the calls left "rpc shutdown", and the callers are joined.
class evxHttpCallers {
 public:
  explicit evxHttpCallers(evxrpc::EvxRpcInfo* rpc) : rpc_(rpc), port_(static_cast<int>(rpc->GetRpcPort())) {}
  ~evxHttpCallers() {
    rpc_->Close();
    for (auto& t : threads_) t.join();
  }
  evxHttpCallers(const evxHttpCallers&) = delete;
  evxHttpCallers& operator=(const evxHttpCallers&) = delete;

  // Starts a call; `first` runs on its thread before the call is sent.
  void Start(const char* from, const std::string& method, const std::string& params, const std::string& what,
             std::function<void()> first = {}) {
    StartBody(from, R"({"jsonrpc":"2.0","id":1,"method":")" + method + R"(","params":)" + params + "}", what,
              std::move(first));
  }
  // Starts a request of the body (a call or a batch).
  void StartBody(const char* from, const std::string& body, const std::string& what, std::function<void()> first = {}) {
    threads_.emplace_back([this, from, body, what, first] {
      if (first) first();
      const auto r = network::jsonrpc::testing::HttpRequest(port_, "POST", "/", body, "Content-Type: application/json\r\n",
                                                            "127.0.0.1", from, -1, 1200);
      std::lock_guard lk(mu_);
      answered_.push_back(what + (r.ok ? "" : " (no answer)"));
      bodies_[what] = r.body;
      answeredAt_[what] = std::chrono::steady_clock::now();
    });
  }
  size_t Answers() {
    std::lock_guard lk(mu_);
    return answered_.size();
  }
  std::vector<std::string> Answered() {
    std::lock_guard lk(mu_);
    return answered_;
  }
  // The answer of the last call of `what` answered.
  std::string Body(const std::string& what) {
    std::lock_guard lk(mu_);
    return bodies_[what];
  }
  // When the last call of `what` was answered.
  std::chrono::steady_clock::time_point AnsweredAt(const std::string& what) {
    std::lock_guard lk(mu_);
    return answeredAt_[what];
  }
  // Waits until `n` calls wait for the loop (bounded: 20 s).
  bool WaitQueued(int64_t n) {
    for (int i = 0; i < 2000 && rpc_->GetMainEventCount() < n; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return rpc_->GetMainEventCount() == n;
  }
  // The loop, one pass at a time until `what` is answered (bounded: 10
  // minutes): `serve` runs a pass, whose answers all come in (bounded: 60
  // s), then the loop's own work (10 ms) and `between`. The passes' records.
  std::vector<network::jsonrpc::PassBudget::Record> ServeUntil(const std::string& what, const std::function<void()>& serve,
                                                               const std::function<void()>& between = {}) {
    std::vector<network::jsonrpc::PassBudget::Record> passes;
    size_t started = Answers();
    auto done = [&] {
      const std::vector<std::string> a = Answered();
      return std::find(a.begin(), a.end(), what) != a.end();
    };
    const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(10);
    while (!done() && std::chrono::steady_clock::now() < until) {
      serve();
      passes.push_back(rpc_->LastPass());
      started += passes.back().calls;
      for (int w = 0; w < 6000 && Answers() < started; ++w) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      EXPECT_EQ(Answers(), started) << "a pass's answers did not come";
      if (Answers() != started) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      if (between) between();
    }
    return passes;
  }

 private:
  evxrpc::EvxRpcInfo* rpc_;
  int port_;
  std::mutex mu_;
  std::vector<std::string> answered_;
  std::map<std::string, std::string> bodies_;
  std::map<std::string, std::chrono::steady_clock::time_point> answeredAt_;
  std::vector<std::thread> threads_;
};

// The pass budget's rules over the passes a test ran: no pass starts a call
// once its budget has passed, and after a pass that ran past its budget the
// loop gets that time for its own work before a pass runs calls again; and
// a view that loops until the views' time limit runs past the budget, so one pass found
// time owed.
void evxExpectPassRules(const std::vector<network::jsonrpc::PassBudget::Record>& passes,
                        std::chrono::milliseconds budget) {
  std::optional<network::jsonrpc::PassBudget::Record> lastRan;
  bool owedSeen = false;
  for (const auto& p : passes) {
    if (p.calls > 1) {
      EXPECT_LT(p.lastStart, budget) << "a call started after the pass's budget";
    }
    if (!p.ran) {
      owedSeen = true;
      continue;
    }
    if (lastRan) {
      const auto used = lastRan->end - lastRan->begin;
      const auto owed = used > budget ? used - budget : std::chrono::steady_clock::duration{};
      EXPECT_GE(p.begin, lastRan->end + owed) << "a pass ran calls before the loop had its time back";
    }
    lastRan = p;
  }
  EXPECT_TRUE(owedSeen) << "a view that loops until the time limit runs past the pass budget";
}

// The views answered before the first answer of `what`.
long evxViewsBefore(const std::vector<std::string>& answered, const std::string& what) {
  return std::count(answered.begin(), std::find(answered.begin(), answered.end(), what), "view");
}

// Views of a contract that loops until the views' time limit, each running long on the
// engine's loop, from two connections of one client; a balance read of
// another client arrives behind them. One pass at a time (the loop waits
// for each pass's answers to arrive before the next): the other client's
// call is served after at most one of the first client's views, no pass
// starts a call once its budget has passed, and after a pass that ran past
// its budget the loop gets that time for its own work before a pass runs
// calls again. The callers' time limits are far off, so that a slow build
// (a sanitizer's) answers the same.
// A full disk under an engine's folder (a small tmpfs): the sends whose
// keeping the contract store refuses are refused, the others answered as
// taken, and a block the disk refuses waits with its transactions. Once
// space is back the store reopens at its next write: the waiting
// transactions run and sends are taken again, with no restart. Restarted
// then, or restarted as the disk is freed (closed on the full disk, as a
// kill while full leaves it), the transaction count the front end answers
// is never below a nonce the engine took, and every transaction answered as
// taken runs exactly once, with its receipt. Before, the count came from the
// front end's record alone, whose writes a full disk refused (it answered
// the last nonce that record took), and the store refused every write until
// the node was restarted.
TEST_F(EvxMode, AFullDiskNeitherLowersTheCountNorKeepsTheEngineStoppedOnceSpaceIsBack) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a tmpfs needs root";
  const vmledger::testing::StorageOn storage;
  struct diskCase {
    const char* name;
    int64_t spare;          // bytes the disk keeps free after the filler
    bool blockRefused;      // the pass's block refused (else its head record)
    bool runBeforeRestart;  // space back, blocks run, then a restart
  };
  const diskCase cases[] = {
      {"a block refused; space back, then restarted", 8 << 10, true, true},
      {"a head record refused; space back, then restarted", 32 << 10, false, true},
      {"a block refused; restarted as the disk is freed, closed while full", 8 << 10, true, false},
      {"a head record refused; restarted as the disk is freed, closed while full", 32 << 10, false, false},
  };
  int made = 0;
  for (const diskCase& dc : cases) {
    SCOPED_TRACE(dc.name);
    const std::string at = "small" + std::to_string(++made);
    util::storage::testing::SmallTmpfs fs(dir.Sub(at), "16m");
    if (!fs.mounted) GTEST_SKIP() << "no tmpfs: " << fs.why;
    ASSERT_NO_FATAL_FAILURE(fresh(at + "/engine"));
    cur->ct->OnTimer(mode().LastCallTime() + 1);
    ASSERT_TRUE(evmc().IsRunning());
    const types::Address ca = deploy(0);
    const EthAddress to = vmtypes::AddrQuarnToEth(ca);
    const std::string filler = fs.path + "/filler";
    util::storage::testing::FillFileSystem(filler, 64 << 20, dc.spare);

    std::vector<evm::common::Hash> taken;
    uint64_t top = 0, nonce = 1;
    std::string refusal;
    for (int pass = 0; pass < 80 && refusal.empty(); ++pass) {
      for (int k = 0; k < 25 && refusal.empty(); ++k, ++nonce) {
        auto h = send(evxTx(nonce, to, evxWord(static_cast<uint8_t>(nonce))));
        if (!h.ok()) {
          refusal = h.error().text();
          break;
        }
        taken.push_back(*h);
        top = nonce;
      }
      (void)mode().ExecuteRecvTxList();
    }
    ASSERT_FALSE(refusal.empty()) << "the disk never filled";
    ASSERT_FALSE(taken.empty()) << refusal;
    if (dc.blockRefused)
      ASSERT_GT(waiting(), 0u) << "no block was refused: " << refusal;
    else
      ASSERT_GT(mode().UnstoredChainHeads(), 0u) << "no head record was refused: " << refusal;
    // Still full: refused, and what was taken still counts.
    (void)mode().ExecuteRecvTxList();
    EXPECT_FALSE(send(evxTx(++nonce, to, evxWord(1))).ok());
    EXPECT_EQ(mode().TakenNonce(sender).value(), std::optional<uint64_t>(top));

    const auto freeSpace = [&] { std::filesystem::remove(filler); };
    if (dc.runBeforeRestart) {
      freeSpace();
      for (int i = 0; i < 3 && waiting() > 0; ++i) (void)mode().ExecuteRecvTxList();
      EXPECT_EQ(waiting(), 0u) << "the waiting transactions did not run once space was back";
      auto more = send(evxTx(++nonce, to, evxWord(2)));
      ASSERT_TRUE(more.ok()) << "a send refused once space was back: " << more.error().text();
      taken.push_back(*more);
      top = nonce;
      ASSERT_TRUE(mode().ExecuteRecvTxList().has_value());
      EXPECT_EQ(mode().UnstoredChainHeads(), 0u);
      ASSERT_NO_FATAL_FAILURE(reopen());
    } else {
      ASSERT_NO_FATAL_FAILURE(reopen(freeSpace));
    }
    ASSERT_NE(cur->ct->GetEVMC(), nullptr);
    types::NetworkTime t = mode().LastCallTime();
    cur->ct->OnTimer(++t);
    ASSERT_TRUE(evmc().IsRunning());
    evxrpc::EvxRpcInfo* rpc = cur->ct->RpcInfo();
    ASSERT_NE(rpc, nullptr);
    const std::string count = evxCallWhile(rpc->GetRpcPort(), "eth_getTransactionCount",
                                           "[" + evxQuoted(sender) + ",\"latest\"]", [&] { cur->ct->OnTimer(++t); });
    EXPECT_NE(count.find("\"result\":\"" + evm::common::hexutil::EncodeUint64(top + 1) + "\""), std::string::npos)
        << "the highest nonce taken: " << top << "; " << count;
    for (int i = 0; i < 3 && waiting() > 0; ++i) (void)mode().ExecuteRecvTxList();
    ASSERT_EQ(waiting(), 0u);
    // Each taken transaction in one block of the chain, with its receipt.
    std::map<evm::common::Hash, std::vector<evm::common::Hash>> blocksOf;
    const vmchain::VmContractChain* chain = evmc().GetContractChain();
    for (uint64_t n = 0; n <= chain->CurrentBlock()->NumberU64(); ++n) {
      const vmchain::BlockPtr b = chain->GetBlockFromHeight(n);
      ASSERT_NE(b, nullptr) << "block " << n;
      for (const auto& tx : b->GetTransactions())
        if (tx) blocksOf[tx->TxHash].push_back(b->GetHash());
    }
    for (const evm::common::Hash& h : taken) {
      ASSERT_EQ(blocksOf[h].size(), 1u) << "transaction " << h.Hex() << " ran that many times";
      EXPECT_NE(receiptOf(blocksOf[h][0], h), nullptr) << "transaction " << h.Hex() << " has no receipt";
    }
    (void)cur->ct->Close();
    cur->ct.reset();
  }
}

std::string evxHex(const types::Bytes& b) {
  static const char* digits = "0123456789abcdef";
  std::string s;
  for (uint8_t c : b) {
    s += digits[c >> 4];
    s += digits[c & 15];
  }
  return s;
}

// The parameters of an eth_call straight to precompile `n` (its 24-byte
// address) with `data`.
std::string evxPrecompileView(uint8_t n, const types::Bytes& data) {
  types::Bytes to(24, 0);
  to[23] = n;
  return "[{\"to\":\"0x" + evxHex(to) + "\",\"data\":\"0x" + evxHex(data) + "\"},\"latest\"]";
}

// blake2F of 2^32 - 1 rounds called straight: a view that would run for
// minutes, stopped by the views' time limit.
std::string evxBlake2fView() {
  types::Bytes blake(213, 0);
  blake[0] = blake[1] = blake[2] = blake[3] = 0xff;
  blake[212] = 1;
  return evxPrecompileView(9, blake);
}

TEST_F(EvxMode, LongViewsShareTheLoopWithinThePassBudgetAndInTurnBetweenClients) {
  const evxPatientSettings patient;
  const std::string view = loopViewEngine("longviews");
  ASSERT_FALSE(view.empty());
  evxrpc::EvxRpcInfo* rpc = cur->ct->RpcInfo();
  const auto budget = rpc->settings().passBudget;
  evxHttpCallers calls(rpc);
  for (int i = 0; i < 2; ++i) {
    calls.Start("127.0.0.2", "eth_call", view, "view");
    ASSERT_TRUE(calls.WaitQueued(i + 1));
  }
  calls.Start("127.0.0.3", "eth_getBalance", "[" + evxQuoted(sender) + ",\"latest\"]", "balance");
  ASSERT_TRUE(calls.WaitQueued(3));

  const auto passes = calls.ServeUntil("balance", [&] { cur->ct->ServeRpcCalls(); });
  const std::string balance = calls.Body("balance");
  EXPECT_NE(balance.find("\"result\":\"0x0\""), std::string::npos) << balance;
  const std::vector<std::string> answered = calls.Answered();
  ASSERT_NE(std::find(answered.begin(), answered.end(), "balance"), answered.end());
  EXPECT_LE(evxViewsBefore(answered, "balance"), 1) << "the other client waited behind the first one's views";
  evxExpectPassRules(passes, budget);
}

// The same views, and two balance reads of another client sent once the
// first view runs on the loop, as calls come under load (one always runs):
// the reads wait for that view and for the time the loop is then owed, and
// both are served before the first client's next view, which waited before
// they came: the view used the loop's time, the reads hardly any.
TEST_F(EvxMode, CallsThatComeWhileAnotherClientsLongViewRunsAreServedBeforeThatClientsNextView) {
  const evxPatientSettings patient;
  const std::string view = loopViewEngine("longturns");
  ASSERT_FALSE(view.empty());
  evxrpc::EvxRpcInfo* rpc = cur->ct->RpcInfo();
  evxHttpCallers calls(rpc);
  for (int i = 0; i < 2; ++i) {
    calls.Start("127.0.0.2", "eth_call", view, "view");
    ASSERT_TRUE(calls.WaitQueued(i + 1));
  }
  // Sent once the loop took the first view (bounded: 10 minutes), which the
  // first read that sees it tells the other.
  const std::vector<std::string> reads = {"balance", "balance 2"};
  auto firstTaken = std::make_shared<std::atomic<bool>>(false);
  for (const std::string& read : reads)
    calls.Start("127.0.0.3", "eth_getBalance", "[" + evxQuoted(sender) + ",\"latest\"]", read, [rpc, firstTaken] {
      for (int i = 0; i < 60000 && !*firstTaken; ++i) {
        if (rpc->GetMainEventCount() <= 1) *firstTaken = true;
        else std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    });
  // After the first view's pass the loop goes on once the reads wait too.
  bool readsQueued = false;
  auto waitReads = [&] {
    if (readsQueued) return;
    readsQueued = true;
    EXPECT_TRUE(calls.WaitQueued(3)) << "the reads did not come";
  };
  std::vector<network::jsonrpc::PassBudget::Record> passes;
  for (const std::string& read : reads) {
    const auto more = calls.ServeUntil(read, [&] { cur->ct->ServeRpcCalls(); }, waitReads);
    passes.insert(passes.end(), more.begin(), more.end());
  }
  ASSERT_FALSE(passes.empty());
  EXPECT_EQ(passes.front().calls, 1u) << "the first pass ran the first view alone";
  const std::vector<std::string> answered = calls.Answered();
  for (const std::string& read : reads) {
    SCOPED_TRACE(read);
    const std::string balance = calls.Body(read);
    EXPECT_NE(balance.find("\"result\":\"0x0\""), std::string::npos) << balance;
    ASSERT_NE(std::find(answered.begin(), answered.end(), read), answered.end());
    EXPECT_EQ(evxViewsBefore(answered, read), 1) << "the read waited behind both of the first client's views";
  }
  evxExpectPassRules(passes, rpc->settings().passBudget);
}

// A batch of views that each run until the views' time limit (blake2F of
// 2^32 - 1 rounds) from one client, and two balance reads that another
// client sends at once while the batch's first view runs. The loop runs as
// the node runs it: a pass, then the next when the engine names it. The
// entries of a batch come one after another, each once the one before was
// answered, and each view's time counts to their client all the same: the
// reads, which used next to none, are both served behind that one view,
// and before the batch's last view starts. A pass runs at most one view (a
// view runs past the pass budget), so the passes begun before a read was
// answered bound the views it waited for. The batch is answered as ever:
// each view's "execution timeout", in the batch's order. Before, the
// batch's next entry came with no time counted, so once the first read had
// run, the second waited behind every view of the batch.
TEST_F(EvxMode, ABatchOfLongViewsTakesTurnsWithAnotherClientsCalls) {
  const evxPatientSettings patient;
  const engine::TestViewTimeout limit(150);
  ASSERT_FALSE(loopViewEngine("batchturns").empty());
  evxrpc::EvxRpcInfo* rpc = cur->ct->RpcInfo();
  constexpr int kViews = 6;
  std::string batch, want;
  for (int i = 0; i < kViews; ++i) {
    const std::string id = std::to_string(i);
    batch += (i ? "," : "[") + std::string(R"({"jsonrpc":"2.0","id":)") + id +
             R"(,"method":"eth_call","params":)" + evxBlake2fView() + "}";
    want += (i ? "," : "[") + std::string(R"({"jsonrpc":"2.0","id":)") + id +
            R"(,"error":{"code":-32000,"message":"execution timeout: the view ran longer than its limit of 150 ms )"
            R"x((setting -evxviewtimeout)"}})x";
  }
  batch += "]";
  want += "]";
  evxHttpCallers calls(rpc);
  calls.StartBody("127.0.0.2", batch, "batch");
  ASSERT_TRUE(calls.WaitQueued(1));
  std::vector<network::jsonrpc::PassBudget::Record> passes;
  cur->ct->ServeRpcCalls();
  passes.push_back(rpc->LastPass());
  ASSERT_EQ(passes.back().calls, 1u) << "the batch's first view";
  const std::vector<std::string> reads = {"balance", "balance 2"};
  for (const std::string& read : reads)
    calls.Start("127.0.0.3", "eth_getBalance", "[" + evxQuoted(sender) + ",\"latest\"]", read);
  ASSERT_TRUE(calls.WaitQueued(3)) << "the two reads and the batch's next view";
  // Bounded: 10 minutes.
  const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(10);
  while (calls.Answers() < 3 && std::chrono::steady_clock::now() < until) {
    const auto next = cur->ct->NextRpcPass();
    std::this_thread::sleep_until(next.value_or(std::chrono::steady_clock::now() + std::chrono::milliseconds(10)));
    cur->ct->ServeRpcCalls();
    // A look that found no call waiting began no pass.
    if (rpc->LastPass().begin != passes.back().begin) passes.push_back(rpc->LastPass());
  }
  ASSERT_EQ(calls.Answers(), 3u);
  EXPECT_EQ(calls.Body("batch"), want);
  for (const std::string& read : reads) {
    SCOPED_TRACE(read);
    EXPECT_NE(calls.Body(read).find("\"result\":\"0x0\""), std::string::npos) << calls.Body(read);
    const auto at = calls.AnsweredAt(read);
    const auto begunBefore =
        std::count_if(passes.begin(), passes.end(), [&](const auto& p) { return p.calls > 0 && p.begin < at; });
    EXPECT_LE(begunBefore, 2) << "the read waited behind that many of the batch's views";
    EXPECT_LT(at, calls.AnsweredAt("batch"));
  }
}

// A call left waiting by a pass that ran a long view: the engine names when
// the loop may run it, once it has had back the time the view took beyond
// the pass budget (the loop's next look at its RPC may come up to 200 ms
// after that); a pass at that time serves it, and with no call waiting the
// engine names none. Before any pass a waiting call may run at once.
TEST_F(EvxMode, AnEngineNamesWhenTheCallsAPassLeftWaitingMayRun) {
  const evxPatientSettings patient;
  const std::string view = loopViewEngine("nextpass");
  ASSERT_FALSE(view.empty());
  evxrpc::EvxRpcInfo* rpc = cur->ct->RpcInfo();
  const auto budget = rpc->settings().passBudget;
  EXPECT_EQ(cur->ct->NextRpcPass(), std::nullopt);
  evxHttpCallers calls(rpc);
  calls.Start("127.0.0.2", "eth_call", view, "view");
  ASSERT_TRUE(calls.WaitQueued(1));
  calls.Start("127.0.0.3", "eth_getBalance", "[" + evxQuoted(sender) + ",\"latest\"]", "balance");
  ASSERT_TRUE(calls.WaitQueued(2));
  const auto first = cur->ct->NextRpcPass();
  ASSERT_TRUE(first.has_value());
  EXPECT_LE(*first, std::chrono::steady_clock::now());
  // The first pass runs the view past its budget and leaves the read.
  cur->ct->ServeRpcCalls();
  const network::jsonrpc::PassBudget::Record ran = rpc->LastPass();
  ASSERT_EQ(ran.calls, 1u);
  ASSERT_GT(ran.end - ran.begin, budget);
  const auto at = cur->ct->NextRpcPass();
  ASSERT_TRUE(at.has_value());
  EXPECT_EQ(*at, ran.end + (ran.end - ran.begin - budget));
  std::this_thread::sleep_until(*at);
  (void)calls.ServeUntil("balance", [&] { cur->ct->ServeRpcCalls(); });
  EXPECT_NE(calls.Body("balance").find("\"result\":\"0x0\""), std::string::npos) << calls.Body("balance");
  ASSERT_EQ(calls.Answered(), (std::vector<std::string>{"view", "balance"}));
  EXPECT_EQ(cur->ct->NextRpcPass(), std::nullopt);
}

// Over HTTP, at the default limit of 150 ms: eth_calls that would run for
// seconds to minutes with the view gas (a contract that loops until its gas
// is gone, blake2F of 2^32 - 1 rounds and modexp of 4,096-byte operands
// called straight, a contract hashing 32 MiB again and again with no jump,
// an init code made in memory of straight-line EXPs, 100
// CREATE2 of 64 MiB of init code, modexp of 1 MB operands called straight)
// each stop once the limit has passed, the loop's thread having spent less
// than 100 ms of its CPU time past it (counted from the loop's pass, at or
// before the view's start: on a busy machine the wall time grows with the
// load, the CPU time does not), and are answered with the Ethereum servers'
// kind of answer, -32000 "execution timeout" naming the limit; a balance
// read of another address sent behind the view is answered once the loop's
// passes have spent less than 0.5 s of its CPU time in all.
TEST_F(EvxMode, LongEthCallsAreAnsweredExecutionTimeoutWithinTheLimit) {
  const evxPatientSettings patient;
  constexpr auto kLimit = std::chrono::milliseconds(150);
  const engine::TestViewTimeout limit(kLimit.count());
  const std::string loopView = loopViewEngine("viewlimit");
  ASSERT_FALSE(loopView.empty());
  const types::Address hashing = deploy(1, evxHashingContract());
  ASSERT_NE(hashing, types::Address{});
  types::Bytes twoWords;  // PUSH32 2^256 - 1, twice, and two JUMPDESTs: the EXP's operands
  for (int i = 0; i < 2; ++i) {
    twoWords.push_back(0x7f);
    twoWords.insert(twoWords.end(), 32, 0xff);
  }
  twoWords.insert(twoWords.end(), {0x5b, 0x5b});
  const types::Address exps = deploy(2, evxCreateOfMemory({0x81, 0x81, 0x0a, 0x50}, uint64_t{8} << 20, twoWords));
  const types::Address create2s = deploy(3, evxCreate2s(), 1'000'000);
  ASSERT_NE(exps, types::Address{});
  ASSERT_NE(create2s, types::Address{});
  const auto contractView = [](const types::Address& a) {
    return "[{\"to\":" + evxQuoted(vmtypes::AddrQuarnToEth(a)) + ",\"data\":\"0x\"},\"latest\"]";
  };
  types::Bytes modexp;
  for (int i = 0; i < 3; ++i) {
    types::Bytes len(32, 0);
    len[30] = 0x10;  // 4,096
    modexp.insert(modexp.end(), len.begin(), len.end());
  }
  modexp.resize(modexp.size() + 3 * 4096, 0xff);
  modexp.back() = 0xfd;
  // 1 MB base and modulus (the base below it), the exponent 3.
  types::Bytes modexp1MB;
  for (const uint64_t len : {uint64_t{1} << 20, uint64_t{1}, uint64_t{1} << 20}) {
    types::Bytes w(32, 0);
    for (int i = 0; i < 8; ++i) w[31 - i] = static_cast<uint8_t>(len >> (8 * i));
    modexp1MB.insert(modexp1MB.end(), w.begin(), w.end());
  }
  modexp1MB.push_back(0x7f);
  modexp1MB.insert(modexp1MB.end(), (1 << 20) - 1, 0xff);
  modexp1MB.push_back(3);
  modexp1MB.insert(modexp1MB.end(), (1 << 20) - 1, 0xff);
  modexp1MB.push_back(0xfd);
  const std::pair<const char*, std::string> views[] = {
      {"a loop until the gas is gone", loopView},
      {"blake2F of 2^32 - 1 rounds", evxBlake2fView()},
      {"modexp of 4,096-byte operands", evxPrecompileView(5, modexp)},
      {"24 KECCAK256 of 32 MiB, no jump", contractView(hashing)},
      {"CREATE of 8 MiB of straight-line DUP2 DUP2 EXP POP", contractView(exps)},
      {"100 CREATE2 of 64 MiB of init code", contractView(create2s)},
      {"modexp of 1 MB operands and the exponent 3", evxPrecompileView(5, modexp1MB)},
  };
  const std::string want =
      "\"error\":{\"code\":-32000,\"message\":\"execution timeout: the view ran longer than its limit of 150 ms "
      "(setting -evxviewtimeout)\"}";
  evxHttpCallers calls(cur->ct->RpcInfo());
  int i = 0;
  for (const auto& [name, params] : views) {
    SCOPED_TRACE(name);
    const std::string view = "view " + std::to_string(i), balance = "balance " + std::to_string(i++);
    calls.Start("127.0.0.2", "eth_call", params, view);
    ASSERT_TRUE(calls.WaitQueued(1));
    calls.Start("127.0.0.3", "eth_getBalance", "[" + evxQuoted(sender) + ",\"latest\"]", balance);
    ASSERT_TRUE(calls.WaitQueued(2));
    const auto start = std::chrono::steady_clock::now();
    std::optional<util::swatch::Duration> viewPast;  // of the first pass that ran calls, the view's
    util::swatch::Duration used{};                   // of all the passes
    (void)calls.ServeUntil(balance, [&] {
      util::testsupport::CpuPastDeadline watch(std::chrono::steady_clock::now() + kLimit);
      cur->ct->ServeRpcCalls();
      const util::swatch::Duration past = watch.Stop();
      if (!viewPast && cur->ct->RpcInfo()->LastPass().ran) viewPast = past;
      used += watch.Used();
    });
    EXPECT_NE(calls.Body(view).find(want), std::string::npos) << calls.Body(view);
    EXPECT_NE(calls.Body(balance).find("\"result\":\"0x0\""), std::string::npos) << calls.Body(balance);
    const auto ms = [](auto d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); };
    const std::string took = "answered in " + std::to_string(ms(calls.AnsweredAt(view) - start)) + " and " +
                             std::to_string(ms(calls.AnsweredAt(balance) - start)) + " ms";
    ASSERT_TRUE(viewPast);
    EXPECT_LT(*viewPast, std::chrono::milliseconds(100)) << ms(*viewPast) << " ms of CPU time past the limit; " << took;
    EXPECT_LT(used, std::chrono::milliseconds(500)) << ms(used) << " ms of CPU time; " << took;
  }
}

// The first folder at or above the test program or the working directory
// that holds rel.
std::optional<std::filesystem::path> evxFindUp(const std::filesystem::path& rel) {
  std::error_code ec;
  for (std::filesystem::path start :
       {std::filesystem::read_symlink("/proc/self/exe", ec).parent_path(), std::filesystem::current_path(ec)}) {
    for (int i = 0; i < 16 && !start.empty(); ++i) {
      if (std::filesystem::exists(start / rel, ec)) return start;
      if (start == start.parent_path()) break;
      start = start.parent_path();
    }
  }
  return std::nullopt;
}

std::optional<std::string> evxOnPath(const std::string& prog) {
  const char* path = std::getenv("PATH");
  std::string all = path ? path : "";
  size_t at = 0;
  while (at <= all.size()) {
    size_t end = all.find(':', at);
    if (end == std::string::npos) end = all.size();
    const std::string cand = all.substr(at, end - at) + "/" + prog;
    if (end > at && ::access(cand.c_str(), X_OK) == 0) return cand;
    at = end + 1;
  }
  return std::nullopt;
}

// An ethers client deploys, calls and reads a contract over the engine's
// HTTP front end while the test drives the engine's timer.
TEST_F(EvxMode, EthersClientOverHttp) {
  const std::optional<std::string> node = evxOnPath("node");
  if (!node) GTEST_SKIP() << "node is not installed";
  const auto ui = evxFindUp("orx-velt/ui/node_modules/ethers/package.json");
  const auto src = evxFindUp("qcnode/vmengine/evmengine/modes/evx_ethers_e2e.cjs");
  if (!ui || !src) GTEST_SKIP() << "ethers is not installed (npm ci in orx-velt/ui)";
  evxrpc::EvxRpcInfo* rpc = cur->ct->RpcInfo();
  ASSERT_NE(rpc, nullptr);
  ASSERT_FALSE(rpc->inProcess());
  const int64_t port = rpc->GetRpcPort();
  ASSERT_GE(port, evxrpc::EvxModeRpcPort);
  openState();

  const std::string script = (*src / "qcnode/vmengine/evmengine/modes/evx_ethers_e2e.cjs").string();
  const std::string url = "http://127.0.0.1:" + std::to_string(port);
  const std::string init = evxHex(evxStoreContract());
  const std::string nodePath = "NODE_PATH=" + (*ui / "orx-velt/ui/node_modules").string();
  const std::string out = dir.Sub("node.out");
  std::vector<std::string> args = {*node, script, url, init};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> envs = {nodePath, "PATH=" + std::string(std::getenv("PATH"))};
  std::vector<char*> envp;
  for (auto& a : envs) envp.push_back(a.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, node->c_str(), &fa, nullptr, argv.data(), envp.data()), 0);
  posix_spawn_file_actions_destroy(&fa);

  // The engine's ticks: each more than a second after the last on the
  // engine's clock, so every tick may run a pass. At most 3000 ticks.
  types::NetworkTime t = mode().LastCallTime();
  int status = 0;
  bool done = false;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (int i = 0; i < 3000 && !done && std::chrono::steady_clock::now() < until; ++i) {
    t += 1'100'000'000;
    e.ct->OnTimer(t);
    done = ::waitpid(pid, &status, WNOHANG) == pid;
    if (!done) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (!done) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
  }
  std::ifstream f(out);
  const std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  ASSERT_TRUE(done) << "client did not finish: " << text;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << text;
  EXPECT_NE(text.find("ok"), std::string::npos) << text;
}

// A block run over several passes, as the slices of the node loop's time
// end at its transactions: six transactions of one sender after the store
// contract's deployment (stores and their logs, a creation, a store given
// too little gas, which fails), the engine on a fresh folder each time.
struct EvxSlices : EvxMode {
  // Sends the block's six transactions to the store contract `ca`: their hashes.
  std::vector<evm::common::Hash> sendBlock(const types::Address& ca) {
    const EthAddress to = vmtypes::AddrQuarnToEth(ca);
    const std::vector<EthLegacyTx> txs = {evxTx(1, to, evxWord(1)),         evxTx(2, std::nullopt, evxStoreContract()),
                                          evxTx(3, to, evxWord(2)),         evxTx(4, to, evxWord(9), 500),
                                          evxTx(5, to, evxWord(3)),         evxTx(6, to, evxWord(4))};
    std::vector<evm::common::Hash> hashes;
    for (const EthLegacyTx& tx : txs) {
      auto h = send(tx);
      EXPECT_TRUE(h.ok()) << h.error().text();
      if (h.ok()) hashes.push_back(*h);
    }
    return hashes;
  }
  // What the newest block holds: its header's roots and bloom, and each
  // receipt's outcome, gas, created contract and logs, in block order.
  std::string newestBlock() {
    vmchain::BlockPtr b = evmc().GetContractChain()->CurrentBlock();
    if (!b) return "no block";
    const vmtypes::Header& h = *b->GetHeader();
    std::string out = util::strfmt::Sprintf("#%d root %x txs %x receipts %x bloom %x\n", b->NumberU64(), types::ByteView(h.Root),
                                   types::ByteView(h.TxHash), types::ByteView(h.ReceiptHash), types::ByteView(h.Bloom));
    for (const auto& r : evm::core::types::Receipts(evmc().GetReceipt(b->GetHash()).value())) {
      out += util::strfmt::Sprintf("tx %x #%d status %d gas %d contract %x logs", types::ByteView(r->TxHash), r->TransactionIndex,
                          r->Status, r->GasUsed, types::ByteView(r->ContractAddress));
      for (const auto& l : r->Logs)
        out += util::strfmt::Sprintf(" [%d %d %x %x]", l->Index, l->TxIndex, types::ByteView(l->Address_), types::ByteView(l->Data));
      out += "\n";
    }
    return out;
  }
  // A fresh engine with the store contract deployed and the block sent:
  // the contract.
  types::Address setUp(const std::string& folder) {
    fresh(folder);
    if (HasFatalFailure()) return {};
    openState();
    const types::Address ca = deploy();
    EXPECT_EQ(sendBlock(ca).size(), 6u);
    return ca;
  }
  // The block run at once on a fresh engine.
  std::string atOnce(const std::string& folder) {
    (void)setUp(folder);
    if (HasFatalFailure()) return {};
    EXPECT_TRUE(mode().ExecuteRecvTxList().has_value());
    return newestBlock();
  }
};

// The block run in slices that end after 1, 2, 4 or 5 of its transactions
// (the loop's other passes, the engine's own timer or the node loop's, in
// between) holds what the block run at once holds: the same state root,
// transactions, receipts and logs. Meanwhile the reads (a view, the state
// the front end reads, the newest block) see the last committed block, and
// transactions that arrive wait for the next block.
TEST_F(EvxSlices, ABlockRunInSlicesEqualsTheBlockRunAtOnce) {
  const std::string want = atOnce("once");
  ASSERT_FALSE(HasFatalFailure()) << "the engine was not made";
  ASSERT_NE(want.find("status 0"), std::string::npos) << "the store given too little gas fails: " << want;
  const struct {
    size_t perSlice, passes;
    bool byNodeLoop;  // the slices after the first through the engine's ContinueLeftWork
  } cases[] = {{1, 6, false}, {2, 3, true}, {4, 2, false}, {5, 2, true}, {6, 1, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(util::strfmt::Sprintf("%d a slice", c.perSlice));
    const types::Address ca = setUp(util::strfmt::Sprintf("slices%d", c.perSlice));
    ASSERT_FALSE(HasFatalFailure()) << "the engine was not made";
    mode().SetSliceTxLimit(c.perSlice);
    const uint64_t before = evmc().GetContractChain()->GetLastBlockHash().second;
    size_t passes = 1;
    std::optional<evm::common::Hash> block = mode().ExecuteRecvTxList();
    while (!block && passes < 20) {
      EXPECT_TRUE(mode().BlockHalfRun());
      EXPECT_EQ(mode().HalfRunTxs(), passes * c.perSlice);
      // The reads see the block before: the stored word, a view, the chain.
      EXPECT_EQ(slot0(ca)[31], 0);
      auto [ret, err] = mode().ViewContract(ca, sender.ToAddress(), {}, {});
      ASSERT_FALSE(err) << err.text();
      EXPECT_EQ(*ret, evxWord(0));
      EXPECT_EQ(evmc().GetContractChain()->GetLastBlockHash().second, before);
      ++passes;
      if (c.byNodeLoop) {
        const bool left = cur->ct->ContinueLeftWork();
        EXPECT_EQ(left, mode().BlockHalfRun());
        if (!left) block = evmc().GetContractChain()->CurrentBlock()->GetHash();
      } else {
        block = mode().ExecuteRecvTxList();
      }
    }
    ASSERT_TRUE(block.has_value());
    EXPECT_EQ(passes, c.passes);
    EXPECT_FALSE(mode().BlockHalfRun());
    EXPECT_FALSE(cur->ct->ContinueLeftWork()) << "nothing left";
    EXPECT_EQ(newestBlock(), want);
    EXPECT_EQ(slot0(ca)[31], 4);
    EXPECT_EQ(waiting(), 0u);
  }
}

// A transaction that arrives while a block is half run waits for the next
// block, and reads the nonce of the sender's committed state, as one sent
// before the block would.
TEST_F(EvxSlices, ATransactionSentWhileABlockIsHalfRunWaitsForTheNextBlock) {
  const types::Address ca = setUp("later");
  ASSERT_FALSE(HasFatalFailure()) << "the engine was not made";
  mode().SetSliceTxLimit(2);
  ASSERT_FALSE(mode().ExecuteRecvTxList().has_value());
  ASSERT_TRUE(mode().BlockHalfRun());
  ASSERT_TRUE(send(evxTx(7, vmtypes::AddrQuarnToEth(ca), evxWord(5))).ok());
  EXPECT_EQ(waiting(), 1u);
  std::optional<evm::common::Hash> block;
  for (int i = 0; i < 5 && !block; ++i) block = mode().ExecuteRecvTxList();
  ASSERT_TRUE(block.has_value());
  EXPECT_EQ(evmc().GetReceipt(*block).value().size(), 6u);
  EXPECT_EQ(slot0(ca)[31], 4);
  EXPECT_EQ(waiting(), 1u);
  ASSERT_TRUE(mode().ExecuteRecvTxList().has_value());
  EXPECT_EQ(slot0(ca)[31], 5);
}

// A stop in the middle of a block loses nothing: the engine made again on its
// folder runs the whole block (its transactions were kept as accepted until
// a block holding them is stored) and it holds what the block run at once
// holds. So does a block given up while the engine has no host to run it
// (as while it syncs): its transactions wait again and run once it has.
TEST_F(EvxSlices, ABlockCutByAStopOrGivenUpRunsWholeAfterwards) {
  const std::string want = atOnce("once");
  ASSERT_FALSE(HasFatalFailure()) << "the engine was not made";
  {
    SCOPED_TRACE("a stop");
    (void)setUp("stopped");
    ASSERT_FALSE(HasFatalFailure()) << "the engine was not made";
    mode().SetSliceTxLimit(2);
    ASSERT_FALSE(mode().ExecuteRecvTxList().has_value());
    ASSERT_EQ(mode().HalfRunTxs(), 2u);
    ASSERT_NO_FATAL_FAILURE(reopen());
    cur->ct->OnTimer(mode().LastCallTime() + 1);
    ASSERT_TRUE(evmc().IsRunning());
    EXPECT_EQ(waiting(), 6u);
    ASSERT_TRUE(mode().ExecuteRecvTxList().has_value());
    EXPECT_EQ(newestBlock(), want);
  }
  {
    SCOPED_TRACE("given up");
    const types::Address ca = setUp("given-up");
    ASSERT_FALSE(HasFatalFailure()) << "the engine was not made";
    mode().SetSliceTxLimit(2);
    ASSERT_FALSE(mode().ExecuteRecvTxList().has_value());
    ASSERT_TRUE(mode().BlockHalfRun());
    const std::optional<types::Address> host = cur->node.host;
    cur->node.host.reset();
    EXPECT_FALSE(mode().ExecuteRecvTxList().has_value());
    EXPECT_FALSE(mode().BlockHalfRun());
    EXPECT_EQ(waiting(), 6u);
    EXPECT_EQ(slot0(ca)[31], 0) << "the committed state is the open one again";
    cur->node.host = host;
    mode().SetSliceTxLimit(0);
    ASSERT_TRUE(mode().ExecuteRecvTxList().has_value());
    EXPECT_EQ(newestBlock(), want);
  }
}

// The contracts a block of two creations makes are known by their 20 bytes
// (the front end's calls, the targets of transactions accepted later) only
// once the block is committed: not after the slice that ran the first
// creation, nor once the block is given up.
TEST_F(EvxSlices, NewContractsAreKnownByTheirTwentyBytesOnlyOnceTheirBlockIsCommitted) {
  // A fresh engine with the store contract deployed and the block of two
  // creations sent.
  auto sendCreations = [&](const std::string& folder) {
    ASSERT_NO_FATAL_FAILURE(fresh(folder));
    openState();
    (void)deploy();
    for (uint64_t nonce : {1, 2}) EXPECT_TRUE(send(evxTx(nonce, std::nullopt, evxStoreContract())).ok());
  };
  auto createdBy = [&](const evm::common::Hash& block) {
    std::vector<types::Address> out;
    for (const auto& r : evm::core::types::Receipts(evmc().GetReceipt(block).value()))
      if (r && r->Status == 1) out.push_back(vmtypes::FromEvmAddress(r->ContractAddress));
    return out;
  };
  auto known = [&](const types::Address& a) { return evmc().GetEthToAddress(vmtypes::AddrQuarnToEth(a)); };
  // What the block run at once creates.
  ASSERT_NO_FATAL_FAILURE(sendCreations("once"));
  std::optional<evm::common::Hash> block = runBlock();
  ASSERT_TRUE(block.has_value());
  const std::vector<types::Address> made = createdBy(*block);
  ASSERT_EQ(made.size(), 2u);
  for (const types::Address& a : made) EXPECT_EQ(known(a), std::make_pair(a, true));

  ASSERT_NO_FATAL_FAILURE(sendCreations("sliced"));
  auto knownNow = [&] {
    size_t n = 0;
    for (const types::Address& a : made) n += known(a).second ? 1 : 0;
    return n;
  };
  mode().SetSliceTxLimit(1);
  ASSERT_FALSE(mode().ExecuteRecvTxList().has_value());
  ASSERT_EQ(mode().HalfRunTxs(), 1u);
  EXPECT_EQ(knownNow(), 0u) << "while their block is half run";
  const std::optional<types::Address> host = cur->node.host;
  cur->node.host.reset();
  EXPECT_FALSE(mode().ExecuteRecvTxList().has_value());
  ASSERT_FALSE(mode().BlockHalfRun());
  EXPECT_EQ(knownNow(), 0u) << "once their block is given up";
  cur->node.host = host;
  block = runBlock();
  ASSERT_TRUE(block.has_value());
  EXPECT_EQ(createdBy(*block), made);
  for (const types::Address& a : made) EXPECT_EQ(known(a), std::make_pair(a, true)) << "once their block is committed";
}

// Runtime: LOG0 with no data while more than 1,024 gas is left (some 690
// logs for 300,000 gas), then STOP.
types::Bytes evxLogLoopContract() {
  return evxDeployed({0x5b, 0x60, 0x00, 0x80, 0xa0, 0x61, 0x04, 0x00, 0x5a, 0x11, 0x60, 0x00, 0x57, 0x00});
}

// A view runs on a copy of the state the reads see, the last committed
// block's, which holds that block's logs (a block may hold a million): the
// copy holds none of them, also while the next block is half run, so that
// a view costs what it costs after a block of no logs
// (BM_EvxViewAfterBlock). The blocks' receipts keep every log.
TEST_F(EvxMode, AViewsCopyOfTheStateHoldsNoneOfTheLastBlocksLogs) {
  openState();
  const types::Address store = deploy();
  const EthAddress logger = vmtypes::AddrQuarnToEth(deploy(1, evxLogLoopContract()));
  auto first = runTx(evxTx(2, logger, {}));
  ASSERT_NE(first, nullptr);
  ASSERT_EQ(first->Status, 1u);
  const size_t logs = first->Logs.size();
  ASSERT_GT(logs, 500u);
  auto copiedLogs = [&]() -> size_t {
    std::shared_ptr<engine::EVMContext> copy = engine::MakeEVMContextDummy(&evmc());
    EXPECT_TRUE(copy && copy->GetStateProc());
    return copy && copy->GetStateProc() ? copy->GetStateProc()->StateDB().Logs().size() : logs;
  };
  EXPECT_EQ(evmc().GetStateDB()->Logs().size(), logs) << "the state the reads see holds its block's logs";
  EXPECT_EQ(copiedLogs(), 0u);
  auto [ret, err] = mode().ViewContract(store, sender.ToAddress(), {}, {});
  ASSERT_FALSE(err) << err.text();
  EXPECT_EQ(*ret, evxWord(0));

  // The next block, of two such calls, half run: the reads see the same state.
  mode().SetSliceTxLimit(1);
  ASSERT_TRUE(send(evxTx(3, logger, {})).ok());
  ASSERT_TRUE(send(evxTx(4, logger, {})).ok());
  ASSERT_FALSE(mode().ExecuteRecvTxList().has_value());
  ASSERT_TRUE(mode().BlockHalfRun());
  EXPECT_EQ(evmc().GetStateDB()->Logs().size(), logs);
  EXPECT_EQ(copiedLogs(), 0u);
  const std::optional<evm::common::Hash> block = runBlock();
  ASSERT_TRUE(block.has_value());
  EXPECT_EQ(copiedLogs(), 0u);
  const evm::core::types::Receipts receipts = evmc().GetReceipt(*block).value();
  ASSERT_EQ(receipts.size(), 2u);
  uint64_t index = 0;
  for (const auto& r : receipts) {
    ASSERT_EQ(r->Logs.size(), logs);
    for (const auto& l : r->Logs) EXPECT_EQ(l->Index, index++);
  }
}

TEST(EvxRootFile, ReadsOnlyWellFormedFiles) {
  const std::string h = "0x" + std::string(62, '0') + "1f";
  struct rootCase {
    std::string text;
    bool ok;
  };
  const rootCase cases[] = {
      {R"({"StateHash":")" + h + R"(","BlockHeight":7,"DBPath":"/tmp/db"})", true},
      {R"({"StateHash":")" + h + R"(","BlockHeight":-1,"DBPath":"/tmp/db"})", false},
      {R"({"StateHash":"0x12","BlockHeight":7,"DBPath":"/tmp/db"})", false},
      {R"({"StateHash":")" + h + R"(","BlockHeight":7})", false},
      {R"({"StateHash":")" + h + R"(","BlockHeight":7,"DBPath":""})", false},
      {R"([1,2])", false},
      {"not json", false},
  };
  for (const rootCase& c : cases) {
    auto r = ParseEvxRootFile(c.text);
    EXPECT_EQ(r.has_value(), c.ok) << c.text;
    if (r) {
      EXPECT_EQ(r->BlockHeight, 7u);
      EXPECT_EQ(r->DBPath, "/tmp/db");
      EXPECT_EQ(r->StateHash[31], 0x1f);
    }
  }
}

}  // namespace
}  // namespace qc::vmengine::evmengine::modes
