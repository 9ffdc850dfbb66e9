/*
 * Answers questions about past rounds by walking round states from newer to older. The committee
 * collectors wrap their own source of states in a callback and share one walk, which takes two
 * rounds for free and then follows lookups. Seeds and the emergency level start from a round two
 * back, and the vote history merges each account's roles in a round into one entry. Nothing is
 * kept between calls; the walks end on a missing state, a bound, or a step that does not go back.
 */
#include "ledger/world/cmtrounds.h"

#include <array>

#include "util/assert/assert.h"

namespace qc::ledger::world {

using account::rsVote;
using account::RSVoteHistory;
using roundstate::GetRSFn;
using roundstate::LedgerRoundStates;
using roundstate::RoundStatePtr;
using roundstate::SubProposer;
using roundstate::VoteInfo;
using types::Digest;
using types::RoundNum;

namespace {

// The bytes are written out by shifts so that hosts of either byte order hash the same input;
// round 258 becomes 0, 0, 1, 2.
Digest cmtSeedOf(RoundNum round, const Digest& root) {
  const std::array<uint8_t, 4> r{static_cast<uint8_t>(round >> 24), static_cast<uint8_t>(round >> 16),
                                 static_cast<uint8_t>(round >> 8), static_cast<uint8_t>(round)};
  return types::GetSumDigest({types::ByteView(r.data(), r.size()), types::ByteView(root.data(), root.size())});
}

}  // namespace

std::vector<RoundNum> _collectCommitteeRounds(RoundNum round, int duration, const PreviousRoundFn& previous) {
  std::vector<RoundNum> out;
  RoundNum r = round;
  for (int i = 0; i < FIXED_COMMITTEE_ROLLING; ++i) {
    // Stopping at 0 also keeps the unsigned decrement below from wrapping: round 1 yields just
    // {1}, whatever the duration.
    if (duration <= 0 || r == 0) return out;
    out.push_back(r);
    --duration;
    --r;
  }
  if (round == 0) return out;
  // Starts from round - 1, the last round taken above, and not from r, which is already one lower.
  // With states 5, 6 and 8 and round 10, previous(9) looks at 8 and finds 8, then previous(8)
  // looks at 7 and finds 6.
  r = previous(round - 1);
  while (r != 0 && duration > 0) {
    out.push_back(r);
    --duration;
    const RoundNum p = previous(r);
    // The walk only goes back; a source that does not ends it.
    if (p >= r) break;
    r = p;
  }
  return out;
}

std::vector<RoundNum> collectCommitteeRoundsOver(RoundNum round, int duration, const StateRoundAtFn& stateAt) {
  return _collectCommitteeRounds(round, duration, [&stateAt](RoundNum r) -> RoundNum {
    // Nothing lies before round 1, and r - 1 would wrap for 0.
    if (r <= 1) return 0;
    // Asks at r - 1 because the state in force at r may be that of r itself, which would not move
    // the walk back. A missing state becomes 0, the end of the walk.
    std::optional<RoundNum> next = stateAt(r - 1);
    return next ? *next : 0;
  });
}

std::vector<RoundNum> CollectRSCommitteeRounds(LedgerRoundStates& chain, RoundNum round, int duration) {
  return collectCommitteeRoundsOver(round, duration, [&chain](RoundNum r) -> std::optional<RoundNum> {
    RoundStatePtr s = chain.GetRoundState(r);
    if (!s) return std::nullopt;
    return s->Core.NextRound;
  });
}

std::vector<RoundNum> CollectShardRSCommitteeRounds(const std::function<RoundStatePtr(RoundNum)>& shardStateAt,
                                                    RoundNum round, int duration) {
  return collectCommitteeRoundsOver(round, duration, [&shardStateAt](RoundNum r) -> std::optional<RoundNum> {
    RoundStatePtr s = shardStateAt(r);
    if (!s) return std::nullopt;
    return s->Core.NextRound;
  });
}

std::vector<RoundNum> CollectWRSCommitteeRounds(const IWorldView& world, RoundNum round, int duration) {
  return collectCommitteeRoundsOver(round, duration, [&world](RoundNum r) -> std::optional<RoundNum> {
    WRSCorePtr w = world.GetWorldRoundState(r);
    if (!w) return std::nullopt;
    return w->NextRound;
  });
}

std::pair<Digest, bool> GetConsensusSeedHash(const IWorldView& world, RoundNum round) {
  const RoundNum r = round > stable_wrs_round ? round - stable_wrs_round : 0;
  WRSCorePtr w = world.GetValidatedWorldRoundState(r);
  // The seed is computed even without a usable state, over a blank root, so callers must look at
  // ok. For round 11 with 8 as the newest state, the root of 8 is used but ok is false, since 8 is
  // not 9.
  const Digest seed = cmtSeedOf(round, w ? w->RootHash : types::BlankDigest);
  const bool ok = r > 1 && w && w->NextRound == r;
  return {seed, ok};
}

Digest GetShardConsensusSeedHash(LedgerRoundStates& chain, RoundNum round) {
  // Rounds up to 2 are looked up under their own number here, while the world seed uses 0 for
  // them.
  const RoundNum r = round > stable_wrs_round ? round - stable_wrs_round : round;
  RoundStatePtr s = chain.GetRoundState(r);
  if (!s) return types::BlankDigest;
  return cmtSeedOf(round, s->Core.AcctHash);
}

int GetEmergencyLevel(types::ShardNum shard, RoundNum round, const WorldRoundStateGetter& getter) {
  const RoundNum r = round > stable_wrs_round ? round - stable_wrs_round : 0;
  WRSCorePtr w = getter(r);
  int64_t level = 0;
  // The comparison guards the unsigned subtraction; looking at 18 and finding the state of 15 adds
  // 3.
  if (w && w->NextRound < r) level = static_cast<int64_t>(r - w->NextRound);
  for (int i = 0; i < emergencyRoundSpan && w; ++i) {
    // Read before w moves to the previous state below. Without a shard, -1 stays under the
    // threshold and only the lag counts; a difference of 5 adds 4.
    const int d = shard < 0 ? -1 : w->RoundDiffs.GetDiff(shard);
    w = getter(w->PrevNextRound);
    if (d > emergencyRoundDiff) level += d - emergencyRoundDiff;
  }
  return level > INT32_MAX ? INT32_MAX : static_cast<int>(level);
}

RSVoteHistory collectRSVoteHistoryOver(const GetRSFn& getRS, RoundNum start, RoundNum end) {
  RSVoteHistory history;
  if (end == 0) return history;
  for (RoundStatePtr s = getRS(end - 1); s && s->Core.NextRound >= start;) {
    const RoundNum round = s->Core.NextRound;
    // A blank state contributes no entries, but the walk still continues through it.
    if (!s->IsBlank()) {
      // Voters go first, then sub proposers, then the proposer, so the later steps find an
      // account's entry for this round at the back of its list. In proposed, -1 means only voted,
      // 1 sub-proposed and 0 proposed.
      for (const VoteInfo& v : s->Validators) history[v.Voter].push_back(rsVote{round, -1, v.Weight});
      for (const SubProposer& sp : s->SubProposers) {
        std::vector<rsVote>& l = history[sp.Proposer];
        // An account that voted and sub-proposed keeps one entry with its vote weight; a second
        // entry would count the round twice.
        if (!l.empty() && l.back().round == round) {
          l.back().proposed = 1;
        } else {
          l.push_back(rsVote{round, 1, 0});
        }
      }
      std::vector<rsVote>& l = history[s->Proposer];
      if (!l.empty() && l.back().round == round) {
        util::assert::Should(l.back().proposed != 1, "account is both a proposer and a sub proposer");
        // Overwrites a sub proposer mark, so the proposer role wins after the report.
        l.back().proposed = 0;
      } else {
        l.push_back(rsVote{round, 0, 0});
      }
    }
    // The walk only goes back; a state that does not lead back ends it.
    if (s->Core.PrevNextRound >= round) break;
    s = getRS(s->Core.PrevNextRound);
  }
  return history;
}

RSVoteHistory collectRSVoteHistory(LedgerRoundStates& chain, RoundNum start, RoundNum end) {
  return collectRSVoteHistoryOver([&chain](RoundNum r) { return chain.GetRoundState(r); }, start, end);
}

}  // namespace qc::ledger::world
