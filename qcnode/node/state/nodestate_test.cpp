/*
 * Drives a NodeStateKeeper, and separately a ShardRSCallbacks, with scripted collaborators and
 * checks the states, requests and callback orders that result. The keeper reports to a recording
 * host and listens to a scripted main sync context; a fixture wires the three together and walks
 * the keeper to a wanted state through setSyncCompleted and checkNodeState. A test then fires
 * further events and compares the keeper's state with what the host and the context recorded. The
 * presync tests add a factory that keeps each context it hands out, so that a test can end its
 * steps by hand.
 */
#include "node/state/nodestate.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "node/state/noderscallbacks.h"

namespace qc::node::state {
namespace {

// A node that records what the state keeper asks of it.
struct stateTestHost final : INodeStateHost {
  // Time and round are plain fields, so a test moves them by assignment and can tell from a value
  // which event the keeper stamped.
  LocalTime now = 1000;
  RoundNum round = 1;
  // Values are appended rather than counted because the order of holds and releases is part of
  // what is checked.
  std::vector<bool> suspends;
  int guestResumes = 0;
  int migrationResumes = 0;
  int statistics = 0;
  LocalTime GetLocalTime() override { return now; }
  RoundNum GetRound() override { return round; }
  void SuspendStableMessages(bool s) override { suspends.push_back(s); }
  void ResumeGuestTransferProcess() override { ++guestResumes; }
  void ResumeHostShardMigration() override { ++migrationResumes; }
  void RecordSyncStatistics() override { ++statistics; }
  int GetTag() override { return 3; }
  types::ShardNum GetLocalShard() override { return 0; }
  std::string GetNodeIDShort() override { return "abcd"; }
};

// A scripted sync context: elements stay pending until the test finishes
// them; ProcessPendingSyncElements honours an abort as the scheduler does.
struct scriptedStateSync final : INodeSyncContext {
  // Tests set running by hand. The remaining set is the union of both fields, so a running step
  // alone keeps the context unfinished.
  SyncElements pending;
  SyncElements running;
  bool aborted = false;
  int processed = 0;
  int clearedRunning = 0;
  std::shared_ptr<ledger::Ledger> ledgerRef;
  void SetSyncElements(SyncElements se) override { pending.Set(se); }
  SyncElements GetRemainingSyncElements() override { return pending | running; }
  SyncElements GetRunningSyncElement() override { return running; }
  void ProcessPendingSyncElements() override {
    ++processed;
    // An abort waits while a step runs. Once none does, it empties pending and lowers its own
    // flag, so a later call leaves newly queued elements alone.
    if (aborted && running.v == 0) {
      pending = SyncElements{};
      aborted = false;
    }
  }
  void ClearRunningSyncElement() override {
    running = SyncElements{};
    ++clearedRunning;
  }
  void Abort() override { aborted = true; }
  // This call and the two after it are accepted and dropped; they leave no trace for a test to
  // check.
  void SetGoalRS(const ledger::roundstate::RoundState&, bool) override {}
  void EnqueueSyncErrors(uint32_t) override {}
  void UpdateTcpDownloadServerIP() override {}
  std::shared_ptr<ledger::Ledger> GetLedger() override { return ledgerRef; }
  void SetLedger(const std::shared_ptr<ledger::Ledger>& l) override { ledgerRef = l; }
};

// The keeper holds a raw pointer to the host, so the host is declared first: members are destroyed
// in reverse order and the keeper goes before it. The main context is shared, because tests also
// pass its raw pointer to say which sync an event belongs to.
struct stateFixture {
  stateTestHost host;
  NodeStateKeeper keeper{&host};
  std::shared_ptr<scriptedStateSync> main = std::make_shared<scriptedStateSync>();
  stateFixture() {
    // When this constructor ends, the host has recorded exactly one suspend with true, and the
    // test of held messages starts from that.
    keeper.setNodeState(NODE_STATE_IN_INIT);
    keeper.SetMainSync(main);
  }
  // Drives the keeper into the state through the sync events a node sees.
  void reach(int8_t state) {
    // Each case builds on an earlier one: resync goes through sync, sync complete and stable
    // first. This works only from a fresh fixture in the init state; from stable, the event used
    // for NODE_STATE_IN_SYNC would lead to resync instead.
    switch (state) {
      case NODE_STATE_IN_INIT: return;
      case NODE_STATE_IN_SYNC: keeper.setSyncCompleted(main.get(), false); return;
      case NODE_STATE_SYNC_COMPLETE:
        reach(NODE_STATE_IN_SYNC);
        keeper.setSyncCompleted(main.get(), true);
        return;
      case NODE_STATE_STABLE:
        reach(NODE_STATE_SYNC_COMPLETE);
        // Three different rounds are the fewest that turn a synced node stable.
        for (RoundNum r : {1, 2, 3}) keeper.checkNodeState(r);
        return;
      case NODE_STATE_IN_RESYNC:
        reach(NODE_STATE_STABLE);
        keeper.setSyncCompleted(main.get(), false);
        return;
      // No sync event leads to the remaining states, such as INACTIVE, so they are set directly.
      default: keeper.SetNodeStateDirect(state);
    }
  }
};

// Distinct rounds count, not calls. {7, 7, 8} is three calls but two rounds and stays at sync
// complete; the 9 in the next row is the third round. Four calls with 9 count as one.
TEST(NodeStateTest, ConfirmedRoundsMakeASyncedNodeStableAtTheThirdDistinctRound) {
  struct row {
    std::vector<RoundNum> rounds;
    int8_t want;
  };
  const row rows[] = {
      {{7, 7, 8}, NODE_STATE_SYNC_COMPLETE},
      {{7, 7, 8, 9}, NODE_STATE_STABLE},
      {{5, 6, 7}, NODE_STATE_STABLE},
      {{9, 9, 9, 9}, NODE_STATE_SYNC_COMPLETE},
      {{}, NODE_STATE_SYNC_COMPLETE},
  };
  for (const row& r : rows) {
    stateFixture f;
    f.reach(NODE_STATE_SYNC_COMPLETE);
    for (RoundNum round : r.rounds) f.keeper.checkNodeState(round);
    // States are compared by name so that a failure prints readable text.
    EXPECT_EQ(NodeStateString(f.keeper.GetNodeState()), NodeStateString(r.want)) << r.rounds.size();
  }
}

// Counting begins at sync completion. Rounds 1 to 4 arrive too early and leave no credit, so 5 and
// 6 make two and 7 is the third.
TEST(NodeStateTest, RoundsConfirmedWhileSyncingDoNotCountTowardsStable) {
  stateFixture f;
  f.reach(NODE_STATE_IN_SYNC);
  for (RoundNum r : {1, 2, 3, 4}) f.keeper.checkNodeState(r);
  EXPECT_EQ(f.keeper.GetNodeState(), NODE_STATE_IN_SYNC);
  f.keeper.setSyncCompleted(f.main.get(), true);
  f.keeper.checkNodeState(5);
  f.keeper.checkNodeState(6);
  EXPECT_EQ(f.keeper.GetNodeState(), NODE_STATE_SYNC_COMPLETE);
  f.keeper.checkNodeState(7);
  EXPECT_EQ(f.keeper.GetNodeState(), NODE_STATE_STABLE);
}

// The rows pair six states with both events. A completion acts only on the two syncing states: a
// first sync ends in sync complete and still needs confirmed rounds, while a resync goes straight
// back to stable. INACTIVE ignores both events.
TEST(NodeStateTest, SyncStartAndCompletionMoveTheStateAsTheTableSays) {
  struct row {
    int8_t from;
    bool completed;
    int8_t want;
  };
  const row rows[] = {
      {NODE_STATE_IN_INIT, false, NODE_STATE_IN_SYNC},
      {NODE_STATE_IN_SYNC, false, NODE_STATE_IN_SYNC},
      {NODE_STATE_SYNC_COMPLETE, false, NODE_STATE_IN_RESYNC},
      {NODE_STATE_STABLE, false, NODE_STATE_IN_RESYNC},
      {NODE_STATE_IN_RESYNC, false, NODE_STATE_IN_RESYNC},
      {INACTIVE, false, INACTIVE},
      {NODE_STATE_IN_SYNC, true, NODE_STATE_SYNC_COMPLETE},
      {NODE_STATE_IN_RESYNC, true, NODE_STATE_STABLE},
      {NODE_STATE_IN_INIT, true, NODE_STATE_IN_INIT},
      {NODE_STATE_SYNC_COMPLETE, true, NODE_STATE_SYNC_COMPLETE},
      {NODE_STATE_STABLE, true, NODE_STATE_STABLE},
      {INACTIVE, true, INACTIVE},
  };
  for (const row& r : rows) {
    stateFixture f;
    f.reach(r.from);
    // Without this check a row could pass or fail because reach stopped in another state.
    ASSERT_EQ(f.keeper.GetNodeState(), r.from);
    // The fixture ran at time 1000, so a start time of 5000 can only come from the event below.
    f.host.now = 5000;
    f.keeper.setSyncCompleted(f.main.get(), r.completed);
    EXPECT_EQ(NodeStateString(f.keeper.GetNodeState()), NodeStateString(r.want))
        << NodeStateString(r.from) << " completed=" << r.completed;
    // A start is stamped only when it changes the state. A second start during a sync must keep
    // the earlier time, or the sync would look younger than it is.
    const bool started = !r.completed && r.from != r.want;
    EXPECT_EQ(f.keeper.GetSyncStartTime() == 5000, started) << NodeStateString(r.from);
  }
}

// The keeper compares the context passed in with its main one. Events from another context or from
// null neither move the state nor run completion callbacks.
TEST(NodeStateTest, OnlyTheMainSyncMovesTheState) {
  stateFixture f;
  scriptedStateSync other;
  f.keeper.setSyncCompleted(&other, false);
  EXPECT_EQ(f.keeper.GetNodeState(), NODE_STATE_IN_INIT);
  bool ran = false;
  f.keeper.AddSyncCompleteCallback("", [&] { ran = true; });
  f.keeper.setSyncCompleted(&other, true);
  EXPECT_FALSE(ran);
  f.keeper.setSyncCompleted(nullptr, true);
  EXPECT_FALSE(ran);
}

// The fixture gives the first true. Then sync start, completion, resync start and completion add
// true, false, true, false. Statistics are recorded once for each of the two completions.
TEST(NodeStateTest, StableMessagesAreHeldWhileTheNodeSyncs) {
  stateFixture f;
  ASSERT_EQ(f.host.suspends, std::vector<bool>{true});
  f.reach(NODE_STATE_IN_SYNC);
  f.keeper.setSyncCompleted(f.main.get(), true);
  f.keeper.setSyncCompleted(f.main.get(), false);
  f.keeper.setSyncCompleted(f.main.get(), true);
  EXPECT_EQ(f.host.suspends, (std::vector<bool>{true, true, false, true, false}));
  EXPECT_EQ(f.host.statistics, 2);
}

// The gap must exceed 30 rounds: from 70, round 100 is still too early and 101 runs. The first
// verification of a fresh keeper runs even in round 1, which the assertion after it confirms.
TEST(NodeStateTest, StateVerificationRunsAtMostEveryThirtyRounds) {
  struct row {
    RoundNum verifiedIn;
    RoundNum now;
    bool runs;
  };
  const row rows[] = {
      {70, 100, false}, {70, 101, true}, {70, 71, false}, {1, 31, false}, {1, 32, true},
  };
  for (const row& r : rows) {
    stateFixture f;
    f.host.round = r.verifiedIn;
    f.keeper.verifyNodeState();
    ASSERT_EQ(f.host.guestResumes, 1);
    f.host.round = r.now;
    f.keeper.verifyNodeState();
    EXPECT_EQ(f.host.guestResumes, r.runs ? 2 : 1) << r.verifiedIn << " -> " << r.now;
    // A skipped call must leave the verified round alone; if it moved, frequent calls would
    // postpone the next run for good.
    EXPECT_EQ(f.keeper.GetStateVerifiedRound(), r.runs ? r.now : r.verifiedIn);
  }
}

// Guest transfers resume in all five states, host migration only in a ready one. The expected
// count comes from IsNodeStateReady, so the test ties the two together without fixing which states
// are ready.
TEST(NodeStateTest, HostMigrationResumesOnlyOnAReadyNode) {
  for (int8_t s : {NODE_STATE_IN_INIT, NODE_STATE_IN_SYNC, NODE_STATE_SYNC_COMPLETE, NODE_STATE_STABLE,
                   NODE_STATE_IN_RESYNC}) {
    stateFixture f;
    f.reach(s);
    // Round 40 is more than 30 past the host's initial round 1, so the interval cannot hold this
    // run back.
    f.host.round = 40;
    f.keeper.verifyNodeState();
    EXPECT_EQ(f.host.guestResumes, 1) << NodeStateString(s);
    EXPECT_EQ(f.host.migrationResumes, f.keeper.IsNodeStateReady() ? 1 : 0) << NodeStateString(s);
  }
}

// Callbacks run once, in order of registration. A non-empty key is held once and its first
// callback wins, so "dup" never runs; empty keys do not collide, so both "a" and "b" do. "late" is
// added during the run and must not join it.
TEST(NodeStateTest, SyncCompleteCallbacksAddedWhileTheyRunWaitForTheNextCompletion) {
  stateFixture f;
  std::vector<std::string> order;
  f.keeper.AddSyncCompleteCallback("init", [&] {
    order.push_back("init");
    f.keeper.AddSyncCompleteCallback("late", [&] { order.push_back("late"); });
  });
  f.keeper.AddSyncCompleteCallback("init", [&] { order.push_back("dup"); });
  f.keeper.AddSyncCompleteCallback("", [&] { order.push_back("a"); });
  f.keeper.AddSyncCompleteCallback("", [&] { order.push_back("b"); });
  f.reach(NODE_STATE_SYNC_COMPLETE);
  EXPECT_EQ(order, (std::vector<std::string>{"init", "a", "b"}));
  f.keeper.setSyncCompleted(f.main.get(), false);
  f.keeper.setSyncCompleted(f.main.get(), true);
  EXPECT_EQ(order, (std::vector<std::string>{"init", "a", "b", "late"}));
  // No round was confirmed here: the second completion ended a resync, which leads to stable by
  // itself.
  EXPECT_EQ(f.keeper.GetNodeState(), NODE_STATE_STABLE);
}

TEST(NodeStateTest, SyncStartsAskForTheirElementSets) {
  using SE = SyncElements;
  // The set is spelled out flag by flag so that a change to SYNC_ALL_ELEMENTS fails here instead
  // of changing the expectation with it.
  const SE allButLatestWRS = network::protocol::SeApplySyncedData | network::protocol::SeCurrentList | network::protocol::SeExpressTxRefList |
                             network::protocol::SeVmPreviewHashTable | network::protocol::SeReceiveList | network::protocol::SeAccounts |
                             network::protocol::SeDirectory | network::protocol::SeEpochState | network::protocol::SeLatestRSTrigger |
                             network::protocol::SeRSChain | network::protocol::SeWaitForIntraPeers | network::protocol::SeWorkingShard |
                             network::protocol::SeWorldGlobalInfo | network::protocol::SeShards | network::protocol::SeWRSChain |
                             network::protocol::SeBasisInfo | network::protocol::SeWaitForAnyPeers;
  EXPECT_EQ(SYNC_ALL_ELEMENTS, allButLatestWRS);
  // Resync asks for the full set without the working shard, so that flag is removed from a copy.
  SE resync = allButLatestWRS;
  resync.Clear(network::protocol::SeWorkingShard);
  struct row {
    const char* name;
    void (NodeStateKeeper::*start)();
    SE want;
  };
  const row rows[] = {
      {"Resync", &NodeStateKeeper::Resync, resync},
      {"StartSyncLocalShard", &NodeStateKeeper::StartSyncLocalShard, SE{0x7FF}},
      {"SyncDueToShardCountMismatch", &NodeStateKeeper::SyncDueToShardCountMismatch,
       network::protocol::SeShards | network::protocol::SeWRSChain | network::protocol::SeLatestWRS},
  };
  for (const row& r : rows) {
    // Each row needs its own fixture because pending is compared for equality, and leftovers of an
    // earlier start would spoil it.
    stateFixture f;
    (f.keeper.*r.start)();
    EXPECT_EQ(f.main->pending, r.want) << r.name;
    EXPECT_TRUE(f.keeper.HasSyncElements(r.want)) << r.name;
    // The negative query shows that HasSyncElements does not simply answer yes; the bit lies
    // outside the low eleven bits of 0x7FF.
    EXPECT_FALSE(f.keeper.HasSyncElements(SE{0x40000})) << r.name;
  }
}

// A retry acts on the context it is given. For the main one it clears the running step, queues the
// element again and marks its reply as blocked.
TEST(NodeStateTest, RetrySyncClearsTheRunningElementAndRequeues) {
  stateFixture f;
  f.main->running = network::protocol::SeAccounts;
  f.keeper.retrySync(f.main.get(), network::protocol::SeAccounts);
  EXPECT_EQ(f.main->clearedRunning, 1);
  EXPECT_EQ(f.main->pending, network::protocol::SeAccounts);
  EXPECT_TRUE(f.keeper.IsBlockedSyncReply(network::protocol::SeAccounts));

  scriptedStateSync pre;
  pre.running = network::protocol::SeDirectory;
  f.keeper.retrySync(&pre, network::protocol::SeDirectory);
  EXPECT_EQ(pre.pending, network::protocol::SeDirectory);
  EXPECT_EQ(pre.running.v, 0u);
  // The element was queued on the other context only, and the keeper's own query does not see it
  // there.
  EXPECT_FALSE(f.keeper.HasSyncElements(network::protocol::SeDirectory));
}

// The factory captures this, so the fixture must stay in place while the keeper can call it. The
// vector shares ownership, which keeps replaced contexts readable, and its index is the order of
// creation.
struct presyncFixture : stateFixture {
  std::vector<std::shared_ptr<scriptedStateSync>> made;
  presyncFixture() {
    keeper.SetMakeSyncContext([this](const std::shared_ptr<ledger::Ledger>& l, SyncElements se, bool isMain) {
      EXPECT_FALSE(isMain);
      auto s = std::make_shared<scriptedStateSync>();
      s->ledgerRef = l;
      // The requested elements go straight into pending, so a new presync is unfinished until a
      // test or an abort empties it.
      s->pending = se;
      made.push_back(s);
      return s;
    });
  }
};

// With no presync there is nothing to wait for, and a caller can rely on the callback having run
// on return.
TEST(NodeStateTest, AbortPresyncWithoutAPresyncRunsTheCallbackBeforeReturning) {
  presyncFixture f;
  bool ran = false;
  f.keeper.AbortPresync([&] { ran = true; });
  EXPECT_TRUE(ran);
}

TEST(NodeStateTest, AnAbortedPresyncEndsOnceItsStepsStopAndItsCallbackMayStartAnother) {
  presyncFixture f;
  // This is a null pointer, so "the same ledger" means null compared with null in this test.
  auto l1 = std::shared_ptr<ledger::Ledger>();
  f.keeper.StartPresyncShard(l1);
  ASSERT_EQ(f.made.size(), 1u);
  EXPECT_EQ(f.made[0]->pending, SYNC_PRESYNC_ELEMENTS);
  EXPECT_FALSE(f.made[0]->pending.Has(network::protocol::SeCurrentList));
  // The same ledger with steps left: no new presync.
  f.keeper.StartPresyncShard(l1);
  EXPECT_EQ(f.made.size(), 1u);

  f.made[0]->running = network::protocol::SeAccounts;  // a step is running: the abort waits for it
  int ran = 0;
  // The callback starts a presync from inside the keeper's own processing. The keeper must not
  // clear or overwrite that new context after the callback returns, which the GetPresync check
  // below confirms.
  f.keeper.AbortPresync([&] {
    ++ran;
    f.keeper.StartPresyncShard(l1);
  });
  EXPECT_EQ(ran, 0);
  f.keeper.processPresyncContext();
  EXPECT_EQ(ran, 0);
  f.made[0]->running = SyncElements{};
  f.keeper.processPresyncContext();  // the abort empties the steps
  EXPECT_EQ(ran, 0);
  f.keeper.processPresyncContext();  // finished: the callback runs once
  EXPECT_EQ(ran, 1);
  ASSERT_EQ(f.made.size(), 2u);
  EXPECT_EQ(f.keeper.GetPresync(), f.made[1]);
  // The new presync still has steps, and the old callback must not be called for it.
  f.keeper.processPresyncContext();
  EXPECT_EQ(ran, 1);
}

TEST(NodeStateTest, AFinishedPresyncWithoutACallbackStays) {
  presyncFixture f;
  f.keeper.StartPresyncShard(nullptr);
  f.made[0]->pending = SyncElements{};
  // Several passes are made because an aborted presync also needs more than one; without a
  // callback none of them may drop the context.
  for (int i = 0; i < 3; ++i) f.keeper.processPresyncContext();
  EXPECT_EQ(f.keeper.GetPresync(), f.made[0]);
  // A finished presync of the same ledger is replaced by a new one.
  f.keeper.StartPresyncShard(nullptr);
  EXPECT_EQ(f.made.size(), 2u);
}

// The values are written as numbers so that renumbering a state fails here. 6 and -1 lie just
// outside both ends of the range and get the fallback name.
TEST(NodeStateTest, StateNames) {
  const std::pair<int, const char*> rows[] = {
      {0, "NODE_STATE_IN_INIT"},       {1, "NODE_STATE_IN_SYNC"}, {2, "NODE_STATE_IN_RESYNC"},
      {3, "NODE_STATE_SYNC_COMPLETE"}, {4, "NODE_STATE_STABLE"},  {5, "INACTIVE"},
      {6, "Unknown NodeState"},        {-1, "Unknown NodeState"},
  };
  for (const auto& [v, name] : rows) EXPECT_EQ(NodeStateString(static_cast<int8_t>(v)), name);
}

// ---- callbacks waiting for a shard's round state ----

TEST(ShardRSCallbacksTest, ARoundStateRunsItsRoundAndEndsOlderRoundsThroughTheirExpiry) {
  ShardRSCallbacks cbs;
  std::vector<std::string> log;
  auto add = [&](types::ShardNum s, RoundNum r, const std::string& key) {
    // The tag is copied into both closures because it is gone when add returns, long before they
    // run.
    const std::string tag = std::to_string(s) + ":" + std::to_string(r) + ":" + key;
    cbs.Register(s, r, key, [&log, tag] { log.push_back("run " + tag); },
                 [&log, tag] { log.push_back("expire " + tag); });
  };
  add(2, 10, "a");
  add(2, 10, "b");
  add(2, 11, "c");
  add(2, 12, "d");
  add(3, 10, "e");
  // Round 11 of shard 2 first expires both waiters of round 10, in order of registration, then
  // runs its own. Round 12 keeps waiting, and shard 3 is untouched although its round is older.
  cbs.OnReceive(2, 11);
  EXPECT_EQ(log, (std::vector<std::string>{"expire 2:10:a", "expire 2:10:b", "run 2:11:c"}));
  EXPECT_EQ(cbs.RoundCount(2), 1u);
  EXPECT_EQ(cbs.Waiting(2, 12), 1u);
  EXPECT_EQ(cbs.Waiting(3, 10), 1u);
  // Nothing is left to run twice.
  log.clear();
  cbs.OnReceive(2, 11);
  EXPECT_TRUE(log.empty());
  cbs.OnReceive(5, 1);
  EXPECT_TRUE(log.empty());
}

// Shard, round and key together identify a waiter. A second registration under the same three is
// dropped with both its functions while the first still waits.
TEST(ShardRSCallbacksTest, KeysWaitOnceAndWaitersMayRegisterAgainWhileRunning) {
  ShardRSCallbacks cbs;
  int runs = 0;
  int expiries = 0;
  cbs.Register(2, 10, "k", [&] { ++runs; }, [&] { ++expiries; });
  // Adding 100 makes a wrong call to the duplicate stand out in the totals.
  cbs.Register(2, 10, "k", [&] { runs += 100; }, [&] { expiries += 100; });
  cbs.Register(2, 10, "", [&] {
    ++runs;
    cbs.Register(2, 10, "k", [&] { ++runs; });  // re-register for a round that has just passed
  });
  EXPECT_EQ(cbs.Waiting(2, 10), 2u);
  cbs.OnReceive(2, 10);
  // "k" and the unkeyed waiter give 2. The new "k" is accepted because the old one has already
  // left the table, and it waits for the next call instead of joining this one.
  EXPECT_EQ(runs, 2);
  EXPECT_EQ(expiries, 0);
  EXPECT_EQ(cbs.Waiting(2, 10), 1u);
  cbs.OnReceive(2, 10);
  EXPECT_EQ(runs, 3);
  // A waiter without an expiry function is dropped quietly.
  cbs.Register(2, 20, "x", [&] { ++runs; });
  cbs.OnReceive(2, 21);
  EXPECT_EQ(runs, 3);
  EXPECT_EQ(cbs.RoundCount(2), 0u);
}

// Two shards with two rounds each make four waiters. The second ExpireAll finds none, so the count
// stays at 4.
TEST(ShardRSCallbacksTest, ExpireAllEndsEveryWaiterOnce) {
  ShardRSCallbacks cbs;
  int expiries = 0;
  for (types::ShardNum s : {0, 1})
    for (RoundNum r : {4, 5}) cbs.Register(s, r, "", [] {}, [&] { ++expiries; });
  cbs.ExpireAll();
  cbs.ExpireAll();
  EXPECT_EQ(expiries, 4);
  EXPECT_EQ(cbs.RoundCount(0) + cbs.RoundCount(1), 0u);
}

}  // namespace
}  // namespace qc::node::state
