// Preview sync records from peers (the round hash tables and the snapshot of
// the preview results): the readers must refuse or accept any bytes without
// crashing; what they accept writes back and reads again to the same bytes.
#include <cstddef>
#include <cstdint>

#include "ledger/vmpreview/contract_preview.h"
#include "util/assert/assert.h"
#include "types/core/roundtrip_fuzz.h"

namespace {

namespace types = qc::types;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  qc::util::assert::SetQuietMode(true);
  if (size == 0) return 0;
  const types::ByteView in(data + 1, size - 1);
  if (data[0] % 2 == 0) {
    (void)qc::types::FuzzRoundTripReadWrite<qc::ledger::VmPreviewHashTable>(in);
  } else {
    (void)qc::types::FuzzRoundTripReadWrite<qc::ledger::VmPreviewResultSnapshot>(in);
  }
  return 0;
}
