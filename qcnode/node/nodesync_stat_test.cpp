#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "node/impnode_sync.h"
#include "node/sync/nodesync_test.h"
#include "util/strfmt/strfmt.h"

namespace qc::node {
namespace {

constexpr int64_t kStatSecond = 1'000'000'000;

TEST(NodeSyncStat, FirstSyncFillsEveryFigure) {
  SyncStatistics s;
  const std::string line = s.Add(types::TimeDuration(1'234'567'890));
  EXPECT_EQ(s.syncElapsedAvgTotal.ns, 1'234'000'000);
  EXPECT_EQ(s.syncElapsedMin.ns, 1'234'567'890);
  EXPECT_EQ(s.syncElapsedMax.ns, 1'234'567'890);
  EXPECT_EQ(s.syncCountTotal, 1u);
  EXPECT_EQ(s.debugCountResync, 1);
  EXPECT_EQ(s.debugLatestElapsedResync.ns, 1'234'567'890);
  EXPECT_EQ(line,
            "current sync took 1.23456789s, latest 1 avg: 1.23456789s, total(1) avg: 1.234s, min: 1.23456789s, max: "
            "1.23456789s\n");
}

TEST(NodeSyncStat, LatestListKeepsTheTenNewest) {
  SyncStatistics s;
  for (int i = 1; i <= 11; ++i) (void)s.Add(types::TimeDuration(i * kStatSecond));
  ASSERT_EQ(s.syncElapsedAvgLatests.size(), 10u);
  EXPECT_EQ(s.syncElapsedAvgLatests.front().ns, 2 * kStatSecond);
  EXPECT_EQ(s.syncElapsedAvgLatests.back().ns, 11 * kStatSecond);
  EXPECT_EQ(s.syncElapsedMin.ns, kStatSecond);
  EXPECT_EQ(s.syncElapsedMax.ns, 11 * kStatSecond);
  EXPECT_EQ(s.syncElapsedAvgTotal.ns, 6 * kStatSecond);
}

TEST(NodeSyncStat, HangingOnlyWhileSyncingAndStill) {
  struct Case {
    const char* name;
    int8_t state;
    int64_t now;
    int64_t start;
    int64_t progress;
    bool hanging;
  };
  const int64_t t0 = 1000 * kStatSecond;
  const int64_t hang = SYNC_HANG_NS;
  const Case cases[] = {
      {"in sync for exactly 300 s", state::NODE_STATE_IN_SYNC, t0 + hang, t0, 0, true},
      {"one nanosecond less", state::NODE_STATE_IN_SYNC, t0 + hang - 1, t0, 0, false},
      {"resync stalled", state::NODE_STATE_IN_RESYNC, t0 + hang, t0, t0, true},
      {"synced, however old the start", state::NODE_STATE_SYNC_COMPLETE, t0 + 10 * hang, t0, 0, false},
      {"stable, however old the start", state::NODE_STATE_STABLE, t0 + 10 * hang, t0, 0, false},
      {"six minutes, a step finished a minute ago", state::NODE_STATE_IN_SYNC, t0 + 360 * kStatSecond, t0,
       t0 + 300 * kStatSecond, false},
      {"six minutes, the last step five minutes ago", state::NODE_STATE_IN_SYNC, t0 + 360 * kStatSecond, t0,
       t0 + 60 * kStatSecond, true},
  };
  for (const Case& c : cases) EXPECT_EQ(IsSyncHanging(c.state, c.now, c.start, c.progress), c.hanging) << c.name;
}

// A sync whose steps keep finishing is not hanging however long it runs; one
// whose step stalls is, 300 s after that step started.
TEST(NodeSyncStat, ProgressOfTheContextCountsAndAStalledElementHangs) {
  sync::nsynctest::syncTestEnv env;
  env.useKeeper = true;
  auto ledger = std::make_shared<ledger::Ledger>();
  auto sc = sync::syncContext::createSyncContext(&env, ledger, SyncElements{}, true);
  env.keeper.SetMainSync(sc);
  env.keeper.StartSync(network::protocol::SeWaitForAnyPeers);
  const types::LocalTime start = env.keeper.GetSyncStartTime();
  // Six minutes of peer waits, each ended and re-armed every 5 s.
  for (int i = 0; i < 72; ++i) {
    sc->ProcessPendingSyncElements();
    env.Advance(5);
    ASSERT_FALSE(IsSyncHanging(env.keeper.GetNodeState(), env.now, start, sc->LastProgressTime())) << i;
  }
  ASSERT_EQ(env.keeper.GetNodeState(), state::NODE_STATE_IN_SYNC);
  EXPECT_TRUE(IsSyncHanging(env.keeper.GetNodeState(), env.now, start, start)) << "counted from the start alone";
  // Now a directory step whose answer never comes.
  env.peers = 1;
  env.AddValidated(5);
  sc->SetGoalRS(*env.validated[5], false);
  sc->SetSyncElements(network::protocol::SeDirectory);
  sc->ProcessPendingSyncElements();
  ASSERT_EQ(sc->GetRunningSyncElement(), network::protocol::SeDirectory);
  const types::LocalTime stalledAt = env.now;
  env.Advance(299);
  EXPECT_FALSE(IsSyncHanging(env.keeper.GetNodeState(), env.now, start, sc->LastProgressTime()));
  env.now = stalledAt + SYNC_HANG_NS;
  EXPECT_TRUE(IsSyncHanging(env.keeper.GetNodeState(), env.now, start, sc->LastProgressTime()));
}

// A full sync of many accounts runs one step far longer than 300 s; while
// that step keeps reporting progress the check leaves it alone, and once the
// reports stop it is hanging 300 s after the last one.
TEST(NodeSyncStat, ALongAccountsStepThatReportsProgressIsNotHanging) {
  sync::nsynctest::syncTestEnv env;
  env.useKeeper = true;
  env.peers = 1;
  auto ledger = std::make_shared<ledger::Ledger>();
  auto sc = sync::syncContext::createSyncContext(&env, ledger, SyncElements{}, true);
  env.keeper.SetMainSync(sc);
  env.keeper.StartSync(network::protocol::SeAccounts);
  const types::LocalTime start = env.keeper.GetSyncStartTime();
  env.AddValidated(5);
  sc->SetGoalRS(*env.validated[5], false);
  sc->SetSyncElements(network::protocol::SeAccounts);
  sc->ProcessPendingSyncElements();
  ASSERT_EQ(sc->GetRunningSyncElement(), network::protocol::SeAccounts);
  const sync::nsynctest::sentRequest* req = env.Last("accounts");
  ASSERT_TRUE(req && req->detail);
  const std::function<void(const std::string&)> detail = req->detail;
  // Twenty minutes, a batch of accounts applied every 50 s.
  for (int i = 0; i < 24; ++i) {
    env.Advance(50);
    detail(util::strfmt::Sprintf(":applyData(%d)", i));
    ASSERT_FALSE(IsSyncHanging(env.keeper.GetNodeState(), env.now, start, sc->LastProgressTime())) << i;
  }
  ASSERT_EQ(sc->GetRunningSyncElement(), network::protocol::SeAccounts);
  const types::LocalTime lastReport = env.now;
  env.Advance(299);
  EXPECT_FALSE(IsSyncHanging(env.keeper.GetNodeState(), env.now, start, sc->LastProgressTime()));
  env.now = lastReport + SYNC_HANG_NS;
  EXPECT_TRUE(IsSyncHanging(env.keeper.GetNodeState(), env.now, start, sc->LastProgressTime()));
}

}  // namespace
}  // namespace qc::node
