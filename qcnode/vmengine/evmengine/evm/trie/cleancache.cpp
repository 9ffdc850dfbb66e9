/*
 * Holds byte strings in shards picked by hash, each with its own lock, map, insertion queue and
 * byte count, and evicts from the front of the queue when a shard exceeds its sixteenth of
 * maxBytes. In a shard each key of entries stands once in order, and bytes is the sum of key and
 * value lengths. Saving writes one file per shard; loading replays the records through Set, so the
 * size limit holds for a loaded cache too.
 */
#include "vmengine/evmengine/evm/trie/cleancache.h"

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

namespace qc::vmengine::evmengine::evm::trie {

namespace {

// loadShard refuses a file that does not start with these bytes, so a change to the record form
// needs a change here.
constexpr char kMagic[8] = {'q', 'c', 't', 'r', 'c', 'c', '1', '\n'};

std::string shardFile(const std::string& dir, int i) { return dir + "/clean." + std::to_string(i) + ".bin"; }

// Lowest byte first on any machine: 258 is written as 2, 1, 0, 0.
void putU32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>(v >> (8 * i)));
}
uint32_t getU32(const char* p) {
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v |= static_cast<uint32_t>(static_cast<uint8_t>(p[i])) << (8 * i);
  return v;
}

}  // namespace

cleanCache::cleanCache(size_t maxBytes) : maxBytes_(maxBytes) {}

cleanCache::shard& cleanCache::shardOf(const std::string& key) {
  // The hash decides only the place in memory. A load places each key anew, so saved files do not
  // depend on its values.
  return shards_[std::hash<std::string>{}(key) % kShards];
}

std::optional<std::vector<uint8_t>> cleanCache::Get(const std::vector<uint8_t>& k) {
  std::string key(k.begin(), k.end());
  shard& s = shardOf(key);
  std::lock_guard l(s.mu);
  auto it = s.entries.find(key);
  if (it == s.entries.end()) return std::nullopt;
  return std::vector<uint8_t>(it->second.begin(), it->second.end());
}

bool cleanCache::Has(const std::vector<uint8_t>& k) {
  std::string key(k.begin(), k.end());
  shard& s = shardOf(key);
  std::lock_guard l(s.mu);
  return s.entries.count(key) > 0;
}

void cleanCache::Set(const std::vector<uint8_t>& k, const std::vector<uint8_t>& v) {
  std::string key(k.begin(), k.end());
  // With maxBytes of 1600 a shard may hold 100 bytes, so a key and value of 101 together are not
  // stored even when other shards are empty.
  const size_t share = maxBytes_ / kShards;
  const size_t cost = key.size() + v.size();
  if (cost > share) return;  // never fits
  shard& s = shardOf(key);
  std::lock_guard l(s.mu);
  auto it = s.entries.find(key);
  if (it != s.entries.end()) {
    s.bytes -= it->first.size() + it->second.size();
    // The key keeps its place in the queue: an overwrite does not make it younger.
    it->second.assign(v.begin(), v.end());
    s.bytes += cost;
  } else {
    s.entries.emplace(key, std::string(v.begin(), v.end()));
    s.order.push_back(key);
    s.bytes += cost;
  }
  // Any stored entry fits the share alone, so the loop stops at the latest when one is left.
  while (s.bytes > share && !s.order.empty()) {
    auto old = s.entries.find(s.order.front());
    if (old != s.entries.end()) {
      s.bytes -= old->first.size() + old->second.size();
      s.entries.erase(old);
    }
    s.order.pop_front();
  }
}

size_t cleanCache::Bytes() {
  size_t n = 0;
  for (auto& s : shards_) {
    // Shards are locked in turn, so with writers active the total need not match any one moment.
    std::lock_guard l(s.mu);
    n += s.bytes;
  }
  return n;
}

Error cleanCache::saveShard(int i, const std::string& dir) {
  std::string out(kMagic, sizeof kMagic);
  {
    // The shard is copied under its lock and the disk work comes after, so other threads do not
    // wait for the file. Oldest entries are written first, which lets a load rebuild the eviction
    // order.
    shard& s = shards_[i];
    std::lock_guard l(s.mu);
    for (const auto& key : s.order) {
      auto it = s.entries.find(key);
      if (it == s.entries.end()) continue;
      putU32(out, static_cast<uint32_t>(it->first.size()));
      putU32(out, static_cast<uint32_t>(it->second.size()));
      out += it->first;
      out += it->second;
    }
  }
  // Written beside the target and renamed over it, so a write that fails leaves the earlier file
  // in place.
  std::string tmp = shardFile(dir, i) + ".tmp";
  {
    std::ofstream f(tmp, std::ios::binary | std::ios::trunc);
    f.write(out.data(), static_cast<std::streamsize>(out.size()));
    if (!f) return Error::Text("cannot write " + tmp);
  }
  std::error_code ec;
  std::filesystem::rename(tmp, shardFile(dir, i), ec);
  if (ec) return Error::Text("cannot write " + shardFile(dir, i) + ": " + ec.message());
  return Error();
}

Error cleanCache::SaveToFileConcurrent(const std::string& dir, int threads) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return Error::Text("cannot create " + dir + ": " + ec.message());
  if (threads < 1) threads = 1;
  if (threads > kShards) threads = kShards;
  std::vector<Error> errs(kShards);
  std::atomic<int> next{0};
  auto work = [&] {
    // next hands each index to one thread, so errs needs no lock; it is read only after the joins.
    for (int i = next++; i < kShards; i = next++) errs[i] = saveShard(i, dir);
  };
  std::vector<std::thread> pool;
  // The calling thread works too: 4 threads means 3 started here.
  for (int t = 1; t < threads; ++t) pool.emplace_back(work);
  work();
  for (auto& t : pool) t.join();
  for (const auto& e : errs) {
    if (e) return e;
  }
  return Error();
}

bool cleanCache::loadShard(int i, const std::string& dir) {
  std::ifstream f(shardFile(dir, i), std::ios::binary);
  if (!f) return false;
  std::string data((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  if (data.size() < sizeof kMagic || std::memcmp(data.data(), kMagic, sizeof kMagic) != 0) return false;
  size_t pos = sizeof kMagic;
  while (pos < data.size()) {
    // Lengths are compared with what is left before they are used, so a cut-off record ends the
    // load.
    if (data.size() - pos < 8) return false;
    uint32_t kl = getU32(data.data() + pos), vl = getU32(data.data() + pos + 4);
    pos += 8;
    if (data.size() - pos < static_cast<size_t>(kl) + vl) return false;
    std::vector<uint8_t> k(data.begin() + pos, data.begin() + pos + kl);
    std::vector<uint8_t> v(data.begin() + pos + kl, data.begin() + pos + kl + vl);
    pos += static_cast<size_t>(kl) + vl;
    Set(k, v);
  }
  return true;
}

std::unique_ptr<cleanCache> cleanCache::LoadFromFileOrNew(const std::string& dir, size_t maxBytes) {
  auto c = std::make_unique<cleanCache>(maxBytes);
  for (int i = 0; i < kShards; ++i) {
    // A failed load may already have put records into c, so a new empty cache is returned in its
    // place.
    if (!c->loadShard(i, dir)) return std::make_unique<cleanCache>(maxBytes);
  }
  return c;
}

}  // namespace qc::vmengine::evmengine::evm::trie
