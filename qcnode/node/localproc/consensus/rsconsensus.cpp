/*
 * Runs a shard's agreement on its round states by binding the generic consensus engine to the
 * node. RSConsensus::Init registers the handlers that feed the engine, StartRSConsensus begins a
 * round, and the engine calls back into RSBCTraits for weights, proposals, choices, broadcasts and
 * results. A decided candidate goes through pushConsensusResultOrPolka and WriteRoundState to the
 * ledger; a locked one (the polka) becomes the base of the next proposal through getLastRSHash.
 * OnChangeRound closes the sortition records, starts due epoch changes and checks the lock. Timers
 * and handlers hold a weak life token, so one that fires after the consensus has ended does
 * nothing.
 */
#include "node/localproc/consensus/rsconsensus.h"

#include <algorithm>

#include "util/assert/assert.h"
#include "util/cerrors/cerrors.h"
#include "node/commonproc/stakesortition.h"
#include "types/core/constants.h"
#include "types/core/switches.h"
#include "util/storage/ldbfolder/ldbfolder.h"
#include "util/strfmt/strfmt.h"

namespace qc::node::localproc::consensus {

namespace cerrors = util::cerrors;
namespace rsresult = ledger::rsresult;

namespace {

// The consensus behind a life token, or none (after a log line) when it is
// gone.
RSConsensus* rsAlive(const std::weak_ptr<RSConsensus*>& w, const char* what) {
  // The token is a shared pointer to a raw pointer. The lock fails once the token is freed, and
  // the raw pointer is null when the destructor has run while someone else still holds the token;
  // both count as gone.
  if (std::shared_ptr<RSConsensus*> s = w.lock(); s && *s) return *s;
  util::clog::Printf(util::clog::CL_Consensus, util::clog::L_MINOR_INFO, false, "%s: shard consensus is gone\n", what);
  return nullptr;
}

// Result bits of a push after which the round state was not stored.
constexpr uint32_t rsWriteErrorBits =
    rsresult::WRITE_RS_ERROR.v | rsresult::WRITE_RS_ERROR_PREVIOUS_ROUND_MISMATCH.v |
    rsresult::WRITE_RS_ERROR_PREVIOUS_LINK_MISMATCH.v | rsresult::WRITE_RS_ERROR_PREVIOUS_RS_NOT_FOUND.v |
    rsresult::WRITE_RS_ERROR_POLKA_RS_PUSH_FAILED.v | rsresult::WRITE_RS_ERROR_ACCT_HASH_MISMATCH.v |
    rsresult::WRITE_RS_ERROR_ROOT_HASH_MISMATCH.v | rsresult::WRITE_RS_ERROR_GLOBAL_INFO_HASH_MISMATCH.v |
    rsresult::WRITE_RS_ERROR_INVALID_ACCT_SNAPSHOT.v | rsresult::WRITE_RS_ERROR_SORTITION_VERIFICATION.v |
    rsresult::WRITE_RS_CRITICAL_ERROR_ROLLBACK.v;

// Gives a usable reference for any object, so callers can read Core without a test. Where a wrong
// object must be refused instead of read as an empty state, rsCheckObject comes first.
const RSCandState& rsObjectOf(const network::consensus::VoteObjectPtr& obj) {
  const RSCandState* s = AsRSCandState(obj);
  if (!s || !s->Core) {
    // A vote object of another kind is a programming error of the caller.
    static const RSCandState empty = [] {
      // Built once and kept for the life of the process, so the reference stays valid. It gets a
      // core of its own because callers go straight through s.Core.
      RSCandState e;
      e.Core = std::make_shared<RSCore>();
      return e;
    }();
    return empty;
  }
  return *s;
}

std::vector<SubProposer> rsSubProposersOf(const network::consensus::Candidate& c) {
  std::vector<SubProposer> out;
  out.reserve(c.subProposers.size());
  for (const auto& sp : c.subProposers) out.push_back(SubProposer{sp.Proposer, sp.VrfProof});
  return out;
}

// An empty error means that both AsRSCandState(obj) and its Core may be dereferenced; the methods
// below rely on that after calling it.
Error rsCheckObject(const network::consensus::VoteObjectPtr& obj) {
  const RSCandState* s = AsRSCandState(obj);
  if (!s || !s->Core) return Error::Text("type mismatch : not a shard round-state object");
  return {};
}

}  // namespace

// 'c' when the host sits on the committee of the round, else a blank (log
// lines).
char rsCommitteeMark(RSConsensus& csc, RoundNum round) {
  const std::optional<Address> host = csc.node->GetHost();
  return host && csc.calculateCommitteeWeight(*host, round) > 0 ? 'c' : ' ';
}

// Null votes are left out. The sort by voter gives one fixed order whatever order the map has, so
// a list built twice from the same votes is the same; isLinked and polkaRoundState both fill
// Validators this way before a link hash is taken.
std::vector<VoteInfo> rsVotesOf(const network::consensus::VotesInfoMap& votes) {
  std::vector<VoteInfo> out;
  out.reserve(votes.size());
  for (const auto& [voter, v] : votes) {
    if (!v) continue;
    // The weight is narrowed to 16 bits here, so a single voter's weight has to fit in 65535.
    out.push_back(VoteInfo{voter, static_cast<uint16_t>(v->Weight), v->Signature});
  }
  std::sort(out.begin(), out.end(), [](const VoteInfo& a, const VoteInfo& b) { return a.Voter < b.Voter; });
  return out;
}

// ===================================================================== traits

Digest RSBCTraits::CalculateVoteObjectKey(RoundNum, const network::consensus::VoteObjectPtr& rs) {
  return RSCandStateKey(rsObjectOf(rs));
}

std::string RSBCTraits::GetDesc(const Digest& key, const network::consensus::VoteObjectPtr& rs) {
  return RSCandStateDesc(key, rsObjectOf(rs));
}

std::pair<Digest, RoundNum> RSBCTraits::GetPrevLink(const network::consensus::VoteObjectPtr& rs) {
  const RSCandState& s = rsObjectOf(rs);
  return {s.Core->PrevLink, s.Core->PrevNextRound};
}

int64_t RSBCTraits::GetTotalCommitteeWeight(RoundNum) { return RS_TOTAL_COMMITTEE_WEIGHT; }

network::consensus::VoteObjectPtr RSBCTraits::MakeBlankVoteObject(RoundNum, const CandidatePtr& baseState) {
  if (!baseState) return MakeBlankRSCandState(RSCandState{});
  return MakeBlankRSCandState(rsObjectOf(baseState->State));
}

// A wrong object is an error here, unlike in the key, description and signing methods, which go
// through rsObjectOf and would work on the empty state.
Error RSBCTraits::WriteVoteObject(types::Writer& w, const network::consensus::VoteObjectPtr& rs) {
  if (Error err = rsCheckObject(rs)) return err;
  return WriteRSCandState(w, *AsRSCandState(rs));
}

Result<network::consensus::VoteObjectPtr> RSBCTraits::ReadVoteObject(types::ByteReader& r) {
  Result<RSCandStatePtr> s = ReadRSCandState(r);
  if (!s.ok()) return s.error();
  return network::consensus::VoteObjectPtr(*s);
}

void RSBCTraits::AddSleepCallback(const std::string& id, types::TimeDuration sleepTime, std::any arg,
                                  network::consensus::FnSleepCallback callback) {
  // The engine's callback refers to state inside the consensus, so it is wrapped: the timer holds
  // the weak token and runs the callback only while the consensus exists. A late timer ends
  // without an error, as there is nothing left to do.
  csc->node->AddSleepCallback(id, sleepTime, std::move(arg),
                              [w = csc->LifeToken(), cb = std::move(callback)](const std::any& a) -> Error {
                                if (!rsAlive(w, "consensus timer")) return {};
                                return cb(a);
                              });
}

int64_t RSBCTraits::GetCommitteeWeight(const Address& addr, RoundNum round) {
  return csc->calculateCommitteeWeight(addr, round);
}

std::optional<Address> RSBCTraits::GetHost() { return csc->node->GetHost(); }

// The host's own vote weighs nothing when the node finds its local shard network's integrity
// violated. If that check itself fails with an error, its answer is ignored and the ledger's
// weight counts as usual.
int64_t RSBCTraits::GetHostCommitteeWeight(RoundNum round) {
  auto [violated, err] = csc->node->IsReliableNodeAndLocalShardNetworkIntegrityViolated(round);
  if (violated && !err) return 0;
  const std::optional<Address> host = csc->node->GetHost();
  if (!host) return 0;
  return csc->calculateCommitteeWeight(*host, round);
}

VPublicKey RSBCTraits::GetHostValidatePublicKey() { return csc->node->GetHostValidatePublicKey(); }

// Rounds below the lock round are blocked, the lock round itself is not: with the lock at 12,
// round 11 is blocked and round 12 goes on. Round 0 is not blocked at any lock.
bool RSBCTraits::IsBlockedByConsensusLock(RoundNum round) {
  return round != 0 && round < csc->node->GetConsensusLockRound();
}

bool RSBCTraits::IsLatestVoteObjectKey(const Digest& key) {
  std::shared_ptr<RoundState> latest = csc->node->GetLatestRoundState();
  return latest && latest->CalculateHash() == key;
}

// Tells whether this node can judge a message now; the cheap tests on shard and time come before
// the ledger lookups. It is more than a query: the last step, checkPivotIsOk, may queue sync
// errors and set the split table.
bool RSBCTraits::IsNodeReadyToReceiveConsensusMessage(RoundNum msgRound, ShardNum msgShard,
                                                      const network::consensus::VoteState* refVoteState) {
  IRSNode& n = *csc->node;
  if (msgShard != n.GetLocalShard()) return false;
  const RoundNum current = n.GetRound();
  if (msgRound > current) return false;
  // Messages of the current round wait until RS_RECEIVE_DELAY after the round's start. Those of
  // earlier rounds are not held back.
  if (msgRound == current && n.GetNetworkTime() < n.GetRoundStartTime() + RS_RECEIVE_DELAY) return false;
  if (std::shared_ptr<RoundState> latest = n.GetLatestRoundState()) {
    const RoundNum r = latest->GetRound();
    // With round 8 as the newest on the chain, round 7 is refused and round 9 passes. Round 8
    // itself passes only if the vote state given shows that voting in it has begun, so late votes
    // still reach a node that took part.
    if (msgRound < r) return false;
    if (msgRound == r && (!refVoteState || refVoteState->GetVoteState(msgRound) == network::consensus::VOTE_BEFORE))
      return false;
  }
  // Round 1 has no earlier state to look accounts up in, so the host test starts with round 2.
  if (msgRound > 1) {
    std::shared_ptr<RoundState> vrs = n.GetValidatedRoundState(msgRound - 1);
    const std::optional<Address> host = n.GetHost();
    if (!vrs || !host) return false;
    auto [target, err] = n.GetAccountTargetRepresentativeInRound(*host, vrs->GetRound());
    // A host that another account represents in that round takes no part itself.
    // MakeProposerQualification applies the same rule to proposing.
    if (err || target != *host) return false;
  }
  return csc->checkPivotIsOk(msgRound);
}

bool RSBCTraits::IsNodeReadyToSendConsensusMessage() { return !csc->node->IsBlockedSyncReply(seRSChain); }

// A backup proposal is allowed only when the chain lacks a proposed state next to this round. For
// round 10, a latest state of round 9 with a proposer forbids it; a blank one of round 9, or a
// latest state of round 8, leaves the decision to whether the host is a reliable node of the
// shard.
bool RSBCTraits::MakeBackupProposerQualification(RoundNum round) {
  IRSNode& n = *csc->node;
  std::shared_ptr<RoundState> latest = n.GetLatestRoundState();
  if (latest && latest->GetRound() + 1 >= round && latest->Proposer != Address{}) return false;
  const std::optional<Address> host = n.GetHost();
  return host && n.IsReliableNodeHostAtShard(n.GetLocalShard(), *host, round);
}

namespace {

// The test dumps of a proposal: the receive-info detail, and the monitored
// sent-transaction list between its two marker lines from the start round of
// the receive-list logs on.
void rsPrintProposeDumps(IRSNode& n, RoundNum round) {
  n.PrintReceiveInfoDetail("proposeRoundState", round);
  if (!types::TF_TEST_MONT_LIST_LOG || round < types::TF_TEST_RECV_LOG_START_ROUND) return;
  namespace clog = util::clog;
  const unsigned level = clog::L_RecvListLog.load();
  const ShardNum shard = n.GetLocalShard();
  const int tag = n.NodeNumber();
  clog::Printf(clog::CL_Ledger, level, false, "******** N%d#%02d : proposeRoundState mont list start > round : %d\n",
               shard, tag, round);
  clog::Printf(clog::CL_Ledger, level, false, "%s", n.DebugDumpMontList());
  clog::Printf(clog::CL_Ledger, level, false, "******** N%d#%02d : proposeRoundState mont list end > round : %d\n",
               shard, tag, round);
}

}  // namespace

// Besides the new core, the proposal carries the votes and sub-proposers of the state it builds
// on. Receivers need those votes: ReqVoteObjectValid hands them to the node to have their
// signatures verified. MakeVoteObject is the reading side.
Result<Bytes> RSBCTraits::MakeProposeInfo(RoundNum round) {
  Result<RSConsensus::proposedRS> p = csc->makeProposeRS(round);
  if (!p.ok()) return p.error();
  // One test of the three switches while they are off.
  if (types::TF_TEST_TX_RECV_LIST_LOG | types::TF_TEST_INCENTIVE_RECV_LIST_LOG | types::TF_TEST_MONT_LIST_LOG)
      [[unlikely]]
    rsPrintProposeDumps(*csc->node, round);
  return WriteProposeInfo(p->core, p->prevVotes, p->prevSubPros);
}

// Draws the sortition for the host. An error means that the node cannot propose at all; a
// qualification that is not primary means that it took part and was not elected.
Result<network::consensus::ProposerQualification> RSBCTraits::MakeProposerQualification(RoundNum round) {
  IRSNode& n = *csc->node;
  const std::optional<Address> host = n.GetHost();
  if (!host) return cerrors::Newf(44, "no host");
  ledger::account::PivotStatePtr pivot = csc->pivotStateAt(round);
  if (round != 1) {
    if (!pivot || pivot->GetRound() == 0) return Error::Text("pivot state uninitialized");
    if (round > 1) {
      std::shared_ptr<RoundState> vrs = n.GetValidatedRoundState(round - 1);
      if (!vrs) return Error::Text("prev validated rs needed");
      // The representative is looked up in the round of the state that was found, not in round -
      // 1.
      auto [target, err] = n.GetAccountTargetRepresentativeInRound(*host, vrs->GetRound());
      if (err || target != *host) return Error::Text("guest account cannot propose");
    }
  }
  // Without a pivot state in round 1 there are no stakes to draw from: the
  // node does not propose as a primary proposer.
  if (!pivot) return network::consensus::ProposerQualification{};
  const types::VSecretKey* sk = n.GetHostValidateSecretKey();
  if (!sk) return Error::Text("ERROR: vsk is nil");
  Result<RSConsensus::proposerQualification> q =
      csc->makeProposerQualifications(*pivot, *host, *sk, n.GetHostValidatePublicKey(), round);
  if (!q.ok()) return q.error();
  ProposerProof proof{q->selectedCount, q->vrfHash, q->vrfProof};
  types::Buffer w;
  if (Error err = proof.Write(w)) return err;
  // The proof is written even when the count is 0; the flag alone says whether the host was
  // elected.
  return network::consensus::ProposerQualification{q->selectedCount > 0, w.Take()};
}

Result<network::consensus::VoteObjectPtr> RSBCTraits::MakeVoteObject(const Address& proposer, RoundNum,
                                                             ByteView proposeInfo) {
  Result<RSCandStatePtr> s = ReadProposeInfo(proposer, proposeInfo);
  if (!s.ok()) return s.error();
  return network::consensus::VoteObjectPtr(*s);
}

// The polka goes to the whole shard, while proposals, prevotes and precommits go to the committee.
// Members outside the committee thus learn of a lock as well.
Error RSBCTraits::OnBroadcastPolkaState(RoundNum, network::consensus::MarshalPtr msg) {
  return csc->node->BroadcastToShard(MSG_INFORM_RS_POLKA_STATE, msg);
}

Error RSBCTraits::OnBroadcastPrecommitState(RoundNum, network::consensus::MarshalPtr msg) {
  return csc->node->BroadcastToCommittee(MSG_PRECOMMIT_ROUND_STATE, msg);
}

Error RSBCTraits::OnBroadcastPrevoteState(RoundNum, network::consensus::MarshalPtr msg) {
  return csc->node->BroadcastToCommittee(MSG_PREVOTE_ROUND_STATE, msg);
}

Error RSBCTraits::OnBroadcastProposeState(RoundNum round, const Bytes& proposeInfo, network::consensus::MarshalPtr msg) {
  types::BytesReader r(proposeInfo);
  RSCore core;
  // Read gives an error when it fails, so the core is noted as the last proposed one only if it
  // parsed. The broadcast goes out either way.
  if (!core.Read(r)) csc->node->SetLastProposedRS(round, core);
  return csc->node->BroadcastToCommittee(MSG_PROPOSE_ROUND_STATE, msg);
}

// A round that fails ends in one of two ways. With a lock on this round's candidate and no
// validated state for it, the node keeps its consensus lock and may sync towards the locked state.
// Otherwise the consensus lock is rolled back, provided the round has not been validated
// meanwhile.
void RSBCTraits::OnConsensusEnd(bool success, RoundNum round) {
  if (success) return;
  IRSNode& n = *csc->node;
  const LockedCandidate& lock = csc->engine->GetPolka();
  const RoundNum validated = n.GetLatestValidatedRound();
  if (lock.Cand && lock.Cand->Round == round && validated < lock.Cand->Round) {
    // A state agreed and kept for its write (a full disk) is no sync goal.
    const bool kept = csc->UnstoredRoundState() && csc->UnstoredRoundState()->rs.GetRound() == round;
    // A sync that already runs keeps its own goal.
    if (!n.IsInSync() && !kept) {
      const RSCandState& s = rsObjectOf(lock.Cand->State);
      RoundState goal;
      goal.Core = *s.Core;
      goal.Proposer = s.Proposer;
      n.SetSyncGoalRsInfo(goal, true);
    }
    // Returning here is what keeps the lock: the rollback below must not run for a candidate that
    // others may still build on.
    return;
  }
  if (validated < round) n.RollbackConsensusLock(round);
}

Error RSBCTraits::OnPushConsensusResult(RoundNum round, const CandidatePtr& state,
                                        const network::consensus::VotesInfoMap& pvVotes,
                                        const network::consensus::VotesInfoMap& pcVotes) {
  return csc->pushConsensusResultOrPolka(round, state, pvVotes, &pcVotes, nullptr);
}

// Passes a proposal on to the committee under a second message id, whose handler is again
// OnReceiveProposeState. The body is copied, so the relay does not depend on the received message
// staying alive. A null message is ignored.
Error RSBCTraits::OnReceiveNonDuplicatedProposeState(RoundNum, const network::consensus::MessagePtr& msg) {
  if (!msg) return {};
  ByteView body = msg->Data.View();
  auto relay = std::make_shared<network::MarshalWrapper>(Bytes(body.begin(), body.end()));
  return csc->node->BroadcastToCommittee(MSG_PROPOSE_ROUND_STATE_TO_COMMITTEE, relay);
}

// Reacts to a new lock in steps: a state that the new one confirms is written first, then the
// epoch record and the incentive are brought up to date, then the node is told of the polka, and
// last its own ledger view is compared with it.
void RSBCTraits::OnReplacePolka(const LockedCandidate& oldPolka, const CandidatePtr& newPolka, VoteStage newPolkaStage) {
  if (!newPolka || rsCheckObject(newPolka->State)) return;
  IRSNode& n = *csc->node;
  const RSCandState& obj = *AsRSCandState(newPolka->State);
  RoundState polkaRS;
  polkaRS.Core = *obj.Core;
  polkaRS.Proposer = obj.Proposer;
  // A candidate that links to the old lock confirms it. With the old lock on round 7 and a new
  // candidate of round 8 whose PrevLink is that state's link hash, the state of round 7 is written
  // now, with the prevotes of its lock and no precommits.
  if (oldPolka.Cand && isLinked(oldPolka, obj)) {
    polkaRS.Validators = rsVotesOf(newPolka->GetVotes(newPolkaStage));
    polkaRS.SubProposers = rsSubProposersOf(*newPolka);
    if (types::TF_DETERMINISTIC_RANDOM_FOR_TEST)
      std::sort(polkaRS.SubProposers.begin(), polkaRS.SubProposers.end(),
                [](const SubProposer& a, const SubProposer& b) { return a.Proposer < b.Proposer; });
    // The old candidate gets a pointer of its own because the push reaches CheckAndResetPolka in
    // WriteRoundState, which may drop the engine's lock while the candidate is still in use.
    const CandidatePtr old = oldPolka.Cand;
    (void)csc->pushConsensusResultOrPolka(old->Round, old, old->GetVotes(oldPolka.Stage), nullptr, &polkaRS);
  }
  // A candidate that carries an incentive record changes the epoch, and the node takes the record
  // at the lock, before the state itself is written.
  if (obj.Core->Incentive) {
    if (Error err = n.SetChangeEpoch(obj.Core->NextRound, obj.Core->Incentive)) {
      network::consensus::TracePrint(*this, 1, "SetChangeEpoch failed : %v\n", err.text());
      // Re-sync the epoch state only when it lacks the record: its newest
      // record is missing or older than the locked round state.
      const ledger::roundstate::EpochState& eps = n.GetEpochState();
      const ledger::roundstate::IncentiveInfo* newest = eps.incentives.empty() ? nullptr : eps.incentives.front().get();
      if (!newest || newest->Round < obj.Core->NextRound) n.StartSync(seEpochState);
    }
  }
  // The state below the lock may carry an incentive of its own. It is inserted when its total is
  // positive, under that state's own round and the round of the lock.
  if (std::shared_ptr<RoundState> v = n.GetValidatedRoundState(obj.Core->PrevNextRound);
      v && v->Core.Incentive && v->Core.Incentive->TotalIncentive.Sign() > 0)
    n.InsertIncentiveInfo(*v->Core.Incentive, v->GetRound(), obj.Core->NextRound);
  // Without a link to the old lock, the polka handed over has only its core and proposer; votes
  // and sub-proposers were filled in above for the linked case alone.
  n.SetPolkaRS(&polkaRS);
  (void)inspectPolka(obj);
}

void RSBCTraits::OnResetPolka() { csc->node->SetPolkaRS(nullptr); }

// Both callbacks are wrapped with the life token. An answer or expiry that comes after the
// consensus ended, or that has no callback set, is dropped without an error.
Error RSBCTraits::OnSendRequestCandidate(RoundNum, const network::consensus::CandidateKey&, network::consensus::MarshalPtr msg,
                                         network::consensus::FnOnReturn onReturn, network::consensus::FnOnExpire onExpire) {
  const std::weak_ptr<RSConsensus*> w = csc->LifeToken();
  return csc->node->QueryToCommittee(
      MSG_REQUEST_RS_CANDIDATE, msg,
      [w, f = std::move(onReturn)](const network::ReplyKey& key, const network::PeerRef& peer, ByteView payload,
                                   network::WaitEvent wev) -> Error {
        if (!rsAlive(w, "candidate answer") || !f) return {};
        return f(key, peer, payload, wev);
      },
      [w, f = std::move(onExpire)](int answers, int requests, network::WaitEvent wev) {
        if (rsAlive(w, "candidate request expiry") && f) f(answers, requests, wev);
      });
}

void RSBCTraits::OnStartConsensus(RoundNum round) {
  csc->node->PrepareVmPreviewHash(round);
  csc->node->ProceedConsensusLock(round);
}

Error RSBCTraits::OnUpdateConsensusResult(RoundNum round, const Digest&, const CandidatePtr& state,
                                          const std::vector<ledger::roundstate::VoteInfo>& voteInfo) {
  if (!state) return Error::Text("no candidate");
  if (Error err = rsCheckObject(state->State)) return err;
  return csc->node->UpdateRoundState(round, AsRSCandState(state->State)->Proposer, rsSubProposersOf(*state), voteInfo);
}

std::pair<int, Error> RSBCTraits::Print(uint64_t flag, unsigned level, std::string_view format,
                                        util::clog::Args args) {
  return csc->node->Print(flag, level, format, args);
}

// Calls back before it returns, exactly once, with null when no key is known. Callers such as
// VerifyProposerQualificationByCandidate rely on that, since their callback refers to local
// variables.
Error RSBCTraits::ReqAccountValidateKey(const Address& addr, RoundNum round, network::consensus::FnValidateKey callback) {
  IRSNode& n = *csc->node;
  // Rounds 0 and 1 are looked up as round 2, and a previous validated round of 0 is raised to 1.
  // So the lookup for round 1 ends at round 1 when nothing is validated yet.
  const RoundNum vpr = n.GetPrevValidatedRound(std::max<RoundNum>(round, 2));
  std::optional<VPublicKey> key = n.GetAccountValidateKey(addr, std::max<RoundNum>(vpr, 1));
  if (!key) {
    const std::optional<Address> host = n.GetHost();
    // The node knows its own key even when its ledger does not hold the account yet.
    if (host && *host == addr) key = n.GetHostValidatePublicKey();
  }
  Error err = callback(key ? &*key : nullptr);
  // While syncing, the ledger may simply lag behind, so the callback's error is not passed on. A
  // caller that needs a firm yes must therefore keep a flag of its own and not trust the empty
  // error.
  if (err && n.IsInSync()) return {};
  return err;
}

// Three answers reach the callback: (false, false) when the previous state is missing and nothing
// can be judged, (true, false) when the incentive or a previous vote's signature is refused, and
// (true, current) when both hold, where current tells whether the incentive fits the newest epoch
// record.
Error RSBCTraits::ReqVoteObjectValid(const network::consensus::VoteObjectPtr& rs, network::consensus::FnVoteObjectValid callback) {
  if (Error err = rsCheckObject(rs)) return err;
  const RSCandState& obj = *AsRSCandState(rs);
  const RSCore& core = *obj.Core;
  const RoundNum prevRound = core.PrevNextRound;
  std::shared_ptr<RoundState> prevRS;
  // Round 0 as the previous round means that there is none; the checks below then get a null
  // previous state.
  if (prevRound != 0) {
    prevRS = csc->getPrevRS(prevRound);
    if (!prevRS) return callback(false, false);
  }
  if (!rsCheckIncentive(core, prevRS ? &prevRS->Core.IncentiveHash : nullptr)) return callback(true, false);
  const ledger::roundstate::EpochState& eps = csc->node->GetEpochState();
  const ledger::roundstate::IncentiveInfo* newest = eps.incentives.empty() ? nullptr : eps.incentives.front().get();
  const bool current = rsIncentiveIsCurrent(core, newest);
  // The node may answer at once or later on the processing thread; an answer
  // given during the call is returned from it.
  auto inCall = std::make_shared<bool>(true);
  // Held by shared pointers because the answer may come after this method has returned and its
  // locals are gone.
  auto out = std::make_shared<Error>();
  csc->node->VerifyRSNewVoterSigns(prevRound, prevRS.get(), obj.PrevVotes,
                                   [callback, current, inCall, out](bool allValid) {
                                     Error err = allValid ? callback(true, current) : callback(true, false);
                                     // An answer that comes later still reaches the callback, but
                                     // its error has no caller left and is dropped. In that case
                                     // the method has already returned an empty error.
                                     if (*inCall) *out = std::move(err);
                                   });
  *inCall = false;
  return *out;
}

// Fills the node's own view of the round, against which candidates are matched. The view is kept
// for the round, so later prevote stages compare with the same values as the first. It is built
// aside and moved in at the end, so a failure leaves the old one untouched.
Error RSBCTraits::setLocalInfo(RoundNum round) {
  if (local.round == round && local.pivotState) return {};
  IRSNode& n = *csc->node;
  localInfo next;
  const rsHashInfo last = csc->getLastRSHash(round);
  next.incentiveHash = last.incentiveHash;
  next.prevRound = last.round;
  next.pivotState = csc->pivotStateAt(round);
  // The round is marked as filled only when the fill succeeded, so the next
  // selection of the same round tries again.
  if (!next.pivotState) return Error::Text("pivotState not exist");
  RoundNum base = last.round;
  types::TotalTxHeight baseCount = last.totalAddedTx;
  // A blank last state does not serve as the base of the transaction count; the newest validated
  // one does. If round 9 is blank and round 8 was validated with a count of 500, the view is taken
  // from base 8 and 500. Without any validated state it starts at 0 and 0.
  if (!last.validated) std::tie(base, baseCount) = csc->getValidatedRSInfo(last.round);
  const rsRoundView view = n.GetRoundView(round, base, baseCount, last.totalShardSupply);
  // A missing snapshot leaves a blank hash here, and so does a failed preview hash below. Both are
  // errors in makeProposeRS: a node that cannot propose can still weigh the proposals of others.
  next.acctHash = view.hasSnapshot ? view.acctHash : Digest{};
  next.recvHash = view.recvHash;
  next.expressTxRefHash = view.expressTxRefHash;
  next.dirHash = view.dirHash;
  next.prunedRound = view.pruneRound;
  next.vmPreviewHash = view.vmPreviewHash.value_or(Digest{});
  // An epoch change prepared for this round replaces the inherited incentive hash, so the view
  // expects the same hash that makeProposeRS would put into the node's own proposal.
  if (csc->incentiveInfo && csc->incentiveInfo->Round == round) {
    next.incentiveHash = csc->incentiveInfo->CalculateHash();
    next.nextEpochPivotStateHash = csc->incentiveInfo->NewEpochPivotStateHash;
    next.nextEpochShardPivotStateHash = csc->incentiveInfo->NewEpochShardPivotStateHash;
  }
  next.round = round;
  local = std::move(next);
  return {};
}

// Picks what to prevote for. The first stage takes the best candidate by the node's own priority
// and collects its sub-proposers, the second goes by the votes of the first stage, and the third
// ranks by priority again.
Result<network::consensus::PrevoteChoice> RSBCTraits::SelectStateForPrevote(network::consensus::VoteCandidates& candidates,
                                                                    VoteStage stage, RoundNum round) {
  if (Error err = setLocalInfo(round)) return err;
  // Candidates without a usable state get priority 0. The others are rated by backup, recent
  // proposing, vote credit and how they match the local view.
  auto primary = [this, stage, round](const CandidatePtr& c) -> int64_t {
    if (!c || rsCheckObject(c->State)) return 0;
    const RSCandState& s = *AsRSCandState(c->State);
    rsPriorityInput in;
    in.backup = c->Backup;
    in.recentProposer = csc->isRecentRSProposer(round, s.Proposer);
    in.voteCredit = local.pivotState ? local.pivotState->GetAccountVoteCredit(s.Proposer) : 0;
    in.matchesLocal = isMatchingToLocalState(local, s, csc->incentiveInfo.get());
    // The votes for the previous state are checked in the first stage alone and only for
    // candidates that match the local view, as this needs a weight lookup for the voters.
    if (stage == network::consensus::PREVOTE_STAGE_1st && in.matchesLocal)
      in.prevVotesValid = isPrevVoteValid(s, [this](const Address& a, RoundNum r) {
        return csc->calculateCommitteeWeight(a, r);
      });
    return rsPrimaryPriority(local, s, in, stage);
  };
  network::consensus::SelectedCandidate sel;
  switch (stage) {
    case network::consensus::PREVOTE_STAGE_1st: {
      sel = candidates.SelectBestCandidate(50, false, primary, network::consensus::defCompare);
      // Grades a candidate against the chosen one: -1 when they cannot be compared, which includes
      // a chosen state without a proposer, 0 for a backup, 1 for a proposer's state and 2 for one
      // without a proposer.
      auto grade = [](const CandidatePtr& best, const CandidatePtr& cand) {
        network::consensus::ProposerComparison pc;
        const RSCandState* b = best ? AsRSCandState(best->State) : nullptr;
        const RSCandState* c = cand ? AsRSCandState(cand->State) : nullptr;
        if (!b || !c || !b->Core || !c->Core || b->Proposer == Address{}) {
          pc.grade = -1;
          return pc;
        }
        pc.grade = cand->Backup ? 0 : (c->Proposer == Address{} ? 2 : 1);
        // For another candidate of the same proposer the two comparison flags keep their defaults,
        // so it does not back the chosen one.
        if (b->Proposer == c->Proposer) return pc;
        pc.same = b->Core->EqualWithoutPrevLink(*c->Core);
        pc.sameAsPrev = b->Core->PrevLink == c->Core->PrevLink;
        return pc;
      };
      if (sel.cand) {
        std::vector<CandidatePtr> subs = candidates.CollectSubProposers(sel.cand, grade);
        network::consensus::TracePrint(*this, 7,
                               "SubPro: S(%d) N[%2d:%c]: CollectSubProposers: round= %d, numSubPros= %d, bestKey= "
                               "%.2x, bestPro= %.2x\n",
                               csc->node->GetLocalShard(), csc->node->NodeNumber(), rsCommitteeMark(*csc, round),
                               round, subs.size(), sel.key,
                               rsObjectOf(sel.cand->State).Proposer);
        // This changes the chosen candidate itself: the sub-proposers stay on it and reach the
        // round state through rsSubProposersOf when it is locked or written.
        for (const CandidatePtr& c : subs)
          sel.cand->AddSubProposers(rsObjectOf(c->State).Proposer, c->GetProposerVrfProof());
      }
      break;
    }
    case network::consensus::PREVOTE_STAGE_2nd: {
      auto second = [this](const CandidatePtr& c) -> int64_t {
        if (!c || rsCheckObject(c->State)) return 0;
        return rsSecondStagePriority(local, *AsRSCandState(c->State), c->Backup);
      };
      // The engine passes the new candidate first, while rsCompareSecondStage takes the best one
      // first. States and priorities have to be swapped together, or the ranking would mix the two
      // sides.
      auto compare = [](const CandidatePtr& cand, const CandidatePtr& best, int64_t candPri, int64_t bestPri) {
        return static_cast<int64_t>(rsCompareSecondStage(rsObjectOf(best->State), static_cast<int>(bestPri),
                                                         rsObjectOf(cand->State), static_cast<int>(candPri)));
      };
      // Counts the votes cast in the first stage; RS_SECOND_STAGE_MIN_VOTES is the least number of
      // them asked for.
      sel = candidates.SelectMostVotedCandidate(network::consensus::PREVOTE_STAGE_1st, RS_SECOND_STAGE_MIN_VOTES, 1, second,
                                                compare);
      break;
    }
    case network::consensus::PREVOTE_STAGE_3rd:
      sel = candidates.SelectBestCandidate(1, true, primary, network::consensus::defCompare);
      break;
    // An unknown stage leaves the selection empty, and that is turned into the answer as it
    // stands.
    default:
      break;
  }
  return network::consensus::PrevoteChoiceOf(sel);
}

Bytes RSBCTraits::Serialize(RoundNum, const network::consensus::VoteObjectPtr& rs, bool forPrecommit) {
  return SerializeRSCandState(rsObjectOf(rs), forPrecommit);
}

Result<types::VSign> RSBCTraits::SignByHostValidationKey(ByteView message) {
  return types::SignByValidationKey(csc->node->GetHostValidateSecretKey(), message);
}

// A penalised sender is refused without another verification; its proposal
// still counts as a failure of the round, which matters only when no other
// qualification of that round verifies.
bool RSBCTraits::VerifyBackupProposerQualification(ShardNum shard, const Address& addr, RoundNum round) {
  if (csc->sortitionFailures.IsPenalised(addr) || !csc->node->IsReliableNodeHostAtShard(shard, addr, round)) {
    csc->registerSortitionFailedRound(round, addr);
    return false;
  }
  // One verified qualification is enough to clear the round: OnChangeRound looks for rounds that
  // closed without any.
  csc->sortitionFailures.RegisterVerified(round);
  return true;
}

bool RSBCTraits::VerifyProposerQualification(const Address& addr, const VPublicKey& vpkey, RoundNum round,
                                             ByteView proofData) {
  Result<ProposerProof> p = ReadProposerProof(proofData);
  // A proof that cannot be parsed is refused without a note against the sender; one that parses
  // but fails the verification is registered.
  if (!p.ok()) return false;
  if (csc->sortitionFailures.IsPenalised(addr) ||
      !csc->verifyProposerQualifications(addr, vpkey, round, p->VrfHash, p->SelectedCount, p->VrfProof)) {
    csc->registerSortitionFailedRound(round, addr);
    return false;
  }
  csc->sortitionFailures.RegisterVerified(round);
  return true;
}

// Checks the proof that comes with a requested candidate. The proposer's key is looked up and the
// proof goes through VerifyProposerQualification, so a failure here also counts against the
// proposer and the round.
bool RSBCTraits::VerifyProposerQualificationByCandidate(const network::consensus::VoteObjectPtr& state, ByteView proof) {
  if (rsCheckObject(state)) return false;
  const RSCandState& s = *AsRSCandState(state);
  // A state without a proposer has no sortition behind it and needs no proof.
  if (s.Proposer == Address{}) return true;
  const RoundNum round = s.Core->NextRound;
  bool ran = false, verified = false;
  // Every round needs the proposer's key: a proof is never taken without
  // the key it was made with, the first rounds included.
  Error err = ReqAccountValidateKey(s.Proposer, round, [&](const VPublicKey* key) -> Error {
    ran = true;
    if (!key) return cerrors::Newf(17, "invalid account");
    if (!VerifyProposerQualification(s.Proposer, *key, round, proof))
      return Error::Text("VerifyProposerQualificationByCandidate: verification failed");
    verified = true;
    return {};
  });
  if (err || !verified)
    network::consensus::TracePrint(*this, 7,
                           "SubPro: S(-) N[%2d:-]: requestCandidate-VerifyProposerQualificationByCandidate: round= %d, "
                           "vrfproof verification failed: proposer= %.2x\n",
                           csc->node->NodeNumber(), round, s.Proposer);
  if (!ran) return false;
  // Both are needed: ReqAccountValidateKey turns an error into success during a sync, so the error
  // alone would let a refused proof pass.
  return !err && verified;
}

// Tells whether a candidate builds on the locked one. The cheap test on the round comes first;
// then the lock is made into the round state it would become, as polkaRoundState does it, and its
// link hash is compared with the candidate's PrevLink.
bool RSBCTraits::isLinked(const LockedCandidate& lock, const RSCandState& obj) {
  if (!lock.Cand || !obj.Core || rsCheckObject(lock.Cand->State)) return false;
  if (obj.Core->PrevNextRound != lock.Cand->Round) return false;
  const RSCandState& l = *AsRSCandState(lock.Cand->State);
  RoundState polka;
  polka.Core = *l.Core;
  polka.Proposer = l.Proposer;
  polka.Validators = rsVotesOf(lock.Cand->GetVotes(lock.Stage));
  polka.SubProposers = rsSubProposersOf(*lock.Cand);
  return obj.Core->PrevLink == polka.CalculateLinkHash();
}

// Compares the locked state with the node's own view of that round and starts a sync of the parts
// that differ. If the directory hash alone differs, the result is seDirectory | seApplySyncedData.
// Blank states and rounds below the pruned one are skipped, and 0 means that nothing differs.
uint32_t RSBCTraits::inspectPolka(const RSCandState& obj) {
  IRSNode& n = *csc->node;
  if (!obj.Core || obj.Core->NextRound < n.GetPrunedRound() || obj.IsBlank()) return 0;
  const RSCore& c = *obj.Core;
  const rsHashInfo last = csc->getLastRSHash(c.NextRound);
  RoundNum base = last.round;
  types::TotalTxHeight baseCount = last.totalAddedTx;
  if (!last.validated) std::tie(base, baseCount) = csc->getValidatedRSInfo(last.round);
  const rsRoundView view = n.GetRoundView(c.NextRound, base, baseCount, last.totalShardSupply);
  uint32_t se = 0;
  // A missing snapshot is not taken for a difference, as there is no account hash to compare. A
  // failed preview hash below is.
  if (view.hasSnapshot && view.acctHash != c.AcctHash) se |= seCurrentList | seAccounts;
  if (view.dirHash != c.DirHash) se |= seDirectory;
  if (view.recvHash != c.RecvHash) se |= seReceiveList | seCurrentList;
  if (!view.vmPreviewHash.ok() || *view.vmPreviewHash != c.VmPreviewHash) se |= seCurrentList | seVmPreviewHashTable;
  if (view.expressTxRefHash != c.ExpressTxRefHash) se |= seCurrentList | seExpressTxRefList;
  const ledger::roundstate::EpochState& eps = n.GetEpochState();
  const ledger::roundstate::IncentiveInfo* newest = eps.incentives.empty() ? nullptr : eps.incentives.front().get();
  const Digest newestPivotHash = eps.pivotStates.empty() ? Digest{} : eps.pivotStates.front()->CalculateHash();
  // Two tests on the epoch state: the newest incentive record must be the one the locked state
  // names, and the newest pivot state must be the one that record announces.
  if (!newest || newest->CalculateHash() != c.IncentiveHash || newest->NewEpochPivotStateHash != newestPivotHash)
    se |= seEpochState;
  if (se != 0) {
    // Like every other sync, this one ends by putting what it brought to
    // work: the receive information of the transactions the accounts sync
    // restored is built from them there. Without it their receive lists
    // lacked those transfers and their activations, and the receive hash of
    // the round state after next (the first to cover their round) differed.
    se |= seApplySyncedData;
    network::consensus::TracePrint(*this, 5, "RSBCTraits.inspectPolka - round:%v, SE:%x\n", c.NextRound, se);
    n.StartSync(se);
    RoundState goal;
    goal.Core = c;
    // The goal has the core and the proposer but no votes, as those are not passed to this method.
    goal.Proposer = obj.Proposer;
    n.SetSyncGoalRsInfo(goal, true);
  }
  return se;
}

// ================================================================ RSConsensus

class RSConsensus::engineAdapter final : public IRSEngine {
 public:
  // Refers to the context inside the same RSConsensus that owns the adapter, so the two live
  // together. Since RSConsensus calls the engine through the interface, the two-argument Init can
  // be given another one.
  explicit engineAdapter(network::consensus::ConsensusContext& bc) : bc(bc) {}
  const LockedCandidate& GetPolka() override { return bc.GetPolka(); }
  void CheckAndResetPolka(RoundNum round) override { bc.CheckAndResetPolka(round); }
  Error OnChangeRound(RoundNum round) override { return bc.OnChangeRound(round); }
  Error StartStateConsensus(RoundNum round, RoundNum prevRound, ShardNum shard) override {
    return bc.StartStateConsensus(round, prevRound, shard);
  }
  void Reset() override { bc.Reset(); }

 private:
  network::consensus::ConsensusContext& bc;
};

// The token and the traits both hold this object's address, so it has to stay where it was built.
RSConsensus::RSConsensus() : life_(std::make_shared<RSConsensus*>(this)) { bcTraits.csc = this; }

// The body of a destructor runs before the members are destroyed, so a callback that still holds
// the token sees null before the engine or the traits are gone.
RSConsensus::~RSConsensus() { *life_ = nullptr; }

// Runs without a consensus: these traits have no csc, so the precheck may use only trait methods
// that do not go through it, such as ReadVoteObject.
bool precheckMsgRSCandidate(const network::Message& m, int offset, const network::PrecheckInfo& info) {
  RSBCTraits unbound;
  return network::consensus::PrecheckMsgCandidate(m, offset, unbound, info);
}

// The order counts: node and engine are set first, because the engine's callbacks use them, then
// the context is bound to its traits and reset, and the handlers come last, so no message can
// reach a context that is not set up.
Error RSConsensus::Init(IRSNode* n, network::NetFacade* f, const int64_t* tag) {
  net = f;
  ownEngine = std::make_unique<engineAdapter>(bc);
  if (Error err = Init(n, ownEngine.get())) return err;
  bc.Init(&bcTraits, network::consensus::CSC_SHARD_RS);
  bc.Tag = tag;
  bc.Reset();
  using Op = Error (network::consensus::ConsensusContext::*)(const network::MessagePtr&);
  const std::weak_ptr<RSConsensus*> w = life_;
  // Makes a handler out of a context method. It captures the weak token and the method pointer but
  // not this object, so the network may keep the handler longer than the consensus lives.
  auto onMsg = [w](Op op) {
    return [w, op](const network::MessagePtr& m) -> Error {
      RSConsensus* c = rsAlive(w, "consensus message");
      return c ? (c->bc.*op)(m) : Error{};
    };
  };
  struct reg {
    network::MsgType id;
    network::SuspendType suspendable;
    bool callSelf;
    Op op;
  };
  const reg regs[] = {
      {MSG_PROPOSE_ROUND_STATE, 0, true, &network::consensus::ConsensusContext::OnReceiveProposeState},
      {MSG_PREVOTE_ROUND_STATE, 0, true, &network::consensus::ConsensusContext::OnReceivePrevoteState},
      {MSG_PRECOMMIT_ROUND_STATE, 1, true,
       &network::consensus::ConsensusContext::OnReceivePrecommitState},
  };
  for (const reg& r : regs) {
    net->SetMessageHandler(r.id, r.suspendable, r.callSelf, false, onMsg(r.op));
  }
  net->SetQueryHandler(MSG_REQUEST_RS_CANDIDATE, 10 * types::TimeSecond, 0, false, network::GetWholeDataKey,
                       precheckMsgRSCandidate,
                       [w](const network::ReplyKey& key, const network::PeerRef&, ByteView payload) -> Error {
                         RSConsensus* c = rsAlive(w, "candidate request");
                         return c ? c->onReceiveRequestCandidate(key, payload) : Error{};
                       });
  net->SetMessageHandler(MSG_PROPOSE_ROUND_STATE_TO_COMMITTEE, 0, false, false,
                         onMsg(&network::consensus::ConsensusContext::OnReceiveProposeState));
  net->SetMessageHandler(MSG_INFORM_RS_POLKA_STATE, 1, true, false,
                         onMsg(&network::consensus::ConsensusContext::OnReceivePolkaState));
  return {};
}

// A request without a reply to give, or with an error, is closed through SkipReply, which gets the
// error as well.
Error RSConsensus::onReceiveRequestCandidate(const network::ReplyKey& key, ByteView data) {
  auto [reply, err] = bc.OnReceiveRequestCandidate(data);
  if (!reply || err) return net->SkipReply(key, err);
  return net->SendAnswer(key, reply.get());
}

// Begins the round's agreement. A node without a host has nothing to do and gets no error. When
// the chain has no state yet, two more things are needed first: the initial epoch change and a
// proposal that can be made.
Error RSConsensus::StartRSConsensus(RoundNum round) {
  const std::optional<Address> host = node->GetHost();
  if (!host) return {};
  node->SetUseSplitTableOfPivotState(round);
  std::shared_ptr<RoundState> latest = node->GetLatestRoundState();
  if (!latest) {
    // The chain's first state: its consensus starts once its proposal can
    // be made, tried again while the round lasts. A genesis node whose
    // first epoch change was refused at its start (a full disk) makes it
    // first: without it the node holds no stake to propose or vote with.
    if (node->IsUnagreedGenesisNode() && node->GetEpochState().incentives.empty()) {
      if (Error err = InitialEpochChange()) {
        retryStateStart(round);
        return err;
      }
    }
    // A trial: the result is thrown away, and the engine makes its own through MakeProposeInfo. It
    // shows whether the ledger can supply a first proposal before the engine is started.
    if (Result<proposedRS> p = makeProposeRS(round); !p.ok()) {
      retryStateStart(round);
      return p.error();
    }
    const int64_t start = node->GetRoundStartTime();
    // The first round can be begun anew with another start time. The engine then still holds votes
    // and candidates of the earlier run, so it is reset; a mere retry within the same run has the
    // same start time and keeps them.
    if (firstStateRunStart && *firstStateRunStart != start) Reset();
    firstStateRunStart = start;
  }
  Error err = engine->StartStateConsensus(round, latest ? latest->GetRound() : 0, node->GetLocalShard());
  // A later round's start that a full disk refused (its proposal needs a
  // write) is tried again while the round lasts, as the first state's is.
  if (err && latest && util::storage::ldbfolder::IsNoSpace(err)) retryStateStart(round);
  return err;
}

void RSConsensus::retryStateStart(RoundNum round) {
  // The round's start time tells a round begun anew (a genesis node's first
  // round run again) from the one the retry was for: the clock starts the
  // new one's consensus when it comes to it.
  const int64_t roundStart = node->GetRoundStartTime();
  // The name holds the round, for example "retryState:7" for round 7.
  node->AddSleepCallback(util::strfmt::Sprintf("retryState:%d", round), FirstStateRetryDelay, round,
                         [w = LifeToken(), roundStart](const std::any& arg) -> Error {
                           RSConsensus* c = rsAlive(w, "round state start retry");
                           if (!c) return {};
                           const RoundNum r = std::any_cast<RoundNum>(arg);
                           std::shared_ptr<RoundState> latest = c->node->GetLatestRoundState();
                           // Gives up when the node has moved to another round, when the round was
                           // begun anew, or when the chain already holds a state of this round or
                           // a later one.
                           if (c->node->GetRound() != r || c->node->GetRoundStartTime() != roundStart ||
                               (latest && latest->GetRound() >= r))
                             return {};
                           // StartRSConsensus sets the next retry itself where one is wanted, so
                           // the error is only logged here.
                           Error err = c->StartRSConsensus(r);
                           if (err)
                             util::clog::Printf(util::clog::CL_Consensus, 5, false,
                                          "N%d#%02d round state of round %d not proposed yet: %v\n",
                                          c->node->GetLocalShard(), c->node->NodeNumber(), r, err);
                           return {};
                         });
}

// Having no epoch change to make is not an error. The error that can come back is that of
// SetChangeEpoch, which StartRSConsensus answers with a retry.
Error RSConsensus::InitialEpochChange() {
  (void)onChangeEpochStart();
  if (!incentiveInfo) return {};
  return node->SetChangeEpoch(node->GetRound(), incentiveInfo);
}

// Takes the two by plain pointer, so they have to outlive the consensus's use of them. Registering
// the codes gives them names when a result is printed.
Error RSConsensus::Init(IRSNode* n, IRSEngine* e) {
  node = n;
  engine = e;
  bcTraits.csc = this;
  rsresult::Result(PROCESS_RS_ERROR_INVALID_PIVOT).Register("PROCESS_RS_ERROR_INVALID_PIVOT");
  rsresult::Result(PROCESS_RS_ERROR_NOT_ENOUGH_VOTES).Register("PROCESS_RS_ERROR_NOT_ENOUGH_VOTES");
  rsresult::Result(PROCESS_RS_ERROR_INVALID_INCENTIVE_INFO).Register("PROCESS_RS_ERROR_INVALID_INCENTIVE_INFO");
  rsresult::Result(PROCESS_RS_ERROR_INVALID_RS_CHAIN).Register("PROCESS_RS_ERROR_INVALID_RS_CHAIN");
  return {};
}

// Works before Init as well, hence the test for an engine. A prepared epoch change and the noted
// start of the first run are not touched.
void RSConsensus::Reset() {
  if (engine) engine->Reset();
  sortitionFailures.Reset();
  // A state kept for its write belongs to what is reset (a first round
  // begun anew agrees its state again).
  unstored.reset();
}

// Moves the consensus to a new round. The node must already be in it, because checkChangeEpoch
// reads the round from the node and not from the argument. Errors of the engine and of the channel
// join do not stop the change.
Error RSConsensus::OnChangeRound(RoundNum round) {
  checkChangeEpoch();
  if (round == 0) return Error::Text("uninitialized state");
  (void)engine->OnChangeRound(round);
  // Rounds that closed without any verified proposer qualification point at
  // the node's own epoch state.
  if (sortitionFailures.CloseRoundsBefore(round)) {
    // Cleared together with the report, so the same failed rounds are not reported again at the
    // next change.
    sortitionFailures.Reset();
    node->EnqueueSyncErrors(ERROR_SORTITION_VERIFICATION);
  }
  if (node->IsInSync()) {
    // A sync can bring other pivot states, so the split table is chosen when it is done, for the
    // round captured here.
    node->AddSyncCompleteCallback("", [w = LifeToken(), round] {
      if (RSConsensus* c = rsAlive(w, "split table after sync")) c->node->SetUseSplitTableOfPivotState(round);
    });
  } else {
    node->SetUseSplitTableOfPivotState(round);
  }
  node->ClearOldProposedTxs(round);
  node->ReportHeldAccountEvents(round);
  const LockedCandidate& lock = engine->GetPolka();
  if (lock.Cand && !rsCheckObject(lock.Cand->State)) {
    const RoundNum p = AsRSCandState(lock.Cand->State)->Core->PrevNextRound;
    if (p != 0) {
      std::shared_ptr<RoundState> bottom = node->GetRoundState(0);
      std::shared_ptr<RoundState> at = node->GetRoundState(p);
      const RoundNum chainBottom = bottom ? bottom->GetRound() : 0;
      // The lock builds on round p, which the chain should hold. With p = 41 and a chain from
      // round 10 on that gives round 40 when asked for 41, the missing state is synced. A p below
      // the chain's bottom is not looked for.
      if (p >= chainBottom && (!at || at->GetRound() != p)) node->StartSync(seLatestRSTrigger);
    }
  }
  if (!node->IsBlockedSyncReply(seRSChain)) (void)node->JoinCommitteeChannel(round);
  return {};
}

// Starts an epoch change once the current epoch has run its full cycle. With the usual 720 rounds,
// an epoch begun at round 721 is due from round 1441 on. The test is >=, so a change that could
// not be prepared in that round is tried again in the following ones.
void RSConsensus::checkChangeEpoch() {
  const ledger::roundstate::EpochState& eps = node->GetEpochState();
  if (eps.pivotStates.empty() || !eps.pivotStates.front()) return;
  const RoundNum epochStart = eps.pivotStates.front()->GetEpochStartRound();
  const RoundNum cycle =
      types::ENABLE_INIT_EPOCH && types::InitEpochRound >= epochStart ? types::InitEpochCycleInRound : 720;
  if (node->GetRound() >= epochStart + cycle) (void)onChangeEpochStart();
}

// Prepares incentiveInfo, which makeProposeRS then puts into a proposal. Reasons not to start,
// such as a missing pivot state, also end without an error, so a caller must look at incentiveInfo
// to learn whether there is a change.
Error RSConsensus::onChangeEpochStart() {
  const RoundNum round = node->GetRound();
  const ledger::roundstate::EpochState& eps = node->GetEpochState();
  const types::EpochNum latestEpoch = eps.incentives.empty() || !eps.incentives.front() ? 0 : eps.incentives.front()->NewEpoch;
  // The change for this round is already prepared. One from an earlier round no longer fits,
  // because its new epoch round is too low, and is made again: at round 100 the record must name
  // round 102.
  if (incentiveInfo && incentiveInfo->NewEpochRound == round + 2 && incentiveInfo->NewEpoch > latestEpoch) return {};
  if (node->IsInSync()) {
    // The call is repeated after the sync and reads the round and the epoch state afresh then, so
    // nothing but the token is captured.
    node->AddSyncCompleteCallback("", [w = LifeToken()] {
      if (RSConsensus* c = rsAlive(w, "epoch start after sync")) (void)c->onChangeEpochStart();
    });
    return {};
  }
  ledger::account::PivotStatePtr pivot = pivotStateAt(round);
  // Only the very first epoch may start without a pivot state.
  if (!pivot && latestEpoch != 0) return {};
  // The first epoch begins in round 1 itself, later ones two rounds ahead.
  const RoundNum newEpochRound = round == 1 ? 1 : round + 2;
  Result<RoundNum> newPivotRound = node->GetNextEpochPivotRound(newEpochRound);
  if (!newPivotRound.ok()) return {};
  const RoundNum oldPivotRound = pivot ? pivot->GetRound() : 0;
  const RoundNum oldEpochStartRound = pivot ? pivot->GetEpochStartRound() : 1;
  // A new epoch needs a newer pivot round than the current one; without it the current epoch goes
  // on.
  if (*newPivotRound <= oldPivotRound) return {};
  ledger::roundstate::IncentiveInfoPtr info =
      node->MakeIncentiveInfo(pivot.get(), round, newEpochRound, *newPivotRound, latestEpoch + 1, oldEpochStartRound);
  if (!info) return {};
  incentiveInfo = std::move(info);
  network::consensus::TracePrint(bcTraits, 3, "\n>>> epoch change started (%d->%d, round #%d, pivot round #%d)\n\n",
                         latestEpoch, latestEpoch + 1, newEpochRound, *newPivotRound);
  return {};
}

// Without a pivot state the stake is zero and not an error. GetLocalShardTotalStake below treats
// the case alike.
Result<types::Currency> RSConsensus::GetAccountStake(const Address& addr) {
  ledger::account::PivotStatePtr pivot = pivotStateAt(node->GetRound());
  if (!pivot) return types::Currency{};
  auto [stake, err] = pivot->GetAccountVoteStake(addr, false);
  if (err) return err;
  return stake;
}

types::Currency RSConsensus::GetLocalShardTotalStake() {
  ledger::account::PivotStatePtr pivot = pivotStateAt(node->GetRound());
  return pivot ? pivot->GetTotalVoteStake(false) : types::Currency{};
}

void RSConsensus::registerSortitionFailedRound(RoundNum round, const Address& sender) {
  sortitionFailures.RegisterFailure(round, sender, node->GetLatestValidatedRound());
}

// Takes the first match, so it depends on the list having the newest state first. With epochs
// starting at rounds 1441 and 721, round 1441 gets the first and round 1440 the second; round 700
// gets null.
ledger::account::PivotStatePtr RSConsensus::pivotStateAt(RoundNum round) {
  for (const auto& p : node->GetEpochState().pivotStates)
    if (p && p->GetEpochStartRound() <= round) return p;
  return nullptr;
}

// A weight that cannot be found counts as 0, so such an account has no say. The ledger may refresh
// its stored weights only while chain syncs are not blocked.
int64_t RSConsensus::calculateCommitteeWeight(const Address& addr, RoundNum round) {
  const bool allowUpdate = !node->IsBlockedSyncReply(seRSChain | seWRSChain);
  Result<int64_t> w = node->GetLedgerCommitteeWeightFor(addr, round, allowUpdate);
  return w.ok() ? *w : 0;
}

// Draws the host's sortition over the consensus seed hash, the round and the total stake.
// verifyProposerQualifications builds the same seed text from the receiver's own data, so a change
// to the inputs has to be made in both or honest proposals are refused.
Result<RSConsensus::proposerQualification> RSConsensus::makeProposerQualifications(
    const ledger::account::PivotState& pivot, const Address& host, const types::VSecretKey& sk, const VPublicKey& pk,
    RoundNum round) {
  const types::Currency& total = pivot.GetTotalVoteStake(true);
  auto [stake, serr] = pivot.GetAccountVoteStake(host, true);
  // A host whose stake cannot be read takes part with a stake of zero instead of failing.
  if (serr) stake = types::Currency{};
  const Digest seedHash = node->GetConsensusSeedHash(round);
  const std::string seed = MakeSortitionSeedText(seedHash, round, total);
  // The view points into the seed string, which has to stay alive until the sortition is done.
  const types::ByteView seedBytes(reinterpret_cast<const uint8_t*>(seed.data()), seed.size());
  Result<types::sortition::SortitionResult> r = commonproc::SortitionStakeWeightedValidator(sk, pk, seedBytes, stake, total, RS_EXPECTED_PROPOSERS);
  if (!r.ok()) return r.error();
  if (r->j > 0)
    network::consensus::TracePrint(bcTraits, 3,
                           "N%d#%02d-%.2x : Elected as a primary proposer (count=%d, stake=%s/%s, rh=%.4x) for round "
                           "#%d\n",
                           node->GetLocalShard(), node->NodeNumber(), host, r->j, stake.String(),
                           total.String(), seedHash, round);
  return proposerQualification{r->j, r->vrfOutput, r->proof};
}

// Repeats the draw's inputs from this node's own pivot state and checks hash, proof and claimed
// count against them. A node with a wrong epoch state therefore refuses good proposers too, which
// is why OnChangeRound reads rounds without any verified proposer as a sign against the node
// itself.
bool RSConsensus::verifyProposerQualifications(const Address& addr, const VPublicKey& pk, RoundNum round,
                                               ByteView vrfHash, uint32_t selectedCount, ByteView vrfProof) {
  ledger::account::PivotStatePtr pivot = pivotStateAt(round);
  if (!pivot) return false;
  const types::Currency& total = pivot->GetTotalVoteStake(true);
  auto [stake, serr] = pivot->GetAccountVoteStake(addr, true);
  if (serr) stake = types::Currency{};
  const Digest seedHash = node->GetConsensusSeedHash(round);
  const std::string seed = MakeSortitionSeedText(seedHash, round, total);
  const types::ByteView seedBytes(reinterpret_cast<const uint8_t*>(seed.data()), seed.size());
  if (commonproc::VerifySortitionStakeWeightedValidator(pk, seedBytes, stake, total, RS_EXPECTED_PROPOSERS, vrfHash,
                                                         vrfProof, selectedCount))
    return true;
  network::consensus::TracePrint(bcTraits, 3, "N%d#%02d : sortition verification failed.> stake=%s/%s, rh=%x\n",
                         node->GetLocalShard(), node->NodeNumber(), stake.String(),
                         total.String(), seedHash);
  return false;
}

// Unlike the method of this name in RSBCTraits, it registers neither a failure nor a success, so
// asking does not penalise anyone.
bool RSConsensus::VerifyProposerQualification(const Address& addr, const VPublicKey& pk, RoundNum round,
                                              ByteView proof) {
  Result<ProposerProof> p = ReadProposerProof(proof);
  if (!p.ok()) return false;
  return verifyProposerQualifications(addr, pk, round, p->VrfHash, p->SelectedCount, p->VrfProof);
}

// Makes the round state that the lock would become, with the votes of the stage in which it was
// locked. Gives nothing when there is no lock or its object is of another kind.
std::optional<RoundState> RSConsensus::polkaRoundState() {
  const LockedCandidate& lock = engine->GetPolka();
  if (!lock.Cand || rsCheckObject(lock.Cand->State)) return std::nullopt;
  const RSCandState& s = *AsRSCandState(lock.Cand->State);
  RoundState rs;
  rs.Core = *s.Core;
  rs.Proposer = s.Proposer;
  rs.Validators = rsVotesOf(lock.Cand->GetVotes(lock.Stage));
  rs.SubProposers = rsSubProposersOf(*lock.Cand);
  return rs;
}

// Finds the state that a proposal for confirmingRound builds on: the locked one if it is of a
// lower round, otherwise the highest lower one on the chain. When there is none, the result keeps
// its default values.
rsHashInfo RSConsensus::getLastRSHash(RoundNum confirmingRound) {
  rsHashInfo out;
  std::shared_ptr<RoundState> found;
  Digest carried{};
  std::optional<RoundState> polka = polkaRoundState();
  // A lock of the confirming round itself does not count, as a state cannot build on itself.
  if (polka && polka->GetRound() < confirmingRound) {
    network::consensus::TracePrint(bcTraits, 7, "SubPro: S(%d) N[%2d:%c]: getLastRSHash: return from polka\n",
                           node->GetLocalShard(), node->NodeNumber(), rsCommitteeMark(*this, confirmingRound));
    found = std::make_shared<RoundState>(std::move(*polka));
    carried = found->Core.IncentiveHash;
  } else {
    const ledger::roundstate::EpochState& eps = node->GetEpochState();
    RoundNum incentiveRound = 0;
    if (!eps.incentives.empty() && eps.incentives.front()) {
      // Starts from the newest epoch record and not from the latest state, so the hash in hand can
      // be compared with what the chain says below.
      carried = eps.incentives.front()->CalculateHash();
      incentiveRound = eps.incentives.front()->Round;
    }
    std::shared_ptr<RoundState> cur = node->GetLatestRoundState();
    // Bounded walk: every step goes to a strictly lower round.
    while (cur && cur->GetRound() >= confirmingRound) {
      const RoundNum prev = cur->GetPrevRound();
      std::shared_ptr<RoundState> next = node->GetRoundState(prev);
      // Confirming round 8 with a latest state of round 9 whose previous round is 7 steps down to
      // 7. A gap in the chain, or a step that does not go down, ends the search with an empty
      // result.
      if (!next || next->GetRound() >= cur->GetRound()) {
        cur = nullptr;
        break;
      }
      cur = next;
      carried = cur->Core.IncentiveHash;
      incentiveRound = cur->GetRound();
    }
    if (!cur) return out;
    // A state at or after the record's round must carry the record's hash. An older state is not
    // compared, as the record is newer than it.
    if (cur->GetRound() >= incentiveRound && cur->Core.IncentiveHash != carried)
      util::assert::Should(false, "invalid incentive hash");
    found = cur;
  }
  // A blank state can be linked to but is not validated; the callers then take their transaction
  // count from getValidatedRSInfo.
  out.validated = !found->IsBlank();
  out.hasIncentiveInfo = found->Core.Incentive != nullptr;
  out.rsHash = found->CalculateLinkHash();
  out.incentiveHash = carried;
  out.voters = found->Validators;
  out.subProposers = found->SubProposers;
  out.round = found->GetRound();
  out.totalAddedTx = found->Core.TotalAddedTxCount;
  out.totalShardSupply = found->Core.TotalShardSupply;
  return out;
}

std::pair<RoundNum, types::TotalTxHeight> RSConsensus::getValidatedRSInfo(RoundNum round) {
  std::shared_ptr<RoundState> v = node->GetValidatedRoundState(round);
  if (!v) return {0, 0};
  return {v->GetRound(), v->Core.TotalAddedTxCount};
}

// The round has to match exactly. If the chain does not hold it, the lock may stand in for it,
// which lets a node judge a candidate that builds on a state not yet written.
std::shared_ptr<RoundState> RSConsensus::getPrevRS(RoundNum prevRound) {
  std::shared_ptr<RoundState> rs = node->GetRoundState(prevRound);
  if (rs && rs->GetRound() == prevRound) return rs;
  const LockedCandidate& lock = engine->GetPolka();
  if (lock.Cand && lock.Cand->Round == prevRound) {
    std::optional<RoundState> polka = polkaRoundState();
    if (polka) return std::make_shared<RoundState>(std::move(*polka));
  }
  return nullptr;
}

// Walks back over the validated states and looks for the address. For round 10 the states from
// round 7 on count; one of round 6 ends the walk.
bool RSConsensus::isRecentRSProposer(RoundNum round, const Address& addr) {
  std::shared_ptr<RoundState> v = node->GetValidatedRoundState(node->GetRound());
  while (v && v->GetRound() + 3 >= round) {
    if (v->Proposer == addr) return true;
    // Stops at a state that does not point to a lower round, or the loop would not end.
    if (v->GetPrevRound() >= v->GetRound()) break;
    v = node->GetValidatedRoundState(v->GetPrevRound());
  }
  return false;
}

// Checks that the pivot state this node draws weights from is the one the chain vouches for: the
// newest agreed state names the incentive record, and that record names the pivot state. A break
// in this chain asks for a sync.
bool RSConsensus::checkPivotIsOk(RoundNum round) {
  auto fail = [this](uint32_t code) {
    // During a sync such gaps are to be expected, so no error is queued, but the answer is still
    // no.
    if (!node->IsInSync()) node->EnqueueSyncErrors(code);
    return false;
  };
  const ledger::roundstate::EpochState& eps = node->GetEpochState();
  const ledger::roundstate::IncentiveInfo* incentive = eps.incentives.empty() ? nullptr : eps.incentives.front().get();
  RoundNum checkRound = round;
  // In round 1 there is no earlier state to check against, and the pivot state is looked up for
  // the round given.
  if (node->GetRound() != 1) {
    if (!incentive) return fail(PROCESS_RS_ERROR_INVALID_INCENTIVE_INFO);
    std::optional<RSCore> vrs;
    if (std::shared_ptr<RoundState> v = node->GetValidatedRoundState(node->GetRound())) vrs = v->Core;
    const LockedCandidate& lock = engine->GetPolka();
    // A lock newer than the validated state speaks for the chain: with a validated round 8 and a
    // lock on round 9, the incentive hash of round 9 is used.
    if (lock.Cand && (!vrs || vrs->NextRound < lock.Cand->Round)) {
      if (std::optional<RoundState> p = polkaRoundState()) vrs = p->Core;
    }
    if (!vrs) return fail(PROCESS_RS_ERROR_INVALID_RS_CHAIN);
    if (vrs->IncentiveHash != incentive->CalculateHash())
      return fail(PROCESS_RS_ERROR_INVALID_INCENTIVE_INFO | PROCESS_RS_ERROR_INVALID_RS_CHAIN);
    // The record speaks of the pivot state of its new epoch, so that one is looked up, whatever
    // round the message is for.
    checkRound = incentive->NewEpochRound;
  }
  ledger::account::PivotStatePtr pivot = pivotStateAt(checkRound);
  const Digest computed = pivot ? pivot->CalculateHash() : Digest{};
  // A pivot state of round 1 is taken as it is; a later one must have the hash that the incentive
  // record gives.
  if (pivot && (pivot->GetRound() == 1 || (incentive && computed == incentive->NewEpochPivotStateHash))) {
    node->SetUseSplitTableOfPivotState(round);
    return true;
  }
  network::consensus::TracePrint(bcTraits, 1, "N%d#%02d has wrong pivot state, from incentive:%.2x, calculated:%.2x\n",
                         node->GetLocalShard(), node->NodeNumber(),
                         incentive ? incentive->NewEpochPivotStateHash : Digest{}, computed);
  return fail(PROCESS_RS_ERROR_INVALID_PIVOT);
}

// Builds the core of the node's proposal from the last state and the node's view of the round. It
// may drop a prepared epoch change that has become outdated, so it changes incentiveInfo as well.
Result<RSConsensus::proposedRS> RSConsensus::makeProposeRS(RoundNum round) {
  const rsHashInfo last = getLastRSHash(round);
  RoundNum base = last.round;
  types::TotalTxHeight baseCount = last.totalAddedTx;
  if (!last.validated) std::tie(base, baseCount) = getValidatedRSInfo(last.round);
  const std::optional<Address> host = node->GetHost();
  network::consensus::TracePrint(bcTraits, 7,
                         "SubPro: S(%d) N[%2d:%c]: makeProposeRS: round= %d, numPrevSubPros= %d, proposer= %.2x\n",
                         node->GetLocalShard(), node->NodeNumber(), rsCommitteeMark(*this, round), round,
                         last.subProposers.size(), host.value_or(Address{}));
  const rsRoundView view = node->GetRoundView(round, base, baseCount, last.totalShardSupply);
  if (!view.hasSnapshot) return Error::Text("round snapshot is nil");
  if (incentiveInfo && !last.hasIncentiveInfo) {
    const auto [hasShard, worldIncentiveRound] = node->GetWorldShardNewestIncentiveRound();
    if (!hasShard) return Error::Text("no local shard info in worldInfo");
    // The prepared change was built on an incentive round that the world has since passed. With a
    // previous round of 721 and 1441 known to the world, it is dropped.
    if (worldIncentiveRound > incentiveInfo->PrevIncentiveRound) incentiveInfo.reset();
  }
  // The same test against the node's own epoch records. The pointer is checked again, since the
  // step above may have cleared it.
  if (incentiveInfo && !last.hasIncentiveInfo) {
    const ledger::roundstate::EpochState& eps = node->GetEpochState();
    if (round != 1 && !eps.incentives.empty() && eps.incentives.front() &&
        eps.incentives.front()->Round > incentiveInfo->PrevIncentiveRound)
      incentiveInfo.reset();
  }
  if (!view.vmPreviewHash.ok()) {
    network::consensus::TracePrint(bcTraits, 1, "makeProposeRS: calculate vmPreviewHash failure\n");
    return view.vmPreviewHash.error();
  }
  proposedRS out;
  RSCore& c = out.core;
  c.NextRound = round;
  c.AcctHash = view.acctHash;
  c.TotalAddedTxCount = view.totalAddedTxCount;
  c.TotalShardSupply = view.totalShardSupply;
  c.TotalUnactivatedBalance = view.totalUnactivatedBalance;
  c.RecvHash = view.recvHash;
  c.ExpressTxRefHash = view.expressTxRefHash;
  c.DirHash = view.dirHash;
  c.VmPreviewHash = *view.vmPreviewHash;
  c.PrevLink = last.rsHash;
  c.PrevNextRound = last.round;
  c.PruneRound = view.pruneRound;
  c.IncentiveHash = last.incentiveHash;
  // If the last state already brings an epoch change, this proposal does not add another.
  if (!last.hasIncentiveInfo && incentiveInfo) {
    c.Incentive = incentiveInfo;
    util::assert::Should(c.IncentiveHash == c.Incentive->PrevLink, "invalid incentive info");
    // Incentive hashes form a chain: a state without a record hands on the hash it inherited, and
    // one with a record must find that hash in the record's PrevLink and then carries the record's
    // own.
    c.IncentiveHash = c.Incentive->CalculateHash();
  }
  const types::Currency total =
      c.TotalShardSupply.Add(types::CurrencyFromU64(c.TotalUnactivatedBalance));
  network::consensus::TracePrint(bcTraits, 7, "ChkSupply: node=%s N%02d S(%d) supply=%s unactivated=%d total=%s round=%d\n",
                         util::strfmt::Sprintf("%.4x", host.value_or(Address{})), node->NodeNumber(),
                         node->GetLocalShard(), c.TotalShardSupply.String(), c.TotalUnactivatedBalance,
                         total.String(), round);
  out.prevVotes = last.voters;
  out.prevSubPros = last.subProposers;
  return out;
}

std::pair<rsresult::Result, Error> RSConsensus::callPushRS(const RoundState& rs, const std::vector<SubProposer>& subPros,
                                                           const std::vector<SubProposer>& prevSubPros,
                                                           const std::vector<VoteInfo>& votes,
                                                           const std::vector<VoteInfo>& prevVotes) {
  // A blank state has no proposer to check. For the others, the proposer must have had an account
  // in the state's round, or the push is not tried.
  if (rs.Proposer == Address{} || node->HasAccountAtRound(rs.Proposer, rs.GetRound()))
    return node->PushRoundState(rs, subPros, prevSubPros, votes, prevVotes);
  return {rsresult::WRITE_RS_ERROR, Error::Text("proposer does not exist")};
}

// Writes a state and settles what follows. An error means it did not go through, and unstored
// marks the one kind worth writing again. Stake events are set only when the state was newly
// confirmed, not for an update or a round below the consensus lock.
RSConsensus::writeResult RSConsensus::WriteRoundState(const RoundState& rs, const std::vector<SubProposer>& subPros,
                                                      const std::vector<SubProposer>& prevSubPros,
                                                      const std::vector<VoteInfo>& votes,
                                                      const std::vector<VoteInfo>& prevVotes) {
  node->DebugOnBeforePushRS(rs);
  engine->CheckAndResetPolka(rs.GetRound());
  auto [result, err] = callPushRS(rs, subPros, prevSubPros, votes, prevVotes);
  const uint32_t code = result.v;
  // The push updated a state that the chain already had; its confirmation is not repeated.
  if (code & rsresult::WRITE_RS_UPDATED.v) return {std::nullopt, err};
  const RoundNum round = rs.GetRound();
  // A round below the consensus lock is old news. Its events are still notified when the write was
  // clean, but the round is not confirmed again and the prepared epoch change stays.
  if (round != 0 && round < node->GetConsensusLockRound()) {
    if (code != 0) {
      node->SetSyncGoalRsInfo(rs, true);
      node->EnqueueSyncErrors(code | (err ? rsresult::WRITE_RS_ERROR_POLKA_RS_PUSH_FAILED.v : 0));
    } else if (!err) {
      if (const ledger::roundstate::ValidatedEventList* ev = node->GetValidatedEventList(rs))
        node->NotifyValidatedContractEvents(round, *ev);
      sortitionFailures.DeleteUpTo(round);
    }
    return {std::nullopt, err};
  }
  // The push can report a failure in its result bits alone. It is made into an error here, so both
  // kinds take the same path below.
  if (!err && (code & rsWriteErrorBits) != 0)
    err = Error::Text(util::strfmt::Sprintf("round state not written : %s", result.String()));
  if (err) {
    network::consensus::TracePrint(bcTraits, 3, "PushRoundState failed %s\n", err.text());
    // Refused by a full disk, the state matching the node's ledger in all
    // else: kept and written again, not synced towards.
    if (code == rsresult::WRITE_RS_ERROR.v && util::storage::ldbfolder::IsNoSpace(err)) {
      writeResult out;
      out.err = err;
      out.unstored = true;
      return out;
    }
    if (code != 0) node->SetSyncGoalRsInfo(rs, false);
    // The errors are queued even when no sync goal was set because the code was 0.
    node->EnqueueSyncErrors(code | rsresult::WRITE_RS_INFO_APPLY_VALIDATED_EVENTS_NEEDED.v);
    return {std::nullopt, err};
  }
  sortitionFailures.ClearRounds();
  // The change is either in the state just stored or was prepared for a base that is now outdated.
  // If one is still due, checkChangeEpoch prepares it again.
  incentiveInfo.reset();
  // A blank state holds none of the transactions proposed in its round, so they are sent again and
  // the consensus lock goes back.
  if (rs.IsBlank()) {
    node->RollbackConsensusLock(round);
    node->ResendProposedTx(round);
  }
  uint32_t warn = code;
  // A state of round 12 stored while the node is in round 11 is valid, but it shows that the node
  // lags behind, so it syncs.
  if (round > node->GetRound()) warn |= rsresult::WRITE_RS_WARNING_CONSENSUS_ROUND_MISMATCH.v;
  if (warn != 0) {
    node->EnqueueSyncErrors(warn | rsresult::WRITE_RS_INFO_APPLY_VALIDATED_EVENTS_NEEDED.v);
    node->SetSyncGoalRsInfo(rs, false);
  }
  // The ledger holds the round state: confirm it, warnings or not.
  const ledger::roundstate::ValidatedEventList* ev = node->GetValidatedEventList(rs);
  node->OnConfirmRoundState(round, ev);
  node->RaiseEventsProcessedRound(round);
  writeResult out;
  // Without any events this is still a set value. The caller can so tell a confirmed state without
  // stake events from one that was not confirmed here.
  out.stakeEvents = ev ? ev->StakeEvents : StakeEvents{};
  return out;
}

// Serves two callers: the end of a round passes its precommits, and a replaced lock passes the
// newer polka that confirms it. The rest is the same: make the round state, write it, notify.
Error RSConsensus::pushConsensusResultOrPolka(RoundNum round, const CandidatePtr& cand,
                                              const network::consensus::VotesInfoMap& prevotes,
                                              const network::consensus::VotesInfoMap* precommits, const RoundState* polka) {
  if (!cand) return Error::Text("no candidate");
  if (Error err = rsCheckObject(cand->State)) return err;
  const RSCandState& obj = *AsRSCandState(cand->State);
  const std::vector<VoteInfo> votes = rsVotesOf(prevotes);
  const std::vector<SubProposer> subPros = rsSubProposersOf(*cand);
  RoundState rs;
  rs.Core = *obj.Core;
  rs.Proposer = obj.Proposer;
  rs.SubProposers = subPros;
  network::consensus::TracePrint(bcTraits, 7,
                         "SubPro: S(%d) N[%2d:%c]: OnPushConsensusResult: round= %d, numSubPros= %d, numPrevSubPros= "
                         "%d\n",
                         node->GetLocalShard(), node->NodeNumber(), rsCommitteeMark(*this, round), round, subPros.size(),
                         obj.PrevSubProposers.size());
  const std::vector<VoteInfo> pcs = precommits ? rsVotesOf(*precommits) : std::vector<VoteInfo>{};
  // Everything a second write needs is copied before the first one. The polka is copied by value,
  // as the pointer leads to a local variable of OnReplacePolka.
  unstoredRS kept{rs, subPros, obj.PrevSubProposers, votes, obj.PrevVotes, pcs,
                  polka ? std::optional<RoundState>(*polka) : std::nullopt};
  if (unstored && unstored->rs.GetRound() == round) unstored.reset();  // this one supersedes it
  writeResult w = WriteRoundState(rs, subPros, obj.PrevSubProposers, votes, obj.PrevVotes);
  if (w.err) {
    // Other errors are not kept: WriteRoundState has already asked for a sync where one is needed.
    if (w.unstored) keepUnstored(std::move(kept));
    return w.err;
  }
  // Also reached for an update or an old round, then with null in place of the stake events.
  node->UpdateAndNotifyLocalRoundState(round, pcs, polka, w.stakeEvents ? &*w.stakeEvents : nullptr);
  return {};
}

// There is room for one state and one timer. A later state replaces the kept one while the timer
// goes on, and the timer writes whichever is kept when it fires, even if its name holds the
// earlier round.
void RSConsensus::keepUnstored(unstoredRS kept) {
  const RoundNum round = kept.rs.GetRound();
  unstored = std::move(kept);
  if (unstoredRetrySet) return;  // its timer runs
  unstoredRetrySet = true;
  node->AddSleepCallback(util::strfmt::Sprintf("storeRoundState:%d", round), UnstoredStateRetryDelay, round,
                         [w = LifeToken()](const std::any&) -> Error {
                           RSConsensus* c = rsAlive(w, "unstored round state retry");
                           if (!c) return {};
                           // Cleared before the write: if the disk refuses again, keepUnstored
                           // must be able to set a new timer.
                           c->unstoredRetrySet = false;
                           c->writeUnstoredAgain();
                           return {};
                         });
}

// Tries the kept state once more. It is taken out first and put back only if the disk refuses
// again; after any other error it is dropped.
void RSConsensus::writeUnstoredAgain() {
  if (!unstored) return;
  unstoredRS kept = std::move(*unstored);
  unstored.reset();
  const RoundNum round = kept.rs.GetRound();
  // The chain holds the round by now (a sync, or a later write): done.
  if (std::shared_ptr<RoundState> latest = node->GetLatestRoundState(); latest && latest->GetRound() >= round) return;
  writeResult w = WriteRoundState(kept.rs, kept.subPros, kept.prevSubPros, kept.votes, kept.prevVotes);
  if (w.err) {
    if (w.unstored) keepUnstored(std::move(kept));
    return;
  }
  network::consensus::TracePrint(bcTraits, 3, "round state of round %d stored once its write was taken\n", round);
  // The notification that the first, refused write had to leave out, with the precommits and polka
  // kept from then.
  node->UpdateAndNotifyLocalRoundState(round, kept.precommits, kept.polka ? &*kept.polka : nullptr,
                                       w.stakeEvents ? &*w.stakeEvents : nullptr);
}

// A consensus without a network, as after the two-argument Init, shows the empty id.
std::string RSConsensus::getNodeID() const {
  const network::NodeID id = net ? net->GetID() : network::EmptyNodeID;
  return util::strfmt::Sprintf("%.2x", id);
}

}  // namespace qc::node::localproc::consensus
