#include "vmengine/evmengine/engine/evmcontext.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <chrono>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "network/jsonrpc/callscope.h"
#include "types/tx/tx.h"
#include "types/tx/txbody.h"
#include "util/storage/memstorage.h"
#include "util/strfmt/strfmt.h"
#include "vmengine/evmengine/acessdb/records.h"
#include "vmengine/evmengine/evm/common/math/big.h"
#include "vmengine/evmengine/evm/core/rawdb/database.h"
#include "vmengine/evmengine/evm/core/state/statedb.h"
#include "vmengine/evmengine/evm/core/types/receipt.h"
#include "vmengine/evmengine/evm/rlp/encode.h"
#include "vmengine/evmengine/engine/evmengine_test.h"
#include "vmengine/evmengine/exec/evmproc_test.h"
#include "vmengine/evmengine/vmchain/evmstate.h"
#include "vmengine/evmengine/vmtypes/address.h"
#include "vmengine/evmengine/vmtypes/ethtx.h"
#include "vmengine/evmengine/vmtypes/funclog.h"

namespace qc::vmengine::evmengine::engine {
namespace {

namespace lt = ledger::testing;
using evm::common::BigInt;
using evm::common::Hash;

// An engine whose contract database is in memory (or the one given), with
// its own EVM context.
struct ctxEngine {
  ScriptedNodeVm node;
  std::shared_ptr<util::storage::MemStorageSpace> space = std::make_shared<util::storage::MemStorageSpace>();
  std::shared_ptr<evm::ethdb::Database> mem;
  std::unique_ptr<Context> ct;
  int tag = 1;

  explicit ctxEngine(std::shared_ptr<evm::ethdb::Database> db = evm::rawdb::NewMemoryDatabase()) : mem(std::move(db)) {
    node.host = lt::Addr(7);
    MakeVmEngineArgs a;
    a.storeMaker = space->Factory();
    a.dbFolder = "ctx";
    a.tag = &tag;
    a.openContractDB = [db = mem](const std::string&) -> Result<std::shared_ptr<evm::ethdb::Database>> { return db; };
    auto made = MakeVmEngine(a);
    EXPECT_TRUE(made.ok());
    ct = std::move(*made);
    EXPECT_FALSE(ct->Init(&node, TestEngineId(), false, true, nullptr));
  }
  EVMContext& evmc() { return *ct->GetEVMC(); }
  // The block context of the next EVM, with a transfer state in place that
  // logs into `logs`.
  evm::core::vm::BlockContext nextContext(std::vector<vmtypes::VmCallFuncLog>* logs = nullptr) {
    auto ts = std::make_unique<exec::evmTransferState>();
    ts->vmeId = ct->GetId();
    ts->funcLogs = logs;
    evmc().SetTransferState(std::move(ts));
    evm::core::Message msg(std::make_shared<const exec::EvmAddress>(), exec::EvmAddress{}, 0, nullptr, nullptr, nullptr, {},
                           false, {}, nullptr, nullptr);
    return evmc().MakeBlockContext(msg);
  }
};

types::TokenID ctxTok(uint8_t n) {
  types::TokenID t{};
  t[0] = n;
  t[23] = types::AccountClass_Contract;
  return t;
}

uint64_t ctxNumberOf(const evm::core::vm::BlockContext& bc) { return evm::common::math::BigLow64(bc.BlockNumber); }

// What every EVM of an engine sees of its block: the number after the last
// committed block, the fixed gas limit and difficulty, zero block hashes and
// the engine id as coinbase, the same on every runner whatever its host.
// A view's EVM keeps no logs, with a time limit or without one (a setting
// of 0), and gets the limit from the view's start less the time its call's
// arguments took to read (past already when that took longer); a view
// takes that time from the call being served, none outside a call.
TEST(ViewTime, MakesTheEvmAViewsWithItsLimitLessItsReadingAndNoLogs) {
  using std::chrono::milliseconds;
  const auto start = std::chrono::steady_clock::now();
  struct Case {
    int64_t limitMs, readMs;
  };
  for (const Case c : {Case{150, 0}, Case{150, 40}, Case{150, 200}, Case{0, 0}, Case{0, 40}}) {
    SCOPED_TRACE(::testing::Message() << c.limitMs << " ms less " << c.readMs);
    evm::core::vm::EVM vm;
    ASSERT_TRUE(vm.keepLogs);
    ViewTime{milliseconds(c.limitMs), start, milliseconds(c.readMs)}.Limit(vm);
    EXPECT_FALSE(vm.keepLogs);
    EXPECT_EQ(vm.timePollGas != 0, c.limitMs != 0);
    if (c.limitMs != 0) {
      EXPECT_EQ(vm.deadline, start + milliseconds(c.limitMs - c.readMs));
    }
  }
  EXPECT_EQ(ViewTime::Now().read, std::chrono::steady_clock::duration{});
  network::jsonrpc::RequestContext call;
  call.argsRead = milliseconds(40);
  const network::jsonrpc::RequestScope serving(call);
  EXPECT_EQ(ViewTime::Now().read, milliseconds(40));
}

TEST(EVMContextBlock, TheEvmSeesTheNextBlockAndTheEngineAsCoinbase) {
  ctxEngine e;
  EVMContext& c = e.evmc();
  ASSERT_FALSE(c.IsRunning());
  ASSERT_FALSE(c.OpenVmState());
  EXPECT_TRUE(c.IsRunning());
  EXPECT_EQ(c.GetStateProc()->BlockHeight(), 0u);
  EXPECT_EQ(c.GetStateProc()->Root(), Hash{});
  evm::core::vm::BlockContext bc = e.nextContext();
  EXPECT_EQ(ctxNumberOf(bc), 1u);
  EXPECT_EQ(bc.GasLimit, 1'000'000u);
  EXPECT_EQ(bc.Difficulty, BigInt(1));
  EXPECT_EQ(bc.GetHash(0), Hash{});
  EXPECT_EQ(bc.GetHash(12345), Hash{});
  EXPECT_EQ(bc.Coinbase, vmtypes::ToEvmAddress(TestEngineId()));
  EXPECT_NE(bc.Coinbase, vmtypes::ToEvmAddress(*e.node.host));
  EXPECT_EQ(bc.Time, e.ct->RoundBlockTime() / 1'000'000'000);

  // Blocks 0, 1, 2: after the block numbered N the EVM sees N + 2.
  for (uint64_t n = 0; n < 3; ++n) {
    SCOPED_TRACE(n);
    auto [hash, err] = c.CloseVmState();
    ASSERT_FALSE(err) << err.text();
    EXPECT_EQ(c.GetCurrentStateHash(), hash);
    EXPECT_EQ(c.BlockHeight(), n + 1);
    ASSERT_NE(c.GetContractChain()->GetBlockFromHash(hash), nullptr);
    EXPECT_EQ(c.GetContractChain()->GetBlockFromHash(hash)->NumberU64(), n);
    ASSERT_FALSE(c.OpenVmState());
    EXPECT_EQ(c.GetStateProc()->StateHash(), hash);
    EXPECT_EQ(ctxNumberOf(e.nextContext()), n + 2);
  }
  EXPECT_TRUE(c.HasStateData(c.GetCurrentStateHash()));
  EXPECT_FALSE(c.HasStateData(Hash{}));

  // An EVM needs the call's transfer state; no logs is the text "null".
  evm::core::Message msg(std::make_shared<const exec::EvmAddress>(), exec::EvmAddress{}, 0, nullptr, nullptr, nullptr, {}, false,
                         {}, nullptr, nullptr);
  EXPECT_NE(c.OpenEvm(msg), nullptr);
  c.SetTransferState(nullptr);
  EXPECT_EQ(c.OpenEvm(msg), nullptr);
  auto json = c.GetEventLogJson(lt::Addr(1, types::AccountClass_Contract), types::Digest{}, 0, 1);
  ASSERT_TRUE(json.ok());
  EXPECT_EQ(std::string(json->begin(), json->end()), "null");
}

// The block's one state is finalised at its commit, not before: a contract
// destroyed by one transaction keeps its code for the rest of the block.
TEST(EVMContextBlock, CommitFinalisesTheBlockState) {
  ctxEngine e;
  EVMContext& c = e.evmc();
  const exec::EvmAddress a = vmtypes::ToEvmAddress(lt::Addr(60, types::AccountClass_Contract));
  ASSERT_FALSE(c.OpenVmState());
  c.GetStateDB()->SetCode(a, {0x60, 0x00});
  ASSERT_FALSE(c.CloseVmState().second);
  ASSERT_FALSE(c.OpenVmState());
  ASSERT_EQ(c.GetStateDB()->GetCode(a), (std::vector<uint8_t>{0x60, 0x00}));
  EXPECT_TRUE(c.GetStateDB()->Suicide(a));
  EXPECT_EQ(c.GetStateDB()->GetCode(a), (std::vector<uint8_t>{0x60, 0x00}));
  ASSERT_FALSE(c.CloseVmState().second);
  ASSERT_FALSE(c.OpenVmState());
  EXPECT_FALSE(c.GetStateDB()->Exist(a));
  EXPECT_TRUE(c.GetStateDB()->GetCode(a).empty());
}

// A memory store that counts its reads of 32-byte keys (trie nodes and
// the block records named by their hash).
class ctxCountingStore final : public exec::proctest::MemoryStoreWrapper {
 public:
  int hashReads = 0;
  Result<evm::ethdb::Bytes> Get(evm::ethdb::ByteView k) override {
    if (k.size() == 32) ++hashReads;
    return in->Get(k);
  }
};

// A view reads the accounts through a copy of the engine's state, which
// loads them again from the trie: the opened state keeps the trie nodes it
// read in a clean cache, so the next view reads none from the store.
TEST(EVMContextBlock, ViewsOfABlockReadEachTrieNodeFromTheStoreOnce) {
  auto store = std::make_shared<ctxCountingStore>();
  ctxEngine e(evm::rawdb::NewDatabase(store));
  EVMContext& c = e.evmc();
  auto account = [](uint32_t i) {
    exec::EvmAddress a{};
    for (size_t k = 0; k < 4; ++k) a[k] = static_cast<uint8_t>(i >> (8 * k));
    a[10] = 0x5c;
    return a;
  };
  ASSERT_FALSE(c.OpenVmState());
  for (uint32_t i = 0; i < 300; ++i) c.GetStateDB()->AddBalance(account(i), BigInt(1));
  ASSERT_FALSE(c.CloseVmState().second);
  auto view = [&] {
    const int before = store->hashReads;
    auto copy = c.GetStateDB()->CopyWithoutLogs();
    for (uint32_t i = 0; i < 300; ++i) EXPECT_TRUE(copy->Exist(account(i))) << i;
    return store->hashReads - before;
  };
  ASSERT_FALSE(c.OpenVmState());
  EXPECT_GT(view(), 300 / 16);
  EXPECT_EQ(view(), 0);
  EXPECT_EQ(view(), 0);
}

// The PVSS hook is the runners' common one and its value goes to the log.
TEST(EVMContextBlock, TokenPVSSIsTheRunnersCommonHook) {
  ctxEngine e;
  ASSERT_FALSE(e.evmc().OpenVmState());
  std::vector<vmtypes::VmCallFuncLog> logs;
  evm::core::vm::BlockContext bc = e.nextContext(&logs);
  ASSERT_TRUE(bc.TokenPVSS);
  auto common = vmtypes::MakeRunnerTokenPVSS(bc.BlockNumber, bc.Time, TestEngineId());
  evm::core::state::StateDB* world = e.evmc().GetStateDB();
  ASSERT_NE(world, nullptr);
  vmchain::EvmState st(*world);
  const exec::EvmAddress a = vmtypes::ToEvmAddress(lt::Addr(3));
  auto got = bc.TokenPVSS(st, a, BigInt(77));
  auto want = common(st, a, BigInt(77));
  ASSERT_TRUE(got.ok() && want.ok());
  EXPECT_EQ(*got, *want);
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0], vmtypes::EncodeFuncLogWord(vmtypes::VmFuncTokenPVSS, *want));
}

// A state hash the chain does not hold opens on the chain's block 0.
TEST(EVMContextBlock, UnknownLastHashOpensOnBlockZero) {
  ctxEngine e;
  EVMContext& c = e.evmc();
  ASSERT_FALSE(c.OpenVmState());
  auto [h0, err] = c.CloseVmState();
  ASSERT_FALSE(err);
  const Hash root0 = c.GetContractChain()->GetBlockFromHash(h0)->Root();
  Hash other{};
  other[0] = 0x42;
  c.SetLastStateHash(other);
  ASSERT_FALSE(c.OpenVmState());
  EXPECT_EQ(c.GetStateProc()->Root(), root0);
  EXPECT_EQ(c.GetStateProc()->BlockHeight(), 1u);
  c.SetLastStateHash(std::nullopt);
  EXPECT_EQ(c.GetCurrentStateHash(), Hash{});
}

TEST(EVMContextTx, InsertTxFillsTheExecutableTransaction) {
  ctxEngine e;
  EVMContext& c = e.evmc();
  const types::Address contract = lt::Addr(20, types::AccountClass_Contract);
  const types::Address sender = lt::Addr(21);
  const types::TokenValueABs twoTokens{{ctxTok(1), types::CurrencyFromI64(5), types::CurrencyFromI64(50)},
                                       {ctxTok(2), types::CurrencyFromI64(6), types::CurrencyFromI64(60)}};
  auto call = [&](const types::TxPtr& tx, const types::TokenValueABs& tokens = {}) {
    return c.InsertTx(tx, contract, sender, {1, 2}, types::CurrencyFromI64(9), types::CurrencyFromI64(8),
                      types::CurrencyFromI64(7), tokens);
  };
  auto native = std::make_shared<types::TxCallContract>();
  native->Target = contract;
  native->Func = types::BinData(types::Bytes{1, 2});

  // No open state: nothing can be built.
  auto none = call(native);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().text(), "Insert BlockTx Error");

  ASSERT_FALSE(c.OpenVmState());
  auto n = call(native, twoTokens);
  ASSERT_TRUE(n.ok()) << n.error().text();
  const vmtypes::Transaction& t = **n;
  EXPECT_EQ(t.Inner, native);
  EXPECT_EQ(t.TxType, static_cast<uint8_t>(native->Type));
  const types::Digest nativeHash = *types::calculateTxHash(*native, false);
  EXPECT_EQ(t.TxHash.Bytes(), types::Bytes(nativeHash.begin(), nativeHash.end()));
  EXPECT_EQ(t.Contract, contract);
  EXPECT_EQ(t.Sender, sender);
  EXPECT_EQ(t.CallFunc, (std::vector<uint8_t>{1, 2}));
  EXPECT_EQ(*t.Balance, BigInt(9));
  EXPECT_EQ(*t.Amount, BigInt(8));
  EXPECT_EQ(*t.FuelLimit, BigInt(7));
  EXPECT_EQ(t.TokensID, (std::vector<types::TokenID>{ctxTok(1), ctxTok(2)}));
  EXPECT_EQ(t.TokenAmounts, (std::vector<BigInt>{BigInt(5), BigInt(6)}));
  EXPECT_EQ(t.TokenBalances, (std::vector<BigInt>{BigInt(50), BigInt(60)}));

  // Wrapped Ethereum transactions: a creation (no recipient, or 20 zero
  // bytes) runs at the wrapper's target.
  const types::Address target = lt::Addr(30, types::AccountClass_Contract);
  vmtypes::EthAddress someone{};
  someone[19] = 5;
  struct Case {
    const char* name;
    std::optional<vmtypes::EthAddress> to;
    types::Address want;
  } cases[] = {
      {"no recipient", std::nullopt, target},
      {"zero recipient", vmtypes::EthAddress{}, target},
      {"recipient", someone, contract},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    vmtypes::EthLegacyTx inner;
    inner.To = k.to;
    inner.Nonce = 3;
    auto wrapped = vmtypes::NewVmeTransaction(inner, vmtypes::EthAddress{});
    wrapped->SetTarget(target);
    auto w = call(wrapped);
    ASSERT_TRUE(w.ok()) << w.error().text();
    EXPECT_EQ((*w)->TxType, exec::TX_LEGACY_TYPE);
    EXPECT_EQ((*w)->TxHash, wrapped->Hash());
    EXPECT_EQ((*w)->Contract, k.want);
  }
  EXPECT_EQ(c.GetStateProc()->TxList()->size(), 4u);

  // Kind 127 that is no wrapped Ethereum transaction.
  auto fake = std::make_shared<types::TxCallContract>();
  fake->Type = static_cast<types::TxType>(exec::TX_LEGACY_TYPE);
  EXPECT_EQ(call(fake).error().text(), "Insert BlockTx Error");
  EXPECT_EQ(c.GetStateProc()->TxList()->size(), 4u);
}

// A preview works on its own copy of the open state.
TEST(EVMContextPreview, DummyChangesNeverReachTheEngineState) {
  EXPECT_EQ(MakeEVMContextDummy(nullptr), nullptr);
  ctxEngine e;
  EVMContext& c = e.evmc();
  ASSERT_FALSE(c.OpenVmState());
  const exec::EvmAddress a = vmtypes::ToEvmAddress(lt::Addr(40));
  c.GetStateDB()->AddBalance(a, BigInt(10));
  auto dummy = MakeEVMContextDummy(&c);
  ASSERT_NE(dummy, nullptr);
  EXPECT_EQ(dummy->BlockHeight(), c.BlockHeight());
  EXPECT_EQ(dummy->GetCurrentStateHash(), c.GetCurrentStateHash());
  EXPECT_EQ(dummy->LevelDB(), c.LevelDB());
  EXPECT_EQ(dummy->ContractAddrConvMap(), nullptr);
  ASSERT_NE(dummy->GetStateDB(), c.GetStateDB());
  EXPECT_EQ(dummy->GetStateDB()->GetBalance(a), BigInt(10));
  dummy->GetStateDB()->AddBalance(a, BigInt(5));
  EXPECT_EQ(dummy->GetStateDB()->GetBalance(a), BigInt(15));
  EXPECT_EQ(c.GetStateDB()->GetBalance(a), BigInt(10));

  // Without an open state the dummy opens its own.
  ctxEngine fresh;
  auto d2 = MakeEVMContextDummy(&fresh.evmc());
  ASSERT_NE(d2, nullptr);
  EXPECT_TRUE(d2->IsRunning());
  EXPECT_FALSE(fresh.evmc().IsRunning());
}

TEST(EVMContextChain, RestoreRebuildsTheNewestBlocksOldestFirst) {
  ctxEngine e;
  EVMContext& c = e.evmc();
  std::vector<Hash> hashes;
  for (int i = 0; i < 4; ++i) {
    ASSERT_FALSE(c.OpenVmState());
    auto [h, err] = c.CloseVmState();
    ASSERT_FALSE(err);
    hashes.push_back(h);
  }
  auto n = c.RestoreContractChain(hashes.back(), 2);
  ASSERT_TRUE(n.ok()) << n.error().text();
  EXPECT_EQ(*n, 2u);
  const auto& arr = c.GetContractChain()->GetChainArray();
  ASSERT_EQ(arr.size(), 2u);
  EXPECT_EQ(arr[0]->GetHash(), hashes[2]);
  EXPECT_EQ(arr[1]->GetHash(), hashes[3]);
  auto all = c.RestoreContractChain(hashes.back(), 100);
  ASSERT_TRUE(all.ok());
  EXPECT_EQ(*all, 4u);
  EXPECT_EQ(*c.RestoreContractChain(hashes.back(), 0), 0u);
  Hash missing{};
  missing[5] = 1;
  EXPECT_FALSE(c.RestoreContractChain(missing, 3).ok());
  EXPECT_EQ(c.GetContractChain()->GetChainArray().size(), 0u);  // the last good rebuild stays

  // A header that does not read is named by its block and its record.
  auto hex = [](const Hash& h) { return util::strfmt::Sprintf("%x", std::span<const uint8_t>(h)); };
  auto failure = [&](const Hash& from) {
    auto r = c.RestoreContractChain(from, 100);
    return r.ok() ? std::string("restored") : r.error().text();
  };
  EXPECT_EQ(failure(missing).rfind("the newest block: its header, record " + hex(missing) + ": ", 0), 0u);
  const std::vector<uint8_t> header1 = c.LevelDB()->Get(hashes[1]).value();
  ASSERT_FALSE(c.LevelDB()->Delete(hashes[1]));
  EXPECT_EQ(failure(hashes[3]).rfind("block 1: its header, record " + hex(hashes[1]) + ": ", 0), 0u);
  ASSERT_FALSE(c.LevelDB()->Put(hashes[1], header1));
  // Block 0's header naming a parent (no chain has one).
  vmtypes::Header first = exec::GetBlockHeader(*c.LevelDB(), hashes[0]).value();
  first.ParentHash = missing;
  ASSERT_FALSE(c.LevelDB()->Put(hashes[0], evm::rlp::EncodeToBytes(first).value()));
  EXPECT_EQ(failure(hashes[3]).rfind("the parent of block 0: its header, record " + hex(missing) + ": ", 0), 0u);
}

std::vector<uint8_t> ctxGunzipAll(const std::vector<uint8_t>& gz) {
  z_stream zs{};
  EXPECT_EQ(inflateInit2(&zs, 15 + 16), Z_OK);
  std::vector<uint8_t> out(1 << 20);
  zs.next_in = const_cast<Bytef*>(gz.data());
  zs.avail_in = static_cast<uInt>(gz.size());
  zs.next_out = out.data();
  zs.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(inflate(&zs, Z_FINISH), Z_STREAM_END);
  out.resize(zs.total_out);
  inflateEnd(&zs);
  return out;
}

size_t ctxCountKeys(evm::ethdb::KeyValueStore& db) {
  auto it = db.NewIterator({}, {});
  size_t n = 0;
  while (it->Next() && n < 1000) ++n;
  it->Release();
  return n;
}

TEST(EVMContextDump, ExportAndImportTheContractDatabase) {
  ctxEngine e;
  EVMContext& c = e.evmc();
  // Empty: the gzip of 00 00, which imports as an empty batch.
  auto empty = evm::rawdb::NewMemoryDatabase();
  auto z = c.ExportDB(*empty);
  ASSERT_TRUE(z.ok());
  ASSERT_GE(z->size(), 2u);
  EXPECT_EQ((*z)[0], 0x1f);
  EXPECT_EQ((*z)[1], 0x8b);
  EXPECT_EQ(ctxGunzipAll(*z), (std::vector<uint8_t>{0, 0}));
  auto target = evm::rawdb::NewMemoryDatabase();
  EXPECT_FALSE(c.ImportDB(*target, *z));
  EXPECT_EQ(ctxCountKeys(*target), 0u);

  // Records in key order, with the largest lengths the dump holds.
  auto src = evm::rawdb::NewMemoryDatabase();
  const std::vector<uint8_t> big(0xFFFF, 0xab);
  ASSERT_FALSE(src->Put(std::vector<uint8_t>{2}, std::vector<uint8_t>{7, 8}));
  ASSERT_FALSE(src->Put(std::vector<uint8_t>{1}, big));
  ASSERT_FALSE(src->Put(std::vector<uint8_t>{3}, std::vector<uint8_t>{}));
  auto dump = c.ExportDB(*src);
  ASSERT_TRUE(dump.ok()) << dump.error().text();
  const std::vector<uint8_t> raw = ctxGunzipAll(*dump);
  ASSERT_EQ(raw.size(), 3u + 0xFFFF + 2 + 3 + 2 + 2 + 3 + 2 + 2);
  EXPECT_EQ(std::vector<uint8_t>(raw.begin(), raw.begin() + 5), (std::vector<uint8_t>{1, 0, 1, 0xff, 0xff}));
  auto copy = evm::rawdb::NewMemoryDatabase();
  ASSERT_FALSE(c.ImportDB(*copy, *dump));
  EXPECT_EQ(*copy->Get(std::vector<uint8_t>{1}), big);
  EXPECT_EQ(*copy->Get(std::vector<uint8_t>{2}), (std::vector<uint8_t>{7, 8}));
  EXPECT_TRUE(*copy->Has(std::vector<uint8_t>{3}));

  // A value of 64 KiB cannot be written with a 16-bit length: refused.
  ASSERT_FALSE(src->Put(std::vector<uint8_t>{4}, std::vector<uint8_t>(0x10000, 1)));
  auto tooBig = c.ExportDB(*src);
  ASSERT_FALSE(tooBig.ok());
  EXPECT_NE(tooBig.error().text().find("too long"), std::string::npos);
}

TEST(EVMContextDump, DamagedStreamsWriteNothing) {
  ctxEngine e;
  EVMContext& c = e.evmc();
  auto src = evm::rawdb::NewMemoryDatabase();
  ASSERT_FALSE(src->Put(std::vector<uint8_t>{1, 2}, std::vector<uint8_t>{3, 4, 5}));
  auto dump = c.ExportDB(*src);
  ASSERT_TRUE(dump.ok());
  std::vector<uint8_t> raw = ctxGunzipAll(*dump);
  auto regzip = [](std::vector<uint8_t> bytes) {
    z_stream zs{};
    deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
    std::vector<uint8_t> out(deflateBound(&zs, static_cast<uLong>(bytes.size())) + 32);
    zs.next_in = bytes.data();
    zs.avail_in = static_cast<uInt>(bytes.size());
    zs.next_out = out.data();
    zs.avail_out = static_cast<uInt>(out.size());
    deflate(&zs, Z_FINISH);
    out.resize(zs.total_out);
    deflateEnd(&zs);
    return out;
  };
  struct Case {
    const char* name;
    std::vector<uint8_t> zbin;
  } cases[] = {
      {"no end marker", regzip(std::vector<uint8_t>(raw.begin(), raw.end() - 2))},
      {"cut inside a value", regzip(std::vector<uint8_t>(raw.begin(), raw.begin() + 6))},
      {"length past the end", regzip({2, 0, 1, 2, 0xff, 0xff, 1})},
      {"cut gzip", std::vector<uint8_t>(dump->begin(), dump->begin() + dump->size() / 2)},
      {"not gzip", {1, 2, 3, 4}},
      {"nothing", {}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    auto into = evm::rawdb::NewMemoryDatabase();
    EXPECT_TRUE(c.ImportDB(*into, k.zbin));
    EXPECT_EQ(ctxCountKeys(*into), 0u);
  }
}

TEST(EVMContextTest, ChargeOncePerAddressAndTakenAtCommit) {
  ctxEngine e;
  EVMContext& c = e.evmc();
  const types::Address a = lt::Addr(50);
  EXPECT_TRUE(c.TestChargeBalance(a, types::CurrencyFromI64(100)));
  EXPECT_FALSE(c.TestChargeBalance(a, types::CurrencyFromI64(999)));
  auto charges = c.TakeBalanceTestCharges();
  ASSERT_EQ(charges.size(), 1u);
  EXPECT_EQ(charges[0].first, vmtypes::ToEvmAddress(a));
  EXPECT_EQ(charges[0].second, BigInt(100));
  EXPECT_TRUE(c.TakeBalanceTestCharges().empty());
  c.SetTestNonce(17);
  EXPECT_EQ(exec::MessageNonce(), 17u);
  c.SetTestNonce(0);
}

// What block execution and the JSON-RPC front see of the engine.
TEST(EVMContextEngine, EngineAsVmeContext) {
  ctxEngine e;
  vmchain::VmeContext& v = e.ct->AsVmeContext();
  EXPECT_EQ(v.GetVmeId(), TestEngineId());
  EXPECT_EQ(v.GetNodeHost(), *e.node.host);
  EXPECT_EQ(v.GetEVMContext(), static_cast<vmchain::EvmContext*>(e.ct->GetEVMC()));
  auto legacy = v.InsertLegacyTx(vmtypes::EthLegacyTx{});
  ASSERT_FALSE(legacy.ok());
  EXPECT_EQ(legacy.error().text(), "not supported context");
  EXPECT_EQ(e.ct->GetEvxContext(), nullptr);
  EXPECT_EQ(e.evmc().GetSysType(), (vmchain::ChainBytes{'E', 'V', 'M'}));

  // A view's code record must decode.
  auto [ret, err] = e.evmc().ViewContract(lt::Addr(1, types::AccountClass_Contract), types::Bytes{1, 2, 3},
                                          lt::Addr(2), {}, {});
  EXPECT_EQ(err.text(), "invalid codeBin");

  // Another EVM side installed by the engine's owner replaces its own.
  e.ct->SetEngineParts(EngineParts{std::make_shared<ScriptedEvm>(), nullptr, nullptr, nullptr});
  EXPECT_EQ(e.ct->GetEVMC(), nullptr);
  EXPECT_EQ(e.ct->AsVmeContext().GetEVMContext(), nullptr);
}

TEST(EVMContextGas, FuelToGas) {
  struct Case {
    int64_t fuel;
    uint64_t gas;
  } cases[] = {{0, 0}, {1, 10'000}, {-3, 30'000}, {1'000'000, 10'000'000'000ull}};
  for (const Case& k : cases) EXPECT_EQ(exec::convGas_Quarn2EVM(types::CurrencyFromI64(k.fuel)), k.gas) << k.fuel;
}

// The receipts kept for a block hold their logs as runs of the block's own
// logs, which its record keeps once: read back, they are the receipts with
// their logs whole (transaction, place, block), and the record holds none
// of the logs' data. Receipts whose logs are no run are kept whole, and a
// record of the whole form (every record written before) reads as it did.
TEST(EvmContextStoredReceipts, LogsAreKeptOnceAsRunsOfTheBlocksLogsAndReadBackWhole) {
  std::shared_ptr<evm::ethdb::Database> db = evm::rawdb::NewMemoryDatabase();
  // A block (number 7) of three transactions: 400 logs, none, 3 logs.
  std::vector<exec::EvmLogPtr> blockLogs;
  evm::core::types::Receipts receipts;
  const evm::common::Hash blockHash = evm::common::HexToHash("0x" + std::string(64, 'b'));
  for (uint64_t tx = 0, index = 0; tx < 3; ++tx) {
    auto r = std::make_shared<evm::core::types::Receipt>();
    r->TxHash.fill(static_cast<uint8_t>(0x10 + tx));
    r->TransactionIndex = tx;
    r->Status = 1;
    r->GasUsed = 1000 + tx;
    for (uint64_t k = 0; k < (tx == 0 ? 400 : tx == 1 ? 0 : 3); ++k, ++index) {
      auto l = std::make_shared<evm::core::types::Log>();
      l->Address_.fill(static_cast<uint8_t>(tx + 1));
      l->Topics.resize(k % 3);
      l->Data.assign(64, static_cast<uint8_t>(k));
      l->TxHash = r->TxHash;
      l->TxIndex = tx;
      l->BlockHash = blockHash;
      l->BlockNumber = 7;
      l->Index = index;
      r->Logs.push_back(l);
      blockLogs.push_back(l);
    }
    r->Bloom = evm::core::types::CreateBloom({r});
    receipts.push_back(r);
  }
  // The block's record: its logs and the header that names them.
  auto packed = exec::packBlockReceipts(blockLogs);
  ASSERT_TRUE(packed.ok() && packed->has_value());
  ASSERT_FALSE(db->Put((*packed)->first.hash, (*packed)->first.data));
  vmtypes::Header header;
  header.ReceiptHash = (*packed)->first.hash;
  header.Number = evm::common::BigInt(7);
  auto headerBytes = evm::rlp::EncodeToBytes(header);
  ASSERT_TRUE(headerBytes.ok());
  ASSERT_FALSE(db->Put(blockHash, *headerBytes));
  auto texts = [](const evm::core::types::Receipts& rs) {
    std::string all;
    for (const auto& r : rs) all += r->MarshalJSON() + "\n";
    return all;
  };
  const std::string want = texts(receipts);
  const std::vector<uint8_t> key = [&] {
    std::vector<uint8_t> k(StoredReceiptsPrefix.begin(), StoredReceiptsPrefix.end());
    k.insert(k.end(), blockHash.begin(), blockHash.end());
    return k;
  }();

  ASSERT_FALSE(EVMContext::PutStoredReceipts(*db, blockHash, receipts));
  auto record = db->Get(key);
  ASSERT_TRUE(record.ok());
  EXPECT_LT(record->size(), 4000u) << "no log's data: 403 logs of 64 bytes would take 50 KB";
  auto back = EVMContext::ReadStoredReceipts(*db, blockHash).value();
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(texts(*back), want);
  // From logs the caller read from the block's record, made whole in place.
  auto bare = exec::unpackBlockReceipts(*db, header.ReceiptHash);
  ASSERT_TRUE(bare.ok());
  ASSERT_EQ(bare->size(), blockLogs.size());
  back = EVMContext::ReadStoredReceipts(*db, blockHash, &*bare).value();
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(texts(*back), want);
  EXPECT_EQ((*bare)[402]->MarshalJSON(), blockLogs[402]->MarshalJSON());

  // Logs that are no run of the block's (one left out): kept whole.
  receipts[0]->Logs.erase(receipts[0]->Logs.begin() + 5);
  ASSERT_FALSE(EVMContext::PutStoredReceipts(*db, blockHash, receipts));
  record = acessdb::GetRecord(*db, key);
  ASSERT_TRUE(record.ok());
  EXPECT_EQ(record->front(), '[');
  EXPECT_GT(record->size(), acessdb::recordPieceBytes) << "kept in pieces";
  back = EVMContext::ReadStoredReceipts(*db, blockHash).value();
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(texts(*back), texts(receipts));
  // Records that do not read back are that failure, naming the record (not
  // none, which a client would take for receipts that are missing).
  const std::string past = R"({"logRuns":[[400,4]],"receipts":[)" + receipts[2]->MarshalJSON() + "]}";
  const std::string named = util::strfmt::Sprintf("the receipts' record %x does not read back: ", types::ByteView(key));
  const std::pair<std::string, std::string> damaged[] = {
      {past, "a log run past the block's 403 logs"},
      {"[1]", "a receipt that is no object"},
      {"{\"receipts\":[]}", "no receipts and log runs of one length"},
      {"not json", "no list of receipts"},
  };
  for (const auto& [text, why] : damaged) {
    ASSERT_FALSE(db->Put(key, std::vector<uint8_t>(text.begin(), text.end())));
    Result<std::optional<evm::core::types::Receipts>> read = EVMContext::ReadStoredReceipts(*db, blockHash);
    ASSERT_FALSE(read.ok()) << text;
    EXPECT_EQ(read.error().text(), named + why);
  }
}

}  // namespace
}  // namespace qc::vmengine::evmengine::engine
