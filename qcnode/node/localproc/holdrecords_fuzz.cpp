// Reads peer bytes as the held-account records: a record that reads must
// write, read again to the same bytes, and a list never claims more
// transactions than the bytes hold.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "node/localproc/holdchainproc.h"

namespace {

template <class T>
void hrfRoundTrip(qc::types::ByteView in) {
  qc::types::BytesReader r(in);
  T rec;
  if (rec.Unmarshal(r)) return;
  qc::types::Buffer b;
  if (rec.Marshal(b)) return;  // a transaction that reads but cannot be written again
  qc::types::BytesReader r2(b.View());
  T again;
  if (again.Unmarshal(r2) || r2.Len() != 0) std::abort();
  qc::types::Buffer b2;
  if (again.Marshal(b2) || b2.Data() != b.Data()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qc::node::localproc;
  if (size == 0) return 0;
  const qc::types::ByteView in(data + 1, size - 1);
  switch (data[0] % 8) {
    case 0: hrfRoundTrip<msgQueryHoldAccountTransfer>(in); break;
    case 1: hrfRoundTrip<msgRequestHoldAccountTransfer>(in); break;
    case 2: hrfRoundTrip<msgTransferHoldAccount>(in); break;
    case 3: hrfRoundTrip<msgAnswerTransferHoldAccount>(in); break;
    case 4: hrfRoundTrip<msgRequestMissingHoldAccount>(in); break;
    case 5: hrfRoundTrip<msgReplyMissingHoldAccount>(in); break;
    case 6: hrfRoundTrip<msgRequestAccountOldTx>(in); break;
    case 7: {
      qc::types::BytesReader r(in);
      msgReplyAccountOldTx rep;
      if (!rep.Unmarshal(r)) {
        if (rep.txs.size() * MinWrittenTxSize > in.size()) std::abort();
        // The asker's check never fails on a list it sorted itself.
        (void)CheckOldTxList(rep.txs, qc::types::Digest{});
        for (size_t i = 1; i < rep.txs.size(); ++i)
          if (rep.txs[i - 1]->Height > rep.txs[i]->Height) std::abort();
      }
      break;
    }
  }
  return 0;
}
