// An in-memory IDataStorage, for tests of the tables built over storage.
//
// A MemDataStorage keeps its pairs in an ordered map in the store's byte-wise
// key order. Stores made from one MemStorageSpace share their data by folder
// path, so a table closed and opened again through a fresh store (as table
// owners do) reads back what was written; a store made without a space gets
// fresh data on every Open. OpenReadOnly needs data already present under the
// path in the space, and refuses writes, deletes and batch writes afterwards.
// A batch must not outlive its store. Before Open and after Close, reads, writes and listings fail with
// "db is not open", scans do nothing and key counts are 0.
//
// Thread safety: none; like every store, one thread at a time. A space may be
// shared by stores on different threads only if each path is used by one.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "util/storage/storage.h"

namespace qc::util::storage {

// Create spaces with std::make_shared (Factory shares the space with its stores).
class MemStorageSpace : public std::enable_shared_from_this<MemStorageSpace> {
 public:
  using Table = std::map<Bytes, Bytes>;
  // The data of a path; created empty when `create` is set, else null when absent.
  std::shared_ptr<Table> Get(const std::string& path, bool create);
  // A factory of fresh, unopened stores over this space.
  StorageFactory Factory();

 private:
  std::mutex mtx_;
  std::map<std::string, std::shared_ptr<Table>> tables_;
};

class MemDataStorage final : public IDataStorage {
 public:
  explicit MemDataStorage(std::shared_ptr<MemStorageSpace> space = nullptr) : space_(std::move(space)) {}

  void Close() override;
  Error Del(ByteView key) override;
  void Flush() override {}
  int64_t GetKeyCount() override;
  int64_t GetKeyCountByPrefix(ByteView prefix) override;
  Error GetKeys(std::vector<Bytes>& keys) override;
  Error GetKeysByPrefix(std::vector<Bytes>& keys, ByteView prefix) override;
  std::unique_ptr<IBatch> NewBatch() override;
  Error Open(const std::string& path, int bufferSize) override;
  Error OpenReadOnly(const std::string& path) override;
  Result<Bytes> Read(ByteView key) override;
  void ScanAll(const ScanFn& fn) override;
  void ScanPrefix(ByteView prefix, const ScanFn& fn) override;
  Error Write(ByteView key, ByteView value) override;

  const std::string& GetPath() const { return path_; }

 private:
  friend class memBatch;
  Error writable() const;
  template <class F>
  void walkPrefix(ByteView prefix, F&& f) const;

  std::shared_ptr<MemStorageSpace> space_;
  std::shared_ptr<MemStorageSpace::Table> data_;
  std::string path_;
  bool readOnly_ = false;
};

}  // namespace qc::util::storage
