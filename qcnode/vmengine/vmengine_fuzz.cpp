// Fuzzes the readers of the per-account lists (the first input byte picks
// transactions or VM results). No crash and bounded allocation on any input;
// a list that reads back without error writes out and reads back to the
// same bytes.
#include <cstdint>
#include <cstdlib>

#include "types/core/switches.h"
#include "vmengine/vmengine.h"

using namespace qc::vmengine;
using qc::types::Buffer;
using qc::types::ByteView;
using qc::types::BytesReader;

namespace {

template <class L>
void vmeFuzzList(ByteView in) {
  L l;
  BytesReader r(in);
  if (l.Read(r)) return;
  Buffer once;
  if (l.Write(once)) return;  // a record may read but not write (e.g. a jump link without distance)
  L again;
  BytesReader r2(once.View());
  if (again.Read(r2) || again.Len() != l.Len()) std::abort();
  if (qc::types::TF_DETERMINISTIC_RANDOM_FOR_TEST) {
    Buffer twice;
    if (again.Write(twice) || twice.Data() != once.Data()) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  qc::types::TF_DETERMINISTIC_RANDOM_FOR_TEST = true;
  if (size == 0) return 0;
  ByteView in(data + 1, size - 1);
  if (data[0] & 1) {
    vmeFuzzList<VtxRecList>(in);
  } else {
    vmeFuzzList<TxList>(in);
  }
  return 0;
}
