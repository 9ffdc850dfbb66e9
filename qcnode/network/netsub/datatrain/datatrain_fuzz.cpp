// Packed blocks of messages from outside bytes, over chunks split where the
// first byte says. A block that unpacks packs again and unpacks to the same
// messages; the reader gives the same bytes across any chunk boundaries.
#include <cstddef>
#include <cstdint>

#include "network/netsub/datatrain/datatrain.h"

using namespace qc::network::netsub::datatrain;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const Chunk whole{Bytes(data + 1, data + size)};
  const size_t n = whole.size();
  // Up to three cuts, at positions taken from the first byte.
  DataSlice block;
  size_t at = 0;
  for (int k = 0; k < 3 && n > 0; ++k) {
    const size_t next = std::min(n, at + ((data[0] >> (2 * k)) & 3) * (n / 4 + 1));
    block.AppendChunk(whole.Sub(at, next - at));
    at = next;
  }
  block.AppendChunk(whole.Sub(at, n - at));
  if (block.Bytes() != Bytes(data + 1, data + size)) __builtin_trap();

  auto msgs = DataSliceClass::DecodeMessageFromNet(block);
  if (!msgs.ok()) return 0;
  std::vector<DataSlice> slices;
  int64_t total = 0;
  for (const Chunk& c : *msgs) {
    total += static_cast<int64_t>(c.size());
    slices.push_back(DataSlice({c}));
  }
  if (total > static_cast<int64_t>(n)) __builtin_trap();
  const DataSlice packed = DataSliceClass::EncodeMessageToNet(slices);
  auto again = DataSliceClass::DecodeMessageFromNet(packed);
  if (!again.ok() || again->size() != msgs->size()) __builtin_trap();
  for (size_t i = 0; i < msgs->size(); ++i) {
    const auto a = (*msgs)[i].View(), b = (*again)[i].View();
    if (a.size() != b.size() || !std::equal(a.begin(), a.end(), b.begin())) __builtin_trap();
  }
  return 0;
}
