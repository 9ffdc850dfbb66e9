// The tokens an activating transaction takes in (txcommon.h).
#include "ledger/txcreate/txcommon.h"

#include "ledger/core/ledgerif.h"
#include "ledger/store/storageset.h"
#include "types/tx/txfields.h"
#include "util/cerrors/cerrors.h"

namespace qc::ledger::txcreate {

Result<token::TokenProofResult> txReceivedTokens(store::AccountsStorage& st, core::ILedgerHoldTxChain* holdTxChain,
                                                 const account::AccountPtr& account, const TxPtr& refTx) {
  const types::Digest oldHash = account->getLatestTokenHash(st);
  if (types::GetSentTokenAmountsFromLeadTx(refTx.get()).empty()) {
    token::TokenProofResult none;
    none.TokenHash = oldHash;
    return none;
  }
  if (!holdTxChain) return util::cerrors::New(util::cerrors::E_NoAccount);
  auto list = holdTxChain->GetLatestOrderedTokenList(account->Addr(), oldHash);
  if (!list.ok()) return list.error();
  return token::MakeTokenProofFromRefTx(*list, oldHash, refTx.get());
}

}  // namespace qc::ledger::txcreate
