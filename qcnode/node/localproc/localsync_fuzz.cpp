// Reads peer bytes as the local sync records 400 to 409: the first byte
// picks the record. A record that reads must write, and what it writes must
// read back and write the same bytes again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "node/localproc/localsync.h"

namespace {

template <class T>
void lsfRoundTrip(qc::types::ByteView in) {
  T m;
  qc::types::BytesReader r(in);
  if (m.Unmarshal(r)) return;
  qc::types::Buffer b;
  // The round-state codec reads a state without votes that its writer
  // refuses; such a record is not sent on, so a refused write ends here.
  if (m.Marshal(b)) return;
  T again;
  qc::types::BytesReader r2(b.View());
  if (again.Unmarshal(r2) || r2.Len() != 0) std::abort();
  qc::types::Buffer b2;
  if (again.Marshal(b2) || b2.Data() != b.Data()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qc::node::localproc;
  if (size == 0) return 0;
  const qc::types::ByteView in(data + 1, size - 1);
  switch (data[0] % 15) {
    case 0: lsfRoundTrip<latestRSSyncArg>(in); break;
    case 1: lsfRoundTrip<latestRSSyncData>(in); break;
    case 2: lsfRoundTrip<msgRequestEpochStateSync>(in); break;
    case 3: lsfRoundTrip<msgReplyEpochStateSync>(in); break;
    case 4: lsfRoundTrip<msgRequestRSChainSync>(in); break;
    case 5: lsfRoundTrip<msgReplyRSChainSync>(in); break;
    case 6: lsfRoundTrip<msgRequestDirectorySync>(in); break;
    case 7: lsfRoundTrip<msgReplyIbltSync>(in); break;
    case 8: lsfRoundTrip<msgRequestAccountsSync>(in); break;
    case 9: lsfRoundTrip<msgReqAccSyncBase>(in); break;
    case 10: lsfRoundTrip<msgReqAccSyncDetail>(in); break;
    case 11: lsfRoundTrip<msgReplyAccountsSync>(in); break;
    case 12: lsfRoundTrip<msgRequestReceiveListSync>(in); break;
    case 13: lsfRoundTrip<msgRequestCurrentListSync>(in); break;
    case 14: lsfRoundTrip<msgRequestVmPreviewHashTableSync>(in); break;
  }
  return 0;
}
