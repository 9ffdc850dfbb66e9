// Test support of the shard split: a shard of representatives and
// delegators on an accounts container, a pivot state and the ledger's view
// of the world.
#pragma once

#include <gtest/gtest.h>

#include <iterator>
#include <map>
#include <set>
#include <vector>

#include "ledger/account/accountsfixture_test.h"
#include "ledger/world/evicted.h"
#include "ledger/world/splitdata.h"

namespace qc::ledger::testing {

using testing::Addr;
using types::Address;
using types::Currency;
using types::RoundNum;
using types::ShardNum;

// A pivot state held in public fields, which tests fill directly or through Node.
class SplitTestPivot : public world::ISplitPivotState {
 public:
  RoundNum GetRound() const override { return round; }
  RoundNum GetEpochStartRound() const override { return checkRound; }
  const account::PivotSummaryInfo* GetPivotInfo(const Address& a) const override {
    auto it = infos.find(a);
    // The pointer leads into the map and holds while that entry exists; adding other nodes does
    // not move it.
    return it == infos.end() ? nullptr : &it->second;
  }
  std::vector<Address> PrepareAddrs() const override {
    std::vector<Address> out;
    // The map is ordered, so the addresses come out sorted whatever the order in which nodes were
    // added.
    for (const auto& [a, i] : infos) out.push_back(a);
    return out;
  }
  Currency GetEffectiveVoteStake(const account::PivotSummaryInfo& i) const override {
    // Caps the stake at the limit: with a limit of 50, a stake of 80 counts as 50 and one of 30 as
    // 30.
    return i.VoteStake.Cmp(stakeLimit) > 0 ? stakeLimit : i.VoteStake;
  }
  bool HasBranchTable() const override { return hasBranch; }
  std::map<Address, uint32_t> VcIndex(bool branch) const override { return branch ? branchIndex : mainIndex; }
  size_t VcTableSize(bool branch) const override { return branch ? branchSize : mainSize; }

  // A node: it votes itself with the given credit and stake.
  void Node(const Address& a, uint32_t credit, int64_t stake) {
    // A second call for the same address overwrites the first. The entry takes the current value
    // of round, so a test that changes round must do so before adding nodes.
    account::PivotSummaryInfo& i = infos[a];
    i.Round = round;
    i.VoteRepresentative = a;
    i.VoteCredit = credit;
    i.VoteStake = types::CurrencyFromI64(stake);
  }

  RoundNum round = 10;
  RoundNum checkRound = 20;
  std::map<Address, account::PivotSummaryInfo> infos;
  Currency stakeLimit = types::CurrencyFromI64(1'000'000'000);
  bool hasBranch = false;
  // The tables and their sizes are set independently; filling an index does not change the size
  // reported for it.
  std::map<Address, uint32_t> mainIndex, branchIndex;
  size_t mainSize = 0, branchSize = 0;
};

// The splitter's view of the world. By default there is one shard, no reliable host and a total
// pivot stake of zero, which makes the stake goal zero as well. Reliability ignores the round.
class SplitTestLedger : public world::ISplitLedger {
 public:
  explicit SplitTestLedger(account::Accounts* acc) : acc(acc) {}
  int64_t Tag() const override { return 3; }
  ShardNum Shard() const override { return shard; }
  std::vector<world::SplitWorldShard> WorldShards() const override { return shards; }
  Currency GetTotalPivotStake(RoundNum) const override { return totalPivotStake; }
  std::shared_ptr<account::AccountMPTSnapshot> GetAccountsSnapshot(RoundNum round) override {
    return acc->GetAccountsSnapshot(round);
  }
  bool isReliableNodeHostAtPivotRound(const Address& a, RoundNum) override { return reliable.count(a) > 0; }

  // Not owned: the accounts container must outlive this object.
  account::Accounts* acc;
  ShardNum shard = 0;
  std::vector<world::SplitWorldShard> shards = std::vector<world::SplitWorldShard>(1);
  Currency totalPivotStake;
  std::set<Address> reliable;
};

// The world's evicted-node records and round states as the eviction test reads them.
class EvictTestLedger : public world::IEvictLedger {
 public:
  int64_t Tag() const override { return 4; }
  ShardNum Shard() const override { return shard; }
  RoundNum WorldRound() const override { return 100; }
  const std::vector<world::EvictedNodeInfo>* EvictedNodeInfos(const Address& h) const override {
    auto it = records.find(h);
    return it == records.end() ? nullptr : &it->second;
  }
  std::optional<world::EvictWorldRound> LatestWorldRoundState() const override {
    if (wrs.empty()) return std::nullopt;
    return wrs.rbegin()->second;
  }
  std::optional<world::EvictWorldRound> GetWorldRoundState(RoundNum round) const override {
    auto it = wrs.upper_bound(round);
    // upper_bound finds the first state after the round, so the one before it is the newest at or
    // before the round. With states at 10 and 20, round 15 gives 10, round 20 gives 20 and round 9
    // gives none.
    if (it == wrs.begin()) return std::nullopt;
    return std::prev(it)->second;
  }
  bool isReliableNodeHostAtPivotRound(const Address& a, RoundNum) override { return reliable.count(a) > 0; }
  // No account is ever emigrating in this ledger.
  types::TxPtr isAccountEmigrating(const account::AccountPtr&, RoundNum) override { return nullptr; }
  std::vector<std::shared_ptr<const roundstate::IncentiveInfo>> EpochIncentives() const override { return incentives; }

  ShardNum shard = 0;
  std::map<Address, std::vector<world::EvictedNodeInfo>> records;
  std::map<RoundNum, world::EvictWorldRound> wrs;
  std::set<Address> reliable;
  std::vector<std::shared_ptr<const roundstate::IncentiveInfo>> incentives;
};

// A shard of accounts opened at round 3 (alive from round 2).
struct SplitShardEnv {
  // The ledger takes its pointer from env, so env must stay declared before ledger; members are
  // built in the order of their declaration.
  SplitShardEnv() : ledger(env.accounts.get()) {}
  // An account that names repr (itself for a node) with the balance.
  account::AccountPtr Open(const Address& a, const Address& repr, int64_t balance) {
    // The account is stored at round 2 first, then its chain gets the opening at round 3, and
    // updateAccount brings the container up to that round. An error there fails the test.
    account::AccountPtr acc = env.Stored(a, 2);
    ChainBuilder b{*acc, env.st};
    b.Open(3, repr, balance);
    EXPECT_FALSE(env.accounts->updateAccount(acc, 3));
    return acc;
  }
  AccountsEnv env;
  SplitTestLedger ledger;
  SplitTestPivot pivot;
};

// Representative number i of a test shard: addresses far apart so that
// their sphere points differ.
inline Address SplitRepr(int i) {
  // The bytes wrap modulo 256. Each factor is odd, so a number repeats an earlier address only
  // after 256 steps. Number 1 gives Addr(12) with bytes 37, 101 and 54 after the first.
  Address a = Addr(static_cast<uint8_t>(7 + i * 5));
  a[1] = static_cast<uint8_t>(i * 37);
  a[2] = static_cast<uint8_t>(i * 101);
  a[3] = static_cast<uint8_t>(i * 53 + 1);
  return a;
}

}  // namespace qc::ledger::testing
