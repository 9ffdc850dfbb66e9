// The world round-state consensus (WRSConsensus): the world's instance of
// the consensus engine (engine id 1). Once per round the world committee
// agrees on one world round state; this record registers the world
// consensus messages, builds the state this node proposes, pushes each
// agreed state into the world view, tells the node about it, broadcasts it
// to the world, and turns every refusal of the world view into a sync
// request. WRSBCTraits are its hooks into the engine; the world committee
// talks in a ticket channel of its own (wrscommitteechannel.cpp).
//
// It lives inside the world context as its member wcsc. Everything runs on
// the node's processing thread; nothing is locked. Callbacks hold the record
// through its life token.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include "ledger/world/worldevictednodeinfo.h"
#include "ledger/world/worldinfo_wrs.h"
#include "network/consensus/consensuscontext.h"
#include "network/consensus/traits.h"
#include "network/message.h"
#include "network/msgids.h"
#include "node/worldproc/worldnode.h"
#include "node/worldproc/worldvotes.h"
#include "types/HSMT/hsmt.h"
#include "util/LRUcache/LRUcache.h"

namespace qc::node::commonproc {
struct CommitteeList;
}

namespace qc::node::worldproc {

// Sync flags of the world view's push.
inline constexpr uint32_t WRS_SYNC_UNKNOWN = 4;
inline constexpr uint32_t WRS_SYNC_PREV_ROUND = 8;
inline constexpr uint32_t WRS_SYNC_PREV_LINK = 16;
inline constexpr uint32_t WRS_SYNC_ROOT_HASH = 8192;
inline constexpr uint32_t WRS_SYNC_GLOBAL_INFO = 0x4000;
inline constexpr uint32_t WRS_SYNC_ROLLBACK = 0x40000;

// The sync of flag 4: every element but seLatestWRS and seWorkingShard.
inline constexpr SyncElements SE_UNKNOWN_WRS_SYNC{0x377FF};
// The world committee channel.
inline constexpr const char* WRS_COMMITTEE_CHANNEL_SEED = "<<WRS COMMITTEE CHANNEL>>";
inline constexpr uint8_t WRS_COMMITTEE_CHANNEL_KIND = 5;
// The world committee total weight: 40 per committee round.
inline constexpr int64_t WORLD_WEIGHT_PER_ROUND = 40;

// The world committee as the world processing reads it. The node's common
// cache serves it unless a test installs its own.
class IWorldCommittee {
 public:
  virtual ~IWorldCommittee() = default;
  virtual int64_t GetWorldCommitteeWeightFor(const Address& addr, RoundNum round, bool updateCache) = 0;
  virtual int64_t GetTotalWorldCommitteeWeight(RoundNum round) = 0;
  virtual Result<int64_t> GetShardCommitteeWeightFor(ShardNum shard, const Address& addr, RoundNum round,
                                                     bool updateCache) = 0;
  virtual ShardNum GetWRSVoteShard(RoundNum round) = 0;
  // (members sorted by address, the round whose committee holds the host).
  virtual std::pair<std::vector<Address>, RoundNum> GetNewWorldCommitteeListFor(const Address& host, RoundNum round,
                                                                                Error& err) = 0;
  virtual void OnConfirmWRS(const WorldRoundState& wrs) = 0;
};

// The world vote object: a proposed core and the validators of the state it
// builds on.
class WRSCandState final : public network::consensus::IVoteObject {
 public:
  std::shared_ptr<WRSCore> Core = std::make_shared<WRSCore>();
  ledger::world::WRSSignInfo PrevSigInfo;

  // The vote-object form: the core, then the previous validators.
  Error Write(types::Writer& w) const;
  Error Read(types::ByteReader& r);
};
using WRSCandStatePtr = std::shared_ptr<WRSCandState>;

// The world round state of a core with a validator list.
ledger::world::WorldRoundStatePtr MakeWRS(const WRSCore& core, std::vector<VoteInfo> validators);
// The votes of a stage map as validator records, sorted by voter.
std::vector<VoteInfo> VotesOf(const network::consensus::VotesInfoMap& votes);
// The signing form of a core: its written form, plus the byte 1 for a
// precommit.
types::Bytes SerializeWRSInfo(const WRSCore& core, bool forPrecommit);

// The HSMT traits over a bare core, for jump-link verification only.
struct hsmtAdaptor {
  using O = const WRSCore*;
  static bool IsNil(O o) { return o == nullptr; }
  static types::BlockHeight GetIndex(O o) { return o->Height; }
  static Digest GetIndexHash(O o) { return types::GetDigest(o->Height); }
  static const Digest& GetPrevLink(O o) { return o->PrevLink; }
  static types::BlockHeight GetPrevIndex(O o) { return o->Height - 1; }
  static const Digest* GetJumpLink(O o) { return o->JumpLink ? &*o->JumpLink : nullptr; }
  static uint8_t GetJumpDist(O o) { return o->JumpDist; }
  static Digest CalculateObjHash(O) { return Digest{}; }
};

// The world round state of a broadcast: the decided core with its evidence
// (message 254, and the answer of 202).
struct msgBroadcastWRS final : network::IMarshal {
  ShardNum shard = -1;
  RoundNum round = 0;
  WRSCandStatePtr state = std::make_shared<WRSCandState>();
  std::vector<VoteInfo> pvVotes;
  std::vector<VoteInfo> pcVotes;
  ledger::world::WorldRoundStatePtr polkaWRS;

  Error Marshal(types::Writer& w) const override;
  Error Unmarshal(types::ByteReader& r);
};
Result<std::shared_ptr<msgBroadcastWRS>> ReadBroadcastWRS(types::ByteView data);

struct msgRequestMissingWRS final : network::IMarshal {
  RoundNum round = 0;
  Error Marshal(types::Writer& w) const override { return types::BinaryWrites(w, round); }
  Error Unmarshal(types::ByteReader& r) { return types::BinaryReads(r, round); }
};

bool precheckMsgBroadcastWRS(const network::Message& m, int offset, const network::PrecheckInfo& info);
bool precheckMsgWRSCandidate(const network::Message& m, int offset, const network::PrecheckInfo& info);

// The round and core of the state this node proposed last.
struct proposedWRSInfo {
  RoundNum round = 0;
  std::shared_ptr<const WRSCore> wrsCore;
};

// The world committee channel this node joined.
struct ticketRoundPair {
  network::TicketID Ticket{};
  RoundNum EnterRound = 0;
  bool HasTicket() const { return Ticket[0] != 0; }
};

// The committee data of one round for making ring member proofs.
struct wrsMemberProofInfo {
  std::vector<Address> addrList;
  std::vector<types::VPublicKey> vpkList;
  int hostIndex = -1;
};

// The node's own view of the world at one round.
struct localInfo {
  RoundNum round = 0;
  RoundNum prevRound = 0;
  Digest rootHash{};
  Digest globalInfoHash{};
  types::TotalTxHeight totalTxCount = 0;
  types::Currency totalSupply;
  uint64_t totalUnactBalance = 0;
};

class WRSConsensus;

class WRSBCTraits final : public network::consensus::Traits {
 public:
  WRSConsensus* wcsc = nullptr;  // null: a codec bound to no node
  localInfo local;

  // ---- IVoteObjectTraits, IWriteVoteObject, IReadVoteObject ----
  Digest CalculateVoteObjectKey(RoundNum round, const network::consensus::VoteObjectPtr& rs) override;
  std::string GetDesc(const Digest& key, const network::consensus::VoteObjectPtr& rs) override;
  std::pair<Digest, RoundNum> GetPrevLink(const network::consensus::VoteObjectPtr& rs) override;
  int64_t GetTotalCommitteeWeight(RoundNum round) override;
  network::consensus::VoteObjectPtr MakeBlankVoteObject(RoundNum round, const network::consensus::CandidatePtr& baseState) override;
  Error WriteVoteObject(types::Writer& w, const network::consensus::VoteObjectPtr& rs) override;
  Result<network::consensus::VoteObjectPtr> ReadVoteObject(types::ByteReader& r) override;

  // ---- Traits ----
  void AddSleepCallback(const std::string& id, TimeDuration sleepTime, std::any arg,
                        network::consensus::FnSleepCallback callback) override;
  int64_t GetCommitteeWeight(const Address& addr, RoundNum round) override;
  std::optional<Address> GetHost() override;
  int64_t GetHostCommitteeWeight(RoundNum round) override;
  types::VPublicKey GetHostValidatePublicKey() override;
  bool IsBlockedByConsensusLock(RoundNum round) override;
  bool IsLatestVoteObjectKey(const Digest& key) override;
  bool IsNodeReadyToReceiveConsensusMessage(RoundNum msgRound, ShardNum msgShard,
                                            const network::consensus::VoteState* refVoteState) override;
  bool IsNodeReadyToSendConsensusMessage() override;
  bool MakeBackupProposerQualification(RoundNum round) override;
  Result<types::Bytes> MakeProposeInfo(RoundNum round) override;
  Result<network::consensus::ProposerQualification> MakeProposerQualification(RoundNum round) override;
  Result<network::consensus::VoteObjectPtr> MakeVoteObject(const Address& proposer, RoundNum round,
                                                   types::ByteView proposeInfo) override;
  Error OnBroadcastPolkaState(RoundNum round, network::consensus::MarshalPtr msg) override;
  Error OnBroadcastPrecommitState(RoundNum round, network::consensus::MarshalPtr msg) override;
  Error OnBroadcastPrevoteState(RoundNum round, network::consensus::MarshalPtr msg) override;
  Error OnBroadcastProposeState(RoundNum round, const types::Bytes& proposeInfo, network::consensus::MarshalPtr msg) override;
  void OnConsensusEnd(bool success, RoundNum round) override;
  Error OnPushConsensusResult(RoundNum round, const network::consensus::CandidatePtr& state,
                              const network::consensus::VotesInfoMap& pvVotes,
                              const network::consensus::VotesInfoMap& pcVotes) override;
  Error OnReceiveNonDuplicatedProposeState(RoundNum round, const network::MessagePtr& msg) override;
  void OnReplacePolka(const network::consensus::LockedCandidate& oldPolka, const network::consensus::CandidatePtr& newPolka,
                      network::consensus::VoteStage newPolkaStage) override;
  void OnResetPolka() override;
  Error OnSendRequestCandidate(RoundNum round, const network::consensus::CandidateKey& key, network::consensus::MarshalPtr msg,
                               network::FnOnReturn onReturn, network::FnOnExpire onExpire) override;
  void OnStartConsensus(RoundNum round) override;
  Error OnUpdateConsensusResult(RoundNum round, const Digest& key, const network::consensus::CandidatePtr& state,
                                const std::vector<VoteInfo>& voteInfo) override;
  std::pair<int, Error> Print(uint64_t flag, unsigned level, std::string_view format,
                              util::clog::Args args) override;
  Error ReqAccountValidateKey(const Address& addr, RoundNum round, network::consensus::FnValidateKey callback) override;
  Error ReqVoteObjectValid(const network::consensus::VoteObjectPtr& rs, network::consensus::FnVoteObjectValid callback) override;
  Result<network::consensus::PrevoteChoice> SelectStateForPrevote(network::consensus::VoteCandidates& candidates,
                                                          network::consensus::VoteStage stage, RoundNum round) override;
  types::Bytes Serialize(RoundNum round, const network::consensus::VoteObjectPtr& rs, bool forPrecommit) override;
  Result<types::VSign> SignByHostValidationKey(types::ByteView message) override;
  bool VerifyBackupProposerQualification(ShardNum shard, const Address& addr, RoundNum round) override;
  bool VerifyProposerQualification(const Address& addr, const types::VPublicKey& vpkey, RoundNum round,
                                   types::ByteView proofData) override;
  bool VerifyProposerQualificationByCandidate(const network::consensus::VoteObjectPtr& state, types::ByteView proof) override;

  // ---- the world's own operations ----
  void setLocalInfo(RoundNum round);
  bool isMatchingToLocalState(const WRSCore& core) const;
  SyncElements inspectPolka(const WRSCandState& s);
  Error pushConsensusResultOrPolka(RoundNum round, const network::consensus::CandidatePtr& cand,
                                   const network::consensus::VotesInfoMap& pvVotes, const network::consensus::VotesInfoMap& pcVotes,
                                   const ledger::world::WorldRoundStatePtr& polka);
  // The same with the votes as validator records (pv are stored with the
  // state; either list may be empty).
  Error pushResultOrPolka(RoundNum round, const WRSCandState& s, std::vector<VoteInfo> pv, std::vector<VoteInfo> pc,
                          const ledger::world::WorldRoundStatePtr& polka);
  // A new polka s that builds on the locked state with a polka of it other
  // than the prevotes this node counted (members lock different sets of
  // more than two thirds): when s's PrevLink is the link hash of the locked
  // core with the validators s carries, and those are checked weighted,
  // signed prevotes of that core of more than two thirds, the locked state
  // is pushed with them, q being its proof. True when s names such a polka
  // and its check was started; a check that fails syncs the chain as a
  // missing state would.
  bool pushLockedByCarriedPolka(const network::consensus::LockedCandidate& old, const WRSCandState& s,
                                const ledger::world::WorldRoundStatePtr& q);
};

// The stage-1 vote cut-off of a committee total t: min(t, max(t / 10, 3)).
int64_t StageOneCutoff(int64_t total);
// The fee level of a proposal from the rate (transactions per second) and
// the previous level.
uint8_t FeeLevelFor(int64_t rate, uint8_t prevLevel);

// Whether s builds on the old polka's candidate with exactly its prevotes.
bool isLinked(network::consensus::LockedCandidate& oldPolka, const WRSCandState& s);

class WRSConsensus {
 public:
  WRSConsensus();
  ~WRSConsensus();
  WRSConsensus(const WRSConsensus&) = delete;
  WRSConsensus& operator=(const WRSConsensus&) = delete;

  // ---- fields ----
  const int64_t* Tag = nullptr;
  INodeW* node = nullptr;
  network::consensus::ConsensusContext bc;
  WRSBCTraits bcTraits;
  RoundNum syncWRSRound = 0;
  Digest syncWRSHash{};
  proposedWRSInfo lastProposedWRS;
  ticketRoundPair committeeChannelTicket;
  std::unordered_map<RoundNum, std::shared_ptr<msgBroadcastWRS>> wrsMessages;
  util::LRUcache::Cache<RoundNum, wrsMemberProofInfo> memberProofCache;
  // The world committee; none: the node's common cache.
  IWorldCommittee* Committee = nullptr;
  // The shard ledger's answers; none: the node's local ledger.
  IWorldLocalLedger* LocalLedger = nullptr;
  IWorldLocalLedger& localLedger();
  // The network time; the facade's when unset.
  std::function<NetworkTime()> NetworkTimeSource;
  NetworkTime now();

  // ---- set-up and round hooks ----
  void Init(INodeW* n);
  void Reset();
  void onChangeRound(RoundNum round);

  // ---- the consensus of a round ----
  Error StartWRSConsensus(RoundNum round, int32_t count, int32_t total);
  bool updateLocalRSToWorld(RoundNum round);
  struct proposal {
    WRSCandStatePtr state;
    std::optional<types::HSMT::JumpLinkProof> proof;
  };
  Result<proposal> makeProposeWRS(RoundNum round);
  struct jumpLink {
    uint8_t dist = 0;
    std::optional<Digest> link;
    std::optional<types::HSMT::JumpLinkProof> proof;
  };
  Result<jumpLink> calculateWRSJumpLink(types::BlockHeight height);
  struct lastLink {
    std::optional<std::vector<VoteInfo>> validators;
    types::BlockHeight height = 0;
    RoundNum nextRound = 0;
    uint8_t feeLevel = 0;
    types::TotalTxHeight totalTxCount = 0;
    Digest linkHash{};
  };
  lastLink getLastWRSLinkHash(RoundNum round);
  // The engine's polka candidate as a world round state (none without one).
  ledger::world::WorldRoundStatePtr polkaWRS();
  void preprocessPolkaWRS(RoundNum round);
  void printAssignedNodesInfo(const ledger::world::EvictedNodeInfoList& list);
  Error pushWorldRoundState(RoundNum round, const WRSCandState& cand, const std::vector<VoteInfo>& votes);
  // Whether the pushed state adds a shard (against the reference state).
  void checkAndTriggerAddShard(const WorldRoundState& w, const WorldRoundState* ref);
  void confirmPushed(const ledger::world::WorldRoundStatePtr& w, const ledger::world::WorldRoundStatePtr& latestBefore);
  void onConfirmWorldRoundState(const WorldRoundState& wrs, bool checkEvictedInfoHash);
  void updateProposeWLock(const WorldRoundState& wrs);
  Error updateWorldRoundState(const Digest& key, RoundNum round, const std::vector<VoteInfo>& votes);
  // Whether votes are prevotes of core at round of more than two thirds of
  // the world committee's weight, each with its voter's committee weight
  // and signed by its voter. A list that cannot be one (empty, a voter
  // twice, a weight that is not the voter's) is refused at once ("invalid
  // prev sign info" or the weight error); otherwise done hears the answer
  // once every voter's key has answered or expired.
  Error checkPrevoteSet(const std::vector<VoteInfo>& votes, RoundNum round, const WRSCore& core,
                        std::function<Error(bool)> done);
  Error onReceiveRequestCandidate(const network::ReplyKey& key, const network::PeerRef& peer, types::ByteView data);

  // ---- the world view's verdicts ----
  // Starts the sync that repairs what the world view's push flags doubt.
  void ProcessShouldSync(uint32_t flags);
  void SyncFullWRS();

  // ---- the world committee channel ----
  void initChannelProtocols();
  Error joinWorldCommitteeChannel(RoundNum round);
  Error onReceiveJoinWorldCommitteeChannel(const network::ReplyKey& key, const network::PeerRef& peer,
                                           types::ByteView data);
  types::Bytes makeCommitteeChannelEnvProof(RoundNum round);
  // (committee list, validation keys, host index, error) of the host's
  // world committee at the round.
  std::tuple<std::vector<Address>, std::vector<types::VPublicKey>, int, Error> getNewCommitteeInfoWithHost(
      RoundNum round, const Address& host);
  std::pair<types::Bytes, Error> makeCommitteeChannelMemberProof(const network::TicketID& ticket,
                                                                 network::ChMemberID dna, const types::Bytes& envProof,
                                                                 const types::Bytes& oldProof);
  void verifyWorldCommitteeChannelMemberProof(network::ChMemberID dna, const types::Bytes& memberProof,
                                              const types::Bytes& envProof, network::FnVerifyAnswer result);
  Error onReceiveAskDecoyJoinWorldCommitteeChannel(const network::PeerRef& peer, const network::MessagePtr& m,
                                                   NetworkTime arrival);
  Error broadcastToCommittee(MsgType id, const network::IMarshal* msg);
  Error queryToCommittee(MsgType id, const network::IMarshal* msg, network::FnOnReturn onReturn,
                         network::FnOnExpire onExpire);
  // A world committee member at the round, the next or (above 1) the one
  // before.
  bool isNearWorldCommittee(const Address& addr, RoundNum round);

  // ---- broadcast of agreed states and missing ones ----
  Error broadcastWRS(RoundNum round, const WRSCandState& s, const std::vector<VoteInfo>& pv,
                     const std::vector<VoteInfo>& pc, const ledger::world::WorldRoundStatePtr& polka);
  Error onReceiveBroadcastWRS(const network::MessagePtr& m);
  Error checkAndRequestMissingWRS(const std::any& arg);
  Error onReceiveRequestMissingWRS(const network::ReplyKey& key, const network::PeerRef& peer, types::ByteView data);

  // ---- committee ----
  RoundNum getLastWRSRound();
  std::pair<int64_t, Error> getCommitteeWeightFor(const Address& addr, RoundNum round);
  // getCommitteeWeightFor as a weight getter for the vote checks; weight 0
  // once this record is gone.
  FnVoterWeight committeeWeightGetter() const;
  commonproc::CommonCache* GetCommonCache() { return node ? node->GetCommonCache() : nullptr; }
  IWorldCommittee* committee();
  ledger::world::WorldInfo* world() { return node ? node->GetWorldInfo() : nullptr; }
  network::NetFacade* net() { return node ? node->GetNetFacade() : nullptr; }

  // A log line through the node.
  template <class... A>
  void print(uint64_t category, unsigned level, std::string_view format, const A&... args) {
    PrintThroughNode(node, category, level, format, args...);
  }
  int64_t GetTag() const { return Tag ? *Tag : 0; }
  std::weak_ptr<WRSConsensus*> LifeToken() const { return life_; }

 private:
  Error proceedBroadcast(const std::shared_ptr<msgBroadcastWRS>& m);
  Error checkAndProceedBroadcast(const std::shared_ptr<msgBroadcastWRS>& m);
  std::shared_ptr<WRSConsensus*> life_;
  std::unique_ptr<IWorldCommittee> cacheCommittee_;
  std::unique_ptr<IWorldLocalLedger> nodeLedger_;
};

// Calls fn with the record while it is alive; a late call only logs.
template <class F>
Error WithWRSConsensus(const std::weak_ptr<WRSConsensus*>& token, std::string_view what, F&& fn) {
  if (std::shared_ptr<WRSConsensus*> s = token.lock(); s && *s) return fn(**s);
  util::clog::Printf(util::clog::CL_Consensus, util::clog::L_MINOR_INFO, false, "%s: world consensus is gone\n", what);
  return {};
}
// The same for the handler of message `id`: a late call's line names the
// message as the id list does (network::ListedMsgName).
template <class F>
Error WithWRSConsensus(const std::weak_ptr<WRSConsensus*>& token, MsgType id, F&& fn) {
  return WithWRSConsensus(token, std::string_view(network::ListedMsgName(id)), std::forward<F>(fn));
}

}  // namespace qc::node::worldproc
