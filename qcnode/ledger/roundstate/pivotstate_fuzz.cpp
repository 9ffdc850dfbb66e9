// Pivot-state records from peers and from the etc table: summaries,
// vote-credit tables, pivot states and the stored list of pivot states.
// Every reader must refuse or accept any bytes without crashing or
// allocating without bound; accepted records write back to bytes that read
// as the same record, and the readers of an accepted state work on it.
#include <cstddef>
#include <cstdint>

#include "ledger/account/pivotstate.h"
#include "ledger/roundstate/epochstate.h"
#include "util/assert/assert.h"

namespace {

using namespace qc;
using namespace qc::ledger::roundstate;
using namespace qc::ledger::account;

template <class R>
bool readPivotRecord(types::ByteView in, R& rec) {
  types::BytesReader r(in);
  return !rec.Read(r);
}

template <class R, class W>
void pivotRoundTrip(types::ByteView in, W write) {
  R rec;
  if (!readPivotRecord(in, rec)) return;
  types::Buffer b;
  if (write(rec, b)) return;
  R back;
  if (!readPivotRecord(b.View(), back)) __builtin_trap();
  types::Buffer b2;
  if (write(back, b2) || b2.Data() != b.Data()) __builtin_trap();
}

void exercisePivotState(PivotState& p) {
  const Address probe{};
  (void)p.CalculateHash();
  (void)p.GetAccountVoteCredit(probe);
  (void)p.GetAccountVoteStake(probe, true);
  (void)p.GetVoteCreditTable();
  (void)p.MakeEmergencyVoteCreditTable(3);
  (void)p.GetTotalVoteCreditTableSize();
  p.EnumTotalVoteCreditTable([](uint32_t, const Address&) {});
  (void)p.CollectCombinedPivotInfoData(&probe);
  for (bool split : {false, true})
    for (bool branch : {false, true}) {
      p.UseSplitTable(split, branch);
      (void)p.getPivotTable();
      (void)p.GetTotalVoteStake(false);
    }
  (void)p.RemoveEvictedNodes({probe}, nullptr);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  util::assert::SetQuietMode(true);
  const types::ByteView in(data + 1, size - 1);
  switch (data[0] % 4) {
    case 0:
      pivotRoundTrip<PivotSummaryInfo>(in, [](const PivotSummaryInfo& s, types::Buffer& b) { return s.Write(b); });
      break;
    case 1:
      pivotRoundTrip<PivotTable>(in, [](const PivotTable& t, types::Buffer& b) { return t.Write(b); });
      break;
    case 2: {
      pivotRoundTrip<PivotState>(in, [](const PivotState& p, types::Buffer& b) { return p.Write(b, true); });
      PivotState p;
      if (readPivotRecord(in, p)) exercisePivotState(p);
      break;
    }
    case 3: {
      types::BytesReader r(in);
      Result<std::vector<PivotStatePtr>> list = ReadPivotStateList(r);
      if (!list.ok()) break;
      types::Buffer b;
      if (WritePivotStateList(b, *list)) __builtin_trap();
      types::BytesReader rb(b.View());
      Result<std::vector<PivotStatePtr>> back = ReadPivotStateList(rb);
      if (!back.ok() || back->size() != list->size()) __builtin_trap();
      break;
    }
  }
  return 0;
}
