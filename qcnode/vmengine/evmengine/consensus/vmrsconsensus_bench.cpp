// Round-state agreement on the in-memory bus: processor time and signature
// checks per agreed VM round for committees of 4, 16 and 32 runners (all of
// them in one process, so a round's time is the whole committee's; the
// counters also give one runner's share), and the
// committee weight calls at round gaps of 1, 100 and 1000.
#include <benchmark/benchmark.h>

#include <ctime>

#include "types/keys/validationkey.h"
#include "vmengine/evmengine/consensus/vmrsagree_test.h"
#include "vmengine/evmengine/consensus/vmrsconsensus.h"

namespace qc::vmengine::evmengine::consensus {
namespace {

void BM_AgreedRound(benchmark::State& state) {
  const auto n = static_cast<size_t>(state.range(0));
  consensus::BusCommittee b;
  b.Make(n, 1);
  if (b.e.size() != n) {
    state.SkipWithError("committee not made");
    return;
  }
  types::RoundNum v = 301;
  if (!b.runRound(v++)) {
    state.SkipWithError("first round not agreed");
    return;
  }
  const uint64_t checks0 = types::ValidationVerifyCount();
  const std::clock_t cpu0 = std::clock();
  for (auto _ : state) {
    if (!b.runRound(v++)) {
      state.SkipWithError("round not agreed");
      break;
    }
  }
  const double rounds = static_cast<double>(state.iterations());
  // What one runner's node spends: in a network each runner is a process of
  // its own, here the committee shares one.
  const double cpuMs = 1000.0 * static_cast<double>(std::clock() - cpu0) / CLOCKS_PER_SEC;
  state.counters["cpu_ms/round/runner"] = cpuMs / rounds / static_cast<double>(n);
  state.counters["sigchecks/round"] = static_cast<double>(types::ValidationVerifyCount() - checks0) / rounds;
  state.counters["sigchecks/round/runner"] =
      static_cast<double>(types::ValidationVerifyCount() - checks0) / rounds / static_cast<double>(n);
}
BENCHMARK(BM_AgreedRound)->Arg(4)->Arg(16)->Arg(32)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();

// A member's and the creator's weight and the total at `gap` rounds after
// the latest state (the creator weighs gap times its base weight).
void BM_WeightAtGap(benchmark::State& state) {
  const auto gap = static_cast<types::RoundNum>(state.range(0));
  consensus::BusCommittee b;
  b.Make(4, 1);
  if (b.e.size() != 4 || !b.runRound(301) || !b.runRound(302)) {
    state.SkipWithError("chain not made");
    return;
  }
  consensus::VmRSConsensus* d = b.e[0]->ct->RSConsensus();
  const types::Address member = *b.e[1]->node.host;
  const types::RoundNum at = 302 + gap;
  int64_t sum = 0;
  for (auto _ : state) {
    sum += d->bcTraits.GetCommitteeWeight(member, at);
    sum += d->bcTraits.GetTotalCommitteeWeight(at);
    benchmark::DoNotOptimize(sum);
  }
  state.counters["gap"] = static_cast<double>(d->bcTraits.calcRoundGap(at));
}
BENCHMARK(BM_WeightAtGap)->Arg(1)->Arg(100)->Arg(1000)->Unit(benchmark::kNanosecond);

}  // namespace
}  // namespace qc::vmengine::evmengine::consensus
