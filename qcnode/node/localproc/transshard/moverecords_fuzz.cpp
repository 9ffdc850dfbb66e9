// Reads peer bytes as the records of accounts and nodes that move between
// shards (304 to 307) and of the receive-list and monitoring-list updates
// (311, 312 and its answer): a record that reads must write and read again
// to the same bytes.
#include <cstddef>
#include <cstdint>

#include "node/localproc/transshard/transshardproc.h"
#include "types/core/roundtrip_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qc::node::localproc::transshard;
  if (size == 0) return 0;
  const qc::types::ByteView in(data + 1, size - 1);
  switch (data[0] % 7) {
    case 0: (void)qc::types::FuzzRoundTripMarshal<msgConfirmedAccountEnterShard>(in); break;
    case 1: (void)qc::types::FuzzRoundTripMarshal<msgUnconfirmedAccountEnterShard>(in); break;
    case 2: (void)qc::types::FuzzRoundTripMarshal<msgConfirmedNodeEnterShard>(in); break;
    case 3: (void)qc::types::FuzzRoundTripMarshal<msgUnconfirmedNodeEnterShard>(in); break;
    case 4: (void)qc::types::FuzzRoundTripMarshal<msgNotifyUpdateRecvList>(in); break;
    case 5: (void)qc::types::FuzzRoundTripMarshal<msgNotifyUpdateMontList>(in); break;
    default: (void)qc::types::FuzzRoundTripMarshal<msgReplyUpdateMontList>(in); break;
  }
  return 0;
}
