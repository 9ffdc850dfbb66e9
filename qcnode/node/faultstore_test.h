// Test support: tables over another store's whose opening, key listing or
// writes fail on request, as a disk that refuses a table, a table whose keys
// cannot be listed (a damaged index) or a full disk would.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "types/core/codec.h"
#include "util/cerrors/error.h"
#include "util/storage/storage.h"

namespace qc::node::storetest {

// What fails, read at each call, so a test may change it between starts.
struct StoreFaults {
  bool open = false;    // every open
  std::string listing;  // the key listings of the tables whose folder ends with this (none when empty)
  std::string writes;   // the writes, deletes and batch writes of the tables whose folder ends with this
  std::string writesUnder;  // the same of every table whose folder lies under this one (a full disk)
};

// Whether `path` ends with `end` (never for an empty end).
inline bool FaultPathEndsWith(const std::string& path, const std::string& end) {
  return !end.empty() && path.size() >= end.size() && path.compare(path.size() - end.size(), end.size(), end) == 0;
}

// Whether the writes of the table in `path` are refused.
inline bool FaultWriteRefused(const std::string& path, const StoreFaults& f) {
  return FaultPathEndsWith(path, f.writes) ||
         (!f.writesUnder.empty() && path.size() > f.writesUnder.size() && path.compare(0, f.writesUnder.size(), f.writesUnder) == 0 &&
          path[f.writesUnder.size()] == '/');
}

// A batch whose write is refused while its table's writes are.
class FaultBatch final : public util::storage::IBatch {
 public:
  FaultBatch(std::unique_ptr<util::storage::IBatch> inner, const StoreFaults* faults, const std::string* path)
      : inner_(std::move(inner)), faults_(faults), path_(path) {}
  Error Delete(types::ByteView key) override { return inner_->Delete(key); }
  Error Put(types::ByteView key, types::ByteView value) override { return inner_->Put(key, value); }
  void Reset() override { inner_->Reset(); }
  int64_t ValueSize() const override { return inner_->ValueSize(); }
  Error Write() override {
    if (FaultWriteRefused(*path_, *faults_)) return Error::Text(*path_ + ": No space left on device");
    return inner_->Write();
  }

 private:
  std::unique_ptr<util::storage::IBatch> inner_;
  const StoreFaults* faults_;
  const std::string* path_;
};

class FaultStore final : public util::storage::IDataStorage {
 public:
  FaultStore(std::shared_ptr<util::storage::IDataStorage> inner, const StoreFaults* faults)
      : inner_(std::move(inner)), faults_(faults) {}
  void Close() override { inner_->Close(); }
  Error Del(types::ByteView key) override {
    if (Error e = writeFails()) return e;
    return inner_->Del(key);
  }
  void Flush() override { inner_->Flush(); }
  int64_t GetKeyCount() override { return inner_->GetKeyCount(); }
  int64_t GetKeyCountByPrefix(types::ByteView prefix) override { return inner_->GetKeyCountByPrefix(prefix); }
  Error GetKeys(std::vector<types::Bytes>& keys) override {
    if (listingFails()) return Error::Text("keys of " + path_ + " cannot be listed");
    return inner_->GetKeys(keys);
  }
  Error GetKeysByPrefix(std::vector<types::Bytes>& keys, types::ByteView prefix) override {
    if (listingFails()) return Error::Text("keys of " + path_ + " cannot be listed");
    return inner_->GetKeysByPrefix(keys, prefix);
  }
  std::unique_ptr<util::storage::IBatch> NewBatch() override {
    return std::make_unique<FaultBatch>(inner_->NewBatch(), faults_, &path_);
  }
  Error Open(const std::string& path, int bufferSize) override {
    path_ = path;
    if (faults_->open) return Error::Text("disk refused " + path);
    return inner_->Open(path, bufferSize);
  }
  Error OpenReadOnly(const std::string& path) override {
    path_ = path;
    if (faults_->open) return Error::Text("disk refused " + path);
    return inner_->OpenReadOnly(path);
  }
  Result<types::Bytes> Read(types::ByteView key) override { return inner_->Read(key); }
  void ScanAll(const util::storage::ScanFn& fn) override { inner_->ScanAll(fn); }
  void ScanPrefix(types::ByteView prefix, const util::storage::ScanFn& fn) override {
    inner_->ScanPrefix(prefix, fn);
  }
  Error Write(types::ByteView key, types::ByteView value) override {
    if (Error e = writeFails()) return e;
    return inner_->Write(key, value);
  }

 private:
  bool listingFails() const { return FaultPathEndsWith(path_, faults_->listing); }
  Error writeFails() const {
    if (FaultWriteRefused(path_, *faults_)) return Error::Text(path_ + ": No space left on device");
    return {};
  }
  std::shared_ptr<util::storage::IDataStorage> inner_;
  const StoreFaults* faults_;
  std::string path_;
};

// Stores of `inner` with the faults of `faults` (which outlives them).
inline util::storage::StorageFactory FaultFactory(util::storage::StorageFactory inner, const StoreFaults* faults) {
  return [inner = std::move(inner), faults]() -> std::shared_ptr<util::storage::IDataStorage> {
    return std::make_shared<FaultStore>(inner(), faults);
  };
}

}  // namespace qc::node::storetest
