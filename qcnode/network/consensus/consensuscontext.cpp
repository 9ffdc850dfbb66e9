// The consensus engine's rounds: start, proposals, prevotes, the lock,
// precommits and candidate fetches.
#include "network/consensus/consensuscontext.h"

#include <algorithm>
#include <map>

#include "types/core/switches.h"
#include "types/keys/validationkey.h"
#include "util/assert/assert.h"
#include "util/cerrors/cerrors.h"

namespace qc::network::consensus {

namespace {

constexpr uint64_t kCodeInvalidAccount = 17;
constexpr uint64_t kCodeNoHost = 44;
constexpr uint64_t kCodeNoMessage = 45;

// The constructor points Tag at this constant. Static storage keeps that pointer valid however
// long a context lives.
const int64_t kNoTag = 0;

// Received before Init gave the engine its hooks.
Error errUninitialized() { return Error::Text("uninitialized state"); }

template <class M>
Error cscParse(M& msg, ByteView body) {
  types::BytesReader r(body);
  return msg.Unmarshal(r);
}

}  // namespace

// alive_ exists only for its lifetime. Callbacks capture a raw this together with a weak_ptr from
// token(), and they return early when alive(tok) fails, because this may be gone by then.
ConsensusContext::ConsensusContext() : Tag(&kNoTag), alive_(std::make_shared<char>(0)) {}

ConsensusContext::~ConsensusContext() = default;

// Stores the hooks and the stage durations. The candidate store gets tr in Reset, not here, so
// Reset has to run after Init before rounds are handled.
void ConsensusContext::Init(Traits* traits, int instanceId, const std::vector<TimeDuration>* waitList) {
  tr = traits;
  id = instanceId;
  wait = DefaultConsensusWait;
  if (waitList) {
    // Should reports a list of the wrong length, and the min below keeps the copy inside both
    // arrays. A list one entry short leaves the last duration at its DefaultConsensusWait value.
    util::assert::Should(waitList->size() == WAIT_END, "waiting time vector size is wrong");
    const size_t n = std::min<size_t>(WAIT_END, waitList->size());
    for (size_t i = 0; i < n; ++i) wait[i] = (*waitList)[i];
  }
  pendingConsensusCallback.clear();
}

// Returns the engine to the state before any round. The candidate store is set up first because
// every tally is then bound to it by pointer. runNumber is left counting, so a run begun after a
// reset never shares its number with a timer registered before it.
void ConsensusContext::Reset() {
  candidates.Init(tr);
  for (auto& s : prevoteStates) s.Init(&candidates);
  precommitStates.Init(&candidates);
  clearGuards();
  polkaState.Cand = nullptr;
  runRound = 0;
  runProposeEnded = false;
  startedRound = 0;
  votedRound = 0;
  if (tr) tr->OnResetPolka();
}

// Forgets the candidates being fetched and the votes queued behind them. A reply still on its way
// then finds its key missing from the guard and is ignored, unless the same candidate has been
// requested again.
Error ConsensusContext::OnChangeRound(RoundNum round) {
  if (round == 0) return Error::Text("uninitialized state");
  clearGuards();
  return {};
}

void ConsensusContext::clearGuards() {
  pendingPrevoteMsgs.clear();
  pendingPrecommitMsgs.clear();
  votesWaitingForCandidate.clear();
}

// Tells whether this node's own tally already holds exactly this vote: same voter, candidate and
// signature. Callers use it to skip a second signature check, so a vote that differs only in its
// signature must give false and be verified.
bool ConsensusContext::tallied(VoteStage stage, RoundNum round, const Address& voter, const Digest& key,
                               const VSign& sign) {
  // The stage is tested before tally(stage) picks a table, so a stage beyond the precommit one is
  // never looked up.
  if (round != engineRound() || stage > PRECOMMIT_STAGE) return false;
  const VotesInfoMap& votes = tally(stage).GetVotesMap();
  auto it = votes.find(voter);
  return it != votes.end() && it->second && it->second->Candidate == key && it->second->Signature == sign;
}

// Adds up the queues of all candidates, because the cap applies to the total: queues of 3 and 2
// votes count as 5 against MaxVotesWaitingForCandidate.
size_t ConsensusContext::waitingVotes() const {
  size_t n = 0;
  for (const auto& [k, list] : votesWaitingForCandidate) n += list.size();
  return n;
}

std::string ConsensusContext::String() const {
  return FormatVoteTables(candidates, prevoteStates, precommitStates);
}

// Drops a lock taken at the given round or earlier. With a lock of round 7, a call with 6 keeps
// it, while 7 or 8 releases it.
void ConsensusContext::CheckAndResetPolka(RoundNum round) {
  if (polkaState.Cand && round >= polkaState.Cand->Round) resetPolka();
}

// ---------------------------------------------------------------- rounds

Error ConsensusContext::StartStateConsensus(RoundNum round, RoundNum prevRound, ShardNum shardNum) {
  if (!tr) return errUninitialized();
  const std::optional<Address> owner = tr->GetHost();
  // A node without a host account takes no part in the round, which is not an error.
  if (!owner) return {};
  shard = shardNum;
  const int64_t r = tr->GetCommitteeWeight(*owner, round);
  // A start tried again keeps the round's run (its tallies and clock)
  // unless its window closed with nothing to vote on: then it begins anew.
  const bool again = round == startedRound && round == runRound;
  // Recorded only after the repeat test above, which has to compare against the previous start.
  startedRound = round;
  // Only a committee member gets a timed run, since the propose timer leads to a prevote.
  const bool begun = r > 0 && beginRunIfDue(round);
  // A new round that was not due a timed run still becomes the current run with a fresh number,
  // but no propose timer is registered for it here.
  if (!again && !begun && round != runRound) beginRun(round);
  const bool holdBack = types::TF_PENDING_MSG_BEFORE_CONSENSUS_START;
  // A repeated start that continues its run skips this, since preparing again would disturb the
  // votes already under way.
  if (holdBack && id != CSC_WORLD_RS && (!again || begun)) prepareVote(round);
  tr->OnStartConsensus(round);
  // Held votes re-enter their receive handlers here. They come after prepareVote and
  // OnStartConsensus so that they meet a round that has been set up.
  if (holdBack) processPendingConsensusCallback();
  const bool backupProposer = tr->MakeBackupProposerQualification(round);
  Result<ProposerQualification> q = tr->MakeProposerQualification(round);
  if (!q.ok()) return q.error();
  // Any one of the three roles is enough to propose: primary by qualification, committee member by
  // weight, or backup proposer.
  if (q->primary || r > 0 || backupProposer) {
    // A lock from prevRound or before must not carry over into the new proposal. With prevRound 5,
    // a lock of round 5 is released and one of round 6 stays.
    if (polkaState.Cand && prevRound >= polkaState.Cand->Round) resetPolka();
    Result<Bytes> info = tr->MakeProposeInfo(round);
    if (!info.ok()) return info.error();
    // A failed proposal is traced but does not fail the start, as the node can still vote on the
    // proposals of others.
    if (Error e = proposeState(q->primary, *owner, round, *info, q->proof))
      trace(9, "csc%d r%d s%d proposeState failed, proposer:%.2x, err:%s\n%v\n", id, round, shard, *owner,
            e.text(), *this);
  }
  return {};
}

Error ConsensusContext::proposeState(bool isPrimaryProposer, const Address& owner, RoundNum round,
                                     const Bytes& proposeInfo, const Bytes& proof) {
  if (!tr->IsNodeReadyToSendConsensusMessage()) return {};
  auto msg = std::make_shared<msgProposeState>();
  msg->tag = msgTag();
  msg->isPrimaryProposer = isPrimaryProposer;
  msg->shard = shard;
  msg->proposer = owner;
  msg->nextRound = round;
  msg->info = proposeInfo;
  msg->proof = proof;
  // The signature is taken once every other field is set. The receiver verifies it against its own
  // msg->serialize(), so a field changed after this point would make the proposal fail there.
  Result<VSign> sign = tr->SignByHostValidationKey(msg->serialize());
  if (!sign.ok()) return sign.error();
  msg->sign = *sign;
  trace(9, "csc%d r%d s%d proposeState, proposer:%.2x\n%v\n", id, round, shard, owner, *this);
  return tr->OnBroadcastProposeState(round, proposeInfo, msg);
}

// Begins a timed run when one is due and tells whether it did. The current round restarts only if
// it is idle. Another round begins only if the consensus lock does not block on the round before
// it and the candidate store reports nothing through HaveCandidatesAfterRound.
bool ConsensusContext::beginRunIfDue(RoundNum round) {
  const bool due = round == runRound
                       ? runIdle(round)
                       : !tr->IsBlockedByConsensusLock(round - 1) && !candidates.HaveCandidatesAfterRound(round);
  if (!due) return false;
  // Tested before beginRun, which sets runRound to round and would make a first run look like a
  // restart.
  if (round == runRound)
    trace(9, "csc%d r%d s%d the round's run begins anew: its propose window closed with nothing to vote on\n", id,
          round, shard);
  beginRun(round);
  // Must follow beginRun, because the timer captures the run number that beginRun has just raised.
  registerProposeStateEnd(round);
  return true;
}

bool ConsensusContext::runIdle(RoundNum round) const {
  // Every vote names a candidate, which the tally keeps among the
  // candidates, and a locked node votes its lock: with neither, the node
  // cast no vote of the round. A member's vote of a candidate it lacks
  // shows the others voting: a proposal then joins their run.
  return round == runRound && runProposeEnded && !candidates.HaveCandidatesAfterRound(round) &&
         !(polkaState.Cand && polkaState.Cand->Round == round) && votedRound < round;
}

// Changes only the bookkeeping of the run. Tallies are the business of prepareVote, and the timer
// that of the caller. The number rises even when the same round begins again, which is how a timer
// of its first run can be told from one of its second.
void ConsensusContext::beginRun(RoundNum round) {
  ++runNumber;
  runRound = round;
  runProposeEnded = false;
}

// Schedules the end of the propose window for the current run. The run is part of the callback
// name: round 7, id 1 and run 3 give "onProposeStateEnd:7,1,3", and a second run of round 7 gets a
// different name.
void ConsensusContext::registerProposeStateEnd(RoundNum round) {
  const std::weak_ptr<char> tok = token();
  const uint64_t run = runNumber;
  tr->AddSleepCallback(util::strfmt::Sprintf("onProposeStateEnd:%d,%d,%d", round, id, run),
                       wait[PROPOSE_STATE_DURATION], round, [this, tok, run](const std::any& arg) -> Error {
                         if (!alive(tok)) return {};
                         // any_cast needs the exact stored type and throws otherwise, so the
                         // argument registered above has to stay a RoundNum.
                         const RoundNum r = std::any_cast<RoundNum>(arg);
                         if (ofEarlierRun(r, run)) return {};
                         return onProposeStateEnd(r);
                       });
}

Error ConsensusContext::onProposeStateEnd(RoundNum round) {
  // The engine may have moved on while the timer slept, and a window of a passed round must not
  // trigger a vote.
  if (round < engineRound()) return {};
  // This flag is what lets runIdle consider a restart. It is set only for the current run's round,
  // so an open propose window never counts as idle.
  if (round == runRound) runProposeEnded = true;
  trace(9, "csc%d r%d s%d onProposeStateEnd\n%v\n", id, round, shard, *this);
  return selectStateForPrevote(PREVOTE_STAGE_1st, round);
}

// ---------------------------------------------------------------- proposals

Error ConsensusContext::OnReceiveProposeState(const network::MessagePtr& m) {
  if (!tr) return errUninitialized();
  if (!m) return util::cerrors::New(kCodeNoMessage);
  // Without a host account the node ignores proposals before even parsing them.
  if (!tr->GetHost()) return {};
  auto msg = std::make_shared<msgProposeState>();
  if (Error e = cscParse(*msg, m->Data.View())) return e;
  const RoundNum round = msg->nextRound;
  trace(9, "csc%d r%d s%d ms%d OnReceiveProposeState, proposer:%.2x\n%v\n", id, round, shard, msg->shard,
        msg->proposer, *this);
  if (!tr->IsNodeReadyToReceiveConsensusMessage(round, msg->shard, nullptr)) return {};
  // Only a primary proposal passes its proposer into the vote object. Others pass a default
  // Address, so two such proposers with the same info build it from the same arguments.
  Result<VoteObjectPtr> state =
      tr->MakeVoteObject(msg->isPrimaryProposer ? msg->proposer : Address{}, round, msg->info);
  if (!state.ok()) return state.error();
  const VoteObjectPtr obj = *state;
  const std::weak_ptr<char> tok = token();
  // Two asynchronous steps follow, first the validity of the vote object and then the sender's
  // key. Each continuation checks the token again because the engine can be destroyed between
  // them.
  return tr->ReqVoteObjectValid(obj, [this, tok, msg, m, obj](bool verified, bool valid) -> Error {
    if (!alive(tok)) return {};
    // Only a checked and failed object is dropped: (true, false) stops here, while (false, false),
    // an object that was not verified, goes on.
    if (verified && !valid) return {};
    const int64_t senderCommitteeWeight = tr->GetCommitteeWeight(msg->proposer, msg->nextRound);
    return tr->ReqAccountValidateKey(msg->proposer, msg->nextRound,
                                     [this, tok, msg, m, obj, senderCommitteeWeight](const VPublicKey* key) -> Error {
                                       if (!alive(tok)) return {};
                                       return processReceiveProposeState(msg, m, obj, senderCommitteeWeight, key);
                                     });
  });
}

Error ConsensusContext::processReceiveProposeState(const std::shared_ptr<msgProposeState>& msg,
                                                   const network::MessagePtr& m, const VoteObjectPtr& state,
                                                   int64_t senderCommitteeWeight, const VPublicKey* senderKey) {
  const RoundNum round = msg->nextRound;
  // Every round's proposal is signed by its proposer: an unsigned or
  // forged proposal is refused whatever its round.
  if (!senderKey) return util::cerrors::New(kCodeInvalidAccount);
  // Checked before any qualification or state change, so a proposal with a bad signature cannot
  // begin a run or add a candidate.
  if (!types::VerifyByValidationKey(senderKey, msg->serialize(), &msg->sign))
    return types::GetVerifyErrorV("invalid msg sign", senderKey, &msg->sign);
  // A sender claiming to be primary must prove it with msg->proof. Otherwise a sender with
  // committee weight, say 3, stays secondary, and one with weight 0 must pass the backup check.
  const char* kind = "secondary";
  if (msg->isPrimaryProposer) {
    if (!tr->VerifyProposerQualification(msg->proposer, *senderKey, round, msg->proof))
      return Error::Text("onReceiveProposeRoundState sortition verification failed.");
    kind = "primary";
  } else if (senderCommitteeWeight <= 0) {
    if (!tr->VerifyBackupProposerQualification(msg->shard, msg->proposer, round))
      return Error::Text("onReceiveProposeRoundState committee calculateVote failed.");
    kind = "backup";
  }
  // A proposal can begin the run of a committee host that has not started the round itself. A host
  // without weight stops here for rounds above 1, while round 1 is still processed.
  if (tr->GetHostCommitteeWeight(round) > 0) {
    (void)beginRunIfDue(round);
  } else if (round > 1) {
    return {};
  }
  tr->OnStartConsensus(round);
  // Prepares the tallies only while the first prevote stage still reports VOTE_BEFORE, so a later
  // proposal does not prepare a round that has already moved on.
  if (prevoteStates[PREVOTE_STAGE_1st].GetVoteState(round) == VOTE_BEFORE) prepareVote(round);
  const Digest key = tr->CalculateVoteObjectKey(round, state);
  // The hook has to run before AddCandidate, since afterwards the key would always be found. Its
  // result is ignored, so a failure there does not keep the candidate from being stored.
  if (!candidates.GetCandidate(key, round)) (void)tr->OnReceiveNonDuplicatedProposeState(round, m);
  // string_view compares the text. Comparing the two char pointers would depend on how the
  // literals are stored.
  const bool backup = std::string_view(kind) == "backup";
  auto [cand, err] = candidates.AddCandidate(key, round, state, backup, false, msg->proof);
  (void)cand;
  trace(9, "csc%d r%d s%d ms%d processedReceiveProposeState, proposer:%.2x, cand:%.2x, %s\n%v\n", id, round, shard,
        msg->shard, msg->proposer, key, kind, *this);
  return err;
}

// ---------------------------------------------------------------- prevotes

Error ConsensusContext::selectStateForPrevote(VoteStage stage, RoundNum round) {
  // Chooses what this node prevotes at a stage, sends the vote and arms the timer that ends the
  // stage. Past this membership check every path registers that timer, because onPrevoteStateEnd
  // is what leads to the next stage.
  const std::optional<Address> owner = tr->GetHost();
  if (!owner || tr->GetCommitteeWeight(*owner, round) <= 0) return {};
  Digest bestKey{};
  CandidatePtr best;
  // A lock on this round takes precedence: the node votes for its locked candidate again and does
  // not ask the traits to choose.
  if (!checkPolkaForVote(round, bestKey, best)) {
    Result<PrevoteChoice> choice = tr->SelectStateForPrevote(candidates, stage, round);
    if (!choice.ok()) {
      trace(9, "csc%d r%d s%d prevoteState failed, stage:%d, err=%s\n", id, round, shard, stage,
            choice.error().text());
      // Having nothing to vote for still uses up the stage, with the no-vote duration. Without
      // this timer the round would never reach the later stages, where a candidate may have
      // arrived.
      registerPrevoteStateEnd(stage, round, wait[PREVOTE_STATE_DURATION_NOVOTE]);
      return choice.error();
    }
    if (!choice->cand) {
      trace(9, "csc%d r%d s%d prevoteState failed, stage:%d, err=bestCandidate is nil\n", id, round, shard, stage);
      registerPrevoteStateEnd(stage, round, wait[PREVOTE_STATE_DURATION_NOVOTE]);
      return {};
    }
    bestKey = choice->key;
    best = choice->cand;
  }
  (void)prevoteState(stage, *owner, bestKey, best);
  // Registered even if sending the prevote failed, since the votes of others can still complete
  // the stage.
  registerPrevoteStateEnd(stage, round, wait[PREVOTE_STATE_DURATION]);
  return {};
}

// Yields the locked candidate if the lock belongs to this round. The key is recomputed from the
// state, and on false the outputs are left untouched.
bool ConsensusContext::checkPolkaForVote(RoundNum round, Digest& bestKey, CandidatePtr& best) {
  if (!polkaState.Cand || polkaState.Cand->Round != round) return false;
  best = polkaState.Cand;
  bestKey = tr->CalculateVoteObjectKey(round, best->State);
  return true;
}

void ConsensusContext::registerPrevoteStateEnd(VoteStage stage, RoundNum round, TimeDuration sleepTime) {
  const std::weak_ptr<char> tok = token();
  const uint64_t run = runNumber;
  tr->AddSleepCallback("", sleepTime, std::any(), [this, tok, stage, round, run](const std::any&) -> Error {
    // The run is compared as well as the round, so a stage timer from a round's first run does not
    // advance its second.
    if (!alive(tok) || ofEarlierRun(round, run)) return {};
    return onPrevoteStateEnd(stage, round, true);
  });
}

// Sends one prevote carrying two signatures. voteSign covers only the serialized vote, so it can
// later be copied into precommits and polka messages and checked there. sign covers the message
// and is made last, with voteSign already in place. cand must not be null.
Error ConsensusContext::prevoteState(VoteStage stage, const Address& owner, const Digest& candKey,
                                     const CandidatePtr& cand) {
  // Readiness is asked only at the first stage; later stages send without asking.
  if (stage == PREVOTE_STAGE_1st && !tr->IsNodeReadyToSendConsensusMessage()) return {};
  auto msg = std::make_shared<msgPrevoteState>();
  msg->tag = msgTag();
  msg->shard = shard;
  msg->stage = stage;
  msg->candidate = candKey;
  msg->nextRound = cand->Round;
  msg->sender = owner;
  Result<VSign> voteSign = tr->SignByHostValidationKey(tr->Serialize(cand->Round, cand->State, false));
  if (!voteSign.ok()) return voteSign.error();
  msg->voteSign = *voteSign;
  Result<VSign> sign = tr->SignByHostValidationKey(msg->serialize());
  if (!sign.ok()) return sign.error();
  msg->sign = *sign;
  trace(9, "csc%d r%d s%d prevoteState, stage:%d, voter:%.2x, cand:%.2x\n", id, cand->Round, shard, stage, owner,
        candKey);
  return tr->OnBroadcastPrevoteState(cand->Round, msg);
}

Error ConsensusContext::OnReceivePrevoteState(const network::MessagePtr& m) {
  if (!tr) return errUninitialized();
  if (!m) return util::cerrors::New(kCodeNoMessage);
  auto msg = std::make_shared<msgPrevoteState>();
  if (Error e = cscParse(*msg, m->Data.View())) return e;
  const RoundNum round = msg->nextRound;
  const std::weak_ptr<char> tok = token();
  // A vote for a round whose predecessor still holds the lock is kept as the raw message and goes
  // through this whole handler again on replay, with every check repeated.
  if (types::TF_PENDING_MSG_BEFORE_CONSENSUS_START &&
      registerCallbackIfConsensusUnlocked(round, [this, tok, m] {
        if (alive(tok)) (void)OnReceivePrevoteState(m);
      }))
    return {};
  trace(9, "csc%d r%d s%d ms%d OnReceivePrevoteState, stage:%d, voter:%.2x, cand:%.2x\n", id, round, shard,
        msg->shard, msg->stage, msg->sender, msg->candidate);
  // Has to come before processReceivePrevoteState, which uses the stage as an index into
  // prevoteStates.
  if (msg->stage >= PREVOTE_STAGE_COUNT) return Error::Text("invalid stage");
  if (!tr->IsNodeReadyToReceiveConsensusMessage(round, msg->shard, nullptr)) {
    trace(9, "csc%d r%d s%d ms%d OnReceivePrevoteState blocked, stage:%d, voter:%.2x, cand:%.2x\n", id, round,
          shard, msg->shard, msg->stage, msg->sender, msg->candidate);
    return {};
  }
  return tr->ReqAccountValidateKey(msg->sender, round, [this, tok, msg](const VPublicKey* key) -> Error {
    if (!alive(tok)) return {};
    if (!key) return util::cerrors::New(kCodeInvalidAccount);
    if (!types::VerifyByValidationKey(key, msg->serialize(), &msg->sign))
      return types::GetVerifyErrorV("invalid msg sign", key, &msg->sign);
    // The key is copied because the continuation may have to wait for a candidate fetch, long
    // after the pointer handed to this callback is of use.
    const VPublicKey senderKey = *key;
    return findOrRequestCandidate(pendingPrevoteMsgs, msg->candidate, msg->nextRound, msg->sender,
                                  "committee calculateVote failed", [this, msg, senderKey](const CandidatePtr& cand) -> Error {
                                    // No token is needed here: this runs either at once or from
                                    // the reply handler in requestCandidate, which tests
                                    // alive(tok) before each continuation.
                                    return processReceivePrevoteState(msg->stage, msg, cand, senderKey);
                                  });
  });
}

Error ConsensusContext::findOrRequestCandidate(std::set<CandidateKey>& guard, const Digest& key, RoundNum round,
                                               const Address& sender, const char* notMember,
                                               std::function<Error(const CandidatePtr&)> onCandidate) {
  // Runs the vote now if its candidate is known, and otherwise queues it, fetches the candidate or
  // drops the vote. With the engine at round 7 and the candidate unknown, a vote of round 6 is
  // ignored, one of round 7 starts a fetch, and one of round 8 first clears older vote information
  // and then fetches.
  if (CandidatePtr cand = candidates.GetCandidate(key, round)) return onCandidate(cand);
  // Only a member's vote may move the engine's round or start a fetch: the
  // continuation would refuse any other vote all the same.
  if (tr->GetCommitteeWeight(sender, round) <= 0) return Error::Text(notMember);
  // Shows runIdle that members are voting in this round, so the node joins their run and does not
  // begin its own anew.
  votedRound = std::max(votedRound, round);
  CandidateKey ck;
  ck.Candidate = key;
  ck.NextRound = round;
  if (guard.count(ck)) {
    // The candidate is being fetched: the vote is tallied when it arrives.
    if (waitingVotes() < MaxVotesWaitingForCandidate) votesWaitingForCandidate[ck].push_back(std::move(onCandidate));
    return {};
  }
  if (round < engineRound()) return {};
  if (round > engineRound()) clearVoteInfoBeforeRound(round);
  (void)requestCandidate(guard, ck, std::move(onCandidate));
  return {};
}

Error ConsensusContext::processReceivePrevoteState(VoteStage stage, const std::shared_ptr<msgPrevoteState>& msg,
                                                   const CandidatePtr& cand, const VPublicKey& senderKey) {
  const std::optional<Address> host = tr->GetHost();
  if (!host) return util::cerrors::New(kCodeNoHost);
  const RoundNum round = msg->nextRound;
  VoteState& vs = prevoteStates[stage];
  // Votes for a stage that is already closed are ignored without an error, since they are normal
  // late arrivals.
  if (!open(vs.GetVoteState(round))) return {};
  if (!tr->VerifyVoteSign(&senderKey, tr->Serialize(round, cand->State, false), &msg->voteSign))
    return types::GetVerifyErrorV("invalid sign for voteInfo", &senderKey, &msg->voteSign);
  const int64_t voterWeight = tr->GetCommitteeWeight(msg->sender, round);
  if (voterWeight <= 0) {
    trace(9, "csc%d r%d s%d ms%d committee verification failed, stage:%d, voter:%.2x, cand:%.2x, weight:%d", id,
          round, shard, msg->shard, stage, msg->sender, msg->candidate, voterWeight);
    return Error::Text("committee calculateVote failed");
  }
  // The sender's weight comes from the committee and not from the message.
  auto [reached, err] = vs.AddVote(stage, msg->candidate, msg->sender, voterWeight, msg->voteSign, round, cand);
  if (err) return err;
  trace(9, "csc%d r%d s%d ms%d processReceivePrevoteState, stage:%d, voter:%.2x, cand:%.2x, weight:%d\n%v", id,
        round, shard, msg->shard, stage, msg->sender, msg->candidate, voterWeight, *this);
  // The stage must still be open when the quorum is reported, so that the lock and the precommit
  // follow only once.
  if (reached && open(vs.GetVoteState(round))) {
    // One quorum settles prevoting for the whole round, so every stage is finalized and not just
    // the one that reached it.
    for (auto& s : prevoteStates) s.SetFinalized();
    const CandidatePtr result = vs.GetResult();
    // Must precede the broadcast, which sends whatever polkaState holds. If a stronger lock is
    // already in place, that one is kept and sent.
    replacePolka(result, stage);
    const VotesInfoMap rscVotes = result->GetVotes(stage);
    // A node without weight takes the lock but stays silent: it neither informs others nor
    // precommits.
    if (tr->GetCommitteeWeight(*host, round) > 0) {
      broadcastPolkaState();
      (void)precommitState(*host, msg->candidate, result, rscVotes, stage);
      const std::weak_ptr<char> tok = token();
      // Bounds the wait for precommits. It is armed even when this node's own precommit could not
      // be sent.
      tr->AddSleepCallback("", wait[PRECOMMIT_STATE_DURATION], round, [this, tok](const std::any& arg) -> Error {
        if (!alive(tok)) return {};
        return onPrecommitStateEnd(std::any_cast<RoundNum>(arg));
      });
    }
  }
  return {};
}

Error ConsensusContext::onPrevoteStateEnd(VoteStage stage, RoundNum round, bool expired) {
  // A stage closed by a quorum ends the chain of timers here.
  if (!open(prevoteStates[stage].GetVoteState(round))) return {};
  // Affects tracing only. It keeps "consensus not reached" out of the log when an earlier stage
  // had already closed, and it is false for the first stage.
  const bool earlierClosed =
      stage > PREVOTE_STAGE_1st && (!open(prevoteStates[PREVOTE_STAGE_1st].GetVoteState(round)) ||
                                    !open(prevoteStates[PREVOTE_STAGE_2nd].GetVoteState(round)));
  if (!earlierClosed) trace(9, "csc%d r%d s%d consensus not reached, stage:%d, expired:%v\n", id, round, shard, stage,
                            expired);
  trace(9, "csc%d r%d s%d onPrevoteStateEnd, stage:%d, expired:%v\n%v\n", id, round, shard, stage, expired, *this);
  // Each expired stage opens the next one, which registers its own timer. After the third the
  // round is reported as ended without success.
  if (stage == PREVOTE_STAGE_1st) return selectStateForPrevote(PREVOTE_STAGE_2nd, round);
  if (stage == PREVOTE_STAGE_2nd) return selectStateForPrevote(PREVOTE_STAGE_3rd, round);
  tr->OnConsensusEnd(false, round);
  return {};
}

// ---------------------------------------------------------------- the lock

void ConsensusContext::replacePolka(const CandidatePtr& cand, VoteStage stage) {
  // A lock is replaced only by a stronger one, a later round or the same round at a later stage. A
  // lock of round 7 at the first stage yields to round 7 at the second or to round 8, but not to
  // an equal lock or to round 6 at any stage.
  if (!cand) return;
  if (polkaState.Cand) {
    if (polkaState.Cand->Round > cand->Round) return;
    if (polkaState.Cand->Round == cand->Round && polkaState.Stage >= stage) return;
  }
  // Called before the assignment so that the hook sees the old lock next to its replacement.
  tr->OnReplacePolka(polkaState, cand, stage);
  polkaState.Cand = cand;
  polkaState.Stage = stage;
}

// A null Cand alone means there is no lock. Stage keeps its old value, so it may be read only
// after Cand has been tested.
void ConsensusContext::resetPolka() {
  polkaState.Cand = nullptr;
  tr->OnResetPolka();
}

void ConsensusContext::broadcastPolkaState() {
  if (!polkaState.Cand) return;
  auto adaptor = std::make_shared<marshalAdaptor>();
  adaptor->msg.shard = shard;
  // The lock as it stands (its candidate shared, so the votes it gains
  // until the message is written go with it).
  adaptor->msg.state = std::make_shared<LockedCandidate>(polkaState);
  adaptor->tr = tr;
  (void)tr->OnBroadcastPolkaState(polkaState.Cand->Round, adaptor);
}

// Vets a lock reported by another node and adopts it if its votes hold up. Keys arrive through
// callbacks, so every vote is counted down and evaluatePolka runs once the last one has been
// settled.
Error ConsensusContext::OnReceivePolkaState(const network::MessagePtr& m) {
  if (!tr) return errUninitialized();
  if (!m) return util::cerrors::New(kCodeNoMessage);
  if (!tr->GetHost()) return {};
  msgInformPolka msg;
  {
    types::BytesReader r(m->Data.View());
    if (Error e = msg.unmarshalWithTraits(r, *tr)) return e;
  }
  if (!msg.state || !msg.state->Cand) return Error::Text("invalid polka state");
  const std::shared_ptr<LockedCandidate> polka = msg.state;
  const CandidatePtr cand = polka->Cand;
  if (msg.shard != shard) return {};
  // Only an older round is refused. An equal round is still vetted, since its stage may be later
  // than that of our lock.
  if (polkaState.Cand && cand->Round < polkaState.Cand->Round) return {};
  const Digest key = tr->CalculateVoteObjectKey(cand->Round, cand->State);

  // The fan-out of one polka: voters left per stage, stages left.
  struct vetting {
    // With 3 prevotes in one stage and 2 precommits, votersLeft holds 3 and 2 and stagesLeft is 2.
    // Five voterDone calls bring both stages to zero, and the second stage to finish triggers the
    // evaluation.
    std::map<VoteStage, size_t> votersLeft;
    size_t stagesLeft = 0;
  };
  auto vet = std::make_shared<vetting>();
  const std::weak_ptr<char> tok = token();
  auto stageDone = [this, vet, polka, key] {
    if (vet->stagesLeft > 0 && --vet->stagesLeft == 0) evaluatePolka(polka, key);
  };
  auto voterDone = [vet, stageDone](VoteStage s) {
    auto it = vet->votersLeft.find(s);
    if (it != vet->votersLeft.end() && it->second > 0 && --it->second == 0) stageDone();
  };

  // The stages are copied out first because the loop below erases entries of cand->votes while it
  // works.
  std::vector<VoteStage> stages;
  for (const auto& [s, voters] : cand->votes) stages.push_back(s);
  // All counters are filled before the first key request. If a callback ran at once on a
  // half-filled count, the polka could be evaluated too early.
  vet->stagesLeft = stages.size();
  for (const VoteStage s : stages) vet->votersLeft[s] = cand->votes[s].size();
  for (const VoteStage s : stages) {
    if (s > PRECOMMIT_STAGE) {
      cand->votes.erase(s);
      vet->votersLeft.erase(s);
      stageDone();
      continue;
    }
    // The voters are copied for the same reason: rejected votes are erased from the map, which
    // would invalidate an iterator walking it.
    std::vector<Address> voters;
    for (const auto& [voter, vote] : cand->votes[s]) voters.push_back(voter);
    for (const Address& voter : voters) {
      auto& stageVotes = cand->votes[s];
      auto it = stageVotes.find(voter);
      if (it == stageVotes.end()) {
        voterDone(s);
        continue;
      }
      const VotePtr vote = it->second;
      // A vote of an account outside the committee counts nothing: it is
      // removed unchecked, so a polka cannot make this node check signatures
      // of arbitrary accounts.
      const int64_t weight = tr->GetCommitteeWeight(voter, cand->Round);
      // The claimed weight must equal the committee's. A vote that says 5 where the committee
      // gives 3 is removed, so evaluatePolka can add up the stored weights.
      if (!vote || weight <= 0 || vote->Weight != weight) {
        stageVotes.erase(voter);
        voterDone(s);
        continue;
      }
      // A vote for another candidate stays in the map and needs no key, as evaluatePolka adds only
      // the votes for this key.
      if (vote->Candidate != key) {
        voterDone(s);
        continue;
      }
      (void)tr->ReqAccountValidateKey(
          voter, cand->Round, [this, tok, cand, s, voter, vote, voterDone](const VPublicKey* vkey) -> Error {
            if (!alive(tok)) return {};
            // A rejected vote is erased but still counted as done. Otherwise one bad voter would
            // keep the whole polka from ever being evaluated.
            if (!vkey) {
              cand->votes[s].erase(voter);
              voterDone(s);
              return util::cerrors::New(kCodeInvalidAccount);
            }
            // A vote that the own tally already holds skips the signature check. For the others,
            // the last argument of Serialize selects the precommit form or the prevote form of the
            // signed bytes.
            if (!tallied(s, cand->Round, voter, vote->Candidate, vote->Signature) &&
                !tr->VerifyVoteSign(vkey, tr->Serialize(cand->Round, cand->State, s == PRECOMMIT_STAGE),
                                              &vote->Signature)) {
              cand->votes[s].erase(voter);
              voterDone(s);
              return types::GetVerifyErrorV("invalid sign for polka state", vkey, &vote->Signature);
            }
            voterDone(s);
            return {};
          });
    }
  }
  return {};
}

// Takes the lock if the surviving votes of its stage exceed the quota, unless this node already
// holds a precommit result of a later round or a finalized one of the same round.
void ConsensusContext::evaluatePolka(const std::shared_ptr<LockedCandidate>& polka, const Digest& key) {
  const CandidatePtr& cand = polka->Cand;
  auto it = cand->votes.find(polka->Stage);
  if (it == cand->votes.end()) return;
  int64_t sum = 0;
  for (const auto& [voter, vote] : it->second)
    if (vote && vote->Candidate == key) sum += vote->Weight;
  // The sum has to be strictly greater: one equal to the quota is refused.
  if (sum <= TwoThirdsQuota(tr->GetTotalCommitteeWeight(cand->Round))) return;
  const CandidatePtr pc = precommitStates.GetResult();
  if (pc && (pc->Round > cand->Round || (pc->Round == cand->Round && precommitStates.IsFinalized()))) return;
  if (polka->Stage >= PREVOTE_STAGE_COUNT) return;  // a lock is taken at a prevote stage
  replacePolka(cand, polka->Stage);
}

// ---------------------------------------------------------------- precommits

Error ConsensusContext::precommitState(const Address& owner, const Digest& candKey, const CandidatePtr& cand,
                                       const VotesInfoMap& rscVotes, VoteStage voteStage) {
  // Sends the precommit with the prevotes that justify it, so a receiver that missed some of them
  // can check the quorum for itself.
  auto msg = std::make_shared<msgPrecommitState>();
  msg->tag = msgTag();
  msg->shard = shard;
  msg->candidate = candKey;
  msg->nextRound = cand->Round;
  msg->sender = owner;
  msg->stage = voteStage;
  msg->votes.reserve(rscVotes.size());
  for (const auto& [voter, vote] : rscVotes) {
    if (!vote) continue;
    ledger::roundstate::VoteInfo vi;
    vi.Voter = voter;
    // The receiver does not count by this field: collectPrevotedTotalVote asks the committee for
    // each voter's weight again.
    vi.Weight = static_cast<uint16_t>(vote->Weight & 0xFFFF);
    vi.Sign = vote->Signature;
    msg->votes.push_back(vi);
  }
  // The true flag selects the precommit form, so a prevote signature cannot stand in for this one.
  Result<VSign> voteSign = tr->SignByHostValidationKey(tr->Serialize(cand->Round, cand->State, true));
  if (!voteSign.ok()) return voteSign.error();
  msg->voteSign = *voteSign;
  // Gives the votes a fixed order for reproducible runs. It has to happen before the message is
  // signed, because the order goes into the serialized bytes.
  if (types::TF_DETERMINISTIC_RANDOM_FOR_TEST)
    std::sort(
        msg->votes.begin(), msg->votes.end(),
        [](const ledger::roundstate::VoteInfo& a, const ledger::roundstate::VoteInfo& b) { return a.Voter < b.Voter; });
  Result<VSign> sign = tr->SignByHostValidationKey(msg->serialize());
  if (!sign.ok()) return sign.error();
  msg->sign = *sign;
  trace(9, "csc%d r%d s%d precommitState, voter:%.2x, cand:%.2x\n", id, cand->Round, shard, owner, candKey);
  return tr->OnBroadcastPrecommitState(cand->Round, msg);
}

Error ConsensusContext::OnReceivePrecommitState(const network::MessagePtr& m) {
  if (!tr) return errUninitialized();
  if (!m) return util::cerrors::New(kCodeNoMessage);
  auto msg = std::make_shared<msgPrecommitState>();
  if (Error e = cscParse(*msg, m->Data.View())) return e;
  const RoundNum round = msg->nextRound;
  const std::weak_ptr<char> tok = token();
  if (types::TF_PENDING_MSG_BEFORE_CONSENSUS_START &&
      registerCallbackIfConsensusUnlocked(round, [this, tok, m] {
        if (alive(tok)) (void)OnReceivePrecommitState(m);
      }))
    return {};
  trace(9, "csc%d r%d s%d ms%d OnReceivePrecommitState, voter:%.2x, cand:%.2x\n", id, round, shard, msg->shard,
        msg->sender, msg->candidate);
  // A precommit is justified by the quorum of one prevote stage.
  if (msg->stage >= PREVOTE_STAGE_COUNT) return Error::Text("invalid stage");
  // Unlike the proposal and prevote handlers, this one passes its precommit tally to the readiness
  // check.
  if (!tr->IsNodeReadyToReceiveConsensusMessage(round, msg->shard, &precommitStates)) return {};
  return tr->ReqAccountValidateKey(msg->sender, round, [this, tok, msg](const VPublicKey* key) -> Error {
    if (!alive(tok)) return {};
    if (!key) return util::cerrors::New(kCodeInvalidAccount);
    if (!types::VerifyByValidationKey(key, msg->serialize(), &msg->sign))
      return types::GetVerifyErrorV("invalid msg sign", key, &msg->sign);
    const VPublicKey senderKey = *key;
    // Precommits have their own guard, so a fetch started by a prevote does not stop a precommit
    // from starting another. The queue of waiting votes is shared by key, and the first reply to
    // succeed serves both kinds.
    return findOrRequestCandidate(pendingPrecommitMsgs, msg->candidate, msg->nextRound, msg->sender,
                                  "invalid committee weight", [this, msg, senderKey](const CandidatePtr& cand) -> Error {
                                    return processReceivePrecommitState(msg, cand, senderKey);
                                  });
  });
}

Error ConsensusContext::processReceivePrecommitState(const std::shared_ptr<msgPrecommitState>& msg,
                                                     const CandidatePtr& cand, const VPublicKey& senderKey) {
  if (!tr->GetHost()) return util::cerrors::New(kCodeNoHost);
  // Once onPrecommitStateEnd has marked the tally as expired, late precommits are dropped until
  // clearVoteInfoBeforeRound lifts the mark.
  if (precommitStates.IsExpired()) return {};
  const RoundNum round = msg->nextRound;
  if (!tr->VerifyVoteSign(&senderKey, tr->Serialize(round, cand->State, true), &msg->voteSign))
    return types::GetVerifyErrorV("invalid sign for voteInfo", &senderKey, &msg->voteSign);
  // These are the bytes the listed prevoters signed, in the prevote form, while the sender's own
  // voteSign above was checked against the precommit form.
  const Bytes data = tr->Serialize(round, cand->State, false);
  const std::weak_ptr<char> tok = token();
  return collectPrevotedTotalVote(
      data, msg->votes, round, msg->stage, msg->candidate,
      [this, tok, msg, cand](int64_t total, std::vector<ledger::roundstate::VoteInfo> votes) -> Error {
        if (!alive(tok)) return {};
        return onPrecommitJustified(msg, cand, total, std::move(votes));
      });
}

Error ConsensusContext::collectPrevotedTotalVote(
    const Bytes& data, const std::vector<ledger::roundstate::VoteInfo>& voteInfos, RoundNum round, VoteStage stage,
    const Digest& candKey, std::function<Error(int64_t, std::vector<ledger::roundstate::VoteInfo>)> onReturn) {
  // Each voter counts once: a prevote repeated in the list adds nothing.
  std::vector<ledger::roundstate::VoteInfo> entries;
  entries.reserve(voteInfos.size());
  {
    // The first entry of a voter wins: a list A, B, A is reduced to A, B, so a repeated prevote
    // cannot raise the total.
    std::set<Address> seen;
    for (const ledger::roundstate::VoteInfo& vi : voteInfos)
      if (seen.insert(vi.Voter).second) entries.push_back(vi);
  }
  // A justification without prevotes still reaches the continuation, which
  // accepts it only for a blank candidate.
  if (entries.empty()) return onReturn(0, {});

  // State shared by the key callbacks of one precommit. onReturn runs only when left reaches zero.
  struct collecting {
    size_t left = 0;
    int64_t totalWeight = 0;
    std::vector<ledger::roundstate::VoteInfo> validatedVotes;
  };
  auto st = std::make_shared<collecting>();
  st->left = entries.size();
  // One shared copy of the signed bytes serves all callbacks, which may outlive the caller's data.
  auto shared = std::make_shared<const Bytes>(data);
  auto done =
      std::make_shared<std::function<Error(int64_t, std::vector<ledger::roundstate::VoteInfo>)>>(std::move(onReturn));
  const std::weak_ptr<char> tok = token();
  for (const ledger::roundstate::VoteInfo& vi : entries) {
    Error e = tr->ReqAccountValidateKey(vi.Voter, round, [this, tok, st, shared, done, vi, round, stage, candKey](
                                                             const VPublicKey* key) -> Error {
      if (!alive(tok)) return {};
      // A missing key or bad signature leaves left above zero, so a single invalid prevote keeps
      // the whole precommit from being tallied.
      if (!key) return Error::Text("invalid validation key");
      if (!tallied(stage, round, vi.Voter, candKey, vi.Sign) && !tr->VerifyVoteSign(key, *shared, &vi.Sign))
        return types::GetVerifyErrorV("invalid prevoter sign", key, &vi.Sign);
      const int64_t weight = tr->GetCommitteeWeight(vi.Voter, round);
      // A voter without weight is counted off but adds nothing. Four valid entries of weights 2,
      // 1, 0 and 3 give a total of 6 and three validated votes.
      if (weight > 0) {
        st->totalWeight += weight;
        ledger::roundstate::VoteInfo counted = vi;
        counted.Weight = static_cast<uint16_t>(weight & 0xFFFF);
        st->validatedVotes.push_back(counted);
      }
      if (st->left > 0 && --st->left == 0) return (*done)(st->totalWeight, std::move(st->validatedVotes));
      return {};
    });
    if (e) return e;
  }
  return {};
}

Error ConsensusContext::onPrecommitJustified(const std::shared_ptr<msgPrecommitState>& msg, const CandidatePtr& cand,
                                             int64_t totalWeight,
                                             std::vector<ledger::roundstate::VoteInfo> validatedVotes) {
  const RoundNum round = msg->nextRound;
  const int64_t committeeSize = tr->GetTotalCommitteeWeight(round);
  // A blank candidate needs no prevotes behind it. For any other, the total must be strictly above
  // the quota.
  if (!cand->Blank && totalWeight <= TwoThirdsQuota(committeeSize)) return Error::Text("insufficient precommit votes");
  const int64_t voterWeight = tr->GetCommitteeWeight(msg->sender, round);
  if (voterWeight <= 0) return Error::Text("invalid committee weight");
  auto [reached, err] =
      precommitStates.AddVote(PRECOMMIT_STAGE, msg->candidate, msg->sender, voterWeight, msg->voteSign, round, cand);
  if (err) return err;
  trace(9, "csc%d r%d s%d ms%d processReceivePrecommitState, voter:%.2x, cand:%.2x, weight:%d\n%v\n", id, round,
        shard, msg->shard, msg->sender, msg->candidate, voterWeight, *this);
  if (!reached) return {};
  // The round was settled before this vote came in. A late precommit can then only refresh the
  // stored result, and only while its vote object is still the latest.
  if (!open(precommitStates.GetVoteState(round))) {
    const Digest key = tr->CalculateVoteObjectKey(cand->Round, cand->State);
    if (tr->IsLatestVoteObjectKey(key)) return tr->OnUpdateConsensusResult(round, key, cand, validatedVotes);
    return {};
  }
  const CandidatePtr result = precommitStates.GetResult();
  // The index is in range because OnReceivePrecommitState has refused stages from
  // PREVOTE_STAGE_COUNT up.
  VoteState& pv = prevoteStates[msg->stage];
  // The justifying prevotes go into the local tally, so a node that missed them on the network can
  // still reach the prevote quorum and take the lock. Their weights were set from the committee by
  // collectPrevotedTotalVote.
  for (const ledger::roundstate::VoteInfo& vi : validatedVotes) {
    auto [pvReached, pvErr] = pv.AddVote(msg->stage, msg->candidate, vi.Voter, vi.Weight, vi.Sign, round, cand);
    // A prevote the tally refuses is passed over, as the precommit quorum already stands without
    // it.
    if (pvErr) continue;
    if (pvReached && open(pv.GetVoteState(round))) {
      for (auto& s : prevoteStates) s.SetFinalized();
      replacePolka(result, msg->stage);
      broadcastPolkaState();
    }
  }
  precommitStates.SetFinalized();
  trace(9, "csc%d r%d s%d ms%d precommited, voter:%.2x, cand:%.2x, weight:%d\n%v\n", id, round, shard, msg->shard,
        msg->sender, msg->candidate, voterWeight, *this);
  Error e = tr->OnPushConsensusResult(result->Round, result, result->GetVotes(msg->stage),
                                      result->GetVotes(PRECOMMIT_STAGE));
  // If the result could not be pushed, the lock is released too, so that checkPolkaForVote does
  // not go on voting for this candidate.
  if (e) resetPolka();
  return e;
}

Error ConsensusContext::onPrecommitStateEnd(RoundNum round) {
  // A tally no longer open when the timer fires means the round has been settled, and it is
  // reported with true. Otherwise the tally expires and the round ends with false.
  if (!open(precommitStates.GetVoteState(round))) {
    tr->OnConsensusEnd(true, round);
    return {};
  }
  trace(9, "csc%d r%d s%d onPrecommitStateEnd\n%v\n", id, round, shard, *this);
  precommitStates.SetExpired();
  tr->OnConsensusEnd(false, round);
  return {};
}

// ---------------------------------------------------------------- candidates

Error ConsensusContext::requestCandidate(std::set<CandidateKey>& guard, const CandidateKey& key,
                                         std::function<Error(const CandidatePtr&)> onReturn) {
  // Marked before the request goes out, so that votes arriving meanwhile queue up and do not send
  // it again.
  guard.insert(key);
  auto msg = std::make_shared<msgRequestCandidate>();
  msg->tag = msgTag();
  msg->senderVKey = tr->GetHostValidatePublicKey();
  msg->key = key;
  // The guard is a member set, so the pointer is valid exactly as long as the engine. The
  // callbacks use it only after testing the token.
  std::set<CandidateKey>* g = &guard;
  const std::weak_ptr<char> tok = token();
  auto done = std::make_shared<std::function<Error(const CandidatePtr&)>>(std::move(onReturn));
  network::FnOnReturn onReply = [this, tok, g, key, done](const network::ReplyKey&, const network::PeerRef&,
                                                          ByteView body, network::WaitEvent) -> Error {
    if (!alive(tok)) return {};
    auto reply = std::make_shared<msgReplyCandidate>();
    reply->tr = tr;
    {
      types::BytesReader r(body);
      if (Error e = reply->Unmarshal(r)) return e;
    }
    // A reply counts only for the engine's present round and while the key is still wanted. Once a
    // candidate has been stored, further replies find the key gone and stop here.
    if (key.NextRound != engineRound() || !g->count(key)) return {};
    return tr->ReqVoteObjectValid(reply->state, [this, tok, g, key, done, reply](bool verified, bool valid) -> Error {
      if (!alive(tok)) return {};
      // The key stays in the guard after a bad reply, so the answer of another peer can still
      // supply the candidate.
      if (verified && !valid) return {};
      if (!tr->VerifyProposerQualificationByCandidate(reply->state, reply->vrfProof))
        return Error::Text("requestCandidate: proposer verification failed");
      auto [cand, err] =
          candidates.AddCandidate(key.Candidate, key.NextRound, reply->state, reply->backup, reply->blank,
                                  reply->vrfProof);
      if (!cand) return err;
      g->erase(key);
      std::vector<std::function<Error(const CandidatePtr&)>> waiting;
      if (auto w = votesWaitingForCandidate.find(key); w != votesWaitingForCandidate.end()) {
        // The queue is taken out of the map before any vote runs, because processing a vote may
        // change votesWaitingForCandidate.
        waiting = std::move(w->second);
        votesWaitingForCandidate.erase(w);
      }
      Error first = (*done)(cand);
      for (auto& vote : waiting) {
        // Tested before each vote, since the one before it may have led to the destruction of the
        // engine.
        if (!alive(tok)) break;
        (void)vote(cand);
      }
      return first;
    });
  };
  network::FnOnExpire onExpire = [this, tok, g, key](int ansCount, int, network::WaitEvent) {
    if (!alive(tok)) return;
    // With no answer at all the key is released, so a later vote can request the candidate again,
    // and the votes queued behind it are dropped. If there were answers, the reply handler decides
    // about the key.
    if (ansCount == 0) {
      trace(3, "rs candidate does not exist\n");
      g->erase(key);
      votesWaitingForCandidate.erase(key);
    }
  };
  return tr->OnSendRequestCandidate(engineRound(), key, msg, std::move(onReply), std::move(onExpire));
}

std::pair<MarshalPtr, Error> ConsensusContext::OnReceiveRequestCandidate(ByteView body) {
  if (!tr) return {nullptr, errUninitialized()};
  msgRequestCandidate req;
  if (Error e = cscParse(req, body)) return {nullptr, e};
  const CandidatePtr cand = candidates.GetCandidate(req.key.Candidate, req.key.NextRound);
  // Not having the candidate is no error: the caller gets a null message and an empty error.
  if (!cand) return {nullptr, {}};
  auto reply = std::make_shared<msgReplyCandidate>();
  reply->tag = msgTag();
  // The reply takes the hooks along because its state is a vote object of the traits. The fields
  // below are the ones the requester hands to AddCandidate.
  reply->tr = tr;
  reply->state = cand->State;
  reply->backup = cand->Backup;
  reply->blank = cand->Blank;
  reply->vrfProof = cand->vrfProof;
  return {reply, {}};
}

// ---------------------------------------------------------------- the engine's round

void ConsensusContext::prepareVote(RoundNum round) {
  (void)candidates.ClearBeforeRound(round);
  for (auto& s : prevoteStates) s.PrepareVote();
  precommitStates.PrepareVote();
}

void ConsensusContext::clearVoteInfoBeforeRound(RoundNum round) {
  // The removed keys and candidates are handed to each tally, which needs them to drop the votes
  // that refer to candidates no longer stored.
  const auto cleared = candidates.ClearBeforeRound(round);
  const std::vector<Digest>& keys = cleared.first;
  const VoteCandidates::CandidateMap& removed = cleared.second;
  auto clear = [&](VoteState& s) {
    s.ClearVotes(keys, removed);
    // A result of another round must go as well, or it would be taken for the outcome of the new
    // one.
    if (const CandidatePtr r = s.GetResult(); r && r->Round != round) s.ClearResult();
    // Lifts the mark left by a precommit timeout; while it stands, processReceivePrecommitState
    // ignores every vote.
    s.ClearExpired();
  };
  for (auto& s : prevoteStates) clear(s);
  clear(precommitStates);
}

// Returns false if the vote can be handled now. True means it was queued or dropped, and the
// caller must stop in both cases. Rounds 0 and 1 have no earlier round to wait for, and testing
// them first keeps round - 1 from being computed for 0.
bool ConsensusContext::registerCallbackIfConsensusUnlocked(RoundNum round, std::function<void()> callback) {
  if (id == CSC_WORLD_RS || round <= 1 || tr->IsBlockedByConsensusLock(round - 1)) return false;
  // Held back or not, a vote beyond the cap is not kept: it is dropped.
  if (pendingConsensusCallback.size() < MaxPendingConsensusCallbacks)
    pendingConsensusCallback.push_back(std::move(callback));
  return true;
}

void ConsensusContext::processPendingConsensusCallback() {
  // Taken out first because a callback can re-enter the receive handler and append to the member,
  // which would invalidate a loop over it. The clear that follows is needed since a moved-from
  // vector is valid but its contents are unspecified.
  std::vector<std::function<void()>> pending = std::move(pendingConsensusCallback);
  pendingConsensusCallback.clear();
  for (auto& cb : pending) cb();
  // Entries added while the walk ran are discarded.
  pendingConsensusCallback.clear();
}

// ---------------------------------------------------------------- precheck

bool IsValidQRRAReplyMessage(ByteView data) {
  // A key needs 33 bytes; the signature form needs more (64 and a length).
  if (data.size() >= types::VPublicKeySize) return true;
  return false;
}

// Filters a message before it is handled. Queries are rejected, answers must parse as a candidate
// reply, and other protocols only have to meet the minimum length.
bool PrecheckMsgCandidate(const network::Message& m, int offset, IVoteObjectCodec& tr,
                          const network::PrecheckInfo&) {
  const ByteView all = m.Data.View();
  // An offset that is negative or past the end gives an empty body and no out-of-range view. With
  // 10 bytes, offset 4 leaves 6, while 11 leaves none.
  const ByteView body = offset >= 0 && static_cast<size_t>(offset) <= all.size() ? all.subspan(offset) : ByteView();
  switch (m.GetProtocol()) {
    case network::PROTOCOL_QUERY:
      return false;
    case network::PROTOCOL_ANSWER: {
      msgReplyCandidate reply;
      // Set before Unmarshal, which needs the codec to decode the vote object.
      reply.tr = &tr;
      types::BytesReader r(body);
      // An Error converts to true on failure, so the negation yields true for a reply that parsed.
      return !reply.Unmarshal(r);
    }
    default:
      return IsValidQRRAReplyMessage(body);
  }
}

}  // namespace qc::network::consensus
