// The internal node as the local shard processing sees it: INodeL (with its
// base IRSNode, the node of the shard round-state consensus) over impNode,
// and the LocalContext that the node owns.
//
// Every slot answers from the node's own objects, fetched anew on each call
// (so a ledger swapped in is seen at once): the held-account chain, the
// world info, the local ledger, the facade, the state keeper, the round
// work, the world context and the conflict resolver. Slots whose work
// belongs to a part the node does not have yet answer ErrNotAvailable (or do
// nothing when they give no error), as each slot says.
//
// Node thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "node/localproc/localproc.h"

namespace qc::node {

class impNode;

class impNodeLocal final : public localproc::INodeL, public localproc::ILocalDebug {
 public:
  using Address = types::Address;
  using RoundNum = types::RoundNum;
  using ShardNum = types::ShardNum;
  using RoundState = ledger::roundstate::RoundState;
  using LedgerPtr = localproc::LedgerPtr;
  using localproc::INodeL::OnConfirmRoundState;
  using localproc::INodeL::ProceedConsensusLock;
  using localproc::INodeL::ResendProposedTx;
  using localproc::INodeL::RollbackConsensusLock;

  explicit impNodeLocal(impNode& n);
  ~impNodeLocal() override;
  impNodeLocal(const impNodeLocal&) = delete;
  impNodeLocal& operator=(const impNodeLocal&) = delete;

  // The node's local context (initialised by InitContext).
  localproc::LocalContext& Context() { return *lct_; }
  // Sets the context's tag and runs its Init with this node.
  void InitContext(const int64_t* tag);
  bool ContextReady() const { return initialised_; }
  // Shard changes counted by the local context (debug counter).
  int64_t DebugEvictCount() const;

  // ---- IRSNode: the node ----
  std::optional<Address> GetHost() override;
  types::VPublicKey GetHostValidatePublicKey() override;
  const types::VSecretKey* GetHostValidateSecretKey() override;
  ShardNum GetLocalShard() override;
  RoundNum GetRound() override;
  int64_t GetRoundStartTime() override;
  int64_t GetNetworkTime() override;
  int NodeNumber() override;
  bool IsInSync() override;
  bool IsBlockedSyncReply(uint32_t elements) override;
  void StartSync(uint32_t elements) override;
  void EnqueueSyncErrors(uint32_t code) override;
  void SetSyncGoalRsInfo(const RoundState& rs, bool polka) override;
  void AddSyncCompleteCallback(const std::string& key, std::function<void()> cb) override;
  std::pair<bool, Error> IsReliableNodeAndLocalShardNetworkIntegrityViolated(RoundNum round) override;
  void ProceedConsensusLock(RoundNum round) override;
  void RollbackConsensusLock(RoundNum failedRound) override;
  void SetLastProposedRS(RoundNum round, const ledger::roundstate::RSCore& core) override;
  void ResendProposedTx(RoundNum round) override;
  void VerifyRSNewVoterSigns(RoundNum prevRound, const RoundState* prevRS,
                             const std::vector<ledger::roundstate::VoteInfo>& votes,
                             std::function<void(bool)> result) override;
  void UpdateAndNotifyLocalRoundState(RoundNum round, const std::vector<ledger::roundstate::VoteInfo>& precommits,
                                      const RoundState* polka, const localproc::consensus::StakeEvents* stakeEvents) override;
  void OnConfirmRoundState(RoundNum round, const ledger::roundstate::ValidatedEventList* events) override;
  void DebugOnBeforePushRS(const RoundState& rs) override;
  void PrintReceiveInfoDetail(const std::string& title, RoundNum round) override;
  std::string DebugDumpMontList() override;
  void AddSleepCallback(const std::string& id, types::TimeDuration sleepTime, std::any arg,
                        network::consensus::FnSleepCallback callback) override;
  std::pair<int, Error> Print(uint64_t flag, unsigned level, std::string_view format, util::clog::Args args) override;

  // ---- IRSNode: committee and world ----
  Result<int64_t> GetLedgerCommitteeWeightFor(const Address& addr, RoundNum round, bool allowUpdate) override;
  types::Digest GetConsensusSeedHash(RoundNum round) override;
  bool IsReliableNodeHostAtShard(ShardNum shard, const Address& addr, RoundNum round) override;

  // ---- IRSNode: the shard ledger ----
  std::shared_ptr<RoundState> GetLatestRoundState() override;
  std::shared_ptr<RoundState> GetRoundState(RoundNum round) override;
  std::shared_ptr<RoundState> GetValidatedRoundState(RoundNum round) override;
  RoundNum GetLatestValidatedRound() override;
  RoundNum GetPrevValidatedRound(RoundNum round) override;
  RoundNum GetConsensusLockRound() override;
  RoundNum GetPrunedRound() override;
  std::optional<types::VPublicKey> GetAccountValidateKey(const Address& addr, RoundNum round) override;
  std::pair<Address, Error> GetAccountTargetRepresentativeInRound(const Address& addr, RoundNum round) override;
  bool HasAccountAtRound(const Address& addr, RoundNum round) override;
  const ledger::roundstate::EpochState& GetEpochState() override;
  void SetUseSplitTableOfPivotState(RoundNum round) override;
  localproc::consensus::rsRoundView GetRoundView(RoundNum round, RoundNum validatedPrevRound, types::TotalTxHeight baseCount,
                                      const types::Currency& baseSupply) override;
  std::pair<ledger::rsresult::Result, Error> PushRoundState(
      const RoundState& rs, const std::vector<ledger::roundstate::SubProposer>& subPros,
      const std::vector<ledger::roundstate::SubProposer>& prevSubPros,
      const std::vector<ledger::roundstate::VoteInfo>& votes,
      const std::vector<ledger::roundstate::VoteInfo>& prevVotes) override;
  const ledger::roundstate::ValidatedEventList* GetValidatedEventList(const RoundState& rs) override;
  Error UpdateRoundState(RoundNum round, const Address& proposer,
                         const std::vector<ledger::roundstate::SubProposer>& subPros,
                         const std::vector<ledger::roundstate::VoteInfo>& votes) override;
  void SetPolkaRS(const RoundState* rs) override;
  void RaiseEventsProcessedRound(RoundNum round) override;
  void NotifyValidatedContractEvents(RoundNum round, const ledger::roundstate::ValidatedEventList& events) override;
  void ClearOldProposedTxs(RoundNum round) override;
  void ReportHeldAccountEvents(RoundNum round) override;
  Result<RoundNum> GetNextEpochPivotRound(RoundNum newEpochRound) override;
  ledger::roundstate::IncentiveInfoPtr MakeIncentiveInfo(const ledger::account::PivotState* pivot,
                                                         RoundNum currentRound, RoundNum newEpochRound,
                                                         RoundNum newPivotRound, types::EpochNum newEpoch,
                                                         RoundNum oldEpochStartRound) override;
  Error SetChangeEpoch(RoundNum round, const ledger::roundstate::IncentiveInfoPtr& info) override;
  bool IsUnagreedGenesisNode() override;
  void InsertIncentiveInfo(const ledger::roundstate::IncentiveInfo& info, RoundNum earnRound,
                           RoundNum addRound) override;
  std::pair<bool, RoundNum> GetWorldShardNewestIncentiveRound() override;
  void PrepareVmPreviewHash(RoundNum round) override;
  Error JoinCommitteeChannel(RoundNum round) override;

  // ---- IRSNode: the network ----
  Error BroadcastToCommittee(network::MsgType id, const network::consensus::MarshalPtr& msg) override;
  Error BroadcastToShard(network::MsgType id, const network::consensus::MarshalPtr& msg) override;
  Error QueryToCommittee(network::MsgType id, const network::consensus::MarshalPtr& msg, network::consensus::FnOnReturn onReturn,
                         network::consensus::FnOnExpire onExpire) override;

  // ---- INodeL ----
  void AbortPresync(std::function<void()> cb) override;
  Error AddGuest(const Address& addr) override;
  void AddSplitShardDoneCallback(const std::string& id, std::function<void()> cb) override;
  void AddTxTimeoutProofs(const Address& addr, const std::vector<ledger::recvinfo::TxTimeoutProof>& proofs) override;
  Error BroadcastToWorld(network::MsgType id, const network::IMarshal* msg) override;
  void ClearConflictInfo() override;
  void ClearNonPushedTx() override;
  void ClearOpenRequestedAccountsBecauseOfChangeShard() override;
  void ClearSortitionFailRound() override;
  void ClearTxMsgHash() override;
  Error DeleteLedger(const LedgerPtr& l) override;
  commonproc::CommonCache* GetCommonCache() override;
  types::IEventProc* GetEventProc() override;
  std::vector<Address> GetHoldAccountList() override;
  ledger::HoldTxChain* GetHoldTxChain() override;
  localproc::ILocalDebug* GetIDebug() override { return this; }
  std::shared_ptr<network::protocol::JoinChannelContext> GetJoinChannelContext() override;
  LedgerPtr GetLocalLedger() override;
  network::NetFacade* GetNetFacade() override;
  RoundNum GetRoundFromATU(types::AgeTimeUnitNum atu) override;
  std::vector<ledger::recvinfo::TxTimeoutProof> GetTxTimeoutProofs(const Address& addr) override;
  ledger::world::WorldInfo* GetWorldInfo() override;
  bool HasSyncElements(network::protocol::SyncElements se) override;
  bool IsCommittee(const Address& addr, RoundNum round) override;
  std::pair<bool, bool> IsHoldingAccount(const Address& addr) override;
  bool IsNodeStateReady() override;
  bool IsShardCommittee(const Address& addr, RoundNum round, ShardNum shard) override;
  bool IsVerbose() override;
  Result<LedgerPtr> MakeLedger(const std::string& folder, bool reset) override;
  types::RetireChecker MakeRetireChecker() override;
  Error NotifyCompleteMoveShard(const Address& host, ShardNum shard, RoundNum round) override;
  void NotifyTxsCanceledToShard(const std::map<Address, std::vector<types::TxPtr>>& txs) override;
  void OnConfirmRoundState(RoundNum round, const ledger::roundstate::ValidatedEventList* events,
                           bool skipNotify) override;
  void OnTxCanceled(const Address& addr, const types::TxPtr& tx) override;
  void ProceedConsensusLock(const LedgerPtr& l, RoundNum round) override;
  void ProcessLedgerPruning(const LedgerPtr& l, RoundNum round) override;
  Error RemoveGuest(const Address& addr) override;
  void RequestTxDataWithProof(const Address& addr, types::TxHeight base, int count, bool ascending,
                              localproc::FnOnTxWithProof onTx, localproc::FnOnTxRequestDone onDone) override;
  void ResendProposedTx(const LedgerPtr& l, RoundNum round) override;
  void RollbackConsensusLock(const LedgerPtr& l, RoundNum failedRound) override;
  void SetKeyBindInfo(const Address& addr, const types::KeyBindInfo& info) override;
  void StartPresyncShard(const LedgerPtr& l) override;
  void StartSyncLocalShard() override;
  LedgerPtr SwapLedgerWith(const LedgerPtr& l) override;
  std::vector<ledger::roundstate::SubProposer> VerifyRSSubProposerQualification(const RoundState& own,
                                                                                const RoundState& next) override;
  localproc::committee::ICommitteeChannelNet* GetCommitteeChannelNet() override { return nullptr; }
  localproc::committee::ICommitteeProofMakeEnv* GetCommitteeProofMakeEnv() override { return nullptr; }

  // ---- ILocalDebug ----
  void DebugIncEvictCount() override;

  // The sub-proposer check on a copy the caller may change: the new
  // sub-proposers of `next` (against `own`) that verify, which also become
  // next's list. Either state absent: empty, next unchanged.
  std::vector<ledger::roundstate::SubProposer> verifyNewSubProposers(const RoundState* own, RoundState* next);

 private:
  impNode& n_;
  std::unique_ptr<localproc::LocalContext> lct_;
  bool initialised_ = false;
  // The validated event lists handed out, by round (the consensus keeps the
  // pointer while it confirms the round), with the hash of the state they
  // were made for; the oldest are dropped.
  std::map<RoundNum, std::pair<types::Digest, ledger::roundstate::ValidatedEventList>> eventLists_;
  std::shared_ptr<impNodeLocal*> life_;
};

}  // namespace qc::node
