// Curve signatures, VRFs, ring signatures and proof of work, beside the
// outside libraries' own operations (libsecp256k1 ECDSA verify, libsodium
// Ed25519 verify and fixed-base multiply) measured in the same run, so that
// the ratios hold on a loaded machine.
//
// Side by side with an older commit (this file and the package's
// CMakeLists.txt copied into a second work tree with its own build folder),
// the two programs in turn; compare the ratios within each program's run:
//   git worktree add /work/wt/base21b 8f5370a
//   cp qcnode/crypto/cryptobench/* /work/wt/base21b/qcnode/crypto/cryptobench/
//   (cd /work/wt/base21b && cmake --preset default &&
//    cmake --build --preset default -j4 --target qc_crypto_cryptobench_bench)
//   cmake --build --preset default -j4 --target qc_crypto_cryptobench_bench
//   F='Libsecp256k1EcdsaVerify|LibsodiumEd25519Verify|LibsodiumScalarMult|Edwards25519|EcVrf|Ed25519Vrf'
//   for b in /work/wt/base21b .; do
//     nice $b/build/default/qcnode/crypto/cryptobench/qc_crypto_cryptobench_bench --benchmark_filter="$F"
//       --benchmark_min_time=0.2 --benchmark_repetitions=3 --benchmark_report_aggregates_only=true
//   done
//
// Edwards25519 fixed-base multiplication against 3ef420d1 (the same loop,
// on one core, six rounds, each program first in every other round):
//   for r in 1 2 3 4 5 6; do for b in /work/wt/base .; do
//     taskset -c 5 $b/build/default/qcnode/crypto/cryptobench/qc_crypto_cryptobench_bench
//       --benchmark_filter='LibsodiumScalarMult|Edwards25519ScalarMultBase'
//       --benchmark_min_time=0.2 --benchmark_repetitions=5 --benchmark_report_aggregates_only=true
//   done; done
// Edwards25519ScalarMultBase / LibsodiumScalarMultEd25519BaseNoclamp within
// each run, the median of the six rounds (loaded 15-core machine): 3ef420d1
// 1.00, now 0.88 (the masked row selection in 256-bit vectors on AVX2
// processors, 128-bit ones elsewhere; the field products inlined; one product
// less before the doublings). Against 3ef420d1's own time: 0.86.
#include <benchmark/benchmark.h>
#include <secp256k1.h>
#include <sodium.h>

#include <array>
#include <vector>

#include "crypto/ecschnorr/ecschnorr.h"
#include "crypto/internal/ed25519/edwards25519/edwards25519.h"
#include "crypto/pow/pow.h"
#include "crypto/ringsign/ringsign.h"
#include "crypto/ringsign/secp256k1types.h"
#include "crypto/secp256k1/secp256k1.h"
#include "crypto/vrf/vrf.h"

namespace {

using namespace qc::crypto;
using ByteVec = std::vector<uint8_t>;

const ByteVec kMsg(32, 0x5A);

// ---- the outside libraries' own verification, for comparison ----

void BM_Libsecp256k1EcdsaVerify(benchmark::State& st) {
  auto ctx = secp256k1::Context();
  std::array<uint8_t, 32> sk;
  sk.fill(7);
  secp256k1_pubkey pk;
  if (!secp256k1_ec_pubkey_create(ctx, &pk, sk.data())) st.SkipWithError("key");
  secp256k1_ecdsa_signature sig;
  secp256k1_ecdsa_sign(ctx, &sig, kMsg.data(), sk.data(), nullptr, nullptr);
  for (auto _ : st) benchmark::DoNotOptimize(secp256k1_ecdsa_verify(ctx, &sig, kMsg.data(), &pk));
}
BENCHMARK(BM_Libsecp256k1EcdsaVerify);

void BM_LibsodiumEd25519Verify(benchmark::State& st) {
  if (sodium_init() < 0) st.SkipWithError("sodium_init");
  std::array<uint8_t, 32> pk;
  std::array<uint8_t, 64> sk, sig;
  crypto_sign_keypair(pk.data(), sk.data());
  crypto_sign_detached(sig.data(), nullptr, kMsg.data(), kMsg.size(), sk.data());
  for (auto _ : st)
    benchmark::DoNotOptimize(crypto_sign_verify_detached(sig.data(), kMsg.data(), kMsg.size(), pk.data()));
}
BENCHMARK(BM_LibsodiumEd25519Verify);

// ---- Edwards25519 point multiplication, beside libsodium's ----

namespace ed = qc::crypto::internal::ed25519::edwards25519;

std::array<uint8_t, 32> benchScalar(uint8_t seed) {
  std::array<uint8_t, 32> k;
  for (size_t i = 0; i < k.size(); ++i) k[i] = static_cast<uint8_t>(seed * 31 + i * 97);
  k[31] &= 0x0F;  // below the group order
  return k;
}

void BM_LibsodiumScalarMultEd25519BaseNoclamp(benchmark::State& st) {
  if (sodium_init() < 0) st.SkipWithError("sodium_init");
  auto k = benchScalar(1);
  std::array<uint8_t, 32> out;
  for (auto _ : st) benchmark::DoNotOptimize(crypto_scalarmult_ed25519_base_noclamp(out.data(), k.data()));
}
BENCHMARK(BM_LibsodiumScalarMultEd25519BaseNoclamp);

void BM_Edwards25519ScalarMultBase(benchmark::State& st) {
  auto k = benchScalar(1);
  ed::ExtendedGroupElement p;
  std::array<uint8_t, 32> out;
  for (auto _ : st) {
    ed::GeScalarMultBase(p, k.data());
    ed::ToBytes(out.data(), p);  // the same work as the library's: an encoded point
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_Edwards25519ScalarMultBase);

void BM_Edwards25519DoubleScalarMultVartime(benchmark::State& st) {
  auto a = benchScalar(2), b = benchScalar(3);
  ed::ExtendedGroupElement A;
  ed::GeScalarMultBase(A, benchScalar(4).data());
  ed::ProjectiveGroupElement r;
  for (auto _ : st) {
    ed::GeDoubleScalarMultVartime(r, a.data(), A, b.data());
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_Edwards25519DoubleScalarMultVartime);

// ---- EC-Schnorr ----

void BM_EcSchnorrSign(benchmark::State& st) {
  auto kp = *ecschnorr::GenerateKey(nullptr);
  for (auto _ : st) benchmark::DoNotOptimize(ecschnorr::Sign(kp.SecretKey, kMsg, nullptr));
}
BENCHMARK(BM_EcSchnorrSign);

void BM_EcSchnorrVerify(benchmark::State& st) {
  auto kp = *ecschnorr::GenerateKey(nullptr);
  auto sig = *ecschnorr::Sign(kp.SecretKey, kMsg, nullptr);
  for (auto _ : st) benchmark::DoNotOptimize(ecschnorr::Verify(kp.PublicKey, kMsg, sig));
}
BENCHMARK(BM_EcSchnorrVerify);

std::vector<ByteVec> signerList(int n) {
  std::vector<ByteVec> L;
  for (int i = 0; i < n; ++i) L.push_back(ecschnorr::GenerateKey(nullptr)->PublicKey);
  return L;
}

void BM_MultiSigAggregateHit(benchmark::State& st) {
  ecschnorr::Init();
  auto L = signerList(static_cast<int>(st.range(0)));
  (void)ecschnorr::MakeAggregatedPublicKey(L, -1);
  for (auto _ : st) benchmark::DoNotOptimize(ecschnorr::MakeAggregatedPublicKey(L, 0));
}
BENCHMARK(BM_MultiSigAggregateHit)->Arg(28);

void BM_MultiSigAggregateMiss(benchmark::State& st) {
  auto L = signerList(static_cast<int>(st.range(0)));
  for (auto _ : st) {
    st.PauseTiming();
    ecschnorr::Init();  // empties the cache
    st.ResumeTiming();
    benchmark::DoNotOptimize(ecschnorr::MakeAggregatedPublicKey(L, 0));
  }
}
BENCHMARK(BM_MultiSigAggregateMiss)->Arg(28);

// ---- VRFs ----

void BM_EcVrfProve(benchmark::State& st) {
  auto kp = *ecschnorr::GenerateKey(nullptr);
  for (auto _ : st) benchmark::DoNotOptimize(ecschnorr::proveECVRF(kp.SecretKey, kp.PublicKey, kMsg));
}
BENCHMARK(BM_EcVrfProve);

void BM_EcVrfVerify(benchmark::State& st) {
  auto kp = *ecschnorr::GenerateKey(nullptr);
  auto p = *ecschnorr::proveECVRF(kp.SecretKey, kp.PublicKey, kMsg);
  for (auto _ : st) benchmark::DoNotOptimize(ecschnorr::VerifyECVRF(kp.PublicKey, kMsg, p.first, p.second));
}
BENCHMARK(BM_EcVrfVerify);

void BM_Ed25519VrfProve(benchmark::State& st) {
  if (sodium_init() < 0) st.SkipWithError("sodium_init");
  std::array<uint8_t, 32> pk;
  std::array<uint8_t, 64> sk;
  crypto_sign_keypair(pk.data(), sk.data());
  for (auto _ : st) benchmark::DoNotOptimize(vrf::Prove(sk, kMsg));
}
BENCHMARK(BM_Ed25519VrfProve);

void BM_Ed25519VrfVerify(benchmark::State& st) {
  if (sodium_init() < 0) st.SkipWithError("sodium_init");
  std::array<uint8_t, 32> pk;
  std::array<uint8_t, 64> sk;
  crypto_sign_keypair(pk.data(), sk.data());
  auto p = *vrf::Prove(sk, kMsg);
  for (auto _ : st) benchmark::DoNotOptimize(vrf::Verify(pk, kMsg, p.Value, p.Proof));
}
BENCHMARK(BM_Ed25519VrfVerify);

// ---- ring signatures, 8 members ----

struct Ring {
  std::vector<ringsign::Secp256k1Scalar> sks;
  std::vector<ringsign::Secp256k1Point> pks;
};

Ring makeRing(int n) {
  Ring r;
  for (int i = 0; i < n; ++i) {
    auto s = *ringsign::NewRandomScalar<ringsign::Secp256k1Scalar>(nullptr);
    ringsign::Secp256k1Point p;
    (void)p.ScalarBaseMult(s);
    r.sks.push_back(s);
    r.pks.push_back(p);
  }
  return r;
}

void BM_RingSign8(benchmark::State& st) {
  Ring r = makeRing(8);
  for (auto _ : st) benchmark::DoNotOptimize(ringsign::SignAt(r.pks, r.sks[3], 3, nullptr, kMsg));
}
BENCHMARK(BM_RingSign8);

void BM_RingVerify8(benchmark::State& st) {
  Ring r = makeRing(8);
  auto sig = *ringsign::SignAt(r.pks, r.sks[3], 3, nullptr, kMsg);
  for (auto _ : st) benchmark::DoNotOptimize(ringsign::Verify(sig, r.pks, kMsg));
}
BENCHMARK(BM_RingVerify8);

// ---- proof of work, the network's table of 2^24 entries ----

void BM_PowTableBuild(benchmark::State& st) {
  for (auto _ : st) {
    pow::MemPow mp;
    mp.Init(uint64_t(1) << 24, true);
    benchmark::DoNotOptimize(mp);
  }
}
BENCHMARK(BM_PowTableBuild)->Unit(benchmark::kMillisecond)->Iterations(2);

void BM_PowCheck(benchmark::State& st) {
  pow::MemPow mp;
  mp.Init(uint64_t(1) << 24, true);
  uint64_t nonce = 0;
  for (auto _ : st) benchmark::DoNotOptimize(mp.VerifyProofOfWork(kMsg, 0xFFF0000000000000ULL, 10, nonce++));
}
BENCHMARK(BM_PowCheck);

}  // namespace
