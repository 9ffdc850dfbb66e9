/*
 * Checks the vote-parameter computation against VoteLedgerDouble, whose accounts and summaries
 * each test sets up by hand. Most cases go through computeFromDouble at pivot round 30 and then
 * compare stakes, rows and limits in the returned state. The filter case works on a ready-made
 * state of round 20 instead, and the last one compares the hash and bytes of two separately built
 * states.
 */
#include "ledger/account/pivotstate_vote.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "ledger/account/pivotstate_test.h"

namespace qc::ledger::account {

using types::Address;

namespace {

using testing::Addr;

// The raw total is 130000 coins, a quarter of which is 32500. Only the first node lies above that,
// by 67500, which leaves 32500 + 3 * 10000 = 62500.
TEST(VoteParameters, StakeCapOfFourNodes) {
  VoteLedgerDouble d;
  const int64_t stakes[] = {100000, 10000, 10000, 10000};
  for (uint8_t i = 0; i < 4; ++i) d.addUser(Addr(i + 1), Addr(i + 1), 5, stakes[i]);
  PivotStatePtr p = computeFromDouble(d);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->mainTable.voteStakeLimit, coins(32500));
  EXPECT_EQ(p->mainTable.totalVoteStake, coins(62500));
  // Gives the same surplus again because pivotInfos still holds the uncapped 100000.
  auto [surplus, limit] = p->applyVoteStakeAntiDominationPolicy(coins(130000), nullptr);
  EXPECT_EQ(surplus, coins(67500));
  EXPECT_EQ(limit, coins(32500));
  // The cap is applied when the stake is read: node 1 shows 32500, while node 2, below the limit,
  // shows its full 10000.
  auto [stake, err] = p->GetAccountVoteStake(Addr(1), false);
  EXPECT_FALSE(err);
  EXPECT_EQ(stake, coins(32500));
  EXPECT_EQ(p->GetAccountVoteStake(Addr(2), false).first, coins(10000));
  EXPECT_EQ(p->round, 30u);
  EXPECT_EQ(p->mainTable.vctable, (std::vector<uint32_t>{5, 10, 15, 20}));

  // Under 40,000 coins in all the limit is the lower bound.
  EXPECT_EQ(p->applyVoteStakeAntiDominationPolicy(coins(39999), nullptr).second, coins(10000));
}

// Covers the ways a delegation can end: moved to a node, or void because the target has no
// account, has no summary or delegates itself. It also checks which accounts receive a summary and
// a row.
TEST(VoteParameters, DelegationAndClasses) {
  VoteLedgerDouble d;
  d.addUser(Addr(1), Addr(1), 10, 1000);     // a node
  d.addUser(Addr(2), Addr(1), 0, 500);       // delegates to the node
  d.addUser(Addr(3), Addr(90), 0, 300);      // to an address without an account
  d.addUser(Addr(4), Addr(5), 0, 200);       // to an account that delegates further
  d.addUser(Addr(5), Addr(1), 0, 200);       // ... which delegates to the node
  d.addAccount(Addr(7, 2));                  // a contract account: no summary
  d.addUser(Addr(6), Addr(7, 2), 0, 100);    // to an account without a summary
  d.addUser(Addr(8), Addr(8), 0, 400);       // a node without credit
  d.addUser(Addr(9), Addr(9), 0, 50, true);  // a reliable node without credit
  d.addAccount(Addr(10, 1));                 // synthetic
  PivotStatePtr p = computeFromDouble(d);
  ASSERT_TRUE(p);
  // Eight addUser calls made accounts of class 0; the two added by addAccount have other classes
  // and are passed over.
  EXPECT_EQ(d.freshCalls, 8) << "class 0 accounts only";

  // Node 1 holds its 1000 plus 500 from account 2 and 200 from account 5. Account 5 is present
  // with 0 because account 4 named it, and its own stake then moved on. Accounts 3, 4 and 6 have
  // void delegations and do not appear.
  std::map<Address, int64_t> want = {{Addr(1), 1700}, {Addr(5), 0}, {Addr(8), 400}, {Addr(9), 50}};
  std::map<Address, int64_t> got;
  for (const auto& [a, s] : p->pivotInfos) {
    ASSERT_TRUE(s);
    got[a] = static_cast<int64_t>(s->VoteStake.Div(coins(1)));
  }
  EXPECT_EQ(got, want);
  // 1700 + 0 + 400 + 50. No node exceeds the 10000 lower bound, so nothing is cut.
  EXPECT_EQ(p->mainTable.totalVoteStake, coins(2150));
  // Node 1 brings the sum to 10, and node 9, reliable without credit, repeats it as row 1. Node 8
  // has stake but no row.
  EXPECT_EQ(p->mainTable.vctable, (std::vector<uint32_t>{10, 10}));
  EXPECT_EQ(p->mainTable.reliableHosts, (std::vector<uint32_t>{1}));
  EXPECT_EQ(p->mainTable.voteCreditCount, 2u);
  EXPECT_EQ(p->mainTable.vcindex->count(Addr(8)), 0u);
  EXPECT_EQ(p->mainTable.voteStakeLimit, coins(10000));
}

// The first half has nodes without credit or stake and expects the raised minimums. The second
// turns table creation off and expects the counts without the table.
TEST(VoteParameters, RaisesAndTableCreation) {
  VoteLedgerDouble d;
  d.addUser(Addr(1), Addr(1), 0, 0);
  d.addUser(Addr(2), Addr(2), 0, 0);
  PivotStatePtr p = computeFromDouble(d);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->mainTable.voteCreditCount, 1u);
  EXPECT_TRUE(p->mainTable.vctable.empty());
  EXPECT_EQ(p->mainTable.totalVoteStake, types::MakeCurrency(1, types::CuAto));

  VoteLedgerDouble c;
  c.addUser(Addr(1), Addr(1), 3, 10);
  c.addUser(Addr(2), Addr(2), 4, 10);
  PivotStatePtr q = computeFromDouble(c, 30, false);
  ASSERT_TRUE(q);
  // The two nodes are still counted and their credits 3 + 4 summed, though neither vctable nor the
  // address index is filled.
  EXPECT_EQ(q->mainTable.voteCreditCount, 2u);
  EXPECT_EQ(q->mainTable.totalVoteCredit, 7u);
  EXPECT_TRUE(q->mainTable.vctable.empty());
  EXPECT_FALSE(q->mainTable.vcindex.has_value());
}

// When every summary is stored for the pivot round, the delegation pass is skipped; one outdated
// summary brings it back.
TEST(VoteParameters, StoredSummariesSkipDelegation) {
  VoteLedgerDouble d;
  d.addUser(Addr(1), Addr(1), 10, 1000);
  d.addUser(Addr(2), Addr(1), 0, 500);
  d.stored[Addr(1)] = pivotSummary(30, Addr(1), 10, 1000);
  d.stored[Addr(2)] = pivotSummary(30, Addr(1), 0, 500);
  PivotStatePtr p = computeFromDouble(d);
  ASSERT_TRUE(p);
  EXPECT_EQ(d.freshCalls, 0);
  // Account 2 names node 1 as its representative, so it has no entry of its own.
  ASSERT_EQ(p->pivotInfos.size(), 1u);
  EXPECT_EQ(p->pivotInfos.at(Addr(1))->VoteStake, coins(1000)) << "no stake moved";

  // A stored summary of an older round is computed afresh, and the pivot
  // state never shares the stored object.
  d.stored[Addr(2)].Round = 29;
  PivotStatePtr q = computeFromDouble(d);
  ASSERT_TRUE(q);
  // Only account 2 is recomputed; node 1 still comes from its stored summary.
  EXPECT_EQ(d.freshCalls, 1);
  // The delegation pass now runs and adds 500 to the 1000 of node 1. The stored object keeps 1000,
  // since the addition went to a copy.
  EXPECT_EQ(q->pivotInfos.at(Addr(1))->VoteStake, coins(1500));
  EXPECT_EQ(d.stored.at(Addr(1)).VoteStake, coins(1000));
}

// Calls computeVoteParameters directly, because computeFromDouble expects success. The double
// reports the error after the callbacks, so summaries already gathered must not lead to a result.
TEST(VoteParameters, EnumerationFailureIsReported) {
  VoteLedgerDouble d;
  d.addUser(Addr(1), Addr(1), 10, 1000);
  d.enumError = Error::Text("snapshot gone");
  Result<PivotStatePtr> r = computeVoteParameters(d, nullptr, 30, 20, 0, d, nullptr, true, false);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "snapshot gone");
}

TEST(VoteParameters, TableByFilter) {
  PivotState p = splitPivotState();
  // A filter that rejects everything leaves count and stake at zero: the raised minimums belong to
  // computeVoteParameters only. The limit still falls back to the lower bound.
  PivotTable none = p.GenerateTableByFilter([](const Address&) { return false; }, nullptr);
  EXPECT_TRUE(none.vctable.empty());
  EXPECT_EQ(none.voteCreditCount, 0u);
  EXPECT_EQ(none.totalVoteStake.Sign(), 0);
  EXPECT_EQ(none.voteStakeLimit, coins(10000));

  // A summary of another round or representing someone else is left out;
  // reliable rows follow the test, not the summary.
  p.pivotInfos[Addr(12)]->Round = 19;
  p.pivotInfos[Addr(2)]->VoteRepresentative = Addr(1);
  PivotTable t =
      p.GenerateTableByFilter(nullptr, [](const Address& a, types::RoundNum r) { return a == Addr(1) && r == 20; });
  // Nodes 1 and 11 remain, with credits 10 and 5.
  EXPECT_EQ(t.vctable, (std::vector<uint32_t>{10, 15}));
  // Row 0 is node 1, the one address the test accepts. Node 11 is flagged reliable in its summary,
  // but that flag is not consulted.
  EXPECT_EQ(t.reliableHosts, (std::vector<uint32_t>{0}));
  // The raw total is 53000, so the limit is 13250, and node 1 loses 36750. That leaves 16250.
  EXPECT_EQ(t.totalVoteStake, coins(50000 + 3000 - (50000 - 13250)));
  EXPECT_EQ(t.voteStakeLimit, coins(13250));
}

// Two ledgers hold the same accounts but enumerate them in opposite orders; equal hashes and bytes
// show that the order leaves no trace in the state.
TEST(VoteParameters, IndependentLedgersGiveTheSameHash) {
  auto build = [](bool reversed) {
    VoteLedgerDouble d;
    for (uint8_t i = 1; i <= 40; ++i) {
      const Address a = Addr(i);
      // Every fifth account delegates to the one before it, which represents itself, so no chains
      // arise. Account 5, for example, hands its stake to account 4.
      const Address rep = i % 5 == 0 ? Addr(i - 1) : a;
      d.addUser(a, rep, (i * 7) % 13, 1000 + i * 37, i % 3 == 0);
    }
    for (const auto& kv : d.accounts) d.order.push_back(kv.first);
    if (reversed) std::reverse(d.order.begin(), d.order.end());
    PivotStatePtr p = computeFromDouble(d);
    // The computation leaves prevLink and checkRound to its caller, so both states are given the
    // same values before hashing.
    p->prevLink = testing::Dig(4);
    p->checkRound = 35;
    return p;
  };
  PivotStatePtr a = build(false), b = build(true);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->CalculateHash(), b->CalculateHash());
  types::Buffer wa, wb;
  ASSERT_FALSE(a->Write(wa, true));
  ASSERT_FALSE(b->Write(wb, true));
  EXPECT_EQ(wa.Data(), wb.Data());
}

}  // namespace
}  // namespace qc::ledger::account
