/*
 * Keeps trie nodes in memory until they are dropped or written to disk. The map dirties_ holds
 * them by hash with a count of parents, and a flush list from oldest_ to newest_ links them in
 * insertion order; the entry under the zero hash is a meta root to which live roots are tied.
 * Update inserts nodes, Reference and Dereference move the counts, Commit writes one trie with
 * children first, and Cap writes the oldest nodes until the size fits. Reads try the clean cache,
 * then dirties_, then the disk. dirtiesSize_ and childrenSize_ must follow each change to the map.
 */
#include "vmengine/evmengine/evm/trie/database.h"

#include <thread>

#include "util/strfmt/strfmt.h"
#include "vmengine/evmengine/evm/core/rawdb/accessors.h"
#include "vmengine/evmengine/evm/core/types/hashing.h"
#include "vmengine/evmengine/evm/log/log.h"
#include "vmengine/evmengine/evm/metrics/metrics.h"

namespace qc::vmengine::evmengine::evm::trie {

// Fixed overhead that Cap and Size count for an entry. It is a shallow sizeof: what node and
// children point to is not in it.
const size_t cachedNodeSize = sizeof(cachedNode);

namespace {

using Clock = std::chrono::steady_clock;
using metrics::NewRegisteredMeter;
using metrics::NewRegisteredResettingTimer;

// Registered once for the process, so the figures of several databases add up in the same meters.
const auto memcacheCleanHitMeter = NewRegisteredMeter("trie/memcache/clean/hit");
const auto memcacheCleanMissMeter = NewRegisteredMeter("trie/memcache/clean/miss");
const auto memcacheCleanReadMeter = NewRegisteredMeter("trie/memcache/clean/read");
const auto memcacheCleanWriteMeter = NewRegisteredMeter("trie/memcache/clean/write");
const auto memcacheDirtyHitMeter = NewRegisteredMeter("trie/memcache/dirty/hit");
const auto memcacheDirtyMissMeter = NewRegisteredMeter("trie/memcache/dirty/miss");
const auto memcacheDirtyReadMeter = NewRegisteredMeter("trie/memcache/dirty/read");
const auto memcacheDirtyWriteMeter = NewRegisteredMeter("trie/memcache/dirty/write");
const auto memcacheFlushTimeTimer = NewRegisteredResettingTimer("trie/memcache/flush/time");
const auto memcacheFlushNodesMeter = NewRegisteredMeter("trie/memcache/flush/nodes");
const auto memcacheFlushSizeMeter = NewRegisteredMeter("trie/memcache/flush/size");
const auto memcacheGCTimeTimer = NewRegisteredResettingTimer("trie/memcache/gc/time");
const auto memcacheGCNodesMeter = NewRegisteredMeter("trie/memcache/gc/nodes");
const auto memcacheGCSizeMeter = NewRegisteredMeter("trie/memcache/gc/size");
const auto memcacheCommitTimeTimer = NewRegisteredResettingTimer("trie/memcache/commit/time");
const auto memcacheCommitNodesMeter = NewRegisteredMeter("trie/memcache/commit/nodes");
const auto memcacheCommitSizeMeter = NewRegisteredMeter("trie/memcache/commit/size");

// preimageStore::commit without force writes nothing until the held preimages exceed 4194304
// bytes.
constexpr double kPreimageLimit = 4 * 1024 * 1024;

common::PrettyDuration pretty(std::chrono::nanoseconds d) { return common::PrettyDuration{d.count()}; }

// Calls fn with every hash the raw node refers to, embedded nodes walked through.
void forGatherChildren(const trie::Node& n, const std::function<void(const Hash&)>& fn) {
  if (!n) return;
  switch (n->kind) {
    case NodeKind::RawShort:
      forGatherChildren(as<rawShortNode>(n).Val, fn);
      return;
    case NodeKind::RawFull:
      // Only the 16 branch slots can lead to child nodes; the 17th holds the value that ends at
      // this node.
      for (int i = 0; i < 16; ++i) forGatherChildren(as<rawFullNode>(n).Children[i], fn);
      return;
    case NodeKind::Hash:
      fn(common::BytesToHash(as<hashNode>(n).data));
      return;
    default:
      return;  // values, blobs and empty slots refer to nothing
  }
}

// The children of an entry: the explicit map first, then the node's own.
std::vector<Hash> childrenOf(const cachedNode& e) {
  // A hash is listed once per reference in the node: a child found in slots 3 and 7 appears twice.
  // insert and dereference both walk this list, so counts go up and down by the same amount.
  std::vector<Hash> out;
  if (e.children) {
    for (const auto& [h, _] : *e.children) out.push_back(h);
  }
  if (e.node && e.node->kind != NodeKind::Raw) forGatherChildren(e.node, [&](const Hash& h) { out.push_back(h); });
  return out;
}

Bytes rlpOf(const cachedNode& e) {
  // The entry must have a node, which the meta root has not. A raw blob is already the encoding
  // and is returned as it is; other kinds are encoded here.
  if (e.node->kind == NodeKind::Raw) return as<rawNode>(e.node).data;
  return nodeToBytes(e.node);
}

// A live node graph from a raw one; shares byte strings only by copy of the
// (immutable) child references.
trie::Node expandNode(const Bytes& hash, const trie::Node& n) {
  if (!n) return n;
  switch (n->kind) {
    case NodeKind::RawShort: {
      const auto& sn = as<rawShortNode>(n);
      // Only the outermost node carries the known hash; embedded children are expanded with an
      // empty one.
      return std::make_shared<shortNode>(compactToHex(sn.Key), expandNode({}, sn.Val), nodeFlag{hash, false});
    }
    case NodeKind::RawFull: {
      auto fn = std::make_shared<fullNode>();
      fn->flags = nodeFlag{hash, false};
      // All 17 slots are copied, the value included, unlike in forGatherChildren.
      for (int i = 0; i < 17; ++i) fn->Children[i] = expandNode({}, as<rawFullNode>(n).Children[i]);
      return fn;
    }
    default:
      return n;  // value and hash nodes as they are
  }
}

trie::Node mustDecode(const Hash& hash, ByteView blob) {
  auto n = decodeNodeUnsafe(hash, blob);
  if (!n.ok()) {
    // A stored node that does not decode: the store is damaged. Report it as
    // missing rather than ending the process.
    log::Root().Error("Failed to decode stored trie node", {"hash", hash, "err", n.error()});
    return nullptr;
  }
  return *n;
}

// Database::Node returns this for an absent node, and NodeBlob compares against it to turn absence
// into an empty blob while passing other errors on.
const Error errNotFound = Error::Text("not found");

// Reads nodes for the tries: a node the store holds none of is empty (the
// trie's missing node), one the store cannot read that store's failure
// (which the missing node's error carries, naming the store).
class hashReader final : public Reader {
 public:
  // keep holds shared ownership, so the database lives at least as long as the reader. It is null
  // when the database is not owned by a shared_ptr, and then the caller must keep the database
  // alive.
  hashReader(Database* db, std::shared_ptr<Database> keep) : db_(db), keep_(std::move(keep)) {}
  // Owner and path are ignored: nodes are found by hash alone.
  Result<trie::Node> NodeOf(const Hash&, ByteView, const Hash& hash) override { return db_->node(hash); }
  Result<Bytes> NodeBlob(const Hash&, ByteView, const Hash& hash) override {
    auto blob = db_->Node(hash);
    if (blob.ok()) return std::move(*blob);
    if (Error::Same(blob.error(), errNotFound)) return Bytes{};
    return blob.error();
  }

 private:
  Database* db_;
  std::shared_ptr<Database> keep_;
};

}  // namespace

// Moves nodes just written by Commit from the dirty cache to the clean cache.
class cleaner final : public ethdb::KeyValueWriter {
 public:
  explicit cleaner(Database* db) : db_(db) {}
  // Called by the batch's replay, once the batch is on disk. The caller must hold lock_
  // exclusively, since this changes the map, the flush list and the sizes.
  Error Put(ByteView key, ByteView rlp) override {
    Hash hash = common::BytesToHash(key);
    auto it = db_->dirties_.find(hash);
    // A node reached through two parents can be in the batch twice; the second time its entry is
    // gone and there is nothing to do.
    if (it == db_->dirties_.end()) return Error();
    // Unlinked before the erase, because the neighbours are found through the links in this entry.
    db_->removeFromFlushList(hash, it->second);
    db_->dirtiesSize_ -= static_cast<double>(common::HashLength + it->second.size);
    // The entry goes with its whole child map, so the map's 48 and 34 for each child come off
    // together.
    if (it->second.children) db_->childrenSize_ -= 48 + 34 * static_cast<double>(it->second.children->size());
    db_->dirties_.erase(it);
    if (db_->cleans_) {
      db_->cleans_->Set(hash.Bytes(), Bytes(rlp.begin(), rlp.end()));
      memcacheCleanWriteMeter->Mark(static_cast<int64_t>(rlp.size()));
    }
    return Error();
  }
  // The commit walk only puts nodes, so a delete in a replayed batch is an error.
  Error Delete(ByteView) override { return Error::Text("not implemented"); }

 private:
  Database* db_;
};

// ---- preimage store ----

void preimageStore::insertPreimage(const std::map<Hash, Bytes>& preimages) {
  std::unique_lock l(lock_);
  for (const auto& [hash, preimage] : preimages) {
    // The first preimage stored for a hash stays, and its size is counted once.
    if (preimages_.count(hash)) continue;
    preimages_.emplace(hash, preimage);
    preimagesSize_ += static_cast<double>(common::HashLength + preimage.size());
  }
}

Bytes preimageStore::preimage(const Hash& hash) {
  {
    // The lock covers only the lookup and the copy; the disk read below runs without it.
    std::shared_lock l(lock_);
    auto it = preimages_.find(hash);
    if (it != preimages_.end()) return it->second;
  }
  return rawdb::ReadPreimage(*disk_, hash);
}

Error preimageStore::commit(bool force) {
  std::unique_lock l(lock_);
  // A forced commit goes on even below the limit.
  if (preimagesSize_ <= kPreimageLimit && !force) return Error();
  auto batch = disk_->NewBatch();
  if (Error err = rawdb::WritePreimages(*batch, preimages_)) return err;
  if (Error err = batch->Write()) return err;
  // Cleared only after the write succeeded, so that a failed commit keeps the preimages for a
  // later try.
  preimages_.clear();
  preimagesSize_ = 0;
  return Error();
}

StorageSize preimageStore::size() {
  std::shared_lock l(lock_);
  return StorageSize{preimagesSize_};
}

// ---- construction and reads ----

Database::Database(std::shared_ptr<ethdb::KeyValueStore> diskdb, const Config* config) : diskdb_(std::move(diskdb)) {
  // Cache is given in MiB: 256 becomes 268435456 bytes. Without a config or with a size of 0,
  // cleans_ stays null and each use of it is skipped.
  if (config && config->Cache > 0) {
    size_t bytes = static_cast<size_t>(config->Cache) * 1024 * 1024;
    cleans_ = config->Journal.empty() ? std::make_unique<cleanCache>(bytes)
                                      : cleanCache::LoadFromFileOrNew(config->Journal, bytes);
  }
  if (config && config->Preimages) preimages_ = std::make_shared<preimageStore>(diskdb_);
  // The meta root has a child map but no node. It never enters the flush list, and size estimates
  // leave it out by counting dirties_.size() - 1.
  cachedNode meta;
  meta.children = std::make_unique<std::map<Hash, uint16_t>>();
  dirties_.emplace(Hash{}, std::move(meta));
}

std::shared_ptr<Database> NewDatabaseWithConfig(std::shared_ptr<ethdb::KeyValueStore> diskdb, const Config* config) {
  return std::make_shared<Database>(std::move(diskdb), config);
}

std::shared_ptr<Database> NewDatabase(std::shared_ptr<ethdb::KeyValueStore> diskdb) {
  return NewDatabaseWithConfig(std::move(diskdb), nullptr);
}

std::shared_ptr<Reader> Database::GetReader(const Hash&) {
  // The root is not checked; a reader serves whatever the database can find.
  return std::make_shared<hashReader>(this, weak_from_this().lock());
}

trie::Node Database::node(const Hash& hash) {
  // The zero hash would find the meta root's entry, which is no trie node.
  if (hash == Hash{}) return nullptr;
  if (cleans_) {
    if (auto enc = cleans_->Get(hash.Bytes())) {
      memcacheCleanHitMeter->Mark(1);
      memcacheCleanReadMeter->Mark(static_cast<int64_t>(enc->size()));
      return mustDecode(hash, *enc);
    }
  }
  trie::Node dirty;
  uint16_t size = 0;
  bool found = false;
  {
    // Copies the shared pointer under the lock. The node then stays alive if its entry is erased,
    // and decoding or expanding it needs no lock.
    std::shared_lock l(lock_);
    auto it = dirties_.find(hash);
    if (it != dirties_.end()) {
      dirty = it->second.node;
      size = it->second.size;
      found = true;
    }
  }
  if (found) {
    memcacheDirtyHitMeter->Mark(1);
    memcacheDirtyReadMeter->Mark(size);
    // A raw blob has to be decoded; other kinds are already parsed and only need expanding.
    if (dirty && dirty->kind == NodeKind::Raw) return mustDecode(hash, as<rawNode>(dirty).data);
    return expandNode(hash.Bytes(), dirty);
  }
  memcacheDirtyMissMeter->Mark(1);
  auto enc = diskdb_->Get(hash);
  if (!enc.ok() || enc->empty()) return nullptr;
  if (cleans_) {
    cleans_->Set(hash.Bytes(), *enc);
    memcacheCleanMissMeter->Mark(1);
    memcacheCleanWriteMeter->Mark(static_cast<int64_t>(enc->size()));
  }
  return mustDecode(hash, *enc);
}

Result<Bytes> Database::Node(const Hash& hash) {
  if (hash == Hash{}) return errNotFound;
  if (cleans_) {
    if (auto enc = cleans_->Get(hash.Bytes())) {
      memcacheCleanHitMeter->Mark(1);
      memcacheCleanReadMeter->Mark(static_cast<int64_t>(enc->size()));
      return std::move(*enc);
    }
  }
  // Only node and size are taken, which is all rlpOf and the meter need, so the encoding is made
  // after the lock is released.
  std::optional<cachedNode> copy;
  {
    std::shared_lock l(lock_);
    auto it = dirties_.find(hash);
    if (it != dirties_.end()) {
      copy.emplace();
      copy->node = it->second.node;
      copy->size = it->second.size;
    }
  }
  if (copy && copy->node) {
    memcacheDirtyHitMeter->Mark(1);
    memcacheDirtyReadMeter->Mark(copy->size);
    return rlpOf(*copy);
  }
  memcacheDirtyMissMeter->Mark(1);
  // Keeps a failed read apart from an absent node: the first returns the store's error, the second
  // falls through to errNotFound.
  Result<std::optional<Bytes>> read = rawdb::ReadPresent(*diskdb_, hash.Bytes());
  if (!read.ok()) return read.error();
  Bytes enc = *read ? std::move(**read) : Bytes{};
  if (!enc.empty()) {
    if (cleans_) {
      cleans_->Set(hash.Bytes(), enc);
      memcacheCleanMissMeter->Mark(1);
      memcacheCleanWriteMeter->Mark(static_cast<int64_t>(enc.size()));
    }
    return enc;
  }
  return errNotFound;
}

std::vector<Hash> Database::Nodes() {
  std::shared_lock l(lock_);
  std::vector<Hash> out;
  out.reserve(dirties_.size());
  for (const auto& [h, _] : dirties_) {
    // Leaves out the meta root.
    if (h != Hash{}) out.push_back(h);
  }
  return out;
}

// ---- insertion and references ----

void Database::insert(const Hash& hash, uint16_t size, const trie::Node& n) {
  // A node already held is left alone. Returning before the loop below keeps its children from
  // being counted a second time. The caller holds lock_ exclusively.
  if (dirties_.count(hash)) return;
  memcacheDirtyWriteMeter->Mark(size);
  cachedNode entry;
  entry.node = n;
  entry.size = size;
  entry.flushPrev = newest_;
  // Only children already in dirties_ are counted, so children have to be inserted before their
  // parents. A child that is not there is passed over.
  for (const Hash& child : childrenOf(entry)) {
    auto c = dirties_.find(child);
    if (c != dirties_.end()) c->second.parents++;
  }
  dirties_.emplace(hash, std::move(entry));
  // An empty list is told by oldest_ alone. newest_ may still name the last node removed, and both
  // are set afresh here.
  if (oldest_ == Hash{}) {
    oldest_ = newest_ = hash;
  } else {
    dirties_[newest_].flushNext = hash;
    newest_ = hash;
  }
  // Counts the hash and the encoded size; the fixed overhead is added in Cap and Size.
  dirtiesSize_ += static_cast<double>(common::HashLength + size);
}

void Database::Reference(const Hash& child, const Hash& parent) {
  std::unique_lock l(lock_);
  reference(child, parent);
}

void Database::reference(const Hash& child, const Hash& parent) {
  auto c = dirties_.find(child);
  // A child that is not in memory needs no count to keep it there.
  if (c == dirties_.end()) return;
  auto p = dirties_.find(parent);
  if (p == dirties_.end()) return;  // the parent is on disk: nothing holds the child in memory
  cachedNode& pe = p->second;
  if (!pe.children) {
    pe.children = std::make_unique<std::map<Hash, uint16_t>>();
    // The map costs 48 and each distinct child 34. The same figures are taken off wherever a map
    // or an edge goes away.
    childrenSize_ += 48;
  } else if (pe.children->count(child) && parent != Hash{}) {
    // An ordinary parent holds a child at most once. The meta root counts repeats, so a root
    // referenced twice needs two Dereference calls.
    return;
  }
  c->second.parents++;
  uint16_t& count = (*pe.children)[child];
  count++;
  // Repeats raise the count but add no entry: two references to one root add 34 in all.
  if (count == 1) childrenSize_ += 34;
}

void Database::Dereference(const Hash& root) {
  // The zero hash is the meta root itself, and dropping it would lose the references to the live
  // roots.
  if (root == Hash{}) {
    log::Root().Error("Attempted to dereference the trie cache meta root");
    return;
  }
  std::unique_lock l(lock_);
  // Counts from before the walk; the differences afterwards are what the walk freed.
  size_t nodes = dirties_.size();
  double storage = dirtiesSize_;
  auto start = Clock::now();
  dereference(root, Hash{});
  auto elapsed = Clock::now() - start;
  uint64_t removed = nodes - dirties_.size();
  gcnodes_ += removed;
  gcsize_ += storage - dirtiesSize_;
  gctime_ += elapsed;
  memcacheGCTimeTimer->Update(elapsed);
  memcacheGCSizeMeter->Mark(static_cast<int64_t>(storage - dirtiesSize_));
  memcacheGCNodesMeter->Mark(static_cast<int64_t>(removed));
  log::Root().Debug("Dereferenced trie from memory database",
                    {"nodes", removed, "size", StorageSize{storage - dirtiesSize_}, "time", pretty(elapsed), "gcnodes",
                     gcnodes_, "gcsize", StorageSize{gcsize_}, "gctime", pretty(gctime_), "livenodes",
                     dirties_.size(), "livesize", StorageSize{dirtiesSize_}});
}

// Takes away one edge from parent to child and drops the child when no parent is left, then does
// the same for its children. A subtree shared with another live trie keeps a count above 0, so the
// walk stops there. The caller holds lock_ exclusively.
void Database::dereference(const Hash& child, const Hash& parent) {
  auto p = dirties_.find(parent);
  if (p != dirties_.end() && p->second.children) {
    auto it = p->second.children->find(child);
    if (it != p->second.children->end() && it->second > 0) {
      // The count passes 1 only under the meta root; the edge goes when it reaches 0.
      if (--it->second == 0) {
        p->second.children->erase(it);
        childrenSize_ -= 34;
      }
    }
  }
  auto c = dirties_.find(child);
  // The child may have been written out by Cap or Commit already, and then there is nothing to
  // drop.
  if (c == dirties_.end()) return;
  // The guard keeps the unsigned count from wrapping for a node that was never referenced.
  if (c->second.parents > 0) c->second.parents--;
  if (c->second.parents == 0) {
    removeFromFlushList(child, c->second);
    // Listed before the recursion, because each call below removes its edge from this entry's
    // child map.
    std::vector<Hash> kids = childrenOf(c->second);
    for (const Hash& g : kids) dereference(g, child);
    c = dirties_.find(child);  // the walk may have rehashed the map
    if (c == dirties_.end()) return;
    dirtiesSize_ -= static_cast<double>(common::HashLength + c->second.size);
    // The recursive calls have already taken off 34 for each explicit child, so only the map's own
    // 48 is left. Cap and cleaner drop an entry without that walk and subtract both parts.
    if (c->second.children) childrenSize_ -= 48;
    dirties_.erase(c);
  }
}

// Unlinks an entry but leaves it in dirties_; erasing it is the caller's part. Three cases: the
// head moves on, the tail moves back, or the two neighbours are joined. A sole node is the head
// and leaves oldest_ zero.
void Database::removeFromFlushList(const Hash& hash, cachedNode& entry) {
  if (hash == oldest_) {
    oldest_ = entry.flushNext;
    if (oldest_ != Hash{}) dirties_[oldest_].flushPrev = Hash{};
  } else if (hash == newest_) {
    newest_ = entry.flushPrev;
    if (newest_ != Hash{}) dirties_[newest_].flushNext = Hash{};
  } else {
    // Indexing would create an entry for an unknown hash, so links may name only nodes that are
    // still in the map.
    dirties_[entry.flushPrev].flushNext = entry.flushNext;
    dirties_[entry.flushNext].flushPrev = entry.flushPrev;
  }
}

size_t Database::childrenMapKeys(const Hash& hash) {
  // Gives 0 for an unknown hash or an entry without a map. It takes no lock of its own.
  auto it = dirties_.find(hash);
  return it != dirties_.end() && it->second.children ? it->second.children->size() : 0;
}

// ---- update ----

Error Database::Update(const MergedNodeSet& nodes) {
  std::unique_lock l(lock_);
  // Storage tries go in before the account trie, which has the zero owner. Their nodes are then
  // older in the flush list, and Cap writes them before the account nodes that lead to them.
  std::vector<Hash> order;
  for (const auto& [owner, _] : nodes.sets) {
    if (owner != Hash{}) order.push_back(owner);
  }
  if (nodes.sets.count(Hash{})) order.push_back(Hash{});
  for (const Hash& owner : order) {
    const NodeSet& set = *nodes.sets.at(owner);
    // The listed order is kept because insert counts only children that are already present.
    for (const std::string& path : set.updates.order) {
      auto it = set.updates.nodes.find(path);
      if (it == set.updates.nodes.end()) {
        // Returning here leaves the nodes inserted so far in place.
        return Error::Text(util::strfmt::Sprintf("missing node %s %v", hexOf(owner), Bytes(path.begin(), path.end())));
      }
      const memoryNode& n = it->second.node;
      insert(n.hash, n.size, n.node);
    }
  }
  auto acct = nodes.sets.find(Hash{});
  if (acct != nodes.sets.end()) {
    // An account's storage root lies inside the leaf's value, where childrenOf does not look. The
    // explicit edge ties the storage trie to the node holding the leaf, so that both are committed
    // and dropped together.
    for (const auto& lf : acct->second->leaves) {
      core::types::StateAccount account;
      if (Error err = rlp::DecodeBytes(lf->blob, &account)) return err;
      // An account without storage has the empty root, for which there is no node to hold. A
      // storage root that is not in dirties_ is passed over by reference.
      if (account.Root != emptyRoot()) reference(account.Root, lf->parent);
    }
  }
  return Error();
}

// ---- commit ----

Error Database::Commit(const Hash& node, bool report, const std::function<void(const Hash&)>& callback) {
  auto start = Clock::now();
  auto batch = diskdb_->NewBatch();
  if (preimages_) {
    // Forced, so the preimages are on disk before the nodes, whatever their size.
    if (Error err = preimages_->commit(true)) return err;
  }
  size_t nodes;
  double storage;
  {
    // Figures from before the walk, for the statistics at the end; the lock is released again
    // because commit takes it itself.
    std::shared_lock l(lock_);
    nodes = dirties_.size();
    storage = dirtiesSize_;
  }
  cleaner uncacher(this);
  if (Error err = commit(node, *batch, uncacher, callback)) {
    log::Root().Error("Failed to commit trie from trie database", {"err", err});
    return err;
  }
  // Written before the replay drops the entries. A reader that no longer finds a node in dirties_
  // can then read it from disk.
  if (Error err = batch->Write()) {
    log::Root().Error("Failed to write trie to disk", {"err", err});
    return err;
  }
  // Held through the replay, as cleaner requires, and on to the resetting of the counters.
  std::unique_lock l(lock_);
  if (Error err = batch->Replay(uncacher)) return err;
  batch->Reset();
  auto elapsed = Clock::now() - start;
  uint64_t removed = nodes - dirties_.size();
  double dropped = storage - dirtiesSize_;
  memcacheCommitTimeTimer->Update(elapsed);
  memcacheCommitSizeMeter->Mark(static_cast<int64_t>(dropped));
  memcacheCommitNodesMeter->Mark(static_cast<int64_t>(removed));
  // Counts since the last Commit: if Cap wrote 300 nodes and this call removed 200, the log shows
  // 500.
  std::vector<log::Value> ctx = {"nodes", removed + flushnodes_, "size", StorageSize{dropped + flushsize_}, "time",
                                 pretty(elapsed + flushtime_), "gcnodes", gcnodes_, "gcsize", StorageSize{gcsize_},
                                 "gctime", pretty(gctime_), "livenodes", dirties_.size(), "livesize",
                                 StorageSize{dirtiesSize_}};
  if (report) {
    log::Root().Info("Persisted trie from memory database", std::move(ctx));
  } else {
    log::Root().Debug("Persisted trie from memory database", std::move(ctx));
  }
  // The next Commit starts its sums from zero.
  gcnodes_ = 0;
  gcsize_ = 0;
  gctime_ = {};
  flushnodes_ = 0;
  flushsize_ = 0;
  flushtime_ = {};
  return Error();
}

Error Database::commit(const Hash& hash, ethdb::Batch& batch, ethdb::KeyValueWriter& uncacher,
                       const std::function<void(const Hash&)>& callback) {
  auto it = dirties_.find(hash);
  // Nothing to write for a node that is not in memory, such as one an earlier replay has removed,
  // nor for an entry without a node.
  if (it == dirties_.end() || !it->second.node) return Error();
  // Copies: a replay below may drop this very entry.
  std::vector<Hash> kids = childrenOf(it->second);
  cachedNode copy;
  copy.node = it->second.node;
  // Children go into the batch before their parent, so a batch written halfway through the walk
  // holds no parent ahead of its children.
  for (const Hash& child : kids) {
    if (Error err = commit(child, batch, uncacher, callback)) return err;
  }
  if (Error err = rawdb::WriteLegacyTrieNode(batch, hash, rlpOf(copy))) return err;
  // At this point the node is in the batch but not necessarily on disk.
  if (callback) callback(hash);
  if (batch.ValueSize() >= ethdb::IdealBatchSize) {
    if (Error err = batch.Write()) return err;
    // Taken only after the recursive calls for the children have returned, and released before the
    // parent goes on, so the lock is never requested twice by the walk.
    std::unique_lock l(lock_);
    // The error is kept until after the reset, so the batch is emptied in either case.
    Error err = batch.Replay(uncacher);
    batch.Reset();
    if (err) return err;
  }
  return Error();
}

// ---- cap ----

Error Database::Cap(StorageSize limit) {
  size_t nodes = dirties_.size();
  double storage = dirtiesSize_;
  auto start = Clock::now();
  auto batch = diskdb_->NewBatch();
  // The same estimate as in Size: node data, overhead for each entry but the meta root, and the
  // child maps without the meta root's edges. With 1001 entries and 3 live roots, the overhead
  // counts 1000 times and 102 comes off.
  double size = dirtiesSize_ + static_cast<double>((dirties_.size() - 1) * cachedNodeSize) + childrenSize_ -
                34 * static_cast<double>(childrenMapKeys(Hash{}));
  if (preimages_) {
    // Not forced: preimages are written only when they have passed their own limit.
    if (Error err = preimages_->commit(false)) return err;
  }
  // The first pass only writes and moves this local cursor. The entries stay in dirties_, so
  // readers find them there until the disk has them all.
  Hash oldest = oldest_;
  while (size > limit.v && oldest != Hash{}) {
    const cachedNode& e = dirties_.at(oldest);
    if (Error err = rawdb::WriteLegacyTrieNode(*batch, oldest, rlpOf(e))) return err;
    if (batch->ValueSize() >= ethdb::IdealBatchSize) {
      if (Error err = batch->Write()) {
        log::Root().Error("Failed to write flush list to disk", {"err", err});
        return err;
      }
      batch->Reset();
    }
    // Lowers the local estimate by what the second pass will free for this entry; the member sizes
    // are not touched yet.
    size -= static_cast<double>(common::HashLength + e.size + cachedNodeSize);
    if (e.children) size -= 48 + 34 * static_cast<double>(e.children->size());
    oldest = e.flushNext;
  }
  // Writes the last, partly filled batch before any entry is dropped.
  if (Error err = batch->Write()) {
    log::Root().Error("Failed to write flush list to disk", {"err", err});
    return err;
  }
  std::unique_lock l(lock_);
  // The second pass drops what the first wrote, from the head up to where the cursor stopped. When
  // the whole list was written the cursor is zero, and the loop ends as oldest_ gets there.
  while (oldest_ != oldest) {
    auto it = dirties_.find(oldest_);
    // Read before the erase, which destroys the link.
    Hash next = it->second.flushNext;
    dirtiesSize_ -= static_cast<double>(common::HashLength + it->second.size);
    if (it->second.children) childrenSize_ -= 48 + 34 * static_cast<double>(it->second.children->size());
    dirties_.erase(it);
    oldest_ = next;
  }
  // The node that is now the head must not point back to an erased one.
  if (oldest_ != Hash{}) dirties_[oldest_].flushPrev = Hash{};
  auto elapsed = Clock::now() - start;
  uint64_t removed = nodes - dirties_.size();
  flushnodes_ += removed;
  flushsize_ += storage - dirtiesSize_;
  flushtime_ += elapsed;
  memcacheFlushTimeTimer->Update(elapsed);
  memcacheFlushSizeMeter->Mark(static_cast<int64_t>(storage - dirtiesSize_));
  memcacheFlushNodesMeter->Mark(static_cast<int64_t>(removed));
  log::Root().Debug("Persisted nodes from memory database",
                    {"nodes", removed, "size", StorageSize{storage - dirtiesSize_}, "time", pretty(elapsed),
                     "flushnodes", flushnodes_, "flushsize", StorageSize{flushsize_}, "flushtime",
                     pretty(flushtime_), "livenodes", dirties_.size(), "livesize", StorageSize{dirtiesSize_}});
  return Error();
}

// ---- sizes, caches, preimages ----

std::pair<StorageSize, StorageSize> Database::Size() {
  std::shared_lock l(lock_);
  // Edges from the meta root are in childrenSize_ but are left out of the reported size.
  double metarootRefs = 34 * static_cast<double>(childrenMapKeys(Hash{}));
  double dirty = dirtiesSize_ + childrenSize_ + static_cast<double>((dirties_.size() - 1) * cachedNodeSize) - metarootRefs;
  StorageSize pre{0};
  // The preimage store has a lock of its own, and its size is reported apart from the nodes.
  if (preimages_) pre = preimages_->size();
  return {StorageSize{dirty}, pre};
}

Error Database::saveCache(const std::string& dir, int threads) {
  // Without a clean cache there is nothing to save, which counts as success.
  if (!cleans_) return Error();
  log::Root().Info("Writing clean trie cache to disk", {"path", dir, "threads", threads});
  auto start = Clock::now();
  if (Error err = cleans_->SaveToFileConcurrent(dir, threads)) {
    log::Root().Error("Failed to persist clean trie cache", {"error", err});
    return err;
  }
  log::Root().Info("Persisted the clean trie cache", {"path", dir, "elapsed", pretty(Clock::now() - start)});
  return Error();
}

Error Database::SaveCache(const std::string& dir) {
  int threads = static_cast<int>(std::thread::hardware_concurrency());
  // hardware_concurrency may return 0 when it cannot tell, and one thread is used then. The cache
  // itself uses at most one thread per shard.
  return saveCache(dir, threads > 0 ? threads : 1);
}

// Blocks the calling thread until stop returns true. stop is not asked while a save is running,
// and a failed save is logged by saveCache and tried again at the next turn.
void Database::SaveCachePeriodically(const std::string& dir, std::chrono::nanoseconds interval,
                                     const std::function<bool()>& stop) {
  auto next = Clock::now() + interval;
  while (!stop()) {
    auto now = Clock::now();
    if (now >= next) {
      (void)saveCache(dir, 1);
      // Counted from before the save: with an interval of 10 s and a save of 12 s, the next one
      // starts as soon as stop has been asked.
      next = now + interval;
      continue;
    }
    // Sleeps at most 100 ms at a time, so a long interval does not delay the answer to stop.
    std::this_thread::sleep_for(std::min<std::chrono::nanoseconds>(next - now, std::chrono::milliseconds(100)));
  }
}

Error Database::CommitPreimages() {
  std::unique_lock l(lock_);
  // Without a preimage store the call succeeds and writes nothing.
  if (!preimages_) return Error();
  return preimages_->commit(true);
}

}  // namespace qc::vmengine::evmengine::evm::trie
