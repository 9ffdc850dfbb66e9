// The ledger's single-node diagnostics: fingerprints and counts of its
// accounts, representatives and heights, the receive-list dumps and checks,
// the account trie checks, the account dumps and the size lines of a sync
// exchange, and the checks that compare two nodes of one process through
// the debug registry (ledger_debugregistry.h), with the registry records of
// the snapshots a node last proposed. Everything here reads the ledger (the
// receive-hash rechecks rebuild cached trees, nothing else changes) and is
// for tests, logs and the debug RPC.
//
// Rooms it includes: ledger/holders (the ledger's holders), ledger/account,
// ledger/directory, ledger/montinfo, ledger/recvinfo, ledger/roundstate,
// ledger/store, ledger/sync and ledger/world.
//
// Ownership: LedgerDebug is a base of the Ledger and is one with it. It owns
// nothing (the snapshots it records stay in the debug registry's record of the
// ledger's tag); it reads the ledger's holders (holders::LedgerHolders: the
// account set, receive and monitoring lists, round-state chain, storage set,
// directory, eviction records, tag, shard, world, held chain, pruned round and
// receive-list tag, owned by the ledger). What else it needs of the ledger it
// asks through the pure virtual functions below, which the Ledger implements.
//
// Threads: the node's processing thread only, like its ledger; no locks.
// The cross-node checks ask another node's ledger on that node's thread
// through the registry (ledger_debugregistry.h).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "ledger/holders/ledgerholders.h"
#include "ledger/account/accounthashlist.h"
#include "ledger/account/accounts.h"
#include "ledger/core/ledgerif.h"
#include "ledger/directory/directory.h"
#include "ledger/montinfo/montinfo.h"
#include "ledger/recvinfo/recvinfo.h"
#include "ledger/recvinfo/recvinfo_compare.h"
#include "ledger/recvinfo/recvinfo_debug.h"
#include "ledger/roundstate/roundstatechain.h"
#include "ledger/store/storageset.h"
#include "ledger/sync/syncdata.h"
#include "ledger/world/evicted.h"
#include "ledger/world/worldinfo.h"
#include "types/iblt/iblt.h"

namespace qc::ledger::debug {

// The address table of a sync exchange (the data management's AddrIBLT).
using AddrIBLT = types::iblt::IBLT<Address, types::ShortDigest>;

class LedgerDebug : public holders::LedgerPart {
 public:
  LedgerDebug() = default;
  LedgerDebug(const LedgerDebug&) = delete;
  LedgerDebug& operator=(const LedgerDebug&) = delete;

  // ---- what the diagnostics ask of their ledger (the Ledger's own answers) ----
  virtual std::pair<account::AccountPtr, bool> getAccount(const Address& addr) = 0;
  virtual store::AccountsStorage& getAccountsStorage() = 0;
  virtual std::shared_ptr<account::AccountMPTSnapshot> GetAccountsSnapshot(RoundNum round) = 0;
  virtual RoundNum GetLatestValidatedRound() = 0;
  virtual roundstate::RoundStatePtr getNextValidatedRoundStateAfter(RoundNum round) = 0;
  virtual RoundNum getLastRound() = 0;
  virtual Address getHostAddr() = 0;
  virtual bool isValidReceiverForRecvList(const Address& receiver, RoundNum confirmingRound,
                                          bool includeEmigrating) = 0;
  // The consistency search of a trie against the ledger's round-state chain
  // (the Ledger's FindConsistentRound).
  virtual std::tuple<RoundNum, bool, bool> FindConsistentRound(
      RoundNum confirmedRound, RoundNum prunedRound, uint64_t count,
      const std::function<std::optional<Digest>(RoundNum)>& getRSHash,
      const std::function<std::optional<Digest>(RoundNum)>& getMPTHash) = 0;
  // The account's record while it is alive (none otherwise).
  virtual account::AccountPtr aliveAccount(const Address& addr) = 0;

  // ---- fingerprints, counts and heights (ledger_debug.cpp) ----
  std::string DebugGetRepr();
  std::tuple<std::string, int64_t, int64_t> DebugGetRepr2();
  std::string DebugGetRepr4();
  std::string DebugGetProposedState(const Address* host);
  std::vector<std::string> DebugGetBalanceGrant();
  std::pair<Currency, account::Grant> DebugGetHostBalanceGrant();
  int64_t DebugGetAccountsCount();
  int32_t DebugGetAccountsCountAt(RoundNum hashRound);
  // The ledger's own receive lists (first) against a snapshot's (second):
  // receive entries, and incentive receipts at the given rounds, with the
  // snapshot's record of every account in a `more` (absent when the snapshot
  // lacks it) and the ledger's own record of every account in a `less`.
  // Changes nothing and logs nothing.
  struct RecvListComparison {
    recvinfo::TxRecvInfoComparison tx;
    recvinfo::IncentiveRecvInfoComparison incentive;
    std::map<Address, recvinfo::AccountRecvInfoPtr> theirsOfMore;
    std::map<Address, recvinfo::AccountRecvInfoPtr> oursOfLess;
  };
  RecvListComparison DebugCompareRecvInfoList(const recvinfo::RecvInfoListSnapshot& a, RoundNum confirmedRound,
                                              RoundNum confirmingRound);
  uint32_t DebugGetAccountChainHeight(const Address& addr);
  std::string DebugGetChainHeight(const Address& addr);
  // Copies: the enumerated account records may live only while they are read.
  std::vector<Address> DebugGetAllAccounts();
  Address DebugSearchAddressWithHex(const std::string& str);
  void DebugHeights(std::vector<Address>& addrs, std::vector<TxHeight>& heights, std::vector<TxHeight>& vHeights);
  void DebugAllHeights(std::vector<Address>& addrs, std::vector<TxHeight>& heights,
                       std::vector<TxHeight>& vHeights, std::vector<bool>& aliveList);
  int64_t DebugTotalTxChainHeight();
  bool IsTxInStorage(const Address& addr, TxHeight h);
  RoundNum DebugGetCurrentRound();
  int64_t DebugCalcRawAccountCount();
  // ---- receive-info diagnostics (ledger_debug_recv.cpp) ----
  // The receive-sync debug line under the ledger's tag and shard (only while
  // its switch is on).
  template <class... A>
  void DebugRecvLog(std::string_view format, const A&... args) {
    recvInfos.DebugRecvLog(format, args...);
  }
  // The receive and timed-out lists of every receiver, of the receivers
  // that are valid at confirmingRound (emigrating ones left out), and the
  // incentive receipts (recvinfo_debug.h forms).
  std::string DebugDumpTxRecvInfos();
  std::string DebugDumpConfirmingTxRecvInfos(RoundNum confirmingRound);
  std::string DebugDumpIncentiveRecvInfos();
  // The lists of hashRound between start and end lines (CL_Ledger at level
  // L_RecvListLog), each kind under its receive-list log switch, from
  // TF_TEST_RECV_LOG_START_ROUND on.
  void PrintReceiveInfoDetail(const std::string& title, RoundNum hashRound);
  // Under TF_TEST_RECV_HASH_MISMATCH_LOG: the pushed round's lists and, when
  // an earlier round's receive hash differs, the first validated round after
  // the last one that matches.
  void DebugPrintRecvHashMismatch(const roundstate::RoundState& rs);
  // The round's receive hash recomputed and its lists printed with the
  // receive-list switches raised for the print (cached trees of the rounds
  // below round - 5 are dropped first).
  void printRecvLog(RoundNum round);
  std::optional<bool> DebugCalcRecvHash(const recvinfo::RecvInfoListSnapshot* s, RoundNum confirmingRound) {
    return recvInfos.DebugCalcRecvHash(s, confirmingRound);
  }
  std::optional<bool> DebugCheckCalcRecvHash(RoundNum round) { return recvInfos.DebugCheckCalcRecvHash(round); }
  recvinfo::RecvInfoCounts CountTxRecvInfos() const { return recvinfo::CountTxRecvInfos(recvInfos.accountInfos); }
  void CheckOldRecvInfo(RoundNum round, const recvinfo::RecvInfoHolder::OldRecvInfoFn& cb) {
    recvInfos.CheckOldRecvInfo(round, cb);
  }
  void DebugPrintRecvInfoTrafficStatistics(bool sendAllData, bool useIblt, bool useIbltNew, int64_t qTag,
                                           int ibltByteSize, int msgDiffSize, const recvinfo::RecvInfoListSnapshot* oRecv,
                                           const recvinfo::RecvInfoListSnapshot* nRecv,
                                           const recvinfo::RecvInfoIbltDiff* recvListIbltDiff,
                                           const recvinfo::RecvInfoHashListDiff* recvListHashDiff) {
    recvInfos.DebugPrintRecvInfoTrafficStatistics(sendAllData, useIblt, useIbltNew, qTag, ibltByteSize, msgDiffSize,
                                                  oRecv, nRecv, recvListIbltDiff, recvListHashDiff);
  }
  void DebugPrintRecvIblt(const recvinfo::RecvDiffList* more, const recvinfo::RecvDiffList* diff,
                          const recvinfo::RecvDiffList* less, int64_t tag, uint32_t aConfirmedTxCount) {
    recvInfos.DebugPrintRecvIblt(more, diff, less, tag, aConfirmedTxCount);
  }
  // The eviction records: with TF_USE_NEW_EVICT_CHECK those of the world's
  // evicted nodes that are accounts of this ledger and are evicted (their
  // representative, destination shard + 1 and settled round), else the
  // ledger's own record (address, stored destination and round); ascending
  // address order either way.
  void DebugEnumEvictRecords(const std::function<void(const Address&, ShardNum, types::TxRoundNum)>& cb);
  // The round the check compares at.
  RoundNum debugRecvCompareStart(RoundNum lastMatchRoundAfterSync, RoundNum hashRound);
  // Recomputes the receive hash of every round from..to that has its own
  // non-blank validated round state (cache emptied first, receive-hash
  // detail logged); a differing one raises `mismatch`.
  void debugRecheckRecvHashes(RoundNum from, RoundNum to, const char* mismatch);
  // Logs every stored account and lazy address while TF_DETAIL_LOG_ON_EXTMPT is on.
  // When the switch TF_DETAIL_LOG_ON_EXTMPT is on: every stored account
  // record and lazy-address key through the debug log; nothing otherwise.
  void DebugPrintAccount();
  // The account's latest transactions, newest first, at most 50 (all up to
  // 50 with depth 0, only the latest with a negative depth); empty when the
  // ledger log category is off or the account is missing.
  std::string DebugDumpAccount(const Address& addr, int64_t depth);
  // Per alive account its address text (acc) and DebugDumpAccount with
  // depth 0 (txs), the i-th entries belonging together.
  void DebugGetAllAccountsTx(std::vector<std::string>& acc, std::vector<std::string>& txs);
  // With the ledger log category on, one standard-log line per alive account
  // with its height and latest balance.
  void DebugShowAccountList();
  // The held-height chunks of every alive account on standard output.
  void DumpHeightChunks();
  // The cached keys and representative of every stored user account.
  std::string DebugPrintUserCache();
  // ---- account trie checks (ledger_debug_accounts.cpp) ----
  // Every stored account in ascending address order with the leaf hash the
  // account trie holds for it now, or, where it holds none, the leaf hash
  // computed at the world's current round. The round is not used to select
  // the state.
  account::AccountHashList DebugMakeAccountHashList(RoundNum round);
  // The account trie's snapshot of the round without the lazy-account
  // flush and without the int/ext check of GetAccountsSnapshot; a round
  // below the pruned round raises an assertion and still gives what the
  // trie has. Empty (no trie) when the trie has no root at the round.
  account::AccountMPTSnapshot DebugGetAccountsSnapshot(RoundNum round);
  // A fixed diagnostic of one user account at round 147 of the ledger of
  // node tag 5: its stored leaf hash beside the recomputed one and its parts.
  void DebugHashLog();
  // The stored account trie's snapshot against one rebuilt from the
  // account records; differences are logged and asserted.
  void DebugCompareAccountMPT(account::AccountMPTSnapshot& ext, RoundNum round) {
    accounts.DebugCompareAccountMPT(ext, round);
  }
  // The last ten transactions of addr (newest first) as the held-account
  // chain and the ledger each know them, with their link hashes and rounds,
  // between two banners; empty when either side has no account at addr.
  std::string DebugDumpHoldTxChain(const Address& addr);
  // One debug-log line (TF_DEBUG_LOG) comparing the written sizes of the
  // two paths of one account-data sync exchange: the IBLT with its changed
  // list, and the histogram query with its difference (ledger_debug_syncsize.cpp).
  void DebugPrintAccountSyncData(bool useIblt, bool syncAll, bool complete, bool altComplete, int64_t ibltSyncSize,
                                 int64_t same, int64_t altMoreCount, const sync::AccountsHistogram& qHist,
                                 const sync::AccountsHistogram& altHist, const sync::AccountsHistogramDiff& aDiff,
                                 const sync::AccountsHistogramDiff& altDiff, const AddrIBLT& ibltInfo,
                                 const std::vector<directory::AddrDigestPair>& changedList);
  // The same for the account directory (no altMoreCount).
  void DebugPrintDirectorySyncData(bool useIblt, bool syncAll, bool complete, bool altComplete, int64_t ibltSyncSize,
                                   int64_t same, const directory::DirHistogram& qHist,
                                   const directory::DirHistogram& altHist, const directory::DirHistogramDiff& aDiff,
                                   const directory::DirHistogramDiff& altDiff, const AddrIBLT& ibltInfo,
                                   const std::vector<directory::AddrDigestPair>& changedList);
  Error debugEnumAccounts(const std::function<void(const account::AccountPtr&)>& cb);
  Error debugEnumAllAccounts(const std::function<void(const account::AccountPtr&)>& cb);
  // ---- cross-node checks (ledger_debug_nodes.cpp) ----
  // This node's confirmed receive lists against those of node aTag of the
  // same process (asked on its own thread through the debug registry), then
  // both nodes' receive hashes recomputed round by round against their round
  // states; differences raise assertions. Only with
  // TF_CONFIRMED_RECV_SYNC_IBLT_COMPARE and TF_USE_COMPARE_FROM_OMNISCIENT_VIEW
  // on; nothing when aTag is not registered. lastMatchRound is not used.
  void DebugCompareRecvInfo(bool useIblt, int64_t aTag, RoundNum lastMatchRoundAfterSync, RoundNum lastMatchRound,
                            RoundNum hashRound);

  // ---- debug registry (ledger_debugregistry.cpp) ----
  // The node id registered for the ledger's node tag while ledger debug
  // info is on, else the empty text.
  virtual std::string DebugGetNodeId() const;
  // The snapshot of the round state this node last proposed, kept in the
  // registry record of the ledger's tag (nothing while the registry is off).
  void DebugSetProposedSnapshot(std::shared_ptr<account::AccountMPTSnapshot> snapshot);
  void DebugSetProposedDirSnapshot(std::shared_ptr<directory::DirectorySnapshot> snapshot);
  std::shared_ptr<account::AccountMPTSnapshot> DebugGetProposedSnapshot() const;
  std::shared_ptr<directory::DirectorySnapshot> DebugGetProposedDirSnapshot() const;
  // True when the account snapshot of the validated round state of the
  // round has its AcctHash, or when either is missing; otherwise logs
  // "snapshot is different from RS!", compares with the proposer and gives
  // false.
  bool DebugCheckAccountsSnapshot(RoundNum round);
  // Compares the snapshot with the one the round state's proposer (else its
  // first voter) recorded, or that node's snapshot of the round, on the
  // proposer's node; logs the counts of the differences. Only with the
  // registry and the cross-node switch on.
  void DebugCompareAccountsSnapshotToProposer(const account::AccountMPTSnapshot& snapshot,
                                              const roundstate::RoundState& rs,
                                              const std::vector<roundstate::VoteInfo>& votes);
  // The directory snapshot of the round against the proposer's (the one it
  // recorded, else its snapshot of the round), on the proposer's node:
  // logs the counts of the differences. The round state's proposer is the
  // validated round state's of the round. Only with the registry and the
  // cross-node switch on (ledger_debug_nodes.cpp).
  void DebugCompareDirSnapshot(RoundNum round);
  void DebugCompareDirSnapshotToProposer(const directory::DirectorySnapshot& s, const Address& proposer,
                                         RoundNum round);
  // The same with the directory tries: a difference from the proposer's
  // trie of the round raises "directory differs from proposer at round:%v".
  void DebugCompareDirSnapshotMPT(RoundNum round);
  void DebugCompareDirSnapshotToProposerMPT(directory::DirectorySnapshotMPT& s, const Address& proposer,
                                            RoundNum round);
  // The sync's check after a directory sync that missed its hash: the
  // directory tries of the round on this node and on the node of `tag`
  // (the one that answered), then their current tries; before taking
  // each, the other node runs its directory's consistency search (for the
  // tries it commits). A missing trie of
  // the other node raises "directory snapshot is nil at round:%v", a
  // difference "directory inconsistent detected at round:%v" or "current
  // directory inconsistent detected at round:%v". Nothing when this node
  // has no trie of the round or `tag` is not registered.
  void DebugCompareDir(RoundNum round, int64_t tag);
  // Per round from the top of this ledger's round-state chain down to its
  // bottom (or pruned round), one line per registered node that holds
  // accounts and has a round state there: tag, shard, round, the round
  // state's account hash and the account snapshot's root (first three
  // bytes). Written through `out` (standard output by default) once every
  // node has answered on its own thread.
  void DebugListAccountHsahAllNode(std::function<void(const std::string&)> out = nullptr);


 protected:
  virtual ~LedgerDebug() = default;
};

// Compares the account snapshots of the round on node tag1 (the caller's)
// and node tag2: a missing snapshot raises "snapsoht is nil at round:%v", a
// difference "Sync inconsistent detected at round:%v". Only with both
// switches on; nothing when tag2 is not registered. The comparison runs on
// tag1's thread once tag2's node has answered.
void DebugSnapshotCompare(int64_t tag1, int64_t tag2, types::RoundNum round);

}  // namespace qc::ledger::debug

namespace qc::ledger {
using debug::DebugSnapshotCompare;
}  // namespace qc::ledger
