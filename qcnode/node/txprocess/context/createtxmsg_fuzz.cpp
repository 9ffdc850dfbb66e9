// Reads peer bytes as the create-transaction request and reply and as the
// argument bytes of every kind a holder builds on request. A record that
// reads must write, read back and write again to the same bytes; arguments
// that read must be checkable against any transaction that reads.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "node/txprocess/context/createtxmsg.h"
#include "types/core/roundtrip_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qc::node::txprocess::context;
  if (size < 2) return 0;
  const qc::types::ByteView in(data + 2, size - 2);
  switch (data[0] % 3) {
    case 0:
      (void)qc::types::FuzzRoundTripMarshal<msgRequestCreateTx>(in, qc::types::FuzzWriteRefusal::Fault);
      break;
    case 1:
      (void)qc::types::FuzzRoundTripMarshal<msgReplyCreateTx>(in, qc::types::FuzzWriteRefusal::Fault);
      break;
    default: {
      const auto kind = static_cast<qc::types::TxType>(data[1] % qc::types::TX_END);
      auto a = ReadCreateTxArgs(kind, in);
      if (!a.ok()) break;
      auto bytes = WriteCreateTxArgs(kind, *a);
      if (!bytes.ok()) std::abort();
      auto again = ReadCreateTxArgs(kind, *bytes);
      if (!again.ok()) std::abort();
      auto bytes2 = WriteCreateTxArgs(kind, *again);
      if (!bytes2.ok() || *bytes2 != *bytes) std::abort();
      // The reply that would answer it: any readable transaction is checked
      // without harm.
      qc::types::BytesReader r(in);
      auto [tx, err] = qc::types::ReadTx(r);
      if (tx) (void)CheckCreatedTxAgainstRequest(*tx, kind, *a, (data[1] & 0x80) != 0, a->reqHeight);
      break;
    }
  }
  return 0;
}
