// The hook interface through which a consensus instance (shard, world or VM
// round state) plugs into the consensus engine (ConsensusContext).
//
// The engine knows nothing of the vote object, the committee or the network
// but what these hooks tell it. It never logs, sends or keeps time by itself:
// all three go through Print, the OnBroadcast* / OnSendRequestCandidate
// hooks and AddSleepCallback. Every hook is called on the node's processing
// thread; a hook that takes a callback may call it before it returns or later
// on that same thread, and the engine is written for both.
//
// Traits is also, by derivation, the three narrower interfaces held by the
// tallies and the message codecs: IVoteObjectTraits, IWriteVoteObject and
// IReadVoteObject (the last two joined as IVoteObjectCodec).
#pragma once

#include <any>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ledger/roundstate/roundstate.h"
#include "network/message.h"
#include "network/netfacade.h"
#include "types/core/address.h"
#include "types/core/codec.h"
#include "types/core/digest.h"
#include "types/core/round.h"
#include "types/keys/validationkey.h"
#include "util/cerrors/error.h"
#include "util/clog/clog.h"
#include "util/strfmt/strfmt.h"

namespace qc::network::consensus {

using types::Address;
using types::ByteReader;
using types::Bytes;
using types::ByteView;
using types::Digest;
using types::RoundNum;
using types::ShardNum;
using types::TimeDuration;
using types::VPublicKey;
using types::VSign;
using types::Writer;

// Stage numbers: 0, 1 and 2 are the prevote stages, 3 the precommit.
using VoteStage = uint8_t;
inline constexpr VoteStage PREVOTE_STAGE_1st = 0;
inline constexpr VoteStage PREVOTE_STAGE_2nd = 1;
inline constexpr VoteStage PREVOTE_STAGE_3rd = 2;
inline constexpr VoteStage PREVOTE_STAGE_COUNT = 3;
inline constexpr VoteStage PRECOMMIT_STAGE = 3;

// Log category of every consensus trace line.
inline constexpr uint64_t CL_CONSENSUS = 4;

// The object voted on (for the shard, a proposed round state). Opaque to the
// engine: only the hooks know its type. Objects are shared, never copied.
class IVoteObject {
 public:
  virtual ~IVoteObject() = default;
};
using VoteObjectPtr = std::shared_ptr<IVoteObject>;

struct Candidate;
using CandidatePtr = std::shared_ptr<Candidate>;
class VoteCandidates;
class VoteState;
struct LockedCandidate;
struct CandidateKey;

// The hooks that the tallies call.
class IVoteObjectTraits {
 public:
  virtual ~IVoteObjectTraits() = default;
  // The key under which the object is a candidate: a pure function of round
  // and object, equal on every node.
  virtual Digest CalculateVoteObjectKey(RoundNum round, const VoteObjectPtr& rs) = 0;
  // A one-line description for log lines.
  virtual std::string GetDesc(const Digest& key, const VoteObjectPtr& rs) = 0;
  // The link digest and round of the object's predecessor.
  virtual std::pair<Digest, RoundNum> GetPrevLink(const VoteObjectPtr& rs) = 0;
  // The committee total T of the round; thresholds are (2 * T) / 3.
  virtual int64_t GetTotalCommitteeWeight(RoundNum round) = 0;
  // The blank object standing against the base candidate.
  virtual VoteObjectPtr MakeBlankVoteObject(RoundNum round, const CandidatePtr& baseState) = 0;
};

class IWriteVoteObject {
 public:
  virtual ~IWriteVoteObject() = default;
  // Writes the object so that ReadVoteObject reads it back.
  virtual Error WriteVoteObject(Writer& w, const VoteObjectPtr& rs) = 0;
};

class IReadVoteObject {
 public:
  virtual ~IReadVoteObject() = default;
  // Reads exactly what WriteVoteObject wrote. Must not need node state: the
  // candidate precheck calls it on a value bound to no node.
  virtual Result<VoteObjectPtr> ReadVoteObject(ByteReader& r) = 0;
};

// Both sides of the vote object's byte form: what a candidate reply needs.
class IVoteObjectCodec : public IWriteVoteObject, public IReadVoteObject {};

// A qualification that MakeProposerQualification grants.
struct ProposerQualification {
  bool primary = false;  // this node proposes as a primary proposer
  Bytes proof;           // travels in the proposal's proof
};

// The key and candidate that SelectStateForPrevote chooses; a null candidate
// means no prevote this stage.
struct PrevoteChoice {
  Digest key{};
  CandidatePtr cand;
};

using FnSleepCallback = std::function<Error(const std::any& arg)>;
using FnValidateKey = std::function<Error(const VPublicKey* key)>;       // null: the account has no key
using FnVoteObjectValid = std::function<Error(bool verified, bool valid)>;
using network::FnOnExpire;
using network::FnOnReturn;
using network::IMarshal;
using network::MessagePtr;

// The message payloads the engine hands to the broadcast hooks: records that
// write themselves and that the owner may keep for as long as it sends them.
using MarshalPtr = std::shared_ptr<const IMarshal>;

// A vote map of one stage of a candidate: voter -> vote. One Vote record is
// shared by the stage tally and the candidate it names.
struct Vote;
using VotePtr = std::shared_ptr<Vote>;
using VotesInfoMap = std::map<Address, VotePtr>;

class Traits : public IVoteObjectTraits, public IVoteObjectCodec {
 public:
  // Runs callback(arg) once, after sleepTime, on the processing thread.
  // While a timer with the same non-empty id is pending the call does
  // nothing; an empty id always adds a timer. Timers are never cancelled.
  virtual void AddSleepCallback(const std::string& id, TimeDuration sleepTime, std::any arg,
                                FnSleepCallback callback) = 0;
  // The account's committee weight at the round: the same on every node, 0
  // for a non-member.
  virtual int64_t GetCommitteeWeight(const Address& addr, RoundNum round) = 0;
  // The host account; none means the node takes no part.
  virtual std::optional<Address> GetHost() = 0;
  virtual int64_t GetHostCommitteeWeight(RoundNum round) = 0;
  // The host's 33-byte validation public key.
  virtual VPublicKey GetHostValidatePublicKey() = 0;
  // True for round once the agreement on round + 1 has started here.
  virtual bool IsBlockedByConsensusLock(RoundNum round) = 0;
  // True when the key is that of the latest agreed object.
  virtual bool IsLatestVoteObjectKey(const Digest& key) = 0;
  // False drops a received message without error. refVoteState is the
  // precommit tally for precommits and null otherwise.
  virtual bool IsNodeReadyToReceiveConsensusMessage(RoundNum msgRound, ShardNum msgShard,
                                                    const VoteState* refVoteState) = 0;
  virtual bool IsNodeReadyToSendConsensusMessage() = 0;
  // True lets a non-member propose as backup.
  virtual bool MakeBackupProposerQualification(RoundNum round) = 0;
  // The proposal payload, sent as the proposal's info.
  virtual Result<Bytes> MakeProposeInfo(RoundNum round) = 0;
  virtual Result<ProposerQualification> MakeProposerQualification(RoundNum round) = 0;
  // Builds the object from a received proposal's info; proposer is the
  // message's proposer for a primary proposal, the blank address otherwise.
  virtual Result<VoteObjectPtr> MakeVoteObject(const Address& proposer, RoundNum round, ByteView proposeInfo) = 0;
  // Senders; their results are ignored by the engine (the proposal's only
  // logged). proposeInfo is passed beside the proposal for the owner's use.
  virtual Error OnBroadcastPolkaState(RoundNum round, MarshalPtr msg) = 0;
  virtual Error OnBroadcastPrecommitState(RoundNum round, MarshalPtr msg) = 0;
  virtual Error OnBroadcastPrevoteState(RoundNum round, MarshalPtr msg) = 0;
  virtual Error OnBroadcastProposeState(RoundNum round, const Bytes& proposeInfo, MarshalPtr msg) = 0;
  // The end of this node's agreement work for the round (may come twice).
  virtual void OnConsensusEnd(bool success, RoundNum round) = 0;
  // Once, when the precommit tally first passes the threshold: the agreed
  // candidate, the prevotes of the precommitted stage and the precommits,
  // live maps of the candidate. An error makes the engine drop its lock.
  virtual Error OnPushConsensusResult(RoundNum round, const CandidatePtr& state,
                                      const VotesInfoMap& pvVotes, const VotesInfoMap& pcVotes) = 0;
  // An accepted proposal that is the first under its key for the round.
  virtual Error OnReceiveNonDuplicatedProposeState(RoundNum round, const MessagePtr& msg) = 0;
  // Right before the lock changes; oldPolka still holds the old candidate.
  virtual void OnReplacePolka(const LockedCandidate& oldPolka, const CandidatePtr& newPolka,
                              VoteStage newPolkaStage) = 0;
  // Right after the lock was dropped.
  virtual void OnResetPolka() = 0;
  // Sends a candidate request as a query; calls onReturn with each reply and
  // onExpire once when the query ends.
  virtual Error OnSendRequestCandidate(RoundNum round, const CandidateKey& key, MarshalPtr msg, FnOnReturn onReturn,
                                       FnOnExpire onExpire) = 0;
  // The agreement on the round has started at this node.
  virtual void OnStartConsensus(RoundNum round) = 0;
  // A further decisive precommit after the push, its key the latest.
  virtual Error OnUpdateConsensusResult(RoundNum round, const Digest& key, const CandidatePtr& state,
                                        const std::vector<ledger::roundstate::VoteInfo>& voteInfo) = 0;
  // Prints one trace line like the node's logger; the result is ignored.
  virtual std::pair<int, Error> Print(uint64_t flag, unsigned level, std::string_view format,
                                      util::clog::Args args) = 0;
  // Finds the account's validation key at the round and calls callback with
  // it, or with null when there is none.
  virtual Error ReqAccountValidateKey(const Address& addr, RoundNum round, FnValidateKey callback) = 0;
  // Calls callback(verified, valid); verified && !valid drops the object.
  virtual Error ReqVoteObjectValid(const VoteObjectPtr& rs, FnVoteObjectValid callback) = 0;
  virtual Result<PrevoteChoice> SelectStateForPrevote(VoteCandidates& candidates, VoteStage stage,
                                                      RoundNum round) = 0;
  // The bytes a validator signs for the object; the precommit form differs
  // from the prevote form.
  virtual Bytes Serialize(RoundNum round, const VoteObjectPtr& rs, bool forPrecommit) = 0;
  virtual Result<VSign> SignByHostValidationKey(ByteView message) = 0;
  // Checks a vote's signature over message (a prevote, a precommit, a vote
  // carried in a justification or a polka). A hook may answer from the
  // signatures it has itself verified before over the same bytes and key.
  virtual bool VerifyVoteSign(const VPublicKey* key, ByteView message, const VSign* sign) {
    return types::VerifyByValidationKey(key, message, sign);
  }
  virtual bool VerifyBackupProposerQualification(ShardNum shard, const Address& addr, RoundNum round) = 0;
  virtual bool VerifyProposerQualification(const Address& addr, const VPublicKey& vpkey, RoundNum round,
                                           ByteView proofData) = 0;
  virtual bool VerifyProposerQualificationByCandidate(const VoteObjectPtr& state, ByteView proof) = 0;
};

// A consensus trace line through the Print hook of tr (a Traits, or anything
// with the same Print), with the arguments packed for it.
template <class T, class... A>
void TracePrint(T& tr, unsigned level, std::string_view format, const A&... args) {
  if constexpr (sizeof...(A) == 0) {
    (void)tr.Print(CL_CONSENSUS, level, format, util::clog::Args{});
  } else {
    const util::strfmt::Arg list[] = {util::strfmt::Arg(args)...};
    (void)tr.Print(CL_CONSENSUS, level, format, util::clog::Args(list));
  }
}

}  // namespace qc::network::consensus
