// The ledger record: set-up, life cycle, shard accessors, event-processor
// choice and ClearLoadedData.
#include "ledger/ledger.h"

#include <gtest/gtest.h>

#include "ledger/ledger_test.h"

namespace qc::ledger::testing {
namespace {

TEST(LedgerSetup, InitWiresTheHoldersToTheLedgerAndItsTables) {
  LedgerEnv env;
  Ledger& l = *env.ledger;
  EXPECT_TRUE(l.IsAvailable());
  EXPECT_EQ(l.worldInfo, &env.world);
  EXPECT_EQ(l.holdTxChain, &env.hold);
  EXPECT_EQ(l.GetReceiveList()._ledger, static_cast<ILedgerForRecvInfoHolder*>(&l));
  EXPECT_EQ(l.GetReceiveList().storage, &l.storage.recvInfoStorage);
  EXPECT_EQ(l.accounts.accountStorage, &l.storage.accountsStorage);
  EXPECT_EQ(l.roundStates.storage, &l.storage);
  EXPECT_EQ(l.GetMontList()._ledger, static_cast<ILedgerForMontInfoHolder*>(&l));
  EXPECT_EQ(l.GetMontList().storage, &l.storage.montInfoStorage);
  EXPECT_TRUE(l.IsStorageWritable());
  EXPECT_EQ(l.GetTotalShardCount(), 1);

  // The account set reaches the world through the ledger: a new account is
  // alive from the round it is switched on, judged at the world's round.
  auto [a, existed] = l.accounts.createAccount(Addr(1));
  ASSERT_FALSE(existed);
  a->aliveFlags.SetAtPos(AF_on, 50, false);
  ASSERT_FALSE(l.accounts.updateAccount(a, 50));
  EXPECT_TRUE(l.HasAccount(Addr(1)));
  env.world.SetRound(40);
  EXPECT_FALSE(l.HasAccount(Addr(1)));
}

TEST(LedgerSetup, SetShardIsStoredAndReadThroughTheDirectory) {
  LedgerEnv env(3);
  Ledger& l = *env.ledger;
  l.SetShard(2);
  EXPECT_EQ(l.GetShard(), 2);
  EXPECT_EQ(l.GetDirectory().localShard(), 2);
  Result<types::Bytes> raw = l.storage.etcStorage.Read("ShardNum");
  ASSERT_TRUE(raw.ok());
  types::BytesReader r(*raw);
  int32_t stored = -1;
  ASSERT_FALSE(types::BinaryReads(r, stored));
  EXPECT_EQ(stored, 2);

  // Set in the owner's order, before the set takes writes: the record is
  // written when the set becomes writable.
  std::unique_ptr<Ledger> fresh = std::make_unique<Ledger>();
  fresh->Tag = std::make_shared<const int64_t>(7);
  ASSERT_FALSE(fresh->SetStorage(env.space->Factory(), "/l3", false));
  fresh->Init(&env.world, &env.hold);
  fresh->SetShard(1);
  EXPECT_FALSE(fresh->storage.etcStorage.Read("ShardNum").ok());
  fresh->SetStorageWritable(true);
  raw = fresh->storage.etcStorage.Read("ShardNum");
  ASSERT_TRUE(raw.ok());
  types::BytesReader r2(*raw);
  ASSERT_FALSE(types::BinaryReads(r2, stored));
  EXPECT_EQ(stored, 1);
}

TEST(LedgerSetup, OnlyTheLocalLedgerRaisesNodeEvents) {
  LedgerEnv env(2);
  env.hold.localShard = 0;
  std::unique_ptr<Ledger> dest = env.NewLedger(1, "/l2");
  EXPECT_EQ(dest->getEventProc(), types::DummyEventProc);
  EXPECT_EQ(env.ledger->getEventProc(), &env.hold.events);
  // After the swap the destination ledger becomes the local one.
  env.hold.localShard = 1;
  dest->SetShard(1);
  EXPECT_EQ(dest->getEventProc(), &env.hold.events);
  EXPECT_EQ(env.ledger->getEventProc(), types::DummyEventProc);
}

TEST(LedgerSetup, MakeEmptyKeepsTagAndShardOnly) {
  LedgerEnv env(2);
  Ledger& l = *env.ledger;
  l.SetShard(1);
  l.prunedRound = 9;
  l.roundStates.consensusLock = 12;
  l.AddCanceledSyncTx(Addr(1), MakeTx(0, Digest{}, 1));
  l.CloseStorage();
  l.FinalizeForGC();
  l.MakeEmpty();
  EXPECT_FALSE(l.IsAvailable());
  EXPECT_EQ(l.GetShard(), 1);
  ASSERT_TRUE(l.Tag);
  EXPECT_EQ(*l.Tag, 7);
  EXPECT_EQ(l.prunedRound, 0u);
  EXPECT_EQ(l.roundStates.consensusLock, 0u);
  EXPECT_TRUE(l.canceledSyncTxs.empty());
}

TEST(LedgerSetup, TotalShardCountBeforeRound) {
  LedgerEnv env(4);
  // Base rounds of shards 1, 2, 3.
  std::vector<ShardBaseInfo> base{{10, 0}, {20, 0}, {30, 0}};
  ASSERT_FALSE(env.world.InitShards(4, 4, &base));
  struct Case {
    RoundNum round;
    ShardNum want;
  } cases[] = {{0, 0}, {1, 1}, {10, 1}, {11, 2}, {21, 3}, {30, 3}, {31, 4}, {1000, 4}};
  for (const Case& c : cases) {
    EXPECT_EQ(env.ledger->GetTotalShardCountBeforeRound(c.round), c.want) << "round " << c.round;
  }
}

TEST(LedgerSetup, ClearLoadedDataEmptiesTablesAndTries) {
  LedgerEnv env;
  Ledger& l = *env.ledger;
  // On empty tables the ledger stays empty and usable.
  l.ClearLoadedData();
  EXPECT_EQ(l.DebugCalcRawAccountCount(), 0);
  EXPECT_EQ(l.GetLatestRSRound(), 0u);

  for (uint8_t n = 1; n <= 3; ++n) {
    auto [a, existed] = l.accounts.createAccount(Addr(n));
    ASSERT_FALSE(existed);
    a->aliveFlags.SetAtPos(AF_on, 5, false);
    ASSERT_FALSE(l.accounts.updateAccount(a, 5));
  }
  RoundState rs;
  rs.Core.NextRound = 6;
  rs.Core.PrevNextRound = 5;
  rs.Core.AcctHash = Dig(3);
  rs.Proposer = Addr(90);
  rs.Validators = {VoteInfo{Addr(61), 1, {}}};
  Error we = l.storage.roundStateStorage.Write(6, rs);
  ASSERT_FALSE(we) << we.text();
  l.roundStates.rsChain.pushRoundState(&rs);
  ASSERT_GT(l.DebugCalcRawAccountCount(), 0);

  l.ClearLoadedData();
  EXPECT_EQ(l.DebugCalcRawAccountCount(), 0);
  std::vector<RoundNum> rounds;
  ASSERT_FALSE(l.storage.roundStateStorage.GetKeys(rounds));
  EXPECT_TRUE(rounds.empty());
  EXPECT_EQ(l.GetLatestRSRound(), 0u);
  EXPECT_EQ(l.roundStates.rsChain.eventProcessed, 0u);
  for (uint8_t n = 1; n <= 3; ++n) EXPECT_FALSE(l.accounts.IsRawAccountExist(Addr(n)));
}

}  // namespace
}  // namespace qc::ledger::testing
