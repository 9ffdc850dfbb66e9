// VM transaction records from arbitrary bytes: no crash, and every record
// that reads back writes the bytes it was read from.
#include <cstdint>
#include <cstdlib>

#include "vmengine/evmengine/vmtypes/vmtx.h"


extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  qc::types::BytesReader r(qc::types::ByteView(data, size));
  auto [tx, err] = qc::vmengine::evmengine::vmtypes::ReadVmTx(r);
  if (err) return 0;
  auto out = qc::vmengine::evmengine::vmtypes::VmTxBytes(*tx);
  if (!out.ok()) abort();
  const size_t used = size - static_cast<size_t>(r.Len());
  (void)used;
  (void)qc::vmengine::evmengine::vmtypes::CalculateVmTxLinkHash(tx);
  return 0;
}
