// The EVM state syncer: fills a database with the complete state below one
// state root fetched from peers through a sync Client: every account of the
// account trie, every storage trie an account points to (fetched once per
// storage root, written for every account that shares it) and the code of
// every contract. Each trie is rebuilt locally from the fetched leaves, in
// key order, through a stack trie; a rebuilt root that differs from the
// expected one ends the sync.
//
// Use: NewStateSyncer(config), then Start(ctx), then read the one value of
// Done(): none when the whole state is stored, else the first error. The
// first error of any part (leaf syncer, code syncer, storage-trie producer)
// cancels the others; cancelling ctx or passing its deadline ends the sync
// with that error. Destroying a syncer cancels it and waits for its tasks.
//
// Progress lives in the database, so a later syncer for the same root
// resumes where an earlier one stopped: storage-trie markers (storage root,
// account) until each storage trie is complete, segment markers, the code
// markers of code still to fetch (each removed in the batch that stores its
// code), and the account and storage snapshot entries written so far, from
// which every resume position is computed. A syncer for another root first
// drops the old root's markers and removes the flat (snapshot) entries of
// the old state, in bounded batches, before the new root is recorded: a
// kill during the removal leaves the old root recorded and the removal runs
// again. Trie nodes and code of the old state stay.
//
// Threads: defaultNumThreads leaf-fetching workers and NumCodeFetchingWorkers
// code workers (std::jthread), the storage-trie producer, the writer of
// finished storage tries and the group's waiting tasks. With one leaf worker, one queued segment and one trie in
// progress, the account trie is fetched first and then the storage tries one
// after another, in the trie queue's order, each as one ascending stream.
// The database must allow concurrent use (ethdb/leveldb and ethdb/memorydb
// do). Lock order: a trie's lock, then the lock of the trie slots, then the
// syncer's lock, then the lock of the statistics.
#pragma once

#include <cstdint>
#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "vmengine/evmengine/evm/core/state/snapshot/snapshot.h"
#include "vmengine/evmengine/evm/ethdb/database.h"
#include "vmengine/evmengine/evm/metrics/metrics.h"
#include "vmengine/evmengine/evm/sync/client/client.h"
#include "vmengine/evmengine/evm/sync/utils/context.h"
#include "vmengine/evmengine/evm/sync/utils/math/averager.h"
#include "vmengine/evmengine/evm/sync/utils/set/set.h"
#include "vmengine/evmengine/evm/trie/database.h"
#include "vmengine/evmengine/evm/trie/stacktrie.h"

namespace qc::vmengine::evmengine::evm::sync::statesync {

using common::Hash;
using ethdb::Bytes;
using utils::Chan;
using utils::Context;

inline constexpr int DefaultMaxOutstandingCodeHashes = 5000;
inline constexpr int DefaultNumCodeFetchingWorkers = 5;
// Leaf workers, and as many storage tries in progress (and segments queued)
// at the most.
inline constexpr int defaultNumThreads = 1;
inline constexpr uint64_t segmentThreshold = 500000;
inline constexpr int numMainTrieSegments = 1;
inline constexpr int numStorageTrieSegments = 1;
// Finished storage tries' batches waiting for the writer at the most.
inline constexpr int finishedTriesQueued = 64;
// Flat entries of an old state removed per batch.
inline constexpr int clearBatchKeys = 10000;

struct StateSyncerConfig {
  Hash Root{};
  std::shared_ptr<client::Client> Client;
  std::shared_ptr<ethdb::KeyValueStore> DB;
  int BatchSize = ethdb::IdealBatchSize;
  int MaxOutstandingCodeHashes = DefaultMaxOutstandingCodeHashes;
  int NumCodeFetchingWorkers = DefaultNumCodeFetchingWorkers;
};

class StateSyncer {
 public:
  virtual ~StateSyncer() = default;
  // Starts the work and returns once the code markers of an earlier run are
  // queued. Call once.
  virtual Error Start(const Context& ctx) = 0;
  // Receives exactly one value: none on success, else the first error.
  virtual std::shared_ptr<Chan<Error>> Done() = 0;
};

Result<std::unique_ptr<StateSyncer>> NewStateSyncer(const StateSyncerConfig& config);

// ---- pieces of the syncer, exposed for tests ----

// 32 bytes: the 16-bit prefix big-endian, then 30 bytes of fill.
Bytes addPadding(uint16_t prefix, uint8_t fill);
// "<1m" below 30 s; else whole minutes as 5m, 1h2m, 2h0m.
std::string roundETA(std::chrono::nanoseconds d);

// The persisted queue of storage tries still to sync.
class trieQueue {
 public:
  explicit trieQueue(std::shared_ptr<ethdb::KeyValueStore> db) : db_(std::move(db)) {}
  // Progress of another root is dropped, with the flat entries of its state;
  // then root is recorded.
  Error clearIfRootDoesNotMatch(const Hash& root);
  Error RegisterStorageTrie(const Hash& root, const Hash& account);
  // The same marker into a batch the caller writes.
  Error RegisterStorageTrie(ethdb::KeyValueWriter& batch, const Hash& root, const Hash& account);
  Error StorageTrieDone(const Hash& root);
  // The markers of root for these accounts, in one batch and without
  // reading the marker range.
  Error StorageTrieDone(const Hash& root, const std::vector<Hash>& accounts);
  // The same removals into a batch the caller writes.
  Error StorageTrieDone(ethdb::KeyValueWriter& batch, const Hash& root, const std::vector<Hash>& accounts);
  struct next {
    Hash root{};
    std::vector<Hash> accounts;
    bool more = false;
  };
  // The next storage root with its accounts; the zero root when none is left.
  Result<next> getNextTrie();
  Result<int> countTries();

 private:
  std::shared_ptr<ethdb::KeyValueStore> db_;
  Bytes nextStorageRoot_;
};

// Removes every key of exactly keyLen bytes under prefix, clearBatchKeys per
// batch.
Error clearKeys(ethdb::KeyValueStore& db, std::string_view prefix, int keyLen);

class trieSegment;
class trieToSync;
class stateSync;

// The statistics of one sync: leaves, the leaf rate and the ETA log.
class trieSyncStats {
 public:
  trieSyncStats();
  void incLeafs(const trieSegment* segment, const Hash& root, uint64_t count, uint64_t remaining);
  void incTriesSegmented();
  void setTriesRemaining(int count);
  void trieDone(const Hash& root);
  // For tests.
  int triesRemaining();
  int triesSynced();

 private:
  void updateETA(std::chrono::steady_clock::duration elapsed, std::chrono::steady_clock::time_point now);
  std::chrono::nanoseconds estimateSegmentsInProgressTime();

  std::mutex lock_;
  std::chrono::steady_clock::time_point lastUpdated_;
  std::unique_ptr<utils::math::Averager> leafsRate_;
  int triesRemaining_ = 0;
  int triesSynced_ = 0;
  std::chrono::steady_clock::time_point triesStartTime_;
  uint64_t leafsSinceUpdate_ = 0;
  struct remaining {
    Hash root{};
    uint64_t leafs = 0;
  };
  std::unordered_map<const trieSegment*, remaining> remainingLeafs_;
  std::shared_ptr<metrics::Counter> totalLeafs_;
  std::shared_ptr<metrics::Counter> triesSegmented_;
  std::shared_ptr<metrics::Gauge> leafsRateGauge_;
};

// What a trie of the sync does with its leaves.
class syncTask {
 public:
  virtual ~syncTask() = default;
  // The leaves of this trie already stored, ascending from seek.
  virtual std::unique_ptr<ethdb::Iterator> IterateLeafs(const Hash& seek) = 0;
  virtual Error OnFinish() = 0;
  virtual Error OnLeafs(ethdb::KeyValueWriter& db, const std::vector<Bytes>& keys, const std::vector<Bytes>& vals) = 0;
  virtual Result<bool> OnStart() = 0;
};

class trieSegment final : public client::LeafSyncTask {
 public:
  trieSegment(trieToSync* t, Bytes start, Bytes end, int idx, std::unique_ptr<ethdb::Batch> batch)
      : start_(std::move(start)), end_(std::move(end)), trie_(t), idx_(idx), batch_(std::move(batch)) {}
  Hash Root() override;
  Hash Account() override;
  Bytes Start() override { return pos_.empty() ? start_ : pos_; }
  Bytes End() override { return end_; }
  uint8_t NodeType() override { return message::StateTrieNode; }
  Result<bool> OnStart() override;
  Error OnLeafs(const std::vector<Bytes>& keys, const std::vector<Bytes>& vals) override;
  Error OnFinish() override;
  std::string String();
  uint64_t estimateSize();

 private:
  friend class trieToSync;
  friend class stateSync;
  Bytes start_;
  Bytes pos_;
  Bytes end_;
  trieToSync* trie_;
  int idx_;
  std::unique_ptr<ethdb::Batch> batch_;
  uint64_t leafs_ = 0;
};

class trieToSync {
 public:
  static Result<std::shared_ptr<trieToSync>> New(stateSync* sync, std::unique_ptr<syncTask> task, const Hash& root,
                                                 const Hash& account);
  // Puts every segment on the sync's task queue.
  Error startSyncing(const Context& ctx);
  Error segmentFinished(int idx);
  Error createSegmentsIfNeeded(int count);
  const Hash& root() const { return root_; }
  const Hash& account() const { return account_; }
  size_t numSegments() const { return segments_.size(); }
  trieSegment& segment(size_t i) { return *segments_[i]; }
  syncTask& task() { return *task_; }
  ethdb::Batch& batch() { return *batch_; }

 private:
  friend class trieSegment;
  trieToSync(stateSync* sync, std::unique_ptr<syncTask> task, const Hash& root, const Hash& account);
  Error loadSegments();
  bool shouldSegment();
  Error createSegments(int count);
  std::shared_ptr<trieSegment> addSegment(Bytes start, Bytes end);

  Hash root_{};
  Hash account_{};
  std::vector<std::shared_ptr<trieSegment>> segments_;
  std::mutex lock_;
  std::vector<bool> segmentsDone_;
  size_t segmentToHashNext_ = 0;
  std::unique_ptr<ethdb::Batch> batch_;
  std::unique_ptr<trie::StackTrie> stackTrie_;
  stateSync* sync_;
  std::unique_ptr<syncTask> task_;
  bool isMainTrie_ = false;
  // Whether segment markers of this root are in the database (found at start
  // or written by this run); without them the marker range is not read or
  // cleared, since seeking into it passes over the deleted markers of every
  // finished trie.
  std::atomic<bool> storedSegments_{false};
  // Whether the first segment's leaves go into the stack trie as they
  // arrive: set when no leaf of its range was stored at the start, so the
  // responses (ascending, each checked against the root) are all its leaves
  // and the stored ones need not be read back when it finishes. Only the
  // worker of the first segment feeds it, under lock_.
  bool streamFirstSegment_ = false;
  // Feeds the received leaves of the first segment into the stack trie.
  Error streamLeafs(const std::vector<Bytes>& keys, const std::vector<Bytes>& vals);
};

struct CodeSyncerConfig {
  int MaxOutstandingCodeHashes = DefaultMaxOutstandingCodeHashes;
  int NumCodeFetchingWorkers = DefaultNumCodeFetchingWorkers;
  std::shared_ptr<client::Client> Client;
  std::shared_ptr<ethdb::KeyValueStore> DB;
};

extern const Error errFailedToAddCodeHashesToQueue;  // "failed to add code hashes to queue"

// Fetches code by hash beside the account trie; every hash is marked in the
// database before it can be fetched, and the mark is removed in the batch
// that stores the code.
class codeSyncer {
 public:
  explicit codeSyncer(const CodeSyncerConfig& config);
  ~codeSyncer();
  // Starts the workers and queues the hashes an earlier run left marked.
  void start(const Context& ctx);
  Error addCode(const std::vector<Hash>& hashes);
  void notifyAccountTrieCompleted();
  std::shared_ptr<Chan<Error>> Done() { return errChan_; }

 private:
  Error work(const Context& ctx);
  Error fulfillCodeRequest(const Context& ctx, const std::vector<Hash>& hashes);
  Error addCodeToFetchFromDBToQueue();
  Error addHashesToQueue(const std::vector<Hash>& hashes);
  void setError(const Error& err);

  std::mutex lock_;
  CodeSyncerConfig config_;
  utils::set::Set outstandingCodeHashes_;
  std::shared_ptr<Chan<Hash>> codeHashes_;
  std::once_flag errOnce_;
  std::shared_ptr<Chan<Error>> errChan_;
  Context ctx_ = Context::Background();
  std::function<void()> cancel_;
  std::vector<std::jthread> workers_;
  std::jthread waiter_;
};

class stateSync final : public StateSyncer {
 public:
  explicit stateSync(const StateSyncerConfig& config);
  ~stateSync() override;
  Error init();
  Error Start(const Context& ctx) override;
  std::shared_ptr<Chan<Error>> Done() override { return done_; }

  // Used by the tries and tasks.
  ethdb::KeyValueStore& db() { return *db_; }
  const Hash& root() const { return root_; }
  int batchSize() const { return batchSize_; }
  trieSyncStats& stats() { return stats_; }
  trieQueue& queue() { return trieQueue_; }
  codeSyncer& code() { return *codeSyncer_; }
  core::state::snapshot::Snapshot& snapshot() { return *snapshot_; }
  trie::Database& trieDB() { return *trieDB_; }
  client::TaskQueue& segments() { return *segments_; }
  const Context& ctx() const { return ctx_; }
  // Whether the database held segment markers of root when the sync began.
  bool hasStoredSegments(const Hash& root) const { return segmentedRoots_.count(root) > 0; }

  Error onMainTrieFinished();
  // accounts: every account whose marker names root (all are known once the
  // account trie is complete).
  Error onStorageTrieFinished(const Hash& root, const std::vector<Hash>& accounts);
  // A checked storage trie's nodes (and its leaves, when they are not stored
  // yet) are held until onStorageTrieFinished, which adds the removal of the
  // trie's markers and hands the batch to the writer task: the finished
  // tries are written in order, one batch each, beside the leaf worker, and
  // the sync is complete once every one is written. A trie with segment
  // markers waits for its batch to be written before the segment markers are
  // cleared (flushFinishedTries); a failing sync writes a batch not yet
  // handed on.
  Error storeFinishedTrie(ethdb::Batch& nodes, ethdb::Batch* leafs);
  Error flushFinishedTries();
  Error storageTrieProducer(const Context& ctx);
  void addTrieInProgress(const Hash& root, std::shared_ptr<trieToSync> t);
  Error removeTrieInProgress(const Hash& root);
  Error onSyncFailure(const Error& err);
  Error onSyncComplete();

 private:
  std::shared_ptr<ethdb::KeyValueStore> db_;
  Hash root_{};
  std::shared_ptr<trie::Database> trieDB_;
  std::shared_ptr<core::state::snapshot::Snapshot> snapshot_;
  int batchSize_;
  std::shared_ptr<client::Client> client_;
  std::shared_ptr<client::TaskQueue> segments_;
  std::unique_ptr<client::CallbackLeafSyncer> syncer_;
  std::unique_ptr<codeSyncer> codeSyncer_;
  trieQueue trieQueue_;
  std::mutex finishedMu_;  // after every other lock
  std::unique_ptr<ethdb::Batch> finished_;
  std::shared_ptr<Chan<std::unique_ptr<ethdb::Batch>>> writes_;  // to the writer task
  std::mutex writesMu_;  // after every other lock
  std::condition_variable_any writesCv_;
  int queuedWrites_ = 0;  // handed to the writer, not yet written
  Error queueWrite(std::unique_ptr<ethdb::Batch> b);
  Error writeFinishedTries(const Context& ctx);
  // Until every batch handed to the writer is written.
  Error waitWritten(const Context& ctx);
  std::shared_ptr<trieToSync> mainTrie_;
  std::set<Hash> segmentedRoots_;  // read once in init, then only read
  std::shared_mutex lock_;
  std::map<Hash, std::shared_ptr<trieToSync>> triesInProgress_;
  std::vector<std::shared_ptr<trieToSync>> allTries_;  // keeps every trie (and its segments) alive
  utils::Signal mainTrieDone_;
  // The slots of storage tries in progress. The producer sets up the next
  // trie while the slots are taken; a trie of one segment then waits in
  // ready_, and the worker that finishes a trie puts it on the segment queue
  // in place of freeing the slot, so the worker finds its next segment
  // queued without waiting for the producer.
  std::mutex slotsMu_;
  std::condition_variable_any slotsCv_;
  int freeSlots_ = defaultNumThreads;
  std::shared_ptr<trieToSync> ready_;
  // Takes a slot for t, or leaves a trie of one segment in ready_.
  Error queueTrie(const Context& ctx, std::shared_ptr<trieToSync> t);
  // The slot of a finished storage trie: to the ready trie, else freed.
  Error passSlot();
  std::shared_ptr<Chan<Error>> done_;
  trieSyncStats stats_;
  Context ctx_ = Context::Background();
  std::unique_ptr<utils::TaskGroup> group_;
  std::jthread waiter_;
};

// Writes every leaf of an opened storage trie into the storage snapshot of
// one account, flushing the batch whenever it passes batchSize.
Error writeAccountStorageSnapshotFromTrie(ethdb::Batch& batch, int batchSize, trie::Trie& t, const Hash& accountHash);

}  // namespace qc::vmengine::evmengine::evm::sync::statesync
