// Committee agreement on VM round states: the driver VmRSConsensus, the
// consensus hooks VmRSBCTraits it hands to its ConsensusContext (instance 2,
// shard -100), the vote object VmRSCandState and the broadcast of an agreed
// state (619).
//
// Weights: a member weighs min(r - enterRound, 100) while active at r. The
// round gap (rounds since the state before r) multiplies the engine
// creator's weight; it is cached per latest round state, so a weight call
// walks the chain only once per latest state and round.
//
// Written forms (big-endian):
//   vote key       B(proposer 24 ‖ RSCore)
//   signed form    proposer 24 ‖ RSCore [‖ 01 for a precommit]
//   vote object    proposer 24 ‖ RSCore ‖ sign info
//   proposal info  RSCore ‖ sign info of the previous state ‖ promise 32
//                  (writer and reader both use the sign-info form)
//   proof          j (4) ‖ VRF hash (byte string) ‖ VRF proof (byte string)
//   619            VmRoundState ‖ previous sign info ‖ votes (Count7, 90 each)
//
// Checks beyond the plain rules: every vote list is counted one vote per
// voter (a repeated voter refuses the list); a primary proposer claiming no
// seat (count 0) is refused; proposed rewards are recomputed from the ten
// states at and below the proposal's previous state and a proposal whose
// rewards differ is refused (passed on unverified when those states are not
// all known here); in a received broadcast (619) a vote that the latest state
// here already holds for the same state (same voter and signature) is
// weighed but its signature is not checked again.
//
// The driver owns the multi-signature round over agreed states
// (multisign.h): Init binds its handlers, proposals carry a promise and
// received ones hand theirs over, a written result stops the collection and
// a successful round end broadcasts this node's co-signer list; all of it
// only while TF_USE_VMRS_MULTI_SIGN is on.
//
// Everything runs on the node's processing thread; nothing is locked.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "network/consensus/consensuscontext.h"
#include "network/msgids.h"
#include "vmengine/vmengine.h"
#include "vmengine/evmengine/consensus/rsconsensus.h"
#include "vmengine/evmengine/consensus/multisign.h"
#include "vmengine/evmengine/vmledger/cstate.h"
#include "vmengine/evmengine/vmledger/ledger.h"
#include "vmengine/evmengine/vmledger/roundstate.h"
#include "vmengine/evmengine/vmprotocol/vmnetfacade.h"

namespace qc::vmengine::evmengine::consensus {

namespace cp = network::consensus;
using network::MsgType;
using types::ByteView;
using types::Bytes;
using types::TimeDuration;
using types::VPublicKey;
using types::VSign;
using vmledger::VmLedger;
using vmprotocol::VmNetFacade;
using types::Address;
using types::BlockHeight;
using types::Digest;
using FnValidateKey = INodeVm::FnValidateKey;
using types::RoundNum;
using vmledger::RSCore;
using vmledger::VmRoundState;
using vmledger::VmRoundStatePtr;
using vmledger::VmRSSignInfo;
using vmledger::VoteInfo;

QC_MSGS_VM_CONSENSUS(QC_MSG_USING)  // the ids: network/msgids.h
inline constexpr types::ShardNum VmRSShard = -100;
inline constexpr uint32_t VmRSProposerSeats = 5;
inline constexpr size_t VmRSRewardStates = 10;
inline constexpr size_t PromiseSize = 32;
// A validity check whose voter keys have not all come within this time is
// answered without them.
inline constexpr int64_t VmKeyCheckExpire = VmQueryExpire;

// Result flags reported to the VM sync.
inline constexpr uint32_t VmRS_UPDATED = 1;
inline constexpr uint32_t VmRS_INFO_APPLY_VALIDATED_EVENTS_NEEDED = 2;
inline constexpr uint32_t VmRS_ERROR_SORTITION_VERIFICATION = 0x10000;
inline constexpr uint32_t VmRS_WARNING_CONSENSUS_ROUND_MISMATCH = 0x20000;

// The engine as the round-state consensus sees it.
class INodeVC {
 public:
  virtual ~INodeVC() = default;
  virtual void AddVmSyncCompleteCallback(const std::string& id, std::function<void()> cb) = 0;
  virtual Error BroadcastToContractRunners(MsgType id, const network::IMarshal* msg) = 0;
  virtual void EnqueueVmSyncErrors(uint32_t reason) = 0;
  virtual std::optional<Digest> GetConsensusSeedHash(RoundNum round) = 0;
  virtual std::optional<Address> GetCreator() = 0;
  virtual Address GetId() = 0;
  virtual std::optional<Address> GetHost() = 0;
  virtual types::VPublicKey GetHostValidatePublicKey() = 0;
  virtual types::VSecretKey GetHostValidateSecretKey() = 0;
  virtual VmNetFacade* GetNetFacade() = 0;
  virtual RoundNum GetRound() = 0;
  virtual VmLedger* GetVmLedger() = 0;
  virtual bool IsContractRunnerNode(const Address& addr, RoundNum round) = 0;
  virtual bool IsInVmSync() = 0;
  virtual void OnConfirmVmRS(RoundNum round, bool valid) = 0;
  virtual std::pair<int, Error> Print(util::clog::Bits flag, unsigned level, std::string_view format,
                                      util::clog::Args args) = 0;
  virtual void ProceedConsensusLock(RoundNum round) = 0;
  virtual Error ReqAccountValidateKey(const Address& addr, RoundNum round, FnValidateKey cb) = 0;
  virtual void RollbackConsensusLock(RoundNum round) = 0;
  virtual void SetVmSyncGoalRsInfo(const VmRoundState& goal, bool polka) = 0;
  // A broadcast round state whose votes did not reach two thirds of the
  // committee weight this engine knows (it knows no committee, or an old
  // one, or the votes are bad), with the votes it came with: the engine's
  // sync judges what it shows, checking the votes itself.
  virtual void OnRoundStateNotTaken(const VmRoundState& rs, const std::vector<vmledger::VoteInfo>& votes) = 0;
};

// The vote object of VM round states.
struct VmRSCandState final : cp::IVoteObject {
  Address Proposer{};
  std::shared_ptr<RSCore> Core = std::make_shared<RSCore>();
  VmRSSignInfo PrevSignInfo;
};
using VmRSCandStatePtr = std::shared_ptr<VmRSCandState>;

// The candidate's object, or null for another kind (a programming error).
const VmRSCandState* AsVmRSCand(const cp::VoteObjectPtr& o);
// Reads a vote object as WriteVoteObject wrote it.
Result<VmRSCandStatePtr> ReadVmRSCand(types::ByteReader& r);
// Reads proposal info: core, sign info, and the 32-byte promise after them
// when `promise` is given (else it is left unread).
Result<VmRSCandStatePtr> ReadProposeInfo(const Address& proposer, types::ByteView info,
                                         ByteVec* promise = nullptr);
// Proposer ‖ core, with a trailing 1 for a precommit.
Bytes SerializeVmRSCand(const Address& proposer, const RSCore& core, bool forPrecommit);
// B(proposer ‖ core).
Digest VmRSVoteKey(const Address& proposer, const RSCore& core);
// The seed text of the proposer sortition.
std::string VmRSSortitionSeed(const std::optional<Digest>& seedHash, RoundNum round, int32_t stakeTotal);
// True when some voter occurs twice.
bool HasRepeatedVoter(const std::vector<VoteInfo>& votes);
// The proposer rewards of round r over the proposers of the given states
// (the previous state first, at most ten), sorted by receiver.
std::vector<types::VmReward> ComputeVmRSRewards(RoundNum round, const std::vector<VmRoundStatePtr>& states);

// 619.
struct msgBroadcastVmRS final : network::IMarshal {
  VmRoundState rs;
  VmRSSignInfo prevSignInfo;
  std::vector<VoteInfo> pcVotes;
  Error Marshal(types::Writer& w) const override;
  Error Unmarshal(types::ByteReader& r);
};

class VmRSConsensus;

struct localInfo {
  RoundNum round = 0;
  RoundNum prevRound = 0;
  BlockHeight prevBlockHeight = 0;
  Digest stateHash{};
};

class VmRSBCTraits final : public cp::Traits {
 public:
  VmRSConsensus* csc = nullptr;
  localInfo local;

  void AddSleepCallback(const std::string& id, TimeDuration sleepTime, std::any arg,
                        cp::FnSleepCallback callback) override;
  Digest CalculateVoteObjectKey(RoundNum round, const cp::VoteObjectPtr& rs) override;
  int64_t GetCommitteeWeight(const Address& addr, RoundNum round) override;
  std::string GetDesc(const Digest& key, const cp::VoteObjectPtr& rs) override;
  std::optional<Address> GetHost() override;
  int64_t GetHostCommitteeWeight(RoundNum round) override;
  types::VPublicKey GetHostValidatePublicKey() override;
  std::pair<Digest, RoundNum> GetPrevLink(const cp::VoteObjectPtr& rs) override;
  int64_t GetTotalCommitteeWeight(RoundNum round) override;
  bool IsBlockedByConsensusLock(RoundNum round) override;
  bool IsLatestVoteObjectKey(const Digest& key) override;
  bool IsNodeReadyToReceiveConsensusMessage(RoundNum msgRound, types::ShardNum msgShard,
                                            const cp::VoteState* refVoteState) override;
  bool IsNodeReadyToSendConsensusMessage() override { return true; }
  bool MakeBackupProposerQualification(RoundNum round) override;
  cp::VoteObjectPtr MakeBlankVoteObject(RoundNum round, const cp::CandidatePtr& baseState) override;
  Result<Bytes> MakeProposeInfo(RoundNum round) override;
  Result<cp::ProposerQualification> MakeProposerQualification(RoundNum round) override;
  Result<cp::VoteObjectPtr> MakeVoteObject(const Address& proposer, RoundNum round, ByteView proposeInfo) override;
  Error OnBroadcastPolkaState(RoundNum, cp::MarshalPtr) override { return {}; }
  Error OnBroadcastPrecommitState(RoundNum round, cp::MarshalPtr msg) override;
  Error OnBroadcastPrevoteState(RoundNum round, cp::MarshalPtr msg) override;
  Error OnBroadcastProposeState(RoundNum round, const Bytes& proposeInfo, cp::MarshalPtr msg) override;
  void OnConsensusEnd(bool success, RoundNum round) override;
  Error OnPushConsensusResult(RoundNum round, const cp::CandidatePtr& state, const cp::VotesInfoMap& pvVotes,
                              const cp::VotesInfoMap& pcVotes) override;
  Error OnReceiveNonDuplicatedProposeState(RoundNum, const network::MessagePtr&) override { return {}; }
  void OnReplacePolka(const cp::LockedCandidate& oldPolka, const cp::CandidatePtr& newPolka,
                      cp::VoteStage newPolkaStage) override;
  void OnResetPolka() override {}
  Error OnSendRequestCandidate(RoundNum round, const cp::CandidateKey& key, cp::MarshalPtr msg,
                               cp::FnOnReturn onReturn, cp::FnOnExpire onExpire) override;
  void OnStartConsensus(RoundNum round) override;
  Error OnUpdateConsensusResult(RoundNum round, const Digest& key, const cp::CandidatePtr& state,
                                const std::vector<VoteInfo>& voteInfo) override;
  std::pair<int, Error> Print(uint64_t flag, unsigned level, std::string_view format,
                              util::clog::Args args) override;
  Result<cp::VoteObjectPtr> ReadVoteObject(types::ByteReader& r) override;
  Error ReqAccountValidateKey(const Address& addr, RoundNum round, FnValidateKey callback) override;
  Error ReqVoteObjectValid(const cp::VoteObjectPtr& rs, cp::FnVoteObjectValid callback) override;
  Result<cp::PrevoteChoice> SelectStateForPrevote(cp::VoteCandidates& candidates, cp::VoteStage stage,
                                                  RoundNum round) override;
  Bytes Serialize(RoundNum round, const cp::VoteObjectPtr& rs, bool forPrecommit) override;
  Result<VSign> SignByHostValidationKey(ByteView message) override;
  // Through the ledger's set of signatures this runner has verified.
  bool VerifyVoteSign(const types::VPublicKey* key, ByteView message, const VSign* sign) override;
  // tr->VerifyVoteSign while the driver of `life` lives; after it (a key
  // answer may come late) a plain check that does not touch tr.
  static bool verifyVoteSignWhileAlive(VmRSBCTraits* tr, const std::weak_ptr<int>& life, const types::VPublicKey* key,
                                       ByteView message, const VSign* sign);
  bool VerifyBackupProposerQualification(types::ShardNum shard, const Address& addr, RoundNum round) override;
  bool VerifyProposerQualification(const Address& addr, const types::VPublicKey& vpkey, RoundNum round,
                                   ByteView proofData) override;
  bool VerifyProposerQualificationByCandidate(const cp::VoteObjectPtr&, ByteView) override { return true; }
  Error WriteVoteObject(types::Writer& w, const cp::VoteObjectPtr& rs) override;

  // ---- weights
  int64_t baseWeight(const Address& addr, RoundNum round) const;
  int64_t baseTotal(RoundNum round) const;
  int64_t calcRoundGap(RoundNum round);

  // ---- prevote selection
  void setLocalInfo(RoundNum round);
  bool isMatchingToLocalState(const VmRSCandState& s) const;
  bool isPrevVoteValid(const VmRSCandState& s);
  int64_t calculatePriority(const cp::CandidatePtr& c, cp::VoteStage stage, RoundNum round);
  int64_t stage1Priority(const cp::CandidatePtr& c) const;
  bool isLinked(const cp::LockedCandidate& old, const VmRSCandState& n) const;
  Error pushConsensusResultOrPolka(RoundNum round, const cp::CandidatePtr& c, const cp::VotesInfoMap& votes);
  // The stage-1 cut-off vote for a total weight.
  static int64_t stage1CutoffVote(int64_t total);

  // ---- validity of previous votes
  Error verifyRSNewVoterSigns(const VmRoundStatePtr& prev, const VmRSSignInfo& signInfo,
                              cp::FnVoteObjectValid onResult);
  // nullopt: the states the rewards are drawn over are not all known here.
  std::optional<bool> rewardsMatch(const VmRSCandState& s);

 private:
  struct gapCache {
    BlockHeight height = 0;
    RoundNum nextRound = 0;
    RoundNum prevNextRound = 0;
    bool valid = false;
    std::map<RoundNum, int64_t> gaps;
  } gap_;
};

class VmRSConsensus final : public IVmRSConsensus, public IVmRSMultiSignConsensus {
 public:
  VmRSConsensus();
  ~VmRSConsensus() override;
  VmRSConsensus(const VmRSConsensus&) = delete;
  VmRSConsensus& operator=(const VmRSConsensus&) = delete;

  int* Tag = nullptr;
  INodeVC* node = nullptr;
  vmledger::VmConsensusState* cstate = nullptr;
  cp::ConsensusContext bc;
  VmRSBCTraits bcTraits;
  std::vector<RoundNum> sortitionFailedRounds;
  std::vector<TimeDuration> waits;

  void Init(INodeVC* n, vmledger::VmConsensusState* cs, int64_t timeSecond);
  void Reset();
  Error OnChangeRound(RoundNum round);
  const network::NodeID& getNodeID();

  // ---- IVmRSConsensus
  void StartVmRSConsensus(RoundNum round) override { (void)startVmRSConsensus(round); }
  void ResetPendingVotes() override { (void)OnChangeRound(node ? node->GetRound() : 0); }
  Error startVmRSConsensus(RoundNum round);

  // ---- IVmRSMultiSignConsensus
  int32_t GetTotalCommitteeWeight(RoundNum round) override;
  int32_t GetCommitteeWeight(const Address& addr, RoundNum round) override;
  BlockHeight getLastRSHeight(RoundNum round) override { return getLastRSHash(round).height; }
  // The multi-signature round over agreed states (made by Init).
  VmRSMultiSign* MultiSign() { return ms_.get(); }

  Error broadcastToCommittee(RoundNum round, MsgType id, const network::IMarshal* msg);
  Error onReceiveRequestCandidate(const network::ReplyKey& key, const network::PeerRef& peer, ByteView payload);
  Error onReceiveBroadcastVmRS(const network::Message& m);
  void registerSortitionFailedRound(RoundNum round);
  void clearSortitionFailCount() { sortitionFailedRounds.clear(); }

  struct lastRSInfo {
    bool validated = false;
    Digest linkHash{};
    std::vector<VoteInfo> voters;
    BlockHeight height = 0;
    RoundNum round = 0;
    types::TotalTxHeight total = 0;
  };
  lastRSInfo getLastRSHash(RoundNum confirmingRound);
  std::pair<RoundNum, types::TotalTxHeight> getValidatedRSInfo(RoundNum round);
  VmRoundStatePtr getPrevRS(BlockHeight height);
  // The polka candidate as a round state (votes of its stage), or null.
  VmRoundStatePtr decodePolka();
  struct proposal {
    RSCore core;
    std::vector<VoteInfo> voters;
  };
  Result<proposal> makeProposeRS(RoundNum round);
  // The states the rewards of a proposal building on prevHeight are drawn
  // over: prevHeight downwards, at most ten; nullopt when one is missing.
  std::optional<std::vector<VmRoundStatePtr>> rewardStates(BlockHeight prevHeight);
  Error WriteVmRS(const VmRoundState& rs, const std::vector<VoteInfo>& votes, const VmRSSignInfo& prevSignInfo);
  Result<cp::ProposerQualification> makeProposerQualifications(RoundNum round);
  bool verifyProposerQualifications(const Address& addr, const types::VPublicKey& key, RoundNum round,
                                    ByteView proof);
  bool isRecentRSProposer(RoundNum round, const Address& addr);
  bool checkPivotIsOk(RoundNum round);
  VmLedger* ledger() { return node ? node->GetVmLedger() : nullptr; }
  int tag() const { return Tag ? *Tag : 0; }
  std::weak_ptr<int> lifeToken() const { return life_; }

 private:
  int64_t tag64_ = 0;
  std::unique_ptr<VmRSMultiSign> ms_;
  std::shared_ptr<int> life_;
};

}  // namespace qc::vmengine::evmengine::consensus
