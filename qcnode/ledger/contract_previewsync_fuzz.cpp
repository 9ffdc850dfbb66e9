// Preview sync records from peers (the round hash tables and the snapshot of
// the preview results): the readers must refuse or accept any bytes without
// crashing; what they accept writes back and reads again to the same bytes.
#include <cstddef>
#include <cstdint>

#include "ledger/contract_preview.h"
#include "util/assert/assert.h"

namespace {

namespace types = qc::types;

template <class R>
void previewSyncFuzzRoundTrip(types::ByteView in) {
  types::BytesReader r(in);
  R first;
  if (first.Read(r)) return;
  types::Buffer b1;
  if (first.Write(b1)) return;
  types::BytesReader r2(b1.View());
  R second;
  if (second.Read(r2) || r2.Len() != 0) __builtin_trap();
  types::Buffer b2;
  if (second.Write(b2) || b2.Data() != b1.Data()) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  qc::util::assert::SetQuietMode(true);
  if (size == 0) return 0;
  const types::ByteView in(data + 1, size - 1);
  if (data[0] % 2 == 0) {
    previewSyncFuzzRoundTrip<qc::ledger::VmPreviewHashTable>(in);
  } else {
    previewSyncFuzzRoundTrip<qc::ledger::VmPreviewResultSnapshot>(in);
  }
  return 0;
}
