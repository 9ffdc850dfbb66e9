/*
 * Checks the wire forms of votes and candidates, the rules of the candidate set, the tallying of
 * votes, the selections and the text dump. Most tests build a VoteFixture, in which four tallies
 * share one candidate set and one set of test hooks, then add candidates, cast votes and compare
 * the weights, results and errors. Objects are made from a round and a short payload, and their
 * keys come from the hooks, so tests compute keys and don't spell them out. The weights are chosen
 * around a committee of 280, where 186 is not enough and 187 is.
 */
#include "network/consensus/votes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include "network/consensus/votetraits_test.h"
#include "types/core/switches.h"

namespace qc::network::consensus {
namespace {

using testing::MakeTestObject;
using testing::TestAddr;
using testing::TestSign;
using testing::TestVoteObjectTraits;

// A candidate set with the four tallies of one consensus context.
struct VoteFixture {
  // The declaration order matters: the set keeps a pointer to tr and the tallies keep pointers to
  // the set, and members are destroyed in reverse order. Copying a fixture would leave the copy
  // pointing into the source.
  TestVoteObjectTraits tr;
  VoteCandidates set;
  std::array<VoteState, 3> prevotes;
  VoteState precommit;

  explicit VoteFixture(RoundNum round = 10) {
    set.Init(&tr);
    // Init leaves the set at round 0, so the working round has to be set before round-dependent
    // calls.
    set.PrepareVote(round);
    for (auto& s : prevotes) s.Init(&set);
    precommit.Init(&set);
  }
  // Returns the candidate the set stores, which is the pointer that later comparisons of results
  // rely on.
  CandidatePtr add(std::string_view payload, RoundNum round = 10, bool backup = false) {
    auto obj = MakeTestObject(round, payload);
    auto [cand, err] = set.AddCandidate(tr.CalculateVoteObjectKey(round, obj), round, obj, backup, false, {});
    EXPECT_FALSE(err) << err.text();
    return cand;
  }
  // A Candidate does not hold its own key, so it is computed again from its round and object.
  Digest key(const CandidatePtr& c) { return tr.CalculateVoteObjectKey(c->Round, c->State); }
};

TEST(Vote, WireFormIs98BytesAndCarriesTheLow16BitsOfTheWeight) {
  struct Case {
    int64_t weight;
    int64_t readBack;
  };
  // Only the low 16 bits survive: 65536 + 7 keeps 7, and -1, with all bits set, reads back as
  // 65535. The sign is lost too.
  for (const Case& c : {Case{0, 0}, Case{187, 187}, Case{65535, 65535}, Case{65536 + 7, 7}, Case{-1, 65535}}) {
    Vote v;
    // Marking the first and the last byte of the key shows up a shifted or shortened copy.
    v.Candidate[0] = 0x11;
    v.Candidate[31] = 0x22;
    v.Signature = TestSign(3);
    v.Weight = c.weight;
    types::Buffer b;
    ASSERT_FALSE(v.Write(b));
    ASSERT_EQ(b.Len(), VoteSize);
    EXPECT_EQ(VoteSize, 98u);
    Vote back;
    types::BytesReader r(b.View());
    ASSERT_FALSE(back.Read(r));
    EXPECT_EQ(back.Candidate, v.Candidate);
    EXPECT_EQ(back.Signature, v.Signature);
    EXPECT_EQ(back.Weight, c.readBack) << c.weight;
  }
}

TEST(Candidate, RoundTripKeepsFlagsProofObjectAndNonEmptyStages) {
  TestVoteObjectTraits tr;
  Candidate c;
  c.Round = 77;
  c.State = MakeTestObject(77, "state-77");
  c.Blank = false;
  c.Backup = true;
  c.blankExist = true;
  c.vrfProof = types::BinData{1, 2, 3, 4, 5};
  // Added to show that sub-proposers are not carried; the list must be empty after reading.
  c.AddSubProposers(TestAddr(9), types::BinData{9});
  auto vote = [](uint8_t n, int64_t w) {
    auto v = std::make_shared<Vote>();
    v->Candidate[0] = n;
    v->Signature = TestSign(n);
    v->Weight = w;
    return v;
  };
  // Address 2 is inserted before address 1, so the byte check on the first voter below tests
  // ordering and not insertion order.
  c.GetVotes(PREVOTE_STAGE_1st)[TestAddr(2)] = vote(2, 40);
  c.GetVotes(PREVOTE_STAGE_1st)[TestAddr(1)] = vote(1, 70000);
  (void)c.GetVotes(PREVOTE_STAGE_2nd);  // looked up only: written with no voter
  c.GetVotes(PRECOMMIT_STAGE)[TestAddr(3)] = vote(3, 187);

  types::Buffer b;
  // The sum below comes to 406 bytes: 31 before the stages, then 247, 3 and 125 for the three
  // stages.
  ASSERT_FALSE(c.Write(b, tr));
  // 4 + 3 flags + proof (2 + 5) + stage count 2 + object (4 + 1 + 2 + 8)
  // + stage 0 (3 + 2 * 122) + stage 1 (3) + stage 3 (3 + 122)
  EXPECT_EQ(b.Len(), 4u + 3 + 7 + 2 + 15 + (3 + 2 * VoterEntrySize) + 3 + (3 + VoterEntrySize));
  // Voters go in ascending address order.
  const size_t firstVoter = 4 + 3 + 7 + 2 + 15 + 3;
  // Offset 34 is the first byte of the first voter's address in stage 0, and TestAddr puts its
  // argument there.
  EXPECT_EQ(b.Data()[firstVoter], 1);

  Candidate back;
  types::BytesReader r(b.View());
  ASSERT_FALSE(back.Read(r, tr));
  EXPECT_EQ(r.Len(), 0);
  EXPECT_EQ(back.Round, 77u);
  EXPECT_FALSE(back.Blank);
  EXPECT_TRUE(back.Backup);
  EXPECT_TRUE(back.blankExist);
  EXPECT_EQ(back.vrfProof, c.vrfProof);
  EXPECT_EQ(testing::AsTestObject(back.State).payload, testing::AsTestObject(c.State).payload);
  EXPECT_TRUE(back.GetSubProposers().empty());
  ASSERT_EQ(back.votes.size(), 2u);  // the empty stage 1 is not read back
  EXPECT_EQ(back.votes.count(PREVOTE_STAGE_2nd), 0u);
  ASSERT_EQ(back.votes[PREVOTE_STAGE_1st].size(), 2u);
  // 70000 - 65536 = 4464 is what comes back.
  EXPECT_EQ(back.votes[PREVOTE_STAGE_1st][TestAddr(1)]->Weight, 70000 & 0xFFFF);
  EXPECT_EQ(back.votes[PREVOTE_STAGE_1st][TestAddr(2)]->Signature, TestSign(2));
  EXPECT_EQ(back.votes[PRECOMMIT_STAGE][TestAddr(3)]->Weight, 187);
  EXPECT_EQ(back.votes[PRECOMMIT_STAGE][TestAddr(3)]->Candidate[0], 3);
}

TEST(Candidate, ReadRefusesShortFormsHugeCountsAndRefusedObjects) {
  TestVoteObjectTraits tr;
  Candidate c;
  c.Round = 5;
  c.State = MakeTestObject(5, "x");
  auto v = std::make_shared<Vote>();
  v->Weight = 9;
  c.GetVotes(0)[TestAddr(1)] = v;
  types::Buffer b;
  ASSERT_FALSE(c.Write(b, tr));
  const types::Bytes full = b.Data();

  // Every cut of the form fails without a crash.
  for (size_t n = 0; n < full.size(); ++n) {
    Candidate back;
    types::BytesReader r(types::ByteView(full.data(), n));
    EXPECT_TRUE(back.Read(r, tr)) << "cut at " << n;
  }

  // A voter count that claims more entries than bytes remain is refused
  // before any entry is read.
  types::Bytes huge = full;
  // Works out to 20: round, flags, empty proof (its length alone), stage count, an object of 8
  // bytes and the stage byte come before the voter count.
  const size_t countAt = 4 + 3 + 2 + 2 + (4 + 1 + 2 + 1) + 1;
  // With both bytes 0xFF the count is 65535 in either byte order. It claims 65535 * 122 = 7995270
  // bytes, far more than remain.
  huge[countAt] = 0xFF;
  huge[countAt + 1] = 0xFF;
  {
    Candidate back;
    types::BytesReader r(huge);
    Error err = back.Read(r, tr);
    ASSERT_TRUE(err);
    EXPECT_NE(err.text().find("read overflow : 65535*122>"), std::string::npos) << err.text();
  }

  // An object the hooks refuse gives the hook's error.
  Candidate refused;
  refused.State = MakeTestObject(5, "refuse");
  types::Buffer rb;
  // Writing succeeds because these hooks refuse the object when reading, not when writing.
  ASSERT_FALSE(refused.Write(rb, tr));
  Candidate back;
  types::BytesReader r(rb.View());
  EXPECT_EQ(back.Read(r, tr).text(), "refused vote object");

  // Nothing to write without an object.
  Candidate empty;
  types::Buffer eb;
  EXPECT_TRUE(empty.Write(eb, tr));
}

TEST(Candidate, SubProposersAreSortedOnlyUnderTheDeterministicSwitch) {
  // The switch is global to the process, so it is put back at the end for the tests that follow.
  // The loop uses EXPECT and no ASSERT, so a failed check cannot return before that.
  const bool saved = types::TF_DETERMINISTIC_RANDOM_FOR_TEST;
  for (bool sorted : {false, true}) {
    types::TF_DETERMINISTIC_RANDOM_FOR_TEST = sorted;
    Candidate c;
    // Added as 5, 2, 7, which is neither ascending nor descending, so a list that stays in
    // insertion order can be told from a sorted one.
    c.AddSubProposers(TestAddr(5), {});
    c.AddSubProposers(TestAddr(2), types::BinData{1});
    c.AddSubProposers(TestAddr(7), {});
    std::vector<uint8_t> order;
    for (const auto& s : c.GetSubProposers()) order.push_back(s.Proposer[0]);
    EXPECT_EQ(order, sorted ? std::vector<uint8_t>({2, 5, 7}) : std::vector<uint8_t>({5, 2, 7}));
  }
  types::TF_DETERMINISTIC_RANDOM_FOR_TEST = saved;
}

TEST(VoteCandidates, AddCandidatePromotesRefusesAndReplaces) {
  VoteFixture f;
  auto obj = MakeTestObject(10, "a");
  const Digest key = f.tr.CalculateVoteObjectKey(10, obj);
  auto [backup, err0] = f.set.AddCandidate(key, 10, obj, true, false, types::BinData{7});
  ASSERT_FALSE(err0);
  EXPECT_TRUE(backup->Backup);

  // The same object again: the stored candidate, promoted by a primary
  // proposal; a later backup proposal never sets the flag again.
  auto [same, err1] = f.set.AddCandidate(key, 10, MakeTestObject(10, "a"), false, false, {});
  EXPECT_FALSE(err1);
  // Pointer equality: the second proposal must not create a new Candidate, or votes already
  // attached to the first would be split from it.
  EXPECT_EQ(same, backup);
  EXPECT_FALSE(same->Backup);
  (void)f.set.AddCandidate(key, 10, MakeTestObject(10, "a"), true, false, {});
  EXPECT_FALSE(same->Backup);

  // Another object under the key in the same round: refused, set unchanged.
  auto [stored, err2] = f.set.AddCandidate(key, 10, MakeTestObject(10, "b"), false, false, {});
  EXPECT_EQ(err2.text(), "duplicate candidate");
  // The error comes together with the stored candidate, so a caller that looks at the pointer
  // alone would miss the refusal.
  EXPECT_EQ(stored, backup);
  EXPECT_EQ(f.set.GetCandidate(key, 10), backup);

  // Under another round the newcomer replaces the stored one.
  auto [newer, err3] = f.set.AddCandidate(key, 11, MakeTestObject(11, "c"), false, false, {});
  EXPECT_FALSE(err3);
  EXPECT_NE(newer, backup);
  // The lookup matches the round as well as the key, so the replaced candidate can't be found
  // although its key is still in use.
  EXPECT_EQ(f.set.GetCandidate(key, 10), nullptr);
  EXPECT_EQ(f.set.GetCandidate(key, 11), newer);
  // Despite its name the check includes the given round: a candidate of round 11 counts for 11 and
  // not for 12.
  EXPECT_TRUE(f.set.HaveCandidatesAfterRound(11));
  EXPECT_FALSE(f.set.HaveCandidatesAfterRound(12));

  // No object, no candidate.
  auto [none, err4] = f.set.AddCandidate(Digest{}, 10, nullptr, false, false, {});
  EXPECT_TRUE(err4);
  EXPECT_EQ(none, nullptr);
}

TEST(VoteState, ThresholdOfACommitteeOf280) {
  // 280 / 3 is 93 with remainder 1, giving 93 * 2 + 2 / 3 = 186 + 0.
  EXPECT_EQ(TwoThirdsQuota(280), 186);
  EXPECT_FALSE(PassesTwoThirds(186, 280));
  EXPECT_TRUE(PassesTwoThirds(187, 280));
  // Agrees with (2 * T) / 3 wherever that does not overflow, and is defined
  // where it would.
  for (int64_t t : {0, 1, 2, 3, 4, 5, 279, 280, 281, -1, -2, -4, -280})
    EXPECT_EQ(TwoThirdsQuota(t), (2 * t) / 3) << t;
  // INT64_MAX leaves remainder 1 when divided by 3, which adds nothing after truncation, so the
  // quota is exactly twice the third.
  EXPECT_EQ(TwoThirdsQuota(INT64_MAX), INT64_MAX / 3 * 2);

  struct Case {
    std::vector<int64_t> weights;  // one voter each, all for one candidate
    bool lastReached;
  };
  // The comparison is strict: 100 + 86 lands on the quota of 186 and fails, one more passes. The
  // split cases show that the weights of different voters are added up.
  for (const Case& c : {Case{{186}, false}, Case{{187}, true}, Case{{100, 86}, false}, Case{{100, 87}, true}}) {
    VoteFixture f;
    auto cand = f.add("a");
    bool reached = false;
    for (size_t i = 0; i < c.weights.size(); ++i) {
      auto [r, err] = f.prevotes[0].AddVote(0, f.key(cand), TestAddr(static_cast<uint8_t>(i + 1)), c.weights[i],
                                            TestSign(static_cast<uint8_t>(i)), 10, cand);
      ASSERT_FALSE(err);
      // Keeps the answer of the last vote, the one expected to cross the threshold or to stop
      // short of it.
      reached = r;
    }
    EXPECT_EQ(reached, c.lastReached);
    EXPECT_EQ(f.prevotes[0].GetResult() != nullptr, c.lastReached);
  }
}

TEST(VoteState, MaxWeightResultAndASecondWinner) {
  VoteFixture f;
  f.tr.total = 280;
  auto a = f.add("a");
  auto b = f.add("b");
  auto& s = f.prevotes[1];
  auto vote = [&](uint8_t voter, const CandidatePtr& c, int64_t w) {
    // Passing no key makes AddVote use the candidate's own key, a path the threshold test does not
    // take.
    auto [r, err] = s.AddVote(1, std::nullopt, TestAddr(voter), w, TestSign(voter), 10, c);
    EXPECT_FALSE(err) << err.text();
    return r;
  };
  EXPECT_FALSE(vote(1, a, 100));
  EXPECT_FALSE(vote(2, b, 100));
  EXPECT_EQ(s.GetMaxWeight(), 100);
  EXPECT_EQ(s.GetTotalWeight(), 200);
  EXPECT_TRUE(vote(3, a, 100));  // a at 200 > 186
  EXPECT_EQ(s.GetMaxWeight(), 200);
  EXPECT_EQ(s.GetResult(), a);
  // b passes too, later and higher: the first winner stays.
  EXPECT_TRUE(vote(4, b, 150));
  // The last vote lifts b from 100 to 250, above both the old maximum of 200 and the quota of 186,
  // so AddVote answers true a second time. A true answer therefore does not mean that the stage
  // had no winner before. The four weights sum to 450, more than the committee total of 280: the
  // tally does not hold them against it.
  EXPECT_EQ(s.GetMaxWeight(), 250);
  EXPECT_EQ(s.GetResult(), a);
  // Both votes of a voter are referenced once each: by the stage and by the
  // candidate it names.
  EXPECT_EQ(s.GetVotesMap().at(TestAddr(3)), a->GetVotes(1).at(TestAddr(3)));
  EXPECT_EQ(b->GetVotes(1).count(TestAddr(3)), 0u);
}

TEST(VoteState, RepeatedAndConflictingVotesOfOneVoter) {
  VoteFixture f;
  auto a = f.add("a");
  auto b = f.add("b");
  auto& s = f.prevotes[0];
  // 150 is below the quota of 186, so one vote alone gives no result.
  ASSERT_FALSE(s.AddVote(0, f.key(a), TestAddr(1), 150, TestSign(1), 10, a).second);

  struct Case {
    const char* name;
    CandidatePtr cand;
    VSign sign;
    const char* err;
  };
  // A repeat with the same key and signature is accepted without an error but not counted again; a
  // change in either one is a conflict.
  for (const Case& c : {Case{"identical repeat", a, TestSign(1), ""}, Case{"other key", b, TestSign(1), "duplicate vote"},
                        Case{"other signature", a, TestSign(2), "duplicate vote"}}) {
    auto [reached, err] = s.AddVote(0, f.key(c.cand), TestAddr(1), 150, c.sign, 10, c.cand);
    EXPECT_FALSE(reached) << c.name;
    EXPECT_EQ(err.text(), c.err) << c.name;
    // The tally's total and the candidate's own voter map must both stay as they were, since the
    // weight is recorded in both places.
    EXPECT_EQ(s.GetTotalWeight(), 150) << c.name;
    EXPECT_EQ(a->StageWeight(0), 150) << c.name;
  }
  // One voter repeating a valid vote never reaches two thirds alone.
  for (int i = 0; i < 5; ++i) EXPECT_FALSE(s.AddVote(0, f.key(a), TestAddr(1), 150, TestSign(1), 10, a).first);
  // Two counted copies would already make 300, well above 186.
  EXPECT_EQ(s.GetResult(), nullptr);
}

TEST(VoteState, AddVoteRegistersAnUnknownCandidateUnderTheVoteRound) {
  VoteFixture f;
  auto obj = MakeTestObject(12, "later");
  auto cand = std::make_shared<Candidate>();
  // The set is still at round 10, so this is a vote for a later round whose proposal has not been
  // registered.
  cand->Round = 12;
  cand->State = obj;
  const Digest key = f.tr.CalculateVoteObjectKey(12, obj);
  ASSERT_FALSE(f.prevotes[0].AddVote(0, key, TestAddr(1), 10, TestSign(1), 12, cand).second);
  // Voting registered the candidate as a side effect, under the round of the vote.
  EXPECT_NE(f.set.GetCandidate(key, 12), nullptr);

  // A vote naming a key held by another object of that round is not recorded.
  auto clash = std::make_shared<Candidate>();
  clash->Round = 12;
  clash->State = MakeTestObject(12, "other");
  auto [reached, err] = f.prevotes[0].AddVote(0, key, TestAddr(2), 10, TestSign(2), 12, clash);
  EXPECT_EQ(err.text(), "duplicate candidate");
  // The candidate is settled before the vote is recorded, so a refusal leaves neither an entry nor
  // weight behind.
  EXPECT_EQ(f.prevotes[0].GetVotesMap().count(TestAddr(2)), 0u);
  EXPECT_EQ(f.prevotes[0].GetTotalWeight(), 10);
}

TEST(VoteState, GetVoteStateAgainstTheSetRound) {
  VoteFixture f(10);
  auto& s = f.prevotes[0];
  // The set is at round 10: a later round has not been reached, an earlier one is over.
  EXPECT_EQ(s.GetVoteState(11), VOTE_BEFORE);
  EXPECT_EQ(s.GetVoteState(9), VOTE_ENDED);
  EXPECT_EQ(s.GetVoteState(10), VOTE_PREPARED);
  auto a = f.add("a");
  ASSERT_FALSE(s.AddVote(0, std::nullopt, TestAddr(1), 1, TestSign(1), 10, a).second);
  EXPECT_EQ(s.GetVoteState(10), VOTE_STARTED);
  s.SetFinalized();
  // Finalizing ends the current round too, although its votes are still there.
  EXPECT_EQ(s.GetVoteState(10), VOTE_ENDED);
  s.PrepareVote();
  // PrepareVote drops the votes along with the flag; with the vote kept this would be
  // VOTE_STARTED.
  EXPECT_EQ(s.GetVoteState(10), VOTE_PREPARED);
  EXPECT_FALSE(s.IsFinalized());
}

TEST(VoteState, ClearingEarlierRoundsDropsTheirVotes) {
  VoteFixture f(10);
  auto old = f.add("old", 10);
  auto kept = f.add("kept", 11);
  auto& s = f.prevotes[0];
  ASSERT_FALSE(s.AddVote(0, f.key(old), TestAddr(1), 30, TestSign(1), 10, old).second);
  // A vote for round 11 while the set is at 10: one tally can hold votes of several rounds.
  ASSERT_FALSE(s.AddVote(0, f.key(kept), TestAddr(2), 40, TestSign(2), 11, kept).second);
  s.SetFinalized();
  // Removes rounds strictly below 11, so "kept" stays. The set does not touch the tallies, so its
  // return value has to be handed to ClearVotes.
  auto [keys, removed] = f.set.ClearBeforeRound(11);
  ASSERT_EQ(keys.size(), 1u);
  EXPECT_EQ(keys[0], f.key(old));
  EXPECT_EQ(f.set.GetRound(), 11u);
  s.ClearVotes(keys, removed);
  // The total falls from 70 to 40 as the vote of 30 goes with its candidate.
  EXPECT_EQ(s.GetTotalWeight(), 40);
  EXPECT_EQ(s.GetVotesMap().size(), 1u);
  // Losing a candidate reopens the tally: ClearVotes also resets the finalized flag.
  EXPECT_FALSE(s.IsFinalized());
  // Nothing removed leaves the flag alone.
  s.SetFinalized();
  s.ClearVotes({}, {});
  EXPECT_TRUE(s.IsFinalized());
}

// Priorities by payload: "p<digit>".
int64_t payloadPriority(const CandidatePtr& c) {
  const auto& p = testing::AsTestObject(c->State).payload;
  // "p5" and "p5x" both give 5, which makes ties between different objects possible; a payload of
  // another shape gives 0.
  return p.size() >= 2 && p[0] == 'p' ? p[1] - '0' : 0;
}

TEST(VoteCandidates, SelectBestCandidateByPriorityThenKey) {
  {
    VoteFixture f;
    auto a = f.add("p5");
    auto b = f.add("p5x");
    (void)f.add("p9", 10, true);  // backup: not among the primaries
    (void)f.add("p1");            // below the cutoff
    // Both have priority 5, so the smaller key decides, whatever order the two were added in.
    const Digest smaller = std::min(f.key(a), f.key(b));
    // The cutoff of 2 drops "p1". With no comparison given, the higher priority wins.
    SelectedCandidate best = f.set.SelectBestCandidate(2, false, payloadPriority, nullptr);
    ASSERT_NE(best.cand, nullptr);
    EXPECT_EQ(best.key, smaller);
    // Among the backups the backup wins; nothing above a cutoff of 10.
    EXPECT_EQ(testing::AsTestObject(f.set.SelectBestCandidate(2, true, payloadPriority, nullptr).cand->State).payload,
              types::BinData({'p', '9'}));
    // The highest priority present is 9, so nothing gets past a cutoff of 10, and the key comes
    // back all zero along with the null candidate.
    SelectedCandidate none = f.set.SelectBestCandidate(10, false, payloadPriority, nullptr);
    EXPECT_EQ(none.cand, nullptr);
    EXPECT_EQ(none.key, Digest{});
  }
  {
    // A comparison that prefers the lower priority.
    VoteFixture f;
    (void)f.add("p3");
    (void)f.add("p7");
    // Negative means the first argument is better: 3 against 7 gives -4, so the lower priority
    // wins.
    auto lower = [](const CandidatePtr&, const CandidatePtr&, int64_t p, int64_t bp) { return p - bp; };
    // The blank twin registered by the selection has priority 0 and would win under this
    // comparison, but it is flagged as a backup and so is not among the primaries.
    EXPECT_EQ(payloadPriority(f.set.SelectBestCandidate(0, false, payloadPriority, lower).cand), 3);
    EXPECT_EQ(payloadPriority(f.set.SelectBestCandidate(0, false, payloadPriority, nullptr).cand), 7);
  }
}

TEST(VoteCandidates, SelectionsRegisterBlankTwins) {
  VoteFixture f;
  auto a = f.add("a");
  auto b = f.add("b");
  (void)f.set.SelectBestCandidate(0, false, payloadPriority, nullptr);
  // Each real candidate has its twin (the test hooks give every candidate the
  // same blank object, so one twin stands against both).
  EXPECT_TRUE(a->blankExist);
  EXPECT_TRUE(b->blankExist);
  auto blankObj = MakeTestObject(10, "", true);
  // The twin is not returned by the selection, so it is looked up under the key of the blank
  // object.
  CandidatePtr twin = f.set.GetCandidate(f.tr.CalculateVoteObjectKey(10, blankObj), 10);
  ASSERT_NE(twin, nullptr);
  EXPECT_TRUE(twin->Blank);
  EXPECT_TRUE(twin->Backup);
  EXPECT_TRUE(twin->vrfProof.empty());
  // Two real candidates and the one twin they share.
  EXPECT_EQ(f.set.GetCandidateCount(), 3u);
  // A second selection makes no new twin.
  const int calls = f.tr.keyCalls;
  (void)f.set.SelectMostVotedCandidate(0, 0, 0, payloadPriority, nullptr);
  EXPECT_EQ(f.set.GetCandidateCount(), 3u);
  // Both candidates already carry blankExist, and the unchanged call count shows that no key was
  // computed for them again.
  EXPECT_EQ(f.tr.keyCalls, calls);
}

TEST(VoteCandidates, SelectMostVotedCandidateSkipsBackupsAndCutoffs) {
  VoteFixture f;
  auto a = f.add("a");
  auto b = f.add("b");
  auto bk = f.add("backup", 10, true);
  auto& s = f.prevotes[0];
  ASSERT_FALSE(s.AddVote(0, f.key(a), TestAddr(1), 20, TestSign(1), 10, a).second);
  ASSERT_FALSE(s.AddVote(0, f.key(bk), TestAddr(2), 90, TestSign(2), 10, bk).second);
  // The backup has 90 votes against 20 for a, yet a wins, because backups are left out before
  // weights are compared.
  EXPECT_EQ(f.set.SelectMostVotedCandidate(0, 0, 0, payloadPriority, nullptr).cand, a);
  // a has 20, one short of the cutoff.
  EXPECT_EQ(f.set.SelectMostVotedCandidate(0, 21, 0, payloadPriority, nullptr).cand, nullptr);
  // In stage 1 nobody has votes: a zero cutoff lets all primaries in (the
  // smaller key wins the tie), a cutoff of 1 none.
  SelectedCandidate s1 = f.set.SelectMostVotedCandidate(1, 0, 0, payloadPriority, nullptr);
  // A weight of 0 meets a cutoff of 0, so a and b tie on votes and on priority, and the key
  // decides.
  EXPECT_EQ(s1.key, std::min(f.key(a), f.key(b)));
  EXPECT_EQ(f.set.SelectMostVotedCandidate(1, 1, 0, payloadPriority, nullptr).cand, nullptr);
}

TEST(VoteCandidates, CollectSubProposers) {
  VoteFixture f;
  auto best = f.add("best");
  auto same = f.add("same");
  auto other = f.add("other");
  auto bk = f.add("bk", 10, true);
  // The best candidate is graded against itself as well, which is why it appears in the result.
  auto grade = [&](const CandidatePtr&, const CandidatePtr& c) {
    if (c == bk) return ProposerComparison{false, false, 0};
    // Grade 2 with same unset keeps this candidate out; the matching previous link does not bring
    // it in.
    if (c == other) return ProposerComparison{false, true, 2};
    return ProposerComparison{true, true, 1};  // best and same
  };
  auto got = f.set.CollectSubProposers(best, grade);
  EXPECT_EQ(got.size(), 2u);
  EXPECT_NE(std::find(got.begin(), got.end(), same), got.end());
  EXPECT_NE(std::find(got.begin(), got.end(), best), got.end());

  // A backup or null best has no sub-proposers.
  EXPECT_TRUE(f.set.CollectSubProposers(bk, grade).empty());
  EXPECT_TRUE(f.set.CollectSubProposers(nullptr, grade).empty());
  // Every candidate is reported as same here, but a single grade of -1 empties the whole result,
  // including those that would otherwise be collected.
  auto abort = [&](const CandidatePtr&, const CandidatePtr& c) {
    return c == other ? ProposerComparison{true, false, -1} : ProposerComparison{true, false, 1};
  };
  EXPECT_TRUE(f.set.CollectSubProposers(best, abort).empty());
  auto blankObj = MakeTestObject(10, "", true);
  // Added as blank but not as a backup, so the empty result below comes from the Blank flag alone.
  auto [blank, err] = f.set.AddCandidate(f.tr.CalculateVoteObjectKey(10, blankObj), 10, blankObj, false, true, {});
  ASSERT_FALSE(err);
  EXPECT_TRUE(f.set.CollectSubProposers(blank, grade).empty());
}

TEST(VoteTables, TextDumpOfCandidatesAndVotes) {
  VoteFixture f;
  // Without candidates the first table has no column names, while the second still prints them.
  EXPECT_EQ(FormatVoteTables(f.set, f.prevotes, f.precommit),
            "candidates >>\nvote states >>\n"
            " stage| cand| voter| weight|\n");

  auto a = f.add("a");
  const Digest ka = f.key(a);
  // Stage 2 is voted before stage 0, so the expected text holds only if the dump sorts its rows.
  ASSERT_FALSE(f.prevotes[2].AddVote(2, ka, TestAddr(0x12), 7, TestSign(1), 10, a).second);
  ASSERT_FALSE(f.prevotes[0].AddVote(0, ka, TestAddr(0x34), 120, TestSign(2), 10, a).second);
  // Cast as stage 3 but printed under the label 10.
  ASSERT_FALSE(f.precommit.AddVote(3, ka, TestAddr(0x12), 7, TestSign(3), 10, a).second);
  // The precision of 2 prints the first two bytes as four hex digits; in the same way
  // TestAddr(0x34) shows as 3400.
  const std::string key = util::strfmt::Sprintf("%.2x", ka);
  const std::string want = "candidates >>\n"
                           " cand| round| blank| backup|\n"
                           " " + key + "|    10| false|  false|\n"
                           "vote states >>\n"
                           " stage| cand| voter| weight|\n"
                           "     0| " + key + "|  3400|    120|\n"
                           "     2| " + key + "|  1200|      7|\n"
                           "    10| " + key + "|  1200|      7|\n";
  EXPECT_EQ(FormatVoteTables(f.set, f.prevotes, f.precommit), want);

  // A selection adds the blank twin, which shows as blank and backup.
  (void)f.set.SelectBestCandidate(0, false, payloadPriority, nullptr);
  // Computed from an equal blank object, which gives the key under which the twin was registered.
  const Digest kb = f.tr.CalculateVoteObjectKey(10, MakeTestObject(10, "", true));
  const std::string twin = util::strfmt::Sprintf("%.2x", kb);
  const std::string row = " " + twin + "|    10|  true|   true|\n";
  const std::string dump = FormatVoteTables(f.set, f.prevotes, f.precommit);
  EXPECT_NE(dump.find(row), std::string::npos) << dump;
  // Rows follow the keys' byte order.
  EXPECT_EQ(dump.find(row) < dump.find(" " + key + "|    10| false|"), kb < ka) << dump;
}

// No Init was called, so there is neither a candidate set nor hooks, and AddVote has to report an
// error and not reach through null pointers.
TEST(VoteState, AnUninitialisedTallyRefusesVotes) {
  VoteState s;
  auto cand = std::make_shared<Candidate>();
  cand->State = MakeTestObject(1, "a");
  auto [reached, err] = s.AddVote(0, std::nullopt, TestAddr(1), 1, TestSign(1), 1, cand);
  EXPECT_FALSE(reached);
  EXPECT_TRUE(err);
  // Without a set the tally counts as being at round 0 with no votes.
  EXPECT_EQ(s.GetVoteState(0), VOTE_PREPARED);
}

}  // namespace
}  // namespace qc::network::consensus
