// Reads peer bytes as the preview propagation record (message 315): a record
// that reads must write, read again to the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "node/localproc/contractproc.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qc::node::localproc;
  const qc::types::ByteView in(data, size);
  qc::types::BytesReader r(in);
  msgPropagatePreviewVtxList m;
  if (m.Unmarshal(r)) return 0;
  qc::types::Buffer b;
  if (m.Marshal(b)) std::abort();
  qc::types::BytesReader r2(b.View());
  msgPropagatePreviewVtxList again;
  if (again.Unmarshal(r2) || r2.Len() != 0) std::abort();
  qc::types::Buffer b2;
  if (again.Marshal(b2) || b2.Data() != b.Data()) std::abort();
  return 0;
}
