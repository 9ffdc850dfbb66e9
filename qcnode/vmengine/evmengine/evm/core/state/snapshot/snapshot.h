// The layers of the snapshot: the disk layer (flat entries persisted in the
// key-value store, read through a clean cache) and the in-memory diff layers
// stacked on it, one per block, each with a Bloom filter over everything it
// and the diff layers below it hold.
//
// Reads may run from any task: the disk layer guards its stale flag and
// generation marker with a readers-writer lock held for the whole read; a
// diff layer guards its maps, lists, origin and filter with its own lock,
// always taken from the newer layer to the older one. A stale layer answers
// every read with ErrSnapshotStale.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "vmengine/evmengine/evm/common/lru/lru.h"
#include "vmengine/evmengine/evm/core/state/snapshot/account.h"
#include "vmengine/evmengine/evm/ethdb/database.h"

namespace qc::vmengine::evmengine::evm::trie {
class Database;
}

namespace qc::vmengine::evmengine::evm::core::state::snapshot {

// The fixed errors, compared by identity (Error::Same).
const Error& ErrSnapshotStale();
const Error& ErrNotCoveredYet();
const Error& ErrNotConstructed();
const Error& errSnapshotCycle();
const Error& errMissingTrie();

inline constexpr uint64_t aggregatorMemoryLimit = 4 * 1024 * 1024;
inline constexpr uint64_t aggregatorItemLimit = aggregatorMemoryLimit / 42;

class diskLayer;
class diffLayer;

// The slim account of a stored encoding: none for an empty one, an error
// for one that does not decode.
Result<std::optional<snapshot::Account>> decodeAccount(Result<Bytes> data);

// What both layer kinds share.
class layer : public Snapshot {
 public:
  virtual std::shared_ptr<layer> Parent() = 0;
  virtual bool Stale() = 0;
  // Appends this layer and those below it to a journal; the disk layer
  // records the generation progress instead. Returns the disk root.
  virtual Result<Hash> Journal(Bytes& buffer) = 0;
  // A new diff layer on top of this one; it takes the maps over.
  virtual std::shared_ptr<diffLayer> Update(const Hash& blockRoot, HashSet destructs, HashMap<Bytes> accounts,
                                            HashMap<StorageMap> storage) = 0;
};

// A byte cache with a budget over keys and values together, safe for
// concurrent use; an entry with an empty value is kept apart from a missing one.
class cleanCache {
 public:
  explicit cleanCache(uint64_t maxBytes) : max_(maxBytes), lru_(std::numeric_limits<int64_t>::max()) {}
  std::optional<Bytes> Get(const std::string& key);
  void Set(const std::string& key, Bytes value);
  void Del(const std::string& key);

 private:
  std::mutex mu_;
  uint64_t max_;
  uint64_t used_ = 0;
  common::lru::BasicLRU<std::string, Bytes> lru_;
};

// The flat-state generation progress that the disk layer reads; the
// generator owns it.
struct generatorHandle;
struct generatorStats;

class diskLayer final : public layer, public std::enable_shared_from_this<diskLayer> {
 public:
  diskLayer(std::shared_ptr<ethdb::KeyValueStore> diskdb, std::shared_ptr<trie::Database> triedb,
            std::shared_ptr<cleanCache> cache, const Hash& root, std::optional<Bytes> genMarker);

  Result<std::optional<snapshot::Account>> Account(const Hash& hash) override;
  std::unique_ptr<snapshot::AccountIterator> AccountIterator(const Hash& seek) override;
  Result<Bytes> AccountRLP(const Hash& hash) override;
  Hash Root() override { return root_; }
  Result<Bytes> Storage(const Hash& accountHash, const Hash& storageHash) override;
  std::pair<std::unique_ptr<snapshot::StorageIterator>, bool> StorageIterator(const Hash& account,
                                                                             const Hash& seek) override;
  std::shared_ptr<layer> Parent() override { return nullptr; }
  Result<Hash> Journal(Bytes& buffer) override;
  bool Stale() override;
  std::shared_ptr<diffLayer> Update(const Hash& blockRoot, HashSet destructs, HashMap<Bytes> accounts,
                                    HashMap<StorageMap> storage) override;

  void markStale();
  std::optional<Bytes> genMarker();
  void setGenMarker(std::optional<Bytes> marker);
  // The generation task of this layer (its stop handshake), none when no
  // task belongs to it.
  std::shared_ptr<generatorHandle> genAbort();
  void setGenAbort(std::shared_ptr<generatorHandle> h);

  const std::shared_ptr<ethdb::KeyValueStore>& diskdb() const { return diskdb_; }
  const std::shared_ptr<trie::Database>& triedb() const { return triedb_; }
  const std::shared_ptr<cleanCache>& cache() const { return cache_; }

 private:
  Result<Bytes> read(const std::string& cacheKey, const Bytes& storeKey);
  std::shared_ptr<ethdb::KeyValueStore> diskdb_;
  std::shared_ptr<trie::Database> triedb_;
  std::shared_ptr<cleanCache> cache_;
  Hash root_{};
  std::shared_mutex lock_;
  bool stale_ = false;
  std::optional<Bytes> genMarker_;
  std::shared_ptr<generatorHandle> genAbort_;
};

// A bare disk layer over a store: complete (no generation), zero root, a
// 32 KiB clean cache, no trie node database.
std::shared_ptr<Snapshot> NewDiskLayer(std::shared_ptr<ethdb::KeyValueStore> diskdb);

// Bloom filter over 64-bit item values.
class bloomFilter {
 public:
  bloomFilter(uint64_t bits, uint64_t funcs) : bits_((bits + 63) / 64, 0), m_(bits), k_(funcs) {}
  void Add(uint64_t v);
  bool Contains(uint64_t v) const;
  uint64_t N() const { return n_; }
  uint64_t M() const { return m_; }
  uint64_t K() const { return k_; }

 private:
  std::vector<uint64_t> bits_;
  uint64_t m_, k_, n_ = 0;
};

uint64_t bloomSize();
uint64_t bloomFuncs();
// The three item values (offsets drawn once per process).
uint64_t destructBloomHash(const Hash& h);
uint64_t accountBloomHash(const Hash& h);
uint64_t storageBloomHash(const Hash& account, const Hash& slot);

class diffLayer final : public layer, public std::enable_shared_from_this<diffLayer> {
 public:
  diffLayer(std::shared_ptr<layer> parent, const Hash& root, HashSet destructs, HashMap<Bytes> accounts,
            HashMap<StorageMap> storage);

  Result<std::optional<snapshot::Account>> Account(const Hash& hash) override;
  std::unique_ptr<snapshot::AccountIterator> AccountIterator(const Hash& seek) override;
  Result<Bytes> AccountRLP(const Hash& hash) override;
  Hash Root() override { return root_; }
  Result<Bytes> Storage(const Hash& accountHash, const Hash& storageHash) override;
  std::pair<std::unique_ptr<snapshot::StorageIterator>, bool> StorageIterator(const Hash& account,
                                                                             const Hash& seek) override;
  std::shared_ptr<layer> Parent() override;
  bool Stale() override { return stale_.load() != 0; }
  Result<Hash> Journal(Bytes& buffer) override;
  std::shared_ptr<diffLayer> Update(const Hash& blockRoot, HashSet destructs, HashMap<Bytes> accounts,
                                    HashMap<StorageMap> storage) override;

  void rebloom(std::shared_ptr<diskLayer> origin);
  // Merges this layer and every diff layer below it into one; a parent that
  // another child was merged into already is refused with an error.
  Result<std::shared_ptr<layer>> flatten();
  std::shared_ptr<const std::vector<Hash>> AccountList();
  // (sorted slot hashes or none, destructed in this layer).
  std::pair<std::shared_ptr<const std::vector<Hash>>, bool> StorageList(const Hash& accountHash);

  uint64_t memory() const { return memory_; }
  std::shared_ptr<diskLayer> origin();
  void setParent(std::shared_ptr<layer> parent);
  void markStale() { stale_.store(1); }

  // Lookups for the iterators (under the read lock). found=false: no entry.
  struct lookup {
    bool found = false;
    bool destructed = false;
    Bytes value;
  };
  lookup accountEntry(const Hash& hash);
  lookup slotEntry(const Hash& account, const Hash& slot, bool* accountFound);
  bool destructed(const Hash& hash);
  const HashSet& destructSet() const { return destructSet_; }
  const HashMap<Bytes>& accountData() const { return accountData_; }
  const HashMap<StorageMap>& storageData() const { return storageData_; }

 private:
  diffLayer() = default;
  Result<Bytes> accountRLP(const Hash& hash, int depth);
  Result<Bytes> storage(const Hash& accountHash, const Hash& storageHash, int depth);

  std::shared_ptr<diskLayer> origin_;
  std::shared_ptr<layer> parent_;
  uint64_t memory_ = 0;
  Hash root_{};
  std::atomic<uint32_t> stale_{0};
  HashSet destructSet_;
  std::shared_ptr<const std::vector<Hash>> accountList_;
  HashMap<Bytes> accountData_;
  HashMap<std::shared_ptr<const std::vector<Hash>>> storageList_;
  HashMap<StorageMap> storageData_;
  std::unique_ptr<bloomFilter> diffed_;
  std::shared_mutex lock_;
};

// Writes the generation progress record ("done" when the marker is absent).
// The counts come from stats when given, else they are 0.
Error journalProgress(ethdb::KeyValueWriter& db, const std::optional<Bytes>& marker,
                      const generatorStats* stats = nullptr);

std::shared_ptr<diffLayer> newDiffLayer(std::shared_ptr<layer> parent, const Hash& root, HashSet destructs,
                                        HashMap<Bytes> accounts, HashMap<StorageMap> storage);

}  // namespace qc::vmengine::evmengine::evm::core::state::snapshot
