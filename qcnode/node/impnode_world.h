// The internal node as the world processing and the network-integrity
// channel see it: INodeW and INodeIntCh over impNode. Slots whose work
// this node does not have yet answer ErrNotAvailable (or do nothing when
// they give no error), as each slot says.
#pragma once

#include "node/worldproc/worldnode.h"

namespace qc::node {

// A forward declaration is enough because this header only binds a reference; the bodies that call
// into the node are in the .cpp file, which includes its full type.
class impNode;

// One object serves both interfaces, so world processing and the integrity channel work against
// the same node. The overrides forward to it and cache nothing, so two calls in a row can give
// different answers when the node has changed in between.
class impNodeWorld final : public worldproc::INodeW, public worldproc::INodeIntCh {
 public:
  // Only binds the reference and calls nothing on n, so it can run while the node is still being
  // constructed. The slots may be used only once the parts they forward to exist.
  explicit impNodeWorld(impNode& n) : n_(n) {}

  // ---- INodeW, in slot order ----
  void AddProposeWUnlockCallback(const std::string& id, std::function<void()> cb) override;
  void AddSyncCompleteCallback(const std::string& id, std::function<void()> cb) override;
  Error BroadcastToWorld(worldproc::MsgType id, const network::IMarshal* msg) override;
  void CheckEvictedNodes(const worldproc::WRSCore& core) override;
  void DoHostChangeShard(worldproc::ShardNum newShard, worldproc::RoundNum round) override;
  commonproc::CommonCache* GetCommonCache() override;
  types::IEventProc* GetEventProc() override;
  std::vector<worldproc::Address> GetHoldAccountList() override;
  std::optional<worldproc::Address> GetHost() override;
  types::VPublicKey GetHostValidatePublicKey() override;
  // Handed out as a pointer, unlike the public key above, which is returned by value: the caller
  // reads the key in place and must not outlive its storage.
  const types::VSecretKey* GetHostValidateSecretKey() override;
  worldproc::IWorldDebug* GetIDebug() override;
  // The caller gets a share in the context's ownership, whereas GetNetFacade and GetWorldInfo
  // return plain pointers that convey none.
  std::shared_ptr<network::protocol::JoinChannelContext> GetJoinChannelContext() override;
  worldproc::LedgerPtr GetLocalLedger() override;
  worldproc::ShardNum GetLocalShard() override;
  network::NetFacade* GetNetFacade() override;
  worldproc::RoundNum GetRound() override;
  worldproc::NetworkTime GetRoundStartTime() override;
  ledger::world::WorldInfo* GetWorldInfo() override;
  // infos is a borrowed pointer, handed on without a null test.
  void InitShards(worldproc::ShardNum count, worldproc::ShardNum goalCount,
                  const std::vector<ledger::store::ShardBaseInfo>* infos) override;
  bool IsBlockedSyncReply(worldproc::SyncElements se) override;
  bool IsCommittee(const worldproc::Address& addr, worldproc::RoundNum round) override;
  bool IsInLastApplySyncedData() override;
  bool IsInSync() override;
  bool IsNodeStateReady() override;
  std::pair<bool, Error> IsReliableNodeAndWorldNetworkIntegrityViolated(worldproc::RoundNum round) override;
  void NotifyNewLocalInfoAfterWRS(worldproc::RoundNum nextRound, const worldproc::WRSCore& core) override;
  // Always returns an empty Error, as does OnRoundConsensusStart; neither result tells how the
  // round work went.
  Error OnChangeRound(worldproc::RoundNum round) override;
  void OnConfirmShardRS(worldproc::ShardNum shard, const worldproc::RoundState& rs) override;
  void OnConfirmWorldRoundState(const worldproc::WorldRoundState& wrs, bool checkEvictedInfoHash) override;
  void OnReceiveShardRSCallback(worldproc::ShardNum shard, worldproc::RoundNum round) override;
  Error OnRoundConsensusStart(worldproc::RoundNum round) override;
  std::pair<int, Error> Print(uint64_t category, unsigned level, std::string_view format,
                              util::clog::Args args) override;
  void ProcessPendingContractTasks() override;
  void ProcessUnconfirmedShardRefTxList() override;
  void RegisterOnReceiveShardRSCallback(worldproc::ShardNum shard, worldproc::RoundNum round, const std::string& id,
                                        std::function<void()> cb) override;
  // The returned Error covers the request itself. The key arrives later through onReturn, or
  // onExpire is called instead.
  Error RequestAccountValidateKey(const worldproc::Address& addr, worldproc::RoundNum round,
                                  worldproc::FnOnValidateKey onReturn,
                                  worldproc::FnOnValidateKeyExpire onExpire) override;
  Error RequestUnconfirmedLeadTxProof(const worldproc::Address& addr, const std::shared_ptr<types::TxData>& tx,
                                      worldproc::ShardNum shard, worldproc::RoundNum round) override;
  void ResetProposeWLock(bool isProposer) override;
  int RestoreRSChain(ledger::Ledger& l, const std::vector<worldproc::RoundStatePtr>& list) override;
  void SetProposeWLock(worldproc::RoundNum round, const std::shared_ptr<const worldproc::WRSCore>& core) override;
  void StartSync(worldproc::SyncElements se) override;
  void SyncDueToShardCountMismatch() override;
  // result carries the outcome; the returned Error is always empty.
  Error VerifyRSNewVoterSigns(worldproc::RoundNum prevRound, const worldproc::RoundState* prevRS,
                              const std::vector<worldproc::VoteInfo>& votes, std::function<void(bool)> result) override;
  std::vector<worldproc::SubProposer> VerifyRSSubProposerQualification(const worldproc::RoundState* own,
                                                                      worldproc::RoundState& next) override;
  // Usable only after the local view's context is ready; until then it returns ErrNotAvailable and
  // nothing is written.
  Error WriteRoundState(const worldproc::RoundState& rs, const std::vector<worldproc::SubProposer>& prevSubPros,
                        const std::vector<worldproc::VoteInfo>& prevVotes) override;

 private:
  // Borrowed, not owned: the node must outlive this adapter. A reference cannot be bound anew, so
  // objects of this class cannot be assigned.
  impNode& n_;
};

}  // namespace qc::node
