// The internal part of the node (impNode): it holds the node's state, its
// callback lists and registry, its round work, and the services through
// which the processing contexts reach the rest of the node: the host and
// guest accounts, the accessors, the activation gates and the node's log
// functions, the shard and world round-state notices and the consensus lock
// hooks.
//
// The ledger objects (held-account chain, world info, local ledger) and the
// network facade belong to the Node (node.h); impNode reaches them through
// its parent. Work of subsystems that this node does not have yet
// (transaction proposal, subscriptions, the node sync context) goes through
// INodeProposal, ISubscriptionEvents and the sync context factory; without
// them those steps answer ErrNotAvailable or do nothing, as each step says.
// Everything runs on the node thread.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ledger/roundstate/validatedevents.h"
#include "node/state/nodecallbacks.h"
#include "node/state/noderound.h"
#include "node/state/noderscallbacks.h"
#include "node/state/nodestate.h"
#include "node/state/nodetime.h"
#include "types/core/address.h"
#include "types/keys/keybind.h"
#include "types/core/round.h"
#include "types/tx/tx.h"
#include "types/keys/validationkey.h"
#include "types/tx/vmtxstate.h"
#include "util/cbmanager/cbmanager.h"
#include "util/cerrors/error.h"
#include "util/clog/clog.h"
#include "util/storage/storage.h"

namespace qc::ledger {
namespace store {
struct ShardBaseInfo;
}
class Ledger;
namespace holdchain {
class HoldTxChain;
}
using holdchain::HoldTxChain;
namespace world {
class WorldInfo;
}
namespace montinfo {
struct TxProofInfo;
}
using montinfo::TxProofInfo;
namespace core {
class IRoundClock;
}
using core::IRoundClock;
}  // namespace qc::ledger

namespace qc::network {
class NetFacade;
}

namespace qc::node::commonproc {
class CommonCache;
}

namespace qc::network::protocol {
class JoinChannelContext;
}

namespace qc::node::worldproc {
class WorldContext;
}

namespace qc::node::txprocess::resolver {
class ConflictResolver;
}

namespace qc::node::localproc::consensus {
class RSConsensus;
}

namespace qc::node {

using network::protocol::SyncElements;
using types::Address;
using types::Currency;
using types::Digest;
using types::LocalTime;
using types::RoundNum;
using types::ShardNum;
using types::TxHeight;
using types::TxPtr;

class Node;
namespace state {
struct NodeLedgerEnv;
}
using LedgerPtr = std::shared_ptr<ledger::Ledger>;

// The text of the error of a service whose subsystem this node does not
// have yet; the service's name follows it.
inline constexpr std::string_view ErrNotAvailableText = "not available: ";
Error ErrNotAvailable(std::string_view service);

// What the node uses of its transaction proposal context.
class INodeProposal {
 public:
  virtual ~INodeProposal() = default;
  virtual void ActivateTxFromRecvList(RoundNum confirmedRound) = 0;
  virtual void ActivateLocalTransferTxFromRecvList(RoundNum confirmedRound) = 0;
  // A slice more of the pass that ActivateLocalTransferTxFromRecvList began;
  // true while some is left.
  virtual bool ContinueActivationPass() = 0;
  virtual bool ActivationPassLeft() = 0;
  virtual Error ActivateTransferTx(const Address& receiver, const Address& sender, const TxPtr& lead,
                                   const ledger::TxProofInfo* proof) = 0;
  virtual Error ActivateVmeResultTx(const Address& owner, const Address& contract, const types::VmTxState& state,
                                    RoundNum confirmedRound) = 0;
  virtual void AddRevokeHistory(const Address& addr, TxHeight height, const TxPtr& tx) = 0;
  virtual void ClearOpenRequestedAccounts(const ledger::roundstate::RoundState& rs) = 0;
  virtual void ClearRevokeHistory(RoundNum round) = 0;
};

class impNodeWorld;
class impNodeTx;
class impNodeLocal;
class impNodeContexts;
class impNodeSync;
class INodeSyncHost;
namespace rpc::dispatch {
class NodeRpcInfo;
}
class impNodeQuery;
class impNodeOps;
class impNodeQuery;
class impNodeDebug;
class IDebugNode;

class impNode final : public state::INodeStateHost, public state::ICallbackHost, public state::IRoundSteps {
 public:
  explicit impNode(Node* parent);
  ~impNode() override;
  impNode(const impNode&) = delete;
  impNode& operator=(const impNode&) = delete;

  Node* parent;

  // ---- the parts kept here ----
  state::NodeStateKeeper& State() { return state_; }
  state::callbackProc& Callbacks() { return callbackMgr_; }
  state::NodeRoundWork& RoundWork() { return roundWork_; }
  state::ShardRSCallbacks& ShardRSWaiters() { return onReceiveShardRSCallbacks_; }
  // Set once the node has these contexts.
  void SetProposalContext(INodeProposal* p) { txContext_ = p; }
  void SetSubscriptionEvents(state::ISubscriptionEvents* s) { subscriptions_ = s; }

  // ---- the contexts kept here ----
  commonproc::CommonCache& GetCommonCache() { return *commonCache_; }
  worldproc::WorldContext& WorldCtx() { return *wct_; }
  std::shared_ptr<network::protocol::JoinChannelContext> GetJoinChannelContext() { return joinChannel_; }
  // The internal node as the world context sees it.
  impNodeWorld& WorldView() { return *worldView_; }
  // The conflict resolver (made by init) and the node as it sees it.
  txprocess::resolver::ConflictResolver* GetConflictResolver() { return conflictResolver_.get(); }
  impNodeTx& TxView() { return *txView_; }
  // The local context and the node as it sees it (INodeL).
  impNodeLocal& LocalView() { return *localView_; }
  // The proposal, subscription and VM engine manager contexts.
  impNodeContexts& Contexts() { return *contexts_; }
  // The node's sync: its contexts' environment, statistics and hang check.
  impNodeSync& SyncPart() { return *sync_; }
  // The RPC state the host serves this node with: each completed sync of
  // the main context is recorded there. None until the host sets it; the
  // node does not keep it alive. Set on the host's thread, read on the
  // node's and the reporters' threads.
  void SetRpcInfo(std::weak_ptr<rpc::dispatch::NodeRpcInfo> rpc);
  std::shared_ptr<rpc::dispatch::NodeRpcInfo> GetRpcInfo() const;
  // The node query messages 50 to 56 and the proofs against the world round
  // state (nodequery.h, nodeproof.h).
  impNodeQuery& Queries();

  // ---- start-up ----
  // Brings the node up in its fixed order (see node.h); once per node.
  Error init(util::storage::StorageFactory makeStore, bool writable);
  // Opens the world info and the local ledger anew (also after a critical
  // error); the contexts made by init stay.
  Error reset(bool writable);
  // Binds the names of the node query messages 50 to 56.
  void assignNetworkMessageHandlers();
  // Reads the saved held accounts, local shard and host; always no error.
  Error readHostGuestInfo();
  void SetLocalShard(ShardNum shard);
  // The tick chain; called by ProcessNode.
  void onTimer(types::NetworkTime curTime);
  // A slice of the activation pass under way (not while the node syncs:
  // the pass waits); true while some is left.
  bool continueActivationPass();
  // The host's validation key is in force and nothing blocks its sends: what
  // every activation asks.
  bool hostMayActivate();
  // The database folder and the storage factory given at start.
  std::string GetDBFolder();
  bool HasStorage() const { return static_cast<bool>(makeStoreFn_); }
  const util::storage::StorageFactory& GetStorageFactory() const { return makeStoreFn_; }

  // ---- the node's objects (of the parent) ----
  network::NetFacade* GetNetFacade();
  ledger::HoldTxChain* GetHoldTxChain();
  ledger::world::WorldInfo* GetWorldInfo();
  LedgerPtr GetLocalLedger();

  // ---- accessors ----
  RoundNum GetRound() override;
  RoundNum GetCurRound() { return GetRound(); }
  types::NetworkTime GetRoundStartTime();
  types::NetworkTime GetNetworkTime();
  ShardNum GetNetworkShard();
  ShardNum GetLocalShard() override;
  int GetTag() override;
  std::vector<Address> GetHoldAccountList() override;
  std::optional<Address> GetHost() override;
  const types::VSecretKey* GetHostValidateSecretKey();
  types::VPublicKey GetHostValidatePublicKey() override;
  types::IEventProc* GetEventProc() { return &callbackMgr_; }
  bool IsContractRunnerNode(const Address& addr, RoundNum round);
  // A positive committee weight of the address in the round, found without
  // error, for the local ledger or the shard's view in the world info.
  bool IsCommittee(const Address& addr, RoundNum round);
  bool IsShardCommittee(const Address& addr, RoundNum round, ShardNum shard);
  // The world's shard list (test and genesis set-up).
  void InitShards(ShardNum count, ShardNum goalCount, const std::vector<ledger::store::ShardBaseInfo>* baseInfos);
  // The main sync has nothing pending and applies the synced data.
  bool IsInLastApplySyncedData();

  // ---- host and guests ----
  Error setHost(const Address& addr, const types::VSecretKey& vskey, const types::VPublicKey& vpkey);
  Error AddGuest(const Address& addr);
  Error RemoveGuest(const Address& addr);
  std::pair<bool, bool> IsHoldingAccount(const Address& addr);
  void SetKeyBindInfo(const Address& addr, const types::KeyBindInfo& keyBind);
  std::vector<Address> GetGuests();
  std::vector<Address> GetGuestsInSyncHoldTxChain();
  // Cached for 10 rounds after a positive check.
  bool IsHostValidateKeyNormal();
  bool _isHostValidateKeyNormal();
  RoundNum GetHostVKeyValidRound() const { return hostVKeyValidRound_; }
  bool IAmGenesis();
  // Whether the world context was started as genesis.
  bool startedAsGenesis = false;
  void resumeGuestTransferProcess();
  void resumeHostShardMigration();
  // Asks the host's working shard at `round` (without the ledger); act runs
  // when a shard other than `known` answers.
  void whenHostWorksElsewhere(const Address& host, RoundNum round, ShardNum known, std::function<void(impNode&)> act);
  void recoverLostHostWorkingShard(RoundNum round) override;

  // ---- state ----
  bool IsInSync() override { return state_.IsInSync(); }
  bool SyncNotYetStarted() override { return state_.GetNodeState() == state::NODE_STATE_IN_INIT; }
  bool IsNodeStateReady() { return state_.IsNodeStateReady(); }
  Error IsNodeBlockedSendTx();

  // ---- the round clock and the VM engine manager ----
  state::RoundClock GetRoundClock();
  // The hour in which `round` begins on the world's round clock; none until
  // the world context knows the start of its round.
  std::optional<types::AgeTimeUnitNum> HourOfRound(types::RoundNum round);
  // Where and how the node's ledgers are made: the node's folder and tag,
  // `factory` for their tables, this node as their round clock and its shard
  // consensus for their committee weights.
  state::NodeLedgerEnv LedgerEnv(const util::storage::StorageFactory& factory);
  // The running shard consensus when `l` is the local ledger and the local
  // context with its consensus is there; none otherwise.
  localproc::consensus::RSConsensus* ShardConsensusOf(const ledger::Ledger* l);
  bool IsVmmChannelMember();
  Error ActivateVmeResultTx(const Address& owner, const Address& contract, const types::VmTxState& state,
                            RoundNum confirmedRound);
  void AddRevokeHistory(const Address& addr, TxHeight height, const TxPtr& tx);

  // ---- activation gates ----
  void activateTxFromRecvList() override;
  void activateLocalTransferTxFromRecvList() override;
  Error ActivateTransferTx(const Address& receiver, const Address& sender, const TxPtr& lead,
                           const ledger::TxProofInfo* proof);

  // ---- transactions of an account ----
  // Delivers up to `count` transactions of addr from `height` on (upward or
  // downward) to onTx, one call each, from the local ledger; the rest is
  // asked of the network, which also ends the request. Otherwise onDone
  // ends it with no error. Height -1 downward starts from the account's
  // chain height that its holder reports.
  using FnOnRequestedTx = std::function<void(Node*, const Address&, const TxPtr&)>;
  using FnOnRequestDone = std::function<void(const Error&)>;
  void requestTx(const Address& addr, TxHeight height, int count, bool ascending, FnOnRequestedTx onTx,
                 FnOnRequestDone onDone);
  // The network part: the request of transactions with proof, and the
  // account detail's chain height. When unset, the node's own queries
  // (messages 50 and 52) serve them.
  std::function<void(const Address& addr, TxHeight base, int count, bool ascending, FnOnRequestedTx onTx,
                     FnOnRequestDone onDone)>
      requestTxDataWithProofFn;
  std::function<void(const Address& addr, std::function<void(Result<TxHeight>)> onHeight)> requestChainHeightFn;

  // ---- log functions; both give (0, no error) ----
  std::pair<int, Error> Print(uint64_t flag, unsigned level, std::string_view format, util::clog::Args args);
  std::pair<int, Error> PrintTx(uint64_t flag, unsigned level, const Address& sender, const types::TxData& tx,
                                std::string_view format, util::clog::Args args);

  // ---- callback lists ----
  void AddSyncCompleteCallback(const std::string& key, std::function<void()> cb) override {
    state_.AddSyncCompleteCallback(key, std::move(cb));
  }
  void AddProposeWUnlockCallback(const std::string& key, std::function<void()> cb) {
    roundWork_.AddProposeWUnlockCallback(key, std::move(cb));
  }
  // Runs once when the next shard split is done (the world context's list).
  void AddSplitShardDoneCallback(const std::string& key, std::function<void()> cb);
  void RegisterOnReceiveShardRSCallback(ShardNum shard, RoundNum round, const std::string& key,
                                        std::function<void()> cb, std::function<void()> onExpire = nullptr);
  void OnReceiveShardRSCallback(ShardNum shard, RoundNum round);

  // ---- shard and world round states, consensus locks ----
  void OnConfirmShardRS(ShardNum shard, const ledger::roundstate::RoundState& rs);
  void CheckEvictedNodes(const ledger::world::WRSCore& core) override;
  void ResendProposedTx(const LedgerPtr& l, RoundNum round);
  void SetLastProposedRS(RoundNum round);
  void ProceedConsensusLock(const LedgerPtr& l, RoundNum round);
  void RollbackConsensusLock(const LedgerPtr& l, RoundNum failedRound);

  // ---- public operations, recovery, host shard change, data trades ----
  impNodeOps& Ops();
  // ---- debug part (nodedebug.cpp) ----
  impNodeDebug& DebugPart();
  IDebugNode* GetIDebug();
  // The world context, none before init.
  worldproc::WorldContext* WorldCtxPtr() { return wct_.get(); }

 private:
  friend class impNodeLocal;
  // ---- INodeStateHost ----
  LocalTime GetLocalTime() override;
  void SuspendStableMessages(bool suspend) override;
  void ResumeGuestTransferProcess() override { resumeGuestTransferProcess(); }
  void ResumeHostShardMigration() override { resumeHostShardMigration(); }
  void RecordSyncStatistics() override;
  std::string GetNodeIDShort() override;

  // ---- ICallbackHost ----
  Node* GetParentNode() override { return parent; }
  bool IsHeldAccount(const Address& addr) override { return IsHoldingAccount(addr).first; }
  state::ISubscriptionEvents* GetSubscriptionEvents() override { return subscriptions_; }
  void OnReceiveVtxInLocalLedger(const Address& addr, const types::VmTxState& vtx) override;
  std::optional<RSPushStates> GetRSPushStates(ShardNum shard, RoundNum round) override;
  state::ValidatedTxTable CollectValidatedTxs(const ledger::roundstate::RoundState& rs) override;
  std::shared_ptr<ledger::world::WorldRoundState> GetWorldRoundState(RoundNum round) override;

  // ---- IRoundSteps ----
  bool RoundConsensusStartCame() override;
  void AddTimedCallback(int64_t seconds, std::function<void()> cb) override;
  void StartSync(SyncElements se) override { state_.StartSync(se); }
  void AddSyncElements(SyncElements se) override;
  bool HasSyncElements(SyncElements se) override { return state_.HasSyncElements(se); }
  void checkNodeState(RoundNum round) override { state_.checkNodeState(round); }
  void OnHolderValidationKeyChange(const Address& addr, const ledger::roundstate::ValidatedEvents& ev) override;
  bool HasVmWork() override;
  RoundNum GetLocalLatestValidatedRound() override;
  void NotifyConfirmedTxTimeoutsToShards() override;
  void ProcessRoundDirectoryWork(RoundNum round) override;
  void LocalOnChangeRound(RoundNum round) override;
  void ProcessDecoyChannels(RoundNum round) override;
  void prepareVmEngine() override;
  void VmmOnChangeRound(RoundNum round) override;
  void UpdateVmmMember() override;
  void ProcessLedgerPruning(RoundNum round) override;
  void StartRSConsensus(RoundNum round) override;
  std::shared_ptr<ledger::roundstate::RoundState> GetLocalRoundState(RoundNum round) override;
  void GenerateCloseAccountTxProof(const ledger::roundstate::RoundState& rs) override;
  void ProcessCloseAccountProofs(RoundNum round, bool skipNotify) override;
  void MarkConfirmationByLedger() override;
  bool HostInLocalLedger(RoundNum round) override;
  std::optional<ledger::roundstate::ValidatedEvents> TakeChangeShardEvent() override;
  void ProcessChangeRepresentative(const Address& addr, RoundNum round,
                                   const ledger::roundstate::ValidatedEvents& ev) override;
  void UpdateAccountGroupDirectory(const Address& repr, const std::vector<Address>& addrs, RoundNum round,
                                   ShardNum shard) override;
  void ProcessAccountImmigration(const Address& addr, RoundNum round,
                                 const ledger::roundstate::ImmigrationEvent& ev) override;
  void AddAccountEmigrationEvent(const ledger::roundstate::ValidatedEvents& ev) override;
  void AddAccountEvictionEvent(const ledger::roundstate::ValidatedEvents& ev) override;
  void ConflictProcessConfirm(RoundNum round) override;
  void processLedgerOnConfirmRS(const ledger::roundstate::RoundState& rs) override;
  void NotifyValidatedDirectoryUpdates(RoundNum baseRound, RoundNum round) override;
  void ClearOpenRequestedAccounts(const ledger::roundstate::RoundState& rs) override;
  void VmmOnConfirmRoundState(RoundNum round, const std::vector<ledger::roundstate::VmeBlockEvent>* blocks) override;
  void NotifyValidatedContractEvents(RoundNum round, const ledger::roundstate::ValidatedEventList& events) override;
  void ClearRevokeHistory(RoundNum round) override;
  std::map<Address, RoundNum>* RevivedAccounts() override;
  void CheckRevivedAccount(const Address& addr, RoundNum validatedRound, bool skipNotify) override;
  bool PivotStateMatches() override;
  void LogPivotMismatch() override;
  void ProcessConfirmWRS(RoundNum nextRound) override;
  bool WorldGlobalInfoMatches(const ledger::world::WorldRoundState& wrs) override;
  void PruneWorldGlobalInfo(RoundNum round) override;
  void LockWorldForProposal(RoundNum proposedRound) override;
  void ResetWorldLock() override;
  void SetLastProposedWRS(RoundNum round, const std::shared_ptr<const ledger::world::WRSCore>& core) override;

  // A step whose work this node does not have yet: logged once per name.
  void notAvailable(std::string_view step);

  util::storage::StorageFactory makeStoreFn_;
  std::unique_ptr<commonproc::CommonCache> commonCache_;
  std::unique_ptr<worldproc::WorldContext> wct_;
  std::shared_ptr<ledger::IRoundClock> hourClock_;  // HourOfRound for the node's ledgers
  std::shared_ptr<network::protocol::JoinChannelContext> joinChannel_;
  std::unique_ptr<impNodeWorld> worldView_;
  std::unique_ptr<impNodeTx> txView_;
  std::unique_ptr<txprocess::resolver::ConflictResolver> conflictResolver_;
  std::unique_ptr<impNodeLocal> localView_;
  std::unique_ptr<impNodeContexts> contexts_;
  // The sync part's view of this node, made before the part and gone after it.
  std::unique_ptr<INodeSyncHost> syncHost_;
  std::unique_ptr<impNodeSync> sync_;
  mutable std::mutex rpcInfoMu_;
  std::weak_ptr<rpc::dispatch::NodeRpcInfo> rpcInfo_;
  state::NodeStateKeeper state_{this};
  state::callbackProc callbackMgr_{this};
  state::NodeRoundWork roundWork_{this};
  state::ShardRSCallbacks onReceiveShardRSCallbacks_;
  INodeProposal* txContext_ = nullptr;
  state::ISubscriptionEvents* subscriptions_ = nullptr;
  RoundNum hostVKeyValidRound_ = 0;
  std::map<std::string, bool, std::less<>> notAvailableLogged_;
  std::shared_ptr<impNode*> life_ = std::make_shared<impNode*>(this);
  std::unique_ptr<impNodeOps> ops_;
  std::unique_ptr<impNodeQuery> queries_;
  std::shared_ptr<impNodeDebug> debugPart_;
};

}  // namespace qc::node
