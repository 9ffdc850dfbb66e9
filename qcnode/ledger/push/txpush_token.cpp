// Post-data kinds (10, 11) and token kinds (12 to 17).
#include <algorithm>

#include "ledger/account/storeddata.h"
#include "ledger/token/token.h"
#include "ledger/push/txpush.h"
#include "types/tx/txbody.h"
#include "types/tx/txfields.h"
#include "types/tx/txkinds.h"
#include "util/cerrors/cerrors.h"

namespace qc::ledger::push {

using account::AccountPtr;
using account::verifyStoredDataForPostDataTxBlock;
using recvinfo::RI_RECEIVE;

namespace cerrors = qc::util::cerrors;

// A push goes from the cheap link check to the hash and proof check, and reaches the common push
// only if both pass.
Error TxPush::pushTxPostData(const AccountPtr& account, const TxPtr& tx) {
  const auto* t = txpushBody<types::TxPostData>(tx);
  if (!t) return cerrors::New(cerrors::E_InvalidTx);
  // The lookup is made for the round after the transaction's own. A record built on any
  // stored-data height other than the one found there is refused, which keeps the entries linked
  // one to the next.
  if (account->getStoredDataHeight(tx->Round + 1, getAccountsStorage()).first != t->PrevStoredData) {
    return Error::Text("PrevStoredData mismatch");
  }
  const types::StoredDataInfo entry{t->Label, t->PrevStoredData};
  if (Error e = verifyStoredDataForPostDataTxBlock(entry, &t->DataHash, &t->DataProof)) return e;
  return pushCommonTxBlock(*this, account, tx, nullptr, nullptr, &t->Balance, nullptr, nullptr).second;
}

// The token id is turned back into its creator's address, so an account can only create tokens
// whose id derives from its own address.
Error TxPush::pushTxCreateToken(const AccountPtr& account, const TxPtr& tx) {
  const auto* t = txpushBody<types::TxCreateToken>(tx);
  if (!t) return cerrors::New(cerrors::E_InvalidTx);
  // A lockup of zero passes here, while a token value of zero is refused below.
  if (t->LockupAmount.Sign() < 0) return Error::Text("LockAmount cannot be negative value");
  if (t->TokenBalance.TokenValue.Sign() <= 0) return Error::Text("TokenBalance must be positive value");
  // The creator the id names: class 4 a user (byte 23 cleared), class 5 a
  // contract (byte 19 cleared, class 2).
  Address creator{};
  std::copy(t->TokenBalance.TokenID.begin(), t->TokenBalance.TokenID.end(), creator.begin());
  if (creator[23] == types::AccountClass_UserToken) {
    creator[23] = types::AccountClass_User;
  } else if (creator[23] == types::AccountClass_ContractToken) {
    // Byte 19 is free in a contract's token id: ids differing only there give the same creator, so
    // one contract has up to 256 ids. A user's id has no free byte, which leaves one id per user.
    creator[19] = 0;
    creator[23] = types::AccountClass_Contract;
  } else {
    return Error::Text("invalid new token ID");
  }
  // The bytes not rewritten above must match the account's address as they stand.
  if (creator != account->Addr()) return Error::Text("invalid new token ID");
  if (ledger.IsExistingToken(t->TokenBalance.TokenID)) return Error::Text("token already exists");
  // The check gets its own copy of the proof, so the shared transaction stays unchanged whatever
  // is done to it.
  types::MerkleProofMulti proof = t->TokenProof;
  // The new token hash is checked here against the account's latest one, because the common push
  // below is given no token argument.
  if (Error e = token::VerifyTokenForCreateTokenTxBlock(t->TokenBalance, &t->TokenHash, &proof,
                                                        account->getLatestTokenHash(getAccountsStorage()))) {
    return e;
  }
  return pushCommonTxBlock(*this, account, tx, nullptr, &t->LockupAmount, &t->Balance, nullptr, nullptr).second;
}

Error TxPush::pushTxBurnToken(const AccountPtr& account, const TxPtr& tx) {
  const auto* t = txpushBody<types::TxBurnToken>(tx);
  if (!t) return cerrors::New(cerrors::E_InvalidTx);
  // The single burnt token is wrapped as a list. It is a named local because the token argument
  // takes its address, and it must live until the push returns.
  const types::TokenValueABs burnt{t->Token};
  txpushTokenArg tokens(&burnt, &t->TokenHash, &t->TokenProof);
  return pushCommonTxBlock(*this, account, tx, nullptr, &t->Amount, &t->Balance, tokens.get(),
                           [](types::Currency&) { return Error(); })
      .second;
}

Error TxPush::pushTxTransferToken(const AccountPtr& account, const TxPtr& tx) {
  const auto* t = txpushBody<types::TxTransferToken>(tx);
  if (!t) return cerrors::New(cerrors::E_InvalidTx);
  // TokenHash is optional and is dereferenced only when present; otherwise a null pointer is
  // passed on.
  txpushTokenArg tokens(&t->Tokens, t->TokenHash ? &*t->TokenHash : nullptr, t->TokenProof.get());
  return pushCommonTxBlock(*this, account, tx, &t->Target, &t->Amount, &t->Balance, tokens.get(), nullptr).second;
}

// This is the receiving side of a token transfer: it goes through the activation push on the
// receive list, and passes no target or amount of its own.
Error TxPush::pushTxActivateToken(const AccountPtr& account, const TxPtr& tx) {
  const auto* t = txpushBody<types::TxActivateToken>(tx);
  if (!t) return cerrors::New(cerrors::E_InvalidTx);
  txpushTokenArg tokens(&t->Tokens, t->TokenHash ? &*t->TokenHash : nullptr, t->TokenProof.get());
  return pushActivateTxBlock(*this, RI_RECEIVE, account, tx, &t->Balance, tokens.get(), true, true, nullptr).second;
}

}  // namespace qc::ledger::push
