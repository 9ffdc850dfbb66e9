// Prevote selection and the outcome of a VM round's consensus: the local
// view, priorities, blank states, polka replacement and result pushes.
#include <algorithm>
#include <set>

#include "types/core/switches.h"
#include "util/clog/clog.h"
#include "vmengine/evmengine/consensus/vmrsconsensus.h"

namespace qc::vmengine::evmengine::consensus {

namespace {

// Only the low 16 bits of the weight go into the record, so 65537 would be carried as 1. The voter
// is passed separately because it is the key of the vote map, not part of the vote.
VoteInfo voteInfoOf(const Address& voter, const cp::Vote& v) {
  VoteInfo vi;
  vi.Voter = voter;
  vi.Weight = static_cast<uint16_t>(v.Weight & 0xFFFF);
  vi.Sign = v.Signature;
  return vi;
}

// Null entries are dropped, and the rest are put in ascending voter order. Link hashes, stored
// states and broadcasts are all built from this list, so the order must not depend on how the map
// iterates.
std::vector<VoteInfo> sortedVotesOf(const cp::VotesInfoMap& votes) {
  std::vector<VoteInfo> out;
  for (const auto& [voter, v] : votes)
    if (v) out.push_back(voteInfoOf(voter, *v));
  std::sort(out.begin(), out.end(), [](const VoteInfo& a, const VoteInfo& b) { return a.Voter < b.Voter; });
  return out;
}

}  // namespace

// The local view is taken once per round and then frozen: a second call for the same round returns
// at once, even if the ledger has moved on. Everything is reset first, so without a ledger or an
// accounts snapshot the state hash keeps its default instead of the last round's value.
void VmRSBCTraits::setLocalInfo(RoundNum round) {
  if (round == local.round) return;
  local = localInfo{};
  local.round = round;
  const VmRSConsensus::lastRSInfo last = csc->getLastRSHash(round);
  local.prevBlockHeight = last.height;
  local.prevRound = last.round;
  VmLedger* l = csc->ledger();
  if (vmledger::VmAccountsSnapshotPtr snap = l ? l->GetAccountsSnapshot(round) : nullptr) local.stateHash = snap->GetRootHash();
}

// With a local previous state at height 7 that led to round 20, a candidate matches only if it has
// height 8, PrevNextRound 20 and the same accounts root hash as this node.
bool VmRSBCTraits::isMatchingToLocalState(const VmRSCandState& s) const {
  return s.Core->Height == local.prevBlockHeight + 1 && s.Core->PrevNextRound == local.prevRound &&
         s.Core->Hash == local.stateHash;
}

// Checks the carried votes by weight only; their signatures are handled in verifyRSNewVoterSigns.
// A PrevNextRound of 0 means there is no earlier state to vote for, so nothing is required.
bool VmRSBCTraits::isPrevVoteValid(const VmRSCandState& s) {
  const RoundNum p = s.Core->PrevNextRound;
  if (p == 0) return true;
  if (HasRepeatedVoter(s.PrevSignInfo.Validators)) return false;
  const int64_t total = GetTotalCommitteeWeight(p);
  int64_t sum = 0;
  for (const VoteInfo& v : s.PrevSignInfo.Validators) {
    const int64_t w = GetCommitteeWeight(v.Voter, p);
    // The claimed weight must equal the one computed here, including the creator's round-gap
    // multiplier, so one differing entry refuses the whole list instead of just being left out of
    // the sum.
    if (w != v.Weight) return false;
    sum += w;
  }
  return cp::PassesTwoThirds(sum, total);
}

// Adds 30 for a named proposer that is no backup, 5 for one that did not propose recently and 50
// for agreeing with the local view. Without that agreement the sum stops at 35, below the 50 that
// the 1st stage passes to its selection. A candidate built on an older round than the local
// previous one gets 0.
int64_t VmRSBCTraits::calculatePriority(const cp::CandidatePtr& c, cp::VoteStage stage, RoundNum round) {
  const VmRSCandState* s = c ? AsVmRSCand(c->State) : nullptr;
  if (!s || s->Core->PrevNextRound < local.prevRound) return 0;
  int64_t p = s->Proposer != Address{} && !c->Backup ? 30 : 0;
  if (!csc->isRecentRSProposer(round, s->Proposer)) p += 5;
  // Only the 1st stage also demands valid previous votes before granting the 50; later stages
  // accept the match alone.
  if (isMatchingToLocalState(*s) && (stage != cp::PREVOTE_STAGE_1st || isPrevVoteValid(*s))) p += 50;
  return p;
}

// Yields 0, 1 or 31 without looking at the local state hash, so a candidate that others voted for
// can still rank here when this node's own view differs.
int64_t VmRSBCTraits::stage1Priority(const cp::CandidatePtr& c) const {
  const VmRSCandState* s = c ? AsVmRSCand(c->State) : nullptr;
  if (!s || s->Core->PrevNextRound < local.prevRound) return 0;
  return s->Proposer == Address{} || c->Backup ? 1 : 31;
}

// A tenth of the total, but at least 3 and no more than the total itself: 80 gives 8, 20 gives 3
// and 2 gives 2.
int64_t VmRSBCTraits::stage1CutoffVote(int64_t total) { return std::min(total, std::max<int64_t>(total / 10, 3)); }

Result<cp::PrevoteChoice> VmRSBCTraits::SelectStateForPrevote(cp::VoteCandidates& candidates, cp::VoteStage stage,
                                                              RoundNum round) {
  // Must come before any selection, because both priority functions read the local view.
  setLocalInfo(round);
  auto pri = [this, stage, round](const cp::CandidatePtr& c) { return calculatePriority(c, stage, round); };
  cp::SelectedCandidate sel;
  switch (stage) {
    case cp::PREVOTE_STAGE_1st:
      sel = candidates.SelectBestCandidate(50, false, pri, cp::defCompare);
      break;
    case cp::PREVOTE_STAGE_2nd: {
      // A negative result favours a: priorities 31 and 1 give -30. Ties go to the candidate built
      // on the later round, then to the one with more transactions in total. The casts are
      // dereferenced unchecked, so this relies on the candidates holding VM round states.
      auto compare = [](const cp::CandidatePtr& a, const cp::CandidatePtr& b, int64_t ap, int64_t bp) -> int64_t {
        if (ap != bp) return bp - ap;
        const RSCore& ac = *AsVmRSCand(a->State)->Core;
        const RSCore& bc = *AsVmRSCand(b->State)->Core;
        if (ac.PrevNextRound != bc.PrevNextRound) return ac.PrevNextRound > bc.PrevNextRound ? -1 : 1;
        if (ac.TotalAddedTxCount != bc.TotalAddedTxCount) return ac.TotalAddedTxCount > bc.TotalAddedTxCount ? -1 : 1;
        return 0;
      };
      sel = candidates.SelectMostVotedCandidate(cp::PREVOTE_STAGE_1st, stage1CutoffVote(GetTotalCommitteeWeight(round)),
                                                1, [this](const cp::CandidatePtr& c) { return stage1Priority(c); },
                                                compare);
      break;
    }
    case cp::PREVOTE_STAGE_3rd:
      sel = candidates.SelectBestCandidate(1, true, pri, cp::defCompare);
      break;
    default:
      break;
  }
  return cp::PrevoteChoiceOf(sel);
}

// The blank state takes its position in the chain from the base but leaves Proposer at its
// default, which is how the priority functions recognise a blank. Without a base it is an
// untouched default state.
cp::VoteObjectPtr VmRSBCTraits::MakeBlankVoteObject(RoundNum round, const cp::CandidatePtr& baseState) {
  const VmRSCandState* b = baseState ? AsVmRSCand(baseState->State) : nullptr;
  auto s = std::make_shared<VmRSCandState>();
  if (!b) return s;
  s->Core->Height = b->Core->Height;
  s->Core->NextRound = round;
  s->Core->PrevLink = b->Core->PrevLink;
  s->Core->PrevNextRound = b->Core->PrevNextRound;
  s->PrevSignInfo.DeepCopyFrom(b->PrevSignInfo);
  return s;
}

// Rebuilds the locked state together with the votes of its locked stage and compares link hashes,
// so the new state must follow that state as this node saw it. The cheap round comparison comes
// first and avoids the rebuild.
bool VmRSBCTraits::isLinked(const cp::LockedCandidate& old, const VmRSCandState& n) const {
  const VmRSCandState* o = old.Cand ? AsVmRSCand(old.Cand->State) : nullptr;
  if (!o || n.Core->PrevNextRound != old.Cand->Round) return false;
  VmRoundState rs;
  rs.Core = *o->Core;
  rs.Proposer = o->Proposer;
  auto it = old.Cand->votes.find(old.Stage);
  if (it != old.Cand->votes.end()) rs.SignInfo.Validators = sortedVotesOf(it->second);
  return n.Core->PrevLink == rs.CalculateLinkHash();
}

// A new polka that links to the old one shows that the old state was built upon, so the old state
// is pushed as a result with the votes of its locked stage. The outcome of the push is ignored, as
// the hook has no way to report it.
void VmRSBCTraits::OnReplacePolka(const cp::LockedCandidate& oldPolka, const cp::CandidatePtr& newPolka,
                                  cp::VoteStage) {
  if (!oldPolka.Cand || !newPolka) return;
  const VmRSCandState* n = AsVmRSCand(newPolka->State);
  if (!n || !isLinked(oldPolka, *n)) return;
  const cp::CandidatePtr old = oldPolka.Cand;
  (void)pushConsensusResultOrPolka(old->Round, old, old->GetVotes(oldPolka.Stage));
}

// The ledger write comes first, and its failure stops both the multi-sign step and the broadcast,
// so runners are not sent a state this node could not store.
Error VmRSBCTraits::pushConsensusResultOrPolka(RoundNum round, const cp::CandidatePtr& c,
                                              const cp::VotesInfoMap& votes) {
  const VmRSCandState* s = c ? AsVmRSCand(c->State) : nullptr;
  if (!s) return Error::Text("no candidate");
  const std::vector<VoteInfo> sorted = sortedVotesOf(votes);
  VmRoundState rs;
  rs.Core = *s->Core;
  rs.Proposer = s->Proposer;
  if (Error err = csc->WriteVmRS(rs, sorted, s->PrevSignInfo)) return err;
  if (VmRSMultiSign* ms = csc->MultiSign(); ms && types::TF_USE_VMRS_MULTI_SIGN) {
    VmRSElected elected;
    // The message is the form without the precommit byte, the same bytes that prevotes serialize
    // to.
    vmledger::SerializeRSInfo(elected.message, s->Proposer, *s->Core);
    for (const auto& [voter, v] : votes)
      if (v) elected.voteWeights[voter] = static_cast<int32_t>(v->Weight);
    ms->stopCollectingPromises4WRSMultiSign(rs.Core.Height, round, std::move(elected));
  }
  msgBroadcastVmRS m;
  m.rs = rs;
  m.rs.SignInfo.Validators = sorted;
  m.prevSignInfo = s->PrevSignInfo;
  m.pcVotes = sorted;
  return csc->node->BroadcastToContractRunners(VMSG_BROADCAST_VMRS, &m);
}

// Only the first vote map is pushed; the second is ignored.
Error VmRSBCTraits::OnPushConsensusResult(RoundNum round, const cp::CandidatePtr& state,
                                          const cp::VotesInfoMap& pvVotes, const cp::VotesInfoMap&) {
  return pushConsensusResultOrPolka(round, state, pvVotes);
}

// Adds votes to a state already agreed, found by height and proposer. A repeated voter is refused
// before the ledger is touched. The pointers handed over point into voteInfo, so they hold only
// while the caller's list lives.
Error VmRSBCTraits::OnUpdateConsensusResult(RoundNum, const Digest&, const cp::CandidatePtr& state,
                                            const std::vector<VoteInfo>& voteInfo) {
  const VmRSCandState* s = state ? AsVmRSCand(state->State) : nullptr;
  VmLedger* l = csc->ledger();
  if (!s || !l) return Error::Text("no candidate");
  if (HasRepeatedVoter(voteInfo)) return vmledger::ErrRepeatedVoter;
  std::vector<const VoteInfo*> votes;
  for (const VoteInfo& v : voteInfo) votes.push_back(&v);
  return l->UpdateRoundState(s->Core->Height, s->Proposer, &votes, nullptr);
}

// Success only triggers the multi-sign signer list. On failure the consensus lock is rolled back
// unless the ledger has already validated this round, and a polka reached in this very round
// becomes the sync goal, so that the state can be fetched from others.
void VmRSBCTraits::OnConsensusEnd(bool success, RoundNum round) {
  if (success) {
    VmRSMultiSign* ms = csc->MultiSign();
    if (!ms || !types::TF_USE_VMRS_MULTI_SIGN) return;
    const std::optional<Address> host = GetHost();
    const ByteView me(host ? *host : Address{});
    if (Error err = ms->broadcastSignerList4VmRSMultiSign(round))
      util::clog::Printf(util::clog::CL_MultiSign, 5, false,
                         "ERROR: Aggregator[%.2x] failed to broadcastSignerList4VmRSMultiSign() for round %d.\n", me,
                         round);
    else
      util::clog::Printf(util::clog::CL_MultiSign, 5, false,
                         "Aggregator[%.2x] successed to broadcastSignerList4VmRSMultiSign() for round %d.\n", me, round);
    return;
  }
  VmLedger* l = csc->ledger();
  if (!l) return;
  const RoundNum validated = l->GetLatestValidatedRound();
  if (validated < round) csc->node->RollbackConsensusLock(round);
  const cp::CandidatePtr& polka = csc->bc.GetPolka().Cand;
  if (!polka || polka->Round != round || validated >= round) return;
  if (csc->node->IsInVmSync()) return;
  const VmRSCandState* s = AsVmRSCand(polka->State);
  if (!s) return;
  // The goal carries core and proposer but no votes.
  VmRoundState goal;
  goal.Core = *s->Core;
  goal.Proposer = s->Proposer;
  csc->node->SetVmSyncGoalRsInfo(goal, true);
}

}  // namespace qc::vmengine::evmengine::consensus
