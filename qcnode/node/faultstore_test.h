// Test support: tables over another store's whose opening or key listing
// fails on request, as a disk that refuses a table or a table whose keys
// cannot be listed (a damaged index) would.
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
};

class FaultStore final : public util::storage::IDataStorage {
 public:
  FaultStore(std::shared_ptr<util::storage::IDataStorage> inner, const StoreFaults* faults)
      : inner_(std::move(inner)), faults_(faults) {}
  void Close() override { inner_->Close(); }
  Error Del(types::ByteView key) override { return inner_->Del(key); }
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
  std::unique_ptr<util::storage::IBatch> NewBatch() override { return inner_->NewBatch(); }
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
  Error Write(types::ByteView key, types::ByteView value) override { return inner_->Write(key, value); }

 private:
  bool listingFails() const {
    const std::string& end = faults_->listing;
    return !end.empty() && path_.size() >= end.size() && path_.compare(path_.size() - end.size(), end.size(), end) == 0;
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
