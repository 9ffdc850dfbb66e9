// Benchmark bodies shared by the trie benchmarks of util/patricia and
// util/mpt, over a list of distinct keys: filling a fresh trie (heap nodes or
// a static pool, the trie's release included), lookup hits, and removal with
// re-insertion of stored keys. valueOf(i) is the value stored for key i.
#pragma once

#include <benchmark/benchmark.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace qc::util::patricia::testing {

template <class Trie, class Key, class ValueOf>
void FillTrie(Trie& t, const std::vector<Key>& keys, ValueOf& valueOf) {
  for (size_t i = 0; i < keys.size(); ++i) t.Add_(keys[i], valueOf(i));
}

// Items: keys added.
template <class Trie, class Key, class ValueOf>
void FillBench(benchmark::State& st, const std::vector<Key>& keys, bool pooled, ValueOf valueOf) {
  for (auto _ : st) {
    Trie t;
    if (pooled) t.InitStaticTrie(keys.size());
    FillTrie(t, keys, valueOf);
    benchmark::DoNotOptimize(t.GetCount());
  }
  st.SetItemsProcessed(st.iterations() * static_cast<int64_t>(keys.size()));
}

// Items: lookups.
template <class Trie, class Key, class ValueOf>
void LookupBench(benchmark::State& st, const std::vector<Key>& keys, ValueOf valueOf) {
  Trie t;
  FillTrie(t, keys, valueOf);
  size_t i = 0;
  for (auto _ : st) {
    benchmark::DoNotOptimize(t.Lookup_(keys[i]));
    if (++i == keys.size()) i = 0;
  }
  st.SetItemsProcessed(st.iterations());
}

// Items: one removal and one insertion each.
template <class Trie, class Key, class ValueOf>
void RemoveAddBench(benchmark::State& st, const std::vector<Key>& keys, ValueOf valueOf) {
  Trie t;
  FillTrie(t, keys, valueOf);
  size_t i = 0;
  for (auto _ : st) {
    benchmark::DoNotOptimize(t.Remove_(keys[i]));
    benchmark::DoNotOptimize(t.Add_(keys[i], valueOf(i)));
    if (++i == keys.size()) i = 0;
  }
  st.SetItemsProcessed(st.iterations() * 2);
}

}  // namespace qc::util::patricia::testing
