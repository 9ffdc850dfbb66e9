// Reads peer bytes as the directory notices 300 and 301: a record that
// reads must write and read again to the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "node/localproc/dir/localprocnotice.h"
#include "types/core/roundtrip_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qc::node::localproc::dir;
  if (size == 0) return 0;
  const qc::types::ByteView in(data + 1, size - 1);
  if (data[0] & 1) {
    (void)qc::types::FuzzRoundTripMarshal<msgNotifyAccountDirectoryUpdate>(in);
  } else {
    (void)qc::types::FuzzRoundTripMarshal<msgNotifyAccountDirectory>(in);
  }
  return 0;
}
