// The key file's cost: one scrypt derivation (N 32768, r 8) dominates each
// decryption.
#include <benchmark/benchmark.h>

#include <span>
#include <string>

#include "crypto/ecschnorr/ecschnorr.h"
#include "types/keystore/keystore.h"

namespace {

// A genuine key pair is needed, because decryption refuses a secret key that does not belong to
// the stored public key.
void BM_KeyFileScryptDecrypt(benchmark::State& st) {
  auto kp = *qc::crypto::ecschnorr::GenerateKey(nullptr);
  qc::types::keystore::FlexSecretKey sk{5, kp.SecretKey};
  qc::types::FlexPublicKey pk{5, kp.PublicKey};
  qc::types::Address addr{};
  const std::string pw = "password";
  // Made once outside the timed loop, since sealing runs its own scrypt derivation and would add
  // to the measured time.
  auto rec = *qc::types::keystore::CreateNormalKeystore(
      addr, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(pw.data()), pw.size()), &sk, &pk, nullptr, nullptr);
  for (auto _ : st) benchmark::DoNotOptimize(qc::types::keystore::DecryptNormalKeystore(pw, rec));
}
BENCHMARK(BM_KeyFileScryptDecrypt)->Unit(benchmark::kMillisecond);

}  // namespace
