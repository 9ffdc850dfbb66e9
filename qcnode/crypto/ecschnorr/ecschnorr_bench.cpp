// Signature and VRF verifications per second, beside libsecp256k1's own
// ECDSA verification in the same run (compare the ratios: they hold on a
// loaded machine), and the signature check on the general curve arithmetic
// (two constant-time multiplications and a big-integer addition).
#include <benchmark/benchmark.h>
#include <secp256k1.h>

#include <array>
#include <vector>

#include "crypto/ecschnorr/ecschnorr.h"
#include "crypto/secp256k1/secp256k1.h"

namespace {

using namespace qc::crypto;
using namespace qc::crypto::ecschnorr;

const std::vector<uint8_t> kBenchMsg(32, 0x5A);

void BM_Libsecp256k1EcdsaVerifyBaseline(benchmark::State& st) {
  auto ctx = secp256k1::Context();
  std::array<uint8_t, 32> sk;
  sk.fill(7);
  secp256k1_pubkey pk;
  if (!secp256k1_ec_pubkey_create(ctx, &pk, sk.data())) st.SkipWithError("key");
  secp256k1_ecdsa_signature sig;
  secp256k1_ecdsa_sign(ctx, &sig, kBenchMsg.data(), sk.data(), nullptr, nullptr);
  for (auto _ : st) benchmark::DoNotOptimize(secp256k1_ecdsa_verify(ctx, &sig, kBenchMsg.data(), &pk));
  st.SetItemsProcessed(st.iterations());
}
BENCHMARK(BM_Libsecp256k1EcdsaVerifyBaseline);

void BM_SchnorrVerify(benchmark::State& st) {
  auto kp = *GenerateKey(nullptr);
  auto sig = *Sign(kp.SecretKey, kBenchMsg, nullptr);
  for (auto _ : st) benchmark::DoNotOptimize(Verify(kp.PublicKey, kBenchMsg, sig));
  st.SetItemsProcessed(st.iterations());
}
BENCHMARK(BM_SchnorrVerify);

// The windowed sums alone (no key recovery).
void BM_SchnorrVerifyWindowed(benchmark::State& st) {
  auto kp = *GenerateKey(nullptr);
  auto sig = *Sign(kp.SecretKey, kBenchMsg, nullptr);
  for (auto _ : st) benchmark::DoNotOptimize(verifyWindowed(kp.PublicKey, kBenchMsg, sig));
  st.SetItemsProcessed(st.iterations());
}
BENCHMARK(BM_SchnorrVerifyWindowed);

// Signatures of `count` keys checked in turn.
void verifyKeysInTurn(benchmark::State& st, int count) {
  struct signed_ {
    ByteVec pk, sig;
  };
  std::vector<signed_> all;
  for (int i = 0; i < count; ++i) {
    auto kp = *GenerateKey(nullptr);
    all.push_back({kp.PublicKey, *Sign(kp.SecretKey, kBenchMsg, nullptr)});
  }
  size_t i = 0;
  for (auto _ : st) {
    const signed_& s = all[i++ % all.size()];
    benchmark::DoNotOptimize(Verify(s.pk, kBenchMsg, s.sig));
  }
  st.SetItemsProcessed(st.iterations());
}

// 512 keys: more than the per-thread key tables hold, so every check goes
// by key recovery.
void BM_SchnorrVerifyManyKeys(benchmark::State& st) { verifyKeysInTurn(st, 512); }
BENCHMARK(BM_SchnorrVerifyManyKeys);

// A validator set: 32 keys, each met again and again.
void BM_SchnorrVerifyValidatorSet(benchmark::State& st) { verifyKeysInTurn(st, 32); }
BENCHMARK(BM_SchnorrVerifyValidatorSet);

void BM_SchnorrVerifyGeneralArithmetic(benchmark::State& st) {
  auto kp = *GenerateKey(nullptr);
  auto sig = *Sign(kp.SecretKey, kBenchMsg, nullptr);
  for (auto _ : st) benchmark::DoNotOptimize(verifyGeneral(kp.PublicKey, kBenchMsg, sig));
  st.SetItemsProcessed(st.iterations());
}
BENCHMARK(BM_SchnorrVerifyGeneralArithmetic);

void BM_EcVrfVerifyFast(benchmark::State& st) {
  auto kp = *GenerateKey(nullptr);
  auto p = *proveECVRF(kp.SecretKey, kp.PublicKey, kBenchMsg);
  for (auto _ : st) benchmark::DoNotOptimize(VerifyECVRF(kp.PublicKey, kBenchMsg, p.first, p.second));
  st.SetItemsProcessed(st.iterations());
}
BENCHMARK(BM_EcVrfVerifyFast);

}  // namespace
