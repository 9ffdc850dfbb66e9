// Falcon-1024 key generation, signing and verification per second.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "crypto/falcon/falcon.h"

using namespace qc::crypto::falcon;

// Includes drawing a fresh seed, since every iteration makes a new key pair.
static void BM_FalconKeygen(benchmark::State& state) {
  for (auto _ : state) {
    auto kp = GenerateKey(nullptr);
    benchmark::DoNotOptimize(kp);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FalconKeygen)->Unit(benchmark::kMillisecond);

// The key pair and the 64-byte message are made before the loop, so only signing is timed, along
// with its seed read from the secure reader.
static void BM_FalconSign(benchmark::State& state) {
  auto kp = *GenerateKey(nullptr);
  std::vector<uint8_t> msg(64, 0x42);
  for (auto _ : state) {
    auto sig = Sign(nullptr, kp.sk, msg);
    benchmark::DoNotOptimize(sig);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FalconSign)->Unit(benchmark::kMillisecond);

// Checks one valid signature repeatedly, so the time is that of the full accepting path, not an
// early refusal.
static void BM_FalconVerify(benchmark::State& state) {
  auto kp = *GenerateKey(nullptr);
  std::vector<uint8_t> msg(64, 0x42);
  auto sig = *Sign(nullptr, kp.sk, msg);
  for (auto _ : state) {
    benchmark::DoNotOptimize(Verify(kp.pk, msg, sig));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FalconVerify)->Unit(benchmark::kMicrosecond);
