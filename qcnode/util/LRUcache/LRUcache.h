// Least-recently-used cache in front of a slower source.
//
// Cache<K, V> is a hash index over a doubly linked recency list. It keeps no
// size of its own: every call that may add or keep entries carries the limit,
// so one cache can serve different limits and shrinks on the next such call.
// The source is a getter the caller passes on each lookup, returning a
// Fetched<V> {value, valid, err}: a value that is not valid is returned but
// not cached; an error is passed back unchanged with the getter's value.
//
// A default-constructed cache is empty and ready. No locking: one owner, one
// thread at a time. K needs equality and a hash (Hash, std::hash by default).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <unordered_map>
#include <utility>

#include "util/cerrors/error.h"

namespace qc::util::LRUcache {

template <class V>
struct Fetched {
  V value{};
  bool valid = false;
  Error err;
};

template <class K, class V, class Hash = std::hash<K>>
class Cache {
 public:
  Cache() = default;
  Cache(const Cache&) = delete;
  Cache& operator=(const Cache&) = delete;
  Cache(Cache&&) noexcept = default;
  Cache& operator=(Cache&&) noexcept = default;

  // Drops every entry.
  void Clear() {
    index_.clear();
    first_ = nullptr;
    last_ = nullptr;
  }

  // The cached value of `key` (refreshed from `getter` when `forceUpdate`),
  // or on a miss the getter's value, cached when valid. Trims to `cacheLimit`.
  template <class Getter>
  std::pair<V, Error> GetLRUCachedValue(int64_t cacheLimit, const K& key, bool forceUpdate, Getter&& getter) {
    auto it = index_.find(key);
    if (it == index_.end()) return insertCache(cacheLimit, key, getter);
    Block* b = it->second.get();
    if (b != first_) {
      detachBlock(b);
      insertFirst(b);
    }
    if (forceUpdate) {
      Fetched<V> f = getter(key);
      if (f.err) return {std::move(f.value), std::move(f.err)};
      if (f.valid) b->value = std::move(f.value);
    }
    V result = b->value;  // copied before a zero limit evicts the block itself
    evict(cacheLimit);
    return {std::move(result), Error()};
  }

  // Replaces the value of a cached key in place (recency unchanged); inserts an
  // uncached key at the front only when `forceInsert`.
  void PutValue(int64_t cacheLimit, const K& key, V value, bool forceInsert) {
    auto it = index_.find(key);
    if (it != index_.end()) {
      it->second->value = std::move(value);
      return;
    }
    if (!forceInsert) return;
    auto give = [&](const K&) { return Fetched<V>{std::move(value), true, Error()}; };
    insertCache(cacheLimit, key, give);
  }

  // Removes the key's entry; true if it was cached.
  bool DelValue(const K& key) {
    auto it = index_.find(key);
    if (it == index_.end()) return false;
    detachBlock(it->second.get());
    index_.erase(it);
    return true;
  }

  // Removes every entry for which cond(key, value) is true, most recent first.
  template <class Cond>
  void DelValuesIf(Cond&& cond) {
    Block* b = first_;
    while (b) {
      Block* next = b->next;
      if (cond(b->key, b->value)) {
        detachBlock(b);
        const K k = b->key;
        index_.erase(k);  // frees b
      }
      b = next;
    }
  }

  // Number of cached entries.
  std::size_t Len() const { return index_.size(); }
  // Walks keys from most to least recently used (for inspection).
  template <class F>
  void ForEachRecent(F&& f) const {
    for (const Block* b = first_; b; b = b->next) f(b->key, b->value);
  }

 private:
  struct Block {
    V value;
    K key;
    Block* prev = nullptr;
    Block* next = nullptr;
  };

  template <class Getter>
  std::pair<V, Error> insertCache(int64_t cacheLimit, const K& key, Getter& getter) {
    evict(cacheLimit);
    Fetched<V> f = getter(key);
    if (f.err) return {std::move(f.value), std::move(f.err)};
    if (f.valid && cacheLimit > 0) {
      if (static_cast<int64_t>(index_.size()) >= cacheLimit) deleteLast();
      auto blk = std::make_unique<Block>(Block{f.value, key, nullptr, nullptr});
      Block* b = blk.get();
      index_.emplace(key, std::move(blk));
      insertFirst(b);
    }
    return {std::move(f.value), Error()};
  }

  void evict(int64_t cacheLimit) {
    if (cacheLimit < 0) return;
    while (static_cast<int64_t>(index_.size()) > cacheLimit) deleteLast();
  }

  void deleteLast() {
    Block* b = last_;
    if (!b) return;
    detachBlock(b);
    const K k = b->key;
    index_.erase(k);  // frees b
  }

  void detachBlock(Block* b) {
    if (b->prev) b->prev->next = b->next;
    else first_ = b->next;
    if (b->next) b->next->prev = b->prev;
    else last_ = b->prev;
    b->prev = b->next = nullptr;
  }

  void insertFirst(Block* b) {
    b->prev = nullptr;
    b->next = first_;
    if (first_) first_->prev = b;
    first_ = b;
    if (!last_) last_ = b;
  }

  std::unordered_map<K, std::unique_ptr<Block>, Hash> index_;
  Block* first_ = nullptr;
  Block* last_ = nullptr;
};

}  // namespace qc::util::LRUcache
