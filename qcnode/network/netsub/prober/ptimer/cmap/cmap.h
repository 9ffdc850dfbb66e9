// String-keyed maps that many tasks use at once.
//
// ConcurrentMap<V> is divided into SHARD_COUNT (32) shards, each a hash map
// under its own reader-writer lock; a key's shard is its FNV-1 hash (32-bit)
// modulo 32, so tasks working on keys of different shards never wait for
// each other. A ConcurrentMap value is only the list of its shards: copies
// share them. ConcurrentMapTimeDurationD is a map of durations under one
// lock, with updates that keep a stored value's sign and key lists in
// ascending order. A missing key reads as the zero value.
//
// Every operation on one key holds that key's shard lock for its whole run
// (exclusive to change, shared to read); the whole-map reads (Count, Keys,
// the iterators) visit the shards one after another, each in a consistent
// state, but not all at one instant. Callbacks of Upsert and RemoveCb run
// with the key's shard held exclusively, those of IterCb with each shard
// held shared: a callback must not use the same map. No operation holds two
// locks at once. The shard lock is offered to owners (Lock, RLock, ...).
//
// Iterators: the shards are copied, each under its shared lock, before Iter
// or IterBuffered returns, so entries removed afterwards still arrive.
// IterBuffered's queue holds every entry and is closed; Iter's queue holds
// one entry at a time and is fed by a forwarding task until all entries are
// taken (its reader must read it to the end, or the task waits for ever).
// While TF_DETERMINISTIC_RANDOM_FOR_TEST is on, each shard is walked in
// ascending key order (IterCb then visits the same entries in the same order
// on every run); the order of shards in Iter, IterBuffered and Keys is fixed
// (0 to 31) in this implementation, the order within a shard is the map's
// own otherwise.
//
// RemoveIf (both maps) forgets every entry a predicate selects; owners use
// it to bound and age their tables.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "network/netsub/prober/ptimer/timed/timed.h"
#include "network/peerxnet/util/chan.h"
#include "types/core/round.h"
#include "util/cerrors/error.h"
#include "util/gutil/generic_util.h"

namespace qc::network::netsub::prober::ptimer::cmap {

inline constexpr int SHARD_COUNT = 32;

// FNV-1 (multiply, then XOR) of the key's bytes.
uint32_t fnv32(std::string_view key);

// A reader-writer lock with the operations of its owners' convention.
class RWLock : public std::shared_mutex {
 public:
  void Lock() { lock(); }
  void Unlock() { unlock(); }
  void RLock() { lock_shared(); }
  void RUnlock() { unlock_shared(); }
  bool TryLock() { return try_lock(); }
  bool TryRLock() { return try_lock_shared(); }
  // A view whose lock and unlock are the shared side of this lock.
  struct Locker {
    RWLock* l;
    void lock() { l->lock_shared(); }
    void unlock() { l->unlock_shared(); }
  };
  Locker RLocker() { return Locker{this}; }
};

template <class V>
struct Tuple {
  std::string Key;
  V Val;
  bool operator==(const Tuple&) const = default;
};

template <class V>
struct ConcurrentMapShard : RWLock {
  std::unordered_map<std::string, V> items;
};

template <class V>
using TupleChan = peerxnet::util::Chan<Tuple<V>>;

template <class V>
using RemoveCb = std::function<bool(const std::string& key, const V& v, bool exists)>;
template <class V>
using UpsertCb = std::function<V(bool exist, const V& valueInMap, const V& newValue)>;

namespace detail {
// The JSON object of (name, integer) members given in ascending name order.
std::string marshalObject(const std::vector<std::pair<std::string, int64_t>>& members);

template <class V>
int64_t jsonNumber(const V& v) {
  if constexpr (std::is_arithmetic_v<V>) {
    return static_cast<int64_t>(v);
  } else {
    return v.ns;
  }
}

// The keys of a shard's map in the order of a walk: ascending in
// deterministic test mode, the map's own order otherwise.
template <class M>
std::vector<std::string> walkKeys(const M& items) {
  std::vector<std::string> keys;
  keys.reserve(items.size());
  for (const auto& kv : items) keys.push_back(kv.first);
  if (util::gutil::deterministicForTest()) std::sort(keys.begin(), keys.end());
  return keys;
}
}  // namespace detail

template <class V>
class ConcurrentMap {
 public:
  using Shard = ConcurrentMapShard<V>;

  ConcurrentMap() {
    shards_.reserve(SHARD_COUNT);
    for (int i = 0; i < SHARD_COUNT; ++i) shards_.push_back(std::make_shared<Shard>());
  }

  Shard& GetShard(std::string_view key) const { return *shards_[fnv32(key) % SHARD_COUNT]; }
  Shard& ShardAt(int i) const { return *shards_[static_cast<size_t>(i)]; }

  void Set(const std::string& key, V value) {
    Shard& s = GetShard(key);
    std::unique_lock g(s);
    s.items[key] = std::move(value);
  }

  // Each entry under its own shard's lock in turn (ascending keys in
  // deterministic test mode); not one atomic step.
  void MSet(const std::unordered_map<std::string, V>& data) {
    for (const auto& key : detail::walkKeys(data)) Set(key, data.at(key));
  }

  bool SetIfAbsent(const std::string& key, V value) {
    Shard& s = GetShard(key);
    std::unique_lock g(s);
    return s.items.try_emplace(key, std::move(value)).second;
  }

  V Upsert(const std::string& key, const V& value, const UpsertCb<V>& cb) {
    Shard& s = GetShard(key);
    std::unique_lock g(s);
    auto it = s.items.find(key);
    const bool exists = it != s.items.end();
    V res = cb(exists, exists ? it->second : V{}, value);
    if (exists) {
      it->second = res;
    } else {
      s.items.emplace(key, res);
    }
    return res;
  }

  std::pair<V, bool> Get(const std::string& key) const {
    Shard& s = GetShard(key);
    std::shared_lock g(s);
    auto it = s.items.find(key);
    if (it == s.items.end()) return {V{}, false};
    return {it->second, true};
  }

  bool Has(const std::string& key) const {
    Shard& s = GetShard(key);
    std::shared_lock g(s);
    return s.items.count(key) != 0;
  }

  int64_t Count() const {
    int64_t n = 0;
    for (const auto& sh : shards_) {
      std::shared_lock g(*sh);
      n += static_cast<int64_t>(sh->items.size());
    }
    return n;
  }

  bool IsEmpty() const { return Count() == 0; }

  void Remove(const std::string& key) {
    Shard& s = GetShard(key);
    std::unique_lock g(s);
    s.items.erase(key);
  }

  bool RemoveCb(const std::string& key, const cmap::RemoveCb<V>& cb) {
    Shard& s = GetShard(key);
    std::unique_lock g(s);
    auto it = s.items.find(key);
    const bool exists = it != s.items.end();
    const bool remove = cb(key, exists ? it->second : V{}, exists);
    if (remove && exists) s.items.erase(it);
    return remove;
  }

  std::pair<V, bool> Pop(const std::string& key) {
    Shard& s = GetShard(key);
    std::unique_lock g(s);
    auto it = s.items.find(key);
    if (it == s.items.end()) return {V{}, false};
    V v = std::move(it->second);
    s.items.erase(it);
    return {std::move(v), true};
  }

  // Every entry, shard 0 to 31, each shard held shared while its entries
  // are visited.
  void IterCb(const std::function<void(const std::string&, const V&)>& fn) const {
    for (const auto& sh : shards_) {
      std::shared_lock g(*sh);
      for (const auto& key : detail::walkKeys(sh->items)) fn(key, sh->items.at(key));
    }
  }

  // A queue of one entry at a time, fed by a forwarding task.
  std::shared_ptr<TupleChan<V>> Iter() const {
    auto parts = snapshot();
    auto out = std::make_shared<TupleChan<V>>(1);
    std::thread([out, parts = std::move(parts)]() mutable {
      for (auto& part : parts)
        for (auto& t : part) out->Send(std::move(t));
      out->Close();
    }).detach();
    return out;
  }

  // A closed queue that holds every entry.
  std::shared_ptr<TupleChan<V>> IterBuffered() const {
    auto parts = snapshot();
    size_t n = 0;
    for (const auto& part : parts) n += part.size();
    auto out = std::make_shared<TupleChan<V>>(n);
    for (auto& part : parts)
      for (auto& t : part) out->TrySend(std::move(t));
    out->Close();
    return out;
  }

  std::unordered_map<std::string, V> Items() const {
    std::unordered_map<std::string, V> m;
    auto q = IterBuffered();
    while (auto t = q->TryRecv()) m.emplace(std::move(t->Key), std::move(t->Val));
    return m;
  }

  std::vector<std::string> Keys() const {
    std::vector<std::string> keys;
    keys.reserve(static_cast<size_t>(Count()));
    for (const auto& sh : shards_) {
      std::shared_lock g(*sh);
      for (auto& key : detail::walkKeys(sh->items)) keys.push_back(std::move(key));
    }
    return keys;
  }

  // One JSON object, members in ascending name order, values as numbers.
  Result<std::string> MarshalJSON() const {
    auto items = Items();
    std::vector<std::pair<std::string, int64_t>> members;
    members.reserve(items.size());
    for (const auto& [k, v] : items) members.emplace_back(k, detail::jsonNumber(v));
    std::sort(members.begin(), members.end());
    return detail::marshalObject(members);
  }

  // Forgets the entries the predicate selects, shard by shard (each held
  // exclusively); returns how many went.
  size_t RemoveIf(const std::function<bool(const std::string&, const V&)>& pred) {
    size_t n = 0;
    for (const auto& sh : shards_) {
      std::unique_lock g(*sh);
      n += std::erase_if(sh->items, [&](const auto& kv) { return pred(kv.first, kv.second); });
    }
    return n;
  }

 private:
  std::vector<std::vector<Tuple<V>>> snapshot() const {
    std::vector<std::vector<Tuple<V>>> parts(SHARD_COUNT);
    for (int i = 0; i < SHARD_COUNT; ++i) {
      Shard& s = *shards_[static_cast<size_t>(i)];
      std::shared_lock g(s);
      parts[static_cast<size_t>(i)].reserve(s.items.size());
      for (auto& key : detail::walkKeys(s.items)) parts[static_cast<size_t>(i)].push_back({key, s.items.at(key)});
    }
    return parts;
  }

  std::vector<std::shared_ptr<Shard>> shards_;
};

template <class V>
ConcurrentMap<V> New() {
  return ConcurrentMap<V>();
}

// A map of durations under one lock.
class ConcurrentMapTimeDurationD : public RWLock {
 public:
  using TimeDuration = types::TimeDuration;
  using Timeduration = timed::Timeduration;

  void Set(const std::string& key, TimeDuration value);
  // Present: stores sign(old) x |value|; missing: stores value as given.
  void SetTimeWithoutSign(const std::string& key, TimeDuration value);
  // Only when present, as SetTimeWithoutSign; false when missing.
  bool SetTimeWithoutSignIfExist(const std::string& key, TimeDuration value);
  // Only when present: stores |old|; false when missing.
  bool RemoveSignIfExist(const std::string& key);
  TimeDuration Upsert(const std::string& key, TimeDuration value, const UpsertCb<TimeDuration>& cb);
  bool SetIfAbsent(const std::string& key, TimeDuration value);
  std::pair<TimeDuration, bool> Get(const std::string& key);
  std::pair<Timeduration, bool> GetTime(const std::string& key);
  bool Has(const std::string& key);
  int64_t Count();
  bool IsEmpty() { return Count() == 0; }
  void Remove(const std::string& key);
  bool RemoveCb(const std::string& key, const cmap::RemoveCb<TimeDuration>& cb);
  std::pair<TimeDuration, bool> Pop(const std::string& key);
  // Ascending byte order.
  std::vector<std::string> Keys();
  std::unordered_map<std::string, TimeDuration> Items();
  size_t RemoveIf(const std::function<bool(const std::string&, TimeDuration)>& pred);

 private:
  std::unordered_map<std::string, TimeDuration> items_;
};

std::shared_ptr<ConcurrentMapTimeDurationD> NewTimeDurationD();

}  // namespace qc::network::netsub::prober::ptimer::cmap
