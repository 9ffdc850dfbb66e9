/*
 * Keeps the candidates of a round, tallies the votes on them and converts both to and from bytes.
 * VoteCandidates holds candidates by key and selects one by priority or stage weight, while
 * VoteState holds one vote per voter and reports when a candidate passes two thirds of the
 * committee weight. AddVote files one shared Vote record in the tally and in the candidate's stage
 * map, which is where the selection reads weights. The set must be initialized before the tally,
 * which copies its hooks pointer, and ClearVotes takes the pair that ClearBeforeRound returns.
 */
#include "network/consensus/votes.h"

#include <algorithm>
#include <tuple>

#include "types/core/switches.h"
#include "util/clog/clog.h"

namespace qc::network::consensus {

namespace {

// Built on the first call, so it does not depend on the initialization order of static objects
// elsewhere.
const Error& errDuplicateCandidate() {
  static const Error e = Error::Text("duplicate candidate");
  return e;
}
const Error& errDuplicateVote() {
  static const Error e = Error::Text("duplicate vote");
  return e;
}
const Error& errNoVoteObject() {
  static const Error e = Error::Text("invalid vote object");
  return e;
}

}  // namespace

// ---------------------------------------------------------------------------
// Records.

Error CheckPrecommitJustification(const Candidate& cand, int64_t prevotedWeight, int64_t committeeTotal) {
  static const Error insufficient = Error::Text("insufficient precommit votes");
  if (cand.Blank || PassesTwoThirds(prevotedWeight, committeeTotal)) return {};
  return insufficient;
}

Error Vote::Write(Writer& w) const {
  // The byte form has 16 bits for the weight, so only values from 0 to 65535 read back unchanged.
  const auto weight = static_cast<uint16_t>(static_cast<uint64_t>(Weight) & 0xFFFF);
  return types::BinaryWrites(w, Candidate, Signature, weight);
}

Error Vote::Read(ByteReader& r) {
  uint16_t weight = 0;
  Error err = types::BinaryReads(r, Candidate, Signature, weight);
  // The weight is assigned only after all three fields were read; on an error the key and
  // signature may already be overwritten.
  if (!err) Weight = weight;
  return err;
}

void Candidate::AddSubProposers(const Address& proposer, const BinData& proof) {
  subProposers.push_back(SubProposerInfo{proposer, proof});
  // Under this switch the list is ordered by address, whatever order the proposers were added in;
  // otherwise it stays in insertion order.
  if (types::TF_DETERMINISTIC_RANDOM_FOR_TEST)
    std::stable_sort(subProposers.begin(), subProposers.end(),
                     [](const SubProposerInfo& a, const SubProposerInfo& b) { return a.Proposer < b.Proposer; });
}

// Sums the stage's votes afresh on each call. It looks the stage up with find, so asking about a
// stage without votes gives 0 and creates no entry.
int64_t Candidate::StageWeight(VoteStage stage) const {
  auto it = votes.find(stage);
  if (it == votes.end()) return 0;
  int64_t sum = 0;
  for (const auto& [voter, vote] : it->second)
    if (vote) sum += vote->Weight;
  return sum;
}

// Writes the fixed fields and the stage count, then the vote object, then each stage with its
// voters. Read depends on this exact order. The voter limits are checked before the first byte
// goes out, but a null vote is found only midway, so the output must be discarded on any error.
Error Candidate::Write(Writer& w, IWriteVoteObject& tr) const {
  if (!State) return errNoVoteObject();
  for (const auto& [stage, voters] : votes)
    if (voters.size() > MaxStageVoters)
      return Error::Text(util::strfmt::Sprintf("too many voters in stage %d: %d", stage, voters.size()));
  const auto stageCount = static_cast<uint16_t>(votes.size());
  if (Error err = types::BinaryWrites(w, Round, Blank, Backup, blankExist, vrfProof, stageCount)) return err;
  if (Error err = tr.WriteVoteObject(w, State)) return err;
  for (const auto& [stage, voters] : votes) {
    const auto count = static_cast<uint16_t>(voters.size());
    if (Error err = types::BinaryWrites(w, stage, count)) return err;
    for (const auto& [voter, vote] : voters) {  // the map keeps addresses ascending
      if (!vote) return types::ErrNilValue("Vote");
      if (Error err = types::BinaryWrites(w, voter, *vote)) return err;
    }
  }
  return {};
}

// Fills the candidate in place, so after an error it may hold some new fields and some old ones
// and should not be used. The vote object comes from the hook, which must consume exactly its own
// bytes, or the stage list that follows is misread.
Error Candidate::Read(ByteReader& r, IReadVoteObject& tr) {
  uint16_t stageCount = 0;
  if (Error err = types::BinaryReads(r, Round, Blank, Backup, blankExist, vrfProof, stageCount)) return err;
  Result<VoteObjectPtr> obj = tr.ReadVoteObject(r);
  if (!obj.ok()) return obj.error();
  if (!*obj) return errNoVoteObject();
  State = std::move(*obj);
  if (stageCount == 0) return {};
  // Each stage takes at least its number and its voter count.
  if (Error err = types::CheckListCount(r, stageCount, 3)) return err;
  votes.clear();
  for (uint16_t i = 0; i < stageCount; ++i) {
    VoteStage stage = 0;
    uint16_t count = 0;
    if (Error err = types::BinaryReads(r, stage, count)) return err;
    // A stage without voters gets no map entry, so an empty stage that was written does not
    // reappear after reading.
    if (count == 0) continue;
    // The claimed voter count is checked against the input before the loop allocates a Vote for
    // each entry.
    if (Error err = types::CheckListCount(r, count, VoterEntrySize)) return err;
    VotesInfoMap& voters = votes[stage];
    // If a stage number occurs twice, the later section replaces the earlier one instead of
    // merging with it.
    voters.clear();
    for (uint16_t j = 0; j < count; ++j) {
      Address voter{};
      auto vote = std::make_shared<Vote>();
      if (Error err = types::BinaryReads(r, voter, *vote)) return err;
      voters[voter] = std::move(vote);
    }
  }
  return {};
}

// A negative result means the first candidate is better, a positive one that the current best
// stays, and 0 is a tie the callers settle by key. Priorities 7 against 5 give -1.
int64_t defCompare(const CandidatePtr&, const CandidatePtr&, int64_t candPriority, int64_t bestPriority) {
  // The higher priority wins; computed without overflow.
  if (bestPriority > candPriority) return 1;
  if (bestPriority < candPriority) return -1;
  return 0;
}

// ---------------------------------------------------------------------------
// Candidate set.

template <class... A>
void VoteCandidates::trace(unsigned level, std::string_view format, const A&... args) const {
  // The set holds only the narrow IVoteObjectTraits, which has no Print. When the object behind it
  // is a full Traits, the line goes through its hook; otherwise, or when the pointer is null, it
  // goes to the process log.
  if (auto* t = dynamic_cast<Traits*>(tr)) {
    TracePrint(*t, level, format, args...);
  } else {
    util::clog::Printf(util::clog::CL_Consensus, level, false, format, args...);
  }
}

void VoteCandidates::Init(IVoteObjectTraits* hooks) {
  tr = hooks;
  candidates = CandidateMap{};
  round = 0;
}

void VoteCandidates::PrepareVote(RoundNum r) {
  candidates = CandidateMap{};
  round = r;
}

// Returns the stored candidate when it stands for the same object, so callers share one record and
// its votes. Under one key, a different object of the same round is refused, with the stored
// candidate returned beside the error, while one of another round replaces the old entry.
std::pair<CandidatePtr, Error> VoteCandidates::AddCandidate(const Digest& key, RoundNum r, VoteObjectPtr object,
                                                            bool backup, bool blank, BinData vrfProof) {
  if (!object) return {nullptr, errNoVoteObject()};
  auto it = candidates.find(key);
  if (it != candidates.end() && it->second) {
    const CandidatePtr& stored = it->second;
    // Both keys are recomputed from round and object, because the caller's key is only the map
    // index and may not match the object.
    const Digest storedKey = tr->CalculateVoteObjectKey(stored->Round, stored->State);
    const Digest newKey = tr->CalculateVoteObjectKey(r, object);
    if (storedKey == newKey) {
      if (stored->Backup && !backup) stored->Backup = false;  // a primary proposal promotes a backup one
      return {stored, {}};
    }
    if (r == stored->Round) return {stored, errDuplicateCandidate()};
  }
  auto cand = std::make_shared<Candidate>();
  cand->Round = r;
  cand->State = std::move(object);
  cand->Backup = backup;
  cand->Blank = blank;
  cand->vrfProof = std::move(vrfProof);
  candidates[key] = cand;
  return {cand, {}};
}

CandidatePtr VoteCandidates::GetCandidate(const Digest& key, RoundNum r) const {
  auto it = candidates.find(key);
  // A key match alone is not enough: an entry left from another round counts as absent.
  if (it == candidates.end() || !it->second || it->second->Round != r) return nullptr;
  return it->second;
}

bool VoteCandidates::HaveCandidatesAfterRound(RoundNum r) const {
  // The given round itself counts, so with r = 12 a candidate of round 12 gives true.
  return std::any_of(candidates.begin(), candidates.end(),
                     [r](const auto& kv) { return kv.second && kv.second->Round >= r; });
}

// Drops entries below r and moves the set to round r. Keys of empty entries are listed too, but
// only real candidates go into the returned map.
std::pair<std::vector<Digest>, VoteCandidates::CandidateMap> VoteCandidates::ClearBeforeRound(RoundNum r) {
  std::vector<Digest> keys;
  CandidateMap removed;
  for (auto it = candidates.begin(); it != candidates.end();) {
    if (!it->second || it->second->Round < r) {
      keys.push_back(it->first);
      if (it->second) removed.emplace(it->first, it->second);
      // erase returns the next iterator, so the loop advances by itself only when it keeps an
      // entry.
      it = candidates.erase(it);
    } else {
      ++it;
    }
  }
  round = r;
  return {std::move(keys), std::move(removed)};
}

// Gives each non-blank candidate a blank counterpart, entered as a backup. The new objects are
// gathered first and added after the loop, so the map does not grow while it is being walked.
void VoteCandidates::registerBlankCandidates() {
  std::vector<std::pair<Digest, VoteObjectPtr>> twins;
  for (auto& [key, cand] : candidates) {
    if (!cand || cand->Blank || cand->blankExist) continue;
    // Set before the hook is asked, so a candidate for which the hook has no blank object is not
    // tried again at the next selection.
    cand->blankExist = true;
    VoteObjectPtr blank = tr->MakeBlankVoteObject(round, cand);
    if (!blank) continue;  // the hooks have no blank object for it
    twins.emplace_back(tr->CalculateVoteObjectKey(round, blank), std::move(blank));
  }
  for (auto& [key, blank] : twins) (void)AddCandidate(key, round, std::move(blank), true, true, BinData{});
}

// Considers only candidates whose Backup flag equals the argument. Without getPriority every
// priority is 0, so a positive cutoff then rejects them all. With cutoff 3 and priorities 2, 5 and
// 5, the first is dropped and the smaller key wins between the others, which gives the same choice
// whatever order they arrived in.
SelectedCandidate VoteCandidates::SelectBestCandidate(int64_t cutoffPriority, bool backup,
                                                      const FnGetPriority& getPriority,
                                                      const FnCompareCandidate& compare) {
  registerBlankCandidates();
  SelectedCandidate best;
  int64_t bestPriority = 0;
  for (const auto& [key, cand] : candidates) {
    if (!cand || cand->Backup != backup) continue;
    const int64_t p = getPriority ? getPriority(cand) : 0;
    if (p < cutoffPriority) continue;
    if (!best.cand) {
      best = {key, cand};
      bestPriority = p;
      continue;
    }
    const int64_t c = compare ? compare(cand, best.cand, p, bestPriority) : defCompare(cand, best.cand, p, bestPriority);
    if (c < 0) {
      best = {key, cand};
      bestPriority = p;
    } else if (c == 0 && key < best.key) {
      best = {key, cand};  // a tie keeps the best priority
    }
  }
  if (best.cand)
    trace(6, "SelectBestCandidate BEST : round=%d  %s\n", best.cand->Round, tr->GetDesc(best.key, best.cand->State));
  return best;
}

// Ranks primary candidates by stage weight first, then by compare, then by the smaller key.
// Weights 5 and 5 with priorities 2 and 7 select the second under defCompare, but a third of
// weight 6 beats both even at priority 0, if the cutoffs let it through.
SelectedCandidate VoteCandidates::SelectMostVotedCandidate(VoteStage stage, int64_t cutoffVote,
                                                           int64_t cutoffPriority, const FnGetPriority& getPriority,
                                                           const FnCompareCandidate& compare) {
  registerBlankCandidates();
  SelectedCandidate best;
  int64_t maxVote = -1;
  int64_t bestPriority = 0;
  for (const auto& [key, cand] : candidates) {
    if (!cand || cand->Backup) continue;
    const int64_t v = cand->StageWeight(stage);
    (void)cand->GetVotes(stage);
    if (v < cutoffVote) continue;
    const int64_t p = getPriority ? getPriority(cand) : 0;
    if (p < cutoffPriority) continue;
    bool take = false;
    bool keepPriority = false;
    if (!best.cand || v > maxVote) {
      take = true;
    } else if (v == maxVote) {
      const int64_t c =
          compare ? compare(cand, best.cand, p, bestPriority) : defCompare(cand, best.cand, p, bestPriority);
      if (c < 0) {
        take = true;
      } else if (c == 0 && key < best.key) {
        take = true;
        keepPriority = true;
      }
    }
    if (!take) continue;
    best = {key, cand};
    maxVote = v;
    // After a tie settled by key the older priority stays the yardstick. This matters only with a
    // custom compare, since defCompare reports a tie only for equal priorities.
    if (!keepPriority) bestPriority = p;
  }
  if (best.cand)
    trace(6, "SelectMostVotedCandidate BEST : round=%d  %s\n", best.cand->Round,
          tr->GetDesc(best.key, best.cand->State));
  return best;
}

// Collects the primary-grade candidates that the comparison marks as the same as best. Nothing is
// collected when best is null, blank or a backup. The other counters serve only the trace line.
std::vector<CandidatePtr> VoteCandidates::CollectSubProposers(const CandidatePtr& best,
                                                              const FnCompareProposer& compareProposer) {
  std::vector<CandidatePtr> out;
  if (!best || best->Blank || best->Backup || !compareProposer) return out;
  int priCand = 0, priBlank = 0, priEqPrev = 0, secCand = 0, secBlank = 0, secEqPrev = 0, backupCand = 0,
      backupBlank = 0;
  for (const auto& [key, cand] : candidates) {
    if (!cand) continue;
    const ProposerComparison cmp = compareProposer(best, cand);
    switch (cmp.grade) {
      case -1:
        // One grade of -1 discards everything collected so far and ends the search without a trace
        // line.
        return {};
      case 0:
        ++(cand->Blank ? backupBlank : backupCand);
        break;
      case 1:
        ++(cand->Blank ? priBlank : priCand);
        if (cmp.sameAsPrev) ++priEqPrev;
        if (cmp.same) out.push_back(cand);
        break;
      case 2:
        ++(cand->Blank ? secBlank : secCand);
        if (cmp.sameAsPrev) ++secEqPrev;
        break;
      default:
        break;
    }
  }
  trace(7,
        "CollVoteCand: round= %d, subProposers/allProposers= %d/%d, priCand= %d, priBlank= %d, priEqPrev= %d, "
        "secCand= %d, secBlank= %d, secEqPrev= %d, backupCand= %d, backupBlank= %d\n",
        best->Round, out.size(), candidates.size(), priCand, priBlank, priEqPrev, secCand, secBlank, secEqPrev,
        backupCand, backupBlank);
  return out;
}

// ---------------------------------------------------------------------------
// Stage tally.

void VoteState::Init(VoteCandidates* set) {
  candidates = set;
  // The hooks pointer is copied here, so a later Init of the set with other hooks does not reach
  // this tally until it is initialized again.
  tr = set ? set->GetTraits() : nullptr;
  votes = VotesInfoMap{};
  totalWeight = 0;
  maxWeight = 0;
  result.reset();
  finalized = false;
  expired = false;
}

// Resets the tally for a new vote but keeps the set and hooks from Init. Votes already filed in
// the candidates' stage maps are not touched.
void VoteState::PrepareVote() {
  votes = VotesInfoMap{};
  totalWeight = 0;
  maxWeight = 0;
  result.reset();
  finalized = false;
  expired = false;
}

// Returns true when this vote raises the highest candidate weight and that weight passes two
// thirds. It can therefore be true again for later votes on the same candidate, while result keeps
// the first one that passed.
std::pair<bool, Error> VoteState::AddVote(VoteStage stage, const std::optional<Digest>& key, const Address& voter,
                                          int64_t weight, const VSign& signature, RoundNum round,
                                          const CandidatePtr& cand) {
  if (!cand || !cand->State) return {false, errNoVoteObject()};
  if (candidates == nullptr || tr == nullptr) return {false, Error::Text("vote state is not initialized")};
  const Digest candKey = key ? *key : tr->CalculateVoteObjectKey(cand->Round, cand->State);
  if (auto it = votes.find(voter); it != votes.end() && it->second) {
    // Repeating the same vote is harmless and not counted again; another key or signature from
    // that voter is an error. The stage is not compared, as a tally holds one vote per voter.
    if (it->second->Candidate == candKey && it->second->Signature == signature) return {false, {}};
    return {false, errDuplicateVote()};
  }
  // Registration comes before any tally change, so a refused candidate leaves votes and weights as
  // they were.
  auto [registered, err] = candidates->AddCandidate(candKey, round, cand->State, cand->Backup, cand->Blank, cand->vrfProof);
  if (err) return {false, err};
  auto vote = std::make_shared<Vote>();
  vote->Candidate = candKey;
  vote->Signature = signature;
  vote->Weight = weight;
  cand->GetVotes(stage)[voter] = vote;
  votes[voter] = vote;
  totalWeight += weight;

  // Summed after the vote was filed, so it includes the new weight. Votes of 3 and then 4 for one
  // candidate raise maxWeight to 3 and then 7; another candidate reaching 5 changes nothing.
  const int64_t candWeight = cand->StageWeight(stage);
  const int64_t committeeSize = tr->GetTotalCommitteeWeight(round);
  if (candWeight > maxWeight) {
    maxWeight = candWeight;
    if (PassesTwoThirds(candWeight, committeeSize)) {
      if (!result) result = registered;
      return {true, {}};
    }
  }
  return {false, {}};
}

// Removes the tally's votes for dropped candidates. The Vote records are shared, so they live on
// while a removed candidate still holds them.
void VoteState::ClearVotes(const std::vector<Digest>& removedKeys,
                           const VoteCandidates::CandidateMap& removedCandidates) {
  bool removedAny = false;
  for (const Digest& key : removedKeys) {
    for (auto it = votes.begin(); it != votes.end();) {
      if (it->second && it->second->Candidate == key) {
        if (removedCandidates.count(key) != 0) totalWeight -= it->second->Weight;
        it = votes.erase(it);
        removedAny = true;
      } else {
        ++it;
      }
    }
  }
  // With votes gone the tally is open again, and GetVoteState can report prepared or started for
  // the current round.
  if (removedAny) finalized = false;
}

// Compares with the set's round first, and a missing set counts as round 0. With the set at 12,
// round 13 is before and round 11 ended; only round 12 depends on the finalized flag and on
// whether votes exist.
int VoteState::GetVoteState(RoundNum round) const {
  const RoundNum setRound = candidates ? candidates->GetRound() : 0;
  if (round > setRound) return VOTE_BEFORE;
  if (round < setRound) return VOTE_ENDED;
  if (finalized) return VOTE_ENDED;
  return votes.empty() ? VOTE_PREPARED : VOTE_STARTED;
}

}  // namespace qc::network::consensus
