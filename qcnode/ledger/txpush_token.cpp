// Post-data kinds (10, 11) and token kinds (12 to 17).
#include "ledger/ledger.h"
#include "ledger/storeddata.h"
#include "ledger/token/token.h"
#include "ledger/txpush.h"
#include "types/txbody.h"
#include "types/txfields.h"
#include "types/txkinds.h"
#include "util/cerrors/cerrors.h"

namespace qc::ledger {

namespace cerrors = qc::util::cerrors;

Error Ledger::pushTxPostData(const AccountPtr& account, const TxPtr& tx) {
  const auto* t = txpushBody<types::TxPostData>(tx);
  if (!t) return cerrors::New(cerrors::E_InvalidTx);
  if (account->getStoredDataHeight(tx->Round + 1, getAccountsStorage()).first != t->PrevStoredData) {
    return Error::Text("PrevStoredData mismatch");
  }
  const types::StoredDataInfo entry{t->Label, t->PrevStoredData};
  if (Error e = verifyStoredDataForPostDataTxBlock(entry, &t->DataHash, &t->DataProof)) return e;
  return pushCommonTxBlock(*this, account, tx, nullptr, nullptr, &t->Balance, nullptr, nullptr).second;
}

Error Ledger::pushTxBurnToken(const AccountPtr& account, const TxPtr& tx) {
  const auto* t = txpushBody<types::TxBurnToken>(tx);
  if (!t) return cerrors::New(cerrors::E_InvalidTx);
  const types::TokenValueABs burnt{t->Token};
  txpushTokenArg tokens(&burnt, &t->TokenHash, &t->TokenProof);
  return pushCommonTxBlock(*this, account, tx, nullptr, &t->Amount, &t->Balance, tokens.get(),
                           [](types::Currency&) { return Error(); })
      .second;
}

Error Ledger::pushTxTransferToken(const AccountPtr& account, const TxPtr& tx) {
  const auto* t = txpushBody<types::TxTransferToken>(tx);
  if (!t) return cerrors::New(cerrors::E_InvalidTx);
  txpushTokenArg tokens(&t->Tokens, t->TokenHash ? &*t->TokenHash : nullptr, t->TokenProof.get());
  return pushCommonTxBlock(*this, account, tx, &t->Target, &t->Amount, &t->Balance, tokens.get(), nullptr).second;
}

Error Ledger::pushTxActivateToken(const AccountPtr& account, const TxPtr& tx) {
  const auto* t = txpushBody<types::TxActivateToken>(tx);
  if (!t) return cerrors::New(cerrors::E_InvalidTx);
  txpushTokenArg tokens(&t->Tokens, t->TokenHash ? &*t->TokenHash : nullptr, t->TokenProof.get());
  return pushActivateTxBlock(*this, RI_RECEIVE, account, tx, &t->Balance, tokens.get(), true, true, nullptr).second;
}

}  // namespace qc::ledger
