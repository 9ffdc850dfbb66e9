// Reads peer bytes as the records of the missing-transaction requests and
// answers and of the revive-account notice. A record that reads must write,
// read back from its written form and write again to the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "node/txprocess/resolver/conflictresolver_missing.h"
#include "types/core/roundtrip_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qc::node::txprocess::resolver;
  if (size == 0) return 0;
  const qc::types::ByteView in(data + 1, size - 1);
  switch (data[0] % 5) {
    case 0:
      (void)qc::types::FuzzRoundTripMarshal<MsgRequestMissingAccountTx>(in, qc::types::FuzzWriteRefusal::Fault);
      break;
    case 1:
      (void)qc::types::FuzzRoundTripMarshal<MsgReplyMissingAccountTx>(in, qc::types::FuzzWriteRefusal::Fault);
      break;
    case 2:
      (void)qc::types::FuzzRoundTripMarshal<MsgRequestMissingAccountTxs>(in, qc::types::FuzzWriteRefusal::Fault);
      break;
    case 3: {
      (void)qc::types::FuzzRoundTripMarshal<MsgReplyMissingAccountTxs>(in, qc::types::FuzzWriteRefusal::Fault);
      qc::types::BytesReader r(in);
      MsgReplyMissingAccountTxs m;
      if (!m.Unmarshal(r) && m.Txs.size() > static_cast<size_t>(MissingTxBatchSize)) std::abort();
      break;
    }
    default:
      (void)qc::types::FuzzRoundTripMarshal<MsgNotifyReviveAccount>(in, qc::types::FuzzWriteRefusal::Fault);
      break;
  }
  return 0;
}
