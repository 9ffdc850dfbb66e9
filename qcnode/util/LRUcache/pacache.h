// PaCache: a least-recently-used cache of byte strings keyed by byte
// strings, indexed by a PatriciaTrie. The entry limit is not stored: every
// call that can add an entry passes it as cacheLimit.
//
// The cache owns copies of the keys and values it is given. Keys of any
// lengths may be mixed ("ROOT_9" and "ROOT_99" are distinct entries): the
// index is keyed by the key's length followed by its bytes, so keys of
// different lengths always differ inside the shorter index key.
//
// No locks: one thread uses a cache at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

#include "util/patricia/patricia.h"

namespace qc::util::LRUcache {

class PaCache {
 public:
  using Bytes = std::vector<uint8_t>;
  // Returns (value, valid); a value that is not valid is passed through
  // uncached.
  using Getter = std::function<std::pair<Bytes, bool>(const Bytes& key)>;

  PaCache() = default;
  ~PaCache() { Clear(); }
  PaCache(const PaCache&) = delete;
  PaCache& operator=(const PaCache&) = delete;

  // The cached value (moved to the front, refreshed from the getter when
  // forceUpdate), or on a miss the getter's value, cached when valid.
  Bytes GetLRUCachedValue(int64_t cacheLimit, const Bytes& key, bool forceUpdate, const Getter& getter);
  // A hit replaces the value in place (recency unchanged); a miss is
  // inserted only with forceInsert.
  void PutValue(int64_t cacheLimit, const Bytes& key, const Bytes& value, bool forceInsert);
  bool DelValue(const Bytes& key);
  void DelValuesIf(const std::function<bool(const Bytes& key, const Bytes& value)>& delConditionGetter);
  void Clear();

  uint64_t Count() const { return index_.GetCount(); }
  // Keys from the most to the least recently used.
  std::vector<Bytes> KeysByRecency() const;

 private:
  struct paCacheBlock {
    Bytes value;
    Bytes key;
    paCacheBlock* prev = nullptr;
    paCacheBlock* next = nullptr;
  };
  static Bytes indexKey(const Bytes& key);
  Bytes insertCache(int64_t cacheLimit, const Bytes& key, const Getter& getter);
  void insertFirst(paCacheBlock* b);
  void detach(paCacheBlock* b);
  void deleteLast();
  void deleteBlock(paCacheBlock* b);
  bool overLimit(int64_t cacheLimit) const {
    return cacheLimit < 0 || index_.GetCount() > static_cast<uint64_t>(cacheLimit);
  }

  patricia::PatriciaTrie<Bytes, paCacheBlock*, patricia::SliceKeyTraits> index_;
  paCacheBlock* first_ = nullptr;
  paCacheBlock* last_ = nullptr;
};

}  // namespace qc::util::LRUcache
