// Reads peer bytes as an on/off list; an accepted list reads back from its own
// encoding and its lookups work on it.
#include <cstddef>
#include <cstdint>

#include "util/codec/codec.h"
#include "util/onofflist/onofflist.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  qc::util::onofflist::OnOffList<uint32_t, uint8_t> l;
  qc::util::codec::BytesReader r({data, size});
  if (l.Read(r)) return 0;
  qc::util::codec::Buffer w;
  if (l.Write(w)) __builtin_trap();
  qc::util::codec::BytesReader again(w.View());
  decltype(l) m;
  if (m.Read(again) || !(m == l)) __builtin_trap();
  (void)l.GetLatestAwakeningEvent(true);
  (void)l.GetRangeIntersection(0, 0xFFFFFFFFu, [](const auto& e) { return e.On != 0; });
  l.SetAtPos(1, 12345, true);
  return 0;
}
