/*
 * Keeps the transactions of the accounts a node holds, with gaps allowed, next to the node's host,
 * its shard number and key binds. HoldTxChain finds the account by address and hands chain work to
 * HoldAccount, where heightChunks decides which heights exist, txCache saves reads and `kinds`
 * speeds up searches by round. A transaction and the index listing it are stored in one batch
 * before memory changes. Small records whose write fails are remembered and tried again by
 * StoreUnstoredRecords, which later changes call first. At a start, LoadStorage fills the maps and
 * ReconcileWithLedger then brings the chains in step with the ledger.
 */
#include "ledger/holdchain/holdtxchain.h"

#include <algorithm>
#include <filesystem>

#include "ledger/account/account.h"
#include "ledger/account/txchaintraits.h"
#include "ledger/store/failedwrites.h"
#include "types/core/address.h"
#include "types/core/switches.h"
#include "types/tx/tx.h"
#include "types/HSMT/txtraits.h"
#include "types/tx/txfields.h"
#include "util/assert/assert.h"
#include "util/cerrors/cerrors.h"
#include "util/clog/clog.h"
#include "util/strfmt/strfmt.h"

namespace qc::ledger::holdchain {

using account::AccountTxChain;
using types::Writer;
using account::AliveFlagEvent;
using account::CalculateAliveFlagHash;
using account::IStoredDataChain;
using account::OnOffState;
using account::SummaryInfo;
using store::AccountsStorage;
using store::HoldAccountRecord;
using store::HostRecord;
using store::LedgerStorageHold;
using store::makeAddrKey;
using store::makeTxKeyKey;
using store::TableBatch;
using util::storage::StorageFactory;

namespace cerrors = util::cerrors;
using util::chunklist::HeightChunks;

namespace {

Error htcNoAccount() { return cerrors::New(cerrors::E_NoAccount); }

// Whether two records are the same transaction: their signed hashes agree.
// The bodies count, unlike the quick identity test of propagation.
Result<bool> htcSameSignedTx(const TxData& a, const TxData& b) {
  // A hash that cannot be computed is returned as an error and not as "different", so insertTx
  // does not report a conflict it has not established.
  Result<Digest> ha = types::calculateTxHash(a, true);
  if (!ha.ok()) return ha.error();
  Result<Digest> hb = types::calculateTxHash(b, true);
  if (!hb.ok()) return hb.error();
  return *ha == *hb;
}

std::string htcAddrKey(const Address& addr) { return util::strfmt::Sprintf("%x", addr); }

// A held account's chain as the stored-data proofs read it: held heights
// only, so a gap reads as no transaction.
class HtcStoredDataChain final : public IStoredDataChain {
 public:
  // The adapter shares ownership of the account, so it can still be read after RemoveAccount. The
  // storage is held by reference and must outlive the adapter.
  HtcStoredDataChain(HoldAccountPtr account, LedgerStorageHold& st) : account(std::move(account)), st(st) {}
  const Address& Addr() const override { return account->GetAddr(); }
  // These reads pass false for updateCache, so walking a long chain for a proof does not push
  // recently used transactions out of the cache.
  TxPtr TxBeforeRound(RoundNum round) override { return account->findTxAtRound(round, st, false); }
  TxPtr GetPrevTx(const TxPtr& tx) override { return account->getPrevTx(tx, st, false); }
  TxPtr GetTx(TxHeight height) override {
    Result<TxPtr> r = account->getTx(height, st, false);
    return r.ok() ? *r : nullptr;
  }

 private:
  HoldAccountPtr account;
  LedgerStorageHold& st;
};

}  // namespace

// ---------------------------------------------------------------------------
// HoldAccount

TxHeight HoldAccount::chainHeight() const {
  // The height is one above the top position and does not count what is held: heights 3 to 5 and 9
  // give 10. An empty chain gives 0.
  const TxHeight top = heightChunks.GetTopPos();
  return top < 0 ? 0 : top + 1;
}

TxHeight HoldAccount::heldBelow(TxHeight h) const {
  // Asking from h - 1 leaves h itself out: with 3, 4 and 7 held, heldBelow(7) is 4. The result
  // crosses gaps, and a negative one ends the downward loops.
  if (h <= 0) return -1;
  return heightChunks.GetClosestPos(h - 1);
}

TxHeight HoldAccount::heldAbove(TxHeight h) const { return heightChunks.GetNextPos(h); }

Error HoldAccount::writeIndex(LedgerStorageHold& st) const { return st.holdTxStorage.WriteTxIndex(addr, heightChunks); }

Error HoldAccount::writeRecord(LedgerStorageHold& st) const {
  return st.holdAccountStorage.Write(HoldAccountRecord{addr, latestAFHash, hasKeyBind});
}

// The index decides before cache and store are asked, so a height it does not list is refused
// whatever they contain. A listed height whose record reads as null is refused with the same code.
Result<TxPtr> HoldAccount::getTx(TxHeight height, LedgerStorageHold& st, bool updateCache) {
  if (height < 0) return cerrors::Newf(cerrors::E_InvalidHeight, "height is under zero");
  if (!heightChunks.HasPos(height)) return cerrors::New(cerrors::E_InvalidHeight);
  Error readErr;
  auto [tx, err] = txCache.GetLRUCachedValue(
      HoldTxCacheLimit, height, false, [&](const TxHeight& h) -> util::LRUcache::Fetched<TxPtr> {
        Result<TxPtr> r = st.holdTxStorage.Read(addr, h);
        if (!r.ok()) return {nullptr, false, r.error()};
        // The middle value says whether the cache keeps the result. A null is not kept, so the
        // next call goes to the store again.
        return {*r, updateCache && *r != nullptr, Error()};
      });
  if (err) return err;
  if (!tx) return cerrors::New(cerrors::E_InvalidHeight);
  return tx;
}

// Null stands for an empty chain as well as for a top transaction that cannot be read. Callers
// that must tell them apart use getTx.
TxPtr HoldAccount::getLatestTx(LedgerStorageHold& st, bool updateCache) {
  const TxHeight top = heightChunks.GetTopPos();
  if (top < 0) return nullptr;
  Result<TxPtr> r = getTx(top, st, updateCache);
  return r.ok() ? *r : nullptr;
}

// Steps to exactly the height below, not to the next one held, so a walk with this method ends at
// the first gap. Loops that must cross gaps use heldBelow.
TxPtr HoldAccount::getPrevTx(const TxPtr& tx, LedgerStorageHold& st, bool updateCache) {
  if (!tx || tx->Height - 1 < 0) return nullptr;
  Result<TxPtr> r = getTx(tx->Height - 1, st, updateCache);
  return r.ok() ? *r : nullptr;
}

std::tuple<TxHeight, TxPtr, Error> HoldAccount::getRoundTxHeight(RoundNum round, bool returnBeforeTx,
                                                                 LedgerStorageHold& st) {
  if (returnBeforeTx) return {0, nullptr, Error::Text("not support returnBeforeTx")};
  // Walks up to the first held height whose round is at least `round`. With heights 2, 3 and 5 in
  // rounds 10, 20 and 30, round 15 gives 3 and round 40 gives the chain height 6.
  for (TxHeight h = heightChunks.GetBottomPos(); h >= 0; h = heldAbove(h)) {
    Result<TxPtr> r = getTx(h, st, false);
    if (!r.ok()) return {0, nullptr, r.error()};
    if ((*r)->Round >= round) return {h, nullptr, Error()};
  }
  return {chainHeight(), nullptr, Error()};
}

std::tuple<TxHeight, TxPtr, Error> HoldAccount::getRoundTxHeightReturnBeforeTx(RoundNum round, LedgerStorageHold& st) {
  // The same walk also remembers the last transaction passed: for round 15 in that example it
  // returns height 3 with the transaction of height 2. `before` stays null if the first one
  // already qualifies.
  TxPtr before;
  for (TxHeight h = heightChunks.GetBottomPos(); h >= 0; h = heldAbove(h)) {
    Result<TxPtr> r = getTx(h, st, false);
    if (!r.ok()) return {0, nullptr, r.error()};
    if ((*r)->Round >= round) return {h, before, Error()};
    before = *r;
  }
  return {chainHeight(), before, Error()};
}

// Uses the kind index to skip heights a search need not read. A height outside the index is
// returned as it is, so the caller reads the transaction itself.
TxHeight HoldAccount::heightToRead(TxHeight h, uint16_t carries, RoundNum minRound) {
  if (h < 0) return -1;
  if (!kinds.Covers(h)) return h;
  // An index that no longer matches the held heights would skip wrongly, so it is dropped and the
  // search goes on by reading.
  if (!kinds.Fits(heightChunks)) {
    kinds.Clear();
    return h;
  }
  const TxHeight next = kinds.NextToRead(h, carries, minRound);
  // A result below the index's lowest height means nothing in the indexed stretch qualifies. The
  // search then continues at the first held height under it.
  return next >= kinds.Lo() ? next : heldBelow(kinds.Lo());
}

// Finds the topmost held transaction whose round is below `round`. The kind index is tried first,
// then a binary search within each gapless stretch, and at last a plain walk if a record cannot be
// read.
TxPtr HoldAccount::findTxAtRound(RoundNum round, LedgerStorageHold& st, bool updateCache) {
  const TxHeight from = heightToRead(heightChunks.GetTopPos(), 0, round);
  if (from < 0) return nullptr;
  if (kinds.Covers(from) && kinds.At(from).round < round) {  // the index's answer
    Result<TxPtr> r = getTx(from, st, updateCache);
    if (r.ok()) return *r;
  }
  // Takes the round from the kind index where it can, which saves a read. An empty result means an
  // unreadable record and ends the binary search, which could not choose a side.
  auto roundAt = [&](TxHeight h) -> std::optional<RoundNum> {
    if (kinds.Covers(h)) return kinds.At(h).round;
    Result<TxPtr> r = getTx(h, st, false);
    if (!r.ok()) return std::nullopt;
    return (*r)->Round;
  };
  const auto& chunks = heightChunks.Chunks();
  bool readable = true;
  // The stretches are tried from the top down, so the first that contains an answer contains the
  // highest one.
  for (auto it = chunks.rbegin(); readable && it != chunks.rend(); ++it) {
    if (it->Bottom > from) continue;
    TxHeight lo = it->Bottom, hi = std::min(it->Top, from);
    std::optional<RoundNum> bottom = roundAt(lo);
    if (!bottom) {
      readable = false;
      break;
    }
    if (*bottom >= round) continue;  // and so is every height above it
    // lo's round is below `round`: the answer lies in [lo, hi].
    while (readable && lo < hi) {
      // The midpoint is rounded up so that `lo = mid` always advances: for 4 and 5 it is 5, while
      // rounding down would give 4 again and loop forever. With rounds 10, 20, 30, 40 at heights 4
      // to 7 and round 35, the steps are 6, then 7, and the answer is 6.
      const TxHeight mid = lo + (hi - lo + 1) / 2;
      std::optional<RoundNum> r = roundAt(mid);
      if (!r) readable = false;
      else if (*r < round) lo = mid;
      else hi = mid - 1;
    }
    if (!readable) break;
    Result<TxPtr> r = getTx(lo, st, updateCache);
    if (r.ok()) return *r;
    readable = false;
  }
  // Each stretch was searched and none reaches below the round, so null is a definite answer here
  // and not a failed read.
  if (readable) return nullptr;
  // A held transaction that cannot be read: the walk from the top, which
  // ends where a read fails.
  TxPtr tx = getLatestTx(st, updateCache);
  while (tx && tx->Round >= round) tx = getPrevTx(tx, st, updateCache);
  return tx;
}

// Checks a transaction against its held neighbours, stores it with the new index, and changes
// memory last. An error return before that point leaves the account's chain as it was.
Error HoldAccount::insertTx(const TxPtr& tx, LedgerStorageHold& st, bool updateCache, bool requireLink) {
  if (!tx) return cerrors::New(cerrors::E_InvalidTx);
  const TxHeight h = tx->Height;
  if (h < 0) return cerrors::Newf(cerrors::E_InvalidHeight, "height is under zero");
  if (heightChunks.HasPos(h)) {
    Result<TxPtr> held = getTx(h, st, true);
    if (!held.ok()) return held.error();
    Result<bool> same = htcSameSignedTx(**held, *tx);
    if (!same.ok()) return same.error();
    // The same transaction again is a success without a write, so callers may pass heights that
    // are already held. A different one at the height is a conflict and does not replace it.
    if (*same) return {};
    return cerrors::New(cerrors::E_ConflictingTx);
  }
  if (h > 0 && heightChunks.HasPos(h - 1)) {
    // The link is computed from the transaction below and compared with the one the new
    // transaction carries. With no transaction held directly below, there is nothing to compare.
    Result<TxPtr> below = getTx(h - 1, st, false);
    if (!below.ok()) return below.error();
    Result<Digest> link = types::CalculateLinkHash(below->get());
    if (!link.ok()) return link.error();
    if (*link != tx->PrevLink) return cerrors::New(cerrors::E_PrevLinkMismatched);
  }
  // The held transaction above must link to the new one as well: a chain
  // whose pieces do not link is no chain.
  if (heightChunks.HasPos(h + 1)) {
    Result<TxPtr> above = getTx(h + 1, st, false);
    if (!above.ok()) return above.error();
    Result<Digest> link = types::CalculateLinkHash(tx.get());
    if (!link.ok()) return link.error();
    if (*link != (*above)->PrevLink) return cerrors::Newf(cerrors::E_PrevLinkMismatched, "next tx link mismatched");
  }
  // With requireLink the new height must touch a held one, so no gap can open. An empty chain has
  // no neighbour to touch and accepts its first transaction at whatever height it has.
  if (requireLink && heightChunks.GetChunkCount() > 0 && !heightChunks.HasPos(h - 1) && !heightChunks.HasPos(h + 1))
    return cerrors::New(cerrors::E_PrevLinkMismatched);
  // On top of a stretch the kind index holds whole, the index goes on.
  const bool onKindStretch = heightChunks.GetChunkCount() > 0 && heightChunks.GetTopPos() == h - 1 &&
                             heightChunks.GetLatestChunkBottomPos() <= kinds.Lo() && kinds.Fits(heightChunks);
  // This is read before heightChunks is replaced, since afterwards the top would already be h.
  const bool onTop = heightChunks.GetTopPos() < h;
  // The height is added to a copy, so a failed write leaves the account with the index that
  // matches its store.
  HeightChunks next = heightChunks.Clone();
  next.InsertPos(h);
  // The record and the index that lists it go in one write.
  {
    TableBatch batch(st.holdTxStorage);
    // An inactive batch skips the writes, and the insertion then goes on in memory alone.
    if (batch.Active()) {
      if (Error e = batch.Put(makeTxKeyKey(addr, h), [&](Writer& w) { return types::WriteTx(tx.get(), w); })) return e;
      if (Error e = batch.Put(makeAddrKey(addr), [&](Writer& w) { return next.Write(w); })) return e;
      if (Error e = batch.Commit()) {
        store::NoteFailedWrite("holdtx", e);
        return e;
      }
    }
  }
  // From here on nothing can fail: index, cache and kind index are brought up to the stored state
  // together.
  heightChunks = std::move(next);
  txCache.PutValue(HoldTxCacheLimit, h, tx, updateCache);
  // Below the top the stretch (gapless, at the top) is untouched.
  if (onTop) kinds.Pushed(h, account::TxKindRecord{tx->Round, tx->Type, account::TxCarriesOf(addr, *tx)}, onKindStretch);
  return {};
}

// Removes the heights from minHeight up, and the whole chain when minHeight is negative. A height
// at or above the chain height is refused, which for an empty chain includes 0.
Error HoldAccount::removeTxFrom(TxHeight minHeight, LedgerStorageHold& st) {
  const TxHeight height = chainHeight();
  if (minHeight >= height) return cerrors::New(cerrors::E_InvalidHeight);
  std::vector<TxHeight> gone;
  // Starts at the first held height not below minHeight: with 2, 3 and 7 held and minHeight 5,
  // heldAbove(4) gives 7.
  TxHeight pos = minHeight >= 0 && heightChunks.HasPos(minHeight) ? minHeight : heldAbove(std::max(minHeight, 0) - 1);
  if (minHeight < 0) pos = heightChunks.GetBottomPos();
  // The heights are collected before the index is cut, because the walk reads that same index.
  while (pos >= 0 && pos < height) {
    gone.push_back(pos);
    pos = heldAbove(pos);
  }
  HeightChunks next = heightChunks.Clone();
  if (minHeight < 0) next.Clear();
  else next.CutTopFromPos(minHeight);
  // The deletions and the shortened index go in one write.
  {
    TableBatch batch(st.holdTxStorage);
    if (batch.Active()) {
      for (TxHeight p : gone) batch.Delete(makeTxKeyKey(addr, p));
      (void)batch.Put(makeAddrKey(addr), [&](Writer& w) { return next.Write(w); });
      // Not kept: a start brings the held chain in step with the ledger.
      store::NoteFailedWrite("holdtx", batch.Commit());
    }
  }
  // Cached entries must go with the index. Once another transaction is inserted at such a height,
  // a stale entry could answer for it.
  for (TxHeight p : gone) txCache.DelValue(p);
  heightChunks = std::move(next);
  if (minHeight < 0) kinds.Clear();
  else kinds.CutFrom(minHeight);
  return {};
}

Result<std::optional<types::HSMT::JumpLinkProof>> HoldAccount::setupTxJumpLink(types::TxData& tx,
                                                                               LedgerStorageHold& st) {
  // The link is built on the highest held transaction below this one, so tx need not be in the
  // chain yet. SetTxJumpLink then writes the result into tx itself.
  const TxHeight top = heldBelow(tx.Height);
  auto r = AccountTxChain::GenerateObjJumpLink(tx.Height, top, [&](int32_t h) -> TxPtr {
    Result<TxPtr> t = getTx(h, st, false);
    return t.ok() ? *t : nullptr;
  });
  return types::HSMT::SetTxJumpLink(tx, std::move(r));
}

// ---------------------------------------------------------------------------
// HoldTxChain: host, shard and accounts

HoldTxChain::~HoldTxChain() = default;

// Not a reset of memory alone: ClearHostAccount also deletes the stored host record if a host is
// set.
void HoldTxChain::Init(types::IEventProc* ep) {
  accounts.clear();
  debugAccounts.clear();
  ClearHostAccount();
  localShard = -1;
  evproc = ep;
  openAccountKeyBind.clear();
}

// Tries again what earlier calls could not store and returns true when nothing is waiting. The
// first failure ends the pass, and the remaining marks stay for the next call.
bool HoldTxChain::StoreUnstoredRecords() {
  // Tables that take no writes now would drop them: the records wait.
  if (!storage.hostStorage.IsWritable()) return UnstoredRecordCount() == 0;
  if (shardUnstored) {
    const Error err = storage.hostStorage.WriteLocalShardNum(localShard);
    store::NoteFailedWrite("host", err);
    if (err) return false;
    shardUnstored = false;
  }
  if (clearedHostUnstored) {
    // A host set since wrote its own record.
    const Error err = host ? Error() : storage.hostStorage.DelHost();
    store::NoteFailedWrite("host", err);
    if (err) return false;
    clearedHostUnstored = false;
  }
  while (!unstoredAccounts.empty()) {
    // The address is copied because KeepWhileUnstored changes the set while addr is still in use.
    // The loop ends because a stored address leaves the set.
    const Address addr = *unstoredAccounts.begin();
    Error err;
    // The present state is written, not the one whose write failed. An address no longer in the
    // map was removed meanwhile, so its record and index are deleted instead.
    if (HoldAccountPtr a = getHoldAccount(addr)) {
      err = a->writeRecord(storage);
      if (!err) err = a->writeIndex(storage);
      if (!err && a->keyBind) err = storage.holdAccountStorage.WriteKeyBindInfo(addr, *a->keyBind);
    } else {
      err = storage.holdAccountStorage.Del(addr);
      if (!err) err = storage.holdTxStorage.DelTxIndex(addr);
    }
    store::KeepWhileUnstored(storage.holdAccountStorage, "holdacc", unstoredAccounts, addr, err);
    if (err) return false;
  }
  while (!unstoredOpenKeyBinds.empty()) {
    const Address addr = *unstoredOpenKeyBinds.begin();
    auto it = openAccountKeyBind.find(addr);
    // The map decides here too: a list that is there is written, and an address without one has
    // its stored entry deleted.
    const Error err = it != openAccountKeyBind.end() ? storage.keyBindInfoStorage.Write(addr, it->second)
                                                     : storage.keyBindInfoStorage.Del(addr);
    store::KeepWhileUnstored(storage.keyBindInfoStorage, "keybind", unstoredOpenKeyBinds, addr, err);
    if (err) return false;
  }
  return true;
}

void HoldTxChain::ClearHostAccount() {
  (void)StoreUnstoredRecords();
  // Remembered before the reset, because the stored record is deleted only if there was a host to
  // clear.
  const bool hadHost = host.has_value();
  host.reset();
  hostVkey = types::VKeyPair{};
  hostKeyBind.reset();
  // A cleared host must not come back at the next start.
  if (hadHost) {
    const Error err = storage.hostStorage.DelHost();
    store::NoteFailedWrite("host", err);
    // A mark left by an earlier failed deletion is kept even if this one succeeds.
    // StoreUnstoredRecords is the place that takes it down.
    clearedHostUnstored = clearedHostUnstored || err;
  }
}

Error HoldTxChain::SetHostAccount(const Address& addr, const types::VSecretKey& vskey, const types::VPublicKey& vpkey) {
  (void)StoreUnstoredRecords();
  // The host record first: a host that a start would not find is not set.
  if (Error err = storage.hostStorage.WriteHost(addr, vpkey, vskey)) {
    store::NoteFailedWrite("host", err);
    return Error::Text("the host record is not stored: " + err.text());
  }
  host = addr;
  hostVkey.sk = vskey;
  hostVkey.pk = vpkey;
  // The previous host's key bind is dropped before the new one is read, so an error below cannot
  // leave it attached to the new host. On such an error the host itself stays set and stored.
  hostKeyBind.reset();
  Result<std::shared_ptr<types::KeyBindInfo>> kb = GetAccountKeyBindInfo(addr);
  if (!kb.ok()) {
    // Not held yet: the host has no key bind to read.
    if (cerrors::ErrCode(kb.error()) == cerrors::E_NoAccount) return {};
    return kb.error();
  }
  hostKeyBind = *kb;
  return {};
}

std::pair<std::optional<Address>, std::shared_ptr<types::KeyBindInfo>> HoldTxChain::GetHost() const {
  return {host, hostKeyBind};
}

void HoldTxChain::SetLocalShard(ShardNum shard) {
  (void)StoreUnstoredRecords();
  localShard = shard;
  const Error err = storage.hostStorage.WriteLocalShardNum(shard);
  store::NoteFailedWrite("host", err);
  // An error sets the mark. Without one, an earlier mark is taken down only if ReachedStore
  // confirms the write, so a table that quietly took nothing does not count as stored.
  shardUnstored = err || (shardUnstored && !store::ReachedStore(storage.hostStorage, err));
}

// Changes memory alone and leaves storing to the caller. An account already there is returned
// unchanged with true, and the given round is then ignored.
std::pair<HoldAccountPtr, bool> HoldTxChain::createAccount(const Address& addr, RoundNum round) {
  auto it = accounts.find(addr);
  if (it != accounts.end()) return {it->second, true};
  auto a = std::make_shared<HoldAccount>(addr, round);
  accounts.emplace(addr, a);
  if (types::TF_USE_STRING_ACCOUNT_KEY) debugAccounts.emplace(htcAddrKey(addr), a);
  return {a, false};
}

Error HoldTxChain::AddAccount(const Address& addr, RoundNum round) {
  (void)StoreUnstoredRecords();
  auto [a, existed] = createAccount(addr, round);
  if (existed) return Error::Text("already existing account");
  Error err = a->writeRecord(storage);
  if (!err) err = a->writeIndex(storage);
  // A failed write is not an error for the caller: the account is held in memory and its address
  // waits in unstoredAccounts.
  store::KeepWhileUnstored(storage.holdAccountStorage, "holdacc", unstoredAccounts, addr, err);
  return {};
}

Error HoldTxChain::RemoveAccount(const Address& addr) {
  auto it = accounts.find(addr);
  if (it == accounts.end()) return htcNoAccount();
  HoldAccountPtr a = it->second;
  if (a->assetStorage) a->assetStorage->Close();
  // The account leaves the map before waiting records are stored. If its address is among them,
  // the retry then sees no account and deletes the record instead of writing it again.
  accounts.erase(it);
  if (types::TF_USE_STRING_ACCOUNT_KEY) debugAccounts.erase(htcAddrKey(addr));
  (void)StoreUnstoredRecords();
  Error err = storage.holdAccountStorage.Del(addr);
  if (!err) err = storage.holdTxStorage.DelTxIndex(addr);
  store::KeepWhileUnstored(storage.holdAccountStorage, "holdacc", unstoredAccounts, addr, err);
  return {};
}

std::pair<bool, bool> HoldTxChain::HasAccount(const Address& addr) const {
  auto it = accounts.find(addr);
  if (it == accounts.end()) return {false, false};
  // The first flag says whether the account is held, the second whether it has a key bind. The
  // second is false as well for an unknown address.
  return {true, it->second->hasKeyBind};
}

bool HoldTxChain::HasAliveAccount(const Address& addr) const {
  auto it = accounts.find(addr);
  // Alive is read from the alive-flag hash alone: blank means not alive, and an address that is
  // not held counts the same.
  return it != accounts.end() && it->second->latestAFHash != types::BlankDigest;
}

RoundNum HoldTxChain::DebugGetAccountEmptyKeyBindRound(const Address& addr) const {
  auto it = accounts.find(addr);
  return it == accounts.end() ? 0 : it->second->emptyKBRound;
}

std::vector<Address> HoldTxChain::GetAddrList(bool includeHost) const {
  std::vector<Address> out;
  // Without a host the list is empty even when accounts are held, whatever includeHost says.
  if (!host) return out;
  out.reserve(accounts.size());
  // The map is ordered by the address bytes: the list is always sorted.
  for (const auto& [addr, a] : accounts) {
    (void)a;
    if (!includeHost && addr == *host) continue;
    out.push_back(addr);
  }
  return out;
}

HoldAccountPtr HoldTxChain::getHoldAccount(const Address& addr) const {
  auto it = accounts.find(addr);
  return it == accounts.end() ? nullptr : it->second;
}

// Opens the account's asset store at its first use and keeps it on the account. The caller gets a
// plain pointer that the account owns, so it must not be kept beyond the account.
Result<assetstorage::AssetStorage*> HoldTxChain::assetStorageOf(HoldAccount& a) {
  if (!a.assetStorage) {
    auto st = std::make_unique<assetstorage::AssetStorage>();
    const std::string parent = storage.GetDBFolder() + "/asset";
    const std::string folder = parent + "/" + util::strfmt::Sprintf("%x", a.addr);
    // A store makes its own folder only, not the folder above it.
    std::error_code mkErr;
    if (!storage.GetDBFolder().empty()) std::filesystem::create_directories(parent, mkErr);
    if (Error e = st->Init(folder, storage.GetMakeStorage())) return e;
    // The store is attached after Init has succeeded, so a failed opening is tried again at the
    // next call.
    a.assetStorage = std::move(st);
  }
  return a.assetStorage.get();
}

Result<assetstorage::AssetStorage*> HoldTxChain::GetAssetStorage(const Address& addr) {
  HoldAccountPtr a = getHoldAccount(addr);
  if (!a) return cerrors::New(cerrors::E_InvalidAccount);
  return assetStorageOf(*a);
}

// ---------------------------------------------------------------------------
// Chain

TxHeight HoldTxChain::GetAccountTxChainHeight(const Address& addr) const {
  HoldAccountPtr a = getHoldAccount(addr);
  // An account that is not held gives -1, which sets it apart from a held one with an empty chain,
  // which gives 0.
  return a ? a->chainHeight() : -1;
}

Result<TxPtr> HoldTxChain::GetAccountTx(const Address& addr, TxHeight height) {
  HoldAccountPtr a = getHoldAccount(addr);
  if (!a) return htcNoAccount();
  return a->getTx(height, storage, true);
}

Result<TxPtr> HoldTxChain::GetAccountTopmostTx(const Address& addr) {
  HoldAccountPtr a = getHoldAccount(addr);
  if (!a) return htcNoAccount();
  // An empty chain has a negative top position, which getTx refuses with E_InvalidHeight, so no
  // separate check is needed.
  return a->getTx(a->heightChunks.GetTopPos(), storage, true);
}

Result<TxPtr> HoldTxChain::GetAccountBottommostTx(const Address& addr) {
  HoldAccountPtr a = getHoldAccount(addr);
  if (!a) return htcNoAccount();
  return a->getTx(a->heightChunks.GetBottomPos(), storage, true);
}

Result<TxPtr> HoldTxChain::GetAccountLatestChunkBottommostTx(const Address& addr) {
  HoldAccountPtr a = getHoldAccount(addr);
  if (!a) return htcNoAccount();
  // The latest chunk is the topmost stretch without gaps: with heights 0 to 3 and 8 to 10 held
  // this is height 8, while the bottommost transaction is at 0.
  return a->getTx(a->heightChunks.GetLatestChunkBottomPos(), storage, true);
}

Error HoldTxChain::InsertAccountTx(const Address& addr, const TxPtr& tx) {
  HoldAccountPtr a = getHoldAccount(addr);
  if (!a) return htcNoAccount();
  (void)StoreUnstoredRecords();
  // The last argument demands a held neighbour, so single insertions extend a stretch and cannot
  // open a gap.
  return a->insertTx(tx, storage, true, true);
}

Error HoldTxChain::RemoveAccountTxFrom(const Address& addr, TxHeight height) {
  HoldAccountPtr a = getHoldAccount(addr);
  if (!a) return htcNoAccount();
  return a->removeTxFrom(height, storage);
}

// Copies the ledger's chain into the held one. The raw account is read, so an account that is no
// longer alive can be copied too.
Error HoldTxChain::CopyAccountTxListFromLedger(const Address& addr, IHoldChainLedger* l) {
  if (!l) return Error::Text("no ledger to copy from");
  HoldAccountPtr a = getHoldAccount(addr);
  if (!a) return cerrors::New(cerrors::E_AddrNotExist);
  auto [la, found] = l->getRawAccount(addr);
  if (!found || !la) return cerrors::New(cerrors::E_InvalidAccount);
  AccountsStorage& st = l->getAccountsStorage();
  std::vector<TxPtr> txs;
  for (TxPtr tx = la->getLatestTx(st); tx; tx = la->getPrevTx(tx, st)) txs.push_back(tx);
  // The walk collected the transactions from the top down. Sorted upwards, each insertion finds
  // its predecessor already held and can check the link.
  std::sort(txs.begin(), txs.end(), [](const TxPtr& x, const TxPtr& y) { return x->Height < y->Height; });
  // A transaction that insertTx refuses is passed over: the others are still tried and the copy
  // reports success.
  for (const TxPtr& tx : txs) (void)a->insertTx(tx, storage, true);
  return {};
}

// Takes a list that may have gaps. The links are checked before the first insertion, so a list
// refused by these checks changes nothing.
Error HoldTxChain::RestoreAccountTxList(const Address& addr, std::vector<TxPtr> txs) {
  HoldAccountPtr a = getHoldAccount(addr);
  if (!a) return cerrors::New(cerrors::E_AddrNotExist);
  if (txs.empty()) return {};
  for (const TxPtr& t : txs)
    if (!t) return cerrors::New(cerrors::E_InvalidTx);
  const TxPtr& first = txs.front();
  if (first->Height > 0 && a->heightChunks.HasPos(first->Height - 1)) {
    Result<TxPtr> below = a->getTx(first->Height - 1, storage, false);
    if (!below.ok()) return below.error();
    Result<Digest> link = types::CalculateLinkHash(below->get());
    if (!link.ok()) return link.error();
    if (*link != first->PrevLink) return Error::Text("invalid prev tx link");
  }
  for (size_t i = 0; i + 1 < txs.size(); ++i) {
    // Just neighbours one height apart can be linked: of heights 4, 5 and 9 the step from 4 to 5
    // is checked and the one to 9 is passed. The difference is taken in 64 bits so that it cannot
    // overflow.
    if (static_cast<int64_t>(txs[i + 1]->Height) - txs[i]->Height != 1) continue;
    Result<Digest> link = types::CalculateLinkHash(txs[i].get());
    if (!link.ok()) return link.error();
    if (*link != txs[i + 1]->PrevLink) return Error::Text("invalid tx link");
  }
  const TxPtr& last = txs.back();
  // A transaction held right above the list must link to its last one, or the list would not join
  // the stretch already there.
  if (a->heightChunks.HasPos(last->Height + 1)) {
    Result<TxPtr> above = a->getTx(last->Height + 1, storage, false);
    if (!above.ok()) return above.error();
    Result<Digest> link = types::CalculateLinkHash(last.get());
    if (!link.ok()) return link.error();
    if ((*above)->PrevLink != *link) return Error::Text("invalid next tx link");
  }
  std::sort(txs.begin(), txs.end(), [](const TxPtr& x, const TxPtr& y) { return x->Height < y->Height; });
  // insertTx checks again and may still refuse, for instance on a conflict at a held height. The
  // transactions inserted before that stay in the chain.
  for (const TxPtr& tx : txs)
    if (Error e = a->insertTx(tx, storage, false)) return e;
  return {};
}

Result<std::vector<TxPtr>> HoldTxChain::GetAccountTxList(const Address& addr, TxHeight start, TxHeight last) {
  HoldAccountPtr a = getHoldAccount(addr);
  if (!a) return cerrors::New(cerrors::E_AddrNotExist);
  std::vector<TxPtr> out;
  const TxHeight bottom = a->heightChunks.GetBottomPos();
  const TxHeight top = a->heightChunks.GetTopPos();
  if (bottom < 0) return out;
  // The range includes both ends and is cut to what is held. With 2 to 4 and 8 held, asking for 5
  // to 9 becomes 5 to 8 and yields the transaction at 8.
  const TxHeight from = std::max(start, bottom);
  const TxHeight to = std::min(last, top);
  if (from > to) return out;
  TxHeight h = a->heightChunks.HasPos(from) ? from : a->heldAbove(from);
  for (; h >= 0 && h <= to; h = a->heldAbove(h)) {
    Result<TxPtr> r = a->getTx(h, storage, false);
    // A transaction that cannot be read is left out, so the list may be shorter than the held
    // heights in the range.
    if (r.ok()) out.push_back(*r);
  }
  return out;
}

Result<HeightChunks> HoldTxChain::GetAccountHeightsToDownload(const Address& addr, const HeightChunks& having) {
  HoldAccountPtr a = getHoldAccount(addr);
  if (!a) return cerrors::New(cerrors::E_InvalidAccount);
  return a->heightChunks.GetChunkListToDownload(having);
}

Result<HeightChunks> HoldTxChain::GetAccountHeightsToUpload(const Address& addr, const HeightChunks& having) {
  HoldAccountPtr a = getHoldAccount(addr);
  if (!a) return cerrors::New(cerrors::E_InvalidAccount);
  return a->heightChunks.GetChunkListToUpload(having);
}

Result<std::optional<types::HSMT::JumpLinkProof>> HoldTxChain::setupTxJumpLink(const Address& addr,
                                                                               types::TxData& tx) {
  HoldAccountPtr a = getHoldAccount(addr);
  if (!a) return cerrors::New(cerrors::E_AddrNotExist);
  return a->setupTxJumpLink(tx, storage);
}

Result<std::optional<types::MerkleProof>> HoldTxChain::generateTxProof(const types::MerkleProof* proof,
                                                                       const Address& addr,
                                                                       const std::vector<TxPtr>& savedTxs,
                                                                       TxHeight from, TxHeight to) {
  HoldAccountPtr a = getHoldAccount(addr);
  if (!a) return cerrors::New(cerrors::E_AddrNotExist);
  // The proof reads the account's transactions through this function, which answers null for a
  // height that is not held or cannot be read.
  return AccountTxChain::GenerateObjProof(proof, savedTxs, from, to, [&](int32_t h) -> TxPtr {
    Result<TxPtr> t = a->getTx(h, storage, false);
    return t.ok() ? *t : nullptr;
  });
}

Result<std::optional<types::MerkleProof>> HoldTxChain::GenerateTxProof(const Address& addr,
                                                                       const types::MerkleProof* proof,
                                                                       const std::vector<TxPtr>& savedTxs,
                                                                       TxHeight from, TxHeight to) {
  // Checked here so that a caller gets E_NoAccount. The inner method reports the same case as
  // E_AddrNotExist.
  if (!getHoldAccount(addr)) return htcNoAccount();
  return generateTxProof(proof, addr, savedTxs, from, to);
}

std::unique_ptr<IStoredDataChain> HoldTxChain::StoredDataChain(const Address& addr) {
  HoldAccountPtr a = getHoldAccount(addr);
  if (!a) return nullptr;
  return std::make_unique<HtcStoredDataChain>(std::move(a), storage);
}

// The flag tells whether the account is held, so a failed proof for a held account returns true
// together with its error.
std::tuple<bool, std::optional<types::MerkleProof>, Error> HoldTxChain::GenerateInstantTxProof(const Address& addr,
                                                                                               TxHeight base,
                                                                                               TxHeight target) {
  HoldAccountPtr a = getHoldAccount(addr);
  if (!a) return {false, std::nullopt, cerrors::New(cerrors::E_InvalidAccount)};
  types::MerkleProof proof;
  // A transaction needs no steps to reach itself, so the proof is present and empty.
  if (base == target) return {true, proof, Error()};
  Result<std::optional<types::MerkleProof>> r = generateTxProof(&proof, addr, {}, base, target);
  if (!r.ok()) return {true, std::nullopt, r.error()};
  return {true, *r, Error()};
}

TxHeight HoldTxChain::HeldTopHeight(const Address& addr) const {
  HoldAccountPtr a = getHoldAccount(addr);
  // This is the top position and not the chain height: with 0 to 4 held it is 4, where the height
  // is 5.
  return a ? a->heightChunks.GetTopPos() : -1;
}

TxPtr HoldTxChain::HeldTx(const Address& addr, TxHeight height) const {
  HoldAccountPtr a = getHoldAccount(addr);
  if (!a) return nullptr;
  // Reads without filling the cache, and a missing height or a failed read both come back as null.
  Result<TxPtr> r = a->getTx(height, storage, false);
  return r.ok() ? *r : nullptr;
}

// ---------------------------------------------------------------------------
// Account state

Error HoldTxChain::SetAccountAFHash(const Address& addr, OnOffState on, RoundNum round) {
  HoldAccountPtr a = getHoldAccount(addr);
  if (!a) return htcNoAccount();
  const Digest h = CalculateAliveFlagHash(AliveFlagEvent{round, on});
  if (h != a->latestAFHash) {
    // Memory is updated before waiting records are stored, so a retry for this same address
    // already writes the new hash.
    a->latestAFHash = h;
    (void)StoreUnstoredRecords();
    store::KeepWhileUnstored(storage.holdAccountStorage, "holdacc", unstoredAccounts, addr, a->writeRecord(storage));
  }
  return {};
}

Result<Digest> HoldTxChain::GetAccountLatestAFHash(const Address& addr) const {
  HoldAccountPtr a = getHoldAccount(addr);
  if (!a) return htcNoAccount();
  return a->latestAFHash;
}

Error HoldTxChain::SetAccountSummary(const Address& addr, const std::shared_ptr<SummaryInfo>& summary) {
  HoldAccountPtr a = getHoldAccount(addr);
  if (!a) return htcNoAccount();
  if (!summary) return Error::Text("no summary");
  // A summary that is not newer than the one in memory is ignored with success: with round 50
  // there, 50 and 40 change nothing and 51 replaces it.
  if (a->latestSummary && a->latestSummary->Round >= summary->Round) return {};
  // Stored before it is taken into memory, so after a failed write the account still answers with
  // the summary it had.
  if (Error e = storage.holdAccountStorage.WriteSummary(addr, summary.get())) {
    store::NoteFailedWrite("holdacc", e);
    return e;
  }
  a->latestSummary = summary;
  return {};
}

Result<std::shared_ptr<SummaryInfo>> HoldTxChain::GetAccountLatestSummary(const Address& addr) {
  HoldAccountPtr a = getHoldAccount(addr);
  if (!a) return htcNoAccount();
  // The summary is read from the store at the first request and kept on the account. A record that
  // does not exist is reported as E_DB_NotFound.
  if (!a->latestSummary) {
    auto r = storage.holdAccountStorage.ReadSummary<SummaryInfo>(addr);
    if (!r.ok()) return r.error();
    if (!*r) return cerrors::New(cerrors::E_DB_NotFound);
    a->latestSummary = std::make_shared<SummaryInfo>(std::move(**r));
  }
  return a->latestSummary;
}

Result<std::pair<Address, std::optional<Address>>> HoldTxChain::SearchAccountTargetRepresentative(
    const Address& addr) {
  HoldAccountPtr a = getHoldAccount(addr);
  if (!a) return htcNoAccount();
  // Searches from the newest transaction down and crosses gaps. A failed read ends the search with
  // its error, since the unread transaction might hold a newer representative than the ones below.
  for (TxHeight h = a->heightChunks.GetTopPos(); h >= 0; h = a->heldBelow(h)) {
    Result<TxPtr> r = a->getTx(h, storage, false);
    if (!r.ok()) return r.error();
    if (const Address* repr = types::GetRepresentativeFromTx(addr, r->get())) {
      std::optional<Address> prev;
      if (const Address* p = types::GetPrevHostFromTx(r->get())) prev = *p;
      return std::pair<Address, std::optional<Address>>{*repr, prev};
    }
  }
  return Error::Text("repr not found");
}

std::tuple<std::optional<types::FlexPublicKey>, ShortDigest, TxPtr> HoldTxChain::searchPublicKeyInfo(
    const Address& addr, RoundNum round) {
  HoldAccountPtr a = getHoldAccount(addr);
  if (a) {
    for (TxHeight h = a->heightChunks.GetTopPos(); h >= 0; h = a->heldBelow(h)) {
      Result<TxPtr> r = a->getTx(h, storage, false);
      // A failed read ends the search, and the caller gets the same empty answer as when no key
      // exists.
      if (!r.ok()) break;
      auto [key, shortHash] = types::GetPublicKeyInfoFromTx(round, r->get());
      if (key) return {*key, shortHash, *r};
    }
  }
  return {std::nullopt, types::BlankShortDigest, nullptr};
}

Result<std::optional<types::VPublicKey>> HoldTxChain::SearchAccountValidateKey(const Address& addr) {
  HoldAccountPtr a = getHoldAccount(addr);
  if (!a) return htcNoAccount();
  for (TxHeight h = a->heightChunks.GetTopPos(); h >= 0; h = a->heldBelow(h)) {
    Result<TxPtr> r = a->getTx(h, storage, false);
    if (!r.ok()) break;
    if (const types::VPublicKey* k = types::GetValidateKeyFromTx(addr, r->get()))
      return std::optional<types::VPublicKey>{*k};
  }
  // No key among the transactions read is a success with an empty value. The error is kept for an
  // account that is not held.
  return std::optional<types::VPublicKey>{};
}

Result<TxPtr> HoldTxChain::GetLatestBecomeGuestTx(const Address& addr) {
  HoldAccountPtr a = getHoldAccount(addr);
  if (!a) return htcNoAccount();
  for (TxHeight h = a->heightChunks.GetTopPos(); h >= 0; h = a->heldBelow(h)) {
    Result<TxPtr> r = a->getTx(h, storage, false);
    if (!r.ok()) return r.error();
    if ((*r)->Type == types::TX_BECOME_GUEST) return *r;
  }
  // A null transaction with success means no such transaction was found, so callers must test the
  // pointer as well as the result.
  return TxPtr{};
}

// ---------------------------------------------------------------------------
// Storage

Error HoldTxChain::SetStorage(const StorageFactory& makeStore, const std::string& dbFolder, bool resetDB) {
  return storage.SetStorage(makeStore, dbFolder, resetDB);
}

void HoldTxChain::CloseStorage() {
  storage.CloseStorage();
  for (auto& [addr, a] : accounts) {
    (void)addr;
    if (a->assetStorage) a->assetStorage->Close();
  }
}

void HoldTxChain::FlushStorage() {
  storage.FlushStorage();
  for (auto& [addr, a] : accounts) {
    (void)addr;
    if (a->assetStorage) a->assetStorage->Flush();
  }
}

Error HoldTxChain::ReadHoldTxChainData() {
  // Without a table behind it there is nothing to load, and that is not an error.
  if (!storage.holdAccountStorage.GetDataStorage()) return {};
  std::vector<Address> keys;
  if (Error e = storage.holdAccountStorage.GetKeys(keys)) return e;
  int64_t txCount = 0;
  for (const Address& addr : keys) {
    Result<HoldAccountRecord> rec = storage.holdAccountStorage.Read(addr);
    if (!rec.ok()) return rec.error();
    HeightChunks index;
    // A missing index means an account without transactions. Other errors stop the load, because
    // an account with an unread index would look empty.
    if (Error e = storage.holdTxStorage.ReadTxIndex(addr, index); e && cerrors::ErrCode(e) != cerrors::E_DB_NotFound)
      return e;
    auto [a, existed] = createAccount(addr, 0);
    (void)existed;
    a->latestAFHash = rec->LatestAFHash;
    a->hasKeyBind = rec->HasKeyBind;
    a->emptyKBRound = 0;
    // The load brings in the index alone. The transactions stay in the store until getTx asks for
    // them.
    a->heightChunks = std::move(index);
    // Both ends of a chunk are held, hence the + 1: a chunk from 3 to 7 counts 5 transactions.
    for (const auto& chunk : a->heightChunks.Chunks()) txCount += static_cast<int64_t>(chunk.Top) - chunk.Bottom + 1;
  }
  util::clog::Printf(util::clog::CL_Node, 3, false, "N#%02d - ReadHoldTxChainData ok. (holdAccCount=%d, tx=%d)\n",
                     tag(), keys.size(), txCount);
  return {};
}

Error HoldTxChain::ReadOpenAccountKeyBind() {
  if (!storage.keyBindInfoStorage.GetDataStorage()) return {};
  std::vector<Address> keys;
  if (Error e = storage.keyBindInfoStorage.GetKeys(keys)) return e;
  for (const Address& addr : keys) {
    auto [list, err] = storage.keyBindInfoStorage.Read(addr);
    if (err) return err;
    openAccountKeyBind[addr] = std::move(list);
  }
  return {};
}

std::pair<HostRecord, Error> HoldTxChain::ReadHostInfo() {
  HostRecord hr = storage.hostStorage.ReadHost();
  // A stored record that cannot be taken is its error, never "none": the
  // node would make another host in its place.
  if (hr.Err) return {hr, hr.Err};
  // E_DB_NotFound is kept for a store without a host, so a caller can tell "none yet" from a
  // record that failed to load.
  if (!hr.HostAddr) return {hr, cerrors::New(cerrors::E_DB_NotFound)};
  return {hr, Error()};
}

Error HoldTxChain::SaveHostAccountKeys(const store::HostAccountKeys& keys) {
  // The keys are stored under the host's address, so a host must be set before they can be saved
  // or loaded.
  if (!host) return Error::Text("no host account");
  return storage.hostStorage.WriteHostAccountKeys(*host, keys);
}

Result<store::HostAccountKeys> HoldTxChain::LoadHostAccountKeys() const {
  if (!host) return Error::Text("no host account");
  return storage.hostStorage.ReadHostAccountKeys(*host);
}

Error HoldTxChain::LoadStorage() {
  // The accounts have to be loaded before the host, because the host's key bind is looked up
  // through its account further down.
  if (Error e = ReadHoldTxChainData()) return e;
  if (Error e = ReadOpenAccountKeyBind()) return e;
  auto [shard, shardErr] = ReadLocalShardNum();
  // A shard number that cannot be read does not fail the load: localShard keeps the value it had.
  // The host is treated the same way below.
  if (!shardErr) localShard = shard;
  auto [hr, hostErr] = ReadHostInfo();
  if (!hostErr) {
    host = *hr.HostAddr;
    hostVkey.sk = hr.Vsk;
    hostVkey.pk = hr.Vpk;
    if (HoldAccountPtr a = getHoldAccount(*host); a && a->hasKeyBind) {
      Result<std::shared_ptr<types::KeyBindInfo>> kb = GetAccountKeyBindInfo(*host);
      if (kb.ok()) hostKeyBind = *kb;
    }
  }
  return {};
}

// For each account the ledger knows, first cuts the held chain where it departs from the ledger,
// then copies in what is missing at the top. Accounts the ledger does not know are left as they
// are.
void HoldTxChain::ReconcileWithLedger(IHoldChainLedger& l) {
  AccountsStorage& st = l.getAccountsStorage();
  for (auto& [addr, a] : accounts) {
    auto [la, found] = l.getRawAccount(addr);
    if (!found || !la) continue;
    const TxHeight ledgerHeight = la->getTxChainHeight();
    // Held heights the ledger does not have (a rewind cut short) go, and so
    // does a held transaction that differs from the ledger's one.
    TxHeight cut = ledgerHeight;
    // Looks for the lowest height that differs. With a ledger height of 6, heights 0 to 7 held and
    // a difference at 4, the cut is 4, so 4 to 7 go and 4 and 5 are then copied back.
    for (TxHeight h = a->heightChunks.GetBottomPos(); h >= 0 && h < ledgerHeight; h = a->heldAbove(h)) {
      Result<TxPtr> held = a->getTx(h, storage, false);
      Result<TxPtr> mine = la->getTx(h, st);
      // A height the ledger cannot supply proves no difference, so it does not cause a cut.
      if (!mine.ok()) continue;
      // A held transaction that cannot be read is treated as different, so that it is removed here
      // and copied again from the ledger.
      if (!held.ok()) {
        cut = h;
        break;
      }
      Result<bool> same = htcSameSignedTx(**held, **mine);
      if (!same.ok() || !*same) {
        cut = h;
        break;
      }
    }
    // removeTxFrom refuses a height at or above the chain height, so it is called when there is
    // something to cut.
    if (cut < a->chainHeight()) {
      (void)a->removeTxFrom(cut, storage);
      util::clog::Printf(util::clog::CL_Ledger, 1, false,
                         "N#%02d : hold chain cut to the ledger > addr:%.2x, from:%d\n", tag(), addr, cut);
    }
    // Transactions the ledger applied that the held chain lacks (a push cut
    // short) are copied in.
    std::vector<TxPtr> missing;
    // Walks down from the ledger's top and stops at the first height already held, so older gaps
    // further down are not filled.
    for (TxPtr tx = la->getLatestTx(st); tx && !a->heightChunks.HasPos(tx->Height); tx = la->getPrevTx(tx, st))
      missing.push_back(tx);
    // Inserted in reverse, lowest first, so that each transaction finds its predecessor and its
    // link is checked.
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) (void)a->insertTx(*it, storage, false);
  }
}

}  // namespace qc::ledger::holdchain
