// The state of an account at a round: keys, validation keys and
// representatives (with the per-user cache), grants, balances, lock
// balances, asset hashes, stored-data heights and the shard measures.
#include <algorithm>

#include "ledger/account/account.h"
#include "types/core/constants.h"
#include "types/tx/txfields.h"
#include "types/tx/txkinds.h"
#include "util/assert/assert.h"

namespace qc::ledger::account {

using store::AccountsStorage;
using types::Address;
using types::RoundNum;
using types::TxHeight;

// Gives the grant that a transaction kind spends. The explicit 0 for creating or calling a
// contract is kept apart from the empty result for unlisted kinds, so a caller can tell a free
// kind from one without an entry; GrantCostOf folds both into 0.
std::optional<Grant> GrantCostOfKind(types::TxType t) {
  switch (t) {
    case types::TX_TRANSFER_COIN:
    case types::TX_POST_DATA:
    case types::TX_CREATE_TOKEN:
    case types::TX_TRANSFER_TOKEN:
    case types::TX_CREATE_ASSETOBJECT:
    case types::TX_TRANSFER_ASSETOBJECT:
    case types::TX_CREATE_SA:
    case types::TX_POST_DATA_SA:
      return static_cast<Grant>(types::GRANT_COST_PER_TX);
    case types::TX_CREATE_CONTRACT:
    case types::TX_CALL_CONTRACT:
      return Grant{0};
    default:
      return std::nullopt;
  }
}

Grant GrantCostOf(const TxData& tx) { return GrantCostOfKind(tx.Type).value_or(0); }

namespace {
// A key whose algorithm is None counts as missing. The key cache therefore treats a stored blank
// key as an empty slot: it may be overwritten whatever its height, and it does not answer queries.
bool isBlankKey(const std::optional<types::FlexPublicKey>& k) { return !k || k->alg == types::KeyAlgorithm_None; }
}  // namespace

// ---------------------------------------------------------------------------
// Keys, validation keys, representatives.

std::tuple<std::optional<types::FlexPublicKey>, ShortDigest, TxPtr, RoundNum> Account::getPublicKeyRaw(
    RoundNum round, AccountsStorage& st) {
  // The walk goes from the newest transaction of an earlier round towards older ones and takes the
  // first that states a key, so the newest wins; failing that the summary's key is used, then the
  // blank key. The last element returned is the round from which the key holds, and
  // updateCachedKey keeps it as the lower bound of the cached answer.
  if (!userCache) return {std::nullopt, ShortDigest{}, nullptr, 0};
  RoundNum baseRound = 0;
  const bool hasSum = summary && summary->Round != 0;
  // The summary already condenses what lies before it, so for a round at or after it the walk need
  // not go below the summary's round. At exactly that round the summary alone is the answer.
  if (hasSum && round >= summary->Round) {
    baseRound = summary->Round;
    if (round == baseRound) {
      if (!summary->UserInfo) return {std::nullopt, ShortDigest{}, nullptr, baseRound};
      return {summary->UserInfo->Pkey, summary->UserInfo->KeyBindHash, nullptr, baseRound};
    }
  }
  for (TxPtr t = txAtRound(round, st); t && t->Round >= baseRound; t = prevTxFor(t, txcarries::Key, baseRound, st)) {
    auto [key, kbh] = types::GetPublicKeyInfoFromTx(round, t.get());
    // A transaction takes effect in the round after its own: a key set in round 7 is reported as
    // holding from round 8, in step with txAtRound, which looks at earlier rounds.
    if (key) return {*key, kbh, t, t->Round + 1};
  }
  if (hasSum && summary->UserInfo)
    return {summary->UserInfo->Pkey, summary->UserInfo->KeyBindHash, nullptr, summary->Round};
  return {types::BlankNPublicKey, ShortDigest{}, nullptr, 0};
}

void Account::updateCachedKey(const types::FlexPublicKey& key, const ShortDigest& kbh, RoundNum round, TxHeight pos) {
  if (!types::TF_USE_USER_CACHE || !userCache) return;
  auto& c = userCache->cachedPkey;
  // The cache is meant to hold the newest key, so one from the same or a lower height is refused.
  // With a key from height 12 cached, one from height 9 changes nothing. A key without a
  // transaction has height -1 and gives way to any that has one.
  if (!isBlankKey(c.key) && c.pos >= pos) return;
  c.key = key;
  c.keyBindHash = kbh;
  c.round = round;
  c.pos = pos;
}

std::tuple<std::optional<types::FlexPublicKey>, TxPtr, ShortDigest> Account::getPublicKeyInfo(RoundNum round,
                                                                                              AccountsStorage& st) {
  if (!userCache) return {std::nullopt, nullptr, ShortDigest{}};
  auto& c = userCache->cachedPkey;
  auto fromCache = [&]() -> std::tuple<std::optional<types::FlexPublicKey>, TxPtr, ShortDigest> {
    TxPtr t;
    // Height -1 marks a key taken from the summary or from no source, so there is no transaction
    // to hand back with it. A failed read likewise leaves the transaction null while the key is
    // still returned.
    if (c.pos >= 0) {
      Result<TxPtr> r = getTx(c.pos, st);
      if (r.ok()) t = *r;
    }
    // With the checking flag on, each cached answer is recomputed from the chain and compared.
    // Both the key and its bind hash have to agree.
    if (types::TF_CHK_USER_CACHE) {
      auto [k, kbh, rt, rr] = getPublicKeyRaw(round, st);
      (void)rr;
      util::assert::Should(k && c.key && k->Equal(*c.key) && kbh == c.keyBindHash, "");
      (void)rt;
    }
    return {c.key, t, c.keyBindHash};
  };
  // One cached key covers all rounds from c.round on, because it is the newest. A key holding from
  // round 8 answers round 30 directly, while round 5 has to be read from the chain.
  if (!isBlankKey(c.key) && round >= c.round) return fromCache();
  if (isBlankKey(c.key)) {
    // The fill asks for LatestRound and not for the requested round: caching an older key here
    // would make it answer later rounds for which a newer key holds.
    auto [k, kbh, t, r] = getPublicKeyRaw(LatestRound, st);
    if (k) updateCachedKey(*k, kbh, r, t ? t->Height : -1);
    if (!isBlankKey(c.key) && round >= c.round) return fromCache();
  }
  // Reached for rounds before the cached key, when caching is switched off, or when the newest key
  // is itself blank. The result is not stored, as it may be an older key.
  auto [k, kbh, t, r] = getPublicKeyRaw(round, st);
  (void)r;
  return {k, t, kbh};
}

// Works like getPublicKeyRaw, with the summary as lower limit of the walk and the following round
// as the start of validity. Absence is expressed by a default key, not by an empty optional.
std::tuple<types::VPublicKey, TxPtr, RoundNum> Account::getValidatePublicKeyRaw(RoundNum round, AccountsStorage& st) {
  if (!userCache) return {types::VPublicKey{}, nullptr, 0};
  RoundNum baseRound = 0;
  const bool hasSum = summary && summary->Round != 0;
  if (hasSum && round >= summary->Round) {
    baseRound = summary->Round;
    if (round == baseRound)
      return {summary->UserInfo ? summary->UserInfo->Vpkey : types::VPublicKey{}, nullptr, baseRound};
  }
  for (TxPtr t = txAtRound(round, st); t && t->Round >= baseRound;
       t = prevTxFor(t, txcarries::ValidateKey, baseRound, st))
    if (const types::VPublicKey* k = types::GetValidateKeyFromTx(addr, t.get())) return {*k, t, t->Round + 1};
  if (hasSum && summary->UserInfo) return {summary->UserInfo->Vpkey, nullptr, summary->Round};
  return {types::VPublicKey{}, nullptr, 0};
}

void Account::updateCachedVKey(const types::VPublicKey& key, RoundNum round, TxHeight pos) {
  if (!types::TF_USE_USER_CACHE || !userCache) return;
  auto& c = userCache->cachedVpkey;
  // Unlike the public key, a default validation key counts as cached once stored. It carries
  // height -1, so the first key that comes with a transaction still replaces it.
  if (c.key && c.pos >= pos) return;
  c.key = key;
  c.round = round;
  c.pos = pos;
}

namespace {
// The cached-getter rule shared by the validation key and the
// representative: a cached value answers rounds from its round on, earlier
// rounds read the chain; with nothing cached the newest value is looked up
// (and stored) first.
template <class V, class Cached, class RawFn, class StoreFn, class TxAtFn>
std::pair<V, TxPtr> cachedOrRaw(RoundNum round, Cached& c, std::optional<V>& slot, RawFn raw, StoreFn store,
                                TxAtFn txAt) {
  auto rawAt = [&](RoundNum r) -> std::pair<V, TxPtr> {
    auto [v, t, rr] = raw(r);
    (void)rr;
    return {v, t};
  };
  auto fromCache = [&]() -> std::pair<V, TxPtr> {
    // The check compares values and not transactions, since the cached side may have lost track of
    // its transaction (height -1).
    if (types::TF_CHK_USER_CACHE) util::assert::Should(rawAt(round).first == *slot, "");
    return {*slot, c.pos >= 0 ? txAt(c.pos) : nullptr};
  };
  if (slot) return round >= c.round ? fromCache() : rawAt(round);
  auto [v, t, r] = raw(LatestRound);
  store(v, r, t ? t->Height : -1);
  // The slot can still be empty after the store, because the update functions do nothing when
  // TF_USE_USER_CACHE is off. The chain is then read at the requested round, as it is for a round
  // earlier than the value just stored.
  if (!slot || round < c.round) return rawAt(round);
  return fromCache();
}
}  // namespace

// Turns a failed read into null, which ends the walks of the callers just as the bottom of the
// chain does. Callers that must tell an error from absence have to use getTx.
TxPtr Account::txAtHeight(TxHeight h, AccountsStorage& st) {
  Result<TxPtr> r = getTx(h, st);
  return r.ok() ? *r : nullptr;
}

std::pair<types::VPublicKey, TxPtr> Account::getValidatePublicKey(RoundNum round, AccountsStorage& st) {
  if (!userCache) return {types::VPublicKey{}, nullptr};
  auto& c = userCache->cachedVpkey;
  return cachedOrRaw<types::VPublicKey>(
      round, c, c.key, [&](RoundNum r) { return getValidatePublicKeyRaw(r, st); },
      [&](const types::VPublicKey& v, RoundNum r, TxHeight pos) { updateCachedVKey(v, r, pos); },
      [&](TxHeight h) { return txAtHeight(h, st); });
}

// Same search as for the validation key, over transactions that set a representative. A default
// address stands for none.
std::tuple<Address, TxPtr, RoundNum> Account::getTargetRepresentativeWithTxRaw(RoundNum round, AccountsStorage& st) {
  if (!userCache) return {Address{}, nullptr, 0};
  RoundNum baseRound = 0;
  const bool hasSum = summary && summary->Round != 0;
  if (hasSum && round >= summary->Round) {
    baseRound = summary->Round;
    if (round == baseRound)
      return {summary->UserInfo ? summary->UserInfo->TargetRepresentative : Address{}, nullptr, baseRound};
  }
  for (TxPtr t = txAtRound(round, st); t && t->Round >= baseRound;
       t = prevTxFor(t, txcarries::Representative, baseRound, st))
    if (const Address* a = types::GetRepresentativeFromTx(addr, t.get())) return {*a, t, t->Round + 1};
  if (hasSum && summary->UserInfo) return {summary->UserInfo->TargetRepresentative, nullptr, summary->Round};
  return {Address{}, nullptr, 0};
}

void Account::updateCachedRepr(const Address& a, RoundNum round, TxHeight pos) {
  if (!types::TF_USE_USER_CACHE || !userCache) return;
  auto& c = userCache->cachedRepr;
  if (c.addr && c.pos >= pos) return;
  c.addr = a;
  c.round = round;
  c.pos = pos;
}

std::pair<Address, TxPtr> Account::getTargetRepresentativeWithTx(RoundNum round, AccountsStorage& st) {
  if (!userCache) return {Address{}, nullptr};
  auto& c = userCache->cachedRepr;
  // A cached representative from before the summary is dropped and looked up again. With a value
  // from round 40 and a summary at round 50, the new search stops at round 50 and yields either a
  // later transaction or the summary's value, which then holds from round 50.
  if (c.addr && summary && c.round < summary->Round) c.addr.reset();
  return cachedOrRaw<Address>(
      round, c, c.addr, [&](RoundNum r) { return getTargetRepresentativeWithTxRaw(r, st); },
      [&](const Address& v, RoundNum r, TxHeight pos) { updateCachedRepr(v, r, pos); },
      [&](TxHeight h) { return txAtHeight(h, st); });
}

// Call this when transactions from height pos upwards are taken off the chain. Cached values that
// rest on such a height are dropped, and so are those with height -1, which name no transaction to
// compare with pos. The next getter call fills the slot again from the chain.
void Account::rewindCachedKeys(TxHeight pos) {
  if (!userCache) return;
  auto& u = *userCache;
  if (u.cachedPkey.key && (u.cachedPkey.pos >= pos || u.cachedPkey.pos == -1)) u.cachedPkey.key.reset();
  if (u.cachedVpkey.key && (u.cachedVpkey.pos >= pos || u.cachedVpkey.pos == -1)) u.cachedVpkey.key.reset();
  if (u.cachedRepr.addr && (u.cachedRepr.pos >= pos || u.cachedRepr.pos == -1)) u.cachedRepr.addr.reset();
  // A base resting on a removed height makes the whole grant cache useless. If only the available
  // part lies too high, the base survives and the next calculation can still start from it.
  if (u.cachedGrant.baseHeight >= pos || u.cachedGrant.baseHeight == -1) u.clearGrant();
  // The grant left after a transaction that is no longer there is not known.
  if (u.cachedGrant.availableHeight >= pos) {
    // Zero also lets the next calculation store its result: getGrantCache refuses to replace an
    // available grant that belongs to a greater height.
    u.cachedGrant.availableHeight = 0;
    u.cachedGrant.availableRound = 0;
  }
}

// ---------------------------------------------------------------------------
// Grants.

std::pair<Grant, Grant> Account::getGrant(RoundNum round, AccountsStorage& st) {
  // The first value is what is left after the round's own transactions, the second the grant
  // before they spend. With the checking flag on, both are calculated with and without the cache
  // and must agree.
  if (!types::TF_CHK_GRANT_CACHE) return getGrantCache(round, true, st);
  auto cached = getGrantCache(round, true, st);
  auto plain = getGrantCache(round, false, st);
  util::assert::Should(cached == plain, "grant cache mismatch");
  return plain;
}

// Sums the cost per round, newest round first, down to baseHeight. Transactions that cost nothing
// still get an entry, because getGrantCache also reads the height range of each round from the
// result.
std::vector<RoundGrant> Account::getUsedGrant(RoundNum round, const TxPtr& from, TxHeight baseHeight,
                                              AccountsStorage& st) {
  (void)round;
  std::vector<RoundGrant> used;
  std::optional<RoundGrant> cur;
  auto add = [&](types::TxRoundNum r, TxHeight h, Grant cost) {
    if (cur && cur->round == r) {
      // The walk descends, so the first height seen in a round stays its top and each further one
      // becomes the new bottom. Heights 9, 8 and 7 of one round end as top 9 and bottom 7.
      cur->roundHeightBottom = h;
      cur->grant += cost;
      return;
    }
    if (cur) used.push_back(*cur);
    cur = RoundGrant{r, h, h, cost};
  };
  // From `from` down through every held predecessor while of baseHeight or
  // above: the heights the kind index covers give their round and kind
  // without a read.
  for (TxPtr t = from; t && t->Height >= baseHeight;) {
    add(t->Round, t->Height, GrantCostOf(*t));
    TxHeight h = t->Height - 1;
    for (const TxKindRecord* k; h >= baseHeight && (k = kindRecordAt(h)); --h)
      add(k->round, h, GrantCostOfKind(k->type).value_or(0));
    // The inner loop stops either below the wanted range, which ends the walk, or at a height the
    // kind index does not cover, which has to be read.
    if (h < baseHeight || h < 0) break;
    t = txAtHeight(h, st);
  }
  if (cur) used.push_back(*cur);
  return used;
}

// Replays the grant round by round from a known starting point: the summary, or round of the first
// transaction with grant 0, or the cached base if that is later. Each round first adds the
// increment, up to the maximum, and then spends what its transactions cost.
std::pair<Grant, Grant> Account::getGrantCache(RoundNum round, bool useCache, AccountsStorage& st) {
  if (!userCache) return {0, 0};
  auto& cg = userCache->cachedGrant;
  TxHeight baseHeight = 0;
  Grant g = 0;
  RoundNum r0 = 0;
  if (summaryApplies(round)) {
    baseHeight = summary->Height;
    g = summary->UserInfo ? summary->UserInfo->BaseGrant : 0;
    r0 = summary->Round;
  } else {
    Result<TxPtr> open = getTx(0, st);
    if (!open.ok()) {
      // Without a summary the transaction at height 0 must be readable. Round 0 is excused from
      // the assertion, since an account may not have been opened by then.
      if (round != 0) util::assert::Should(false, "getGrant: no summary and no txOpenAccount");
      userCache->clearGrant();
      return {0, 0};
    }
    r0 = (*open)->Round;
  }
  // txAtRound looks at rounds before its argument, so round + 1 is needed to include the
  // transactions of the round itself.
  TxPtr t = txAtRound(round + 1, st);
  const TxHeight txHeight = t ? t->Height : 0;
  if (useCache) {
    if (cg.availableRound == round && cg.baseRound == round && t) {
      // Same round and same newest height as the cached answer: nothing has been spent since.
      if (t->Height == cg.availableHeight) return {cg.availableGrant, cg.baseGrant};
      // Transactions of this same round added since the cached answer each
      // spend from what was left: nothing else changes at this round.
      if (t->Height > cg.availableHeight && r0 < round) {
        Grant spent = 0;
        bool covered = false;  // every one of them read and of this round
        for (TxPtr at = t; at && at->Round == round; at = getPrevTx(at, st)) {
          spent += GrantCostOf(*at);
          // If the cached answer ends at height 10 and the newest transaction is at 12, heights 12
          // and 11 are read and 11 completes the cover. A walk that leaves the round or loses a
          // transaction before that does not count, and the full replay below decides.
          if (at->Height == cg.availableHeight + 1) {
            covered = true;
            break;
          }
        }
        if (covered && spent <= cg.availableGrant) {
          cg.availableHeight = t->Height;
          cg.availableGrant -= spent;
          return {cg.availableGrant, cg.baseGrant};
        }
      }
    }
    // The cached base may replace the starting point only if it lies after the present one and not
    // after the requested round. Height, grant and round must move together, or costs would be
    // left out or charged twice.
    if (r0 < cg.baseRound && cg.baseRound <= round) {
      baseHeight = cg.baseHeight;
      g = cg.baseGrant;
      r0 = cg.baseRound;
    }
  }
  std::vector<RoundGrant> used = getUsedGrant(round, t, baseHeight, st);
  // Entries older than the starting round take no part.
  size_t next = used.size();  // newest first: the oldest unspent is used[next - 1]
  while (next > 0 && used[next - 1].round < r0) --next;
  Grant base = g;
  for (uint64_t i = r0; i <= round; ++i) {
    // The starting grant already includes the increment of round r0, so increments begin with the
    // round after it.
    if (i > r0) {
      g = static_cast<Grant>(
          std::min<int64_t>(types::MAX_GRANT, static_cast<int64_t>(g) + types::GRANT_INCREMENT_PER_ROUND));
      base = g;
    }
    if (next > 0 && used[next - 1].round == i) {
      const Grant cost = used[next - 1].grant;
      // Spending more than is there breaks the rule that accepted transactions are covered by the
      // grant. The cache is cleared, so that no later call builds on this state.
      if (g < cost) {
        util::assert::Should(false, "getGrant: lack of grant");
        userCache->clearGrant();
        return {0, 0};
      }
      g -= cost;
      // For the requested round itself, base stays at the value before spending. That is the value
      // a later replay from the same round needs.
      if (i < round) base = g;
      --next;
    }
    // Nothing left to spend and the grant is full: later rounds change nothing.
    if (next == 0 && g == static_cast<Grant>(types::MAX_GRANT) && i < round) {
      base = g;
      break;
    }
  }
  // The base moves forward only; a question about an earlier round leaves the cache as it is.
  if (useCache && cg.baseRound <= round) {
    cg.baseRound = round;
    // The base height must be the first height whose cost is not yet in baseGrant. If heights 7
    // and 8 belong to this round it is 7, since the base is taken before their cost; if 8 is the
    // newest and of an earlier round, it is 9.
    if (!used.empty())
      cg.baseHeight = used.front().round == round ? used.front().roundHeightBottom : used.front().roundHeightTop + 1;
    else
      cg.baseHeight = baseHeight;
    cg.baseGrant = base;
    // An answer that saw fewer transactions must not overwrite one that saw more.
    if (txHeight >= cg.availableHeight) {
      cg.availableHeight = txHeight;
      cg.availableGrant = g;
      cg.availableRound = round;
    }
  }
  return {g, base};
}

// ---------------------------------------------------------------------------
// Stored-data height, balances, locks, asset hashes.

std::pair<TxHeight, TxPtr> Account::getStoredDataHeight(RoundNum round, AccountsStorage& st) {
  // Looks for the newest transaction that stores data. From a storing transaction it follows the
  // recorded previous height; from others it steps down by kind. If nothing lies above the
  // summary's height, that height is returned with a null transaction.
  RoundNum baseRound = 0;
  TxHeight latest = 0;
  if (summaryApplies(round)) {
    baseRound = summary->Round;
    latest = summary->Round == 0 ? 0 : summary->StoredDataHeight;
  }
  TxPtr t = txAtRound(round, st);
  while (t && t->Round >= baseRound) {
    types::StoredDataView sd = types::GetStoredDataInfoFromTx(t.get());
    const bool stores =
        t->Type == types::TX_POST_DATA || t->Type == types::TX_POST_DATA_FEE || t->Type == types::TX_ACTIVATE_DATA_SA;
    if (!stores) {
      t = prevTxFor(t, txcarries::StoresData, baseRound, st);
      continue;
    }
    if (t->Round < round && t->Height > latest) return {t->Height, t};
    if (t->Round < round && sd.prev == 0) break;
    // The previous height must lie strictly below the current one. This keeps the walk descending,
    // so a link to itself or upwards cannot make it loop.
    if (sd.prev < 0 || sd.prev >= t->Height) break;
    Result<TxPtr> r = getTx(sd.prev, st);
    t = r.ok() ? *r : nullptr;
  }
  return {latest, nullptr};
}

// Not all transactions state a balance, so the walk passes over those that do not. The summary,
// and after it zero, is used once no held transaction answers.
Currency Account::getLatestBalance(AccountsStorage& st) {
  for (TxPtr t = getLatestTx(st); t; t = getPrevTx(t, st))
    if (auto [has, b] = types::GetBalanceFromTx(t.get()); has) return b;
  if (summary) return summary->Balance;
  return Currency{};
}

// The balance at a round is the one before the round's own transactions: with a transfer in round
// 10, getBalance(10) still shows the old value and getBalance(11) the new one.
Currency Account::getBalance(RoundNum round, AccountsStorage& st) {
  for (TxPtr t = txAtRound(round, st); t; t = getPrevTx(t, st))
    if (auto [has, b] = types::GetBalanceFromTx(t.get()); has) return b;
  if (summaryApplies(round)) return summary->Balance;
  return Currency{};
}

Currency Account::getBalanceAtHeight(TxHeight height, AccountsStorage& st) {
  const TxHeight sh = summary ? summary->Height : 0;
  auto [h, ok] = heightChunks.GetClosestPosE(height);
  TxPtr t;
  if (ok)
    if (Result<TxPtr> r = getTx(h, st); r.ok()) t = *r;
  for (; t && t->Height >= sh; t = getPrevTx(t, st))
    if (auto [has, b] = types::GetBalanceFromTx(t.get()); has) return b;
  // The summary's height is the first one it does not cover. With a summary height of 10, height 9
  // is the last covered, so its balance is the summary's; for height 8 the summary is already too
  // new and zero is returned.
  if (summary && height >= summary->Height - 1) return summary->Balance;
  return Currency{};
}

namespace {
// Replaces or inserts at the sorted position. The order by SysId must hold, since the next call
// finds its place by binary search.
void applyLock(std::vector<types::VmeLockBalance>& list, const Address& vme, const Currency& amount) {
  auto it = std::lower_bound(list.begin(), list.end(), vme,
                             [](const types::VmeLockBalance& l, const Address& a) { return l.SysId < a; });
  if (it != list.end() && it->SysId == vme)
    it->LockBalance = amount;
  else
    list.insert(it, types::VmeLockBalance{vme, amount});
}
}  // namespace

std::pair<Currency, int16_t> Account::getSumBalance(RoundNum round, RoundNum pivotRound, AccountsStorage& st) {
  // The count of 1 beside a zero sum keeps a caller that divides by the count, as
  // calculatePivotSummaryInfo does, away from zero.
  if (!userCache) return {Currency{}, 1};
  // The number of rounds is kept in 16 bits with a sign, so the span between the two rounds has to
  // stay below 32768 to come out as a positive count.
  int16_t count = static_cast<int16_t>(static_cast<uint16_t>(round - pivotRound));
  if (count == 0) return {Currency{}, 0};
  Currency sum;
  const bool applies = summaryApplies(round) && summary->UserInfo;
  // The summary already holds the sum from the pivot to its own round, so the work continues
  // there. With pivot 100, a summary at 130 that counted 30 rounds and round 150, the count is 20
  // + 30 = 50 and rounds 131 to 150 are still to be added.
  if (applies && pivotRound < summary->Round) {
    sum = summary->UserInfo->SumBalance;
    count = static_cast<int16_t>(static_cast<uint16_t>(round - summary->Round + summary->UserInfo->SumBalanceCount));
    if (count == 0) return {Currency{}, 0};
    pivotRound = summary->Round;
  }
  sum.Add_Set(sumBalancesBetween(pivotRound, round, st));
  std::vector<types::VmeLockBalance> locks;
  if (applies) locks = summary->UserInfo->LockBalances;
  auto chainHeightAt = [&](RoundNum r) { return std::get<0>(getRoundTxHeight(r, false, st)); };
  auto replay = [&](TxHeight from, TxHeight to) {
    for (TxHeight h = from; h < to; ++h) {
      // Skips heights whose kind cannot carry a lock balance, which saves reading them.
      if (!mayCarry(h, txcarries::LockBalance)) continue;
      Result<TxPtr> t = getTx(h, st);
      if (!t.ok()) continue;
      types::LockBalanceInfo li = types::GetLockBalanceFromTx(t->get());
      if (li.has && li.vmeId && li.lockBalance) applyLock(locks, *li.vmeId, *li.lockBalance);
    }
  };
  // Replaying rounds start .. pivotRound - 1 one after another is replaying
  // the heights between the chain heights at start and at pivotRound.
  if (!summary)
    replay(chainHeightAt(0), chainHeightAt(pivotRound));
  else if (summary->Round < pivotRound)
    replay(chainHeightAt(summary->Round), chainHeightAt(pivotRound));
  // Each round p of [pivotRound, round) replays its own transactions and then
  // adds the locks in force. Rounds without transactions add the same locks,
  // so a run of them adds the locks' total times its length.
  auto addLocks = [&](RoundNum rounds) {
    if (rounds == 0 || locks.empty()) return;
    Currency total;
    for (const auto& l : locks) total.Add_Set(l.LockBalance);
    sum.Add_Set(total.MulI64(rounds));
  };
  // Heights from h up to hEnd belong to the rounds still to be summed; once h reaches hEnd, the
  // rest is one idle run.
  const TxHeight hEnd = pivotRound < round ? chainHeightAt(round) : 0;
  RoundNum p = pivotRound;
  TxHeight h = p < round ? chainHeightAt(p) : 0;
  // For rounds 10 to 19 with transactions in round 13 only, 10 to 12 add the old locks three
  // times, 13 is replayed and adds the new locks once, and 14 to 19 add them six times: ten rounds
  // in all.
  while (p < round) {
    RoundNum q = round;  // the next round from p on that has transactions
    if (h < hEnd) {
      Result<TxPtr> t = getTx(h, st);
      if (!t.ok() || (*t)->Round < p) {
        q = p;  // no round to read off: this round alone, as it stands
      } else if ((*t)->Round < round) {
        q = (*t)->Round;
      }
    }
    addLocks(q - p);
    if (q >= round) break;
    const TxHeight next = chainHeightAt(q + 1);
    // Replaying before adding means round q counts its locks after its own transactions. This
    // matches the balance part, where getBalance(q + 1) is the first to see them.
    replay(h, next);
    addLocks(1);
    p = q + 1;
    h = next;
  }
  return {sum, count};
}

Currency Account::sumBalancesBetween(RoundNum lo, RoundNum hi, AccountsStorage& st) {
  // getBalance(r) for every r in (lo, hi], one segment at a time: all rounds
  // after the round of the transaction at r up to r see that transaction.
  Currency sum;
  const TxHeight sh = summary ? summary->Height : 0;
  const RoundNum sr = summary ? summary->Round : 0;
  RoundNum r = hi;
  while (r > lo) {
    if (summary && r < sr) break;  // no state below the summary: zero
    auto [h, t, err] = getRoundTxHeight(r, true, st);
    (void)err;
    // One round is the fallback segment when no longer run can be proven alike. It also makes r
    // fall with each pass, so the loop ends.
    RoundNum segLo = r - 1;
    if (t && t->Round < r) {
      segLo = t->Round > lo ? t->Round : lo;
    } else if (!t && h <= sh) {
      segLo = lo;  // nothing held below: every round down to lo alike
    }
    // The summary's own round is the lowest it can answer, so a segment may reach down to sr - 1
    // exclusive. With a summary at 130, round 130 is still added and the loop then ends at 129.
    if (summary && sr > 0 && segLo < sr - 1) segLo = sr - 1;
    if (segLo < lo) segLo = lo;
    const Currency b = getBalance(r, st);
    // With lo 10, hi 20 and the newest earlier transaction in round 14, rounds 15 to 20 share one
    // balance, which is added six times; the next pass starts at 14.
    if (b.Sign() != 0) sum.Add_Set(b.MulI64(r - segLo));
    r = segLo;
  }
  return sum;
}

// Relies on the summary's list being sorted by SysId. An engine that is not listed has no lock,
// since makeUserSummaryInfo removes zero entries.
Currency Account::getLockBalanceFromSummary(const Address* vmeId, RoundNum round) const {
  if (!vmeId || !summaryApplies(round) || !summary->UserInfo || summary->UserInfo->LockBalances.empty())
    return Currency{};
  const auto& list = summary->UserInfo->LockBalances;
  auto it = std::lower_bound(list.begin(), list.end(), *vmeId,
                             [](const types::VmeLockBalance& l, const Address& a) { return l.SysId < a; });
  if (it != list.end() && it->SysId == *vmeId) return it->LockBalance;
  return Currency{};
}

Currency Account::getLatestLockBalance(const Address* vmeId, AccountsStorage& st) {
  if (!userCache || !vmeId) return Currency{};
  for (TxPtr t = getLatestTx(st); t; t = getPrevTx(t, st)) {
    types::LockBalanceInfo li = types::GetLockBalanceFromTx(t.get());
    // Lock balances are kept per engine, so a transaction that locks for a different engine is
    // passed over and the walk goes on.
    if (li.has && li.vmeId && *li.vmeId == *vmeId && li.lockBalance) return *li.lockBalance;
  }
  return getLockBalanceFromSummary(vmeId, LatestRound);
}

Currency Account::getLockBalance(const Address* vmeId, RoundNum round, AccountsStorage& st) {
  if (!userCache || !vmeId) return Currency{};
  for (TxPtr t = txAtRound(round, st); t; t = getPrevTx(t, st)) {
    types::LockBalanceInfo li = types::GetLockBalanceFromTx(t.get());
    if (li.has && li.vmeId && *li.vmeId == *vmeId && li.lockBalance) return *li.lockBalance;
  }
  return getLockBalanceFromSummary(vmeId, round);
}

std::pair<TxPtr, Digest> Account::getLatestAssetHash(AccountsStorage& st) {
  for (TxPtr t = getLatestTx(st); t; t = getPrevTx(t, st))
    if (const Digest* h = types::GetAssetHashFromTx(t.get())) return {t, *h};
  // A hash from the summary has no transaction to go with it, so the first element is null. A
  // caller must not take null as a sign that no hash exists.
  if (summary && summary->AssetHash != types::BlankDigest) return {nullptr, summary->AssetHash};
  return {nullptr, Digest{}};
}

Digest Account::getAssetHash(RoundNum round, AccountsStorage& st) {
  Digest out = summaryApplies(round) ? summary->AssetHash : Digest{};
  // The height limit ends the walk at the summary, which is why prevTxFor can be given 0 as its
  // round limit.
  const TxHeight sh = summaryApplies(round) ? summary->Height : 0;
  for (TxPtr t = txAtRound(round, st); t && t->Height >= sh; t = prevTxFor(t, txcarries::AssetHash, 0, st))
    if (const Digest* h = types::GetAssetHashFromTx(t.get())) return *h;
  return out;
}

// ---------------------------------------------------------------------------
// Shard measures.

TxHeight Account::calculateProcessedTxCount(RoundNum from, RoundNum to, AccountsStorage& st) {
  // Bounds come in pairs of start and end of a span in which the account was alive. With chain
  // heights 4 and 9 at the ends of one span and 12 and 15 at those of another, the result is 5 + 3
  // = 8.
  std::vector<RoundNum> bounds =
      aliveFlags.GetRangeIntersection(from, to, [](const AliveFlagEvent& e) { return afev_isAlive(e.On); });
  TxHeight count = 0;
  for (size_t i = 0; i + 1 < bounds.size(); i += 2) {
    const RoundNum start = bounds[i], end = bounds[i + 1];
    TxHeight a = 0;
    if (start != 0) {
      auto [h, t, err] = getRoundTxHeight(start, false, st);
      (void)t;
      // An unknown height at either end discards the whole count, not just this span, so 0 can
      // also mean that the count could not be made.
      if (err) return 0;
      a = h;
    }
    auto [b, t2, err2] = getRoundTxHeight(end, false, st);
    (void)t2;
    if (err2) return 0;
    count += b - a;
  }
  return count;
}

// Classifies how the account's balance counts for this shard between two flags. nodeSplitPos tells
// which half of a split the node keeps: at 0 it keeps splitting0 accounts, otherwise splitting1.
// Reviving, and a split mixed with a move, are rejected by assertion and count as Off.
int checkAccountEnterLeaveStay(const AliveFlagEvent& evFrom, const AliveFlagEvent& evTo, int nodeSplitPos) {
  const OnOffState f = evFrom.On, t = evTo.On;
  if (f == AF_reviving || t == AF_reviving) {
    util::assert::Should(false, "checkAccountEnterLeaveStay: reviving flag is not defined");
    return AFC_Off;
  }
  const bool fSplit = f == AF_splitting0 || f == AF_splitting1;
  const bool tSplit = t == AF_splitting0 || t == AF_splitting1;
  const bool fMove = f == AF_emigrating || f == AF_immigrating;
  const bool tMove = t == AF_emigrating || t == AF_immigrating;
  if (fSplit && tMove) {
    util::assert::Should(false, "checkAccountEnterLeaveStay: evicted during split");
    return AFC_Off;
  }
  if (fMove && tSplit) {
    util::assert::Should(false, "checkAccountEnterLeaveStay: split during evict");
    return AFC_Off;
  }
  const bool p0 = nodeSplitPos == 0;
  switch (f) {
    case AF_off:
      return (t == AF_off) ? AFC_Off : (t == AF_immigrating || t == AF_on) ? AFC_Enter : AFC_Stay;
    case AF_emigrating:
      // Going from on to emigrating already counts as Leave, so the later step to off must be Off,
      // or the balance would be subtracted twice.
      return t == AF_off ? AFC_Off : AFC_Stay;
    case AF_immigrating:
      // Entering was counted on the step from off to immigrating, so from here only the difference
      // matters.
      return AFC_Stay;
    case AF_splitting0:
      // On the half that gives the account up, on to splitting0 was already a Leave. On the half
      // that keeps it, Stay with an off target still subtracts the starting balance, as the caller
      // takes the end balance as zero.
      if (t == AF_off) return nodeSplitPos == 1 ? AFC_Off : AFC_Stay;
      if (t == AF_splitting0) return p0 ? AFC_Stay : AFC_Off;
      return AFC_Stay;
    case AF_splitting1:
      // The mirror image of splitting0: here the node at position 0 is the one that has already
      // given the account up.
      if (t == AF_off || t == AF_splitting1) return p0 ? AFC_Off : AFC_Stay;
      return AFC_Stay;
    case AF_on:
      if (t == AF_off || t == AF_emigrating) return AFC_Leave;
      if (t == AF_splitting0) return p0 ? AFC_Stay : AFC_Leave;
      if (t == AF_splitting1) return p0 ? AFC_Leave : AFC_Stay;
      return AFC_Stay;
    default:
      return AFC_Off;
  }
}

Currency Account::calculateNetShardBalanceChange(RoundNum base, RoundNum current, AccountsStorage& st, int splitPos) {
  // The balance at a round reflects the rounds before it, so the flag is read one round earlier as
  // well. Round 0 has no predecessor and uses position 0.
  const AliveFlagEvent evFrom = *aliveFlags.GetEventAtPos(base == 0 ? 0 : base - 1, true).second;
  const AliveFlagEvent evTo = *aliveFlags.GetEventAtPos(current == 0 ? 0 : current - 1, true).second;
  const Currency from = evFrom.On != AF_off ? getBalance(base, st) : Currency{};
  const Currency to = evTo.On != AF_off ? getBalance(current, st) : Currency{};
  // With 50 at the start and 80 at the end, Stay gives 30, Enter 80, Leave -50 and Off 0.
  switch (checkAccountEnterLeaveStay(evFrom, evTo, splitPos)) {
    case AFC_Stay:
      return to.Sub(from);
    case AFC_Enter:
      return to;
    case AFC_Leave:
      return Currency{}.Sub(from);
    default:
      return Currency{};
  }
}

}  // namespace qc::ledger::account
