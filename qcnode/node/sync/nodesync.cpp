// The node sync context: adding elements, running them, the waits, the
// goal round state, the retry rules, completion, abort and endless
// repetition.
#include "node/sync/nodesync.h"

#include <utility>

#include "ledger/ledger.h"

#include "util/cerrors/cerrors.h"
#include "util/clog/clog.h"
#include "util/clog/countedline.h"
#include "util/strfmt/strfmt.h"

namespace qc::node::sync {

namespace {

namespace nsclog = util::clog;

constexpr const char* nodesyncRed = "\x1b[31m";
constexpr const char* nodesyncReset = "\x1b[0m";

// Every element from the lower of a and b up to the higher, both included.
SyncElements nodesyncBetween(SyncElements a, SyncElements b) {
  const uint32_t lo = a.v < b.v ? a.v : b.v;
  const uint32_t hi = a.v < b.v ? b.v : a.v;
  if (lo == 0) return SyncElements{};
  // Filling all bits below hi and cutting those below lo leaves the range: 0x10 and 0x100 give
  // 0x1ff without 0xf, which is 0x1f0. The lower value must be a single bit, since 0x30 - 1 is
  // 0x2f and the cut would then also remove 0x20.
  return SyncElements((hi | (hi - 1)) & ~(lo - 1));
}

// Compares by numeric value, so it is meant for one element at a time. SeWait5Sec lies above the
// range and may run in any context.
bool nodesyncIsMainOnly(SyncElements e) { return e.v >= SeWaitForIntraPeers.v && e.v <= SeWaitForAnyPeers.v; }

}  // namespace

syncContext::syncContext(INodeSyncEnv* e, LedgerRef l, bool isMainSync)
    : env(e), isNodeMainSync(isMainSync), ledger(std::move(l)) {
  // The scheduler is handed pointers to this object and to its tag, so a context must stay at its
  // address for as long as the scheduler is used.
  sched.Init(this);
  sched.Tag = &tag_;
  if (env) {
    tag_ = env->GetTag();
    env->InitTicketHolder(ticketHolder);
    lastProgress = env->GetLocalTime();
  }
}

// Clears the shared cell that the guarded callbacks look through. A callback that has already
// locked its token keeps the cell alive but then finds null in it, and so does not touch the
// destroyed context.
syncContext::~syncContext() { *life_ = nullptr; }

std::shared_ptr<syncContext> syncContext::createSyncContext(INodeSyncEnv* env, LedgerRef ledger, SyncElements se,
                                                            bool isMainSync) {
  auto sc = std::make_shared<syncContext>(env, std::move(ledger), isMainSync);
  if (se.v != 0) sc->SetSyncElements(se);
  return sc;
}

// ---- log lines ----

void syncContext::printArgs(unsigned level, std::string_view format, util::clog::Args args) {
  if (!env) return;
  const ShardNum shard = ledger ? ledger->GetShard() : -1;
  // The prefix and the caller's text are formatted separately, so a percent sign in the node id
  // cannot be taken for a format verb. Without a ledger the shard shows as -1.
  std::string line = util::strfmt::Sprintf("N%d#%02d(%s) ", shard, env->GetTag(), env->GetNodeIDShort());
  line += util::strfmt::Format(format, args);
  env->Log(nsclog::CL_LedgerSync.value(), level, line, true);
}

void syncContext::logSync(uint64_t category, unsigned level, const std::string& line) {
  if (env) env->Log(category, level, line, false);
}

// ---- callbacks that outlive nothing ----

std::function<void()> syncContext::guard(std::function<void(syncContext&)> fn) {
  // Holds the context weakly: a pending callback neither keeps it alive nor runs fn once it is
  // gone.
  std::weak_ptr<syncContext*> token = life_;
  return [token, fn = std::move(fn)] {
    if (std::shared_ptr<syncContext*> s = token.lock(); s && *s) fn(**s);
  };
}

std::function<bool()> syncContext::guardBool(std::function<void(syncContext&)> fn) {
  std::weak_ptr<syncContext*> token = life_;
  return [token, fn = std::move(fn)] {
    if (std::shared_ptr<syncContext*> s = token.lock(); s && *s) fn(**s);
    // The answer is true whether or not fn ran, so the caller cannot tell from it that the context
    // has gone.
    return true;
  };
}

void syncContext::later(int64_t seconds, std::function<void(syncContext&)> fn) {
  // Without an environment fn is dropped and never runs.
  if (env) env->AddSleepCallback(seconds, guard(std::move(fn)));
}

void syncContext::setSyncElementDone() {
  // The running element is read before the scheduler ends it. Only the end of a real element
  // counts as progress, so a call with nothing running leaves the time alone.
  if (sched.GetRunningSyncElement().v != 0 && env) lastProgress = env->GetLocalTime();
  sched.SetSyncElementDone();
}

// ---- adding and running elements ----

void syncContext::SetSyncElements(SyncElements se) {
  if (se.Has(SeBasisInfo) && se.Has(SeLatestWRS))
    Print(1, "%sSeBasisInfo and SeLatestWRS cannot be set together%s\n", nodesyncRed, nodesyncReset);
  // Has to be asked before the new elements go in. Work that begins after an idle stretch starts
  // with a fresh progress time.
  if (sched.IsDone() && env) lastProgress = env->GetLocalTime();
  sched.SetSyncElements(se);
  const SyncElements before = sched.GetPendingSyncElements();
  // The warning above changes nothing; the conflict is settled here, where SeBasisInfo wins. The
  // test looks at what is scheduled, so it also catches a pair that came in through two separate
  // calls.
  if (sched.IsSyncScheduled(SeBasisInfo)) sched.ClearSyncElements(SeLatestWRS);
  if (!isNodeMainSync && sched.IsSyncScheduled(SeCurrentList)) sched.ClearSyncElements(SeCurrentList);
  // The precheck snapshot shows what is left after the removals.
  if (isNodeMainSync && env && !(before == sched.GetPendingSyncElements()))
    env->SetPrecheckSyncElements(sched.GetRemainingSyncElements());
}

void syncContext::SetGoalRS(const ledger::roundstate::RoundState& rs, bool polka) {
  // An empty round state (as recovery passes) clears the goal: the sync then
  // works towards the latest validated round state it learns of.
  if (rs.Proposer == Address{} && rs.Core.Equal(ledger::roundstate::RSCore{})) {
    goalRS.reset();
    goalRSPolka = false;
    return;
  }
  // A deep copy, so later changes to the caller's round state do not move the goal.
  goalRS = std::make_shared<ledger::roundstate::RoundState>(rs.DeepCopy());
  goalRSPolka = polka;
}

void syncContext::ProcessPendingSyncElements() {
  // Tells OnSyncComplete that it is being called from inside the scheduler, so that it leaves the
  // working-shard check to the code below.
  inScheduler = true;
  sched.ProcessPendingSyncElements();
  inScheduler = false;
  // The host's working-shard check of an accepted completion needs the
  // scheduler's running flag cleared, which happens only after the
  // completion callback has returned.
  if (moveCheckDue) {
    // Cleared before the call, so one completion leads to one check.
    moveCheckDue = false;
    moveToHostWorkingShard();
  }
}

void syncContext::DoSyncElement(SyncElements top) {
  Print(6, "DoSyncElement, element:%v\n", top);
  // Numbers each start of an element. Delayed callbacks remember the number and do nothing when it
  // has changed, which tells a later run of the same element from the one they belong to.
  ++runSeq;
  if (!isNodeMainSync && nodesyncIsMainOnly(top)) {
    (void)sched.SkipSyncElement();
    return;
  }
  Error err;
  // Each case is a single element bit. A combined or unknown value reaches the default and starts
  // nothing.
  switch (top.v) {
    case 0x1: applySyncedData(); break;
    case 0x2: err = requestCurrentListSync(); break;
    case 0x4: err = requestExpressTxRefListSync(); break;
    case 0x8: err = requestVmPreviewHashTableSync(); break;
    case 0x10: err = requestReceiveListSync(); break;
    case 0x20: err = requestAccountsSync(); break;
    case 0x40: err = requestDirectorySync(); break;
    case 0x80: err = requestEpochStateSync(); break;
    case 0x100: err = triggerLatestRSSync(); break;
    case 0x200: err = requestRSChainSync(); break;
    case 0x400: waitForPeerConnect(SeWaitForIntraPeers, 1, false); break;
    case 0x800: err = requestHostWorkingShardSync(); break;
    case 0x1000: err = requestWorldGlobalInfoSync(); break;
    case 0x2000: err = requestShardsSync(); break;
    case 0x4000: err = requestWRSChainSync(); break;
    case 0x8000: err = requestLatestWRSSync(); break;
    case 0x10000: err = requestBasisInfoSync(); break;
    case 0x20000: waitForPeerConnect(SeWaitForAnyPeers, 1, true); break;
    case 0x40000: {
      // Ends this run of the wait only: not an element started after the
      // wait was dropped, nor a later wait.
      const uint64_t seq = runSeq;
      later(5, [seq](syncContext& c) {
        if (c.runSeq == seq && c.sched.GetRunningSyncElement() == SeWait5Sec) c.setSyncElementDone();
      });
      break;
    }
    default: break;
  }
  // Only a request that fails to start comes here. Whichever element it was, the ticket is given
  // up and a retry of all elements is asked for.
  if (err) {
    Print(1, "failed to process sync element, element:%v, err:%v\n", top, err);
    ticketHolder.DropTicket();
    if (env) env->RetrySync(this, state::SYNC_ALL_ELEMENTS);
  }
}

int64_t syncContext::GetLocalTime() { return env ? env->GetLocalTime() : 0; }

bool syncContext::IsRepetitionCheckingSyncElement(SyncElements e) {
  // The two peer waits put themselves back every five seconds until a peer is there, so their
  // repetition is normal and not a sign of a stuck sync.
  return !(e == SeWaitForAnyPeers || e == SeWaitForIntraPeers);
}

void syncContext::waitForPeerConnect(SyncElements top, int minPeerCount, bool includeExternalPeers) {
  const bool genesis = env->StartedAsGenesis();
  // A genesis node passes without any peers. For the others the last argument restricts the count
  // when the wait is for intra peers.
  const bool over = genesis || env->GetPeerCount(includeExternalPeers, top == SeWaitForIntraPeers) >= minPeerCount;
  if (over) {
    if (genesis) Print(6, "escaped from sync-basis-info because i am genesis.\n");
    setSyncElementDone();
    return;
  }
  const uint64_t seq = runSeq;
  later(5, [top, seq](syncContext& c) {
    // A wait that was dropped meanwhile is not re-armed.
    if (c.runSeq != seq || !(c.sched.GetRunningSyncElement() == top)) return;
    if (top == SeWaitForIntraPeers) {
      // This may add more than the wait itself: when the node's round is too far past the latest
      // WRS, everything from this element up to SeWaitForAnyPeers except SeBasisInfo is scheduled
      // again.
      c.retryWorldSync(SeWaitForIntraPeers);
    } else {
      c.SetSyncElements(top);
    }
    c.setSyncElementDone();
  });
}

void syncContext::OnRunningSyncElementChanged(SyncElements remaining) {
  if (isNodeMainSync && env) env->SetPrecheckSyncElements(remaining);
  // Nothing left is not yet completion. That is decided in OnSyncComplete, which can still refuse
  // it, so the completed flag is not touched here.
  if (remaining.v == 0) return;
  if (remaining.Has(SeBasisInfo) && remaining.Has(SeLatestWRS))
    Print(1, "%sSeBasisInfo and SeLatestWRS cannot run together%s\n", nodesyncRed, nodesyncReset);
  if (env) env->SetSyncCompleted(this, false);
}

bool syncContext::OnSyncComplete() {
  if (!isNodeMainSync) return false;
  // A true answer from the inspection refuses the completion: the goal stays, and neither the end
  // of the first sync nor the completed flag is reported.
  if (inspectSyncedData()) return false;
  if (env) {
    env->EndFirstSync(ledger);
    env->SetSyncCompleted(this, true);
  }
  clearGoal();
  // The host's working shard is looked up once the scheduler has cleared
  // its running flag (ProcessPendingSyncElements).
  if (inScheduler) {
    moveCheckDue = true;
  } else {
    moveToHostWorkingShard();
  }
  Print(6, "%s\n", sched.FetchSyncHistory());
  return true;
}

void syncContext::moveToHostWorkingShard() {
  if (!env || !ledger) return;
  const std::optional<Address> host = env->GetHost();
  // There is nothing to move without a host, or when the ledger already holds the host's account.
  if (!host || env->HasAccount(ledger, *host)) return;
  std::weak_ptr<syncContext*> token = life_;
  (void)env->RequestAccountWorkingShard(*host, env->GetRound(), true, [token](std::optional<ShardNum> shard) {
    std::shared_ptr<syncContext*> s = token.lock();
    if (!s || !*s || !shard) return;
    syncContext& c = **s;
    // The answer may come much later, so the conditions are tested again: a sync that has started
    // meanwhile must not have its shard changed under it.
    if (!c.isNodeMainSync || c.sched.IsRunning()) return;
    if (*shard == c.env->GetLocalShard() || c.env->HasNodeMoveMsg()) return;
    c.env->SetLocalShard(*shard);
    (void)c.env->ResetLedgerWithNewShard(*shard);
    // A goal left from the former shard must not steer the sync of the new one.
    c.clearGoal();
    c.env->RetrySync(&c, state::SYNC_LOCAL_SHARD_ELEMENTS);
  }, nullptr);
}

void syncContext::OnSyncAborted() {
  // An abort is no completion: the main context stays syncing and plans
  // the whole sync again; a presync context simply stops.
  clearGoal();
  if (isNodeMainSync) SetSyncElements(state::SYNC_ALL_ELEMENTS);
}

void syncContext::OnSyncElementFail(SyncElements top, const std::string& logStr) {
  (void)top;
  Print(1, "%stoo many repeat for %v, so try resync%s\n", nodesyncRed, logStr, nodesyncReset);
  clearGoal();
  // The main context restarts through the environment with the resync elements, while another
  // context only schedules the local shard elements in itself.
  if (isNodeMainSync) {
    if (env) env->RetrySync(this, state::SYNC_RESYNC_ELEMENTS);
  } else {
    SetSyncElements(state::SYNC_LOCAL_SHARD_ELEMENTS);
  }
}

// ---- retry rules ----

void syncContext::retryWorldSync(SyncElements element) {
  ticketHolder.DropTicket();
  // Relies on the numeric order of the elements. From SeLatestWRS upward the element is repeated
  // together with the wait for any peers, with no look at the round.
  if (element.v >= SeLatestWRS.v) {
    SetSyncElements(element | SeWaitForAnyPeers);
    return;
  }
  const std::optional<RoundNum> wrs = env->LatestWRSNextRound();
  // With a latest WRS next round of 40, rounds up to 41 repeat just this element. From 42 on, or
  // with no WRS known, the wider range below is scheduled.
  if (wrs && env->GetRound() < *wrs + 2) {
    SetSyncElements(element);
    return;
  }
  SyncElements se = nodesyncBetween(element, SeWaitForAnyPeers);
  // The range holds both SeBasisInfo and SeLatestWRS here. Left in, SeBasisInfo would make
  // SetSyncElements throw SeLatestWRS out.
  se.Clear(SeBasisInfo);
  SetSyncElements(se);
}

void syncContext::retryLocalSync(RoundNum goalRSRound, SyncElements element) {
  // A late failure of an element that is no longer running must not disturb the one that is.
  if (!(sched.GetRunningSyncElement() == element)) return;
  ticketHolder.DropTicket();
  const RoundNum slack = element == network::protocol::SeVmPreviewHashTable ? 0 : 2;
  const std::optional<RoundNum> wrs = env->LatestWRSNextRound();
  // The limit is included: with 40 and a slack of 2, rounds up to 42 stay in the local retry, and
  // for SeVmPreviewHashTable only those up to 40.
  if (wrs && env->GetRound() <= *wrs + slack) {
    // The ledger has moved on past the goal of the failed request: for goal round 30 and slack 2
    // this begins at validated round 33. The steps up to the intra-peer wait are then repeated
    // too. A goal round of 0 turns the test off.
    if (goalRSRound != 0 && ledger && env->GetLatestValidatedRound(ledger) > goalRSRound + slack) {
      SetSyncElements(nodesyncBetween(element, SeWaitForIntraPeers));
    } else if (isNodeMainSync && ledger && env->GetNetworkShard() != ledger->GetShard()) {
      SetSyncElements(nodesyncBetween(element, SeWorkingShard));
    } else {
      SetSyncElements(element);
    }
  } else {
    SyncElements se = nodesyncBetween(element, SeWaitForAnyPeers);
    // As in retryWorldSync, SeBasisInfo may not stay in a range that also holds SeLatestWRS.
    if (element.v <= SeLatestWRS.v) se.Clear(SeBasisInfo);
    env->RetrySync(this, se);
    // retrySync dropped the running element without a history entry.
    return;
  }
  setSyncElementDone();
}

// ---- the goal round state ----

std::pair<RoundNum, Digest> syncContext::updateGoalRSFromWorldInfo() {
  if (ledger) {
    if (RoundStateRef latest = env->WorldLatestRoundState(ledger->GetShard())) {
      // Only a strictly newer round state replaces the goal, so one of the same round keeps the
      // present goal and its polka mark.
      if (!goalRS || goalRS->Core.NextRound < latest->Core.NextRound) {
        goalRS = latest;
        goalRSPolka = false;
      }
    }
  }
  // A polka goal yields the round before it: with NextRound 41 and PrevNextRound 40 the result is
  // 40 with PrevLink. Otherwise it is 41 with the goal's own hash.
  if (goalRS && goalRSPolka) return {goalRS->Core.PrevNextRound, goalRS->Core.PrevLink};
  if (goalRS) return {goalRS->Core.NextRound, goalRS->CalculateHash()};
  // Round 0 means no goal, which retryLocalSync also understands.
  return {0, Digest{}};
}

std::pair<bool, RoundStateRef> syncContext::canSyncToGoalRS(SyncElements transitionSeWhenBlocked) {
  RoundStateRef goal = goalRS;
  // The fallback to the validated round state is used for this call only and is not stored as the
  // goal.
  if (!goal || goal->IsBlank()) goal = ledger ? env->GetValidatedRoundState(ledger, env->GetRound(), true) : nullptr;
  const bool blocked =
      !goal || (ledger && env->GetLatestValidatedRound(ledger) < goal->Core.NextRound && !goalRSPolka);
  // On a false result the running element has already been ended and its successors scheduled, so
  // the caller must not end it again. Here the goal is missing, or lies ahead of what the ledger
  // has validated and is not a polka goal.
  if (blocked) {
    setSyncElementDone();
    SetSyncElements(SYNC_ROUND_STATE_ELEMENTS);
    return {false, nullptr};
  }
  // An empty transition set skips the two shard checks below, as there would be nothing to switch
  // to.
  if (transitionSeWhenBlocked.v == 0) return {true, goal};
  // While the main sync still has SeShards to do, the work is put off by scheduling the transition
  // elements instead.
  if (env->MainSyncHas(SeShards)) {
    setSyncElementDone();
    SetSyncElements(transitionSeWhenBlocked);
    return {false, nullptr};
  }
  if (env->IsNotShardCountMatching(goal->Core.NextRound)) {
    setSyncElementDone();
    env->SyncDueToShardCountMismatch();
    SetSyncElements(transitionSeWhenBlocked);
    return {false, nullptr};
  }
  return {true, goal};
}

// ---- the TCP download server ----

void syncContext::updateTcpDownloadServerIP() {
  if (!env) return;
  const std::optional<ShardNum> clientShard = env->TcpDownloadClientShard();
  if (!clientShard) return;
  logSync(nsclog::CL_TcpDownload.value(), 1, "Request updateTcpDownloadServerIP\n");
  const ShardNum local = env->GetLocalShard();
  // No request goes out when the client already works on the local shard; the line logs both shard
  // numbers.
  if (*clientShard == local) {
    logSync(nsclog::CL_TcpDownload.value(), 1,
            util::strfmt::Sprintf("fail updateTcpDownloadServerIP (%d):(%d)\n", *clientShard, local));
    return;
  }
  std::weak_ptr<syncContext*> token = life_;
  env->RequestTcpDownloadServerIP(ticketHolder, [token](const std::string& ipPort) {
    std::shared_ptr<syncContext*> s = token.lock();
    if (!s || !*s) return;
    syncContext& c = **s;
    // The answer is only logged here. The address comes from outside the node, so it passes
    // through OutsideText before it enters the line.
    c.logSync(nsclog::CL_TcpDownload.value(), 1,
              util::strfmt::Sprintf("updateTcpDownloadServerIP:%s shard:%d\n", util::clog::OutsideText(ipPort),
                                    c.env->GetLocalShard()));
  });
}

}  // namespace qc::node::sync
