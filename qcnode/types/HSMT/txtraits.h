// Jump links and chain proofs over account transaction chains.
//
// txTraits<TxPtr> answers for a nullable handle to a transaction whose
// GetBaseInfo() gives the header fields Height (TxHeight), PrevLink (Digest),
// JumpDist (8-bit) and JumpLink (a pointer-like reference to a Digest, empty
// when JumpDist is 0), and for which calculateTxHash(tx, withSign) (found by
// argument-dependent lookup) gives the transaction hash. The object hash of a
// chain position is the hash that covers the signature.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "types/HSMT/hsmt.h"

namespace qc::types::HSMT {

template <class TxPtr>
struct txTraits {
  static bool IsNil(const TxPtr& t) { return !t; }
  static int32_t GetIndex(const TxPtr& t) { return t->GetBaseInfo().Height; }
  static Digest GetIndexHash(const TxPtr& t) { return detail::IndexDigest(static_cast<uint32_t>(t->GetBaseInfo().Height)); }
  static int32_t GetPrevIndex(const TxPtr& t) { return t->GetBaseInfo().Height - 1; }
  static const Digest& GetPrevLink(const TxPtr& t) { return t->GetBaseInfo().PrevLink; }
  static const Digest* GetJumpLink(const TxPtr& t) {
    const auto& b = t->GetBaseInfo();
    return b.JumpDist != 0 && b.JumpLink ? &*b.JumpLink : nullptr;
  }
  static uint8_t GetJumpDist(const TxPtr& t) { return t->GetBaseInfo().JumpDist; }
  static Digest CalculateObjHash(const TxPtr& t) { return calculateTxHash(*t, true); }
};

template <class TxPtr>
using TxChain = Chain<TxPtr, int32_t, txTraits<TxPtr>>;

// getTx: height -> (transaction, error); only an absent transaction counts,
// the error beside it is dropped.
template <class TxPtr>
using GetTx = std::function<std::pair<TxPtr, Error>(int32_t)>;

template <class TxPtr>
typename TxChain<TxPtr>::JumpLinkResult GenerateTxJumpLink(int32_t height, int32_t top, const GetTx<TxPtr>& getTx) {
  return TxChain<TxPtr>::GenerateObjJumpLink(height, top, [&](int32_t h) { return getTx(h).first; });
}

// Writes a generated jump link into a transaction being made (its JumpDist
// and JumpLink, or none) and drops the transaction's cached hashes; answers
// the link's proof, none when the transaction has no link.
template <class Tx, class JumpLinkResult>
Result<std::optional<JumpLinkProof>> SetTxJumpLink(Tx& tx, JumpLinkResult&& r) {
  if (r.err) return r.err;
  std::optional<JumpLinkProof> proof;
  if (r.link) {
    tx.JumpDist = r.exp;
    tx.JumpLink = std::make_shared<Digest>(*r.link);
    proof = std::move(r.proof);
  } else {
    tx.JumpDist = 0;
    tx.JumpLink.reset();
  }
  tx.ClearHashCache();
  return proof;
}

template <class TxPtr>
Result<std::optional<MerkleProof>> GenerateTxProof(const MerkleProof* proof, const std::vector<TxPtr>& savedTxs, int32_t from, int32_t to,
                                                   const GetTx<TxPtr>& getTx) {
  return TxChain<TxPtr>::GenerateObjProof(proof, savedTxs, from, to, [&](int32_t h) { return getTx(h).first; });
}

}  // namespace qc::types::HSMT
