// Gas used and Mgas/s of the public contract benchmarks on the Istanbul
// instruction set, one benchmark per file and input.
//
// Calls are timed in batches: each iteration first makes a fresh state for
// every call of its batch (untimed), then times the batch's calls back to
// back, so no timer stops between two calls. The batch holds enough calls for
// about 2 ms (one call for the long inputs). Columns: the time of one batch,
// `call` the time of one call, `Mgas/s` and `gas_used` of one call.
//
// Side-by-side comparison with an older commit (the machine is shared, so
// only ratios taken in one run mean anything): a second work tree at that
// commit holding this same file (the same timing method), both trees built
// in Release in a build folder of their own, then both programs run
// alternately:
//   git worktree add /work/wt/base21a 8f5370a
//   cp qcnode/vmengine/evmengine/evm/core/vm/vm_bench.cpp /work/wt/base21a/qcnode/vmengine/evmengine/evm/core/vm/
//   for t in /work/wt/base21a .; do (cd $t && cmake -S . -B build/rel -G Ninja -DCMAKE_BUILD_TYPE=Release &&
//     nice cmake --build build/rel -j3 --target qc_vmengine_evmengine_evm_core_vm_bench); done
//   B=build/rel/qcnode/vmengine/evmengine/evm/core/vm/qc_vmengine_evmengine_evm_core_vm_bench
//   nice scripts/bench_compare.py /work/wt/base21a/$B $B --rounds 5 --min-time 0.2 --counter Mgas/s
// It prints per input the best Mgas/s of each program and their ratio, and
// the geometric mean of the ratios over the 49 inputs.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <memory>

#include "vmengine/evmengine/evm/core/vm/benchdata_test.h"

namespace qc::vmengine::evmengine::evm::core::vm {
namespace {

using namespace testutil;

// Calls per batch: about 2 ms of calls, from one timed call.
size_t batchSize(const BenchCase& c, const BenchInput& in, const MemStateDB& proto) {
  MemStateDB st = proto;
  auto t0 = std::chrono::steady_clock::now();
  BenchRun r = RunBench(c, in, st);
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - t0).count();
  benchmark::DoNotOptimize(r.result.ret.data());
  constexpr int64_t kBatchNs = 2'000'000;
  return static_cast<size_t>(std::clamp<int64_t>(kBatchNs / std::max<int64_t>(ns, 1), 1, 4096));
}

void runCase(benchmark::State& state, std::shared_ptr<BenchCase> c, size_t idx) {
  const BenchInput& in = c->inputs[idx];
  const MemStateDB proto = BenchState(*c);
  const size_t batch = batchSize(*c, in, proto);
  std::vector<MemStateDB> states;
  states.reserve(batch);
  uint64_t gasUsed = 0;
  for (auto _ : state) {
    state.PauseTiming();
    states.assign(batch, proto);
    state.ResumeTiming();
    for (auto& st : states) {
      BenchRun r = RunBench(*c, in, st);
      if (r.result.err) {
        state.SkipWithError(r.result.err.text().c_str());
        return;
      }
      gasUsed = r.gasUsed;
      benchmark::DoNotOptimize(r.result.ret.data());
    }
  }
  const double calls = static_cast<double>(batch);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * batch));
  state.counters["gas_used"] = static_cast<double>(gasUsed);
  state.counters["call"] =
      benchmark::Counter(calls, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
  state.counters["Mgas/s"] = benchmark::Counter(static_cast<double>(gasUsed) * calls / 1e6,
                                                benchmark::Counter::kIsIterationInvariantRate);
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
