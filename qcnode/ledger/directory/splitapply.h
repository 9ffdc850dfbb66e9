// Applying a decided shard split to the ledger of the parent shard: the
// account groups of both sides are rebuilt for the split round from the two
// pivot tables of the split pivot state (and the announced plane and trial
// for groups the tables do not list), corrected for every account that
// changed since the pivot round, marked with their split alive-flag states,
// and the leaving side's transactions after the split round are removed. A
// node whose own host turns out to be on the other side later rolls its
// ledger back to the split round.
//
// Marking is all or nothing across a restart: the marks are decided first
// and stored as one record of the etc table (SplitMarksKey), then carried
// out account by account, and the record is removed once all are done. A
// record found when the ledger opens (the node stopped in between) is
// carried out again by FinishPendingSplitMarks; an account already marked
// at the round is left alone, so carrying out twice changes nothing.
//
// All on the node's processing thread; no locks.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <vector>

#include "ledger/directory/directory.h"
#include "ledger/roundstate/roundstatechain.h"
#include "ledger/world/evicted.h"
#include "ledger/world/splitdata.h"

namespace qc::ledger::directory {

using types::TxHeight;
using types::TxPtr;

// What the application needs of the rest of the shard ledger.
class ISplitApplyLedger {
 public:
  virtual ~ISplitApplyLedger() = default;
  virtual RoundNum WorldRound() const = 0;
  // The epoch state's pivot states and incentive infos, newest first.
  virtual std::vector<std::shared_ptr<const world::ISplitPivotState>> EpochPivotStates() const = 0;
  virtual std::vector<std::shared_ptr<const roundstate::IncentiveInfo>> EpochIncentives() const = 0;
  // The emigration transaction of the account at the round (none).
  virtual types::TxPtr isAccountEmigrating(const account::AccountPtr& account, RoundNum round) = 0;
  // Takes a removed transaction out of the monitored sent transactions.
  virtual void RemoveMontTx(const Address& addr, const TxPtr& tx) = 0;
  // The ledger core's rewind of several chains to the given heights.
  virtual void RewindAccountsChain(const std::map<Address, TxHeight>& heights,
                                   const std::function<void(const Address&, const TxPtr&)>& onCancelled,
                                   const std::function<void(const Address&, const Error&)>& onError) = 0;
};

// The etc-table key of the marks of a split being applied.
inline constexpr std::string_view SplitMarksKey = "SplitMarks";

// One decided mark: the alive-flag state an account gets at the round.
struct SplitMark {
  Address addr{};
  account::OnOffState state = 0;
  Error Write(types::Writer& w) const { return types::BinaryWrites(w, addr, state); }
  Error Read(types::ByteReader& r) { return types::BinaryReads(r, addr, state); }
  bool operator==(const SplitMark&) const = default;
};
// The stored record: the round and the marks in the order they are made.
struct SplitMarksRecord {
  RoundNum round = 0;
  std::vector<SplitMark> marks;
  Error Write(types::Writer& w) const;
  Error Read(types::ByteReader& r);
};

struct SplitGroupsResult {
  world::AccountGroups oldGroups;
  world::AccountGroups newGroups;
  std::vector<Address> stationary;
  bool hostInNewGroup = false;
  Error err;
};

class ShardSplitApplier {
 public:
  ShardSplitApplier(account::Accounts* accounts, store::LedgerStorage* storage, world::ShardSplitter* splitter,
                    world::EvictedNodes* evicted, DirectoryInfo* directory, roundstate::LedgerRoundStates* roundStates,
                    ISplitApplyLedger* ledger)
      : accounts(accounts),
        storage(storage),
        splitter(splitter),
        evicted(evicted),
        directory(directory),
        roundStates(roundStates),
        ledger(ledger) {}

  SplitGroupsResult CalculateSplitGroups(RoundNum splitRound, RoundNum pivotRound, const Address& host,
                                         const std::vector<Address>& evictedAddrs);
  void collectChangedAccounts(std::vector<account::AccountPtr>& changed, RoundNum round, world::AccountGroups& groups);
  void collectNewAccounts(std::vector<account::AccountPtr>& changed, RoundNum round, RoundNum pivotRound);
  void collectRemovedGroups(std::vector<account::AccountPtr>& changed, RoundNum round, world::AccountGroups& groups);
  void appendChangedAccountsToGroups(const std::vector<account::AccountPtr>& changed, RoundNum round,
                                     RoundNum pivotRound, world::AccountGroups& oldGroups,
                                     world::AccountGroups& newGroups, std::vector<Address>& stationary);
  Error AdjustLedger_SetSplittingAccountGroup(RoundNum round, const world::AccountGroups& groups,
                                              const std::vector<Address>& stationary, account::OnOffState state,
                                              bool hostChangedShard);
  // Carries out the marks of a split application that was cut off (the
  // stored record), then removes the record; nothing without one. The
  // ledger runs it when it opens.
  Error FinishPendingSplitMarks();
  Error RemoveTxsAfterSplitRound(RoundNum round, const world::AccountGroups& oldGroups,
                                 const world::AccountGroups& newGroups, bool hostChangedShard);
  // Goes back to baseRound: round states above it, alive-flag events from
  // it on, transactions after it and directory changes from it on. The
  // first failure is reported (the steps after it still run).
  Error AdjustLedger_RollbackToShardSplitRound(RoundNum baseRound,
                                               const std::function<void(const Address&, const TxPtr&)>& onCancelled);
  // The first error of the rewinds, each also told to onError.
  Error AdjustLedger_TrimAccountsChainAfterRound(const std::map<Address, RoundNum>& rounds,
                                                 const std::function<void(const Address&, const TxPtr&)>& onCancelled,
                                                 const std::function<void(const Address&, const Error&)>& onError);

  // The chain height at the end of the round (transactions of rounds up to it).
  Result<TxHeight> GetAccountRoundTxHeight(const account::AccountPtr& account, RoundNum round);

  account::Accounts* accounts;
  store::LedgerStorage* storage;
  world::ShardSplitter* splitter;
  world::EvictedNodes* evicted;
  DirectoryInfo* directory;
  roundstate::LedgerRoundStates* roundStates;
  ISplitApplyLedger* ledger;

 private:
  bool existsWithLatestFlagOn(const account::AccountPtr& a) const { return a && a->isCountedAliveAtEnd(); }
  // Whether the account gets a mark at the round: it exists, is not
  // emigrating and its latest alive-flag event lies before the round.
  bool takesSplitMark(const Address& addr, RoundNum round);
  // One mark; an account already marked at (or after) the round is left alone.
  Error applySplitMark(const SplitMark& m, RoundNum round);
  Error applySplitMarks(const SplitMarksRecord& rec);
};

}  // namespace qc::ledger::directory
