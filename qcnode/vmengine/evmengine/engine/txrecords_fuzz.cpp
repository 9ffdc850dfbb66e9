// The contract transaction list records 601 to 604 from arbitrary bytes:
// read, written again and their signing bytes computed. No crash, no
// allocation beyond what the bytes can hold.
#include <cstdint>

#include "vmengine/evmengine/engine/context.h"
#include "vmengine/evmengine/enginedefaults_test.h"

namespace ve = qc::vmengine::evmengine;
namespace qt = qc::types;

namespace {

template <class M>
void trfRoundTrip(qt::ByteView in) {
  M m;
  qt::BytesReader r(in);
  if (m.Unmarshal(r)) return;
  qt::Buffer b;
  (void)m.Marshal(b);
  (void)m.SigningBytes();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const qt::ByteView in(data, size);
  trfRoundTrip<ve::engine::msgPutRecvTxList>(in);
  trfRoundTrip<ve::engine::msgPutUnconfirmedTxList>(in);
  trfRoundTrip<ve::engine::msgProposeVmTxList>(in);
  ve::engine::msgPutRevokeTxList rv;
  qt::BytesReader r(in);
  if (!rv.Unmarshal(r)) {
    qt::Buffer b;
    (void)rv.Marshal(b);
    (void)rv.SigningBytes();
  }
  return 0;
}
