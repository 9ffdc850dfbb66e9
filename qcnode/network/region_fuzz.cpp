// Message regions (shard bit sets) from outside bytes, and the division of a
// destination set into disjoint shard groups. A region that reads writes back
// and reads again to the same set; every group is a subset of the set.
#include <cstddef>
#include <cstdint>

#include "types/core/codec.h"
#include "util/bitset/bitset.h"

using qc::util::bitset::Bitset;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  qc::types::BytesReader r(qc::types::ByteView(data + 1, size - 1));
  Bitset b;
  if (b.Read(r)) return 0;
  if (b.Size() < 0 || b.Size() > Bitset::kMaxSize || b.Bytes().size() != static_cast<size_t>((b.Size() + 7) / 8))
    __builtin_trap();
  qc::types::Buffer w;
  if (b.Writev(w)) __builtin_trap();
  qc::types::BytesReader r2(w.View());
  Bitset back;
  if (back.Read(r2) || back.Size() != b.Size() || back.Bytes() != b.Bytes()) __builtin_trap();

  // Only small shard spaces are divided (the node's shard count is small).
  if (b.Size() > 256) return 0;
  const int local = static_cast<int>(data[0] % (b.Size() + 1)) - 1;
  for (const Bitset& g : qc::util::bitset::DivideDisjointShardGroup(local, b.Size(), &b))
    for (int i = g.GetFirstSetIndex(); i >= 0; i = g.GetNextSetIndex(i))
      if (!b.IsSetAt(i)) __builtin_trap();
  return 0;
}
