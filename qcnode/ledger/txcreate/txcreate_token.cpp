// Creation of the token transactions, of account closing, of the activation
// of everything a closed account sent, and of revocation.
#include "ledger/txcreate/txcreate.h"
#include "ledger/txcreate/txcommon.h"
#include "ledger/token/token.h"
#include "types/core/constants.h"
#include "types/tx/txbody.h"
#include "types/tx/txfee.h"
#include "types/tx/txfields.h"
#include "util/cerrors/cerrors.h"
#include "util/strfmt/strfmt.h"

namespace qc::ledger::txcreate {

using account::LatestRound;
using store::AccountsStorage;
using types::TokenID;

namespace {

namespace txtoken_cerrors = ::qc::util::cerrors;

// The result carries only the error and its other members keep their default values, so a caller
// has to look at err before it uses anything else in it.
TxCreator::CreatedTx txtokenFail(Error e) {
  TxCreator::CreatedTx out;
  out.err = std::move(e);
  return out;
}

Error txtokenInvalidAccount(const Address& addr) {
  return txtoken_cerrors::Newf(txtoken_cerrors::E_InvalidAccount, "invalid account %.2x", addr);
}

// The id of the token an account issues, when its class may issue one and
// the id maps back to the account (the rule the application checks).
std::optional<TokenID> txtokenOwnTokenId(const Address& addr) {
  // The id starts as a copy of the whole address, so a token id differs from its issuer only in
  // the bytes changed below. That is what makes it possible to get back from the id to the
  // account.
  TokenID id{};
  std::copy(addr.begin(), addr.end(), id.begin());
  Address back = addr;
  // Byte 23 holds the account class. It is the byte replaced by the matching token class, so an
  // account and its token never share an id.
  switch (addr[23]) {
    case types::AccountClass_User:
      id[23] = types::AccountClass_UserToken;
      break;
    case types::AccountClass_Contract:
      // Byte 19 is overwritten, so its old value cannot be recovered from the id. An address with
      // 0 there gives an id with 1, and clearing it yields the address again. An address with 5
      // there also gives 1, but clearing yields 0, back differs from addr and no id is returned.
      id[19] = 1;
      id[23] = types::AccountClass_ContractToken;
      // The application names the creator of a contract token by the id
      // with byte 19 cleared: a contract whose own byte 19 is set would
      // issue a token nobody may create.
      back[19] = 0;
      if (back != addr) return std::nullopt;
      break;
    // Accounts of other classes get no id, which CreateTxCreateToken reports as E_InvalidTokenId.
    default:
      return std::nullopt;
  }
  return id;
}

// Lets optional amounts be added without a null test at each use. The fallback is static, so the
// returned reference stays valid after the call; otherwise it refers to the caller's own object
// and lives only as long as that does.
const Currency& txtokenOr0(const Currency* c) {
  static const Currency zero;
  return c ? *c : zero;
}

}  // namespace

// ---------------------------------------------------------------------------
// Tokens

TxCreator::CreatedTx TxCreator::CreateTxCreateToken(RoundNum round, const Address& addr, const Currency& tokenBalance,
                                              const Currency& lockAmount, bool useFee,
                                              const types::FlexSignature* signature, TxHeight signedHeight) {
  auto [account, alive] = getAccount(addr);
  if (!alive || !account) return txtokenFail(txtokenInvalidAccount(addr));
  std::optional<TokenID> id = txtokenOwnTokenId(addr);
  if (!id) return txtokenFail(txtoken_cerrors::New(txtoken_cerrors::E_InvalidTokenId));
  // An id follows from the address alone, so an account can have only one token of its own, and a
  // second creation stops here.
  if (IsExistingToken(*id)) return txtokenFail(Error::Text("token already exists"));
  if (tokenBalance.Sign() <= 0) return txtokenFail(Error::Text("newTokenBalance must be positive value"));
  // This hash is the common starting point: the token list is read at it and the proof below is
  // built on it. Taking the two from different states would give a proof that does not match the
  // list.
  const Digest oldHash = account->getLatestTokenHash(getAccountsStorage());
  if (!holdTxChain) return txtokenFail(txtoken_cerrors::New(txtoken_cerrors::E_NoAccount));
  auto list = holdTxChain->GetLatestOrderedTokenList(addr, oldHash);
  if (!list.ok()) return txtokenFail(list.error());
  types::TokenValues added;
  added.push_back(types::TokenValuePair{*id, tokenBalance});
  auto made = token::MakeTokenProofAfterAddition(*list, added, oldHash);
  if (!made.ok()) return txtokenFail(made.error());
  // One token was added, so exactly one entry has to come back. The builder below reads Tokens[0]
  // and relies on this check.
  if (made->Tokens.size() != 1) return txtokenFail(Error::Text("invalid token proof"));
  // The same value goes to createAccountSignTx and into the Type field of the transaction; the two
  // must agree.
  const types::TxType kind = useFee ? types::TX_CREATE_TOKEN_FEE : types::TX_CREATE_TOKEN;
  // The builder captures locals such as made and id by reference, so it has to run before this
  // method returns. It stores the balance it is given unchanged: the lock amount is handed to
  // createAccountSignTx and is not subtracted here.
  return createAccountSignTx(account, kind, round, lockAmount, signature, signedHeight,
                             [&](const Currency& balance) -> Result<TxPtr> {
                               auto tx = std::make_shared<types::TxCreateToken>();
                               tx->Type = kind;
                               tx->Balance = balance;
                               tx->TokenBalance = types::TokenValuePair{*id, made->Tokens[0].TokenValueB};
                               // The proof is optional. Without one the field keeps its default,
                               // while the token hash is set in either case.
                               if (made->Proof) tx->TokenProof = *made->Proof;
                               tx->TokenHash = made->TokenHash;
                               tx->LockupAmount = lockAmount;
                               return TxPtr(tx);
                             });
}

// Burning sends no coins: the coin amount is zero both in the call to the helper and in the
// transaction. Only the token list with its single entry carries a quantity.
TxCreator::CreatedTx TxCreator::CreateTxBurnToken(RoundNum round, const Address& addr, const TokenID& tokenID,
                                            const Currency& tokenAmount, const types::FlexSignature* signature,
                                            TxHeight signedHeight) {
  auto [account, alive] = getAccount(addr);
  if (!alive || !account) return txtokenFail(txtokenInvalidAccount(addr));
  if (tokenAmount.Sign() <= 0) return txtokenFail(Error::Text("burn token amount must be positive value"));
  if (!holdTxChain) return txtokenFail(txtoken_cerrors::New(txtoken_cerrors::E_NoAccount));
  auto held = holdTxChain->GetLatestTokenBalance(addr, tokenID);
  if (!held.ok()) return txtokenFail(held.error());
  // An account that holds none of this token gets its own message here, before
  // createAccountSignTxWithToken is called.
  if (held->Sign() == 0) return txtokenFail(Error::Text("token not exists"));
  types::TokenValues burnt;
  burnt.push_back(types::TokenValuePair{tokenID, tokenAmount});
  return createAccountSignTxWithToken(
      account, types::TX_BURN_TOKEN, round, Currency(), burnt, signature, signedHeight,
      [&](const Currency& balance, const types::TokenValueABs& tokens, const std::optional<Digest>& tokenHash,
          const std::shared_ptr<types::MerkleProofMulti>& tokenProof) -> Result<TxPtr> {
        // A single token was passed in, so a single row must come out. Both tokens[0] and
        // *tokenHash are read without further tests below.
        if (tokens.size() != 1 || !tokenHash) return Error::Text("invalid token proof");
        auto tx = std::make_shared<types::TxBurnToken>();
        tx->Type = types::TX_BURN_TOKEN;
        tx->Amount = Currency();
        tx->Balance = balance;
        // (id, quantity burnt, balance left): what the application reads.
        tx->Token = tokens[0];
        if (tokenProof) tx->TokenProof = *tokenProof;
        tx->TokenHash = *tokenHash;
        return TxPtr(tx);
      });
}

// Sends coins and any number of tokens in one transaction. Unlike a burn, the builder sets no
// condition on the token rows, and it passes an absent hash or proof on as absent.
TxCreator::CreatedTx TxCreator::CreateTxTransferToken(RoundNum round, const Address& addr, const Address& receiver,
                                                const Currency& amount, const types::TokenValues& tokenAmounts,
                                                bool useFee, const types::FlexSignature* signature,
                                                TxHeight signedHeight) {
  if (addr == receiver) return txtokenFail(Error::Text("cannot send to self"));
  auto [account, alive] = getAccount(addr);
  if (!alive || !account) return txtokenFail(txtokenInvalidAccount(addr));
  const types::TxType kind = useFee ? types::TX_TRANSFER_TOKEN_FEE : types::TX_TRANSFER_TOKEN;
  // Read once for the given round and captured by the builder, which needs it for the fee that
  // depends on size.
  const Currency baseFee = GetPrevBaseFee(round);
  return createAccountSignTxWithToken(
      account, kind, round, amount, tokenAmounts, signature, signedHeight,
      [&](const Currency& balance, const types::TokenValueABs& tokens, const std::optional<Digest>& tokenHash,
          const std::shared_ptr<types::MerkleProofMulti>& tokenProof) -> Result<TxPtr> {
        auto tx = std::make_shared<types::TxTransferToken>();
        tx->Type = kind;
        tx->Target = receiver;
        tx->Amount = amount;
        tx->Tokens = tokens;
        tx->TokenProof = tokenProof;
        tx->TokenHash = tokenHash;
        // This must stay the last field set: the deduction is computed from *tx itself, so a field
        // filled in later would not be counted in the fee.
        tx->Balance = types::DeductSizeBasedFeeFromBalance(balance, baseFee, *tx);
        return TxPtr(tx);
      });
}

// Takes in what refTx sent to this account. The coins and tokens are worked out first, then the
// builder adds them to the balance supplied by createAccountVSignTx.
TxCreator::CreatedTx TxCreator::CreateTxActivateToken(RoundNum round, const Address& addr, const Address& sender,
                                                const TxPtr& refTx, const Address& nodeRepr) {
  if (!refTx) return txtokenFail(txtoken_cerrors::New(txtoken_cerrors::E_NoTxToReceive));
  auto [account, alive] = getAccount(addr);
  if (!alive || !account) return txtokenFail(txtoken_cerrors::New(txtoken_cerrors::E_InvalidAccount));
  const Currency sent = types::GetSentAmountFromLeadTx(refTx.get());
  auto received = txReceivedTokens(getAccountsStorage(), holdTxChain, account, refTx);
  if (!received.ok()) return txtokenFail(received.error());
  // Ties the activation to the transaction it receives, identified together with the account that
  // sent it.
  auto ref = types::MakeRefTxInfo(sender, *refTx);
  if (!ref.ok()) return txtokenFail(ref.error());
  return createAccountVSignTx(account, types::TX_ACTIVATE_TOKEN, round, nodeRepr,
                              [&](const Currency& balance) -> Result<TxPtr> {
                                auto tx = std::make_shared<types::TxActivateToken>();
                                tx->Type = types::TX_ACTIVATE_TOKEN;
                                tx->RefLink = *ref;
                                tx->Amount = sent;
                                // The balance handed in does not yet contain the received coins.
                                // With 100 held and 30 sent, Amount is 30 and Balance is 130.
                                tx->Balance = balance.Add(sent);
                                // The member pointer tells the shared helper which field takes the
                                // token rows, since a revocation keeps them under another name. As
                                // tx is a shared_ptr, element_type gives the transaction class.
                                txSetTokenGroup(*tx, &decltype(tx)::element_type::Tokens, *received);
                                return TxPtr(tx);
                              });
}

// ---------------------------------------------------------------------------
// Account closing, activation of all assets and revocation

TxCreator::CreatedTx TxCreator::CreateTxCloseAccount(RoundNum round, const Address& addr, const Address& receiver,
                                               const types::FlexSignature* signature, TxHeight signedHeight) {
  if (addr == receiver) return txtokenFail(Error::Text("cannot send to self"));
  auto [account, alive] = getAccount(addr);
  if (!alive || !account) return txtokenFail(txtokenInvalidAccount(addr));
  AccountsStorage& st = getAccountsStorage();
  // The whole balance is the amount sent; it is used both for the call to the helper and for the
  // Amount field.
  const Currency balance = account->getLatestBalance(st);
  if (!holdTxChain) return txtokenFail(txtoken_cerrors::New(txtoken_cerrors::E_NoAccount));
  // The full token list is passed to the helper as the tokens to send and is also stored in the
  // transaction, so both describe the same holdings.
  auto tokens = holdTxChain->GetOrderedTokenList(addr, LatestRound);
  if (!tokens.ok()) return txtokenFail(tokens.error());
  // Every object the account owns goes with the close: the whole list with
  // the proof of all of it.
  types::AssetProofObjects assets;
  // A zero asset hash stands for an account without objects. The asset index is needed only for
  // other accounts, so a node without it can still close an account that owns none.
  if (account->getLatestAssetHash(st).second != Digest{}) {
    // Going on here would produce a close that silently leaves the objects out, so creation fails
    // instead.
    if (!heldAssets) return txtokenFail(Error::Text("asset objects of the account are not available"));
    auto listed = heldAssets->GetOrderedAssetObjectList(addr);
    if (!listed.ok()) return txtokenFail(listed.error());
    assets = std::move(*listed);
  }
  // The builder ignores all four values it is offered. They describe the state after the send,
  // while a close records only what is sent: the full balance, the tokens and the objects.
  return createAccountSignTxWithToken(
      account, types::TX_CLOSE_ACCOUNT, round, balance, *tokens, signature, signedHeight,
      [&](const Currency&, const types::TokenValueABs&, const std::optional<Digest>&,
          const std::shared_ptr<types::MerkleProofMulti>&) -> Result<TxPtr> {
        auto tx = std::make_shared<types::TxCloseAccount>();
        tx->Type = types::TX_CLOSE_ACCOUNT;
        tx->Target = receiver;
        tx->Amount = balance;
        tx->TokenAmounts = *tokens;
        tx->AssetProofObjects = assets;
        return TxPtr(tx);
      });
}

// Receives the coins, tokens and asset objects of a closed account in a single transaction. The
// three parts are prepared before the builder runs, so a failure in one of them means that nothing
// is created.
TxCreator::CreatedTx TxCreator::CreateTxActivateAllAssets(RoundNum round, const Address& addr, const Address& sender,
                                                    const TxPtr& refTx, const Address& nodeRepr) {
  if (!refTx) return txtokenFail(txtoken_cerrors::New(txtoken_cerrors::E_NoTxToReceive));
  // Only a close sends everything an account owns.
  const auto* close = dynamic_cast<const types::TxCloseAccount*>(refTx.get());
  // Both the type tag and the actual class are checked, because the object list is read through
  // close further down.
  if (refTx->Type != types::TX_CLOSE_ACCOUNT || !close)
    return txtokenFail(txtoken_cerrors::New(txtoken_cerrors::E_WrongRefTxType));
  // The first round allowed is the round of the close plus the delay. If the delay were 10, a
  // close in round 1000 could be received from round 1010 on, and round 1009 would fail.
  if (round < refTx->Round + types::DELAY_ROUND_TX_CLOSE_ACCOUNT)
    return txtokenFail(Error::Text("cannot receive from closed account within time delay"));
  auto [account, alive] = getAccount(addr);
  if (!alive || !account) return txtokenFail(txtokenInvalidAccount(addr));
  const Currency sent = types::GetSentAmountFromLeadTx(refTx.get());
  auto received = txReceivedTokens(getAccountsStorage(), holdTxChain, account, refTx);
  if (!received.ok()) return txtokenFail(received.error());
  // Starts as the current hash of the receiver. When the close carries no objects it stays as it
  // is, and the transaction then states an unchanged asset hash.
  Digest assetHash = account->getLatestAssetHash(getAccountsStorage()).second;
  types::AssetProofObjects assets;
  if (!close->AssetProofObjects.Objects.empty()) {
    if (!heldAssets) return txtokenFail(Error::Text("asset objects of the account are not available"));
    auto processed = heldAssets->ProcessActivateAssetObjects(addr, close->AssetProofObjects);
    if (!processed.ok()) return txtokenFail(processed.error());
    // The pair holds the asset hash after the objects are added and the objects with their proof.
    // Both have to come from the same call to fit together.
    assetHash = processed->first;
    assets = std::move(processed->second);
  }
  auto ref = types::MakeRefTxInfo(sender, *refTx);
  if (!ref.ok()) return txtokenFail(ref.error());
  return createAccountVSignTx(account, types::TX_ACTIVATE_ALL_ASSETS, round, nodeRepr,
                              [&](const Currency& balance) -> Result<TxPtr> {
                                auto tx = std::make_shared<types::TxActivateAllAssets>();
                                tx->Type = types::TX_ACTIVATE_ALL_ASSETS;
                                tx->RefLink = *ref;
                                tx->Amount = sent;
                                tx->Balance = balance.Add(sent);
                                txSetTokenGroup(*tx, &decltype(tx)::element_type::Tokens, *received);
                                tx->AssetHash = std::make_shared<Digest>(assetHash);
                                tx->AssetProofObjects = assets;
                                return TxPtr(tx);
                              });
}

// Returns to the sender what one of its own transactions sent, once that transaction has become
// revocable. Coins, fuel, tokens and any engine stake still locked are collected first and then
// credited together.
TxCreator::CreatedTx TxCreator::CreateTxRevoke(RoundNum round, const Address& addr, const TxPtr& refTx,
                                         const Address& nodeRepr) {
  if (!refTx) return txtokenFail(txtoken_cerrors::New(txtoken_cerrors::E_NoTxToReceive));
  auto [account, alive] = getAccount(addr);
  if (!alive || !account) return txtokenFail(txtokenInvalidAccount(addr));
  AccountsStorage& st = getAccountsStorage();
  const TxHeight chainHeight = account->getTxChainHeight();
  // Only a transaction already within the account's own chain can be revoked. A refTx at height 12
  // with the chain at 11 fails, and the message ends in 12/11.
  if (chainHeight < refTx->Height)
    return txtokenFail(Error::Text("cannot revoke unconfirmed tx " +
                                   util::strfmt::Sprintf("%d/%d", refTx->Height, chainHeight)));
  const types::RevocableInfo info = types::GetRevocableInfoFromTx(refTx.get());
  // A start round of 0 marks a transaction that cannot be revoked. It needs its own test, since
  // every round would pass the comparison that follows. With a start of 500, round 499 is refused
  // and round 500 is accepted.
  if (info.from == 0) return txtokenFail(Error::Text("invalid tx to revoke"));
  if (round < info.from) return txtokenFail(Error::Text("refTx is not expired yet"));
  // Either pointer may be null, which counts as zero.
  const Currency back = txtokenOr0(info.amount).Add(txtokenOr0(info.fuel));
  auto received = txReceivedTokens(getAccountsStorage(), holdTxChain, account, refTx);
  if (!received.ok()) return txtokenFail(received.error());
  // A VM-engine creation gives back the stake still locked for the engine,
  // never more.
  Currency unlock;
  std::shared_ptr<types::VmeLockBalance> lockAfter;
  if (const auto* vme = dynamic_cast<const types::TxCreateVmEngine*>(refTx.get());
      vme && refTx->Type == types::TX_CREATE_VME && vme->LockAmount.Sign() > 0) {
    const Currency locked = account->getLatestLockBalance(&vme->SysId, st);
    // Takes the smaller of the two amounts. With 100 staked and 80 still locked, 80 is returned
    // and 0 stays locked; with 150 locked, 100 is returned and 50 stays.
    unlock = vme->LockAmount.Cmp(locked) > 0 ? locked : vme->LockAmount;
    if (unlock.Sign() > 0) {
      lockAfter = std::make_shared<types::VmeLockBalance>();
      lockAfter->SysId = vme->SysId;
      lockAfter->LockBalance = locked.Sub(unlock);
    } else {
      // Nothing is left to release, so unlock is set to plain zero and lockAfter stays null. A
      // value below zero therefore cannot reduce the sums in the builder.
      unlock = Currency();
    }
  }
  // The account is named as the sender of refTx because it revokes its own transaction; the
  // activations name another account here.
  auto ref = types::MakeRefTxInfo(addr, *refTx);
  if (!ref.ok()) return txtokenFail(ref.error());
  return createAccountVSignTx(account, types::TX_REVOKE, round, nodeRepr,
                              [&](const Currency& balance) -> Result<TxPtr> {
                                auto tx = std::make_shared<types::TxRevoke>();
                                tx->Type = types::TX_REVOKE;
                                tx->RefLink = *ref;
                                tx->Amount = back.Add(unlock);
                                // Adds the same sum that Amount records, and the two must stay in
                                // step. With a balance of 200, 50 coming back and 80 unlocked,
                                // Amount is 130 and Balance is 330.
                                tx->Balance = balance.Add(back).Add(unlock);
                                txSetTokenGroup(*tx, &types::TxRevoke::TokenBalances, *received);
                                // Null unless stake was released; otherwise it states the lock
                                // balance that remains for that engine.
                                tx->Optional = lockAfter;
                                return TxPtr(tx);
                              });
}

}  // namespace qc::ledger::txcreate
