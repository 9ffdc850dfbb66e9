// The in-memory key-value database: the system's scratch store for proofs,
// range proofs and scratch tries. A hash map under one reader-writer lock;
// every operation of Database is safe from any thread. Iterators and
// snapshots see the contents at their creation; batches and iterators serve
// one user at a time. Closing drops all data; later single-key operations
// fail with "database closed".
#pragma once

#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <unordered_map>

#include "vmengine/evmengine/evm/ethdb/database.h"

namespace qc::vmengine::evmengine::evm::ethdb::memorydb {

extern const Error errMemorydbClosed;
extern const Error errMemorydbNotFound;
extern const Error errSnapshotReleased;

// Values are held by shared reference: a replaced value is a new one, so
// iterators keep reading what they saw.
using ValuePtr = std::shared_ptr<const Bytes>;

class Database final : public KeyValueStore {
 public:
  Database();
  Result<bool> Has(ByteView key) override;
  Result<Bytes> Get(ByteView key) override;
  Error Put(ByteView key, ByteView value) override;
  Error Delete(ByteView key) override;
  std::unique_ptr<Batch> NewBatch() override;
  std::unique_ptr<Batch> NewBatchWithSize(int size) override;
  std::unique_ptr<Iterator> NewIterator(ByteView prefix, ByteView start) override;
  Result<std::shared_ptr<Snapshot>> NewSnapshot() override;
  Result<std::string> Stat(const std::string& property) override;
  Error Compact(ByteView start, ByteView limit) override;
  Error Close() override;
  // Number of stored keys, 0 when closed.
  int Len();

 private:
  friend class batch;
  std::shared_mutex lock_;
  std::unique_ptr<std::unordered_map<std::string, ValuePtr>> db_;
};

std::shared_ptr<Database> New();

}  // namespace qc::vmengine::evmengine::evm::ethdb::memorydb
