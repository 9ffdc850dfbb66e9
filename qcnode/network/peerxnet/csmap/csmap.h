// A table under one reader-writer lock: the node's connection table.
//
// Get, Set and Delete are each atomic; a look-up followed by a store is
// atomic only under a lock of the caller's. ForEach visits the entries under
// the read lock (the visitor must not change the map); ForEachSnapshot
// copies the entries under the read lock and visits the copy without it, so
// its visitor may change the map. A visitor that returns true ends either
// walk at once. The map's own lock operations are offered for callers that
// need a longer critical section.
#pragma once

#include <cstddef>
#include <functional>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>
#include <utility>

namespace qc::network::peerxnet::csmap {

template <class K, class V, class Hash = std::hash<K>>
class ConcurrentSMap {
 public:
  std::pair<V, bool> Get(const K& key) const {
    std::shared_lock g(mu_);
    auto it = items_.find(key);
    if (it == items_.end()) return {V{}, false};
    return {it->second, true};
  }
  void Set(const K& key, V value) {
    std::unique_lock g(mu_);
    items_.insert_or_assign(key, std::move(value));
  }
  void Delete(const K& key) {
    std::unique_lock g(mu_);
    items_.erase(key);
  }
  size_t Len() const {
    std::shared_lock g(mu_);
    return items_.size();
  }
  void ForEach(const std::function<bool(const K&, const V&)>& visit) const {
    std::shared_lock g(mu_);
    for (const auto& [k, v] : items_)
      if (visit(k, v)) return;
  }
  void ForEachSnapshot(const std::function<bool(const K&, const V&)>& visit) const {
    std::unordered_map<K, V, Hash> copy;
    {
      std::shared_lock g(mu_);
      copy.reserve(items_.size());
      copy = items_;
    }
    for (const auto& [k, v] : copy)
      if (visit(k, v)) return;
  }

  void Lock() { mu_.lock(); }
  void Unlock() { mu_.unlock(); }
  void RLock() const { mu_.lock_shared(); }
  void RUnlock() const { mu_.unlock_shared(); }
  bool TryLock() { return mu_.try_lock(); }
  bool TryRLock() const { return mu_.try_lock_shared(); }

 private:
  mutable std::shared_mutex mu_;
  std::unordered_map<K, V, Hash> items_;
};

}  // namespace qc::network::peerxnet::csmap
