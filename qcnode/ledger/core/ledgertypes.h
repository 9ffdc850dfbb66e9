// The values the Ledger's queries and checks answer with: the answer of a
// transaction's write check, the detail of an account alive or opened, and
// an account's key information with the transactions that set it. Users
// that only read these answers can name them without the whole ledger.
//
// Rooms it includes: ledger/directory (the directory's key information).
// Ownership: values; the transactions are shared with whoever keeps them.
#pragma once

#include <cstdint>

#include "ledger/directory/directoryentry.h"
#include "types/core/address.h"
#include "types/core/currency.h"
#include "types/core/digest.h"
#include "types/core/flexkey.h"
#include "types/tx/tx.h"

namespace qc::ledger::core {

// The answer of CheckTxForWrite.
using TxPosState = int32_t;
inline constexpr TxPosState TXPOS_INVALID = 0;
inline constexpr TxPosState TXPOS_WRITABLE = 1;
inline constexpr TxPosState TXPOS_VALIDATED = 2;
inline constexpr TxPosState TXPOS_SAME = 3;
inline constexpr TxPosState TXPOS_COLLIDING = 4;
inline constexpr TxPosState TXPOS_NO_PARENT = 5;
inline constexpr TxPosState TXPOS_INVALID_PARENT = 6;
inline constexpr TxPosState TXPOS_RECV_NOT_READY = 7;

// Alive-state detail of an account for display.
struct AccountDetail {
  types::Currency Bal;
  types::Currency UnactBal;
  uint32_t Grant = 0;
  types::TxHeight TxChainHeight = 0;
  types::Digest TxChainLink{};
  types::Address Repr{};
  types::FlexPublicKey NPubKey{};
};

// The detail of an opened account that is not alive yet.
struct AccountDetailNoAlive {
  types::TxHeight TxChainHeight = 0;
  types::Digest TxChainLink{};
  types::Currency Bal;
  types::FlexPublicKey NPubKey{};
  types::Address Repr{};
};

// What GetAccountKeyInfo answers: the key information and the three
// transactions that set the public key, the validation key and the
// representative.
struct AccountKeyInfoResult {
  directory::AccountDirKeyInfo keyInfo;
  types::TxPtr pkeyTx;
  types::TxPtr vpkeyTx;
  types::TxPtr reprTx;
};

}  // namespace qc::ledger::core

namespace qc::ledger {
// The room's names as the ledger's users know them.
using core::AccountDetail;
using core::AccountDetailNoAlive;
using core::AccountKeyInfoResult;
using core::TxPosState;
using core::TXPOS_INVALID;
using core::TXPOS_WRITABLE;
using core::TXPOS_VALIDATED;
using core::TXPOS_SAME;
using core::TXPOS_COLLIDING;
using core::TXPOS_NO_PARENT;
using core::TXPOS_INVALID_PARENT;
using core::TXPOS_RECV_NOT_READY;
}  // namespace qc::ledger
