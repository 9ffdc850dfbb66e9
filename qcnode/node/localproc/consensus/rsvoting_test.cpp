/*
 * Exercises the proposal tests, the priorities and the failure bookkeeping with small hand-built
 * objects. Most tests start from a case that passes, then change one input at a time, so a wrong
 * result points at a single rule. The steps within a test build on each other, because the objects
 * and the failure tracker keep their state from one expectation to the next.
 */
#include "node/localproc/consensus/rsvoting.h"

#include <gtest/gtest.h>

namespace qc::node::localproc::consensus {
namespace {

// Every byte is b, so the weight function of the vote test can recover the voter's number from
// a[0].
Address rvAddr(uint8_t b) {
  Address a{};
  a.fill(b);
  return a;
}

// Builds a candidate for the round after prev. Hashes, totals and signatures keep their defaults,
// so two objects made with the same arguments tie in every comparison.
RSCandState rvObject(RoundNum prev, const std::vector<std::pair<uint8_t, uint16_t>>& votes) {
  RSCandState s;
  s.Proposer = rvAddr(1);
  s.Core = std::make_shared<RSCore>();
  s.Core->NextRound = prev + 1;
  s.Core->PrevNextRound = prev;
  for (auto [who, w] : votes) {
    VoteInfo v;
    v.Voter = rvAddr(who);
    v.Weight = w;
    s.PrevVotes.push_back(v);
  }
  return s;
}

TEST(RSVoting, PreviousVotesNeedMoreThanTwoThirdsOfDistinctVoters) {
  // Voter n has weight 40 + n at the previous round; voter 99 weighs 0.
  FnCommitteeWeight weight = [](const Address& a, RoundNum r) -> int64_t {
    // Weights must be asked for at PrevNextRound, which is 10 here, and not at NextRound, which is
    // 11. The first round state has to return before any lookup.
    EXPECT_EQ(r, 10u);
    return a[0] == 99 ? 0 : 40 + a[0];
  };
  struct Case {
    const char* name;
    RoundNum prev;
    std::vector<std::pair<uint8_t, uint16_t>> votes;
    bool want;
  } cases[] = {
      {"first round state", 0, {}, true},
      {"186 is not enough", 10, {{1, 41}, {2, 42}, {3, 43}, {20, 60}}, false},
      {"187 passes", 10, {{1, 41}, {2, 42}, {4, 44}, {20, 60}}, true},
      {"a weight that differs from the committee's", 10, {{1, 41}, {2, 42}, {4, 45}, {20, 60}}, false},
      {"one valid vote repeated", 10, {{60, 100}, {60, 100}}, false},
      {"a repeat does not add weight", 10, {{1, 41}, {2, 42}, {3, 43}, {20, 60}, {3, 43}}, false},
      {"non-member with weight 0", 10, {{1, 41}, {2, 42}, {4, 44}, {20, 60}, {99, 0}}, true},
  };
  // The sums sit on both sides of the limit: 41 + 42 + 43 + 60 = 186 and 41 + 42 + 44 + 60 = 187.
  // Voter 60 listed twice would reach 200 if counted twice, but counts 100. In the same way the
  // repeated 43 would lift 186 to 229. The voter of weight 0 neither adds to the sum nor spoils
  // it.
  for (const auto& c : cases) EXPECT_EQ(isPrevVoteValid(rvObject(c.prev, c.votes), weight), c.want) << c.name;
}

TEST(RSVoting, MatchingTheLocalView) {
  localInfo local;
  local.prevRound = 9;
  local.prunedRound = 3;
  local.acctHash[0] = 1;
  local.recvHash[0] = 2;
  local.incentiveHash[0] = 3;
  RSCandState s = rvObject(9, {});
  RSCore& c = *s.Core;
  c.PruneRound = 3;
  c.AcctHash = local.acctHash;
  c.RecvHash = local.recvHash;
  c.IncentiveHash = local.incentiveHash;
  // The hashes not set above are default values on both sides and therefore agree.
  EXPECT_TRUE(isMatchingToLocalState(local, s, nullptr));

  struct Mut {
    const char* name;
    std::function<void(RSCore&)> f;
  } muts[] = {
      {"prev round", [](RSCore& x) { x.PrevNextRound = 8; }},
      {"accounts", [](RSCore& x) { x.AcctHash[1] = 9; }},
      {"receive", [](RSCore& x) { x.RecvHash[1] = 9; }},
      {"express", [](RSCore& x) { x.ExpressTxRefHash[1] = 9; }},
      {"directory", [](RSCore& x) { x.DirHash[1] = 9; }},
      {"prune", [](RSCore& x) { x.PruneRound = 4; }},
      {"vm preview", [](RSCore& x) { x.VmPreviewHash[1] = 9; }},
      {"incentive hash", [](RSCore& x) { x.IncentiveHash[1] = 9; }},
  };
  for (const auto& m : muts) {
    RSCandState t = s;
    // Copying s shares its core, so each case needs a core of its own; otherwise the mutations
    // would pile up in s and later cases would fail for an earlier reason.
    t.Core = std::make_shared<RSCore>(c);
    m.f(*t.Core);
    EXPECT_FALSE(isMatchingToLocalState(local, t, nullptr)) << m.name;
  }

  // A carried record must be the one the node prepared, with the pivot-state
  // hashes the node derives from it.
  auto inc = std::make_shared<ledger::roundstate::IncentiveInfo>();
  inc->Round = 10;
  inc->NewEpochPivotStateHash[0] = 7;
  // c refers to the core of s, so s now carries the record. Its IncentiveHash is left alone: this
  // function compares that hash with the local one and does not recompute it.
  c.Incentive = inc;
  EXPECT_FALSE(isMatchingToLocalState(local, s, nullptr));
  ledger::roundstate::IncentiveInfo mine = *inc;
  EXPECT_FALSE(isMatchingToLocalState(local, s, &mine)) << "the pivot-state hash differs";
  // Sets the local value that the record's hash is compared with, the one difference left between
  // the two sides.
  local.nextEpochPivotStateHash[0] = 7;
  EXPECT_TRUE(isMatchingToLocalState(local, s, &mine));
  // The pivot-state hashes still agree, so this refusal comes from comparing the records
  // themselves.
  mine.Round = 11;
  EXPECT_FALSE(isMatchingToLocalState(local, s, &mine));
}

TEST(RSVoting, PrioritiesAndTheSecondStageOrder) {
  localInfo local;
  local.prevRound = 9;
  RSCandState s = rvObject(9, {});
  rsPriorityInput in;
  in.voteCredit = 50;
  in.recentProposer = true;
  // Only the 30 for a named proposer that is not a backup counts: the proposer is recent, and a
  // credit of 50 is not below 10.
  EXPECT_EQ(rsPrimaryPriority(local, s, in, 0), 30);
  in.recentProposer = false;
  in.voteCredit = 3;
  // 30 + 5 for not being recent + 10 for a credit of 3 = 45.
  EXPECT_EQ(rsPrimaryPriority(local, s, in, 0), 45);
  in.matchesLocal = true;
  EXPECT_EQ(rsPrimaryPriority(local, s, in, 0), 45) << "stage 0 needs valid previous votes";
  // Stage 2 does not ask for valid previous votes, so the 50 is added: 45 + 50 = 95.
  EXPECT_EQ(rsPrimaryPriority(local, s, in, 2), 95);
  in.prevVotesValid = true;
  EXPECT_EQ(rsPrimaryPriority(local, s, in, 0), 95);
  in.backup = true;
  // A backup loses the 30 and keeps the rest: 5 + 10 + 50 = 65.
  EXPECT_EQ(rsPrimaryPriority(local, s, in, 0), 65);
  RSCandState old = rvObject(8, {});
  // An object built on round 8 is behind the local round 9 and scores 0, although the flags in the
  // input are still set.
  EXPECT_EQ(rsPrimaryPriority(local, old, in, 0), 0);
  EXPECT_EQ(rsSecondStagePriority(local, old, false), 0);
  EXPECT_EQ(rsSecondStagePriority(local, s, false), 31);
  EXPECT_EQ(rsSecondStagePriority(local, s, true), 1);

  RSCandState a = rvObject(9, {}), b = rvObject(9, {});
  // Different priorities give their plain difference, 31 - 1 = 30, and the cores are not
  // consulted.
  EXPECT_EQ(rsCompareSecondStage(a, 31, b, 1), 30);
  EXPECT_LT(rsCompareSecondStage(a, 1, b, 31), 0);
  b.Core->PrevNextRound = 10;
  EXPECT_EQ(rsCompareSecondStage(a, 31, b, 31), -1);
  // Levels the field again so that the comparison gets as far as the next one. The added count and
  // the supply are levelled in the same way further down.
  b.Core->PrevNextRound = 9;
  b.Core->TotalAddedTxCount = 5;
  EXPECT_EQ(rsCompareSecondStage(a, 31, b, 31), -1);
  EXPECT_EQ(rsCompareSecondStage(b, 31, a, 31), 1);
  a.Core->TotalAddedTxCount = 5;
  b.Core->TotalShardSupply = types::CurrencyFromI64(3);
  EXPECT_EQ(rsCompareSecondStage(a, 31, b, 31), -1);
  EXPECT_EQ(rsCompareSecondStage(b, 31, a, 31), 1);
  a.Core->TotalShardSupply = types::CurrencyFromI64(3);
  // With everything equal the result is 0, which is not negative, so the best so far stays.
  EXPECT_EQ(rsCompareSecondStage(a, 31, b, 31), 0);
  b.Core->TotalUnactivatedBalance = 1;
  EXPECT_EQ(rsCompareSecondStage(a, 31, b, 31), 1);
}

TEST(RSVoting, IncentiveChainOfAProposal) {
  Digest prev{};
  prev[0] = 4;
  RSCore c;
  c.IncentiveHash = prev;
  EXPECT_TRUE(rsCheckIncentive(c, &prev));
  EXPECT_TRUE(rsCheckIncentive(c, nullptr));
  // Without a record the hash must be carried over exactly; one changed byte breaks the chain.
  c.IncentiveHash[1] = 1;
  EXPECT_FALSE(rsCheckIncentive(c, &prev));
  c.Incentive = std::make_shared<ledger::roundstate::IncentiveInfo>();
  c.Incentive->PrevLink = prev;
  // Has to follow the assignment of PrevLink, since the test recomputes this hash from the
  // finished record.
  c.IncentiveHash = c.Incentive->CalculateHash();
  EXPECT_TRUE(rsCheckIncentive(c, &prev));
  Digest other = prev;
  other[2] = 1;
  EXPECT_FALSE(rsCheckIncentive(c, &other));
  // Without a previous hash the link to it is not tested, and the record still matches its own
  // hash.
  EXPECT_TRUE(rsCheckIncentive(c, nullptr));
  c.IncentiveHash = prev;
  EXPECT_FALSE(rsCheckIncentive(c, nullptr)) << "a carried record's own hash is always tested";

  ledger::roundstate::IncentiveInfo newest;
  newest.NewEpoch = 3;
  newest.NewEpochRound = 100;
  c.Incentive->NewEpoch = 3;
  c.Incentive->NewEpochRound = 100;
  EXPECT_TRUE(rsIncentiveIsCurrent(c, &newest));
  // Epoch and round are lowered one at a time, since either being behind is enough to make the
  // record outdated.
  c.Incentive->NewEpochRound = 99;
  EXPECT_FALSE(rsIncentiveIsCurrent(c, &newest));
  c.Incentive->NewEpochRound = 100;
  c.Incentive->NewEpoch = 2;
  EXPECT_FALSE(rsIncentiveIsCurrent(c, &newest));
  EXPECT_TRUE(rsIncentiveIsCurrent(c, nullptr));
}

TEST(RSVoting, OneSenderOfBadProofsCannotForceAResync) {
  SortitionFailures f;
  const Address bad = rvAddr(66);
  // The sender fails in rounds 11 and 12 while honest proposals verify.
  f.RegisterFailure(11, bad, 10);
  f.RegisterVerified(11);
  f.RegisterFailure(12, bad, 10);
  f.RegisterVerified(12);
  // Both rounds are closed here. Each had a failure, but also a verified qualification, so neither
  // is listed, while the penalty on the sender remains.
  EXPECT_FALSE(f.CloseRoundsBefore(13));
  EXPECT_TRUE(f.Rounds().empty());
  EXPECT_TRUE(f.IsPenalised(bad));
  EXPECT_FALSE(f.IsPenalised(rvAddr(1)));
  // The failure that came first does not count before the round is over.
  f.RegisterFailure(13, bad, 10);
  // Closing covers rounds below 13 only, so round 13 stays open and can still be cleared by the
  // success that follows.
  EXPECT_FALSE(f.CloseRoundsBefore(13));
  f.RegisterVerified(13);
  EXPECT_FALSE(f.CloseRoundsBefore(14));
  // Penalties outlast the closing of rounds; Reset is what lifts them.
  f.Reset();
  EXPECT_FALSE(f.IsPenalised(bad));
}

TEST(RSVoting, RoundsWithoutAnyVerifiedProposerMakeTheNodeResync) {
  SortitionFailures f;
  f.RegisterFailure(5, rvAddr(1), 10);  // at or below the validated round: ignored
  f.RegisterFailure(11, rvAddr(1), 10);
  f.RegisterFailure(11, rvAddr(2), 10);
  // Two senders failing in round 11 make one failed round, and two rounds are needed for true.
  EXPECT_FALSE(f.CloseRoundsBefore(12));
  EXPECT_EQ(f.Rounds(), std::vector<RoundNum>{11});
  EXPECT_FALSE(f.CloseRoundsBefore(12)) << "a round is listed once";
  f.RegisterFailure(13, rvAddr(3), 10);
  f.RegisterFailure(14, rvAddr(3), 10);
  // Round 13 is below 14 and joins round 11, which makes two. Round 14 itself stays open.
  EXPECT_TRUE(f.CloseRoundsBefore(14));
  EXPECT_EQ(f.Rounds(), (std::vector<RoundNum>{11, 13}));
  f.DeleteUpTo(11);
  EXPECT_EQ(f.Rounds(), std::vector<RoundNum>{13});
  // Takes round 13 off the failed list and round 14 out of the open ones.
  f.DeleteUpTo(14);
  EXPECT_FALSE(f.CloseRoundsBefore(20)) << "the open round 14 was deleted too";
  // A round 14 left open would have been listed by the call above, which would still return false
  // with a single entry. The empty list is what shows that it is gone.
  EXPECT_TRUE(f.Rounds().empty());
}

}  // namespace
}  // namespace qc::node::localproc::consensus
