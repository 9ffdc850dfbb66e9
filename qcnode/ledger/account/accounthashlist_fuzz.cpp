// Reads peer bytes as an account hash list: a list that reads must write
// again, read back to the same elements, and walk element by element.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "ledger/account/accounthashlist.h"
#include "types/core/codec.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using qc::ledger::account::AccountHashList;
  qc::types::BytesReader r({data, size});
  AccountHashList l;
  if (l.Read(r)) return 0;
  qc::types::Buffer w;
  if (l.Write(w)) std::abort();
  AccountHashList back;
  qc::types::BytesReader rb(w.View());
  if (back.Read(rb) || back.list.size() != l.list.size() || rb.Len() != 0) std::abort();
  size_t n = 0;
  for (auto it = back.Begin(); it.Next(); ++n)
    if (it.GetKey() != l.list[n].addr || it.GetHash() != l.list[n].hash) std::abort();
  if (n != l.list.size()) std::abort();
  return 0;
}
