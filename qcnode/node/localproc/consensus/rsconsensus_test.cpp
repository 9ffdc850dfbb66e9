/*
 * Drives RSConsensus and its bcTraits against a scripted node that also plays the engine, with no
 * network and no disk. A test sets up the node (its round, clock, chain, lock and the answers it
 * gives to a push or a start), calls one entry point of the consensus, and then reads what the
 * node was told: confirmed rounds, sync errors and goals, started syncs, timers, joined rounds.
 * Timers do not fire by themselves; the test runs their callbacks by hand, so a retry happens
 * exactly where the test puts it. Tests that need several members build their setups from one
 * committee, so that a proof made by one can be checked by another.
 */
#include "node/localproc/consensus/rsconsensus.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "node/localproc/consensus/rsfakes_test.h"
#include "types/core/constants.h"

namespace qc::node::localproc::consensus {
namespace {

using rstest::Committee;
using rstest::FakeNode;
using rstest::RSCandidate;

// One node of a committee; nodes made from the same committee share keys.
struct rcSetup {
  // Builds a committee of its own for tests with a single node. The members initialise in the
  // order they are declared, so `own` has to stay above `committee`, which refers into it, and
  // `node` above `csc`, which is given the node's address.
  explicit rcSetup(int member = 0) : own(std::make_unique<Committee>(7)), committee(*own), node(committee, member) {
    // The node is passed twice because the fake implements both interfaces Init takes, the node's
    // and the engine's. An Error is true when it holds a failure, so EXPECT_FALSE here means
    // success.
    EXPECT_FALSE(csc.Init(&node, &node));
  }
  // Leaves `own` null and borrows the caller's committee, which therefore has to be declared
  // before the setup and outlive it.
  rcSetup(const Committee& c, int member) : committee(c), node(committee, member) {
    EXPECT_FALSE(csc.Init(&node, &node));
  }
  std::unique_ptr<Committee> own;
  const Committee& committee;
  FakeNode node;
  RSConsensus csc;
};

// Each case scripts one push of a round 5 state on top of round 4 and checks three things
// together: the call's error, the notifications and the sync errors. A round must be confirmed and
// told to the world exactly if it was stored, since a confirmed round missing from the ledger
// could not be built on.
TEST(RSConsensus, WrittenRoundStatesAreConfirmedExactlyWhenStored) {
  struct Case {
    const char* name;
    uint32_t code;
    bool withError;
    RoundNum nodeRound;
    bool stored;
    // The expected codes are not the scripted ones: bit 0x2 is added on the way through
    // pushConsensusResultOrPolka, so a push answering 0x100 is reported as 0x102 and 0x4 as 0x6. A
    // clean write with the clock in step reports nothing.
    std::vector<uint32_t> syncErrors;
  } cases[] = {
      {"clean write", 0, false, 5, true, {}},
      {"a warning still confirms and asks for a sync", 0x100, false, 5, true, {0x102}},
      {"a round ahead of the node's clock", 0, false, 4, true, {0x20002}},
      {"an error bit without an error value", 0x4, false, 5, false, {0x6}},
      {"a push error", 0x8, true, 5, false, {0xa}},
  };
  for (const auto& c : cases) {
    rcSetup t;
    t.node.round = c.nodeRound;
    // Puts round 4 at the tip of the chain. The fake ledger accepts round 5 only as the direct
    // successor of its newest state.
    t.node.AddRS(4, 3, t.committee.addrs[1]);
    t.node.pushResult = ledger::rsresult::Result(c.code);
    if (c.withError) t.node.pushError = Error::Text("push failed");
    CandidatePtr cand = RSCandidate(5, 4, t.committee.addrs[2]);
    // The candidate starts with an empty previous link. Without the real link hash the fake ledger
    // would refuse the push with a link mismatch, and the cases that expect a stored state would
    // fail for the wrong reason.
    std::static_pointer_cast<RSCandState>(cand->State)->Core->PrevLink = t.node.chain[4]->CalculateLinkHash();
    network::consensus::VotesInfoMap pv, pc;
    const Error err = t.csc.pushConsensusResultOrPolka(5, cand, pv, &pc, nullptr);
    // Both sides are booleans: `!err` is true when the push went through, so one line covers
    // stored and refused cases alike.
    EXPECT_EQ(!err, c.stored) << c.name;
    EXPECT_EQ(t.node.confirmed == std::vector<RoundNum>{5}, c.stored) << c.name;
    EXPECT_EQ(t.node.worldNotified == std::vector<RoundNum>{5}, c.stored) << c.name;
    EXPECT_EQ(t.node.syncErrors, c.syncErrors) << c.name;
  }
}

// A round state the consensus agreed whose write a full disk refused (the
// push failed at the store alone) is kept and written again every 10 s, not
// taken as a sync goal, nor when the consensus ends with it locked: peers
// may not hold it, and a sync towards it rebuilt the node's lists from what
// they answered. Once the disk takes it, it is confirmed and the world told,
// as at a first write. A push refused for anything else still asks for the
// sync.
TEST(RSConsensus, AnAgreedStateAFullDiskRefusedIsWrittenAgainNotSyncedTowards) {
  const Error full = Error::Text(
      "journal LedgerJournal not completed, the write refused until it is: IO error: /n/l/acc/000012.log: No space "
      "left on device");
  struct refusalCase {
    const char* name;
    Error err;
    bool kept;
  };
  // The two cases share the push result and differ only in the error, so the choice between
  // writing again and syncing must come from the error itself.
  const refusalCase cases[] = {{"a full disk", full, true}, {"another write error", Error::Text("push failed"), false}};
  for (const refusalCase& c : cases) {
    SCOPED_TRACE(c.name);
    rcSetup t;
    t.node.round = 5;
    t.node.AddRS(4, 3, t.committee.addrs[1]);
    t.node.pushResult = ledger::rsresult::WRITE_RS_ERROR;
    t.node.pushError = c.err;
    CandidatePtr cand = RSCandidate(5, 4, t.committee.addrs[2]);
    std::static_pointer_cast<RSCandState>(cand->State)->Core->PrevLink = t.node.chain[4]->CalculateLinkHash();
    network::consensus::VotesInfoMap pv, pc;
    EXPECT_TRUE(t.csc.pushConsensusResultOrPolka(5, cand, pv, &pc, nullptr));
    // Leaves the engine holding the refused candidate as its lock, then ends the consensus. This
    // is the second place where the state could turn into a sync goal, after the push itself.
    t.node.lock.Cand = cand;
    t.node.lock.Cand->Round = 5;
    t.csc.bcTraits.OnConsensusEnd(false, 5);
    EXPECT_TRUE(t.node.confirmed.empty());
    if (!c.kept) {
      // For the other error nothing is kept and no timer is set; the goal given to the sync is the
      // way forward.
      EXPECT_FALSE(t.csc.UnstoredRoundState());
      EXPECT_FALSE(t.node.syncGoals.empty()) << "a refusal of another kind is synced";
      EXPECT_TRUE(t.node.sleeps.empty());
      continue;
    }
    EXPECT_TRUE(t.node.syncGoals.empty()) << "the unstored state taken as the sync goal";
    EXPECT_TRUE(t.node.syncErrors.empty());
    ASSERT_TRUE(t.csc.UnstoredRoundState());
    // One timer, although both the push and the end of the consensus dealt with the same state.
    ASSERT_EQ(t.node.sleeps.size(), 1u);
    EXPECT_EQ(t.node.sleeps[0].delay, RSConsensus::UnstoredStateRetryDelay);
    // Still full at the retry: kept, and tried again.
    EXPECT_FALSE(t.node.sleeps[0].cb(t.node.sleeps[0].arg));
    // The callback ran the push again, met the same error and set a second timer. Nothing may be
    // confirmed in between.
    ASSERT_EQ(t.node.sleeps.size(), 2u);
    EXPECT_TRUE(t.node.confirmed.empty());
    // Space back: stored at the next retry, confirmed and told.
    t.node.pushResult = {};
    // Both the result and the error have to be cleared: the fake ledger stores nothing as long as
    // pushError is set, whatever the result says.
    t.node.pushError = {};
    EXPECT_FALSE(t.node.sleeps[1].cb(t.node.sleeps[1].arg));
    // The count stays at two because a stored state needs no further timer.
    EXPECT_EQ(t.node.sleeps.size(), 2u);
    ASSERT_TRUE(t.node.chain.count(5));
    EXPECT_EQ(t.node.confirmed, std::vector<RoundNum>{5});
    EXPECT_EQ(t.node.worldNotified, std::vector<RoundNum>{5});
    EXPECT_TRUE(t.node.syncGoals.empty());
    EXPECT_FALSE(t.csc.UnstoredRoundState());
  }
}

// A later round's consensus start that a full disk refuses (its proposal
// needs a write) is tried again every 5 s while the round lasts, as the
// first state's is, until it starts; a start refused for anything else, and
// one whose round ended meanwhile, are not tried again. Before, the round
// went without a state.
TEST(RSConsensus, ALaterRoundsStartAFullDiskRefusedIsTriedAgainWhileTheRoundLasts) {
  const Error full = Error::Text(
      "journal LedgerJournal not completed, the write refused until it is: IO error: /n/l/acc/000012.log: No space "
      "left on device");
  rcSetup t;
  t.node.round = 6;
  // Round 5 is the newest stored state, so round 6 is a later round's start rather than the node's
  // first one.
  t.node.AddRS(5, 4, t.committee.addrs[1]);
  t.node.startError = full;
  EXPECT_TRUE(t.csc.StartRSConsensus(6));
  ASSERT_EQ(t.node.sleeps.size(), 1u);
  EXPECT_EQ(t.node.sleeps[0].delay, RSConsensus::FirstStateRetryDelay);
  EXPECT_FALSE(t.node.sleeps[0].cb(t.node.sleeps[0].arg));  // still full: tried, and set again
  ASSERT_EQ(t.node.sleeps.size(), 2u);
  t.node.startError = {};
  EXPECT_FALSE(t.node.sleeps[1].cb(t.node.sleeps[1].arg));  // space back: it starts
  // Three starts of round 6: the direct call and the two timer callbacks. The engine fake records
  // a start even when it answers with an error.
  EXPECT_EQ(t.node.starts, (std::vector<RoundNum>{6, 6, 6}));
  EXPECT_EQ(t.node.sleeps.size(), 2u);

  t.node.startError = Error::Text("no proposer qualification");
  EXPECT_TRUE(t.csc.StartRSConsensus(6));
  // The start itself was attempted, as the fourth entry in `starts`, but its error sets no timer,
  // so the count of two is unchanged.
  EXPECT_EQ(t.node.sleeps.size(), 2u) << "a refusal of another kind is not tried again";

  t.node.startError = full;
  EXPECT_TRUE(t.csc.StartRSConsensus(6));
  ASSERT_EQ(t.node.sleeps.size(), 3u);
  // Moves the node on before the pending callback runs. The callback has to compare its round with
  // the node's; otherwise it would start a consensus for round 6 during round 7.
  t.node.round = 7;
  EXPECT_FALSE(t.node.sleeps[2].cb(t.node.sleeps[2].arg));
  // Five is the three starts above plus one for each of the two direct calls since; the last
  // callback added none.
  EXPECT_EQ(t.node.starts.size(), 5u) << "the round ended: not tried again";
  EXPECT_EQ(t.node.sleeps.size(), 3u);
}

// With the consensus lock at 9, a write of round 5 goes to the ledger but yields no stake events
// and no confirmation. It still drops the sortition failures recorded for that round, and a
// warning from the ledger still leads to a sync.
TEST(RSConsensus, WritesOlderThanTheLockOnlyTidyUp) {
  rcSetup t;
  t.node.consensusLock = 9;
  t.node.AddRS(4, 3, t.committee.addrs[1]);
  // Failures in two rounds are recorded so that the write of round 5 can be seen to remove its own
  // record and leave that of round 6.
  t.csc.sortitionFailures.RegisterFailure(5, t.committee.addrs[3], 0);
  t.csc.sortitionFailures.RegisterFailure(6, t.committee.addrs[3], 0);
  RoundState rs;
  rs.Core.NextRound = 5;
  rs.Core.PrevNextRound = 4;
  rs.Core.AcctHash[0] = 1;
  rs.Proposer = t.committee.addrs[2];
  rs.Core.PrevLink = t.node.chain[4]->CalculateLinkHash();
  RSConsensus::writeResult w = t.csc.WriteRoundState(rs, {}, {}, {}, {});
  EXPECT_FALSE(w.err);
  EXPECT_FALSE(w.stakeEvents);
  EXPECT_TRUE(t.node.confirmed.empty());
  // Had both rounds remained, two failed rounds would lie before round 7. The write took one away,
  // and a single failed round does not call for a re-sync.
  EXPECT_FALSE(t.csc.sortitionFailures.CloseRoundsBefore(7)) << "round 5 was deleted, only 6 is left";
  EXPECT_EQ(t.csc.sortitionFailures.Rounds(), std::vector<RoundNum>{6});

  // The first write left round 5 in the fake's chain. Pushing the same state again would be
  // answered as an update of it, and the scripted result below would never be reached.
  t.node.chain.erase(5);
  t.node.pushResult = ledger::rsresult::Result(0x100);
  w = t.csc.WriteRoundState(rs, {}, {}, {}, {});
  // Here the code arrives unchanged as 0x100, unlike in the first test, where the push went
  // through pushConsensusResultOrPolka and came out as 0x102.
  EXPECT_EQ(t.node.syncErrors, std::vector<uint32_t>{0x100});
  ASSERT_EQ(t.node.syncGoals.size(), 1u);
  EXPECT_TRUE(t.node.syncGoals[0].second) << "the goal is marked as a polka";
}

// A lock whose round state this node's ledger does not match starts a sync
// of what differs, and that sync ends as every other does, by putting what
// it brought to work (the apply element): an accounts sync restores
// transactions without their receive information, which the apply builds.
// (Started without it, the transfers restored under a lock were missing
// from the receive lists, and the receive hash of a later round state
// differed.)
TEST(RSConsensus, ALockTheLedgerDoesNotMatchIsSyncedAndApplied) {
  struct Case {
    const char* name;
    bool accountsDiffer, recvDiffers, dirDiffers;
    // The mask is compared as a whole. Differing accounts or receive lists bring seCurrentList
    // with them, the directory does not, and two differences are joined into one sync instead of
    // starting two.
    uint32_t started;  // 0: no sync
  } cases[] = {
      {"the ledger matches the lock", false, false, false, 0},
      {"accounts differ", true, false, false, seApplySyncedData | seCurrentList | seAccounts},
      {"the receive lists differ", false, true, false, seApplySyncedData | seCurrentList | seReceiveList},
      {"the directory differs", false, false, true, seApplySyncedData | seDirectory},
      {"accounts and receive lists differ", true, true, false,
       seApplySyncedData | seCurrentList | seAccounts | seReceiveList},
  };
  for (const auto& c : cases) {
    rcSetup t;
    CandidatePtr cand = rstest::MatchedLockCandidate(t.node, t.committee);
    // Flips one bit in the node's view after the candidate was built to match it, so that exactly
    // one hash differs per switch. The candidate stays as it is, since the lock is what the ledger
    // is measured against.
    if (c.accountsDiffer) t.node.view.acctHash[1] ^= 1;
    if (c.recvDiffers) t.node.view.recvHash[1] ^= 1;
    if (c.dirDiffers) t.node.view.dirHash[1] ^= 1;
    // Replaces an empty lock by the candidate, which is the moment the ledger is compared with it.
    t.csc.bcTraits.OnReplacePolka(network::consensus::LockedCandidate{}, cand, 0);
    if (c.started == 0) {
      EXPECT_TRUE(t.node.startedSyncs.empty()) << c.name;
      EXPECT_TRUE(t.node.syncGoals.empty()) << c.name;
      continue;
    }
    EXPECT_EQ(t.node.startedSyncs, std::vector<uint32_t>{c.started}) << c.name;
    ASSERT_EQ(t.node.syncGoals.size(), 1u) << c.name;
    EXPECT_EQ(t.node.syncGoals[0].first.Core.NextRound, 5u) << c.name;
    EXPECT_TRUE(t.node.syncGoals[0].second) << c.name << ": the goal is the lock's round state";
  }
}

// Two members share a committee: member 1 makes honest proofs, member 0 checks them, and the
// account at index 4 replays them as its own. Each closed round holds one proof that verifies
// besides the bad one, so the fault is laid on the sender and not on the receiver's own epoch
// state.
TEST(RSConsensus, BadProofsPenaliseOnlyTheirSender) {
  Committee committee(7);
  rcSetup proposer(committee, 1), receiver(committee, 0);
  for (rcSetup* t : {&proposer, &receiver}) {
    t->node.AddRS(1, 0, t->committee.addrs[2]);
    t->node.round = 3;
  }
  // The honest member's own qualifications, checked by the receiver.
  const Address honest = proposer.committee.addrs[1];
  const VPublicKey honestKey = proposer.committee.keys[1].pk;
  const Address bad = receiver.committee.addrs[4];
  const VPublicKey badKey = receiver.committee.keys[4].pk;
  RSBCTraits& tr = receiver.csc.bcTraits;
  for (RoundNum r : {2u, 3u}) {
    Result<network::consensus::ProposerQualification> q = proposer.csc.bcTraits.MakeProposerQualification(r);
    ASSERT_TRUE(q.ok()) << q.error().text();
    // The node's own check of recorded sub-proposers penalises nobody.
    EXPECT_TRUE(receiver.csc.VerifyProposerQualification(honest, honestKey, r, q->proof));
    EXPECT_FALSE(receiver.csc.VerifyProposerQualification(bad, badKey, r, q->proof));
    // Checked in the first pass alone, because the traits' check at the end of that pass does
    // penalise the account, and by round 3 the penalty is in place.
    if (r == 2) {
      EXPECT_FALSE(receiver.csc.sortitionFailures.IsPenalised(bad));
    }
    // The traits' check is the one used for proofs that arrive from others. It gives the same
    // verdict as the check on csc above but also records who failed.
    EXPECT_TRUE(tr.VerifyProposerQualification(honest, honestKey, r, q->proof));
    // The bad account replays the honest proof as its own.
    EXPECT_FALSE(tr.VerifyProposerQualification(bad, badKey, r, q->proof));
  }
  // Entering round 4 closes rounds 2 and 3. Both saw a failure, yet both also saw the honest proof
  // pass, so no re-sync is asked for.
  EXPECT_FALSE(receiver.csc.OnChangeRound(4));
  EXPECT_TRUE(receiver.node.syncErrors.empty()) << "no epoch-state re-sync for one bad sender";
  // The sender stays penalised: even a sound proof of its own is refused.
  rcSetup badNode(committee, 4);
  badNode.node.AddRS(1, 0, badNode.committee.addrs[2]);
  badNode.node.round = 4;
  Result<network::consensus::ProposerQualification> own = badNode.csc.bcTraits.MakeProposerQualification(4);
  ASSERT_TRUE(own.ok());
  // Member 4 has no failures on record at its own node, so its proof is accepted there. This shows
  // that the refusal on the next line comes from the penalty and not from the proof.
  EXPECT_TRUE(badNode.csc.bcTraits.VerifyProposerQualification(bad, badKey, 4, own->proof)) << "the proof is sound";
  EXPECT_FALSE(tr.VerifyProposerQualification(bad, badKey, 4, own->proof));
  EXPECT_TRUE(tr.VerifyProposerQualification(honest, honestKey, 4,
                                             proposer.csc.bcTraits.MakeProposerQualification(4)->proof));
  EXPECT_FALSE(tr.VerifyProposerQualification(honest, honestKey, 4, Bytes{1, 2})) << "unreadable";
}

TEST(RSConsensus, RoundsWhereNothingVerifiesMakeTheNodeResync) {
  rcSetup t;
  t.node.AddRS(1, 0, t.committee.addrs[2]);
  t.node.round = 5;
  RSBCTraits& tr = t.csc.bcTraits;
  // A proof with filler contents, written by ProposerProof's own Write. Unlike the two stray bytes
  // in the test above, it has the proper form and fails on its contents.
  const Bytes junk = [] {
    ProposerProof p{1, Bytes(32, 1), Bytes(81, 2)};
    types::Buffer w;
    (void)p.Write(w);
    return w.Take();
  }();
  // Two senders fail in each of two rounds and nobody passes. That pattern points at the node's
  // own data and not at the senders.
  for (RoundNum r : {2u, 3u})
    for (int m : {1, 2}) EXPECT_FALSE(tr.VerifyProposerQualification(t.committee.addrs[m], t.committee.keys[m].pk, r, junk));
  // Entering round 3 closes round 2 alone, which makes one failed round and is not yet enough.
  EXPECT_FALSE(t.csc.OnChangeRound(3));
  EXPECT_TRUE(t.node.syncErrors.empty()) << "round 3 is still open";
  // Now rounds 2 and 3 are both closed without a single proof that verified, and the re-sync is
  // asked for once.
  EXPECT_FALSE(t.csc.OnChangeRound(4));
  EXPECT_EQ(t.node.syncErrors, std::vector<uint32_t>{ERROR_SORTITION_VERIFICATION});
  EXPECT_FALSE(t.csc.sortitionFailures.IsPenalised(t.committee.addrs[1])) << "a re-sync forgives the senders";
  EXPECT_EQ(t.csc.OnChangeRound(0).text(), "uninitialized state");
}

// No round state exists yet, so the proposer's key must come from the node's account lookup. A
// proposer without a key is refused, as is a candidate of round 0, while a candidate with an empty
// proposer passes without any proof.
TEST(RSConsensus, CandidatesOfTheFirstRoundsNeedTheProposersKey) {
  Committee committee(7);
  rcSetup t(committee, 0);
  t.node.round = 1;
  rcSetup maker(committee, 1);
  maker.node.round = 1;
  Result<network::consensus::ProposerQualification> q = maker.csc.bcTraits.MakeProposerQualification(1);
  ASSERT_TRUE(q.ok()) << q.error().text();
  CandidatePtr good = RSCandidate(1, 0, t.committee.addrs[1]);
  EXPECT_TRUE(t.csc.bcTraits.VerifyProposerQualificationByCandidate(good->State, q->proof));
  // Members have the addresses 1 to 7, so 77 belongs to none of them and the lookup finds no key.
  Address stranger = rstest::MemberAddr(77);
  CandidatePtr unknown = RSCandidate(1, 0, stranger);
  EXPECT_FALSE(t.csc.bcTraits.VerifyProposerQualificationByCandidate(unknown->State, q->proof));
  CandidatePtr round0 = RSCandidate(0, 0, stranger);
  EXPECT_FALSE(t.csc.bcTraits.VerifyProposerQualificationByCandidate(round0->State, q->proof));
  CandidatePtr blank = RSCandidate(1, 0, Address{});
  EXPECT_TRUE(t.csc.bcTraits.VerifyProposerQualificationByCandidate(blank->State, {}));
}

TEST(RSConsensus, ReadinessToReceive) {
  rcSetup t;
  t.node.round = 1;
  RSBCTraits& tr = t.csc.bcTraits;
  // The round starts at time 0 in the fake, so `now` is also the time spent in the round.
  t.node.now = 34 * types::TimeSecond.ns;
  EXPECT_FALSE(tr.IsNodeReadyToReceiveConsensusMessage(1, 3, nullptr)) << "34 s into the round";
  t.node.now = 35 * types::TimeSecond.ns;
  // Same question one second later: from 35 s on, the node takes messages of the first round
  // although its chain is empty. Shard 3 is the fake's own.
  EXPECT_TRUE(tr.IsNodeReadyToReceiveConsensusMessage(1, 3, nullptr));
  EXPECT_FALSE(tr.IsNodeReadyToReceiveConsensusMessage(1, 4, nullptr)) << "another shard";
  EXPECT_FALSE(tr.IsNodeReadyToReceiveConsensusMessage(2, 3, nullptr)) << "a later round";
  t.node.AddRS(1, 0, t.committee.addrs[2]);
  t.node.round = 2;
  EXPECT_FALSE(tr.IsNodeReadyToReceiveConsensusMessage(0, 3, nullptr)) << "below the latest round state";
  // The third argument is the vote state, null throughout this test. The newest stored round is
  // refused without one, even though the number itself is in range.
  EXPECT_FALSE(tr.IsNodeReadyToReceiveConsensusMessage(1, 3, nullptr)) << "the latest round needs a vote state";
  EXPECT_EQ(tr.GetTotalCommitteeWeight(12345), 280);
  t.node.blockedSync = seRSChain;
  EXPECT_FALSE(tr.IsNodeReadyToSendConsensusMessage());
}

TEST(RSConsensus, ProposalValidity) {
  rcSetup t;
  t.node.round = 3;
  t.node.AddRS(1, 0, t.committee.addrs[2]);
  RSBCTraits& tr = t.csc.bcTraits;
  // Asks for a verdict and checks that the callback came exactly once and before the call
  // returned. `got` starts as (true, true), so a callback that never ran cannot pass for a
  // refusal.
  auto ask = [&](const CandidatePtr& c) {
    std::pair<bool, bool> got{true, true};
    int calls = 0;
    EXPECT_FALSE(tr.ReqVoteObjectValid(c->State, [&](bool verified, bool valid) {
      ++calls;
      got = {verified, valid};
      return Error{};
    }));
    EXPECT_EQ(calls, 1);
    return got;
  };
  // The chain ends at round 1, so the previous round 2 is missing. The pair reads (verified,
  // valid): the first false says that no verdict could be reached, which differs from a proposal
  // found invalid.
  EXPECT_EQ(ask(RSCandidate(3, 2, t.committee.addrs[1])), std::make_pair(false, false)) << "unknown previous state";

  CandidatePtr c = RSCandidate(2, 1, t.committee.addrs[1]);
  auto& s = *std::static_pointer_cast<RSCandState>(c->State);
  std::shared_ptr<RoundState> prev = t.node.chain[1];
  Bytes msg;
  // Voters sign the proposer and core of the previous state. The fake node rebuilds the same bytes
  // when it checks the signatures, so the two have to be kept in step.
  ledger::roundstate::SerializeRSInfo(msg, prev->Proposer, prev->Core);
  // Five of the seven members vote, each with weight 40, which makes 200 of 280.
  for (int m : {0, 1, 2, 3, 4}) {
    VoteInfo v;
    v.Voter = t.committee.addrs[m];
    v.Weight = static_cast<uint16_t>(t.committee.weights.at(v.Voter));
    v.Sign = *types::SignByValidationKey(&t.committee.keys[m].sk, msg);
    s.PrevVotes.push_back(v);
  }
  EXPECT_EQ(ask(c), std::make_pair(true, true));
  // One flipped bit spoils a single signature. `s` refers to the state inside `c`, so the next
  // question sees the change.
  s.PrevVotes[3].Sign[5] ^= 1;
  EXPECT_EQ(ask(c), std::make_pair(true, false)) << "a bad previous vote signature";
  // An answer that comes after the call reaches the engine's callback then.
  t.node.deferVoterSigns = true;
  // Stays empty until the callback runs, which tells an answer not yet given from any answer that
  // was.
  std::optional<std::pair<bool, bool>> late;
  EXPECT_FALSE(tr.ReqVoteObjectValid(c->State, [&](bool verified, bool valid) {
    late = {verified, valid};
    return Error::Text("returned late");
  }));
  EXPECT_FALSE(late);
  t.node.deferred();
  EXPECT_EQ(late, std::make_optional(std::make_pair(true, false)));
  // The same flip again restores the signature, so that the wrong incentive hash is the one thing
  // left to find.
  s.PrevVotes[3].Sign[5] ^= 1;
  s.Core->IncentiveHash[0] = 1;
  EXPECT_EQ(ask(c), std::make_pair(true, false)) << "the incentive hash does not follow";
}

// The test dumps of a proposal follow the receive-list switches: the node's
// receive-info detail under "proposeRoundState" whenever one is on, and the
// monitored-transaction list, between its marker lines, only with the mont
// switch on and from the start round on.
TEST(RSConsensus, ProposalDumpsFollowTheirSwitches) {
  struct Case {
    const char* name;
    bool mont, txRecv;
    uint32_t startRound;
    RoundNum round;
    bool detail, montDump;
  } cases[] = {
      {"all off", false, false, 1, 5, false, false},
      {"mont list before its start round", true, false, 4, 3, true, false},
      {"mont list at its start round", true, false, 4, 4, true, true},
      {"mont list after its start round", true, false, 4, 6, true, true},
      {"receive lists alone", false, true, 1, 6, true, false},
      {"both", true, true, 2, 6, true, true},
  };
  // Keeps the process-wide switches and puts them back on destruction, so that an ASSERT leaving
  // the test early does not change the switches for later tests.
  struct Saved {
    bool mont = types::TF_TEST_MONT_LIST_LOG, tx = types::TF_TEST_TX_RECV_LIST_LOG,
         inc = types::TF_TEST_INCENTIVE_RECV_LIST_LOG;
    uint32_t start = types::TF_TEST_RECV_LOG_START_ROUND;
    ~Saved() {
      types::TF_TEST_MONT_LIST_LOG = mont;
      types::TF_TEST_TX_RECV_LIST_LOG = tx;
      types::TF_TEST_INCENTIVE_RECV_LIST_LOG = inc;
      types::TF_TEST_RECV_LOG_START_ROUND = start;
    }
  } saved;
  const std::string mont = "mont entry one\nmont entry two\n";
  for (const auto& c : cases) {
    types::TF_TEST_MONT_LIST_LOG = c.mont;
    types::TF_TEST_TX_RECV_LIST_LOG = c.txRecv;
    types::TF_TEST_INCENTIVE_RECV_LIST_LOG = false;
    types::TF_TEST_RECV_LOG_START_ROUND = c.startRound;
    // Member 2 is chosen because its number appears in the marker lines, which are compared word
    // for word below.
    rcSetup t(2);
    rstest::Genesis g(t.committee);
    // A proposal needs a previous round state with votes and a ledger view with a snapshot; the
    // genesis supplies both.
    t.node.chain[1] = g.rs;
    t.node.view = g.view;
    t.node.round = c.round;
    t.node.montListText = mont;
    auto log = std::make_shared<rstest::LogCapture>();
    util::clog::SetLoggerRuntime(log);
    Result<Bytes> info = t.csc.bcTraits.MakeProposeInfo(c.round);
    // Taken off before the first ASSERT, so that a failing case does not leave the capture
    // installed.
    util::clog::SetLoggerRuntime(nullptr);
    ASSERT_TRUE(info.ok()) << c.name << ": " << info.error().text();

    using Prints = std::vector<std::pair<std::string, RoundNum>>;
    const Prints detail = c.detail ? Prints{{"proposeRoundState", c.round}} : Prints{};
    EXPECT_EQ(t.node.recvDetailPrints, detail) << c.name;
    const std::string start = util::strfmt::Sprintf(
        "******** N%d#%02d : proposeRoundState mont list start > round : %d\n", t.node.shard, 2, c.round);
    const std::string end = util::strfmt::Sprintf(
        "******** N%d#%02d : proposeRoundState mont list end > round : %d\n", t.node.shard, 2, c.round);
    // The start and end markers each contain "mont list", hence two. The list's own text says
    // "mont entry" and is counted separately.
    EXPECT_EQ(log->Count("mont list"), c.montDump ? 2u : 0u) << c.name;
    EXPECT_EQ(log->Count(mont), c.montDump ? 1u : 0u) << c.name;
    if (!c.montDump) continue;
    const std::vector<std::string>& p = log->lines;
    auto at = std::find(p.begin(), p.end(), start);
    ASSERT_NE(at, p.end()) << c.name << ": no start line";
    // Start line, list and end line make three, and this has to hold before at[1] and at[2] are
    // read.
    ASSERT_GE(std::distance(at, p.end()), 3) << c.name << ": the list and the end line follow";
    EXPECT_EQ(at[1], mont) << c.name << ": the list follows the start line";
    EXPECT_EQ(at[2], end) << c.name << ": the end line closes it";
  }
}

TEST(RSConsensus, TheEpochChangeStartsAfterACycle) {
  const bool oldInit = types::ENABLE_INIT_EPOCH;
  // Switched off so that the outcome hangs on the round numbers of the ordinary cycle.
  types::ENABLE_INIT_EPOCH = false;
  rcSetup t;
  t.node.round = 720;
  EXPECT_FALSE(t.csc.OnChangeRound(720));
  EXPECT_TRUE(t.node.madeIncentives.empty());
  t.node.round = 721;
  EXPECT_FALSE(t.csc.OnChangeRound(721));
  ASSERT_EQ(t.node.madeIncentives.size(), 1u);
  ASSERT_TRUE(t.csc.incentiveInfo);
  // The new epoch begins two rounds after the round that made the record: 721 gives 723.
  EXPECT_EQ(t.csc.incentiveInfo->NewEpochRound, 723u);
  EXPECT_EQ(t.csc.incentiveInfo->NewEpoch, 1u);
  // A second call for the same round must reuse the record; a new one would show up as another
  // entry in madeIncentives.
  EXPECT_FALSE(t.csc.OnChangeRound(721));
  EXPECT_EQ(t.node.madeIncentives.size(), 1u) << "the record of the round is kept";
  t.node.round = 722;
  EXPECT_FALSE(t.csc.OnChangeRound(722));
  EXPECT_EQ(t.node.madeIncentives.size(), 2u) << "made anew in the next round";
  types::ENABLE_INIT_EPOCH = oldInit;
}

TEST(RSConsensus, RoundChangeJoinsTheCommitteeChannelAndStakes) {
  rcSetup t;
  t.node.round = 9;
  EXPECT_FALSE(t.csc.OnChangeRound(9));
  // With the round-state chain blocked for a sync, the change to round 10 still succeeds but joins
  // no channel, so round 9 remains the one entry.
  t.node.blockedSync = seRSChain;
  EXPECT_FALSE(t.csc.OnChangeRound(10));
  EXPECT_EQ(t.node.joinedRounds, std::vector<RoundNum>{9});

  EXPECT_EQ(*t.csc.GetAccountStake(t.committee.addrs[1]), types::MakeCurrency(1000, types::CuUnit));
  EXPECT_EQ(t.csc.GetAccountStake(rstest::MemberAddr(99)).error().code(), 37);
  // Seven members with a stake of 1000 each.
  EXPECT_EQ(t.csc.GetLocalShardTotalStake(), types::MakeCurrency(7000, types::CuUnit));
  // Without a pivot state the stakes read as zero. This differs from the unknown account above,
  // which is an error while a pivot state exists.
  t.node.epoch.pivotStates.clear();
  EXPECT_EQ(t.csc.GetLocalShardTotalStake(), types::Currency{});
  EXPECT_EQ(*t.csc.GetAccountStake(t.committee.addrs[1]), types::Currency{});
}

}  // namespace
}  // namespace qc::node::localproc::consensus
