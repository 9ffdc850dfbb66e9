/*
 * Keeps each entry as one heap block reachable in two ways: through the trie index by key, and
 * through a doubly linked list ordered by recency. A lookup that hits moves its block to the
 * front, while a miss goes to insertCache, which asks the getter and may drop the last block.
 * PutValue inserts along the same path. Index and list must hold the same blocks, so single
 * removals go through deleteBlock, which updates both and frees the block.
 */
#include "util/LRUcache/pacache.h"

namespace qc::util::LRUcache {

// The length goes first, high byte first: the key "ab" becomes 00 00 00 02 61 62.
PaCache::Bytes PaCache::indexKey(const Bytes& key) {
  Bytes k;
  k.reserve(key.size() + 4);
  const uint32_t n = static_cast<uint32_t>(key.size());
  k.push_back(static_cast<uint8_t>(n >> 24));
  k.push_back(static_cast<uint8_t>(n >> 16));
  k.push_back(static_cast<uint8_t>(n >> 8));
  k.push_back(static_cast<uint8_t>(n));
  k.insert(k.end(), key.begin(), key.end());
  return k;
}

// b must not be in the list already. In an empty list it becomes the last block as well.
void PaCache::insertFirst(paCacheBlock* b) {
  b->prev = nullptr;
  b->next = first_;
  if (first_) first_->prev = b;
  first_ = b;
  if (!last_) last_ = b;
}

// Only unlinks: the index entry and the memory stay, so a hit can put the same block back at the
// front.
void PaCache::detach(paCacheBlock* b) {
  if (b->prev) b->prev->next = b->next;
  else first_ = b->next;
  if (b->next) b->next->prev = b->prev;
  else last_ = b->prev;
  b->prev = b->next = nullptr;
}

void PaCache::deleteBlock(paCacheBlock* b) {
  // Needs b->key, so it has to run before the block is freed.
  index_.Remove_(indexKey(b->key));
  detach(b);
  delete b;
}

void PaCache::deleteLast() {
  if (last_) deleteBlock(last_);
}

PaCache::Bytes PaCache::GetLRUCachedValue(int64_t cacheLimit, const Bytes& key, bool forceUpdate,
                                          const Getter& getter) {
  paCacheBlock** found = index_.Lookup_(indexKey(key));
  if (!found) return insertCache(cacheLimit, key, getter);
  paCacheBlock* b = *found;
  if (b != first_) {
    detach(b);
    insertFirst(b);
  }
  if (forceUpdate) {
    // b is held across this call, so the getter must not remove this entry from the cache.
    auto [v, valid] = getter(key);
    if (valid) b->value = std::move(v);
  }
  // Copied before trimming, because a limit of 0 deletes b too.
  Bytes result = b->value;
  while (overLimit(cacheLimit) && last_) deleteLast();
  return result;
}

PaCache::Bytes PaCache::insertCache(int64_t cacheLimit, const Bytes& key, const Getter& getter) {
  while (overLimit(cacheLimit) && last_) deleteLast();
  auto [v, valid] = getter(key);
  if (valid && cacheLimit > 0) {
    // Room is made only once the value is known to be valid, so a rejected value costs no entry.
    // With limit 2 and two entries, the last one goes.
    if (index_.GetCount() == static_cast<uint64_t>(cacheLimit)) deleteLast();
    auto* b = new paCacheBlock{v, key};
    insertFirst(b);
    index_.Add(indexKey(key), b);
  }
  return v;
}

void PaCache::PutValue(int64_t cacheLimit, const Bytes& key, const Bytes& value, bool forceInsert) {
  paCacheBlock** found = index_.Lookup_(indexKey(key));
  if (found) {
    (*found)->value = value;
    return;
  }
  // Wraps the value in a getter that is always valid, so the limit rules of a miss apply: with
  // limit 0 nothing is stored.
  if (forceInsert) insertCache(cacheLimit, key, [&](const Bytes&) { return std::pair<Bytes, bool>(value, true); });
}

bool PaCache::DelValue(const Bytes& key) {
  paCacheBlock** found = index_.Lookup_(indexKey(key));
  if (!found) return false;
  deleteBlock(*found);
  return true;
}

void PaCache::DelValuesIf(const std::function<bool(const Bytes&, const Bytes&)>& delConditionGetter) {
  for (paCacheBlock* b = first_; b;) {
    // Read first, since deleteBlock frees b.
    paCacheBlock* next = b->next;
    if (delConditionGetter(b->key, b->value)) deleteBlock(b);
    b = next;
  }
}

void PaCache::Clear() {
  // Frees the blocks without removing each from the index, which holds stale pointers until it is
  // cleared below. Nothing may look up a key in between.
  for (paCacheBlock* b = first_; b;) {
    paCacheBlock* next = b->next;
    delete b;
    b = next;
  }
  index_.Clear();
  first_ = last_ = nullptr;
}

std::vector<PaCache::Bytes> PaCache::KeysByRecency() const {
  std::vector<Bytes> out;
  for (const paCacheBlock* b = first_; b; b = b->next) out.push_back(b->key);
  return out;
}

}  // namespace qc::util::LRUcache
