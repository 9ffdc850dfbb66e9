// Reads peer bytes as the proposal and the two conflict-vote records. A
// record that reads must write, read back from its written form and write
// again to the same bytes; its keys must be computable.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "node/txprocess/conflictinfomsg.h"

namespace {

template <class M>
void fuzzRecord(qc::types::ByteView in) {
  qc::types::BytesReader r(in);
  M m;
  if (m.Unmarshal(r)) return;
  qc::types::Buffer w;
  if (m.Marshal(w)) std::abort();
  qc::types::BytesReader r2(w.View());
  M back;
  if (back.Unmarshal(r2)) std::abort();
  qc::types::Buffer w2;
  if (back.Marshal(w2) || w2.Data() != w.Data()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qc::node::txprocess;
  if (size == 0) return 0;
  const qc::types::ByteView in(data + 1, size - 1);
  switch (data[0] % 3) {
    case 0: {
      fuzzRecord<MsgProposeTx>(in);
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
      fuzzRecord<MsgConflictVoteReq>(in);
      break;
    default:
      fuzzRecord<MsgConflictVoteAck>(in);
      break;
  }
  return 0;
}
