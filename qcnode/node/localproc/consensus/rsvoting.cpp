/*
 * Turns a received candidate into yes/no answers and a number to rank it by. The caller runs the
 * vote and local-state tests first and passes their results to the priority function as flags; the
 * second stage ranks by a simpler priority and then by the contents of the cores. Failed proposer
 * qualifications are tracked separately: a round waits in the open map until it is closed, and
 * then either moves to the failed list or is dropped. Penalties on senders live apart from both
 * and last until Reset.
 */
#include "node/localproc/consensus/rsvoting.h"

#include <algorithm>

namespace qc::node::localproc::consensus {

// Looks at voters and weights only; v.Sign is not read here. With PrevNextRound 0 the vote list is
// ignored, whatever it holds.
bool isPrevVoteValid(const RSCandState& obj, const FnCommitteeWeight& weight) {
  if (!obj.Core) return false;
  const RoundNum prev = obj.Core->PrevNextRound;
  if (prev == 0) return true;
  std::set<Address> seen;
  int64_t sum = 0;
  for (const VoteInfo& v : obj.PrevVotes) {
    // Tested before the duplicate check, so a repeated vote with a wrong weight still rejects the
    // whole object.
    if (weight(v.Voter, prev) != static_cast<int64_t>(v.Weight)) return false;
    if (!seen.insert(v.Voter).second) continue;
    sum += v.Weight;
  }
  // 280 * 2 / 3 is 186 in integer arithmetic, so 187 is the smallest sum that passes.
  return sum > RS_PREV_VOTES_MIN_EXCLUSIVE;
}

bool isMatchingToLocalState(const localInfo& local, const RSCandState& obj,
                            const ledger::roundstate::IncentiveInfo* incentiveInfo) {
  if (!obj.Core) return false;
  const RSCore& c = *obj.Core;
  if (c.PrevNextRound != local.prevRound || c.AcctHash != local.acctHash || c.RecvHash != local.recvHash ||
      c.ExpressTxRefHash != local.expressTxRefHash || c.DirHash != local.dirHash)
    return false;
  if (c.PruneRound != local.prunedRound || c.VmPreviewHash != local.vmPreviewHash) return false;
  if (c.IncentiveHash != local.incentiveHash) return false;
  // Without a carried record incentiveInfo is not consulted, and the hash compared above decides
  // alone. With one, the node must have prepared an equal record, and the two pivot-state hashes
  // are compared with local, not with incentiveInfo.
  if (c.Incentive) {
    if (!incentiveInfo || !incentiveInfo->Equal(c.Incentive.get(), true)) return false;
    if (c.Incentive->NewEpochPivotStateHash != local.nextEpochPivotStateHash ||
        c.Incentive->NewEpochShardPivotStateHash != local.nextEpochShardPivotStateHash)
      return false;
  }
  return true;
}

// Agreement with the local view is worth 50, more than the other terms together (30 + 5 + 10 =
// 45), so a matching candidate outranks any that does not match. The top score is 95. A result of
// 0 can also come from a current candidate that earns no term.
int rsPrimaryPriority(const localInfo& local, const RSCandState& obj, const rsPriorityInput& in, uint8_t stage) {
  if (!obj.Core || obj.Core->PrevNextRound < local.prevRound) return 0;
  int p = (obj.Proposer != Address{} && !in.backup) ? 30 : 0;
  if (!in.recentProposer) p += 5;
  if (in.voteCredit < 10) p += 10;
  if (in.matchesLocal && (stage != 0 || in.prevVotesValid)) p += 50;
  return p;
}

int rsSecondStagePriority(const localInfo& local, const RSCandState& obj, bool backup) {
  if (!obj.Core || obj.Core->PrevNextRound < local.prevRound) return 0;
  // A current candidate gets at least 1, which keeps it above an outdated one at 0.
  return (obj.Proposer != Address{} && !backup) ? 31 : 1;
}

int rsCompareSecondStage(const RSCandState& best, int bestPriority, const RSCandState& cand, int candPriority) {
  if (bestPriority != candPriority) return bestPriority - candPriority;
  // A missing core is compared as a default one, so neither side is dereferenced as null.
  const RSCore empty;
  const RSCore& b = best.Core ? *best.Core : empty;
  const RSCore& c = cand.Core ? *cand.Core : empty;
  if (b.PrevNextRound != c.PrevNextRound) return b.PrevNextRound >= c.PrevNextRound ? 1 : -1;
  if (b.TotalAddedTxCount != c.TotalAddedTxCount) return b.TotalAddedTxCount >= c.TotalAddedTxCount ? 1 : -1;
  const int s = b.TotalShardSupply.Cmp(c.TotalShardSupply);
  if (s < 0) return -1;
  if (s > 0) return 1;
  if (b.TotalUnactivatedBalance != c.TotalUnactivatedBalance) return 1;
  return 0;
}

// Incentive hashes form a chain: a new record must link to the previous hash, and without a record
// the previous hash must be carried on unchanged. A null prevIncentiveHash skips the link test,
// but a record must still match its own hash.
bool rsCheckIncentive(const RSCore& core, const Digest* prevIncentiveHash) {
  if (core.Incentive) {
    if (core.IncentiveHash != core.Incentive->CalculateHash()) return false;
    return !prevIncentiveHash || core.Incentive->PrevLink == *prevIncentiveHash;
  }
  return !prevIncentiveHash || core.IncentiveHash == *prevIncentiveHash;
}

bool rsIncentiveIsCurrent(const RSCore& core, const ledger::roundstate::IncentiveInfo* newest) {
  if (!core.Incentive || !newest) return true;
  // Both values must hold separately: epoch 4 at round 99 fails against epoch 3 at round 100.
  return core.Incentive->NewEpoch >= newest->NewEpoch && core.Incentive->NewEpochRound >= newest->NewEpochRound;
}

void SortitionFailures::RegisterFailure(RoundNum round, const Address& sender, RoundNum latestValidated) {
  // Done before the round is looked at, so a failure for an already validated round still
  // penalises its sender.
  if (penalised.size() < MaxPenalised) penalised.insert(sender);
  if (latestValidated >= round) return;
  openRound& o = open[round];
  // Closing a round only asks whether this set is empty, so capping it loses nothing.
  if (o.senders.size() < MaxPenalised) o.senders.insert(sender);
}

// Creates the entry if needed, so it does not matter whether the success or a failure of the round
// arrives first.
void SortitionFailures::RegisterVerified(RoundNum round) { open[round].verified = true; }

bool SortitionFailures::CloseRoundsBefore(RoundNum current) {
  // The map is ordered by round, so the loop can stop at the first one not below current.
  for (auto it = open.begin(); it != open.end() && it->first < current;) {
    if (!it->second.verified && !it->second.senders.empty() &&
        std::find(failedRounds.begin(), failedRounds.end(), it->first) == failedRounds.end())
      failedRounds.push_back(it->first);
    it = open.erase(it);
  }
  // The list is not cleared here, so later calls keep returning true until the caller clears it.
  return failedRounds.size() >= 2;
}

void SortitionFailures::DeleteUpTo(RoundNum round) {
  // The failed list is in order of registration and has to be scanned whole, while the ordered map
  // can be cut at the first key above round. Penalties stay.
  failedRounds.erase(std::remove_if(failedRounds.begin(), failedRounds.end(), [&](RoundNum r) { return r <= round; }),
                     failedRounds.end());
  open.erase(open.begin(), open.upper_bound(round));
}

void SortitionFailures::Reset() {
  open.clear();
  failedRounds.clear();
  penalised.clear();
}

}  // namespace qc::node::localproc::consensus
