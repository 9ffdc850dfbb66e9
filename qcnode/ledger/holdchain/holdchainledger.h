// What the node's held-account chain reads of a shard ledger when it copies,
// stores or reconciles an account's transactions: the shard's Ledger answers
// it. Same thread as the held chain (the node's processing thread).
//
// Rooms it includes: ledger/account and ledger/store. Ownership: an
// interface; the Ledger answers it for the chain that reads it.
#pragma once

#include <utility>

#include "ledger/account/account.h"
#include "ledger/store/storageset.h"
#include "types/tx/tx.h"
#include "util/cerrors/error.h"

namespace qc::ledger::holdchain {

class IHoldChainLedger {
 public:
  virtual ~IHoldChainLedger() = default;
  // The account alive in the ledger, and whether there is one.
  virtual std::pair<account::AccountPtr, bool> getAccount(const types::Address& addr) = 0;
  // The account's record whether alive or not, and whether there is one.
  virtual std::pair<account::AccountPtr, bool> getRawAccount(const types::Address& addr) = 0;
  virtual Result<types::TxPtr> GetAccountTx(const types::Address& addr, types::TxHeight height) = 0;
  virtual store::AccountsStorage& getAccountsStorage() = 0;
};

}  // namespace qc::ledger::holdchain

namespace qc::ledger {
using holdchain::IHoldChainLedger;
}  // namespace qc::ledger
