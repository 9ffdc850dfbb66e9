#include "node/state/noderound.h"

#include <utility>

#include "ledger/roundstate/roundstate.h"
#include "ledger/world/worldinfo_wrs.h"
#include "types/tx/txfields.h"

namespace qc::node::state {

namespace {

// The revived accounts are looked up from their revived round up to this
// many rounds later.
constexpr RoundNum REVIVED_LOOKUP_ROUNDS = 5;

template <class F>
std::function<void()> whileRoundWorkAlive(const std::weak_ptr<NodeRoundWork*>& token, F fn) {
  return [token, fn = std::move(fn)]() mutable {
    if (std::shared_ptr<NodeRoundWork*> s = token.lock(); s && *s) fn(**s);
  };
}

}  // namespace

int checkEventPriority(const ledger::roundstate::ValidatedEvents& ev) {
  if (!ev.Representative) return 0;
  const Address* repr = types::GetRepresentativeFromTx(ev.Addr, ev.Representative.get());
  return repr && *repr != ev.Addr ? 1 : 0;
}

void NodeRoundWork::OnChangeRound(RoundNum round) {
  s_->activateTxFromRecvList();
  if (s_->GetLocalLatestValidatedRound() + 1 >= round) s_->NotifyConfirmedTxTimeoutsToShards();
  IRoundSteps* steps = s_;
  std::weak_ptr<NodeRoundWork*> token = life_;
  s_->AddTimedCallback(10, whileRoundWorkAlive(token, [round, token, steps](NodeRoundWork&) {
    auto work = whileRoundWorkAlive(token, [round, steps](NodeRoundWork&) {
      if (steps->GetRound() == round) steps->ProcessRoundDirectoryWork(round);
    });
    if (steps->IsInSync()) {
      steps->AddSyncCompleteCallback("", std::move(work));
    } else {
      work();
    }
  }));
  s_->LocalOnChangeRound(round);
  s_->ProcessDecoyChannels(round);
  s_->prepareVmEngine();
  s_->VmmOnChangeRound(round);
  s_->UpdateVmmMember();
}

void NodeRoundWork::OnRoundConsensusStart(RoundNum round) {
  // A start that comes before the node's sync has begun (a node started
  // again late in its stored round: its clock reaches the consensus start in
  // the first seconds) waits as one during the sync does: the sync may begin
  // the round anew.
  if (!s_->IsInSync() && !s_->SyncNotYetStarted()) {
    s_->ProcessLedgerPruning(round);
    s_->StartRSConsensus(round);
    return;
  }
  s_->AddSyncCompleteCallback("", whileRoundWorkAlive(life_, [round](NodeRoundWork& w) {
                                // A round that passed while syncing is not started any more,
                                // nor one that the sync began anew (a genesis node's clock set
                                // again): its proposals are refused so early in it, and the
                                // clock starts its consensus when it comes to it.
                                if (w.s_->GetRound() == round && w.s_->GetLocalLatestValidatedRound() < round &&
                                    w.s_->RoundConsensusStartCame())
                                  w.OnRoundConsensusStart(round);
                              }));
}

void NodeRoundWork::processValidatedEvent(const ledger::roundstate::ValidatedEvents& ev, RoundNum round, int priority,
                                          std::vector<ledger::roundstate::ValidatedEvents>& delayed) {
  if (checkEventPriority(ev) != priority) return;
  if (ev.Representative) s_->ProcessChangeRepresentative(ev.Addr, round, ev);
  if (ev.Emigration || ev.Eviction.DestP1 != 0) delayed.push_back(ev);
  if (ev.Eviction.DestP1 != 0) s_->UpdateAccountGroupDirectory(ev.Addr, ev.Eviction.Delegatee, round, ev.Eviction.DestP1 - 1);
  s_->ProcessAccountImmigration(ev.Addr, round, ev.Immigration);
}

void NodeRoundWork::OnConfirmRoundState(RoundNum round, const ledger::roundstate::ValidatedEventList* events,
                                        bool skipNotify) {
  // 1. Validation keys bound by held accounts.
  if (events) {
    for (const Address& a : s_->GetHoldAccountList()) {
      const ledger::roundstate::ValidatedEvents* ev = events->Find(a);
      if (ev && ev->BoundValidationKey) s_->OnHolderValidationKeyChange(a, *ev);
    }
  }
  s_->checkNodeState(round);
  std::shared_ptr<ledger::roundstate::RoundState> rs = s_->GetLocalRoundState(round);
  if (!rs) return;  // a confirmation without a stored round state: nothing to work on
  if (rs->GetIncentive()) s_->GenerateCloseAccountTxProof(*rs);
  s_->ProcessCloseAccountProofs(round, skipNotify);
  s_->MarkConfirmationByLedger();
  if (!s_->IsInSync()) {
    s_->activateLocalTransferTxFromRecvList();
  } else {
    IRoundSteps* steps = s_;
    s_->AddSyncCompleteCallback("", whileRoundWorkAlive(life_, [steps](NodeRoundWork&) {
                                  steps->activateLocalTransferTxFromRecvList();
                                }));
  }
  std::vector<ledger::roundstate::ValidatedEvents> delayed;
  delayed.reserve(10);
  if (events) {
    for (int priority = 0; priority <= 1; ++priority)
      for (const auto& ev : events->List)
        if (ev) processValidatedEvent(*ev, round, priority, delayed);
  }
  bool hostShardLost = false;
  if (!s_->HostInLocalLedger(round)) {
    if (std::optional<ledger::roundstate::ValidatedEvents> ev = s_->TakeChangeShardEvent()) {
      delayed.push_back(std::move(*ev));
    } else {
      hostShardLost = true;
    }
  }
  for (const ledger::roundstate::ValidatedEvents& ev : delayed) {
    if (ev.Emigration) s_->AddAccountEmigrationEvent(ev);
    if (ev.Eviction.DestP1 != 0) s_->AddAccountEvictionEvent(ev);
  }
  s_->ConflictProcessConfirm(round);
  s_->processLedgerOnConfirmRS(*rs);
  if (!skipNotify && !s_->HasSyncElements(network::protocol::SeDirectory))
    s_->NotifyValidatedDirectoryUpdates(rs->Core.PrevNextRound, rs->Core.NextRound);
  s_->ClearOpenRequestedAccounts(*rs);
  if (hostShardLost) s_->recoverLostHostWorkingShard(round);
  if (s_->HasVmWork()) s_->VmmOnConfirmRoundState(round, events ? &events->VmeBlock : nullptr);
  if (events) s_->NotifyValidatedContractEvents(round, *events);
  s_->ClearRevokeHistory(round);
  if (std::map<Address, RoundNum>* revived = s_->RevivedAccounts()) {
    const RoundNum validated = s_->GetLocalLatestValidatedRound();
    // A copy: the look-up may answer at once and change the map.
    const std::map<Address, RoundNum> entries = *revived;
    for (const auto& [addr, revivedRound] : entries)
      if (round <= revivedRound + REVIVED_LOOKUP_ROUNDS && validated != 0)
        s_->CheckRevivedAccount(addr, validated - 1, skipNotify);
    if ((revived = s_->RevivedAccounts()) != nullptr)
      std::erase_if(*revived, [round](const auto& e) { return e.second + REVIVED_LOOKUP_ROUNDS < round; });
  }
  if (!s_->PivotStateMatches()) {
    s_->LogPivotMismatch();
    s_->AddSyncElements(network::protocol::SeEpochState);
  }
}

void NodeRoundWork::worldEvictionStep(const ledger::world::WorldRoundState& wrs) {
  s_->CheckEvictedNodes(wrs.Core);
  s_->PruneWorldGlobalInfo(wrs.Core.NextRound);
}

void NodeRoundWork::OnConfirmWorldRoundState(const ledger::world::WorldRoundState* wrs, bool checkEvictedInfoHash) {
  if (!wrs) return;
  s_->ProcessConfirmWRS(wrs->Core.NextRound);
  if (!checkEvictedInfoHash) return;
  if (s_->WorldGlobalInfoMatches(*wrs)) {
    worldEvictionStep(*wrs);
    return;
  }
  // The node's global info is behind: evict once it has synced.
  auto copy = std::make_shared<ledger::world::WorldRoundState>(*wrs);
  s_->AddSyncCompleteCallback("confirmWRS:r" + std::to_string(wrs->Core.NextRound),
                              whileRoundWorkAlive(life_, [copy](NodeRoundWork& w) { w.worldEvictionStep(*copy); }));
  s_->StartSync(network::protocol::SeWorldGlobalInfo);
}

void NodeRoundWork::SetProposeWLock(RoundNum round, const std::shared_ptr<const ledger::world::WRSCore>& core) {
  if (round > 1) s_->LockWorldForProposal(round);
  s_->SetLastProposedWRS(round, core);
}

void NodeRoundWork::ResetProposeWLock(bool isProposer) {
  s_->ResetWorldLock();
  if (isProposer) {
    proposeWUnlockCallbacks_.Clear();
  } else {
    proposeWUnlockCallbacks_.Call();
  }
}

}  // namespace qc::node::state
