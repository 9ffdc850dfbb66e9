/*
 * Times cache hits: 1000 keys are loaded under a limit of 1000, so nothing is evicted and the
 * timed loop does not reach the getter.
 */
#include <benchmark/benchmark.h>

#include <cstdint>

#include "util/LRUcache/LRUcache.h"

namespace {
void BM_LruHit(benchmark::State& st) {
  qc::util::LRUcache::Cache<uint32_t, uint64_t> c;
  auto getter = [](uint32_t k) { return qc::util::LRUcache::Fetched<uint64_t>{k, true, {}}; };
  for (uint32_t k = 0; k < 1000; ++k) c.GetLRUCachedValue(1000, k, false, getter);
  uint32_t k = 0;
  // Keys cycle in insertion order, so the one asked for is the least recent and its block has to
  // be relinked to the front.
  for (auto _ : st) benchmark::DoNotOptimize(c.GetLRUCachedValue(1000, k++ % 1000, false, getter));
  st.SetItemsProcessed(st.iterations());
}
BENCHMARK(BM_LruHit);
}  // namespace
