// Reads two peer tables, subtracts them and peels the result: no crash, no
// hang, bounded work whatever the cells hold.
#include <cstddef>
#include <cstdint>

#include "types/core/address.h"
#include "types/core/codec.h"
#include "types/iblt/iblt.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using qc::types::Address;
  using qc::types::ShortDigest;
  qc::types::BytesReader r({data, size});
  auto a = qc::types::iblt::ReadIBLT<Address, ShortDigest>(r);
  if (!a.ok()) return 0;
  auto b = qc::types::iblt::ReadIBLT<Address, ShortDigest>(r);
  if (b.ok()) (void)a->Subtract(*b);
  auto c = a->Clone();
  (void)c.FindEntries(1);
  auto entries = a->ListEntries_();
  (void)entries;
  return 0;
}
