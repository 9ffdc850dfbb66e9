// An EVM key-value store over a node store (util::storage), so that the
// kill-and-reopen runs, which count and cut the writes of node stores, can
// drive the block database: gets, puts, deletes, batches and prefix
// iteration go to the node store; snapshots are not offered.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "util/storage/storage.h"
#include "vmengine/evmengine/evm/core/rawdb/database.h"
#include "vmengine/evmengine/evm/ethdb/database.h"

namespace qc::vmengine::evmengine::vmchain::testing {

namespace ethdb = evm::ethdb;

class storeBatch final : public ethdb::Batch {
 public:
  explicit storeBatch(std::unique_ptr<util::storage::IBatch> b) : b_(std::move(b)) {}
  Error Delete(ethdb::ByteView key) override {
    ops_.push_back({ethdb::Bytes(key.begin(), key.end()), std::nullopt});
    return b_->Delete(key);
  }
  Error Put(ethdb::ByteView key, ethdb::ByteView value) override {
    ops_.push_back({ethdb::Bytes(key.begin(), key.end()), ethdb::Bytes(value.begin(), value.end())});
    return b_->Put(key, value);
  }
  // Hands the batch's operations, in order, to w (the trie database's
  // commit replays its batch into its cache).
  Error Replay(ethdb::KeyValueWriter& w) override {
    for (const auto& [key, value] : ops_) {
      if (Error err = value ? w.Put(key, *value) : w.Delete(key)) return err;
    }
    return {};
  }
  void Reset() override {
    ops_.clear();
    b_->Reset();
  }
  int ValueSize() override { return static_cast<int>(b_->ValueSize()); }
  Error Write() override { return b_->Write(); }

 private:
  std::unique_ptr<util::storage::IBatch> b_;
  std::vector<std::pair<ethdb::Bytes, std::optional<ethdb::Bytes>>> ops_;
};

class storeIterator final : public ethdb::Iterator {
 public:
  explicit storeIterator(std::vector<std::pair<ethdb::Bytes, ethdb::Bytes>> kv) : kv_(std::move(kv)) {}
  qc::Error Error() override { return {}; }
  ethdb::ByteView Key() override { return pos_ > 0 && pos_ <= kv_.size() ? ethdb::ByteView(kv_[pos_ - 1].first) : ethdb::ByteView{}; }
  bool Next() override { return ++pos_ <= kv_.size(); }
  void Release() override { kv_.clear(); }
  ethdb::ByteView Value() override {
    return pos_ > 0 && pos_ <= kv_.size() ? ethdb::ByteView(kv_[pos_ - 1].second) : ethdb::ByteView{};
  }

 private:
  std::vector<std::pair<ethdb::Bytes, ethdb::Bytes>> kv_;
  size_t pos_ = 0;
};

class StoreKV final : public ethdb::KeyValueStore {
 public:
  explicit StoreKV(std::shared_ptr<util::storage::IDataStorage> s) : s_(std::move(s)) {}
  // A read the store fails is that failure, not a key it lacks.
  Result<bool> Has(ethdb::ByteView key) override {
    Result<ethdb::Bytes> v = s_->Read(key);
    if (v.ok()) return true;
    if (util::storage::IsNotStored(v.error())) return false;
    return v.error();
  }
  Result<ethdb::Bytes> Get(ethdb::ByteView key) override { return s_->Read(key); }
  Error Delete(ethdb::ByteView key) override { return s_->Del(key); }
  Error Put(ethdb::ByteView key, ethdb::ByteView value) override { return s_->Write(key, value); }
  std::unique_ptr<ethdb::Iterator> NewIterator(ethdb::ByteView prefix, ethdb::ByteView start) override {
    ethdb::Bytes from(prefix.begin(), prefix.end());
    from.insert(from.end(), start.begin(), start.end());
    std::vector<std::pair<ethdb::Bytes, ethdb::Bytes>> kv;
    s_->ScanPrefix(prefix, [&](ethdb::ByteView k, ethdb::ByteView v) {
      if (ethdb::Bytes(k.begin(), k.end()) >= from) kv.emplace_back(ethdb::Bytes(k.begin(), k.end()), ethdb::Bytes(v.begin(), v.end()));
      return qc::Error();
    });
    return std::make_unique<storeIterator>(std::move(kv));
  }
  Error Close() override {
    s_->Close();
    return {};
  }
  Error Compact(ethdb::ByteView, ethdb::ByteView) override {
    s_->Flush();
    return {};
  }
  std::unique_ptr<ethdb::Batch> NewBatch() override { return std::make_unique<storeBatch>(s_->NewBatch()); }
  std::unique_ptr<ethdb::Batch> NewBatchWithSize(int) override { return NewBatch(); }
  Result<std::shared_ptr<ethdb::Snapshot>> NewSnapshot() override { return Error::Text("not offered"); }
  Result<std::string> Stat(const std::string&) override { return std::string(); }

 private:
  std::shared_ptr<util::storage::IDataStorage> s_;
};

// The contract database in the folder `path`, opened through a store of the
// factory (over LevelDB, a folder that an engine's own open reads as well).
inline Result<std::shared_ptr<ethdb::Database>> OpenStoreDBAt(const std::string& path,
                                                              const util::storage::StorageFactory& f) {
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
  auto store = f();
  if (Error err = store->Open(path, 0)) return err;
  return evm::rawdb::NewDatabase(std::make_shared<StoreKV>(store));
}

// The contract database in folder/evm, opened through a store of the
// factory.
inline Result<std::shared_ptr<ethdb::Database>> OpenStoreDB(const std::string& folder,
                                                            const util::storage::StorageFactory& f) {
  return OpenStoreDBAt(folder + "/evm", f);
}

}  // namespace qc::vmengine::evmengine::vmchain::testing
