// BLAKE2 F against its gas price: the precompile charges one gas per round,
// so the gas rate here is rounds per second; the budget is a
// 30 Mgas/s reference (33 ns per gas). Each compression variant the
// processor offers is measured, plus the incremental digest's throughput.
#include <benchmark/benchmark.h>

#include "vmengine/evmengine/evm/crypto/blake2b/blake2b.h"

namespace b2 = qc::vmengine::evmengine::evm::crypto::blake2b;

static void runF(benchmark::State& st, b2::compressFn fn, bool available) {
  if (!available) {
    st.SkipWithError("processor lacks the feature");
    return;
  }
  uint64_t h[8] = {1, 2, 3, 4, 5, 6, 7, 8}, m[16] = {};
  const uint64_t rounds = static_cast<uint64_t>(st.range(0));
  for (auto _ : st) {
    fn(h, m, 128, 0, ~uint64_t{0}, rounds);
    benchmark::DoNotOptimize(h);
  }
  st.counters["gas"] = benchmark::Counter(static_cast<double>(rounds) * static_cast<double>(st.iterations()),
                                          benchmark::Counter::kIsRate);
  st.counters["budget_gas"] = benchmark::Counter(30e6);
}

static void BM_F_generic(benchmark::State& st) { runF(st, b2::fGeneric, true); }
static void BM_F_sse4(benchmark::State& st) { runF(st, b2::fSSE4, b2::useSSE4); }
static void BM_F_avx(benchmark::State& st) { runF(st, b2::fAVX, b2::useAVX); }
static void BM_F_avx2(benchmark::State& st) { runF(st, b2::fAVX2, b2::useAVX2); }
BENCHMARK(BM_F_generic)->Arg(12)->Arg(1000);
BENCHMARK(BM_F_sse4)->Arg(12)->Arg(1000);
BENCHMARK(BM_F_avx)->Arg(12)->Arg(1000);
BENCHMARK(BM_F_avx2)->Arg(12)->Arg(1000);

static void BM_Digest512(benchmark::State& st) {
  std::vector<uint8_t> msg(static_cast<size_t>(st.range(0)), 0x33);
  for (auto _ : st) {
    auto d = b2::New512().value();
    (void)d.Write(msg);
    benchmark::DoNotOptimize(d.Sum());
  }
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations()) * st.range(0));
}
BENCHMARK(BM_Digest512)->Arg(64)->Arg(1 << 16);
