/*
 * Checks how a chain of round states accepts, refuses and merges states, and that its cached
 * states and its table stay in step. The fixture pushes three linked states through RSEnv; the
 * tests then push further states or votes and compare the result flags, the error, the cached
 * state and the stored bytes. The second half registers two crash steps that reopen a prepared
 * folder, rebuild the index and write once more. The crash test runs them over their kill points
 * and reads the folder back, expecting either the old content or the new.
 */
#include "ledger/roundstate/roundstatechain.h"

#include <gtest/gtest.h>

#include "ledger/roundstate/roundstatechain_test.h"
#include "util/cerrors/cerrors.h"

namespace qc::ledger::roundstate {

using store::EnableStorage;
using testing::Addr;

namespace {

using namespace testing;
namespace cerrors = qc::util::cerrors;

// Marks a case whose error code is not compared. It differs from -1, which the tables use as a
// real expected code for errors known by their text.
constexpr int kAnyCode = -2;

// States of rounds 5, 6 (blank) and 9, pushed in order.
struct ChainFixture : ::testing::Test {
  void SetUp() override {
    s5 = env.Make(5, nullptr);
    ASSERT_EQ(env.Push(s5).first, rsresult::WRITE_RS_OK);
    // Read back because Make leaves the votes out and Push passes them separately. The next
    // state's link is computed from this copy, so it must carry the votes the chain holds.
    s5 = *env.rsc.GetRoundState(5);
    // Blank fills only the round, the previous round and the link, so round 6 takes a place in the
    // chain without counting as validated.
    s6 = RSEnv::Blank(6, s5);
    ASSERT_EQ(env.Push(s6).first, rsresult::WRITE_RS_OK);
    s6 = *env.rsc.GetRoundState(6);
    // Rounds may skip: 9 names 6 as its previous round, and 7 and 8 get no state of their own.
    s9 = env.Make(9, &s6);
    ASSERT_EQ(env.Push(s9).first, rsresult::WRITE_RS_OK);
    s9 = *env.rsc.GetRoundState(9);
  }
  RSEnv env;
  RoundState s5, s6, s9;
};

// The state in force is the one with the highest round not above the one asked for; the validated
// lookup also steps back over blank states. Round 8 gives 6 and 5, round 4 gives nothing, and
// round 100 still gives 9.
TEST_F(ChainFixture, StateInForceAtRound) {
  struct Case {
    RoundNum at;
    RoundNum inForce;    // 0: none
    RoundNum validated;  // 0: none
  } cases[] = {{0, 0, 0}, {4, 0, 0}, {5, 5, 5}, {6, 6, 5}, {7, 6, 5}, {8, 6, 5}, {9, 9, 9}, {100, 9, 9}};
  for (const Case& c : cases) {
    RoundStatePtr s = env.rsc.GetRoundState(c.at);
    EXPECT_EQ(s ? s->GetRound() : 0, c.inForce) << "at " << c.at;
    RoundStatePtr v = env.rsc.GetValidatedRoundState(c.at);
    EXPECT_EQ(v ? v->GetRound() : 0, c.validated) << "at " << c.at;
  }
  EXPECT_EQ(env.rsc.GetLatestNextRound(), 9u);
  EXPECT_EQ(env.rsc.GetLatestRoundState()->GetRound(), 9u);
  EXPECT_EQ(env.rsc.GetRoundState(7), env.rsc.GetRoundState(6)) << "the chain's cached object is shared";
  // The table holds the chain: a fresh chain over it reads the same states.
  roundStateChain fresh;
  // Only round numbers go into the index, so the lookup at round 8 resolves to 6 and has to load
  // that state from the table.
  fresh.index.InsertPos(5);
  fresh.index.InsertPos(6);
  fresh.index.InsertPos(9);
  EXPECT_EQ(fresh.getRoundState(8, env.storage.roundStateStorage)->CalculateLinkHash(), s6.CalculateLinkHash());
  EXPECT_EQ(env.core.pushed.size(), 3u);
  // No sync is asked for, since Make copies the local hashes into the state and a blank state is
  // not compared with them.
  for (const auto& p : env.core.pushed) EXPECT_FALSE(p.syncNeeded);
}

TEST_F(ChainFixture, PolkaStateAndProcessedRound) {
  // This state is never pushed. It answers only lookups that include the polka, and only from its
  // own round on: 11 still gives 9, 12 gives 12, and the plain lookup at 12 stays at 9.
  RoundState polka = env.Make(12, &s9);
  env.rsc.SetPolkaRS(&polka);
  EXPECT_EQ(env.rsc.GetRoundStateIncPolka(11)->GetRound(), 9u);
  EXPECT_EQ(env.rsc.GetRoundStateIncPolka(12)->GetRound(), 12u);
  EXPECT_EQ(env.rsc.GetRoundState(12)->GetRound(), 9u);
  EXPECT_FALSE(env.rsc.IsLatestRoundStateProcessed());
  env.rsc.SetEventProcessedRound(9);
  // A smaller round does not lower the mark: after 9 and then 3, the latest state, round 9, still
  // counts as processed.
  env.rsc.SetEventProcessedRound(3);
  EXPECT_TRUE(env.rsc.IsLatestRoundStateProcessed());
  // Both deletions keep the named round itself. This one drops 6 and 9, and deleteBefore(5) leaves
  // 5, which then answers for round 7.
  env.rsc.rsChain.deleteAfter(5);
  EXPECT_EQ(env.rsc.GetLatestNextRound(), 5u);
  env.rsc.rsChain.deleteBefore(5);
  EXPECT_EQ(env.rsc.GetRoundState(4), nullptr);
  EXPECT_EQ(env.rsc.GetRoundState(7)->GetRound(), 5u);
}

TEST_F(ChainFixture, PlaceInChainCases) {
  RoundState old = env.Make(4, nullptr);
  // Variant 1 changes TotalAddedTxCount, which makes this a second state of round 9 with a
  // different core, so it cannot be merged as late votes.
  RoundState conflicting = env.Make(9, &s6, 1);
  RoundState wrongPrev = env.Make(11, &s5);
  RoundState gapPrev = env.Make(11, &s9);
  // The link to round 9 stays right and only the named round moves above the top, so the refusal
  // comes from the round and not from the link.
  gapPrev.Core.PrevNextRound = 10;
  RoundState badLink = env.Make(11, &s9);
  badLink.Core.PrevLink = Dig(7);
  struct Case {
    const char* name;
    const RoundState* rs;
    rsresult::Result flags;
    int code;
    const char* text;
  } cases[] = {
      {"old", &old, rsresult::WRITE_RS_ERROR, cerrors::E_OldRS, "old rs"},
      {"conflicting", &conflicting, rsresult::WRITE_RS_ERROR, cerrors::E_ConflictingRS, nullptr},
      {"prev below top", &wrongPrev, rsresult::WRITE_RS_ERROR_PREVIOUS_ROUND_MISMATCH, -1, "prev round error"},
      {"prev above top", &gapPrev, rsresult::WRITE_RS_ERROR_PREVIOUS_ROUND_MISMATCH, -1, "prev round error"},
      {"link", &badLink, rsresult::WRITE_RS_ERROR_PREVIOUS_LINK_MISMATCH, cerrors::E_PrevLinkMismatched, nullptr},
  };
  // Kept to show that the refused second state of round 9 does not overwrite the stored one.
  const types::Bytes before9 = env.Stored(9);
  for (const Case& c : cases) {
    auto [flags, err] = env.Push(*c.rs);
    EXPECT_EQ(flags, c.flags) << c.name;
    ASSERT_TRUE(err) << c.name;
    EXPECT_EQ(cerrors::ErrCode(err), c.code) << c.name;
    if (c.text) {
      EXPECT_EQ(err.text(), c.text) << c.name;
    }
    EXPECT_EQ(env.rsc.GetLatestNextRound(), 9u) << c.name;
  }
  EXPECT_EQ(env.Stored(9), before9);
  EXPECT_TRUE(env.Stored(11).empty());
  ASSERT_EQ(env.core.critical.size(), 1u) << "only the previous round below the top is a conflict";
  EXPECT_EQ(env.core.critical[0], "consensus conflict");
  // Without a chain, a state that names a previous round is refused.
  RSEnv empty;
  // The state names round 9 as its previous one and the chain has nothing to compare it with. The
  // first state in SetUp gets in because it names round 0.
  auto [flags, err] = empty.Push(empty.Make(3, &s9));
  EXPECT_EQ(flags, rsresult::WRITE_RS_ERROR_PREVIOUS_RS_NOT_FOUND);
  EXPECT_EQ(err.text(), "prev RS not found");
}

// A state of the latest round with an equal core is no conflict: its votes and sub-proposers are
// added. Three votes held and four pushed make four, as each voter is kept once.
TEST_F(ChainFixture, EqualCoreMergesLateVotes) {
  RoundState again = s9;
  auto [flags, err] =
      env.rsc.PushRoundState(again, {SubProposer{Addr(91), types::BinData(3, 1)}}, {}, env.Votes(again, 4), {});
  EXPECT_EQ(flags, rsresult::WRITE_RS_UPDATED);
  EXPECT_FALSE(err) << err.text();
  RoundStatePtr latest = env.rsc.GetLatestRoundState();
  EXPECT_EQ(latest->Validators.size(), 4u);
  EXPECT_EQ(latest->SubProposers.size(), 1u);
  auto stored = env.storage.roundStateStorage.Read<RoundState>(9);
  ASSERT_TRUE(stored.ok());
  EXPECT_EQ(stored->Validators.size(), 4u) << "the merged votes are written";
  // A repeated merge changes nothing.
  EXPECT_FALSE(env.Push(again, 4).second);
  EXPECT_EQ(env.rsc.GetLatestRoundState()->Validators.size(), 4u);
}

TEST_F(ChainFixture, MergeRefusesBadVotesAndLeavesStateAsItWas) {
  const types::Bytes before = env.Stored(9);
  const size_t votesBefore = env.rsc.GetLatestRoundState()->Validators.size();
  // Member 64 has not voted on round 9 yet, so this vote would be a new one, and the flipped
  // signature bit is all that is wrong with it.
  VoteInfo forged = env.core.Vote(Addr(64), s9);
  forged.Sign[5] ^= 1;
  // The fake ledger reports a missing key as E_AddrNotExist; the merge is expected to turn that
  // into E_VoterNotExist.
  VoteInfo stranger = env.core.Vote(Addr(64), s9);
  stranger.Voter = Addr(70);  // no validation key
  VoteInfo changed = env.rsc.GetLatestRoundState()->Validators[0];
  changed.Weight += 1;
  // Goes with every refused call. If the merge added it before checking the votes, the test for an
  // empty SubProposers below would fail.
  std::vector<SubProposer> sub = {SubProposer{Addr(91), types::BinData(3, 1)}};
  struct Case {
    const char* name;
    std::vector<const VoteInfo*> votes;
    // Round 5 is in the chain and is refused all the same: the merge applies to the latest state,
    // whose round and proposer must both match.
    RoundNum round;
    Address proposer;
    int code;
    const char* text;
  } cases[] = {
      {"bad signature", {&forged}, 9, s9.Proposer, kAnyCode, "voter sign is wrong"},
      {"no key", {&stranger}, 9, s9.Proposer, cerrors::E_VoterNotExist, nullptr},
      {"same voter changed", {&changed}, 9, s9.Proposer, -1, "voter info mismatch"},
      {"other round", {}, 5, s9.Proposer, -1, "not matching round state to update"},
      {"other proposer", {}, 9, Addr(1), -1, "not matching round state to update"},
  };
  for (const Case& c : cases) {
    Error err = env.rsc.UpdateRoundState(c.round, c.proposer, sub, c.votes);
    ASSERT_TRUE(err) << c.name;
    if (c.code != kAnyCode) {
      EXPECT_EQ(cerrors::ErrCode(err), c.code) << c.name;
    }
    if (c.text) {
      EXPECT_NE(err.text().find(c.text), std::string::npos) << c.name << ": " << err.text();
    }
    EXPECT_EQ(env.Stored(9), before) << c.name;
    EXPECT_EQ(env.rsc.GetLatestRoundState()->Validators.size(), votesBefore) << c.name;
    EXPECT_TRUE(env.rsc.GetLatestRoundState()->SubProposers.empty()) << c.name;
  }
  RSEnv empty;
  Error err = empty.rsc.UpdateRoundState(9, s9.Proposer, {}, {});
  EXPECT_EQ(cerrors::ErrCode(err), cerrors::E_NoRS);
  EXPECT_EQ(err.text(), "no round state to update");
}

// The chain holds three votes on round 9, but round 10 links to four. The last argument of
// PushRoundState carries that view; the link is checked against it, and on success it replaces the
// votes in the chain and in the table.
TEST_F(ChainFixture, ProposerViewOfPreviousVotesIsCheckedAndWritten) {
  // The proposer saw four votes on round 9; its state links to that view.
  RoundState view = s9;
  view.Validators = env.Votes(s9, 4);
  RoundState next = env.Make(10, &view);
  // With a forged vote in the view the link matches but the vote is refused.
  std::vector<VoteInfo> forgedView = view.Validators;
  forgedView[3].Sign[0] ^= 1;
  RoundState forgedNext = env.Make(10, nullptr);
  forgedNext.Core.PrevNextRound = 9;
  RoundState tmp = s9;
  tmp.Validators = forgedView;
  // Linking to the forged votes makes the link check pass, so only the signature check can refuse.
  // The refusal is still reported with the link mismatch flag.
  forgedNext.Core.PrevLink = tmp.CalculateLinkHash();
  auto [f1, e1] = env.rsc.PushRoundState(forgedNext, {}, {}, env.Votes(forgedNext, 3), forgedView);
  EXPECT_EQ(f1, rsresult::WRITE_RS_ERROR_PREVIOUS_LINK_MISMATCH);
  EXPECT_TRUE(e1);
  EXPECT_EQ(env.rsc.GetLatestRoundState()->Validators.size(), 3u);
  EXPECT_EQ(env.rsc.GetLatestNextRound(), 9u);

  auto [f2, e2] = env.rsc.PushRoundState(next, {}, {}, env.Votes(next, 3), view.Validators);
  EXPECT_EQ(f2, rsresult::WRITE_RS_OK);
  EXPECT_FALSE(e2) << e2.text();
  EXPECT_EQ(env.rsc.GetRoundState(9)->Validators.size(), 4u);
  auto stored = env.storage.roundStateStorage.Read<RoundState>(9);
  ASSERT_TRUE(stored.ok());
  EXPECT_EQ(stored->Validators, view.Validators);
}

TEST_F(ChainFixture, LocalHashMismatchesAreFlagged) {
  env.core.dirHash = Dig(40);
  // Changed after SetUp, so the fixture's states matched when they were pushed and only the next
  // one differs.
  env.core.recvHash = Dig(41);
  RoundState next = env.Make(10, &s9);
  next.Core.DirHash = Dig(1);
  next.Core.RecvHash = Dig(2);
  next.Core.AcctHash = Dig(3);
  // These mismatches give flags but no error, and the state enters the chain. The blank round 11
  // below depends on that, as it links to round 10.
  auto [flags, err] = env.Push(next);
  EXPECT_FALSE(err);
  EXPECT_EQ(flags, rsresult::WRITE_RS_WARNING_DIR_HASH_MISMATCH | rsresult::WRITE_RS_WARNING_RECV_HASH_MISMATCH |
                       rsresult::WRITE_RS_ERROR_ACCT_HASH_MISMATCH);
  ASSERT_FALSE(env.core.pushed.empty());
  EXPECT_TRUE(env.core.pushed.back().syncNeeded);
  // A blank state is not checked against the local hashes.
  RoundState blank = RSEnv::Blank(11, *env.rsc.GetLatestRoundState());
  auto [bflags, berr] = env.Push(blank);
  EXPECT_EQ(bflags, rsresult::WRITE_RS_OK) << berr.text();
}

TEST_F(ChainFixture, TableWriteFailureIsReportedAndChainUnchanged) {
  env.storage.roundStateStorage.GetDataStorage()->Close();
  RoundState next = env.Make(10, &s9);
  auto [flags, err] = env.Push(next);
  EXPECT_TRUE(err);
  // Tests the one bit, because other flags may be set along with it.
  EXPECT_TRUE(flags.v & rsresult::WRITE_RS_ERROR.v);
  EXPECT_EQ(env.rsc.GetLatestNextRound(), 9u) << "the chain does not run ahead of its table";
  // The pointer refers into a temporary vector that lives until the end of this statement, so it
  // must not be kept in a variable of its own.
  Error merge = env.rsc.UpdateRoundState(9, s9.Proposer, {}, {&env.Votes(s9, 4)[3]});
  EXPECT_TRUE(merge);
  EXPECT_EQ(env.rsc.GetLatestRoundState()->Validators.size(), 3u);
}

// The verify calls return an Error, so a true value means refused. Each voter weighs 10 of 40, and
// two thirds is about 26.7: three voters pass and two do not.
TEST(RoundStateVotes, SignaturesAndWeight) {
  RSEnv env;
  RoundState rs = env.Make(3, nullptr);
  rs.Validators = env.Votes(rs, 3);
  EXPECT_FALSE(env.rsc.verifyRSVoterSigns(rs.Validators, rs));
  EXPECT_FALSE(env.rsc.verifyRSVotes(rs)) << "30 of 40 is more than two thirds";
  rs.Validators.pop_back();
  EXPECT_TRUE(env.rsc.verifyRSVotes(rs)) << "20 of 40 is not";
  // With two copies of the first vote the list has four entries adding up to 40, but only two
  // distinct voters with 20.
  rs.Validators.push_back(rs.Validators[0]);
  rs.Validators.push_back(rs.Validators[0]);
  EXPECT_TRUE(env.rsc.verifyRSVotes(rs)) << "a voter counts once";
  RoundState other = rs;
  other.Core.DirHash = Dig(5);
  EXPECT_TRUE(env.rsc.verifyRSVoterSigns(rs.Validators, other)) << "votes sign the proposer and the core";
}

}  // namespace
}  // namespace qc::ledger::roundstate

namespace qc::ledger::roundstate {
namespace {

using namespace testing;

// Round 9 with three votes; the step pushes round 10, whose proposer saw four
// votes on round 9, so that round 9's votes are replaced in the same batch.
[[maybe_unused]] const bool regRSPush =
    RegisterCrashWriter("rspush", [](const std::string& folder, const util::storage::StorageFactory& f) {
      RSEnv env(f, folder);
      // The table's keys have to be in the index first; without them the chain finds no latest
      // state and the step exits with 5.
      env.LoadIndex();
      RoundStatePtr s9 = env.rsc.GetLatestRoundState();
      if (!s9) std::_Exit(5);
      RoundState view = *s9;
      // All four votes are signed anew, because each RSEnv makes its own keys and the votes stored
      // by PrepareRS were signed with others.
      view.Validators = env.Votes(view, 4);
      RoundState next = env.Make(10, &view);
      auto [flags, err] = env.rsc.PushRoundState(next, {}, {}, env.Votes(next, 3), view.Validators);
      if (err || flags != rsresult::WRITE_RS_OK) std::_Exit(6);
      env.Close();
    });

// A late fourth vote merged into round 9.
[[maybe_unused]] const bool regRSMerge =
    RegisterCrashWriter("rsmerge", [](const std::string& folder, const util::storage::StorageFactory& f) {
      RSEnv env(f, folder);
      env.LoadIndex();
      RoundStatePtr s9 = env.rsc.GetLatestRoundState();
      if (!s9) std::_Exit(5);
      RoundState late = *s9;
      std::vector<VoteInfo> votes = env.Votes(late, 4);
      // Only the fourth vote is passed. The first three, signed here with new keys, would differ
      // from the stored ones of the same voters.
      if (env.rsc.UpdateRoundState(9, late.Proposer, {}, {&votes[3]})) std::_Exit(6);
      env.Close();
    });

void PrepareRS(const std::string& folder) {
  RSEnv env(util::storage::leveldbstorage::Factory(), folder);
  RoundState s9 = env.Make(9, nullptr);
  ASSERT_EQ(env.Push(s9).first, rsresult::WRITE_RS_OK);
  env.Close();
}

// Votes on round 9 and whether round 10 is stored.
std::pair<size_t, bool> ReadRS(const std::string& folder) {
  RSEnv env(util::storage::leveldbstorage::Factory(), folder);
  auto s9 = env.storage.roundStateStorage.Read<RoundState>(9);
  const bool has10 = env.storage.roundStateStorage.Read<RoundState>(10).ok();
  env.Close();
  // A missing round 9 reads as 0 votes, which the crash test counts as mixed.
  return {s9.ok() ? s9->Validators.size() : 0, has10};
}

TEST(RoundStateChainCrash, PushAndMergeAreAllOrNothing) {
  EnableStorage(true);
  // The new votes on round 9 and the record of round 10 must appear together: four votes without
  // round 10, or three with it, is a half-written batch.
  KillPointReport push = ForEachKillPoint("rspush", PrepareRS, [](const std::string& folder) {
    auto [votes, has10] = ReadRS(folder);
    if (votes == 3 && !has10) return CrashState::Before;
    if (votes == 4 && has10) return CrashState::After;
    return CrashState::Mixed;
  });
  // Without a single write there would be no kill point, and the test would pass without checking
  // anything.
  EXPECT_GE(push.writes, 1);
  KillPointReport merge = ForEachKillPoint("rsmerge", PrepareRS, [](const std::string& folder) {
    auto [votes, has10] = ReadRS(folder);
    if (has10) return CrashState::Mixed;
    return votes == 3 ? CrashState::Before : votes == 4 ? CrashState::After : CrashState::Mixed;
  });
  EXPECT_GE(merge.writes, 1);
}

}  // namespace
}  // namespace qc::ledger::roundstate
