// The node state, the sync element sets the node asks for, and the part of
// the internal node that drives them: state changes, sync starts and
// completions, the presync of a second ledger and the sync-complete
// callbacks.
//
// The node's sync contexts (the main sync of the local ledger and a presync
// of another ledger) are reached through INodeSyncContext; the node core
// makes them with the factory it is given. NodeStateKeeper reaches the rest
// of the node through INodeStateHost. Everything runs on the node thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "network/protocol/syncelements.h"
#include "types/core/round.h"
#include "util/cbmanager/cbmanager.h"

namespace qc::ledger {
class Ledger;
namespace roundstate {
struct RoundState;
}
}  // namespace qc::ledger

namespace qc::node::state {

using network::protocol::SyncElements;
using types::LocalTime;
using types::RoundNum;

// Where the node is in its life. Transactions are sent and consensus work
// runs only in states 3 and 4.
enum NodeState : int8_t {
  NODE_STATE_IN_INIT = 0,        // created, first sync not yet started
  NODE_STATE_IN_SYNC = 1,        // first sync running
  NODE_STATE_IN_RESYNC = 2,      // a sync running after the node had been synced
  NODE_STATE_SYNC_COMPLETE = 3,  // first sync done, not yet stable
  NODE_STATE_STABLE = 4,         // synced and stable
  INACTIVE = 5,                  // ended
};

// "NODE_STATE_IN_INIT" ... "INACTIVE"; any other value "Unknown NodeState".
std::string NodeStateString(int8_t state);

// The element sets of each occasion.
// First sync, 5 s after start, and a host shard found changed: every
// element from seApplySyncedData to seWaitForAnyPeers except seLatestWRS.
inline constexpr SyncElements SYNC_ALL_ELEMENTS{0x37FFF};
// Resync: as the first sync without seWorkingShard.
inline constexpr SyncElements SYNC_RESYNC_ELEMENTS{0x377FF};
// The local shard: seApplySyncedData to seWaitForIntraPeers.
inline constexpr SyncElements SYNC_LOCAL_SHARD_ELEMENTS{0x7FF};
// A presync of another ledger: the local set without seCurrentList.
inline constexpr SyncElements SYNC_PRESYNC_ELEMENTS{0x7FD};
// The world's shard list disagrees with the facade's shard count.
inline constexpr SyncElements SYNC_SHARD_COUNT_ELEMENTS{0xE000};
// The host's working shard was lost: seApplySyncedData to seWorkingShard.
inline constexpr SyncElements SYNC_LOST_WORKING_SHARD_ELEMENTS{0xFFF};

// A sync context of the node (the main sync of the local ledger, or a
// presync of another ledger).
class INodeSyncContext {
 public:
  virtual ~INodeSyncContext() = default;
  // Adds the elements to the pending set.
  virtual void SetSyncElements(SyncElements se) = 0;
  // The pending elements and the running one.
  virtual SyncElements GetRemainingSyncElements() = 0;
  virtual SyncElements GetRunningSyncElement() = 0;
  // Starts the pending elements (highest first).
  virtual void ProcessPendingSyncElements() = 0;
  // Forgets the running element, its description and the running flag.
  virtual void ClearRunningSyncElement() = 0;
  // Stops the sync at its next step.
  virtual void Abort() = 0;
  virtual void SetGoalRS(const ledger::roundstate::RoundState& rs, bool polka) = 0;
  virtual void EnqueueSyncErrors(uint32_t reason) = 0;
  // Refreshes the address of the TCP download server the sync uses.
  virtual void UpdateTcpDownloadServerIP() = 0;
  virtual std::shared_ptr<ledger::Ledger> GetLedger() = 0;
  virtual void SetLedger(const std::shared_ptr<ledger::Ledger>& l) = 0;
};
using SyncContextPtr = std::shared_ptr<INodeSyncContext>;

// Makes a sync context for a ledger with the given pending elements;
// isMainSync marks the node's main sync.
using FnMakeSyncContext =
    std::function<SyncContextPtr(const std::shared_ptr<ledger::Ledger>& l, SyncElements se, bool isMainSync)>;

// What the state keeper needs of the node.
class INodeStateHost {
 public:
  virtual ~INodeStateHost() = default;
  virtual LocalTime GetLocalTime() = 0;
  virtual RoundNum GetRound() = 0;
  // Holds (true) or releases (false) the messages of suspension class 1.
  virtual void SuspendStableMessages(bool suspend) = 0;
  // Resumes interrupted transfers of held guest accounts.
  virtual void ResumeGuestTransferProcess() = 0;
  // Resumes an interrupted move of the host to another shard.
  virtual void ResumeHostShardMigration() = 0;
  // The timing of a finished main sync.
  virtual void RecordSyncStatistics() = 0;
  // The parts of the sync log lines: the tag, the local shard and the first
  // two bytes of the node id in hexadecimal (as "%.2x" prints them).
  virtual int GetTag() = 0;
  virtual types::ShardNum GetLocalShard() = 0;
  virtual std::string GetNodeIDShort() = 0;
};

class NodeStateKeeper {
 public:
  explicit NodeStateKeeper(INodeStateHost* host) : host_(host) {}
  NodeStateKeeper(const NodeStateKeeper&) = delete;
  NodeStateKeeper& operator=(const NodeStateKeeper&) = delete;

  // ---- state ----
  int8_t GetNodeState() const { return nodeState_; }
  // Stores the state with its side effects (sync start time, suspension of
  // message class 1).
  void setNodeState(int8_t state);
  // Stores the state without side effects (EndNode).
  void SetNodeStateDirect(int8_t state) { nodeState_ = state; }
  bool IsInSync() const { return nodeState_ == NODE_STATE_IN_SYNC || nodeState_ == NODE_STATE_IN_RESYNC; }
  bool IsNodeStateReady() const {
    return nodeState_ == NODE_STATE_SYNC_COMPLETE || nodeState_ == NODE_STATE_STABLE;
  }
  bool IsNodeStateStable() const { return nodeState_ == NODE_STATE_STABLE; }
  LocalTime GetSyncStartTime() const { return syncStartTime_; }
  const std::vector<RoundNum>& GetStableRounds() const { return stableRounds_; }

  // A round state of the local shard was confirmed.
  void checkNodeState(RoundNum round);
  // Resumes guest transfers and a host migration at most every 30 rounds.
  void verifyNodeState();
  RoundNum GetStateVerifiedRound() const { return stateVerifiedRound_; }

  // ---- sync contexts ----
  void SetMainSync(SyncContextPtr s) { mainSync_ = std::move(s); }
  const SyncContextPtr& GetMainSync() const { return mainSync_; }
  const SyncContextPtr& GetPresync() const { return presync_; }
  void SetMakeSyncContext(FnMakeSyncContext fn) { makeSync_ = std::move(fn); }

  // Called by the sync contexts: a sync started (false) or completed (true).
  void setSyncCompleted(const INodeSyncContext* sync, bool isCompleted);
  // Called by a sync context to run the elements again.
  void retrySync(INodeSyncContext* sync, SyncElements se);

  void StartSync(SyncElements se);
  void Resync();
  void StartSyncLocalShard();
  void SyncDueToShardCountMismatch();
  bool HasSyncElements(SyncElements se) const;
  bool IsBlockedSyncReply(SyncElements se) const { return HasSyncElements(se); }
  void SetSyncGoalRsInfo(const ledger::roundstate::RoundState& rs, bool polka);
  void EnqueueSyncErrors(uint32_t reason);
  // Runs the main sync's pending elements (tick).
  void ProcessPendingSyncElements();

  // ---- presync ----
  void StartPresyncShard(const std::shared_ptr<ledger::Ledger>& l);
  void AbortPresync(std::function<void()> cb);
  // Tick: advance the presync, finish an aborted one.
  void processPresyncContext();

  // ---- sync-complete callbacks ----
  void AddSyncCompleteCallback(const std::string& key, std::function<void()> cb) {
    syncCompleteCallbacks_.Add(key, std::move(cb));
  }
  void ClearSyncCompleteCallbacks() { syncCompleteCallbacks_.Clear(); }
  // Forgets the presync context and its callback (recovery).
  void ForgetPresync() {
    presync_.reset();
    presyncCallback_ = nullptr;
  }
  std::size_t SyncCompleteCallbackCount() const { return syncCompleteCallbacks_.Len(); }

 private:
  INodeStateHost* host_;
  int8_t nodeState_ = NODE_STATE_IN_INIT;
  std::vector<RoundNum> stableRounds_;
  RoundNum stateVerifiedRound_ = 0;
  LocalTime syncStartTime_ = 0;
  util::cbmanager::KeyedCallbackList syncCompleteCallbacks_;
  SyncContextPtr mainSync_;
  SyncContextPtr presync_;
  std::function<void()> presyncCallback_;
  FnMakeSyncContext makeSync_;
};

}  // namespace qc::node::state
