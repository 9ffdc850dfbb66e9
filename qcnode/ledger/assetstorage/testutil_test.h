// Helpers of the asset-store tests: objects of one asset id, a store over a
// fresh folder, multi-proofs over the store's trie, and a table wrapper that
// counts batch writes and can end the process with SIGKILL at one of them.
#pragma once

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>

#include "ledger/assetstorage/assetstorage.h"
#include "ledger/assetstorage/assetverify.h"
#include "util/storage/leveldbstorage/leveldbstorage.h"
#include "util/storage/memstorage.h"
#include "util/testsupport/testsupport.h"

namespace qc::ledger::assetstorage::testutil {

using types::Address;
using types::CurrencyFromI64;

inline Address testAccount() {
  Address a{};
  a[0] = 0x5A;
  a[1] = 0x01;
  return a;
}

// An asset id of the test account: class 8 (amounts) or 7 (no amounts).
inline AssetId testAssetId(const std::string& type, bool fixed = false) {
  return types::getAssetId(testAccount(), 1, type, fixed);
}

inline ObjectPtr makeObject(const AssetId& asset, const AssetObjectId& id, int64_t amount) {
  auto o = std::make_shared<AssetObject>();
  o->Type = "coin";
  o->AssetId = asset;
  o->ObjectId = id;
  o->Amount = CurrencyFromI64(amount);
  o->Operator = testAccount();
  o->MetaData = types::BinData(Bytes{1, 2, 3});
  return o;
}

inline AssetObjectId createdId(TxHeight h, uint32_t i) { return types::getAssetObjectId(testAccount(), h, i); }

// A fresh temporary folder, removed at the end.
struct TempDir {
  util::testsupport::TempFolder tmp;
  std::filesystem::path path;
  explicit TempDir(const std::string& name) : tmp("asset-" + name), path(tmp.path()) {}
};

inline util::storage::StorageFactory levelDBFactory() {
  return [] { return std::make_shared<util::storage::leveldbstorage::LevelDBStorage>(); };
}

// The multi-proof of the ids, in order, over the store's current trie; every
// level keeps its sibling (absent ones as blank) so that the paths join.
inline types::MerkleProofMulti multiProofOf(AssetStorage& st, const std::vector<AssetObjectId>& ids) {
  types::MerkleProofMulti multi;
  for (const auto& id : ids) {
    types::MerkleProof p;
    (void)st.GetAssetMPT()->BuildMerkleProof(id, [&](int, int, int side, const Digest* sib) {
      p.AddHash(side, sib ? *sib : Digest{});
      return Error();
    });
    auto h = st.GetAssetMPT()->GetHash(id);
    (void)multi.JoinProof(p, h ? *h : Digest{}, true);
  }
  return multi;
}

// A table whose batch writes are counted; with killAt > 0 the process ends
// with SIGKILL just before (or just after) the killAt-th batch write.
class killingStorage final : public util::storage::IDataStorage {
 public:
  struct Plan {
    int killAt = 0;
    bool afterWrite = false;
    int writes = 0;
    int failAt = 0;  // this batch write fails without writing
  };
  killingStorage(std::shared_ptr<IDataStorage> inner, Plan* plan) : inner_(std::move(inner)), plan_(plan) {}

  void Close() override { inner_->Close(); }
  Error Del(ByteView key) override { return inner_->Del(key); }
  void Flush() override { inner_->Flush(); }
  int64_t GetKeyCount() override { return inner_->GetKeyCount(); }
  int64_t GetKeyCountByPrefix(ByteView prefix) override { return inner_->GetKeyCountByPrefix(prefix); }
  Error GetKeys(std::vector<Bytes>& keys) override { return inner_->GetKeys(keys); }
  Error GetKeysByPrefix(std::vector<Bytes>& keys, ByteView prefix) override {
    return inner_->GetKeysByPrefix(keys, prefix);
  }
  std::unique_ptr<util::storage::IBatch> NewBatch() override {
    return std::make_unique<batch>(inner_->NewBatch(), plan_);
  }
  Error Open(const std::string& path, int bufferSize) override { return inner_->Open(path, bufferSize); }
  Error OpenReadOnly(const std::string& path) override { return inner_->OpenReadOnly(path); }
  Result<Bytes> Read(ByteView key) override { return inner_->Read(key); }
  void ScanAll(const util::storage::ScanFn& fn) override { inner_->ScanAll(fn); }
  void ScanPrefix(ByteView prefix, const util::storage::ScanFn& fn) override { inner_->ScanPrefix(prefix, fn); }
  Error Write(ByteView key, ByteView value) override { return inner_->Write(key, value); }

 private:
  class batch final : public util::storage::IBatch {
   public:
    batch(std::unique_ptr<util::storage::IBatch> inner, Plan* plan) : inner_(std::move(inner)), plan_(plan) {}
    Error Delete(ByteView key) override { return inner_->Delete(key); }
    Error Put(ByteView key, ByteView value) override { return inner_->Put(key, value); }
    void Reset() override { inner_->Reset(); }
    int64_t ValueSize() const override { return inner_->ValueSize(); }
    Error Write() override {
      const int n = ++plan_->writes;
      if (n == plan_->failAt) return Error::Text("disk full");
      if (n == plan_->killAt && !plan_->afterWrite) ::kill(::getpid(), SIGKILL);
      Error e = inner_->Write();
      if (n == plan_->killAt && plan_->afterWrite) ::kill(::getpid(), SIGKILL);
      return e;
    }

   private:
    std::unique_ptr<util::storage::IBatch> inner_;
    Plan* plan_;
  };
  std::shared_ptr<IDataStorage> inner_;
  Plan* plan_;
};

}  // namespace qc::ledger::assetstorage::testutil
