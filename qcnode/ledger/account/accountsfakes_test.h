// Stand-ins for the shard ledger's interfaces that the account code calls:
// they answer from plain fields and record what they are told. Used by the
// tests, the benchmarks and the fuzz targets (no test framework here).
#pragma once

#include <optional>
#include <set>
#include <vector>

#include "ledger/account/accounts.h"

namespace qc::ledger::testing {

using types::Address;
using types::RoundNum;
using types::ShardNum;

// Queries are answered from public fields that a test sets directly, and round arguments are
// ignored, so an answer changes when the field does. Notifications append to vectors, which keep
// order and repeats, so a test can count calls.
class FakeLedger : public account::IAccountsLedger {
 public:
  int64_t Tag() const override { return 1; }
  ShardNum Shard() const override { return shard; }
  RoundNum WorldRound() const override { return worldRound; }
  RoundNum PrunedRound() const override { return prunedRound; }
  // Writes the field that PrunedRound reads, so code that sets the pruned round and then asks for
  // it sees its own value.
  void SetPrunedRound(RoundNum r) override { prunedRound = r; }
  RoundNum ConsensusLock() const override { return consensusLock; }
  RoundNum LatestValidatedRound() const override { return validatedRound; }
  // The pointer leads into the field itself, so it follows later changes of genesis and must not
  // outlive the fake. An unset genesis gives null.
  const Address* GenesisAddr() const override { return genesis ? &*genesis : nullptr; }
  std::optional<RoundNum> ValidatedAddShardRound(RoundNum) const override { return addShardRound; }
  int SplitShardCount() const override { return splitShardCount; }
  int GoalShardCount() const override { return goalShardCount; }
  Result<ShardNum> NextSplittingShard() const override { return nextSplitting; }
  // Home shard 0 equals the default of shard, so addresses belong to this ledger unless a test
  // changes shard.
  ShardNum CalculateHomeShard(const Address&) const override { return 0; }
  bool IsAccountEvicted(const Address& a, RoundNum) const override { return evicted.count(a) > 0; }
  std::optional<bool> PivotSummaryReliable(const Address&, RoundNum) const override { return pivotReliable; }
  // Keeps the address alone; round, height and shard of the order are not recorded.
  void AddRetireAccountInfo(const account::RetireAccountInfo& i, RoundNum, ShardNum) override {
    retired.push_back(i.Addr);
  }
  void ForgetConflictingTxs(const Address& a) override { forgotConflicts.push_back(a); }
  void RemoveContractEntry(const account::Account& a) override { removedContracts.push_back(a.addr); }

  ShardNum shard = 0;
  RoundNum worldRound = 100;
  RoundNum prunedRound = 0;
  RoundNum consensusLock = 0;
  RoundNum validatedRound = 0;
  std::optional<Address> genesis;
  std::optional<RoundNum> addShardRound;
  int splitShardCount = 0;
  int goalShardCount = 0;
  ShardNum nextSplitting = 0;
  std::set<Address> evicted;
  std::optional<bool> pivotReliable;
  std::vector<Address> retired, forgotConflicts, removedContracts;
};

// Records addresses without rounds. pending is the one input: a test fills it to make
// HasPendingRecvInfo answer true.
class FakeRecvInfo : public account::IAccountsRecvInfo {
 public:
  void removeAccount(const Address& a, bool) override { removed.push_back(a); }
  void ResetConfirmedRoundIfFromOffRound(const Address& a, RoundNum) override { resets.push_back(a); }
  void clearUnconfirmedLeadOfDisabledAccount(const Address& a, RoundNum) override { cleared.push_back(a); }
  bool HasPendingRecvInfo(const Address& a) const override { return pending.count(a) > 0; }
  void deleteAccountMontInfos(const Address& a) override { montDeleted.push_back(a); }
  std::vector<Address> removed, resets, cleared, montDeleted;
  std::set<Address> pending;
};

class FakeHoldChain : public account::IAccountsHoldChain {
 public:
  // Succeeds in each case and keeps the full arguments, so a test can check state and round
  // besides the number of calls.
  Error SetAccountAFHash(const Address& a, account::OnOffState s, RoundNum r) override {
    calls.push_back({a, s, r});
    return {};
  }
  struct Call {
    Address a;
    account::OnOffState s;
    RoundNum r;
  };
  std::vector<Call> calls;
};

}  // namespace qc::ledger::testing
