// Per-shard diff lists from peers (world round states): the reader must
// refuse or accept any bytes without crashing, and what it accepts writes
// back to bytes that read as the same list.
#include <cstddef>
#include <cstdint>

#include "ledger/difflist/difflist.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qc::ledger::difflist;
  qc::types::BytesReader r(qc::types::ByteView(data, size));
  DiffList d;
  if (d.Read(r)) return 0;
  qc::types::Buffer b;
  if (d.Write(b)) __builtin_trap();
  qc::types::BytesReader r2(b.View());
  DiffList back;
  if (back.Read(r2) || !back.IsEqual(d) || r2.Len() != 0) __builtin_trap();
  return 0;
}
