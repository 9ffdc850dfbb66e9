#include <gtest/gtest.h>

#include "ledger/roundstate/roundstatechain.h"
#include "ledger/roundstate/roundstatechain_test.h"

namespace qc::ledger::roundstate {
namespace {

using namespace testing;

// States of rounds 3..6, each linked to the one before and carrying the
// votes of three of the four members (30 of 40).
struct RestoreFixture : ::testing::Test {
  void SetUp() override {
    const RoundState* prev = nullptr;
    for (RoundNum r = 3; r <= 6; ++r) {
      RoundState s = src.Make(r, prev);
      s.Validators = src.Votes(s, 3);
      states.push_back(s);
      prev = &states.back();
    }
    states.reserve(8);
  }
  // The same committee in the receiving node.
  void ShareKeys(RSEnv& to) {
    to.core.keys = src.core.keys;
    to.core.weights = src.core.weights;
    to.core.totalWeight = src.core.totalWeight;
  }
  std::vector<RoundState> Range(RoundNum a, RoundNum b) const {
    std::vector<RoundState> v;
    for (const RoundState& s : states)
      if (s.GetRound() >= a && s.GetRound() <= b) v.push_back(s);
    return v;
  }
  std::vector<RoundNum> StoredRounds(RSEnv& e) {
    std::vector<RoundNum> keys;
    EXPECT_FALSE(e.storage.roundStateStorage.GetKeys(keys));
    std::sort(keys.begin(), keys.end());
    return keys;
  }
  RSEnv src;
  std::vector<RoundState> states;
};

TEST_F(RestoreFixture, ConnectsOnceAndReplacesTheTop) {
  RSEnv env;
  ShareKeys(env);
  std::vector<RoundState> list = Range(3, 5);
  std::reverse(list.begin(), list.end());
  std::vector<RoundNum> marked;
  EXPECT_EQ(env.rsc.RestoreRoundStateChain(list, [&](RoundNum r) { marked.push_back(r); }), 3u);
  EXPECT_EQ(env.rsc.RestoreRoundStateChain(list, nullptr), 0u);
  EXPECT_EQ(StoredRounds(env), (std::vector<RoundNum>{3, 4, 5}));
  EXPECT_EQ(marked.size(), 2u) << "the states pushed onto a top";
  // A different state of the top round that links to the state before it
  // replaces the top, unless it is the list's end round.
  RoundState other = src.Make(5, &states[1], 7);
  other.Validators = src.Votes(other, 3);
  EXPECT_EQ(env.rsc.RestoreRoundStateChain({other}, nullptr), 0u);
  RoundState next = src.Make(6, &other);
  next.Validators = src.Votes(next, 3);
  EXPECT_EQ(env.rsc.RestoreRoundStateChain({other, next}, nullptr), 2u);
  EXPECT_EQ(env.rsc.GetRoundState(5)->Core.TotalAddedTxCount, 7);
  EXPECT_EQ(env.rsc.GetLatestNextRound(), 6u);
}

TEST_F(RestoreFixture, RefusesForgedAndUnderweightStatesAndLeavesTheTableAsItWas) {
  RSEnv env;
  ShareKeys(env);
  ASSERT_EQ(env.rsc.RestoreRoundStateChain(Range(3, 4), nullptr), 2u);
  const types::Bytes before = env.Stored(4);
  RoundState forged = states[2];
  forged.Core.DirHash = Dig(9);  // the votes signed another core
  forged.Core.PrevLink = states[1].CalculateLinkHash();
  RoundState badVote = states[2];
  badVote.Validators[1].Sign[3] ^= 1;
  RoundState light = states[2];
  light.Validators.resize(2);  // 20 of 40
  RoundState gap = src.Make(9, nullptr);
  gap.Core.PrevNextRound = 8;
  gap.Validators = src.Votes(gap, 2);
  for (const RoundState* s : {&forged, &badVote, &light, &gap}) {
    EXPECT_EQ(env.rsc.RestoreRoundStateChain({*s}, nullptr), 0u);
    EXPECT_EQ(StoredRounds(env), (std::vector<RoundNum>{3, 4}));
    EXPECT_EQ(env.Stored(4), before);
    EXPECT_EQ(env.rsc.GetLatestNextRound(), 4u);
  }
  // A verified state after a gap starts the chain afresh.
  gap.Validators = src.Votes(gap, 3);
  EXPECT_EQ(env.rsc.RestoreRoundStateChain({gap}, nullptr), 1u);
  EXPECT_EQ(StoredRounds(env), (std::vector<RoundNum>{9}));
  EXPECT_EQ(env.rsc.GetRoundState(8), nullptr);
  // A state linking below the top stops the restore with a conflict.
  RoundState below = src.Make(10, &states[0]);
  below.Validators = src.Votes(below, 3);
  EXPECT_EQ(env.rsc.RestoreRoundStateChain({below}, nullptr), 0u);
  EXPECT_EQ(env.core.critical.size(), 1u);
}

// A ledger that syncs from nothing knows no committee: it takes the states
// at and below the round the caller vouches for, and still checks the votes
// of every newer one.
TEST_F(RestoreFixture, AnEmptyLedgerWithoutCommitteeTakesTheAnchoredStatesOnly) {
  RSEnv env;  // no keys, no weights
  EXPECT_EQ(env.rsc.RestoreRoundStateChain(Range(3, 6), nullptr), 0u);
  EXPECT_TRUE(StoredRounds(env).empty());
  EXPECT_EQ(env.rsc.RestoreRoundStateChain(Range(3, 6), nullptr, 5), 3u);
  EXPECT_EQ(StoredRounds(env), (std::vector<RoundNum>{3, 4, 5}));
  EXPECT_EQ(env.rsc.GetLatestNextRound(), 5u);
  // Once the committee is known, the state above the anchor gets in on its votes.
  ShareKeys(env);
  EXPECT_EQ(env.rsc.RestoreRoundStateChain(Range(6, 6), nullptr), 1u);
  EXPECT_EQ(env.rsc.GetLatestNextRound(), 6u);
}

TEST_F(RestoreFixture, ListsAndLinkProofs) {
  RSEnv env;
  ShareKeys(env);
  ASSERT_EQ(env.rsc.RestoreRoundStateChain(Range(3, 6), nullptr), 4u);
  auto rounds = [](const std::vector<RoundStatePtr>& v) {
    std::vector<RoundNum> r;
    for (const auto& s : v) r.push_back(s->GetRound());
    return r;
  };
  EXPECT_EQ(rounds(env.rsc.GetRoundStateList(4, nullptr, 5, nullptr)), (std::vector<RoundNum>{5, 4}));
  const Digest h4 = states[1].CalculateHash();
  EXPECT_EQ(rounds(env.rsc.GetRoundStateList(4, &h4, 6, nullptr)), (std::vector<RoundNum>{6, 5, 4}));
  const Digest wrong = Dig(1);
  EXPECT_TRUE(env.rsc.GetRoundStateList(4, &wrong, 6, nullptr).empty());
  EXPECT_TRUE(env.rsc.GetRoundStateList(7, nullptr, 9, nullptr).empty());

  // 3 -> 4: no siblings; 3 -> 6: the sibling hashes of 4 and 5, folding to toHash.
  const Digest from3 = states[0].CalculateLinkHash();
  const Digest to4 = states[1].GetPrevLink();
  auto p34 = env.rsc.GenerateRoundStateProof(nullptr, 3, &from3, 4, &to4);
  ASSERT_TRUE(p34);
  EXPECT_EQ(p34->GetCount(), 0);
  const Digest to6 = states[3].GetPrevLink();
  auto p36 = env.rsc.GenerateRoundStateProof(nullptr, 3, &from3, 6, &to6);
  ASSERT_TRUE(p36);
  ASSERT_EQ(p36->GetCount(), 2);
  EXPECT_EQ(p36->Siblings[0], env.rsc.GetRoundState(4)->CalculateMerkleSiblingHash());
  EXPECT_EQ(p36->Siblings[1], env.rsc.GetRoundState(5)->CalculateMerkleSiblingHash());
  EXPECT_EQ(p36->ComputeProof(from3, false), to6);
  EXPECT_FALSE(env.rsc.GenerateRoundStateProof(nullptr, 3, &wrong, 6, &to6));
  EXPECT_FALSE(env.rsc.GenerateRoundStateProof(nullptr, 6, &from3, 3, &to6));
  EXPECT_FALSE(env.rsc.GenerateRoundStateProof(nullptr, 3, nullptr, 6, &to6));
}

}  // namespace
}  // namespace qc::ledger::roundstate
