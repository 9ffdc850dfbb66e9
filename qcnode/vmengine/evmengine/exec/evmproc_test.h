// Test support of the state processor: a recording owner, contract
// databases in memory and over a store of the storage package, and small
// contract transactions.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "types/tx/tx.h"
#include "types/tx/txkinds.h"
#include "util/storage/storage.h"
#include "vmengine/evmengine/evm/core/rawdb/database.h"
#include "vmengine/evmengine/evm/core/state/database.h"
#include "vmengine/evmengine/evm/ethdb/memorydb/memorydb.h"
#include "vmengine/evmengine/exec/evmproc.h"

namespace qc::vmengine::evmengine::exec::proctest {

using evm::common::BigInt;

// Sends standard output (the commit prints its root there) to /dev/null for
// a scope.
struct QuietStdout {
  QuietStdout() {
    std::fflush(stdout);
    saved = ::dup(1);
    devNull = ::open("/dev/null", O_WRONLY);
    if (devNull >= 0) ::dup2(devNull, 1);
  }
  ~QuietStdout() {
    std::fflush(stdout);
    if (saved >= 0) ::dup2(saved, 1);
    if (saved >= 0) ::close(saved);
    if (devNull >= 0) ::close(devNull);
  }
  QuietStdout(const QuietStdout&) = delete;
  QuietStdout& operator=(const QuietStdout&) = delete;
  int saved = -1, devNull = -1;
};

struct RecordingParent final : IStateProcParent {
  std::vector<std::pair<EvmAddress, BigInt>> charges;
  bool logOn = true;
  std::optional<types::Address> host;
  std::vector<std::string> lines;

  std::vector<std::pair<EvmAddress, BigInt>> TakeBalanceTestCharges() override { return std::exchange(charges, {}); }
  bool ContractLogOn() const override { return logOn; }
  void SaveContractLog(const types::Address&, const std::string& text) override { lines.push_back(text); }
  std::optional<types::Address> DebugHost() override { return host; }
  bool Logged(const std::string& part) const {
    for (const auto& l : lines)
      if (l.find(part) != std::string::npos) return true;
    return false;
  }
};

// A key-value store in memory whose operations a test overrides where it
// watches or refuses them.
class MemoryStoreWrapper : public evm::ethdb::KeyValueStore {
 public:
  std::shared_ptr<evm::ethdb::memorydb::Database> in = evm::ethdb::memorydb::New();
  Result<bool> Has(evm::ethdb::ByteView k) override { return in->Has(k); }
  Result<evm::ethdb::Bytes> Get(evm::ethdb::ByteView k) override { return in->Get(k); }
  Error Put(evm::ethdb::ByteView k, evm::ethdb::ByteView v) override { return in->Put(k, v); }
  Error Delete(evm::ethdb::ByteView k) override { return in->Delete(k); }
  std::unique_ptr<evm::ethdb::Iterator> NewIterator(evm::ethdb::ByteView p, evm::ethdb::ByteView s) override {
    return in->NewIterator(p, s);
  }
  Error Close() override { return in->Close(); }
  Error Compact(evm::ethdb::ByteView a, evm::ethdb::ByteView b) override { return in->Compact(a, b); }
  std::unique_ptr<evm::ethdb::Batch> NewBatch() override { return in->NewBatch(); }
  std::unique_ptr<evm::ethdb::Batch> NewBatchWithSize(int n) override { return in->NewBatchWithSize(n); }
  Result<std::shared_ptr<evm::ethdb::Snapshot>> NewSnapshot() override { return in->NewSnapshot(); }
  Result<std::string> Stat(const std::string& p) override { return in->Stat(p); }
};

inline EvmAddress EAddr(uint8_t n) {
  EvmAddress a{};
  for (size_t i = 4; i < a.size(); ++i) a[i] = static_cast<uint8_t>(n + i);
  return a;
}

// A contract database (the engine's "contract_db") and its caching state
// database.
struct ContractDB {
  std::shared_ptr<evm::ethdb::Database> mdb;
  std::shared_ptr<evm::core::state::Database> db;
  explicit ContractDB(std::shared_ptr<evm::ethdb::KeyValueStore> kv)
      : mdb(evm::rawdb::NewDatabase(std::move(kv))), db(evm::core::state::NewDatabase(mdb)) {}
  ContractDB() : ContractDB(evm::ethdb::memorydb::New()) {}

  std::unique_ptr<StateProc> Open(IStateProcParent* parent, const EvmHash& stateHash, const EvmHash& root,
                                  uint64_t height, uint64_t time = 1'700'000'000) {
    types::Address coinbase{};
    coinbase[0] = 0xcb;
    coinbase[23] = 3;
    auto r = StateProc::Open(parent, mdb, db, stateHash, root, height, time, coinbase);
    return r.ok() ? std::move(r).value() : nullptr;
  }
  // Opens the block after `b`.
  std::unique_ptr<StateProc> OpenAfter(IStateProcParent* parent, const vmtypes::Block& b) {
    return Open(parent, b.GetHash(), b.Root(), b.NumberU64() + 1);
  }
  // The balance of an account in the committed state at root; none when
  // the state cannot be read.
  std::optional<BigInt> BalanceAt(const EvmHash& root, const EvmAddress& a) {
    auto st = evm::core::state::StateDB::New(root, db, nullptr);
    if (!st.ok()) return std::nullopt;
    BigInt v = (*st)->GetBalance(a);
    if ((*st)->Error()) return std::nullopt;
    return v;
  }
  // Block 0 with EAddr(1) credited; none when the commit fails.
  std::shared_ptr<vmtypes::Block> Genesis(IStateProcParent* parent, int64_t balance) {
    auto p = Open(parent, EvmHash{}, EvmHash{}, 0);
    if (!p) return nullptr;
    p->StateDB().AddBalance(EAddr(1), BigInt(static_cast<long>(balance)));
    auto r = p->Commit();
    return r.ok() ? *r : nullptr;
  }
};

inline EvmHash EHash(uint8_t n) {
  EvmHash h{};
  for (size_t i = 0; i < h.size(); ++i) h[i] = static_cast<uint8_t>(n * 7 + i);
  return h;
}

// A contract call of a native kind whose transaction hash is EHash(n).
inline vmtypes::TransactionPtr CallTx(uint8_t n) {
  types::TxBase b;
  b.Type = types::TX_TRANSFER_COIN;
  b.Height = n;
  b.Round = 40;
  auto t = std::make_shared<vmtypes::Transaction>();
  t->Inner = types::CreateTxData(b);
  t->TxType = 43;
  t->TxHash = EHash(n);
  t->Contract[0] = n;
  t->Contract[23] = 2;
  t->Sender[0] = 0x55;
  t->CallFunc = {1, 2, n};
  t->Amount = BigInt(0);
  t->FuelLimit = BigInt(100);
  return t;
}

// One log of the transaction that the state database names next.
inline void AddTestLog(evm::core::state::StateDB& s, uint8_t n) {
  auto l = std::make_shared<evm::core::types::Log>();
  l->Address_ = EAddr(n);
  l->Topics = {EHash(static_cast<uint8_t>(n + 100))};
  l->Data = {n, n};
  s.AddLog(std::move(l));
}

}  // namespace qc::vmengine::evmengine::exec::proctest
