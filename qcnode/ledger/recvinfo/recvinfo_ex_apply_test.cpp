#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ledger/recvinfo/recvinfo_ex_test.h"
#include "ledger/store/storageset.h"
#include "ledger/store/testsupport_test.h"

namespace qc::ledger::recvinfo {

using store::EnableStorage;
using store::LedgerStorage;
using store::RecvInfoStorage;

namespace {

using recvtest::RecordingEvents;
using recvtest::StampRoundStates;
using recvtest::SyncLead;
using recvtest::SyncNode;
using recvtest::TestAddr;
using recvtest::TestIncentiveInfo;
using recvtest::WireCopy;

const Address apA = TestAddr(2), apB = TestAddr(3), apS1 = TestAddr(11), apS2 = TestAddr(12), apS3 = TestAddr(13);

// The shard's lists (the serving node's), with round states 4..16 stamped
// from them on the node that syncs.
void apServerLists(SyncNode& a) {
  a.put(RI_RECEIVE, apA, SyncLead(apA, apS1, 1, 5));
  a.put(RI_RECEIVE, apA, SyncLead(apA, apS1, 2, 9, 11));
  a.put(RI_RECEIVE, apA, SyncLead(apA, apS2, 1, 13));
  a.put(RI_RECEIVE, apB, SyncLead(apB, apS1, 3, 11, 15));
  a.put(RI_TIMEOUT, apA, SyncLead(apA, apS2, 4, 10));
  IncentiveRecvInfoPtr inc = TestIncentiveInfo(1, 6, 12);
  inc->TxiFollow = std::make_shared<TxiState>(recvtest::TestFollow(30, 4, apB, 1), 14);
  a.putIncentive(apB, inc);
}

// The syncing node's own lists: an entry the shard lacks, another follow
// round, the shard's timeout entry missing.
void apOwnLists(SyncNode& q) {
  q.put(RI_RECEIVE, apA, SyncLead(apA, apS1, 1, 5));
  q.put(RI_RECEIVE, apA, SyncLead(apA, apS3, 7, 13));
  q.put(RI_RECEIVE, apB, SyncLead(apB, apS1, 3, 11, 14));
}

void apRounds(SyncNode& a, SyncNode& q) {
  for (SyncNode* n : {&a, &q}) n->l.pruned = 4;
  StampRoundStates(a, {4, 6, 8, 10, 12, 14, 16}, {&q});
}

// The written lists of every receiver with any entry.
types::Bytes apStateOf(RecvInfoHolder& h) {
  types::Buffer b;
  for (const auto& [addr, rec] : h.accountInfos) {
    if (!rec || rec->isEmpty()) continue;
    (void)types::BinaryWrites(b, addr);
    EXPECT_FALSE(rec->write(b));
  }
  return b.Take();
}

TEST(ApplySyncedLists, DistributedSyncIntoAnEmptyHolder) {
  for (bool realEvents : {true, false}) {
    SyncNode a, q;
    apServerLists(a);
    apRounds(a, q);
    RecordingEvents ev;
    if (realEvents) q.l.events = &ev;
    auto srs = std::make_shared<SyncRounds>(*q.h.ListRecvValidatedRoundsIncPolka(16));
    for (const DistributedRounds& dr : q.h.StartDistributedSyncInfo(*srs, 2, 16)) {
      auto [err, snap, proofs] = a.h.GenerateDistributedSnapshotAndProof(dr, 0);
      ASSERT_FALSE(err) << err.text();
      types::MerkleProofMultis got = WireCopy(proofs);
      ASSERT_FALSE(q.h.SetDistributedRecvInfos(dr, *srs, WireCopy(*snap), got));
    }
    srs->MergeAllReceivedInfo();
    ASSERT_FALSE(q.h.ApplyRecvInfos(false, srs, 16, 0, false, nullptr, nullptr, nullptr, nullptr));
    EXPECT_EQ(q.h.DoAllRecvHashesMatch(16, true), std::make_pair(true, RoundNum{16}));
    if (!realEvents) {
      EXPECT_TRUE(ev.lines.empty());
      continue;
    }
    // Every entry is announced, follows and the incentive follow included.
    std::vector<std::string> want = {"ReceiveTx 2 11 1", "ReceiveTx 2 11 2", "ActivateTx 2 12 11 2",
                                     "ReceiveTx 2 12 1", "ReceiveTx 3 11 3", "ActivateTx 3 13 11 3",
                                     "ReceiveTx 2 12 4", "ActivateIncentive 3 30"};
    EXPECT_EQ(ev.lines, want);
  }
}

// A whole snapshot replaces the lists only when it gives the goal's receive
// hash; the node's own entries the shard lacks come back under the rules.
TEST(ApplySyncedLists, WholeSnapshot) {
  SyncNode a, q;
  apServerLists(a);
  apOwnLists(q);
  // An entry the shard lacks whose lead is in the sender's chain: back,
  // moved out of the hash; one whose lead is nowhere: dropped.
  TxRecvInfoPtr kept = SyncLead(apA, apS3, 8, 12);
  TxRecvInfoPtr lost = SyncLead(apA, apS3, 9, 12, 0, 1);
  q.put(RI_RECEIVE, apA, kept);
  q.put(RI_RECEIVE, apA, lost);
  q.l.Push(apS3, kept->TxiLead->Tx);
  apRounds(a, q);
  const types::Bytes before = apStateOf(q.h);
  RecvInfoListSnapshot snap = WireCopy(*a.h.GetConfirmedSnapshot(16, false));
  RecvInfoListSnapshot forged = WireCopy(snap);
  forged.accountInfos->at(apA)->txRecvInfos[0]->TxiLead->ConfirmedRound = 6;
  EXPECT_EQ(q.h.ApplyRecvInfos(true, nullptr, 16, 0, false, nullptr, nullptr, nullptr, &forged).text(),
            "synced receive lists do not give the receive hash - round:16");
  EXPECT_EQ(apStateOf(q.h), before);
  ASSERT_FALSE(q.h.ApplyRecvInfos(true, nullptr, 16, 0, false, nullptr, nullptr, nullptr, &snap));
  TxRecvInfoPtr back = q.h.getTxRecvInfo(RI_RECEIVE, apA, apS3, 8);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->TxiLead->ConfirmedRound, 16u);
  EXPECT_FALSE(q.h.getTxRecvInfo(RI_RECEIVE, apA, apS3, 9));
  EXPECT_FALSE(q.h.getTxRecvInfo(RI_RECEIVE, apA, apS3, 7));  // lead not in the chain either
  EXPECT_EQ(q.h.DoAllRecvHashesMatch(16, true), std::make_pair(true, RoundNum{16}));
}

// A synced entry without follow whose old version has a follow in the
// receiver's chain takes that follow; a synced follow neither confirmed
// before the goal nor in the chain is dropped.
TEST(ApplySyncedLists, FollowsOfDiffPairs) {
  SyncNode q;
  q.l.pruned = 4;
  q.l.validated = {10, 14, 16};
  TxRecvInfoPtr n = SyncLead(apA, apS1, 1, 9);
  TxRecvInfoPtr o = SyncLead(apA, apS1, 1, 9, 12);
  q.l.Push(apA, o->TxiFollow->Tx);
  TxRecvInfoPtr n2 = SyncLead(apA, apS1, 2, 9, 20);
  TxRecvInfoPtr o2 = SyncLead(apA, apS1, 2, 9);
  TxRecvInfos got = q.h.getTxRecvListToUpdateFromDiff(RI_RECEIVE, apA, {{n, o}, {n2, o2}}, 16);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], n);
  ASSERT_TRUE(n->TxiFollow);
  EXPECT_EQ(n->TxiFollow->ConfirmedRound, 16u);  // confirmed by 15: moved to the goal
  EXPECT_EQ(got[1], n2);
  EXPECT_FALSE(n2->TxiFollow);
}

TEST(ApplySyncedLists, UnconfirmedSnapshot) {
  SyncNode q;
  q.l.pruned = 10;
  q.l.current = 40;
  // An unconfirmed lead from before the pruned round; an unconfirmed follow
  // the receiver's chain lacks; an entry that stays.
  TxRecvInfoPtr old = SyncLead(apA, apS1, 1, 0);
  old->TxiLead->Tx->Round = 5;
  TxRecvInfoPtr follow = SyncLead(apA, apS1, 2, 12, 0);
  follow->TxiFollow = std::make_shared<TxiState>(recvtest::ActivateLead(30, 20, apS1, follow->TxiLead->Tx), 0);
  TxRecvInfoPtr stays = SyncLead(apA, apS2, 3, 12);
  for (const TxRecvInfoPtr& e : {old, follow, stays}) q.put(RI_RECEIVE, apA, e);
  RecvInfoListSnapshot peer;
  peer.accountInfos = std::make_shared<AccountRecvInfoMap>();
  auto acc = std::make_shared<accountRecvInfo>();
  acc->addr = apB;
  acc->txRecvInfos = {SyncLead(apB, apS2, 5, 0, 0)};
  acc->txRecvInfos[0]->TxiLead->Tx->Round = 30;
  q.l.Push(apS2, acc->txRecvInfos[0]->TxiLead->Tx);  // its sender's chain holds it
  acc->incentiveRecvInfos = {TestIncentiveInfo(1, 6, 16)};
  (*peer.accountInfos)[apB] = acc;
  q.h.ApplyUnconfirmedSnapshot(peer, 16);
  EXPECT_FALSE(q.h.getTxRecvInfo(RI_RECEIVE, apA, apS1, 1));
  TxRecvInfoPtr f = q.h.getTxRecvInfo(RI_RECEIVE, apA, apS1, 2);
  ASSERT_TRUE(f);
  EXPECT_FALSE(f->TxiFollow);
  EXPECT_TRUE(q.h.getTxRecvInfo(RI_RECEIVE, apA, apS2, 3));
  EXPECT_TRUE(q.h.getTxRecvInfo(RI_RECEIVE, apB, apS2, 5));
  auto [incs, ok] = q.h.getIncentiveInfo(apB);
  EXPECT_TRUE(ok);
}

TEST(ApplySyncedLists, OldIncentivesTheSyncLacks) {
  SyncNode q;
  q.l.pruned = 4;
  IncentiveRecvInfoPtr atGoal = TestIncentiveInfo(1, 6, 16);
  IncentiveRecvInfoPtr before = TestIncentiveInfo(1, 7, 12);
  before->TxiFollow = std::make_shared<TxiState>(recvtest::TestFollow(30, 4, apB, 1), 0);
  IncentiveRecvInfoListMap less;
  less[apB] = {atGoal, before};
  q.h.mergeIncentiveRecvInfos(14, 16, nullptr, &less, nullptr);
  auto [list, ok] = q.h.getIncentiveInfo(apB);
  ASSERT_TRUE(ok);
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0]->EarnedRound, 6u);
}

// ---------------------------------------------------------------------------
// Kill-and-reopen.

// The syncing node over a table group: its own lists stored, the shard's
// round states stamped from the serving node.
struct ApplyCrashNode {
  SyncNode server;
  SyncNode q;
  explicit ApplyCrashNode(RecvInfoStorage* st) : q(st) {
    apServerLists(server);
    apOwnLists(q);
    apRounds(server, q);
  }
  RecvInfoListSnapshot Snapshot() { return WireCopy(*server.h.GetConfirmedSnapshot(16, false)); }
};

void apLoad(RecvInfoHolder& h) {
  EXPECT_FALSE(h.readTxRecvListInStorage(RI_RECEIVE, 0));
  EXPECT_FALSE(h.readTxRecvListInStorage(RI_TIMEOUT, 0));
  EXPECT_FALSE(h.readIncentiveRecvListInStorage(0));
}

[[maybe_unused]] const bool regApply =
    testing::RegisterCrashWriter("recvapply", [](const std::string& folder, const util::storage::StorageFactory& f) {
      LedgerStorage ls;
      if (ls.SetStorage(f, folder, false)) std::_Exit(4);
      ls.SetStorageWritable(true);
      ApplyCrashNode n(&ls.recvInfoStorage);
      n.q.h.accountInfos.clear();
      apLoad(n.q.h);
      RecvInfoListSnapshot snap = n.Snapshot();
      if (n.q.h.ApplyRecvInfos(true, nullptr, 16, 0, false, nullptr, nullptr, nullptr, &snap)) std::_Exit(5);
      ls.CloseStorage();
    });

TEST(ApplySyncedLists, KilledAtEachWriteReopensBeforeOrAfter) {
  EnableStorage(true);
  types::Bytes before, after;
  {
    ApplyCrashNode n(nullptr);
    before = apStateOf(n.q.h);
    RecvInfoListSnapshot snap = n.Snapshot();
    ASSERT_FALSE(n.q.h.ApplyRecvInfos(true, nullptr, 16, 0, false, nullptr, nullptr, nullptr, &snap));
    after = apStateOf(n.q.h);
  }
  ASSERT_NE(before, after);
  auto prepare = [](const std::string& folder) {
    LedgerStorage ls;
    ASSERT_FALSE(ls.SetStorage(util::storage::leveldbstorage::Factory(), folder, true));
    ls.SetStorageWritable(true);
    ApplyCrashNode n(&ls.recvInfoStorage);
    n.q.h.commitListsToTables();
    ls.CloseStorage();
  };
  auto check = [&](const std::string& folder) {
    LedgerStorage ls;
    EXPECT_FALSE(ls.SetStorage(util::storage::leveldbstorage::Factory(), folder, false));
    SyncNode back(&ls.recvInfoStorage);
    apLoad(back.h);
    const types::Bytes got = apStateOf(back.h);
    ls.CloseStorage();
    if (got == before) return testing::CrashState::Before;
    if (got == after) return testing::CrashState::After;
    return testing::CrashState::Mixed;
  };
  testing::KillPointReport r = testing::ForEachKillPoint("recvapply", prepare, check);
  EXPECT_EQ(r.writes, 4);  // the journal, then one batch per table
  EXPECT_EQ(r.killed, r.writes);
}

// A whole snapshot that does not give the receive hash leaves the tables
// as they were; a journal found at a read-only start is completed at the
// next change.
TEST(ApplySyncedLists, TablesOfRefusedAndUnfinishedSyncs) {
  EnableStorage(true);
  testing::TempDir dir;
  LedgerStorage ls;
  ASSERT_FALSE(ls.SetStorage(util::storage::leveldbstorage::Factory(), dir.Sub("db"), true));
  ls.SetStorageWritable(true);
  ApplyCrashNode n(&ls.recvInfoStorage);
  n.q.h.commitListsToTables();
  const types::Bytes before = apStateOf(n.q.h);
  RecvInfoListSnapshot forged = n.Snapshot();
  forged.accountInfos->at(apB)->txRecvInfos[0]->TxiLead->ConfirmedRound = 12;
  EXPECT_TRUE(n.q.h.ApplyRecvInfos(true, nullptr, 16, 0, false, nullptr, nullptr, nullptr, &forged));
  SyncNode back(&ls.recvInfoStorage);
  apLoad(back.h);
  EXPECT_EQ(apStateOf(back.h), before);
  EXPECT_EQ(ls.recvInfoStorage.txRecvInfoStorage.GetDataStorage()->GetKeyCount(), 3);

  // A journal left behind, found while the tables are read-only.
  RecvInfoListSnapshot snap = n.Snapshot();
  ASSERT_FALSE(n.q.h.ApplyRecvInfos(true, nullptr, 16, 0, false, nullptr, nullptr, nullptr, &snap));
  const types::Bytes after = apStateOf(n.q.h);
  ls.recvInfoStorage.timeoutRecvInfoStorage.SetWritable(false);
  n.q.h.commitListsToTables();  // stops after the journal and the first table
  ls.SetStorageWritable(false);
  SyncNode ro(&ls.recvInfoStorage);
  apLoad(ro.h);
  EXPECT_EQ(apStateOf(ro.h), after);
  EXPECT_TRUE(ro.h.ListsRewritePending());
  ls.SetStorageWritable(true);
  ro.h.writeTxRecvInfo(RI_RECEIVE, apA, *ro.h.accountInfos.at(apA)->txRecvInfos[0]);
  EXPECT_FALSE(ro.h.ListsRewritePending());
  SyncNode again(&ls.recvInfoStorage);
  apLoad(again.h);
  EXPECT_EQ(apStateOf(again.h), after);
  EXPECT_FALSE(again.h.ListsRewritePending());
  ls.CloseStorage();
}

}  // namespace
}  // namespace qc::ledger::recvinfo
