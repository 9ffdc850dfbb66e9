// Reads peer bytes as a chunk list; an accepted list must re-encode to the
// bytes it consumed, and the set operations must not crash on it.
#include <cstddef>
#include <cstdint>

#include "util/chunklist/chunklist.h"
#include "util/codec/codec.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using qc::util::chunklist::ChunkList;
  qc::util::codec::BytesReader r({data, size});
  ChunkList<int32_t> a;
  if (a.Read(r)) return 0;
  const size_t used = r.Offset();
  qc::util::codec::Buffer w;
  if (a.Write(w) || w.Len() != used || !std::equal(w.Data().begin(), w.Data().end(), data)) __builtin_trap();
  ChunkList<int32_t> b;
  if (!b.Read(r)) {
    (void)a.GetChunkListToDownload(b);
    (void)a.GetChunkListToUpload(b);
    (void)a.IsSubsetOf(b);
  }
  (void)a.GetPosCount();
  a.InsertPos(7);
  a.DelPos(7);
  return 0;
}
