#include "node/worldproc/splitshard.h"

#include <gtest/gtest.h>

#include "ledger/worldinfo.h"
#include "node/worldproc/worldnodefake_test.h"
#include "node/worldproc/worldsync_test.h"

namespace qc::node::worldproc {
namespace {

using namespace testing;

struct SptFixture {
  WsStorageOn storage;
  WsTempDir tmp;
  TestWorldCommittee committee{4};
  WsWorld world{&committee, tmp.path + "/w"};
  wtest::FakeNodeW node;
  int64_t tag = 5;
  WorldContext ctx;

  SptFixture() {
    node.world = world.wi.get();
    ctx.Tag = &tag;
    ctx.Init(&node);
  }
  // Shard 0 with round states 1 to 22 and a world round state of round 16
  // that adds a shard at round 17.
  void prepareSplit() {
    WorldInfo& wi = *world.wi;
    wi.SetRound(23);
    ASSERT_FALSE(wi.RestoreShardRS(0, WsShardHistory(22, [](RoundNum r) { return WsDig(r); }), true, nullptr));
    world.grow(1, 15);
    auto w = world.next(16, wi.GetLatestWorldRoundState());
    w->Core.AddShardRound = 17;
    w->SetSigInfo(committee.Votes(*w, {1, 2, 3}));
    ASSERT_FALSE(wi.RestoreWorldRoundState(w, nullptr).err);
    wi.SetGoalShardCount(2);
    wi.SetRound(23);
  }
};

TEST(ShardSplit, TriggerRaisesTheGoalAboveTheBudget) {
  SptFixture f;
  WorldInfo& wi = *f.world.wi;
  std::vector<ledger::ShardBaseInfo> bases = {{0, 0}};
  ASSERT_FALSE(wi.InitShards(2, 2, &bases));
  auto p = f.world.next(10, nullptr);
  p->Core.TotalTxCount = 1'000'000;
  for (int64_t total : {1'300'000LL, 1'300'001LL}) {
    auto w = f.world.next(20, p);
    w->Core.PrevNextRound = 10;
    w->Core.TotalTxCount = total;
    f.ctx.wcsc.checkAndTriggerAddShard(*w, p.get());
    EXPECT_EQ(wi.GetGoalShardCount(), total == 1'300'000 ? 2 : 3) << total;
  }
  // Switched off: nothing.
  wi.SetGoalShardCount(2);
  bool old = types::TF_DISABLE_SPLIT_SHARD;
  types::TF_DISABLE_SPLIT_SHARD = true;
  auto w = f.world.next(20, p);
  w->Core.PrevNextRound = 10;
  w->Core.TotalTxCount = 9'000'000;
  f.ctx.wcsc.checkAndTriggerAddShard(*w, p.get());
  types::TF_DISABLE_SPLIT_SHARD = old;
  EXPECT_EQ(wi.GetGoalShardCount(), 2);
}

// A split whose ledger part fails keeps the local split pending: it reports
// its error, is tried again (not taken as done), and the world view read
// back from its folder is the same.
TEST(ShardSplit, AFailedSplitStaysPendingAndIsRetried) {
  SptFixture f;
  f.prepareSplit();
  WorldInfo& wi = *f.world.wi;
  ASSERT_EQ(wi.GetTotalShardCount(), 1);
  const ShardNum splitBefore = wi.splitShardCount;
  // A round other than the parent's first validated state at 17.
  EXPECT_EQ(SplitShard(f.ctx, 18, 9).err.text(), "invalid split round");
  EXPECT_EQ(wi.GetTotalShardCount(), 1);

  splitShardResult r = SplitShard(f.ctx, 17, 9);
  // The world view has the new shard; the ledger part could not run (the
  // parent's incentive record carries no split instructions).
  EXPECT_EQ(r.err.text(), "invalid incentive info");
  EXPECT_EQ(r.newShard, 1);
  EXPECT_EQ(wi.GetTotalShardCount(), 2);
  EXPECT_EQ(wi.splitShardCount, splitBefore);
  // Tried again: the same shard, not a third one, and not "already split".
  r = SplitShard(f.ctx, 17, 9);
  EXPECT_EQ(r.err.text(), "invalid incentive info");
  EXPECT_EQ(r.newShard, 1);
  EXPECT_EQ(wi.GetTotalShardCount(), 2);

  f.world.reopen();
  WorldInfo& back = *f.world.wi;
  EXPECT_EQ(back.GetTotalShardCount(), 2);
  EXPECT_EQ(back.splitShardCount, splitBefore);
  EXPECT_TRUE(back.IsSplitShardOngoing());
  ASSERT_TRUE(back.GetShardInfo(1));
  EXPECT_EQ(back.GetShardInfo(1)->GetBaseRound(), 17u);
}

TEST(ShardSplit, MissingParentRecordsAskForTheShards) {
  SptFixture f;
  f.prepareSplit();
  auto [changed, err] = adjustLedgerBySplitShard(f.ctx, 17, 9, 5, 6);
  EXPECT_FALSE(changed);
  EXPECT_EQ(err.text(), "invalid shard info");
  ASSERT_EQ(f.node.syncs.size(), 1u);
  EXPECT_EQ(f.node.syncs[0], protocol::SeShards);
  // No incentive record before round 1.
  EXPECT_EQ(adjustLedgerBySplitShard(f.ctx, 1, 0, 0, 1).second.text(), "invalid incentive info");
  // A record whose pivot round lies beyond its EndRound.
  EXPECT_EQ(adjustLedgerBySplitShard(f.ctx, 17, 10, 0, 1).second.text(), "invalid incentive info");
  // A record without split instructions splits neither the directory nor
  // the accounts.
  EXPECT_EQ(adjustLedgerBySplitShard(f.ctx, 17, 9, 0, 1).second.text(), "invalid incentive info");
  EXPECT_EQ(f.node.syncs.size(), 3u);
  // Pivot round: the EndRound of the parent's latest incentive record.
  auto pivot = getPivotRoundOfSplitShard(*f.world.wi);
  ASSERT_TRUE(pivot.ok());
  EXPECT_EQ(*pivot, 9u);
}

TEST(ShardSplit, SplitRoundFromTheRoundChange) {
  SptFixture f;
  f.prepareSplit();
  WorldInfo& wi = *f.world.wi;
  // Nothing before the add-shard round.
  f.ctx.checkAndSplitShardImmediately(16);
  EXPECT_EQ(wi.GetTotalShardCount(), 1);
  // From it on, the split runs at the parent's first validated state at 17.
  f.ctx.checkAndSplitShardImmediately(23);
  EXPECT_EQ(wi.GetTotalShardCount(), 2);
  EXPECT_EQ(wi.GetShardInfo(1)->GetBaseRound(), 17u);
  EXPECT_GT(f.node.PrintedCount("SplitShard failed"), 0u);
}

}  // namespace
}  // namespace qc::node::worldproc
