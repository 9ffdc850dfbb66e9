#include <benchmark/benchmark.h>

#include "util/swatch/swatch.h"

namespace qc::util::swatch {
namespace {

// A wrapped handler section with profiling off: the cost every message
// handler pays.
void BM_ProfileOff(benchmark::State& state) {
  ProfileCPU = false;
  for (auto _ : state) {
    IncreaseProfGroupCount(1, "msg", "handler");
    HoldProf h = Prof(1, "handler");
    h.End(1);
    benchmark::DoNotOptimize(h);
  }
}
BENCHMARK(BM_ProfileOff);

// The same for a node that is not the profiled one.
void BM_ProfileOtherNode(benchmark::State& state) {
  ProfileCPU = true;
  MyTag = 2;
  for (auto _ : state) {
    IncreaseProfGroupCount(1, "msg", "handler");
    HoldProf h = Prof(1, "handler");
    h.End(1);
    benchmark::DoNotOptimize(h);
  }
  ProfileCPU = false;
}
BENCHMARK(BM_ProfileOtherNode);

}  // namespace
}  // namespace qc::util::swatch
