/*
 * Checks the committee walk, the seeds, the emergency level and the vote history against small
 * hand-built chains. States are put into a map, adjusted through the returned references and then
 * stored, after which the functions under test are called. Gaps between the stored rounds are
 * deliberate: they make a lookup land on an older state, which is where the walks and the lag
 * calculation get their interesting results.
 */
#include "ledger/world/cmtrounds.h"

#include <gtest/gtest.h>

#include <map>
#include <vector>

#include "ledger/roundstate/roundstatechain_test.h"
#include "ledger/world/worldview_test.h"

namespace qc::ledger::world {

using account::rsVote;
using account::RSVoteHistory;
using roundstate::RoundState;
using roundstate::RoundStatePtr;
using roundstate::SubProposer;
using roundstate::VoteInfo;
using testing::Addr;
using types::Address;
using types::Digest;
using types::RoundNum;

namespace {

using testing::Addr;
using testing::AssertSpy;

// A round-state chain holding states of the given rounds (each linked to
// the one before), held by the chain (fewer than its cache limit).
struct CmtChainEnv {
  testing::RSEnv env;
  // Ordered by round, so Store pushes the oldest first. References returned by Put stay valid
  // while further rounds are added, because map nodes do not move.
  std::map<RoundNum, RoundState> states;

  // Gives each state a root that differs by round and the proposer Addr(90), so it does not count
  // as blank unless a test clears both. Putting the same round again replaces the earlier state.
  RoundState& Put(RoundNum round, RoundNum prev) {
    RoundState s;
    s.Core.NextRound = round;
    s.Core.PrevNextRound = prev;
    s.Core.AcctHash[0] = static_cast<uint8_t>(round);
    s.Proposer = Addr(90);
    return states[round] = s;
  }
  void Store() {
    for (auto& [r, s] : states) {
      (void)r;
      env.rsc.rsChain.pushRoundState(&s);
    }
  }
};

TEST(CommitteeRounds, Table) {
  CmtChainEnv c;
  // Round 3 is named as a predecessor but not stored. From 5 the walk asks for the state at 4,
  // finds none and ends, so 5 is the bottom round in the cases below.
  c.Put(5, 3);
  c.Put(6, 5);
  c.Put(8, 6);
  c.Store();
  struct Case {
    RoundNum round;
    int duration;
    std::vector<RoundNum> want;
  };
  // For round 10 the first two entries need no states; the lookups at 8, 7 and 5 then give 8, 6
  // and 5. Duration 4 cuts that off after 6, and round 0 or duration 0 gives nothing.
  const std::vector<Case> cases = {
      {1, 7, {1}},
      {2, 7, {2, 1}},
      {10, 7, {10, 9, 8, 6, 5}},
      {10, 4, {10, 9, 8, 6}},
      {10, 1, {10}},
      {10, 0, {}},
      {0, 7, {}},
      // From 7 the state in force at 6 is the one of round 6.
      {8, 7, {8, 7, 6, 5}},
  };
  for (const Case& tc : cases) {
    EXPECT_EQ(CollectRSCommitteeRounds(c.env.rsc, tc.round, tc.duration), tc.want) << tc.round << "/" << tc.duration;
  }
}

TEST(CommitteeRounds, WorldAndShardSourcesWalkTheSameWay) {
  testing::FakeWorldView world;
  world.Add(5, 3);
  world.Add(6, 5);
  world.Add(8, 6);
  EXPECT_EQ(CollectWRSCommitteeRounds(world, 10, WRS_COMMITTEE_ROLLING), (std::vector<RoundNum>{10, 9, 8, 6, 5}));

  std::map<RoundNum, RoundStatePtr> shard;
  for (RoundNum r : {5u, 6u, 8u}) {
    auto s = std::make_shared<RoundState>();
    // Only NextRound is filled in, since the committee walk looks states up by round and does not
    // read PrevNextRound.
    s->Core.NextRound = r;
    shard[r] = s;
  }
  auto at = [&shard](RoundNum r) -> RoundStatePtr {
    // upper_bound gives the first state after r, so its predecessor is the newest one at or before
    // r: asking for 7 returns 6, and asking for 4 returns null.
    auto it = shard.upper_bound(r);
    return it == shard.begin() ? nullptr : std::prev(it)->second;
  };
  EXPECT_EQ(CollectShardRSCommitteeRounds(at, 10, RS_COMMITTEE_ROLLING), (std::vector<RoundNum>{10, 9, 8, 6, 5}));
}

TEST(CommitteeRounds, SourceThatDoesNotGoBackEndsTheWalk) {
  // previous() answering its own round would repeat it for ever.
  auto rounds = _collectCommitteeRounds(10, 7, [](RoundNum r) { return r; });
  EXPECT_EQ(rounds, (std::vector<RoundNum>{10, 9, 9}));
}

TEST(ConsensusSeed, WorldSeed) {
  testing::FakeWorldView world;
  // Rebuilds the expected digest separately from the code under test, so a change of byte order or
  // of field order shows up here.
  auto seedOf = [](RoundNum round, const Digest& root) {
    const uint8_t r[4] = {static_cast<uint8_t>(round >> 24), static_cast<uint8_t>(round >> 16),
                          static_cast<uint8_t>(round >> 8), static_cast<uint8_t>(round)};
    return types::GetSumDigest({types::ByteView(r, 4), types::ByteView(root.data(), root.size())});
  };
  // These rounds look at 0, 0 and 1 in an empty world, so the seed falls back to the blank root
  // and is marked not ok.
  for (RoundNum round : {1u, 2u, 3u}) {
    auto [seed, ok] = GetConsensusSeedHash(world, round);
    EXPECT_EQ(seed, seedOf(round, types::BlankDigest)) << round;
    EXPECT_FALSE(ok);
  }
  auto w1 = world.Add(1, 0);
  auto [s3, ok3] = GetConsensusSeedHash(world, 3);
  EXPECT_EQ(s3, seedOf(3, w1->RootHash));
  EXPECT_FALSE(ok3);  // round 1 is not above 1

  auto w8 = world.Add(8, 1);
  auto [s10, ok10] = GetConsensusSeedHash(world, 10);
  EXPECT_EQ(s10, seedOf(10, w8->RootHash));
  EXPECT_TRUE(ok10);
  auto [s11, ok11] = GetConsensusSeedHash(world, 11);
  EXPECT_EQ(s11, seedOf(11, w8->RootHash));
  EXPECT_FALSE(ok11);  // the state in force at 9 is the one of round 8
}

TEST(ConsensusSeed, ShardSeed) {
  CmtChainEnv c;
  c.Put(1, 0);
  c.Put(5, 1);
  c.Store();
  const RoundState& s1 = c.states[1];
  const RoundState& s5 = c.states[5];
  auto seedOf = [](RoundNum round, const Digest& root) {
    const uint8_t r[4] = {static_cast<uint8_t>(round >> 24), static_cast<uint8_t>(round >> 16),
                          static_cast<uint8_t>(round >> 8), static_cast<uint8_t>(round)};
    return types::GetSumDigest({types::ByteView(r, 4), types::ByteView(root.data(), root.size())});
  };
  // Round 2 looks at 2 and round 6 at 4, and both find the state of round 1; round 7 looks at 5
  // and finds that state exactly. Round 0 has no state, so the result is the blank digest itself
  // and not a hash over it.
  EXPECT_EQ(GetShardConsensusSeedHash(c.env.rsc, 2), seedOf(2, s1.Core.AcctHash));
  EXPECT_EQ(GetShardConsensusSeedHash(c.env.rsc, 6), seedOf(6, s1.Core.AcctHash));
  EXPECT_EQ(GetShardConsensusSeedHash(c.env.rsc, 7), seedOf(7, s5.Core.AcctHash));
  EXPECT_EQ(GetShardConsensusSeedHash(c.env.rsc, 0), types::BlankDigest);
}

TEST(EmergencyLevel, LagAndShardDifferences) {
  testing::FakeWorldView world;
  auto getter = [&world](RoundNum r) { return world.GetWorldRoundState(r); };
  EXPECT_EQ(GetEmergencyLevel(0, 20, getter), 0);  // no world state at all

  // A difference of 1 equals the threshold and adds nothing, so the first checks measure lag
  // alone.
  world.Add(10, 9)->RoundDiffs = difflist::DiffList({1, 1});
  world.Add(15, 10)->RoundDiffs = difflist::DiffList({1, 1});
  // Round 20 looks at 18, whose state is the one of 15: 3 behind.
  EXPECT_EQ(GetEmergencyLevel(0, 20, getter), 3);
  EXPECT_EQ(GetEmergencyLevel(0, 17, getter), 0);
  // Changes the older state, which is reached only by stepping back from 15. Shard 1 then gets 5 -
  // 1 = 4, while shard 0 keeps its difference of 1 and stays at 0.
  world.states[10]->RoundDiffs = difflist::DiffList({1, 5});
  EXPECT_EQ(GetEmergencyLevel(1, 17, getter), 4);
  EXPECT_EQ(GetEmergencyLevel(0, 17, getter), 0);
  EXPECT_EQ(GetEmergencyLevel(7, 17, getter), 0);   // beyond the list
  EXPECT_EQ(GetEmergencyLevel(-1, 17, getter), 0);  // no shard
}

TEST(EmergencyLevel, AtMostTenStatesExamined) {
  testing::FakeWorldView world;
  auto getter = [&world](RoundNum r) { return world.GetWorldRoundState(r); };
  for (RoundNum r = 1; r <= 12; ++r) world.Add(r, r - 1)->RoundDiffs = difflist::DiffList({2});
  // Round 14 looks at 12, which exists, so there is no lag. Each examined state adds 2 - 1 = 1,
  // and the walk stops after rounds 12 down to 3; without the bound the result would be 12.
  EXPECT_EQ(GetEmergencyLevel(0, 14, getter), 10);
}

TEST(VoteHistory, CollectedNewestFirst) {
  CmtChainEnv c;
  const Address a = Addr(1), b = Addr(2);
  c.Put(4, 3).Validators.push_back(VoteInfo{a, 1, {}});  // before start
  {
    RoundState& s = c.Put(5, 4);
    s.Validators.push_back(VoteInfo{a, 2, {}});
    s.SubProposers.push_back(SubProposer{b, {}});
  }
  {
    RoundState& s = c.Put(6, 5);
    s.Core.AcctHash = Digest{};
    s.Proposer = Address{};  // blank: skipped
    // The weight of 9 would appear in the history of a if the blank round were not skipped.
    s.Validators.push_back(VoteInfo{a, 9, {}});
  }
  {
    RoundState& s = c.Put(7, 6);
    s.Proposer = a;
    s.Validators.push_back(VoteInfo{b, 3, {}});
    s.SubProposers.push_back(SubProposer{b, {}});
  }
  c.Put(9, 7).Proposer = b;  // at end: outside
  c.Store();

  // Starts from the state in force at 8, which is that of round 7, passes through the blank 6 to
  // 5, and ends at 4, which lies below start.
  RSVoteHistory h = collectRSVoteHistory(c.env.rsc, 5, 9);
  EXPECT_EQ(h[a], (std::vector<rsVote>{{7, 0, 0}, {5, -1, 2}}));
  // In round 7 b both voted and sub-proposed, which gives one entry with weight 3; in round 5 it
  // only sub-proposed, so the weight is 0.
  EXPECT_EQ(h[b], (std::vector<rsVote>{{7, 1, 3}, {5, 1, 0}}));
  // The default proposer remains only in round 5 within the range: 6 is blank and 7 was given
  // another proposer.
  EXPECT_EQ(h[Addr(90)], (std::vector<rsVote>{{5, 0, 0}}));
}

TEST(VoteHistory, ProposerAndSubProposerOfOneRound) {
  CmtChainEnv c;
  const Address a = Addr(1);
  RoundState& s = c.Put(5, 4);
  s.Proposer = a;
  s.Validators.push_back(VoteInfo{a, 4, {}});
  s.SubProposers.push_back(SubProposer{a, {}});
  c.Store();
  // The spy must exist before the collection, which is where the double role gets reported.
  AssertSpy spy;
  RSVoteHistory h = collectRSVoteHistory(c.env.rsc, 1, 6);
  // Three roles in one round collapse into a single entry that keeps the vote weight of 4 and the
  // proposer mark 0.
  EXPECT_EQ(h[a], (std::vector<rsVote>{{5, 0, 4}}));
  EXPECT_TRUE(spy.Saw("account is both a proposer and a sub proposer"));
}

}  // namespace
}  // namespace qc::ledger::world
