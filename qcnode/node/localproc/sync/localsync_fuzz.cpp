// Reads peer bytes as the local sync records 400 to 409: the first byte
// picks the record. A record that reads must write, and what it writes must
// read back and write the same bytes again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "node/localproc/sync/localsync.h"
#include "types/core/roundtrip_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qc::node::localproc::sync;
  if (size == 0) return 0;
  const qc::types::ByteView in(data + 1, size - 1);
  switch (data[0] % 15) {
    case 0: (void)qc::types::FuzzRoundTripMarshal<latestRSSyncArg>(in); break;
    case 1: (void)qc::types::FuzzRoundTripMarshal<latestRSSyncData>(in); break;
    case 2: (void)qc::types::FuzzRoundTripMarshal<msgRequestEpochStateSync>(in); break;
    case 3: (void)qc::types::FuzzRoundTripMarshal<msgReplyEpochStateSync>(in); break;
    case 4: (void)qc::types::FuzzRoundTripMarshal<msgRequestRSChainSync>(in); break;
    case 5: (void)qc::types::FuzzRoundTripMarshal<msgReplyRSChainSync>(in); break;
    case 6: (void)qc::types::FuzzRoundTripMarshal<msgRequestDirectorySync>(in); break;
    case 7: (void)qc::types::FuzzRoundTripMarshal<msgReplyIbltSync>(in); break;
    case 8: (void)qc::types::FuzzRoundTripMarshal<msgRequestAccountsSync>(in); break;
    case 9: (void)qc::types::FuzzRoundTripMarshal<msgReqAccSyncBase>(in); break;
    case 10: (void)qc::types::FuzzRoundTripMarshal<msgReqAccSyncDetail>(in); break;
    case 11: (void)qc::types::FuzzRoundTripMarshal<msgReplyAccountsSync>(in); break;
    case 12: (void)qc::types::FuzzRoundTripMarshal<msgRequestReceiveListSync>(in); break;
    case 13: (void)qc::types::FuzzRoundTripMarshal<msgRequestCurrentListSync>(in); break;
    case 14: (void)qc::types::FuzzRoundTripMarshal<msgRequestVmPreviewHashTableSync>(in); break;
  }
  return 0;
}
