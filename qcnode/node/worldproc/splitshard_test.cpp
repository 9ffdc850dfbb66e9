#include "node/worldproc/splitshard.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "ledger/holdchain/holdtxchain.h"
#include "ledger/ledger.h"
#include "ledger/world/worldinfo.h"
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
  std::vector<ledger::store::ShardBaseInfo> bases = {{0, 0}};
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
  EXPECT_EQ(f.node.syncs[0], network::protocol::SeShards);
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

// A node whose process is killed when the split reaches the local ledger:
// the world view has taken the new shard, nothing of the ledger part ran.
class SptKilledAtLedgerStep final : public wtest::FakeNodeW {
 public:
  LedgerPtr GetLocalLedger() override {
    ::raise(SIGKILL);
    return nullptr;
  }
};

// A ledger of the shard with its held-account chain on LevelDB folders.
struct SptLedger {
  SptLedger(WorldInfo& w, ShardNum shard, const std::string& dir) {
    hold.Tag = std::make_shared<const int64_t>(5);
    hold.Init(types::DummyEventProc);
    EXPECT_FALSE(hold.SetStorage(util::storage::leveldbstorage::Factory(), dir + "/hold", true));
    hold.SetStorageWritable(true);
    hold.SetLocalShard(shard);
    ledger = std::make_shared<ledger::Ledger>();
    ledger->Tag = hold.Tag;
    EXPECT_FALSE(ledger->SetStorage(util::storage::leveldbstorage::Factory(), dir + "/l", true));
    ledger->Init(&w, &hold);
    ledger->SetShard(shard);
    ledger->SetStorageWritable(true);
  }
  ledger::HoldTxChain hold;
  LedgerPtr ledger;
};

// Shard 0 of two splits into 0 and 2, seen from a node of shard 1. The node
// killed between the split's steps (the new shard in the world view, the
// ledger part not run) reopens a world view that holds the new shard with
// the split still pending and its chain whole; the split then runs again
// over the node's real ledger (its directory's part) and completes once.
TEST(ShardSplit, KilledBetweenTheStepsReopensConsistentAndIsRetried) {
  WsStorageOn storage;
  WsTempDir tmp;
  TestWorldCommittee committee{4};
  const std::string dir = tmp.path + "/w";
  {
    WsWorld world(&committee, dir);
    WorldInfo& wi = *world.wi;
    std::vector<ledger::store::ShardBaseInfo> bases = {{0, 0}};
    ASSERT_FALSE(wi.InitShards(2, 2, &bases));
    wi.SetRound(23);
    auto history = WsShardHistory(
        22, [](RoundNum r) { return WsDig(r); },
        [](ledger::roundstate::IncentiveInfo& inc) {
          inc.SplitShard = true;
          inc.SplitPlane = std::make_shared<util::bigmath::Point4>(util::bigmath::Point4{1, 0, 0, 0});
        });
    ASSERT_FALSE(wi.RestoreShardRS(0, history, true, nullptr));
    world.grow(1, 15);
    auto w = world.next(16, wi.GetLatestWorldRoundState());
    w->Core.AddShardRound = 17;
    w->Core.RoundDiffs = ledger::difflist::DiffList({1, 1});
    w->SetSigInfo(committee.Votes(*w, {1, 2, 3}));
    ASSERT_FALSE(wi.RestoreWorldRoundState(w, nullptr).err);
    wi.SetGoalShardCount(3);
  }  // closed: the child opens the folder

  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    WorldInfo wi;
    wi.Tag = std::make_shared<const int64_t>(1);
    wi.Init();
    if (wi.SetStorage(util::storage::leveldbstorage::Factory(), dir, false)) ::_exit(2);
    wi.SetStorageWritable(true);
    if (wi.ReadWorldInfoData()) ::_exit(2);
    wi.SetVoteChecker(&committee);
    SptKilledAtLedgerStep node;
    node.world = &wi;
    node.shard = 1;
    int64_t tag = 6;
    WorldContext ctx;
    ctx.Tag = &tag;
    ctx.Init(&node);
    (void)SplitShard(ctx, 17, 9);
    ::_exit(3);  // not reached: the ledger step kills the process
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(status)) << "child ended with " << WEXITSTATUS(status);
  EXPECT_EQ(WTERMSIG(status), SIGKILL);

  WsWorld back(&committee, dir, false);
  WorldInfo& wi = *back.wi;
  EXPECT_EQ(wi.GetTotalShardCount(), 3);
  EXPECT_EQ(wi.splitShardCount, 2);
  EXPECT_TRUE(wi.IsSplitShardOngoing());
  ASSERT_TRUE(wi.GetShardInfo(2));
  EXPECT_EQ(wi.GetShardInfo(2)->GetBaseRound(), 17u);
  ASSERT_TRUE(wi.GetLatestWorldRoundState());
  EXPECT_EQ(wi.GetLatestWorldRoundState()->Core.NextRound, 16u);
  for (RoundNum r = 2; r <= 16; ++r) {
    ASSERT_TRUE(wi.GetWorldRoundState(r)) << r;
    EXPECT_EQ(wi.GetWorldRoundState(r)->Core.PrevLink, back.linkAt(r - 1)) << r;
  }
  ASSERT_TRUE(wi.GetLatestRoundState(0));
  EXPECT_EQ(wi.GetLatestRoundState(0)->Core.NextRound, 22u);

  // The retry finishes the local part over the real ledger: the same new
  // shard, not a fourth one; then it is done.
  {
    SptLedger led(wi, 1, tmp.path + "/ledger");
    wtest::FakeNodeW node;
    node.world = &wi;
    node.shard = 1;
    node.local = led.ledger;
    int64_t tag = 6;
    WorldContext ctx;
    ctx.Tag = &tag;
    ctx.Init(&node);
    splitShardResult r = SplitShard(ctx, 17, 9);
    EXPECT_FALSE(r.err) << r.err.text();
    EXPECT_EQ(r.newShard, 2);
    EXPECT_EQ(wi.GetTotalShardCount(), 3);
    EXPECT_EQ(wi.splitShardCount, 3);
    EXPECT_FALSE(wi.IsSplitShardOngoing());
    EXPECT_EQ(SplitShard(ctx, 17, 9).err.text(), "already split");
  }  // the ledger and the context go before the view is read again
  back.reopen();
  EXPECT_EQ(back.wi->splitShardCount, 3);
  EXPECT_EQ(back.wi->GetTotalShardCount(), 3);
}

}  // namespace
}  // namespace qc::node::worldproc
