/*
 * Each subfetcher runs a loop on its own thread that sleeps on one condition variable and wakes
 * for three things: a stop, a copy request or new keys. The triePrefetcher above it keeps workers
 * in a map keyed by owner and root, and an inactive copy keeps plain tries under the same keys.
 * Counters and the list of loaded keys are read without the lock, so abort has to come before
 * those reads.
 */
#include "vmengine/evmengine/evm/core/state/trie_prefetcher.h"

#include "vmengine/evmengine/evm/log/log.h"

namespace qc::vmengine::evmengine::evm::core::state {

subfetcher::subfetcher(std::shared_ptr<Database> db, const Hash& state, const Hash& owner, const Hash& root)
    : db_(std::move(db)), state_(state), owner_(owner), root_(root) {
  // The thread starts in the constructor body, when every member the loop uses has been
  // initialised.
  worker_ = std::thread([this] { loop(); });
}

subfetcher::~subfetcher() { abort(); }

// Keys are accepted even after the worker has stopped; they then stay in the list and are counted
// by pendingTasks.
void subfetcher::schedule(const std::vector<Bytes>& keys) {
  std::lock_guard<std::mutex> g(lock_);
  tasks_.insert(tasks_.end(), keys.begin(), keys.end());
  wake_ = true;
  cv_.notify_all();
}

// The lock is released before the join, because the worker needs it to see stop_ and to set term_
// on its way out. The joinable check turns a second call into a no-op.
void subfetcher::abort() {
  {
    std::lock_guard<std::mutex> g(lock_);
    stop_ = true;
    cv_.notify_all();
  }
  if (worker_.joinable()) worker_.join();
}

size_t subfetcher::pendingTasks() {
  std::lock_guard<std::mutex> g(lock_);
  return tasks_.size();
}

// With keys 1 and 2 loaded and only 1 used, the result is 1. The call shrinks seen_, so seenCount
// has to be read before it.
size_t subfetcher::dropUsed() {
  for (const auto& k : used) seen_.erase(std::string(k.begin(), k.end()));
  return seen_.size();
}

std::unique_ptr<Trie> subfetcher::peek() {
  std::unique_lock<std::mutex> g(lock_);
  if (!term_) {
    // The request lives on this stack frame, so the call may not return while the worker can still
    // reach it. It waits for an answer or for the worker's end, and withdraws the pointer if it
    // was left unanswered.
    copyRequest req;
    copyReq_ = &req;
    cv_.notify_all();
    cv_.wait(g, [&] { return req.done || term_; });
    if (copyReq_ == &req) copyReq_ = nullptr;
    if (req.done) return std::move(req.result);
  }
  // The worker has ended: its trie belongs to the owner now.
  if (!trie_) return nullptr;
  return db_->CopyTrie(*trie_);
}

void subfetcher::loop() {
  // Sets term_ on every return, including a failed open; otherwise peek would wait forever. It is
  // declared before the unique_lock below and so is destroyed after it, when the mutex is free to
  // be taken again.
  struct termGuard {
    subfetcher* s;
    ~termGuard() {
      std::lock_guard<std::mutex> g(s->lock_);
      s->term_ = true;
      s->cv_.notify_all();
    }
  } guard{this};

  // A zero owner selects the account trie, any other owner a storage trie.
  Result<std::unique_ptr<Trie>> opened =
      owner_ == Hash{} ? db_->OpenTrie(root_) : db_->OpenStorageTrie(state_, owner_, root_);
  if (!opened.ok()) {
    log::Root().Warn("Trie prefetcher failed opening trie", {"root", root_, "err", opened.error()});
    return;
  }
  {
    std::lock_guard<std::mutex> g(lock_);
    trie_ = std::move(*opened);
  }
  std::unique_lock<std::mutex> g(lock_);
  for (;;) {
    cv_.wait(g, [&] { return stop_ || copyReq_ != nullptr || wake_; });
    if (stop_) return;
    if (copyReq_ != nullptr) {
      copyReq_->result = db_->CopyTrie(*trie_);
      copyReq_->done = true;
      copyReq_ = nullptr;
      cv_.notify_all();
      continue;
    }
    // The flag is cleared and the list taken under one hold of the lock, so keys scheduled during
    // the loads set the flag again and are picked up in the next round.
    wake_ = false;
    std::vector<Bytes> tasks;
    tasks.swap(tasks_);
    for (size_t i = 0; i < tasks.size(); i++) {
      if (stop_) {
        // Keys not yet taken up go back to the shared list, so they count as pending: a stop seen
        // at i = 2 of 5 returns 3 keys.
        tasks_.insert(tasks_.end(), std::make_move_iterator(tasks.begin() + static_cast<std::ptrdiff_t>(i)),
                      std::make_move_iterator(tasks.end()));
        return;
      }
      if (copyReq_ != nullptr) {
        copyReq_->result = db_->CopyTrie(*trie_);
        copyReq_->done = true;
        copyReq_ = nullptr;
        cv_.notify_all();
        continue;  // this key is not loaded
      }
      std::string k(tasks[i].begin(), tasks[i].end());
      if (seen_.count(k)) {
        dups_++;
        continue;
      }
      // The load runs without the lock; only this thread touches the trie meanwhile.
      g.unlock();
      (void)trie_->TryGet(tasks[i]);
      g.lock();
      // The key is recorded whether or not the read succeeded, so a failed one is not tried again.
      seen_.insert(std::move(k));
    }
  }
}

// ---------------------------------------------------------------- prefetcher

triePrefetcher::triePrefetcher(std::shared_ptr<Database> db, const Hash& root, bool active, prefetcherMeters meters)
    : db_(std::move(db)), root_(root), active_(active), meters_(std::move(meters)) {}

triePrefetcher::~triePrefetcher() { close(); }

std::unique_ptr<triePrefetcher> newTriePrefetcher(std::shared_ptr<Database> db, const Hash& root,
                                                  const std::string& ns) {
  const std::string prefix = "trie/prefetch/" + ns;
  auto meter = [&](const char* name) { return metrics::DefaultRegistry().GetOrRegisterMeter(prefix + name); };
  // The initialisers follow the member order of prefetcherMeters. For ns "x" the second name is
  // "trie/prefetch/x/account/load".
  prefetcherMeters m{meter("/deliverymiss"), meter("/account/load"), meter("/account/dup"),
                     meter("/account/skip"),  meter("/account/waste"), meter("/storage/load"),
                     meter("/storage/dup"),   meter("/storage/skip"),  meter("/storage/waste")};
  return std::make_unique<triePrefetcher>(std::move(db), root, true, std::move(m));
}

// Both hashes have a fixed length, so joining their raw bytes gives a distinct id for each pair.
std::string triePrefetcher::trieID(const Hash& owner, const Hash& root) {
  std::string id(owner.begin(), owner.end());
  id.append(root.begin(), root.end());
  return id;
}

subfetcher* triePrefetcher::fetcherOf(const Hash& owner, const Hash& root) {
  auto it = fetchers_.find(trieID(owner, root));
  return it == fetchers_.end() ? nullptr : it->second.get();
}

// The first request for an owner and root starts their worker; later ones add to its list.
void triePrefetcher::prefetch(const Hash& owner, const Hash& root, const std::vector<Bytes>& keys) {
  if (!active_) return;
  auto& f = fetchers_[trieID(owner, root)];
  if (!f) f = std::make_unique<subfetcher>(db_, root_, owner, root);
  f->schedule(keys);
}

std::unique_ptr<Trie> triePrefetcher::trie(const Hash& owner, const Hash& root) {
  std::string id = trieID(owner, root);
  if (!active_) {
    auto it = fetches_.find(id);
    if (it == fetches_.end() || !it->second) {
      meters_.deliveryMissMeter->Mark(1);
      return nullptr;
    }
    return db_->CopyTrie(*it->second);
  }
  auto it = fetchers_.find(id);
  if (it == fetchers_.end()) {
    meters_.deliveryMissMeter->Mark(1);
    return nullptr;
  }
  // Hashing wants the trie now, so the worker is stopped and the keys it has not reached stay
  // unloaded. It remains in the map, so that close can still read its counters.
  it->second->abort();
  auto t = it->second->peek();
  if (!t) meters_.deliveryMissMeter->Mark(1);
  return t;
}

void triePrefetcher::used(const Hash& owner, const Hash& root, const std::vector<Bytes>& used) {
  if (subfetcher* f = fetcherOf(owner, root)) f->used = used;
}

std::unique_ptr<triePrefetcher> triePrefetcher::copy() {
  auto c = std::make_unique<triePrefetcher>(db_, root_, false, meters_);
  if (!active_) {
    for (const auto& [id, t] : fetches_) {
      if (t) c->fetches_[id] = db_->CopyTrie(*t);
    }
    return c;
  }
  // A running worker answers peek between keys and then carries on. One that failed to open its
  // trie leaves a null entry, which trie on the copy counts as a miss.
  for (const auto& [id, f] : fetchers_) c->fetches_[id] = f->peek();
  return c;
}

// Each worker is joined before its counters are read. Clearing the map makes the second close,
// from the destructor, find nothing to count again.
void triePrefetcher::close() {
  for (auto& [id, f] : fetchers_) {
    f->abort();
    if (!metrics::Enabled()) continue;
    const bool account = f->root() == root_;
    const auto& m = meters_;
    (account ? m.accountLoadMeter : m.storageLoadMeter)->Mark(static_cast<int64_t>(f->seenCount()));
    (account ? m.accountDupMeter : m.storageDupMeter)->Mark(f->dups());
    (account ? m.accountSkipMeter : m.storageSkipMeter)->Mark(static_cast<int64_t>(f->pendingTasks()));
    (account ? m.accountWasteMeter : m.storageWasteMeter)->Mark(static_cast<int64_t>(f->dropUsed()));
  }
  fetchers_.clear();
}

}  // namespace qc::vmengine::evmengine::evm::core::state
