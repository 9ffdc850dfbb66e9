// Each BLS12-381 precompile operation against its gas price (the final
// EIP-2537 schedule): "gas" is the gas rate the operation sustains, to be
// compared with the 30 Mgas/s reference ("budget_gas").
#include <benchmark/benchmark.h>

#include "vmengine/evmengine/evm/crypto/bls12381/precompile_test.h"

namespace bls = qc::vmengine::evmengine::evm::crypto::bls12381;
using bls::BigInt;

namespace {

// Call it after the timing loop, once iterations() holds the final count. The library divides a
// rate counter by the elapsed time, so 375 gas per call at 10 us per call shows as 37.5M, above
// the 30M printed beside it.
void gasCounters(benchmark::State& st, double gas) {
  st.counters["gas"] = benchmark::Counter(gas * static_cast<double>(st.iterations()), benchmark::Counter::kIsRate);
  st.counters["budget_gas"] = benchmark::Counter(30e6);
}

// The first argument is taken by value, so in = record(in, next) grows an input step by step. That
// repeated copying stays in the setup, outside the timed loops.
std::vector<uint8_t> record(std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Both fills used here, 0xa5 and 0x5a, have four of eight bits set, which gives a scalar with 128
// one bits out of 256. With 0xa5 the value lies above the group order q, with 0x5a below it.
std::vector<uint8_t> scalarBytes(uint8_t fill) { return std::vector<uint8_t>(32, fill); }

void BM_G1Add(benchmark::State& st) {
  bls::G1 g;
  auto p = g.One(), p2 = g.One();
  // The second operand becomes 2P, so the two inputs differ and the sum is not the P + P case.
  g.Double(p2, p2);
  auto in = record(g.EncodePoint(p), g.EncodePoint(p2));
  for (auto _ : st) benchmark::DoNotOptimize(bls::testing::g1Add(in));
  gasCounters(st, 375);
}
void BM_G2Add(benchmark::State& st) {
  bls::G2 g;
  auto p = g.One(), p2 = g.One();
  g.Double(p2, p2);
  auto in = record(g.EncodePoint(p), g.EncodePoint(p2));
  for (auto _ : st) benchmark::DoNotOptimize(bls::testing::g2Add(in));
  gasCounters(st, 600);
}
void BM_G1Mul(benchmark::State& st) {
  bls::G1 g;
  auto p = g.One();
  auto in = record(g.EncodePoint(p), scalarBytes(0xa5));
  for (auto _ : st) benchmark::DoNotOptimize(bls::testing::msm<bls::G1, 128>(in, true));
  gasCounters(st, 12000);
}
void BM_G2Mul(benchmark::State& st) {
  bls::G2 g;
  auto p = g.One();
  auto in = record(g.EncodePoint(p), scalarBytes(0xa5));
  for (auto _ : st) benchmark::DoNotOptimize(bls::testing::msm<bls::G2, 256>(in, true));
  gasCounters(st, 22500);
}
// Multi-exponentiation with k pairs: k * mulCost * discount(k) / 1000.
void BM_G1MSM(benchmark::State& st) {
  const int k = static_cast<int>(st.range(0));
  bls::G1 g;
  auto p = g.One();
  std::vector<uint8_t> in;
  // Double updates p in place on each turn, so the pairs carry successive doublings of the start
  // point and not k copies of one point.
  for (int i = 0; i < k; ++i) in = record(in, record(g.EncodePoint(g.Double(p, p)), scalarBytes(0x5a)));
  for (auto _ : st) benchmark::DoNotOptimize(bls::testing::msm<bls::G1, 128>(in, false));
  const double discount = k == 8 ? 1000 : k == 64 ? 547 : 519;  // table entries for 8, 64, 128
  gasCounters(st, k * 12000.0 * discount / 1000);
}
void BM_G2MSM(benchmark::State& st) {
  const int k = static_cast<int>(st.range(0));
  bls::G2 g;
  auto p = g.One();
  std::vector<uint8_t> in;
  for (int i = 0; i < k; ++i) in = record(in, record(g.EncodePoint(g.Double(p, p)), scalarBytes(0x5a)));
  for (auto _ : st) benchmark::DoNotOptimize(bls::testing::msm<bls::G2, 256>(in, false));
  const double discount = k == 8 ? 1000 : k == 64 ? 614 : 524;
  gasCounters(st, k * 22500.0 * discount / 1000);
}
void BM_Pairing(benchmark::State& st) {
  const int k = static_cast<int>(st.range(0));
  bls::G1 g1;
  bls::G2 g2;
  auto p = g1.One();
  auto q = g2.One();
  std::vector<uint8_t> in;
  for (int i = 0; i < k; ++i) in = record(in, record(g1.EncodePoint(p), g2.EncodePoint(q)));
  for (auto _ : st) benchmark::DoNotOptimize(bls::testing::pairingCheck(in));
  // A fixed part plus a share per pair: k = 2 costs 65200 + 37700 = 102900 gas.
  gasCounters(st, 32600.0 * k + 37700);
}
void BM_MapG1(benchmark::State& st) {
  std::vector<uint8_t> in(64, 0);
  // Byte 40 lies behind the 16 padding bytes, inside the 48-byte big-endian element, so the input
  // is 7 * 2^184 and below the modulus.
  in[40] = 7;
  for (auto _ : st) benchmark::DoNotOptimize(bls::testing::mapG1(in));
  gasCounters(st, 5500);
}
void BM_MapG2(benchmark::State& st) {
  std::vector<uint8_t> in(128, 0);
  in[40] = 7;
  // Byte 100 is offset 36 of the second 64-byte element, which makes both Fp2 coordinates nonzero.
  in[100] = 9;
  for (auto _ : st) benchmark::DoNotOptimize(bls::testing::mapG2(in));
  gasCounters(st, 23800);
}
void BM_FpMul(benchmark::State& st) {
  bls::fe a = bls::r2, b = bls::twoInv;
  for (auto _ : st) {
    // The product is fed back as an operand, so each multiplication waits for the one before and
    // the time shown is latency. Since twoInv is one half, a is halved each turn and cannot reach
    // zero.
    bls::mul(a, a, b);
    benchmark::DoNotOptimize(a);
  }
}

}  // namespace

BENCHMARK(BM_G1Add);
BENCHMARK(BM_G2Add);
BENCHMARK(BM_G1Mul);
BENCHMARK(BM_G2Mul);
BENCHMARK(BM_G1MSM)->Arg(8)->Arg(64)->Arg(128);
BENCHMARK(BM_G2MSM)->Arg(8)->Arg(64)->Arg(128);
BENCHMARK(BM_Pairing)->Arg(1)->Arg(2)->Arg(4);
BENCHMARK(BM_MapG1);
BENCHMARK(BM_MapG2);
BENCHMARK(BM_FpMul);
