/*
 * Runs the transaction adapter end to end: 131 minimal transactions are linked in height order,
 * given jump links through GenerateTxJumpLink, and then used to verify jump links and a chain
 * proof. The stand-alone Tx type offers just the members that txTraits calls.
 */
#include "types/HSMT/txtraits.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <vector>

namespace qc::types::HSMT {
namespace {

// A transaction with just what chain traversal needs.
struct TxBase {
  int32_t Height = 0;
  Digest PrevLink{};
  uint8_t JumpDist = 0;
  std::optional<Digest> JumpLink;
};
struct Tx {
  TxBase base;
  Digest body{};
  const TxBase& GetBaseInfo() const { return base; }
};
// Sits in the namespace of Tx so that txTraits finds it by argument-dependent lookup. The flag is
// hashed in, so the signed and unsigned hashes differ.
Digest calculateTxHash(const Tx& tx, bool withSign) {
  return types::GetSumDigest({types::ByteView(tx.body), types::ByteView(detail::IndexDigest(withSign ? 1 : 0))});
}
using TxPtr = std::shared_ptr<Tx>;

TEST(TxChain, TransactionsGetJumpLinksAndProofs) {
  std::vector<TxPtr> chain;
  // Captures the chain by reference, so each lookup sees the transactions added so far.
  GetTx<TxPtr> getTx = [&](int32_t h) -> std::pair<TxPtr, Error> {
    if (h < 0 || h >= static_cast<int32_t>(chain.size())) return {nullptr, Error::Text("no tx")};
    return {chain[static_cast<std::size_t>(h)], Error()};
  };
  std::vector<JumpLinkProof> proofs(131);
  for (int32_t h = 0; h <= 130; ++h) {
    auto tx = std::make_shared<Tx>();
    tx->base.Height = h;
    tx->body = types::GetDigest(std::vector<uint8_t>{static_cast<uint8_t>(h), 0x33});
    if (h > 0) {
      tx->base.PrevLink = TxChain<TxPtr>::CalculateObjLinkHash(chain.back());
      auto j = GenerateTxJumpLink<TxPtr>(h, h - 1, getTx);
      ASSERT_FALSE(j.err);
      // Fill these fields before the push: the next transaction's PrevLink covers the jump link.
      if (j.link) {
        tx->base.JumpDist = j.exp;
        tx->base.JumpLink = j.link;
        proofs[static_cast<std::size_t>(h)] = *j.proof;
      }
    }
    chain.push_back(tx);
  }
  EXPECT_EQ(chain[101]->base.JumpDist, 2);
  EXPECT_EQ(*chain[101]->base.JumpLink, TxChain<TxPtr>::CalculateObjLinkHash(chain[1]));
  EXPECT_TRUE(TxChain<TxPtr>::VerifyObjJumpLink(chain[101], &proofs[101]));
  EXPECT_TRUE(TxChain<TxPtr>::VerifyObjJumpLink(chain[120], &proofs[120]));

  auto proof = GenerateTxProof<TxPtr>(nullptr, {}, 3, 120, getTx);
  ASSERT_TRUE(proof.ok() && proof->has_value());
  EXPECT_TRUE(TxChain<TxPtr>::VerifyObjProof(**proof, chain[3], chain[121]));
  auto missing = GenerateTxProof<TxPtr>(nullptr, {}, 3, 200, getTx);
  // The getter's own "no tx" error is dropped by GenerateTxProof, so the path search reports the
  // missing height.
  EXPECT_EQ(missing.error().text(), "findTxPath : obj not found for height 200");
}

}  // namespace
}  // namespace qc::types::HSMT
