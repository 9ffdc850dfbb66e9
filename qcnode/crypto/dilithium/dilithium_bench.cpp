// Dilithium key generation, signing and verification per second.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "crypto/dilithium/dilithium.h"

using namespace qc::crypto::dilithium;

// A null reader makes GenerateKey draw a fresh seed in every iteration, so the cost of the draw is
// part of the figure.
static void BM_DilithiumKeygen(benchmark::State& state) {
  for (auto _ : state) {
    auto kp = GenerateKey(nullptr);
    benchmark::DoNotOptimize(kp);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DilithiumKeygen)->Unit(benchmark::kMicrosecond);

// How many attempts a signature needs depends on the message, so the result is an average over
// many messages under one key.
static void BM_DilithiumSign(benchmark::State& state) {
  auto kp = *GenerateKey(nullptr);
  std::vector<uint8_t> msg(64, 0);
  uint32_t i = 0;
  for (auto _ : state) {
    // The counter moves on only after both bytes are taken; the messages repeat after 65536
    // signatures.
    msg[0] = static_cast<uint8_t>(i);
    msg[1] = static_cast<uint8_t>(i++ >> 8);  // signing is deterministic: vary the message
    auto sig = Sign(kp.sk, msg);
    benchmark::DoNotOptimize(sig);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DilithiumSign)->Unit(benchmark::kMicrosecond);

static void BM_DilithiumVerify(benchmark::State& state) {
  auto kp = *GenerateKey(nullptr);
  std::vector<uint8_t> msg(64, 0x42);
  // Signed before the timed loop, so only the check of a valid signature is measured.
  auto sig = *Sign(kp.sk, msg);
  for (auto _ : state) {
    benchmark::DoNotOptimize(Verify(kp.pk, msg, sig));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DilithiumVerify)->Unit(benchmark::kMicrosecond);
