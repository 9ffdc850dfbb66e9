// Speed of the Merkle-Patricia trie for 24-byte keys with digest data (leaf
// hash: the data; branch hash: BLAKE2b-256 of both sides): filling a fresh
// trie (heap nodes and a static pool), lookup hits, removal with
// re-insertion, the root hash of a fresh trie, the root hash after one
// key's data changed, a proof, a comparison of two tries that differ in a
// few keys, and an iteration with leaf hashes. Items/s of each.
#include <benchmark/benchmark.h>
#include <blake2.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <random>
#include <vector>

#include "util/mpt/mpt.h"
#include "util/patricia/triebench_test.h"

namespace qc::util::mpt {
namespace {

using Digest = std::array<uint8_t, 32>;
using Key = std::array<uint8_t, 24>;

struct benchTraits {
  static int KeyBitAt(const Key& k, int64_t i) {
    if (i < 0 || i >= 192) return 0;
    return (k[static_cast<size_t>(i / 8)] >> (7 - i % 8)) & 1;
  }
  static int64_t KeyBitLimit(const Key&) { return 192; }
  static std::pair<int64_t, int> KeyDiffPos(const Key& a, const Key& b, int64_t s, int64_t l) {
    return GetDiffPos(KeyBitAt, a, b, s, l);
  }
  static bool KeyEqual(const Key& a, const Key& b) { return a == b; }
  static Digest GetNodeDataHash(const Digest& d, void*) { return d; }
  static Digest HashCombine(const Digest& h0, const Digest& h1) {
    uint8_t both[64];
    std::copy(h0.begin(), h0.end(), both);
    std::copy(h1.begin(), h1.end(), both + 32);
    Digest d{};
    blake2b(d.data(), both, nullptr, d.size(), sizeof both, 0);
    return d;
  }
  static bool HashEqual(const Digest& a, const Digest& b) { return a == b; }
};
using Trie = MerklePatriciaTrie<Key, Digest, Digest, benchTraits>;

std::vector<Key> keysOf(size_t n) {
  std::mt19937_64 rng(5);
  std::vector<Key> keys(n);
  for (auto& k : keys)
    for (auto& b : k) b = static_cast<uint8_t>(rng());
  return keys;
}

Digest dataOf(uint64_t v) {
  Digest d{};
  for (int i = 0; i < 8; ++i) d[static_cast<size_t>(i)] = static_cast<uint8_t>(v >> (8 * i));
  d[31] = 0x5a;
  return d;
}

void fill(Trie& t, const std::vector<Key>& keys) { patricia::testing::FillTrie(t, keys, dataOf); }

// A trie of the keys with every hash computed.
Trie hashedTrie(const std::vector<Key>& keys) {
  Trie t;
  fill(t, keys);
  (void)t.GetRootHash(nullptr);
  return t;
}

size_t sizeArg(const benchmark::State& st) { return static_cast<size_t>(st.range(0)); }

void BM_MptFill(benchmark::State& st) { patricia::testing::FillBench<Trie>(st, keysOf(sizeArg(st)), false, dataOf); }
void BM_MptFillStaticPool(benchmark::State& st) {
  patricia::testing::FillBench<Trie>(st, keysOf(sizeArg(st)), true, dataOf);
}
void BM_MptLookup(benchmark::State& st) { patricia::testing::LookupBench<Trie>(st, keysOf(sizeArg(st)), dataOf); }
// Without hashing.
void BM_MptRemoveAdd(benchmark::State& st) { patricia::testing::RemoveAddBench<Trie>(st, keysOf(sizeArg(st)), dataOf); }

// Fill and hash a fresh trie; items are keys.
void BM_MptFillRootHash(benchmark::State& st) {
  const auto keys = keysOf(sizeArg(st));
  for (auto _ : st) {
    Trie t;
    fill(t, keys);
    benchmark::DoNotOptimize(t.GetRootHash(nullptr));
  }
  st.SetItemsProcessed(st.iterations() * static_cast<int64_t>(keys.size()));
}

// One stored key's data replaced, then the root hash again.
void BM_MptChangeOneRootHash(benchmark::State& st) {
  const auto keys = keysOf(sizeArg(st));
  Trie t = hashedTrie(keys);
  uint64_t i = 0;
  for (auto _ : st) {
    t.Add_(keys[i % keys.size()], dataOf(i + keys.size()));
    benchmark::DoNotOptimize(t.GetRootHash(nullptr));
    ++i;
  }
  st.SetItemsProcessed(st.iterations());
}

void BM_MptProof(benchmark::State& st) {
  const auto keys = keysOf(sizeArg(st));
  Trie t = hashedTrie(keys);
  size_t i = 0;
  for (auto _ : st) {
    int steps = 0;
    Error e = t.BuildMerkleProof_(nullptr, keys[i], [&](int, int, int, const Digest&) {
      ++steps;
      return Error();
    });
    benchmark::DoNotOptimize(e);
    benchmark::DoNotOptimize(steps);
    if (++i == keys.size()) i = 0;
  }
  st.SetItemsProcessed(st.iterations());
}

// Two tries of the same keys, one in 64 with other data; hashes cached.
void BM_MptCompare(benchmark::State& st) {
  const auto keys = keysOf(sizeArg(st));
  Trie a = hashedTrie(keys);
  Trie b = hashedTrie(keys);
  for (size_t i = 0; i < keys.size(); i += 64) b.Add_(keys[i], dataOf(i + 7));
  (void)b.GetRootHash(nullptr);
  for (auto _ : st) benchmark::DoNotOptimize(a.Compare(nullptr, nullptr, &b).diff.size());
  st.SetItemsProcessed(st.iterations());
}

// Every key in order with its leaf hash; items are keys.
void BM_MptIterate(benchmark::State& st) {
  const auto keys = keysOf(sizeArg(st));
  Trie t;
  fill(t, keys);
  for (auto _ : st) {
    auto it = t.Begin(nullptr);
    while (it.Next()) benchmark::DoNotOptimize(it.GetHash());
  }
  st.SetItemsProcessed(st.iterations() * static_cast<int64_t>(keys.size()));
}

BENCHMARK(BM_MptFill)->Arg(1 << 10)->Arg(1 << 16);
BENCHMARK(BM_MptFillStaticPool)->Arg(1 << 10)->Arg(1 << 16);
BENCHMARK(BM_MptLookup)->Arg(1 << 10)->Arg(1 << 16);
BENCHMARK(BM_MptRemoveAdd)->Arg(1 << 10)->Arg(1 << 16);
BENCHMARK(BM_MptFillRootHash)->Arg(1 << 10)->Arg(1 << 16);
BENCHMARK(BM_MptChangeOneRootHash)->Arg(1 << 10)->Arg(1 << 16);
BENCHMARK(BM_MptProof)->Arg(1 << 10)->Arg(1 << 16);
BENCHMARK(BM_MptCompare)->Arg(1 << 10)->Arg(1 << 16);
BENCHMARK(BM_MptIterate)->Arg(1 << 10)->Arg(1 << 16);

}  // namespace
}  // namespace qc::util::mpt
