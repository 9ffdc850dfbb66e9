// Account sync: the records a lagging node (the requester) and an answering
// node (the responder) exchange to bring the requester's accounts to the
// responder's state at a goal round, and the operations that make and apply
// them.
//
//   AccountsHistogram      the requester's fingerprints of the accounts that
//                          may differ (chain top, alive flags, summary, guests)
//   AccountsHistogramDiff  the responder's answer: summaries, guests and alive
//                          flags to replace, transactions to add and remove,
//                          accounts to drop, eviction and become-host records
//
// Records of a diff name accounts by a signed 16-bit index: 0 or more is a
// position in the base histogram's info list, -(k+1) element k of the
// diff's newAddr list. An exchange therefore holds at most 32,768 histogram
// entries and 32,768 new addresses; writers, readers and the generators
// refuse more.
//
// Written forms (binary codec, integers big-endian, list counts Count7):
//   AccountsHistogram: fromRound (4); less: count, 24 each; info: count, then
//     per entry: guests-hash presence (1) [guestsHash 8] addr 24 txHash 8
//     txHeight 4 aliveFlag 1 aliveFlagRound 4 aliveFlagCount 2
//     summaryAnchor 8 summaryHeight 4 (56 or 64 bytes).
//   AccountsHistogramDiff: prunedRound, setRound, lastUpdatedRound (4 each);
//     newAddr: count, 24 each; accountInfo, moreTxInfo, removeTxInfo,
//     evictInfo, becomeHostInfo: count and entries; notFoundAddr: count, 2
//     each.
//   ahdAccountInfo: addrIndex 2, flags 1 (1 summary, 2 summary empty,
//     4 guests, 8 guests empty), [summary], [guest count and guests], alive
//     flags.  ahdTxDiffInfo: addrIndex 2, transaction list.
//   ahdRemoveTxInfo 18: addrIndex 2, baseP1 4, anchor height 4, hash 8.
//   ahdEvictInfo 10: addrIndex 2, evictDest 4, evictRound 4.
//   ahdBecomeHostInfo 6: addrIndex 2, becomeHostRound 4.
// Readers check count x least size against the bytes left before they
// allocate ("read overflow : %d*%d>%d").
//
// AccountSync holds the sync operations of a shard ledger over its accounts
// container; what it needs of the ledger core, the receive lists and the
// node's held-account chain comes through the three interfaces below.
// Everything runs on the node's processing thread; no locks.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <tuple>
#include <utility>
#include <vector>

#include "ledger/account/accounts.h"
#include "ledger/directory/directoryentry.h"
#include "ledger/store/setjournal.h"
#include "ledger/world/evicted.h"
#include "types/tx/eventproc.h"
#include "util/chunklist/heightchunks.h"

namespace qc::ledger::sync {

using types::Address;
using types::ByteReader;
using types::Digest;
using types::RoundNum;
using types::ShardNum;
using types::ShortDigest;
using types::TxData;
using types::TxHeight;
using types::TxPtr;
using types::Writer;

inline constexpr int64_t MaxHistogramEntries = 32768;
inline constexpr int64_t MaxHistogramNewAddresses = 32768;

// Heights a synced transaction or anchor may have (one below the largest
// height, so that height + 1 stays a height).
inline constexpr TxHeight MaxSyncTxHeight = 0x7FFFFFFE;

inline constexpr uint64_t accountHistogramInfoSize = 56;
inline constexpr uint64_t minAccountHistogramInfoSize = 54;
inline constexpr uint64_t minAhdAccountInfoSize = 4;
inline constexpr uint64_t minAhdTxDiffInfoSize = 3;
inline constexpr uint64_t ahdRemoveTxinfoSize = 18;
inline constexpr uint64_t ahdEvictInfoSize = 10;
inline constexpr uint64_t ahdBecomeHostInfoSize = 6;

inline constexpr uint8_t ahdAccountInfoFlag_Summary = 1;
inline constexpr uint8_t ahdAccountInfoFlag_SummaryEmpty = 2;
inline constexpr uint8_t ahdAccountInfoFlag_Guests = 4;
inline constexpr uint8_t ahdAccountInfoFlag_GuestsEmpty = 8;

struct accountHistogramInfo {
  Address addr{};
  ShortDigest txHash{};
  TxHeight txHeight = 0;
  account::OnOffState aliveFlag = account::AF_off;
  RoundNum aliveFlagRound = 0;
  uint16_t aliveFlagCount = 0;
  std::optional<ShortDigest> guestsHash;
  ShortDigest summaryAnchor{};
  TxHeight summaryHeight = 0;

  bool operator==(const accountHistogramInfo&) const = default;
  Error Write(Writer& w) const;
  Error Read(ByteReader& r);
};

struct AccountsHistogram {
  RoundNum fromRound = 0;
  std::vector<accountHistogramInfo> info;
  std::vector<Address> less;

  bool operator==(const AccountsHistogram&) const = default;
  Error Write(Writer& w) const;
  Error Read(ByteReader& r);
};

struct anchorTx {
  TxHeight height = 0;
  ShortDigest hash{};
  bool operator==(const anchorTx&) const = default;
};

struct ahdAccountInfo {
  int16_t addrIndex = 0;
  account::AliveFlags aliveFlag;
  bool summaryEmpty = false;
  std::shared_ptr<account::SummaryInfo> summary;
  bool guestsEmpty = false;
  account::GuestsHolderPtr guests;

  Error Write(Writer& w) const;
  Error Read(ByteReader& r);
};

struct ahdTxDiffInfo {
  int16_t addrIndex = 0;
  std::vector<TxPtr> txs;
  Error Write(Writer& w) const;
  Error Read(ByteReader& r);
};

struct ahdRemoveTxInfo {
  int16_t addrIndex = 0;
  TxHeight baseP1 = 0;
  anchorTx anchor;
  bool operator==(const ahdRemoveTxInfo&) const = default;
};

struct ahdEvictInfo {
  int16_t addrIndex = 0;
  ShardNum evictDest = 0;
  types::TxRoundNum evictRound = 0;
  bool operator==(const ahdEvictInfo&) const = default;
};

struct ahdBecomeHostInfo {
  int16_t addrIndex = 0;
  RoundNum becomeHostRound = 0;
  bool operator==(const ahdBecomeHostInfo&) const = default;
};

struct AccountsHistogramDiff {
  RoundNum prunedRound = 0;
  RoundNum setRound = 0;
  RoundNum lastUpdatedRound = 0;
  std::vector<Address> newAddr;
  std::vector<ahdAccountInfo> accountInfo;
  std::vector<ahdTxDiffInfo> moreTxInfo;
  std::vector<ahdRemoveTxInfo> removeTxInfo;
  std::vector<ahdEvictInfo> evictInfo;
  std::vector<ahdBecomeHostInfo> becomeHostInfo;
  std::vector<int16_t> notFoundAddr;

  RoundNum GetPruneRound() const { return prunedRound; }
  RoundNum GetSetRound() const { return setRound; }
  // (aliveCount, moreTxCount, removeTxCount).
  std::tuple<int, int, int> DebugGetCounts() const {
    return {static_cast<int>(accountInfo.size()), static_cast<int>(moreTxInfo.size()),
            static_cast<int>(removeTxInfo.size())};
  }
  Error Write(Writer& w) const;
  Error Read(ByteReader& r);
};

// The address an index names in a histogram pair (none when it names none).
std::optional<Address> getAddrFromHistogramPair(const AccountsHistogram* base, const AccountsHistogramDiff* diff,
                                                int64_t index);

// The first 8 bytes of a digest.
ShortDigest ShortOfDigest(const Digest& d);

// ---------------------------------------------------------------------------
// What sync needs of the rest of the node.

// The ledger core and its round states.
class ISyncLedger {
 public:
  virtual ~ISyncLedger() = default;
  virtual RoundNum SetRound() const = 0;
  // Lowest and highest round of the round-state chain (0, 0 when empty).
  virtual std::pair<RoundNum, RoundNum> RoundStateSpan() const = 0;
  // The account hash of the round state of exactly that round.
  virtual std::optional<Digest> GetRSAccountHash(RoundNum round) const = 0;
  // NextRound and AcctHash of the validated round state in effect at round.
  virtual std::optional<std::pair<RoundNum, Digest>> ValidatedRoundStateAt(RoundNum round) const = 0;
  virtual bool Available() const { return true; }
  // Verifies a transaction's signature: with the key it carries, else with
  // the account's key at the round, or its validation signature.
  virtual Error verifyTxSign(const account::AccountPtr& account, const TxData& tx, RoundNum round) = 0;
  // The ledger's become-host record (address -> round of TX_BECOME_HOST).
  virtual world::bhRecord& BecomeHostRecord() = 0;
  virtual Error storeBecomeHostRecord() = 0;
  // The emigration transaction of a user account at the round, if any.
  virtual TxPtr isAccountEmigrating(const account::AccountPtr& account, RoundNum round) = 0;
  virtual Error AddAFPendingAddr(const Address& addr) = 0;
  // Records (VM engine of the contract's code, contract address) in the
  // contract-address table when the code is readable.
  virtual void RecordContractAddress(const account::AccountPtr& account) = 0;
  // Debug comparison with the proposer's recorded snapshot; no result.
  virtual void DebugCompareAccountsSnapshotToProposer(RoundNum /*round*/) {}
};

// The receive lists and the monitored sent transactions.
class ISyncRecvInfo {
 public:
  virtual ~ISyncRecvInfo() = default;
  virtual bool RemoveTx(const Address& addr, const TxPtr& tx, RoundNum confirmedRound) = 0;
  virtual bool MontRemoveTx(const Address& addr, const TxPtr& tx) = 0;
  // (sender, lead transaction, error) of an activating transaction.
  virtual std::tuple<Address, TxPtr, Error> GetSourceTxLead(const Address& receiver, const TxPtr& tx) = 0;
};

// The node's held-account chain.
class IHoldTxChain {
 public:
  virtual ~IHoldTxChain() = default;
  virtual Address Host() const = 0;
  virtual bool IsLocalShard(ShardNum shard) const = 0;
  virtual types::IEventProc* EventProc() = 0;
  virtual bool Holds(const Address& addr) const = 0;
  // Highest held height (-1 when none or not held).
  virtual TxHeight HeldTopHeight(const Address& addr) const = 0;
  virtual TxPtr HeldTx(const Address& addr, TxHeight height) const = 0;
  virtual Error AddAccount(const Address& addr, RoundNum round) = 0;
  virtual Error RemoveAccount(const Address& addr) = 0;
  virtual Error RemoveAccountTxFrom(const Address& addr, TxHeight height) = 0;
  // insertAccountTxToHoldTxChain of the ledger core.
  virtual Error InsertAccountTx(const Address& addr, const TxPtr& tx) = 0;
};

using SyncTxMap = std::map<Address, std::vector<TxPtr>>;

struct ApplyDiffResult {
  bool success = false;
  std::map<Address, util::chunklist::HeightChunks> newAccountHeights;
  world::AccountMoveShardEvents moveShardEvents;
  Error err;
};

// What a staged apply did (AccountSync::ApplyAccountsHistogramDiffStaged).
struct StagedApplyResult {
  // The apply's own report; heights and move events only of a kept step.
  ApplyDiffResult applied;
  // The check's error: the apply went through but its result is not the goal.
  Error verifyErr;
  // The step is in the ledger.
  bool kept = false;
  // Nothing was applied (the step could not be staged), or the trie could
  // not be reopened after a drop, or the kept step's commit failed (the
  // journal keeps it pending, setjournal.h).
  Error err;
};

// The round-state chain a consistency search walks: its lowest and highest
// round (0, 0 when empty), and for the search's log line whether its ledger
// is available and its shard.
struct ConsistentRoundChain {
  RoundNum bottom = 0, top = 0;
  bool available = true;
  ShardNum shard = 0;
};

// The consistency search of a trie against the round states: walks the
// chain's rounds from the larger of its bottom and prunedRound up to the
// smaller of its top and confirmedRound, passing over rounds whose
// round-state hash is missing or blank. Gives the last round where the trie
// hash equals the round state's (prunedRound when none), whether there was
// one, and whether no round differed; a missing trie hash ends the walk
// (logged) as a difference. A trie of count 0 entries gives (0, true, true).
std::tuple<RoundNum, bool, bool> FindConsistentRound(const ConsistentRoundChain& chain, RoundNum confirmedRound,
                                                     RoundNum prunedRound, uint64_t count,
                                                     const std::function<std::optional<Digest>(RoundNum)>& getRSHash,
                                                     const std::function<std::optional<Digest>(RoundNum)>& getMPTHash);

class AccountSync {
 public:
  AccountSync(account::Accounts& accounts, ISyncLedger& ledger, ISyncRecvInfo& recv, IHoldTxChain& hold)
      : accounts(accounts), core(ledger), recv(recv), hold(hold) {}

  // ---- consistent round ----
  // The search above over this ledger's round-state chain.
  std::tuple<RoundNum, bool, bool> FindConsistentRound(
      RoundNum confirmedRound, RoundNum prunedRound, uint64_t count,
      const std::function<std::optional<Digest>(RoundNum)>& getRSHash,
      const std::function<std::optional<Digest>(RoundNum)>& getMPTHash);
  std::pair<std::vector<RoundNum>, bool> ListInconsistentRound(
      RoundNum confirmedRound, RoundNum prunedRound, const std::function<std::optional<Digest>(RoundNum)>& getRSHash,
      const std::function<std::optional<Digest>(RoundNum)>& getMPTHash);

  // ---- histograms and diffs ----
  std::pair<AccountsHistogram, Error> GenerateCurrentAccountHistogram(
      bool useIblt, bool unconfirmedDiff, RoundNum fromRound, RoundNum confirmedRound, const std::set<Address>& diff,
      const std::set<Address>& less, const std::vector<directory::AddrDigestPair>& changed);
  std::pair<std::shared_ptr<AccountsHistogramDiff>, Error> GenerateAccountsHistogramDiff(
      bool isTcpSync, bool reqMore, bool unconfirmedDiff, const AccountsHistogram* baseHisto, RoundNum round);
  std::tuple<AccountsHistogram, AccountsHistogramDiff, Error> RegenerateAccountsHistogramDiff(
      RoundNum hashRound, const AccountsHistogramDiff& rd);
  anchorTx setFrom(RoundNum goalRound, const account::AccountPtr& account, TxHeight from);

  // ---- chain restore and rewind ----
  Error restoreTx(const Address& addr, const TxPtr& tx);
  std::pair<account::AccountPtr, Error> restoreInitialTx(const account::AccountPtr& account, const TxPtr& tx);
  Error restoreFollowingTx(const account::AccountPtr& account, const TxPtr& tx);
  bool verifyPrevLinkHash(const account::AccountPtr& account, const TxData& tx);
  std::pair<TxPtr, Error> applyDiff_RemoveTransaction(const account::AccountPtr& account, TxHeight height);
  bool rewindTxChainFromTxDiff(const Address& addr, RoundNum baseRound, TxHeight baseHeightP1, const anchorTx& anchor);
  std::pair<bool, util::chunklist::HeightChunks> restoreTxChainFromTxDiff(const Address& addr, ahdTxDiffInfo& ati,
                                                                          RoundNum hashRound, RoundNum lastMatchRound,
                                                                          bool unconfirmedDiff, bool isTcpSync);
  void addRestoredSyncTx(const Address& addr, const TxPtr& tx);
  void AddCanceledSyncTx(const Address& addr, const TxPtr& tx);
  void ClearRestoredAndCanceledSyncTxs() {
    restoredSyncTxs.clear();
    canceledSyncTxs.clear();
  }
  std::pair<SyncTxMap, SyncTxMap> GetRestoredAndCanceledSyncTxs() const { return {restoredSyncTxs, canceledSyncTxs}; }
  void SetRestoredAndCanceledSyncTxs(SyncTxMap restored, SyncTxMap canceled) {
    restoredSyncTxs = std::move(restored);
    canceledSyncTxs = std::move(canceled);
  }
  const SyncTxMap& GetCanceledSyncTxs() const { return canceledSyncTxs; }
  void ClearCanceledSyncTxs() { canceledSyncTxs.clear(); }

  // ---- applying a diff ----
  ApplyDiffResult AdjustLedger_ApplyAccountsHistogramDiff(
      bool isTcpSync, RoundNum hashRound, RoundNum lastMatchRound, bool useIblt, bool unconfirmedDiff,
      AccountsHistogram& baseHisto, AccountsHistogramDiff& diff,
      const std::function<void(const Address&, const TxPtr&)>& onTxCancelled, const std::set<Address>* more);
  // AdjustLedger_ApplyAccountsHistogramDiff as one step of the shard set's
  // journal, kept only when the apply succeeds and `verify` (run on the
  // applied ledger; none: nothing to check) returns no error.
  //
  // While the step runs, what the apply asks of the rest of the node (the
  // receive and monitoring lists, the held-account chain and its events,
  // onTxCancelled, the accounts holder's links to the ledger) waits; the
  // held chain's reads show the waiting changes. A kept step runs the
  // waiting work that writes the shard set inside the step, is committed,
  // then runs the rest, each in the order the apply asked for it. A dropped
  // step leaves the set's tables, the account cache and trie, the
  // eviction, revival and become-host records, the transaction table's
  // delayed-deletion marks and this object's restored and cancelled lists
  // as they were, and none of the waiting work runs.
  //
  // The trie's pending marks are flushed first; a failed flush, a journal
  // already in a step or a set without tables applies nothing (err).
  StagedApplyResult ApplyAccountsHistogramDiffStaged(
      store::SetJournal& journal, const std::function<Error()>& verify, bool isTcpSync, RoundNum hashRound,
      RoundNum lastMatchRound, bool useIblt, bool unconfirmedDiff, AccountsHistogram& baseHisto,
      AccountsHistogramDiff& diff, const std::function<void(const Address&, const TxPtr&)>& onTxCancelled,
      const std::set<Address>* more);
  Error restoreAccountMigrationInfo(const Address& addr, const account::AliveFlags& aliveFlag, bool updateSummary,
                                    const std::shared_ptr<account::SummaryInfo>& summary, bool updateGuests,
                                    const account::GuestsHolderPtr& guests, bool unconfirmedDiff, RoundNum hashRound);
  std::pair<account::AccountPtr, Error> prepareImmigrationAccount(const Address& addr,
                                                                  const std::shared_ptr<account::SummaryInfo>& summary,
                                                                  const account::AliveFlags& aliveFlag);
  std::pair<account::AccountPtr, Error> prepareEmigratedAccount(const Address& addr,
                                                                const std::shared_ptr<account::SummaryInfo>& summary);
  std::pair<bool, Error> dbgCheckBecomeHost(RoundNum hashRound, bool unconfirmedDiff, const AccountsHistogram& baseHisto,
                                            const AccountsHistogramDiff& diff);
  Error InspectSyncedAccounts(RoundNum round);

  account::Accounts& accounts;
  ISyncLedger& core;
  ISyncRecvInfo& recv;
  IHoldTxChain& hold;
  SyncTxMap restoredSyncTxs;
  SyncTxMap canceledSyncTxs;

 private:
  store::AccountsStorage& st() { return *accounts.accountStorage; }
  types::IEventProc& evproc();
  std::optional<accountHistogramInfo> histogramEntry(const account::AccountPtr& a, RoundNum r, bool unconfirmed);
  // ownAnchor: the anchor comes from the ledger's own stored transaction.
  bool rewindChain(const Address& addr, RoundNum baseRound, TxHeight baseHeightP1, const anchorTx& anchor,
                   bool ownAnchor);
  bool clearStoredChain(const account::AccountPtr& account, RoundNum hashRound);
  bool restoreOne(const Address& addr, const TxPtr& t, util::chunklist::HeightChunks& heights);
  void summaryCheck(const account::AccountPtr& account);
  int64_t tag() const { return accounts.ledger ? accounts.ledger->Tag() : 0; }
  ShardNum shard() const { return accounts.ledger ? accounts.ledger->Shard() : 0; }
  RoundNum worldRound() const { return accounts.ledger ? accounts.ledger->WorldRound() : 0; }

  types::dummyEventProc nullEvproc;
};

}  // namespace qc::ledger::sync
