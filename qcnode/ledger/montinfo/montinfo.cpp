/*
 * Keeps, per address, a height-ordered list of branching transactions with their Merkle proofs,
 * and mirrors changes into a storage table when one is set. Single transactions enter unproven
 * through addTxToMontList, gain a proof in GenerateSendTxProofInMontInfo and leave through
 * RemoveTx or deleteMontInfos. Whole lists arrive through AppendMontList and ApplySnapshot, and
 * mergeMontInfos compares them with value copies of the old entries. Storage results go to
 * keepUnstored, and storeUnstoredEntries retries from what memory holds then. Reset sets the table
 * and ledger that readMontListInStorage needs. Lists share their entries by pointer, so a change
 * made in place shows in every list holding that entry.
 */
#include "ledger/montinfo/montinfo.h"

#include <algorithm>
#include <cstring>

#include "ledger/store/failedwrites.h"
#include "types/core/switches.h"
#include "types/tx/txbody.h"
#include "types/tx/txkinds.h"
#include "util/assert/assert.h"
#include "util/cerrors/cerrors.h"
#include "util/clog/clog.h"

namespace qc::ledger::montinfo {

using recvinfo::ILedgerForMontInfoHolder;
using store::MontInfoStorage;
using store::TxListWithShardProof;
using types::ByteReader;
using types::Digest;
using types::TxKey;
using types::Writer;

namespace {

// Gives the entry a MerkleProof object of its own instead of sharing the stored record's; a null
// proof stays null.
std::shared_ptr<types::MerkleProof> copyMontProof(const std::shared_ptr<types::MerkleProof>& p) {
  return p ? std::make_shared<types::MerkleProof>(*p) : nullptr;
}

// Compares bytes as unsigned values over a's length, so both addresses must have the same size.
int compareMontAddr(const Address& a, const Address& b) { return std::memcmp(a.data(), b.data(), a.size()); }

// The height a holder's list is ordered by (an entry without a transaction
// counts as height 0, as in findMontInfo).
TxHeight montOrderHeight(const TxProofInfoPtr& e) { return e->Tx ? e->Tx->Height : 0; }

// The holder's look-up, addition and removal at a height are binary searches
// over the address's list: every change the holder makes keeps the list
// ordered by height (a list put into montInfoMap by hand must keep that
// order too). What stays linear is the shift of the pointers behind an entry
// added or removed below the top (ledger/montinfo_bench.cpp).
//
// The entries of a holder's list at `height`: one run, in list order.
template <typename List>
auto montHeightRun(List& list, TxHeight height) {
  // With heights 3, 5, 5, 9, asking for 5 gives positions 1 to 3 (end excluded). Asking for 7
  // gives the empty range 3 to 3, which is also where an entry of height 7 belongs. On an
  // unordered list the result means nothing.
  auto lo = std::partition_point(list.begin(), list.end(),
                                 [height](const TxProofInfoPtr& e) { return montOrderHeight(e) < height; });
  auto hi = std::partition_point(lo, list.end(), [height](const TxProofInfoPtr& e) { return montOrderHeight(e) <= height; });
  return std::make_pair(lo, hi);
}

// The first entry of the run at `height` that holds a transaction, as a
// walk from the list's start would find it; none when there is none.
TxProofInfoPtr montFirstAt(const TxProofInfos& list, TxHeight height) {
  auto [lo, hi] = montHeightRun(list, height);
  // At height 0 the run can also contain entries without a transaction, so these are stepped over.
  for (; lo != hi; ++lo)
    if ((*lo)->Tx) return *lo;
  return nullptr;
}

}  // namespace

// Stops at the first error, so the writer may then hold part of an entry. The field order is the
// format: Read takes the fields in the same order, and the two must change together.
Error TxProofInfo::Write(Writer& w) const {
  if (Error e = types::BinaryWrites(w, Owner, ProofShard, ProofRound)) return e;
  if (Error e = types::BinaryWriteOptional(w, AddrProof, types::IWriteFn)) return e;
  if (Error e = types::WriteTx(Tx.get(), w)) return e;
  if (Error e = types::BinaryWriteSlice(w, Sources, types::IWriteFn)) return e;
  return types::BinaryWriteOptional(w, TxProof, types::IWriteFn);
}

// Starts from a blank entry so that no optional proof or source of an earlier value survives.
// After an error the object holds only what was read up to then.
Error TxProofInfo::Read(ByteReader& r) {
  *this = TxProofInfo{};
  if (Error e = types::BinaryReads(r, Owner, ProofShard, ProofRound)) return e;
  if (Error e = types::BinaryReadOptional(r, AddrProof, types::IReadFn)) return e;
  if (Error e = types::ReadTxFunc(r, Tx)) return e;
  if (Error e = types::BinaryReadSlice(r, Sources, MontSourceMinSize, types::IReadFn)) return e;
  return types::BinaryReadOptional(r, TxProof, types::IReadFn);
}

// Two null pointers count as the same, one null does not. The pointer and IsSameTx checks come
// first so that most mismatches need no hashing; if either hash can't be computed, the
// transactions count as different.
bool isSameMontTx(const types::TxData* a, const types::TxData* b) {
  if (!a || !b) return a == b;
  if (a == b) return true;
  if (!types::IsSameTx(a, b)) return false;
  Result<Digest> ha = types::calculateTxHash(*a, true);
  Result<Digest> hb = types::calculateTxHash(*b, true);
  return ha.ok() && hb.ok() && *ha == *hb;
}

// Unlike isSameMontTx, two nulls are not equal here. Proof contents and Sources are not compared,
// so mergeMontInfos won't rewrite an entry that differs only in those.
bool isEqual(const TxProofInfo* a, const TxProofInfo* b) {
  if (!a || !b) return false;
  return a->ProofShard == b->ProofShard && a->ProofRound == b->ProofRound && isSameMontTx(a->Tx.get(), b->Tx.get());
}

// Walks the list, so it needs no order. The pair tells three cases apart: true with an entry is a
// match, false with an entry is another transaction at that height, and false with null means the
// height isn't held.
std::pair<bool, TxProofInfoPtr> getMontInfo(const TxProofInfos& list, const TxPtr& tx) {
  if (!tx) return {false, nullptr};
  for (const TxProofInfoPtr& e : list) {
    if (e->Tx && e->Tx->Height == tx->Height) return {isSameMontTx(e->Tx.get(), tx.get()), e};
  }
  return {false, nullptr};
}

// The ledger's own transaction at the height wins over the one passed in, so callers must go on
// with the result. Only E_InvalidHeight lets the passed transaction through; other errors give
// null.
TxPtr getMatchingTxFromLedger(ILedgerForMontInfoHolder* l, const Address& addr, const TxPtr& tx) {
  if (!l || !tx) return nullptr;
  Result<TxPtr> got = l->GetAccountTx(addr, tx->Height);
  if (got.ok()) return *got;
  if (util::cerrors::ErrCode(got.error()) == util::cerrors::E_InvalidHeight) return tx;
  return nullptr;
}

// Lower-bound search by owner bytes, then height; the list must follow that order, which a
// height-sorted list does when it has one owner. For one owner with heights 3, 5, 9, height 5
// gives that entry and 1, while height 7 gives null and 2, the place to insert it.
std::pair<TxProofInfoPtr, int> findMontInfo(const TxProofInfos& list, const Address& sender, TxHeight height) {
  auto below = [&](const TxProofInfoPtr& e) {
    const int c = compareMontAddr(e->Owner, sender);
    if (c != 0) return c < 0;
    return (e->Tx ? e->Tx->Height : 0) < height;
  };
  int lo = 0, hi = static_cast<int>(list.size());
  while (lo < hi) {
    const int mid = lo + (hi - lo) / 2;
    if (below(list[static_cast<size_t>(mid)])) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  if (lo < static_cast<int>(list.size())) {
    const TxProofInfoPtr& e = list[static_cast<size_t>(lo)];
    if (e->Owner == sender && e->Tx && e->Tx->Height == height) return {e, lo};
  }
  return {nullptr, lo};
}

std::pair<bool, TxProofInfoPtr> getMatchingMontInfo(const TxProofInfos& list, const Address& sender, const TxPtr& tx) {
  if (!tx) return {false, nullptr};
  TxProofInfoPtr e = findMontInfo(list, sender, tx->Height).first;
  if (!e) return {false, nullptr};
  return {isSameMontTx(e->Tx.get(), tx.get()), e};
}

// Every entry must hold a transaction, since the comparison reads its height directly. The stable
// sort keeps entries of equal height in their earlier order.
void sortMontInfos(TxProofInfos& list) {
  std::stable_sort(list.begin(), list.end(),
                   [](const TxProofInfoPtr& a, const TxProofInfoPtr& b) { return a->Tx->Height < b->Tx->Height; });
}

void insertMontInfo(TxProofInfos& list, const TxProofInfoPtr& info) {
  auto lower = [](const TxProofInfoPtr& a, const TxProofInfoPtr& b) { return a->Tx->Height < b->Tx->Height; };
  // upper_bound needs an ordered list, so an unordered one is extended and fully sorted instead.
  // Either way the new entry lands behind those of its own height.
  if (!std::is_sorted(list.begin(), list.end(), lower)) {
    list.push_back(info);
    sortMontInfos(list);
    return;
  }
  list.insert(std::upper_bound(list.begin(), list.end(), info, lower), info);
}

// The list must belong to info's owner alone, because the search orders by owner while the sort
// orders by height only. A conflicting transaction is overwritten by the received one. For the
// same transaction, a held ProofRound of 0 gives way to a received 120, but a held 100 stays.
// Overwriting happens inside the shared entry, so callers that need the old values must copy them
// first.
std::pair<TxProofInfoPtr, TxProofInfos> appendMontInfo(TxProofInfos list, const TxProofInfoPtr& info, int tag) {
  auto [found, pos] = findMontInfo(list, info->Owner, info->Tx->Height);
  (void)pos;
  if (found) {
    if (!isSameMontTx(found->Tx.get(), info->Tx.get())) {
      util::clog::Printf(util::clog::CL_Ledger, 1, false,
                         "N#%02d - appendMontInfo > send tx is conflicted > sender : %.2x, height : %d\n", tag,
                         info->Owner, info->Tx->Height);
      *found = *info;
    } else if (info->ProofRound != 0 && found->ProofRound == 0) {
      *found = *info;
    }
    return {found, std::move(list)};
  }
  list.push_back(info);
  sortMontInfos(list);
  return {info, std::move(list)};
}

std::vector<Address> getSortedAddress(const MontInfoMap& m) {
  std::vector<Address> out;
  out.reserve(m.size());
  for (const auto& [a, list] : m) out.push_back(a);
  return out;
}

// ---------------------------------------------------------------------------

void MontInfoHolder::Reset(MontInfoStorage* table, ILedgerForMontInfoHolder* ledger) {
  // Neither table is read or written here. The pending failed writes are dropped too, as they
  // refer to keys of the previous table.
  storage = table;
  _ledger = ledger;
  montInfoMap.clear();
  debugMontInfoMap.clear();
  unstored.Clear();
}

// Needs a non-null storage. Callers pass the result of each write or delete, successes included,
// so err may be empty.
void MontInfoHolder::keepUnstored(const Address& addr, TxHeight height, const Error& err) {
  unstored.Note(*storage, "mis", std::pair<Address, TxHeight>(addr, height), err);
}

bool MontInfoHolder::storeUnstoredEntries() {
  if (!storage) return true;
  // A table that takes no writes now would drop them: the entries wait.
  if (!storage->IsWritable()) return unstored.Empty();
  // Only the key is remembered, not the data: an entry now in memory at that height is written as
  // it stands, and if there is none the stored record is deleted. The first error ends the pass
  // and leaves the later keys for another call.
  for (const auto& [at, none] : unstored.ToWrite()) {
    const auto& [addr, height] = at;
    TxProofInfoPtr e;
    if (auto it = montInfoMap.find(addr); it != montInfoMap.end()) e = montFirstAt(it->second, height);
    const Error err = e && e->Tx ? storage->Write(addr, height, e->Tx.get(), e->AddrProof.get(), e->TxProof.get(),
                                                  e->ProofShard, e->ProofRound, e->Sources)
                                 : storage->Del(addr, height);
    keepUnstored(addr, height, err);
    if (err) return false;
  }
  return unstored.Empty();
}

// Tries the older failed writes first, then stores this entry. Without storage or a transaction it
// does nothing, as the height is part of the key.
void MontInfoHolder::writeEntry(const TxProofInfo& e) {
  if (!storage || !e.Tx) return;
  (void)storeUnstoredEntries();
  keepUnstored(e.Owner, e.Tx->Height,
               storage->Write(e.Owner, e.Tx->Height, e.Tx.get(), e.AddrProof.get(), e.TxProof.get(), e.ProofShard,
                              e.ProofRound, e.Sources));
}

// Replaces the vector in memory only; storage is the caller's task. The pointers are copied, not
// the entries.
void MontInfoHolder::setMontInfoCache(const Address& addr, const TxProofInfos& list) {
  montInfoMap[addr] = list;
  if (types::TF_USE_STRING_ACCOUNT_KEY) debugMontInfoMap[addr.ToHex()] = list;
}

// Returns true when an entry was added or a conflicting one replaced, and false when nothing
// changed.
bool MontInfoHolder::addTxToMontList(ILedgerForMontInfoHolder* l, const Address& addr, const TxPtr& tx0) {
  TxPtr tx = getMatchingTxFromLedger(l, addr, tx0);
  if (!tx || !types::IsBranchingTx(*tx)) return false;
  // The address's list is read and extended where it is kept, without
  // copies: an account that sends many transfers in a round has a long one.
  TxProofInfoPtr found;
  if (auto it = montInfoMap.find(addr); it != montInfoMap.end()) found = montFirstAt(it->second, tx->Height);
  // A repeat leaves the held entry alone, which also keeps any proof it already has; going on
  // would reset it.
  if (found && isSameMontTx(found->Tx.get(), tx.get())) return false;
  if (found) util::assert::Should(false, "mont info conflict");
  std::vector<types::AddrTxPair> sources;
  if (tx->Type == types::TX_TRANSFER_COIN_EXPRESS) {
    // l can't be null here, since getMatchingTxFromLedger yields no transaction without a ledger.
    sources = l->CollectAllSourceTxs(addr, tx);
    util::assert::Should(!sources.empty() && sources.back().Tx &&
                             sources.back().Tx->Type != types::TX_TRANSFER_COIN_EXPRESS,
                         "");
  }
  if (storage) {
    (void)storeUnstoredEntries();
    // Stored with no proofs and with shard and round 0, matching the entry built below. This has
    // to precede the move of sources into the entry.
    keepUnstored(addr, tx->Height, storage->Write(addr, tx->Height, tx.get(), nullptr, nullptr, 0, 0, sources));
  }
  // On a conflict the existing object is refilled, so it keeps its place in the list and must not
  // be inserted again.
  TxProofInfoPtr e = found ? found : std::make_shared<TxProofInfo>();
  e->Owner = addr;
  e->Tx = tx;
  e->AddrProof.reset();
  e->TxProof.reset();
  e->ProofShard = 0;
  e->ProofRound = 0;
  e->Sources = std::move(sources);
  TxProofInfos& list = montInfoMap[addr];
  // After every entry of its height or below, as insertMontInfo places it
  // in an ordered list.
  if (!found) list.insert(montHeightRun(list, tx->Height).second, e);
  if (types::TF_USE_STRING_ACCOUNT_KEY) debugMontInfoMap[addr.ToHex()] = list;
  return true;
}

bool MontInfoHolder::deleteMontInfos(const Address& addr, const std::function<bool(const TxProofInfo&)>& check) {
  auto it = montInfoMap.find(addr);
  if (it == montInfoMap.end()) return false;
  TxProofInfos list = it->second;
  bool removed = false;
  // Going from the back keeps the indexes still to be visited valid after an erase.
  for (size_t i = list.size(); i-- > 0;) {
    if (!check(*list[i])) continue;
    if (storage && list[i]->Tx) keepUnstored(addr, list[i]->Tx->Height, storage->Del(addr, list[i]->Tx->Height));
    list.erase(list.begin() + static_cast<std::ptrdiff_t>(i));
    removed = true;
  }
  if (!list.empty()) {
    setMontInfoCache(addr, list);
  } else {
    deleteAccountMontInfos(addr, true);
  }
  return removed;
}

bool MontInfoHolder::RemoveTx(const Address& addr, const TxPtr& tx) {
  if (!tx || !types::IsBranchingTx(*tx)) return false;
  // As deleteMontInfos with a check of the height and the transaction, but
  // only over the entries at that height and without copying the list.
  auto it = montInfoMap.find(addr);
  if (it == montInfoMap.end()) return false;
  TxProofInfos& list = it->second;
  // Entries without a transaction sort as height 0 and may fall into this run, hence the null
  // check in the loop.
  auto [lo, hi] = montHeightRun(list, tx->Height);
  // Positions are kept as offsets because erasing from the vector invalidates iterators at and
  // after the removed entry.
  const auto first = lo - list.begin();
  bool removed = false;
  for (auto i = hi - list.begin(); i-- > first;) {
    const TxProofInfoPtr& e = list[static_cast<size_t>(i)];
    if (!e->Tx || e->Tx->Height != tx->Height || !isSameMontTx(e->Tx.get(), tx.get())) continue;
    if (storage) keepUnstored(addr, e->Tx->Height, storage->Del(addr, e->Tx->Height));
    list.erase(list.begin() + i);
    removed = true;
  }
  // An address with no entries left is dropped from the map rather than kept with an empty list.
  if (list.empty()) {
    montInfoMap.erase(it);
    if (types::TF_USE_STRING_ACCOUNT_KEY) debugMontInfoMap.erase(addr.ToHex());
  } else if (removed && types::TF_USE_STRING_ACCOUNT_KEY) {
    debugMontInfoMap[addr.ToHex()] = list;
  }
  return removed;
}

// With delInStore false only memory is cleared; mergeMontInfos uses that after it has dealt with
// the stored records itself.
void MontInfoHolder::deleteAccountMontInfos(const Address& addr, bool delInStore) {
  auto it = montInfoMap.find(addr);
  if (it == montInfoMap.end()) return;
  if (delInStore && storage) {
    for (const TxProofInfoPtr& e : it->second) {
      if (e->Tx) keepUnstored(addr, e->Tx->Height, storage->Del(addr, e->Tx->Height));
    }
  }
  montInfoMap.erase(it);
  if (types::TF_USE_STRING_ACCOUNT_KEY) debugMontInfoMap.erase(addr.ToHex());
}

// Makes list the address's full content. old must hold value copies taken before the list was
// changed, because appendMontInfo may overwrite shared entries in place and the comparison would
// then see no difference.
void MontInfoHolder::mergeMontInfos(const Address& addr, const TxProofInfos& list, const std::vector<TxProofInfo>& old) {
  auto inNew = [&list](const TxProofInfo& o) {
    for (const TxProofInfoPtr& n : list) {
      if (n->Tx && o.Tx && n->Tx->Height == o.Tx->Height) return isSameMontTx(n->Tx.get(), o.Tx.get());
    }
    return false;
  };
  if (storage) {
    for (const TxProofInfo& o : old) {
      if (o.Tx && !inNew(o)) keepUnstored(addr, o.Tx->Height, storage->Del(addr, o.Tx->Height));
    }
    std::vector<TxKey> keys;
    // GetKeys returns an error that is false on success, so this runs only when the keys were
    // read. It also removes records that memory never held: with new heights 3 and 5, a stored
    // record at 8 is deleted.
    if (!storage->GetKeys(keys)) {
      for (const TxKey& k : keys) {
        if (k.Owner != addr) continue;
        const bool held = std::any_of(list.begin(), list.end(),
                                      [&k](const TxProofInfoPtr& n) { return n->Tx && n->Tx->Height == k.Height; });
        if (!held) keepUnstored(addr, k.Height, storage->Del(addr, k.Height));
      }
    }
    for (const TxProofInfoPtr& n : list) {
      const TxProofInfo* before = nullptr;
      for (const TxProofInfo& o : old) {
        if (o.Tx && n->Tx && o.Tx->Height == n->Tx->Height) before = &o;
      }
      // An entry whose transaction, proof shard and proof round are unchanged is not written
      // again.
      if (before && isEqual(before, n.get())) continue;
      writeEntry(*n);
    }
  }
  if (list.empty()) {
    deleteAccountMontInfos(addr, false);
  } else {
    setMontInfoCache(addr, list);
  }
}

void MontInfoHolder::AppendMontList(const Address& addr, const TxProofInfos* infos) {
  if (!infos) return;
  TxProofInfos list;
  if (auto it = montInfoMap.find(addr); it != montInfoMap.end()) list = it->second;
  std::vector<TxProofInfo> old;
  old.reserve(list.size());
  // Copies the entries themselves, not the pointers, so that mergeMontInfos can still see the
  // state before appendMontInfo changes them.
  for (const TxProofInfoPtr& e : list) old.push_back(*e);
  for (const TxProofInfoPtr& info : *infos) {
    // A received entry keeps the list's invariants or stays out.
    if (!info || !info->Tx || info->Owner != addr || !types::IsBranchingTx(*info->Tx)) continue;
    list = appendMontInfo(std::move(list), info, tag()).second;
  }
  mergeMontInfos(addr, list, old);
}

TxProofInfoPtr MontInfoHolder::GetMontInfo(const Address& addr, TxHeight height) const {
  auto it = montInfoMap.find(addr);
  return it == montInfoMap.end() ? nullptr : montFirstAt(it->second, height);
}

// The returned vector is a copy, but its entries are the holder's own; changing one changes the
// holder. An unknown address gives an empty list.
TxProofInfos MontInfoHolder::GetMontListChangingShard(const Address& addr) const {
  auto it = montInfoMap.find(addr);
  return it == montInfoMap.end() ? TxProofInfos{} : it->second;
}

TxProofInfos MontInfoHolder::getMontInfoList(const Address& addr,
                                             const std::function<bool(const TxProofInfo&)>& checker) const {
  TxProofInfos out;
  auto it = montInfoMap.find(addr);
  if (it == montInfoMap.end()) return out;
  for (const TxProofInfoPtr& e : it->second) {
    if (checker(*e)) out.push_back(e);
  }
  return out;
}

TxProofInfos MontInfoHolder::GetMontInfoList(const Address& addr) const {
  return getMontInfoList(addr, [](const TxProofInfo&) { return true; });
}

// Addresses are collected first and looked up again, and each list is copied before its callbacks
// run, so a callback may remove entries or whole addresses from m during the walk.
void MontInfoHolder::enumMontList(RoundNum round, const MontInfoMap& m, const EnumFn& callback) {
  for (const Address& addr : getSortedAddress(m)) {
    if (!_ledger || !_ledger->CanUpdateAccount(addr, round)) continue;
    auto it = m.find(addr);
    if (it == m.end()) continue;
    const TxProofInfos list = it->second;
    for (const TxProofInfoPtr& e : list) callback(addr, e);
  }
}

void MontInfoHolder::GenerateSendTxProofInMontInfo(ShardNum shard, RoundNum confirmedRound, RoundNum prunedRound,
                                                   const Address& addr, const TxProofInfoPtr& entry) {
  // An entry that already has a TxProof is left alone. The transaction's round must lie strictly
  // below confirmedRound: with 100 confirmed, round 99 goes on and round 100 waits for a later
  // call.
  if (!entry || !entry->Tx || entry->TxProof || entry->Tx->Round >= confirmedRound || !_ledger) return;
  const TxHeight height = entry->Tx->Height;
  Result<TxPtr> got = _ledger->GetAccountTx(addr, height);
  if (!got.ok() || !*got || !isSameMontTx(got->get(), entry->Tx.get())) {
    util::assert::Should(false, "tx is not found");
    return;
  }
  // Rounds before prunedRound get no proof; a round equal to it still does.
  if ((*got)->Round < prunedRound) return;
  Result<TxListWithShardProof> proof = _ledger->GenerateTxShardProof(addr, height, 1, confirmedRound);
  if (!proof.ok()) return;
  entry->AddrProof = std::make_shared<types::MerkleProof>(proof->AddrProof);
  entry->TxProof = std::make_shared<types::MerkleProof>(proof->TxsProof);
  entry->ProofShard = shard;
  // The round comes from the proof itself, not from confirmedRound. All proof fields must be set
  // before writeEntry, which stores the entry as it is at that moment.
  entry->ProofRound = proof->CheckRound;
  writeEntry(*entry);
}

Error MontInfoHolder::readMontListInStorage() {
  montInfoMap.clear();
  debugMontInfoMap.clear();
  if (!storage) return {};
  std::vector<TxKey> keys;
  if (Error e = storage->GetKeys(keys)) return e;
  int count = 0;
  for (const TxKey& k : keys) {
    auto [rec, err] = storage->Read(k.Owner, k.Height);
    // A record that can't be read or has no transaction is skipped without failing the whole load.
    if (err || !rec.Tx) continue;
    // Without a ledger this refuses every record, so nothing is loaded. When it accepts one, it
    // also writes that record back without proofs, which is why rec is read beforehand.
    if (!addTxToMontList(_ledger, k.Owner, rec.Tx)) continue;
    TxProofInfoPtr e = GetMontInfo(k.Owner, k.Height);
    if (!e) continue;
    // The stored proofs belong to the stored transaction: an entry that now
    // holds the chain's other transaction at that height starts unproven.
    if (isSameMontTx(e->Tx.get(), rec.Tx.get())) {
      e->AddrProof = copyMontProof(rec.AddrProof);
      e->TxProof = copyMontProof(rec.TxProof);
      e->ProofShard = rec.ProofShard;
      e->ProofRound = rec.ProofRound;
      e->Sources = rec.Sources;
      // Puts back into storage the proofs that addTxToMontList has just overwritten with empty
      // ones.
      writeEntry(*e);
    }
    ++count;
  }
  util::clog::Printf(util::clog::CL_Ledger, 3, false, "N#%02d - readMontListInStorage ok. (count=%d/%d)\n", tag(),
                     count, static_cast<int>(keys.size()));
  return {};
}

void MontInfoHolder::ApplySnapshot(const MontInfoMap& m) {
  // The snapshot may be this holder's own live map, which merging changes.
  const MontInfoMap snapshot = m;
  // Addresses missing from the snapshot keep their present lists. For the others the snapshot's
  // list replaces the held one, and the old values are copied first for the comparison in
  // mergeMontInfos.
  for (const auto& [addr, list] : snapshot) {
    std::vector<TxProofInfo> old;
    if (auto it = montInfoMap.find(addr); it != montInfoMap.end()) {
      for (const TxProofInfoPtr& e : it->second) old.push_back(*e);
    }
    mergeMontInfos(addr, list, old);
  }
}

}  // namespace qc::ledger::montinfo
