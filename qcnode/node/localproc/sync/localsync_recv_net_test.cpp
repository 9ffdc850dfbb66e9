#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ledger/ledger.h"
#include "ledger/recvinfo/recvinfodef_test.h"
#include "ledger/store/testsupport_test.h"
#include "node/localproc/sync/localsync_test.h"
#include "node/localproc/sync/localsyncelems.h"
#include "node/localproc/testshard_test.h"
#include "util/cerrors/cerrors.h"

namespace qc::node::localproc::sync {
namespace {

using lctest::TestShard;

// Round states 2 .. last, each with a receive hash neither node's lists
// have, pushed to both ledgers.
ledger::roundstate::RoundState rnChain(std::vector<ledger::Ledger*> ls, RoundNum last, RoundNum pruneRound) {
  ledger::roundstate::RoundState rs;
  for (RoundNum r = 2; r <= last; ++r) {
    rs = ledger::roundstate::RoundState{};
    rs.Core.NextRound = r;
    rs.Core.PrevNextRound = r - 1;
    rs.Core.AcctHash[0] = static_cast<uint8_t>(r);
    rs.Core.RecvHash[0] = static_cast<uint8_t>(0x40 + r);
    rs.Core.PruneRound = pruneRound;
    for (ledger::Ledger* l : ls) l->roundStates.rsChain.pushRoundState(&rs);
  }
  return rs;
}

// The receive-list exchange between two nodes whose lists do not give the
// goal's receive hash: the answerer refuses (its accounts snapshot does not
// have the goal's accounts hash), so the requester's ledger stays as it was
// and no pruning happens on an answerer's word.
TEST(ReceiveListSyncNet, AnAnswererThatCannotProveDeclinesAndNothingChanges) {
  TestShard shard(2, true, true);
  ledger::Ledger& q = *shard.Node(0).local;
  ledger::Ledger& a = *shard.Node(1).local;
  const ledger::roundstate::RoundState goal = rnChain({&q, &a}, 10, 6);
  const Digest before = q.GetReceiveList().CalculateHash(10);
  network::protocol::SyncConnHolder th;
  const lstest::RecvListRun out = lstest::RunRecvListSync(shard, goal, th);
  EXPECT_TRUE(out.done.has_value() || out.expired > 0);
  if (out.done) {
    EXPECT_TRUE(*out.done) << "a sync that could not reach the goal reported success";
  }
  EXPECT_EQ(q.GetReceiveList().CalculateHash(10), before);
  EXPECT_EQ(shard.Node(0).CallCount("ProcessLedgerPruning"), 0u);
}

// ---- a node far behind (or astray) by receive entries ----

using lstest::kGoalRound;

// Every entry is confirmed at this round: both nodes' receive hashes agree
// up to it (the last matching round), and the entries are the targets of
// the sync from there.
constexpr RoundNum rnConfirmRound = 16;
constexpr RoundNum rnFirstRound = 14;

// Entry i of a list: for one of three receivers (accounts of the ledgers),
// from a sender of a thousand heights; a stray entry's sender is one that
// only its own node has.
ledger::recvinfo::TxRecvInfoPtr rnEntry(int i, bool stray) {
  const Address sender = ledger::recvinfo::recvtest::TestAddr(static_cast<uint8_t>(i / 1000), stray ? 1 : 0);
  return ledger::recvinfo::recvtest::TestEntry(sender, static_cast<types::TxHeight>(i % 1000 + 1), rnConfirmRound,
                                               static_cast<types::TxRoundNum>(rnConfirmRound - 1));
}

void rnFill(ledger::Ledger& l, int count, bool stray, int from = 0) {
  ledger::recvinfo::RecvInfoHolder& h = l.GetReceiveList();
  for (int i = from; i < count; ++i)
    h.prepareAccountInfo(lstest::AccountAddr(static_cast<uint32_t>(i % 3)))
        ->getTxRecvInfos(ledger::recvinfo::RI_RECEIVE)
        .push_back(rnEntry(i, stray));
  for (uint32_t r = 0; r < 3; ++r)
    ledger::recvinfo::sortTxRecvInfos(h.prepareAccountInfo(lstest::AccountAddr(r))->getTxRecvInfos(ledger::recvinfo::RI_RECEIVE));
}

// Two nodes of one shard over the same accounts: node 1 answers with the
// goal's receive lists, node 0 asks with lists of its own. The round
// states from rnFirstRound to the goal carry node 1's receive hashes.
struct rnPair {
  rnPair(int answerer, int askerShared, int askerStray) : shard(2) {
    lstest::PutSameAccounts(shard, 3);
    rnFill(Ledger(1), answerer, false);
    rnFill(Ledger(0), askerShared, false);
    rnFill(Ledger(0), askerStray, true);
    goal = lstest::PushRecvRoundStates(shard, Ledger(1), rnFirstRound);
  }
  ledger::Ledger& Ledger(size_t i) { return *shard.Node(i).local; }

  lstest::NoFasttrack plainExchanges;
  TestShard shard;
  ledger::roundstate::RoundState goal;
  network::protocol::SyncConnHolder th;
};

// A sync target past the 65,535 entries a hash list and its difference
// carry (their counts are 16 bits) goes as whole lists, whichever side
// holds it: the asker's own targets, by rounds; what the asker lacks, as
// the answerer's whole lists in one answer. Either way the asker reaches
// the goal's receive hash. (Before, the list that was too long could not
// be written, and the attempt never ended.)
TEST(ReceiveListSyncNet, ATargetPastAHashListIsSyncedAsWholeListsFromEitherSide) {
  const std::string byRounds = "too many for a hash list: whole lists by rounds";
  const std::string wholeAnswer = "too many for a hash-list difference: whole lists";
  struct rnCase {
    const char* name;
    int answerer, askerShared, askerStray;
    size_t byRoundsOn0, wholeAnswerOn1;  // how often each side found its list too long
  };
  const rnCase cases[] = {
      {"asker far behind: none of 70,000", 70000, 0, 0, 0, 1},
      {"asker far behind: ten of its own, none of 65,536", 65536, 0, 10, 0, 1},
      {"asker astray: 65,536 of its own, ten lacking", 10, 0, 65536, 1, 0},
      {"asker behind: ten of 1,000 (the difference fits)", 1000, 10, 0, 0, 0},
  };
  for (const rnCase& c : cases) {
    rnPair p(c.answerer, c.askerShared, c.askerStray);
    ASSERT_EQ(p.Ledger(0).GetReceiveList().DoAllRecvHashesMatch(kGoalRound, false),
              std::make_pair(false, rnConfirmRound))
        << c.name;
    lstest::RecvListRun out = lstest::RunRecvListSync(p.shard, p.goal, p.th);
    if (!out.done) {
      ADD_FAILURE() << c.name << ": the attempt never ended (expired " << out.expired << ")";
      continue;
    }
    EXPECT_FALSE(*out.done) << c.name << ": " << out.done->text();
    ledger::recvinfo::RecvInfoHolder& h = p.Ledger(0).GetReceiveList();
    h.ClearAllRecvHashMerkleTree();
    EXPECT_EQ(h.CalculateHash(kGoalRound), p.goal.Core.RecvHash) << c.name;
    EXPECT_EQ(h.DoAllRecvHashesMatch(kGoalRound, true), std::make_pair(true, kGoalRound)) << c.name;
    EXPECT_EQ(p.shard.Node(0).PrintedCount(byRounds), c.byRoundsOn0) << c.name;
    EXPECT_EQ(p.shard.Node(1).PrintedCount(wholeAnswer), c.wholeAnswerOn1) << c.name;
  }
}

// A node whose disk is full keeps in memory the rows of its lists that the
// disk refused, and a kill while it is still full loses them. Started again
// on its folder, its lists no longer give the receive hash its shard agreed,
// and the receive-list sync with a peer gives the rows back.
TEST(ReceiveListSyncNet, RowsAKillLostWhileTheDiskWasFullComeBackFromAPeer) {
  constexpr int stored = 990, all = 1000;
  lstest::NoFasttrack plainExchanges;
  TestShard shard(2);
  lctest::FakeNodeL& n0 = shard.Node(0);
  // Node 0's ledger over a store whose writes the test can make fail.
  n0.makeLedgerOp = [&n0](const std::string& folder, bool reset) -> Result<LedgerPtr> {
    auto l = std::make_shared<ledger::Ledger>();
    l->Tag = std::make_shared<const int64_t>(0);
    if (Error err = l->SetStorage(ledger::testing::CountingFactory(ledger::testing::Ldb()), n0.dbFolder + folder,
                                  reset))
      return err;
    l->Init(n0.world, n0.hold);
    l->SetShard(n0.shard);
    l->SetStorageWritable(true);
    return l;
  };
  // Opens node 0's ledger on its folder (anew, or as a start finds it).
  auto open = [&n0](bool reset) {
    if (n0.local) n0.local->CloseStorage();
    n0.local.reset();
    Result<LedgerPtr> made = n0.MakeLedger("/full", reset);
    n0.madeLedgers.clear();
    if (!made.ok()) return made.error();
    n0.local = *made;
    return reset ? Error() : n0.local->ReadLedgerData();
  };
  ASSERT_FALSE(open(true));
  lstest::PutSameAccounts(shard, 3);
  ledger::Ledger& peer = *shard.Node(1).local;
  rnFill(peer, all, false);
  rnFill(*n0.local, stored, false);
  n0.local->GetReceiveList().commitListsToTables();
  ASSERT_EQ(n0.local->GetReceiveList().UnstoredRowCount(), 0u);

  // The disk fills: the rows of the last ten entries stay in memory only.
  ledger::testing::ResetStoreWrites();
  ledger::testing::ArmWriteFailure(1, -1);
  struct disarmAtEnd {
    ~disarmAtEnd() { ledger::testing::DisarmWriteFailure(); }
  } disarm;
  rnFill(*n0.local, all, false, stored);
  n0.local->GetReceiveList().commitListsToTables();
  EXPECT_GT(ledger::testing::FailedStoreWrites(), 0) << "the rewrite wrote nothing";
  ledger::recvinfo::RecvInfoHolder& kept = n0.local->GetReceiveList();
  EXPECT_GT(kept.UnstoredRowCount() + (kept.ListsRewritePending() ? 1 : 0), 0u) << "nothing kept to store again";
  ledger::recvinfo::RecvInfoHolder& peerLists = peer.GetReceiveList();
  EXPECT_EQ(kept.CalculateHash(kGoalRound), peerLists.CalculateHash(kGoalRound)) << "the lists held are whole";

  // The kill: nothing of what is kept reaches the disk, which is still full
  // when the store closes.
  n0.local->CloseStorage();
  ledger::testing::DisarmWriteFailure();
  ASSERT_FALSE(open(false));

  const ledger::roundstate::RoundState goal = lstest::PushRecvRoundStates(shard, peer, rnFirstRound);
  ledger::recvinfo::RecvInfoHolder& h = n0.local->GetReceiveList();
  ASSERT_EQ(h.DoAllRecvHashesMatch(kGoalRound, false), std::make_pair(false, rnConfirmRound))
      << "the kill lost nothing: the test shows nothing";
  EXPECT_NE(h.CalculateHash(kGoalRound), goal.Core.RecvHash);
  // What the restarted node's sync finds at its goal, and which sends it to
  // the receive lists.
  EXPECT_EQ(util::cerrors::ErrCode(CheckCurrentListGoal(*n0.local, goal)), util::cerrors::E_RecvHashMismatch);

  network::protocol::SyncConnHolder th;
  const lstest::RecvListRun out = lstest::RunRecvListSync(shard, goal, th);
  ASSERT_TRUE(out.done.has_value()) << "the sync never ended (expired " << out.expired << ")";
  EXPECT_FALSE(*out.done) << out.done->text();
  h.ClearAllRecvHashMerkleTree();
  EXPECT_EQ(h.CalculateHash(kGoalRound), goal.Core.RecvHash) << "the rows lost are not back";
  EXPECT_EQ(h.DoAllRecvHashesMatch(kGoalRound, true), std::make_pair(true, kGoalRound));
  EXPECT_EQ(h.UnstoredRowCount(), 0u);
  EXPECT_NE(util::cerrors::ErrCode(CheckCurrentListGoal(*n0.local, goal)), util::cerrors::E_RecvHashMismatch);

  // And stored: a second start on the folder has them.
  ASSERT_FALSE(open(false));
  n0.local->GetReceiveList().ClearAllRecvHashMerkleTree();
  EXPECT_EQ(n0.local->GetReceiveList().CalculateHash(kGoalRound), goal.Core.RecvHash) << "after a second start";
}

}  // namespace
}  // namespace qc::node::localproc::sync
