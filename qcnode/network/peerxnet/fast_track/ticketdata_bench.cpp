// Sealing and opening fast-track messages: bytes per second for messages of
// a few sizes held in four chunks.
#include <benchmark/benchmark.h>

#include "network/peerxnet/fast_track/fast_track.h"

namespace qc::network::peerxnet::fast_track {
namespace {

// Each chunk gets n / 4 bytes, so n must be a multiple of 4 for the slice to hold exactly n bytes.
netsub::datatrain::DataSlice fourChunks(size_t n) {
  netsub::datatrain::DataSlice s;
  for (int i = 0; i < 4; ++i) s.AppendChunk(netsub::datatrain::Chunk(types::Bytes(n / 4, uint8_t(i))));
  return s;
}

void BM_SealTicketMessage(benchmark::State& state) {
  auto cipher = krypto::AesNewCipher(types::Bytes(32, 0x42));
  // The cipher and the message are made before the loop, so the timing covers sealing alone.
  const auto msg = fourChunks(size_t(state.range(0)));
  for (auto _ : state) {
    auto sealed = SealTicketMessage(*cipher, msg);
    benchmark::DoNotOptimize(sealed);
  }
  // Counts plain bytes, not sealed ones: 1024 per round for the smallest size, although its sealed
  // form has 1041.
  state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}
BENCHMARK(BM_SealTicketMessage)->Arg(1024)->Arg(64 * 1024)->Arg(1024 * 1024);

void BM_OpenTicketMessage(benchmark::State& state) {
  auto cipher = krypto::AesNewCipher(types::Bytes(32, 0x42));
  const auto sealed = SealTicketMessage(*cipher, fourChunks(size_t(state.range(0)))).value();
  for (auto _ : state) {
    auto plain = OpenTicketMessage(sealed, *cipher);
    benchmark::DoNotOptimize(plain);
  }
  // The range is the plain length here too, which keeps the two rates comparable.
  state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}
BENCHMARK(BM_OpenTicketMessage)->Arg(1024)->Arg(64 * 1024)->Arg(1024 * 1024);

}  // namespace
}  // namespace qc::network::peerxnet::fast_track
