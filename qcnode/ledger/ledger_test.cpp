// The ledger record: set-up, life cycle, shard accessors, event-processor
// choice and ClearLoadedData.
#include "ledger/ledger.h"

#include <gtest/gtest.h>

#include "ledger/directory/splitapply.h"
#include "ledger/ledger_test.h"
#include "ledger/recvinfo/recvinfodef_test.h"

namespace qc::ledger::testing {

using account::AF_on;
using account::AF_splitting0;
using account::AF_splitting1;
using directory::SplitMark;
using directory::SplitMarksKey;
using directory::SplitMarksRecord;
using recvinfo::accountRecvInfo;
using recvinfo::AccountRecvInfoMap;
using recvinfo::AccountRecvInfoPtr;
using recvinfo::ILedgerForMontInfoHolder;
using recvinfo::ILedgerForRecvInfoHolder;
using recvinfo::RecvInfoListSnapshot;
using recvinfo::TxRecvInfos;
using roundstate::RoundState;
using roundstate::VoteInfo;
using store::ShardBaseInfo;
using testing::Addr;

namespace {

TEST(LedgerSetup, InitWiresTheHoldersToTheLedgerAndItsTables) {
  LedgerEnv env;
  Ledger& l = *env.ledger;
  EXPECT_TRUE(l.IsAvailable());
  EXPECT_EQ(l.worldInfo, &env.world);
  EXPECT_EQ(l.holdTxChain, &env.hold);
  // The cast picks the interface part of the ledger, which is the address the holder keeps; the
  // MontList below is compared the same way.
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
  // Only the world's round moves: the account is on from round 50, so at 40 it is not yet alive.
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
  // Starts at -1, which is no shard, so a read that left it untouched would show.
  int32_t stored = -1;
  ASSERT_FALSE(types::BinaryReads(r, stored));
  EXPECT_EQ(stored, 2);

  // Set in the owner's order, before the set takes writes: the record is
  // written when the set becomes writable.
  std::unique_ptr<Ledger> fresh = std::make_unique<Ledger>();
  fresh->Tag = std::make_shared<const int64_t>(7);
  // The false opens the set without write access, so SetShard(1) below can only keep the number in
  // the ledger. The read fails until SetStorageWritable(true), which writes the record.
  ASSERT_FALSE(fresh->SetStorage(env.space->Factory(), env.root + "/l3", false));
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
  // env.ledger has shard 0 and dest shard 1. The ledger whose shard is the hold's local one gets
  // the real event processor, the other the dummy.
  env.hold.SetLocalShard(0);
  std::unique_ptr<Ledger> dest = env.NewLedger(1, "/l2");
  EXPECT_EQ(dest->getEventProc(), types::DummyEventProc);
  EXPECT_EQ(env.ledger->getEventProc(), &env.events);
  // After the swap the destination ledger becomes the local one.
  env.hold.SetLocalShard(1);
  dest->SetShard(1);
  EXPECT_EQ(dest->getEventProc(), &env.events);
  // No call on env.ledger itself lies between its two answers: the change of the hold's local
  // shard turned it into a non-local one.
  EXPECT_EQ(env.ledger->getEventProc(), types::DummyEventProc);
}

TEST(LedgerSetup, MakeEmptyKeepsTagAndShardOnly) {
  LedgerEnv env(2);
  Ledger& l = *env.ledger;
  l.SetShard(1);
  // Changes a plain field, the lock inside the round states and the list of canceled transactions,
  // so that the reset is seen at several depths. Storage is closed before MakeEmpty.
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
  // A shard counts from the round after its base round: at 10 there is only shard 0, at 11 shard 1
  // joins, and 30 gives 3 where 31 gives 4. Shard 0 has no entry in base and counts from round 1,
  // so round 0 gives 0.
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
  // The round state goes both to storage and to the chain in memory, as ClearLoadedData has to
  // empty the two.
  Error we = l.storage.roundStateStorage.Write(6, rs);
  ASSERT_FALSE(we) << we.text();
  l.roundStates.rsChain.pushRoundState(&rs);
  // Without this the zero below could come from accounts never added.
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

namespace qc::ledger::testing {
namespace {

// Builds a record for one account without registering it: the caller puts it under the same
// address in a map, the ledger's or the snapshot's.
AccountRecvInfoPtr cmpLedgerLists(const Address& a, TxRecvInfos txs) {
  auto acc = std::make_shared<accountRecvInfo>();
  acc->addr = a;
  acc->txRecvInfos = std::move(txs);
  return acc;
}

TEST(LedgerDebug, CompareRecvInfoListAgainstASnapshotGathersBothSidesRecords) {
  using recvinfo::recvtest::TestAddr;
  using recvinfo::recvtest::TestEntry;
  LedgerEnv env;
  Ledger& l = *env.ledger;
  const Address r1 = TestAddr(1), r2 = TestAddr(2), r3 = TestAddr(3), s = TestAddr(9);
  AccountRecvInfoMap& ours = l.GetReceiveList().accountInfos;
  // For r1 the ledger has heights 1 and 2, the snapshot 2 and 3: 1 is more, 3 is less, and 2 is in
  // both with rounds 10 and 11, a diff. r2 is known to the ledger only, r3 to the snapshot only.
  ours[r1] = cmpLedgerLists(r1, {TestEntry(s, 1, 10), TestEntry(s, 2, 10)});
  ours[r2] = cmpLedgerLists(r2, {TestEntry(s, 4, 10)});
  RecvInfoListSnapshot snap;
  snap.accountInfos = std::make_shared<AccountRecvInfoMap>();
  // Height 2 is confirmed at another round there: a diff pair.
  (*snap.accountInfos)[r1] = cmpLedgerLists(r1, {TestEntry(s, 2, 11), TestEntry(s, 3, 10)});
  (*snap.accountInfos)[r3] = cmpLedgerLists(r3, {TestEntry(s, 5, 10)});

  // 9 and 12 enclose the rounds 10 and 11 of the entries, so none drops out of the comparison.
  const Ledger::RecvListComparison c = l.DebugCompareRecvInfoList(snap, 9, 12);
  ASSERT_EQ(c.tx.more.count(r1), 1u);
  ASSERT_EQ(c.tx.more.at(r1).size(), 1u);
  EXPECT_EQ(c.tx.more.at(r1)[0]->GetKey().Height, 1u);
  EXPECT_EQ(c.tx.more.count(r2), 1u);
  ASSERT_EQ(c.tx.less.at(r1).size(), 1u);
  EXPECT_EQ(c.tx.less.at(r1)[0]->GetKey().Height, 3u);
  EXPECT_EQ(c.tx.less.count(r3), 1u);
  ASSERT_EQ(c.tx.diff.at(r1).size(), 1u);
  EXPECT_EQ(c.tx.diff.at(r1)[0].first->GetKey().Height, 2u);

  // The snapshot's record of each account the ledger has more of, none where
  // the snapshot lacks the account; the ledger's own of each it has less of.
  EXPECT_EQ(c.theirsOfMore.at(r1), snap.accountInfos->at(r1));
  // at throws on a missing key, so r2 must have an entry, and that entry is null. The records are
  // compared as pointers: those handed out are the same objects, not copies.
  EXPECT_EQ(c.theirsOfMore.at(r2), nullptr);
  EXPECT_EQ(c.oursOfLess.at(r1), ours.at(r1));
  EXPECT_EQ(c.oursOfLess.at(r3), nullptr);
  // Nothing changed on either side.
  EXPECT_EQ(ours.size(), 2u);
  EXPECT_EQ(ours.at(r1)->txRecvInfos.size(), 2u);
  EXPECT_EQ(snap.accountInfos->size(), 2u);

  // An empty snapshot: everything the ledger holds is more.
  const Ledger::RecvListComparison e = l.DebugCompareRecvInfoList(RecvInfoListSnapshot{}, 9, 12);
  // The size is of accounts, r1 and r2, not of transactions, of which the ledger holds three.
  EXPECT_EQ(e.tx.more.size(), 2u);
  EXPECT_TRUE(e.tx.less.empty());
}

}  // namespace
}  // namespace qc::ledger::testing

namespace qc::ledger::testing {
namespace {

// A split application cut off by a stop leaves its decided marks behind; the
// ledger carries them out when its set becomes writable again.
TEST(LedgerSetup, PendingSplitMarksAreFinishedWhenTheSetBecomesWritable) {
  LedgerEnv env;
  Ledger& l = *env.ledger;
  // Both accounts are on from round 5 and carry no split mark yet, so the flags checked at the end
  // can only come from the record.
  for (uint8_t n = 1; n <= 2; ++n) {
    auto [a, existed] = l.accounts.createAccount(Addr(n));
    ASSERT_FALSE(existed);
    a->aliveFlags.SetAtPos(AF_on, 5, false);
    ASSERT_FALSE(l.accounts.updateAccount(a, 5));
  }
  SplitMarksRecord rec;
  rec.round = 20;
  rec.marks = {SplitMark{Addr(1), AF_splitting1}, SplitMark{Addr(2), AF_splitting0}};
  types::Buffer b;
  ASSERT_FALSE(rec.Write(b));
  ASSERT_FALSE(l.storage.etcStorage.Write(SplitMarksKey, b.View()));

  // Writable from the start, the set has to be switched off first: the record is carried out on
  // becoming writable.
  l.SetStorageWritable(false);
  l.SetStorageWritable(true);
  EXPECT_EQ(l.accounts.getRawAccount(Addr(1)).first->aliveFlags.GetLatestV(), AF_splitting1);
  EXPECT_EQ(l.accounts.getRawAccount(Addr(2)).first->aliveFlags.GetLatestV(), AF_splitting0);
  std::vector<Address> pending;
  ASSERT_FALSE(l.storage.afPendingAddrStorage.GetKeys(pending));
  // Each of the two marked accounts also leaves its address among the pending ones in the store.
  EXPECT_EQ(pending.size(), 2u);
  // Were the record to stay, the next switch to writable would find the same marks again.
  EXPECT_FALSE(l.storage.etcStorage.Read(SplitMarksKey).ok()) << "the record is removed once carried out";
}

}  // namespace
}  // namespace qc::ledger::testing
