#include "node/sync/nodesync.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "node/sync/nodesync_test.h"
#include "util/cerrors/cerrors.h"

namespace qc::node::sync {
namespace {

using nsynctest::syncTestEnv;

struct NodeSyncFixture : ::testing::Test {
  syncTestEnv env;
  LedgerRef ledger = std::make_shared<ledger::Ledger>();

  syncContextPtr Make(bool main, SyncElements se = SyncElements{}) {
    auto sc = syncContext::createSyncContext(&env, ledger, se, main);
    if (main) env.keeper.SetMainSync(sc);
    return sc;
  }
  // A goal at round 20 that the ledger has validated.
  void ReadyGoal(syncContext& sc) {
    env.AddValidated(20);
    sc.SetGoalRS(*env.validated[20], false);
  }
};

TEST_F(NodeSyncFixture, BasisInfoAndLatestWRSTogetherKeepOnlyBasisInfo) {
  auto sc = Make(true);
  sc->SetSyncElements(SeBasisInfo | SeLatestWRS);
  EXPECT_TRUE(env.Logged("\x1b[31mSeBasisInfo and SeLatestWRS cannot be set together\x1b[0m\n"));
  EXPECT_TRUE(env.Logged("\x1b[31mSeBasisInfo and SeLatestWRS cannot run together\x1b[0m\n"));
  EXPECT_EQ(sc->GetPendingSyncElements(), SeBasisInfo);
  // Added while basis info is pending, the latest-WRS survey stays out.
  sc->SetSyncElements(SeLatestWRS);
  EXPECT_EQ(sc->GetPendingSyncElements(), SeBasisInfo);
  EXPECT_EQ(env.precheck, SeBasisInfo);
}

TEST_F(NodeSyncFixture, PresyncIgnoresCurrentListAndSkipsWorldElements) {
  auto sc = Make(false);
  sc->SetSyncElements(SeCurrentList);
  EXPECT_EQ(sc->GetRemainingSyncElements().v, 0u);
  sc->SetSyncElements(SeShards | SeWorkingShard);
  sc->ProcessPendingSyncElements();
  EXPECT_EQ(sc->GetRemainingSyncElements().v, 0u);
  EXPECT_TRUE(env.requests.empty());
  // A presync never accepts a completion nor touches the node state.
  EXPECT_TRUE(env.completions.empty() ||
              std::none_of(env.completions.begin(), env.completions.end(), [](auto& c) { return c.second; }));
}

TEST_F(NodeSyncFixture, GenesisNodePassesBothPeerWaitsAndCompletes) {
  env.useKeeper = true;
  env.genesis = true;
  env.round = 1;
  env.world.hasWRS = false;
  env.hasRoundState = false;
  auto sc = Make(true);
  env.keeper.StartSync(state::SYNC_ALL_ELEMENTS);
  EXPECT_EQ(env.keeper.GetNodeState(), state::NODE_STATE_IN_SYNC);
  sc->ProcessPendingSyncElements();
  EXPECT_TRUE(env.Logged("escaped from sync-basis-info because i am genesis.\n"));
  const auto* basis = env.Last("basis");
  ASSERT_NE(basis, nullptr);
  // Nobody answers the survey: a genesis node keeps only the apply step.
  EXPECT_TRUE(basis->expireBool());
  EXPECT_EQ(env.recreatedRoundInfo, 1);
  EXPECT_EQ(sc->GetPendingSyncElements(), SeApplySyncedData);
  sc->ProcessPendingSyncElements();
  EXPECT_EQ(sc->GetRemainingSyncElements().v, 0u);
  EXPECT_EQ(env.keeper.GetNodeState(), state::NODE_STATE_SYNC_COMPLETE);
}

// A genesis node started again beside peers that connect after its first
// survey went out: while peers are connected an unanswered survey is sent
// again after growing pauses, and only when those are used up (or no peer
// is connected) does it begin its stored round anew.
TEST_F(NodeSyncFixture, GenesisAsksConnectedPeersForTheRoundClockBeforeItsStoredRound) {
  struct Case {
    const char* name;
    RoundNum round;  // the node's stored round
    int peers;
    int answeredOnTry;  // the survey of this try is answered (0: none is)
    int surveys;        // surveys sent in all
    int recreated;
  };
  const Case cases[] = {
      {"alone: its stored round at once", 10, 0, 0, 1, 1},
      {"peers that never answer: three more tries", 10, 1, 0, 4, 1},
      {"peers that answer the second survey", 10, 2, 2, 2, 0},
      {"peers that answer the last try", 10, 1, 4, 4, 0},
      {"a new network's first round: its own clock at once", 1, 3, 0, 1, 1},
  };
  for (const Case& c : cases) {
    syncTestEnv e;
    e.genesis = true;
    e.round = c.round;
    e.peers = c.peers;
    auto sc = syncContext::createSyncContext(&e, ledger, SeBasisInfo, true);
    sc->ProcessPendingSyncElements();
    const int64_t pauses[] = {2, 5, 10};
    for (int sent = 1;; ++sent) {
      const auto* basis = e.Last("basis");
      ASSERT_NE(basis, nullptr) << c.name;
      if (sent == c.answeredOnTry) {
        basis->done();
        break;
      }
      EXPECT_TRUE(basis->expireBool()) << c.name;
      if (e.recreatedRoundInfo > 0 || sent > 3) break;
      // The element runs through the pause, and the survey goes out after it.
      EXPECT_EQ(sc->GetRunningSyncElement(), SeBasisInfo) << c.name;
      e.Advance(pauses[sent - 1] - 1);
      sc->ProcessPendingSyncElements();
      EXPECT_EQ(e.Count("basis"), sent) << c.name;
      e.Advance(1);
      sc->ProcessPendingSyncElements();
      EXPECT_EQ(e.Count("basis"), sent + 1) << c.name;
    }
    EXPECT_EQ(e.Count("basis"), c.surveys) << c.name;
    EXPECT_EQ(e.recreatedRoundInfo, c.recreated) << c.name;
    if (c.recreated) {
      EXPECT_EQ(sc->GetPendingSyncElements(), SeApplySyncedData) << c.name;
    } else {
      EXPECT_FALSE(sc->IsSyncScheduled(SeBasisInfo)) << c.name;
    }
    EXPECT_FALSE(e.Logged("too many repeat")) << c.name;
  }
}

// Having begun its stored round, a genesis node asks its peers again while
// it is not syncing; a peer in a later round makes it sync everything from
// them, a peer in its own round changes nothing, and the asking ends.
TEST_F(NodeSyncFixture, GenesisThatBeganItsStoredRoundTakesAPeersLaterRound) {
  struct Case {
    const char* name;
    RoundNum answered;  // the peers' round on every answer (0: none answers)
    bool synced;
  };
  const Case cases[] = {
      {"a later round", 13, true},
      {"the same round", 10, false},
      {"no answer", 0, false},
  };
  for (const Case& c : cases) {
    syncTestEnv e;
    e.genesis = true;
    e.round = 10;
    e.world.hasWRS = false;
    e.hasRoundState = false;
    auto sc = syncContext::createSyncContext(&e, ledger, SeBasisInfo, true);
    sc->ProcessPendingSyncElements();
    ASSERT_TRUE(e.Last("basis")->expireBool()) << c.name;
    ASSERT_EQ(e.recreatedRoundInfo, 1) << c.name;
    // The apply step; the sync ends (this scripted node's inspection finds
    // nothing missing only in round 1).
    e.round = 1;
    sc->ProcessPendingSyncElements();
    ASSERT_EQ(sc->GetRemainingSyncElements().v, 0u) << c.name;
    // No peer yet at the first look: nothing is asked.
    e.Advance(10);
    EXPECT_EQ(e.Count("peersround"), 0) << c.name;
    e.peers = 1;
    const int64_t pauses[] = {20, 40, 80};
    for (int step = 0; step < 3; ++step) {
      e.Advance(pauses[step]);
      ASSERT_EQ(e.Count("peersround"), step + 1) << c.name;
      e.Last("peersround")->peersRound(c.answered, 10);
      if (c.synced) break;
    }
    if (c.synced) {
      ASSERT_EQ(e.retries.size(), 1u) << c.name;
      EXPECT_EQ(e.retries[0].second, state::SYNC_ALL_ELEMENTS) << c.name;
      EXPECT_TRUE(sc->IsSyncScheduled(SeBasisInfo)) << c.name;
      EXPECT_TRUE(e.Logged("the peers' round clock is at round 13, this node's at 10: syncing from them")) << c.name;
    } else {
      EXPECT_TRUE(e.retries.empty()) << c.name;
      EXPECT_EQ(sc->GetRemainingSyncElements().v, 0u) << c.name;
    }
    // Four looks in all, then no more.
    e.Advance(600);
    EXPECT_EQ(e.Count("peersround"), c.synced ? 1 : 3) << c.name;
  }
}

TEST_F(NodeSyncFixture, PeerWaitRepeatsWithoutRepetitionFailure) {
  auto sc = Make(true, SeWaitForAnyPeers);
  sc->ProcessPendingSyncElements();
  for (int i = 0; i < 15; ++i) {
    EXPECT_EQ(sc->GetRunningSyncElement(), SeWaitForAnyPeers) << i;
    env.Advance(5);
    sc->ProcessPendingSyncElements();
  }
  EXPECT_FALSE(env.Logged("too many repeat"));
  EXPECT_TRUE(env.retries.empty());
  env.peers = 1;
  env.Advance(5);
  sc->ProcessPendingSyncElements();
  EXPECT_FALSE(sc->IsSyncScheduled(SeWaitForAnyPeers));
}

TEST_F(NodeSyncFixture, RepeatedPatternFailsOnItsSixthRun) {
  // A presync never completes, so its history keeps every run.
  env.hasRoundState = false;  // the apply step ends at once
  auto sc = Make(false);
  for (int i = 0; i < 6; ++i) {
    ASSERT_FALSE(env.Logged("too many repeat")) << i;
    sc->SetSyncElements(SeWait5Sec | SeApplySyncedData);
    sc->ProcessPendingSyncElements();
    env.Advance(5);
    sc->ProcessPendingSyncElements();
  }
  // The apply step about to run for the sixth time after the wait.
  EXPECT_TRUE(env.Logged("\x1b[31mtoo many repeat for (seWait5Sec|seApplySyncedData), so try resync\x1b[0m"));
  // The presync starts over with the local set.
  EXPECT_TRUE(sc->IsSyncScheduled(SeDirectory));
  EXPECT_FALSE(sc->IsSyncScheduled(SeCurrentList));
}

TEST_F(NodeSyncFixture, RoundStateResultsMapToElements) {
  struct Case {
    uint32_t reason;
    uint32_t expected;
    const char* line;
  };
  const Case cases[] = {
      {0x2, 0x1, "applySyncedData need, so will do it."},
      {0x1000, 0x23, "state hash mismatch, sync accounts"},
      {0x100, 0x13, "recv hash mismatch, sync receive list"},
      {0x200, 0xB, "vm preview hash mismatch, sync vm preview list"},
      {0x400, 0x7, "shard tx ref hash mismatct, sync shard tx ref list"},
      {0x800, 0x40, "dir hash mismatch, sync directory"},
      {0x40, 0x200, "polka rs push failed"},
      {0x400000, 0x80, "invalid incentive info, sync shards"},
      {0x4, 0x0, "N0#07 unhandled write rs error"},
  };
  for (const Case& c : cases) {
    syncTestEnv e;
    e.latestValidatedRound = 5;
    auto sc = syncContext::createSyncContext(&e, ledger, SyncElements{}, true);
    sc->processSyncErrorsAndWarnings(c.reason);
    EXPECT_EQ(sc->GetPendingSyncElements().v, c.expected) << c.reason;
    EXPECT_TRUE(e.Logged("is handling rs errors and warnings, reason:")) << c.reason;
    EXPECT_TRUE(e.Logged(c.line)) << c.reason;
  }
}

TEST_F(NodeSyncFixture, RoundStateResultsWithoutValidatedRoundResync) {
  env.latestValidatedRound = 0;
  auto sc = Make(true);
  sc->processSyncErrorsAndWarnings(0x800);
  EXPECT_EQ(sc->GetPendingSyncElements(), state::SYNC_RESYNC_ELEMENTS);
  EXPECT_TRUE(env.Logged("no validated round state block exists, so resync"));
  // Combined pivot and pivot check error: only the combined-pivot line.
  syncTestEnv e;
  e.latestValidatedRound = 5;
  auto sc2 = syncContext::createSyncContext(&e, ledger, SyncElements{}, true);
  sc2->processSyncErrorsAndWarnings(0x80 | 0x100000);
  EXPECT_TRUE(e.Logged("combined pivot summary hash mismatch"));
  EXPECT_FALSE(e.Logged("consensus pivot check error"));
  // Sortition failures with a stale world view queue the world elements.
  syncTestEnv e3;
  e3.latestValidatedRound = 5;
  e3.round = 10;
  e3.latestWRS = 7;
  auto sc3 = syncContext::createSyncContext(&e3, ledger, SyncElements{}, true);
  sc3->processSyncErrorsAndWarnings(0x10000);
  EXPECT_EQ(sc3->GetPendingSyncElements().v, 0xFF80u);
}

TEST_F(NodeSyncFixture, ReceiveListErrorsRequeueTheirTables) {
  struct Case {
    int code;
    uint32_t expected;
  };
  const Case cases[] = {{71, 0xFFF0}, {72, 0x30}, {85, 0x37FFF}};
  for (const Case& c : cases) {
    syncTestEnv e;
    auto sc = syncContext::createSyncContext(&e, ledger, SyncElements{}, true);
    e.AddValidated(20);
    sc->SetGoalRS(*e.validated[20], false);
    sc->SetSyncElements(SeReceiveList);
    sc->ProcessPendingSyncElements();
    const auto* r = e.Last("recvlist");
    ASSERT_NE(r, nullptr);
    r->doneErr(util::cerrors::New(c.code));
    EXPECT_EQ(sc->GetRunningSyncElement().v, 0u) << c.code;
    EXPECT_EQ(sc->GetPendingSyncElements().v, c.expected) << c.code;
  }
}

TEST_F(NodeSyncFixture, CurrentListErrorsRequeueTheirTables) {
  struct Case {
    int code;
    uint32_t expected;
  };
  const Case cases[] = {{71, 0xFFFE}, {72, 0x22}, {68, 0x12}, {80, 0x0A}, {13, 0x06}};
  for (const Case& c : cases) {
    syncTestEnv e;
    auto sc = syncContext::createSyncContext(&e, ledger, SyncElements{}, true);
    e.AddValidated(20);
    sc->SetGoalRS(*e.validated[20], false);
    sc->SetSyncElements(SeCurrentList);
    sc->ProcessPendingSyncElements();
    const auto* r = e.Last("current");
    ASSERT_NE(r, nullptr);
    AccountsSyncDoneResult res;
    res.Err = util::cerrors::New(c.code);
    r->accDone(res);
    EXPECT_EQ(sc->GetRunningSyncElement().v, 0u) << c.code;
    EXPECT_EQ(sc->GetPendingSyncElements().v, c.expected) << c.code;
  }
}

TEST_F(NodeSyncFixture, AccountsResyncNeededRunsAgainAndCancelsReachEveryone) {
  auto sc = Make(true);
  ReadyGoal(*sc);
  sc->SetSyncElements(SeAccounts);
  sc->ProcessPendingSyncElements();
  const auto* r = env.Last("accounts");
  ASSERT_NE(r, nullptr);
  AccountsSyncDoneResult res;
  Address a{};
  a[0] = 9;
  auto tx = std::make_shared<types::TxTransferCoin>();
  tx->Height = 4;
  res.TxCancelAddrs = {a};
  res.TxCancelEvents[a] = {tx};
  res.ResyncNeeded = true;
  r->accDone(res);
  EXPECT_EQ(sc->GetPendingSyncElements(), SeAccounts);
  EXPECT_EQ(env.canceledToCallback.size(), 1u);
  EXPECT_EQ(env.canceledToCore.size(), 1u);
  EXPECT_EQ(env.notifiedCancels, 1);
  ASSERT_EQ(env.rewinds.size(), 1u);
  EXPECT_EQ(env.rewinds[0].second, 4);
}

TEST_F(NodeSyncFixture, LateAnswerOfAStoppedElementChangesNothing) {
  auto sc = Make(true);
  ReadyGoal(*sc);
  sc->SetSyncElements(SeDirectory);
  sc->ProcessPendingSyncElements();
  const auto* r = env.Last("directory");
  ASSERT_NE(r, nullptr);
  auto expire = r->expire;
  r->doneErr(Error());
  EXPECT_EQ(sc->GetRemainingSyncElements().v, 0u);
  expire();
  EXPECT_EQ(sc->GetRemainingSyncElements().v, 0u);
  EXPECT_TRUE(env.retries.empty());
}

TEST_F(NodeSyncFixture, LocalExpiryRetriesTheElement) {
  env.latestWRS = 10;
  env.round = 10;
  auto sc = Make(true);
  ReadyGoal(*sc);
  sc->SetSyncElements(SeDirectory);
  sc->ProcessPendingSyncElements();
  env.Last("directory")->expire();
  EXPECT_EQ(sc->GetPendingSyncElements(), SeDirectory);
  // A stale world view widens the retry to the world elements.
  sc->ProcessPendingSyncElements();
  env.round = 20;
  env.Last("directory")->expire();
  ASSERT_FALSE(env.retries.empty());
  SyncElements want(0x2FFC0);  // seDirectory up to seWaitForAnyPeers without seBasisInfo
  EXPECT_EQ(env.retries.back().second, want);
}

TEST_F(NodeSyncFixture, GoalBlockedQueuesTheRoundStateSet) {
  // No goal and nothing validated: the round-state set runs first.
  auto rs = std::make_shared<ledger::roundstate::RoundState>();
  rs->Core.NextRound = 30;
  env.worldLatestRS[0] = rs;
  env.shards[0].exists = true;
  auto sc = Make(true);
  sc->SetSyncElements(SeDirectory);
  sc->ProcessPendingSyncElements();
  EXPECT_EQ(env.Last("directory"), nullptr);
  EXPECT_EQ(sc->GetRunningSyncElement(), SeRSChain);
  EXPECT_EQ(sc->GetPendingSyncElements().v, 0x1FFu);
  const auto* r = env.Last("rschain");
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->round, 30u);
}

TEST_F(NodeSyncFixture, RSChainWithoutGoal) {
  auto presync = Make(false, SeRSChain);
  presync->ProcessPendingSyncElements();
  EXPECT_EQ(presync->GetRunningSyncElement(), SeWait5Sec);
  EXPECT_EQ(presync->GetPendingSyncElements(), SeRSChain);
  auto sc = Make(true, SeRSChain);
  sc->ProcessPendingSyncElements();
  EXPECT_TRUE(env.Logged("failed to process sync element, element:seRSChain, err:rs is nil"));
  ASSERT_FALSE(env.retries.empty());
  EXPECT_EQ(env.retries.back().second, state::SYNC_ALL_ELEMENTS);
  // A ledger shard beyond the world's count asks for the shard-count set.
  ledger->SetShard(3);
  auto sc2 = Make(true, SeRSChain);
  sc2->ProcessPendingSyncElements();
  EXPECT_EQ(env.shardCountMismatches, 1);
}

TEST_F(NodeSyncFixture, AbortLeavesTheNodeSyncing) {
  env.useKeeper = true;
  auto sc = Make(true);
  env.keeper.StartSync(SeWaitForAnyPeers);
  sc->ProcessPendingSyncElements();
  ASSERT_EQ(env.keeper.GetNodeState(), state::NODE_STATE_IN_SYNC);
  sc->Abort();
  env.Advance(5);
  sc->ProcessPendingSyncElements();  // the wait has ended: the abort takes effect
  EXPECT_EQ(env.keeper.GetNodeState(), state::NODE_STATE_IN_SYNC);
  EXPECT_EQ(sc->GetRemainingSyncElements(), state::SYNC_ALL_ELEMENTS);
  EXPECT_TRUE(std::none_of(env.completions.begin(), env.completions.end(), [](auto& c) { return c.second; }));
}

struct workingShardCase {
  bool atOnce;
};

TEST_F(NodeSyncFixture, CompletionMovesToTheHostWorkingShard) {
  for (bool atOnce : {true, false}) {
    syncTestEnv e;
    e.round = 1;
    e.world.hasWRS = false;
    e.hasRoundState = false;
    e.host = Address{};
    e.hostInLedger = false;
    if (atOnce) e.workingShardAtOnce = std::optional<ShardNum>(2);
    auto sc = syncContext::createSyncContext(&e, ledger, SeApplySyncedData, true);
    sc->ProcessPendingSyncElements();
    if (!atOnce) {
      const auto* r = e.Last("workingshard");
      ASSERT_NE(r, nullptr);
      r->shardDone(2);
    }
    ASSERT_EQ(e.localShardSets.size(), 1u) << atOnce;
    EXPECT_EQ(e.localShardSets[0], 2);
    EXPECT_EQ(e.resets, std::vector<ShardNum>{2});
    ASSERT_FALSE(e.retries.empty());
    EXPECT_EQ(e.retries.back().second, state::SYNC_LOCAL_SHARD_ELEMENTS);
  }
}

TEST_F(NodeSyncFixture, InspectionAtRoundOneAcceptsAndLaterRefusesWithoutGoal) {
  env.world.hasWRS = false;
  env.round = 1;
  auto sc = Make(true);
  EXPECT_FALSE(sc->inspectSyncedData());
  env.round = 5;
  Error err = sc->inspectSyncedData();
  EXPECT_EQ(util::cerrors::ErrCode(err), 54);
  EXPECT_EQ(err.text(), "no wrs block");
  env.world.hasWRS = true;
  EXPECT_EQ(sc->inspectSyncedData().text(), "no rs block");
  EXPECT_TRUE(sc->IsSyncScheduled(SeRSChain | SeApplySyncedData));
}

// A genesis node that no peer gave the round clock began its stored round
// itself and its world is the network's: a world chain with no world round
// state yet (a lone node stopped soon after each of its round states) is
// taken as it is, and the inspection goes on to its local part. Once a peer
// has answered a survey, the chain comes from the peers.
TEST_F(NodeSyncFixture, AGenesisNodeOnItsOwnWorldIsInspectedWithoutAWorldRoundState) {
  struct Case {
    const char* name;
    std::vector<bool> answered;  // each survey in turn: answered by a peer or by nobody
    bool refused;
  };
  const Case cases[] = {
      {"no peer answered", {false}, false},
      {"a peer answered", {true}, true},
      {"no peer answered, then a peer answered a later survey", {false, true}, true},
  };
  for (const Case& c : cases) {
    syncTestEnv e;
    e.genesis = true;
    e.round = 10;
    e.world.hasWRS = false;
    auto sc = syncContext::createSyncContext(&e, ledger, SyncElements{}, true);
    for (const bool answered : c.answered) {
      sc->SetSyncElements(SeBasisInfo);
      sc->ProcessPendingSyncElements();
      const auto* basis = e.Last("basis");
      ASSERT_NE(basis, nullptr) << c.name;
      if (answered) {
        basis->done();
      } else {
        EXPECT_TRUE(basis->expireBool()) << c.name;
      }
    }
    e.retries.clear();
    const Error err = sc->inspectSyncedData();
    if (c.refused) {
      EXPECT_EQ(util::cerrors::ErrCode(err), SYNC_ERR_NO_WRS) << c.name;
      ASSERT_EQ(e.retries.size(), 1u) << c.name;
      EXPECT_EQ(e.retries[0].second, state::SYNC_ALL_ELEMENTS) << c.name;
    } else {
      // The local part's first check: no goal yet, the round-state chain next.
      EXPECT_EQ(err.text(), "no rs block") << c.name;
      EXPECT_TRUE(sc->IsSyncScheduled(SeRSChain | SeApplySyncedData)) << c.name;
      EXPECT_TRUE(e.retries.empty()) << c.name;
    }
  }
}

TEST_F(NodeSyncFixture, ApplyWithDirectoryMismatchQueuesDirectoryOnly) {
  env.AddValidated(8);
  env.dirHash[0] = 1;
  auto sc = Make(true, SeApplySyncedData);
  sc->ProcessPendingSyncElements();
  EXPECT_EQ(env.reapplied, 0);
  ASSERT_NE(sc->GoalRS(), nullptr);
  EXPECT_EQ(sc->GoalRS()->Core.NextRound, 8u);
  EXPECT_TRUE(sc->IsSyncScheduled(SeDirectory));
  EXPECT_FALSE(sc->IsSyncScheduled(SeAccounts | SeReceiveList | SeCurrentList));
}

TEST_F(NodeSyncFixture, ApplyWithoutValidatedStateStillReapplies) {
  auto sc = Make(true, SeApplySyncedData);
  sc->ProcessPendingSyncElements();
  EXPECT_EQ(env.reapplied, 1);
  EXPECT_EQ(env.confirmed, 1);
  EXPECT_TRUE(sc->IsSyncScheduled(SeRSChain));
  EXPECT_TRUE(env.Logged("applySyncedData, isNodeMainSync:true"));
}


TEST_F(NodeSyncFixture, WorldExpiryRetryRules) {
  struct Case {
    const char* name;
    SyncElements element;
    std::optional<RoundNum> latestWRS;
    RoundNum round;
    uint32_t expected;
  };
  const Case cases[] = {
      {"survey elements add the peer wait", SeLatestWRS, 9, 10, 0x28000},
      {"fresh world view: the element alone", SeShards, 9, 10, 0x2000},
      {"stale world view: up to the peer wait without basis info", SeShards, 5, 10, 0x2E000},
      {"no world round state at all", SeWorldGlobalInfo, std::nullopt, 10, 0x2F000},
  };
  for (const Case& c : cases) {
    syncTestEnv e;
    e.latestWRS = c.latestWRS;
    e.round = c.round;
    auto sc = syncContext::createSyncContext(&e, ledger, SyncElements{}, true);
    sc->retryWorldSync(c.element);
    EXPECT_EQ(sc->GetPendingSyncElements().v, c.expected) << c.name;
  }
}

TEST_F(NodeSyncFixture, ShardsExpiryRequeuesThroughTheWorldRule) {
  env.latestWRS = 9;
  auto sc = Make(true, SeShards);
  sc->ProcessPendingSyncElements();
  const auto* r = env.Last("shards");
  ASSERT_NE(r, nullptr);
  EXPECT_TRUE(r->expireBool());
  EXPECT_EQ(sc->GetRunningSyncElement().v, 0u);
  EXPECT_EQ(sc->GetPendingSyncElements(), SeShards);
}

TEST_F(NodeSyncFixture, AccountsWaitWhileTheMainSyncHasShards) {
  auto sc = Make(true);
  ReadyGoal(*sc);
  env.mainHasShards = true;
  sc->SetSyncElements(SeAccounts);
  sc->ProcessPendingSyncElements();
  EXPECT_EQ(env.Last("accounts"), nullptr);
  // The accounts run again 5 s later.
  EXPECT_EQ(sc->GetRunningSyncElement(), SeWait5Sec);
  EXPECT_EQ(sc->GetPendingSyncElements(), SeAccounts);
  env.mainHasShards = false;
  env.Advance(5);
  sc->ProcessPendingSyncElements();
  EXPECT_NE(env.Last("accounts"), nullptr);
}

TEST_F(NodeSyncFixture, RefusedCompletionRunsTheQueuedElements) {
  env.useKeeper = true;
  env.world.hasWRS = true;
  env.world.rootHashVerifies = false;
  env.hasRoundState = false;
  auto sc = Make(true);
  env.keeper.StartSync(SeApplySyncedData);
  sc->ProcessPendingSyncElements();
  EXPECT_TRUE(env.Logged("failed to verify WRS root hash during the inspection, wrs round:10"));
  EXPECT_EQ(env.keeper.GetNodeState(), state::NODE_STATE_IN_SYNC);
  ASSERT_FALSE(env.retries.empty());
  EXPECT_EQ(env.retries.back().second, SeShards | SeWRSChain);
  EXPECT_TRUE(sc->IsSyncScheduled(SeShards));
}


TEST_F(NodeSyncFixture, StaleWaitTimerLeavesLaterElementsAlone) {
  auto sc = Make(true, SeWait5Sec);
  sc->ProcessPendingSyncElements();
  ASSERT_EQ(sc->GetRunningSyncElement(), SeWait5Sec);
  // The node core drops the wait and a directory step starts instead.
  ReadyGoal(*sc);
  env.RetrySync(sc.get(), SeDirectory);
  sc->ProcessPendingSyncElements();
  ASSERT_EQ(sc->GetRunningSyncElement(), SeDirectory);
  env.Advance(5);
  EXPECT_EQ(sc->GetRunningSyncElement(), SeDirectory) << "the old wait's timer ended the directory step";
  // Nor does an old timer cut a new wait short.
  env.Last("directory")->doneErr(Error());
  sc->SetSyncElements(SeWait5Sec);
  sc->ProcessPendingSyncElements();
  env.Advance(3);
  env.RetrySync(sc.get(), SeWait5Sec);
  sc->ProcessPendingSyncElements();
  env.Advance(2);
  EXPECT_EQ(sc->GetRunningSyncElement(), SeWait5Sec);
  env.Advance(3);
  EXPECT_EQ(sc->GetRunningSyncElement().v, 0u);
}


TEST_F(NodeSyncFixture, RSChainCompletionQueuesAccountsOnHashMismatch) {
  auto rs = std::make_shared<ledger::roundstate::RoundState>();
  rs->Core.NextRound = 30;
  env.worldLatestRS[0] = rs;
  env.shards[0].exists = true;
  auto sc = Make(true, SeRSChain);
  sc->ProcessPendingSyncElements();
  const auto* r = env.Last("rschain");
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->round, 30u);
  Digest acct{};
  acct[0] = 7;
  env.AddValidated(30, acct);  // the chain arrived; the accounts are behind
  env.round = 31;
  r->rsDone(1, Error());
  EXPECT_EQ(sc->GetRunningSyncElement().v, 0u);
  EXPECT_EQ(sc->GetPendingSyncElements(), SeAccounts | SeCurrentList);
  ASSERT_NE(sc->GoalRS(), nullptr);
  EXPECT_EQ(sc->GoalRS()->Core.AcctHash, acct);
  EXPECT_TRUE(env.Logged("requestRSChainSync end"));
}

// The round states of a ledger that holds none come ahead of the accounts
// that hold their voters: the main sync stores the record of the ledger's
// first sync before it asks for them, and asks nothing while the record
// cannot be stored. A presync, and a ledger that holds round states, ask
// without it.
TEST_F(NodeSyncFixture, TheFirstRoundStatesOfALedgerAreAskedForOnceItsFirstSyncIsRecorded) {
  auto rs = std::make_shared<ledger::roundstate::RoundState>();
  rs->Core.NextRound = 30;
  env.worldLatestRS[0] = rs;
  env.shards[0].exists = true;
  env.hasRoundState = false;
  auto presync = Make(false, SeRSChain);
  presync->ProcessPendingSyncElements();
  EXPECT_NE(env.Last("rschain"), nullptr);
  EXPECT_TRUE(env.firstSync.empty());

  env.requests.clear();
  env.markFirstSyncFails = Error::Text("disk full");
  auto refused = Make(true, SeRSChain);
  refused->ProcessPendingSyncElements();
  EXPECT_EQ(env.Last("rschain"), nullptr);
  EXPECT_TRUE(env.Logged("failed to process sync element, element:seRSChain, err:disk full"));
  ASSERT_FALSE(env.retries.empty());
  EXPECT_EQ(env.retries.back().second, state::SYNC_ALL_ELEMENTS);

  env.markFirstSyncFails = Error();
  auto sc = Make(true, SeRSChain);
  sc->ProcessPendingSyncElements();
  ASSERT_NE(env.Last("rschain"), nullptr);
  EXPECT_EQ(env.firstSync, (std::vector<std::string>{"mark refused", "mark"}));

  env.requests.clear();
  env.hasRoundState = true;
  auto later = Make(true, SeRSChain);
  later->ProcessPendingSyncElements();
  EXPECT_NE(env.Last("rschain"), nullptr);
  EXPECT_EQ(env.firstSync.size(), 2u) << "no record for a ledger that holds round states";
}

// Only a completion the inspection accepts ends the first sync.
TEST_F(NodeSyncFixture, OnlyAnAcceptedCompletionEndsTheFirstSync) {
  env.world.hasWRS = false;
  env.hasRoundState = false;
  env.round = 5;  // past round 1 without a world round state: refused
  auto refused = Make(true, SeApplySyncedData);
  refused->ProcessPendingSyncElements();
  EXPECT_TRUE(env.Logged("found empty WRS chain during the inspection"));
  EXPECT_TRUE(env.firstSync.empty());
  env.round = 1;
  auto sc = Make(true, SeApplySyncedData);
  sc->ProcessPendingSyncElements();
  EXPECT_EQ(env.firstSync, std::vector<std::string>{"end"});
}

TEST_F(NodeSyncFixture, SwappedLedgerTurnsACompletionIntoARetry) {
  env.latestWRS = 10;
  auto sc = Make(true);
  ReadyGoal(*sc);
  sc->SetSyncElements(SeVmPreviewHashTable);
  sc->ProcessPendingSyncElements();
  const auto* r = env.Last("vmpreview");
  ASSERT_NE(r, nullptr);
  sc->SetLedger(std::make_shared<ledger::Ledger>());  // the node swapped its ledger meanwhile
  r->doneErr(Error());
  // Not taken as done: the element is queued again.
  EXPECT_EQ(sc->GetRunningSyncElement().v, 0u);
  EXPECT_EQ(sc->GetPendingSyncElements(), SeVmPreviewHashTable);
}

TEST_F(NodeSyncFixture, LatestRSSurveyRaisesTheGoal) {
  auto sc = Make(true);
  ReadyGoal(*sc);  // the goal at 20 lies well behind round 40
  env.round = 40;
  sc->SetSyncElements(SeLatestRSTrigger);
  sc->ProcessPendingSyncElements();
  const auto* r = env.Last("latestrs");
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->round, 20u);
  EXPECT_EQ(sc->GetRunningSyncElement().v, 0u) << "the trigger does not wait for the survey";
  auto newer = std::make_shared<ledger::roundstate::RoundState>();
  newer->Core.NextRound = 38;
  r->latestDone(newer);
  EXPECT_EQ(sc->GoalRS()->Core.NextRound, 38u);
  EXPECT_EQ(sc->GetPendingSyncElements(), SYNC_ROUND_STATE_ELEMENTS);
}

// Recovery hands the sync an empty round state to drop its goal: the context
// must not keep a default round state (round 0) as a target.
TEST_F(NodeSyncFixture, EmptyGoalClearsTheGoal) {
  auto sc = Make(true);
  ReadyGoal(*sc);
  ASSERT_TRUE(sc->GoalRS());
  sc->SetGoalRS(ledger::roundstate::RoundState{}, true);
  EXPECT_FALSE(sc->GoalRS());
  EXPECT_FALSE(sc->GoalRSPolka());
  // A real goal is taken again afterwards.
  sc->SetGoalRS(*env.validated[20], true);
  ASSERT_TRUE(sc->GoalRS());
  EXPECT_EQ(sc->GoalRS()->Core.NextRound, env.validated[20]->Core.NextRound);
  EXPECT_TRUE(sc->GoalRSPolka());
}

// The TCP download server's address comes from a peer's answer: it is logged
// on one line, its line ends and terminal codes escaped.
TEST_F(NodeSyncFixture, PeerServerAddressIsLoggedEscaped) {
  env.tcpClientShard = 1;
  env.localShard = 2;
  auto sc = Make(true);
  sc->UpdateTcpDownloadServerIP();
  const nsynctest::sentRequest* r = env.Last("tcpserver");
  ASSERT_TRUE(r != nullptr && r->detail);
  env.lines.clear();
  r->detail("127.0.0.1:1\n[fake] node stopped\x1b[31m");
  ASSERT_EQ(env.lines.size(), 1u);
  EXPECT_EQ(env.lines[0].text, "updateTcpDownloadServerIP:127.0.0.1:1\\n[fake] node stopped\\x1b[31m shard:2\n");
}

}  // namespace
}  // namespace qc::node::sync
