// The bookkeeping of one consensus instance: the candidates proposed for a
// round (VoteCandidates), the votes of one voting stage (VoteState), the
// single vote (Vote), the candidate record with its votes by stage and its
// sub-proposers (Candidate), their wire forms, the rules that pick the
// candidate to vote for, and the text dump of the tallies.
//
// A consensus context owns one VoteCandidates and four VoteStates sharing
// it: the prevote stages 0, 1 and 2 and the precommit (stage 3). Everything
// here runs on the node's processing thread.
//
// Wire form of a Candidate: Round (4), Blank (1), Backup (1), blankExist (1),
// vrfProof (byte string), stage count (2), the vote object (written by the
// caller's hooks), then per stage in ascending order: stage (1), voter count
// (2), and per voter in ascending address order the address (24) and its
// Vote (98: key 32, signature 64, low 16 bits of the weight 2). The
// sub-proposers are not carried.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "network/consensus/traits.h"
#include "types/core/codec.h"

namespace qc::network::consensus {

using types::BinData;

// Size of a written Vote, and of one voter entry of a stage.
inline constexpr uint64_t VoteSize = 32 + 64 + 2;
inline constexpr uint64_t VoterEntrySize = 24 + VoteSize;
// The most voters one stage can carry (the count is 16-bit).
inline constexpr uint64_t MaxStageVoters = 0xFFFF;

// The threshold quotient of a committee total: (2 * total) / 3, truncated
// toward zero, without overflow for any total.
constexpr int64_t TwoThirdsQuota(int64_t total) { return (total / 3) * 2 + ((total % 3) * 2) / 3; }
// True when weight passes the agreement threshold of the committee total.
constexpr bool PassesTwoThirds(int64_t weight, int64_t total) { return weight > TwoThirdsQuota(total); }

// The check a precommit's justification passes before the precommit is
// counted: unless its candidate is blank, the weight of its validated carried
// prevotes must be above two thirds of the committee total ("insufficient
// precommit votes" otherwise).
Error CheckPrecommitJustification(const Candidate& cand, int64_t prevotedWeight, int64_t committeeTotal);

struct Vote {
  Digest Candidate{};  // the key of the candidate voted for
  VSign Signature{};
  int64_t Weight = 0;  // the voter's committee weight

  // The weight travels as its low 16 bits and reads back as 0 to 65535.
  Error Write(Writer& w) const;
  Error Read(ByteReader& r);
};

struct SubProposerInfo {
  Address Proposer{};
  BinData VrfProof;

  Error Write(Writer& w) const { return types::BinaryWrites(w, Proposer, VrfProof); }
  Error Read(ByteReader& r) { return types::BinaryReads(r, Proposer, VrfProof); }
  bool operator==(const SubProposerInfo&) const = default;
};

struct Candidate {
  RoundNum Round = 0;     // the round the object is proposed for
  VoteObjectPtr State;    // the object
  bool Blank = false;     // a blank vote object standing against a real candidate
  bool Backup = false;    // from a backup proposer, or a blank twin
  bool blankExist = false;  // a blank twin of this candidate is registered
  std::map<VoteStage, VotesInfoMap> votes;
  std::vector<SubProposerInfo> subProposers;
  BinData vrfProof;  // the proposer's VRF proof

  const BinData& GetProposerVrfProof() const { return vrfProof; }
  const std::vector<SubProposerInfo>& GetSubProposers() const { return subProposers; }
  // Appends one sub-proposer; under TF_DETERMINISTIC_RANDOM_FOR_TEST the list
  // is then sorted by Proposer.
  void AddSubProposers(const Address& proposer, const BinData& vrfProof);
  // The stage's voter map, created empty (and so written, with no voter) if
  // it was missing.
  VotesInfoMap& GetVotes(VoteStage stage) { return votes[stage]; }
  // The sum of the weights in the stage's voter map (0 without one).
  int64_t StageWeight(VoteStage stage) const;

  // The object goes through tr. Write fails for a stage of more than
  // MaxStageVoters voters or a missing object; Read stops at the first error,
  // keeping what it read so far.
  Error Write(Writer& w, IWriteVoteObject& tr) const;
  Error Read(ByteReader& r, IReadVoteObject& tr);
};

// What VoteState::GetVoteState tells of a round.
inline constexpr int VOTE_BEFORE = 0;    // the tally has not got to the round yet
inline constexpr int VOTE_PREPARED = 1;  // the round, no vote yet
inline constexpr int VOTE_STARTED = 2;   // the round, with votes
inline constexpr int VOTE_ENDED = 3;     // an earlier round, or the stage is finalized

// Callbacks of the selections.
using FnGetPriority = std::function<int64_t(const CandidatePtr& cand)>;
// Negative when cand is better than best, 0 when equal, positive when worse.
using FnCompareCandidate =
    std::function<int64_t(const CandidatePtr& cand, const CandidatePtr& best, int64_t candPriority, int64_t bestPriority)>;
// How a candidate stands against the best one.
struct ProposerComparison {
  bool same = false;        // a grade-1 candidate counts as a sub-proposer of the best
  bool sameAsPrev = false;  // same previous link (only counted)
  int grade = 0;            // -1 abort, 0 backup, 1 primary, 2 secondary
};
using FnCompareProposer = std::function<ProposerComparison(const CandidatePtr& best, const CandidatePtr& cand)>;

// The default comparison: the higher priority wins.
int64_t defCompare(const CandidatePtr& cand, const CandidatePtr& best, int64_t candPriority, int64_t bestPriority);

// A key and its candidate; none found gives the all-zero key and null.
struct SelectedCandidate {
  Digest key{};
  CandidatePtr cand;
};

// A selection as the prevote choice: none (a zero key) where it found no
// candidate.
inline PrevoteChoice PrevoteChoiceOf(const SelectedCandidate& sel) {
  if (!sel.cand) return {};
  return PrevoteChoice{sel.key, sel.cand};
}

class VoteCandidates {
 public:
  using CandidateMap = std::map<Digest, CandidatePtr>;

  // Stores the hooks (which must outlive the set), empties the map, round 0.
  void Init(IVoteObjectTraits* tr);
  // A new empty map for the round.
  void PrepareVote(RoundNum round);
  size_t GetCandidateCount() const { return candidates.size(); }
  RoundNum GetRound() const { return round; }
  IVoteObjectTraits* GetTraits() const { return tr; }
  const CandidateMap& GetCandidates() const { return candidates; }

  // The candidate stored under key (and the error "duplicate candidate" when
  // a different object of the same round holds the key), or the new one.
  std::pair<CandidatePtr, Error> AddCandidate(const Digest& key, RoundNum round, VoteObjectPtr object, bool backup,
                                              bool blank, BinData vrfProof);
  // The candidate under key if it is of that round, else null.
  CandidatePtr GetCandidate(const Digest& key, RoundNum round) const;
  bool HaveCandidatesAfterRound(RoundNum round) const;
  // Removes the candidates of rounds below round and sets round; returns the
  // removed keys and candidates for VoteState::ClearVotes.
  std::pair<std::vector<Digest>, CandidateMap> ClearBeforeRound(RoundNum round);

  SelectedCandidate SelectBestCandidate(int64_t cutoffPriority, bool backup, const FnGetPriority& getPriority,
                                        const FnCompareCandidate& compare);
  SelectedCandidate SelectMostVotedCandidate(VoteStage stage, int64_t cutoffVote, int64_t cutoffPriority,
                                             const FnGetPriority& getPriority, const FnCompareCandidate& compare);
  std::vector<CandidatePtr> CollectSubProposers(const CandidatePtr& best, const FnCompareProposer& compareProposer);

 private:
  void registerBlankCandidates();
  template <class... A>
  void trace(unsigned level, std::string_view format, const A&... args) const;

  IVoteObjectTraits* tr = nullptr;
  CandidateMap candidates;
  RoundNum round = 0;
};

class VoteState {
 public:
  // Shares the candidate set (which must outlive the tally) and its hooks.
  void Init(VoteCandidates* candidates);
  // Empty votes, zero totals, no result, flags cleared.
  void PrepareVote();

  // Records one vote; true when this vote raised the stage maximum above two
  // thirds of the committee total. With no key the candidate's own key is
  // used. "duplicate vote" for a second, different vote of the voter;
  // AddCandidate's error is passed on without recording the vote.
  std::pair<bool, Error> AddVote(VoteStage stage, const std::optional<Digest>& key, const Address& voter,
                                 int64_t weight, const VSign& signature, RoundNum round, const CandidatePtr& cand);
  // Drops the votes naming a removed key.
  void ClearVotes(const std::vector<Digest>& removedKeys, const VoteCandidates::CandidateMap& removedCandidates);

  const CandidatePtr& GetResult() const { return result; }
  void ClearResult() { result.reset(); }
  void SetFinalized() { finalized = true; }
  bool IsFinalized() const { return finalized; }
  void SetExpired() { expired = true; }
  bool IsExpired() const { return expired; }
  void ClearExpired() { expired = false; }
  // VOTE_BEFORE, VOTE_PREPARED, VOTE_STARTED or VOTE_ENDED for the round.
  int GetVoteState(RoundNum round) const;

  const VotesInfoMap& GetVotesMap() const { return votes; }
  int64_t GetTotalWeight() const { return totalWeight; }
  int64_t GetMaxWeight() const { return maxWeight; }
  VoteCandidates* GetCandidateSet() const { return candidates; }

 private:
  IVoteObjectTraits* tr = nullptr;
  VoteCandidates* candidates = nullptr;
  VotesInfoMap votes;
  int64_t totalWeight = 0;
  int64_t maxWeight = 0;
  CandidatePtr result;
  bool finalized = false;
  bool expired = false;
};

// The text dump of a context's tallies: the candidate table ("candidates >>")
// and the vote table ("vote states >>", the precommit labelled stage 10).
std::string FormatVoteTables(const VoteCandidates& candidates, std::span<const VoteState> prevoteStates,
                             const VoteState& precommitState);

}  // namespace qc::network::consensus
