/*
 * Keeps a Merkle trie of accounts in step with the account records and serves snapshots, hashes
 * and proofs from it. Changes are first gathered as lazy addresses plus a window of changed
 * rounds, held in memory and in storage. A flush then rolls the trie back where needed, replays
 * the window round by round, commits and clears the bookkeeping. Taking a snapshot or listing
 * changes flushes first. Since addresses and window are stored, RepairMPT can redo an unfinished
 * flush after a restart. A static snapshot built by enumerating the accounts serves as a debug
 * cross-check of the trie.
 */
#include "ledger/account/accountsmpt.h"

#include <algorithm>
#include <set>
#include <vector>

#include "ledger/account/accounts.h"
#include "ledger/store/debuglog.h"
#include "ledger/store/failedwrites.h"
#include "util/assert/assert.h"
#include "util/cerrors/cerrors.h"
#include "util/storage/storage.h"
#include "util/strfmt/strfmt.h"

namespace strfmt = qc::util::strfmt;

namespace cerrors = qc::util::cerrors;

namespace qc::ledger::account {

using store::AccountsStorage;
using store::DebugLog;
using store::TableBatch;
using types::Address;
using types::KeyAddress;
using types::RoundNum;
using types::TxHeight;
using util::storage::BaseStorage;

// The blank digest is the neutral element: combined with x it gives x unhashed, and two blanks
// give blank. Otherwise the order of the operands matters, as the bytes of a are hashed before
// those of b.
Digest AccountHashCombine::operator()(const Digest& a, const Digest& b) const {
  if (a == types::BlankDigest) return b;
  if (b == types::BlankDigest) return a;
  return types::GetSumDigest({types::ByteView(a.data(), a.size()), types::ByteView(b.data(), b.size())});
}

// ---------------------------------------------------------------------------
// Traits

std::optional<AccountPtr> extmptArg::readAccount(const Address& addr) const {
  if (!acc) return std::nullopt;
  if (auto [a, ok] = acc->getRawAccount(addr); ok) return a;
  if (!acc->accountStorage) return std::nullopt;
  // The container's look-up found nothing, so the table is read directly. Such a record comes
  // without its transaction index, which is loaded separately before the account is handed out.
  Result<AccountPtr> r = acc->accountStorage->accountStorage.Read<AccountPtr>(addr);
  // A record that carries another address than the one asked for counts as absent, so a leaf is
  // not hashed from a different account.
  if (!r.ok() || (*r)->addr != addr) return std::nullopt;
  (void)acc->accountStorage->txStorage.ReadTxIndex(addr, (*r)->heightChunks);
  return *r;
}

Result<Address> extMptAccountTraits::UnmarshalKey(types::ByteView b, int prefix) {
  // prefix counts half-bytes and is rounded up to whole bytes: 40 needs 20 bytes, 41 needs 21. A
  // negative prefix or one of 48 and above asks for the full 24. Bytes beyond a short key stay
  // zero.
  const size_t want = (prefix >= 0 && prefix < 48) ? static_cast<size_t>((prefix + 1) / 2) : 24;
  if (b.size() != want) return Error::Text("Address Size error");
  Address a{};
  std::copy(b.begin(), b.end(), a.begin());
  return a;
}

Result<Digest> extMptAccountTraits::UnmarshalHash(types::ByteView b) {
  if (b.size() != 32) return Error::Text("Hash Size error");
  Digest d{};
  std::copy(b.begin(), b.end(), d.begin());
  return d;
}

namespace {
// The window bounds are stored in the same table as the trie's nodes. This gives their keys as
// bytes, without the terminating zero, for the leak check that compares the table's keys with the
// trie.
types::Bytes windowKey(const char* k) {
  const std::string_view v(k);
  return types::Bytes(v.begin(), v.end());
}

// Null means that there is no container or no storage behind the trie; the storage methods below
// turn that into an error instead of dereferencing it.
BaseStorage* mptTable(extmptArg& a) {
  if (!a.acc || !a.acc->accountStorage) return nullptr;
  return &a.acc->accountStorage->accountMPTStorage;
}
}  // namespace

util::storage::IDataStorage* extMptAccountTraits::Debug_GetStorage(Arg& a) {
  BaseStorage* t = mptTable(a);
  return t ? t->GetDataStorage().get() : nullptr;
}

std::pair<int64_t, int64_t> extMptAccountTraits::Debug_GetTag(Arg& a) {
  if (!a.acc || !a.acc->ledger) return {0, 0};
  return {a.acc->ledger->Tag(), a.acc->ledger->Shard()};
}

Error extMptAccountTraits::DeleteFromStorage(const util::extmpt::R*, types::ByteView k, Arg& a) {
  BaseStorage* t = mptTable(a);
  if (!t) return util::storage::ErrStorageIsNil();
  return util::storage::Del(*t, k);
}

Result<types::Bytes> extMptAccountTraits::ReadFromStorage(const util::extmpt::R*, types::ByteView k, Arg& a) {
  BaseStorage* t = mptTable(a);
  if (!t) return util::storage::ErrStorageIsNil();
  return util::storage::ReadRaw(*t, k);
}

Error extMptAccountTraits::WriteToStorage(const util::extmpt::R*, const std::vector<types::Bytes>& kvs, Arg& a) {
  BaseStorage* t = mptTable(a);
  if (!t) return util::storage::ErrStorageIsNil();
  return writeKeyDataListToStorage(kvs, *t);
}

Error extMptAccountTraits::WriteBatchToStorage(const util::extmpt::R*, const std::vector<types::Bytes>& kvs,
                                               const std::vector<types::Bytes>& dels, Arg& a) {
  BaseStorage* t = mptTable(a);
  if (!t) return util::storage::ErrStorageIsNil();
  return writeKeyDataListToStorage(kvs, dels, *t);
}

// The parts of an account's leaf hash at a round, under the trie's node-hash
// switch (TF_NODEHASH_LOG_ON_EXTMPT, TF_NODEHASH_LOG_ON_INTMPT).
void logAccountLeafHashParts(std::string_view trie, Account& a, RoundNum round, AccountsStorage& st,
                             const IAccountsLedger* l, const Digest& h) {
  DebugLog(true, l ? l->Tag() : 0, l ? l->Shard() : 0, 1,
           "nodehash(%v) - round:%v, addr:%.2x, h:%.2x, afH:%.2x, gH:%.2x, siH:%.2x, txH:%.2x", trie, round, a.addr, h,
           a.calculateAliveflagHash(round), a.calculateGuestsHash(round, st), a.summaryHashAt(round),
           a.getTxChainHash(round, st));
}

Digest extMptAccountTraits::GetNodeDataHash(const std::optional<Value>& v, util::extmpt::R round, Arg& a) {
  // A missing value can show up as an empty optional or as a null pointer in a filled one. Both
  // give the zero digest, as does a missing storage.
  if (!v || !*v || !a.acc || !a.acc->accountStorage) return Digest{};
  const Digest h = (*v)->calculateLinkHash(round, *a.acc->accountStorage);
  if (types::TF_NODEHASH_LOG_ON_EXTMPT)
    logAccountLeafHashParts("ext", **v, round, *a.acc->accountStorage, a.acc->ledger, h);
  return h;
}

std::pair<std::optional<AccountPtr>, Error> extMptAccountTraits::GetNodeDataValue(const Address& k, Arg& a) {
  // The value of a leaf comes from the account records by address, so a leaf whose record has been
  // deleted ends in E_NoAccount here.
  std::optional<AccountPtr> acc = a.readAccount(k);
  if (!acc) return {std::nullopt, cerrors::New(cerrors::E_NoAccount)};
  return {acc, Error()};
}

Error writeKeyDataListToStorage(const std::vector<types::Bytes>& kvs, BaseStorage& st) {
  // kvs is a flat list of key, value, key, value. Two entries are a single pair, which is written
  // directly without building a batch.
  if (kvs.size() == 2) {
    if (!st.GetDataStorage()) return util::storage::ErrStorageIsNil();
    if (!st.admitWrite()) return {};
    return st.GetDataStorage()->Write(kvs[0], kvs[1]);
  }
  TableBatch batch(st);
  // The bound i + 1 takes whole pairs only: with five entries the loop handles 0 and 1, then 2 and
  // 3, and leaves the unpaired fifth alone.
  for (size_t i = 0; i + 1 < kvs.size(); i += 2)
    if (Error e = batch.PutRaw(kvs[i], kvs[i + 1])) return e;
  return batch.Commit();
}

Error writeKeyDataListToStorage(const std::vector<types::Bytes>& kvs, const std::vector<types::Bytes>& dels,
                                BaseStorage& st) {
  if (dels.empty()) return writeKeyDataListToStorage(kvs, st);
  // Writes and deletions share one batch and one commit. A failing PutRaw returns before the
  // commit.
  TableBatch batch(st);
  for (size_t i = 0; i + 1 < kvs.size(); i += 2)
    if (Error e = batch.PutRaw(kvs[i], kvs[i + 1])) return e;
  for (const auto& k : dels) batch.Delete(k);
  return batch.Commit();
}

std::pair<int64_t, int> intMptAccountTraits::KeyDiffPos(const Address& a, const Address& b, int64_t s, int64_t l) {
  return bitwiseKeyDiffPos<intMptAccountTraits>(a, b, s, l);
}

Digest intMptAccountTraits::GetNodeDataHash(const AccountPtr& acc, void* arg) {
  // The trie passes arg through untyped. It has to point to a ledgerMerkleArg, as AccountsSnapshot
  // does with its own arg, because the cast cannot check it.
  auto* m = static_cast<ledgerMerkleArg*>(arg);
  if (!acc || !m || !m->storage) return Digest{};
  const Digest h = acc->calculateLinkHash(m->round, *m->storage);
  if (types::TF_NODEHASH_LOG_ON_INTMPT) logAccountLeafHashParts("int", *acc, m->round, *m->storage, nullptr, h);
  return h;
}

// ---------------------------------------------------------------------------
// AccountMPT

Error AccountMPT::Init(Accounts* acc) {
  storage = acc->accountStorage;
  extmpt = AccountRoundMPT::NewRoundTrie(extmptArg{acc});
  if (!extmpt) return Error::Text("account trie open failure");
  // A trie still at round 0 is moved to round 1; one that already has a round keeps it. This comes
  // before InitLazyInfo, which copies the trie's round into changedTo.
  if (extmpt->GetCommitRound() == 0)
    if (Error e = extmpt->SetCommitRound(1)) return e;
  InitLazyInfo();
  // Keys found in the table at this point were not put there through this object, so the in-memory
  // set does not cover them. The flag makes the next clear list the table itself.
  lazyTableForeign = storage && storage->lazyAddrStorage.GetDataStorage() &&
                     storage->lazyAddrStorage.GetDataStorage()->GetKeyCount() > 0;
  dbg_snapshotCache.Clear();
  return {};
}

// The window bounds share the trie's table, so DelAll removes them along with the nodes before the
// trie is opened again.
Error AccountMPT::Reset(Accounts* acc) {
  if (acc->accountStorage) acc->accountStorage->accountMPTStorage.DelAll();
  return Init(acc);
}

// Returns the window to empty: no changed round, no rollback, and the upper end at the trie's
// current round. It changes memory only; the stored table is left to ClearLazyInfoInStorage.
void AccountMPT::InitLazyInfo() {
  changedFrom = NoChangedFrom;
  changedTo = GetCurrentRound();
  rollbackRound = NoRollbackRound;
  lazyAddresses.clear();
  lazyHeld.clear();
  changedToStored = false;
}

Error AccountMPT::ClearLazyInfoInStorage() {
  // Every address of the table is lazy in memory too (AddLazyAddress,
  // RepairMPT), unless keys were left from before Init.
  // The set is taken over rather than copied (a round's commit clears
  // every changed account).
  std::set<Address> lazy;
  // Has to happen before InitLazyInfo, which clears lazyAddresses; afterwards the keys to delete
  // from the table would be lost.
  lazy.swap(lazyAddresses);
  const bool listTable = lazyTableForeign;
  InitLazyInfo();
  startPrunedRound = false;
  if (!storage) return {};
  TableBatch batch(storage->lazyAddrStorage);
  if (listTable) {
    std::vector<Address> keys;
    if (Error e = storage->lazyAddrStorage.GetKeys(keys)) return e;
    for (const Address& k : keys) batch.Delete(types::ByteView(k.data(), k.size()));
  } else {
    for (const Address& k : lazy) batch.Delete(types::ByteView(k.data(), k.size()));
  }
  if (Error e = batch.Commit()) return e;
  // Dropped only once the deletion is committed, so after a failure the next clear lists the table
  // again.
  if (listTable) lazyTableForeign = false;
  return {};
}

// Rounds given to the trie may repeat or grow but not fall. With the trie at 7, an update for 7
// joins the open round, one for 9 first commits the changes under 7 and then moves on to 9, and
// one for 6 is refused.
Error AccountMPT::prepareBeforeUpdate(RoundNum round) {
  const RoundNum T = GetCurrentRound();
  if (round < T) {
    util::assert::Should(false, "update round must be same or lager then commited round");
    return Error::Text("update round must be same or lager then commited round");
  }
  if (round == T) return {};
  if (auto [h, e] = extmpt->Commit(); e) return e;
  return extmpt->SetCommitRound(round);
}

Error AccountMPT::UpdateAccount(const AccountPtr& account, RoundNum round) {
  // Must precede the hashing: it moves the trie's commit round to round, and the leaf hash is
  // computed for that commit round.
  if (Error e = prepareBeforeUpdate(round)) return e;
  // The leaf is hashed here, while the walk has the account at hand, and
  // once: the trie takes the hash for the comparison with the leaf it
  // replaces and for the round's commit, which follows the walk's round.
  std::optional<AccountPtr> v(account);
  extmptArg arg = extmpt->GetArg();
  const Digest h = extMptAccountTraits::GetNodeDataHash(v, extmpt->GetCommitRound(), arg);
  extmpt->Insert(account->addr, std::move(v), h);
  return {};
}

Error AccountMPT::RemoveAccount(const Address& addr, RoundNum round) {
  if (Error e = prepareBeforeUpdate(round)) return e;
  extmpt->Remove(addr);
  return {};
}

Error AccountMPT::Commit() { return extmpt->Commit().second; }

std::optional<Digest> AccountMPT::GetHash(const Account& account) const { return extmpt->GetHash(account.addr); }

Error AccountMPT::Rollback(RoundNum round) { return extmpt->RollbackTrieTo(round); }

// ---------------------------------------------------------------------------
// Lazy bookkeeping (methods of the container, which knows the ledger)

Error Accounts::AddLazyAddress(const Address& addr) {
  // An address that is lazy already needs no second write to the table, which keeps repeated
  // changes of one account cheap between two flushes.
  if (accountMPT.lazyAddresses.count(addr)) return {};
  // The address is lazy in memory either way (this process's next flush
  // covers it); a failed table write is returned, since a restart before
  // that flush would miss the address.
  accountMPT.lazyAddresses.insert(addr);
  if (types::TF_UPDATE_FULL_LOG_ON_EXTMPT)
    trieDetailLog("AddLazyAddress - addr:%.2x, count:%v", addr, accountMPT.lazyAddresses.size());
  if (!accountStorage) return {};
  if (Error e = accountStorage->lazyAddrStorage.Write(addr)) {
    util::clog::Printf(util::clog::CL_Ledger, util::clog::L_CRITICAL_ERROR, true,
                       "AddLazyAddress write failure %.2x : %v\n", addr, e.text());
    return e;
  }
  return {};
}

// Widens the window to take in from and to, stores its bounds, marks the changed accounts lazy and
// then runs the callback. The bounds are written before the addresses because RepairMPT, on
// finding addresses after a restart, relies on the bounds to know which rounds to replay.
Error Accounts::reconcileMPT(RoundNum from, RoundNum to, const std::vector<Address>& changed,
                             const std::function<void()>& reconcile) {
  AccountMPT& m = accountMPT;
  const RoundNum oldFrom = m.changedFrom;
  const RoundNum T = m.GetCurrentRound();
  // Entered when the window has to start earlier. An equal start enters as well if to is given,
  // because the rollback round depends on to.
  if (from < oldFrom || (from == oldFrom && to != 0)) {
    const RoundNum pruned = ledger ? ledger->PrunedRound() : 0;
    // Computed in 64 bits so that from + 1 cannot wrap. The test holds while the pruned round is
    // not past from, meaning the trie still has the history to roll back into.
    if (static_cast<uint64_t>(pruned) < static_cast<uint64_t>(from) + 1) {
      m.changedFrom = from;
      // A rollback is needed only if the trie has already reached the round after from. With from
      // 10 and the trie at 15 it goes to 11, or to 12 when to is 0; with the trie at 10 nothing is
      // rolled back.
      if (static_cast<uint64_t>(T) >= static_cast<uint64_t>(from) + 1) m.rollbackRound = to != 0 ? from + 1 : from + 2;
    } else {
      // The wanted start lies before the pruned round, so the window begins just below that round.
      // With from 3 and pruned 8, changedFrom becomes 7 and the rollback goes to 9. Here pruned is
      // at least 1, so the subtraction does not wrap.
      m.changedFrom = pruned - 1;
      m.rollbackRound = pruned + 1;
      // Tells decideLazy that the window starts at the pruning edge, where leaves are set from the
      // alive state and not from the events of one round.
      m.startPrunedRound = true;
    }
    if (m.changedFrom != oldFrom && accountStorage)
      if (Error e = accountStorage->accountMPTStorage.WriteUInt32(AccmptFromRoundKey, m.changedFrom)) return e;
  }
  const RoundNum oldTo = m.changedTo;
  // The upper end does not shrink, and it stays at least one above changedFrom so that the replay
  // covers at least one round.
  m.changedTo = std::max({m.changedTo, m.changedFrom + 1, from + 1, to});
  if (m.changedTo != oldTo) m.changedToStored = false;
  if (m.changedFrom != oldFrom || m.changedTo != oldTo)
    trieDetailLog(
        "reconcileMPT - from:%v, to:%v, changedFrom:%v->%v, changedTo:%v->%v, rollbackRound:%v, "
        "startPrunedRound:%v, trieRound:%v",
        from, to, oldFrom, m.changedFrom, oldTo, m.changedTo, m.rollbackRound, m.startPrunedRound, T);
  // Only an upper end beyond the trie's round is stored, since InitLazyInfo starts changedTo at
  // the trie's round anyway. changedToStored avoids writing the same value again on later calls.
  if (T < m.changedTo && accountStorage && !m.changedToStored) {
    if (Error e = accountStorage->accountMPTStorage.WriteUInt32(AccmptToRoundKey, m.changedTo)) return e;
    m.changedToStored = true;
  }
  Error lazyErr;
  // A failed write does not stop the loop: the remaining addresses are still marked, and the first
  // error is returned afterwards.
  for (const auto& a : changed)
    if (Error e = AddLazyAddress(a); e && !lazyErr) lazyErr = e;
  if (lazyErr) return lazyErr;
  // Runs last, once the window and the lazy addresses are recorded, and not at all if recording
  // them failed.
  if (reconcile) reconcile();
  return {};
}

// Decides what the events of round r do to the account's leaf in trie round r + 1: write it,
// remove it or leave it alone. The rules are tried in order, and the first that matches settles
// it.
Error Accounts::decideLazy(const AccountPtr& a, RoundNum r) {
  AccountMPT& m = accountMPT;
  const RoundNum R = r + 1;
  // rule: the first matching rule of the decision (1 to 6); 0 no change.
  auto act = [&](bool update, int rule) -> Error {
    if (types::TF_UPDATE_FULL_LOG_ON_EXTMPT)
      trieDetailLog("decide - addr:%.2x, round:%v, %v (rule %v)", a->addr, R, update ? "update" : "remove", rule);
    return update ? m.UpdateAccount(a, R) : m.RemoveAccount(a->addr, R);
  };
  // At the pruning edge the account may have changed in rounds that are not replayed, so the leaf
  // is written or removed outright by whether the account is alive at r.
  if (m.startPrunedRound && r == m.changedFrom) return act(af_isAliveAtPos(a->aliveFlags, r), 1);
  // GetEventAtPos can return an earlier event that is still in force, so the position is compared:
  // only a switch made exactly at r writes or removes the leaf here.
  if (auto [i, ev] = a->aliveFlags.GetEventAtPos(r, false); ev && ev->Pos == r) return act(afev_isAlive(ev->On), 2);
  // Without a switch at r, an account that was not alive the round before has no leaf to refresh,
  // so the later rules are skipped.
  if (!af_isAliveAtPos(a->aliveFlags, r - 1)) return {};
  const TxHeight hR = std::get<0>(a->getRoundTxHeight(R, false, *accountStorage));
  const TxHeight hr = std::get<0>(a->getRoundTxHeight(r, false, *accountStorage));
  // A greater chain height at R than at r means that transactions were added in between, so the
  // chain part of the leaf hash has changed.
  if (hR > hr) return act(true, 4);
  if (a->summary && (a->summary->SetRound == R || a->summary->Round == R)) return act(true, 5);
  // The guests' histories go into the leaf hash too, so one guest with an event exactly at r is
  // enough to rewrite the host's leaf.
  if (a->guestsHolder) {
    Result<GuestsHolderPtr> g = a->GetGuestHolder(*accountStorage);
    if (!g.ok()) return g.error();
    if (*g)
      for (const auto& guest : (*g)->guests)
        if (auto [j, gev] = guest.history.GetEventAtPos(r, false); gev && gev->Pos == r) return act(true, 6);
  }
  // No rule matched: the leaf written in an earlier round stays valid, and the trie is not touched
  // for this round.
  return {};
}

Error Accounts::reupdateMPT() {
  AccountMPT& m = accountMPT;
  if (m.rollbackRound != NoRollbackRound) {
    // The rollback undoes the leaves changed in these rounds, including those of accounts not
    // marked lazy. They are collected first, while the trie still knows them, so that the replay
    // restores them.
    Error err = m.extmpt->EnumChanged(m.rollbackRound - 1, [&](const Address& k, const std::optional<AccountPtr>&) {
      m.lazyAddresses.insert(k);
      return Error();
    });
    if (err) return err;
    if (Error e = m.Rollback(m.rollbackRound)) return e;
    if (types::TF_DETECTING_STORAGE_LEAK_ON_EXTMPT)
      (void)m.extmpt->DebugCompareKeysExtMPT({windowKey(AccmptFromRoundKey), windowKey(AccmptToRoundKey)});
  }
  // Each lazy account is looked up once for the whole walk (address order;
  // the order does not change the resulting trie). The held accounts come
  // from walking both address-ordered tables side by side, and stay in
  // lazyHeld (which the walk leaves alone); only the others are read and
  // kept here.
  struct Lazy {
    // Points into the lazyAddresses set, while acc points into lazyHeld or read. None of the three
    // may be changed during the walk.
    const Address* addr;
    const AccountPtr* acc;  // none: no account
  };
  std::vector<Lazy> lazy;
  lazy.reserve(m.lazyAddresses.size());
  std::vector<AccountPtr> read;
  std::vector<size_t> readAt;
  auto held = m.lazyHeld.begin();
  // Merges two sorted sequences, so held only moves forward. With lazy addresses 2, 5, 7 and held
  // 5, 9, address 5 is taken from held while 2 and 7 are looked up.
  for (const Address& addr : m.lazyAddresses) {
    while (held != m.lazyHeld.end() && held->first < addr) ++held;
    if (held != m.lazyHeld.end() && held->first == addr) {
      // A held entry with a null account is an answer in itself: the account is known to be absent
      // and no look-up follows.
      lazy.push_back({&addr, held->second ? &held->second : nullptr});
      continue;
    }
    lazy.push_back({&addr, nullptr});
    if (AccountPtr a = getRawAccount(addr).first) {
      read.push_back(std::move(a));
      readAt.push_back(lazy.size() - 1);
    }
  }
  // The pointers are filled in after the loop because push_back may move the elements of read,
  // which would leave earlier pointers dangling.
  for (size_t i = 0; i < read.size(); ++i) lazy[readAt[i]].acc = &read[i];
  // r is 64 bits wide, so r + 1 cannot wrap at the largest round. A window from 10 to 12 runs with
  // r at 10 and 11, which produces trie rounds 11 and 12.
  for (uint64_t r = m.changedFrom; r + 1 <= m.changedTo; ++r) {
    const RoundNum rr = static_cast<RoundNum>(r);
    // Addresses without an account lose their leaf in the first round of the window; later rounds
    // have nothing more to do for them.
    if (rr == m.changedFrom)
      for (const Lazy& l : lazy)
        if (!l.acc)
          if (Error e = m.RemoveAccount(*l.addr, rr + 1)) return e;
    // Rounds form the outer loop and accounts the inner one, because prepareBeforeUpdate refuses a
    // falling round. The other nesting would fail as soon as the second account started again at
    // the first round.
    for (const Lazy& l : lazy) {
      if (!l.acc) continue;
      if (Error e = decideLazy(*l.acc, rr)) return e;
    }
  }
  return {};
}

Error Accounts::flushLazyAccount() {
  AccountMPT& m = accountMPT;
  if (m.lazyAddresses.empty()) return {};
  // The cached static snapshots were built before the pending changes and could no longer be
  // compared with the flushed trie.
  m.dbg_snapshotCache.Clear();
  trieDetailLog("flushLazyAccount - lazy:%v, changedFrom:%v, changedTo:%v, rollbackRound:%v, trieRound:%v",
                m.lazyAddresses.size(), m.changedFrom, m.changedTo, m.rollbackRound, m.GetCurrentRound());
  if (Error e = reupdateMPT()) return e;
  if (Error e = m.Commit()) return e;
  // Cleared only after the commit succeeded. If an earlier step fails, the addresses stay in
  // memory and in the table, and a later flush or RepairMPT takes them up again.
  return m.ClearLazyInfoInStorage();
}

std::shared_ptr<AccountMPTSnapshot> Accounts::GetAccountsSnapshot(RoundNum round) {
  Error flushErr = flushLazyAccount();
  if (flushErr)
    util::clog::Printf(util::clog::CL_Ledger, util::clog::L_CRITICAL_ERROR, true,
                       "GetAccountsSnapshot(round:%v) flush failure : %v\n", round, flushErr.text());
  auto s = std::make_shared<AccountMPTSnapshot>();
  // A failed flush does not prevent the snapshot. The error travels with it, so a caller that
  // needs current data has to look at flushError.
  s->flushError = flushErr;
  s->storage = accountStorage;
  s->extmpt = accountMPT.extmpt->GetSnapshot(round);
  return s;
}

// Reports addresses without asking for their records, so an account whose record is already gone
// is still listed. A flush failure is noted and the enumeration goes on with the trie as it
// stands.
Error Accounts::EnumChanged(RoundNum round, const std::function<Error(const Address&)>& cb) {
  store::NoteFailedWrite("lazyaddr", flushLazyAccount());
  return accountMPT.extmpt->EnumChanged(round,
                                        [&](const Address& k, const std::optional<AccountPtr>&) { return cb(k); });
}

Error Accounts::EnumChangedBetween(RoundNum from, RoundNum to, const std::function<Error(const AccountPtr&)>& cb) {
  store::NoteFailedWrite("lazyaddr", flushLazyAccount());
  return accountMPT.extmpt->EnumChangedBetween(from, to, [&](const Address&, const std::optional<AccountPtr>& v) {
    // This variant hands out the record itself, so a changed leaf without one ends the enumeration
    // with an error.
    if (!v || !*v) {
      util::assert::Should(false, "extmpt.NodeData must be not nil");
      return Error::Text("extmpt.NodeData must be not nil");
    }
    return cb(*v);
  });
}

std::pair<std::set<Address>, Error> Accounts::ListChangedAccounts(RoundNum from, RoundNum to) {
  std::set<Address> out;
  Error err;
  // LatestRound selects the open-ended listing, which works by address alone. A bounded range goes
  // through EnumChangedBetween and so fails on a leaf whose record is missing.
  if (to == LatestRound) {
    err = EnumChanged(from, [&](const Address& a) {
      out.insert(a);
      return Error();
    });
  } else {
    err = EnumChangedBetween(from, to, [&](const AccountPtr& a) {
      out.insert(a->addr);
      return Error();
    });
  }
  return {out, err};
}

uint32_t Accounts::CountChangedAccounts(RoundNum from) {
  uint32_t n = 0;
  (void)EnumChanged(from, [&](const Address&) {
    ++n;
    return Error();
  });
  return n;
}

Digest Accounts::getRawAccountHash(const AccountPtr& account) {
  if (auto h = accountMPT.GetHash(*account)) return *h;
  // An account without a leaf, such as one switched off or not yet marked for the trie, is hashed
  // from its record at the trie's current round.
  return account->calculateLinkHashForce(accountMPT.GetCurrentRound(), *accountStorage);
}

std::optional<Digest> Accounts::GetRawAccountHash(const Address& addr) {
  auto [a, ok] = getRawAccount(addr);
  if (!ok) return std::nullopt;
  return getRawAccountHash(a);
}

std::optional<Digest> Accounts::GetAccountHash(RoundNum round) {
  // The pruned round itself is still served; with pruning at 10, round 9 is refused and round 10
  // is answered.
  if (ledger && round < ledger->PrunedRound()) {
    util::assert::Should(false, "snapshot round(%v) must be equal or larger than pruned round(%v)", round,
                         ledger->PrunedRound());
    return std::nullopt;
  }
  auto s = GetAccountsSnapshot(round);
  if (!s || !s->extmpt) return std::nullopt;
  return s->GetRootHash();
}

std::pair<AccountPtr, bool> Accounts::lookupAccountByKeyAddr(const KeyAddress& kaddr) {
  Address key{};
  std::copy(kaddr.begin(), kaddr.end(), key.begin());
  // 40 half-bytes are the 20 bytes copied above, so the zero bytes after them play no part. Two
  // accounts that share this prefix give no result, as neither can be preferred.
  auto v = accountMPT.extmpt->GetByPrefix(key, 40);
  if (!v || !*v) return {nullptr, false};
  return {*v, true};
}

Error Accounts::Prune(RoundNum round, const std::function<void(const Address&, const AccountPtr&)>& cb) {
  // Pending changes are flushed and committed before old rounds are dropped. An error is kept in
  // first, and pruning carries on so that the earliest failure is what the caller gets.
  Error first = flushLazyAccount();
  if (Error e = accountMPT.Commit(); e && !first) first = e;
  std::set<Address> seen;
  Error pe = accountMPT.extmpt->PruneTrieBefore(round, [&](const Address& k, const std::optional<AccountPtr>& v) {
    // An account can turn up more than once during the prune; the set lets the callback run at
    // most once per address.
    if (!seen.insert(k).second) return Error();
    if (cb && v && *v) cb(k, *v);
    return Error();
  });
  if (pe && !first) first = pe;
  if (types::TF_DETECTING_STORAGE_LEAK_ON_EXTMPT)
    (void)accountMPT.extmpt->DebugCompareKeysExtMPT({windowKey(AccmptFromRoundKey), windowKey(AccmptToRoundKey)});
  if (types::TF_FIND_MISSING_UNPRUNED_ACCOUNT_ON_EXTMPT) {
    (void)_enumAccounts(false, true, 0, [&](const AccountPtr& a) -> Error {
      const auto* ev = a->aliveFlags.GetLatestEvent(false).second;
      // An account last switched off at 9 should have turned up in a prune to 10, since 9 + 1 <=
      // 10. One switched off at 10 is not due yet.
      if (ev && ev->On == AF_off && ev->Pos + 1 <= round && !seen.count(a->addr))
        util::assert::Should(false, "missing unpruned account");
      return {};
    });
  }
  return first;
}

Error Accounts::RepairMPT() {
  std::vector<Address> keys;
  if (Error e = accountStorage->lazyAddrStorage.GetKeys(keys)) return e;
  // Addresses left in the table mean that the last flush did not finish. With an empty table the
  // window is left alone.
  if (!keys.empty()) {
    // A round that is not stored is 0; one that cannot be read stops the repair.
    auto [from, e1] = accountStorage->accountMPTStorage.ReadUInt32(AccmptFromRoundKey);
    if (e1 && !util::storage::IsNotStored(e1)) return e1;
    auto [to, e2] = accountStorage->accountMPTStorage.ReadUInt32(AccmptToRoundKey);
    if (e2 && !util::storage::IsNotStored(e2)) return e2;
    // Starting at 0 gives the widest replay, so a bound that was not stored costs time but leaves
    // out no round.
    if (e1) from = 0;
    if (e2) to = 0;
    for (const auto& k : keys) accountMPT.lazyAddresses.insert(k);  // already in the table
    // The set now holds each key of the table, so the next clear can delete from memory without
    // listing the table.
    accountMPT.lazyTableForeign = false;
    if (Error e = reconcileMPT(from, to, {}, nullptr)) {
      util::assert::Should(false, "%s", e.text());
      return e;
    }
  }
  (void)GetAccountsSnapshot(accountMPT.GetCurrentRound());
  return {};
}

Error Accounts::RebuildAccountMPT(RoundNum pruneRound) {
  // Read before Reset, because the emptied trie starts again at round 1 and the end of the replay
  // would be lost.
  const RoundNum to = accountMPT.GetCurrentRound();
  if (Error e = accountMPT.Reset(this)) return e;
  // Has to precede reconcileMPT, which reads the pruned round to place the window. With pruneRound
  // 8 and the trie at 20, the replay covers changed rounds 7 to 19.
  if (ledger) ledger->SetPrunedRound(pruneRound);
  std::vector<Address> keys;
  if (Error e = accountStorage->accountStorage.GetKeys(keys)) {
    util::assert::Should(false, "%s", e.text());
    return e;
  }
  if (Error e = reconcileMPT(0, to, keys, nullptr)) return e;
  // Calls the replay directly instead of flushLazyAccount, so the final commit and the clearing of
  // the lazy set are left to a later flush.
  if (Error e = reupdateMPT()) {
    util::assert::Should(false, "%s", e.text());
    return e;
  }
  return {};
}

// ---------------------------------------------------------------------------
// Snapshots

Digest AccountMPTSnapshot::GetRootHash() const {
  if (!extmpt) {
    util::assert::Should(false, "GetRootHash returns BlankDigest if account mpt snapshot is nil");
    return Digest{};
  }
  Result<Digest> h = extmpt->GetRootHash();
  return h.ok() ? *h : Digest{};
}

std::optional<Digest> AccountMPTSnapshot::GetAccountHash(const Address& addr) const {
  if (!extmpt) return std::nullopt;
  return extmpt->GetHash(addr);
}

AccountPtr AccountMPTSnapshot::GetAccountAtRound(const Address& addr, RoundNum round) const {
  if (!extmpt) return nullptr;
  auto v = extmpt->Get(addr);
  // A snapshot of a round shows the events before it, hence round - 1: an account switched on at
  // 30 is absent at round 30 and present at 31.
  if (!v || !*v || !af_isAliveAtPos((*v)->aliveFlags, round - 1)) return nullptr;
  return *v;
}

Error AccountMPTSnapshot::GenerateProof(MerkleProof& proof, const Address& key) const {
  if (!extmpt) return Error::Text("invalid shapshot");
  return extmpt->BuildMerkleProof(key, [&](int, int, int side, const Digest* sibling) {
    // Blank siblings are left out because AccountHashCombine passes the other side through
    // unchanged, so they do not affect the recomputed root.
    if (sibling && *sibling != types::BlankDigest) proof.AddHash(side, *sibling);
    return Error();
  });
}

Error AccountMPTSnapshot::EnumAccounts(const std::function<Error(const AccountPtr&)>& cb) const {
  if (!extmpt) return {};
  const RoundNum r = GetRound();
  return extmpt->Enum([&](const Address&, const std::optional<AccountPtr>& v) -> Error {
    if (!v || !*v) {
      util::assert::Should(false, "NodeData must not be nil in AccountMPTSnapshot.Enum");
      return {};
    }
    if (!(*v)->isExistedBefore(r)) {
      util::assert::Should(false, "AccountMPTSnapshot must not EnumAccounts disabled account");
      return {};
    }
    return cb(*v);
  });
}

Error AccountMPTSnapshot::EnumChangedAccounts(RoundNum baseRound, bool includeRemoved,
                                              const std::function<Error(const AccountPtr&)>& cb) const {
  if (!extmpt) return {};
  const RoundNum r = GetRound();
  (void)extmpt->EnumChanged(baseRound, [&](const Address&, const std::optional<AccountPtr>& v) -> Error {
    if (!v || !*v) return {};
    // Accounts that did not exist before the snapshot's round are skipped unless the caller wants
    // removed ones as well.
    if (!includeRemoved && !(*v)->isExistedBefore(r)) return {};
    return cb(*v);
  });
  return {};
}

types::TotalTxHeight AccountMPTSnapshot::GetTotalAddedTxCount(RoundNum baseRound,
                                                              types::TotalTxHeight baseCount) const {
  int32_t sum = 0;
  const RoundNum r = GetRound();
  (void)EnumChangedAccounts(baseRound, false, [&](const AccountPtr& a) {
    // The sum is formed in unsigned arithmetic because signed overflow would be undefined
    // behaviour; unsigned addition wraps.
    sum = static_cast<int32_t>(static_cast<uint32_t>(sum) +
                               static_cast<uint32_t>(a->calculateProcessedTxCount(baseRound, r, *storage)));
    return Error();
  });
  return baseCount + sum;
}

Currency AccountMPTSnapshot::GetTotalShardSupplyChange(RoundNum baseRound, const Currency& base, int splitPos) const {
  Currency sum = base;
  const RoundNum r = GetRound();
  (void)EnumChangedAccounts(baseRound, true, [&](const AccountPtr& a) {
    sum.Add_Set(a->calculateNetShardBalanceChange(baseRound, r, *storage, splitPos));
    return Error();
  });
  return sum;
}

std::vector<AccountLeaf> AccountMPTSnapshot::Leaves() const {
  std::vector<AccountLeaf> v;
  if (!extmpt) return v;
  for (auto it = extmpt->Begin(); it.Next();) {
    auto d = it.GetData();
    auto h = it.GetHash();
    v.push_back(AccountLeaf{it.GetKey(), d ? *d : nullptr, h ? *h : Digest{}});
  }
  // CompareAccountLeaves walks two lists in step and needs them in ascending address order.
  std::sort(v.begin(), v.end(), [](const AccountLeaf& a, const AccountLeaf& b) { return a.key < b.key; });
  return v;
}

AccountMPTSnapshot::CompareResult AccountMPTSnapshot::Compare(const AccountMPTSnapshot& other) const {
  return CompareAccountLeaves(Leaves(), other.Leaves());
}

std::string AccountMPTSnapshot::String() const {
  Digest h{};
  if (extmpt)
    if (Result<Digest> r = extmpt->GetRootHash(); r.ok()) h = *r;
  return strfmt::Sprintf("[Snapshot] round:%d, hash:%.2x", GetRound(), h);
}

// Both lists must ascend by key without duplicates. Keys 1, 2, 4 against 2, 3 give 1 and 4 as
// more, 3 as less, and 2 as a difference only if its hashes disagree.
AccountsCompareResult CompareAccountLeaves(const std::vector<AccountLeaf>& a, const std::vector<AccountLeaf>& b) {
  AccountsCompareResult out;
  size_t i = 0, j = 0;
  while (i < a.size() || j < b.size()) {
    if (j >= b.size() || (i < a.size() && a[i].key < b[j].key)) {
      out.more.push_back(a[i].acc);
      out.moreNode.push_back(a[i].hash);
      ++i;
    } else if (i >= a.size() || b[j].key < a[i].key) {
      out.less.push_back(b[j].acc);
      out.lessNode.push_back(b[j].hash);
      ++j;
    } else {
      if (a[i].hash != b[j].hash) {
        out.diff.emplace_back(a[i].acc, b[j].acc);
        out.diffNode.emplace_back(a[i].hash, b[j].hash);
      }
      ++i;
      ++j;
    }
  }
  return out;
}

// ---------------------------------------------------------------------------
// Debug static snapshots

Error AccountsSnapshot::EnumAccounts(const std::function<Error(const AccountPtr&)>& cb) {
  return accounts.Enum([&](const Address&, AccountPtr& a) { return cb(a); });
}

Digest AccountsSnapshot::GetRootHash() { return accounts.GetRootHash(&arg); }

std::vector<AccountLeaf> AccountsSnapshot::Leaves() {
  std::vector<AccountLeaf> v;
  v.reserve(static_cast<size_t>(accounts.GetCount()));
  // There is no sort here, in contrast to the trie snapshot's version, so the iterator itself has
  // to deliver the address order that the comparison needs.
  for (auto it = accounts.Begin(&arg); it.Next();) v.push_back(AccountLeaf{it.GetKey(), it.Data(), it.GetHash()});
  return v;
}

std::string AccountsSnapshot::String() {
  const Digest h = GetRootHash();
  return strfmt::Sprintf("[Snapshot] round:%d, hash:&%.2x, totalAddedTxCount:%d", GetRound(), h, totalAddedTxCount);
}

AccountsCompareResult AccountsSnapshot::Compare(AccountsSnapshot& other) {
  return CompareAccountLeaves(Leaves(), other.Leaves());
}

AccountsSnapshot CreateAccountsSnapshot(Accounts& acc, RoundNum round) {
  AccountsSnapshot s;
  // Leaf hashes depend on round and storage, which reach GetNodeDataHash through arg, so both are
  // set before a hash can be asked for.
  s.arg.round = round;
  s.arg.storage = acc.accountStorage;
  if (!acc.accountStorage) return s;
  (void)acc._enumAccounts(true, true, 0, [&](const AccountPtr& a) -> Error {
    if (a->isAliveAt(round)) s.accounts.Add(a->addr, a);
    return {};
  });
  return s;
}

std::shared_ptr<AccountMPTSnapshot> Accounts::GetLedgerAccountsSnapshot(RoundNum round) {
  const RoundNum pruned = ledger ? ledger->PrunedRound() : 0;
  if (round < pruned) {
    util::assert::Should(false, "snapshot round(%v) must be equal or larger than pruned round(%v)", round, pruned);
    // ledger can be used unchecked in this branch: without a ledger pruned is 0, and no round is
    // below 0.
    util::clog::Printf(util::clog::CL_Ledger, util::clog::L_CRITICAL_ERROR, true,
                       "N%d#%02d : GetAccountsSnapshot(round:%v) must be equal or larger than pruned round(%v)\n",
                       ledger->Shard(), ledger->Tag(), round, pruned);
    return nullptr;
  }
  auto s = GetAccountsSnapshot(round);
  if (!s->extmpt) {
    util::clog::Printf(util::clog::CL_Ledger, util::clog::L_CRITICAL_ERROR, true,
                       "N%d#%02d : GetAccountsSnapshot(round:%v) fails\n", ledger ? ledger->Shard() : 0,
                       ledger ? ledger->Tag() : 0, round);
    return nullptr;
  }
  if (types::TF_COMPARE_INT_EXT_MPT_ON_ACCOUNT) [[unlikely]] DebugCompareAccountMPT(*s, round);
  return s;
}

void Accounts::clearAccountsSnapshotCacheAfter(RoundNum round) {
  const RoundNum now = ledger ? ledger->WorldRound() : round;
  // Drops the rounds after round up to the present one: with round 5 and world round 8 these are
  // 6, 7 and 8, while 5 stays.
  accountMPT.dbg_snapshotCache.DelValuesIf(
      [&](const RoundNum& r, const std::shared_ptr<AccountsSnapshot>&) { return r > round && r <= now; });
}

void Accounts::debugRecalcLine(const AccountPtr& a, RoundNum round) {
  if (!a || !accountStorage) return;
  auto p3 = [](const auto& d) { return std::array<int, 3>{d[0], d[1], d[2]}; };
  const DebugHash d = a->DebugCalculateLinkHash(round, *accountStorage);
  const Digest &h = d.h, &afH = d.afH, &gH = d.gH, &siH = d.siH, &txH = d.txH;
  const TxHeight txHeight = std::max<TxHeight>(0, std::get<0>(a->getRoundTxHeight(round, true, *accountStorage)));
  if (a->summary) {
    trieDetailLogDepth(4,
                       "recalc - round:%v, addr:%v, h:%v, afH:%v, gH:%v, siH:%v, txH:%v, txHeight:%v, sHeight:%v, "
                       "si.R:%v, si.sR:%v, si.pv:%v, si.h:%v",
                       round, p3(a->addr), p3(h), p3(afH), p3(gH), p3(siH), p3(txH), txHeight, a->summary->Height,
                       a->summary->Round, a->summary->SetRound, p3(a->summary->PrevHash), p3(a->summaryHash));
  } else {
    trieDetailLogDepth(6, "recalc - round:%v, addr:%v, h:%v, afH:%v, gH:%v, siH:%v, txH:%v, txHeight:%v, summary:nil",
                       round, p3(a->addr), p3(h), p3(afH), p3(gH), p3(siH), p3(txH), txHeight);
  }
}

void Accounts::DebugCompareAccountMPT(AccountMPTSnapshot& ext, RoundNum round) {
  AccountMPT& m = accountMPT;
  const RoundNum now = ledger ? ledger->WorldRound() : round;
  // The static snapshot is costly to build, so it is cached by round. One for a round the ledger
  // has not reached is not marked for keeping, as that round can still change.
  auto [intSnap, err] = m.dbg_snapshotCache.GetLRUCachedValue(
      SNAPSHOT_CACHE_LIMIT, round, false,
      [&](const RoundNum&) -> util::LRUcache::Fetched<std::shared_ptr<AccountsSnapshot>> {
        auto s = std::make_shared<AccountsSnapshot>(CreateAccountsSnapshot(*this, round));
        return {s, now >= round, Error()};
      });
  if (err || !intSnap) {
    util::assert::Should(false, "int snapshot is nil");
    return;
  }
  // Equal root hashes settle the matter without listing leaves; the comparison account by account
  // runs only on a mismatch.
  if (ext.GetRootHash() == intSnap->GetRootHash()) return;
  const AccountsCompareResult c = CompareAccountLeaves(ext.Leaves(), intSnap->Leaves());
  size_t counted = 0;
  const RoundNum pruned = ledger ? ledger->PrunedRound() : 0;
  for (const auto& [x, y] : c.diff) {
    (void)y;
    debugRecalcLine(x, round);
    // A difference in an account whose summary is newer than the pruned round is logged but not
    // counted. With pruning at 10, a summary of round 15 is left out and one of round 8 counts.
    if (!x || !x->summary || pruned >= x->summary->Round) ++counted;
  }
  for (const auto& x : c.more) debugRecalcLine(x, round);
  if (c.more.size() + counted + c.less.size() != 0)
    util::assert::Should(false, "Account unequal detected on int/extmpt");
}

Error GenerateAddrProofAtSnapshot(types::MerkleProof& proof, const Address& addr, const AccountMPTSnapshot& snap) {
  if (!snap.extmpt || !snap.storage) return cerrors::New(cerrors::E_AddrNotExist);
  const RoundNum round = snap.GetRound();
  AccountPtr a = snap.GetAccountAtRound(addr, round);
  if (!a) return cerrors::New(cerrors::E_AddrNotExist);
  // The first part of the proof covers the account's own leaf hash, and the trie's siblings up to
  // the root are appended afterwards. The proof is moved in and assigned back before the error
  // check, so the caller's object holds what was returned even on failure.
  auto [p, err] = a->generateProofFromAddress(std::move(proof), round, *snap.storage);
  proof = std::move(p);
  if (err) return err;
  return snap.GenerateProof(proof, addr);
}

std::optional<types::MerkleProof> GenerateAddrProof(const Address& addr, const AccountMPTSnapshot* snap) {
  if (!snap) return std::nullopt;
  types::MerkleProof p;
  // The reason for a failure is dropped here; a caller that needs the error code has to use
  // GenerateAddrProofAtSnapshot.
  if (GenerateAddrProofAtSnapshot(p, addr, *snap)) return std::nullopt;
  return p;
}

}  // namespace qc::ledger::account
