// Applying a decided shard split to the ledger of the parent shard: the
// account groups of both sides are rebuilt for the split round from the two
// pivot tables of the split pivot state (and the announced plane and trial
// for groups the tables do not list), corrected for every account that
// changed since the pivot round, marked with their split alive-flag states,
// and the leaving side's transactions after the split round are removed. A
// node whose own host turns out to be on the other side later rolls its
// ledger back to the split round.
//
// All on the node's processing thread; no locks.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <vector>

#include "ledger/directory.h"
#include "ledger/evicted.h"
#include "ledger/roundstatechain.h"
#include "ledger/splitdata.h"

namespace qc::ledger {

// What the application needs of the rest of the shard ledger.
class ISplitApplyLedger {
 public:
  virtual ~ISplitApplyLedger() = default;
  virtual RoundNum WorldRound() const = 0;
  // The epoch state's pivot states and incentive infos, newest first.
  virtual std::vector<std::shared_ptr<const ISplitPivotState>> EpochPivotStates() const = 0;
  virtual std::vector<std::shared_ptr<const IncentiveInfo>> EpochIncentives() const = 0;
  // The emigration transaction of the account at the round (none).
  virtual types::TxPtr isAccountEmigrating(const AccountPtr& account, RoundNum round) = 0;
  // Takes a removed transaction out of the monitored sent transactions.
  virtual void RemoveMontTx(const Address& addr, const TxPtr& tx) = 0;
  // The ledger core's rewind of several chains to the given heights.
  virtual void RewindAccountsChain(const std::map<Address, TxHeight>& heights,
                                   const std::function<void(const Address&, const TxPtr&)>& onCancelled,
                                   const std::function<void(const Address&, const Error&)>& onError) = 0;
};

struct SplitGroupsResult {
  AccountGroups oldGroups;
  AccountGroups newGroups;
  std::vector<Address> stationary;
  bool hostInNewGroup = false;
  Error err;
};

class ShardSplitApplier {
 public:
  ShardSplitApplier(Accounts* accounts, LedgerStorage* storage, ShardSplitter* splitter, EvictedNodes* evicted,
                    DirectoryInfo* directory, LedgerRoundStates* roundStates, ISplitApplyLedger* ledger)
      : accounts(accounts),
        storage(storage),
        splitter(splitter),
        evicted(evicted),
        directory(directory),
        roundStates(roundStates),
        ledger(ledger) {}

  SplitGroupsResult CalculateSplitGroups(RoundNum splitRound, RoundNum pivotRound, const Address& host,
                                         const std::vector<Address>& evictedAddrs);
  void collectChangedAccounts(std::vector<AccountPtr>& changed, RoundNum round, AccountGroups& groups);
  void collectNewAccounts(std::vector<AccountPtr>& changed, RoundNum round, RoundNum pivotRound);
  void collectRemovedGroups(std::vector<AccountPtr>& changed, RoundNum round, AccountGroups& groups);
  void appendChangedAccountsToGroups(const std::vector<AccountPtr>& changed, RoundNum round, RoundNum pivotRound,
                                     AccountGroups& oldGroups, AccountGroups& newGroups,
                                     std::vector<Address>& stationary);
  Error AdjustLedger_SetSplittingAccountGroup(RoundNum round, const AccountGroups& groups,
                                              const std::vector<Address>& stationary, OnOffState state,
                                              bool hostChangedShard);
  Error RemoveTxsAfterSplitRound(RoundNum round, const AccountGroups& oldGroups, const AccountGroups& newGroups,
                                 bool hostChangedShard);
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
  Result<TxHeight> GetAccountRoundTxHeight(const AccountPtr& account, RoundNum round);

  Accounts* accounts;
  LedgerStorage* storage;
  ShardSplitter* splitter;
  EvictedNodes* evicted;
  DirectoryInfo* directory;
  LedgerRoundStates* roundStates;
  ISplitApplyLedger* ledger;

 private:
  bool existsWithLatestFlagOn(const AccountPtr& a) const { return a && a->isCountedAliveAtEnd(); }
  Error setSplitState(const Address& addr, RoundNum round, OnOffState state);
};

}  // namespace qc::ledger
