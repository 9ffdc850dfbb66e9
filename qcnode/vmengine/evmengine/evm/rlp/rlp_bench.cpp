// RLP encode/decode and Keccak-256 throughput, with OpenSSL's SHA3-256 (the
// same permutation) measured in the same run as the reference figure.
//
// Side by side with an older commit (the machine is shared: only ratios from
// runs in turns mean anything), a second work tree at that commit built with
// the default preset, then both programs in turns, the median CPU time of each:
//   git worktree add /work/wt/r10base 8eb734a
//   for t in /work/wt/r10base .; do (cd $t && cmake --preset default &&
//     cmake --build build/default -j2 --target qc_vmengine_evmengine_evm_rlp_bench); done
//   B=build/default/qcnode/vmengine/evmengine/evm/rlp/qc_vmengine_evmengine_evm_rlp_bench
//   for r in 1 2 3 4 5 6; do for t in /work/wt/r10base .; do $t/$B --benchmark_filter=BM_Rlp
//     --benchmark_repetitions=3 --benchmark_min_time=0.05 --benchmark_out=/tmp/$(basename $(realpath $t)).$r.json; done; done
// (the last two lines are one command).
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include "vmengine/evmengine/evm/crypto/keccak.h"
#include "vmengine/evmengine/evm/rlp/rlp.h"

namespace rlp = qc::vmengine::evmengine::evm::rlp;
namespace crypto = qc::vmengine::evmengine::evm::crypto;

namespace {
struct Item {
  uint64_t Nonce = 0;
  std::vector<uint8_t> Data;
  std::array<uint8_t, 24> To{};
  static constexpr const char* kRlpName = "bench.Item";
  static auto RlpFields() {
    return std::make_tuple(rlp::F("Nonce", &Item::Nonce), rlp::F("Data", &Item::Data), rlp::F("To", &Item::To));
  }
};
std::vector<Item> sample() {
  std::vector<Item> v(1000);
  for (size_t i = 0; i < v.size(); ++i) {
    v[i].Nonce = i * 977;
    v[i].Data.assign(40 + i % 60, static_cast<uint8_t>(i));
    v[i].To.fill(static_cast<uint8_t>(i));
  }
  return v;
}
}  // namespace

static void BM_RlpEncode(benchmark::State& st) {
  auto v = sample();
  size_t n = rlp::EncodeToBytes(v)->size();
  for (auto _ : st) benchmark::DoNotOptimize(rlp::EncodeToBytes(v));
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * n));
}
BENCHMARK(BM_RlpEncode);

static void BM_RlpDecode(benchmark::State& st) {
  auto enc = *rlp::EncodeToBytes(sample());
  for (auto _ : st) {
    std::vector<Item> out;
    benchmark::DoNotOptimize(rlp::DecodeBytes(enc, &out));
  }
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * enc.size()));
}
BENCHMARK(BM_RlpDecode);

static void BM_Keccak256(benchmark::State& st) {
  std::vector<uint8_t> data(static_cast<size_t>(st.range(0)), 0x5a);
  for (auto _ : st) benchmark::DoNotOptimize(crypto::Keccak256Hash(data));
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * data.size()));
}
BENCHMARK(BM_Keccak256)->Arg(32)->Arg(1024)->Arg(65536);

static void BM_OpenSSL_SHA3_256(benchmark::State& st) {
  std::vector<uint8_t> data(static_cast<size_t>(st.range(0)), 0x5a);
  uint8_t out[32];
  unsigned len = 0;
  for (auto _ : st) {
    EVP_Digest(data.data(), data.size(), out, &len, EVP_sha3_256(), nullptr);
    benchmark::DoNotOptimize(out);
  }
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * data.size()));
}
BENCHMARK(BM_OpenSSL_SHA3_256)->Arg(32)->Arg(1024)->Arg(65536);
