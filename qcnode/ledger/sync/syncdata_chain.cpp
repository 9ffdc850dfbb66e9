// Account sync: restoring received transactions onto account chains,
// rewinding chains to a base height, and the lists of restored and
// cancelled transactions.
//
// Every restored transaction has its signature checked; a transaction whose
// link does not fit is refused on a living account and still checked on
// others. The first transaction of a chain the sync created is taken only
// of a kind that opens a chain of the account's class, with the ledger
// push's checks of the address an opening by activation opens; a class
// that takes no chain is refused by its name. A removal anchor counts as matching only when the ledger can
// compare it (a stored transaction, or the summary that ends just below).
#include <algorithm>

#include "ledger/store/failedwrites.h"
#include "ledger/sync/syncdata.h"
#include "types/tx/tx.h"
#include "types/tx/txfields.h"
#include "types/tx/txkinds.h"
#include "types/tx/txopening.h"
#include "util/assert/assert.h"
#include "util/cerrors/cerrors.h"
#include "util/clog/clog.h"

namespace cerrors = qc::util::cerrors;
namespace clog = qc::util::clog;

namespace qc::ledger::sync {

using account::Account;
using account::AccountPtr;
using store::AccountsStorage;
using types::Address;
using types::Digest;
using types::RoundNum;
using types::ShortDigest;
using types::TxData;
using types::TxHeight;
using types::TxPtr;

namespace {

// A failed hash becomes nullopt. The link comparisons in this file read that as a mismatch, while
// the sort order below replaces it with an all-zero digest.
std::optional<Digest> chainLinkOf(const TxData* tx) {
  Result<Digest> r = types::CalculateLinkHash(tx);
  if (!r.ok()) return std::nullopt;
  return *r;
}

// The chunks are asked before the storage, so a negative height or a hole gives null without a
// read. A failed read gives null too, so callers cannot tell a missing transaction from an
// unreadable one.
TxPtr chainStoredTx(Account& a, TxHeight h, AccountsStorage& st) {
  if (h < 0 || !a.heightChunks.HasPos(h)) return nullptr;
  Result<TxPtr> r = a.getTx(h, st);
  return r.ok() ? *r : nullptr;
}

// Ascending by (height, link hash).
bool chainTxLess(const TxPtr& a, const TxPtr& b) {
  if (a->Height != b->Height) return a->Height < b->Height;
  // Hashes are worked out only when the heights tie. Two transactions of one height that both fail
  // to hash compare equal, and the insertion below then keeps just the first.
  const Digest la = chainLinkOf(a.get()).value_or(Digest{});
  const Digest lb = chainLinkOf(b.get()).value_or(Digest{});
  return la < lb;
}

// Moves a transaction into one list and out of the other, so that it does not stand as both
// restored and cancelled for an address.
void chainInsertSorted(SyncTxMap& target, SyncTxMap& other, const Address& addr, const TxPtr& tx) {
  auto& list = target[addr];
  if (list.capacity() < 5) list.reserve(5);
  auto it = std::lower_bound(list.begin(), list.end(), tx, chainTxLess);
  // lower_bound gives the first entry not less than tx, so if tx is not less than that entry
  // either, the two are equal and nothing is inserted. Different transactions of one height are
  // both kept: with heights 4, 5, 7 stored, another 5 with a greater link hash gives 4, 5, 5, 7.
  if (it == list.end() || chainTxLess(tx, *it)) list.insert(it, tx);
  // find is used rather than the index operator, so no empty entry appears in the other list for
  // an address it never had.
  auto o = other.find(addr);
  if (o != other.end())
    std::erase_if(o->second, [&](const TxPtr& t) { return types::IsSameTx(t.get(), tx.get()); });
}

// The refusal of a first transaction of a kind that does not open a chain
// of the account's class (one that takes a chain).
const char* chainNotOpeningText(types::AccountClass cls) {
  switch (cls) {
    case types::AccountClass_User: return "not an open or genesis tx";
    case types::AccountClass_Synthetic: return "not an openSA tx";
    case types::AccountClass_Contract: return "not an openContract tx";
    default: return "not an openVME tx";
  }
}

// A transaction counts as confirmed once the hash round is past its own round: hash round 100
// confirms round 99 but not round 100.
bool chainConfirmedAt(const TxData& t, RoundNum hashRound) {
  return static_cast<uint64_t>(t.Round) + 1 <= static_cast<uint64_t>(hashRound);
}

}  // namespace

// The event processor of the hold is used only for a local shard and only when it is set.
// Otherwise the member nullEvproc is returned, so callers need no null check.
types::IEventProc& AccountSync::evproc() {
  if (hold.IsLocalShard(shard()))
    if (types::IEventProc* p = hold.EventProc()) return *p;
  return nullEvproc;
}

// ---------------------------------------------------------------------------
// Restoring one transaction

Error AccountSync::restoreTx(const Address& addr, const TxPtr& tx) {
  if (!tx) return Error::Text("missing tx in list");
  auto [account, exists] = accounts.getRawAccount(addr);
  if (!exists || !account) return cerrors::Newf(cerrors::E_InvalidAccount, "invalid account : need open account tx");
  // An account created by sync with an empty chain receives its opening
  // transaction with its keys.
  if (tx->Height == 0 && account->heightChunks.GetChunkCount() == 0 && account->getTxChainHeight() == 0)
    return restoreInitialTx(account, tx).second;
  // This also takes a height 0 transaction for an account that already has chunks or a chain
  // height, so an existing chain is not opened a second time.
  return restoreFollowingTx(account, tx);
}

// The checks of kind, address, signature and chain height all come before the first change to the
// chain, so a refusal by them leaves the stored chain as it was. The keys are cached last, after
// the push has succeeded, so a failed write leaves them alone.
std::pair<AccountPtr, Error> AccountSync::restoreInitialTx(const AccountPtr& account, const TxPtr& tx) {
  const Address& addr = account->addr;
  const types::FlexPublicKey* key = nullptr;
  const types::VPublicKey* vkey = nullptr;
  Digest kbh{};
  // The class decides the kinds that may open the chain; a class that
  // takes no chain is refused by its name.
  const types::AccountClass cls = addr[types::addressClassOffset];
  const types::AccountClassRow* row = types::AccountClassOf(cls);
  // This test precedes the one on the kind so that a class with no row or no opening kinds gets
  // the refusal that names it, not a text about the wrong opening.
  if (!row || row->openingCount == 0) return {account, Error::Text(types::NoChainForClass(cls))};
  if (types::ChainOpenedBy(tx->Type) != cls) return {account, Error::Text(chainNotOpeningText(cls))};
  if (cls == types::AccountClass_User) {
    // A genesis transaction or an opening: the keys it carries.
    if (tx->Type == types::TX_GENESIS_ACCOUNT) {
      const auto& g = static_cast<const types::TxGenesisAccount&>(*tx);
      key = &g.Key;
      vkey = &g.ValidateKey;
      kbh = g.KeyBindHash;
    } else {
      auto [k, b] = types::GetKeyFromTx(tx.get());
      key = k;
      if (b) kbh = *b;
      const Address* repr = types::GetRepresentativeFromTx(addr, tx.get());
      // The validate key is taken only when the account represents itself. With another
      // representative vkey stays null and the cached validate key is not touched.
      if (repr && *repr == addr) vkey = types::GetValidateKeyFromTx(addr, tx.get());
    }
    // No account is passed here, because its key is cached only further down, from this very
    // transaction.
    if (core.verifyTxSign(nullptr, *tx, tx->Round)) return {account, Error::Text("invalid initial tx sign")};
  } else {
    // An opening by activation (a synthetic account, a contract, an
    // engine): the push's checks of the address it opens, then the
    // signature rule of the account's class (none of a key).
    if (Error e = types::CheckOpeningAddress(addr, *tx)) return {account, e};
    if (Error e = core.verifyTxSign(account, *tx, tx->Round)) return {account, e};
  }
  // restoreTx has already tested this; the repeat keeps another caller from clearing a chain that
  // has transactions.
  if (account->getTxChainHeight() != 0) {
    util::assert::Should(false, "restoreInitialTx: chain is not empty");
    return {account, Error::Text("invalid account : need open account tx")};
  }
  account->txCache.Clear();
  account->heightChunks.Clear();
  if (account->pushTx(tx, st())) return {account, Error::Text("write synced tx to db failed")};
  account->updateRoundTxHeight(tx->Round, tx->Height);
  (void)hold.InsertAccountTx(addr, tx);
  // The new key is recorded for the round after the transaction: an opening in round 10 gives a
  // key from round 11.
  if (key) account->updateCachedKey(*key, ShortOfDigest(kbh), tx->Round + 1, tx->Height);
  if (vkey) account->updateCachedVKey(*vkey, tx->Round + 1, tx->Height);
  return {account, {}};
}

// Looks for a neighbour to compare with: the transaction above if this one goes directly beneath
// the stored bottom, otherwise the one below. If a neighbour can be read its answer is final; the
// summary is asked only when there is none.
bool AccountSync::verifyPrevLinkHash(const AccountPtr& account, const TxData& tx) {
  const TxHeight h = tx.Height;
  if (h == 0 && tx.PrevLink == Digest{}) return true;
  auto [bottom, any] = account->heightChunks.GetBottomPosE();
  // Going beneath the chain, the comparison runs the other way. With the bottom at 8 and a
  // transaction for 7, the hash of 7 must equal the PrevLink stored in 8.
  if (any && h == bottom - 1) {
    if (TxPtr above = chainStoredTx(*account, h + 1, st())) {
      auto l = chainLinkOf(&tx);
      return l && above->PrevLink == *l;
    }
  } else if (TxPtr below = chainStoredTx(*account, h - 1, st())) {
    auto l = chainLinkOf(below.get());
    return l && *l == tx.PrevLink;
  }
  const auto& s = account->summary;
  // A summary at height h carries the link of the transaction at h - 1, so it can stand in for
  // that transaction. A summary from a later round than the transaction is not used.
  if (s && s->Round <= tx.Round && s->Height == h) return s->TxLink == tx.PrevLink;
  return false;
}

Error AccountSync::restoreFollowingTx(const AccountPtr& account, const TxPtr& tx) {
  const TxHeight h = tx->Height;
  if (h < 0 || h >= MaxSyncTxHeight) return cerrors::New(cerrors::E_InvalidHeight);
  // A height already stored counts as success without comparing the two transactions;
  // restoreTxChainFromTxDiff makes that comparison before it comes here.
  if (account->heightChunks.HasPos(h)) return {};
  if (!verifyPrevLinkHash(account, *tx) && account->isCountedAliveAtEnd()) return Error::Text("invalid previous hash");
  // Every transaction is checked, whatever key the account has and whether
  // or not its link fits.
  if (Error e = core.verifyTxSign(account, *tx, tx->Round)) return e;

  AccountsStorage& s = st();
  auto& chunks = account->heightChunks;
  // The transaction starts at the summary, but the stored part ends too low to join it. With a
  // summary at 20 and heights 5 to 12 stored, the stored part is rewound from 5 so that 20 can
  // begin the chain. If the stored top is 19, the transaction joins it and nothing is rewound.
  if (account->summary && account->summary->Height == h && chunks.GetChunkCount() > 0) {
    const TxHeight top = chunks.GetTopPos();
    if (top >= 0 && top < account->summary->Height - 1)
      (void)account->rewindTxChain(chunks.GetBottomPos(), s, nullptr);
  }
  // The chunks are read again, since the rewind above may have changed them. With 5 to 12 stored,
  // 13 is pushed here and 4 goes to the branch for the bottom.
  if (chunks.GetChunkCount() == 0 || h == chunks.GetTopPos() + 1) {
    if (Error e = account->pushTx(tx, s)) return e;
    account->updateRoundTxHeight(tx->Round, h);
    const RoundNum r = tx->Round + 1;
    // Cached keys and the representative change only when the chain grows at the top. A
    // transaction placed beneath the bottom is older than what is cached and must not replace it.
    switch (tx->Type) {
      case types::TX_BECOME_HOST:
        account->updateCachedVKey(static_cast<const types::TxBecomeHost&>(*tx).ValidateKey, r, h);
        account->updateCachedRepr(account->addr, r, h);
        break;
      case types::TX_BECOME_GUEST:
        // A guest has no validate key of its own, so an empty one replaces the cached key and the
        // target host becomes the representative.
        account->updateCachedVKey(types::VPublicKey{}, r, h);
        account->updateCachedRepr(static_cast<const types::TxBecomeGuest&>(*tx).TargetHost, r, h);
        break;
      case types::TX_CHANGE_KEYPAIR: {
        auto [k, b] = types::GetKeyFromTx(tx.get());
        if (k) account->updateCachedKey(*k, b ? ShortOfDigest(*b) : ShortDigest{}, r, h);
        break;
      }
      default:
        break;
    }
  } else if (h == chunks.GetBottomPos() - 1) {
    // The transaction is written before its height enters the chunks, so a failed write does not
    // leave a chunk claiming a height that is not stored.
    if (s.txStorage.Write(account->addr, h, *tx)) return Error::Text("write synced tx to db failed");
    account->insertToHeightChunk(h, s);
    account->updateRoundTxHeight(tx->Round, h);
  }
  if (tx->Type == types::TX_BECOME_HOST) core.BecomeHostRecord()[account->addr] = tx->Round;
  if (hold.Holds(account->addr)) (void)hold.InsertAccountTx(account->addr, tx);
  return {};
}

// ---------------------------------------------------------------------------
// Removing and rewinding

std::pair<TxPtr, Error> AccountSync::applyDiff_RemoveTransaction(const AccountPtr& account, TxHeight height) {
  // The transaction is read before anything is deleted, because the receive side and the caller
  // still need it afterwards.
  AccountsStorage& s = st();
  TxPtr tx = chainStoredTx(*account, height, s);
  if (!tx) return {nullptr, Error::Text("no tx")};
  const TxHeight ch = account->getTxChainHeight();
  // The chain height is one past the top, so with a chain height of 13 only height 12 can be
  // removed. Callers therefore have to remove from the top down.
  if (ch == 0 || ch != height + 1) return {nullptr, Error::Text("only top tx can be removed")};
  auto [below, found] = account->heightChunks.GetClosestPosE(height - 1);
  if (height <= 0 || !found) {
    account->txCache.Clear();
  } else {
    // This is the last refusal; from here on the account changes and the removal runs to its end.
    if (!chainStoredTx(*account, below, s)) return {nullptr, Error::Text("no tx to remove")};
    account->txCache.DelValue(height);
  }
  account->roundHeight.Rewind(height);
  // A failed delete is noted but does not stop the removal, so the chunks, caches and hold are
  // still brought down to this height.
  store::NoteFailedWrite("tx", s.txStorage.Del(account->addr, height));
  recv.MontRemoveTx(account->addr, tx);
  recv.RemoveTx(account->addr, tx, accounts.ledger ? accounts.ledger->LatestValidatedRound() : 0);
  account->cutTopHeightChunk(height, s);
  account->rewindCachedKeys(height);
  // With a summary, only heights at or above it are dropped from the hold; held transactions below
  // it stay.
  if (!account->summary || height >= account->summary->Height) (void)hold.RemoveAccountTxFrom(account->addr, height);
  return {tx, {}};
}

bool AccountSync::rewindTxChainFromTxDiff(const Address& addr, RoundNum baseRound, TxHeight baseHeightP1,
                                          const anchorTx& anchor) {
  // The anchor comes from outside, so one without a stored transaction must still be matched
  // against the summary.
  return rewindChain(addr, baseRound, baseHeightP1, anchor, false);
}

// Removes the transactions from baseHeightP1 - 1 upwards: a value of 5 removes 4 and above, and 0
// removes the account as well. The result says whether the anchor matched, not whether anything
// was removed; on a mismatch the rewind still happens. With ownAnchor the anchor was taken from
// the stored chain itself, so a missing anchor transaction is no mismatch.
bool AccountSync::rewindChain(const Address& addr, RoundNum baseRound, TxHeight baseHeightP1, const anchorTx& anchor,
                              bool ownAnchor) {
  auto [account, exists] = accounts.getRawAccount(addr);
  if (!exists || !account) return true;
  if (baseHeightP1 < 0 || anchor.height >= MaxSyncTxHeight) return false;
  AccountsStorage& s = st();
  TxHeight base = baseHeightP1 > 0 ? baseHeightP1 - 1 : 0;
  bool success = true;
  if (baseHeightP1 > 0 && anchor.height <= base) {
    if (TxPtr at = chainStoredTx(*account, anchor.height, s)) {
      auto l = chainLinkOf(at.get());
      success = l && ShortOfDigest(*l) == anchor.hash;
      // A wrong anchor has to go too. For baseHeightP1 5 and an anchor at 3, the base falls from 4
      // to 3.
      if (!success) base = anchor.height;
    } else if (!ownAnchor) {
      // Compare with what the ledger has in place of the transaction.
      if (anchor.height < 0) {
        // An anchor below height 0 has no transaction to name, so only the zero hash matches.
        success = anchor.hash == ShortDigest{};
      } else {
        const auto& sm = account->summary;
        // The summary just above the anchor holds the anchor's link, so it can be compared when
        // the transaction itself is not stored.
        success = sm && sm->Height == anchor.height + 1 && ShortOfDigest(sm->TxLink) == anchor.hash;
        if (!success) base = anchor.height;
      }
    }
    // Applies only when the anchor is not directly below the base. With the anchor at 3 and the
    // base at 9, a stored height 4 from before baseRound lowers the base to 4.
    if (base > anchor.height + 1) {
      TxPtr next = chainStoredTx(*account, anchor.height + 1, s);
      if (next && next->Round < baseRound) base = anchor.height + 1;
    }
  }
  // Held transactions above the ledger's chain go first.
  const bool held = hold.Holds(addr);
  if (held) {
    const TxHeight ch = account->getTxChainHeight();
    const TxHeight top = hold.HeldTopHeight(addr);
    // The removal loop below visits stored heights only, so these would be missed there. With a
    // chain height of 13 and a held top of 15, heights 15, 14 and 13 are listed as cancelled and
    // then dropped from the hold.
    if (top >= ch) {
      for (TxHeight h = top; h >= ch; --h)
        if (TxPtr t = hold.HeldTx(addr, h)) AddCanceledSyncTx(addr, t);
      (void)hold.RemoveAccountTxFrom(addr, ch);
    }
  }
  // A base of 0 means the whole chain, which may start higher, so the real bottom is used, or -1
  // if nothing is stored.
  if (base == 0) base = account->heightChunks.GetChunkCount() > 0 ? account->heightChunks.GetBottomPos() : -1;
  // Only the stored heights, top first.
  std::vector<TxHeight> stored;
  // Chunks can have gaps between them. For chunks 5 to 8 and 12 to 14 with base 7 this collects 7,
  // 8, 12, 13, 14, and the reverse walk below then starts at 14, as the removal requires.
  for (const auto& c : account->heightChunks.Chunks()) {
    if (c.Top < base) continue;
    for (TxHeight h = std::max(c.Bottom, base); h <= c.Top; ++h) stored.push_back(h);
  }
  auto& bhr = core.BecomeHostRecord();
  for (auto it = stored.rbegin(); it != stored.rend(); ++it) {
    const TxHeight h = *it;
    // The held copy is fetched first, since the removal may drop it from the hold.
    TxPtr heldTx = held ? hold.HeldTx(addr, h) : nullptr;
    auto [removed, err] = applyDiff_RemoveTransaction(account, h);
    if (err || !removed) continue;
    if (removed->Type == types::TX_BECOME_HOST) {
      auto b = bhr.find(addr);
      // The record is erased only if it was made by this transaction; one with another round
      // belongs to a different transaction and stays.
      if (b != bhr.end() && b->second == removed->Round) bhr.erase(b);
    }
    AddCanceledSyncTx(addr, removed);
    // The hold may have had another transaction at this height, which is cancelled along with the
    // stored one.
    if (heldTx && !types::IsSameTx(heldTx.get(), removed.get())) AddCanceledSyncTx(addr, heldTx);
  }
  (void)core.storeBecomeHostRecord();
  evproc().OnRewindTx(addr, base);
  if (baseHeightP1 == 0) {
    (void)accounts.removeAccount(addr, account->isImmigrating());
    if (hold.Holds(addr)) (void)hold.RemoveAccount(addr);
  }
  return success;
}

// ---------------------------------------------------------------------------
// Restoring one account's received list

bool AccountSync::clearStoredChain(const AccountPtr& account, RoundNum hashRound) {
  // The rewind starts at the lowest stored transaction, anchored to its own PrevLink. A bottom at
  // 7 gives baseHeightP1 8 and an anchor at 6, so 7 and above go while the account remains,
  // because baseHeightP1 is not 0.
  TxPtr b = account->readBottommostTx(st());
  if (!b) return true;
  return rewindChain(account->addr, hashRound, b->Height + 1, anchorTx{b->Height - 1, ShortOfDigest(b->PrevLink)},
                     true);
}

bool AccountSync::restoreOne(const Address& addr, const TxPtr& t, util::chunklist::HeightChunks& heights) {
  if (Error e = restoreTx(addr, t)) {
    clog::Printf(clog::CL_LedgerSync, 3, false, "N#%02d failed to restoreTx, err:%v\n", tag(), e);
    return false;
  }
  // Lists, heights and events follow only after a successful restore, so a refused transaction
  // leaves no trace in them.
  addRestoredSyncTx(addr, t);
  heights.InsertPos(t->Height);
  types::IEventProc& ep = evproc();
  ep.OnAddTx(addr, t);
  if (types::IsJoiningTx(*t)) {
    // A failed lookup of the source only skips the activation event; the transaction still counts
    // as restored.
    auto [sender, lead, err] = recv.GetSourceTxLead(addr, t);
    if (!err && lead) ep.OnActivateTx(addr, t, sender, lead);
  }
  return true;
}

void AccountSync::summaryCheck(const AccountPtr& account) {
  const auto& s = account->summary;
  if (!s || s->Round > worldRound()) return;
  const auto& chunks = account->heightChunks;
  const TxHeight bottom = chunks.GetChunkCount() > 0 ? chunks.GetBottomPos() : -1;
  // A mismatch is logged and changes nothing. With heights 5 to 12 stored the chain height is 13,
  // so a summary at 5 to 13 fits, while 4 or 14 is reported.
  if (s->Height < bottom || s->Height > account->getTxChainHeight())
    clog::Printf(clog::CL_Ledger, 1, false, "restoreTxChainFromTxDiff: tx & summary do not match (%4X)\n",
                 account->addr);
}

// Fits a received list onto the stored chain: first the part below the stored bottom, then any gap
// or surplus at the top, then the rest upwards one by one. The list must ascend by height, since
// its front and back are taken as lowest and highest, and entries placed beneath the bottom are
// erased from the caller's ati. Returns false when a restore or rewind fails, along with the
// heights restored so far.
std::pair<bool, util::chunklist::HeightChunks> AccountSync::restoreTxChainFromTxDiff(const Address& addr,
                                                                                     ahdTxDiffInfo& ati,
                                                                                     RoundNum hashRound,
                                                                                     RoundNum lastMatchRound,
                                                                                     bool unconfirmedDiff,
                                                                                     bool isTcpSync) {
  util::chunklist::HeightChunks heights;
  const std::pair<AccountPtr, bool> raw = accounts.getRawAccount(addr);
  const AccountPtr account = raw.first;
  if (!raw.second || !account) return {true, heights};
  // A list with a hole, or with heights no chain can reach, is refused
  // before anything changes.
  for (const TxPtr& t : ati.txs)
    if (!t || t->Height < 0 || t->Height >= MaxSyncTxHeight) return {false, heights};
  std::vector<TxPtr>& txs = ati.txs;
  AccountsStorage& s = st();
  auto storedBottom = [&]() -> TxHeight {
    return account->heightChunks.GetChunkCount() > 0 ? account->heightChunks.GetBottomPos() : -1;
  };
  if (txs.empty()) {
    if (isTcpSync) {
      TxPtr b = account->readBottommostTx(s);
      // An empty list clears the chain only in a TCP sync whose hash round already covers the
      // lowest stored transaction; otherwise the stored chain is left alone.
      if (b && chainConfirmedAt(*b, hashRound)) {
        summaryCheck(account);
        return {clearStoredChain(account, hashRound), heights};
      }
    }
    return {true, heights};
  }
  // An empty chain gives -1, which is below every height in the list, so the branch for lower
  // heights is not taken.
  const TxHeight S = storedBottom();
  if (txs.front()->Height < S) {
    if (txs.back()->Height < S) {
      if (unconfirmedDiff && chainConfirmedAt(*txs.back(), hashRound)) return {true, heights};
      if (!clearStoredChain(account, hashRound)) return {false, heights};
    } else {
      auto firstAtS = std::find_if(txs.begin(), txs.end(), [&](const TxPtr& t) { return t->Height >= S; });
      // These go in from the highest down, because restoreFollowingTx extends the bottom only by
      // the height directly beneath it. With S at 8 and a list of 5 to 10, the order is 7, 6, 5,
      // and 8 to 10 remain for the loop below.
      for (auto it = std::make_reverse_iterator(firstAtS); it != txs.rend(); ++it) {
        if (unconfirmedDiff && chainConfirmedAt(**it, hashRound)) break;
        if (!restoreOne(addr, *it, heights)) return {false, heights};
      }
      txs.erase(txs.begin(), firstAtS);
    }
  } else if (account->getTxChainHeight() < txs.front()->Height) {
    // The list starts above the chain and leaves a hole: with a chain height of 13, a list from 13
    // joins but one from 15 does not. An unconfirmed diff gives up here; otherwise the stored
    // chain is cleared so that the list can start a new one.
    if (unconfirmedDiff) return {true, heights};
    if (!clearStoredChain(account, hashRound)) return {false, heights};
  }
  if (isTcpSync && !unconfirmedDiff && !txs.empty() && account->getTxChainHeight() > txs.back()->Height + 1) {
    // T is the first stored transaction past the end of the list. If the list ends at 10, the
    // chain height is 14 and T at 11 is confirmed, then 11 to 13 are rewound, as the list covers
    // that round without them.
    TxPtr T = chainStoredTx(*account, txs.back()->Height + 1, s);
    if (!T && types::TF_DEBUG_LOG)
      util::assert::Should(false, "restoreTxChainFromTxDiff: tx == nil, ati.height:%v, account.getTxChainHeight:%v",
                           txs.back()->Height, account->getTxChainHeight());
    if (T && chainConfirmedAt(*T, hashRound))
      if (!rewindChain(addr, hashRound, T->Height + 1, anchorTx{T->Height - 1, ShortOfDigest(T->PrevLink)}, true))
        return {false, heights};
  }
  for (const TxPtr& t : txs) {
    if (TxPtr sx = chainStoredTx(*account, t->Height, s)) {
      // Two transactions differ only if both are from lastMatchRound or later; anything earlier is
      // taken as already matching and is not compared.
      const bool differ = t->Round >= lastMatchRound && sx->Round >= lastMatchRound && !types::IsSameTx(t.get(), sx.get());
      if (!differ) continue;
      // An unconfirmed diff does not replace a stored transaction here. It ends as a success with
      // an empty set of heights, even if some were restored before.
      if (unconfirmedDiff) return {true, util::chunklist::HeightChunks{}};
      // While neither transaction is covered by the hash round there is no ground to prefer the
      // received one, so the stored one stays and the walk ends.
      if (!chainConfirmedAt(*t, hashRound) && !chainConfirmedAt(*sx, hashRound)) break;
      // The rewind includes the height of t itself, which frees it for the restore below. A
      // PrevLink that does not match the transaction beneath makes this fail and ends the whole
      // restore.
      if (!rewindTxChainFromTxDiff(addr, hashRound, t->Height + 1, anchorTx{t->Height - 1, ShortOfDigest(t->PrevLink)}))
        return {false, heights};
    }
    // Later entries are not tried after this point, since they would leave a hole above the one
    // skipped.
    if (!unconfirmedDiff && !chainConfirmedAt(*t, hashRound)) break;
    if (!restoreOne(addr, t, heights)) return {false, heights};
  }
  summaryCheck(account);
  return {true, heights};
}

// ---------------------------------------------------------------------------
// The restored and cancelled lists

void AccountSync::addRestoredSyncTx(const Address& addr, const TxPtr& tx) {
  if (tx) chainInsertSorted(restoredSyncTxs, canceledSyncTxs, addr, tx);
}

// The same move with the lists swapped: a transaction cancelled by a rewind and then restored
// again ends up only in the restored list. A null transaction is ignored.
void AccountSync::AddCanceledSyncTx(const Address& addr, const TxPtr& tx) {
  if (tx) chainInsertSorted(canceledSyncTxs, restoredSyncTxs, addr, tx);
}

}  // namespace qc::ledger::sync
