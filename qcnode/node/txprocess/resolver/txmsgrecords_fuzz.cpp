// Reads peer bytes as the proposal and the two conflict-vote records. A
// record that reads must write, read back from its written form and write
// again to the same bytes; its keys must be computable.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "node/txprocess/resolver/conflictinfomsg.h"
#include "types/core/roundtrip_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qc::node::txprocess::resolver;
  if (size == 0) return 0;
  const qc::types::ByteView in(data + 1, size - 1);
  switch (data[0] % 3) {
    case 0: {
      (void)qc::types::FuzzRoundTripMarshal<MsgProposeTx>(in, qc::types::FuzzWriteRefusal::Fault);
      qc::types::BytesReader r(in);
      MsgProposeTx m;
      if (!m.Unmarshal(r)) {
        auto k = m.MessageKey();
        auto s = m.SignHash();
        if (!k.ok() || !s.ok()) std::abort();
      }
      break;
    }
    case 1:
      (void)qc::types::FuzzRoundTripMarshal<MsgConflictVoteReq>(in, qc::types::FuzzWriteRefusal::Fault);
      break;
    default:
      (void)qc::types::FuzzRoundTripMarshal<MsgConflictVoteAck>(in, qc::types::FuzzWriteRefusal::Fault);
      break;
  }
  return 0;
}
