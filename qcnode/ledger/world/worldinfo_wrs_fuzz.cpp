// Peer bytes read as a world round state: a record that reads has its hashes
// computed and is written and read again to an equal record with the same
// link hash. Nothing may crash or allocate without bound.
#include <cstddef>
#include <cstdint>
#include <memory>

#include "ledger/world/worldinfo_wrs.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qc::ledger::world;
  using namespace qc::ledger::roundstate;
  qc::types::BytesReader r(qc::types::ByteView(data, size));
  auto wrs = std::make_shared<WorldRoundState>();
  if (wrs->Read(r)) return 0;
  (void)wrs->CalculateHash();
  const Digest link = CalculateWRSLinkHash(wrs);
  (void)wrs->GetShardCount();
  (void)wrs->GetRoundDiff(static_cast<ShardNum>(size % 7) - 1);
  qc::types::Buffer out;
  if (wrs->Write(out, true)) return 0;
  qc::types::BytesReader again(out.View());
  auto copy = std::make_shared<WorldRoundState>();
  if (copy->Read(again) || again.Len() != 0) __builtin_trap();
  if (!copy->Core.Equal(wrs->Core) || copy->Core.Height != wrs->Core.Height) __builtin_trap();
  if (CalculateWRSLinkHash(copy) != link) __builtin_trap();
  return 0;
}
