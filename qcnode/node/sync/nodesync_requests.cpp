// The requests of the node sync context's elements: world elements through
// the world context, local elements through a fresh ledger sync context,
// the host's working shard through the local context; and what each
// completion, expiry or failure queues next.
#include <iterator>
#include <utility>

#include "ledger/ledger.h"
#include "ledger/roundstate/epochstate.h"
#include "node/sync/nodesync.h"
#include "util/cerrors/cerrors.h"
#include "util/clog/clog.h"
#include "util/strfmt/strfmt.h"

namespace qc::node::sync {

namespace {

namespace reqclog = util::clog;

const char* const nodesyncSwappedText = "internal error: synct has changed during sync";

}  // namespace

// The check is on identity: both references must name the same ledger object, whatever the two
// ledgers hold. Completions call it only when they carry no error of their own, so an answer for a
// ledger that has since been replaced takes the failure path and its element is run again instead
// of counting as done.
Error syncContext::swappedLedgerError(const LedgerRef& requested) const {
  if (ledger == requested) return {};
  return util::cerrors::Newf(SYNC_ERR_INTERNAL, "%s", nodesyncSwappedText);
}

// ---- world elements (main context only) ----

Error syncContext::requestBasisInfoSync() {
  return env->RequestBasisInfoSync(
      guard([](syncContext& c) {
        // A negative local shard means none has been chosen yet. It becomes the host's home shard,
        // or shard 0 without a host, and a ledger already present is moved along with it. A shard
        // chosen earlier is left as it is.
        if (c.env->GetLocalShard() < 0) {
          const std::optional<Address> host = c.env->GetHost();
          const ShardNum home = host ? c.env->CalculateHomeShard(*host, c.env->GetShardCount()) : 0;
          c.env->SetLocalShard(home);
          if (c.ledger) c.env->SetShard(c.ledger, home);
        }
        // Any answer, even one that arrives after the element has stopped running, gives back the
        // full number of tries and withdraws the claim to an own world. From then on the
        // inspection no longer accepts a missing world round state.
        c.genesisClockTries = 0;
        c.genesisOwnWorld = false;
        if (c.sched.GetRunningSyncElement() == SeBasisInfo) c.setSyncElementDone();
      }),
      guardBool([](syncContext& c) {
        if (!(c.sched.GetRunningSyncElement() == SeBasisInfo)) return;
        if (c.env->StartedAsGenesis()) {
          // True means that another survey is already timed, so the element must be left running
          // here; ending it would let the sync move on without a round clock.
          if (c.askGenesisClockAgain()) return;
          c.genesisClockTries = 0;
          c.genesisOwnWorld = true;
          c.env->RecreateRoundInfo();
          // The order matters: the queue is emptied first and the apply step added afterwards, as
          // clearing second would drop that step too. What remains is only the apply step, because
          // no peer is there to serve the other elements.
          c.sched.ClearPendingSyncElements();
          c.SetSyncElements(SeApplySyncedData);
          c.setSyncElementDone();
          if (c.env->GetLocalShard() != 0) c.env->RequestGenesis0Info();
          // The flag keeps a second unanswered survey from starting another chain of looks beside
          // the first. In rounds 0 and 1 no watch is started.
          if (!c.laterRoundWatched && c.env->GetRound() >= 2) {
            c.laterRoundWatched = true;
            c.watchForLaterRound(0);
          }
          return;
        }
        c.retryWorldSync(SeBasisInfo);
        c.setSyncElementDone();
      }));
}

// Returns true when it has timed another survey, false when the caller must begin the stored
// round. With pauses of 2, 5 and 10 s, connected peers that never answer get four surveys: the
// fourth expiry finds genesisClockTries at 3, equal to tries, and gets false.
bool syncContext::askGenesisClockAgain() {
  constexpr size_t tries = std::size(GENESIS_CLOCK_RETRY_PAUSES);
  // A genesis node in its first round is the clock's origin (a new
  // network): its peers only follow it.
  if (genesisClockTries >= tries || env->GetRound() < 2 || env->GetPeerCount(true, false) <= 0) return false;
  // The index is used before it is raised, so the first retry takes pause 0 and the line below
  // already prints it as try 1.
  const int64_t pause = GENESIS_CLOCK_RETRY_PAUSES[genesisClockTries++];
  Print(1, "no peer gave the round clock, asking again in %ds (%d of %d)\n", pause, genesisClockTries, tries);
  // The element stays running through the pause; a run dropped meanwhile
  // is not asked again.
  const uint64_t seq = runSeq;
  later(pause, [seq](syncContext& c) {
    if (c.runSeq != seq || !(c.sched.GetRunningSyncElement() == SeBasisInfo)) return;
    // The element is queued again while its old run still counts as running; ending that run then
    // leaves it pending, and the next pass over the queue sends a fresh survey.
    c.SetSyncElements(SeBasisInfo);
    c.setSyncElementDone();
  });
  return true;
}

// A chain of single timers: each look that leads nowhere arms the one for step + 1, and the chain
// ends when the table of pauses is used up or a later round is found. With pauses of 10, 20, 40
// and 80 s there are at most four looks, and one made without peers uses up its step without
// asking.
void syncContext::watchForLaterRound(size_t step) {
  if (step >= std::size(GENESIS_LATER_ROUND_PAUSES)) return;
  later(GENESIS_LATER_ROUND_PAUSES[step], [step](syncContext& c) {
    // A sync under way asks the peers itself, with the same survey.
    if (c.sched.GetRemainingSyncElements().v != 0 || c.env->GetPeerCount(true, false) <= 0) {
      c.watchForLaterRound(step + 1);
      return;
    }
    std::weak_ptr<syncContext*> token = c.life_;
    Error err = c.env->RequestPeersRound([token, step](RoundNum peers, RoundNum own) {
      std::shared_ptr<syncContext*> s = token.lock();
      if (!s || !*s) return;
      syncContext& cc = **s;
      // The remaining elements are tested again because a sync may have begun between the question
      // and the answer. Equal rounds count as nothing new, and so does a peers' round of 0: with
      // own at 10, 13 starts a sync while 10 and 0 do not.
      if (peers <= own || cc.sched.GetRemainingSyncElements().v != 0) {
        cc.watchForLaterRound(step + 1);
        return;
      }
      cc.Print(1, "the peers' round clock is at round %d, this node's at %d: syncing from them\n", peers, own);
      cc.env->RetrySync(&cc, state::SYNC_ALL_ELEMENTS);
    });
    // A request that fails to start uses up its step just as a fruitless answer does.
    if (err) {
      c.Print(1, "asking the peers' round clock: %v\n", err);
      c.watchForLaterRound(step + 1);
    }
  });
}

Error syncContext::requestLatestWRSSync() {
  return env->RequestLatestWRSSync(guard([](syncContext& c) {
                                     if (c.sched.GetRunningSyncElement() == SeLatestWRS) c.setSyncElementDone();
                                   }),
                                   guardBool([](syncContext& c) {
                                     if (!(c.sched.GetRunningSyncElement() == SeLatestWRS)) return;
                                     // For a survey element the retry also queues the wait for
                                     // peers: with the newest world round state at 9 and the clock
                                     // at round 10, pending becomes 0x28000, the survey's 0x8000
                                     // and the wait's 0x20000.
                                     c.retryWorldSync(SeLatestWRS);
                                     c.setSyncElementDone();
                                   }));
}

Error syncContext::requestWRSChainSync() {
  std::weak_ptr<syncContext*> token = life_;
  return env->RequestWRSChainSync(
      ticketHolder,
      [token](uint32_t) {
        std::shared_ptr<syncContext*> s = token.lock();
        if (!s || !*s) return;
        syncContext& c = **s;
        if (!(c.sched.GetRunningSyncElement() == SeWRSChain)) return;
        const SyncWorldFacts w = c.env->WorldFacts();
        // The shards are fetched only if there is a world round state to check them against and
        // its root hash does not verify; a set already scheduled is not queued twice.
        if (w.hasWRS && !c.sched.IsSyncScheduled(SeShards) && !w.rootHashVerifies) c.SetSyncElements(SeShards);
        // Gaps in the chain are asked for on the side. Their errors are dropped and the element
        // ends below without waiting for them.
        for (const auto& [bottom, top] : c.env->LackingWRSHeights())
          (void)c.env->RequestLackingWRSChainSync(c.ticketHolder, bottom, top);
        c.setSyncElementDone();
      },
      guardBool([](syncContext& c) {
        if (!(c.sched.GetRunningSyncElement() == SeWRSChain)) return;
        c.retryWorldSync(SeWRSChain);
        c.setSyncElementDone();
      }));
}

Error syncContext::requestShardsSync() {
  return env->RequestShardsSync(
      ticketHolder,
      guard([](syncContext& c) {
        if (!(c.sched.GetRunningSyncElement() == SeShards)) return;
        // The update must stay ahead of the IsSyncScheduled test: the && would otherwise skip it,
        // and its effect on the ledger, whenever the epoch state is already queued.
        if (c.ledger && c.env->UpdateEpochStateFromWorldInfo(c.ledger) && !c.sched.IsSyncScheduled(SeEpochState))
          c.SetSyncElements(SeRSChain | SeEpochState);
        c.setSyncElementDone();
      }),
      guardBool([](syncContext& c) {
        if (!(c.sched.GetRunningSyncElement() == SeShards)) return;
        // How much is queued depends on the age of the world view. At round 10 a newest world
        // round state of 9 repeats the shards alone (0x2000), while one of 5 widens the set to
        // 0x2E000, up to the wait for peers but without basis info.
        c.retryWorldSync(SeShards);
        c.setSyncElementDone();
      }));
}

Error syncContext::requestWorldGlobalInfoSync() {
  return env->RequestWorldGlobalInfoSync(ticketHolder, guard([](syncContext& c) {
                                           if (c.sched.GetRunningSyncElement() == SeWorldGlobalInfo)
                                             c.setSyncElementDone();
                                         }),
                                         guardBool([](syncContext& c) {
                                           if (!(c.sched.GetRunningSyncElement() == SeWorldGlobalInfo)) return;
                                           c.retryWorldSync(SeWorldGlobalInfo);
                                           c.setSyncElementDone();
                                         }));
}

Error syncContext::requestHostWorkingShardSync() {
  // With a node move message at hand the working shard is not looked up, and the element ends at
  // once.
  if (env->HasNodeMoveMsg()) {
    setSyncElementDone();
    return {};
  }
  logSync(reqclog::CL_TcpDownload.value(), 1, "RequestAccountWorkingShard\n");
  const std::optional<Address> host = env->GetHost();
  if (!host) {
    // No host: its home shard is shard 0.
    if (env->GetLocalShard() != 0) {
      env->SetLocalShard(0);
      (void)env->ResetLedgerWithNewShard(0);
      // The goal was a round state of the shard just left, so it must not steer the ledger that
      // has been reset to shard 0.
      clearGoal();
    }
    setSyncElementDone();
    return {};
  }
  std::weak_ptr<syncContext*> token = life_;
  const Address addr = *host;
  // The answer may come before this call returns, so the callback does all the work and nothing
  // may follow the request here.
  return env->RequestAccountWorkingShard(addr, env->GetRound(), false, [token, addr](std::optional<ShardNum> ws) {
    std::shared_ptr<syncContext*> s = token.lock();
    if (!s || !*s) return;
    syncContext& c = **s;
    if (!(c.sched.GetRunningSyncElement() == SeWorkingShard)) return;
    // An answer without a shard falls back to the home shard computed from the host's address, so
    // the comparison below has a shard in either case.
    const ShardNum working = ws ? *ws : c.env->CalculateHomeShard(addr, c.env->GetShardCount());
    const ShardNum local = c.env->GetLocalShard();
    c.logSync(reqclog::CL_TcpDownload.value(), 1,
              util::strfmt::Sprintf("RequestAccountWorkingShard response workingShard:%d, localShard:%d\n", working,
                                    local));
    if (working != local) {
      c.env->SetLocalShard(working);
      (void)c.env->ResetLedgerWithNewShard(working);
      c.clearGoal();
      if (!c.env->StartedAsGenesis()) c.env->RequestWorkingShardPeer(working);
    }
    c.setSyncElementDone();
  }, guard([](syncContext& c) {
    // An expiry is not retried: the node keeps its present local shard and the sync goes on.
    if (c.sched.GetRunningSyncElement() == SeWorkingShard) c.setSyncElementDone();
  }));
}

// ---- local elements ----

Error syncContext::triggerLatestRSSync() {
  const RoundNum cur = env->GetRound();
  // A goal at most one round behind the clock is near enough: at round 40 a goal of 39 ends the
  // element, while one of 20 sends the survey. The test on cur keeps out round 0, which has no
  // round before it.
  if (goalRS && goalRS->Core.NextRound >= static_cast<RoundNum>(cur - 1) && cur >= 1) {
    setSyncElementDone();
    return {};
  }
  // The lower bound given to the survey. A polka goal counts only up to its PrevNextRound, a
  // validated goal up to its NextRound, and without a goal the bound is 0.
  const RoundNum known = goalRS ? (goalRSPolka ? goalRS->Core.PrevNextRound : goalRS->Core.NextRound) : 0;
  std::weak_ptr<syncContext*> token = life_;
  Error err = env->RequestLatestRSSync(
      ledger, known,
      [token, known](RoundStateRef rs) {
        std::shared_ptr<syncContext*> s = token.lock();
        if (!s || !*s || !rs) return;
        syncContext& c = **s;
        // Two bounds, because the goal may have risen since the request: the answer must beat both
        // the round known then and the goal held now. There is no test of the running element, as
        // the trigger has normally ended before the answer arrives.
        if (rs->Core.NextRound > known && (!c.goalRS || rs->Core.NextRound > c.goalRS->Core.NextRound)) {
          c.goalRS = rs;
          c.goalRSPolka = false;
          c.SetSyncElements(SYNC_ROUND_STATE_ELEMENTS);
        }
      },
      [] { return true; });
  // The trigger ends as soon as the survey is out, so the sync is not held up by slow peers. A
  // newer state found later queues the round-state elements by itself.
  if (sched.GetRunningSyncElement() == SeLatestRSTrigger) setSyncElementDone();
  return err;
}

Error syncContext::requestRSChainSync() {
  if (!ledger) return Error::Text("rs is nil");
  // Shards are numbered from 0, so a ledger of shard 3 needs a count of at least 4. Below that no
  // chain can be asked for, and the handling of a changed shard count takes over.
  if (ledger->GetShard() >= env->GetShardCount()) {
    setSyncElementDone();
    env->SyncDueToShardCountMismatch();
    return {};
  }
  const auto [round, hash] = updateGoalRSFromWorldInfo();
  // Round 0 means that no goal is known. The main sync reports an error, which leads to a retry of
  // all elements; a presync waits 5 s and then tries the chain again.
  if (round == 0) {
    if (isNodeMainSync) return Error::Text("rs is nil");
    SetSyncElements(SeWait5Sec | SeRSChain);
    setSyncElementDone();
    return {};
  }
  // Without the world's record of this shard the chain request has to wait: the shards are queued
  // with it and run first.
  if (!env->ShardFacts(ledger->GetShard()).exists) {
    SetSyncElements(SeShards | SeRSChain);
    setSyncElementDone();
    return {};
  }
  // The answer's states are the first a ledger without any takes, ahead of
  // the accounts that hold their voters: its first sync is recorded before
  // they can be stored, so that a start after a stop or a kill at any later
  // step reads the ledger and syncs on.
  if (isNodeMainSync && !env->HasRoundState(ledger)) {
    if (Error err = env->MarkFirstSync(ledger)) return err;
  }
  std::weak_ptr<syncContext*> token = life_;
  // Holding the reference keeps the old ledger alive, so a replacement cannot take over its
  // address and pass for it in swappedLedgerError.
  const LedgerRef requested = ledger;
  // Moves the goal to the validated round state and marks it as no polka. If none is validated the
  // goal stays as it was, and the queue is never touched here.
  auto setValidatedGoal = [token]() {
    std::shared_ptr<syncContext*> s = token.lock();
    if (!s || !*s) return;
    syncContext& c = **s;
    if (!c.ledger) return;
    if (RoundStateRef v = c.env->GetValidatedRoundState(c.ledger, c.env->GetRound(), false)) {
      c.goalRS = v;
      c.goalRSPolka = false;
    }
  };
  return env->RequestRSChainSync(
      ledger, ticketHolder, hash, round,
      [token, requested](uint32_t connected, Error err) {
        std::shared_ptr<syncContext*> s = token.lock();
        if (!s || !*s) return;
        syncContext& c = **s;
        if (!err) err = c.swappedLedgerError(requested);
        if (err) {
          // The goal is read again instead of reusing the round asked for, since the world info
          // may have moved on while the request was out.
          const RoundNum again = c.updateGoalRSFromWorldInfo().first;
          c.retryLocalSync(again, SeRSChain);
        } else if (c.sched.GetRunningSyncElement() == SeRSChain) {
          if (connected != 0) {
            c.env->RaiseConsensusLock(c.ledger);
            if (RoundStateRef v = c.env->GetValidatedRoundState(c.ledger, c.env->GetRound(), false)) {
              c.goalRS = v;
              c.goalRSPolka = false;
            }
            // New round states can leave the accounts behind. If the goal is round 30 and the
            // ledger's accounts hash there differs from its AcctHash, accounts and current list
            // are queued, unless the accounts are already pending.
            if (c.goalRS && !c.sched.GetPendingSyncElements().Has(SeAccounts) &&
                c.env->AccountsRootHash(c.ledger, c.goalRS->Core.NextRound) != c.goalRS->Core.AcctHash)
              c.SetSyncElements(SeAccounts | SeCurrentList);
          }
          c.setSyncElementDone();
        }
        c.Print(6, "requestRSChainSync end\n");
      },
      guard([](syncContext& c) {
        const RoundNum again = c.updateGoalRSFromWorldInfo().first;
        c.retryLocalSync(again, SeRSChain);
      }),
      setValidatedGoal);
}

Error syncContext::requestEpochStateSync() {
  // When this says no, it has already dealt with the queue, for example by putting the round-state
  // elements first. The caller therefore returns without an error and without ending the element
  // itself.
  auto [go, goal] = canSyncToGoalRS(SyncElements{});
  if (!go) return {};
  ledger::roundstate::IncentiveInfoPtr incentive;
  RoundNum incentiveRound = 0;
  const SyncShardFacts s = env->ShardFacts(ledger->GetShard());
  if (s.exists && s.newestIncentive) {
    incentive = s.newestIncentive;
    incentiveRound = s.newestIncentive->Round;
  }
  // The newer incentive wins and a tie keeps the shard's own: with the shard's at round 12 and the
  // goal's at 20, the goal's is used. Its hash then names the epoch state to ask for.
  if (goal && goal->Core.Incentive && (!incentive || incentiveRound < goal->Core.Incentive->Round))
    incentive = goal->Core.Incentive;
  if (!s.exists || !incentive) {
    SetSyncElements(SeShards | SeEpochState);
    setSyncElementDone();
    return {};
  }
  const Digest hash = incentive->CalculateHash();
  (void)env->UpdateEpochStateFromWorldInfo(ledger);
  const RoundNum goalRound = goal->Core.NextRound;
  const LedgerRef requested = ledger;
  std::weak_ptr<syncContext*> token = life_;
  return env->RequestEpochStateSync(
      ledger, ticketHolder, hash,
      [token, requested, goalRound](bool skipped, Error err) {
        std::shared_ptr<syncContext*> sp = token.lock();
        if (!sp || !*sp) return;
        syncContext& c = **sp;
        if (!err) err = c.swappedLedgerError(requested);
        if (err) {
          c.retryLocalSync(goalRound, SeEpochState);
          return;
        }
        if (!(c.sched.GetRunningSyncElement() == SeEpochState)) return;
        c.env->SetUseSplitTableOfPivotState(c.ledger, c.env->GetRound());
        // Proposed transactions are sent again only by the main sync, and only if the epoch state
        // was really fetched and not skipped.
        if (!skipped && c.isNodeMainSync) c.env->ResendProposedTx(c.ledger, goalRound);
        c.setSyncElementDone();
      },
      guard([goalRound](syncContext& c) { c.retryLocalSync(goalRound, SeEpochState); }));
}

Error syncContext::requestDirectorySync() {
  auto [go, goal] = canSyncToGoalRS(SyncElements{});
  if (!go) return {};
  // Taken by value now, because the goal may change before the answer; a retry then names the
  // round this request was made for.
  const RoundNum goalRound = goal->Core.NextRound;
  const LedgerRef requested = ledger;
  std::weak_ptr<syncContext*> token = life_;
  return env->RequestDirectorySync(
      ledger, ticketHolder, *goal,
      guardDetail(),
      [token, requested, goalRound](Error err) {
        std::shared_ptr<syncContext*> s = token.lock();
        if (!s || !*s) return;
        syncContext& c = **s;
        if (!err) err = c.swappedLedgerError(requested);
        if (err) {
          c.Print(6, "failed to apply directory diff, err:%v\n", err);
          // No test of the running element is needed before a retry: one for an element that has
          // already ended changes nothing.
          c.retryLocalSync(goalRound, SeDirectory);
          return;
        }
        if (c.sched.GetRunningSyncElement() == SeDirectory) c.setSyncElementDone();
      },
      guard([goalRound](syncContext& c) { c.retryLocalSync(goalRound, SeDirectory); }));
}

std::function<void(const std::string&)> syncContext::guardDetail() {
  std::weak_ptr<syncContext*> token = life_;
  return [token](const std::string& text) {
    std::shared_ptr<syncContext*> s = token.lock();
    if (!s || !*s) return;
    syncContext& c = **s;
    c.sched.SetRunningSyncElementDescription(text);
    // A step that reports progress is not standing still.
    c.lastProgress = c.env->GetLocalTime();
  };
}

// The accounts and current-list completions (their element is `own`).
void syncContext::onAccountsDone(SyncElements own, const LedgerRef& requested, RoundNum goalRound,
                                 AccountsSyncDoneResult result) {
  if (!result.Err) result.Err = swappedLedgerError(requested);
  if (!result.Err) {
    // TxCancelAddrs sets the order in which addresses are reported; an address in it without
    // events is passed over.
    for (const Address& addr : result.TxCancelAddrs) {
      auto it = result.TxCancelEvents.find(addr);
      if (it == result.TxCancelEvents.end()) continue;
      for (const types::TxPtr& tx : it->second) env->CallTxCancelCallback(addr, tx);
    }
    if (sched.GetRunningSyncElement() == own) {
      if (result.ResyncNeeded) SetSyncElements(own);
      setSyncElementDone();
    }
  } else if (own == SeAccounts) {
    Print(1, "failed to get account tx info, err:%v\n", result.Err);
    retryLocalSync(goalRound, own);
  } else {
    SyncElements next;
    // Each known mismatch fetches the table at fault again together with the current list, whose
    // bit 0x02 is in all five sets. A state hash mismatch gives 0x22, the accounts' 0x20 and 0x02.
    switch (util::cerrors::ErrCode(result.Err)) {
      case SYNC_ERR_SHARD_COUNT_MISMATCH: next = SyncElements(0xFFFE); break;
      case SYNC_ERR_STATE_HASH_MISMATCH: next = SyncElements(0x22); break;
      case SYNC_ERR_RECV_HASH_MISMATCH: next = SyncElements(0x12); break;
      case SYNC_ERR_VM_PREVIEW_HASH_MISMATCH: next = SyncElements(0x0A); break;
      case SYNC_ERR_EXPRESS_TX_REF_HASH_MISMATCH: next = SyncElements(0x06); break;
      default: break;
    }
    // An empty set stands for a code not listed above, a swapped ledger among them, and the
    // element is simply retried.
    if (next.v == 0) {
      retryLocalSync(goalRound, own);
    } else if (sched.GetRunningSyncElement() == own) {
      setSyncElementDone();
      SetSyncElements(next);
    }
  }
  // Reached after success and failure alike, so cancellations and new heights carried by a failed
  // result are still passed on.
  processAccountsSyncDoneResult(result);
}

Error syncContext::requestAccountsSync() {
  // The argument is what gets queued if the main sync still has shards to fetch: a 5 s wait and
  // then the accounts again.
  auto [go, goal] = canSyncToGoalRS(SeAccounts | SeWait5Sec);
  if (!go) return {};
  const RoundNum goalRound = goal->Core.NextRound;
  const LedgerRef requested = ledger;
  std::weak_ptr<syncContext*> token = life_;
  return env->RequestAccountsSync(
      ledger, ticketHolder, *goal, guardDetail(),
      [token, requested, goalRound](AccountsSyncDoneResult r) {
        std::shared_ptr<syncContext*> s = token.lock();
        if (s && *s) (*s)->onAccountsDone(SeAccounts, requested, goalRound, std::move(r));
      },
      guard([goalRound](syncContext& c) { c.retryLocalSync(goalRound, SeAccounts); }));
}

Error syncContext::requestCurrentListSync() {
  auto [go, goal] = canSyncToGoalRS(SeCurrentList | SeWait5Sec);
  if (!go) return {};
  const RoundNum goalRound = goal->Core.NextRound;
  const LedgerRef requested = ledger;
  std::weak_ptr<syncContext*> token = life_;
  return env->RequestCurrentListSync(
      ledger, ticketHolder, *goal,
      [token, requested, goalRound](AccountsSyncDoneResult r) {
        std::shared_ptr<syncContext*> s = token.lock();
        if (s && *s) (*s)->onAccountsDone(SeCurrentList, requested, goalRound, std::move(r));
      },
      guard([goalRound](syncContext& c) { c.retryLocalSync(goalRound, SeCurrentList); }));
}

Error syncContext::requestReceiveListSync() {
  auto [go, goal] = canSyncToGoalRS(SeReceiveList | SeWait5Sec);
  if (!go) return {};
  const RoundNum goalRound = goal->Core.NextRound;
  const LedgerRef requested = ledger;
  std::weak_ptr<syncContext*> token = life_;
  return env->RequestReceiveListSync(
      ledger, ticketHolder, *goal, guardDetail(),
      [token, requested, goalRound](Error err) {
        std::shared_ptr<syncContext*> s = token.lock();
        if (!s || !*s) return;
        syncContext& c = **s;
        if (!err) err = c.swappedLedgerError(requested);
        if (!err) {
          if (c.sched.GetRunningSyncElement() == SeReceiveList) c.setSyncElementDone();
          return;
        }
        SyncElements next;
        // The sets start at bit 0x10, the receive list itself, so it is fetched again along with
        // what it rests on: 0x30 adds the accounts' 0x20. A wrong sync round puts the goal itself
        // in doubt and restarts everything.
        switch (util::cerrors::ErrCode(err)) {
          case SYNC_ERR_SHARD_COUNT_MISMATCH: next = SyncElements(0xFFF0); break;
          case SYNC_ERR_STATE_HASH_MISMATCH: next = SyncElements(0x30); break;
          case SYNC_ERR_WRONG_SYNC_ROUND: next = state::SYNC_ALL_ELEMENTS; break;
          default: break;
        }
        if (next.v == 0) {
          c.retryLocalSync(goalRound, SeReceiveList);
        } else if (c.sched.GetRunningSyncElement() == SeReceiveList) {
          c.setSyncElementDone();
          c.SetSyncElements(next);
        }
      },
      guard([goalRound](syncContext& c) { c.retryLocalSync(goalRound, SeReceiveList); }));
}

// The shared body of both hash table elements: own selects the request and is also the element
// that is ended or retried, so the two must not be mixed up.
Error syncContext::requestHashTableSync(SyncElements own) {
  auto [go, goal] = canSyncToGoalRS(SyncElements{});
  if (!go) return {};
  const RoundNum goalRound = goal->Core.NextRound;
  const LedgerRef requested = ledger;
  std::weak_ptr<syncContext*> token = life_;
  auto done = [token, requested, goalRound, own](Error err) {
    std::shared_ptr<syncContext*> s = token.lock();
    if (!s || !*s) return;
    syncContext& c = **s;
    if (!err) err = c.swappedLedgerError(requested);
    if (err) {
      c.retryLocalSync(goalRound, own);
      return;
    }
    if (c.sched.GetRunningSyncElement() == own) c.setSyncElementDone();
  };
  auto expire = guard([goalRound, own](syncContext& c) { c.retryLocalSync(goalRound, own); });
  if (own == SeVmPreviewHashTable) return env->RequestVmPreviewHashTableSync(ledger, ticketHolder, *goal, done, expire);
  return env->RequestExpressTxRefListSync(ledger, ticketHolder, *goal, done, expire);
}

Error syncContext::requestVmPreviewHashTableSync() { return requestHashTableSync(SeVmPreviewHashTable); }
Error syncContext::requestExpressTxRefListSync() { return requestHashTableSync(SeExpressTxRefList); }

void syncContext::processAccountsSyncDoneResult(const AccountsSyncDoneResult& result) {
  // A presync works on a ledger beside the node's, so its results must not reach the node's
  // transaction records.
  if (!isNodeMainSync) return;
  for (const auto& [addr, txs] : result.TxCancelEvents) {
    // The flag is needed because 0 could also be a real height. Heights 7, 4 and 9 rewind the
    // account to 4; a list of nothing but null entries rewinds nothing.
    bool any = false;
    types::TxHeight lowest = 0;
    for (const types::TxPtr& tx : txs) {
      if (!tx) continue;
      if (!any || tx->Height < lowest) lowest = tx->Height;
      any = true;
    }
    if (any) env->LowerChangedAccountRewind(addr, lowest);
    for (const types::TxPtr& tx : txs) env->DeleteAccountEmigrationEvent(addr, tx);
  }
  env->NotifyTxsCanceledToShard(result.TxCancelEvents);
  for (const auto& [addr, txs] : result.TxCancelEvents)
    for (const types::TxPtr& tx : txs) env->OnTxCanceled(addr, tx);
  for (const auto& [addr, chunks] : result.NewAccountHeights) {
    // Without chunks there is no bottom or top position to read.
    if (chunks.GetChunkCount() == 0) continue;
    const int32_t bottom = chunks.GetBottomPos();
    const int32_t top = chunks.GetTopPos();
    // Both ends are included, and the counter is 64 bits wide so that it can step past a top of
    // 2147483647 and end the loop; a 32-bit one would overflow.
    for (int64_t h = bottom; h <= top; ++h) {
      // The range runs across any gaps between chunks, so a height without a transaction is
      // expected and skipped.
      if (types::TxPtr tx = env->GetAccountTx(ledger, addr, static_cast<types::TxHeight>(h))) env->RegisterPush(addr, tx);
    }
  }
  // Added after the deletions above, so that removing canceled events cannot take away one that
  // this result has just brought.
  for (const auto& [addr, tx] : result.MoveShardEvents.Emigration) env->AddAccountEmigrationEvent(addr, tx);
  for (const auto& [addr, ev] : result.MoveShardEvents.Eviction) env->AddAccountEvictionEvent(addr, ev);
}

}  // namespace qc::node::sync
