// Reads peer bytes as the answers of the directory, receive-list, VM preview
// hash table, express-transfer reference and current VM preview result
// elements (and the receive-list detail): an
// answer that reads must write and read back to the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "node/localproc/sync/localsyncelems.h"
#include "types/core/roundtrip_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qc::node::localproc::sync;
  if (size == 0) return 0;
  const qc::types::ByteView in(data + 1, size - 1);
  switch (data[0] % 8) {
    case 0: (void)qc::types::FuzzRoundTripMarshal<msgRequestDirectorySyncDetail>(in); break;
    case 1: (void)qc::types::FuzzRoundTripMarshal<msgReplyDirectorySync>(in); break;
    case 2: (void)qc::types::FuzzRoundTripMarshal<msgReplyVmPreviewHashTableSync>(in); break;
    case 3: (void)qc::types::FuzzRoundTripMarshal<msgReplyExpressTxRefListSync>(in); break;
    case 4: (void)qc::types::FuzzRoundTripMarshal<msgReplyCurrentVmPreviewResultList>(in); break;
    case 5: (void)qc::types::FuzzRoundTripMarshal<msgReplyReceiveListIbltSync>(in); break;
    case 6: (void)qc::types::FuzzRoundTripMarshal<msgRequestReceiveListIbltSync>(in); break;
    case 7: (void)qc::types::FuzzRoundTripMarshal<msgReplyReceiveListSync>(in); break;
  }
  return 0;
}
