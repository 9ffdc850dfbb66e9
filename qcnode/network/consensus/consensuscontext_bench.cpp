// Consensus rounds of in-process committees on the in-memory bus, with the
// real signature and VRF checks, and the cost of one signature check beside
// them (what share of a round the checks take: see the counters).
#include <benchmark/benchmark.h>

#include "network/consensus/consensuscontext_test.h"

namespace qc::network::consensus {
namespace {

void BM_ConsensusRound(benchmark::State& st) {
  const size_t members = static_cast<size_t>(st.range(0));
  csctest::Cluster cl(csctest::Committee::Make(members, 10));
  RoundNum round = 1;
  int64_t signs = 0;
  for (auto _ : st) {
    if (!cl.RunRound(round)) {
      st.SkipWithError("no agreement within the round");
      break;
    }
    ++round;
  }
  for (auto& n : cl.nodes) signs += n->signs;
  st.counters["rounds/s"] = benchmark::Counter(static_cast<double>(st.iterations()), benchmark::Counter::kIsRate);
  st.counters["signs/round"] =
      benchmark::Counter(static_cast<double>(signs) / static_cast<double>(std::max<int64_t>(1, round - 1)));
}
BENCHMARK(BM_ConsensusRound)->Arg(4)->Arg(7)->Arg(16)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ValidationSignCheck(benchmark::State& st) {
  const types::VKeyPair kp = *types::GenerateValidationKey(nullptr);
  const Bytes msg(120, 0x5A);
  const VSign sig = *types::SignByValidationKey(&kp.sk, msg);
  for (auto _ : st) benchmark::DoNotOptimize(types::VerifyByValidationKey(&kp.pk, msg, &sig));
}
BENCHMARK(BM_ValidationSignCheck)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace qc::network::consensus
