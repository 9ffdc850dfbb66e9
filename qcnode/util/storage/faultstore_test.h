// Test support: tables over another store's whose opening, key listing,
// reads, deletes or writes fail on request, as a disk that refuses a table,
// a table whose keys cannot be listed (a damaged index), a failing disk or
// a full disk would.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "util/cerrors/error.h"
#include "util/storage/storage.h"

namespace qc::util::storage::faulttest {

// What fails, read at each call, so a test may change it between starts.
struct StoreFaults {
  bool open = false;    // every open
  std::string listing;  // the key listings of the tables whose folder ends with this (none when empty)
  std::string writes;   // the writes, deletes and batch writes of the tables whose folder ends with this
  std::string writesUnder;  // the same of every table whose folder lies under this one (a full disk)
  std::string deletes;      // the deletes alone of the tables whose folder ends with this
  std::string reads;        // the reads of the tables whose folder ends with this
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
class FaultBatch final : public IBatch {
 public:
  FaultBatch(std::unique_ptr<IBatch> inner, const StoreFaults* faults, const std::string* path)
      : inner_(std::move(inner)), faults_(faults), path_(path) {}
  Error Delete(ByteView key) override { return inner_->Delete(key); }
  Error Put(ByteView key, ByteView value) override { return inner_->Put(key, value); }
  void Reset() override { inner_->Reset(); }
  int64_t ValueSize() const override { return inner_->ValueSize(); }
  Error Write() override {
    if (FaultWriteRefused(*path_, *faults_)) return Error::Text(*path_ + ": No space left on device");
    return inner_->Write();
  }

 private:
  std::unique_ptr<IBatch> inner_;
  const StoreFaults* faults_;
  const std::string* path_;
};

class FaultStore final : public IDataStorage {
 public:
  FaultStore(std::shared_ptr<IDataStorage> inner, const StoreFaults* faults)
      : inner_(std::move(inner)), faults_(faults) {}
  void Close() override { inner_->Close(); }
  Error Del(ByteView key) override {
    if (Error e = writeFails()) return e;
    if (FaultPathEndsWith(path_, faults_->deletes)) return Error::Text(path_ + ": Input/output error");
    return inner_->Del(key);
  }
  void Flush() override { inner_->Flush(); }
  int64_t GetKeyCount() override { return inner_->GetKeyCount(); }
  int64_t GetKeyCountByPrefix(ByteView prefix) override { return inner_->GetKeyCountByPrefix(prefix); }
  Error GetKeys(std::vector<Bytes>& keys) override {
    if (listingFails()) return Error::Text("keys of " + path_ + " cannot be listed");
    return inner_->GetKeys(keys);
  }
  Error GetKeysByPrefix(std::vector<Bytes>& keys, ByteView prefix) override {
    if (listingFails()) return Error::Text("keys of " + path_ + " cannot be listed");
    return inner_->GetKeysByPrefix(keys, prefix);
  }
  std::unique_ptr<IBatch> NewBatch() override {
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
  Result<Bytes> Read(ByteView key) override {
    if (FaultPathEndsWith(path_, faults_->reads)) return Error::Text(path_ + ": Input/output error");
    return inner_->Read(key);
  }
  void ScanAll(const ScanFn& fn) override { inner_->ScanAll(fn); }
  void ScanPrefix(ByteView prefix, const ScanFn& fn) override {
    inner_->ScanPrefix(prefix, fn);
  }
  Error Write(ByteView key, ByteView value) override {
    if (Error e = writeFails()) return e;
    return inner_->Write(key, value);
  }

 private:
  bool listingFails() const { return FaultPathEndsWith(path_, faults_->listing); }
  Error writeFails() const {
    if (FaultWriteRefused(path_, *faults_)) return Error::Text(path_ + ": No space left on device");
    return {};
  }
  std::shared_ptr<IDataStorage> inner_;
  const StoreFaults* faults_;
  std::string path_;
};

// Stores of `inner` with the faults of `faults` (which outlives them).
inline StorageFactory FaultFactory(StorageFactory inner, const StoreFaults* faults) {
  return [inner = std::move(inner), faults]() -> std::shared_ptr<IDataStorage> {
    return std::make_shared<FaultStore>(inner(), faults);
  };
}

}  // namespace qc::util::storage::faulttest
