/*
 * Wraps a plain key-value store as a full database and offers two helpers for walking its keys.
 * The wrapper passes key-value calls straight to the shared store and answers the ancient-store
 * calls with errNotSupported without looking at their arguments. ClearPrefix walks a prefix and
 * deletes through a batch, while KeyLengthIterator filters another iterator, so that code sharing
 * a prefix with other entries sees just the keys of its own length.
 */
#include "vmengine/evmengine/evm/core/rawdb/database.h"

#include "vmengine/evmengine/evm/ethdb/memorydb/memorydb.h"

namespace qc::vmengine::evmengine::evm::rawdb {

const Error errNotSupported = Error::Text("this operation is not supported");

namespace {

using ethdb::Bytes;

// Holds a share of the store, so the store lives at least as long as the wrapper. Batches,
// snapshots and iterators are the store's own objects, handed out unwrapped.
class nofreezedb final : public ethdb::Database {
 public:
  explicit nofreezedb(std::shared_ptr<ethdb::KeyValueStore> db) : db_(std::move(db)) {}

  Result<bool> Has(ByteView key) override { return db_->Has(key); }
  Result<Bytes> Get(ByteView key) override { return db_->Get(key); }
  Error Put(ByteView key, ByteView value) override { return db_->Put(key, value); }
  Error Delete(ByteView key) override { return db_->Delete(key); }
  std::unique_ptr<ethdb::Iterator> NewIterator(ByteView prefix, ByteView start) override {
    return db_->NewIterator(prefix, start);
  }
  Error ReadRefusal() override { return db_->ReadRefusal(); }
  Error Close() override { return db_->Close(); }
  Error Compact(ByteView start, ByteView limit) override { return db_->Compact(start, limit); }
  std::unique_ptr<ethdb::Batch> NewBatch() override { return db_->NewBatch(); }
  std::unique_ptr<ethdb::Batch> NewBatchWithSize(int size) override { return db_->NewBatchWithSize(size); }
  Result<std::shared_ptr<ethdb::Snapshot>> NewSnapshot() override { return db_->NewSnapshot(); }
  Result<std::string> Stat(const std::string& property) override { return db_->Stat(property); }

  Result<bool> HasAncient(const std::string&, uint64_t) override { return errNotSupported; }
  Result<Bytes> Ancient(const std::string&, uint64_t) override { return errNotSupported; }
  Result<std::vector<Bytes>> AncientRange(const std::string&, uint64_t, uint64_t, uint64_t) override {
    return errNotSupported;
  }
  Result<uint64_t> Ancients() override { return errNotSupported; }
  Result<uint64_t> Tail() override { return errNotSupported; }
  Result<uint64_t> AncientSize(const std::string&) override { return errNotSupported; }
  Result<std::string> AncientDatadir() override { return errNotSupported; }
  Result<int64_t> ModifyAncients(const std::function<qc::Error(ethdb::AncientWriteOp&)>&) override {
    return errNotSupported;
  }
  Error TruncateHead(uint64_t) override { return errNotSupported; }
  Error TruncateTail(uint64_t) override { return errNotSupported; }
  Error Sync() override { return errNotSupported; }
  Error MigrateTable(const std::string&, const std::function<Result<Bytes>(ByteView)>&) override {
    return errNotSupported;
  }
  // Unlike its neighbours this does not refuse by itself: fn runs with the wrapper as its reader,
  // and the refusal comes from whatever ancient read fn makes. An fn that makes none returns its
  // own result.
  Error ReadAncients(const std::function<qc::Error(ethdb::AncientReaderOp&)>& fn) override { return fn(*this); }

 private:
  std::shared_ptr<ethdb::KeyValueStore> db_;
};

}  // namespace

std::shared_ptr<ethdb::Database> NewDatabase(std::shared_ptr<ethdb::KeyValueStore> db) {
  return std::make_shared<nofreezedb>(std::move(db));
}

std::shared_ptr<ethdb::Database> NewMemoryDatabase() { return NewDatabase(ethdb::memorydb::New()); }

// The deletion is not atomic. A failure midway returns at once, leaving deleted what earlier
// batches wrote; a repeated call goes on with the keys that remain.
Error ClearPrefix(ethdb::KeyValueStore& db, ByteView prefix) {
  auto it = db.NewIterator(prefix, {});
  // Releases the iterator on every return path, the early error returns included.
  struct releaser {
    ethdb::Iterator* it;
    ~releaser() { it->Release(); }
  } rel{it.get()};
  auto batch = db.NewBatch();
  while (it->Next()) {
    Bytes key(it->Key().begin(), it->Key().end());
    if (Error err = batch->Delete(key)) return err;
    if (batch->ValueSize() > ethdb::IdealBatchSize) {
      if (Error err = batch->Write()) return err;
      // Without the reset the batch would stay above the limit and write its old deletions again
      // with each further key.
      batch->Reset();
    }
  }
  // Next gives false both at the end and on a failure, so the error is asked for before the last,
  // partly filled batch is written.
  if (Error err = it->Error()) return err;
  return batch->Write();
}

// Keys of another length are passed over inside one call, so false means that the wrapped iterator
// has ended or failed, which Error tells apart.
bool KeyLengthIterator::Next() {
  while (it_->Next()) {
    if (static_cast<int>(it_->Key().size()) == requiredKeyLength_) return true;
  }
  return false;
}

std::unique_ptr<ethdb::Iterator> NewKeyLengthIterator(std::unique_ptr<ethdb::Iterator> it, int requiredKeyLength) {
  return std::make_unique<KeyLengthIterator>(std::move(it), requiredKeyLength);
}

}  // namespace qc::vmengine::evmengine::evm::rawdb
