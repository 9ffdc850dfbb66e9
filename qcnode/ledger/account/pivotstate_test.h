// Test support of pivot states, vote parameters and epoch states: summaries,
// small tables, and a ledger stand-in for the vote-parameter computation.
#pragma once

#include <initializer_list>
#include <map>
#include <memory>
#include <set>
#include <vector>

#include "ledger/account/pivotstate.h"
#include "ledger/account/pivotstate_vote.h"
#include "ledger/store/testsupport_test.h"

namespace qc::ledger::account {

using types::Address;

// Turns a whole-coin count into a Currency, so the expected values in the tests can be written as
// plain coin numbers.
inline types::Currency coins(int64_t n) { return types::MakeCurrency(n, types::CuUnit); }

// The stake is given in whole coins. An omitted cast count is 0 and an omitted reliable flag is
// false.
inline PivotSummaryInfo pivotSummary(types::RoundNum round, const Address& rep, uint32_t credit, int64_t stakeCoins,
                                     uint32_t casts = 0, bool reliable = false) {
  PivotSummaryInfo s;
  s.Round = round;
  s.VoteRepresentative = rep;
  s.VoteCredit = credit;
  s.VoteStake = coins(stakeCoins);
  s.VoteCastCount = casts;
  s.IsReliableNode = reliable;
  return s;
}

// One row for pivotStateWithRows: addr feeds testing::Addr, and credit serves both as the vote
// credit and as the cast count of the summary.
struct PivotRowSpec {
  uint8_t addr;
  uint32_t credit;
  int64_t stake;
};

// Self-representing summaries of pivot round 20 and the main table over them.
inline PivotState pivotStateWithRows(std::initializer_list<PivotRowSpec> rows) {
  PivotState p;
  // Must equal the round of the summaries below, because GenerateTableByFilter skips a summary
  // whose Round differs from the state's round.
  p.round = 20;
  for (const PivotRowSpec& r : rows) {
    const Address a = testing::Addr(r.addr);
    p.InsertPivotInfo(a, std::make_shared<PivotSummaryInfo>(pivotSummary(20, a, r.credit, r.stake, r.credit)));
  }
  // With no filter every address is considered, and with no reliability test no row is marked
  // reliable. A spec with credit 0 therefore gets no row, though its stake still enters the total.
  p.mainTable = p.GenerateTableByFilter(nullptr, nullptr);
  return p;
}

// Builds a table from literal values, with nothing derived from summaries. vctable holds running
// credit sums, so credits 10 and 20 are passed as {10, 30}; rows must list the addresses in the
// same order, and reliable holds row indexes, not addresses.
inline PivotTable pivotTableOf(int64_t limit, int64_t total, std::vector<uint32_t> vctable, std::vector<Address> rows,
                               std::vector<uint32_t> reliable) {
  PivotTable t;
  t.voteStakeLimit = coins(limit);
  t.totalVoteStake = coins(total);
  t.voteCreditCount = static_cast<uint32_t>(vctable.size());
  // Count and last sum have to be read before vctable is moved into the table two lines on. An
  // empty list has no last sum, hence the 0.
  t.totalVoteCredit = vctable.empty() ? 0 : vctable.back();
  t.vctable = std::move(vctable);
  // The index is optional and must be engaged before it is dereferenced in the loop. It stays
  // present, but empty, when there are no rows.
  t.vcindex.emplace();
  for (size_t i = 0; i < rows.size(); ++i) (*t.vcindex)[rows[i]] = static_cast<uint32_t>(i);
  t.reliableHosts = std::move(reliable);
  return t;
}

// Main rows 1 and 2 (credit 10, 20; 2 reliable), branch rows 11 and 12
// (credit 5, 10; 11 reliable).
inline PivotState splitPivotState() {
  using testing::Addr;
  // The two tables are written by hand and handed to AdjustByTable. Their totals of 40000 and
  // 30000 coins are not the sums of the summaries' stakes, which tests that regenerate a table
  // have to keep in mind.
  PivotState p;
  p.round = 20;
  struct S {
    uint8_t a;
    uint32_t credit;
    int64_t stake;
    bool reliable;
  };
  for (const S& s : {S{1, 10, 50000, false}, S{2, 20, 5000, true}, S{11, 5, 3000, true}, S{12, 10, 2000, false}})
    p.InsertPivotInfo(
        Addr(s.a), std::make_shared<PivotSummaryInfo>(pivotSummary(20, Addr(s.a), s.credit, s.stake, 1, s.reliable)));
  // Running sums: 10, then 10 + 20 = 30. The reliable index 1 is the second row, Addr(2).
  const PivotTable main = pivotTableOf(10000, 40000, {10, 30}, {Addr(1), Addr(2)}, {1});
  const PivotTable branch = pivotTableOf(10000, 30000, {5, 15}, {Addr(11), Addr(12)}, {0});
  p.AdjustByTable(main, &branch, 1);
  return p;
}

inline uint64_t tableSize(const PivotTable& t) {
  types::Buffer b;
  (void)t.Write(b);
  return b.Len();
}

// The accounts of a shard at a pivot round, their stored summaries and the
// summaries the account computation would give.
class VoteLedgerDouble : public iLedger, public iRef {
 public:
  // Adds only the account, with no entry in fresh. For an address of class 0 without a stored
  // summary the computation would then throw at fresh.at(), so use this alone for accounts of
  // other classes.
  void addAccount(const Address& a) { accounts[a] = std::make_shared<Account>(a); }
  // A user account whose fresh summary names `rep` with the credit and stake.
  void addUser(const Address& a, const Address& rep, uint32_t credit, int64_t stake, bool reliable = false) {
    addAccount(a);
    // Round 0 is a placeholder that calculatePivotSummaryInfo replaces. The credit is passed a
    // second time as the cast count.
    fresh[a] = pivotSummary(0, rep, credit, stake, credit, reliable);
  }

  // The round is ignored: one set of accounts serves every round asked for.
  std::pair<AccountPtr, bool> getAccountAtRound(const Address& a, types::RoundNum) override {
    auto it = accounts.find(a);
    if (it == accounts.end()) return {nullptr, false};
    return {it->second, true};
  }
  Error enumAccountsAtRound(types::RoundNum, const std::function<Error(const AccountPtr&)>& cb) override {
    // An explicit order lets a test show that the result does not depend on the enumeration order.
    // Each address in it must be in accounts, or at() throws.
    std::vector<Address> as = order;
    if (as.empty())
      for (const auto& kv : accounts) as.push_back(kv.first);
    for (const Address& a : as)
      if (Error e = cb(accounts.at(a))) return e;
    // Returned after the callback has seen the accounts, so a failure set here strikes once the
    // summaries are already gathered.
    return enumError;
  }
  // Hands out a new copy per call and does not look at the round; judging whether the summary is
  // recent enough is left to the caller.
  PivotSummaryPtr getAccountPivotSummary(const Address& a, types::RoundNum) override {
    auto it = stored.find(a);
    return it == stored.end() ? nullptr : std::make_shared<PivotSummaryInfo>(it->second);
  }
  Address getHostAddr() override { return testing::Addr(1); }
  // Reads the reliable set, which is separate from the flag given to addUser;
  // computeVoteParameters goes by the flag in the summary.
  bool isReliableNodeHostAtPivotRound(const Address& a, types::RoundNum) override { return reliable.count(a) > 0; }
  PivotSummaryInfo calculatePivotSummaryInfo(const AccountPtr& account, types::RoundNum round, types::RoundNum,
                                             uint32_t, const RSVoteHistory*, bool) override {
    // Lets tests tell how many summaries were computed rather than taken from stored.
    ++freshCalls;
    PivotSummaryInfo s = fresh.at(account->Addr());
    s.Round = round;
    return s;
  }

  std::map<Address, AccountPtr> accounts;
  std::vector<Address> order;  // enumeration order; empty: ascending
  std::map<Address, PivotSummaryInfo> stored;
  std::map<Address, PivotSummaryInfo> fresh;
  std::set<Address> reliable;
  Error enumError;
  int freshCalls = 0;
};

// The double plays both the ledger and the reference role. The null setter selects
// clonePivotSummary, and the previous pivot round is fixed at 20 with no credit and no history. A
// failure is recorded as a test failure and gives null, so callers assert the pointer before using
// it.
inline PivotStatePtr computeFromDouble(VoteLedgerDouble& d, types::RoundNum pivotRound = 30, bool createTable = true) {
  Result<PivotStatePtr> r = computeVoteParameters(d, nullptr, pivotRound, 20, 0, d, nullptr, createTable, false);
  EXPECT_TRUE(r.ok());
  return r.ok() ? *r : nullptr;
}

}  // namespace qc::ledger::account
