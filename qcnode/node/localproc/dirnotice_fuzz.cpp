// Reads peer bytes as the directory notices 300 and 301: a record that
// reads must write and read again to the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "node/localproc/localprocnotice.h"

namespace {

template <class T>
void dnfRoundTrip(qc::types::ByteView in) {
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
  if (data[0] & 1) {
    dnfRoundTrip<msgNotifyAccountDirectoryUpdate>(in);
  } else {
    dnfRoundTrip<msgNotifyAccountDirectory>(in);
  }
  return 0;
}
