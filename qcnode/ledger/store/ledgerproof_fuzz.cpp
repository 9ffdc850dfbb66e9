// Reads peer bytes as each ledger proof record (the first byte picks it); an
// accepted record must write again and its verifiers must not crash.
#include <cstddef>
#include <cstdint>

#include "ledger/store/ledgerproof.h"
#include "ledger/store/readrecord_fuzz.h"

namespace {
// The outcome is dropped on purpose: refused and accepted input are both fine, and only a crash or
// sanitizer report counts as a finding.
template <class R>
void roundTrip(qc::types::ByteReader& r) {
  R rec;
  (void)qc::ledger::fuzzing::ReadAndRewrite(r, rec);
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qc::ledger::store;
  // The selector byte must exist before data[0] and size - 1 are used; with size 0 the latter
  // would wrap around.
  if (size == 0) return 0;
  qc::types::BytesReader r({data + 1, size - 1});
  const qc::types::Digest goal = qc::types::GetDigest({data, size});
  // The remainder spreads all 256 selector values over the five cases, so a first byte of 7 picks
  // case 2.
  switch (data[0] % 5) {
    case 0: {
      TxListWithProof p;
      if (p.Read(r)) return 0;
      (void)verifyTxProof(p.Txs, static_cast<int>(p.Txs.size()), p.Proof, goal);
      qc::types::Buffer w;
      (void)p.Write(w);
      break;
    }
    case 1:
      roundTrip<LatestStoredDataProof>(r);
      break;
    case 2: {
      TxListWithShardProof p;
      if (p.Read(r)) return 0;
      (void)p.Verify(goal);
      qc::types::Buffer w;
      (void)p.Write(w);
      break;
    }
    case 3: {
      // With goal as both start and end, an address proof without siblings folds successfully,
      // which takes Verify on to the missing chain hash.
      AddrTxCombinedProof p;
      if (p.Read(r)) return 0;
      (void)p.Verify(goal, goal, goal);
      (void)AddrTxCombinedProof::Clone(&p);
      qc::types::Buffer w;
      (void)p.Write(w);
      break;
    }
    default: {
      ShardTxProofWithNegativeInfo p;
      if (p.Read(r)) return 0;
      (void)p.Verify(goal, goal, goal);
      (void)p.VerifyNegative(goal, goal, 3);
      qc::types::Buffer w;
      (void)p.Write(w);
      break;
    }
  }
  return 0;
}
