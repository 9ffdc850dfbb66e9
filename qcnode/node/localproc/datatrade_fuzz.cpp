// Reads peer bytes as the data-trade records of message 314 (the query, the
// trader's reply and the requester's request): a record that reads must
// write and read again to the same bytes.
#include <cstddef>
#include <cstdint>

#include "node/localproc/datatrade.h"
#include "types/core/roundtrip_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qc::node::localproc;
  if (size == 0) return 0;
  const qc::types::ByteView in(data + 1, size - 1);
  switch (data[0] % 3) {
    case 0: (void)qc::types::FuzzRoundTripMarshal<msgQueryDataTrade>(in); break;
    case 1: (void)qc::types::FuzzRoundTripMarshal<msgReplyDataTrade>(in); break;
    default: (void)qc::types::FuzzRoundTripMarshal<msgRequestDataTrade>(in); break;
  }
  return 0;
}
