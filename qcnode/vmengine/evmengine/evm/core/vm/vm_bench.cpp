// Gas used and Mgas/s of the public contract benchmarks on the Istanbul
// instruction set, one benchmark per file and input.
#include <benchmark/benchmark.h>

#include <memory>

#include "vmengine/evmengine/evm/core/vm/benchdata_test.h"

namespace qc::vmengine::evmengine::evm::core::vm {
namespace {

using namespace testutil;

void runCase(benchmark::State& state, std::shared_ptr<BenchCase> c, size_t idx) {
  const BenchInput& in = c->inputs[idx];
  MemStateDB proto = BenchState(*c);
  uint64_t gasUsed = 0;
  for (auto _ : state) {
    state.PauseTiming();
    MemStateDB st = proto;
    state.ResumeTiming();
    BenchRun r = RunBench(*c, in, st);
    if (r.result.err) {
      state.SkipWithError(r.result.err.text().c_str());
      return;
    }
    gasUsed = r.gasUsed;
    benchmark::DoNotOptimize(r.result.ret.data());
  }
  state.counters["gas_used"] = static_cast<double>(gasUsed);
  state.counters["Mgas/s"] =
      benchmark::Counter(static_cast<double>(gasUsed) / 1e6, benchmark::Counter::kIsIterationInvariantRate);
}

int registerAll() {
  for (const auto& f : BenchFiles()) {
    auto c = std::make_shared<BenchCase>();
    std::string why;
    if (!LoadBenchCase(f, *c, why)) continue;
    for (size_t i = 0; i < c->inputs.size(); ++i) {
      benchmark::RegisterBenchmark((c->name + "/" + c->inputs[i].label).c_str(),
                                   [c, i](benchmark::State& s) { runCase(s, c, i); })
          ->Unit(benchmark::kMicrosecond);
    }
  }
  return 0;
}

const int registered = registerAll();

}  // namespace
}  // namespace qc::vmengine::evmengine::evm::core::vm
