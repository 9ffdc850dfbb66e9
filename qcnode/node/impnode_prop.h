// The internal node's transaction proposal, subscription and VM engine
// manager contexts, the inter-shard part of its conflict resolver, and the
// node interfaces through which those contexts reach the rest of the node:
// INodeT (proposal), INodeS (subscriptions) and the VM engine manager's
// INode. impNode holds one impNodeContexts; init makes the contexts in the
// node's start-up order (proposal, conflict resolver parts, subscriptions,
// VM engine manager).
//
// Requests that the local shard context answers (working shards, key
// information, validation keys, directories, preview propagation) go to the
// node's local context; without one they answer ErrNotAvailable.
// Everything runs on the node thread.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "node/impnode.h"
#include "node/txprocess/nodeview/inodes.h"
#include "node/txprocess/nodeview/inodet.h"
#include "node/vmemgr/vmemgr.h"

namespace qc::node::localproc {
class LocalContext;
}

namespace qc::node::txprocess::context {
class ProcessTxContext;
class OpenAccountRequests;
}  // namespace qc::node::txprocess::context
namespace qc::node::txprocess::subscribe {
class SubscribeContext;
class SubscribeNodeNet;
}  // namespace qc::node::txprocess::subscribe
namespace qc::node::txprocess::guest {
class BecomeGuestRequests;
}
namespace qc::node::txprocess::shardtx {
class InterShardTx;
}

namespace qc::node::vmemgr {
class VmmChContext;
class VmmChannelNet;
class LedgerVmView;
class WorldVmView;
}  // namespace qc::node::vmemgr

namespace qc::node {

class impNodeContexts;

// The node as the transaction proposal context sees it.
class impNodeProp final : public txprocess::nodeview::INodeT {
 public:
  explicit impNodeProp(impNodeContexts& c) : c_(c) {}

  Error AddGuest(const types::Address& addr) override;
  void AddSyncCompleteCallback(const std::string& id, std::function<void()> cb) override;
  std::pair<types::RoundNum, types::TimeStamp> CalculateTimeStampFromNetworkTime(types::NetworkTime t) override;
  void DelTxTimeoutProof(const types::Address& addr, types::TxHeight height) override;
  types::RoundNum GetCurRound() override;
  ledger::directory::DirectoryInfo* GetDirectory() override;
  types::IEventProc* GetEventProc() override;
  std::vector<types::Address> GetHoldAccountList() override;
  ledger::HoldTxChain* GetHoldTxChain() override;
  types::Address GetHost() override;
  types::VPublicKey GetHostValidatePublicKey() override;
  const types::VSecretKey* GetHostValidateSecretKey() override;
  std::shared_ptr<ledger::Ledger> GetLocalLedger() override;
  types::ShardNum GetLocalShard() override;
  network::NetFacade* GetNetFacade() override;
  types::ShardNum GetNetworkShard() override;
  types::RoundNum GetRound() override;
  std::optional<ledger::recvinfo::TxTimeoutProof> GetTxTimeoutProof(const types::Address& addr, types::TxHeight height) override;
  Error RequestContractAccountInfo(const types::Address& vmId, txprocess::nodeview::FnOnContractAccountInfo onResult,
                                   std::function<void()> onExpire) override;
  ledger::world::WorldGlobalInfo* GetWorldGlobalInfo() override;
  ledger::world::WorldInfo* GetWorldInfo() override;
  std::pair<bool, bool> IsHoldingAccount(const types::Address& addr) override;
  bool IsHostValidateKeyNormal() override;
  bool IsInSync() override;
  Error IsNodeBlockedSendTx() override;
  std::pair<int, Error> Print(uint64_t flag, unsigned level, std::string_view format, util::clog::Args args) override;
  std::pair<int, Error> PrintTx(uint64_t flag, unsigned level, const types::Address& sender, const types::TxData& tx,
                                std::string_view format, util::clog::Args args) override;
  Error ProposeTx(const types::Address& owner, const types::TxPtr& tx, const types::HSMT::JumpLinkProof* jumpLinkProof,
                  const ledger::TxProofInfo* refProof, types::RoundNum refConfirmedRound) override;
  Error ReproposeRevokeTx(const types::Address& owner, const types::TxPtr& tx,
                          const types::HSMT::JumpLinkProof* jumpLinkProof,
                          const ledger::recvinfo::TxTimeoutProof& timeoutProof) override;
  Error RequestAccountDirectory(const types::Address& addr, types::RoundNum round,
                                txprocess::nodeview::FnOnAccountDirectory onReturn,
                                txprocess::nodeview::FnOnAccountDirectoryExpire onExpire) override;
  Error RequestAccountKeyInfo(const types::Address& addr, types::RoundNum round, bool includeLedger,
                              txprocess::nodeview::FnOnTxKeyInfo onReturn,
                              txprocess::nodeview::FnOnTxKeyInfoExpire onExpire) override;
  Error RequestAccountWorkingShard(const types::Address& addr, types::RoundNum round, bool includeLedger,
                                   network::protocol::FnOnWorkingShard onReturn,
                                   network::protocol::FnOnWorkingShardExpire onExpire) override;
  Error RequestContractRecvInfoProof(const types::Address& contract, const types::RefTxInfo& ref,
                                     types::RoundNum vmConfirmedRound, std::function<Error()> onReturn) override;
  void SetKeyBindInfo(const types::Address& addr, const types::KeyBindInfo& keyBind) override;
  void StartSync(network::protocol::SyncElements se) override;

 private:
  impNodeContexts& c_;
};

// The node as the subscription context sees it.
class impNodeSubs final : public txprocess::nodeview::INodeS {
 public:
  explicit impNodeSubs(impNodeContexts& c) : c_(c) {}

  types::IEventProc* GetEventProc() override;
  ledger::HoldTxChain* GetHoldTxChain() override;
  std::optional<types::Address> GetHost() override;
  network::protocol::JoinChannelContext* GetJoinChannelContext() override;
  std::shared_ptr<ledger::Ledger> GetLocalLedger() override;
  types::ShardNum GetLocalShard() override;
  network::NetFacade* GetNetFacade() override;
  types::RoundNum GetRound() override;
  ledger::world::WorldInfo* GetWorldInfo() override;
  bool IsNodeStateReady() override;
  Error RequestAccountWorkingShard(const types::Address& addr, types::RoundNum round, bool includeLedger,
                                   network::protocol::FnOnWorkingShard onReturn,
                                   network::protocol::FnOnWorkingShardExpire onExpire) override;

 private:
  impNodeContexts& c_;
};

// The node as the VM engine manager sees it.
class impNodeVmm final : public vmemgr::INode {
 public:
  explicit impNodeVmm(impNodeContexts& c) : c_(c) {}

  void AddSyncCompleteCallback(const std::string& id, std::function<void()> fn) override;
  RoundNum GetCurRound() override;
  std::optional<Address> GetHost() override;
  std::optional<types::VPublicKey> GetHostValidatePublicKey() override;
  std::optional<types::VSecretKey> GetHostValidateSecretKey() override;
  vmemgr::IVmLedger* GetLocalLedger() override;
  types::ShardNum GetLocalShard() override;
  network::NetFacade* GetNetFacade() override;
  RoundNum GetRound() override;
  RoundNum GetLatestValidatedRound() override;
  int64_t GetUTCFromRound(RoundNum round) override;
  vmemgr::IVmWorld* GetWorldInfo() override;
  bool IsContractRunnerNode(const Address& addr, RoundNum round) override;
  bool IsInSync() override;
  Error NotifyVtxToReceiverShard(const Address& owner, const types::VtxRec& rec, const Address& vmId,
                                 RoundNum confirmedRound, bool equalToPreview,
                                 const types::MerkleProof* previewProof) override;
  void OnTxCanceled(const Address& addr, const types::TxPtr& tx) override;
  std::pair<int, Error> Print(util::clog::Bits flag, unsigned level, std::string_view format,
                              util::clog::Args args) override;
  Error PropagateLocalPreviewVtxList(const Address& vmId,
                                     const std::vector<std::shared_ptr<types::PreviewVtxList>>& list) override;
  Error ProposeContractTxList(const Address& owner, const std::vector<vmemgr::TxInfoToPropose>& list) override;
  Error ProposeTx(const Address& owner, const types::TxPtr& tx, const vmemgr::JumpLinkProofPtr& jumpLinkProof,
                  const ledger::TxProofInfo* refProof, RoundNum refRound) override;
  Error PushContractTx(const Address& owner, const types::TxPtr& tx,
                       const vmemgr::JumpLinkProofPtr& jumpLinkProof) override;
  Error RequestAccountValidateKey(const Address& addr, RoundNum round, FnValidateKey fn,
                                  std::function<void()> onExpire) override;
  Error RequestAccountWorkingShard(const Address& addr, RoundNum round, bool includeLedger,
                                   std::function<void(std::optional<types::ShardNum>)> fn) override;
  void RequestInProgressVmeResults() override;
  void RequestVmEngineBlockProof(const Address& vmId, const types::VmEngineBlock& block, FnBlockProof onReturn,
                                 std::function<void(Error)> onError) override;

 private:
  impNodeContexts& c_;
};

// The proposal and subscription hooks of impNode over the real contexts.
class impNodeCtxHooks final : public INodeProposal, public state::ISubscriptionEvents {
 public:
  explicit impNodeCtxHooks(impNodeContexts& c) : c_(c) {}

  // ---- INodeProposal ----
  void ActivateTxFromRecvList(RoundNum confirmedRound) override;
  void ActivateLocalTransferTxFromRecvList(RoundNum confirmedRound) override;
  bool ContinueActivationPass() override;
  bool ActivationPassLeft() override;
  Error ActivateTransferTx(const Address& receiver, const Address& sender, const TxPtr& lead,
                           const ledger::TxProofInfo* proof) override;
  Error ActivateVmeResultTx(const Address& owner, const Address& contract, const types::VmTxState& state,
                            RoundNum confirmedRound) override;
  void AddRevokeHistory(const Address& addr, TxHeight height, const TxPtr& tx) override;
  void ClearOpenRequestedAccounts(const ledger::roundstate::RoundState& rs) override;
  void ClearRevokeHistory(RoundNum round) override;

  // ---- ISubscriptionEvents ----
  void RegisterRecv(const Address& receiver, const Address& sender, const TxPtr& sentTx) override;
  void RegisterUnrecv(const Address& receiver, const Address& sender, TxHeight sentHeight,
                      const Digest& linkHash) override;
  bool IsSubscriber(const Address& addr) override;
  bool VerifySubscriberUserMsgMPOW(const Address& addr, const types::SubscribeMsg& msg) override;

 private:
  impNodeContexts& c_;
};

class impNodeContexts {
 public:
  explicit impNodeContexts(impNode& n);
  ~impNodeContexts();
  impNodeContexts(const impNodeContexts&) = delete;
  impNodeContexts& operator=(const impNodeContexts&) = delete;

  impNode& node() { return n_; }

  // ---- start-up, in the node's order ----
  // The proposal context with its open-account and become-guest requests;
  // sets impNode's proposal hook.
  void InitProposal();
  // The conflict resolver's messages and its inter-shard part (after the
  // resolver is made).
  void InitConflictResolverParts();
  // The subscription context; sets impNode's subscription hook.
  void InitSubscriptions();
  // The channel of contract runners and the VM engine manager; sets
  // Node::vmm.
  void InitVmm();
  // The tick of the subscriptions (after the node state check).
  void OnTimer();

  // ---- the contexts ----
  txprocess::context::ProcessTxContext& TxContext() { return *txContext_; }
  txprocess::subscribe::SubscribeContext& Subscriptions() { return *subscriptions_; }
  txprocess::guest::BecomeGuestRequests* BecomeGuests() { return becomeGuests_.get(); }
  txprocess::shardtx::InterShardTx* ShardTx() { return shardTx_.get(); }
  vmemgr::VmEngineManager* Vmm() { return vmm_.get(); }
  txprocess::resolver::ConflictResolver* Resolver() { return n_.GetConflictResolver(); }
  bool ProposalReady() const { return proposalReady_; }
  bool SubscriptionsReady() const { return subscriptionsReady_; }
  // The local shard context that answers the directory requests.
  void SetLocalContext(localproc::LocalContext* l) { local_ = l; }
  localproc::LocalContext* Local() { return local_; }

  // The node's views.
  impNodeProp& PropView() { return *propView_; }
  impNodeSubs& SubsView() { return *subsView_; }
  impNodeVmm& VmmView() { return *vmmView_; }
  vmemgr::IVmLedger* VmLedgerView();
  vmemgr::IVmWorld* VmWorldView();

  // ---- further services of the internal node ----
  bool IsVerbose();
  bool HasConfirmingIncentiveInfo();
  std::pair<bool, Error> IsReliableNodeAndWorldNetworkIntegrityViolated(RoundNum round);
  std::pair<bool, Error> IsReliableNodeAndLocalShardNetworkIntegrityViolated(RoundNum round);
  void ClearConflictInfo();
  void ClearNonPushedTx();
  void ClearTxMsgHash();
  void ClearOpenRequestedAccountsBecauseOfChangeShard();
  void ClearSortitionFailRound();
  std::optional<ledger::recvinfo::TxTimeoutProof> GetTxTimeoutProof(const Address& addr, TxHeight height);
  std::vector<ledger::recvinfo::TxTimeoutProof> GetTxTimeoutProofs(const Address& addr);
  void AddTxTimeoutProofs(const Address& addr, const std::vector<ledger::recvinfo::TxTimeoutProof>& proofs);
  void DelTxTimeoutProof(const Address& addr, TxHeight height);
  void AddRevokeHistory(const Address& addr, TxHeight revokeIndex, const TxPtr& tx);
  Error BroadcastToRSCommitteeChannel(network::MsgType id, const network::IMarshal* msg);
  // The local context's validation-key request; only a proven key is handed
  // on (none otherwise).
  Error RequestAccountValidateKey(const Address& addr, RoundNum round,
                                  std::function<Error(const types::VPublicKey*, network::WaitEvent)> onReturn,
                                  std::function<void(network::WaitEvent)> onExpire);
  // The owners left unannounced by an error (tried again by the caller).
  std::map<Address, std::vector<TxPtr>> NotifyTxsCanceledToShard(const std::map<Address, std::vector<TxPtr>>& txs);
  Error RequestUnconfirmedLeadTxProof(const Address& addr, const TxPtr& tx, ShardNum shard, RoundNum round);
  Error RequestContractRecvInfoProof(const Address& contract, const types::RefTxInfo& ref,
                                     RoundNum vtxConfirmedRound, std::function<Error()> onReturn);
  // Of every shard of the world, and of one shard.
  void ProcessUnconfirmedShardRefTxList();
  void ProcessUnconfirmedShardTxRefList(ShardNum shard);
  Error PushContractTx(const Address& owner, const TxPtr& tx, const vmemgr::JumpLinkProofPtr& jumpLinkProof);
  Error ProposeContractTxList(const Address& owner, const std::vector<vmemgr::TxInfoToPropose>& list);
  Error NotifyVtxToReceiverShard(const Address& contract, const types::VtxRec& rec, const Address& vmId,
                                 RoundNum confirmedRound, bool equalToPreview, const types::MerkleProof* previewProof);
  Error PropagateLocalPreviewVtxList(const Address& vmId,
                                     const std::vector<std::shared_ptr<types::PreviewVtxList>>& results);
  void RequestInProgressVmeResults();
  int RestoreRSChain(ledger::Ledger& l,
                     const std::vector<std::shared_ptr<ledger::roundstate::RoundState>>& roundStates);
  // Lowers the rewind height of the account's change record to the
  // cancelled transaction's height.
  void OnTxCanceled(const Address& addr, const TxPtr& tx);
  void OnTxsCanceled(const std::map<Address, std::vector<TxPtr>>& txs);
  // Clears the pending contract proofs of every shard on a node that is
  // neither in the runners' channel nor running an engine; processes them
  // otherwise.
  void ProcessPendingContractTasks();
  // Only contract creations and calls join the manager's unconfirmed list.
  void RegisterUnconfirmedContractTx(const Address& addr, const TxPtr& tx);
  bool ApplyTxToLedgerRecvList(ledger::Ledger& l, const Address& addr, const TxPtr& tx);
  void RegisterAccountChangedEventPush(const Address& addr, const TxPtr& tx);
  Error NotifySubscribeMsg(const Address& publisher, const types::Bytes& msg);

  // The proposal to the conflict resolver (no timeout proof, or one).
  Error ProposeTx(const Address& owner, const TxPtr& tx, const types::HSMT::JumpLinkProof* jumpLinkProof,
                  const ledger::TxProofInfo* refProof, RoundNum refConfirmedRound,
                  const ledger::recvinfo::TxTimeoutProof* timeoutProof);

 private:
  impNode& n_;
  std::unique_ptr<impNodeProp> propView_;
  std::unique_ptr<impNodeSubs> subsView_;
  std::unique_ptr<impNodeVmm> vmmView_;
  std::unique_ptr<impNodeCtxHooks> hooks_;
  std::unique_ptr<txprocess::context::ProcessTxContext> txContext_;
  std::unique_ptr<txprocess::context::OpenAccountRequests> openAccounts_;
  std::unique_ptr<txprocess::guest::BecomeGuestRequests> becomeGuests_;
  std::unique_ptr<txprocess::subscribe::SubscribeNodeNet> subscribeNet_;
  std::unique_ptr<txprocess::subscribe::SubscribeContext> subscriptions_;
  std::unique_ptr<txprocess::shardtx::InterShardTx> shardTx_;
  std::unique_ptr<vmemgr::VmmChContext> vmmChannel_;
  std::unique_ptr<vmemgr::VmmChannelNet> vmmChannelNet_;
  std::unique_ptr<vmemgr::VmEngineManager> vmm_;
  // The views of the VM engine manager over the current ledger and world.
  std::unique_ptr<vmemgr::LedgerVmView> vmLedger_;
  ledger::Ledger* vmLedgerOf_ = nullptr;
  std::unique_ptr<vmemgr::WorldVmView> vmWorld_;
  ledger::world::WorldInfo* vmWorldOf_ = nullptr;
  int vmmTag_ = 0;
  localproc::LocalContext* local_ = nullptr;
  bool proposalReady_ = false;
  bool subscriptionsReady_ = false;
};

}  // namespace qc::node
