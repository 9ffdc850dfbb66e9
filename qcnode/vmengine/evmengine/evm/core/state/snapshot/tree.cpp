/*
 * Keeps state snapshots in a map keyed by root, with a disk layer at the bottom and in-memory diff
 * layers above it. Update stacks a diff layer on its parent. Cap merges the lower diff layers of a
 * chain and, if the result is large or the disk layer is still generating, writes it to the store
 * as a new disk layer. Replaced layers go stale, so a reader still holding one gets an error, not
 * mixed state. lock_ guards the map: lookup, DiskRoot and generating take it themselves, while
 * cap, staleAll and disklayer expect the caller to hold it.
 */
#include "vmengine/evmengine/evm/core/state/snapshot/tree.h"

#include "util/strfmt/strfmt.h"
#include "vmengine/evmengine/evm/core/rawdb/accessors.h"
#include "vmengine/evmengine/evm/core/state/snapshot/conversion.h"
#include "vmengine/evmengine/evm/core/state/snapshot/generate.h"
#include "vmengine/evmengine/evm/core/state/snapshot/metrics.h"
#include "vmengine/evmengine/evm/log/log.h"

namespace qc::vmengine::evmengine::evm::core::state::snapshot {

using util::strfmt::Sprintf;

namespace {
std::string hexOf(const Hash& h) { return Sprintf("%#x", h.Bytes()); }
// True when h lies past the generation marker, so diffToDisk leaves it to the generator. Without a
// marker nothing is beyond; with an empty one each hash is. A 64-byte marker, account then slot,
// sorts after its own account hash, so the account in progress counts as reached.
bool beyond(const std::optional<Bytes>& marker, const Hash& h) {
  return marker && std::lexicographical_compare(marker->begin(), marker->end(), h.begin(), h.end());
}
}  // namespace

Tree::Tree(Config config, std::shared_ptr<ethdb::KeyValueStore> diskdb, std::shared_ptr<trie::Database> triedb,
           const Hash& root)
    : config_(config), diskdb_(std::move(diskdb)), triedb_(std::move(triedb)) {
  // CacheSize is in MiB, so 256 becomes 268435456 bytes. Zero or a negative value gives a small 32
  // KiB cache.
  uint64_t budget = config_.CacheSize > 0 ? static_cast<uint64_t>(config_.CacheSize) * 1024 * 1024 : 32 * 1024;
  // With no marker the layer counts as fully generated, so missing entries read as absent accounts
  // or slots.
  layers_[root] = std::make_shared<diskLayer>(diskdb_, triedb_, std::make_shared<cleanCache>(budget), root, std::nullopt);
}

// The shared pointer keeps a layer alive after Cap drops it from the map. Must not be called with
// lock_ held, as the mutex is not recursive; Update and Cap therefore look up first and lock
// afterwards.
std::shared_ptr<layer> Tree::lookup(const Hash& root) {
  std::shared_lock<std::shared_mutex> g(lock_);
  auto it = layers_.find(root);
  return it == layers_.end() ? nullptr : it->second;
}

std::shared_ptr<snapshot::Snapshot> Tree::Snapshot(const Hash& blockRoot) { return lookup(blockRoot); }

// Walks from root towards the disk layer, newest first. A limit of 0 gives nothing and a negative
// one sets no bound. With two diff layers over the disk, a limit of 5 yields three entries, or two
// with nodisk.
std::vector<std::shared_ptr<snapshot::Snapshot>> Tree::Snapshots(const Hash& root, int limits, bool nodisk) {
  std::shared_lock<std::shared_mutex> g(lock_);
  std::vector<std::shared_ptr<snapshot::Snapshot>> out;
  if (limits == 0) return out;
  auto it = layers_.find(root);
  if (it == layers_.end()) return out;
  for (std::shared_ptr<layer> l = it->second; l; l = l->Parent()) {
    if (nodisk && std::dynamic_pointer_cast<diskLayer>(l)) break;
    out.push_back(l);
    if (limits > 0 && static_cast<int>(out.size()) >= limits) break;
  }
  return out;
}

Error Tree::Update(const Hash& blockRoot, const Hash& parentRoot, HashSet destructs, HashMap<Bytes> accounts,
                   HashMap<StorageMap> storage) {
  // Cap follows parent and child links by root, so a root that is its own parent could keep its
  // rebloom recursion from ending.
  if (blockRoot == parentRoot) return errSnapshotCycle();
  auto parent = lookup(parentRoot);
  if (!parent) return Error::Text(Sprintf("parent [%v] snapshot missing", hexOf(parentRoot)));
  auto snap = parent->Update(blockRoot, std::move(destructs), std::move(accounts), std::move(storage));
  std::unique_lock<std::shared_mutex> g(lock_);
  // A layer already stored under this root is replaced.
  layers_[snap->Root()] = snap;
  return {};
}

// Keeps the top layers of the chain ending at root and merges what lies below them. With D4, D3,
// D2 and D1 over the disk and layers 2, D4 and D3 stay and D2 and D1 become one layer. Fails for
// an unknown root or for the disk layer itself.
Error Tree::Cap(const Hash& root, int layers) {
  auto l = lookup(root);
  if (!l) return Error::Text(Sprintf("snapshot [%v] missing", hexOf(root)));
  auto diff = std::dynamic_pointer_cast<diffLayer>(l);
  if (!diff) return Error::Text(Sprintf("snapshot [%v] is disk layer", hexOf(root)));
  // While the disk layer is still generating, at most 8 diff layers are kept.
  if (auto origin = diff->origin(); origin && origin->genMarker() && layers > 8) layers = 8;

  std::unique_lock<std::shared_mutex> g(lock_);
  // Zero layers means the whole chain goes to disk, and the new disk layer becomes the sole entry
  // in the map.
  if (layers == 0) {
    auto flat = diff->flatten();
    if (!flat.ok()) return flat.error();
    auto base = diffToDisk(std::dynamic_pointer_cast<diffLayer>(*flat));
    if (!base.ok()) return base.error();
    layers_.clear();
    layers_[(*base)->Root()] = *base;
    return {};
  }
  auto persisted = cap(diff, layers);
  if (!persisted.ok()) return persisted.error();

  // Drop the stale layers and everything built on them.
  HashMap<std::vector<Hash>> children;
  for (const auto& [r, lay] : layers_) {
    if (auto d = std::dynamic_pointer_cast<diffLayer>(lay)) children[d->Parent()->Root()].push_back(r);
  }
  // The list is moved out before its map entry is erased, since the loop still needs it. With the
  // entry gone, the later rebloom cannot descend through a removed layer.
  std::function<void(const Hash&)> remove = [&](const Hash& r) {
    layers_.erase(r);
    auto it = children.find(r);
    if (it == children.end()) return;
    auto kids = std::move(it->second);
    children.erase(it);
    for (const auto& k : kids) remove(k);
  };
  // Roots are collected first because remove erases from layers_, which would invalidate the
  // loop's iterator.
  std::vector<Hash> stale;
  for (const auto& [r, lay] : layers_) {
    if (lay->Stale()) stale.push_back(r);
  }
  for (const auto& r : stale) remove(r);

  if (*persisted) {
    std::function<void(const Hash&)> rebloom = [&](const Hash& r) {
      // The count check keeps operator[] from inserting a null layer for a root that is no longer
      // in the map.
      if (auto d = std::dynamic_pointer_cast<diffLayer>(layers_.count(r) ? layers_[r] : nullptr)) d->rebloom(*persisted);
      if (auto it = children.find(r); it != children.end()) {
        for (const auto& k : it->second) rebloom(k);
      }
    };
    rebloom((*persisted)->Root());
  }
  return {};
}

// Returns the new disk layer, or null when nothing was written to disk: the chain is too short,
// the layer below is already the disk layer, or the merged layer stays in memory.
Result<std::shared_ptr<diskLayer>> Tree::cap(std::shared_ptr<diffLayer> diff, int layers) {
  // Takes layers - 1 steps down, so diff ends as the lowest layer to keep and its parent is the
  // top of what gets merged.
  for (int i = 0; i < layers - 1; i++) {
    auto parent = std::dynamic_pointer_cast<diffLayer>(diff->Parent());
    if (!parent) return std::shared_ptr<diskLayer>();  // chain too short
    diff = parent;
  }
  auto p = diff->Parent();
  if (std::dynamic_pointer_cast<diskLayer>(p)) return std::shared_ptr<diskLayer>();
  auto pd = std::dynamic_pointer_cast<diffLayer>(p);
  if (!pd) return Error::Text("unknown data layer");
  auto flat = pd->flatten();
  if (!flat.ok()) return flat.error();
  auto acc = std::dynamic_pointer_cast<diffLayer>(*flat);
  layers_[acc->Root()] = acc;
  // Runs with lock_ held and before diff is relinked, so the hook must not call a method that
  // takes the lock.
  if (onFlatten) onFlatten();
  diff->setParent(acc);
  auto gen = acc->origin() ? acc->origin()->genAbort() : nullptr;
  // The merged layer stays in memory only while it is under the limit and no generator is running.
  if (acc->memory() < aggregatorMemoryLimit && !(gen && gen->live())) return std::shared_ptr<diskLayer>();
  auto base = diffToDisk(acc);
  if (!base.ok()) return base.error();
  layers_[(*base)->Root()] = *base;
  diff->setParent(*base);
  return *base;
}

// Writes the merged bottom layer over its disk parent and returns the disk layer that replaces it.
// Order matters: destructs go first, so that an account destructed and recreated in the same layer
// ends up with its new data.
Result<std::shared_ptr<diskLayer>> Tree::diffToDisk(const std::shared_ptr<diffLayer>& bottom) {
  auto base = std::dynamic_pointer_cast<diskLayer>(bottom->Parent());
  if (!base) return Error::Text("unknown data layer");
  auto batch = base->diskdb()->NewBatch();
  auto gen = base->genAbort();
  const bool generating = gen && gen->live();
  std::shared_ptr<generatorStats> stats = generating ? gen->Stop() : nullptr;
  // First in the batch, so it lands with the first early flush: a write cut off half way leaves no
  // snapshot root that vouches for mixed data.
  if (auto err = rawdb::DeleteSnapshotRoot(*batch)) return err;
  if (base->Stale()) return Error::Text("parent disk layer is stale");
  // Marked before anything reaches the store or the shared cache, so the old layer stops answering
  // for a state that is being overwritten.
  base->markStale();
  const auto marker = base->genMarker();
  const auto& cache = base->cache();
  // Bounds the batch in memory. After a flush the store already holds part of the new state, ahead
  // of the final root.
  auto flushEarly = [&]() -> Error {
    if (batch->ValueSize() <= ethdb::IdealBatchSize) return {};
    if (auto err = batch->Write()) return log::Root().Crit("Failed to write storage deletions", {"err", err});
    batch->Reset();
    return {};
  };
  for (const auto& h : bottom->destructSet()) {
    if (beyond(marker, h)) continue;
    if (auto err = rawdb::DeleteAccountSnapshot(*batch, h)) return err;
    // An empty value caches the absence, so later reads need not ask the store.
    cache->Set(std::string(h.begin(), h.end()), {});
    auto it = rawdb::IterateStorageSnapshots(*base->diskdb(), h);
    while (it->Next()) {
      auto key = it->Key();
      if (auto err = batch->Delete(key)) return err;
      // Store keys carry a one-byte prefix that cache keys lack, hence the skipped byte.
      cache->Del(std::string(key.begin() + 1, key.end()));
      mark(m().flushStorageItem, 1);
      if (auto err = flushEarly()) return err;
    }
    // Without this check a broken iterator would look like the end of the slots and leave old ones
    // behind.
    Error iterErr = it->Error();
    it->Release();
    if (iterErr) return iterErr;
  }
  for (const auto& [h, data] : bottom->accountData()) {
    if (beyond(marker, h)) continue;
    if (auto err = rawdb::WriteAccountSnapshot(*batch, h, data)) return err;
    cache->Set(std::string(h.begin(), h.end()), data);
    mark(m().cleanAccountWrite, static_cast<int64_t>(data.size()));
    mark(m().flushAccountItem, 1);
    mark(m().flushAccountSize, static_cast<int64_t>(data.size()));
    if (auto err = flushEarly()) return err;
  }
  for (const auto& [a, slots] : bottom->storageData()) {
    if (beyond(marker, a)) continue;
    // True if the marker stops in this account; the size test makes the 32-byte offset below
    // valid. With marker 0x50 plus slot 0x10, slot 0x10 is written and 0x20 is skipped. A marker
    // of just the account hash has an empty slot part, so its slots are all skipped.
    const bool midAccount = marker && marker->size() >= 32 && std::equal(a.begin(), a.end(), marker->begin());
    for (const auto& [s, v] : slots) {
      if (midAccount && std::lexicographical_compare(marker->begin() + 32, marker->end(), s.begin(), s.end())) continue;
      std::string ck(a.begin(), a.end());
      ck.append(s.begin(), s.end());
      if (!v.empty()) {
        if (auto err = rawdb::WriteStorageSnapshot(*batch, a, s, v)) return err;
        mark(m().cleanStorageWrite, static_cast<int64_t>(v.size()));
      } else if (auto err = rawdb::DeleteStorageSnapshot(*batch, a, s)) {
        return err;
      }
      cache->Set(ck, v);
      mark(m().flushStorageItem, 1);
      mark(m().flushStorageSize, static_cast<int64_t>(v.size()));
    }
  }
  // The new root joins the generator progress in the last batch, after the data they describe.
  if (auto err = rawdb::WriteSnapshotRoot(*batch, bottom->Root())) return err;
  if (auto err = journalProgress(*batch, marker, stats.get())) return err;
  if (auto err = batch->Write()) return log::Root().Crit("Failed to write leftover snapshot", {"err", err});
  log::Root().Debug("Journalled disk layer", {"root", bottom->Root(), "complete", !marker.has_value()});
  // Takes over the same cache object, which the loops above kept in step with the store.
  auto res = std::make_shared<diskLayer>(base->diskdb(), base->triedb(), cache, bottom->Root(), marker);
  if (marker && generating) {
    if (!stats) stats = std::make_shared<generatorStats>();
    // Reads the first 8 marker bytes as a big-endian number: 00 00 00 00 00 00 01 02 gives 258. An
    // empty marker gives 0.
    stats->origin = 0;
    for (size_t i = 0; i < 8 && i < marker->size(); i++) stats->origin = (stats->origin << 8) | (*marker)[i];
    startGeneration(res, stats);
  }
  return res;
}

// Stops generators and marks layers stale but leaves the map alone; callers clear it themselves.
void Tree::staleAll() {
  for (auto& [r, l] : layers_) {
    if (auto d = std::dynamic_pointer_cast<diskLayer>(l)) {
      if (auto gen = d->genAbort()) (void)gen->Stop();
      d->markStale();
    } else if (auto f = std::dynamic_pointer_cast<diffLayer>(l)) {
      f->markStale();
    }
  }
}

// Also undoes Disable by deleting its flag. The map is replaced only after generateSnapshot
// succeeds; on failure the stale layers stay and their reads return errors.
Error Tree::Rebuild(const Hash& root) {
  std::unique_lock<std::shared_mutex> g(lock_);
  if (auto err = rawdb::DeleteSnapshotRecoveryNumber(*diskdb_)) return err;
  if (auto err = rawdb::DeleteSnapshotDisabled(*diskdb_)) return err;
  staleAll();
  log::Root().Info("Rebuilding state snapshot");
  auto dl = generateSnapshot(diskdb_, triedb_, config_.CacheSize, root);
  if (!dl.ok()) return dl.error();
  layers_.clear();
  layers_[root] = *dl;
  return {};
}

Error Tree::Disable() {
  std::unique_lock<std::shared_mutex> g(lock_);
  staleAll();
  layers_.clear();
  // One batch holds the flag and the deletions, and the first error skips the remaining steps,
  // including the write.
  auto batch = diskdb_->NewBatch();
  Error err = rawdb::WriteSnapshotDisabled(*batch);
  if (!err) err = rawdb::DeleteSnapshotRoot(*batch);
  if (!err) err = rawdb::DeleteSnapshotJournal(*batch);
  if (!err) err = rawdb::DeleteSnapshotGenerator(*batch);
  if (!err) err = rawdb::DeleteSnapshotRecoveryNumber(*batch);
  if (!err) err = batch->Write();
  if (err) return log::Root().Crit("Failed to disable snapshots", {"err", err});
  return {};
}

// Looks at an arbitrary entry, which relies on the layers in the map resting on the same disk
// layer.
std::shared_ptr<diskLayer> Tree::disklayer() {
  if (layers_.empty()) return nullptr;
  const auto& l = layers_.begin()->second;
  if (auto d = std::dynamic_pointer_cast<diskLayer>(l)) return d;
  if (auto f = std::dynamic_pointer_cast<diffLayer>(l)) return f->origin();
  return nullptr;
}

Hash Tree::DiskRoot() {
  std::unique_lock<std::shared_mutex> g(lock_);
  auto d = disklayer();
  return d ? d->Root() : Hash{};
}

// Returns an error unless the disk layer is complete. Its lock is released on return, so the
// iterator methods can call lookup next.
Error Tree::generating() {
  std::unique_lock<std::shared_mutex> g(lock_);
  auto d = disklayer();
  if (!d) return Error::Text("disk layer is missing");
  if (d->genMarker()) return ErrNotConstructed();
  return {};
}

Result<std::unique_ptr<snapshot::AccountIterator>> Tree::AccountIterator(const Hash& root, const Hash& seek) {
  if (auto err = generating()) return err;
  auto l = lookup(root);
  if (!l) return Error::Text(Sprintf("unknown snapshot: %x", root.Bytes()));
  auto it = newFastIterator(l, Hash{}, seek, true);
  if (!it.ok()) return it.error();
  return std::unique_ptr<snapshot::AccountIterator>(std::move(*it));
}

Result<std::unique_ptr<snapshot::StorageIterator>> Tree::StorageIterator(const Hash& root, const Hash& account,
                                                                         const Hash& seek) {
  if (auto err = generating()) return err;
  auto l = lookup(root);
  if (!l) return Error::Text(Sprintf("unknown snapshot: %x", root.Bytes()));
  auto it = newFastIterator(l, account, seek, false);
  if (!it.ok()) return it.error();
  return std::unique_ptr<snapshot::StorageIterator>(std::move(*it));
}

// Recomputes the state root from the flat entries and compares it with root. It fails early while
// generation is running, because AccountIterator does.
Error Tree::Verify(const Hash& root) {
  auto acctIt = AccountIterator(root, Hash{});
  if (!acctIt.ok()) return acctIt.error();
  auto stats = newGenerateStats();
  // Called back for an account to derive its storage root from that account's slots. The nested
  // call passes no callback, since slots have no trie below them.
  leafCallbackFn leaf = [this, root](ethdb::KeyValueWriter* db, const Hash& accountHash, const Hash&,
                                     generateStats* st) -> Result<Hash> {
    auto storageIt = StorageIterator(root, accountHash, Hash{});
    if (!storageIt.ok()) return storageIt.error();
    auto sub = generateTrieRoot(db, "", **storageIt, accountHash, stackTrieGenerate, nullptr, st, false);
    (*storageIt)->Release();
    return sub;
  };
  auto got = generateTrieRoot(nullptr, "", **acctIt, Hash{}, stackTrieGenerate, leaf, stats.get(), true);
  (*acctIt)->Release();
  if (!got.ok()) return got.error();
  if (*got != root) {
    return Error::Text(Sprintf("state root hash mismatch: got %x, want %x", got->Bytes(), root.Bytes()));
  }
  return {};
}

}  // namespace qc::vmengine::evmengine::evm::core::state::snapshot
