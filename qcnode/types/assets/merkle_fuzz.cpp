// Fuzzes the Merkle proof readers and the multi-proof walks over read input.
#include <cstdint>
#include <cstdlib>

#include "types/assets/merkle.h"

using namespace qc::types;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // Bit 0 picks a single proof, bit 1 a list of multi-proofs; with both clear one multi-proof is
  // read and bit 2 becomes skipBlank, so mode 4 verifies with it on.
  const uint8_t mode = data[0];
  BytesReader r(ByteView(data + 1, size - 1));
  if (mode & 1) {
    MerkleProof p;
    if (p.Read(r)) return 0;
    Buffer b;
    if (p.Write(b)) std::abort();
    BytesReader rb(b.View());
    MerkleProof q;
    // A proof that Read accepted must come back equal after Write and a second Read; refused input
    // has already returned.
    if (q.Read(rb) || !q.Equal(p)) std::abort();
    (void)p.ComputeProof(BlankDigest, true);
    return 0;
  }
  MerkleProofMultis list;
  MerkleProofMulti m;
  if (mode & 2) {
    if (list.Read(r)) return 0;
    Buffer b;
    if (list.Write(b)) std::abort();
    return 0;
  }
  if (m.Read(r)) return 0;
  std::vector<Digest> leaves(static_cast<size_t>(m.GetProofCount()));
  (void)m.VerifyProof(leaves, BlankDigest, (mode & 4) != 0, true);
  for (int p = 0; p < m.GetProofCount() && p < 8; ++p) {
    const int n = m.GetCount(p);
    // k reaches n itself, one past the last level, so the end case of GetSiblingAt is walked too.
    for (int k = 0; k <= n && k < 64; ++k) (void)m.GetSiblingAt(p, k);
    (void)m.VerifyAdjacency(p, 0, p + 1 < m.GetProofCount() ? p + 1 : -1, 0);
  }
  MerkleProof extra;
  if (!extra.Read(r)) (void)m.JoinProof(extra, BlankDigest, false);
  return 0;
}
