// Judging proposals of the shard round-state consensus: the node's own view
// of the round (localInfo), the tests of a proposal against it, the
// priorities and the comparison with which a candidate is chosen in the
// prevote stages, and the bookkeeping of proposer qualifications that failed
// verification.
//
// Pure values and functions; the consensus object runs them on the node's
// processing thread.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <vector>

#include "ledger/account/pivotstate.h"
#include "ledger/roundstate/roundstate.h"
#include "node/localproc/consensus/rsrecords.h"

namespace qc::node::localproc::consensus {

// The committee total of every round and the weight a previous round state's
// votes must pass (more than two thirds of it).
inline constexpr int64_t RS_TOTAL_COMMITTEE_WEIGHT = 280;
inline constexpr int64_t RS_PREV_VOTES_MIN_EXCLUSIVE = RS_TOTAL_COMMITTEE_WEIGHT * 2 / 3;  // 186

struct localInfo {
  RoundNum round = 0;
  RoundNum prevRound = 0;
  RoundNum prunedRound = 0;
  Digest acctHash{};
  Digest recvHash{};
  Digest expressTxRefHash{};
  Digest dirHash{};
  Digest incentiveHash{};
  Digest vmPreviewHash{};
  Digest nextEpochPivotStateHash{};
  Digest nextEpochShardPivotStateHash{};
  ledger::account::PivotStatePtr pivotState;
};

using FnCommitteeWeight = std::function<int64_t(const Address& addr, RoundNum round)>;

// The votes that confirmed the previous round state carry more than two
// thirds of the committee weight: every vote's recorded weight must be the
// voter's committee weight at that round, and each voter counts once however
// often it is listed. True for a first round state (PrevNextRound 0).
bool isPrevVoteValid(const RSCandState& obj, const FnCommitteeWeight& weight);

// The proposal agrees with the node's own view of the round; incentiveInfo
// is the record the node prepared for the coming epoch change, or null.
bool isMatchingToLocalState(const localInfo& local, const RSCandState& obj,
                            const ledger::roundstate::IncentiveInfo* incentiveInfo);

// What the priority of a candidate needs besides the object.
struct rsPriorityInput {
  bool backup = false;          // a backup proposal or a blank twin
  bool recentProposer = false;  // the proposer proposed one of the last validated round states
  uint32_t voteCredit = 0;      // the proposer's vote credit in the pivot state in force
  bool matchesLocal = false;    // isMatchingToLocalState
  bool prevVotesValid = false;  // isPrevVoteValid (first stage only)
};

// The priority in the first (stage 0) and third (stage 2) prevote stages.
int rsPrimaryPriority(const localInfo& local, const RSCandState& obj, const rsPriorityInput& in, uint8_t stage);
// The priority in the second prevote stage.
int rsSecondStagePriority(const localInfo& local, const RSCandState& obj, bool backup);
// Second-stage comparison of a candidate against the best so far; a
// negative result prefers the candidate.
int rsCompareSecondStage(const RSCandState& best, int bestPriority, const RSCandState& cand, int candPriority);

// The incentive test of a received proposal against the incentive hash of
// the round state it builds on (null for a first round state).
bool rsCheckIncentive(const RSCore& core, const Digest* prevIncentiveHash);
// A carried incentive record is not older than the newest the node holds.
bool rsIncentiveIsCurrent(const RSCore& core, const ledger::roundstate::IncentiveInfo* newest);

// Proposer qualifications that failed verification.
//
// A failure is recorded against its round and its sender. The sender is
// penalised: its later proposals are refused without another verification
// until the node's epoch state is replaced. A round counts as a sortition
// failure of the node itself (a sign that its own epoch state is wrong) only
// once it is over and no proposer qualification of it verified; a single
// account sending bad proofs therefore cannot make the node re-sync.
class SortitionFailures {
 public:
  // Senders penalised at once, at most (further ones are still refused
  // their proposal, but not remembered).
  static constexpr size_t MaxPenalised = 4096;

  // A qualification from sender for round failed. Rounds at or below the
  // latest validated round are ignored.
  void RegisterFailure(RoundNum round, const Address& sender, RoundNum latestValidated);
  // A qualification for round verified.
  void RegisterVerified(RoundNum round);
  bool IsPenalised(const Address& sender) const { return penalised.count(sender) > 0; }

  // Closes the rounds below `current`: every closed round with failures and
  // no verified qualification is appended to the failed rounds. Returns true
  // when two or more failed rounds are then held (the node re-syncs its epoch
  // state; the caller clears the list).
  bool CloseRoundsBefore(RoundNum current);
  // Removes the failed rounds at or below round (and the open ones).
  void DeleteUpTo(RoundNum round);
  // Empties the failed rounds (a successful write; an epoch-state sync).
  void ClearRounds() { failedRounds.clear(); }
  // Forgets everything, penalties included (the epoch state was replaced).
  void Reset();

  // The failed rounds of the node, in the order registered, no duplicates.
  const std::vector<RoundNum>& Rounds() const { return failedRounds; }

 private:
  struct openRound {
    bool verified = false;
    std::set<Address> senders;
  };
  std::map<RoundNum, openRound> open;
  std::vector<RoundNum> failedRounds;
  std::set<Address> penalised;
};

}  // namespace qc::node::localproc::consensus
