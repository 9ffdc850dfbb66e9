// Token lists of an account and its stored-data hash, rebuilt by walking
// the chain backwards and falling back on the summary; the walks at a round
// for the token hash, the stored-data hash and the reliable-node token go
// through the account's chain-walk memos.
#include <algorithm>

#include "ledger/account/account.h"
#include "types/tx/txfields.h"
#include "util/assert/assert.h"

namespace qc::ledger::account {

using store::AccountsStorage;
using types::RoundNum;
using types::TxHeight;

namespace {
bool aboveZero(const Currency& c) { return c.Sign() > 0; }
using CarriedDigestFn = const Digest* (*)(const types::TxData*);
}  // namespace

// Returns the digest carried by the newest transaction at or below `from`: the walk goes from
// newer to older and stops at the first hit. A null `from` skips the walk and gives the summary's
// field, or a zero digest without a summary. No memo is used, so the walk is repeated on every
// call.
Digest Account::firstCarriedDigest(const TxPtr& from, CarriedDigestFn get, Digest SummaryInfo::*field,
                                   AccountsStorage& st) {
  for (TxPtr t = from; t; t = getPrevTx(t, st))
    if (const Digest* h = get(t.get())) return *h;
  return summary ? summary.get()->*field : Digest{};
}

// The same walk with a memo: for every height in lo..hi the answer is `bottom`, the carrier found
// at lo, or none. After a walk from 20 that hits at 12 the memo is 12..20. A call at 15 then
// returns at once, and a call at 25 that meets no newer carrier stops on reaching the memo and
// stretches hi to 25. `from` must not be null.
template <class V, class Probe>
std::optional<V> Account::firstCarrierFrom(const TxPtr& from, FirstCarrierMemo<V>& memo, uint16_t carries,
                                           const Probe& probe, AccountsStorage& st) {
  if (!memo.Empty() && !memo.Fits(heightChunks)) memo.Clear();
  const TxHeight x = from->Height;
  // A height the memo covers: the carrier at its bottom, or none.
  if (!memo.Empty() && memo.lo <= x && x <= memo.hi) return memo.bottom;
  // A walk from below the memo leaves it as it is; one from above joins it
  // at hi + 1, or (past a gap) replaces it.
  const bool keep = heightChunks.HasPos(x) && (memo.Empty() || x > memo.hi);
  const bool joins = keep && !memo.Empty();
  for (TxPtr t = from;;) {
    if (std::optional<V> v = probe(*t)) {
      // A hit above the memo replaces it even if the two touch: with 3..9 held, a walk from 14
      // that hits at 12 leaves 12..14.
      if (keep) memo = FirstCarrierMemo<V>{t->Height, x, v};
      return v;
    }
    // Past the heights the kind index knows carry none; a step that
    // reaches the memo joins it.
    const TxHeight below = heightToRead(t->Height - 1, carries);
    // Tested with <= because heightToRead may skip past hi, and before the bounds test so that a
    // step to a negative height can still join a memo reaching down to 0.
    if (joins && below <= memo.hi) {
      memo.hi = x;
      return memo.bottom;
    }
    if (below < 0 || !heightChunks.HasPos(below)) {
      if (keep) memo = FirstCarrierMemo<V>{below + 1, x, std::nullopt};
      return std::nullopt;
    }
    // An unreadable transaction ends the walk as getPrevTx ends it; the
    // memo learns nothing from it.
    Result<TxPtr> r = getTx(below, st);
    if (!r.ok() || !*r) return std::nullopt;
    t = *r;
  }
}

// The fallbacks differ. A round equal to the summary's reads no transaction, a walk without a
// carrier takes the summary's field without asking summaryApplies, and a round without a
// transaction takes it only if summaryApplies agrees. `get` and `carries` must name the same kind
// of field, or heightToRead could skip a real carrier.
Digest Account::carriedDigestAtRound(RoundNum round, CarriedDigestFn get, Digest SummaryInfo::*field,
                                     FirstCarrierMemo<Digest>& memo, uint16_t carries, AccountsStorage& st) {
  if (summary && round == summary->Round) return summary.get()->*field;
  if (TxPtr t = txAtRound(round, st)) {
    auto carried = [get](const types::TxData& tx) -> std::optional<Digest> {
      if (const Digest* h = get(&tx)) return *h;
      return std::nullopt;
    };
    if (std::optional<Digest> d = firstCarrierFrom(t, memo, carries, carried, st)) return *d;
    return summary ? summary.get()->*field : Digest{};
  }
  if (summaryApplies(round)) return summary.get()->*field;
  return Digest{};
}

std::map<TokenID, Currency> Account::getTokenList(RoundNum round, AccountsStorage& st) {
  util::assert::Should(Class() == 2, "getTokenList: not a contract account");
  std::map<TokenID, Currency> out;
  const bool counts = summaryApplies(round);
  const TxHeight bound = counts ? summary->Height : 0;
  for (TxPtr t = txAtRound(round, st); t && t->Height >= bound; t = getPrevTx(t, st))
    types::EnumTokenBalancesFromTx(t.get(), [&](const TokenID& id, const Currency& v) {
      // emplace leaves an id already present alone, so the newest balance wins: 5 at height 9
      // hides 8 at height 7. Zero balances stay in and hide older ones too.
      out.emplace(id, v);
      return false;
    });
  if (counts && summary->ContractInfo)
    for (const auto& p : summary->ContractInfo->TokenBalances) out.emplace(p.TokenID, p.TokenValue);
  return out;
}

std::map<TokenID, Currency> Account::getTokenListAtHeight(TxHeight height, AccountsStorage& st) {
  util::assert::Should(Class() == 2, "getTokenListAtHeight: not a contract account");
  std::map<TokenID, Currency> out;
  const TxHeight bound = summary ? summary->Height : 0;
  TxPtr t;
  if (auto [h, ok] = heightChunks.GetClosestPosE(height); ok)
    if (Result<TxPtr> r = getTx(h, st); r.ok()) t = *r;
  for (; t && t->Height >= bound; t = getPrevTx(t, st))
    types::EnumTokenBalancesFromTx(t.get(), [&](const TokenID& id, const Currency& v) {
      out.emplace(id, v);
      return false;
    });
  // With summary->Height 10, heights from 9 up take the summary's balances, as they stand for the
  // chain below 10; height 8 gets none of them.
  if (summary && height >= summary->Height - 1 && summary->ContractInfo)
    for (const auto& p : summary->ContractInfo->TokenBalances) out.emplace(p.TokenID, p.TokenValue);
  return out;
}

types::TokenValues Account::getOrderedTokenList(RoundNum round, AccountsStorage& st) {
  types::TokenValues out;
  for (const auto& [id, v] : getTokenList(round, st))  // a map: ascending by id
    if (aboveZero(v)) out.push_back(types::TokenValuePair{id, v});
  return out;
}

bool Account::isCreatedToken(const TokenID& id, AccountsStorage& st) {
  const TxHeight bound = summary ? summary->Height : 0;
  for (TxPtr t = getLatestTx(st); t && t->Height >= bound; t = getPrevTx(t, st)) {
    bool found = false;
    // The enumeration must stop on a match, as `found` is overwritten by the next entry. The
    // amount is not looked at.
    types::EnumTokenBalancesFromTx(t.get(), [&](const TokenID& tid, const Currency&) {
      found = tid == id;
      return found;
    });
    if (found) return true;
  }
  if (!summary) return false;
  // The search needs CreatedTokens in ascending order.
  return std::binary_search(summary->CreatedTokens.begin(), summary->CreatedTokens.end(), id);
}

Digest Account::getTokenHashFrom(const TxPtr& tx, AccountsStorage& st) {
  // Unlike in firstCarriedDigest, a null transaction gives the zero digest here, not the
  // summary's.
  if (!tx) return Digest{};
  return firstCarriedDigest(tx, &types::GetTokenHashFromTx, &SummaryInfo::TokenHash, st);
}

Digest Account::getTokenHash(RoundNum round, AccountsStorage& st) {
  return carriedDigestAtRound(round, &types::GetTokenHashFromTx, &SummaryInfo::TokenHash, chainWalks.tokenHash,
                              txcarries::TokenHash, st);
}

Digest Account::getLatestTokenHash(AccountsStorage& st) {
  return firstCarriedDigest(getLatestTx(st), &types::GetTokenHashFromTx, &SummaryInfo::TokenHash, st);
}

bool Account::isReliableNodeAtRound(const TokenID* reliableToken, RoundNum round, AccountsStorage& st) {
  if (reliableToken) {
    if (TxPtr t = txAtRound(round, st)) {
      // The memo's answers hold for one token, so asking about another clears them first.
      if (chainWalks.reliableToken != *reliableToken) {
        chainWalks.reliable.Clear();
        chainWalks.reliableToken = *reliableToken;
      }
      auto held = [&](const types::TxData& tx) {
        // No value means this transaction says nothing of the token and the walk goes on; false
        // means a balance of zero or less, which ends the walk with an answer.
        std::optional<bool> decided;
        types::EnumTokenBalancesFromTx(&tx, [&](const TokenID& id, const Currency& v) {
          if (id != *reliableToken) return false;
          decided = aboveZero(v);
          return true;
        });
        return decided;
      };
      if (std::optional<bool> d = firstCarrierFrom(t, chainWalks.reliable, txcarries::TokenBalance, held, st))
        return *d;
    }
  }
  // Reached without a token, without a transaction at the round, or when the walk decides nothing.
  if (summary && summary->Round <= round && summary->UserInfo) return summary->UserInfo->IsReliableNode;
  return false;
}

// ---------------------------------------------------------------------------
// Stored-data hash.

Digest Account::getStoredDataHashFrom(const TxPtr& tx, AccountsStorage& st) {
  if (!tx) return Digest{};
  return firstCarriedDigest(tx, &types::GetStoredDataHashFromTx, &SummaryInfo::StoredDataHash, st);
}

Digest Account::getStoredDataHash(RoundNum round, AccountsStorage& st) {
  return carriedDigestAtRound(round, &types::GetStoredDataHashFromTx, &SummaryInfo::StoredDataHash,
                              chainWalks.storedDataHash, txcarries::StoredDataHash, st);
}

Digest Account::getLatestStoredDataHash(AccountsStorage& st) {
  return firstCarriedDigest(getLatestTx(st), &types::GetStoredDataHashFromTx, &SummaryInfo::StoredDataHash, st);
}

}  // namespace qc::ledger::account
