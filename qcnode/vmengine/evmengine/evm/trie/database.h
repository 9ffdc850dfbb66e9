// The trie node database: the layer between the tries and the key-value
// database. It keeps committed but unwritten nodes in a reference-counted
// dirty cache with a flush list in insertion order, an optional clean cache
// of node encodings known to be on disk, and an optional preimage store.
// Nodes lie on disk under their bare 32-byte hash ("hashScheme").
//
// Thread safety: one readers-writer lock guards the dirty cache, the flush
// list and the counters. Readers (Node, the readers from GetReader, Nodes,
// Size) may run on any number of threads beside each other and beside one
// writer. The writers (Update, Commit, Cap, Reference, Dereference) must come
// from one thread at a time: the walks of Commit and Cap read the dirty cache
// without the lock. The preimage store's lock is always taken after the
// database's. Readers handed out by GetReader keep the database alive when it
// was made by NewDatabase/NewDatabaseWithConfig.
#pragma once

#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <utility>

#include "vmengine/evmengine/evm/common/types.h"
#include "vmengine/evmengine/evm/ethdb/database.h"
#include "vmengine/evmengine/evm/trie/cleancache.h"
#include "vmengine/evmengine/evm/trie/hasher.h"
#include "vmengine/evmengine/evm/trie/trie.h"

namespace qc::vmengine::evmengine::evm::trie {

using common::StorageSize;

struct Config {
  int Cache = 0;        // clean cache size in MiB; 0 or less: none
  std::string Journal;  // folder of a saved clean cache to load at construction
  bool Preimages = false;
};

struct hashOf {
  size_t operator()(const Hash& h) const noexcept {
    size_t v;
    static_assert(sizeof v <= sizeof h);
    std::memcpy(&v, h.data(), sizeof v);
    return v;
  }
};

// The preimages of hashed trie keys, written to disk in batches.
class preimageStore {
 public:
  explicit preimageStore(std::shared_ptr<ethdb::KeyValueStore> disk) : disk_(std::move(disk)) {}
  // Adds the entries not yet present; present hashes keep their first preimage.
  void insertPreimage(const std::map<Hash, Bytes>& preimages);
  // From memory, else from disk; empty when neither has it.
  Bytes preimage(const Hash& hash);
  // Writes the pending preimages when forced or when they pass 4 MiB.
  Error commit(bool force);
  StorageSize size();

 private:
  std::shared_mutex lock_;
  std::shared_ptr<ethdb::KeyValueStore> disk_;
  std::map<Hash, Bytes> preimages_;
  double preimagesSize_ = 0;
};

// One dirty entry.
struct cachedNode {
  trie::Node node;  // raw form; none for the meta-root
  uint16_t size = 0;
  uint32_t parents = 0;
  std::unique_ptr<std::map<Hash, uint16_t>> children;
  Hash flushPrev{};
  Hash flushNext{};
};

class Database : public NodeReader, public std::enable_shared_from_this<Database> {
 public:
  Database(std::shared_ptr<ethdb::KeyValueStore> diskdb, const Config* config);

  std::shared_ptr<ethdb::KeyValueStore> DiskDB() const { return diskdb_; }
  std::string Scheme() const { return "hashScheme"; }
  // A reader on this database, whatever the root.
  std::shared_ptr<Reader> GetReader(const Hash& root) override;

  // A node's stored encoding; "not found" when no store has it; the disk
  // store's failure, naming it, when it cannot be read.
  Result<Bytes> Node(const Hash& hash);
  std::vector<Hash> Nodes();
  void Reference(const Hash& child, const Hash& parent);
  void Dereference(const Hash& root);
  // Inserts committed nodes (storage tries first, then the account trie) and
  // links each account leaf to its storage root.
  Error Update(const MergedNodeSet& nodes);
  // Writes the trie below node to disk.
  Error Commit(const Hash& node, bool report, const std::function<void(const Hash&)>& callback = nullptr);
  // Writes the oldest dirty nodes until the dirty cache fits in limit.
  Error Cap(StorageSize limit);
  // (dirty cache, preimage store) sizes.
  std::pair<StorageSize, StorageSize> Size();
  Error SaveCache(const std::string& dir);
  // Saves with one thread at every interval until stop returns true; stop is
  // polled at least every 100 ms.
  void SaveCachePeriodically(const std::string& dir, std::chrono::nanoseconds interval,
                             const std::function<bool()>& stop);
  Error CommitPreimages();

  // The decoded node (none when not found); shared by the readers.
  trie::Node node(const Hash& hash);
  const std::shared_ptr<preimageStore>& preimages() const { return preimages_; }
  bool hasCleans() const { return cleans_ != nullptr; }

 private:
  friend class cleaner;
  friend class DatabaseTest;
  void insert(const Hash& hash, uint16_t size, const trie::Node& n);
  void reference(const Hash& child, const Hash& parent);
  void dereference(const Hash& child, const Hash& parent);
  Error commit(const Hash& hash, ethdb::Batch& batch, ethdb::KeyValueWriter& uncacher,
               const std::function<void(const Hash&)>& callback);
  void removeFromFlushList(const Hash& hash, cachedNode& entry);
  Error saveCache(const std::string& dir, int threads);
  size_t childrenMapKeys(const Hash& hash);

  std::shared_ptr<ethdb::KeyValueStore> diskdb_;
  std::unique_ptr<cleanCache> cleans_;
  std::unordered_map<Hash, cachedNode, hashOf> dirties_;
  Hash oldest_{};
  Hash newest_{};
  std::chrono::nanoseconds gctime_{0};
  uint64_t gcnodes_ = 0;
  double gcsize_ = 0;
  std::chrono::nanoseconds flushtime_{0};
  uint64_t flushnodes_ = 0;
  double flushsize_ = 0;
  double dirtiesSize_ = 0;
  double childrenSize_ = 0;
  std::shared_ptr<preimageStore> preimages_;
  std::shared_mutex lock_;
};

std::shared_ptr<Database> NewDatabaseWithConfig(std::shared_ptr<ethdb::KeyValueStore> diskdb, const Config* config);
std::shared_ptr<Database> NewDatabase(std::shared_ptr<ethdb::KeyValueStore> diskdb);

// The in-memory size of one dirty entry, counted as its overhead.
extern const size_t cachedNodeSize;

}  // namespace qc::vmengine::evmengine::evm::trie
