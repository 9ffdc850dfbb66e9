// What the creation operations of the ledger share beyond the ledger's own
// declarations: the tokens an activating transaction takes in, and the jump
// link of a transaction an account sends.
//
// Rooms it includes: ledger/account and ledger/token (and names the
// store's and the held chain's types of ledger/store and ledger/core).
// Ownership: free functions over records the caller holds.
#pragma once

#include "ledger/account/account.h"
#include "ledger/token/token.h"

namespace qc::ledger::store {
struct AccountsStorage;
}  // namespace qc::ledger::store
namespace qc::ledger::core {
class ILedgerHoldTxChain;
}  // namespace qc::ledger::core

namespace qc::ledger::txcreate {

using types::TxPtr;

// The account's token balances after it receives what refTx sends, with
// the proof and the new token hash; for a lead that sends no tokens an
// empty result (no proof, the account's token hash unchanged) without
// reading the held chain (`holdTxChain`; none: "no account").
Result<token::TokenProofResult> txReceivedTokens(store::AccountsStorage& st, core::ILedgerHoldTxChain* holdTxChain,
                                                 const account::AccountPtr& account, const TxPtr& refTx);

// Sets the jump link of tx, made at the account's next height, and gives
// its proof: from the held chain (`holdTxChain`, may be none) where that
// holds the parent the account's chain links tx to and the proof it builds
// verifies, else from the account's own chain. A held chain that fell
// behind the ledger (a mirror write refused, as on a full disk) would build
// a link that no peer takes.
Result<std::optional<types::HSMT::JumpLinkProof>> txSetupJumpLink(store::AccountsStorage& st,
                                                                  core::ILedgerHoldTxChain* holdTxChain,
                                                                  account::Account& account, types::TxData& tx);

// The token group of a record (list, hash, proof) from a maker's result:
// absent hash and proof for an empty list.
template <class R>
void txSetTokenGroup(R& rec, types::TokenValueABs R::*list, const token::TokenProofResult& moved) {
  rec.*list = moved.Tokens;
  if (moved.Tokens.empty()) {
    rec.TokenHash.reset();
    rec.TokenProof.reset();
    return;
  }
  rec.TokenHash = moved.TokenHash;
  rec.TokenProof = moved.Proof;
}

}  // namespace qc::ledger::txcreate
