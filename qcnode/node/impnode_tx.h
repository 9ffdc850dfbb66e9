// The internal node as the transaction propagation (the conflict resolver)
// sees it: txprocess::nodeview::INode over impNode. Slots whose work this node does
// not have yet answer ErrNotAvailable (or do nothing when they give no
// error).
#pragma once

#include "node/txprocess/nodeview/inode.h"

namespace qc::node {

// A forward declaration is enough because the class below holds just a reference; the full type is
// needed only where the methods are defined, which keeps the internal node's header out of this
// one.
class impNode;

// A thin adapter whose sole state is the reference to the node. It can be copied, and a copy
// speaks for the same node, but it can't be assigned, since a reference can't be bound anew.
class impNodeTx final : public txprocess::nodeview::INode {
 public:
  // Binds the reference and calls nothing on the node, so the adapter may be built while the node
  // itself is still under construction. Being explicit, it stops a node from turning into an
  // adapter unnoticed.
  explicit impNodeTx(impNode& n) : n_(n) {}

  Error ActivateTransferTx(const types::Address& receiver, const types::Address& sender, const types::TxPtr& lead,
                           const ledger::TxProofInfo* proof) override;
  Error ActivateVmeResultTx(const types::Address& owner, const types::Address& contract, const types::VmTxState& state,
                            types::RoundNum confirmedRound) override;
  void AddRevokeHistory(const types::Address& addr, types::TxHeight height, const types::TxPtr& tx) override;
  void AddSyncCompleteCallback(const std::string& id, std::function<void()> cb) override;
  Error BroadcastToRSCommitteeChannel(network::MsgType id, const network::IMarshal* payload) override;
  Error BroadcastToWorld(network::MsgType id, const network::IMarshal* payload) override;
  std::pair<types::RoundNum, types::TimeStamp> CalculateTimeStampFromNetworkTime(types::NetworkTime t) override;
  types::RoundNum GetCreationTimeoutRound(const types::Address& addr) override;
  types::IEventProc* GetEventProc() override;
  ledger::HoldTxChain* GetHoldTxChain() override;
  std::optional<types::Address> GetHost() override;
  // A borrowed pointer, null when there is no key; the caller neither owns nor frees it.
  const types::VSecretKey* GetHostValidateSecretKey() override;
  std::shared_ptr<ledger::Ledger> GetLocalLedger() override;
  types::ShardNum GetLocalShard() override;
  network::NetFacade* GetNetFacade() override;
  types::RoundNum GetRound() override;
  // Derived from GetWorldInfo(): null exactly when that gives null.
  ledger::world::WorldGlobalInfo* GetWorldGlobalInfo() override;
  ledger::world::WorldInfo* GetWorldInfo() override;
  bool HasConfirmingIncentiveInfo() override;
  bool IsBlockedSyncReply(network::protocol::SyncElements se) override;
  bool IsCommittee(const types::Address& addr, types::RoundNum round) override;
  std::pair<bool, bool> IsHoldingAccount(const types::Address& addr) override;
  bool IsHostValidateKeyNormal() override;
  bool IsInSync() override;
  bool IsNodeStateReady() override;
  bool IsVmmChannelMember() override;
  std::pair<int, Error> Print(uint64_t flag, unsigned level, std::string_view format, util::clog::Args args) override;
  std::pair<int, Error> PrintTx(uint64_t flag, unsigned level, const types::Address& sender, const types::TxData& tx,
                                std::string_view format, util::clog::Args args) override;
  void RegisterAccountChangedEventPush(const types::Address& addr, const types::TxPtr& tx) override;
  void RegisterOnReceiveShardRSCallback(types::ShardNum shard, types::RoundNum round, const std::string& id,
                                        std::function<void()> cb) override;
  void RegisterUnconfirmedContractTx(const types::Address& addr, const types::TxPtr& tx) override;
  // Two ways to fail: a returned error means the request was not made when the local context is
  // not ready, and no callback follows; onExpire is for a request that was accepted.
  Error RequestAccountKeyInfo(const types::Address& addr, types::RoundNum round, bool includeLedger,
                              txprocess::nodeview::FnOnTxKeyInfo onReturn,
                              txprocess::nodeview::FnOnTxKeyInfoExpire onExpire) override;
  Error RequestAccountWorkingShard(const types::Address& addr, types::RoundNum round, bool includeLedger,
                                   network::protocol::FnOnWorkingShard onReturn,
                                   network::protocol::FnOnWorkingShardExpire onExpire) override;
  Error RequestTxDataWithProof(const types::Address& addr, types::TxHeight base, int count, bool ascending,
                               txprocess::nodeview::FnOnTxWithProof onTx,
                               txprocess::nodeview::FnOnTxRequestError onError) override;

 private:
  // Not owned. The node must outlive this adapter and its copies, because each method goes through
  // this reference without a test.
  impNode& n_;
};

}  // namespace qc::node
