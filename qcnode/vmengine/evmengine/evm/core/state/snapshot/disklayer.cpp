/*
 * Serves account and slot reads from the persistent store through a byte-bounded cache, and forms
 * the bottom of the layer stack that diff layers are built on. A read first checks that the layer
 * is not stale and that the generation marker has passed the key, then tries the cache and finally
 * the store. The layer's lock guards its stale flag, marker and generator handle; the cache has a
 * mutex of its own. The error values shared by the snapshot code are defined here too.
 */
#include <algorithm>

#include "vmengine/evmengine/evm/common/types.h"
#include "vmengine/evmengine/evm/core/rawdb/schema.h"
#include "vmengine/evmengine/evm/core/state/snapshot/metrics.h"
#include "vmengine/evmengine/evm/core/state/snapshot/snapshot.h"

namespace qc::vmengine::evmengine::evm::core::state::snapshot {

const Error& ErrSnapshotStale() {
  static const Error e = Error::Text("snapshot stale");
  return e;
}
const Error& ErrNotCoveredYet() {
  static const Error e = Error::Text("not covered yet");
  return e;
}
const Error& ErrNotConstructed() {
  static const Error e = Error::Text("snapshot is not constructed");
  return e;
}
const Error& errSnapshotCycle() {
  static const Error e = Error::Text("snapshot cycle");
  return e;
}
const Error& errMissingTrie() {
  static const Error e = Error::Text("missing trie");
  return e;
}

// ---------------------------------------------------------------- clean cache

std::optional<Bytes> cleanCache::Get(const std::string& key) {
  // An exclusive lock even for a lookup, since an LRU lookup also updates the order of use.
  std::lock_guard<std::mutex> g(mu_);
  auto [v, ok] = lru_.Get(key);
  // No entry is reported as nullopt, because an empty value is a valid hit: it records that the
  // key is absent from the store.
  if (!ok) return std::nullopt;
  return v;
}

void cleanCache::Set(const std::string& key, Bytes value) {
  std::lock_guard<std::mutex> g(mu_);
  auto [old, had] = lru_.Peek(key);
  // used_ counts key and value bytes, so a replaced entry is taken off first. Under a 32-byte key,
  // replacing 70 bytes by 40 moves the total from 102 to 72.
  if (had) used_ -= key.size() + old.size();
  // Has to precede Add, which moves the value away.
  used_ += key.size() + value.size();
  lru_.Add(key, std::move(value));
  // Evicts the oldest entries until the total fits. An entry larger than max_ on its own ends up
  // evicted as well.
  while (used_ > max_) {
    auto e = lru_.RemoveOldest();
    if (!e.ok) break;
    used_ -= e.key.size() + e.value.size();
  }
}

void cleanCache::Del(const std::string& key) {
  std::lock_guard<std::mutex> g(mu_);
  auto [old, had] = lru_.Peek(key);
  if (!had) return;
  used_ -= key.size() + old.size();
  lru_.Remove(key);
}

// ---------------------------------------------------------------- disk layer

namespace {
// Unsigned bytewise order; a prefix sorts first.
bool after(ByteView key, const Bytes& marker) {
  // True only if key is strictly greater than the marker, so the marker's own key counts as
  // covered. With the 32-byte hash of account A as marker, A is readable but its 64-byte slot
  // keys, being longer, are not yet. An empty marker covers no key, while an absent one means no
  // limit.
  return std::lexicographical_compare(marker.begin(), marker.end(), key.begin(), key.end());
}
}  // namespace

diskLayer::diskLayer(std::shared_ptr<ethdb::KeyValueStore> diskdb, std::shared_ptr<trie::Database> triedb,
                     std::shared_ptr<cleanCache> cache, const Hash& root, std::optional<Bytes> genMarker)
    : diskdb_(std::move(diskdb)),
      triedb_(std::move(triedb)),
      cache_(std::move(cache)),
      root_(root),
      genMarker_(std::move(genMarker)) {}

std::shared_ptr<Snapshot> NewDiskLayer(std::shared_ptr<ethdb::KeyValueStore> diskdb) {
  // Without a marker, every key is treated as covered, so the whole store can be read at once.
  return std::make_shared<diskLayer>(std::move(diskdb), nullptr, std::make_shared<cleanCache>(32 * 1024), Hash{},
                                     std::nullopt);
}

bool diskLayer::Stale() {
  std::shared_lock<std::shared_mutex> g(lock_);
  return stale_;
}

void diskLayer::markStale() {
  std::unique_lock<std::shared_mutex> g(lock_);
  stale_ = true;
}

std::optional<Bytes> diskLayer::genMarker() {
  std::shared_lock<std::shared_mutex> g(lock_);
  return genMarker_;
}

void diskLayer::setGenMarker(std::optional<Bytes> marker) {
  std::unique_lock<std::shared_mutex> g(lock_);
  genMarker_ = std::move(marker);
}

std::shared_ptr<generatorHandle> diskLayer::genAbort() {
  std::shared_lock<std::shared_mutex> g(lock_);
  return genAbort_;
}

void diskLayer::setGenAbort(std::shared_ptr<generatorHandle> h) {
  std::unique_lock<std::shared_mutex> g(lock_);
  genAbort_ = std::move(h);
}

// The cache-or-store step; the caller holds the read lock. A store failure
// is returned and nothing is cached: only a confirmed absence is.
Result<Bytes> diskLayer::read(const std::string& cacheKey, const Bytes& storeKey) {
  // Account keys are the 32-byte hash and slot keys are two hashes, 64 bytes, so the length tells
  // them apart and they cannot collide in the cache.
  const bool account = cacheKey.size() == 32;
  if (auto hit = cache_->Get(cacheKey)) {
    mark(account ? m().cleanAccountHit : m().cleanStorageHit, 1);
    mark(account ? m().cleanAccountRead : m().cleanStorageRead, static_cast<int64_t>(hit->size()));
    return *hit;
  }
  Bytes blob;
  auto got = diskdb_->Get(storeKey);
  if (got.ok()) {
    blob = std::move(*got);
  } else {
    // A failed Get may mean absence or a broken store, and Has decides. If the key is there, the
    // Get error is real and is returned; if not, blob stays empty and is cached as absent.
    auto has = diskdb_->Has(storeKey);
    if (!has.ok()) return has.error();
    if (*has) return got.error();
  }
  cache_->Set(cacheKey, blob);
  mark(account ? m().cleanAccountMiss : m().cleanStorageMiss, 1);
  if (!blob.empty()) {
    mark(account ? m().cleanAccountWrite : m().cleanStorageWrite, static_cast<int64_t>(blob.size()));
  } else {
    mark(account ? m().cleanAccountInex : m().cleanStorageInex, 1);
  }
  return blob;
}

Result<Bytes> diskLayer::AccountRLP(const Hash& hash) {
  // Held until the store read is done, so markStale waits for reads under way and none can start
  // on a stale layer after it returns.
  std::shared_lock<std::shared_mutex> g(lock_);
  if (stale_) return ErrSnapshotStale();
  // Data past the marker may be missing simply because it was not generated yet, so it is an error
  // and not an absent account.
  if (genMarker_ && after(ByteView(hash.data(), hash.size()), *genMarker_)) return ErrNotCoveredYet();
  mark(m().dirtyAccountMiss, 1);
  return read(std::string(hash.begin(), hash.end()), rawdb::accountSnapshotKey(hash));
}

// Shared by the disk and diff layers. A failed read stays an error, an empty value becomes nullopt
// for an absent account, and the rest is decoded.
Result<std::optional<snapshot::Account>> decodeAccount(Result<Bytes> data) {
  if (!data.ok()) return data.error();
  if (data->empty()) return std::optional<snapshot::Account>();
  snapshot::Account a;
  if (auto err = rlp::DecodeBytes(*data, &a)) return err;
  return std::optional<snapshot::Account>(std::move(a));
}

Result<std::optional<snapshot::Account>> diskLayer::Account(const Hash& hash) { return decodeAccount(AccountRLP(hash)); }

Result<Bytes> diskLayer::Storage(const Hash& accountHash, const Hash& storageHash) {
  std::shared_lock<std::shared_mutex> g(lock_);
  if (stale_) return ErrSnapshotStale();
  std::string key(accountHash.begin(), accountHash.end());
  // Account hash followed by slot hash, the same layout the marker uses, so one string serves for
  // the comparison and as the cache key.
  key.append(storageHash.begin(), storageHash.end());
  if (genMarker_ && after(ByteView(reinterpret_cast<const uint8_t*>(key.data()), key.size()), *genMarker_)) {
    return ErrNotCoveredYet();
  }
  mark(m().dirtyStorageMiss, 1);
  return read(key, rawdb::storageSnapshotKey(accountHash, storageHash));
}

std::shared_ptr<diffLayer> diskLayer::Update(const Hash& blockRoot, HashSet destructs, HashMap<Bytes> accounts,
                                             HashMap<StorageMap> storage) {
  // The new layer holds a reference to this one, whose own data is left unchanged.
  return newDiffLayer(shared_from_this(), blockRoot, std::move(destructs), std::move(accounts), std::move(storage));
}

}  // namespace qc::vmengine::evmengine::evm::core::state::snapshot
