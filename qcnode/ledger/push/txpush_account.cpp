// Account, host and key kinds: genesis (0), opening (1), becoming a host (2)
// or a guest (3), key change (9), closing (25) and collecting what a closed
// account sent (26).
//
// Authority rules beyond the signature check:
//   genesis      only in the genesis round (0) and only for an account the
//                network was configured with (the world's genesis address or
//                one set with SetGenesisAccounts)
//   opening      the key bind must be carried and must bind the address's
//                master key to the opening key
//   key change   the key bind must be carried and must bind the address's
//                master key to the new key
#include <algorithm>

#include "ledger/corescript/corescript.h"
#include "ledger/token/token.h"
#include "ledger/push/txpush.h"
#include "types/core/constants.h"
#include "types/core/switches.h"
#include "types/tx/txbody.h"
#include "types/tx/txfields.h"
#include "types/tx/txkinds.h"
#include "util/cerrors/cerrors.h"

namespace qc::ledger::push {

using account::AccountPtr;
using account::AF_on;
using account::Guest;
using recvinfo::RI_RECEIVE;
using store::AccountsStorage;

namespace cerrors = qc::util::cerrors;

namespace {

// Keeps the leading bytes of the digest. Key bind hashes are cached in this form, and an opening's
// RefLink is compared in it.
ShortDigest txaccShortOf(const Digest& d) {
  ShortDigest s{};
  std::copy(d.begin(), d.begin() + static_cast<long>(s.size()), s.begin());
  return s;
}

}  // namespace

// Both the world record and its genesis address can be absent, so each is tested before use. The
// configured list is searched in either case.
bool TxPush::isGenesisAccount(const Address& addr) const {
  if (worldInfo && worldInfo->GetGenesisAddr() && *worldInfo->GetGenesisAddr() == addr) return true;
  return std::find(genesisAccounts.begin(), genesisAccounts.end(), addr) != genesisAccounts.end();
}

// The account must represent itself in the given round and have at least one guest whose history
// is on in that same round. A guest that has left by then does not count.
bool TxPush::isAccountHostWithGuests(const AccountPtr& account, RoundNum round) {
  AccountsStorage& st = getAccountsStorage();
  if (account->getTargetRepresentativeWithTx(round, st).first != account->Addr()) return false;
  auto [guests, ok] = accounts.GetGuestsOf(account->Addr());
  if (!ok) return false;
  for (const Guest& g : guests)
    if (g.history.GetAtPos(round) == AF_on) return true;
  return false;
}

Error TxPush::pushTxGenesisAccount(const Address& addr, const TxPtr& tx) {
  const auto* t = txpushBody<types::TxGenesisAccount>(tx);
  if (!t) return cerrors::New(cerrors::E_InvalidTx);
  // No account is passed because none holds a key for this address yet.
  if (Error e = ledger.verifyTxSign(nullptr, *tx, tx->Round, false)) return e;
  if (tx->Round != 0) return Error::Text("genesis tx outside the genesis round");
  // The address in the record must equal the one whose chain is being written, and that address
  // must be permitted as well.
  if (t->Addr != addr || !isGenesisAccount(addr)) return Error::Text("not a genesis account");
  AccountPtr account = ledger.getAccount(addr).first;
  if (!account) account = accounts.createAccount(addr).first;
  if (!account) return cerrors::New(cerrors::E_InvalidAccount);
  // Both the height and the stored chunks must be empty. A genesis transaction sent twice is thus
  // an error, unlike an opening, which accepts its own repeat.
  if (account->getTxChainHeight() > 0 || account->heightChunks.GetChunkCount() > 0) {
    return Error::Text("not blank account");
  }
  AccountsStorage& st = getAccountsStorage();
  // The append comes first, so a refusal leaves the alive flag and the cached keys unset.
  if (Error e = account->pushTx(tx, st)) return e;
  accounts.setAccountAliveFlagAtRound(account, AF_on, tx->Round);
  account->setGenesisAccount(addr, *t);
  // Keys and representative are recorded under the round after the transaction's: genesis in round
  // 0 makes entries for round 1. The account starts as its own representative.
  account->updateCachedKey(t->Key, txaccShortOf(t->KeyBindHash), tx->Round + 1, tx->Height);
  account->updateCachedVKey(t->ValidateKey, tx->Round + 1, tx->Height);
  account->updateCachedRepr(t->Addr, tx->Round + 1, tx->Height);
  account->updateRoundTxHeight(tx->Round, 0);
  return accounts.writeAccount(account);
}

Error TxPush::pushTxOpenAccount(const Address& addr, const TxPtr& tx) {
  const auto* t = txpushBody<types::TxOpenAccount>(tx);
  if (!t) return cerrors::New(cerrors::E_InvalidTx);
  if (Error e = ledger.verifyTxSign(nullptr, *tx, tx->Round, false)) return e;
  // The opening key must be bound to the address by the address's master
  // key: a key of anyone's choosing does not take over an address.
  if (!t->KeyBind) return Error::Text("key bind required");
  if (!types::verifyKeyBindHash(addr, t->KeyBindHash, t->KeyBind.get(), &t->Key)) {
    return Error::Text("invalid key bind");
  }
  // The home shard follows from the address and the current shard count, so an opening is accepted
  // on that one shard only.
  if (ledger::world::CalculateHomeShard(addr, ledger.GetTotalShardCount()) != shard) {
    return cerrors::New(cerrors::E_HomeShardMismatch);
  }
  AccountPtr account = ledger.getAccount(addr).first;
  // Remembered because a record that was already there is fetched again before the append.
  const bool existed = account != nullptr;
  if (!account) account = accounts.createAccount(addr).first;
  if (!account) return cerrors::New(cerrors::E_InvalidAccount);
  AccountsStorage& st = getAccountsStorage();
  // An opening that is already stored succeeds without a second write if it is the same
  // transaction; any other transaction is refused once the chain has begun.
  if (account->getTxChainHeight() > 0) {
    TxPtr first = account->txAtHeight(0, st);
    if (tx->Height == 0 && first && txpushSameTx(*first, *tx)) return {};
    return Error::Text("height is not 0");
  }
  if (tx->Height != 0) return Error::Text("height is not 0");
  // An opening takes a lead sent to this address, and that lead funds the new account. RefAddr and
  // RefIndex name its sender and height.
  auto [lead, confirmed, lerr] = ledger.GetRefTx(t->RefLink.RefAddr, t->RefLink.RefIndex, addr, tx->Round);
  (void)confirmed;
  if (lerr) return lerr;
  if (!lead) return Error::Text("not found recv info");
  Result<Digest> leadLink = types::CalculateLinkHash(lead.get());
  if (!leadLink.ok()) return leadLink.error();
  // The position alone does not fix the content. The link ties the opening to the exact lead the
  // signer saw.
  if (txaccShortOf(*leadLink) != t->RefLink.RefLink) return Error::Text("RefLink does not match");
  const types::Currency sent = types::GetSentAmountFromLeadTx(lead.get());
  if (sent.Sign() == 0) return Error::Text("init amount must not be zero");
  // No fee is taken from an opening: starting from nothing, a lead of 500 must be stated as a
  // balance of 500.
  if (account->getLatestBalance(st).Add(sent).Cmp(t->Balance) != 0) return Error::Text("balance mismatch");
  // The new account has no earlier tokens, so the stated tokens and their hash are checked against
  // the lead and an empty list.
  if (Error e = token::VerifyTokensForOpenAccountTxBlock(lead.get(), types::TokenValues{}, t->TokenBalances,
                                                         &t->TokenHash)) {
    return e;
  }
  const types::CoreScriptView script = types::GetCoreScriptFromTx(lead.get());
  // A script on either side is enough to require a run. It gets the rounds and heights of both
  // transactions, with the lead's arguments kept apart from the opening's own. A run that fails
  // and a run that answers false both refuse the opening.
  if (!script.scriptProvide.empty() || !script.scriptAccept.empty()) {
    static const std::vector<types::BinData> noArgs;
    Result<bool> ok = corescript::Run(script.scriptProvide, script.scriptAccept, lead->Round, tx->Round, lead->Height,
                                      tx->Height, script.args ? *script.args : noArgs, t->Args);
    if (!ok.ok()) return ok.error();
    if (!*ok) return Error::Text("fail to run core script");
  }
  // The append should go to the record the account set holds now; if none is found, the earlier
  // pointer is kept.
  if (existed) {
    if (AccountPtr again = rawAccount(addr)) account = again;
  }
  if (Error e = account->pushTx(tx, st)) return e;
  accounts.setAccountAliveFlagAtRound(account, AF_on, tx->Round);
  account->updateCachedKey(t->Key, txaccShortOf(t->KeyBindHash), tx->Round + 1, tx->Height);
  // The host may be another address, in which case the account starts as a guest and gets no
  // validation key.
  account->updateCachedRepr(t->Host, tx->Round + 1, tx->Height);
  if (t->Host == addr) account->updateCachedVKey(t->ValidateKey, tx->Round + 1, tx->Height);
  account->updateRoundTxHeight(tx->Round, 0);
  return accounts.writeAccount(account);
}

Error TxPush::pushTxBecomeHost(const AccountPtr& account, const TxPtr& tx) {
  const auto* t = txpushBody<types::TxBecomeHost>(tx);
  if (!t) return cerrors::New(cerrors::E_InvalidTx);
  AccountsStorage& st = getAccountsStorage();
  // The signer must state the representative that is valid in this round, so a transaction made
  // under an outdated host is refused.
  if (account->getTargetRepresentativeWithTx(tx->Round, st).first != t->PrevHost) {
    return Error::Text("wrong PrevHost");
  }
  // Only the fee leaves the account: with a balance of 100 and a fee of 2, the stated balance must
  // be 98.
  auto [added, err] = pushCommonTxBlock(*this, account, tx, nullptr, nullptr, &t->Balance, nullptr, nullptr);
  // A repeat ends here without an error, so the updates below run only for a newly appended
  // transaction.
  if (err || !added) return err;
  account->updateCachedVKey(t->ValidateKey, tx->Round + 1, tx->Height);
  account->updateCachedRepr(account->Addr(), tx->Round + 1, tx->Height);
  evicted.AddBecomeHost(account->Addr(), tx->Round);
  (void)evicted.storeBecomeHostRecord();
  return {};
}

Error TxPush::pushTxBecomeGuest(const AccountPtr& account, const TxPtr& tx) {
  const auto* t = txpushBody<types::TxBecomeGuest>(tx);
  if (!t) return cerrors::New(cerrors::E_InvalidTx);
  // Otherwise its guests would be represented by an account that is itself a guest.
  if (isAccountHostWithGuests(account, tx->Round)) {
    return Error::Text("addr who still has guests cannot become a guest.");
  }
  AccountsStorage& st = getAccountsStorage();
  if (account->getTargetRepresentativeWithTx(tx->Round, st).first != t->PrevHost) {
    return Error::Text("wrong PrevHost");
  }
  auto [added, err] = pushCommonTxBlock(*this, account, tx, nullptr, nullptr, &t->Balance, nullptr, nullptr);
  if (err || !added) return err;
  // A guest does not validate for itself, so the empty key replaces the one it may have had as
  // host. The new host's address class was already checked in pushTxBlock.
  account->updateCachedVKey(types::VPublicKey{}, tx->Round + 1, tx->Height);
  account->updateCachedRepr(t->TargetHost, tx->Round + 1, tx->Height);
  return {};
}

Error TxPush::pushTxChangeKeypair(const AccountPtr& account, const TxPtr& tx) {
  const auto* t = txpushBody<types::TxChangeKeypair>(tx);
  if (!t) return cerrors::New(cerrors::E_InvalidTx);
  // The new key must come with the bind of the address's master key; the
  // signature of the replaced key alone does not hand the account over.
  if (!t->KeyBind) return Error::Text("key bind required");
  // The bind is checked against the account's own address and before the common path, because that
  // path appends the transaction.
  if (!types::verifyKeyBindHash(account->Addr(), t->KeyBindHash, t->KeyBind.get(), &t->NewKey)) {
    return Error::Text("invalid key bind");
  }
  auto [added, err] = pushCommonTxBlock(*this, account, tx, nullptr, nullptr, &t->Balance, nullptr, nullptr);
  if (err || !added) return err;
  // The new key is recorded from the following round: a change in round 50 makes an entry for
  // round 51.
  account->updateCachedKey(t->NewKey, txaccShortOf(t->KeyBindHash), tx->Round + 1, tx->Height);
  return {};
}

Error TxPush::pushTxCloseAccount(const AccountPtr& account, const TxPtr& tx) {
  const auto* t = txpushBody<types::TxCloseAccount>(tx);
  if (!t) return cerrors::New(cerrors::E_InvalidTx);
  AccountsStorage& st = getAccountsStorage();
  // The hash covers the whole list, so leaving out a token or misstating an amount is refused.
  // This takes the place of the token claim, which is passed as null below.
  if (account->getLatestTokenHash(st) != token::CalculateTokenHash(t->TokenAmounts)) {
    return Error::Text("token hash mismatch");
  }
  if (t->AssetProofObjects.Objects.empty()) {
    // Closing leaves nothing behind: an account that still holds asset
    // objects must list them all.
    if (account->getLatestAssetHash(st).second != Digest{}) return Error::Text("asset objects are missing");
  } else if (Error e = assetProcessor.verifyCloseAccountAssetObjects(account, t->AssetProofObjects)) {
    return e;
  }
  // A stated balance of zero forces everything out: with a balance of 100 and a fee of 2, the
  // amount must be 98. The common path exempts this kind from the rule against emptying a user
  // account.
  const types::Currency zero;
  return pushCommonTxBlock(*this, account, tx, &t->Target, &t->Amount, &zero, nullptr, nullptr).second;
}

Error TxPush::pushTxActivateAllAssets(const AccountPtr& account, const TxPtr& tx) {
  const auto* t = txpushBody<types::TxActivateAllAssets>(tx);
  if (!t) return cerrors::New(cerrors::E_InvalidTx);
  // An empty list skips this proof but cannot hide objects, since the checker below compares the
  // list with the lead's.
  if (!t->AssetProofObjects.Objects.empty()) {
    if (!t->AssetHash) return cerrors::New(cerrors::E_InvalidAssetHash);
    if (Error e = assetProcessor.verifyActivateAllAssetObjects(account, *t->AssetHash, t->AssetProofObjects)) return e;
  }
  auto checker = [&](const TxPtr& lead, types::Currency&, types::TokenValues&) -> Error {
    // Only what a closed account sent is collected with this kind.
    if (!lead || lead->Type != types::TX_CLOSE_ACCOUNT) return Error::Text("invalid refTX type");
    // With a lead in round 100 and a delay of D rounds, round 100 + D is the first that is
    // accepted.
    if (tx->Round < lead->Round + types::DELAY_ROUND_TX_CLOSE_ACCOUNT) {
      return Error::Text("cannot receive from closed account within time delay");
    }
    const auto* close = dynamic_cast<const types::TxCloseAccount*>(lead.get());
    if (!close) return Error::Text("invalid refTX type");
    const auto& a = close->AssetProofObjects.Objects;
    const auto& b = t->AssetProofObjects.Objects;
    if (a.size() != b.size()) return Error::Text("invalid refTX asset objects");
    // Objects are compared pairwise by hash, so they must be listed in the same order as in the
    // closing transaction.
    for (size_t i = 0; i < a.size(); ++i)
      if (!a[i] || !b[i] || a[i]->Hash != b[i]->Hash) return Error::Text("invalid refTX asset objects");
    return {};
  };
  // This object owns the proof copy its argument points to, so it must outlive the call below.
  txpushTokenArg tokens(&t->Tokens, t->TokenHash ? &*t->TokenHash : nullptr, t->TokenProof.get());
  // The reference check has to stay on, because without it the checker gets no lead and refuses.
  return pushActivateTxBlock(*this, RI_RECEIVE, account, tx, &t->Balance, tokens.get(), true, true, checker).second;
}

}  // namespace qc::ledger::push
