// Reads peer bytes as a bitset; an accepted set reads back from its own encoding
// and its queries stay inside its size.
#include <cstddef>
#include <cstdint>

#include "util/bitset/bitset.h"
#include "util/codec/codec.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  qc::util::bitset::Bitset b;
  qc::util::codec::BytesReader r({data, size});
  if (b.Read(r)) return 0;
  qc::util::codec::Buffer w;
  if (b.Write(w)) __builtin_trap();
  qc::util::codec::BytesReader again(w.View());
  qc::util::bitset::Bitset c;
  if (c.Read(again) || !c.IsEqual(b)) __builtin_trap();
  for (int i = b.GetFirstSetIndex(); i >= 0; i = b.GetNextSetIndex(i))
    if (!b.IsSetAt(i)) __builtin_trap();
  auto groups = qc::util::bitset::DivideDisjointShardGroup(0, b.Size(), &b);
  (void)groups;
  return 0;
}
