/*
 * Keeps one account's transaction chain, summary, alive flags and guests, and derives from them
 * the leaf hash and its Merkle proofs. heightChunks is the authority on which heights are held:
 * getTx refuses a height outside it, even if the row is still stored or cached. expressIndex,
 * chainWalks and roundHeight are memos over that chain which save reads, so a change to the chain
 * has to cut them too. The summary stands for the chain below its Height and supplies heights,
 * rounds and links where no transaction is held. leafParts joins all of this into one hash per
 * round.
 */
#include "ledger/account/account.h"
#include "ledger/account/txchaintraits.h"

#include <algorithm>

#include "ledger/store/failedwrites.h"
#include "types/HSMT/txtraits.h"
#include "types/tx/txfields.h"
#include "types/tx/txkinds.h"
#include "util/assert/assert.h"
#include "util/cerrors/cerrors.h"

namespace cerrors = qc::util::cerrors;

namespace qc::ledger::account {

using store::AccountsStorage;
using types::Address;
using types::RoundNum;
using types::TxHeight;

namespace {

Digest acctH(const Digest& a, const Digest& b) {
  return types::GetSumDigest({types::ByteView(a.data(), a.size()), types::ByteView(b.data(), b.size())});
}
}  // namespace

bool VerifyTxJumpLink(const TxPtr& tx, const types::HSMT::JumpLinkProof* proof) {
  return AccountTxChain::VerifyObjJumpLink(tx, proof);
}

// Only an address whose byte 23 is zero gets a user cache here.
Account::Account(const Address& a) : addr(a) {
  if (a[23] == 0) userCache = std::make_unique<userAccountCache>();
}

// A failed write is noted and not returned, so the index in memory stays changed whatever the
// outcome. pushTx needs to undo its change and therefore writes the index itself.
void Account::writeIndex(AccountsStorage& st) {
  store::NoteFailedWrite("tx", st.txStorage.WriteTxIndex(addr, heightChunks));
}

// ---------------------------------------------------------------------------
// Chain

TxHeight Account::getTxChainHeight() const {
  // The chain height is one past the newest height: a top of 9 gives 10. With no chunks, the
  // summary's Height is the answer, or 0 without a summary.
  if (heightChunks.GetChunkCount() == 0) return summary ? summary->Height : 0;
  const TxHeight top = heightChunks.GetTopPos();
  // Chunks that end below the summary do not lower the height: a top of 3 under a summary of
  // Height 5 gives 5, not 4.
  if (summary && top < summary->Height) return summary->Height;
  return top + 1;
}

// Goes by the newest transaction itself and not by the index alone, so when it cannot be read the
// answer falls back to the summary's Height, or 0.
TxHeight Account::getNextHeight(AccountsStorage& st) {
  if (TxPtr t = getLatestTx(st)) return t->Height + 1;
  return summary ? summary->Height : 0;
}

RoundNum Account::getLatestRoundOfActivity(AccountsStorage& st) {
  if (TxPtr t = getLatestTx(st)) return t->Round;
  return summary ? summary->Round : 0;
}

// Stores tx at its own Height and makes that the top of the chain. The row goes first and the
// index second, so an error in between leaves a row that getTx does not return. The memos learn of
// the transaction only after both writes have succeeded.
Error Account::pushTx(const TxPtr& tx, AccountsStorage& st) {
  const TxHeight h = tx->Height;
  // The write replaces what was at h and the add below cuts what is above:
  // the index forgets those heights first, whatever the writes' outcome.
  expressIndex.CutFrom(h);
  chainWalks.CutFrom(h);
  // Both flags have to be taken before AddPosAtTop moves the top. They are true when h directly
  // follows the top and the top chunk reaches down to the start of the memo's stretch, so that no
  // gap lies inside it: chunk 10 to 20, stretch from 12, h = 21.
  const bool onStretch = heightChunks.GetChunkCount() > 0 && heightChunks.GetTopPos() == h - 1 &&
                         heightChunks.GetLatestChunkBottomPos() <= expressIndex.From();
  const bool onKindStretch = heightChunks.GetChunkCount() > 0 && heightChunks.GetTopPos() == h - 1 &&
                             heightChunks.GetLatestChunkBottomPos() <= chainWalks.kinds.Lo() && kindIndexFits();
  if (Error e = st.txStorage.Write(addr, h, *tx)) return e;
  // The index as it was: a failed index write puts it back exactly (an add
  // at or below the top may have cut whole ranges, which one DelPos cannot
  // restore).
  util::chunklist::HeightChunks before = heightChunks;
  heightChunks.AddPosAtTop(h);
  if (Error e = st.txStorage.WriteTxIndex(addr, heightChunks)) {
    heightChunks = std::move(before);
    return e;
  }
  debugTopTx = tx;
  txCache.PutValue(txCacheSize, h, tx, true);
  expressIndex.Pushed(h, tx->Round, tx->Type == types::TX_TRANSFER_COIN_EXPRESS, onStretch,
                      types::GetRefTxInfoFromTx(tx.get()));
  chainWalks.kinds.Pushed(h, TxKindRecord{tx->Round, tx->Type, TxCarriesOf(addr, *tx)}, onKindStretch);
  return {};
}

// Builds a bit mask of what a transaction carries, so that walks can pass over those without the
// wanted item. The validate key and representative bits depend on owner, so a mask holds for that
// account only.
uint16_t TxCarriesOf(const Address& owner, const TxData& tx) {
  namespace c = txcarries;
  const TxData* t = &tx;
  uint16_t out = 0;
  if (types::GetKeyFromTx(t).first) out |= c::Key;
  if (types::GetValidateKeyFromTx(owner, t)) out |= c::ValidateKey;
  if (types::GetRepresentativeFromTx(owner, t)) out |= c::Representative;
  if (types::GetAssetHashFromTx(t)) out |= c::AssetHash;
  if (types::GetTokenHashFromTx(t)) out |= c::TokenHash;
  if (types::GetStoredDataHashFromTx(t)) out |= c::StoredDataHash;
  if (t->Type == types::TX_POST_DATA || t->Type == types::TX_POST_DATA_FEE || t->Type == types::TX_ACTIVATE_DATA_SA)
    out |= c::StoresData;
  bool anyToken = false;
  types::EnumTokenBalancesFromTx(t, [&](const TokenID&, const Currency&) { return anyToken = true; });
  if (anyToken) out |= c::TokenBalance;
  if (t->Type == types::TX_CREATE_TOKEN || t->Type == types::TX_CREATE_TOKEN_FEE ||
      t->Type == types::TX_ACTIVATE_OPEN_CONTRACT)
    out |= c::CreatesToken;
  if (types::GetLockBalanceFromTx(t).has) out |= c::LockBalance;
  return out;
}

// Has a side effect: a kind memo that no longer matches the chunks is cleared whole, after which
// lookups fall back to reading transactions.
bool Account::kindIndexFits() {
  if (chainWalks.kinds.Fits(heightChunks)) return true;
  chainWalks.kinds.Clear();
  return false;
}

// Gives the next height worth reading, at or below h. Where the memo does not cover h or does not
// fit, h itself comes back and the caller reads it as in a plain walk.
TxHeight Account::heightToRead(TxHeight h, uint16_t carries, RoundNum minRound) {
  if (!chainWalks.kinds.Covers(h) || !kindIndexFits()) return h;
  return chainWalks.kinds.NextToRead(h, carries, minRound);
}

// Steps down from tx like getPrevTx but lets the kind memo skip heights. A null result covers the
// end of the chain, a negative answer from the memo and a failed read alike, so callers cannot
// tell these apart.
TxPtr Account::prevTxFor(const TxPtr& tx, uint16_t carries, RoundNum minRound, AccountsStorage& st) {
  if (!tx || tx->Height <= 0) return nullptr;
  const TxHeight h = heightToRead(tx->Height - 1, carries, minRound);
  if (h < 0) return nullptr;
  Result<TxPtr> r = getTx(h, st);
  return r.ok() ? *r : nullptr;
}

// A height without a record counts as a possible carrier, so false is a firm no while true only
// means that the transaction has to be read. One shared bit of the mask is enough.
bool Account::mayCarry(TxHeight h, uint16_t carries) {
  const TxKindRecord* r = kindRecordAt(h);
  return !r || (r->carries & carries) != 0;
}

// The pointer leads into the memo, so it should not be held across a push, a cut or a clear.
const TxKindRecord* Account::kindRecordAt(TxHeight h) {
  if (!chainWalks.kinds.Covers(h) || !kindIndexFits()) return nullptr;
  return &chainWalks.kinds.At(h);
}

// The index is asked before the cache, which is why a height that was cut stays unreachable even
// while its entry remains in txCache. The lambda runs when the cache has to fetch, and passes the
// storage error on.
Result<TxPtr> Account::getTx(TxHeight height, AccountsStorage& st) {
  if (height < 0 || !heightChunks.HasPos(height)) return cerrors::New(cerrors::E_InvalidHeight);
  auto [tx, err] = txCache.GetLRUCachedValue(txCacheSize, height, false, [&](const TxHeight& h) {
    Result<TxPtr> r = st.txStorage.Read(addr, h);
    if (!r.ok()) return util::LRUcache::Fetched<TxPtr>{nullptr, false, r.error()};
    return util::LRUcache::Fetched<TxPtr>{*r, true, Error()};
  });
  if (err) return err;
  if (!tx) return cerrors::New(cerrors::E_DB_NotFound);
  if (height == getTxChainHeight() - 1) debugTopTx = tx;
  return tx;
}

TxPtr Account::getLatestTx(AccountsStorage& st) {
  const TxHeight h = getTxChainHeight();
  if (h == 0) return nullptr;
  Result<TxPtr> r = getTx(h - 1, st);
  return r.ok() ? *r : nullptr;
}

// Looks at exactly one height below and does not cross gaps: with chunks 0 to 4 and 8 to 12, the
// transaction before height 8 is null.
TxPtr Account::getPrevTx(const TxPtr& tx, AccountsStorage& st) {
  if (!tx || tx->Height <= 0) return nullptr;
  Result<TxPtr> r = getTx(tx->Height - 1, st);
  return r.ok() ? *r : nullptr;
}

// To is one past the last height of the stretch, so it has to equal the top plus one, and From
// must lie inside the top chunk. With a top chunk of 10 to 20, a stretch from 12 with To = 21
// stays; once the top is 21 it is cleared.
void Account::dropStaleExpressIndex() {
  // A stretch that does not end at the top of the chain's top chunk was
  // left behind by a change made past the account: it is not used.
  if (!expressIndex.Empty() &&
      (heightChunks.GetChunkCount() == 0 || expressIndex.To() != heightChunks.GetTopPos() + 1 ||
       heightChunks.GetLatestChunkBottomPos() > expressIndex.From()))
    expressIndex.Clear();
}

// Walks from the newest height down to the first transaction older than round. Inside the index's
// stretch only the express transactions are read; elsewhere each one is read and offered to the
// index. A failed read or a gap ends the walk, and what was collected so far is returned.
std::vector<TxPtr> Account::expressTxsDownToRound(RoundNum round, AccountsStorage& st) {
  std::vector<TxPtr> out;
  const TxHeight chainHeight = getTxChainHeight();
  dropStaleExpressIndex();
  TxHeight h = chainHeight - 1;
  while (h >= 0) {
    if (expressIndex.Covers(h)) {
      const auto [lo, runRound] = expressIndex.RunAt(h);
      // The run is judged by its one round, so an old run ends the walk without a single read.
      if (runRound < round) break;
      for (TxHeight e : expressIndex.ExpressIn(lo, h)) {
        Result<TxPtr> t = getTx(e, st);
        if (!t.ok() || !*t) return out;
        out.push_back(*t);
      }
      h = lo - 1;
      continue;
    }
    Result<TxPtr> r = getTx(h, st);
    if (!r.ok() || !*r) break;
    const TxPtr& t = *r;
    const bool express = t->Type == types::TX_TRANSFER_COIN_EXPRESS;
    if (t->Height == h)
      expressIndex.Seen(h, t->Round, express, h == chainHeight - 1, types::GetRefTxInfoFromTx(t.get()));
    // The round is tested after the index has seen the transaction, so the one that ends the walk
    // is recorded as well and a later walk can stop there without reading it.
    if (t->Round < round) break;
    if (express) out.push_back(t);
    h = t->Height - 1;
  }
  return out;
}

// Reader for the round search: h is moved to the closest held height, and anything under the
// summary's Height is refused, so the search does not reach into the summarized part.
TxPtr Account::loaderTx(TxHeight h, AccountsStorage& st) {
  const TxHeight sh = summary ? summary->Height : 0;
  auto [c, found] = heightChunks.GetClosestPosE(h);
  if (!found || c < sh) return nullptr;
  Result<TxPtr> r = getTx(c, st);
  return r.ok() ? *r : nullptr;
}

std::tuple<TxHeight, TxPtr, Error> Account::getRoundTxHeight(RoundNum round, bool returnBeforeTx, AccountsStorage& st) {
  const RoundNum sr = summary ? summary->Round : 0;
  const TxHeight sh = summary ? summary->Height : 0;
  // Rounds before the summary's cannot be searched. The summary's Height still serves as the
  // height, but a caller that wants the transaction before the round gets an error.
  if (round < sr) {
    if (!returnBeforeTx) return {sh, nullptr, Error()};
    return {sh, nullptr, Error::Text("not found")};
  }
  auto res =
      roundHeight.Get(round, returnBeforeTx, getTxChainHeight(), [this, &st](TxHeight h) { return loaderTx(h, st); });
  // In the state set by setGenesisAccount the summary has Round 1 and Height 1, so loaderTx
  // refuses height 0. The transaction before height 1 is the genesis one, and it is fetched here
  // directly.
  if (std::get<0>(res) == 1 && sr == 1 && returnBeforeTx) {
    Result<TxPtr> g = getTx(0, st);
    if (!g.ok()) return {1, nullptr, g.error()};
    return {1, *g, Error()};
  }
  return res;
}

// Every failure of the search becomes null, so null does not prove that the account had no
// transaction by then.
TxPtr Account::txAtRound(RoundNum round, AccountsStorage& st) {
  auto [h, tx, err] = getRoundTxHeight(round, true, st);
  (void)h;
  if (err) return nullptr;
  return tx;
}

TxPtr Account::getLatestLinkedTxFromRound(RoundNum round, AccountsStorage& st) {
  auto [h, tx, err] = getRoundTxHeight(round, false, st);
  (void)tx;
  if (err) return nullptr;
  // From the height found for the round, takes the chunk that holds the height before it and
  // returns that chunk's top: with a chunk of 5 to 12 and h = 8 the result is height 12. Null when
  // no chunk holds h − 1.
  auto [top, ok] = heightChunks.GetTopPosInSameChunkE(h - 1);
  if (!ok) return nullptr;
  Result<TxPtr> r = getTx(top, st);
  return r.ok() ? *r : nullptr;
}

// Takes heights below the given one out of the memos and the index; the rows stay in the table,
// where getTx no longer reaches them.
void Account::cutBottomHeightChunk(TxHeight height, AccountsStorage& st) {
  expressIndex.CutBelow(height);
  chainWalks.CutBelow(height);
  heightChunks.CutBottomBeforePos(height);
  writeIndex(st);
}

void Account::cutTopHeightChunk(TxHeight height, AccountsStorage& st) {
  expressIndex.CutFrom(height);
  chainWalks.CutFrom(height);
  heightChunks.CutTopFromPos(height);
  writeIndex(st);
}

// Records a height that may lie anywhere in the chain. With an express stretch of 10 to 19, an
// insert at 15 leaves it 16 to 19, while chainWalks keeps only what is below 15.
void Account::insertToHeightChunk(TxHeight height, AccountsStorage& st) {
  // A transaction written at a height the stretch claims replaced the one
  // it knew.
  if (height >= expressIndex.From()) expressIndex.CutBelow(height + 1);
  // The memos no longer know the transaction there, nor where walks end.
  chainWalks.CutFrom(height);
  heightChunks.InsertPos(height);
  writeIndex(st);
}

// Climbs from the lowest held height to the first one that can be read, then cuts the unreadable
// ones below it from the index, so a read can change and write the index. If none can be read, the
// index is left as it is.
TxPtr Account::readBottommostTx(AccountsStorage& st) {
  auto [h, ok] = heightChunks.GetBottomPosE();
  const TxHeight lowest = h;
  while (ok) {
    Result<TxPtr> r = getTx(h, st);
    if (r.ok()) {
      if (h != lowest) cutBottomHeightChunk(h, st);
      return *r;
    }
    std::tie(h, ok) = heightChunks.GetNextPosE(h);
  }
  return nullptr;
}

Error Account::rewindTxChain(TxHeight index, AccountsStorage& st,
                             const std::function<void(const Address&, const TxPtr&)>& onRemoved) {
  // An index at or above the chain height is an error, which includes any index on an empty chain.
  if (index >= getTxChainHeight()) return Error::Text("invalid index");
  // Every held height at or above index, from the top down, across gaps:
  // each one cut from the index is reported and deleted from the table.
  std::vector<TxHeight> held;
  for (const auto& c : heightChunks.Chunks()) {
    if (c.Top < index) continue;
    // With chunks 0 to 4 and 8 to 12 and index 3, held becomes 3, 4, 8 to 12, and the loop below
    // removes 12 first and 3 last.
    for (TxHeight h = std::max(c.Bottom, index); h <= c.Top; ++h) held.push_back(h);
  }
  for (auto it = held.rbegin(); it != held.rend(); ++it) {
    const TxHeight h = *it;
    // The transaction is read before its row is deleted, because onRemoved needs it, and before
    // the index is cut, because getTx refuses heights outside the index. One that cannot be read
    // is deleted without a report.
    Result<TxPtr> r = getTx(h, st);
    if (r.ok() && onRemoved) onRemoved(addr, *r);
    store::NoteFailedWrite("tx", st.txStorage.Del(addr, h));
    txCache.DelValue(h);
  }
  cutTopHeightChunk(index, st);
  rewindCachedKeys(index);
  TxPtr below;
  if (index > 0) {
    Result<TxPtr> r = getTx(index - 1, st);
    if (r.ok()) below = *r;
  }
  // The round memo is rewound only if the transaction just below the cut can be read; for index 0,
  // or after a failed read, it starts anew.
  if (below)
    roundHeight.Rewind(index);
  else
    roundHeight.Initialize();
  return {};
}

// Fills in the jump link of tx. The previous height is the closest held one to Height − 1 or, with
// no chunks, the last height under the summary: a summary of Height 1 gives 0.
Result<std::optional<types::HSMT::JumpLinkProof>> Account::setupTxJumpLink(TxData& tx, AccountsStorage& st) {
  TxHeight prev = 0;
  if (heightChunks.GetChunkCount() > 0)
    prev = heightChunks.GetClosestPos(tx.Height - 1);
  else
    prev = summary ? summary->Height - 1 : 0;
  auto r = AccountTxChain::GenerateObjJumpLink(tx.Height, prev, [this, &st](int32_t h) -> TxPtr {
    Result<TxPtr> t = getTx(h, st);
    return t.ok() ? *t : nullptr;
  });
  return types::HSMT::SetTxJumpLink(tx, std::move(r));
}

// Serves callers that bring their own way to read a transaction; the member function below does
// the same through getTx.
Result<std::optional<MerkleProof>> generateChainTxProof(const MerkleProof* proof, const std::vector<TxPtr>& savedTxs,
                                                        TxHeight from, TxHeight to,
                                                        const std::function<TxPtr(TxHeight)>& getTx) {
  return AccountTxChain::GenerateObjProof(proof, savedTxs, from, to, [&getTx](int32_t h) { return getTx(h); });
}

Result<std::optional<MerkleProof>> Account::generateTxProof(const MerkleProof* proof,
                                                            const std::vector<TxPtr>& savedTxs, TxHeight from,
                                                            TxHeight to, AccountsStorage& st) {
  return AccountTxChain::GenerateObjProof(proof, savedTxs, from, to, [this, &st](int32_t h) -> TxPtr {
    Result<TxPtr> t = getTx(h, st);
    return t.ok() ? *t : nullptr;
  });
}

TxPtr Account::searchFollowTx(const Address& sender, TxHeight senderHeight, const ShortDigest& txLink,
                              RoundNum confirmedRound, AccountsStorage& st) {
  const TxHeight top = getTxChainHeight();
  if (top == 0) return nullptr;
  // The index is asked by sender and height only, so the link still has to be compared on the
  // transaction that was read.
  auto refersToIt = [&](const TxPtr& tx) {
    const types::RefTxInfo* ref = types::GetRefTxInfoFromTx(tx.get());
    return ref && ref->RefAddr == sender && ref->RefIndex == senderHeight &&
           std::equal(ref->RefLink.begin(), ref->RefLink.end(), txLink.begin());
  };
  dropStaleExpressIndex();
  // From the newest transaction down while the transactions are of
  // confirmedRound or later, across gaps: inside the index's stretch only
  // the transactions that refer to the sender's height are read; below it
  // every one is read, and those just below the stretch extend it.
  TxHeight h = top - 1;
  while (h >= 0) {
    if (expressIndex.Covers(h)) {
      // lo is where the part of the stretch that is recent enough ends. When stopped is set, an
      // older transaction lies beneath it, so nothing further down can qualify and the search is
      // over.
      const auto [lo, stopped] = expressIndex.LowestOfRoundFrom(h, confirmedRound);
      for (TxHeight c : expressIndex.RefsIn(sender, senderHeight, lo, h)) {
        Result<TxPtr> t = getTx(c, st);
        if (!t.ok() || !*t) return nullptr;
        if (refersToIt(*t)) return *t;
      }
      if (stopped) return nullptr;
      // The walk goes on across a gap below the stretch.
      auto [c, ok] = heightChunks.GetClosestPosE(lo - 1);
      if (!ok || lo <= 0) return nullptr;
      h = c;
      continue;
    }
    Result<TxPtr> r = getTx(h, st);
    if (!r.ok() || !*r) return nullptr;
    const TxPtr& tx = *r;
    if (tx->Height == h)
      expressIndex.Seen(h, tx->Round, tx->Type == types::TX_TRANSFER_COIN_EXPRESS, h == top - 1,
                        types::GetRefTxInfoFromTx(tx.get()));
    // As in expressTxsDownToRound, the transaction that ends the walk has already been shown to
    // the index.
    if (tx->Round < confirmedRound) return nullptr;
    if (refersToIt(tx)) return tx;
    auto [c, ok] = heightChunks.GetClosestPosE(h - 1);
    if (!ok || h <= 0) return nullptr;
    h = c;
  }
  return nullptr;
}

// Sets the state as if the genesis transaction at height 0 were already summarized: Height 1 makes
// 1 the next height on an empty chain, and TxLink is the hash of that transaction.
void Account::setGenesisAccount(const Address& address, const types::TxGenesisAccount& tx) {
  auto s = std::make_shared<SummaryInfo>();
  s->Round = 1;
  s->Height = 1;
  Result<Digest> link = types::CalculateLinkHash(&tx);
  s->TxLink = link.ok() ? *link : Digest{};
  s->Balance = tx.Balance;
  // With SetRound 0 no round lies before the summary, so summaryHashAt never turns to PrevHash.
  s->SetRound = 0;
  auto u = std::make_shared<UserSummaryInfo>();
  u->Pkey = tx.Key;
  // The count comes from the destination, so the source has to be at least that long.
  std::copy(tx.KeyBindHash.begin(), tx.KeyBindHash.begin() + static_cast<long>(u->KeyBindHash.size()),
            u->KeyBindHash.begin());
  u->Vpkey = tx.ValidateKey;
  u->TargetRepresentative = address;
  u->SumBalance = tx.Balance;
  s->UserInfo = std::move(u);
  summary = std::move(s);
  // The hash is kept beside the summary and is not updated by itself, so it is taken once all
  // fields, UserInfo included, are in place.
  summaryHash = summary->CalculateHash();
}

// Walks down one height at a time from the given height to the first transaction that has a
// contract state hash. The walk ends at a gap or a failed read, so an empty result does not prove
// that no state lies below.
std::pair<TxPtr, std::optional<Digest>> Account::searchContractStateDataKeyTxFromHeight(TxHeight height,
                                                                                        AccountsStorage& st) {
  if (height < 0) return {nullptr, std::nullopt};
  Result<TxPtr> r = getTx(height, st);
  TxPtr tx = r.ok() ? *r : nullptr;
  while (tx) {
    auto [hash, h] = types::GetContractStateHashFromTx(tx.get());
    (void)h;
    if (hash) return {tx, *hash};
    tx = getPrevTx(tx, st);
  }
  return {nullptr, std::nullopt};
}

// The smallest-index search over [0, n) for the first i whose search finds
// a transaction whose state is missing (no transaction counts as not
// missing); every probe that finds a transaction is handed to onProbe.
void Account::bisectStateDataKeys(TxHeight n, AccountsStorage& st, const CheckExistFn& checkExist,
                                  const std::function<void(TxHeight, const Digest&, bool)>& onProbe) {
  // Relies on states being present up to some height and missing from there on. With n = 8, a
  // present state at height 2 and a missing one at 6, the probes are mid 4 (finds 2), 6 (finds 6)
  // and 5 (finds 2 again). onProbe can thus see the same height more than once.
  TxHeight lo = 0, hi = n;
  while (lo < hi) {
    const TxHeight mid = lo + (hi - lo) / 2;
    auto [pt, pk] = searchContractStateDataKeyTxFromHeight(mid, st);
    bool missing = false;
    if (pt) {
      missing = !checkExist(addr, pt->Height, *pk);
      onProbe(pt->Height, *pk, missing);
    }
    if (missing)
      hi = mid;
    else
      lo = mid + 1;
  }
}

std::pair<TxHeight, std::optional<Digest>> Account::searchContractLatestExistingStateDataKey(
    AccountsStorage& st, const CheckExistFn& checkExist) {
  // Class 2 accounts only; −1 with no key means that no existing state was found.
  if (Class() != 2) return {-1, std::nullopt};
  const TxHeight n = getTxChainHeight();
  auto [t, k] = searchContractStateDataKeyTxFromHeight(n - 1, st);
  if (!t) return {-1, std::nullopt};
  // When the newest state exists it is the answer, and the bisection is not needed.
  if (checkExist(addr, t->Height, *k)) return {t->Height, k};
  TxHeight bestH = -1;
  std::optional<Digest> bestK;
  bisectStateDataKeys(n, st, checkExist, [&](TxHeight h, const Digest& k, bool missing) {
    // Keeps the highest present state among the probes; in the example above that is height 2.
    if (!missing && h > bestH) {
      bestH = h;
      bestK = k;
    }
  });
  return {bestH, bestK};
}

// Returns the latest existing height, the first missing height and then their keys in the same
// order. Both heights are −1 when the newest state exists or there is none.
std::tuple<TxHeight, TxHeight, std::optional<Digest>, std::optional<Digest>>
Account::searchContractFirstMissingStateDataKey(AccountsStorage& st, const CheckExistFn& checkExist) {
  if (Class() != 2) return {-1, -1, std::nullopt, std::nullopt};
  const TxHeight n = getTxChainHeight();
  auto [t, k] = searchContractStateDataKeyTxFromHeight(n - 1, st);
  if (!t || checkExist(addr, t->Height, *k)) return {-1, -1, std::nullopt, std::nullopt};
  // One above the newest state, which is known to be missing, so the first missing probe always
  // lowers it. In the example above it starts at 7 and ends at 6, with latestH at 2.
  TxHeight firstH = t->Height + 1, latestH = -1;
  std::optional<Digest> firstK, latestK;
  bisectStateDataKeys(n, st, checkExist, [&](TxHeight h, const Digest& k, bool missing) {
    if (missing && h < firstH) {
      firstH = h;
      firstK = k;
    } else if (!missing && h > latestH) {
      latestH = h;
      latestK = k;
    }
  });
  return {latestH, firstH, latestK, firstK};
}

// A null s removes the summary. Otherwise an older round is refused, and so is the same round with
// another TxLink; the same round with the same link replaces what is held. summary and summaryHash
// have to change together.
Error Account::restoreSummaryInfo(const std::shared_ptr<SummaryInfo>& s) {
  if (!s) {
    summary.reset();
    summaryHash = Digest{};
    return {};
  }
  if (summary && summary->Round > s->Round) return Error::Text("summary is too old");
  if (summary && summary->Round == s->Round && summary->TxLink != s->TxLink) return Error::Text("conflicting summary");
  summary = s;
  summaryHash = s->CalculateHash();
  return {};
}

// Drops entries from memory only; getTx reads them again from storage while their heights are in
// the index.
void Account::pruneTxCache(RoundNum pruneRound) {
  txCache.DelValuesIf([pruneRound](const TxHeight&, const TxPtr& t) { return !t || t->Round < pruneRound; });
}

int64_t Account::calculateTxCacheSize(RoundNum topRound, RoundNum bottomRound, AccountsStorage& st) {
  auto [topH, t1, e1] = getRoundTxHeight(topRound, false, st);
  auto [botH, t2, e2] = getRoundTxHeight(bottomRound, false, st);
  (void)t1;
  (void)t2;
  // The round comparison also keeps the divisor below from being zero.
  if (e1 || e2 || bottomRound >= topRound) return MIN_ACCOUNTTX_CACHE_LIMIT;
  const int32_t diff = static_cast<int32_t>(static_cast<uint32_t>(topH) - static_cast<uint32_t>(botH));
  // Twice the average number of transactions per round: heights 1000 and 400 over 20 rounds give
  // 600·2/20 = 60, which is raised to the limit if it is smaller.
  const int64_t size = (static_cast<int64_t>(diff) * 2) / static_cast<int64_t>(topRound - bottomRound);
  return size > MIN_ACCOUNTTX_CACHE_LIMIT ? size : MIN_ACCOUNTTX_CACHE_LIMIT;
}

// ---------------------------------------------------------------------------
// Alive flags

// Rounds wrap: the round before 0 is 0xFFFFFFFF, where the latest event is
// in force, so an account switched on at round 0 is awake there only when
// its latest state is off.
bool Account::isAwakeAt(RoundNum r) const {
  // True only in the round of the switch itself: with a single event that switches on at 10, round
  // 10 is true and round 11 is false, since the event's Pos has to equal r.
  auto [i, ev] = aliveFlags.GetEventAtPos(r, false);
  (void)i;
  if (!ev || ev->Pos != r || ev->On == AF_off) return false;
  auto [j, prev] = aliveFlags.GetEventAtPos(static_cast<RoundNum>(r - 1), false);
  (void)j;
  return !prev || prev->On == AF_off;
}

// Returns the round since which the account has existed without a break, judged by the event in
// force at r − 1. Events that are not off are followed backwards: on at 10 and emigrating at 20
// give 10 for r = 25.
std::optional<RoundNum> Account::hasAccountAtRound(RoundNum r) const {
  auto [i, ev] = aliveFlags.GetEventAtPos(r - 1, false);
  if (!ev || ev->On == AF_off) return std::nullopt;
  // Pos 0 ends the walk, because Pos − 1 would wrap to the highest round.
  while (ev->Pos > 0) {
    auto [j, p] = aliveFlags.GetEventAtPos(ev->Pos - 1, false);
    if (!p || p->On == AF_off) break;
    ev = p;
    i = j;
  }
  return ev->Pos;
}

bool Account::isAliveAtLeastOnceBetween(RoundNum from, RoundNum to) const {
  return !aliveFlags.GetRangeIntersection(from, to, [](const AliveFlagEvent& e) { return afev_isAlive(e.On); }).empty();
}

// ---------------------------------------------------------------------------
// Guests (account side)

Result<GuestsHolderPtr> Account::GetGuestHolder(AccountsStorage& st) {
  // Guests are read on first use, when a holder is there but not loaded. A null holder is returned
  // as success and means no guests, so callers have to test both. After a failed read the unloaded
  // holder stays, and the next call tries again.
  if (guestsHolder && !guestsHolder->isLoaded) {
    Result<GuestsHolder> g = st.accountStorage.ReadGuests<GuestsHolder>(addr);
    if (!g.ok()) return g.error();
    guestsHolder = std::make_shared<GuestsHolder>(std::move(*g));
    guestsHolder->isLoaded = true;
  }
  return guestsHolder;
}

void Account::MakeGuestHolder() {
  guestsHolder = std::make_shared<GuestsHolder>();
  // Marked as loaded so that GetGuestHolder does not replace the new holder with what storage has.
  guestsHolder->isLoaded = true;
}

void Account::RestoreGuests(GuestsHolderPtr holder, RoundNum round) {
  if (!guestsHolder && !holder) return;
  guestsHolder = std::move(holder);
  // Set for a null holder too, since dropping the guests is also a change to be written.
  needWriteGuests = true;
  if (guestsHolder) {
    guestsHolder->DelHashCacheAfter(round);
    guestsHolder->isLoaded = true;
  }
}

// ---------------------------------------------------------------------------
// Leaf hash and proofs

RoundNum Account::GetConfirmingHashRound(RoundNum r) const {
  // Chooses the round at which the leaf is computed. Emigrating at 20 gives 21 for every later
  // round until another event, which freezes the leaf; at 21 the flag hash looks at round 20 and
  // so still sees that event.
  const AliveFlagEvent* ev = aliveFlags.GetEventAtPos(r - 1, true).second;
  if (ev->On == AF_off) return 0;
  if (ev->On == AF_emigrating) return ev->Pos + 1;
  return r;
}

Digest Account::getTxChainHash(RoundNum round, AccountsStorage& st) {
  TxPtr tx = txAtRound(round, st);
  // A transaction under the summary's Height gives way to the summary's TxLink. With neither a
  // transaction nor a summary the hash is all zeros.
  if (tx && (!summary || tx->Height >= summary->Height)) {
    Result<Digest> h = types::CalculateLinkHash(tx.get());
    return h.ok() ? *h : Digest{};
  }
  if (summary) return summary->TxLink;
  return Digest{};
}

Digest Account::calculateAliveflagHash(RoundNum round) const {
  return CalculateAliveFlagHash(*aliveFlags.GetEventAtPos(round - 1, true).second);
}

Digest Account::calculateGuestsHash(RoundNum round, AccountsStorage& st) {
  Result<GuestsHolderPtr> g = GetGuestHolder(st);
  if (!g.ok() || !*g) return Digest{};
  return (*g)->CalcHash(round);
}

ShortDigest Account::calculateGuestsSyncHash(RoundNum round, AccountsStorage& st) {
  Result<GuestsHolderPtr> g = GetGuestHolder(st);
  if (!g.ok() || !*g) return ShortDigest{};
  return (*g)->CalcSyncHash(round);
}

// Rounds before SetRound answer with PrevHash, so putting in a summary does not change the leaves
// of earlier rounds.
Digest Account::summaryHashAt(RoundNum c) const {
  if (!summary) return Digest{};
  if (c < summary->SetRound) return summary->PrevHash;
  return summaryHash;
}

// Computes every node of the account's small hash tree: leaf = ((h0, ((h1_0_0, h1_0_1), h1_1)),
// h2). The order within each pair matters, because the proofs below name their siblings as left or
// right. h0 is the address followed by zero bytes.
Account::LeafParts Account::leafParts(RoundNum c, AccountsStorage& st) {
  LeafParts p;
  p.h0 = Digest{};
  std::copy(addr.begin(), addr.end(), p.h0.begin());
  p.h2 = getTxChainHash(c, st);
  p.h1_0_0 = calculateAliveflagHash(c);
  p.h1_0_1 = calculateGuestsHash(c, st);
  p.h1_0 = acctH(p.h1_0_0, p.h1_0_1);
  p.h1_1 = summaryHashAt(c);
  p.h1 = acctH(p.h1_0, p.h1_1);
  p.h01 = acctH(p.h0, p.h1);
  p.leaf = acctH(p.h01, p.h2);
  return p;
}

Digest Account::calculateLinkHashForce(RoundNum round, AccountsStorage& st) { return leafParts(round, st).leaf; }

// An account that is not alive has an all-zero leaf; calculateLinkHashForce skips that test and
// takes the round as given.
Digest Account::calculateLinkHash(RoundNum round, AccountsStorage& st) {
  if (!isAliveAt(round)) return Digest{};
  return calculateLinkHashForce(GetConfirmingHashRound(round), st);
}

// Siblings have to be listed from the bottom of the tree upwards, with side 1 for a left sibling
// and 0 for a right one. If the account is not alive, the proof comes back without additions,
// together with an error.
std::pair<MerkleProof, Error> Account::appendLeafSiblings(
    MerkleProof proof, RoundNum round, bool atConfirmingRound,
    std::initializer_list<std::pair<int, Digest LeafParts::*>> siblings, AccountsStorage& st) {
  if (!isAliveAt(round)) return {std::move(proof), cerrors::New(cerrors::E_NoAccount)};
  const LeafParts p = leafParts(atConfirmingRound ? GetConfirmingHashRound(round) : round, st);
  for (const auto& [side, part] : siblings) proof.AddHash(side, p.*part);
  return {std::move(proof), Error()};
}

// From h2: h01 on the left, the parts at the given round itself.
std::pair<MerkleProof, Error> Account::generateProofFromTxChainHash(MerkleProof proof, RoundNum round,
                                                                    AccountsStorage& st) {
  return appendLeafSiblings(std::move(proof), round, false, {{1, &LeafParts::h01}}, st);
}

// From h0: h1 and h2 on the right.
std::pair<MerkleProof, Error> Account::generateProofFromAddress(MerkleProof proof, RoundNum round,
                                                                AccountsStorage& st) {
  return appendLeafSiblings(std::move(proof), round, true, {{0, &LeafParts::h1}, {0, &LeafParts::h2}}, st);
}

// From h1_1: h1_0 and h0 on the left, h2 on the right.
std::pair<MerkleProof, Error> Account::generateProofFromSummary(MerkleProof proof, RoundNum round,
                                                                AccountsStorage& st) {
  // Upwards from h1_1: with h1_0 it gives h1, with h0 it gives h01, and with h2 the leaf.
  return appendLeafSiblings(std::move(proof), round, true,
                            {{1, &LeafParts::h1_0}, {1, &LeafParts::h0}, {0, &LeafParts::h2}}, st);
}

std::tuple<MerkleProof, Digest, Digest, Error> Account::generateProofFromStoredDataHash(MerkleProof proof,
                                                                                        RoundNum round,
                                                                                        AccountsStorage& st) {
  if (!isAliveAt(round)) return {std::move(proof), Digest{}, Digest{}, cerrors::New(cerrors::E_NoAccount)};
  // Tested before the summary is used, and it also refuses rounds to which the summary does not
  // apply.
  if (!summaryApplies(round)) return {std::move(proof), Digest{}, Digest{}, Error::Text("no summary at the round")};
  // The steps inside the summary have to be added first, since a proof grows from the bottom and
  // generateProofFromSummary continues from the summary's hash.
  summary->GenerateProofFromStoredDataHash(proof);
  auto [p, err] = generateProofFromSummary(std::move(proof), round, st);
  if (err) return {std::move(p), Digest{}, Digest{}, err};
  return {std::move(p), summary->StoredDataHash, summary->TxLink, Error()};
}

}  // namespace qc::ledger::account
