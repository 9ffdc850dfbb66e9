// Reads peer bytes as the records of accounts and nodes that move between
// shards (304 to 307) and of the receive-list and monitoring-list updates
// (311, 312 and its answer): a record that reads must write and read again
// to the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "node/localproc/transshardproc.h"

namespace {

template <class T>
void mrfRoundTrip(qc::types::ByteView in) {
  qc::types::BytesReader r(in);
  T rec;
  if (rec.Unmarshal(r)) return;
  qc::types::Buffer b;
  if (rec.Marshal(b)) return;  // a part that reads but is refused on writing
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
  switch (data[0] % 7) {
    case 0: mrfRoundTrip<msgConfirmedAccountEnterShard>(in); break;
    case 1: mrfRoundTrip<msgUnconfirmedAccountEnterShard>(in); break;
    case 2: mrfRoundTrip<msgConfirmedNodeEnterShard>(in); break;
    case 3: mrfRoundTrip<msgUnconfirmedNodeEnterShard>(in); break;
    case 4: mrfRoundTrip<msgNotifyUpdateRecvList>(in); break;
    case 5: mrfRoundTrip<msgNotifyUpdateMontList>(in); break;
    default: mrfRoundTrip<msgReplyUpdateMontList>(in); break;
  }
  return 0;
}
