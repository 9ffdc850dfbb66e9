// Each alt_bn128 precompile operation against its EIP-1108 gas price: "gas"
// is the gas rate the operation sustains, to be compared with the 30 Mgas/s
// reference ("budget_gas").
//
// Side by side with an older commit (the machine is shared: only ratios from
// runs in turns mean anything), a second work tree at that commit built with
// the default preset, then both programs in turns, the median CPU time of each:
//   git worktree add /work/wt/r10base 8eb734a
//   for t in /work/wt/r10base .; do (cd $t && cmake --preset default &&
//     cmake --build build/default -j2 --target qc_vmengine_evmengine_evm_crypto_bn256_bench); done
//   B=build/default/qcnode/vmengine/evmengine/evm/crypto/bn256/qc_vmengine_evmengine_evm_crypto_bn256_bench
//   for r in 1 2 3 4 5 6; do for t in /work/wt/r10base .; do $t/$B --benchmark_filter=BM_EcPairing
//     --benchmark_repetitions=3 --benchmark_min_time=0.05 --benchmark_out=/tmp/$(basename $(realpath $t)).$r.json; done; done
// (the last two lines are one command).
#include <benchmark/benchmark.h>

#include "vmengine/evmengine/evm/crypto/bn256/precompile_test.h"

namespace bn = qc::vmengine::evmengine::evm::crypto::bn256;

namespace {

void gasCounters(benchmark::State& st, double gas) {
  st.counters["gas"] = benchmark::Counter(gas * static_cast<double>(st.iterations()), benchmark::Counter::kIsRate);
  st.counters["budget_gas"] = benchmark::Counter(30e6);
}

std::vector<uint8_t> g1Point(int k) {
  bn::G1 g, r;
  std::vector<uint8_t> one(64, 0);
  one[31] = 1;
  one[63] = 2;
  (void)g.Unmarshal(one);
  r.ScalarMult(g, bn::BigInt(k));
  return r.Marshal();
}

const std::vector<uint8_t> g2Gen = qc::crypto::cryptotest::hex(
    "198e9393920d483a7260bfb731fb5d25f1aa493335a9e71297e485b7aef312c2"
    "1800deef121f1e76426a00665e5c4479674322d4f75edadd46debd5cd992f6ed"
    "090689d0585ff075ec9e99ad690c3395bc4b313370b38ef355acdadcd122975b"
    "12c85ea5db8c6deb4aab71808dcb408fe3d1e7690c43d37b4ce6cc0166fa7daa");

void BM_EcAdd(benchmark::State& st) {
  auto in = g1Point(3);
  auto b = g1Point(5);
  in.insert(in.end(), b.begin(), b.end());
  for (auto _ : st) benchmark::DoNotOptimize(bn::testing::ecAdd(in).ok());
  gasCounters(st, 150);
}

void BM_EcMul(benchmark::State& st) {
  auto in = g1Point(3);
  in.insert(in.end(), 32, 0xa7);
  for (auto _ : st) benchmark::DoNotOptimize(bn::testing::ecMul(in).ok());
  gasCounters(st, 6000);
}

void BM_EcPairing(benchmark::State& st) {
  const int k = static_cast<int>(st.range(0));
  std::vector<uint8_t> in;
  for (int i = 0; i < k; ++i) {
    auto p = g1Point(i + 1);
    in.insert(in.end(), p.begin(), p.end());
    in.insert(in.end(), g2Gen.begin(), g2Gen.end());
  }
  for (auto _ : st) benchmark::DoNotOptimize(bn::testing::ecPairing(in).ok());
  gasCounters(st, 34000.0 * k + 45000);
}

void BM_GfpMul(benchmark::State& st) {
  bn::gfP a = bn::newGFp(7), b = bn::newGFp(11);
  for (auto _ : st) {
    bn::gfpMul(a, a, b);
    benchmark::DoNotOptimize(a);
  }
}

}  // namespace

BENCHMARK(BM_EcAdd);
BENCHMARK(BM_EcMul);
BENCHMARK(BM_EcPairing)->Arg(1)->Arg(2)->Arg(4);
BENCHMARK(BM_GfpMul);
