// Room node/localproc/consensus: the shard round-state consensus (this
// header), its records (rsrecords.h), its vote rules (rsvoting.h) and what it
// uses of its node and engine (rsnode.h). It includes no other part of
// node/localproc; the local context owns one RSConsensus and the node core
// implements IRSNode for it. Everything runs on the node's processing
// thread.
//
// The shard round-state consensus: RSConsensus, the shard's consensus object,
// and RSBCTraits, its hooks into the consensus engine.
//
// Every round the shard committee agrees on the RoundState that closes the
// round. The engine asks the hooks for proposer qualifications and the
// proposal, checks received proposals through them, has them choose the
// candidate to prevote in each stage, tells them of a lock (polka) and of the
// agreed result, which the consensus writes to the shard ledger.
//
// The node, its ledger and the engine are reached through IRSNode and
// IRSEngine (rsnode.h). Everything runs on the node's processing thread; no
// locks.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "network/consensus/consensuscontext.h"
#include "network/msgids.h"
#include "network/netfacade.h"
#include "node/localproc/consensus/rsnode.h"
#include "node/localproc/consensus/rsrecords.h"
#include "types/core/round.h"
#include "node/localproc/consensus/rsvoting.h"

namespace qc::node::localproc::consensus {

// Message ids of the shard round-state consensus.
QC_MSGS_CONSENSUS(QC_MSG_USING)  // the ids: network/msgids.h

// Expected primary proposers per round and the receive delay of a round.
inline constexpr uint32_t RS_EXPECTED_PROPOSERS = 5;
inline constexpr int64_t RS_RECEIVE_DELAY = 35 * types::TimeSecond.ns;
// Weight a candidate needs in the first prevote stage to be chosen in the
// second (a tenth of the committee).
inline constexpr int64_t RS_SECOND_STAGE_MIN_VOTES = 28;

// What a proposal takes over from the last round state before the round.
struct rsHashInfo {
  bool validated = false;
  bool hasIncentiveInfo = false;
  Digest rsHash{};
  Digest incentiveHash{};
  std::vector<VoteInfo> voters;
  std::vector<SubProposer> subProposers;
  RoundNum round = 0;
  types::TotalTxHeight totalAddedTx = 0;
  types::Currency totalShardSupply;
};

class RSConsensus;

class RSBCTraits final : public network::consensus::Traits {
 public:
  RSConsensus* csc = nullptr;  // none: only the object reader may be used
  localInfo local;

  // ---- IVoteObjectTraits, IWriteVoteObject, IReadVoteObject ----
  Digest CalculateVoteObjectKey(RoundNum round, const network::consensus::VoteObjectPtr& rs) override;
  std::string GetDesc(const Digest& key, const network::consensus::VoteObjectPtr& rs) override;
  std::pair<Digest, RoundNum> GetPrevLink(const network::consensus::VoteObjectPtr& rs) override;
  int64_t GetTotalCommitteeWeight(RoundNum round) override;
  network::consensus::VoteObjectPtr MakeBlankVoteObject(RoundNum round, const CandidatePtr& baseState) override;
  Error WriteVoteObject(types::Writer& w, const network::consensus::VoteObjectPtr& rs) override;
  Result<network::consensus::VoteObjectPtr> ReadVoteObject(types::ByteReader& r) override;

  // ---- Traits ----
  void AddSleepCallback(const std::string& id, types::TimeDuration sleepTime, std::any arg,
                        network::consensus::FnSleepCallback callback) override;
  int64_t GetCommitteeWeight(const Address& addr, RoundNum round) override;
  std::optional<Address> GetHost() override;
  int64_t GetHostCommitteeWeight(RoundNum round) override;
  VPublicKey GetHostValidatePublicKey() override;
  bool IsBlockedByConsensusLock(RoundNum round) override;
  bool IsLatestVoteObjectKey(const Digest& key) override;
  bool IsNodeReadyToReceiveConsensusMessage(RoundNum msgRound, ShardNum msgShard,
                                            const network::consensus::VoteState* refVoteState) override;
  bool IsNodeReadyToSendConsensusMessage() override;
  bool MakeBackupProposerQualification(RoundNum round) override;
  Result<Bytes> MakeProposeInfo(RoundNum round) override;
  Result<network::consensus::ProposerQualification> MakeProposerQualification(RoundNum round) override;
  Result<network::consensus::VoteObjectPtr> MakeVoteObject(const Address& proposer, RoundNum round,
                                                   ByteView proposeInfo) override;
  Error OnBroadcastPolkaState(RoundNum round, network::consensus::MarshalPtr msg) override;
  Error OnBroadcastPrecommitState(RoundNum round, network::consensus::MarshalPtr msg) override;
  Error OnBroadcastPrevoteState(RoundNum round, network::consensus::MarshalPtr msg) override;
  Error OnBroadcastProposeState(RoundNum round, const Bytes& proposeInfo, network::consensus::MarshalPtr msg) override;
  void OnConsensusEnd(bool success, RoundNum round) override;
  Error OnPushConsensusResult(RoundNum round, const CandidatePtr& state, const network::consensus::VotesInfoMap& pvVotes,
                              const network::consensus::VotesInfoMap& pcVotes) override;
  Error OnReceiveNonDuplicatedProposeState(RoundNum round, const network::consensus::MessagePtr& msg) override;
  void OnReplacePolka(const LockedCandidate& oldPolka, const CandidatePtr& newPolka, VoteStage newPolkaStage) override;
  void OnResetPolka() override;
  Error OnSendRequestCandidate(RoundNum round, const network::consensus::CandidateKey& key, network::consensus::MarshalPtr msg,
                               network::consensus::FnOnReturn onReturn, network::consensus::FnOnExpire onExpire) override;
  void OnStartConsensus(RoundNum round) override;
  Error OnUpdateConsensusResult(RoundNum round, const Digest& key, const CandidatePtr& state,
                                const std::vector<ledger::roundstate::VoteInfo>& voteInfo) override;
  std::pair<int, Error> Print(uint64_t flag, unsigned level, std::string_view format,
                              util::clog::Args args) override;
  Error ReqAccountValidateKey(const Address& addr, RoundNum round, network::consensus::FnValidateKey callback) override;
  Error ReqVoteObjectValid(const network::consensus::VoteObjectPtr& rs, network::consensus::FnVoteObjectValid callback) override;
  Result<network::consensus::PrevoteChoice> SelectStateForPrevote(network::consensus::VoteCandidates& candidates, VoteStage stage,
                                                          RoundNum round) override;
  Bytes Serialize(RoundNum round, const network::consensus::VoteObjectPtr& rs, bool forPrecommit) override;
  Result<types::VSign> SignByHostValidationKey(ByteView message) override;
  bool VerifyBackupProposerQualification(ShardNum shard, const Address& addr, RoundNum round) override;
  bool VerifyProposerQualification(const Address& addr, const VPublicKey& vpkey, RoundNum round,
                                   ByteView proofData) override;
  bool VerifyProposerQualificationByCandidate(const network::consensus::VoteObjectPtr& state, ByteView proof) override;

  // ---- shared with RSConsensus ----
  Error setLocalInfo(RoundNum round);
  bool isLinked(const LockedCandidate& lock, const RSCandState& obj);
  uint32_t inspectPolka(const RSCandState& obj);
};

class RSConsensus {
 public:
  RSConsensus();
  ~RSConsensus();
  RSConsensus(const RSConsensus&) = delete;
  RSConsensus& operator=(const RSConsensus&) = delete;

  // The consensus's life token. The facade handlers, timers, query
  // callbacks and sync-complete callbacks it registers hold it weakly: one
  // that runs after the consensus is gone only logs.
  std::weak_ptr<RSConsensus*> LifeToken() const { return life_; }

  // Binds the node, runs the embedded engine (instance 0, default waits)
  // and registers the consensus messages (150 to 153, 156, 157) on the
  // node's facade. tag: the node's number for log lines and message tags.
  Error Init(IRSNode* node, network::NetFacade* net, const int64_t* tag);
  // Binds the node and an outside engine; registers no handler.
  Error Init(IRSNode* node, IRSEngine* engine);
  // Resets the engine and forgets the failures and their penalties (the
  // node's ledger or epoch state was replaced), and a round state kept
  // for its write.
  void Reset();
  // Starts the round's consensus (nothing without a host account). While
  // the chain has no round state yet (a genesis node's first round), the
  // engine starts only once the first state's proposal can be made (a full
  // disk refusing a write it needs fails it): until then the start is tried
  // again every FirstStateRetryDelay while the round lasts. A first round
  // begun anew (it ended with nothing agreed) starts the engine afresh,
  // without what it holds of the round's earlier run. A later round's
  // start that a full disk refuses is tried again the same way, until the
  // chain holds the round's state or the round ends; the engine begins the
  // round's stages anew at a try after its propose window closed with
  // nothing to vote on.
  Error StartRSConsensus(RoundNum round);
  static constexpr types::TimeDuration FirstStateRetryDelay = 5 * types::TimeSecond;
  // The genesis start's first epoch change: its incentive record made and
  // applied to the epoch state (its pivot state stored). The error of the
  // change (a full disk refusing the pivot state's write).
  Error InitialEpochChange();
  // The round clock entered a new round.
  Error OnChangeRound(RoundNum round);

  // The outcome of writing a round state: the stake events of a confirmed
  // write (none when nothing was confirmed here) and the error. A round
  // state the ledger stored is always confirmed to the node, also when the
  // push reported warnings (which then go to the node's sync handling), so
  // that the node and the world processing never disagree on it.
  struct writeResult {
    std::optional<StakeEvents> stakeEvents;
    Error err;
    // Refused by a full disk alone (no sync asked for): the caller keeps it.
    bool unstored = false;
  };
  writeResult WriteRoundState(const RoundState& rs, const std::vector<SubProposer>& subPros,
                              const std::vector<SubProposer>& prevSubPros, const std::vector<VoteInfo>& votes,
                              const std::vector<VoteInfo>& prevVotes);

  // Proposer qualifications.
  struct proposerQualification {
    uint32_t selectedCount = 0;
    Bytes vrfHash;
    Bytes vrfProof;
  };
  Result<proposerQualification> makeProposerQualifications(const ledger::account::PivotState& pivot,
                                                           const Address& host, const types::VSecretKey& sk,
                                                           const VPublicKey& pk, RoundNum round);
  bool verifyProposerQualifications(const Address& addr, const VPublicKey& pk, RoundNum round, ByteView vrfHash,
                                    uint32_t selectedCount, ByteView vrfProof);
  // The node's own check of a recorded sub-proposer's proof: registers no
  // failure.
  bool VerifyProposerQualification(const Address& addr, const VPublicKey& pk, RoundNum round, ByteView proof);

  // Round states a proposal builds on.
  rsHashInfo getLastRSHash(RoundNum confirmingRound);
  std::pair<RoundNum, types::TotalTxHeight> getValidatedRSInfo(RoundNum round);
  std::shared_ptr<RoundState> getPrevRS(RoundNum prevRound);
  bool isRecentRSProposer(RoundNum round, const Address& addr);
  bool checkPivotIsOk(RoundNum round);
  struct proposedRS {
    RSCore core;
    std::vector<VoteInfo> prevVotes;
    std::vector<SubProposer> prevSubPros;
  };
  Result<proposedRS> makeProposeRS(RoundNum round);

  // The round state the engine's lock stands for, or none when unlocked.
  std::optional<RoundState> polkaRoundState();
  ledger::account::PivotStatePtr pivotStateAt(RoundNum round);
  int64_t calculateCommitteeWeight(const Address& addr, RoundNum round);

  Error pushConsensusResultOrPolka(RoundNum round, const CandidatePtr& cand, const network::consensus::VotesInfoMap& prevotes,
                                   const network::consensus::VotesInfoMap* precommits, const RoundState* polka);
  // An agreed round state whose write a full disk refused (the push failed
  // at the store alone): it is neither taken as a sync goal (peers may not
  // hold it yet, and a sync towards it rebuilt the node's lists from what
  // they answered) nor dropped, but written again every
  // UnstoredStateRetryDelay until the ledger stores it, with what a
  // successful write does then, or until the chain holds its round
  // otherwise.
  struct unstoredRS {
    RoundState rs;
    std::vector<SubProposer> subPros, prevSubPros;
    std::vector<VoteInfo> votes, prevVotes, precommits;
    std::optional<RoundState> polka;
  };
  static constexpr types::TimeDuration UnstoredStateRetryDelay = 10 * types::TimeSecond;
  // The kept round state, if any.
  const std::optional<unstoredRS>& UnstoredRoundState() const { return unstored; }
  // Writes the kept round state again (from its retry timer).
  void writeUnstoredAgain();
  std::pair<ledger::rsresult::Result, Error> callPushRS(const RoundState& rs, const std::vector<SubProposer>& subPros,
                                                        const std::vector<SubProposer>& prevSubPros,
                                                        const std::vector<VoteInfo>& votes,
                                                        const std::vector<VoteInfo>& prevVotes);

  void registerSortitionFailedRound(RoundNum round, const Address& sender);
  // The epoch change is due: prepare its incentive record.
  void checkChangeEpoch();
  void retryStateStart(RoundNum round);
  Error onChangeEpochStart();
  // The node id's first two bytes as four lowercase hexadecimal digits.
  std::string getNodeID() const;

  // Vote stakes of the pivot state in force at the node's round: zero
  // without one; error 37 "no account" for an account without an entry.
  Result<types::Currency> GetAccountStake(const Address& addr);
  types::Currency GetLocalShardTotalStake();

  // Answers a candidate request (query 153).
  Error onReceiveRequestCandidate(const network::ReplyKey& key, ByteView data);

  IRSNode* node = nullptr;
  IRSEngine* engine = nullptr;
  network::NetFacade* net = nullptr;
  network::consensus::ConsensusContext bc;
  RSBCTraits bcTraits;
  ledger::roundstate::IncentiveInfoPtr incentiveInfo;
  SortitionFailures sortitionFailures;

 private:
  // The start time of the round in which the engine was started for the
  // chain's first state (none before).
  std::optional<int64_t> firstStateRunStart;
  std::optional<unstoredRS> unstored;
  bool unstoredRetrySet = false;
  void keepUnstored(unstoredRS kept);
  class engineAdapter;
  std::unique_ptr<IRSEngine> ownEngine;
  std::shared_ptr<RSConsensus*> life_;
};

// The candidate-message precheck of query 153, with traits bound to no node.
bool precheckMsgRSCandidate(const network::Message& m, int offset, const network::PrecheckInfo& info);

// Votes of a map as ledger vote records, sorted by voter.
std::vector<VoteInfo> rsVotesOf(const network::consensus::VotesInfoMap& votes);

}  // namespace qc::node::localproc::consensus
