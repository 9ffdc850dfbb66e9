// Reads peer bytes as a shard round-state vote object (as carried in
// candidate replies and lock records): an object that reads must write, read
// back from its written form to the same key, write again to the same bytes,
// and give a blank twin that writes and reads again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "node/localproc/consensus/rsrecords.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qc::node::localproc::consensus;
  qc::types::BytesReader r({data, size});
  qc::Result<RSCandStatePtr> s = ReadRSCandState(r);
  if (!s.ok()) return 0;
  qc::types::Buffer w;
  if (WriteRSCandState(w, **s)) std::abort();
  qc::types::BytesReader again(w.View());
  qc::Result<RSCandStatePtr> s2 = ReadRSCandState(again);
  // Sub-proposers with short proofs at the end of a record do not read back
  // under the peers' 90-byte entry minimum; anything else must.
  if (!s2.ok() && RSCandHasShortSubProposer(**s)) return 0;
  if (!s2.ok() || again.Len() != 0 || RSCandStateKey(**s2) != RSCandStateKey(**s)) std::abort();
  qc::types::Buffer w2;
  if (WriteRSCandState(w2, **s2) || w2.Data() != w.Data()) std::abort();
  if (SerializeRSCandState(**s, true).size() != SerializeRSCandState(**s, false).size() + 1) std::abort();
  (void)RSCandStateKey(**s);
  (void)RSCandStateDesc(RSCandStateKey(**s), **s);
  RSCandStatePtr blank = MakeBlankRSCandState(**s);
  if (!blank->IsBlank() || blank->Core->Incentive) std::abort();
  qc::types::Buffer bw;
  if (WriteRSCandState(bw, *blank)) std::abort();
  qc::types::BytesReader br(bw.View());
  qc::Result<RSCandStatePtr> back = ReadRSCandState(br);
  if (!back.ok() || br.Len() != 0 || RSCandStateKey(**back) != RSCandStateKey(*blank)) std::abort();
  return 0;
}
