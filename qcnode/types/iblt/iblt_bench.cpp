/*
 * Times inserting pairs and peeling a table, at 1000 and 10000 cells, with keys made from a
 * counter and one zero value for every pair.
 */
#include <benchmark/benchmark.h>

#include "types/core/address.h"
#include "types/iblt/iblt.h"

namespace {
using qc::types::Address;
using qc::types::ShortDigest;
using Table = qc::types::iblt::IBLT<Address, ShortDigest>;

Address Addr(uint32_t i) {
  Address a{};
  // Low byte first, so each counter value gives its own address: 258 gives bytes 2, 1, 0, 0.
  for (int b = 0; b < 4; ++b) a[b] = static_cast<uint8_t>(i >> (8 * b));
  return a;
}

void BM_IbltInsert(benchmark::State& st) {
  Table t(static_cast<int>(st.range(0)));
  uint32_t i = 0;
  for (auto _ : st) t.Insert(Addr(i++), ShortDigest{});
  st.SetItemsProcessed(st.iterations());
}
BENCHMARK(BM_IbltInsert)->Arg(1000)->Arg(10000);

// Peel a table holding a difference of cells/3 pairs.
void BM_IbltPeel(benchmark::State& st) {
  const int cells = static_cast<int>(st.range(0));
  Table base(cells);
  for (int i = 0; i < cells / 3; ++i) base.Insert(Addr(static_cast<uint32_t>(i)), ShortDigest{});
  for (auto _ : st) {
    // Every pass peels a fresh copy of base, cloned while the clock is stopped so that only the
    // peel is timed.
    st.PauseTiming();
    Table t = base.Clone();
    st.ResumeTiming();
    auto r = t.ListEntries_();
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_IbltPeel)->Arg(1000)->Arg(10000);
}  // namespace
