#include "vmengine/evmengine/sync/vmsynccontext.h"

#include <gtest/gtest.h>

#include "ledger/store/storageset.h"
#include "vmengine/evmengine/engine/evmengine_test.h"
#include "vmengine/evmengine/vmledger/vmledger_test.h"
#include "vmengine/evmengine/vmprotocol/vmprotocol_test.h"

namespace qc::vmengine::evmengine::sync {
namespace {

namespace lt = ledger::testing;
namespace vp = vmprotocol;
using network::kSec;

network::TicketID vsTicket() { return engine::TestChannelTicket(0x51, 3); }

// One engine with its own sync context, on a channel whose state the test
// sets; the network steps are recorded and finish when the test says so.
struct VmSyncFixture : ::testing::Test, engine::TestChannelSetup {
  engine::EngineUnderTest e;
  engine::EventLog log;
  std::vector<VmSyncElements> ran;  // the network steps in the order they started
  bool finishSteps = true;          // steps finish as soon as they start
  std::map<VmSyncElements, Error> failing;

  void make(const VmeConfig& cfg = {}) {
    e.realSync = true;
    e.Make(OpenChannelNet(vsTicket(), network::CHSTATE_CONNECTED), 0, &log, lt::Addr(1), cfg);
    vp::ChContextTestPeer::SetTicket(e.ct->Net().Channel(), vsTicket(), 1);
    e.ct->OnChangeVmRound(1);  // a new engine: no round state is due yet
    log.clear();
    sync().SetSteps(steps());
  }
  VmEngineSyncContext& sync() { return *dynamic_cast<VmEngineSyncContext*>(e.ct->SyncContext()); }
  std::function<Error()> step(VmSyncElements el) {
    return [this, el]() -> Error {
      ran.push_back(el);
      auto f = failing.find(el);
      if (f != failing.end()) return f->second;
      if (finishSteps) sync().SetSyncElementDone();
      return {};
    };
  }
  VmSyncSteps steps() {
    VmSyncSteps s;
    s.latestRS = step(vp::vseLatestRS);
    s.rsChain = step(vp::vseRSChain);
    s.consensusState = step(vp::vseConsensusState);
    s.accounts = step(vp::vseAccounts);
    s.contractStates = [this](std::function<void(bool)> done) {
      ran.push_back(vp::vseContractStates);
      if (finishSteps) done(false);  // finished whatever the outcome
    };
    return s;
  }
  // Validated round states of rounds 1..n over the (empty) accounts.
  types::RoundNum lastRound = 1000;
  void pushRoundStates(types::RoundNum n) {
    e.ct->Ledger().SetLastRoundPtr(&lastRound);
    vmledger::testing::DefaultVoters().Bind(e.ct->Ledger());
    for (types::RoundNum r = 1; r <= n; ++r) {
      vmledger::VmRoundStatePtr prev = e.ct->Ledger().GetLatestRoundState();
      vmledger::VmRoundState rs = vmledger::testing::MakeRS(prev ? prev->Core.Height + 1 : 1, r, prev.get(),
                                                            e.ct->Ledger().GetAccountsSnapshot(r)->GetRootHash(),
                                                            &vmledger::testing::DefaultVoters());
      auto [res, err] = e.ct->Ledger().PushRoundState(rs, rs.SignInfo.Validators, {});
      ASSERT_FALSE(err) << err.text();
      ASSERT_EQ(res, ledger::rsresult::WRITE_RS_OK);
    }
  }
  void TearDown() override {
    if (e.ct) e.ct->Ledger().SetLastRoundPtr(nullptr);
  }
  void tick(int64_t ns = 100'000'000) {
    bus.Advance(ns);
    (void)facade->Process();
    e.ct->OnTimer(0);
  }
};

TEST_F(VmSyncFixture, EngineMakesItsOwnContextAtInit) {
  make();
  ASSERT_NE(dynamic_cast<VmEngineSyncContext*>(e.ct->SyncContext()), nullptr);
  EXPECT_EQ(sync().GetRemainingSyncElements(), vp::GetSyncFullElements()) << "the start-up sync is scheduled";
  EXPECT_TRUE(e.ct->isSyncing());
  engine::EngineUnderTest scripted;  // a context installed beforehand is kept
  scripted.Make(facade.get(), 0, nullptr, lt::Addr(2));
  EXPECT_EQ(scripted.ct->SyncContext(), scripted.sync.get());
  // By default an engine makes its own; with the switch off it makes none:
  // its network steps are not there, and it must not resync for ever.
  auto space = std::make_shared<util::storage::MemStorageSpace>();
  engine::MakeVmEngineArgs a;
  EXPECT_TRUE(a.withSyncContext);
  a.storeMaker = space->Factory();
  a.dbFolder = "nosync";
  a.withEVMContext = false;
  a.withSyncContext = false;
  auto plain = engine::MakeVmEngine(a);
  ASSERT_TRUE(plain.ok());
  ASSERT_FALSE((*plain)->Init(nullptr, lt::Addr(3), false, true, nullptr));
  EXPECT_EQ((*plain)->SyncContext(), nullptr);
  EXPECT_FALSE((*plain)->isSyncing());
}

// Each set runs its elements highest bit first; 2 only where the set has it.
TEST_F(VmSyncFixture, SetsRunTheirElementsInOrder) {
  make();
  tick();
  ASSERT_FALSE(e.ct->isSyncing());
  const std::vector<VmSyncElements> start{32, 16, 8, 4};
  EXPECT_EQ(ran, start) << "start-up sync 125 (64 and 1 are the context's own)";
  struct tcase {
    VmSyncElements set;
    std::vector<VmSyncElements> order;
  };
  const tcase cases[] = {{127, {32, 16, 8, 4, 2}}, {vseRSBlocks, {16}}, {vseAccountsApply, {4}},
                         {vseStateRepair, {4, 2}}, {vp::vseApplySyncedData, {}}};
  for (const tcase& c : cases) {
    ran.clear();
    sync().SetSyncElements(c.set);
    EXPECT_TRUE(e.ct->isSyncing());
    tick();
    EXPECT_EQ(ran, c.order) << "set " << c.set;
    EXPECT_FALSE(e.ct->isSyncing()) << "set " << c.set;
  }
}

// A sync that waits on its steps: one element at a time, the callbacks of
// completion once, nothing executed or voted while it runs.
TEST_F(VmSyncFixture, CompletesOnceAndRunsTheCallbacksOnce) {
  make();
  finishSteps = false;
  int called = 0;
  e.ct->AddVmSyncCompleteCallback("one", [&] { ++called; });
  tick();
  EXPECT_EQ(ran, (std::vector<VmSyncElements>{32}));
  EXPECT_EQ(sync().GetRunningSyncElement(), vp::vseLatestRS);
  tick();
  EXPECT_EQ(ran.size(), 1u) << "nothing starts while an element runs";
  for (VmSyncElements want : {16u, 8u, 4u}) {
    sync().SetSyncElementDone();
    tick();
    ASSERT_EQ(ran.back(), want);
    EXPECT_EQ(called, 0);
  }
  sync().SetSyncElementDone();
  tick();  // 1 runs and the scheduler runs dry
  EXPECT_EQ(called, 1);
  EXPECT_FALSE(e.ct->isSyncing());
  EXPECT_TRUE(sync().IsDone());
  tick(45 * kSec);
  EXPECT_EQ(called, 1) << "callbacks are taken once";
  EXPECT_EQ(sync().GoalRS(), nullptr) << "completion clears the goal";
}

// A step that fails to start drops its element, drops the open ticket and
// schedules the full resync; a step that is not built fails the same way with
// its reason, and the sync never reports completion.
TEST_F(VmSyncFixture, FailingElementSchedulesTheFullResync) {
  make();
  int called = 0;
  e.ct->AddVmSyncCompleteCallback("one", [&] { ++called; });
  finishSteps = false;
  tick();  // 32 starts and waits
  ASSERT_EQ(sync().GetRunningSyncElement(), vp::vseLatestRS);
  e.ct->Net().GetTicketHolder().registerOpenTicket(vsTicket());
  sync().SetSyncElementDone();
  // 16 fails: the full resync starts again from 64 and 32.
  failing[vp::vseRSChain] = Error::Text("no peer answered");
  failing[vp::vseLatestRS] = Error::Text("stop here");
  ran.clear();
  tick();
  ASSERT_GE(ran.size(), 2u);
  EXPECT_EQ(ran[0], vp::vseRSChain);
  EXPECT_EQ(ran[1], vp::vseLatestRS) << "16's failure scheduled 127: 64 and 32 come next";
  EXPECT_EQ(sync().LastElementError().text(), "stop here");
  EXPECT_EQ(sync().GetRunningSyncElement(), 0u);
  EXPECT_TRUE(sync().IsSyncScheduled(vp::GetSyncElementsForResync()));
  EXPECT_TRUE(e.ct->isSyncing());
  EXPECT_TRUE(e.ct->Net().GetTicketHolder().openTicket().IsEmpty());
  EXPECT_EQ(called, 0);

  sync().SetSteps(VmSyncSteps{});  // none of the network steps built
  tick();
  EXPECT_EQ(sync().LastElementError().text(), "sync step vseLatestRS is not available");
  EXPECT_TRUE(e.ct->isSyncing());
  EXPECT_EQ(called, 0) << "an element that is not built never reports success";
}

// While the sync runs, messages registered with suspension flag 2 wait; the
// completion replays them.
TEST_F(VmSyncFixture, SuspendedMessagesWaitForTheSync) {
  make();
  std::vector<int> seen;
  engine::TestNoteSuspendable(e.ct->Net(), seen);
  ASSERT_TRUE(e.ct->isSyncing());
  e.ct->OnReceiveVmBroadcast(vp::makeMessage(vp::vmpBroadcast, 617, nullptr, nullptr, {}));
  e.ct->OnReceiveVmBroadcast(vp::makeMessage(vp::vmpBroadcast, 616, nullptr, nullptr, {}));
  EXPECT_EQ(seen, (std::vector<int>{616}));
  tick();
  EXPECT_FALSE(e.ct->isSyncing());
  EXPECT_EQ(seen, (std::vector<int>{616, 617}));
  sync().SetSyncElements(vseRSBlocks);  // a new sync suspends them again
  e.ct->OnReceiveVmBroadcast(vp::makeMessage(vp::vmpBroadcast, 617, nullptr, nullptr, {}));
  EXPECT_EQ(seen, (std::vector<int>{616, 617}));
  tick();
  EXPECT_EQ(seen, (std::vector<int>{616, 617, 617}));
}

// Round-state errors turn into elements; on a ledger without round states
// any reason schedules only the full resync, and 0 nothing.
TEST_F(VmSyncFixture, ErrorReasonsOnAnEmptyLedger) {
  make();
  tick();
  ASSERT_TRUE(sync().IsDone());
  sync().processSyncErrorsAndWarnings(0);
  EXPECT_TRUE(sync().IsDone());
  EXPECT_FALSE(e.ct->isSyncing());
  for (uint32_t reason : {0x2u, 0x1000u, 0x80u | 0x100000u}) {
    sync().processSyncErrorsAndWarnings(reason);
    EXPECT_EQ(sync().GetPendingSyncElements(), vp::GetSyncElementsForResync()) << reason;
    sync().ClearPendingSyncElements();
  }
}

// A late expiry schedules nothing; a retry far behind the ledger schedules
// the element and every higher one up to 64.
TEST_F(VmSyncFixture, RetryOnlyForTheRunningElement) {
  make();
  finishSteps = false;
  tick();
  ASSERT_EQ(sync().GetRunningSyncElement(), vp::vseLatestRS);
  const VmSyncElements pending = sync().GetPendingSyncElements();
  sync().retryLocalSync(0, vp::vseAccounts);
  EXPECT_EQ(sync().GetPendingSyncElements(), pending) << "4 is not running";
  EXPECT_EQ(sync().GetRunningSyncElement(), vp::vseLatestRS);
  sync().SetSyncElementDone();
  tick();
  ASSERT_EQ(sync().GetRunningSyncElement(), vp::vseRSChain);
  sync().retryLocalSync(0, vp::vseRSChain);
  EXPECT_EQ(sync().GetRunningSyncElement(), 0u);
  EXPECT_TRUE(sync().IsSyncScheduled(vp::vseRSChain));
  EXPECT_FALSE(sync().IsSyncScheduled(vp::vseLatestRS)) << "goal height 0: the element alone";
}

// A contract-state step that stops without its report (the element is
// dropped or the sync aborted) is cancelled once; its late report does not
// finish a later run of the element.
TEST_F(VmSyncFixture, StoppedContractStateStepIsCancelledAndItsLateReportIgnored) {
  make();
  tick();  // the start-up sync
  ASSERT_FALSE(e.ct->isSyncing());
  std::vector<std::function<void(bool)>> dones;
  int cancels = 0;
  VmSyncSteps s = steps();
  s.contractStates = [&](std::function<void(bool)> done) { dones.push_back(std::move(done)); };
  s.cancelContractStates = [&] { ++cancels; };
  sync().SetSteps(s);
  for (const bool byAbort : {false, true}) {
    dones.clear();
    cancels = 0;
    sync().SetSyncElements(vp::vseContractStates);
    tick();
    ASSERT_EQ(dones.size(), 1u);
    ASSERT_EQ(sync().GetRunningSyncElement(), vp::vseContractStates);
    if (byAbort)
      sync().Abort();
    else
      sync().DropRunningElement();
    EXPECT_EQ(cancels, 1) << byAbort;
    EXPECT_EQ(sync().GetRunningSyncElement(), 0u) << byAbort;
    tick();
    // The element runs again; the first run's report arrives late.
    sync().SetSyncElements(vp::vseContractStates);
    tick();
    ASSERT_EQ(dones.size(), 2u) << byAbort;
    dones[0](true);
    EXPECT_EQ(sync().GetRunningSyncElement(), vp::vseContractStates) << byAbort;
    dones[1](true);
    EXPECT_NE(sync().GetRunningSyncElement(), vp::vseContractStates) << byAbort;
    // A finished step is not cancelled afterwards.
    sync().DropRunningElement();
    EXPECT_EQ(cancels, 1) << byAbort;
    tick();
  }
}

// Without a goal the chain element sees height 0; a polka goal names its
// predecessor.
TEST_F(VmSyncFixture, GoalAsTheElementsSeeIt) {
  make();
  EXPECT_EQ(sync().updateGoalRSFromWorldInfo().first, 0u);
  vmledger::VmRoundState rs;
  rs.Core.Height = 9;
  rs.Core.PrevLink[0] = 7;
  rs.Core.Hash[0] = 1;
  sync().setGoalRsInfo(rs, false);
  EXPECT_EQ(sync().updateGoalRSFromWorldInfo(), std::make_pair(vmledger::BlockHeight{9}, rs.CalculateHash()));
  sync().setGoalRsInfo(rs, true);
  EXPECT_EQ(sync().updateGoalRSFromWorldInfo(), std::make_pair(vmledger::BlockHeight{8}, rs.Core.PrevLink));
  sync().clearGoal();
  EXPECT_EQ(sync().GoalRS(), nullptr);
}

// The apply element hands the newest round state to the node as a block
// signed with the host's validation key; the completion check then finds the
// consensus state behind the round state's and asks for it.
TEST_F(VmSyncFixture, ApplyHandsTheSignedBlockToTheNode) {
  make();
  tick();
  ASSERT_TRUE(sync().IsDone());
  ASSERT_NO_FATAL_FAILURE(pushRoundStates(2));
  const vmledger::VmRoundStatePtr prev = e.ct->Ledger().GetLatestRoundState();
  finishSteps = false;
  ran.clear();
  sync().SetSyncElements(vp::vseApplySyncedData);
  tick();
  ASSERT_EQ(e.node.blocks.size(), 1u);
  const auto& put = e.node.blocks[0];
  EXPECT_EQ(put.b.Height, 2u);
  EXPECT_EQ(put.b.RootHash, prev->Core.Hash);
  EXPECT_EQ(put.b.VmRound, 2u);
  EXPECT_EQ(put.b.PrevVmRound, prev->Core.PrevNextRound);
  EXPECT_EQ(put.signer, lt::Addr(1));
  types::Buffer bytes;
  ASSERT_FALSE(put.b.Write(bytes));
  EXPECT_TRUE(types::VerifyByValidationKey(&e.node.keys.pk, ByteView(bytes.Data()), &put.sign));
  tick();
  EXPECT_EQ(ran, (std::vector<VmSyncElements>{vp::vseConsensusState}))
      << "the consensus state at round 2 does not give the round state's hash";
  EXPECT_TRUE(e.ct->isSyncing());
}

// An engine started again on its folder keeps the round states it stored:
// the newest one's votes are checked with the keys the node vouches for at
// the native round its VM round falls in. Before, the VM round itself went
// to the node as a native round, one the node had not reached (VM rounds run
// faster), so no key came and every restart threw the stored chain away.
TEST_F(VmSyncFixture, ReopenedEngineKeepsItsStoredRoundStates) {
  // The ledgers keep their tables (in memory), as a node's do on its folder.
  const vmledger::testing::StorageOn on;
  make();
  const vmledger::testing::Voters& voters = vmledger::testing::DefaultVoters();
  {
    vmledger::VmConsensusState src;
    for (const types::Address& a : voters.order) {
      vmledger::vmRunnerInfo m;
      m.runner.addr = a;
      m.runner.vpkey = voters.keys.at(a).pk;
      src.committee[a] = m;
    }
    ASSERT_FALSE(e.ct->CState().ApplySnapshot(*src.GetSnapshot(1)));
  }
  ASSERT_NO_FATAL_FAILURE(pushRoundStates(6));
  const types::Digest top = e.ct->Ledger().GetLatestRoundState()->CalculateHash();
  ASSERT_FALSE(e.ct->Close());
  e.ct->Ledger().SetLastRoundPtr(nullptr);
  e.ct.reset();

  struct tcase {
    const char* name;
    types::RoundNum nodeValidated;  // the node vouches for keys up to here
    bool nodeKnowsVoters;
    bool kept;
  };
  // VM round 6 falls in native round 2 (three VM rounds a native one).
  const tcase cases[] = {{"the node has validated native round 2", 2, true, true},
                         {"the node is behind the native round of the votes", 1, true, true},
                         {"the node knows none of the voters", 2, false, false}};
  for (const tcase& c : cases) {
    engine::EngineUnderTest again;
    again.realSync = true;
    again.space = e.space;
    again.dbFolder = e.dbFolder;
    again.readData = true;
    if (c.nodeKnowsVoters)
      for (const types::Address& a : voters.order) again.node.known[a] = voters.keys.at(a).pk;
    again.node.validated = c.nodeValidated;
    // Native round 3: VM round 9, past the stored states.
    ASSERT_NO_FATAL_FAILURE(again.Make(facade.get(), 3, nullptr, lt::Addr(1)));
    for (types::RoundNum r : again.node.keyRounds) EXPECT_LE(r, 2u) << c.name << ": a native round";
    const vmledger::VmRoundStatePtr latest = again.ct->Ledger().GetLatestRoundState();
    if (c.kept) {
      ASSERT_NE(latest, nullptr) << c.name;
      EXPECT_EQ(latest->CalculateHash(), top) << c.name;
      EXPECT_EQ(again.ct->CState().committee.size(), voters.order.size()) << c.name;
    } else {
      EXPECT_EQ(latest, nullptr) << c.name << ": votes that cannot be checked are not kept";
    }
    auto* sc = dynamic_cast<VmEngineSyncContext*>(again.ct->SyncContext());
    ASSERT_NE(sc, nullptr) << c.name;
    EXPECT_EQ(sc->GetRemainingSyncElements(), vp::GetSyncFullElements()) << c.name << ": the start-up sync follows";
    ASSERT_FALSE(again.ct->Close()) << c.name;
  }
}

// On a ledger with a validated round state each reason bit schedules its
// elements; the pivot check adds nothing beside the pivot summary.
TEST_F(VmSyncFixture, ErrorReasonsBecomeElements) {
  make();
  tick();
  ASSERT_NO_FATAL_FAILURE(pushRoundStates(1));
  const std::pair<uint32_t, VmSyncElements> cases[] = {
      {0x2, vp::vseApplySyncedData}, {0x200000, vseRSBlocks},  {0x8, vseRSBlocks},
      {0x40, vp::vseRSChain},        {0x1000, vseStateRepair}, {0x20000, vp::vseLatestRS},
      {0x80 | 0x100000, vp::vseConsensusState}, {0x100000, vp::vseConsensusState},
      {0x8000, vseAccountsApply},    {0x800000, vp::vseRSChain}, {0x4, 0},
      {0x100, 0},                    {0x2 | 0x20000, vp::vseApplySyncedData | vp::vseLatestRS}};
  for (const auto& [reason, want] : cases) {
    sync().ClearPendingSyncElements();
    sync().processSyncErrorsAndWarnings(reason);
    EXPECT_EQ(sync().GetPendingSyncElements(), want) << std::hex << reason;
  }
}

// A member alone in its channel waits five times 5 s and then 10 s and stops
// waiting (a genesis member by giving up the sync); while no channel peer is
// reachable the wait goes on every 5 s. The wait holds the elements below
// it: none of them starts before it ends. A wait dropped by an abort leaves
// the next one alone (its timed callback does not end it).
TEST_F(VmSyncFixture, ChannelWaitsEndOnlyForAMemberAlone) {
  const std::vector<int> everyFive{1, 6, 11, 16, 21, 26, 31, 36, 41, 46, 51, 56};
  struct tcase {
    const char* name;
    int8_t state;
    bool genesis;
    int abortAt;                          // the second of an abort and then a full resync (0: none)
    std::vector<int> waitStarts;          // the seconds element 64 started
    std::vector<VmSyncElements> ran;      // the network steps that ran after the waits
    int endedAt;                          // the second the engine stopped syncing (0: still syncing at 60 s)
    int callbackRuns;                     // runs of a sync-complete callback added at 30 s
  };
  const tcase cases[] = {
      {"alone genesis", network::CHSTATE_ALONE, true, 0, {1, 6, 11, 16, 21, 26}, {}, 36, 1},
      {"alone member", network::CHSTATE_ALONE, false, 0, {1, 6, 11, 16, 21, 26}, {32, 16, 8, 4}, 36, 1},
      {"peers unreachable", network::CHSTATE_DISCONNECTED, false, 0, everyFive, {}, 0, 0},
      {"aborted during a wait", network::CHSTATE_DISCONNECTED, false, 8,
       {1, 6, 8, 13, 18, 23, 28, 33, 38, 43, 48, 53, 58}, {}, 0, 0},
  };
  // A fresh engine per case.
  struct caseEngine : VmSyncFixture {
    void TestBody() override {}
  };
  for (const tcase& c : cases) {
    caseEngine f;
    VmeConfig cfg;
    cfg.Genesis = c.genesis;
    f.make(cfg);
    f.chnet->state = c.state;
    f.e.ct->SetRoundInterval(types::TimeDuration(0));  // VM round 1 throughout
    std::vector<int> starts;
    int endedAt = 0;
    int callbackRuns = 0;
    for (int sec = 1; sec <= 60; ++sec) {
      f.bus.Advance(kSec);
      (void)f.facade->Process();
      if (sec == 30) f.e.ct->AddVmSyncCompleteCallback("late", [&] { ++callbackRuns; });
      if (sec == c.abortAt) f.sync().Abort();
      bool waiting = f.sync().GetRunningSyncElement() == vp::vseWaitForChannel;
      f.e.ct->OnTimer(0);
      if (sec == c.abortAt) {
        EXPECT_FALSE(f.e.ct->isSyncing()) << c.name << ": the abort ends the wait at once";
        waiting = false;
        f.sync().SetSyncElements(vp::GetSyncElementsForResync());
        f.e.ct->OnTimer(0);
      }
      if (!waiting && f.sync().GetRunningSyncElement() == vp::vseWaitForChannel) starts.push_back(sec);
      if (f.sync().GetRunningSyncElement() == vp::vseWaitForChannel) {
        EXPECT_TRUE(f.ran.empty()) << c.name << ": nothing below the wait runs at " << sec;
      }
      if (endedAt == 0 && !f.e.ct->isSyncing()) endedAt = sec;
    }
    EXPECT_EQ(starts, c.waitStarts) << c.name;
    EXPECT_EQ(f.ran, c.ran) << c.name;
    EXPECT_EQ(endedAt, c.endedAt) << c.name;
    EXPECT_EQ(f.e.ct->isSyncing(), c.endedAt == 0) << c.name;
    EXPECT_EQ(callbackRuns, c.callbackRuns) << c.name;
    f.TearDown();
  }
}

// A sync that goes round in circles ends in the full resync with its goal
// cleared: an element retried ten times in a row is not started an eleventh
// time, and a step that fails every time it starts is caught as well (its
// failed starts count in the history: before, element 32 failing at every
// start left only 64 there and looped unnoticed).
TEST_F(VmSyncFixture, RepeatingElementEndsInTheFullResync) {
  vmledger::VmRoundState goal;
  goal.Core.Height = 4;
  goal.Core.NextRound = 4;
  goal.Core.Hash[0] = 1;
  struct tcase {
    const char* name;
    VmSyncElements start;
    bool retryChain;     // 16 expires at once: retried alone
    bool failLatest;     // 32 fails to start every time
    std::vector<VmSyncElements> prefix;  // the steps started before the goal was cleared
  };
  const tcase cases[] = {
      {"16 retried in a row", vp::vseRSChain, true, false, std::vector<VmSyncElements>(10, vp::vseRSChain)},
      {"32 failing at every start", vp::GetSyncElementsForResync(), false, true,
       std::vector<VmSyncElements>(5, vp::vseLatestRS)},
  };
  struct caseEngine : VmSyncFixture {
    void TestBody() override {}
  };
  for (const tcase& c : cases) {
    caseEngine f;
    f.make();
    f.tick();  // the start-up sync
    ASSERT_TRUE(f.sync().IsDone()) << c.name;
    VmSyncSteps s = f.steps();
    std::vector<VmSyncElements> beforeClear;
    bool cleared = false;
    auto note = [&f, &beforeClear, &cleared](VmSyncElements el) {
      if (!f.sync().GoalRS()) cleared = true;
      if (!cleared) beforeClear.push_back(el);
    };
    if (c.retryChain)
      s.rsChain = [&f, note] {
        note(vp::vseRSChain);
        f.sync().retryLocalSync(0, vp::vseRSChain);
        return Error{};
      };
    if (c.failLatest)
      s.latestRS = [note] {
        note(vp::vseLatestRS);
        return Error::Text("no survey");
      };
    f.sync().SetSteps(s);
    f.sync().setGoalRsInfo(goal, false);
    f.sync().SetSyncElements(c.start);
    for (int i = 0; i < 3 && f.sync().GoalRS(); ++i) f.tick();
    EXPECT_EQ(f.sync().GoalRS(), nullptr) << c.name << ": the repetition was caught";
    EXPECT_EQ(beforeClear, c.prefix) << c.name;
    EXPECT_TRUE(f.e.ct->isSyncing()) << c.name;
    f.TearDown();
  }
}

}  // namespace
}  // namespace qc::vmengine::evmengine::sync
