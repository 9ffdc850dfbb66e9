// Monitored sent transactions: per sending account, the branching
// transactions this node watches until the receiving side has a proof that
// they are part of this shard's confirmed ledger. Each entry (TxProofInfo)
// later gets Merkle proofs of the sender's account and of the transaction
// against the shard's account hash at a check round. Lists live in memory
// and in the ledger's table "mis", one record per (sender, height).
//
// Lists are ordered by transaction height, at most one entry per height, and
// every entry of a list has the list's address as Owner. Transactions are
// told apart by their signed hashes (entries also come from peers).
//
// Rooms it includes: ledger/recvinfo and ledger/store (the table "mis").
// Ownership: the holder (MontInfoHolder, one per ledger, owned by the
// Ledger) owns its lists.
//
// Entries are shared with callers by reference. Everything runs on the
// node's processing thread; no locks.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "ledger/recvinfo/recvinfo_ledgerif.h"
#include "ledger/store/failedwrites.h"
#include "ledger/store/shardstorage.h"
#include "types/assets/merkle.h"
#include "types/tx/tx.h"

namespace qc::ledger {

using types::Address;
using types::ByteReader;
using types::RoundNum;
using types::ShardNum;
using types::TxHeight;
using types::TxPtr;
using types::Writer;
}  // namespace qc::ledger

namespace qc::ledger::montinfo {

// The smallest written source pair: an address and the smallest transaction form.
inline constexpr uint64_t MontSourceMinSize = 68;

struct TxProofInfo {
  Address Owner{};
  std::shared_ptr<types::MerkleProof> AddrProof;
  TxPtr Tx;
  std::shared_ptr<types::MerkleProof> TxProof;
  ShardNum ProofShard = 0;
  RoundNum ProofRound = 0;
  std::vector<types::AddrTxPair> Sources;  // express transfers: the sources, nearest first

  bool HasProof() const { return TxProof != nullptr; }
  // Written form: Owner, ProofShard, ProofRound, optional AddrProof, Tx,
  // Sources (count, pairs), optional TxProof.
  Error Write(Writer& w) const;
  Error Read(ByteReader& r);
};
using TxProofInfoPtr = std::shared_ptr<TxProofInfo>;
using TxProofInfos = std::vector<TxProofInfoPtr>;
using MontInfoMap = std::map<Address, TxProofInfos>;

// Both present, same proof shard and round, same transaction.
bool isEqual(const TxProofInfo* a, const TxProofInfo* b);
// Whether two monitored transactions are the same: equal signed hashes.
bool isSameMontTx(const types::TxData* a, const types::TxData* b);

// (same, entry): the first entry at the transaction's height.
std::pair<bool, TxProofInfoPtr> getMontInfo(const TxProofInfos& list, const TxPtr& tx);
// The ledger's transaction at tx's height; tx itself above the chain's top
// (error 21); none on any other error.
TxPtr getMatchingTxFromLedger(recvinfo::ILedgerForMontInfoHolder* l, const Address& addr, const TxPtr& tx);
// Binary search over a list ordered by Owner, then height: (entry or none,
// the first position not below (sender, height)).
std::pair<TxProofInfoPtr, int> findMontInfo(const TxProofInfos& list, const Address& sender, TxHeight height);
std::pair<bool, TxProofInfoPtr> getMatchingMontInfo(const TxProofInfos& list, const Address& sender, const TxPtr& tx);
// Folds a received entry into the list: (the entry now in the list, the list).
std::pair<TxProofInfoPtr, TxProofInfos> appendMontInfo(TxProofInfos list, const TxProofInfoPtr& info, int tag);
std::vector<Address> getSortedAddress(const MontInfoMap& m);
void sortMontInfos(TxProofInfos& list);
// Adds the entry to the list as appending it and sorting the list would:
// after every entry of its height or below.
void insertMontInfo(TxProofInfos& list, const TxProofInfoPtr& info);

class MontInfoHolder {
 public:
  void Reset(store::MontInfoStorage* table, recvinfo::ILedgerForMontInfoHolder* ledger);
  void SetTag(const int* tag) { Tag = tag; }

  bool InsertTx(const Address& addr, const TxPtr& tx) { return addTxToMontList(_ledger, addr, tx); }
  bool addTxToMontList(recvinfo::ILedgerForMontInfoHolder* l, const Address& addr, const TxPtr& tx);
  bool RemoveTx(const Address& addr, const TxPtr& tx);
  void deleteAccountMontInfos(const Address& addr, bool delInStore);
  // Entries of another owner, without a transaction or not branching are
  // left out.
  void AppendMontList(const Address& addr, const TxProofInfos* infos);

  TxProofInfoPtr GetMontInfo(const Address& addr, TxHeight height) const;
  TxProofInfos GetMontListChangingShard(const Address& addr) const;
  TxProofInfos getMontInfoList(const Address& addr, const std::function<bool(const TxProofInfo&)>& checker) const;
  TxProofInfos GetMontInfoList(const Address& addr) const;

  using EnumFn = std::function<void(const Address&, const TxProofInfoPtr&)>;
  void EnumMontList(RoundNum round, const EnumFn& callback) { enumMontList(round, montInfoMap, callback); }
  void enumMontList(RoundNum round, const MontInfoMap& m, const EnumFn& callback);

  void GenerateSendTxProofInMontInfo(ShardNum shard, RoundNum confirmedRound, RoundNum prunedRound,
                                     const Address& addr, const TxProofInfoPtr& entry);
  // Rebuilds the lists from "mis"; a record that cannot be read is skipped,
  // a listing of the table that fails is returned.
  Error readMontListInStorage();

  MontInfoMap& GetSnapshot() { return montInfoMap; }
  void ApplySnapshot(const MontInfoMap& m);

  // Brings a new list of the address into the table; `old` are the values
  // the address's entries had before (copies).
  void mergeMontInfos(const Address& addr, const TxProofInfos& list, const std::vector<TxProofInfo>& old);
  bool deleteMontInfos(const Address& addr, const std::function<bool(const TxProofInfo&)>& check);
  void setMontInfoCache(const Address& addr, const TxProofInfos& list);

  // An entry whose write the disk refuses (a full disk) stays in the lists
  // held; its key is counted (store/failedwrites.h) and kept, and the entry
  // is written again from the lists before the holder's next write and at
  // each round's upkeep of the sent transactions, until the table takes it.
  // In a step of the set's journal (a push, a move of accounts) the kept
  // entries are written again once, not before each write of the step, and
  // stay kept until it ends: they go when it was stored and are written
  // again after it when it was dropped (store/failedwrites.h, KeptWrites).
  // Stops at the first write that fails again; true when none is left.
  bool storeUnstoredEntries();
  size_t UnstoredEntryCount() const { return unstored.Count(); }

  const int* Tag = nullptr;
  MontInfoMap montInfoMap;
  std::map<std::string, TxProofInfos> debugMontInfoMap;
  store::MontInfoStorage* storage = nullptr;
  recvinfo::ILedgerForMontInfoHolder* _ledger = nullptr;

  int tag() const { return Tag ? *Tag : 0; }

 private:
  void writeEntry(const TxProofInfo& e);
  // A failure keeps the key (and is counted), a success drops it.
  void keepUnstored(const Address& addr, TxHeight height, const Error& err);
  store::KeptWrites<std::pair<Address, TxHeight>> unstored;
};

}  // namespace qc::ledger::montinfo

namespace qc::ledger {
// The room's names as the ledger's users know them.
using montinfo::MontSourceMinSize;
using montinfo::TxProofInfo;
using montinfo::TxProofInfoPtr;
using montinfo::TxProofInfos;
using montinfo::MontInfoMap;
using montinfo::isEqual;
using montinfo::isSameMontTx;
using montinfo::getMontInfo;
using montinfo::getMatchingTxFromLedger;
using montinfo::findMontInfo;
using montinfo::getMatchingMontInfo;
using montinfo::appendMontInfo;
using montinfo::getSortedAddress;
using montinfo::sortMontInfos;
using montinfo::insertMontInfo;
using montinfo::MontInfoHolder;
}  // namespace qc::ledger
