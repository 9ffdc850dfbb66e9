// The engine's catch-up sync: the steps (VmSyncElements) that bring a member
// of the engine's committee up to the committee's newest VM round state, run
// one at a time by the generic SyncScheduler, highest bit first.
//
// 128 a 5-s pause, 64 wait for the engine channel, 32 newest round state,
// 16 round-state chain, 8 consensus state, 4 accounts, 2 contract state,
// 1 apply (hand the synced state to the node as a signed VmEngineBlock).
// Sets: 125 start-up, 127 full resync, 17 round-state blocks, 5 accounts and
// apply, 7 state repair.
//
// The network steps (2, 4, 8, 16, 32) are reached through VmSyncSteps; a step
// that is not installed fails with "sync step <name> is not available", which
// drops the element and schedules the full resync like any failing step.
//
// Everything runs on the node's processing thread; no locks, no waits: every
// pause is a timed callback of the engine's network facade.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "util/cerrors/error.h"
#include "util/clog/clog.h"
#include "util/clog/countedline.h"
#include "util/syncscheduler/syncscheduler.h"
#include "vmengine/evmengine/engine/context.h"

namespace qc::vmengine::evmengine::sync {

using vmprotocol::VmSyncElements;
class VmSyncProtocol;
class VmAccountsSync;

inline constexpr VmSyncElements vseRSBlocks = 17;      // round-state chain and apply
inline constexpr VmSyncElements vseAccountsApply = 5;  // accounts and apply
inline constexpr VmSyncElements vseStateRepair = 7;    // accounts, contract state and apply

// The network steps of the sync. Each starting step returns an error or
// nothing; a step that started finishes its element later (through
// SetSyncElementDone or retryLocalSync of the context).
struct VmSyncSteps {
  std::function<Error()> latestRS;        // 32
  std::function<Error()> rsChain;         // 16
  std::function<Error()> consensusState;  // 8
  std::function<Error()> accounts;        // 4
  // 2: fetches missing contract state, then calls done once (success flag).
  std::function<void(std::function<void(bool)> done)> contractStates;
  // Ends a running step 2 (its fetch and any trie sync) when the element
  // stops without it: dropped, aborted or failed. Its late done is ignored.
  std::function<void()> cancelContractStates;
  // Runs the queued outcomes of the state-trie sync (every timer tick).
  std::function<void()> updateClient;
};

class VmEngineSyncContext final : public engine::IVmSyncContext,
                                  public util::syncscheduler::ISchedulerParent<VmSyncElements> {
 public:
  int* Tag = nullptr;
  // Consecutive expiries of the consensus-state, round-state-chain and
  // accounts requests (0 again when one of them completes).
  int ledgerSyncExpireCount = 0;

  VmEngineSyncContext();
  ~VmEngineSyncContext() override;

  // Binds the context to its engine and the sync messages to the engine's
  // message layer (initSyncProtocol), and installs steps 32, 16, 8 and 4; a
  // genesis engine alone in its channel gives up syncing and runs as synced.
  void Init(engine::Context* parent, bool genesisNode);
  void SetSteps(VmSyncSteps steps) { steps_ = std::move(steps); }
  const VmSyncSteps& Steps() const { return steps_; }
  // The installed steps, for installing one of them.
  VmSyncSteps& Steps() { return steps_; }
  // The network steps behind 32, 16 and 8 (null before Init).
  VmSyncProtocol* Protocol() { return protocol_.get(); }
  // A line of the contract log "VmeChannel".
  void ContractLog(const std::string& text) { contractLog(text); }

  // ---- IVmSyncContext
  bool isRunning() const override { return sched_.IsRunning(); }
  VmSyncElements runningSyncElement() const override { return sched_.GetRunningSyncElement(); }
  void SetSyncElements(VmSyncElements elements) override;
  void ProcessPendingSyncElements() override { sched_.ProcessPendingSyncElements(); }
  void UpdateSyncClient() override;
  void processSyncErrorsAndWarnings(uint32_t reason) override;
  void setGoalRsInfo(const vmledger::VmRoundState& rs, bool polka) override;
  void DropRunningElement() override { DropRunningSyncElement(); }
  // After a sync that ended on nobody ahead, while the ledger still stands
  // where that sync left it, a newer round state that the engine cannot take
  // shows that somebody was ahead after all (its answers came late, or it
  // was busy catching up itself): the start-up sync runs again, and its
  // survey weighs what the peers hold. Only a state whose votes hold as a
  // survey's answer must to become the goal counts (the ledger's
  // verifyRSVotes: distinct members of the engine's channel, each vote
  // verified with the member's key, more than two thirds of them): anyone
  // can broadcast a state of made-up voters or of votes that do not verify.
  // And such a sync starts at most once in kStateResyncEveryNs of the
  // engine's clock. A state refused for either is counted and its line
  // written as a CountedLine's. Nothing otherwise.
  void onRoundStateNotTaken(const vmledger::VmRoundState& rs,
                            const std::vector<vmledger::VoteInfo>& votes) override;
  // The least time between two syncs started by states not taken.
  static constexpr int64_t kStateResyncEveryNs = 300'000'000'000;
  // The states not taken after nobody ahead that started no sync: their
  // votes did not hold, or they came within kStateResyncEveryNs of the sync
  // the last one started.
  uint64_t StatesRefusedForVotes() const { return refusedVotes_.Total(); }
  uint64_t StatesRefusedForInterval() const { return refusedEarly_.Total(); }
  void clearGoal();

  // ---- the scheduler's operations
  VmSyncElements GetRunningSyncElement() const { return sched_.GetRunningSyncElement(); }
  VmSyncElements GetRemainingSyncElements() const { return sched_.GetRemainingSyncElements(); }
  VmSyncElements GetPendingSyncElements() const { return sched_.GetPendingSyncElements(); }
  bool IsSyncScheduled(VmSyncElements e) const { return sched_.IsSyncScheduled(e); }
  bool IsDone() const { return sched_.IsDone(); }
  void SetSyncElementDone() { sched_.SetSyncElementDone(); }
  void DropRunningSyncElement() {
    stopContractStates();
    channelWait_ = 0;
    sched_.DropRunningSyncElement();
  }
  // A running step 2 is cancelled and its element dropped, and so is a
  // running wait for the channel, so that the abort takes effect at the
  // next scheduling instead of waiting for them.
  void Abort() {
    if (contractRun_ != 0 || channelWait_ != 0) {
      stopContractStates();
      channelWait_ = 0;
      sched_.DropRunningSyncElement();
    }
    sched_.Abort();
  }
  void ClearPendingSyncElements() { sched_.ClearPendingSyncElements(); }
  void ClearSyncElements(VmSyncElements e) { sched_.ClearSyncElements(e); }
  Error SkipSyncElement() { return sched_.SkipSyncElement(); }
  bool IsRunning() const { return sched_.IsRunning(); }
  void SetRunningSyncElementDescription(const std::string& s) { sched_.SetRunningSyncElementDescription(s); }
  const std::string& GetRunningSyncElementDescription() const { return sched_.GetRunningSyncElementDescription(); }
  std::string FetchSyncHistory() const { return sched_.FetchSyncHistory(); }

  // ---- for the element operations
  // (height, hash) of the goal; height 0 without a goal.
  std::pair<vmledger::BlockHeight, types::Digest> updateGoalRSFromWorldInfo() const;
  // Retries `element` after an expiry (nothing when it is no longer running).
  void retryLocalSync(vmledger::BlockHeight goalRSHeight, VmSyncElements element);
  void onCriticalSyncError(VmSyncElements element, const Error& err);
  // Channel peers were reachable, none answered the surveys and there is
  // no goal: the chain, consensus-state, accounts and contract elements are
  // dropped, and the completion takes the ledger as it stands (empty on any
  // VM round), so the member runs as synced instead of resyncing for ever.
  // Until a goal is set.
  void onNobodyAhead();
  bool NobodyAhead() const { return nobodyAhead_; }
  // The context's diagnostic hook: it emits nothing.
  std::pair<int, Error> Print(util::clog::Bits flag, unsigned level, std::string_view format, util::clog::Args args);
  const vmledger::VmRoundStatePtr& GoalRS() const { return goalRS_; }
  bool GoalPolka() const { return goalRSPolka_; }
  // The error of the last element operation that failed to start.
  const Error& LastElementError() const { return lastElementError_; }

  // ---- ISchedulerParent
  void DoSyncElement(VmSyncElements top) override;
  int64_t GetLocalTime() override;
  bool IsRepetitionCheckingSyncElement(VmSyncElements e) override { return e != vmprotocol::vseWaitForChannel; }
  void OnRunningSyncElementChanged(VmSyncElements remaining) override;
  void OnSyncAborted() override;
  bool OnSyncComplete() override;
  void OnSyncElementFail(VmSyncElements top, const std::string& pattern) override;

 private:
  class logNode;
  int tag() const { return Tag ? *Tag : 0; }
  void contractLog(const std::string& text);
  void waitForChannelConnected(VmSyncElements top);
  void sleepThen(int64_t ns, std::function<void()> fn);
  Error inspectSyncedData();
  void applySyncedData();
  // Starts network step 4, 8, 16 or 32; an error when it is not installed.
  Error runStep(VmSyncElements top);
  // Cancels step 2 when one is running.
  void stopContractStates();

  engine::Context* ct_ = nullptr;
  bool genesisNode_ = false;
  int channelWaitCount_ = 0;
  // Serial of the running wait of element 64 (0: none): the timed callback
  // of an earlier wait is ignored.
  uint64_t channelWait_ = 0;
  uint64_t channelWaits_ = 0;
  // Serial of the running step 2 (0: none): a done of an earlier run is
  // ignored.
  uint64_t contractRun_ = 0;
  uint64_t contractRuns_ = 0;
  vmledger::VmRoundStatePtr goalRS_;
  bool goalRSPolka_ = false;
  bool nobodyAhead_ = false;
  // The last sync ended on nobody ahead, the ledger's newest round state
  // then at this height (0: none).
  bool syncedOnNobodyAhead_ = false;
  vmledger::BlockHeight syncedOnNobodyAheadAt_ = 0;
  // When (the engine's clock) a state not taken last started a sync.
  std::optional<int64_t> stateResyncAt_;
  // The lines of those refused, on the engine's clock.
  util::clog::CountedLine refusedVotes_{[this] { return GetLocalTime() / 1'000'000; }};
  util::clog::CountedLine refusedEarly_{[this] { return GetLocalTime() / 1'000'000; }};
  Error lastElementError_;
  VmSyncSteps steps_;
  std::shared_ptr<logNode> logNode_;
  std::unique_ptr<VmSyncProtocol> protocol_;
  std::shared_ptr<VmAccountsSync> accounts_;  // step 4 and its 633 handler
  std::shared_ptr<int> life_ = std::make_shared<int>(0);
  util::syncscheduler::SyncScheduler<VmSyncElements> sched_;
};

}  // namespace qc::vmengine::evmengine::sync
