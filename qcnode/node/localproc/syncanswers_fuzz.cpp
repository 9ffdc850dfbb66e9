// Reads peer bytes as the answers of the directory, receive-list, VM preview
// hash table, express-transfer reference and current VM preview result
// elements (and the receive-list detail): an
// answer that reads must write and read back to the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "node/localproc/localsyncelems.h"

namespace {

template <class M>
void saRoundTrip(qc::types::ByteView in) {
  qc::types::BytesReader r(in);
  M m;
  if (m.Unmarshal(r)) return;
  qc::types::Buffer b;
  if (m.Marshal(b)) return;  // a read record may hold what a writer refuses (e.g. a null entry)
  qc::types::BytesReader r2(b.View());
  M again;
  if (again.Unmarshal(r2) || r2.Len() != 0) std::abort();
  qc::types::Buffer b2;
  if (again.Marshal(b2) || b2.Data() != b.Data()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qc::node::localproc;
  if (size == 0) return 0;
  const qc::types::ByteView in(data + 1, size - 1);
  switch (data[0] % 8) {
    case 0: saRoundTrip<msgRequestDirectorySyncDetail>(in); break;
    case 1: saRoundTrip<msgReplyDirectorySync>(in); break;
    case 2: saRoundTrip<msgReplyVmPreviewHashTableSync>(in); break;
    case 3: saRoundTrip<msgReplyExpressTxRefListSync>(in); break;
    case 4: saRoundTrip<msgReplyCurrentVmPreviewResultList>(in); break;
    case 5: saRoundTrip<msgReplyReceiveListIbltSync>(in); break;
    case 6: saRoundTrip<msgRequestReceiveListIbltSync>(in); break;
    case 7: saRoundTrip<msgReplyReceiveListSync>(in); break;
  }
  return 0;
}
