// The consensus engine: the generic round-state agreement with which a
// committee of weighted validators agrees, once per round, on one proposed
// vote object.
//
// One round runs: a propose window; up to three prevote stages; as soon as
// one candidate holds more than two thirds of the committee weight in a
// prevote stage, a lock on it (the polka), a polka broadcast and a
// precommit; and once more than two thirds of the weight has precommitted
// one candidate, the result is pushed to the owner.
//
// The engine knows nothing of what is voted on: everything specific comes
// through the owner's Traits. It never logs, sends or keeps time by itself.
// The owner registers the receive operations as the handlers of its own
// message ids, calls StartStateConsensus at the scheduled start of each
// round's agreement, Reset whenever it resets, OnChangeRound when the node's
// round changes and CheckAndResetPolka when it stores an agreed state.
//
// A round's stage clock (its propose window, then the prevote stages) runs
// from the round's start, or from the first proposal the node takes for it
// when that comes first. The owner may call StartStateConsensus again for
// the round (its proposal failed and is tried again): that start keeps the
// round's run, its tallies and its clock, so that nothing the node counted
// or sent is dropped or contradicted. Where the run's propose window closed
// with nothing to vote on (no candidate and no lock of the round: the node
// cast no vote of the round; nor a member's vote of a candidate it lacks,
// which shows the others' run going on), the next proposal, the node's own
// at such a start or one it receives, begins the round's run anew, its
// stages counted from that proposal at every member that takes it; the
// timers of the earlier run then do nothing.
//
// Thread model: everything runs on the node's processing thread and takes
// no locks. Hooks may call their callbacks at once or later on that thread;
// every continuation re-reads the tallies. Callbacks still pending in the
// owner's timers and queries when the context is destroyed do nothing.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "network/consensus/messages.h"
#include "network/consensus/traits.h"
#include "network/consensus/votes.h"
#include "network/message.h"
#include "network/netfacade.h"
#include "types/core/round.h"
#include "util/cerrors/error.h"

namespace qc::network::consensus {

// Indices of the wait table.
inline constexpr int PROPOSE_STATE_DURATION = 0;
inline constexpr int PREVOTE_STATE_DURATION = 1;
inline constexpr int PRECOMMIT_STATE_DURATION = 2;
inline constexpr int PREVOTE_STATE_DURATION_NOVOTE = 3;
inline constexpr int WAIT_END = 4;

// The default wait table.
inline constexpr std::array<TimeDuration, WAIT_END> DefaultConsensusWait = {
    10 * types::TimeSecond, 10 * types::TimeSecond, 15 * types::TimeSecond, 15 * types::TimeSecond};

// Instance ids.
inline constexpr int CSC_SHARD_RS = 0;
inline constexpr int CSC_WORLD_RS = 1;
inline constexpr int CSC_VM_RS = 2;

// At most this many received votes are held back until the start of their
// round; later ones are dropped (a peer cannot grow the list without bound).
inline constexpr size_t MaxPendingConsensusCallbacks = 4096;
// At most this many received votes wait for a candidate being fetched.
inline constexpr size_t MaxVotesWaitingForCandidate = 1024;

class ConsensusContext {
 public:
  ConsensusContext();
  ~ConsensusContext();
  ConsensusContext(const ConsensusContext&) = delete;
  ConsensusContext& operator=(const ConsensusContext&) = delete;

  // The owner's node tag; its low 16 bits go into the tag of every message
  // built here. Set by the owner right after Init.
  const int64_t* Tag;
  int id = 0;
  Traits* tr = nullptr;
  ShardNum shard = 0;
  VoteCandidates candidates;
  std::array<VoteState, PREVOTE_STAGE_COUNT> prevoteStates;
  VoteState precommitStates;
  LockedCandidate polkaState;
  std::set<CandidateKey> pendingPrevoteMsgs;
  std::set<CandidateKey> pendingPrecommitMsgs;
  std::array<TimeDuration, WAIT_END> wait = DefaultConsensusWait;
  std::vector<std::function<void()>> pendingConsensusCallback;
  // Votes (already checked against their senders' keys) that name a
  // candidate under request: they are tallied when it arrives, and dropped
  // with the guard when the request ends unanswered or the round changes.
  std::map<CandidateKey, std::vector<std::function<Error(const CandidatePtr&)>>> votesWaitingForCandidate;

  // Stores the hooks and the id; a wait list other than null must have
  // WAIT_END entries (checked) and its first entries replace the defaults.
  void Init(Traits* traits, int instanceId, const std::vector<TimeDuration>* waitList = nullptr);
  // Empties the candidate set, the tallies and the guards; drops the lock.
  void Reset();
  // "uninitialized state" for round 0; otherwise empties the guards.
  Error OnChangeRound(RoundNum round);
  Error StartStateConsensus(RoundNum round, RoundNum prevRound, ShardNum shard);

  Error OnReceiveProposeState(const network::MessagePtr& m);
  Error OnReceivePrevoteState(const network::MessagePtr& m);
  Error OnReceivePrecommitState(const network::MessagePtr& m);
  Error OnReceivePolkaState(const network::MessagePtr& m);
  // The reply to a candidate request, or null when the candidate is unknown.
  std::pair<MarshalPtr, Error> OnReceiveRequestCandidate(ByteView body);

  LockedCandidate& GetPolka() { return polkaState; }
  void CheckAndResetPolka(RoundNum round);

  // The text dump of the candidates and tallies ("%v" of the log lines).
  std::string String() const;

 private:
  RoundNum engineRound() const { return candidates.GetRound(); }
  MsgTag msgTag() const { return MsgTag{static_cast<uint16_t>(*Tag & 0xFFFF)}; }
  bool alive(const std::weak_ptr<char>& token) const { return !token.expired(); }
  std::weak_ptr<char> token() const { return alive_; }

  template <class... A>
  void trace(unsigned level, std::string_view format, const A&... args) const {
    TracePrint(*tr, level, format, args...);
  }

  Error proposeState(bool isPrimaryProposer, const Address& owner, RoundNum round, const Bytes& proposeInfo,
                     const Bytes& proof);
  // The round's run of the stage clock: begun at its first start or first
  // proposal (none where the lock or a candidate shows the round already
  // under way), or anew where its propose window closed with nothing to
  // vote on (runIdle). True when a run with its propose window began.
  bool beginRunIfDue(RoundNum round);
  bool runIdle(RoundNum round) const;
  void beginRun(RoundNum round);
  // A timer of an earlier run of the round the engine runs now.
  bool ofEarlierRun(RoundNum round, uint64_t run) const { return round == runRound && run != runNumber; }
  void registerProposeStateEnd(RoundNum round);
  Error onProposeStateEnd(RoundNum round);
  Error processReceiveProposeState(const std::shared_ptr<msgProposeState>& msg, const network::MessagePtr& m,
                                   const VoteObjectPtr& state, int64_t senderCommitteeWeight,
                                   const VPublicKey* senderKey);
  Error selectStateForPrevote(VoteStage stage, RoundNum round);
  void registerPrevoteStateEnd(VoteStage stage, RoundNum round, TimeDuration sleepTime);
  Error prevoteState(VoteStage stage, const Address& owner, const Digest& candKey, const CandidatePtr& cand);
  Error processReceivePrevoteState(VoteStage stage, const std::shared_ptr<msgPrevoteState>& msg,
                                   const CandidatePtr& cand, const VPublicKey& senderKey);
  Error onPrevoteStateEnd(VoteStage stage, RoundNum round, bool expired);
  bool checkPolkaForVote(RoundNum round, Digest& bestKey, CandidatePtr& best);
  void replacePolka(const CandidatePtr& cand, VoteStage stage);
  void resetPolka();
  void broadcastPolkaState();
  Error precommitState(const Address& owner, const Digest& candKey, const CandidatePtr& cand,
                       const VotesInfoMap& rscVotes, VoteStage voteStage);
  Error processReceivePrecommitState(const std::shared_ptr<msgPrecommitState>& msg, const CandidatePtr& cand,
                                     const VPublicKey& senderKey);
  Error onPrecommitJustified(const std::shared_ptr<msgPrecommitState>& msg, const CandidatePtr& cand,
                             int64_t totalWeight, std::vector<ledger::roundstate::VoteInfo> validatedVotes);
  // The prevotes carried by a precommit of the stage's quorum for candKey.
  Error collectPrevotedTotalVote(const Bytes& data, const std::vector<ledger::roundstate::VoteInfo>& voteInfos,
                                 RoundNum round, VoteStage stage, const Digest& candKey,
                                 std::function<Error(int64_t, std::vector<ledger::roundstate::VoteInfo>)> onReturn);
  Error onPrecommitStateEnd(RoundNum round);
  // Fetches an unknown candidate named by a vote; onReturn runs on arrival.
  Error requestCandidate(std::set<CandidateKey>& guard, const CandidateKey& key,
                         std::function<Error(const CandidatePtr&)> onReturn);
  // The part of a prevote's or precommit's key callback that finds the
  // named candidate or fetches it.
  Error findOrRequestCandidate(std::set<CandidateKey>& guard, const Digest& key, RoundNum round, const Address& sender,
                               const char* notMember, std::function<Error(const CandidatePtr&)> onCandidate);
  void prepareVote(RoundNum round);
  void clearVoteInfoBeforeRound(RoundNum round);
  bool registerCallbackIfConsensusUnlocked(RoundNum round, std::function<void()> callback);
  void processPendingConsensusCallback();
  void evaluatePolka(const std::shared_ptr<LockedCandidate>& polka, const Digest& key);

  VoteState& tally(VoteStage stage) { return stage < PREVOTE_STAGE_COUNT ? prevoteStates[stage] : precommitStates; }
  static bool open(int voteState) { return voteState != VOTE_ENDED; }

  void clearGuards();
  // True when this very vote (voter, key and signature) of the engine's
  // round is in the stage's tally: its signature was checked on entry.
  bool tallied(VoteStage stage, RoundNum round, const Address& voter, const Digest& key, const VSign& sign);
  size_t waitingVotes() const;

  // The run of the stage clock (see the top of this file): its round, its
  // number (which its propose and prevote timers carry), whether its
  // propose window closed, the round of the latest start, and the latest
  // round of which a member's vote named a candidate the node lacked.
  RoundNum runRound = 0;
  uint64_t runNumber = 0;
  bool runProposeEnded = false;
  RoundNum startedRound = 0;
  RoundNum votedRound = 0;

  std::shared_ptr<char> alive_;
};

// The precheck of the candidate-request query handler: false for a query
// (protocol 2); for an answer (protocol 3) whether the body from the offset
// parses as a candidate reply with tr's ReadVoteObject; otherwise the node
// protocol's reply-form check.
bool PrecheckMsgCandidate(const network::Message& m, int offset, IVoteObjectCodec& tr,
                          const network::PrecheckInfo& info);

// The node protocol's reply-form check: a 33-byte validation public key at
// the start, or else a 64-byte signature followed by a byte string.
bool IsValidQRRAReplyMessage(ByteView data);

}  // namespace qc::network::consensus
