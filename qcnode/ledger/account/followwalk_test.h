// The search for the transaction of an account's chain that refers to a
// sender's transaction as Account::searchFollowTx made it before the
// express index answered it: from the newest transaction down, one read a
// height, across gaps, while the transactions are of `round` or later. The
// index's tests compare their answers with it, and its benchmark its cost.
#pragma once

#include "ledger/account/account.h"
#include "ledger/store/storageset.h"
#include "types/tx/txbase.h"
#include "types/tx/txfields.h"

namespace qc::ledger::testing {

inline types::TxPtr FollowByChainWalk(account::Account& a, const types::RefTxInfo& want, types::RoundNum round,
                                      store::AccountsStorage& st) {
  const types::TxHeight top = a.getTxChainHeight();
  if (top == 0) return nullptr;
  types::TxHeight h = top - 1;
  Result<types::TxPtr> r = a.getTx(h, st);
  types::TxPtr tx = r.ok() ? *r : nullptr;
  while (tx && tx->Round >= round) {
    if (const types::RefTxInfo* ref = types::GetRefTxInfoFromTx(tx.get()); ref && *ref == want) return tx;
    auto [c, ok] = a.heightChunks.GetClosestPosE(h - 1);
    if (!ok || h <= 0) return nullptr;
    h = c;
    r = a.getTx(h, st);
    tx = r.ok() ? *r : nullptr;
  }
  return nullptr;
}

}  // namespace qc::ledger::testing
