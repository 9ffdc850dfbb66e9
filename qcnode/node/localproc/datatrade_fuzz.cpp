// Reads peer bytes as the data-trade records of message 314 (the query, the
// trader's reply and the requester's request): a record that reads must
// write and read again to the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "node/localproc/datatrade.h"

namespace {

template <class T>
void dtfRoundTrip(qc::types::ByteView in) {
  qc::types::BytesReader r(in);
  T rec;
  if (rec.Unmarshal(r)) return;
  qc::types::Buffer b;
  if (rec.Marshal(b)) return;
  qc::types::BytesReader r2(b.View());
  T again;
  if (again.Unmarshal(r2) || r2.Len() != 0) std::abort();
  qc::types::Buffer b2;
  if (again.Marshal(b2) || b2.Data() != b.Data()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qc::node::localproc;
  if (size == 0) return 0;
  const qc::types::ByteView in(data + 1, size - 1);
  switch (data[0] % 3) {
    case 0: dtfRoundTrip<msgQueryDataTrade>(in); break;
    case 1: dtfRoundTrip<msgReplyDataTrade>(in); break;
    default: dtfRoundTrip<msgRequestDataTrade>(in); break;
  }
  return 0;
}
