// The marks record a split application leaves in the etc table while it
// runs: the reader must refuse or accept any bytes without crashing; what
// it accepts writes back, reads again and writes the same bytes.
#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "ledger/directory/splitapply.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace types = qc::types;
  types::BytesReader r(types::ByteView(data, size));
  qc::ledger::directory::SplitMarksRecord first;
  if (first.Read(r)) return 0;
  types::Buffer b1;
  if (first.Write(b1)) __builtin_trap();
  types::BytesReader r2(b1.View());
  qc::ledger::directory::SplitMarksRecord second;
  if (second.Read(r2) || r2.Len() != 0 || second.round != first.round || second.marks != first.marks) __builtin_trap();
  types::Buffer b2;
  if (second.Write(b2) || b2.View().size() != b1.View().size() ||
      !std::equal(b1.View().begin(), b1.View().end(), b2.View().begin()))
    __builtin_trap();
  return 0;
}
