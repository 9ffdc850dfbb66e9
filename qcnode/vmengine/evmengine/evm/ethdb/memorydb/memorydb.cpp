/*
 * Keeps byte-string keys and immutable shared values in a hash map, where a null map pointer means
 * the store is closed. Single-key calls copy the key into a std::string and work under the store's
 * lock. Iterators share the values under a sorted key list, snapshots copy everything, and both
 * then live on without the store. A batch queues writes privately and reaches the map only in
 * Write, through a raw pointer, so the Database must still exist then.
 */
#include "vmengine/evmengine/evm/ethdb/memorydb/memorydb.h"

#include <algorithm>
#include <mutex>
#include <vector>

namespace qc::vmengine::evmengine::evm::ethdb::memorydb {

const Error errMemorydbClosed = Error::Text("database closed");
const Error errMemorydbNotFound = Error::Text("not found");
const Error errSnapshotReleased = Error::Text("snapshot released");

namespace {

std::string keyOf(ByteView k) { return std::string(reinterpret_cast<const char*>(k.data()), k.size()); }
ByteView viewOf(const std::string& s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

class iterator final : public Iterator {
 public:
  iterator(std::vector<std::string> keys, std::vector<ValuePtr> values)
      : keys_(std::move(keys)), values_(std::move(values)) {}
  qc::Error Error() override { return qc::Error(); }
  // index_ starts before the first key, so Next must run before Key or Value. With two keys it
  // goes to 0, 1, then 2: two calls return true, the third false, and index_ stays at 2.
  bool Next() override {
    if (index_ >= static_cast<int64_t>(keys_.size())) return false;
    ++index_;
    return index_ < static_cast<int64_t>(keys_.size());
  }
  // The view points into keys_, so it is valid only until Release or the iterator's destruction.
  ByteView Key() override {
    if (index_ < 0 || index_ >= static_cast<int64_t>(keys_.size())) return {};
    return viewOf(keys_[index_]);
  }
  ByteView Value() override {
    if (index_ < 0 || index_ >= static_cast<int64_t>(keys_.size())) return {};
    return *values_[index_];
  }
  void Release() override {
    index_ = -1;
    keys_.clear();
    values_.clear();
  }

 private:
  int64_t index_ = -1;
  std::vector<std::string> keys_;
  std::vector<ValuePtr> values_;
};

// Has its own lock because holders share it by shared_ptr, and one may release it while another
// reads. A null db_ marks the released state.
class snapshot final : public Snapshot {
 public:
  explicit snapshot(std::unique_ptr<std::unordered_map<std::string, Bytes>> db) : db_(std::move(db)) {}
  Result<bool> Has(ByteView key) override {
    std::shared_lock l(lock_);
    if (!db_) return errSnapshotReleased;
    return db_->count(keyOf(key)) > 0;
  }
  Result<Bytes> Get(ByteView key) override {
    std::shared_lock l(lock_);
    if (!db_) return errSnapshotReleased;
    auto it = db_->find(keyOf(key));
    if (it == db_->end()) return errMemorydbNotFound;
    return it->second;
  }
  void Release() override {
    std::unique_lock l(lock_);
    db_.reset();
  }

 private:
  std::shared_mutex lock_;
  std::unique_ptr<std::unordered_map<std::string, Bytes>> db_;
};

}  // namespace

class batch final : public Batch {
  // One queued write; a member type, since batch (a friend of Database) has linkage.
  struct keyvalue {
    std::string key;
    ValuePtr value;
    bool del = false;
  };

 public:
  explicit batch(Database* db) : db_(db) {}
  Error Put(ByteView key, ByteView value) override {
    // The bytes are copied here, so the caller's buffers may change before Write. The value is
    // null for deletions, so del must be checked before it is dereferenced.
    writes_.push_back({keyOf(key), std::make_shared<const Bytes>(value.begin(), value.end()), false});
    size_ += static_cast<int>(key.size() + value.size());
    return Error();
  }
  Error Delete(ByteView key) override {
    writes_.push_back({keyOf(key), nullptr, true});
    size_ += static_cast<int>(key.size());
    return Error();
  }
  int ValueSize() override { return size_; }
  Error Write() override {
    std::unique_lock l(db_->lock_);
    // A closed database takes no writes; the batch reports it like the
    // single-key writes do.
    if (!db_->db_) return errMemorydbClosed;
    // Applied in queue order under one exclusive lock, so the last write to a key wins and no
    // reader runs between two of them. The queue is kept, so the batch can be written again until
    // Reset.
    for (const auto& kv : writes_) {
      if (kv.del) {
        db_->db_->erase(kv.key);
      } else {
        (*db_->db_)[kv.key] = kv.value;
      }
    }
    return Error();
  }
  void Reset() override {
    writes_.clear();
    size_ = 0;
  }
  // Takes no database lock itself, so w may be the very Database the batch belongs to. Writes made
  // before a failure are not undone.
  Error Replay(KeyValueWriter& w) override {
    for (const auto& kv : writes_) {
      Error err = kv.del ? w.Delete(viewOf(kv.key)) : w.Put(viewOf(kv.key), *kv.value);
      if (err) return err;
    }
    return Error();
  }

 private:
  Database* db_;
  std::vector<keyvalue> writes_;
  int size_ = 0;
};

Database::Database() : db_(std::make_unique<std::unordered_map<std::string, ValuePtr>>()) {}

std::shared_ptr<Database> New() { return std::make_shared<Database>(); }

Result<bool> Database::Has(ByteView key) {
  std::shared_lock l(lock_);
  if (!db_) return errMemorydbClosed;
  return db_->count(keyOf(key)) > 0;
}

Result<Bytes> Database::Get(ByteView key) {
  std::shared_lock l(lock_);
  if (!db_) return errMemorydbClosed;
  auto it = db_->find(keyOf(key));
  if (it == db_->end()) return errMemorydbNotFound;
  return *it->second;
}

Error Database::Put(ByteView key, ByteView value) {
  std::unique_lock l(lock_);
  if (!db_) return errMemorydbClosed;
  (*db_)[keyOf(key)] = std::make_shared<const Bytes>(value.begin(), value.end());
  return Error();
}

Error Database::Delete(ByteView key) {
  std::unique_lock l(lock_);
  if (!db_) return errMemorydbClosed;
  db_->erase(keyOf(key));
  return Error();
}

std::unique_ptr<Batch> Database::NewBatch() { return std::make_unique<batch>(this); }
std::unique_ptr<Batch> Database::NewBatchWithSize(int) { return std::make_unique<batch>(this); }

std::unique_ptr<Iterator> Database::NewIterator(ByteView prefix, ByteView start) {
  std::shared_lock l(lock_);
  std::string pr = keyOf(prefix);
  // start is relative to prefix: prefix ab with start c gives the lower bound abc, so abb is
  // skipped and abd is kept.
  std::string lower = pr + keyOf(start);
  std::vector<std::string> keys;
  if (db_) {
    for (const auto& [k, v] : *db_) {
      // std::string compares as unsigned bytes (char_traits<char>::compare).
      if (k.compare(0, pr.size(), pr) == 0 && k.size() >= pr.size() && k >= lower) keys.push_back(k);
    }
  }
  // The hash map has no order, so the keys are sorted here. Values are fetched afterwards so that
  // both vectors share an index, and the lock is still held, so at() finds each key.
  std::sort(keys.begin(), keys.end());
  std::vector<ValuePtr> values;
  values.reserve(keys.size());
  for (const auto& k : keys) values.push_back(db_->at(k));
  return std::make_unique<iterator>(std::move(keys), std::move(values));
}

// Copies every value, so time and memory grow with the stored data. A closed database yields an
// empty snapshot, not an error.
Result<std::shared_ptr<Snapshot>> Database::NewSnapshot() {
  std::shared_lock l(lock_);
  auto copy = std::make_unique<std::unordered_map<std::string, Bytes>>();
  if (db_) {
    for (const auto& [k, v] : *db_) copy->emplace(k, *v);
  }
  return std::shared_ptr<Snapshot>(std::make_shared<snapshot>(std::move(copy)));
}

Result<std::string> Database::Stat(const std::string&) { return Error::Text("unknown property"); }

Error Database::Compact(ByteView, ByteView) { return Error(); }

// Iterators and snapshots made earlier keep working, as they hold their own references or copies.
// A second Close also succeeds.
Error Database::Close() {
  std::unique_lock l(lock_);
  db_.reset();
  return Error();
}

int Database::Len() {
  std::shared_lock l(lock_);
  return db_ ? static_cast<int>(db_->size()) : 0;
}

}  // namespace qc::vmengine::evmengine::evm::ethdb::memorydb
