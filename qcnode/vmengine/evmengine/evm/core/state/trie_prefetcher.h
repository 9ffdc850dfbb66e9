// The trie prefetcher: background workers, one per trie, that load the trie
// paths the end-of-block hashing will need while transactions still run.
// Finalisation hands over changed keys (prefetch); hashing takes over a copy
// of the warmed trie (trie); close stops and joins every worker and, with
// metrics collection on, marks per trie the keys loaded, loaded again
// (dup), left unloaded (skip) and loaded but not used (waste).
//
// Meters, under "trie/prefetch/" + namespace: "/deliverymiss" (a trie asked
// for and not delivered), "/account/load", "/account/dup", "/account/skip",
// "/account/waste" (the account trie, whose root is the prefetcher's root)
// and the same four under "/storage/" for every other trie.
//
// A triePrefetcher belongs to the task that owns its StateDB and takes no
// lock; each subfetcher shares its task list with its worker under a mutex
// and answers copy requests between keys, so no trie is used by two threads
// at once. An inactive copy holds tries only and starts no worker.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "vmengine/evmengine/evm/core/state/database.h"
#include "vmengine/evmengine/evm/metrics/metrics.h"

namespace qc::vmengine::evmengine::evm::core::state {

class subfetcher {
 public:
  subfetcher(std::shared_ptr<Database> db, const Hash& state, const Hash& owner, const Hash& root);
  ~subfetcher();
  subfetcher(const subfetcher&) = delete;
  subfetcher& operator=(const subfetcher&) = delete;

  void schedule(const std::vector<Bytes>& keys);
  // Stops the worker and waits for it; any number of calls.
  void abort();
  // A copy of the worker's trie, or none when it never opened one.
  std::unique_ptr<Trie> peek();

  // Readable by the owner once the worker has ended.
  const Hash& root() const { return root_; }
  size_t seenCount() const { return seen_.size(); }
  int dups() const { return dups_; }
  size_t pendingTasks();
  std::vector<Bytes> used;
  // Removes the used keys from the loaded ones and returns how many loaded
  // keys are left (after the worker has ended).
  size_t dropUsed();

 private:
  void loop();
  bool stopped() const { return stop_; }

  std::shared_ptr<Database> db_;
  Hash state_{}, owner_{}, root_{};
  std::unique_ptr<Trie> trie_;
  std::mutex lock_;
  std::condition_variable cv_;
  std::vector<Bytes> tasks_;
  bool wake_ = false;
  bool stop_ = false;
  bool term_ = false;
  struct copyRequest {
    std::unique_ptr<Trie> result;
    bool done = false;
  };
  copyRequest* copyReq_ = nullptr;
  std::unordered_set<std::string> seen_;
  int dups_ = 0;
  std::thread worker_;
};

struct prefetcherMeters {
  using M = std::shared_ptr<metrics::Meter>;
  M deliveryMissMeter, accountLoadMeter, accountDupMeter, accountSkipMeter, accountWasteMeter;
  M storageLoadMeter, storageDupMeter, storageSkipMeter, storageWasteMeter;
};

class triePrefetcher {
 public:
  triePrefetcher(std::shared_ptr<Database> db, const Hash& root, bool active, prefetcherMeters meters);
  ~triePrefetcher();

  void prefetch(const Hash& owner, const Hash& root, const std::vector<Bytes>& keys);
  std::unique_ptr<Trie> trie(const Hash& owner, const Hash& root);
  void used(const Hash& owner, const Hash& root, const std::vector<Bytes>& used);
  std::unique_ptr<triePrefetcher> copy();
  void close();

  bool active() const { return active_; }
  const prefetcherMeters& meters() const { return meters_; }
  subfetcher* fetcherOf(const Hash& owner, const Hash& root);

 private:
  static std::string trieID(const Hash& owner, const Hash& root);
  std::shared_ptr<Database> db_;
  Hash root_{};
  bool active_;
  std::unordered_map<std::string, std::unique_ptr<Trie>> fetches_;
  std::unordered_map<std::string, std::unique_ptr<subfetcher>> fetchers_;
  prefetcherMeters meters_;
};

// An active prefetcher whose meters are the registered ones of namespace ns.
std::unique_ptr<triePrefetcher> newTriePrefetcher(std::shared_ptr<Database> db, const Hash& root,
                                                  const std::string& ns);

}  // namespace qc::vmengine::evmengine::evm::core::state
