// Decoding arbitrary bytes as each message type and as a request: every
// input decodes or fails with an error; what decodes encodes again to the
// same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "vmengine/evmengine/evm/sync/message/message.h"

using namespace qc::vmengine::evmengine::evm::sync::message;

namespace {
template <class T>
void roundTrip(std::span<const uint8_t> in) {
  T v;
  if (Codec().Unmarshal(in, &v)) return;
  auto again = Codec().Marshal(Version, v);
  if (!again.ok() || again.value() != Bytes(in.begin(), in.end())) std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> in(data, size);
  roundTrip<LeafsResponse>(in);
  roundTrip<CodeResponse>(in);
  roundTrip<BlockResponse>(in);
  roundTrip<LeafsRequest>(in);
  roundTrip<CodeRequest>(in);
  roundTrip<BlockRequest>(in);
  roundTrip<AtomicTxGossip>(in);
  roundTrip<EthTxsGossip>(in);
  roundTrip<SyncSummary>(in);
  auto req = BytesToRequest(Codec(), in);
  if (req.ok()) {
    auto again = RequestToBytes(Codec(), req.value());
    if (!again.ok() || again.value() != Bytes(in.begin(), in.end())) std::abort();
  }
  return 0;
}
