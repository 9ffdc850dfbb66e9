// The tokens an activating transaction takes in and the jump link of a sent
// transaction (txcommon.h).
#include "ledger/txcreate/txcommon.h"

#include "ledger/core/ledgerif.h"
#include "ledger/store/storageset.h"
#include "types/tx/txfields.h"
#include "util/cerrors/cerrors.h"

namespace qc::ledger::txcreate {

// Works out the token state an account reaches by taking in a lead, and gives a transaction its
// jump link. Incoming tokens cannot be handled without a held chain, while the link falls back to
// the account's own chain. The link is written into the caller's transaction, whose Height and
// PrevLink must already be set.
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

Result<std::optional<types::HSMT::JumpLinkProof>> txSetupJumpLink(store::AccountsStorage& st,
                                                                  core::ILedgerHoldTxChain* holdTxChain,
                                                                  account::Account& account, types::TxData& tx) {
  if (holdTxChain) {
    const TxPtr parent = tx.Height > 0 ? holdTxChain->HeldTx(account.Addr(), tx.Height - 1) : nullptr;
    // Without a held parent this carries an error, so the test below fails and the fallback runs.
    // For height 5 the parent is at height 4.
    const Result<types::Digest> heldLink =
        parent ? types::CalculateLinkHash(parent.get()) : Result<types::Digest>(util::cerrors::New(util::cerrors::E_InvalidHeight));
    if (tx.Height == 0 || (heldLink.ok() && *heldLink == tx.PrevLink)) {
      Result<std::optional<types::HSMT::JumpLinkProof>> r = holdTxChain->setupTxJumpLink(account.Addr(), tx);
      // The check reads tx in place (a pointer that owns nothing).
      const TxPtr view(TxPtr(), &tx);
      if (r.ok() && account::VerifyTxJumpLink(view, r->has_value() ? &**r : nullptr)) return r;
    }
    // Reached when the held chain returned an error or its proof did not verify. The attempt may
    // have left a link and a cached hash in tx, so both are cleared before the account's chain
    // starts afresh.
    tx.JumpDist = 0;
    tx.JumpLink.reset();
    tx.ClearHashCache();
  }
  return account.setupTxJumpLink(tx, st);
}

}  // namespace qc::ledger::txcreate
