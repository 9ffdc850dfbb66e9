#include "ledger/world/worldglobalinfo.h"

#include <gtest/gtest.h>

#include "ledger/store/storageset.h"
#include "ledger/store/testsupport_test.h"
#include "ledger/world/worldinfo_wrs.h"

namespace qc::ledger::world {

using account::RetireAccountInfo;
using store::EnableStorage;
using store::WorldDirectStorage;
using testing::Addr;
using types::Bytes;
using types::Digest;
using types::ShardNum;

namespace {

using namespace testing;

// The three global tables on LevelDB, and a WorldGlobalInfo over them.
struct GlobalInfoFixture {
  GlobalInfoFixture() {
    EnableStorage(true);
    open();
  }
  ~GlobalInfoFixture() { EnableStorage(false); }
  void open() {
    st = std::make_unique<WorldDirectStorage>();
    OpenTable(st->evictedNodeInfoStorage, Ldb(), dir.Sub("evni"));
    OpenTable(st->retireAccountInfoStorage, Ldb(), dir.Sub("rtai"));
    OpenTable(st->closedAccountInfoStorage, Ldb(), dir.Sub("cai"));
    g = std::make_unique<WorldGlobalInfo>();
    g->Init(nullptr, st.get());
  }
  // Closes the tables and loads a fresh WorldGlobalInfo from them.
  void reopen() {
    st->evictedNodeInfoStorage.Close();
    st->retireAccountInfoStorage.Close();
    st->closedAccountInfoStorage.Close();
    open();
    ASSERT_FALSE(g->readInfo());
  }
  TempDir dir;
  std::unique_ptr<WorldDirectStorage> st;
  std::unique_ptr<WorldGlobalInfo> g;
};

EvictedNodeInfoPtr makeEvicted(uint8_t host, RoundNum evicted, ShardNum shard, RoundNum assigned = 0,
                               ShardNum assignedShard = -1, RoundNum accepted = 0, bool becomeHost = false) {
  auto e = std::make_shared<EvictedNodeInfo>();
  *e = EvictedNodeInfo{Addr(host), becomeHost, evicted, shard, assigned, assignedShard, accepted};
  return e;
}

Digest viewHash(EvictedNodeInfo v) {
  types::Buffer b;
  (void)v.Write(b);
  return types::GetDigest(b.View());
}

TEST(EvictedNodeInfos, OneEntryPerRoundOrderedAndBounded) {
  GlobalInfoFixture f;
  const Address h = Addr(1);
  EXPECT_TRUE(f.g->addEvictedNodeInfo(h, false, 10, 0));
  EXPECT_FALSE(f.g->addEvictedNodeInfo(h, false, 10, 0));
  EXPECT_TRUE(f.g->addEvictedNodeInfo(h, true, 12, 1));
  EXPECT_FALSE(f.g->addEvictedNodeInfo(h, false, 12, 1));
  EXPECT_TRUE(f.g->addEvictedNodeInfo(h, false, 5, 0));
  const auto& list = f.g->evictedNodeInfos.at(h);
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0]->EvictedRound, 5u);
  EXPECT_EQ(list[2]->EvictedRound, 12u);
  EXPECT_EQ(list[2]->AssignedShard, -1);
  // Equal host and round: become-host first.
  EvictedNodeInfo a = *makeEvicted(1, 7, 0, 0, -1, 0, true), b = *makeEvicted(1, 7, 0);
  EXPECT_LT(a.compare(b), 0);
  EXPECT_EQ(a.compare(a), 0);
  auto [i, found] = findEvictedNodeInfo(list, *makeEvicted(1, 11, 0));
  EXPECT_EQ(i, 2);
  EXPECT_FALSE(found);

  // A stored list carries a one-byte count: the 256th entry is refused and
  // memory and table keep the same 255 entries.
  const Address many = Addr(2);
  for (RoundNum r = 1; r <= 255; ++r) ASSERT_TRUE(f.g->addEvictedNodeInfo(many, false, r, 0));
  EXPECT_FALSE(f.g->addEvictedNodeInfo(many, false, 256, 0));
  f.reopen();
  EXPECT_EQ(f.g->evictedNodeInfos.at(many).size(), 255u);
  EXPECT_EQ(f.g->evictedNodeInfos.at(h).size(), 3u);
}

TEST(EvictedNodeInfos, LatestEntryAndQueriesByRound) {
  GlobalInfoFixture f;
  const Address h = Addr(1);
  ASSERT_TRUE(f.g->addEvictedNodeInfo(h, false, 10, 0));
  ASSERT_TRUE(f.g->addEvictedNodeInfo(h, false, 20, 0));
  EXPECT_EQ(f.g->GetEvictedNodeInfo(h, 15, true)->EvictedRound, 10u);
  EXPECT_EQ(f.g->GetEvictedNodeInfo(h, 15, false)->EvictedRound, 20u);
  f.g->evictedNodeInfos.at(h)[0]->AcceptedRound = 14;
  EXPECT_EQ(f.g->GetEvictedNodeInfo(h, 15, true), nullptr);
  EXPECT_EQ(f.g->GetEvictedNodeInfo(h, 13, true)->EvictedRound, 10u);
  EXPECT_TRUE(f.g->IsEvictedAddr(h, 13));
  EXPECT_FALSE(f.g->IsEvictedAddr(h, 15));
  EXPECT_FALSE(f.g->IsEvictedAddr(Addr(9), 15));

  // Confirming at 100: accepted at 99 stays in, at 98 not.
  GlobalInfoFixture c;
  ASSERT_TRUE(c.g->addEvictedNodeInfo(Addr(3), false, 50, 0));
  ASSERT_TRUE(c.g->addEvictedNodeInfo(Addr(4), false, 50, 0));
  ASSERT_TRUE(c.g->addEvictedNodeInfo(Addr(5), false, 101, 0));
  c.g->evictedNodeInfos.at(Addr(3))[0]->AcceptedRound = 99;
  c.g->evictedNodeInfos.at(Addr(4))[0]->AcceptedRound = 98;
  const auto conf = c.g->GetConfirmingEvictedNodesInfo(100);
  ASSERT_EQ(conf.size(), 1u);
  EXPECT_EQ(conf[0]->Host, Addr(3));

  // Assigned by a world round state: p < AssignedRound <= r, not accepted.
  ASSERT_TRUE(c.g->addEvictedNodeInfo(Addr(6), false, 50, 1));
  ASSERT_TRUE(c.g->addEvictedNodeInfo(Addr(7), false, 50, 1));
  c.g->evictedNodeInfos.at(Addr(6))[0]->AssignedRound = 60;
  c.g->evictedNodeInfos.at(Addr(6))[0]->AssignedShard = 0;
  c.g->evictedNodeInfos.at(Addr(7))[0]->AssignedRound = 59;
  WRSCore core;
  core.NextRound = 60;
  core.PrevNextRound = 59;
  core.RoundDiffs = DiffList({0, 5});  // shard 1 checked at 55
  auto assigned = c.g->GetAssignedNodesInfo(core);
  ASSERT_EQ(assigned.size(), 1u);
  EXPECT_EQ(assigned[0]->Host, Addr(6));
  core.RoundDiffs = DiffList({0, 11});  // shard 1 checked at 49: eviction not yet seen
  EXPECT_TRUE(c.g->GetAssignedNodesInfo(core).empty());

  c.g->ResetAssignedInfoAtRound(60);
  EXPECT_EQ(c.g->evictedNodeInfos.at(Addr(6))[0]->AssignedShard, -1);
  c.g->evictedNodeInfos.at(Addr(6))[0]->AssignedShard = 2;
  EXPECT_FALSE(c.g->UpdateAcceptedRoundOfEvictedNodeInfo(Addr(6), 1, 70));
  EXPECT_TRUE(c.g->UpdateAcceptedRoundOfEvictedNodeInfo(Addr(6), 2, 70));
  EXPECT_EQ(c.g->evictedNodeInfos.at(Addr(6))[0]->AcceptedRound, 70u);
  EXPECT_FALSE(c.g->UpdateAcceptedRoundOfEvictedNodeInfo(Addr(6), 2, 71));
  c.reopen();
  EXPECT_EQ(c.g->evictedNodeInfos.at(Addr(6))[0]->AcceptedRound, 70u);
}

TEST(EvictedNodeInfos, HashViewsAtTheRound) {
  const DiffList diffs({0, 5});  // check rounds at 100: shard 0 -> 100, shard 1 -> 95
  struct Case {
    EvictedNodeInfoPtr e;
    bool skipped;
    EvictedNodeInfo view;
  };
  const std::vector<Case> cases = {
      // Assigned after the round: hashed as unassigned.
      {makeEvicted(1, 90, 0, 101, 1, 0), false, *makeEvicted(1, 90, 0, 0, -1, 0)},
      // Accepted at 95 in shard 1 checked at 95: acceptance not yet visible.
      {makeEvicted(2, 90, 0, 92, 1, 95), false, *makeEvicted(2, 90, 0, 92, 1, 0)},
      // Accepted at 94, checked at 95: unchanged.
      {makeEvicted(3, 90, 0, 92, 1, 94), false, *makeEvicted(3, 90, 0, 92, 1, 94)},
      // Evicted by shard 1 at 96, which is checked at 95: left out.
      {makeEvicted(4, 96, 1), true, {}},
  };
  for (const Case& c : cases) {
    const Digest got = calculateEvictedNodesInfoHash(100, {c.e}, &diffs);
    if (c.skipped)
      EXPECT_EQ(got, Digest{});
    else
      EXPECT_EQ(got, viewHash(c.view)) << int(c.e->Host[0]);
  }
  // With shard 1 checked at 96 the round-95 acceptance is visible.
  const DiffList later({0, 4});
  EXPECT_EQ(calculateEvictedNodesInfoHash(100, {cases[1].e}, &later), viewHash(*cases[1].e));
  // Several entries: the Merkle reduction in list order.
  std::vector<Digest> leaves = {viewHash(cases[2].view), viewHash(cases[1].view)};
  EXPECT_EQ(calculateEvictedNodesInfoHash(100, {cases[2].e, cases[1].e, cases[3].e}, &diffs),
            types::ReduceDigestArray(leaves, true));
}

TEST(EvictedNodeInfos, PruneAndReplaceKeepTablesInStep) {
  GlobalInfoFixture f;
  ASSERT_TRUE(f.g->addEvictedNodeInfo(Addr(1), false, 10, 0));
  ASSERT_TRUE(f.g->addEvictedNodeInfo(Addr(1), false, 11, 0));
  ASSERT_TRUE(f.g->addEvictedNodeInfo(Addr(2), false, 10, 0));
  ASSERT_TRUE(f.g->addEvictedNodeInfo(Addr(3), false, 10, 0));
  f.g->evictedNodeInfos.at(Addr(1))[0]->AcceptedRound = 60;
  f.g->evictedNodeInfos.at(Addr(1))[1]->AcceptedRound = 61;
  f.g->evictedNodeInfos.at(Addr(2))[0]->AcceptedRound = 20;
  f.g->pruneEvictedNodeInfos(60);
  EXPECT_EQ(f.g->evictedNodeInfos.at(Addr(1)).size(), 1u);
  EXPECT_FALSE(f.g->evictedNodeInfos.contains(Addr(2)));
  EXPECT_EQ(f.g->evictedNodeInfos.at(Addr(3)).size(), 1u);
  f.reopen();
  EXPECT_EQ(f.g->evictedNodeInfos.at(Addr(1)).size(), 1u);
  EXPECT_EQ(f.g->evictedNodeInfos.at(Addr(1))[0]->AcceptedRound, 61u);
  EXPECT_FALSE(f.g->evictedNodeInfos.contains(Addr(2)));

  // Replacing at round 100: what the round covers goes, the list comes in.
  f.g->adjustLedger_ReplaceEvictedNodeInfos(100, {makeEvicted(4, 90, 0), makeEvicted(3, 10, 0, 95, 1, 0)});
  EXPECT_TRUE(f.g->evictedNodeInfos.contains(Addr(1)));  // accepted at 61: not covered at 100, kept
  EXPECT_EQ(f.g->evictedNodeInfos.at(Addr(3))[0]->AssignedRound, 95u);
  f.reopen();
  EXPECT_TRUE(f.g->evictedNodeInfos.contains(Addr(1)));
  EXPECT_EQ(f.g->evictedNodeInfos.at(Addr(3))[0]->AssignedRound, 95u);
  EXPECT_TRUE(f.g->evictedNodeInfos.contains(Addr(4)));

  // A list that a stored row could not carry changes nothing.
  EvictedNodeInfoList big;
  for (RoundNum r = 1; r <= 256; ++r) big.push_back(makeEvicted(5, r, 0));
  EXPECT_EQ(f.g->adjustLedger_ReplaceEvictedNodeInfos(300, big).text(), "too many eviction records: 256>255");
  EXPECT_FALSE(f.g->evictedNodeInfos.contains(Addr(5)));
  EXPECT_TRUE(f.g->evictedNodeInfos.contains(Addr(4)));
}

TEST(GlobalInfoHash, EmptyFilteredAndCombined) {
  const DiffList diffs({0, 10});
  // Nothing at all: zero.
  EXPECT_EQ(calculateGlobalInfoHash(100, {}, {}, &diffs, {}), Digest{});
  // A retire record whose shard has not reached its round: present but filtered.
  auto rec = std::make_shared<RetireAccountInfo>(RetireAccountInfo{Addr(1), 3, 95, 1});
  const Digest zero{};
  const Digest zz = types::GetSumDigest({types::ByteView(zero), types::ByteView(zero)});
  const Digest expect = types::GetSumDigest({types::ByteView(zz), types::ByteView(zero)});
  EXPECT_EQ(calculateGlobalInfoHash(100, {}, {rec}, &diffs, {}), expect);
  // Retire window at r: r-40 .. r.
  struct Case {
    RoundNum retireRound;
    RoundNum r;
    bool in;
  };
  for (const Case& c :
       {Case{60, 100, true}, Case{59, 100, false}, Case{101, 100, false}, Case{0, 40, true}, Case{100, 100, true}}) {
    auto a = std::make_shared<RetireAccountInfo>(RetireAccountInfo{Addr(2), 1, c.retireRound, 0});
    const Digest h = calculateRetireAccountsInfoHash(c.r, {a}, nullptr);
    EXPECT_EQ(h == calculateRetireAccountInfoHash(*a), c.in) << c.retireRound << "@" << c.r;
  }
  // Closures are reported strictly between their rounds.
  const ClosedAccountInfo cl{Addr(3), 100, 103};
  for (RoundNum r : {100u, 101u, 102u, 103u}) {
    const bool reported = calculateClosedAccountsInfoHash(r, {cl}) != Digest{};
    EXPECT_EQ(reported, r == 101 || r == 102) << r;
  }
}

TEST(RetiredAndClosedAccounts, RecordPruneReloadAndReplace) {
  GlobalInfoFixture f;
  ASSERT_FALSE(f.g->addRetireAccountInfo(Addr(1), 4, 90, 0));
  ASSERT_FALSE(f.g->addRetireAccountInfo(Addr(1), 5, 120, 1));  // the later one replaces
  ASSERT_FALSE(f.g->addRetireAccountInfo(Addr(2), 1, 110, 0));
  EXPECT_EQ(f.g->retireAccountInfos.size(), 2u);
  EXPECT_EQ(f.g->retireAccountInfos.at(Addr(1))->Height, 5);
  const auto window = f.g->GetRetireAccountInfo(130);
  ASSERT_EQ(window.size(), 2u);
  EXPECT_EQ(window[0]->Addr, Addr(1));

  f.g->AddClosedAccount(Addr(5), 100, 101);
  f.g->AddClosedAccount(Addr(5), 140, 150);  // the first closure wins
  f.g->AddClosedAccount(Addr(6), 140, 200);
  EXPECT_EQ(f.g->GetClosedAccount(Addr(5))->TimeoutRound, 103u);
  EXPECT_EQ(f.g->GetClosedAccount(Addr(5))->ClosedRound, 100u);
  EXPECT_TRUE(f.g->IsClosedAccount(Addr(6)));

  f.reopen();
  EXPECT_EQ(f.g->retireAccountInfos.at(Addr(1))->RetireRound, 120u);
  EXPECT_EQ(f.g->GetClosedAccount(Addr(5))->TimeoutRound, 103u);

  // Prune at 50 and below removes nothing; at 161 (prune round 111) the
  // retirement of 110 and the closure timed out at 103 go, from memory and
  // table alike, so a restart does not bring them back.
  f.g->Prune(50);
  EXPECT_EQ(f.g->retireAccountInfos.size(), 2u);
  EXPECT_EQ(f.g->closedAccountInfos.size(), 2u);
  f.g->Prune(161);
  EXPECT_EQ(f.g->retireAccountInfos.size(), 1u);
  EXPECT_FALSE(f.g->IsClosedAccount(Addr(5)));
  f.reopen();
  EXPECT_EQ(f.g->retireAccountInfos.size(), 1u);
  EXPECT_FALSE(f.g->IsClosedAccount(Addr(5)));
  EXPECT_TRUE(f.g->IsClosedAccount(Addr(6)));

  // Replacing the retire set with an empty list deletes every row.
  f.g->adjustLedger_ReplaceRetireAccountInfos(0, {});
  f.g->adjustLedger_ReplaceClosedAccountInfo({ClosedAccountInfo{Addr(7), 1, 9}});
  f.reopen();
  EXPECT_TRUE(f.g->retireAccountInfos.empty());
  EXPECT_FALSE(f.g->IsClosedAccount(Addr(6)));
  EXPECT_EQ(f.g->GetClosedAccount(Addr(7))->TimeoutRound, 9u);
}

TEST(RetiredAndClosedAccounts, ClosureOfATransactionTakesItsRound) {
  // Two nodes that take in the same closure in different rounds of their own
  // record the same closed round, so their hashes agree.
  GlobalInfoFixture a, b;
  types::TxPtr tx = MakeTx(3, Digest{}, 1);
  tx->GetBaseInfo()->Round = 77;
  a.g->AddClosedAccountOfTx(Addr(1), *tx, 0);
  b.g->AddClosedAccountOfTx(Addr(1), *tx, 0);
  EXPECT_EQ(a.g->GetClosedAccount(Addr(1))->ClosedRound, 77u);
  EXPECT_EQ(a.g->CalculateHash(79, nullptr), b.g->CalculateHash(79, nullptr));
  EXPECT_NE(a.g->CalculateHash(79, nullptr), Digest{});
}

TEST(WorldGlobalInfoSnapshotRecord, RoundTripApplyAndOverflow) {
  GlobalInfoFixture f;
  ASSERT_TRUE(f.g->addEvictedNodeInfo(Addr(1), false, 90, 0));
  ASSERT_FALSE(f.g->addRetireAccountInfo(Addr(2), 4, 95, 0));
  f.g->AddClosedAccount(Addr(3), 10, 20);   // no longer reported at 100
  f.g->AddClosedAccount(Addr(4), 98, 110);  // reported
  const DiffList diffs({0});
  auto snap = f.g->GetSnapshot(100);
  EXPECT_EQ(snap->closedAccts.size(), 2u);
  EXPECT_EQ(snap->CalculateHash(&diffs), f.g->CalculateHash(100, &diffs));
  types::Buffer b;
  ASSERT_FALSE(snap->Write(b));
  types::BytesReader r(b.View());
  WorldGlobalInfoSnapshot back;
  ASSERT_FALSE(back.Read(r));
  EXPECT_EQ(back.CalculateHash(&diffs), snap->CalculateHash(&diffs));

  GlobalInfoFixture other;
  ASSERT_FALSE(other.g->addRetireAccountInfo(Addr(9), 1, 99, 0));
  ASSERT_FALSE(other.g->ApplySnapshot(back));
  EXPECT_EQ(other.g->CalculateHash(100, &diffs), f.g->CalculateHash(100, &diffs));
  other.reopen();
  EXPECT_EQ(other.g->CalculateHash(100, &diffs), f.g->CalculateHash(100, &diffs));
  EXPECT_FALSE(other.g->retireAccountInfos.contains(Addr(9)));

  // A list count larger than the bytes left.
  types::Buffer o;
  ASSERT_FALSE(types::BinaryWrites(o, uint32_t{5}));
  ASSERT_FALSE(types::WriteCount7(o, 3));
  ASSERT_FALSE(o.Write(Bytes(50, 0)));
  types::BytesReader ro(o.View());
  WorldGlobalInfoSnapshot bad;
  EXPECT_EQ(bad.Read(ro).text(), "read overflow : 3*45>50");
}

}  // namespace
}  // namespace qc::ledger::world
