// The holder record, its per-receiver map and the recording of leads and
// follows in the receive and timeout lists.
#include "ledger/recvinfo/recvinfo.h"

#include <algorithm>

#include "ledger/store/failedwrites.h"
#include "types/core/switches.h"
#include "types/tx/txbody.h"
#include "types/tx/txfields.h"
#include "util/clog/clog.h"

namespace qc::ledger::recvinfo {

using store::RecvInfoStorage;
using store::TxRecvInfoStorage;

namespace clog = util::clog;

// ---------------------------------------------------------------------------
// Map operations.

std::pair<AccountRecvInfoPtr, bool> getRecvInfo(const AccountRecvInfoMap& m, const Address& addr) {
  auto it = m.find(addr);
  // A null record in the map is treated like a missing one, so callers may use the pointer
  // whenever the flag is true.
  if (it == m.end() || !it->second) return {nullptr, false};
  return {it->second, true};
}

// The ascending order comes from the map itself. The mask only filters, so the result may be
// shorter than the map or empty.
std::vector<Address> getSortedReceivers(const AccountRecvInfoMap& m, uint32_t addrClassMask) {
  std::vector<Address> out;
  out.reserve(m.size());
  for (const auto& [addr, info] : m) {
    if (addr.IsMatched(addrClassMask)) out.push_back(addr);
  }
  return out;
}

// The walk is in ascending address order whatever the flag says, and the first error from the
// callback ends it and is returned. The callback must not erase the record it is given from the
// map, since the loop still stands on it.
Error enumRecvInfoList(const AccountRecvInfoMap& m, bool /*ordered*/,
                       const std::function<Error(const Address&, const AccountRecvInfoPtr&)>& cb) {
  for (const auto& [addr, info] : m) {
    if (Error e = cb(addr, info)) return e;
  }
  return {};
}

// ---------------------------------------------------------------------------
// List helpers.

namespace {
// Orders by owner first and height second. The heights are subtracted as signed 64-bit values, so
// 3 against 5 gives -2 and therefore -1 instead of wrapping.
int recvinfoKeyCompare(const TxKey& k, const Address& sender, TxHeight height) {
  const int c = k.Owner.Compare(sender);
  if (c != 0) return c;
  const int64_t d = static_cast<int64_t>(k.Height) - static_cast<int64_t>(height);
  return d < 0 ? -1 : (d > 0 ? 1 : 0);
}
}  // namespace

// Binary search for the first entry not below the key; the list must be sorted by key. With
// heights 1, 3, 5 of one sender, looking for 3 returns the entry at place 1, and looking for 4
// returns null with place 2, where it would belong. Test the pointer, not the place, to learn
// whether it was found.
std::pair<TxRecvInfoPtr, int> findTxRecvInfo(const TxRecvInfos& list, const Address& sender, TxHeight height) {
  size_t lo = 0, hi = list.size();
  while (lo < hi) {
    const size_t mid = lo + (hi - lo) / 2;
    if (recvinfoKeyCompare(list[mid]->GetKey(), sender, height) < 0) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  if (lo < list.size() && recvinfoKeyCompare(list[lo]->GetKey(), sender, height) == 0) {
    return {list[lo], static_cast<int>(lo)};
  }
  return {nullptr, static_cast<int>(lo)};
}

// There are three outcomes: no entry under the key gives false and null, an entry with another
// lead gives false and that entry, and an entry whose lead has this link gives true and the entry.
// addTxLead relies on the middle case to notice a replaced lead.
std::pair<bool, TxRecvInfoPtr> getMatchingTxRecvInfo(const TxRecvInfos& list, const Address& sender, TxHeight height,
                                                     const ShortDigest& txLink) {
  auto [info, pos] = findTxRecvInfo(list, sender, height);
  (void)pos;
  if (!info) return {false, nullptr};
  return {info->GetLeadTxLink() == txLink, info};
}

// Keeps the leading bytes of the link hash. When the hash can't be computed the result stays at
// its initial value and no error is reported.
ShortDigest shortLinkOf(const types::TxData* tx) {
  ShortDigest s{};
  Result<Digest> h = types::CalculateLinkHash(tx);
  if (h.ok()) std::copy_n(h->begin(), s.size(), s.begin());
  return s;
}

// Compares by hash, so two separately loaded copies of one transaction are equal. Two nulls are
// equal, one null is not, and a hash that can't be computed counts as different.
bool isSameSignedTx(const types::TxData* a, const types::TxData* b) {
  if (!a || !b) return a == b;
  if (a == b) return true;
  Result<Digest> ha = types::calculateTxHash(*a, true);
  Result<Digest> hb = types::calculateTxHash(*b, true);
  return ha.ok() && hb.ok() && *ha == *hb;
}

// The stable sort leaves entries that compare equal in the order they came in.
void sortTxRecvInfos(TxRecvInfos& list) {
  std::stable_sort(list.begin(), list.end(),
                   [](const TxRecvInfoPtr& a, const TxRecvInfoPtr& b) { return Compare(*a, *b) < 0; });
}

// The list must already be in order. A new entry goes behind those that compare equal to it, and
// the order the binary search needs is kept.
void insertTxRecvInfo(TxRecvInfos& list, TxRecvInfoPtr info) {
  const auto at = std::upper_bound(list.begin(), list.end(), info,
                                   [](const TxRecvInfoPtr& a, const TxRecvInfoPtr& b) { return Compare(*a, *b) < 0; });
  list.insert(at, std::move(info));
}

// ---------------------------------------------------------------------------
// Lifetime.

void RecvInfoHolder::Reset(RecvInfoStorage* st, ILedgerForRecvInfoHolder* ledger) {
  // Both pointers are kept without ownership, so they must outlive their use here. A null storage
  // makes the holder work in memory only: row writes and deletes return early.
  storage = st;
  _ledger = ledger;
  accountInfos.clear();
  cachedRecvHashMerkleTree.clear();
  debugAccountInfos.clear();
  // Pending write work belongs to the storage used before, so it is dropped with the lists instead
  // of being carried over to the new one.
  journalPending = false;
  rewriteStep.reset();
  unstoredRows.Clear();
  unstoredIncentives.Clear();
}

// Falls back to the dummy when there is no ledger or the ledger has none, so callers need no check
// of their own.
types::IEventProc* RecvInfoHolder::getEventProc() {
  types::IEventProc* p = _ledger ? _ledger->getEventProc() : nullptr;
  return p ? p : types::DummyEventProc;
}

// ---------------------------------------------------------------------------
// Records and lookups.

AccountRecvInfoPtr RecvInfoHolder::prepareAccountInfo(const Address& addr) {
  // Returns the existing record or puts an empty one into the map. An empty record left behind
  // still makes its address a known receiver, so call this when something is about to be added.
  auto [info, ok] = getRecvInfo(accountInfos, addr);
  if (ok) return info;
  info = std::make_shared<accountRecvInfo>();
  info->addr = addr;
  accountInfos[addr] = info;
  // The debug map shares the same record under its hex address, so a change through one map shows
  // in the other. deleteAccountInfo has to erase from both.
  if (types::TF_USE_STRING_ACCOUNT_KEY) debugAccountInfos[addr.ToHex()] = info;
  return info;
}

void RecvInfoHolder::deleteAccountInfo(const Address& addr) {
  accountInfos.erase(addr);
  if (types::TF_USE_STRING_ACCOUNT_KEY) debugAccountInfos.erase(addr.ToHex());
}

// The flag says whether the list has entries, not whether the receiver exists: a known receiver
// with an empty list gives a usable pointer and false. The pointer leads into the record and is
// good only while the record lives.
std::pair<TxRecvInfos*, bool> RecvInfoHolder::getTxInfo(int riType, const Address& addr) {
  auto [info, ok] = getRecvInfo(accountInfos, addr);
  if (!ok) return {nullptr, false};
  TxRecvInfos& l = info->getTxRecvInfos(riType);
  return {&l, !l.empty()};
}

std::pair<IncentiveRecvInfos*, bool> RecvInfoHolder::getIncentiveInfo(const Address& addr) {
  auto [info, ok] = getRecvInfo(accountInfos, addr);
  if (!ok) return {nullptr, false};
  return {&info->incentiveRecvInfos, !info->incentiveRecvInfos.empty()};
}

// The first flag means the exact address has a record, the second that another address with the
// same leading key bytes has one. They are never both true, and `besides` names an address that
// doesn't count as such a neighbour.
std::pair<bool, bool> RecvInfoHolder::checkKnownReceiverAddress(const Address& addr, const Address* besides) const {
  if (accountInfos.count(addr) != 0) return {true, false};
  // Addresses sharing the first 20 bytes sit next to each other in the map.
  Address lo = addr;
  // Zeroing the tail gives the lowest address with this prefix, so lower_bound lands on the first
  // neighbour and the loop can stop at the first different prefix.
  std::fill(lo.begin() + types::KeyAddressSize, lo.end(), 0);
  for (auto it = accountInfos.lower_bound(lo); it != accountInfos.end(); ++it) {
    if (!std::equal(addr.begin(), addr.begin() + types::KeyAddressSize, it->first.begin())) break;
    if (besides && it->first == *besides) continue;
    return {false, true};
  }
  return {false, false};
}

TxRecvInfoPtr RecvInfoHolder::getTxRecvInfo(int riType, const Address& receiver, const Address& sender,
                                            TxHeight height) {
  auto [list, ok] = getTxInfo(riType, receiver);
  if (!ok) return nullptr;
  return findTxRecvInfo(*list, sender, height).first;
}

// True only when the owner's chain holds this very transaction at its height. A different one
// there, or a failed lookup, gives false.
bool RecvInfoHolder::isTxExist(IValidReceiverChecker* l, const Address& txOwner, const TxPtr& tx) {
  if (!tx || !l) return false;
  Result<TxPtr> got = l->GetAccountTx(txOwner, tx->Height);
  if (!got.ok() || !*got) return false;
  return isSameSignedTx(got->get(), tx.get());
}

// In the receive list a lead belongs to its target. In the timeout list it goes back to its
// sender, except that a script lead goes to the address it names for after the time lock. No value
// means the lead has no place in that list.
std::optional<Address> RecvInfoHolder::GetReceiverForTxRecvList(int riType, const Address& txOwner,
                                                                const TxPtr& tx) const {
  if (!tx) return std::nullopt;
  if (riType == RI_RECEIVE) {
    const Address* t = types::GetTargetFromTx(tx.get());
    if (!t) return std::nullopt;
    return *t;
  }
  if (riType == RI_TIMEOUT) {
    if (tx->Type == types::TX_PROVIDE_SCRIPT) {
      if (auto* ps = dynamic_cast<const types::TxProvideScript*>(tx.get())) return ps->TargetAfterTimeLock;
      return std::nullopt;
    }
    return txOwner;
  }
  return std::nullopt;
}

// The rows go first, while the entries are still there to name their keys. The record itself is
// dropped only when all three lists are empty, so a receiver with incentives left stays known.
void RecvInfoHolder::deleteTxRecvList(int riType, const Address& receiver, bool delInMem, bool delInStore) {
  auto [info, ok] = getRecvInfo(accountInfos, receiver);
  if (!ok) return;
  TxRecvInfos& l = info->getTxRecvInfos(riType);
  if (delInStore) {
    for (const TxRecvInfoPtr& e : l) delTxRecvInfo(riType, *e);
  }
  if (delInMem) l.clear();
  if (info->txRecvInfos.empty() && info->timeoutRecvInfos.empty() && info->incentiveRecvInfos.empty()) {
    deleteAccountInfo(receiver);
  }
}

// ---------------------------------------------------------------------------
// Table rows.

std::vector<TxRecvRow> RecvInfoHolder::entriesSharingKey(int riType, const txRecvInfo& info,
                                                          const Address* receiver) const {
  // A table row is keyed by sender and height without the receiver, so entries of several
  // receivers can fall on one row. This collects the others, and the check on the next line avoids
  // walking every record when the key can't be shared.
  std::vector<TxRecvRow> out;
  if (!RecvKeyMayBeShared(info)) return out;
  const TxKey k = info.GetKey();
  for (const auto& [addr, rec] : accountInfos) {
    if (!rec || (receiver && addr == *receiver)) continue;
    auto [found, pos] = findTxRecvInfo(rec->getTxRecvInfos(riType), k.Owner, k.Height);
    (void)pos;
    // The entry itself is left out by pointer, which lets a caller ask while it is still in its
    // list.
    if (found && found.get() != &info) out.push_back(TxRecvRow{addr, found});
  }
  return out;
}

namespace {

std::string_view riTableName(int riType) { return riType == RI_TIMEOUT ? "tmo" : "txr"; }

}  // namespace

// Receivers are joined, not replaced: the row must be rebuilt from everyone who had an entry in
// any of the failed writes.
void RecvInfoHolder::UnstoredRow::Merge(const UnstoredRow& o) {
  key = o.key;
  receivers.insert(o.receivers.begin(), o.receivers.end());
}

// Takes the outcome of each row write or delete, successes included, because a success also has to
// reach a note kept from an earlier failure on the same key.
void RecvInfoHolder::keepUnstoredRow(int riType, const TxKey& key, const Error& err, const TxRecvRows* row) {
  // The usual case, a stored row with none kept, makes no key.
  if (!err && unstoredRows.Empty()) return;
  UnstoredRow kept{key, {}};
  if (row)
    for (const TxRecvRow& r : row->rows) kept.receivers.insert(r.owner);
  // The list type is part of the note's key, so the same sender and height in the receive and the
  // timeout table are tracked apart.
  unstoredRows.Note(storage->GetTxRecvInfoStorage(riType), riTableName(riType),
                    std::pair<int, types::Bytes>(riType, store::makeTxKeyKey(key)), err, kept);
}

void RecvInfoHolder::keepUnstoredIncentive(const Address& receiver, const Error& err) {
  unstoredIncentives.Note(storage->incentiveStorage, "inc", receiver, err);
}

// Tries again to store what failed earlier and returns true when nothing is left waiting. It stops
// at the first new failure. Only keys and receivers were kept, so the contents are taken from the
// lists as they are now and an outdated entry can't come back.
bool RecvInfoHolder::storeUnstoredRows() {
  if (!storage) return true;
  // Tables that take no writes now would drop them: the rows wait.
  if (!storage->incentiveStorage.IsWritable()) return unstoredRows.Empty() && unstoredIncentives.Empty();
  for (const auto& [at, kept] : unstoredRows.ToWrite()) {
    const int riType = at.first;
    const TxKey& key = kept.key;
    TxRecvInfoStorage& table = storage->GetTxRecvInfoStorage(riType);
    TxRecvRows row;
    for (const Address& receiver : kept.receivers) {
      auto [rec, ok] = getRecvInfo(accountInfos, receiver);
      // A receiver whose record or entry has gone since the failure simply adds nothing to the
      // row.
      if (!ok) continue;
      if (TxRecvInfoPtr e = findTxRecvInfo(rec->getTxRecvInfos(riType), key.Owner, key.Height).first)
        row.rows.push_back(TxRecvRow{receiver, e});
    }
    // When no receiver holds the entry any more, the row owed to the table is a deletion.
    const Error err = row.rows.empty() ? table.Del(key.Owner, key.Height) : table.Write(row);
    keepUnstoredRow(riType, key, err, &row);
    if (err) return false;
  }
  for (const auto& [addr, none] : unstoredIncentives.ToWrite()) {
    auto [rec, ok] = getRecvInfo(accountInfos, addr);
    Error err;
    // Incentives are stored as one row per receiver with the whole list in it, so an empty list or
    // a missing record means deleting that row.
    if (!ok || !rec || rec->incentiveRecvInfos.empty()) {
      err = storage->incentiveStorage.Del(addr);
    } else {
      std::vector<incentiveRecvInfo> rows;
      rows.reserve(rec->incentiveRecvInfos.size());
      for (const IncentiveRecvInfoPtr& e : rec->incentiveRecvInfos) rows.push_back(*e);
      err = storage->incentiveStorage.Write(addr, rows);
    }
    keepUnstoredIncentive(addr, err);
    if (err) return false;
  }
  return unstoredRows.Empty() && unstoredIncentives.Empty();
}

// Writes the whole row, not just this entry. With receivers A and B sharing a key, storing A's
// entry alone would wipe B's from the table. Earlier unfinished writes are attempted first.
void RecvInfoHolder::writeTxRecvInfo(int riType, const Address& receiver, const txRecvInfo& info) {
  if (!storage) return;
  storePendingRewrite();
  (void)storeUnstoredRows();
  TxRecvRows row;
  // The entry passed in stands for this receiver, and the search on the next line skips that
  // receiver, so it can't appear twice in the row.
  row.rows.push_back(TxRecvRow::Of(receiver, info));
  for (TxRecvRow& other : entriesSharingKey(riType, info, &receiver)) row.rows.push_back(std::move(other));
  keepUnstoredRow(riType, info.GetKey(), storage->GetTxRecvInfoStorage(riType).Write(row), &row);
}

// Deletes the row only when no other receiver shares its key; otherwise the row is written again
// with the remaining entries. It works whether or not the entry has already been taken out of its
// list.
void RecvInfoHolder::delTxRecvInfo(int riType, const txRecvInfo& info) {
  if (!storage) return;
  storePendingRewrite();
  (void)storeUnstoredRows();
  TxRecvInfoStorage& table = storage->GetTxRecvInfoStorage(riType);
  TxRecvRows rest;
  rest.rows = entriesSharingKey(riType, info, nullptr);
  const TxKey k = info.GetKey();
  keepUnstoredRow(riType, k, rest.rows.empty() ? table.Del(k.Owner, k.Height) : table.Write(rest), &rest);
}

// ---------------------------------------------------------------------------
// Adding and removing.

std::pair<TxRecvInfoPtr, bool> RecvInfoHolder::addTxLead(int riType, const Address& txOwner, const TxPtr& txLead) {
  // The flag is true only when the list changed, by a new entry or a replaced lead. An entry with
  // false means it was already there or may not be replaced now, and null with false means the
  // lead was refused.
  if (!txLead) return {nullptr, false};
  if (types::TF_TEST_RECV_INFO_EVENT) {
    clog::Printf(clog::CL_Ledger, 1, false,
                 "N%d#%02d : recvInfoEvent > lead is added in recv list. > sender:%.2x, send tx height:%d, send tx "
                 "round:%d, send tx type:%v\n",
                 shard(), tag(), txOwner, txLead->Height, txLead->Round, static_cast<int>(txLead->Type));
  }
  std::optional<Address> target = GetReceiverForTxRecvList(riType, txOwner, txLead);
  if (!target) return {nullptr, false};
  const ShortDigest link = shortLinkOf(txLead.get());
  auto [listPtr, ok] = getTxInfo(riType, *target);
  // Stands in for the list of a receiver without a record, so the lookup below needs no separate
  // case.
  static const TxRecvInfos empty;
  const TxRecvInfos& list = listPtr ? *listPtr : empty;
  auto [same, entry] = getMatchingTxRecvInfo(list, txOwner, txLead->Height, link);
  if (entry && same) return {entry, false};
  if (entry) {
    const RoundNum lvr = _ledger->GetLatestValidatedRound();
    const RoundNum cr = entry->TxiLead ? entry->TxiLead->ConfirmedRound : 0;
    // A lead confirmed at or before the latest validated round is settled. With that round at 18,
    // a lead confirmed at 14 stays and the new one is refused, while one confirmed at 20, or not
    // confirmed (0), may still be replaced.
    if (cr != 0 && cr <= lvr) return {nullptr, false};
    // The new lead takes over only if the sender's account can be updated at that round and its
    // chain really holds this transaction.
    if (_ledger->CanUpdateAccount(txOwner, txLead->Round) && isTxExist(_ledger, txOwner, txLead)) {
      // The replaced lead is a new transaction: its confirmation and cached
      // hash belonged to the old one.
      auto st = std::make_shared<TxiState>();
      st->Tx = txLead;
      entry->TxiLead = st;
      writeTxRecvInfo(riType, *target, *entry);
      return {entry, true};
    }
    return {entry, false};
  }
  auto info = std::make_shared<txRecvInfo>();
  info->Sender = txOwner;
  info->TxiLead = std::make_shared<TxiState>();
  info->TxiLead->Tx = txLead;
  // The receiver's chain may already hold a follow to this lead although no entry existed. The
  // search starts one round after the lead.
  if (TxPtr follow = _ledger->SearchFollowTx(*target, txOwner, txLead->Height, link, txLead->Round + 1)) {
    clog::Printf(clog::CL_Ledger, 1, false,
                 "N%d#%02d : recvInfoEvent error > There is a follow without a recv list. > sender:%.2x, send tx "
                 "height:%d, send tx round:%d, send tx type:%v, receiver:%.2x, receive tx height:%d, receive tx "
                 "round:%d, receive tx type:%v\n",
                 shard(), tag(), txOwner, txLead->Height, txLead->Round, static_cast<int>(txLead->Type), *target,
                 follow->Height, follow->Round, static_cast<int>(follow->Type));
    const RoundNum c = _ledger->GetConfirmedRoundWithoutBreakingConsensus(follow->Round);
    // A follow from before this round is only reported and stays on the chain. A later one, or one
    // in that round itself, is rewound from its height on.
    if (follow->Round < c) {
      clog::Printf(clog::CL_Ledger, 1, false,
                   "N%d#%02d : recvInfoEvent error > txFollow break consensus. > sender:%.2x, send tx height:%d, send "
                   "tx round:%d, send tx type:%v, receiver:%.2x, receive tx height:%d, receive tx round:%d, receive "
                   "tx type:%v, pruneRound:%d, lvr:%d, confirmedRound:%d\n",
                   shard(), tag(), txOwner, txLead->Height, txLead->Round, static_cast<int>(txLead->Type), *target,
                   follow->Height, follow->Round, static_cast<int>(follow->Type), _ledger->GetPrunedRound(),
                   _ledger->GetLatestValidatedRound(), c);
    } else {
      // The callback captures this local pointer, not the holder, and hands each transaction taken
      // off the chain back to the ledger.
      ILedgerForRecvInfoHolder* l = _ledger;
      (void)l->RewindAccountChain(*target, follow->Height,
                                  [l](const Address& a, const TxPtr& t) { l->AddCanceledSyncTx(a, t); });
    }
  }
  // Fetched here instead of through listPtr, which is null when the receiver had no record. The
  // entry goes into the memory list first and into the table after.
  AccountRecvInfoPtr rec = prepareAccountInfo(*target);
  TxRecvInfos& dst = rec->getTxRecvInfos(riType);
  insertTxRecvInfo(dst, info);
  writeTxRecvInfo(riType, *target, *info);
  if (types::TF_TEST_RECV_INFO_EVENT) {
    clog::Printf(clog::CL_Ledger, 1, false,
                 "N%d#%02d : recvInfoEvent > lead was added in recv list. > sender:%.2x, send tx height:%d, send tx "
                 "round:%d, send tx type:%v\n",
                 shard(), tag(), txOwner, txLead->Height, txLead->Round, static_cast<int>(txLead->Type));
  }
  return {info, true};
}

// Takes a lead out of its receiver's list and returns whether it did. Each refusal comes before
// the first change, so false leaves both list and table as they were.
bool RecvInfoHolder::removeTxLead(int riType, const Address& sender, const TxPtr& txLead, RoundNum confirmedRound) {
  if (!txLead) return false;
  const Address* target = types::GetTargetFromTx(txLead.get());
  if (!target) return false;
  auto [rec, found] = getRecvInfo(accountInfos, *target);
  if (!found) return false;
  TxRecvInfos& list = rec->getTxRecvInfos(riType);
  auto [entry, pos] = findTxRecvInfo(list, sender, txLead->Height);
  if (!entry) return false;
  const RoundNum cr = entry->TxiLead ? entry->TxiLead->ConfirmedRound : 0;
  // A lead confirmed before the given round stays: with confirmedRound 15, one confirmed at 14 is
  // kept and one confirmed at 15 can go on to the next checks.
  if (cr != 0 && cr <= confirmedRound - 1) return false;
  if (_ledger->IsBlockedByConsensusLock(cr)) return false;
  // Sender and height alone are not enough, since another transaction may sit under the same key.
  if (!entry->TxiLead || !isSameSignedTx(entry->TxiLead->Tx.get(), txLead.get())) return false;
  const Address receiver = *target;
  list.erase(list.begin() + pos);
  // The list is already empty, so this call deletes no rows; it drops the record if the other
  // lists are empty too. The table row is dealt with by the next call, for which `entry` keeps the
  // removed entry alive.
  if (list.empty()) deleteTxRecvList(riType, receiver, true, true);
  delTxRecvInfo(riType, *entry);
  if (types::TF_TEST_RECV_INFO_EVENT) {
    clog::Printf(clog::CL_Ledger, 1, false,
                 "N%d#%02d : recvInfoEvent > lead in a recv list has been removed. > sender:%.2x, send tx height:%d, "
                 "send tx round:%d, send tx type:%v, recv list confirmedRound:%d, confirmedRound:%d\n",
                 shard(), tag(), sender, txLead->Height, txLead->Round, static_cast<int>(txLead->Type), cr,
                 confirmedRound);
  }
  return true;
}

// Records the receiver's answer to a lead. The transaction is fetched again from the receiver's
// chain by height, and that one is stored, so a follow that is not on the chain is never recorded.
bool RecvInfoHolder::addTxFollowToTxRecvList(int riType, const Address& receiver, const TxPtr& txFollowArg) {
  if (!txFollowArg) return false;
  Result<TxPtr> got = _ledger->GetAccountTx(receiver, txFollowArg->Height);
  if (!got.ok() || !*got) return false;
  const TxPtr txFollow = *got;
  if (types::TF_TEST_RECV_INFO_EVENT) {
    clog::Printf(clog::CL_Ledger, 1, false,
                 "N%d#%02d : recvInfoEvent > follow is added in recv list. > receiver:%.2x, receive tx height:%d, "
                 "receive tx round:%d, receive tx type:%v, pruneRound:%d, lvr:%d\n",
                 shard(), tag(), receiver, txFollow->Height, txFollow->Round, static_cast<int>(txFollow->Type),
                 _ledger->GetPrunedRound(), _ledger->GetLatestValidatedRound());
  }
  const types::RefTxInfo* ref = types::GetRefTxInfoFromTx(txFollow.get());
  if (!ref) return false;
  auto [list, ok] = getTxInfo(riType, receiver);
  if (!ok) return false;
  // The follow names its lead by sender address and height, which together form the list's key.
  TxRecvInfoPtr entry = findTxRecvInfo(*list, ref->RefAddr, ref->RefIndex).first;
  if (!entry) return false;
  // A recorded follow is not overwritten. The same one again is ignored quietly, a different one
  // is logged as a conflict, and both return false.
  if (entry->TxiFollow) {
    if (!isSameSignedTx(entry->TxiFollow->Tx.get(), txFollow.get())) {
      clog::Printf(clog::CL_Ledger, 1, false,
                   "N%d#%02d : error > txFollow conflict in addTxFollowToTxRecvList() > owner:%.2x, height:%d\n",
                   shard(), tag(), receiver, txFollow->Height);
    }
    return false;
  }
  const bool canAct = entry->canLeadActivate(txFollow->Round);
  // The two lists exclude each other: the receive list takes the follow only if the lead can be
  // activated in its round, the timeout list only if it can't.
  if ((riType == RI_RECEIVE) != canAct) return false;
  if (types::TF_TEST_RECV_INFO_EVENT) {
    const TxPtr& lead = entry->TxiLead->Tx;
    clog::Printf(clog::CL_Ledger, 1, false,
                 "N%d#%02d : recvInfoEvent > follow was added in recv list. > sender:%.2x, send tx height:%d, send "
                 "tx round:%d, send tx type:%v, receiver:%.2x, receive tx height:%d, receive tx round:%d, receive "
                 "tx type:%v, pruneRound:%d, lvr:%d, lead confirmedRound:%d\n",
                 shard(), tag(), entry->Sender, lead ? lead->Height : 0, lead ? lead->Round : 0,
                 lead ? static_cast<int>(lead->Type) : 0, receiver, txFollow->Height, txFollow->Round,
                 static_cast<int>(txFollow->Type), _ledger->GetPrunedRound(), _ledger->GetLatestValidatedRound(),
                 entry->TxiLead->ConfirmedRound);
  }
  if (!entry->TxiLead || entry->TxiLead->ConfirmedRound == 0) return false;
  entry->TxiFollow = std::make_shared<TxiState>();
  entry->TxiFollow->Tx = txFollow;
  // The row was written without a follow when the lead came in, so it is stored again with both.
  writeTxRecvInfo(riType, receiver, *entry);
  return true;
}

// Undoes addTxFollowToTxRecvList for one follow. The lead stays in the list, so another follow can
// be recorded for it later.
bool RecvInfoHolder::removeTxFollowFromTxRecvList(int riType, const Address& receiver, const TxPtr& txFollow,
                                                  RoundNum confirmedRound) {
  const types::RefTxInfo* ref = types::GetRefTxInfoFromTx(txFollow.get());
  if (!ref) return false;
  auto [list, ok] = getTxInfo(riType, receiver);
  if (!ok) return false;
  TxRecvInfoPtr entry;
  // Walks the list in order and compares the lead's own height, passing over entries that have no
  // lead transaction.
  for (const TxRecvInfoPtr& e : *list) {
    if (e->Sender == ref->RefAddr && e->TxiLead && e->TxiLead->Tx && e->TxiLead->Tx->Height == ref->RefIndex) {
      entry = e;
      break;
    }
  }
  if (!entry) return false;
  // Only the very follow that was recorded can be taken off; a different transaction naming the
  // same lead changes nothing.
  if (!entry->TxiFollow || !isSameSignedTx(entry->TxiFollow->Tx.get(), txFollow.get())) return false;
  const RoundNum cr = entry->TxiFollow->ConfirmedRound;
  // As with leads, a follow confirmed before the given round stays: with confirmedRound 15, one
  // confirmed at 14 is kept, while one confirmed at 15 or not confirmed (0) is removed.
  if (cr != 0 && cr <= confirmedRound - 1) return false;
  entry->TxiFollow.reset();
  writeTxRecvInfo(riType, receiver, *entry);
  return true;
}

}  // namespace qc::ledger::recvinfo
