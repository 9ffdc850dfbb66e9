// Shared by the ledger's fuzz targets: one record read from peer bytes and,
// when it reads, written again (an accepted record must write without harm).
#pragma once

#include "types/core/codec.h"

namespace qc::ledger::fuzzing {

template <class R>
bool ReadAndRewrite(types::ByteReader& r, R& rec) {
  if (rec.Read(r)) return false;
  types::Buffer w;
  (void)rec.Write(w);
  return true;
}

}  // namespace qc::ledger::fuzzing
