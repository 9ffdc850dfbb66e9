/*
 * Keeps the node's sync state and passes sync requests on to the main sync or the presync context.
 * Requests just add pending elements, which run when ProcessPendingSyncElements is called, and
 * without a main sync they do nothing. The contexts report back through setSyncCompleted, which
 * picks the next state from the current one and then runs the waiting callbacks. After a first
 * sync, confirmed rounds carry the node on to stable.
 */
#include "node/state/nodestate.h"

#include <algorithm>
#include <utility>

#include "util/clog/clog.h"

namespace qc::node::state {

namespace clog = util::clog;

std::string NodeStateString(int8_t state) {
  switch (state) {
    case NODE_STATE_IN_INIT: return "NODE_STATE_IN_INIT";
    case NODE_STATE_IN_SYNC: return "NODE_STATE_IN_SYNC";
    case NODE_STATE_IN_RESYNC: return "NODE_STATE_IN_RESYNC";
    case NODE_STATE_SYNC_COMPLETE: return "NODE_STATE_SYNC_COMPLETE";
    case NODE_STATE_STABLE: return "NODE_STATE_STABLE";
    case INACTIVE: return "INACTIVE";
    default: return "Unknown NodeState";
  }
}

void NodeStateKeeper::setNodeState(int8_t state) {
  nodeState_ = state;
  switch (state) {
    case NODE_STATE_IN_INIT:
      syncStartTime_ = host_->GetLocalTime();
      host_->SuspendStableMessages(true);
      break;
    case NODE_STATE_IN_SYNC:
    case NODE_STATE_IN_RESYNC:
      host_->SuspendStableMessages(true);
      break;
    default:
      host_->SuspendStableMessages(false);
      break;
  }
}

void NodeStateKeeper::checkNodeState(RoundNum round) {
  if (nodeState_ != NODE_STATE_SYNC_COMPLETE) return;
  if (std::find(stableRounds_.begin(), stableRounds_.end(), round) == stableRounds_.end()) stableRounds_.push_back(round);
  // Needs three different rounds: confirmations of 10, 10 and 11 count as two, and 12 then makes
  // the node stable.
  if (stableRounds_.size() > 2) setNodeState(NODE_STATE_STABLE);
}

void NodeStateKeeper::verifyNodeState() {
  const RoundNum cur = host_->GetRound();
  // Zero means not verified yet, so the first call goes through. After a run in round 100, round
  // 130 still returns and 131 runs again.
  if (stateVerifiedRound_ != 0 && cur <= stateVerifiedRound_ + 30) return;
  host_->ResumeGuestTransferProcess();
  if (IsNodeStateReady()) host_->ResumeHostShardMigration();
  stateVerifiedRound_ = cur;
}

void NodeStateKeeper::setSyncCompleted(const INodeSyncContext* sync, bool isCompleted) {
  // Reports from a presync or a replaced main sync end here, so they cannot change the node's
  // state or run its callbacks.
  if (!sync || sync != mainSync_.get()) return;
  if (isCompleted) {
    // The state changes before the callbacks run, so they already see IsInSync as false. A resync
    // returns straight to stable without counting rounds again.
    if (nodeState_ == NODE_STATE_IN_SYNC) {
      setNodeState(NODE_STATE_SYNC_COMPLETE);
    } else if (nodeState_ == NODE_STATE_IN_RESYNC) {
      setNodeState(NODE_STATE_STABLE);
    }
    host_->RecordSyncStatistics();
    // Callbacks added while these run wait for the next completion.
    syncCompleteCallbacks_.Call();
    return;
  }
  // A start reported while a sync is already running matches neither branch, so the original start
  // time is kept.
  if (nodeState_ == NODE_STATE_IN_INIT) {
    syncStartTime_ = host_->GetLocalTime();
    setNodeState(NODE_STATE_IN_SYNC);
  } else if (nodeState_ == NODE_STATE_SYNC_COMPLETE || nodeState_ == NODE_STATE_STABLE) {
    syncStartTime_ = host_->GetLocalTime();
    setNodeState(NODE_STATE_IN_RESYNC);
  }
}

void NodeStateKeeper::retrySync(INodeSyncContext* sync, SyncElements se) {
  if (!sync) return;
  sync->ClearRunningSyncElement();
  if (sync == mainSync_.get()) {
    StartSync(se);
  } else {
    sync->SetSyncElements(se);
  }
}

void NodeStateKeeper::StartSync(SyncElements se) {
  clog::Printf(clog::CL_Node, 1, false, "node %s(%d) Sync of %d\n", host_->GetNodeIDShort(), host_->GetTag(), se.v);
  if (mainSync_) mainSync_->SetSyncElements(se);
}

void NodeStateKeeper::Resync() {
  clog::Printf(clog::CL_Node, 1, false, "N%d#%02d resync\n", host_->GetLocalShard(), host_->GetTag());
  if (mainSync_) mainSync_->SetSyncElements(SYNC_RESYNC_ELEMENTS);
}

void NodeStateKeeper::StartSyncLocalShard() {
  if (mainSync_) mainSync_->SetSyncElements(SYNC_LOCAL_SHARD_ELEMENTS);
}

void NodeStateKeeper::SyncDueToShardCountMismatch() {
  if (mainSync_) mainSync_->SetSyncElements(SYNC_SHARD_COUNT_ELEMENTS);
}

bool NodeStateKeeper::HasSyncElements(SyncElements se) const {
  return mainSync_ && mainSync_->GetRemainingSyncElements().Has(se);
}

void NodeStateKeeper::SetSyncGoalRsInfo(const ledger::roundstate::RoundState& rs, bool polka) {
  if (mainSync_) mainSync_->SetGoalRS(rs, polka);
}

void NodeStateKeeper::EnqueueSyncErrors(uint32_t reason) {
  if (mainSync_) mainSync_->EnqueueSyncErrors(reason);
}

void NodeStateKeeper::ProcessPendingSyncElements() {
  if (mainSync_) mainSync_->ProcessPendingSyncElements();
}

void NodeStateKeeper::StartPresyncShard(const std::shared_ptr<ledger::Ledger>& l) {
  // An unfinished presync of the same ledger keeps its progress. A finished one, or one for
  // another ledger, is replaced.
  if (presync_ && presync_->GetLedger() == l && presync_->GetRemainingSyncElements().v != 0) return;
  if (!makeSync_) {
    clog::Printf(clog::CL_Node, 1, false, "N%d#%02d presync cannot start: no sync context maker\n",
                 host_->GetLocalShard(), host_->GetTag());
    return;
  }
  presync_ = makeSync_(l, SYNC_PRESYNC_ELEMENTS, false);
}

void NodeStateKeeper::AbortPresync(std::function<void()> cb) {
  if (!presync_) {
    if (cb) cb();
    return;
  }
  presync_->Abort();
  // Must be stored before processPresyncContext, which runs it at once if no elements remain;
  // otherwise a later tick does.
  presyncCallback_ = std::move(cb);
  processPresyncContext();
}

void NodeStateKeeper::processPresyncContext() {
  if (!presync_) return;
  if (presync_->GetRemainingSyncElements().v != 0) {
    presync_->ProcessPendingSyncElements();
    return;
  }
  if (!presyncCallback_) return;
  // Drop the finished presync before the callback runs, so a presync the
  // callback starts is kept.
  std::function<void()> cb = std::move(presyncCallback_);
  // A moved-from std::function has an unspecified value, so it is cleared explicitly for the
  // emptiness test above to work next time.
  presyncCallback_ = nullptr;
  presync_.reset();
  cb();
}

}  // namespace qc::node::state
