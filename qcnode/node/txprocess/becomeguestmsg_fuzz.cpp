// Reads peer bytes as the become-guest request (form A) and as the requester
// proof of a stored transaction (form D). A record that reads must write,
// read back and write again to the same bytes; its signed forms must be
// computable.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "node/txprocess/becomeguestmsg.h"

namespace {

template <class M>
void fuzzBecomeGuestForm(qc::types::ByteView in) {
  qc::types::BytesReader r(in);
  M m;
  if (m.Unmarshal(r)) return;
  qc::types::Buffer w;
  if (m.Marshal(w)) std::abort();
  qc::types::BytesReader r2(w.View());
  M back;
  if (back.Unmarshal(r2) || r2.Len() != 0) std::abort();
  qc::types::Buffer w2;
  if (back.Marshal(w2) || w2.Data() != w.Data()) std::abort();
  if (m.Serialize().empty()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qc::node::txprocess;
  if (size == 0) return 0;
  const qc::types::ByteView in(data + 1, size - 1);
  if (data[0] % 2 == 0)
    fuzzBecomeGuestForm<MsgRequestCreateBecomeGuest>(in);
  else
    fuzzBecomeGuestForm<MsgRequestCreateBecomeGuestForProof>(in);
  return 0;
}
