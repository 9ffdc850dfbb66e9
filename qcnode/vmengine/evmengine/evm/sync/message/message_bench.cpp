// Encoding and decoding a 1 MiB LeafsResponse (1024 keys of 32 bytes with
// values that fill the message). Target: 200 MB/s each way (the
// "target_MBps" counter); the measured rate is the bytes_per_second counter.
#include <benchmark/benchmark.h>

#include "vmengine/evmengine/evm/sync/message/message.h"

namespace qc::vmengine::evmengine::evm::sync::message {
namespace {

LeafsResponse oneMiB() {
  LeafsResponse r;
  const size_t valLen = (1048576 - 14 - 1024 * (4 + 32) - 1024 * 4) / 1024;
  for (int i = 0; i < 1024; ++i) {
    r.Keys.emplace_back(32, static_cast<uint8_t>(i));
    r.Vals.emplace_back(valLen, static_cast<uint8_t>(i * 3));
  }
  return r;
}

void BM_MarshalLeafsResponse(benchmark::State& state) {
  const LeafsResponse r = oneMiB();
  size_t n = 0;
  for (auto _ : state) {
    auto enc = Codec().Marshal(Version, r);
    n = enc.value().size();
    benchmark::DoNotOptimize(enc);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * n));
  state.counters["target_MBps"] = 200;
  state.SetLabel("1 MiB LeafsResponse, target >= 200 MB/s");
}
BENCHMARK(BM_MarshalLeafsResponse);

void BM_UnmarshalLeafsResponse(benchmark::State& state) {
  const Bytes enc = Codec().Marshal(Version, oneMiB()).value();
  for (auto _ : state) {
    LeafsResponse back;
    benchmark::DoNotOptimize(Codec().Unmarshal(enc, &back));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * enc.size()));
  state.counters["target_MBps"] = 200;
  state.SetLabel("1 MiB LeafsResponse, target >= 200 MB/s");
}
BENCHMARK(BM_UnmarshalLeafsResponse);

}  // namespace
}  // namespace qc::vmengine::evmengine::evm::sync::message
