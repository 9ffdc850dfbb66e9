// Stored bytes read as a shard record of "sh" (number, level, base info,
// incentive records, pivot states, stake locks) and, after it, a round index:
// a record that reads is written and read again to the same bytes. Nothing
// may crash or allocate without bound.
#include <cstddef>
#include <cstdint>

#include "ledger/world/worldshardinfo.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qc::ledger::world;
  using namespace qc::ledger::roundstate;
  using namespace qc::ledger::store;
  qc::types::BytesReader r(qc::types::ByteView(data, size));
  PublicShardInfo<IncentiveInfo, ShardPivotState> s;
  if (ShardStorage::readPublicShard(r, s)) return 0;
  RoundChunks chunks;
  (void)chunks.Read(r);
  qc::types::Buffer out;
  if (ShardStorage::marshalShard(out, s.ID, s.Level, s.BaseInfo, s.Incentives, s.PivotStates, s.LockStakes_)) return 0;
  qc::types::BytesReader again(out.View());
  PublicShardInfo<IncentiveInfo, ShardPivotState> copy;
  if (ShardStorage::readPublicShard(again, copy) || again.Len() != 0) __builtin_trap();
  qc::types::Buffer out2;
  if (ShardStorage::marshalShard(out2, copy.ID, copy.Level, copy.BaseInfo, copy.Incentives, copy.PivotStates,
                                 copy.LockStakes_))
    __builtin_trap();
  if (out2.Data() != out.Data()) __builtin_trap();
  return 0;
}
