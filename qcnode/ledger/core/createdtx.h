// What a creation operation of the ledger gives back: the built
// transaction with the jump-link proof it carries, the account's previous
// transaction, or the error that stopped it. Users that only pass the
// record through can name it without the whole ledger.
//
// Rooms it includes: none. Ownership: a value; the transaction and the
// proof are shared with whoever keeps the record.
#pragma once

#include <optional>

#include "types/HSMT/hsmt.h"
#include "types/tx/tx.h"
#include "util/cerrors/error.h"

namespace qc::ledger {
}  // namespace qc::ledger

namespace qc::ledger::core {

struct CreatedTx {
  types::TxPtr tx;
  std::optional<types::HSMT::JumpLinkProof> jumpLinkProof;
  types::TxPtr prevTx;  // the account's latest transaction while building
  Error err;
};

}  // namespace qc::ledger::core

namespace qc::ledger {
// The room's names as the ledger's users know them.
using core::CreatedTx;
}  // namespace qc::ledger
