#include <gtest/gtest.h>

#include "ledger/ledgerload_test.h"

namespace qc::ledger::testing {

using account::AF_on;
using roundstate::IncentiveInfo;
using roundstate::RoundState;
using testing::Addr;

namespace {

TEST(LedgerBooks, PrunedSentTxsAndRounds) {
  LedgerEnv env;
  Ledger& l = *env.ledger;
  EXPECT_EQ(l.GetRoundStateBottomNextRound(), 0u);
  auto t1 = MakeTx(0, Digest{}, 5), t2 = MakeTx(1, Digest{}, 6);
  l.AddPrunedSentTx(Addr(1), t1);
  l.AddPrunedSentTx(Addr(1), t2);
  ASSERT_EQ(l.prunedSentTx[Addr(1)].size(), 2u);
  EXPECT_EQ(l.prunedSentTx[Addr(1)][0], t1);
  EXPECT_EQ(l.prunedSentTx[Addr(1)][1], t2);
  l.DeletePrunedSentTxFromMontList();
  EXPECT_TRUE(l.prunedSentTx.empty());

  // A sender that stays: the reply is recorded for the next confirmation.
  AddChainAccount(l, Addr(3), 2, 1);
  EXPECT_TRUE(l.SetMonitorInfoReplied(Addr(3), 12, t1));
  EXPECT_EQ(l.prunedSentTx[Addr(3)].size(), 1u);

  l.SetEventProcessedRound(9);
  l.SetEventProcessedRound(4);
  EXPECT_EQ(l.roundStates.rsChain.eventProcessed, 9u);
  const LoadVoter voter = AddLoadVoter(l);
  for (const RoundState& rs : WriteLinkedRoundStates(l, voter, {3, 4, 6})) l.roundStates.rsChain.pushRoundState(&rs);
  EXPECT_EQ(l.GetRoundStateBottomNextRound(), 3u);

  // Nothing timed out: two empty lists.
  auto [local, shard] = l.GetConfirmedTimeoutTxs();
  EXPECT_TRUE(local.empty());
  EXPECT_TRUE(shard.empty());

  // A retired account whose latest transaction does not close it gets no proof.
  RoundState rs;
  rs.Core.NextRound = 6;
  rs.Core.Incentive = std::make_shared<IncentiveInfo>();
  rs.Core.Incentive->RetireAccounts.push_back(types::TxKey{Addr(3), 0});
  l.GenerateCloseAccountTxProof(rs);
  int n = 0;
  l.EnumCloseAccountTxProof([&](const TxProofInfoPtr&) { ++n; });
  EXPECT_EQ(n, 0);
}

TEST(LedgerBooks, ALeavingSenderRecordsNoReply) {
  LedgerEnv env;
  Ledger& l = *env.ledger;
  // A user account whose latest transaction follows a host that has no
  // account here: it is leaving the shard.
  auto [a, existed] = l.accounts.createAccount(Addr(8));
  ASSERT_FALSE(existed);
  a->aliveFlags.SetAtPos(AF_on, 2, false);
  ChainBuilder b{*a, l.storage.accountsStorage};
  b.Transfer(3, 90);
  ASSERT_FALSE(l.accounts.updateAccount(a, 3));
  const TxPtr sent = MakeTx(0, Digest{}, 5);
  EXPECT_TRUE(l.SetMonitorInfoReplied(Addr(8), 12, sent)) << "not leaving yet";
  b.BecomeGuest(10, Addr(77));
  ASSERT_FALSE(l.accounts.updateAccount(a, 10));
  ASSERT_TRUE(l.roundStates.isAccountEmigrating(a, 12));
  EXPECT_FALSE(l.SetMonitorInfoReplied(Addr(8), 12, MakeTx(1, Digest{}, 6)));
  ASSERT_EQ(l.prunedSentTx[Addr(8)].size(), 1u) << "the reply before the move stays, nothing after it";
  EXPECT_EQ(l.prunedSentTx[Addr(8)][0], sent);
  // At a round before the move, the same sender still records replies.
  EXPECT_TRUE(l.SetMonitorInfoReplied(Addr(8), 10, sent));
}

}  // namespace
}  // namespace qc::ledger::testing
