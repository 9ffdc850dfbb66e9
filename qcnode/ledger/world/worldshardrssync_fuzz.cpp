// Peer bytes read as a shard history record: a record that reads is checked
// for its links at a round taken from the input, compared with itself as a
// split parent, and written and read again to the same bytes. Nothing may
// crash or allocate without bound.
#include <cstddef>
#include <cstdint>

#include "ledger/world/worldshardinfo_sync.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qc::ledger::world;
  using namespace qc::ledger::roundstate;
  qc::types::BytesReader r(qc::types::ByteView(data, size));
  ShardRSSyncInfo info;
  if (info.Read(r)) return 0;
  RoundNum round = size >= 4 ? static_cast<RoundNum>(data[size - 1]) | (static_cast<RoundNum>(data[size - 2]) << 8) : 0;
  (void)info.VerifyLinks(round);
  (void)info.IsSplitFrom(info, round);
  qc::types::Buffer out;
  if (info.Write(out)) return 0;
  qc::types::BytesReader again(out.View());
  ShardRSSyncInfo copy;
  if (copy.Read(again) || again.Len() != 0) __builtin_trap();
  return 0;
}
