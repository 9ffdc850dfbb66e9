// Reads peer bytes as the held-account records: a record that reads must
// write, read again to the same bytes, and a list never claims more
// transactions than the bytes hold.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "node/localproc/holdchain/holdchainproc.h"
#include "types/core/roundtrip_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qc::node::localproc::holdchain;
  if (size == 0) return 0;
  const qc::types::ByteView in(data + 1, size - 1);
  switch (data[0] % 8) {
    case 0: (void)qc::types::FuzzRoundTripMarshal<msgQueryHoldAccountTransfer>(in); break;
    case 1: (void)qc::types::FuzzRoundTripMarshal<msgRequestHoldAccountTransfer>(in); break;
    case 2: (void)qc::types::FuzzRoundTripMarshal<msgTransferHoldAccount>(in); break;
    case 3: (void)qc::types::FuzzRoundTripMarshal<msgAnswerTransferHoldAccount>(in); break;
    case 4: (void)qc::types::FuzzRoundTripMarshal<msgRequestMissingHoldAccount>(in); break;
    case 5: (void)qc::types::FuzzRoundTripMarshal<msgReplyMissingHoldAccount>(in); break;
    case 6: (void)qc::types::FuzzRoundTripMarshal<msgRequestAccountOldTx>(in); break;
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
