// Reads peer bytes as an incentive info (the epoch-change record a round
// state carries): a record that reads must write, read back to an equal
// record with the same hash, and write again to the same bytes. Its amounts and counts
// then drive the incentive curve and the base fee.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "ledger/roundstate/roundstate.h"
#include "ledger/world/incentiveformula.h"
#include "types/core/codec.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qc::ledger::world;
  using namespace qc::ledger::roundstate;
  qc::types::BytesReader r({data, size});
  IncentiveInfo info;
  if (info.Read(r)) return 0;
  qc::types::Buffer w;
  if (info.Write(w)) std::abort();
  qc::types::BytesReader again(w.View());
  IncentiveInfo back;
  if (back.Read(again) || again.Len() != 0) std::abort();
  if (!back.Equal(&info, true) || back.CalculateHash() != info.CalculateHash()) std::abort();
  qc::types::Buffer w2;
  if (back.Write(w2) || w2.Data() != w.Data()) std::abort();

  const uint32_t t = getTimepoint(info.TotalIncentive);
  if (t < 1 || t > lastTimepoint + 1) std::abort();
  const qc::types::Currency step = CalculateIncentiveToBeDistributed(info.PivotStake);
  if (step.Sign() < 0) std::abort();
  const uint32_t point = info.TotalVoteCastCount % (lastTimepoint + 1);
  if (getIncentive(point).Sign() < 0 || getRemainingIncentive(point).Sign() < 0) std::abort();
  (void)calculateBaseFeeFrom(info.SplitTrial);
  return 0;
}
