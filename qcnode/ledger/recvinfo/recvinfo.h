// The receive-info holder of a shard ledger: per receiving account the
// receive list (leads addressed to it, each with its follow once activated),
// the timeout list (leads whose activation time ran out, taken back by a
// revoke) and the incentive list, with their tables "txr", "tmo" and "inc".
//
// Records are found by the receiver's full 24-byte address: two receivers
// whose addresses share the first 20 bytes keep separate records.
//
// Lists are sorted by entry key (sender bytes, then height); within a list no
// two entries share a key. Every change to an entry is written at once to
// the list's table. Rows of "txr" and "tmo" are keyed by the entry key and
// hold the receiver's address followed by the entry's written form, so that
// an entry whose lead is kept only as a hash still finds its owner on load.
//
// Refusals are false, absent results or empty lists. A row whose table write
// fails (a full disk) is kept: the lists held stay as they are, the row's key
// is noted (counted and logged, store/failedwrites.h) and the row is written
// again from the lists before the holder's next table write and at each
// confirmation pass, until its table takes it. In a step of the set's
// journal (a push) the kept rows are written again once, before the
// holder's first write in the step, and stay noted until the step ends:
// they go when it was stored and are written again after it when it was
// dropped (store/failedwrites.h, KeptWrites). Everything runs on the node's
// processing thread and takes no locks.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "ledger/recvinfo/recvinfo_compare.h"
#include "ledger/recvinfo/recvinfo_ledgerif.h"
#include "ledger/recvinfo/recvinfodef.h"
#include "ledger/recvinfo/recvinfoexchange.h"
#include "ledger/store/debuglog.h"
#include "ledger/store/failedwrites.h"
#include "ledger/store/recvstorage.h"
#include "types/core/currency.h"
#include "types/tx/tx.h"
#include "types/tx/vmtxstate.h"
#include "types/iblt/iblt.h"
#include "util/storage/storage.h"

namespace qc::ledger::recvinfo {

using types::Digest;
using types::TxData;
using types::TxKey;
using types::VmTxState;

struct RecvHashMerkleTree;

// Address class masks (bit 1 << class).
inline constexpr uint32_t ADDR_MASK_SYNTHETIC = 1u << 1;
inline constexpr uint32_t ADDR_MASK_CONTRACT = 1u << 2;
inline constexpr uint32_t ADDR_MASK_VMENGINE = 1u << 3;
inline constexpr uint32_t ADDR_MASK_ALL = 0xFFFFFFFFu;

// ---- per-receiver map operations ----
// The record of exactly this address.
std::pair<AccountRecvInfoPtr, bool> getRecvInfo(const AccountRecvInfoMap& m, const Address& addr);
// Receivers whose class is below 32 and set in the mask, ascending.
std::vector<Address> getSortedReceivers(const AccountRecvInfoMap& m, uint32_t addrClassMask);
// Stops at and returns the first error. The map is in address order either way.
Error enumRecvInfoList(const AccountRecvInfoMap& m, bool ordered,
                       const std::function<Error(const Address&, const AccountRecvInfoPtr&)>& cb);

// ---- list helpers ----
// Binary search: the entry with key (sender, height) and its position, or
// none and the insertion point.
std::pair<TxRecvInfoPtr, int> findTxRecvInfo(const TxRecvInfos& list, const Address& sender, TxHeight height);
// (same link, entry); (false, none) without an entry.
std::pair<bool, TxRecvInfoPtr> getMatchingTxRecvInfo(const TxRecvInfos& list, const Address& sender, TxHeight height,
                                                     const ShortDigest& txLink);
// The first 8 bytes of the link hash (zero bytes when it cannot be computed).
ShortDigest shortLinkOf(const types::TxData* tx);
// Whether two records are the very same transaction: equal signed hashes.
bool isSameSignedTx(const types::TxData* a, const types::TxData* b);
void sortTxRecvInfos(TxRecvInfos& list);
// Puts `info` into a sorted list where sorting the list with it appended
// would (after the entries of its key): one search and one move instead of
// a sort of the whole list.
void insertTxRecvInfo(TxRecvInfos& list, TxRecvInfoPtr info);

// Binary search over an incentive list (by earned shard, then round): the
// entry and its position, or none and the insertion point.
std::pair<IncentiveRecvInfoPtr, int> findIncentiveRecvInfo(const IncentiveRecvInfos& list, ShardNum shard,
                                                           RoundNum earnRound);

// The non-blank entry hashes of an incentive list, in list order.
std::vector<Digest> collectIncentiveRecvInfosData(const IncentiveRecvInfos& list, RoundNum confirmedRound,
                                                  RoundNum confirmingRound);
// The entries' confirmed or unconfirmed copies, absent ones left out.
IncentiveRecvInfos cloneConfirmedIncentiveRecvInfos(const IncentiveRecvInfos& list, RoundNum confirmingRound);
IncentiveRecvInfos cloneUnconfirmedIncentiveRecvInfos(const IncentiveRecvInfos& list, RoundNum confirmingRound);

// Lead order for execution: round, creation kinds first, then previous link.
int LeadTxOrderCompare(const types::TxBase& tx0, const types::TxBase& tx1);
// txList with each sender's entries in the order of heightOrderedList.
TxRecvInfos& reorderTxListByOwnerHeight(TxRecvInfos& txList, const TxRecvInfos& heightOrderedList);

// One receiver's entry in a row of "txr" / "tmo": the receiver's address
// followed by the entry's written form.
struct TxRecvRow {
  Address owner{};
  TxRecvInfoPtr info;
  static TxRecvRow Of(const Address& owner, const txRecvInfo& info);
  TxKey GetKey() const { return info->GetKey(); }
  Error Write(types::Writer& w) const;
  // Reads into a fresh entry.
  Error Read(types::ByteReader& r);
};

// A row of "txr" / "tmo", keyed by the entry key: the entries of every
// receiver under that key, one TxRecvRow after another. Mostly one: a key
// names one transaction, which has one target, but the returns and payouts
// of a VM result take the key of the contract transaction that caused it,
// while the contract's own entry of that transaction may still be held.
struct TxRecvRows {
  std::vector<TxRecvRow> rows;  // never empty when written
  TxKey GetKey() const { return rows.front().GetKey(); }
  Error Write(types::Writer& w) const;
  // Reads every entry of the row (a row of one entry is the older form).
  Error Read(types::ByteReader& r);
};

// Whether another receiver may hold an entry of the same key: an entry of a
// VM result, or of a transaction to a contract.
bool RecvKeyMayBeShared(const txRecvInfo& e);

// The window of one receiver for one sync round R: the rounds whose
// confirmations R's receive hash covers beyond the previous validated round's.
struct ReceiverRounds {
  RoundNum round = 0;  // R
  RoundNum from = 0;   // GetRecvHashPrevValidatedRound(R)
  RoundNum to = 0;     // GetAccountConfirmingHashRound(receiver, R) - 1
};

// What one transfer entry shows for one window.
struct TxCondition {
  bool leadExist = false, vtxExist = false, followExist = false;
  bool leadCond = false, vtxCond = false, followCond = false;
  bool AwakeVtxCond = false, AwakeFollowCond = false;
};

// Include types of an entry for one window: bits of the parts placed (lead
// or payout 1, VM state 2, follow 4), or settled before the window (8).
inline constexpr int INCL_LEAD = 1;
inline constexpr int INCL_VTX = 2;
inline constexpr int INCL_FOLLOW = 4;
inline constexpr int INCL_SETTLED = 8;

// The per-window clones of one list: the full list and, per window, the
// hashed and the settled (unhashed) lists.
template <class List>
struct RoundClones {
  List fInfo;
  std::vector<List> rInfos;
  std::vector<List> rUnhashedInfos;
};

// The sync rounds not yet received, split into at most count runs of
// neighbouring rounds with balanced round counts.
std::vector<DistributedRounds> DistributeSyncRounds(const SyncRounds& rounds, int count);

// The confirmed round, the round and the RecvHash of the validated round
// state of round R; "no RS" without one.
struct ConfirmInfo {
  RoundNum confirmedRound = 0;
  RoundNum round = 0;
  Digest recvHash{};
};
Result<ConfirmInfo> GetConfirmInfoInLedger(ILedgerForRecvInfoHolder* ledger, RoundNum round);

std::string makeTxiHashStr(const std::string& str, const Address& receiver, RoundNum confirmedRound,
                           RoundNum confirmingRound, RoundNum round, const txRecvInfo& info, const Digest& hash);
std::string makeIncenHashStr(const Address& receiver, RoundNum confirmedRound, RoundNum confirmingRound,
                             RoundNum round, const incentiveRecvInfo& info, const Digest& hash);

// The receive-info IBLT: keys of target entries, their short hashes.
using RecvInfoIblt = types::iblt::IBLT<RecvInfoKey, ShortDigest>;

// One target entry of a reconciliation.
struct SyncTarget {
  RecvInfoKey key{};
  Address receiver{};
  TxRecvInfoPtr info;
  Digest hash{};
};

// Keys only Q has (more), both have with other hashes (diff), only A has
// (less); ok when A's table decoded completely.
struct IbltDiffResult {
  std::shared_ptr<RecvDiffList> more, diff, less;
  bool ok = false;
};

// The entries taken from A and the pairs [A's entry, the replaced one].
struct AppliedDiff {
  TxRecvInfoListMap less;
  TxRecvInfoPairMap diff;
  Error err;
};

class RecvInfoHolder {
 public:
  // ---- lifetime and plumbing ----
  void Reset(store::RecvInfoStorage* storage, ILedgerForRecvInfoHolder* ledger);
  void SetTag(const int* tag) { Tag = tag; }
  types::IEventProc* getEventProc();

  // ---- records and lookups ----
  AccountRecvInfoPtr prepareAccountInfo(const Address& addr);
  void deleteAccountInfo(const Address& addr);
  // The chosen list of a known receiver; false when none or empty.
  std::pair<TxRecvInfos*, bool> getTxInfo(int riType, const Address& addr);
  std::pair<IncentiveRecvInfos*, bool> getIncentiveInfo(const Address& addr);
  // (ok, reject): ok when a record is held under this full address; reject
  // when another receiver holds a record under the same first 20 bytes
  // (`besides`, when given, is one such receiver that does not count).
  std::pair<bool, bool> checkKnownReceiverAddress(const Address& addr, const Address* besides = nullptr) const;
  TxRecvInfoPtr getTxRecvInfo(int riType, const Address& receiver, const Address& sender, TxHeight height);
  bool isTxExist(IValidReceiverChecker* l, const Address& txOwner, const TxPtr& tx);
  std::optional<Address> GetReceiverForTxRecvList(int riType, const Address& txOwner, const TxPtr& tx) const;
  void deleteTxRecvList(int riType, const Address& receiver, bool delInMem, bool delInStore);

  // ---- adding and removing ----
  std::pair<TxRecvInfoPtr, bool> addTxLead(int riType, const Address& txOwner, const TxPtr& txLead);
  bool removeTxLead(int riType, const Address& sender, const TxPtr& txLead, RoundNum confirmedRound);
  bool addTxFollowToTxRecvList(int riType, const Address& receiver, const TxPtr& txFollow);
  bool removeTxFollowFromTxRecvList(int riType, const Address& receiver, const TxPtr& txFollow,
                                    RoundNum confirmedRound);

  // ---- confirmation, pruning, storage ----
  void markConfirmationAtTxRecvList(int riType, ILedgerForRecvInfoHolder* l, types::IEventProc* evproc);
  // Removes the entries prunable at pruneRound, in one pass over the lists,
  // their rows in one run of deletions; the removed entries are held in
  // prunedEntries, not released on the prune's time.
  void pruneTxRecvList(int riType, RoundNum pruneRound);
  // Releases up to count of the entries prunes removed (the node's ticks
  // call it: releasing a heavy prune's hundreds of thousands at once held
  // the loop a third of a second); Prune releases what is left of the
  // prune before it first, so one prune's entries are held at most.
  void ReleasePrunedEntries(size_t count);
  size_t PrunedEntriesHeld() const { return prunedEntries.size(); }
  // Rebuilds the lists of that kind from its table; a row that cannot be
  // read is skipped, a listing of the table that fails is returned.
  Error readTxRecvListInStorage(int riType, int tag);
  void UpdateTxRecvInfoInStorage(const TxRecvInfoPtr& info);
  // Writes one entry of the receiver's list of that kind to its table, in
  // the row of its key beside the other receivers' entries of that key.
  void writeTxRecvInfo(int riType, const Address& receiver, const txRecvInfo& info);
  // Removes the entry from the row of its key; the other receivers' entries
  // of that key stay stored.
  void delTxRecvInfo(int riType, const txRecvInfo& info);
  // The rows whose write failed (see the top), written again from the lists
  // held: a key's row with the entries under it of the receivers whose
  // entries its writes since then held, or its removal when none of their
  // lists holds one; a receiver's incentive row, or its removal. In a step
  // of the set's journal only the rows not yet written again into it. Stops
  // at the first write that fails again; true when none is left.
  bool storeUnstoredRows();
  // The rows still to be stored again.
  size_t UnstoredRowCount() const { return unstoredRows.Count() + unstoredIncentives.Count(); }
  // Whether the rewrite of the tables from the lists held (after a sync,
  // see commitListsToTables) is still to be stored: it failed, or a step of
  // the set's journal holds it that has not ended kept.
  bool ListsRewritePending() const {
    return journalPending && !(rewriteStep && rewriteStep->Ended() && rewriteStep->Kept());
  }
  // The entries of other receivers' lists of that kind under info's key
  // (none unless RecvKeyMayBeShared): receiver and entry, by receiver.
  std::vector<TxRecvRow> entriesSharingKey(int riType, const txRecvInfo& info, const Address* receiver) const;

  // ---- merging ----
  std::pair<TxRecvInfoPtr, TxRecvInfos> appendTxRecvInfo(ILedgerForRecvInfoHolder* l, int riType, TxRecvInfos list,
                                                         const Address& addr, const TxRecvInfoPtr& info,
                                                         bool checkUnconfirmed, int tag,
                                                         const TxCanceledFn& onTxCanceled);
  void appendTxRecvLists(int riType, const Address& addr, const TxRecvInfos* infos, const TxCanceledFn& onTxCanceled);
  void updateTxRecvInfo(int riType, const Address& receiver, const TxRecvInfoPtr& newInfo, RoundNum confirmingRound);
  void replaceTxRecvInfo(int riType, const Address& receiver, const TxRecvInfoPtr& info);

  // ---- queries over one receiver ----
  TxRecvInfos getTxRecvList(int riType, const Address& receiver, const std::function<bool(const txRecvInfo&)>& checker);
  TxRecvInfos GetUnfulfilledRecvList(const Address& receiver, RoundNum round);
  TxRecvInfos GetInactiveTxRecvList(const Address& receiver, RoundNum round);
  TxRecvInfos GetInactiveVtxRecvList(const Address& receiver, RoundNum round);
  TxRecvInfos GetConfirmedTxRecvList(const Address& receiver, RoundNum confirmedRound, bool checkFollow);
  TxRecvInfos GetOrderedConfirmedTxRecvList(const Address& receiver, RoundNum confirmedRound, bool checkFollow);
  TxRecvInfos GetConfirmedTxTimeoutList(const Address& receiver, RoundNum confirmedRound);
  TxPtr GetLeadTx(const Address& receiver, const Address& sender, TxHeight height);
  TxRecvInfoPtr getTxRecvInfoOfVtx(int riType, const Address& receiver, const types::RefTxInfo& refTxInfo);
  std::pair<TxRecvInfoPtr, bool> GetRecvInfoFromRefLink(const Address& receiver, const types::RefTxInfo& refInfo);
  std::pair<bool, TxRecvInfoPtr> GetTxRecvInfoFromReceiveList(const Address& txOwner, const TxPtr& tx);
  AccountRecvList GetRecvListChangingShard(const Address& receiver, RoundNum confirmedRound);
  AccountRecvList CloneConfirmedAccountInfo(const Address& addr, RoundNum confirmingRound);
  AccountRecvList CloneUnconfirmedAccountInfo(const Address& addr, RoundNum confirmingRound);
  static TxRecvInfos cloneConfirmedTxRecvInfos(const TxRecvInfos& list, RoundNum confirmingRound);
  static TxRecvInfos cloneUnconfirmedTxRecvInfos(const TxRecvInfos& list, RoundNum confirmingRound);

  // ---- round upkeep and queries ----
  void MarkConfirmationByLedger(ILedgerForRecvInfoHolder* l, types::IEventProc* evproc);
  void Prune(RoundNum pruneRound);
  std::vector<types::AddrTxPair> GetUnconfirmedTxs(RoundNum round);
  std::vector<types::AddrTxPair> GetUnconfirmedTxsOfReceiver(RoundNum round, const std::vector<Address>& receivers);
  TxRecvInfos GetConfirmedTimeoutTxs(RoundNum round, const std::function<bool(const Address&)>& canUpdateAccount);
  void clearUnconfirmedLeadOfDisabledAccount(const Address& receiver, RoundNum checkRound);
  bool CheckAndMarkConfirmationOfTx(ILedgerForRecvInfoHolder* l, const Address& addr, const TxPtr& tx,
                                    const store::AddrTxCombinedProof& proof);
  void ResetConfirmedRoundIfFromOffRound(const Address& receiver, RoundNum offRound);
  using EnumTxRecvInfoFn = std::function<void(const Address& sender, const Address& receiver, const TxRecvInfoPtr&)>;
  Error EnumConfirmedTxRecvInfo(bool checkFollow, const std::function<bool(const txRecvInfo&)>& check,
                                const EnumTxRecvInfoFn& callback);
  Error EnumLatestConfirmedTxRecvInfo(const EnumTxRecvInfoFn& callback);
  Error EnumConfirmedVtxRecvInfo(const EnumTxRecvInfoFn& callback);
  IncentiveRecvInfos GetRemainingAccountIncentiveRecvInfoList(const Address& addr);
  void removeAccount(const Address& addr, bool delInMem);
  std::vector<Address> GetSynthAccountList() const { return getSortedReceivers(accountInfos, ADDR_MASK_SYNTHETIC); }
  std::vector<Address> GetContractAccountList() const { return getSortedReceivers(accountInfos, ADDR_MASK_CONTRACT); }
  std::vector<Address> GetVmEngineAccountList() const { return getSortedReceivers(accountInfos, ADDR_MASK_VMENGINE); }
  std::pair<std::optional<Address>, TxHeight> SearchTxInfoSentToAddress(RoundNum round, const Address& addr,
                                                                        const Address* sender);
  uint64_t GetTotalUnactivatedBalance(RoundNum round, IValidReceiverChecker* l);
  void ForceToFinalize(const Address& receiver, const Address& sender, TxHeight senderHeight, RoundNum confirmedRound);

  // ---- entry points ----
  bool InsertTx(const Address& addr, const TxPtr& tx);
  bool RemoveTx(const Address& addr, const TxPtr& tx, RoundNum confirmedRound);
  bool InsertTxTimeout(const Address& addr, const TxPtr& timeoutTx, RoundNum confirmedRound);
  std::pair<TxRecvInfoPtr, bool> AddVtxLead(const Address& receiver, const Address& contract, const VmTxState& vtx,
                                            const Address& vmId, RoundNum confirmedRound);
  std::tuple<std::optional<Address>, TxPtr, Error> GetSourceTxLead(const Address& receiver, const TxPtr& tx);
  Result<TxPtr> GetRecvTxForActivation(const Address& sender, TxHeight index, const Address& receiver);
  Result<TxPtr> GetTimeoutTxForRevoke(const Address& receiver, const Address& sender, TxHeight index);
  void OnRoundConsensusStart(RoundNum round, const std::function<bool(const Address&)>& isInvalidAddr,
                             const std::function<bool(const Address&)>& canUpdateAccount);
  void removeInvalidAccounts(RoundNum round, const std::function<bool(const Address&)>& isInvalidAddr);
  static TxPtr createLeadVtx(const Address& receiver, const Address& contract, const VmTxState& vtx);

  // ---- incentive lists (follows, confirmation, pruning, deletion) ----
  bool addTxToIncentiveRecvList(const Address& txOwner, const TxPtr& txActivateIncentive);
  bool removeTxFromIncentiveRecvList(const Address& txOwner, const TxPtr& txActivateIncentive, RoundNum confirmedRound);
  void markConfirmationAtIncentiveRecvList(types::IEventProc* evproc);
  void pruneIncentiveRecvList(RoundNum pruneRound);
  void deleteIncentiveRecvList(const Address& addr, bool delInMem, bool delInStore);

  // ---- incentive lists (creation, queries, loading, merging) ----
  // Called with (receiver, EarnedRound, pivot summary, AddRound) after a
  // contract incentive entry is stored.
  using NotifyContractIncentiveFn =
      std::function<void(const Address&, RoundNum, const account::PivotSummaryInfo&, RoundNum)>;
  void InsertIncentiveInfo(IIncentiveLedgerForRecvInfoHolder* li, ShardNum shard, RoundNum startRound,
                           RoundNum endRound, RoundNum earnRound, RoundNum addRound);
  void InsertContractIncentiveInfo(IIncentiveLedgerForRecvInfoHolder* li, ShardNum shard, RoundNum startRound,
                                   RoundNum endRound, RoundNum earnRound, RoundNum addRound,
                                   const NotifyContractIncentiveFn& notify);
  IncentiveRecvInfos getIncentiveRecvList(const Address& receiver,
                                          const std::function<bool(const incentiveRecvInfo&)>& checker);
  // Entries without follow added at or before confirmedRound (here and in
  // the adding shard).
  IncentiveRecvInfos GetConfirmedIncentiveRecvList(const Address& receiver, RoundNum confirmedRound);
  // Rebuilds the incentive lists from "inc" like readTxRecvListInStorage.
  Error readIncentiveRecvListInStorage(int tag);
  IncentiveRecvInfos appendIncentiveRecvInfo(ILedgerForRecvInfoHolder* l, IncentiveRecvInfos list, const Address& addr,
                                             const IncentiveRecvInfoPtr& info);
  void mergeRecentIncentiveRecvInfo(const Address& addr, const IncentiveRecvInfoPtr& info);
  void updateIncentiveRecvInfo(const Address& addr, const IncentiveRecvInfoPtr& info);
  void appendIncentiveRecvLists(const Address& addr, const IncentiveRecvInfos* infos);

  // ---- snapshots ----
  // Without deepCopy the snapshot refers to accountInfos itself.
  RecvInfoListSnapshotPtr GetSnapshot(bool deepCopy);
  RecvInfoListSnapshotPtr GetConfirmedSnapshot(RoundNum confirmingRound, bool excludeTxRecvInfos);
  RecvInfoListSnapshotPtr GenerateConfirmedSnapshot(RoundNum confirmingRound, bool excludeTxRecvInfos) {
    return GetConfirmedSnapshot(confirmingRound, excludeTxRecvInfos);
  }
  RecvInfoListSnapshotPtr GetUnconfirmedSnapshot(RoundNum confirmingRound);
  // The answer to an IBLT difference from this holder's receive lists.
  RecvInfoIbltDiff GenerateRecvInfoListIbltSnapshot(std::shared_ptr<RecvDiffList> diff, std::shared_ptr<RecvDiffList> less,
                                                    RoundNum round);

  // ---- receive hash ----
  void ClearAllRecvHashMerkleTree() { cachedRecvHashMerkleTree.clear(); }
  // The cached tree of confirmingRound, else a new one (cached when its root
  // is the RecvHash of the validated round state of that round); none when
  // nothing counts.
  std::shared_ptr<RecvHashMerkleTree> GenerateRecvHashMerkleTree(RoundNum confirmedRound, RoundNum confirmingRound);
  Digest CalculateHashWithPolka(RoundNum confirmedRound, RoundNum confirmingRound);
  Digest CalculateHash(RoundNum confirmingRound) { return CalculateHashWithPolka(0, confirmingRound); }
  // Stamps AddShardRound of every incentive entry of the list with round.
  static void UpdateAddShardRound(AccountRecvList& recvList, RoundNum round);

  // ---- proofs (recvinfo_proof.cpp) ----
  // The proof of a receiver's lists against the receive hash of round R.
  Result<AccountRecvListProof> GenerateRecvListProof(const Address& owner, RoundNum confirmingRound);
  Result<types::MerkleProof> GenerateAccountRecvProof(const Address& owner, RoundNum confirmingRound);
  // The proof from the entry's hash (C, R) to recvHash.
  Result<types::MerkleProof> GenerateAccountTxRecvInfoProof(const Address& owner, const txRecvInfo& info,
                                                            RoundNum confirmedRound, RoundNum confirmingRound,
                                                            const Digest& recvHash);
  // Takes in a receiver's lists: receive, timeout, then incentive list.
  void AppendRecvList(const Address& addr, const AccountRecvList& recvList, const TxCanceledFn& onTxCanceled);
  // ---- per-round reconstruction of receive lists ----
  // Whether the account is awake at some round from..to (false for from >
  // to); rounds after the ledger's last round are not tried.
  bool IsAccountAwakeBetween(const Address& addr, RoundNum from, RoundNum to);
  bool isAwakeBetween(const ReceiverRounds& round, RoundNum activeRound, const Address& receiver);
  TxCondition getTxCondition(const ReceiverRounds& round, bool inclPrunedR, const txRecvInfo& info);
  int isIncludeTxRecvInfoAt(const ReceiverRounds& round, bool inclPrunedR, RoundNum activeRound, const txRecvInfo& info,
                            const Address& receiver);
  int isIncludeIncentiveInfoAt(const ReceiverRounds& round, bool inclPrunedR, RoundNum activeRound,
                               const incentiveRecvInfo& info, const Address& receiver);
  std::vector<ReceiverRounds> makeEnabledReceiverRounds(const Address& receiver, const std::vector<RoundNum>& rounds);
  RoundClones<TxRecvInfos> cloneTxEachRound(const Address& receiver, const std::vector<ReceiverRounds>& rounds,
                                            bool inclPrunedR, RoundNum activeRound, const TxRecvInfos& infos,
                                            bool fullFlag);
  RoundClones<IncentiveRecvInfos> cloneIncenEachRound(const Address& receiver,
                                                      const std::vector<ReceiverRounds>& rounds, bool inclPrunedR,
                                                      RoundNum activeRound, const IncentiveRecvInfos& infos,
                                                      bool fullFlag);
  void collectInfoEachRound(RecvSnapshot& fs, RecvSnapshots& rss, const DistributedRounds& dr,
                            const AccountRecvInfoMap& accountInfos, bool fullFlag);
  // The full snapshot (empty without fullFlag) and one snapshot per round of dr.
  std::pair<RecvSnapshot, RecvSnapshots> CreateDistributedSnapshotBetween(const DistributedRounds& dr,
                                                                          const AccountRecvInfoMap& accountInfos,
                                                                          bool fullFlag);

  // ---- distributed receive-info snapshots and multi-proofs ----
  // Sets distributedSyncHashRound and splits srs over count peers.
  std::vector<DistributedRounds> StartDistributedSyncInfo(const SyncRounds& srs, int count, RoundNum hashRound);
  void ClearDistributedSyncInfo() { syncRounds.reset(); }
  RoundNum GetDistributedSyncHashRound() const { return distributedSyncHashRound; }
  bool IsDistributedSyncContinue() const { return syncRounds != nullptr; }
  // The serving side: the full snapshot of the round set and one multi-proof
  // per round (absent where the round has nothing to prove).
  std::tuple<Error, RecvInfoListSnapshotPtr, types::MerkleProofMultis> GenerateDistributedSnapshotAndProof(
      const DistributedRounds& dr, uint32_t traceTag);
  std::pair<Error, std::shared_ptr<types::MerkleProofMulti>> GenerateMultiProofAt(RoundNum round,
                                                                                  const RecvSnapshot& recvSnapshot);
  Error makeProofsAndData(types::MerkleProofMulti& mpm, const accountRecvInfo* infos, const RecvHashMerkleTree& tree,
                          const Address& receiver, RoundNum confirmedRound, RoundNum round, std::vector<Digest>& data);
  // The entry hashes of one receiver's lists at the round (receive list,
  // incentive list, timeout list), cut at the receiver's confirming hash
  // round as the receive hash is.
  void makeProofData(const accountRecvInfo* infos, const Address& receiver, RoundNum confirmedRound, RoundNum round,
                     std::vector<Digest>& data);
  // The checking side: the received full snapshot re-cut with this node's
  // own windows, checked round by round; the rounds' snapshots on success.
  std::pair<Error, RecvSnapshots> VerifyDistributedRecvInfos(const DistributedRounds& dr,
                                                             const RecvInfoListSnapshot& recvList,
                                                             types::MerkleProofMultis& proofs);
  Error VerifyDistributedRecvInfosProof(const DistributedRounds& dr, const RecvSnapshots& rss,
                                        types::MerkleProofMultis& proofs);
  Error VerifyDistributedRecvInfosNoHash(const DistributedRounds& dr, const RecvSnapshots& rss);
  // Verifies, then marks dr's rounds received in srs with their snapshots;
  // on error srs is unchanged.
  Error SetDistributedRecvInfos(const DistributedRounds& dr, SyncRounds& srs, const RecvInfoListSnapshot& recvList,
                                types::MerkleProofMultis& proofs);

  // ---- reconciliation by hash lists and IBLT ----
  // (the ledger's side; the Ledger forwards its methods of these names)
  RoundNum GetNextNextValidatedRoundAfterPrunedRound();
  // The rounds of a sync from scratch; none when one would lie below the
  // pruned round + 2.
  std::shared_ptr<SyncRounds> ListRecvValidatedRoundsIncPolka(RoundNum hashRound);
  // (number of peers to ask, error 85 "wrong sync round").
  std::pair<int, Error> CountRecvSyncTries(std::shared_ptr<SyncRounds>& syncRoundsRef, RoundNum hashRound,
                                           bool fullSync);
  // (all matched, last match round).
  std::pair<bool, RoundNum> DoAllRecvHashesMatch(RoundNum hashRound, bool afterSync);

  bool mustInclude(const Address& receiver, RoundNum lastMatchRound, RoundNum hashRound);
  Digest calcSyncTargetHash(bool force, const txRecvInfo& info, RoundNum lastMatchRound, RoundNum hashRound);
  // The target entries in ascending key order.
  std::vector<SyncTarget> enumTxRecvInfosSyncTarget(RoundNum lastMatchRound, RoundNum hashRound);
  int CounttxRecvInfosSyncTarget(RoundNum lastMatchRound, RoundNum hashRound);
  // The round a receive-list sync compares from: lastMatchRound while the
  // hash list of its target fits one answer (the list that goes when the
  // peer's IBLT does not decode; its count is 16 bits), else 0, a sync of
  // the whole lists by rounds. Past that bound the hash list cannot be sent
  // and such a sync never ends.
  RoundNum ReconcileFromRound(RoundNum lastMatchRound, RoundNum hashRound);
  int EstimateRecvInfosIbltSize(RoundNum lastMatchRound, RoundNum hashRound);
  RecvInfoIblt GenerateRecvInfosIblt(RoundNum lastMatchRound, RoundNum hashRound, int size);
  // A's table against this holder's target; not ok when it does not decode
  // or its cell count is out of bounds (fewer than 3, more than this
  // holder's target could ask for).
  IbltDiffResult ExtractRecvInfosIbltDiff(RoundNum lastMatchRound, RoundNum hashRound, const RecvInfoIblt& theirs);
  RecvInfoHashList GenerateRecvInfosHashList(RoundNum lastMatchRound, RoundNum hashRound);
  RecvInfoHashListDiff GenerateRecvInfosHashListDiff(bool useIblt, RoundNum lastMatchRound, RoundNum hashRound,
                                                     const RecvInfoHashList& theirs);
  // Applying A's answer after the confirmed snapshot replaced the map: the
  // old receive lists go back, the answer is checked (positions inside the
  // hash list, entries matching their keys, and the lists it gives hashing
  // to the RecvHash of the round state at hashRound) before anything
  // changes; on error the holder is as before the call.
  // An absent difference is an error ("no receive-list difference").
  AppliedDiff ApplyRecvInfosHashListDiff(const AccountRecvInfoMap& oldAccountRecvInfos,
                                         const RecvInfoHashList* hlDiffBase, const RecvInfoHashListDiff* hlDiff,
                                         RoundNum lastMatchRound, RoundNum hashRound);
  AppliedDiff ApplyRecvInfosIbltDiff(const AccountRecvInfoMap& oldAccountRecvInfos, const RecvInfoIbltDiff* ibltDiff,
                                     RoundNum lastMatchRound, RoundNum hashRound);
  Error ApplyRecvInfoMore(const Address& receiver, const Address& sender, TxHeight height, RoundNum lastMatchRound,
                          RoundNum hashRound);
  void ApplyRecvInfoDiff(TxRecvInfoPairMap& diff, const Address& receiver, const Address& sender, TxHeight height,
                         const TxRecvInfoPtr& info, RoundNum hashRound);
  void ApplyRecvInfoLess(TxRecvInfoListMap& less, const Address& receiver, const Address& sender, TxHeight height,
                         const TxRecvInfoPtr& info, RoundNum lastMatchRound, RoundNum hashRound);
  std::shared_ptr<SyncRounds> GetSyncRounds() const { return syncRounds; }
  void SetSyncRounds(std::shared_ptr<SyncRounds> s) { syncRounds = std::move(s); }

  // ---- applying synced receive lists ----
  // Takes over the confirmed lists of confirmingRound: a whole snapshot
  // (isTcpSync; it must hash to the round state's RecvHash), the merged
  // snapshot of a distributed sync (srs), or a confirmed snapshot with a
  // reconciliation difference; fires the events of what changed and merges
  // back the node's own entries. The tables are rewritten from the result
  // as one step (see commitListsToTables). On error nothing changes.
  Error ApplyRecvInfos(bool isTcpSync, const std::shared_ptr<SyncRounds>& srs, RoundNum confirmingRound,
                       RoundNum lastMatchRound, bool useIblt, const RecvInfoIbltDiff* ibltDiff,
                       const RecvInfoHashList* hlDiffBase, const RecvInfoHashListDiff* hlDiff,
                       const RecvInfoListSnapshot* recvList);
  // Folds a peer's entries that are not yet confirmed at confirmingRound in.
  void ApplyUnconfirmedSnapshot(const RecvInfoListSnapshot& recvList, RoundNum confirmingRound);
  void callTxRecvInfoEventCallback(int riType, const TxRecvInfoListMap* more, const TxRecvInfoPairMap* diff);
  void callIncentiveRecvInfoEventCallback(const IncentiveRecvInfoListMap* more, const IncentiveRecvInfoPairMap* diff);
  void mergeTxRecvInfos(RoundNum cR, RoundNum cgR, int riType, const TxRecvInfoListMap* more,
                        const TxRecvInfoListMap* less, const TxRecvInfoPairMap* diff);
  void mergeIncentiveRecvInfos(RoundNum cR, RoundNum cgR, const IncentiveRecvInfoListMap* more,
                               const IncentiveRecvInfoListMap* less, const IncentiveRecvInfoPairMap* diff);
  TxRecvInfos getTxRecvListToMatchConsensus(const Address& receiver, const TxRecvInfos& infos, RoundNum cR,
                                            RoundNum cgR);
  TxRecvInfos getTxRecvListToUpdateFromDiff(int riType, const Address& receiver,
                                            const std::vector<TxRecvInfoPair>& pairs, RoundNum cgR);
  void updateFollowTxToTheOld(int riType, const Address& receiver, txRecvInfo& n, const txRecvInfo& o,
                              RoundNum cgR);
  bool checkTxiForDelete(const Address& owner, const TxiState* s);
  void removeUnconfirmedNonExistentTxFromTxRecvInfoList(int riType, const Address& receiver, accountRecvInfo& rec);
  void removeUnconfirmedNonExistentTxFromIncentiveInfoList(const Address& receiver, IncentiveRecvInfos& list);
  // Rewrites "txr", "tmo" and "inc" from the lists held: first the whole
  // lists as one record under a journal key of "inc", then each table in
  // one batch, the journal's removal in the last. A start that finds the
  // journal (readTxRecvListInStorage, readIncentiveRecvListInStorage) takes
  // the lists from it and completes the rewrite. A rewrite that fails is
  // pending (journalPending), and so is one that a step of the set's journal
  // holds (a push's, a prune's) until the step ended kept: one that was
  // dropped is done again. The rows kept to write again go with it, or are
  // held for its step as their own writes are (KeptWrites).
  void commitListsToTables();
  // The pending rewrite, before the holder's table writes and at the
  // confirmation pass: done again, unless the step that runs holds it
  // already (else each write of a push would rewrite every list).
  void storePendingRewrite();
  // Whether a journal was found; its lists are then held. A journal that is
  // stored but cannot be read is an error (the tables may be half rewritten).
  Result<bool> recoverInterruptedApply();
  void rebuildDebugAccountInfos();
  // Notes the outcome of the write of a row (the row written, none for a
  // removal): a failure keeps its key and the row's receivers (and is
  // counted), a success that reached the table drops it (KeptWrites).
  void keepUnstoredRow(int riType, const TxKey& key, const Error& err, const TxRecvRows* row);
  void keepUnstoredIncentive(const Address& receiver, const Error& err);

  // ---- debug (recvinfo_debug.cpp) ----
  // The ledger's debug line (store::DebugLog under the holder's tag and its
  // ledger's shard, caller depth 5), only while the receive-sync debug log
  // switch is on; nothing is built while it is off.
  template <class... A>
  void DebugRecvLog(std::string_view format, const A&... args) {
    if (!types::TF_CONFIRMED_RECV_SYNC_IBLT_DEBUG_LOG) return;
    store::DebugLog(false, tag(), shard(), 5, format, args...);
  }
  // The receiver's whole receive list (empty for an unknown receiver).
  TxRecvInfos DebugGetAllTxRecvList(const Address& receiver);
  // Drops the cached receive-hash trees of the rounds below round - 5
  // (nothing for round 5 or less).
  void DebugTrimRecvHashTreeCache(RoundNum round);
  // Receive entries left unactivated for more than 720 rounds: per receiver
  // that may be updated at round (ascending address order), the entries
  // whose lead is confirmed by round, may still be activated and have no
  // follow, with a lead made (native) or confirmed (VM) more than 720
  // rounds before; cb gets the receiver, the entry and its line
  // (DebugDumpTxRecvInfo, list type 0).
  // Builds the receive-hash tree of the snapshot's lists (the holder's own
  // when absent) for confirmingRound afresh and logs whether its root is the
  // RecvHash of the validated round state of that round; a missing tree or
  // round state raises an assertion. The comparison, none when it could not
  // be made.
  std::optional<bool> DebugCalcRecvHash(const RecvInfoListSnapshot* s, RoundNum confirmingRound);
  // The same on the per-round snapshot of the round (a distributed snapshot
  // of that round alone, pruned rounds included).
  std::optional<bool> DebugCheckCalcRecvHash(RoundNum round);
  using OldRecvInfoFn = std::function<void(const Address&, const TxRecvInfoPtr&, const std::string&)>;
  void CheckOldRecvInfo(RoundNum round, const OldRecvInfoFn& cb);

  // ---- receive-list traffic prints (recvinfo_traffic.cpp) ----
  // Measures one answer of the receive-list sync against the whole list,
  // adds it to the process-wide sums (always) and logs the eight statistic
  // lines through DebugRecvLog (only while its switch is on).
  void DebugPrintRecvInfoTrafficStatistics(bool sendAllData, bool useIblt, bool useIbltNew, int64_t qTag,
                                           int ibltByteSize, int msgDiffSize, const RecvInfoListSnapshot* oRecv,
                                           const RecvInfoListSnapshot* nRecv, const RecvInfoIbltDiff* recvListIbltDiff,
                                           const RecvInfoHashListDiff* recvListHashDiff);
  // The three difference lists entry by entry, then the difference's size
  // into the histogram and the histogram twice (table, then comma-separated
  // values); nothing while the receive-sync debug log switch is off.
  void DebugPrintRecvIblt(const RecvDiffList* more, const RecvDiffList* diff, const RecvDiffList* less,
                          int64_t otherTag, uint32_t aConfirmedTxCount);
  void debugPrintRecvIblt(const RecvDiffList* d, const std::string& title);

  // ---- fields ----
  const int* Tag = nullptr;
  AccountRecvInfoMap accountInfos;
  // Receivers by hexadecimal address, while TF_USE_STRING_ACCOUNT_KEY is on.
  std::map<std::string, AccountRecvInfoPtr> debugAccountInfos;
  ILedgerForRecvInfoHolder* _ledger = nullptr;
  store::RecvInfoStorage* storage = nullptr;
  std::map<RoundNum, std::shared_ptr<RecvHashMerkleTree>> cachedRecvHashMerkleTree;
  RoundNum distributedSyncHashRound = 0;
  // The sync rounds of the last distributed sync, kept between attempts.
  std::shared_ptr<SyncRounds> syncRounds;

  // A journal whose rewrite could not be completed (tables not writable
  // when it was found, or a write of it failed), or one a step of the set's
  // journal holds (rewriteStep); the next table change completes it first
  // (storePendingRewrite). Read it through ListsRewritePending.
  bool journalPending = false;
  // The step that holds the rewrite, until the holder learns its end.
  std::shared_ptr<const util::storage::HeldWriteStep> rewriteStep;
  // A row kept to be written again: its key and the receivers whose entries
  // the writes of the row since its failure held (every receiver's entry of
  // the key is written with it), so that writing it again looks only there.
  struct UnstoredRow {
    TxKey key{};
    std::set<Address> receivers;
    void Merge(const UnstoredRow& o);
  };
  // The rows whose write failed, by list kind and key (the key's table
  // form), and the receivers whose incentive row failed.
  store::KeptWrites<std::pair<int, types::Bytes>, UnstoredRow> unstoredRows;
  store::KeptWrites<Address> unstoredIncentives;
  // Entries prunes removed, not yet released (ReleasePrunedEntries).
  TxRecvInfos prunedEntries;

  int tag() const { return Tag ? *Tag : 0; }
  ShardNum shard() const { return _ledger ? _ledger->GetShard() : 0; }

 private:
  // A reconciliation step on map m; a dry run changes only m (no tables,
  // chains or events), so that the result can be checked first.
  void applyMoreIn(AccountRecvInfoMap& m, bool dry, const Address& receiver, const Address& sender, TxHeight height,
                   RoundNum lastMatchRound, RoundNum hashRound);
  void applyUpdateIn(AccountRecvInfoMap& m, bool dry, const Address& receiver, const TxRecvInfoPtr& info,
                     RoundNum hashRound);
  // The steps of a difference, in order: More keys, then Diff and Less
  // entries with their keys.
  struct DiffSteps {
    std::vector<std::tuple<Address, Address, TxHeight>> more;
    std::vector<std::tuple<Address, Address, TxHeight, TxRecvInfoPtr>> diff, less;
  };
  AppliedDiff applyDiffSteps(const AccountRecvInfoMap& oldAccountRecvInfos, const DiffSteps& steps,
                             RoundNum lastMatchRound, RoundNum hashRound);
  bool accountAliveAt(const Address& addr, RoundNum round);
  // Drops every entry for which isRemovable holds, deleting its row, and
  // stores the shortened list.
  void removeTxRecvInfoList(accountRecvInfo& info, int riType,
                            const std::function<bool(const txRecvInfo&)>& isRemovable);
  void appendUnconfirmedTxsOfReceiver(std::vector<types::AddrTxPair>& list, RoundNum round, const Address& receiver);
  // Rewrites the receiver's whole list in "inc" (deletes the row when empty).
  void writeIncentiveList(const Address& addr, const IncentiveRecvInfos& list);
  bool hasIncentiveEntry(const Address& addr, ShardNum shard, RoundNum earnRound);
  void insertIncentiveEntry(const Address& addr, ShardNum shard, RoundNum earnRound, RoundNum addRound,
                            const account::PivotSummaryInfo& summary, const types::MerkleProof& proof);
};

}  // namespace qc::ledger::recvinfo
