// Reads peer bytes as a shard round-state vote object (as carried in
// candidate replies and lock records): an object that reads must write back
// to the bytes it was read from, keep its key and signed texts, and give a
// blank twin that writes and reads again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "node/localproc/rsrecords.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qc::node::localproc;
  qc::types::BytesReader r({data, size});
  qc::Result<RSCandStatePtr> s = ReadRSCandState(r);
  if (!s.ok()) return 0;
  const size_t used = r.Offset();
  qc::types::Buffer w;
  if (WriteRSCandState(w, **s)) std::abort();
  if (w.Len() != used || !std::equal(w.Data().begin(), w.Data().end(), data)) std::abort();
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
