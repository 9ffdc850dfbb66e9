#include <benchmark/benchmark.h>

#include "nodeext/riruveruv/synthque.h"

namespace qc::nodeext::riruveruv {
namespace {

// A full receive window of 1,023 small records read in one call by a reader
// starting at 0, under the host's read limit.
void BM_GetSynthData1023(benchmark::State& state) {
  ReceiveQue q;
  Address synth = DefaultSynthAddress();
  Bytes data(static_cast<size_t>(state.range(0)), 0x5a);
  for (int i = 0; i < 1023; ++i) q.Push(synth, std::nullopt, i, std::nullopt, data, 1);
  for (auto _ : state) {
    int64_t idx = 0;
    Bytes b = q.GetSynthData(synth, &idx, defaultRpcBufferMax);
    benchmark::DoNotOptimize(b.data());
  }
}
BENCHMARK(BM_GetSynthData1023)->Arg(8)->Arg(64);

}  // namespace
}  // namespace qc::nodeext::riruveruv
