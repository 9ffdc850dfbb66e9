/*
 * Runs NodeRoundWork against a fake set of steps and checks which steps it asks for, in which
 * order and under which conditions. A test sets the fields of recordingSteps to describe the
 * node's situation, passes its address to NodeRoundWork and calls one of the round, consensus or
 * confirmation entry points. The fake answers queries from those fields and appends the actions it
 * is asked for to calls. Deferred work lands in syncComplete or timed, so a test can change the
 * round or the sync flags between queuing and running, which is how work that has gone stale is
 * exercised.
 */
#include "node/state/noderound.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "ledger/roundstate/roundstate.h"
#include "ledger/world/worldinfo_wrs.h"
#include "types/tx/txbody.h"
#include "types/tx/txkinds.h"
#include "util/cbmanager/cbmanager.h"

namespace qc::node::state {
namespace {

// Only the first byte is set, so the a[0] that the recorder prints is enough to tell the test
// accounts apart.
Address rwAddr(uint8_t b) {
  Address a{};
  a[0] = b;
  return a;
}

// The steps, recorded by name; timed and sync-complete callbacks wait until
// the test runs them.
struct recordingSteps final : IRoundSteps {
  // The defaults describe a node in round 10 that has validated round 9, is not syncing and whose
  // host is in the ledger. With them nothing needs deferring or repairing, so a test overrides
  // just the fields its case depends on.
  RoundNum round = 10;
  bool consensusStartCame = true;
  bool inSync = false;
  bool syncNotYetStarted = false;
  RoundNum latestValidated = 9;
  bool hostInLedger = true;
  bool pivotMatches = true;
  bool wgiMatches = true;
  bool vmWork = false;
  SyncElements pendingSync;
  std::optional<ledger::roundstate::ValidatedEvents> changeShardEvent;
  // Handed out by pointer through RevivedAccounts, so entries that the code under test erases
  // disappear from the test's own map.
  std::map<Address, RoundNum> revived;
  std::vector<Address> held;
  std::map<RoundNum, std::shared_ptr<ledger::roundstate::RoundState>> roundStates;
  // Order matters here: some tests compare the whole sequence, others just the first or last
  // entry.
  std::vector<std::string> calls;
  util::cbmanager::KeyedCallbackList syncComplete;
  std::vector<std::function<void()>> timed;
  std::vector<SyncElements> syncStarts;
  std::vector<SyncElements> directSyncs;

  // Matches whole entries, arguments included: "directory 11" does not count towards "directory
  // 10".
  size_t count(const std::string& name) const { return static_cast<size_t>(std::count(calls.begin(), calls.end(), name)); }
  void note(const std::string& s) { calls.push_back(s); }
  // Leaves inSync as it is. A test whose callbacks should find the sync finished must clear the
  // flag before calling this.
  void completeSync() { syncComplete.Call(); }
  void fireTimers() {
    // The list is taken out before anything runs, because a callback that adds another timer would
    // otherwise grow the vector being iterated. Such a timer waits for the next fireTimers.
    auto t = std::move(timed);
    timed.clear();
    for (auto& f : t) f();
  }

  RoundNum GetRound() override { return round; }
  bool RoundConsensusStartCame() override { return consensusStartCame; }
  bool IsInSync() override { return inSync; }
  bool SyncNotYetStarted() override { return syncNotYetStarted; }
  void AddSyncCompleteCallback(const std::string& key, std::function<void()> cb) override {
    syncComplete.Add(key, std::move(cb));
  }
  void AddTimedCallback(int64_t seconds, std::function<void()> cb) override {
    // The delay is checked here and not stored, so a request for any other delay fails the test
    // that made it.
    EXPECT_EQ(seconds, 10);
    timed.push_back(std::move(cb));
  }
  // Requests through StartSync and through AddSyncElements go to separate lists, so a test can
  // tell which route was taken. Neither changes inSync or pendingSync; the test sets those itself.
  void StartSync(SyncElements se) override { syncStarts.push_back(se); }
  void AddSyncElements(SyncElements se) override { directSyncs.push_back(se); }
  bool HasSyncElements(SyncElements se) override { return pendingSync.Has(se); }
  void checkNodeState(RoundNum r) override { note("checkNodeState " + std::to_string(r)); }
  std::vector<Address> GetHoldAccountList() override { return held; }
  void OnHolderValidationKeyChange(const Address& a, const ledger::roundstate::ValidatedEvents&) override {
    note("vkey " + std::to_string(a[0]));
  }
  bool HasVmWork() override { return vmWork; }
  void activateTxFromRecvList() override { note("activateTxFromRecvList"); }
  RoundNum GetLocalLatestValidatedRound() override { return latestValidated; }
  void NotifyConfirmedTxTimeoutsToShards() override { note("NotifyConfirmedTxTimeoutsToShards"); }
  void ProcessRoundDirectoryWork(RoundNum r) override { note("directory " + std::to_string(r)); }
  void LocalOnChangeRound(RoundNum) override { note("LocalOnChangeRound"); }
  void ProcessDecoyChannels(RoundNum) override { note("ProcessDecoyChannels"); }
  void prepareVmEngine() override { note("prepareVmEngine"); }
  void VmmOnChangeRound(RoundNum) override { note("VmmOnChangeRound"); }
  void UpdateVmmMember() override { note("UpdateVmmMember"); }
  void ProcessLedgerPruning(RoundNum r) override { note("prune " + std::to_string(r)); }
  void StartRSConsensus(RoundNum r) override { note("consensus " + std::to_string(r)); }
  // Gives null for a round the test has not stored, so tests that confirm a round put its state
  // into roundStates first.
  std::shared_ptr<ledger::roundstate::RoundState> GetLocalRoundState(RoundNum r) override {
    auto it = roundStates.find(r);
    return it == roundStates.end() ? nullptr : it->second;
  }
  void GenerateCloseAccountTxProof(const ledger::roundstate::RoundState&) override {
    note("GenerateCloseAccountTxProof");
  }
  void ProcessCloseAccountProofs(RoundNum, bool) override { note("ProcessCloseAccountProofs"); }
  void MarkConfirmationByLedger() override { note("MarkConfirmationByLedger"); }
  void activateLocalTransferTxFromRecvList() override { note("activateLocal"); }
  bool HostInLocalLedger(RoundNum) override { return hostInLedger; }
  std::optional<ledger::roundstate::ValidatedEvents> TakeChangeShardEvent() override {
    auto e = std::move(changeShardEvent);
    // Moving from an optional leaves it engaged, so without the reset a second take would return a
    // moved-from event instead of none.
    changeShardEvent.reset();
    return e;
  }
  void ProcessChangeRepresentative(const Address& a, RoundNum, const ledger::roundstate::ValidatedEvents&) override {
    note("repr " + std::to_string(a[0]));
  }
  void UpdateAccountGroupDirectory(const Address& a, const std::vector<Address>& d, RoundNum, ShardNum s) override {
    note("group " + std::to_string(a[0]) + " x" + std::to_string(d.size()) + " to " + std::to_string(s));
  }
  void ProcessAccountImmigration(const Address& a, RoundNum, const ledger::roundstate::ImmigrationEvent&) override {
    note("immigration " + std::to_string(a[0]));
  }
  void AddAccountEmigrationEvent(const ledger::roundstate::ValidatedEvents& e) override {
    note("emigration " + std::to_string(e.Addr[0]));
  }
  void AddAccountEvictionEvent(const ledger::roundstate::ValidatedEvents& e) override {
    note("eviction " + std::to_string(e.Addr[0]));
  }
  void ConflictProcessConfirm(RoundNum) override { note("ConflictProcessConfirm"); }
  void processLedgerOnConfirmRS(const ledger::roundstate::RoundState&) override { note("processLedgerOnConfirmRS"); }
  void NotifyValidatedDirectoryUpdates(RoundNum a, RoundNum b) override {
    note("dirUpdates " + std::to_string(a) + ".." + std::to_string(b));
  }
  void ClearOpenRequestedAccounts(const ledger::roundstate::RoundState&) override {
    note("ClearOpenRequestedAccounts");
  }
  void recoverLostHostWorkingShard(RoundNum) override { note("recoverLostHostWorkingShard"); }
  void VmmOnConfirmRoundState(RoundNum, const std::vector<ledger::roundstate::VmeBlockEvent>*) override {
    note("VmmOnConfirmRoundState");
  }
  void NotifyValidatedContractEvents(RoundNum, const ledger::roundstate::ValidatedEventList&) override {
    note("NotifyValidatedContractEvents");
  }
  void ClearRevokeHistory(RoundNum) override { note("ClearRevokeHistory"); }
  std::map<Address, RoundNum>* RevivedAccounts() override { return &revived; }
  void CheckRevivedAccount(const Address& a, RoundNum v, bool) override {
    note("revived " + std::to_string(a[0]) + " at " + std::to_string(v));
  }
  bool PivotStateMatches() override { return pivotMatches; }
  void LogPivotMismatch() override { note("pivot mismatch"); }
  void ProcessConfirmWRS(RoundNum r) override { note("ProcessConfirmWRS " + std::to_string(r)); }
  bool WorldGlobalInfoMatches(const ledger::world::WorldRoundState&) override { return wgiMatches; }
  void CheckEvictedNodes(const ledger::world::WRSCore& c) override { note("evict " + std::to_string(c.NextRound)); }
  void PruneWorldGlobalInfo(RoundNum r) override { note("pruneWGI " + std::to_string(r)); }
  // Records the round less one, so a lock for round 5 shows as "locked 4", while a reset shows as
  // "locked 0".
  void LockWorldForProposal(RoundNum r) override { note("locked " + std::to_string(r - 1)); }
  void ResetWorldLock() override { note("locked 0"); }
  void SetLastProposedWRS(RoundNum r, const std::shared_ptr<const ledger::world::WRSCore>&) override {
    note("proposed " + std::to_string(r));
  }
};

// Fills in just the two round links. With prev 8 and next 10 the state spans a skipped round,
// which the directory notice test uses.
std::shared_ptr<ledger::roundstate::RoundState> rwRS(RoundNum prev, RoundNum next) {
  auto rs = std::make_shared<ledger::roundstate::RoundState>();
  rs->Core.PrevNextRound = prev;
  rs->Core.NextRound = next;
  return rs;
}

TEST(NodeRoundWorkTest, DirectoryWorkOfARoundRunsTenSecondsInOnlyWhileTheRoundIsCurrent) {
  struct row {
    const char* name;
    bool syncingAtTimer;
    // The round at the moment the work could run: when the timer fires if the node is not syncing,
    // otherwise when the sync completes.
    RoundNum roundWhenWorkRuns;
    bool wantWork;
  };
  const row rows[] = {
      {"not syncing", false, 10, true},
      {"not syncing, round already passed", false, 11, false},
      {"syncing, completes in the round", true, 10, true},
      {"syncing, completes in the next round", true, 11, false},
  };
  for (const row& r : rows) {
    recordingSteps s;
    NodeRoundWork w(&s);
    w.OnChangeRound(10);
    EXPECT_EQ(s.count("directory 10"), 0u) << r.name;
    s.inSync = r.syncingAtTimer;
    // Without a sync the round moves on before the timer fires. With one it stays at 10 until
    // completion, so the last row shows that the round is checked again when the sync ends, not
    // just when the timer fires.
    if (!r.syncingAtTimer) s.round = r.roundWhenWorkRuns;
    s.fireTimers();
    if (r.syncingAtTimer) {
      // The timer has fired, but a running sync must push the work back once more.
      EXPECT_EQ(s.count("directory 10"), 0u) << r.name;
      s.round = r.roundWhenWorkRuns;
      s.inSync = false;
      s.completeSync();
    }
    EXPECT_EQ(s.count("directory 10"), r.wantWork ? 1u : 0u) << r.name;
  }
}

TEST(NodeRoundWorkTest, RoundChangeTellsConfirmedTimeoutsOnlyWhenTheLedgerIsCurrent) {
  // The boundary is the round before the new one: for round 10, a ledger validated up to 9 or 10
  // is current, and one at 8 is not.
  const std::pair<RoundNum, bool> rows[] = {{9, true}, {10, true}, {8, false}};
  for (const auto& [validated, told] : rows) {
    recordingSteps s;
    s.latestValidated = validated;
    NodeRoundWork w(&s);
    w.OnChangeRound(10);
    EXPECT_EQ(s.count("NotifyConfirmedTxTimeoutsToShards"), told ? 1u : 0u) << validated;
    // Holds for all three rows, so leaving out the timeout notice does not cut the rest of the
    // round change short.
    EXPECT_EQ(s.calls.back(), "UpdateVmmMember");
  }
}

// A genesis node restarted some 30 s into a round passes that round's
// consensus start on its stored clock while it waits for peers, and one
// restarted some 38 s in before its sync has begun at all; the sync then
// begins the round anew, and a start queued before must wait for the new
// clock: a proposal made at once would be refused as too early in the round,
// and the round would get no proposal from the node.
TEST(NodeRoundWorkTest, ConsensusStartBeforeOrDuringSyncRunsAfterSyncOnlyForAStillCurrentUnvalidatedRound) {
  struct row {
    const char* name;
    // Chooses which of the two flags is raised. Before the sync has begun inSync is still false,
    // so the start has to be held back on syncNotYetStarted alone.
    bool beforeSyncBegan;
    RoundNum roundAtCompletion;
    RoundNum validatedAtCompletion;
    bool startCameAtCompletion;
    bool wantStart;
  };
  const row rows[] = {
      {"sync completes within the round", false, 10, 9, true, true},
      {"sync completes in the next round", false, 11, 9, true, false},
      {"sync brought the round's state already", false, 10, 10, true, false},
      {"sync began the round anew", false, 10, 9, false, false},
      {"before the sync: it completes within the round", true, 10, 9, true, true},
      {"before the sync: it began the round anew", true, 10, 9, false, false},
      {"before the sync: it completes in the next round", true, 11, 9, true, false},
  };
  for (const row& r : rows) {
    recordingSteps s;
    s.inSync = !r.beforeSyncBegan;
    s.syncNotYetStarted = r.beforeSyncBegan;
    NodeRoundWork w(&s);
    w.OnRoundConsensusStart(10);
    // consensusStartCame is true at this point in each row, so it is the sync condition that holds
    // the start back.
    EXPECT_EQ(s.count("consensus 10"), 0u) << r.name;
    EXPECT_EQ(s.count("prune 10"), 0u) << r.name;
    // The queued callback judges the node as it is at completion, so the flags, round, validated
    // round and clock result must all be in place before completeSync.
    s.inSync = false;
    s.syncNotYetStarted = false;
    s.round = r.roundAtCompletion;
    s.latestValidated = r.validatedAtCompletion;
    s.consensusStartCame = r.startCameAtCompletion;
    s.completeSync();
    EXPECT_EQ(s.count("consensus 10"), r.wantStart ? 1u : 0u) << r.name;
    // Pruning shares the fate of the consensus start: it is deferred with it and dropped with it.
    EXPECT_EQ(s.count("prune 10"), r.wantStart ? 1u : 0u) << r.name;
  }
}

// Events of three accounts: 1 changes its representative to another account
// and emigrates; 2 is evicted to shard 3 with two delegatees; 3 only
// arrives.
void rwFillEvents(ledger::roundstate::ValidatedEventList& l) {
  ledger::roundstate::ValidatedEvents& e1 = l.Events(rwAddr(1));
  // The target host, 7, differs from the account, 1. That makes account 1 follow another
  // representative and gives it priority 1.
  auto guest = std::make_shared<types::TxBecomeGuest>();
  guest->Type = types::TX_BECOME_GUEST;
  guest->TargetHost = rwAddr(7);
  e1.Representative = guest;
  types::TxBase em;
  em.Type = types::TX_TRANSFER_COIN;
  // The test sets nothing but the type on this transaction, which is enough for the emigration to
  // be reported.
  e1.Emigration = types::CreateTxData(em);
  ledger::roundstate::ValidatedEvents& e2 = l.Events(rwAddr(2));
  // DestP1 is one more than the shard number: 4 here is recorded as "to 3".
  e2.Eviction.DestP1 = 4;
  e2.Eviction.Delegatee = {rwAddr(8), rwAddr(9)};
  ledger::roundstate::ValidatedEvents& e3 = l.Events(rwAddr(3));
  e3.Immigration.RoundP1 = 11;
}

TEST(NodeRoundWorkTest, AccountsThatFollowAnotherRepresentativeAreHandledInTheSecondPass) {
  recordingSteps s;
  s.roundStates[10] = rwRS(9, 10);
  NodeRoundWork w(&s);
  ledger::roundstate::ValidatedEventList events;
  rwFillEvents(events);
  // Accounts 1 and 2 cover both priorities; 0 is handled in the first pass and 1 in the second.
  EXPECT_EQ(checkEventPriority(*events.Find(rwAddr(1))), 1);
  EXPECT_EQ(checkEventPriority(*events.Find(rwAddr(2))), 0);
  w.OnConfirmRoundState(10, &events, false);
  std::vector<std::string> eventCalls;
  // A confirmation records many other steps as well. rfind with position 0 is a prefix test, so
  // only the account events are kept, in their original order.
  for (const std::string& c : s.calls)
    if (c.rfind("repr", 0) == 0 || c.rfind("group", 0) == 0 || c.rfind("immigration", 0) == 0 ||
        c.rfind("emigration", 0) == 0 || c.rfind("eviction", 0) == 0)
      eventCalls.push_back(c);
  // Accounts 2 and 3 finish the first pass before account 1 is touched in the second. The
  // immigration step runs for each of the three accounts, even those with no immigration set, and
  // evictions and emigrations come after both passes.
  EXPECT_EQ(eventCalls, (std::vector<std::string>{"group 2 x2 to 3", "immigration 2", "immigration 3", "repr 1",
                                                  "immigration 1", "eviction 2", "emigration 1"}));
}

TEST(NodeRoundWorkTest, AHostMissingFromTheLedgerIsRecoveredUnlessAShardChangeIsPending) {
  struct row {
    bool hostInLedger;
    bool changeEvent;
    bool wantRecover;
    bool wantEmigration;
  };
  // A missing host with a pending change is treated as a move and yields an emigration. Without
  // that event the same absence means the working shard was lost, and recovery starts.
  const row rows[] = {{true, false, false, false}, {false, true, false, true}, {false, false, true, false}};
  for (const row& r : rows) {
    recordingSteps s;
    s.roundStates[10] = rwRS(9, 10);
    s.hostInLedger = r.hostInLedger;
    if (r.changeEvent) {
      ledger::roundstate::ValidatedEvents ev;
      // This event is built outside a ValidatedEventList, so its address is set by hand; the
      // recorder prints the 5 from e.Addr.
      ev.Addr = rwAddr(5);
      types::TxBase em;
      em.Type = types::TX_TRANSFER_COIN;
      ev.Emigration = types::CreateTxData(em);
      s.changeShardEvent = ev;
    }
    NodeRoundWork w(&s);
    // Null events are accepted: the shard change still goes through although the round brought no
    // event list.
    w.OnConfirmRoundState(10, nullptr, false);
    EXPECT_EQ(s.count("recoverLostHostWorkingShard"), r.wantRecover ? 1u : 0u);
    EXPECT_EQ(s.count("emigration 5"), r.wantEmigration ? 1u : 0u);
  }
}

TEST(NodeRoundWorkTest, ConfirmationWorkWaitsForSyncAndSkipsDirectoryNoticesWhenAsked) {
  struct row {
    const char* name;
    bool inSync;
    bool skipNotify;
    bool directoryPending;
    bool wantActivateNow;
    bool wantDirUpdates;
  };
  const row rows[] = {
      {"plain", false, false, false, true, true},
      {"syncing", true, false, false, false, true},
      {"skip notify", false, true, false, true, false},
      {"directory sync pending", false, false, true, true, false},
  };
  for (const row& r : rows) {
    recordingSteps s;
    // The previous round is 8 rather than 9, so the expected "8..10" shows that the range starts
    // from the state's own link and not from the round less one.
    s.roundStates[10] = rwRS(8, 10);
    s.inSync = r.inSync;
    // A pending directory sync stops the notices but is not the same as being in sync, so
    // activateLocal still runs at once in this row.
    if (r.directoryPending) s.pendingSync = network::protocol::SeDirectory;
    NodeRoundWork w(&s);
    w.OnConfirmRoundState(10, nullptr, r.skipNotify);
    EXPECT_EQ(s.count("activateLocal"), r.wantActivateNow ? 1u : 0u) << r.name;
    EXPECT_EQ(s.count("dirUpdates 8..10"), r.wantDirUpdates ? 1u : 0u) << r.name;
    EXPECT_EQ(s.calls.front(), "checkNodeState 10") << r.name;
    s.completeSync();
    // Holds for each row: the syncing one catches up now, and the others stay at one, which shows
    // that they did not also queue the work.
    EXPECT_EQ(s.count("activateLocal"), 1u) << r.name;
  }
}

TEST(NodeRoundWorkTest, RevivedAccountsAreLookedUpForFiveRoundsAfterTheirRevival) {
  recordingSteps s;
  s.revived[rwAddr(4)] = 20;
  NodeRoundWork w(&s);
  std::vector<RoundNum> lookedUp;
  for (RoundNum r = 20; r <= 27; ++r) {
    s.roundStates[r] = rwRS(r - 1, r);
    s.latestValidated = r;
    // Cleared for each round, so that the lookup counted below belongs to this confirmation.
    s.calls.clear();
    w.OnConfirmRoundState(r, nullptr, false);
    // The lookup uses the round before the confirmed one: confirming 20 records "revived 4 at 19".
    if (s.count("revived 4 at " + std::to_string(r - 1))) lookedUp.push_back(r);
  }
  // Revival in round 20 gives lookups in 20 itself and the five rounds after it. The loop runs on
  // to 27 to show that they stop and that the entry is removed.
  EXPECT_EQ(lookedUp, (std::vector<RoundNum>{20, 21, 22, 23, 24, 25}));
  EXPECT_TRUE(s.revived.empty());
}

TEST(NodeRoundWorkTest, AnEpochStateWithoutTheExpectedPivotSyncsItOnEveryConfirmation) {
  recordingSteps s;
  s.pivotMatches = false;
  NodeRoundWork w(&s);
  for (RoundNum r : {10, 11}) {
    s.roundStates[r] = rwRS(r - 1, r);
    w.OnConfirmRoundState(r, nullptr, false);
  }
  // Two confirmations give two requests, so an earlier request does not suppress a later one. They
  // go through AddSyncElements, not StartSync.
  EXPECT_EQ(s.directSyncs, (std::vector<SyncElements>{network::protocol::SeEpochState, network::protocol::SeEpochState}));
  EXPECT_TRUE(s.syncStarts.empty());
}

TEST(NodeRoundWorkTest, AWorldRoundStateAheadOfTheGlobalInfoEvictsOncePerRoundAfterSync) {
  recordingSteps s;
  s.wgiMatches = false;
  NodeRoundWork w(&s);
  ledger::world::WorldRoundState wrs;
  wrs.Core.NextRound = 30;
  w.OnConfirmWorldRoundState(&wrs, true);
  w.OnConfirmWorldRoundState(&wrs, true);
  w.OnConfirmWorldRoundState(&wrs, false);
  // Three confirmations start two syncs: the one called with false starts none, though its round
  // state is still processed.
  EXPECT_EQ(s.syncStarts, (std::vector<SyncElements>{network::protocol::SeWorldGlobalInfo, network::protocol::SeWorldGlobalInfo}));
  EXPECT_EQ(s.count("evict 30"), 0u);
  EXPECT_EQ(s.count("ProcessConfirmWRS 30"), 3u);
  s.completeSync();
  // Both waiting confirmations were for round 30, and together they evict once.
  EXPECT_EQ(s.count("evict 30"), 1u);
  EXPECT_EQ(s.count("pruneWGI 30"), 1u);

  // Once the global info matches there is nothing to wait for, so the eviction runs inside the
  // call and the count goes from 1 to 2.
  s.wgiMatches = true;
  w.OnConfirmWorldRoundState(&wrs, true);
  EXPECT_EQ(s.count("evict 30"), 2u);
  w.OnConfirmWorldRoundState(nullptr, true);
  // A null state is ignored: the count is the three earlier calls plus the matching one.
  EXPECT_EQ(s.count("ProcessConfirmWRS 30"), 4u);
}

TEST(NodeRoundWorkTest, TheWorldProposerDiscardsTheUnlockCallbacks) {
  recordingSteps s;
  NodeRoundWork w(&s);
  int ran = 0;
  w.AddProposeWUnlockCallback("a", [&] { ++ran; });
  // Adds 100 instead of 1, so ran would show which of the two callbacks under this key had run.
  w.AddProposeWUnlockCallback("a", [&] { ran += 100; });
  // Passing true drops the waiting callbacks without running them. The reset with false that
  // follows finds none left, so ran stays 0.
  w.ResetProposeWLock(true);
  w.ResetProposeWLock(false);
  EXPECT_EQ(ran, 0);
  // The discarded key is free again, and this time a reset with false runs the callback.
  w.AddProposeWUnlockCallback("a", [&] { ++ran; });
  w.ResetProposeWLock(false);
  EXPECT_EQ(ran, 1);

  s.calls.clear();
  w.SetProposeWLock(1, nullptr);
  w.SetProposeWLock(5, nullptr);
  // Round 1 is recorded as proposed without taking a lock. For round 5 the lock comes before the
  // proposal is stored.
  EXPECT_EQ(s.calls, (std::vector<std::string>{"proposed 1", "locked 4", "proposed 5"}));
}

TEST(NodeRoundWorkTest, WorkQueuedForSyncEndsQuietlyOnceTheNodeIsGone) {
  recordingSteps s;
  s.inSync = true;
  {
    // The inner scope destroys the node while its callback is still held by s, which outlives it.
    NodeRoundWork w(&s);
    w.OnRoundConsensusStart(10);
  }
  s.inSync = false;
  s.completeSync();
  // The round, the validated round and the clock flag would all still allow the start, so the zero
  // comes from the node being gone.
  EXPECT_EQ(s.count("consensus 10"), 0u);
}

}  // namespace
}  // namespace qc::node::state
