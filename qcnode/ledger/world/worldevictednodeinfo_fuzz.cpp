// Peer bytes read as the world's global records: a snapshot (evicted-node,
// retire and closed-account lists) that reads is hashed against a round-
// difference list taken from the rest of the input and written and read
// again to the same hash; the first 45 bytes are also read as one
// evicted-node record and written back unchanged. Nothing may crash or
// allocate without bound.
#include <cstddef>
#include <cstdint>

#include "ledger/world/worldglobalinfo.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qc::ledger;
  using namespace qc::ledger::world;
  using namespace qc::ledger::account;
  {
    qc::types::BytesReader r(qc::types::ByteView(data, size));
    EvictedNodeInfo e;
    if (!e.Read(r)) {
      qc::types::Buffer out;
      if (e.Write(out) || out.Len() != EvictedNodeInfoSize) __builtin_trap();
      for (size_t i = 0; i < out.Len(); ++i)
        if (out.Data()[i] != data[i] && i != 24) __builtin_trap();  // a bool reads any non-zero byte as true
    }
  }
  qc::types::BytesReader r(qc::types::ByteView(data, size));
  WorldGlobalInfoSnapshot s;
  if (s.Read(r)) return 0;
  difflist::DiffList diffs;
  const bool haveDiffs = !diffs.Read(r);
  const Digest h = s.CalculateHash(haveDiffs ? &diffs : nullptr);
  qc::types::Buffer out;
  if (s.Write(out)) return 0;
  qc::types::BytesReader again(out.View());
  WorldGlobalInfoSnapshot copy;
  if (copy.Read(again) || again.Len() != 0) __builtin_trap();
  if (copy.CalculateHash(haveDiffs ? &diffs : nullptr) != h) __builtin_trap();
  return 0;
}
