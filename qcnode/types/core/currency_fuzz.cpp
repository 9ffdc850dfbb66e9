// Fuzzes the compact amount reader: every amount it accepts must write again
// and read back to the same value.
#include <cstdint>
#include <cstdlib>

#include "types/core/currency.h"

using namespace qc::types;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  BytesReader r(ByteView(data, size));
  Currency c;
  if (c.Read(r)) return 0;
  Buffer b;
  if (c.Write(b)) std::abort();
  BytesReader rb(b.View());
  Currency back;
  if (back.Read(rb) || !back.Equal(c)) std::abort();
  Currency j;
  if (j.UnmarshalJSON(c.MarshalJSON()) || !j.Equal(c)) std::abort();
  (void)c.Float64();
  (void)c.Integer();
  (void)c.DivI64(7).Add(c).MulI64(-3);
  return 0;
}
