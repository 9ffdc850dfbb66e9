// The chain traits of account transactions, shared by the ledger's account
// chains and the held-account chain: the link hash that chain proofs and
// jump links follow is the transactions' own link hash, and an object's hash
// is its signed hash.
#pragma once

#include <cstdint>

#include "types/core/digest.h"
#include "types/tx/tx.h"
#include "types/HSMT/hsmt.h"

namespace qc::ledger::account {

struct ledgerTxTraits {
  static bool IsNil(const types::TxPtr& t) { return !t; }
  static int32_t GetIndex(const types::TxPtr& t) { return t->Height; }
  static types::Digest GetIndexHash(const types::TxPtr& t) { return types::GetDigest(t->Height); }
  static int32_t GetPrevIndex(const types::TxPtr& t) { return t->Height - 1; }
  static const types::Digest& GetPrevLink(const types::TxPtr& t) { return t->PrevLink; }
  static const types::Digest* GetJumpLink(const types::TxPtr& t) {
    return t->JumpDist != 0 && t->JumpLink ? t->JumpLink.get() : nullptr;
  }
  static uint8_t GetJumpDist(const types::TxPtr& t) { return t->JumpDist; }
  static types::Digest CalculateObjHash(const types::TxPtr& t) {
    Result<types::Digest> h = types::calculateTxHash(*t, true);
    return h.ok() ? *h : types::Digest{};
  }
};
using AccountTxChain = types::HSMT::Chain<types::TxPtr, int32_t, ledgerTxTraits>;

}  // namespace qc::ledger::account
