// The consensus-state snapshot from arbitrary bytes: read, written again,
// hashed and applied to a state without a store. No crash.
#include <cstdint>

#include "vmengine/evmengine/vmledger/cstate.h"

namespace vl = qc::vmengine::evmengine::vmledger;
namespace qt = qc::types;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  qt::BytesReader r(qt::ByteView(data, size));
  vl::VmCStateSnapshot s;
  if (s.Read(r)) return 0;
  qt::Buffer out;
  (void)s.Write(out);
  (void)s.CalculateHash();
  vl::VmConsensusState cs;  // no store: nothing is written
  (void)cs.ApplySnapshot(s);
  (void)cs.GetTotalVoteWeight(s.round);
  (void)cs.CalculateRootHash(s.round);
  (void)cs.DebugGetDumpAtRound(s.round);
  return 0;
}
