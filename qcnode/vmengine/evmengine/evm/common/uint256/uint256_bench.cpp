/*
 * Times Int multiplication, division and modular multiplication on fixed operands.
 */
#include <benchmark/benchmark.h>

#include "vmengine/evmengine/evm/common/uint256/uint256.h"

using qc::vmengine::evmengine::evm::common::uint256::Int;

static void BM_Mul(benchmark::State& st) {
  Int a(0x123456789abcdefull, 0xfedcba987654321ull, 0x1111, 0x2222), b(~0ull, 3, 5, 7);
  for (auto _ : st) {
    // Each product is the next input, so the multiplications form a dependent chain; b is odd, so
    // a nonzero a cannot decay to zero.
    a = a * b;
    benchmark::DoNotOptimize(a);
  }
}
BENCHMARK(BM_Mul);

static void BM_Div(benchmark::State& st) {
  Int a(~0ull, ~0ull, ~0ull, ~0ull >> 1), b(0x123456789ull, 0x77, 0, 0);
  for (auto _ : st) benchmark::DoNotOptimize(a / b);
}
BENCHMARK(BM_Div);

static void BM_MulMod(benchmark::State& st) {
  Int a(~0ull, 1, 2, 3), b(5, ~0ull, 7, ~0ull), m(11, 13, 17, 19);
  for (auto _ : st) benchmark::DoNotOptimize(Int::MulMod(a, b, m));
}
BENCHMARK(BM_MulMod);
