// A transaction list with its proof from arbitrary bytes: read, written
// again, and its proof folded from the top record's link. No crash.
#include <cstdint>

#include "vmengine/evmengine/vmledger/ledger.h"

namespace vl = qc::vmengine::evmengine::vmledger;
namespace qt = qc::types;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  qt::BytesReader r(qt::ByteView(data, size));
  vl::TxListWithProof l;
  if (l.Read(r)) return 0;
  qt::Buffer out;
  (void)l.Write(out);
  if (!l.Txs.empty() && l.Txs.back()) (void)l.Proof.ComputeProof(qc::vmengine::evmengine::vmtypes::CalculateVmTxLinkHash(l.Txs.back()), false);
  return 0;
}
