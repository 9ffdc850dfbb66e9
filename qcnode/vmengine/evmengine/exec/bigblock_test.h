// Test support of the contract store's layout after a block of many logs:
// a disk that counts the bytes LevelDB reads from its tables, and a
// contract store in a folder holding the state of many accounts and one
// block of many logs, committed as the engine commits a block, compacted
// and closed, to be opened again as after a restart.
#pragma once

#include <leveldb/env.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "vmengine/evmengine/acessdb/records.h"
#include "vmengine/evmengine/evm/core/rawdb/database.h"
#include "vmengine/evmengine/evm/core/state/statedb.h"
#include "vmengine/evmengine/evm/ethdb/leveldb/leveldb.h"
#include "vmengine/evmengine/exec/evmproc_test.h"

namespace qc::vmengine::evmengine::exec::proctest {

// LevelDB's own file system, counting the bytes read from its files at
// random places: its tables' blocks, indexes and filters.
class TableReadCounter final : public ::leveldb::EnvWrapper {
 public:
  TableReadCounter() : EnvWrapper(::leveldb::Env::Default()) {}
  ::leveldb::Status NewRandomAccessFile(const std::string& name, ::leveldb::RandomAccessFile** result) override {
    ::leveldb::RandomAccessFile* inner = nullptr;
    ::leveldb::Status s = target()->NewRandomAccessFile(name, &inner);
    if (s.ok()) *result = new file(*this, inner);
    return s;
  }
  uint64_t Read() const { return read_; }

 private:
  class file final : public ::leveldb::RandomAccessFile {
   public:
    file(TableReadCounter& disk, ::leveldb::RandomAccessFile* inner) : disk_(disk), inner_(inner) {}
    ::leveldb::Status Read(uint64_t offset, size_t n, ::leveldb::Slice* result, char* scratch) const override {
      disk_.read_ += n;
      return inner_->Read(offset, n, result, scratch);
    }

   private:
    TableReadCounter& disk_;
    std::unique_ptr<::leveldb::RandomAccessFile> inner_;
  };
  std::atomic<uint64_t> read_{0};
};

// The contract store of an "EVX" engine (its block cache of 50 MiB) in
// folder, through disk.
inline Result<std::shared_ptr<evm::ethdb::leveldb::Database>> OpenEngineStore(const std::string& folder,
                                                                             TableReadCounter& disk) {
  return evm::ethdb::leveldb::NewCustom(folder, "", [&](evm::ethdb::leveldb::StoreOptions& o) {
    o.BlockCacheCapacity = 50 << 20;
    o.WriteBuffer = 25 << 20;
    o.OpenFilesCacheCapacity = 100;
    o.Env = &disk;
  });
}

// The account of a big block's state numbered i.
inline EvmAddress BigBlockAccount(uint32_t i) {
  EvmAddress a{};
  for (size_t k = 0; k < a.size(); ++k) a[k] = static_cast<uint8_t>((i >> (8 * (k % 4))) + 31 * k);
  return a;
}

struct BigBlockShape {
  uint32_t accounts = 4000;
  uint32_t logs = 64'000;
  // Bytes of each log's data: 0 as a loop of LOG0 over empty memory makes
  // them (a record that packs well), else bytes that do not pack.
  uint32_t dataBytes = 48;
  // The contracts that emit them, in turn.
  uint32_t logAddresses = 97;
  // The block's logs put back whole under their hash after the commit, as
  // a store written before they were kept in pieces holds them.
  bool wholeLogs = false;
};

struct BigBlock {
  EvmHash root{}, receiptHash{};
  size_t logs = 0, recordBytes = 0;
};

// Block 0 of shape.accounts accounts and shape.logs logs, committed into a
// new store in folder, which is then compacted and closed.
inline Result<BigBlock> WriteBigBlock(const std::string& folder, const BigBlockShape& shape) {
  TableReadCounter disk;
  auto store = OpenEngineStore(folder, disk);
  if (!store.ok()) return store.error();
  ContractDB cdb(*store);
  BigBlock out;
  {
    QuietStdout quiet;
    RecordingParent parent;
    parent.logOn = false;
    auto p = cdb.Open(&parent, EvmHash{}, EvmHash{}, 0);
    if (!p) return Error::Text("state not opened");
    for (uint32_t i = 0; i < shape.accounts; ++i) p->StateDB().AddBalance(BigBlockAccount(i), BigInt(long{i} + 1));
    p->StateDB().SetTxContext(EHash(1), 0);
    uint32_t x = 12345;
    for (uint32_t i = 0; i < shape.logs; ++i) {
      auto l = std::make_shared<evm::core::types::Log>();
      l->Address_ = BigBlockAccount(i % shape.logAddresses);
      l->Data.resize(shape.dataBytes);
      for (auto& b : l->Data) {
        x = x * 1103515245u + 12345u;
        b = static_cast<uint8_t>(x >> 24);
      }
      p->StateDB().AddLog(std::move(l));
    }
    auto r = p->Commit();
    if (!r.ok()) return r.error();
    out.root = (*r)->Root();
    out.receiptHash = (*r)->ReceiptHash();
    out.logs = shape.logs;
  }
  auto record = out.receiptHash == EvmHash{} ? Result<std::vector<uint8_t>>(std::vector<uint8_t>{})
                                              : acessdb::GetRecord(*cdb.mdb, out.receiptHash);
  if (!record.ok()) return record.error();
  out.recordBytes = record->size();
  if (shape.wholeLogs && !record->empty()) {
    const evm::ethdb::ByteView key(out.receiptHash.data(), out.receiptHash.size());
    auto batch = cdb.mdb->NewBatch();
    const size_t pieces = (record->size() + acessdb::recordPieceBytes - 1) / acessdb::recordPieceBytes;
    Error err = record->size() > acessdb::recordPieceBytes ? batch->Delete(acessdb::recordHeadKey(key)) : Error();
    for (size_t i = 0; !err && record->size() > acessdb::recordPieceBytes && i < pieces; ++i)
      err = batch->Delete(acessdb::recordPieceKey(key, static_cast<uint32_t>(i)));
    if (!err) err = batch->Put(key, *record);
    if (!err) err = batch->Write();
    if (err) return err;
  }
  if (Error err = cdb.mdb->Compact({}, {})) return err;
  if (Error err = cdb.mdb->Close()) return err;
  return out;
}

}  // namespace qc::vmengine::evmengine::exec::proctest
