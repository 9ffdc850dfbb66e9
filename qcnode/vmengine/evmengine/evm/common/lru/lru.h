// Least-recently-used caches over any hashable key and any value type.
//
// BasicLRU bounds the number of entries and takes no lock: its owner
// serialises access. Cache is a BasicLRU behind one mutex. SizeConstrainedCache
// is a locked cache bounded by the total byte length of its byte-string
// values; it assumes content-addressed keys (one key always carries the same
// bytes), so re-adding a present key never changes the counted size.
//
// Values are stored as handed in (not copied further); a caller must not
// change a stored byte string. No operation calls out while a lock is held.
#pragma once

#include <cstdint>
#include <limits>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

namespace qc::vmengine::evmengine::evm::common::lru {

namespace detail {

template <class K>
struct listElem {
  listElem* next = nullptr;
  listElem* prev = nullptr;
  K v{};
};

// Circular doubly linked list with a sentinel: root.next is the most recently
// used entry, root.prev the least recently used one.
template <class K>
class list {
 public:
  list() { init(); }
  ~list() { clear(); }
  list(const list&) = delete;
  list& operator=(const list&) = delete;
  list(list&& o) noexcept { take(o); }
  list& operator=(list&& o) noexcept {
    if (this != &o) {
      clear();
      take(o);
    }
    return *this;
  }

  void init() {
    root_.next = &root_;
    root_.prev = &root_;
  }
  // Frees every node and empties the list.
  void clear() {
    for (listElem<K>* e = root_.next; e != &root_ && e != nullptr;) {
      listElem<K>* n = e->next;
      delete e;
      e = n;
    }
    init();
  }
  void pushElem(listElem<K>* e) {
    e->prev = &root_;
    e->next = root_.next;
    root_.next->prev = e;
    root_.next = e;
  }
  void moveToFront(listElem<K>* e) {
    unlink(e);
    pushElem(e);
  }
  void remove(listElem<K>* e) {
    unlink(e);
    e->next = nullptr;
    e->prev = nullptr;
  }
  listElem<K>* removeLast() {
    listElem<K>* e = last();
    if (e != nullptr) remove(e);
    return e;
  }
  listElem<K>* last() const { return root_.prev == &root_ ? nullptr : root_.prev; }
  // Appends the keys from the least to the most recently used.
  void appendTo(std::vector<K>& out) const {
    for (const listElem<K>* e = root_.prev; e != &root_; e = e->prev) out.push_back(e->v);
  }

 private:
  static void unlink(listElem<K>* e) {
    e->prev->next = e->next;
    e->next->prev = e->prev;
  }
  void take(list& o) {
    if (o.root_.next == &o.root_) {
      init();
      return;
    }
    root_.next = o.root_.next;
    root_.prev = o.root_.prev;
    root_.next->prev = &root_;
    root_.prev->next = &root_;
    o.init();
  }
  listElem<K> root_;
};

}  // namespace detail

template <class K, class V, class H = std::hash<K>>
class BasicLRU {
 public:
  explicit BasicLRU(int64_t capacity) : cap_(capacity) {}
  BasicLRU(BasicLRU&&) noexcept = default;
  BasicLRU& operator=(BasicLRU&&) noexcept = default;

  // Adds or replaces; true when the least recently used entry was evicted.
  bool Add(const K& key, V value) {
    auto it = items_.find(key);
    if (it != items_.end()) {
      it->second.value = std::move(value);
      list_.moveToFront(it->second.elem);
      return false;
    }
    detail::listElem<K>* e = nullptr;
    bool evicted = false;
    if (static_cast<int64_t>(items_.size()) >= cap_ && !items_.empty()) {
      e = list_.removeLast();
      items_.erase(e->v);
      evicted = true;
    } else if (static_cast<int64_t>(items_.size()) >= cap_) {
      evicted = true;  // a capacity below 1 keeps nothing else but the new entry
      e = new detail::listElem<K>();
    } else {
      e = new detail::listElem<K>();
    }
    e->v = key;
    items_.emplace(key, cacheItem{e, std::move(value)});
    list_.pushElem(e);
    return evicted;
  }

  std::pair<V, bool> Get(const K& key) {
    auto it = items_.find(key);
    if (it == items_.end()) return {V{}, false};
    list_.moveToFront(it->second.elem);
    return {it->second.value, true};
  }

  std::pair<V, bool> Peek(const K& key) const {
    auto it = items_.find(key);
    if (it == items_.end()) return {V{}, false};
    return {it->second.value, true};
  }

  bool Contains(const K& key) const { return items_.count(key) != 0; }

  struct Entry {
    K key{};
    V value{};
    bool ok = false;
  };

  Entry GetOldest() const {
    detail::listElem<K>* e = list_.last();
    if (e == nullptr) return {};
    return {e->v, items_.at(e->v).value, true};
  }

  Entry RemoveOldest() {
    detail::listElem<K>* e = list_.removeLast();
    if (e == nullptr) return {};
    auto it = items_.find(e->v);
    Entry out{e->v, std::move(it->second.value), true};
    items_.erase(it);
    delete e;
    return out;
  }

  bool Remove(const K& key) {
    auto it = items_.find(key);
    if (it == items_.end()) return false;
    detail::listElem<K>* e = it->second.elem;
    items_.erase(it);
    list_.remove(e);
    delete e;
    return true;
  }

  int Len() const { return static_cast<int>(items_.size()); }

  void Purge() {
    list_.clear();
    items_.clear();
  }

  // Keys from the least to the most recently used.
  std::vector<K> Keys() const {
    std::vector<K> out;
    out.reserve(items_.size());
    list_.appendTo(out);
    return out;
  }

 private:
  struct cacheItem {
    detail::listElem<K>* elem;
    V value;
  };
  detail::list<K> list_;
  std::unordered_map<K, cacheItem, H> items_;
  int64_t cap_;
};

// A BasicLRU behind one mutex; every operation holds it for its whole run.
template <class K, class V, class H = std::hash<K>>
class Cache {
 public:
  explicit Cache(int64_t capacity) : cache_(capacity) {}

  bool Add(const K& key, V value) {
    std::lock_guard<std::mutex> g(mu_);
    return cache_.Add(key, std::move(value));
  }
  std::pair<V, bool> Get(const K& key) {
    std::lock_guard<std::mutex> g(mu_);
    return cache_.Get(key);
  }
  std::pair<V, bool> Peek(const K& key) {
    std::lock_guard<std::mutex> g(mu_);
    return cache_.Peek(key);
  }
  bool Contains(const K& key) {
    std::lock_guard<std::mutex> g(mu_);
    return cache_.Contains(key);
  }
  int Len() {
    std::lock_guard<std::mutex> g(mu_);
    return cache_.Len();
  }
  void Purge() {
    std::lock_guard<std::mutex> g(mu_);
    cache_.Purge();
  }
  bool Remove(const K& key) {
    std::lock_guard<std::mutex> g(mu_);
    return cache_.Remove(key);
  }
  std::vector<K> Keys() {
    std::lock_guard<std::mutex> g(mu_);
    return cache_.Keys();
  }

 private:
  BasicLRU<K, V, H> cache_;
  std::mutex mu_;
};

// A locked cache bounded by the summed length of its values (V is a byte
// container with size()).
template <class K, class V, class H = std::hash<K>>
class SizeConstrainedCache {
 public:
  explicit SizeConstrainedCache(uint64_t maxSize)
      : maxSize_(maxSize), lru_(std::numeric_limits<int64_t>::max()) {}

  // Evicts the oldest entries until the new value fits; true when the bound
  // was exceeded, also when nothing was left to evict. A value longer than
  // the bound is still stored.
  bool Add(const K& key, V value) {
    std::lock_guard<std::mutex> g(lock_);
    bool evicted = false;
    if (!lru_.Contains(key)) {
      uint64_t targetSize = size_ + static_cast<uint64_t>(value.size());
      while (targetSize > maxSize_) {
        evicted = true;
        auto old = lru_.RemoveOldest();
        if (!old.ok) break;
        targetSize -= static_cast<uint64_t>(old.value.size());
      }
      size_ = targetSize;
    }
    lru_.Add(key, std::move(value));
    return evicted;
  }

  std::pair<V, bool> Get(const K& key) {
    std::lock_guard<std::mutex> g(lock_);
    return lru_.Get(key);
  }

  // The summed length of the counted values.
  uint64_t Size() {
    std::lock_guard<std::mutex> g(lock_);
    return size_;
  }

 private:
  uint64_t size_ = 0;
  uint64_t maxSize_;
  BasicLRU<K, V, H> lru_;
  std::mutex lock_;
};

}  // namespace qc::vmengine::evmengine::evm::common::lru
