/*
 * Times look-ups that store nothing, in a checker filled with 100000 keys over ten steps.
 */
#include <benchmark/benchmark.h>

#include <cstdint>

#include "util/dupchk/dupchecker.h"

namespace {
void BM_DupCheckLookup(benchmark::State& st) {
  qc::util::dupchk::DuplicationChecker<uint64_t, uint8_t> c;
  c.Init(0, 10'000'000'000, 1'000'000'000);
  for (uint64_t t = 0; t < 10; ++t) {
    for (uint64_t k = 0; k < 10000; ++k) c.Register(t * 10000 + k, 1, 1);
    c.AdvanceTime(static_cast<int64_t>(t + 1) * 1'000'000'000);
  }
  uint64_t k = 0;
  // Keys below 100000 hit and the rest miss, so half of each full cycle searches all eleven units.
  for (auto _ : st) benchmark::DoNotOptimize(c.CheckExistence(k++ % 200000, 0, 0));
  st.SetItemsProcessed(st.iterations());
}
BENCHMARK(BM_DupCheckLookup);
}  // namespace
