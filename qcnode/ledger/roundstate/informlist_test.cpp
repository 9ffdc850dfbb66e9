/*
 * Checks the transaction lists, the consensus lock and the hash getters of LedgerRoundStates, each
 * test on its own RSEnv with storage, accounts and core. Calls go through the chain object, and
 * the results are read back from its fields, from the table or from the core's record of calls, so
 * that memory and storage are checked separately.
 */
#include <gtest/gtest.h>

#include "ledger/roundstate/roundstatechain.h"
#include "ledger/roundstate/roundstatechain_test.h"

namespace qc::ledger::roundstate {

using account::AccountsSnapshot;
using testing::Addr;
using types::TxKeyNRound;

namespace {

using namespace testing;

// Five equal bytes, so the number alone tells which proposal was sent.
types::Bytes Msg(uint8_t n) { return types::Bytes(5, n); }

TEST(ProposedTxs, KeptForTheirRoundAndTheNextAndReloaded) {
  RSEnv env;
  env.rsc.AddProposedTx(Addr(1), 4, 5, Msg(1));
  env.rsc.AddProposedTx(Addr(2), 7, 5, Msg(2));
  env.rsc.AddProposedTx(Addr(3), 1, 6, Msg(3));
  struct Case {
    RoundNum round;
    std::vector<types::Bytes> sent;
  } cases[] = {{0, {}}, {1, {}}, {4, {}}, {5, {Msg(1), Msg(2)}}, {6, {Msg(1), Msg(2), Msg(3)}}, {7, {Msg(3)}}};
  // Each round sends its own list and that of the round before, older first: 6 sends the messages
  // of rounds 5 and 6, and 7 sends only that of round 6.
  for (const Case& c : cases) {
    std::vector<types::Bytes> sent;
    env.rsc.ProcessProposedTxs(c.round, [&](const types::Bytes& b) { sent.push_back(b); });
    EXPECT_EQ(sent, c.sent) << "round " << c.round;
  }
  // A restart reloads the lists from the table.
  LedgerRoundStates reloaded;
  // Shares the storage but not the lists, so whatever it finds came from the table.
  reloaded.Init(&env.storage, env.acc.accounts.get(), &env.core);
  EXPECT_FALSE(reloaded.readProposedTxs());
  EXPECT_EQ(reloaded.etcTxInfos.proposedTxKeys.at(5).size(), 2u);
  // The change to round 7 deletes the proposals of round 5.
  env.rsc.ClearOldProposedTxs(2);
  EXPECT_EQ(env.rsc.etcTxInfos.proposedTxKeys.size(), 2u);
  env.rsc.ClearOldProposedTxs(7);
  EXPECT_EQ(env.rsc.etcTxInfos.proposedTxKeys.count(5), 0u);
  // Reads the keys from the table, since erasing the list in memory alone would bring the
  // proposals back after a restart.
  std::vector<TxKeyNRound> keys;
  ASSERT_FALSE(env.storage.proposedTxStorage.GetKeys(keys));
  ASSERT_EQ(keys.size(), 1u);
  EXPECT_EQ(keys[0].Round, 6u);
  std::vector<types::Bytes> sent;
  env.rsc.ProcessProposedTxs(6, [&](const types::Bytes& b) { sent.push_back(b); });
  EXPECT_EQ(sent, std::vector<types::Bytes>{Msg(3)});
}

TEST(ConflictingTxs, AddedOnceRemovedInOrder) {
  RSEnv env;
  // Both transactions have the target Addr(40) and therefore share one list, which keeps the order
  // in which they were added.
  auto t1 = MakeTx(3, Dig(1), 5, Addr(40));
  auto t2 = MakeTx(4, Dig(2), 6, Addr(40));
  EXPECT_TRUE(env.rsc.AddConflictingTx(Addr(1), t1));
  EXPECT_FALSE(env.rsc.AddConflictingTx(Addr(1), t1));
  EXPECT_EQ(env.core.recvRemoved.size(), 1u) << "the receive list is touched once";
  EXPECT_TRUE(env.rsc.AddConflictingTx(Addr(2), t2));
  const Address target = Addr(40);
  auto list = env.rsc.GetConflictingTxList(&target);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].Sender, Addr(1));
  EXPECT_TRUE(env.rsc.GetConflictingTxList(nullptr).empty());
  EXPECT_TRUE(env.rsc.RemoveConflictingTx(t1));
  // The second removal finds nothing and reports false, and the other transaction of the target
  // stays.
  EXPECT_FALSE(env.rsc.RemoveConflictingTx(t1));
  EXPECT_EQ(env.rsc.GetConflictingTxList(&target).size(), 1u);
  EXPECT_TRUE(env.rsc.RemoveConflictingTx(t2));
  EXPECT_EQ(env.rsc.etcTxInfos.conflictingTxs.count(target), 0u) << "an empty target is dropped";
  EXPECT_FALSE(env.rsc.AddConflictingTx(Addr(1), nullptr));
}

TEST(ConsensusLock, BlocksOlderRoundsAndRollsBack) {
  RSEnv env;
  env.core.worldRound = 50;
  env.rsc.ProceedConsensusLock(10);
  env.rsc.ProceedConsensusLock(8);
  EXPECT_EQ(env.rsc.consensusLock, 10u) << "the lock never moves down when raised";
  struct Case {
    RoundNum round;
    bool blocked;
    RoundNum confirmed;
  } cases[] = {{0, false, 0}, {1, true, 50}, {5, true, 50}, {9, true, 50}, {10, false, 10}, {11, false, 11}};
  for (const Case& c : cases) {
    EXPECT_EQ(env.rsc.IsBlockedByConsensusLock(c.round), c.blocked) << c.round;
    EXPECT_EQ(env.rsc.IsBlockedByConsensusLockT(c.round), c.blocked) << c.round;
    EXPECT_EQ(env.rsc.GetConfirmedRoundWithoutBreakingConsensus(c.round), c.confirmed) << c.round;
  }
  // Latest validated round 7: the snapshots of rounds 10, 9 and 8 go.
  RoundState s7 = env.Make(7, nullptr);
  ASSERT_EQ(env.Push(s7).first, rsresult::WRITE_RS_OK);
  auto& cache = env.acc.accounts->accountMPT.dbg_snapshotCache;
  // One round beyond the range at each end: 6 and 7 are not above the validated round, and 11 lies
  // above the lock, where the rollback does not start.
  for (RoundNum r = 6; r <= 11; ++r) cache.PutValue(10, r, std::make_shared<AccountsSnapshot>(), true);
  env.rsc.RollbackConsensusLock();
  EXPECT_EQ(env.rsc.consensusLock, 7u);
  std::vector<RoundNum> left;
  cache.ForEachRecent([&](const RoundNum& r, const std::shared_ptr<AccountsSnapshot>&) { left.push_back(r); });
  // The test is about which rounds are left, not about the order in which the cache visits them.
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<RoundNum>{6, 7, 11}));
}

// Only round 5 is in the chain. Round 6 finds the state of round 5 and has to give no hash instead
// of that one, and round 4 has no hash either.
TEST(RoundStateHashes, OnlyForTheExactRound) {
  RSEnv env;
  env.core.dirHash = Dig(8);
  RoundState s5 = env.Make(5, nullptr);
  ASSERT_EQ(env.Push(s5).first, rsresult::WRITE_RS_OK);
  EXPECT_EQ(env.rsc.GetRSAccountHash(5), std::optional<Digest>(s5.GetAccountsHash()));
  EXPECT_EQ(env.rsc.GetRSDirectoryHash(5), std::optional<Digest>(Dig(8)));
  EXPECT_FALSE(env.rsc.GetRSAccountHash(6)) << "the chain's entry is a state of an earlier round";
  EXPECT_FALSE(env.rsc.GetRSDirectoryHash(4));
}

}  // namespace
}  // namespace qc::ledger::roundstate
