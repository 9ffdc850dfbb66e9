// Reads peer bytes as the become-guest request (form A), as the requester
// proof of a stored transaction (form D), as the open-account request and
// as the reply listing the transfers waiting for an unopened address. A record that reads must write,
// read back and write again to the same bytes; its signed forms must be
// computable.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "node/txprocess/context/openaccount.h"
#include "node/txprocess/guest/becomeguestmsg.h"
#include "types/core/roundtrip_fuzz.h"

namespace {

template <class M>
void fuzzBecomeGuestForm(qc::types::ByteView in) {
  if (!qc::types::FuzzRoundTripMarshal<M>(in, qc::types::FuzzWriteRefusal::Fault)) return;
  if constexpr (requires(M m) { m.Serialize(); }) {
    qc::types::BytesReader r(in);
    M m;
    if (m.Unmarshal(r) || m.Serialize().empty()) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qc::node::txprocess::guest;
  if (size == 0) return 0;
  const qc::types::ByteView in(data + 1, size - 1);
  switch (data[0] % 4) {
    case 0:
      fuzzBecomeGuestForm<MsgRequestCreateBecomeGuest>(in);
      break;
    case 1:
      fuzzBecomeGuestForm<MsgRequestCreateBecomeGuestForProof>(in);
      break;
    case 2:
      fuzzBecomeGuestForm<qc::node::txprocess::context::msgRequestCreateOpenAccount>(in);
      break;
    default:
      fuzzBecomeGuestForm<qc::node::txprocess::context::msgReplyTxListForOpenAccount>(in);
      break;
  }
  return 0;
}
