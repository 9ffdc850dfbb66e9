// Key binds, open-account key binds and token balances of held accounts.
#include <algorithm>

#include "ledger/holdchain/holdtxchain.h"
#include "ledger/store/failedwrites.h"
#include "ledger/token/token.h"
#include "types/tx/txfields.h"
#include "util/assert/assert.h"
#include "util/cerrors/cerrors.h"

namespace qc::ledger::holdchain {

using store::TokenBalances;
using types::Address;
using types::Currency;
using types::Digest;
using types::RoundNum;
using types::TxHeight;
using types::TxPtr;

namespace {

namespace htkCerrors = util::cerrors;

// Two binds count as the same here when algorithm and signature bytes agree; their other fields
// are not compared. RegisterOpenAccountKeyBind relies on this to turn duplicates away.
bool htkSameSignature(const types::KeyBindInfo& a, const types::KeyBindInfo& b) {
  return a.Sign.alg == b.Sign.alg && a.Sign.v == b.Sign.v;
}

// Open-account key binds an address may keep (the stored count is one byte).
constexpr size_t htkMaxOpenKeyBinds = 255;

}  // namespace

// ---- key binds ----

Result<std::shared_ptr<types::KeyBindInfo>> HoldTxChain::GetAccountKeyBindInfo(const Address& addr) {
  HoldAccountPtr a = getHoldAccount(addr);
  if (!a) return htkCerrors::New(htkCerrors::E_NoAccount);
  // Success with a null pointer means the account is held but has no key bind, so callers must
  // test the pointer as well as the result.
  if (!a->hasKeyBind) return std::shared_ptr<types::KeyBindInfo>{};
  if (!a->keyBind) {
    // The bind is read from storage on first use and then cached in the account. Later calls
    // return the same shared object, so a change made through one pointer shows through all of
    // them.
    Result<types::KeyBindInfo> r = storage.holdAccountStorage.ReadKeyBindInfo(addr);
    if (!r.ok()) return r.error();
    a->keyBind = std::make_shared<types::KeyBindInfo>(std::move(*r));
    a->emptyKBRound = 0;
  }
  return a->keyBind;
}

// A null keyBind clears the bind. Memory is changed first and the disk second, and a refused write
// is not returned: the only error a caller can get is the one for an account that is not held.
Error HoldTxChain::SetAccountKeyBindInfo(const Address& addr, const std::shared_ptr<types::KeyBindInfo>& keyBind,
                                         RoundNum round) {
  HoldAccountPtr a = getHoldAccount(addr);
  if (!a) return htkCerrors::New(htkCerrors::E_NoAccount);
  a->keyBind = keyBind;
  a->hasKeyBind = keyBind != nullptr;
  if (keyBind) a->emptyKBRound = 0;
  else a->emptyKBRound = round;  // without a key bind since this round
  (void)StoreUnstoredRecords();
  // The bind itself is written only after the account record went through. An error from either
  // write leaves the address noted in unstoredAccounts, so the new state is kept in memory and
  // stored later.
  Error err = a->writeRecord(storage);
  if (!err && keyBind) err = storage.holdAccountStorage.WriteKeyBindInfo(addr, *keyBind);
  store::KeepWhileUnstored(storage.holdAccountStorage, "holdacc", unstoredAccounts, addr, err);
  // The host's bind is also held in hostKeyBind, which must follow each change, including a change
  // to null.
  if (host && *host == addr) hostKeyBind = keyBind;
  return {};
}

// Copies the bind into an object of its own, so the caller's reference need not outlive the call.
Error HoldTxChain::SetAccountKeyBindInfo(const Address& addr, const types::KeyBindInfo& keyBind, RoundNum round) {
  return SetAccountKeyBindInfo(addr, std::make_shared<types::KeyBindInfo>(keyBind), round);
}

// An error means the account is not held or the bind does not match the hash found for the round.
// False with an empty error means the hash matched but VerifyKeyBindInfo turned the bind down.
std::pair<bool, Error> HoldTxChain::VerifyAccountKeyBindInfo(const Address& addr, RoundNum round,
                                                             const types::KeyBindInfo* keyBind) {
  HoldAccountPtr a = getHoldAccount(addr);
  if (!a) return {false, htkCerrors::New(htkCerrors::E_InvalidAccount)};
  const Error mismatch = Error::Text("key bind info does not match to KeyBindHash");
  if (!keyBind) return {false, mismatch};
  auto [key, shortHash, tx] = searchPublicKeyInfo(addr, round);
  (void)tx;
  const Digest h = keyBind->CalculateHash();
  // Only as many leading bytes of the full hash are compared as shortHash has. The key is tested
  // first because the next line dereferences it.
  if (!key || !std::equal(shortHash.begin(), shortHash.end(), h.begin())) return {false, mismatch};
  return {types::VerifyKeyBindInfo(addr, &*key, *keyBind), Error()};
}

// False means a duplicate signature or a full list, with nothing changed. True means the bind is
// in memory, even if the disk refused it.
bool HoldTxChain::RegisterOpenAccountKeyBind(const Address& addr, const types::KeyBindInfo& info) {
  std::vector<types::KeyBindInfo>& list = openAccountKeyBind[addr];
  for (const types::KeyBindInfo& k : list)
    if (htkSameSignature(k, info)) return false;
  // The stored list counts its entries in one byte: a full list takes no more.
  if (list.size() >= htkMaxOpenKeyBinds) return false;
  list.push_back(info);
  (void)StoreUnstoredRecords();
  // The whole list of the address is written each time, not just the new entry, so one pending
  // address covers all its binds.
  store::KeepWhileUnstored(storage.keyBindInfoStorage, "keybind", unstoredOpenKeyBinds, addr,
                           storage.keyBindInfoStorage.Write(addr, list));
  return true;
}

// Drops every open bind of the address at once. False means there was none; a delete the disk
// refuses still returns true.
bool HoldTxChain::RemoveOpenAccountKeyBind(const Address& addr) {
  auto it = openAccountKeyBind.find(addr);
  if (it == openAccountKeyBind.end()) return false;
  openAccountKeyBind.erase(it);
  (void)StoreUnstoredRecords();
  store::KeepWhileUnstored(storage.keyBindInfoStorage, "keybind", unstoredOpenKeyBinds, addr,
                           storage.keyBindInfoStorage.Del(addr));
  return true;
}

// Returns a copy, so a later register or remove does not touch what the caller holds.
std::shared_ptr<types::KeyBindInfo> HoldTxChain::GetOpenAccountKeyBind(const Address& addr,
                                                                       const Digest& keyBindHash) {
  auto it = openAccountKeyBind.find(addr);
  if (it == openAccountKeyBind.end()) return nullptr;
  for (const types::KeyBindInfo& k : it->second)
    if (k.CalculateHash() == keyBindHash) return std::make_shared<types::KeyBindInfo>(k);
  return nullptr;
}

// ---- token balances ----

Result<std::map<types::TokenID, Currency>> HoldTxChain::getTokenList(HoldAccount& a, RoundNum round) {
  // The walk goes from newer to older transactions and emplace never overwrites, so the newest
  // statement of a token wins. If round 12 states A=5, round 9 states A=8 and B=2, and a base of
  // round 7 holds B=1 and C=4, the result is A=5, B=2, C=4.
  std::map<types::TokenID, Currency> out;
  Result<TokenBalances> base = storage.holdAccountStorage.ReadTokenBalances(a.addr);
  TokenBalances b;
  // A missing base is normal and leaves b empty; other read errors are passed on.
  if (base.ok()) b = std::move(*base);
  else if (htkCerrors::ErrCode(base.error()) != htkCerrors::E_DB_NotFound) return base.error();
  for (TxPtr tx = a.findTxAtRound(round, storage, false); tx && tx->Round >= b.Round;) {
    types::EnumTokenBalancesFromTx(tx.get(), [&](const types::TokenID& id, const Currency& v) {
      out.emplace(id, v);
      return false;  // every token it states
    });
    const TxHeight below = a.heightToRead(a.heldBelow(tx->Height), account::txcarries::TokenBalance, b.Round);
    if (below < 0) break;
    Result<TxPtr> r = a.getTx(below, storage, false);
    tx = r.ok() ? *r : nullptr;
  }
  // The base must come last, so that it fills in only the tokens no walked transaction stated.
  for (const auto& p : b.Tokens) out.emplace(p.TokenID, p.TokenValue);
  return out;
}

// Keeps positive balances only. getTokenList has to retain a stated zero until here, or an older
// nonzero balance of that token would show again. The order matters because the list is hashed for
// comparison.
Result<types::TokenValues> HoldTxChain::getOrderedTokenList(HoldAccount& a, RoundNum round) {
  Result<std::map<types::TokenID, Currency>> m = getTokenList(a, round);
  if (!m.ok()) return m.error();
  types::TokenValues out;
  for (const auto& [id, v] : *m)  // the map is ordered by the token id bytes
    if (v.Sign() > 0) out.push_back(types::TokenValuePair{id, v});
  return out;
}

Result<std::map<types::TokenID, Currency>> HoldTxChain::GetTokenList(const Address& addr) {
  HoldAccountPtr a = getHoldAccount(addr);
  if (!a) return htkCerrors::New(htkCerrors::E_NoAccount);
  // The cast -1 asks for the newest state. Unlike the ordered list, this map may hold zero
  // balances.
  return getTokenList(*a, static_cast<RoundNum>(-1));
}

Result<types::TokenValues> HoldTxChain::GetOrderedTokenList(const Address& addr, RoundNum round) {
  HoldAccountPtr a = getHoldAccount(addr);
  if (!a) return htkCerrors::New(htkCerrors::E_NoAccount);
  return getOrderedTokenList(*a, round);
}

// Hands out the list only if it hashes to the tokenHash the caller expects.
Result<types::TokenValues> HoldTxChain::GetLatestOrderedTokenList(const Address& addr, const Digest& tokenHash) {
  Result<types::TokenValues> list = GetOrderedTokenList(addr, static_cast<RoundNum>(-1));
  if (!list.ok()) {
    util::assert::Should(false, "GetLatestOrderedTokenList : %v", list.error().text());
    return list.error();
  }
  if (token::CalculateTokenHash(*list) != tokenHash) return Error::Text("old token hash does not match");
  return list;
}

// Gives the newest balance of one token without building the full map: the walk down from the top
// ends at the first transaction that states it, and the base is consulted after that.
Result<Currency> HoldTxChain::GetLatestTokenBalance(const Address& addr, const types::TokenID& tokenId) {
  HoldAccountPtr a = getHoldAccount(addr);
  if (!a) return htkCerrors::New(htkCerrors::E_NoAccount);
  Result<TokenBalances> base = storage.holdAccountStorage.ReadTokenBalances(addr);
  TokenBalances b;
  if (base.ok()) b = std::move(*base);
  else if (htkCerrors::ErrCode(base.error()) != htkCerrors::E_DB_NotFound) return base.error();
  constexpr uint16_t balances = account::txcarries::TokenBalance;
  for (TxHeight h = a->heightToRead(a->heightChunks.GetTopPos(), balances, b.Round); h >= 0;
       h = a->heightToRead(a->heldBelow(h), balances, b.Round)) {
    Result<TxPtr> r = a->getTx(h, storage, false);
    if (!r.ok() || (*r)->Round < b.Round) break;
    // The optional tells a stated zero from no statement: a zero ends the search, while an empty
    // value lets it go on to older transactions.
    std::optional<Currency> found;
    types::EnumTokenBalancesFromTx(r->get(), [&](const types::TokenID& id, const Currency& v) {
      if (id != tokenId) return false;
      found = v;
      return true;  // found: stop
    });
    if (found) return *found;
  }
  for (const auto& p : b.Tokens)
    if (p.TokenID == tokenId) return p.TokenValue;
  return Currency();
}

// The balances are checked against the newest token hash the chain states
// before `round`. The walk for it ends at the stored base: a base was
// written only once it matched the newest hash before its own round, so
// where no transaction since states one, the balances must match the base.
Error HoldTxChain::updateTokenBase(HoldAccount& a, RoundNum round, const types::TokenValues& tokens) {
  Result<TokenBalances> base = storage.holdAccountStorage.ReadTokenBalances(a.addr);
  const RoundNum baseRound = base.ok() ? base->Round : 0;
  // A base never moves back: with one at round 10, a call for round 10 or 8 succeeds without
  // checking or writing the tokens.
  if (baseRound >= round) return {};
  const Digest hash = token::CalculateTokenHash(tokens);
  std::optional<Digest> stated;
  // Kept apart from tx, which moves down in the walk, because the cut at the end needs the
  // starting height.
  TxPtr at = a.findTxAtRound(round, storage, false);
  for (TxPtr tx = at; tx && tx->Round >= baseRound;) {
    if (const Digest* th = types::GetTokenHashFromTx(tx.get())) {
      stated = *th;
      break;
    }
    const TxHeight below = a.heightToRead(a.heldBelow(tx->Height), account::txcarries::TokenHash, baseRound);
    if (below < 0) break;
    Result<TxPtr> r = a.getTx(below, storage, false);
    tx = r.ok() ? *r : nullptr;
  }
  // With neither a stated hash nor a base, the tokens must hash to BlankDigest.
  if (!stated) stated = base.ok() ? token::CalculateTokenHash(base->Tokens) : types::BlankDigest;
  if (*stated != hash) {
    util::assert::Should(false, "token hash mismatch");
    return Error::Text("token hash mismatch");
  }
  // The write comes before the cut: if it fails, the old base stays in force and the index still
  // has the heights its walks need.
  if (Error e = storage.holdAccountStorage.WriteTokenBalances(a.addr, round, tokens)) return e;
  // The walks of later bases end at this one: the kind index keeps only
  // the heights above the transaction they end at.
  if (at) a.kinds.CutBelow(at->Height + 1);
  return {};
}

Error HoldTxChain::UpdateTokenBalances(const Address& addr, RoundNum round, const types::TokenValues& tokens) {
  HoldAccountPtr a = getHoldAccount(addr);
  if (!a) return htkCerrors::New(htkCerrors::E_NoAccount);
  return updateTokenBase(*a, round, tokens);
}

// Works out the balances at the round itself, where UpdateTokenBalances takes them from the
// caller; both pass the same hash check before a base is replaced.
Error HoldTxChain::PruneTokenBalances(const Address& addr, RoundNum round) {
  HoldAccountPtr a = getHoldAccount(addr);
  if (!a) return htkCerrors::New(htkCerrors::E_NoAccount);
  Result<types::TokenValues> tokens = getOrderedTokenList(*a, round);
  if (!tokens.ok()) return tokens.error();
  return updateTokenBase(*a, round, *tokens);
}

}  // namespace qc::ledger::holdchain
