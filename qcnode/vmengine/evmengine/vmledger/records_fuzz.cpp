// The readers of stored VM ledger records from arbitrary bytes: round states
// (and their cores and sign infos, with the multi-signature switch off and
// on), summaries and account records. No crash; what reads back writes.
#include <cstdint>
#include <cstdlib>

#include "types/core/switches.h"
#include "vmengine/evmengine/vmledger/roundstate.h"
#include "vmengine/evmengine/vmledger/storage.h"
#include "vmengine/evmengine/vmledger/summary.h"

namespace vl = qc::vmengine::evmengine::vmledger;
namespace qt = qc::types;

template <class T>
void readAndRewrite(const uint8_t* data, size_t size) {
  qt::BytesReader r(qt::ByteView(data, size));
  T v;
  if (v.Read(r)) return;
  qt::Buffer out;
  (void)v.Write(out);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  for (bool multi : {false, true}) {
    qt::TF_USE_VMRS_MULTI_SIGN = multi;
    readAndRewrite<vl::VmRoundState>(data, size);
    readAndRewrite<vl::RSCore>(data, size);
    readAndRewrite<vl::VmRSSignInfo>(data, size);
  }
  qt::TF_USE_VMRS_MULTI_SIGN = false;
  readAndRewrite<vl::VmSummaryInfo>(data, size);
  {
    // An account record: address and alive flags.
    qt::BytesReader r(qt::ByteView(data, size));
    vl::VmAccount a;
    if (!qt::BinaryReads(r, a.addr, a.aliveFlags)) (void)a.isAliveAtRound(5);
  }
  {
    qt::BytesReader r(qt::ByteView(data, size));
    qc::util::chunklist::HeightChunks c;
    (void)c.Read(r);
  }
  return 0;
}
