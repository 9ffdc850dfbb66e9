// Fuzzes the readers of the records that peers and stored data hand over
// beside transactions (the first byte picks the record): the address and
// transaction pair, the transaction hash elements, the message tag, the VM
// state record with its proof, the preview list, the Merkle tree, the
// subscription message, the data-trade summary and the VM engine block.
// No crash, bounded allocation; whatever reads back without error writes
// out and reads back to the same bytes. A Merkle tree read from its leaves
// proves each leaf against its root.
#include <cstdint>
#include <cstdlib>

#include "types/assets/datatradesummary.h"
#include "types/tx/eventproc.h"
#include "types/assets/merkle.h"
#include "types/tx/tx.h"
#include "types/tx/vmtxstate.h"

using namespace qc::types;

namespace {

template <class T>
qc::Error writeOf(const T& v, Writer& w) {
  if constexpr (requires { v.Write(w); }) return v.Write(w);
  else return v.Writev(w);
}

// Read, write, read the written bytes, write again: both writes agree.
template <class T>
const T* roundTrip(ByteView in, T& v) {
  BytesReader r(in);
  if (v.Read(r)) return nullptr;
  Buffer once;
  if (writeOf(v, once)) return nullptr;  // readable but not writable (e.g. a record without its body)
  T again;
  BytesReader rb(once.View());
  if (again.Read(rb) || rb.Len() != 0) std::abort();
  Buffer twice;
  if (writeOf(again, twice) || twice.Data() != once.Data()) std::abort();
  return &v;
}

void merkleTree(ByteView in) {
  MerkleTree t;
  if (!roundTrip(in, t)) return;
  const auto& leaves = t.Leaves();
  const Digest* root = t.GetRootHash();
  if (leaves.empty()) return;
  if (!root) std::abort();
  for (const Digest& d : leaves)
    if (d.IsBlank()) return;  // blank leaves are skipped when combining
  std::vector<Digest> work = leaves;
  if (ReduceDigestArray(work, true) != *root) std::abort();
  for (size_t i = 0; i < leaves.size() && i < 16; ++i)
    if (!t.GenerateProof(nullptr, static_cast<int>(i)).VerifyProof(leaves[i], *root, false)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const ByteView in(data + 1, size - 1);
  switch (data[0] % 10) {
    case 0: { AddrTxPair v; if (roundTrip(in, v) && v.Tx) (void)CalculateLinkHash(v.Tx.get()); break; }
    case 1: { TxHashElements v; if (roundTrip(in, v)) (void)CombineTxHashElements(v); break; }
    case 2: { MsgTag v; roundTrip(in, v); break; }
    case 3: { VtxRec v; roundTrip(in, v); break; }
    case 4: { PreviewVtxList v; roundTrip(in, v); break; }
    case 5: merkleTree(in); break;
    case 6: { SubscribeMsg v; roundTrip(in, v); break; }
    case 7: {
      DataTradeSummary v;
      if (roundTrip(in, v)) {
        auto req = v.MakeReqHash();
        auto proof = v.MakeProof();
        if (req.ok() && proof.ok() && !v.VerifyProof(*req, *proof)) std::abort();
      }
      break;
    }
    case 8: { VmEngineBlock v; roundTrip(in, v); break; }
    default: { VmTxState v; roundTrip(in, v); break; }
  }
  return 0;
}
