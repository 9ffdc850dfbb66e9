/*
 * Keeps key-value tables in ordered maps, so nothing is written to disk. Opening attaches the
 * store to a table, taken from the space by path or made anew, and closing only lets go of that
 * reference. Prefix counts, key listings and scans share one ordered walk, while writes, deletes
 * and batch writes first pass one check of the open and read-only state.
 */
#include "util/storage/memstorage.h"

#include <algorithm>
#include <optional>

namespace qc::util::storage {

// The lock covers the lookup and insertion only, not later use of the returned table. The space
// keeps its own reference, so the contents outlive the stores that close the table.
std::shared_ptr<MemStorageSpace::Table> MemStorageSpace::Get(const std::string& path, bool create) {
  std::lock_guard lock(mtx_);
  auto it = tables_.find(path);
  if (it != tables_.end()) return it->second;
  if (!create) return nullptr;
  auto t = std::make_shared<Table>();
  tables_.emplace(path, t);
  return t;
}

StorageFactory MemStorageSpace::Factory() {
  // The captured pointer keeps the space alive for as long as the factory exists.
  auto self = shared_from_this();
  return [self]() -> std::shared_ptr<IDataStorage> { return std::make_shared<MemDataStorage>(self); };
}

namespace {
bool lessBytes(const Bytes& a, ByteView b) { return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end()); }
}  // namespace

// Visits matching entries in key order until f returns false: prefix {0x61, 0x02} starts at that
// key and stops before {0x61, 0x03}. The callback must not erase the entry it is given, because
// the iterator advances from it afterwards.
template <class F>
void MemDataStorage::walkPrefix(ByteView prefix, F&& f) const {
  if (!data_) return;
  const PrefixRange r = MakePrefixRange(prefix);
  auto it = data_->lower_bound(r.start);
  for (; it != data_->end(); ++it) {
    if (r.hasLimit && !lessBytes(it->first, r.limit)) break;
    if (!f(it->first, it->second)) break;
  }
}

Error MemDataStorage::Open(const std::string& path, int) {
  path_ = path;
  readOnly_ = false;
  data_ = space_ ? space_->Get(path, true) : std::make_shared<MemStorageSpace::Table>();
  return {};
}

Error MemDataStorage::OpenReadOnly(const std::string& path) {
  path_ = path;
  data_ = space_ ? space_->Get(path, false) : nullptr;
  if (!data_) return Error::Text("db does not exist: " + path);
  readOnly_ = true;
  return {};
}

void MemDataStorage::Close() { data_.reset(); }

// Tests for an open table first, so a closed read-only store reports not open rather than
// read-only.
Error MemDataStorage::writable() const {
  if (!data_) return ErrNotOpen();
  if (readOnly_) return ErrReadOnly();
  return {};
}

Result<Bytes> MemDataStorage::Read(ByteView key) {
  if (!data_) return ErrNotOpen();
  auto it = data_->find(Bytes(key.begin(), key.end()));
  if (it == data_->end()) return cerrors::New(cerrors::E_DB_NotFound);
  return it->second;
}

Error MemDataStorage::Write(ByteView key, ByteView value) {
  if (Error err = writable()) return err;
  (*data_)[Bytes(key.begin(), key.end())] = Bytes(value.begin(), value.end());
  return {};
}

Error MemDataStorage::Del(ByteView key) {
  if (Error err = writable()) return err;
  data_->erase(Bytes(key.begin(), key.end()));
  return {};
}

int64_t MemDataStorage::GetKeyCount() { return data_ ? static_cast<int64_t>(data_->size()) : 0; }

int64_t MemDataStorage::GetKeyCountByPrefix(ByteView prefix) {
  int64_t n = 0;
  walkPrefix(prefix, [&n](const Bytes&, const Bytes&) { return ++n, true; });
  return n;
}

Error MemDataStorage::GetKeys(std::vector<Bytes>& keys) { return GetKeysByPrefix(keys, {}); }

Error MemDataStorage::GetKeysByPrefix(std::vector<Bytes>& keys, ByteView prefix) {
  if (!data_) return ErrNotOpen();
  size_t j = 0;
  walkPrefix(prefix, [&](const Bytes& k, const Bytes&) {
    // Running out of slots ends the walk, so a short list gets the first keys and the call still
    // succeeds.
    if (j == keys.size()) return false;
    FillKeySlot(keys[j++], k);
    return true;
  });
  return {};
}

void MemDataStorage::ScanAll(const ScanFn& fn) { ScanPrefix({}, fn); }

void MemDataStorage::ScanPrefix(ByteView prefix, const ScanFn& fn) {
  walkPrefix(prefix, [&fn](const Bytes& k, const Bytes& v) { return !fn(k, v); });
}

// Copies keys and values when they are queued, so callers may reuse their buffers. It refers to
// the store rather than its table, so Write acts on the table open at that moment.
class memBatch final : public IBatch {
 public:
  explicit memBatch(MemDataStorage& db) : db_(db) {}
  Error Delete(ByteView key) override {
    ops_.push_back({Bytes(key.begin(), key.end()), std::nullopt});
    return {};
  }
  Error Put(ByteView key, ByteView value) override {
    ops_.push_back({Bytes(key.begin(), key.end()), Bytes(value.begin(), value.end())});
    size_ += static_cast<int64_t>(value.size());
    return {};
  }
  void Reset() override {
    ops_.clear();
    size_ = 0;
  }
  int64_t ValueSize() const override { return size_; }
  Error Write() override {
    // Checked before the loop, so a refused batch changes nothing.
    if (Error err = db_.writable()) return err;
    for (const auto& op : ops_) {
      if (op.value) {
        (*db_.data_)[op.key] = *op.value;
      } else {
        db_.data_->erase(op.key);
      }
    }
    return {};
  }

 private:
  struct op {
    Bytes key;
    std::optional<Bytes> value;  // none: a deletion
  };
  MemDataStorage& db_;
  std::vector<op> ops_;
  int64_t size_ = 0;
};

std::unique_ptr<IBatch> MemDataStorage::NewBatch() { return std::make_unique<memBatch>(*this); }

}  // namespace qc::util::storage
