/*
 * Times the three operations of the KEM one at a time. Whatever a call needs as input, such as the
 * key pair or the ciphertext, is made once before the loop, so only the named call is measured.
 */
#include <benchmark/benchmark.h>

#include "crypto/kyber512/kyber512.h"

namespace qc::crypto::kyber512 {
namespace {

void BM_KeyPair(benchmark::State& st) {
  for (auto _ : st) benchmark::DoNotOptimize(GenerateKeyPair(rand::Reader()));
}
BENCHMARK(BM_KeyPair);

void BM_Encapsulate(benchmark::State& st) {
  auto kp = GenerateKeyPair(rand::Reader());
  for (auto _ : st) benchmark::DoNotOptimize(Encapsulate(kp->pk, rand::Reader()));
}
BENCHMARK(BM_Encapsulate);

void BM_Decapsulate(benchmark::State& st) {
  auto kp = GenerateKeyPair(rand::Reader());
  auto enc = Encapsulate(kp->pk, rand::Reader());
  for (auto _ : st) benchmark::DoNotOptimize(Decapsulate(enc->ct, kp->sk));
}
BENCHMARK(BM_Decapsulate);

}  // namespace
}  // namespace qc::crypto::kyber512
