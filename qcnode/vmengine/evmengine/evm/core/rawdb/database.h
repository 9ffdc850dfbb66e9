// Full databases over any key-value store (no ancient store behind them),
// deletion of every key under a prefix, and an iterator that skips keys of
// the wrong length. The wrapper is as thread-safe as the store it wraps and
// closing it closes the store; iterators serve one user at a time.
#pragma once

#include <memory>
#include <string>

#include "vmengine/evmengine/evm/ethdb/database.h"

namespace qc::vmengine::evmengine::evm::rawdb {

using ethdb::ByteView;

// "this operation is not supported": every ancient-store operation.
extern const Error errNotSupported;

// A Database whose ancient-store operations all fail with errNotSupported.
std::shared_ptr<ethdb::Database> NewDatabase(std::shared_ptr<ethdb::KeyValueStore> db);
std::shared_ptr<ethdb::Database> NewMemoryDatabase();
// Opens the LevelDB-backed database (ethdb/leveldb's New) in the wrapper;
// its failure is returned unchanged.
Result<std::shared_ptr<ethdb::Database>> NewLevelDBDatabase(const std::string& file, int cache, int handles,
                                                            const std::string& ns, bool readonly);

// Deletes every key under prefix through batches written each time they pass
// the ideal batch size.
Error ClearPrefix(ethdb::KeyValueStore& db, ByteView prefix);

// Yields only the keys of the wrapped iterator whose length is requiredKeyLength.
class KeyLengthIterator final : public ethdb::Iterator {
 public:
  KeyLengthIterator(std::unique_ptr<ethdb::Iterator> it, int requiredKeyLength)
      : it_(std::move(it)), requiredKeyLength_(requiredKeyLength) {}
  bool Next() override;
  qc::Error Error() override { return it_->Error(); }
  ByteView Key() override { return it_->Key(); }
  ByteView Value() override { return it_->Value(); }
  void Release() override { it_->Release(); }

 private:
  std::unique_ptr<ethdb::Iterator> it_;
  int requiredKeyLength_;
};

std::unique_ptr<ethdb::Iterator> NewKeyLengthIterator(std::unique_ptr<ethdb::Iterator> it, int requiredKeyLength);

}  // namespace qc::vmengine::evmengine::evm::rawdb
