// Keccak-256 throughput beside OpenSSL's SHA3-256 (the same permutation and
// rate), so the two MB/s figures of one run can be compared directly.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <vector>

#include "crypto/sha3/sha3.h"

namespace sha3 = qc::crypto::sha3;

static void BM_Keccak256(benchmark::State& st) {
  std::vector<uint8_t> msg(static_cast<size_t>(st.range(0)), 0x5a);
  uint8_t out[32];
  for (auto _ : st) {
    auto h = sha3::NewKeccak256();
    (void)h.Write(msg);
    h.SumTo(out);
    benchmark::DoNotOptimize(out);
  }
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations()) * st.range(0));
}

static void BM_OpenSSL_SHA3_256(benchmark::State& st) {
  std::vector<uint8_t> msg(static_cast<size_t>(st.range(0)), 0x5a);
  uint8_t out[32];
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  const EVP_MD* md = EVP_sha3_256();
  for (auto _ : st) {
    unsigned n = 0;
    EVP_DigestInit_ex(ctx, md, nullptr);
    EVP_DigestUpdate(ctx, msg.data(), msg.size());
    EVP_DigestFinal_ex(ctx, out, &n);
    benchmark::DoNotOptimize(out);
  }
  EVP_MD_CTX_free(ctx);
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations()) * st.range(0));
}

static void BM_KeccakF1600(benchmark::State& st) {
  uint64_t lanes[25] = {};
  for (auto _ : st) {
    sha3::KeccakF1600(lanes);
    benchmark::DoNotOptimize(lanes);
  }
}

BENCHMARK(BM_Keccak256)->Arg(32)->Arg(136)->Arg(1 << 10)->Arg(1 << 16);
BENCHMARK(BM_OpenSSL_SHA3_256)->Arg(32)->Arg(136)->Arg(1 << 10)->Arg(1 << 16);
BENCHMARK(BM_KeccakF1600);
