// Signatures per second for every key algorithm: BM_FlexSign/<alg> and
// BM_FlexVerify/<alg> with 1 Ed25519, 2 Falcon-1024, 3 Falcon + Ed25519,
// 4 Dilithium, 5 EC-Schnorr, over a 256-byte message.
#include <benchmark/benchmark.h>

#include "types/core/flexkey.h"

namespace qc::types {
namespace {

// One fixed message shared by both benchmarks, so their rates compare over equal input.
const Bytes kMsg(256, 0x3c);

// On failure the run is marked as skipped and a blank pair comes back. Callers still go on with
// it, and its empty secret key makes Sign return an error.
FlexKeyPair keyFor(benchmark::State& st) {
  auto kp = GenerateFlexKeyPair(static_cast<KeyAlgorithm>(st.range(0)), nullptr);
  if (!kp.ok()) {
    st.SkipWithError(kp.error().text().c_str());
    return {};
  }
  auto name = GetKeyAlgorithmName(kp->pk.alg);
  st.SetLabel(name.ok() ? *name : "?");
  return *kp;
}

void BM_FlexSign(benchmark::State& st) {
  FlexKeyPair kp = keyFor(st);
  for (auto _ : st) {
    auto sig = kp.sk.Sign(kMsg);
    if (!sig.ok()) {
      st.SkipWithError(sig.error().text().c_str());
      break;
    }
    benchmark::DoNotOptimize(sig);
  }
  // kIsRate divides the count by elapsed time, so 5000 signatures in 0.5 s show as 10000.
  st.counters["sign/s"] = benchmark::Counter(static_cast<double>(st.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_FlexSign)->DenseRange(1, 5)->Unit(benchmark::kMicrosecond);

void BM_FlexVerify(benchmark::State& st) {
  FlexKeyPair kp = keyFor(st);
  // Signed once, ahead of the timed loop, so that only verification is measured.
  auto sig = kp.sk.Sign(kMsg);
  if (!sig.ok()) {
    st.SkipWithError(sig.error().text().c_str());
    return;
  }
  for (auto _ : st) {
    bool ok = kp.pk.Verify(kMsg, *sig);
    // One refused signature ends the run, because the time of a failed check says nothing about
    // verification speed.
    if (!ok) {
      st.SkipWithError("signature did not verify");
      break;
    }
    benchmark::DoNotOptimize(ok);
  }
  st.counters["verify/s"] = benchmark::Counter(static_cast<double>(st.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_FlexVerify)->DenseRange(1, 5)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace qc::types
