// Keccak-256 throughput beside OpenSSL's SHA3-256 (the same permutation and
// rate), so the two MB/s figures of one run can be compared directly.
//
// Side by side with an older commit (this file copied into a second work tree
// with its own build folder), the two programs in turn on one core, eight
// rounds, each program first in every other round:
//   git worktree add /work/wt/base 3ef420d1
//   cp qcnode/crypto/sha3/sha3_bench.cpp /work/wt/base/qcnode/crypto/sha3/
//   (cd /work/wt/base && cmake --preset default &&
//    cmake --build build/default -j4 --target qc_crypto_sha3_bench)
//   cmake --build build/default -j4 --target qc_crypto_sha3_bench
//   for r in 1 2 3 4 5 6 7 8; do for b in /work/wt/base .; do
//     taskset -c 5 $b/build/default/qcnode/crypto/sha3/qc_crypto_sha3_bench --benchmark_filter=Keccak
//       --benchmark_min_time=0.2 --benchmark_repetitions=5; done; done
// Against 3ef420d1 (the permutation's ANDN/RORX form on BMI1/BMI2 processors;
// the digest squeezed from a copy of the lanes, without the buffer round trip;
// a new sponge clears its lanes by vector moves), time new/base, the median of
// the eight rounds' ratios of medians and the ratio of the fastest
// repetitions, on a loaded 15-core machine (single rounds vary by 10-20%):
//   Keccak256/32       0.81  0.75
//   Keccak256/136      0.85  0.86
//   Keccak256/1024     0.95  0.93
//   Keccak256/65536    0.94  0.96
//   Keccak256/1048576  0.94  0.95
//   KeccakF1600        0.93  0.95
// The permutation is bound by the processor's integer throughput; a form on
// AVX-512 (five rows in five registers, pi by masked blends and lane
// permutes) measured 1.2-1.3 times the scalar one here, and is not kept.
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

BENCHMARK(BM_Keccak256)->Arg(32)->Arg(136)->Arg(1 << 10)->Arg(1 << 16)->Arg(1 << 20);
BENCHMARK(BM_OpenSSL_SHA3_256)->Arg(32)->Arg(136)->Arg(1 << 10)->Arg(1 << 16);
BENCHMARK(BM_KeccakF1600);
