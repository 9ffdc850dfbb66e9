// What the shard round-state consensus uses of its node, its shard ledger and
// its consensus engine, as small interfaces. The node core implements
// IRSNode; the engine adapter implements IRSEngine. Test doubles implement
// both in the package's tests.
//
// Every method runs on the node's processing thread. Ledger answers are
// fetched anew on each call, so a ledger the node swapped is seen at once.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ledger/account/pivotstate.h"
#include "ledger/roundstate/epochstate.h"
#include "ledger/roundstate/roundstate.h"
#include "ledger/roundstate/validatedevents.h"
#include "ledger/rsresult/rsresult.h"
#include "network/consensus/messages.h"
#include "network/consensus/traits.h"
#include "types/core/address.h"
#include "types/core/digest.h"
#include "types/keys/validationkey.h"

namespace qc::node::localproc::consensus {

using ledger::roundstate::RoundState;
using network::consensus::CandidatePtr;
using network::consensus::LockedCandidate;
using network::consensus::VoteStage;
using types::Address;
using types::Digest;
using types::RoundNum;
using types::ShardNum;
using types::VPublicKey;
using StakeEvents = std::map<types::Address, ledger::roundstate::AccountStakeEvents>;

// Sync elements the consensus asks for.
inline constexpr uint32_t seApplySyncedData = 0x1;
inline constexpr uint32_t seCurrentList = 0x2;
inline constexpr uint32_t seExpressTxRefList = 0x4;
inline constexpr uint32_t seVmPreviewHashTable = 0x8;
inline constexpr uint32_t seReceiveList = 0x10;
inline constexpr uint32_t seAccounts = 0x20;
inline constexpr uint32_t seDirectory = 0x40;
inline constexpr uint32_t seEpochState = 0x80;
inline constexpr uint32_t seLatestRSTrigger = 0x100;
inline constexpr uint32_t seRSChain = 0x200;
inline constexpr uint32_t seWRSChain = 0x4000;

// Result codes the consensus adds to the ledger's.
inline constexpr uint32_t ERROR_SORTITION_VERIFICATION = 0x10000;
inline constexpr uint32_t PROCESS_RS_ERROR_INVALID_PIVOT = 0x100000;
inline constexpr uint32_t PROCESS_RS_ERROR_NOT_ENOUGH_VOTES = 0x200000;
inline constexpr uint32_t PROCESS_RS_ERROR_INVALID_INCENTIVE_INFO = 0x400000;
inline constexpr uint32_t PROCESS_RS_ERROR_INVALID_RS_CHAIN = 0x800000;

// The node's own figures of a round, as a proposal carries them.
struct rsRoundView {
  bool hasSnapshot = false;
  Digest acctHash{};
  types::TotalTxHeight totalAddedTxCount = 0;  // from the given base count
  types::Currency totalShardSupply;            // from the given base supply
  uint64_t totalUnactivatedBalance = 0;
  Digest recvHash{};
  Digest expressTxRefHash{};
  Digest dirHash{};
  Result<Digest> vmPreviewHash = Error::Text("no preview hash");
  RoundNum pruneRound = 0;
};

class IRSNode {
 public:
  virtual ~IRSNode() = default;

  // ---- the node ----
  virtual std::optional<Address> GetHost() = 0;
  virtual VPublicKey GetHostValidatePublicKey() = 0;
  virtual const types::VSecretKey* GetHostValidateSecretKey() = 0;
  virtual ShardNum GetLocalShard() = 0;
  virtual RoundNum GetRound() = 0;
  virtual int64_t GetRoundStartTime() = 0;  // network time, ns
  virtual int64_t GetNetworkTime() = 0;
  virtual int NodeNumber() = 0;  // the node tag of log lines
  virtual bool IsInSync() = 0;
  virtual bool IsBlockedSyncReply(uint32_t elements) = 0;
  virtual void StartSync(uint32_t elements) = 0;
  virtual void EnqueueSyncErrors(uint32_t code) = 0;
  virtual void SetSyncGoalRsInfo(const RoundState& rs, bool polka) = 0;
  virtual void AddSyncCompleteCallback(const std::string& key, std::function<void()> cb) = 0;
  virtual std::pair<bool, Error> IsReliableNodeAndLocalShardNetworkIntegrityViolated(RoundNum round) = 0;
  virtual void ProceedConsensusLock(RoundNum round) = 0;
  virtual void RollbackConsensusLock(RoundNum failedRound) = 0;
  virtual void SetLastProposedRS(RoundNum round, const ledger::roundstate::RSCore& core) = 0;
  virtual void ResendProposedTx(RoundNum round) = 0;
  // Verifies the votes that prevRS does not hold; calls result once.
  virtual void VerifyRSNewVoterSigns(RoundNum prevRound, const RoundState* prevRS,
                                     const std::vector<ledger::roundstate::VoteInfo>& votes,
                                     std::function<void(bool)> result) = 0;
  virtual void UpdateAndNotifyLocalRoundState(RoundNum round,
                                              const std::vector<ledger::roundstate::VoteInfo>& precommits,
                                              const RoundState* polka, const StakeEvents* stakeEvents) = 0;
  virtual void OnConfirmRoundState(RoundNum round, const ledger::roundstate::ValidatedEventList* events) = 0;
  virtual void DebugOnBeforePushRS(const RoundState& rs) = 0;
  // Logs the shard ledger's receive-info detail of the round under the
  // title; only while a receive-list test switch is on.
  virtual void PrintReceiveInfoDetail(const std::string& title, RoundNum round) = 0;
  // The text of the shard ledger's monitored sent-transaction list (empty
  // without a ledger), for the test dumps.
  virtual std::string DebugDumpMontList() = 0;
  virtual void AddSleepCallback(const std::string& id, types::TimeDuration sleepTime, std::any arg,
                                network::consensus::FnSleepCallback callback) = 0;
  virtual std::pair<int, Error> Print(uint64_t flag, unsigned level, std::string_view format,
                                      util::clog::Args args) = 0;

  // ---- committee and world ----
  virtual Result<int64_t> GetLedgerCommitteeWeightFor(const Address& addr, RoundNum round, bool allowUpdate) = 0;
  virtual Digest GetConsensusSeedHash(RoundNum round) = 0;
  virtual bool IsReliableNodeHostAtShard(ShardNum shard, const Address& addr, RoundNum round) = 0;

  // ---- the shard ledger ----
  virtual std::shared_ptr<RoundState> GetLatestRoundState() = 0;
  // The round state at or before the round (none when there is none).
  virtual std::shared_ptr<RoundState> GetRoundState(RoundNum round) = 0;
  virtual std::shared_ptr<RoundState> GetValidatedRoundState(RoundNum round) = 0;
  virtual RoundNum GetLatestValidatedRound() = 0;
  virtual RoundNum GetPrevValidatedRound(RoundNum round) = 0;
  virtual RoundNum GetConsensusLockRound() = 0;
  virtual RoundNum GetPrunedRound() = 0;
  virtual std::optional<VPublicKey> GetAccountValidateKey(const Address& addr, RoundNum round) = 0;
  virtual std::pair<Address, Error> GetAccountTargetRepresentativeInRound(const Address& addr, RoundNum round) = 0;
  virtual bool HasAccountAtRound(const Address& addr, RoundNum round) = 0;
  virtual const ledger::roundstate::EpochState& GetEpochState() = 0;
  virtual void SetUseSplitTableOfPivotState(RoundNum round) = 0;
  // The node's figures of the round, counted from the base of the last
  // validated round state.
  virtual rsRoundView GetRoundView(RoundNum round, RoundNum validatedPrevRound, types::TotalTxHeight baseCount,
                                   const types::Currency& baseSupply) = 0;
  virtual std::pair<ledger::rsresult::Result, Error> PushRoundState(
      const RoundState& rs, const std::vector<ledger::roundstate::SubProposer>& subPros,
      const std::vector<ledger::roundstate::SubProposer>& prevSubPros,
      const std::vector<ledger::roundstate::VoteInfo>& votes,
      const std::vector<ledger::roundstate::VoteInfo>& prevVotes) = 0;
  virtual const ledger::roundstate::ValidatedEventList* GetValidatedEventList(const RoundState& rs) = 0;
  virtual Error UpdateRoundState(RoundNum round, const Address& proposer,
                                 const std::vector<ledger::roundstate::SubProposer>& subPros,
                                 const std::vector<ledger::roundstate::VoteInfo>& votes) = 0;
  virtual void SetPolkaRS(const RoundState* rs) = 0;
  virtual void RaiseEventsProcessedRound(RoundNum round) = 0;
  virtual void NotifyValidatedContractEvents(RoundNum round, const ledger::roundstate::ValidatedEventList& events) = 0;
  // Drops the ledger's proposed transactions older than the round.
  virtual void ClearOldProposedTxs(RoundNum round) = 0;
  // Reports the key changes and openings of the held accounts at the round
  // to the node's event processor (key change first, in list order).
  virtual void ReportHeldAccountEvents(RoundNum round) = 0;
  // The pivot round of the epoch starting at newEpochRound.
  virtual Result<RoundNum> GetNextEpochPivotRound(RoundNum newEpochRound) = 0;
  // The ledger's incentive record of a coming epoch change (the world info
  // tells whether the shard must split; the node's retire checker for the
  // current round).
  virtual ledger::roundstate::IncentiveInfoPtr MakeIncentiveInfo(const ledger::account::PivotState* pivot,
                                                                 RoundNum currentRound, RoundNum newEpochRound,
                                                                 RoundNum newPivotRound, types::EpochNum newEpoch,
                                                                 RoundNum oldEpochStartRound) = 0;
  // Applies the epoch change a locked round state carries.
  virtual Error SetChangeEpoch(RoundNum round, const ledger::roundstate::IncentiveInfoPtr& info) = 0;
  // The node began its network as its genesis and holds nothing the
  // network agreed yet (no round state of its shard, no world round state).
  virtual bool IsUnagreedGenesisNode() = 0;
  // Enters the incentive entries of a validated round state's record into the
  // receive lists.
  virtual void InsertIncentiveInfo(const ledger::roundstate::IncentiveInfo& info, RoundNum earnRound,
                                   RoundNum addRound) = 0;
  // (the world info has the local shard, round of that shard's newest
  // incentive record or 0).
  virtual std::pair<bool, RoundNum> GetWorldShardNewestIncentiveRound() = 0;
  // Computes and stores the round's VM preview hash table when missing.
  virtual void PrepareVmPreviewHash(RoundNum round) = 0;
  // Joins the round's committee channel (its failure is retried next round).
  virtual Error JoinCommitteeChannel(RoundNum round) = 0;

  // ---- the network ----
  virtual Error BroadcastToCommittee(network::MsgType id, const network::consensus::MarshalPtr& msg) = 0;
  virtual Error BroadcastToShard(network::MsgType id, const network::consensus::MarshalPtr& msg) = 0;
  virtual Error QueryToCommittee(network::MsgType id, const network::consensus::MarshalPtr& msg,
                                 network::consensus::FnOnReturn onReturn, network::consensus::FnOnExpire onExpire) = 0;
};

// What the consensus uses of its engine.
class IRSEngine {
 public:
  virtual ~IRSEngine() = default;
  // The engine's lock (Cand null when unlocked).
  virtual const LockedCandidate& GetPolka() = 0;
  // Drops the lock when its round is at or below the round.
  virtual void CheckAndResetPolka(RoundNum round) = 0;
  // Empties the round's request guards ("uninitialized state" for round 0).
  virtual Error OnChangeRound(RoundNum round) = 0;
  virtual Error StartStateConsensus(RoundNum round, RoundNum prevRound, ShardNum shard) = 0;
  virtual void Reset() = 0;
};

}  // namespace qc::node::localproc::consensus
