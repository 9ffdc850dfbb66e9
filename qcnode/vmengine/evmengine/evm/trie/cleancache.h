// The clean node cache: a fixed-size byte cache by byte-string key, split
// into shards under their own locks so that it is safe from any thread.
// When a shard passes its share of the size the oldest entries leave first.
// The cache can be saved to a folder by several threads (one file per shard)
// and loaded back; a folder that does not read back cleanly gives an empty
// cache. The file form is this cache's own.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "util/cerrors/error.h"

namespace qc::vmengine::evmengine::evm::trie {

class cleanCache {
 public:
  explicit cleanCache(size_t maxBytes);
  // A saved cache from dir, or an empty one when dir holds none that reads back.
  static std::unique_ptr<cleanCache> LoadFromFileOrNew(const std::string& dir, size_t maxBytes);

  // A copy of the cached value.
  std::optional<std::vector<uint8_t>> Get(const std::vector<uint8_t>& key);
  bool Has(const std::vector<uint8_t>& key);
  void Set(const std::vector<uint8_t>& key, const std::vector<uint8_t>& value);
  Error SaveToFileConcurrent(const std::string& dir, int threads);
  size_t Bytes();

  static constexpr int kShards = 16;

 private:
  struct shard {
    std::mutex mu;
    std::unordered_map<std::string, std::string> entries;
    std::deque<std::string> order;  // insertion order, for eviction
    size_t bytes = 0;
  };
  shard& shardOf(const std::string& key);
  Error saveShard(int i, const std::string& dir);
  bool loadShard(int i, const std::string& dir);

  size_t maxBytes_;
  shard shards_[kShards];
};

}  // namespace qc::vmengine::evmengine::evm::trie
