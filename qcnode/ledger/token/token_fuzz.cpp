// Fuzzes the token-proof readers and verifiers: token lists, hashes and a
// multi-proof read from input go through every verifier and maker; none may
// crash, and a made proof must pass its own verifier.
#include <cstdint>
#include <cstdlib>

#include "ledger/token/token.h"

using namespace qc;
using namespace qc::types;
using namespace qc::ledger::token;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t mode = data[0];
  BytesReader r(ByteView(data + 1, size - 1));
  TokenValues a, b;
  TokenValueABs abs;
  Digest oldHash{}, newHash{};
  MerkleProofMulti proof;
  if (a.Read(r) || b.Read(r)) return 0;
  if (abs.Read(r)) return 0;
  if (BinaryReads(r, oldHash, newHash)) return 0;
  const bool haveProof = !proof.Read(r);
  MerkleProofMulti* pf = haveProof ? &proof : nullptr;
  switch (mode % 6) {
    case 0: (void)VerifyTokensForCommonTxBlock(abs, &newHash, pf, oldHash); break;
    case 1: (void)VerifyTokensForActivateTxBlock(a, b, &newHash, pf, oldHash); break;
    case 2: (void)VerifyTokensForContractTxBlock(a, b, &newHash, pf, oldHash); break;
    case 3:
      if (!a.empty()) (void)VerifyTokenForCreateTokenTxBlock(a[0], &newHash, pf, oldHash);
      break;
    default: break;
  }
  // Makers over the read lists (positive amounts, as the ledger keeps them),
  // proven against the first list's own hash.
  for (const auto* l : {&a, &b})
    for (const auto& t : *l)
      if (t.TokenValue.Sign() <= 0) return 0;
  const Digest own = CalculateTokenHash(a);
  if (mode & 8) {
    auto m = MakeTokenProofAfterChange(a, b, own);
    if (m.ok() && VerifyTokensForContractTxBlock(a, b, &m->TokenHash, m->Proof.get(), own) ) std::abort();
  } else if (mode & 16) {
    auto m = MakeTokenProofAfterSubtraction(a, b, own);
    if (m.ok() && VerifyTokensForCommonTxBlock(m->Tokens, &m->TokenHash, m->Proof.get(), own)) std::abort();
  } else {
    auto m = MakeTokenProofAfterAddition(a, b, own);
    if (m.ok() && VerifyTokensForActivateTxBlock(b, m->Tokens.ExtractBs(), &m->TokenHash, m->Proof.get(), own))
      std::abort();
  }
  return 0;
}
