#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "types/sortition/sortition.h"

namespace {

using namespace qc::types::sortition;

// The count of a proposer's claim: the worst case walks all 2 tau + 1 steps.
void BM_CountValidatorWeight(benchmark::State& st) {
  const double sf = st.range(0) ? 1.0 : 0.5;
  for (auto _ : st) benchmark::DoNotOptimize(CountValidatorWeight(sf, 12345.678, 1e7, 5));
}
BENCHMARK(BM_CountValidatorWeight)->Arg(0)->Arg(1);

void BM_Pow(benchmark::State& st) {
  double x = 0.999876;
  for (auto _ : st) {
    benchmark::DoNotOptimize(Pow(x, 12345.678));
    x = x * 0.9999999;
  }
}
BENCHMARK(BM_Pow);

// Prover and verifier of one claim, VRF included.
void BM_SortitionVerify(benchmark::State& st) {
  auto kp = *qc::types::GenerateValidationKey(nullptr);
  const qc::types::Bytes seed = {1, 2, 3, 4};
  auto r = *SortitionWeightedValidator(kp.sk, kp.pk, seed, 5000, 1e6, 5);
  for (auto _ : st)
    benchmark::DoNotOptimize(
        VerifySortitionWeightedValidator(kp.pk, seed, 5000, 1e6, 5, r.vrfOutput, r.proof, r.j));
}
BENCHMARK(BM_SortitionVerify);

// Four committee picks from a table of 10000 rows.
void BM_GetSelectedIndices(benchmark::State& st) {
  std::vector<uint32_t> table(10000);
  for (size_t i = 0; i < table.size(); ++i) table[i] = static_cast<uint32_t>((i + 1) * 37);
  int64_t seed = 1;
  for (auto _ : st) benchmark::DoNotOptimize(GetSelectedIndices(4, seed++, table));
}
BENCHMARK(BM_GetSelectedIndices);

}  // namespace
