// Reads peer bytes as the records of the missing-transaction requests and
// answers and of the revive-account notice. A record that reads must write,
// read back from its written form and write again to the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "node/txprocess/conflictresolver_missing.h"

namespace {

template <class M>
void missingFuzzRecord(qc::types::ByteView in) {
  qc::types::BytesReader r(in);
  M m;
  if (m.Unmarshal(r)) return;
  qc::types::Buffer w;
  if (m.Marshal(w)) std::abort();
  qc::types::BytesReader r2(w.View());
  M back;
  if (back.Unmarshal(r2)) std::abort();
  qc::types::Buffer w2;
  if (back.Marshal(w2) || w2.Data() != w.Data()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qc::node::txprocess;
  if (size == 0) return 0;
  const qc::types::ByteView in(data + 1, size - 1);
  switch (data[0] % 5) {
    case 0:
      missingFuzzRecord<MsgRequestMissingAccountTx>(in);
      break;
    case 1:
      missingFuzzRecord<MsgReplyMissingAccountTx>(in);
      break;
    case 2:
      missingFuzzRecord<MsgRequestMissingAccountTxs>(in);
      break;
    case 3: {
      missingFuzzRecord<MsgReplyMissingAccountTxs>(in);
      qc::types::BytesReader r(in);
      MsgReplyMissingAccountTxs m;
      if (!m.Unmarshal(r) && m.Txs.size() > static_cast<size_t>(MissingTxBatchSize)) std::abort();
      break;
    }
    default:
      missingFuzzRecord<MsgNotifyReviveAccount>(in);
      break;
  }
  return 0;
}
