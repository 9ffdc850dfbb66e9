// The world consensus record: vote checks, the load rule, the prevote
// cut-off, the sync verdicts, the broadcast checks, late signatures and the
// committee channel's member proofs.
#include <gtest/gtest.h>

#include "ledger/world/worldinfo.h"
#include "node/worldproc/worldharness_test.h"
#include "node/worldproc/worldvotes.h"
#include "node/worldproc/wrscommitteechannel.h"
#include "node/worldproc/wrsconsensus.h"

namespace qc::node::worldproc {
namespace {

using wtest::WorldSim;

// ---------------------------------------------------------------- vote lists

struct VoteFixture {
  // Seven committee members and no observer; each member weighs 40, as the expected sums below
  // show.
  VoteFixture() : sim(7, 0, 1) {}
  WorldSim sim;
  wtest::FakeNodeW& node() { return sim.nodes[0]->node; }
  // Returns the weight handed to the completion callback, or nothing when the callback has not run
  // by the time the call returns. That keeps "completed with weight 0" apart from "never
  // completed".
  std::optional<int64_t> run(const std::vector<VoteInfo>& votes, const types::Bytes& msg) {
    std::optional<int64_t> got;
    int calls = 0;
    // The votes are checked for round 5 with the exact bytes in msg, so a vote signed over
    // anything else adds no weight.
    verifyVoterSigns(&node(), sim.ledgerView, votes, 5, msg, [&](int64_t w) {
      ++calls;
      got = w;
      return Error{};
    });
    // A list may complete at most once; a second completion would let a caller act twice on the
    // same votes.
    EXPECT_LE(calls, 1);
    return got;
  }
};

TEST(WorldVotes, SignaturesCountEachVoterOnce) {
  VoteFixture f;
  const types::Bytes msg{1, 2, 3};
  const types::Bytes other{9};
  struct Case {
    const char* name;
    std::vector<VoteInfo> votes;
    std::optional<int64_t> weight;
  };
  // With 40 per voter, five good votes give 200. A signature over other bytes loses only its own
  // 40, while a repeated voter brings the whole list down to 0, not to the 40 of one counted vote.
  const Case cases[] = {
      {"five good votes", {f.sim.vote(0, msg), f.sim.vote(1, msg), f.sim.vote(2, msg), f.sim.vote(3, msg),
                           f.sim.vote(4, msg)}, 200},
      {"one vote over other bytes", {f.sim.vote(0, msg), f.sim.vote(1, other)}, 40},
      {"empty list completes at once", {}, 0},
      {"a repeated voter refuses the list", {f.sim.vote(0, msg), f.sim.vote(0, msg), f.sim.vote(0, msg),
                                             f.sim.vote(0, msg), f.sim.vote(0, msg)}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(f.run(c.votes, msg), c.weight);
  }
}

TEST(WorldVotes, UnansweredKeysCountTowardCompletionWithoutWeight) {
  // Completion has to wait for the outcome of each key request, good or bad. If a missing key held
  // the count back, one silent voter could stall the whole list.
  VoteFixture f;
  const types::Bytes msg{7};
  // Requests are queued instead of answered at once, which lets the test decide the order and the
  // kind of each outcome.
  f.node().holdKeyRequests = true;
  std::optional<int64_t> got;
  verifyVoterSigns(&f.node(), f.sim.ledgerView, {f.sim.vote(0, msg), f.sim.vote(1, msg), f.sim.vote(2, msg)}, 5, msg,
                   [&](int64_t w) {
                     got = w;
                     return Error{};
                   });
  ASSERT_EQ(f.node().pendingKeys.size(), 3u);
  EXPECT_FALSE(got);
  // One key is unknown, one request expires, one answers.
  f.node().keys.erase(f.sim.committee.addrs[0]);
  // Voter 1's request expires. It counts as finished but two requests are still open, so no weight
  // is reported yet. The entry is then removed so that it is not answered a second time.
  f.node().pendingKeys[1].onExpire(WaitEvent{});
  f.node().pendingKeys.erase(f.node().pendingKeys.begin() + 1);
  EXPECT_FALSE(got);
  f.node().AnswerKeys();
  // Three outcomes are in and only voter 2 had a usable key, so the result is 0 + 0 + 40 = 40.
  EXPECT_EQ(got, 40);
}

TEST(WorldVotes, WeightsMustBeTheCommitteeWeights) {
  VoteFixture f;
  const types::Bytes msg{1};
  // The weight a vote claims is compared with what this getter reports for the voter and round, so
  // the claim itself decides nothing.
  FnVoterWeight getter = [&](const Address& a, RoundNum r) -> std::pair<int64_t, Error> {
    return {f.sim.sim.GetWorldCommitteeWeightFor(a, r, false), {}};
  };
  VoteInfo good = f.sim.vote(0, msg);
  VoteInfo heavy = good;
  // One more than the real weight of 40: the claim has to be equal, not merely close or positive.
  heavy.Weight = 41;
  VoteInfo stranger = good;
  // Changing one address byte gives a voter outside the committee, whose weight is zero.
  stranger.Voter[5] = 0x99;
  EXPECT_FALSE(verifyVoterWeights({good, f.sim.vote(1, msg)}, 5, getter));
  EXPECT_EQ(ErrCode(verifyVoterWeights({heavy}, 5, getter)), 82);
  EXPECT_EQ(verifyVoterWeights({stranger}, 5, getter).text(), "voter weight is zero");
  // Both entries are valid on their own; only their repetition is refused.
  EXPECT_EQ(verifyVoterWeights({good, good}, 5, getter).text(), "duplicated voter");
  EXPECT_FALSE(verifyVoterWeights({heavy, heavy}, 1, getter)) << "round 1 needs no check";
}

// ---------------------------------------------------------------- rules

TEST(WorldRules, FeeLevel) {
  struct Case {
    int64_t rate;
    uint8_t prev, want;
  };
  // The table pins a band in which the level is sticky: 128 resets level 7 to 0, 129 to 199 keep
  // it at 7, and 200 lifts level 0 to 1 but leaves level 3 alone. From 1190 on the expected level
  // is 100 and grows no further, and a negative rate gives 0.
  const Case cases[] = {{0, 7, 0},      {128, 7, 0},    {129, 7, 7},     {199, 7, 7},      {200, 0, 1},
                        {200, 3, 3},    {1190, 0, 100}, {1190, 40, 100}, {90000, 0, 100}, {-500, 9, 0}};
  for (const Case& c : cases) EXPECT_EQ(FeeLevelFor(c.rate, c.prev), c.want) << c.rate << " after " << int(c.prev);
}

TEST(WorldRules, StageOneCutoff) {
  EXPECT_EQ(StageOneCutoff(280), 28);
  // A tenth of the total is 4 here, above the floor of 3, so the floor does not show.
  EXPECT_EQ(StageOneCutoff(40), 4);
  // A tenth would be 2, so the floor of 3 applies.
  EXPECT_EQ(StageOneCutoff(20), 3);
  // The cut-off never exceeds the total, which wins over the floor when there is no weight at all.
  EXPECT_EQ(StageOneCutoff(0), 0);
}

TEST(WorldRules, SyncVerdictsAreBits) {
  struct Case {
    uint32_t flags;
    std::vector<uint32_t> syncs;
  };
  // Flags are tested bit by bit, not as one value. 8 and 16 lead to the same request and together
  // still send it once, while 8192 with 0x4000 sends two requests in a fixed order. Flags 1 and 0
  // send none.
  const Case cases[] = {
      {4, {0x377FF}},
      {8, {0x4000}},
      {16, {0x4000}},
      {8 | 16, {0x4000}},
      {8192, {0x2000}},
      {0x4000, {0x1000}},
      {8192 | 0x4000, {0x2000, 0x1000}},
      {1, {}},
      {0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.flags);
    WorldSim sim(1, 0, 1);
    wtest::FakeNodeW& n = sim.nodes[0]->node;
    // Drops whatever was recorded before the call, so only requests made by the verdict are
    // compared.
    n.syncs.clear();
    sim.nodes[0]->ctx.wcsc.ProcessShouldSync(c.flags);
    std::vector<uint32_t> got;
    for (SyncElements s : n.syncs) got.push_back(s.v);
    EXPECT_EQ(got, c.syncs);
  }
}

TEST(WorldRules, RollbackIsACriticalError) {
  // Declared before the simulation so that it is destroyed after it: the node holds only a plain
  // pointer to it.
  wtest::RecordingEventProc ev;
  WorldSim sim(1, 0, 1);
  sim.nodes[0]->tag = 4;
  sim.nodes[0]->node.eventProc = &ev;
  sim.nodes[0]->ctx.wcsc.ProcessShouldSync(0x40000);
  EXPECT_EQ(ev.critical, "N#04 : wrs rollback critical error\nN#04 : node is ended!!!!!\n");
  // A rollback is reported and not repaired by syncing, so no request may go out.
  EXPECT_TRUE(sim.nodes[0]->node.syncs.empty());
}

// ---------------------------------------------------------------- broadcasts

// A world round state of round 2 as the node itself would propose it, with
// the prevotes and precommits of the given members.
std::shared_ptr<msgBroadcastWRS> makeBroadcast(WorldSim& sim, size_t at, std::vector<int> pv, std::vector<int> pc) {
  Result<WRSConsensus::proposal> p = sim.nodes[at]->ctx.wcsc.makeProposeWRS(2);
  // ASSERT macros cannot be used in a function that returns a value, so a failed proposal is only
  // recorded here and the lines below still run.
  EXPECT_TRUE(p.ok()) << p.error().text();
  auto m = std::make_shared<msgBroadcastWRS>();
  m->round = 2;
  m->state = p->state;
  // The flag picks the kind of vote: false for prevotes, true for precommits. Both kinds are made
  // over the same core.
  m->pvVotes = sim.WorldVotes(*m->state->Core, false, pv);
  m->pcVotes = sim.WorldVotes(*m->state->Core, true, pc);
  return m;
}

Error deliver(WorldSim& sim, size_t at, const msgBroadcastWRS& m) {
  // The message travels as bytes and is rebuilt by the facade, so the handler works on a decoded
  // copy and shares no state with the caller's object.
  types::Buffer b;
  EXPECT_FALSE(m.Marshal(b));
  Result<network::MessagePtr> msg = sim.nodes[at]->facade->MakeMessage(MSG_BROADCAST_WRS, b.Take(), 0);
  EXPECT_TRUE(msg.ok());
  // This is only the handler's immediate answer. Faults that show up once voter keys arrive are
  // returned to the key answer instead and land in keyAnswerErrors.
  return sim.nodes[at]->ctx.wcsc.onReceiveBroadcastWRS(*msg);
}

TEST(WorldBroadcast, AcceptedWithEnoughDistinctVoters) {
  WorldSim sim(7, 1, 4);
  // Nodes 0 to 6 are the committee, so index 7 is the observer, which takes the state over without
  // having voted.
  const size_t obs = 7;
  auto m = makeBroadcast(sim, obs, {0, 1, 2, 3, 4}, {0, 1, 2, 3, 4});
  EXPECT_FALSE(deliver(sim, obs, *m));
  ledger::world::WorldRoundStatePtr got = sim.nodes[obs]->mem->world.GetLatestWorldRoundState();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Core.NextRound, 2u);
  // The recorded signature list is the prevotes, not the precommits; the link hash of the next
  // round is built over this list.
  EXPECT_EQ(got->SigInfo->Validators, m->pvVotes);
  EXPECT_TRUE(sim.nodes[obs]->ctx.wcsc.wrsMessages.count(2));
}

TEST(WorldBroadcast, RefusedVoteSets) {
  struct Case {
    const char* name;
    std::vector<int> pv, pc;
    bool dupPv;
    const char* err;          // returned by the handler ("" none)
    const char* answerError;  // returned to a key answer ("" none)
  };
  // Faults visible in the message itself, a repeated voter or missing precommits without a polka,
  // are returned by the handler. Too little weight is known only after the signatures were checked
  // with the voters' keys, so the handler returns no error and the key answer gets it.
  const Case cases[] = {
      {"one voter five times", {0}, {0, 1, 2, 3, 4}, true, "duplicated voter", ""},
      {"four prevotes", {0, 1, 2, 3}, {0, 1, 2, 3, 4}, false, "", "not sufficient validated prevote weight"},
      {"four precommits", {0, 1, 2, 3, 4}, {0, 1, 2, 3}, false, "", "not sufficient validated precommit weight"},
      {"no precommits and no polka", {0, 1, 2, 3, 4}, {}, false, "precommit signatures or polkaWRS is needed", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WorldSim sim(7, 1, 4);
    const size_t obs = 7;
    auto m = makeBroadcast(sim, obs, c.pv, c.pc);
    // Five copies of one vote have the length of a sufficient list, so a check that merely counted
    // entries would accept them.
    if (c.dupPv) m->pvVotes = {m->pvVotes[0], m->pvVotes[0], m->pvVotes[0], m->pvVotes[0], m->pvVotes[0]};
    EXPECT_EQ(deliver(sim, obs, *m).text(), c.err);
    // Whatever the path of the refusal, the state must not have been recorded.
    EXPECT_FALSE(sim.nodes[obs]->mem->world.GetLatestWorldRoundState());
    const auto& errs = sim.nodes[obs]->node.keyAnswerErrors;
    if (*c.answerError) {
      EXPECT_NE(std::find(errs.begin(), errs.end(), c.answerError), errs.end());
    } else {
      EXPECT_TRUE(errs.empty());
    }
  }
}

TEST(WorldBroadcast, PolkaMustCommitToTheCarriedPrevotes) {
  WorldSim sim(7, 1, 4);
  const size_t obs = 7;
  // No precommits are given, so the message depends on the polka of round 3 to show that round 2
  // was settled.
  auto m = makeBroadcast(sim, obs, {0, 1, 2, 3, 4}, {});
  WRSCore next = *m->state->Core;
  next.NextRound = 3;
  next.PrevNextRound = 2;
  next.Height = m->state->Core->Height + 1;
  // Linked over another prevote set of the same core.
  next.PrevLink = MakeWRS(*m->state->Core, sim.WorldVotes(*m->state->Core, false, {1, 2, 3, 4, 5}))->CalculateLinkHash();
  m->polkaWRS = MakeWRS(next, sim.WorldVotes(next, false, {0, 1, 2, 3, 4}));
  // The polka's own votes are valid. It fails because its PrevLink was made over members 1 to 5,
  // while the message carries the prevotes of members 0 to 4, and the link hash covers the vote
  // list as well as the core.
  EXPECT_EQ(deliver(sim, obs, *m).text(), "invalid polka wrs");

  next.PrevLink = MakeWRS(*m->state->Core, m->pvVotes)->CalculateLinkHash();
  // The votes are made again because changing PrevLink changed the core they sign.
  m->polkaWRS = MakeWRS(next, sim.WorldVotes(next, false, {0, 1, 2, 3, 4}));
  EXPECT_FALSE(deliver(sim, obs, *m));
  ASSERT_TRUE(sim.nodes[obs]->mem->world.GetLatestWorldRoundState());
  // The polka only vouches for round 2; round 3 itself is not recorded from it.
  EXPECT_EQ(sim.nodes[obs]->mem->world.GetLatestWorldRoundState()->Core.NextRound, 2u);
}

TEST(WorldBroadcast, HeldBackOnceWhileTheChainSyncs) {
  WorldSim sim(7, 1, 4);
  const size_t obs = 7;
  wtest::FakeNodeW& n = sim.nodes[obs]->node;
  auto m = makeBroadcast(sim, obs, {0, 1, 2, 3, 4}, {0, 1, 2, 3, 4});
  n.blockedSync = network::protocol::SeWRSChain;
  EXPECT_FALSE(deliver(sim, obs, *m));
  // The second delivery of the same data is no error, but it must not register another callback,
  // or the message would be handled twice after the sync.
  EXPECT_FALSE(deliver(sim, obs, *m));
  EXPECT_EQ(n.syncCompleteCallbacks.size(), 1u) << "the same data waits once";
  EXPECT_FALSE(sim.nodes[obs]->mem->world.GetLatestWorldRoundState());
  // The block is lifted before the sync completes, so the waiting handler finds the chain free
  // when it runs.
  n.blockedSync = SyncElements{};
  n.CompleteSync();
  ASSERT_TRUE(sim.nodes[obs]->mem->world.GetLatestWorldRoundState());
  EXPECT_EQ(sim.nodes[obs]->mem->world.GetLatestWorldRoundState()->Core.NextRound, 2u);
}

TEST(WorldBroadcast, OldAndPrunedRounds) {
  WorldSim sim(7, 1, 4);
  const size_t obs = 7;
  auto m = makeBroadcast(sim, obs, {0, 1, 2, 3, 4}, {0, 1, 2, 3, 4});
  ASSERT_FALSE(deliver(sim, obs, *m));
  EXPECT_FALSE(deliver(sim, obs, *m)) << "the latest round itself is handled again";
  auto older = std::make_shared<msgBroadcastWRS>(*m);
  // Only the round field of the copy changes; the state pointer is still shared with m. Round 1 is
  // below the recorded round 2.
  older->round = 1;
  EXPECT_EQ(ErrCode(deliver(sim, obs, *older)), 56) << "old wrs";
  // At or below the pruned round: nothing, and a chain sync when behind.
  sim.ledgerView.pruned = 5;
  auto ahead = std::make_shared<msgBroadcastWRS>(*m);
  // Round 4 is newer than the recorded round 2 but not above the pruned round 5, so the message is
  // ignored and exactly one sync request is made.
  ahead->round = 4;
  sim.nodes[obs]->node.syncs.clear();
  EXPECT_FALSE(deliver(sim, obs, *ahead));
  ASSERT_EQ(sim.nodes[obs]->node.syncs.size(), 1u);
  EXPECT_EQ(sim.nodes[obs]->node.syncs[0], SyncElements(0xC000));
}

TEST(WorldBroadcast, RecordsRoundTripAndPrecheck) {
  WorldSim sim(7, 1, 4);
  auto m = makeBroadcast(sim, 7, {0, 1, 2, 3, 4}, {0, 1, 2, 3, 4});
  types::Buffer b;
  ASSERT_FALSE(m->Marshal(b));
  Result<std::shared_ptr<msgBroadcastWRS>> back = ReadBroadcastWRS(b.Data());
  ASSERT_TRUE(back.ok()) << back.error().text();
  EXPECT_TRUE((*back)->state->Core->Equal(*m->state->Core));
  EXPECT_EQ((*back)->pvVotes, m->pvVotes);
  EXPECT_EQ((*back)->pcVotes, m->pcVotes);
  // A count that the bytes left cannot hold is refused before allocating.
  types::Bytes cut = b.Data();
  cut.resize(cut.size() - 1);
  EXPECT_FALSE(ReadBroadcastWRS(cut).ok());

  Result<network::MessagePtr> msg = sim.nodes[7]->facade->MakeMessage(MSG_BROADCAST_WRS, b.Take(), 0);
  ASSERT_TRUE(msg.ok());
  // The message is for round 2. It is relayed while the local round is up to three ahead, so 5
  // passes and 6 does not.
  for (auto [local, relay] : {std::pair<RoundNum, bool>{5, true}, {6, false}, {3, true}}) {
    network::PrecheckInfo info;
    info.Round = local;
    EXPECT_EQ(precheckMsgBroadcastWRS(**msg, 0, info), relay) << "local round " << local;
  }
}

TEST(WorldBroadcast, MissingStateRequestsAskForThePreviousRound) {
  WorldSim sim(7, 1, 4);
  WRSConsensus& c = sim.nodes[7]->ctx.wcsc;
  // The argument arrives as std::any and has to hold a RoundNum; another type is answered with an
  // error instead of an exception from the cast.
  EXPECT_EQ(c.checkAndRequestMissingWRS(std::any(std::string("x"))).text(), "invalid argument");
  sim.nodes[7]->node.printed.clear();
  EXPECT_FALSE(c.checkAndRequestMissingWRS(std::any(RoundNum(1))));
  // Round 1 has no earlier round to ask for, so the call succeeds without sending.
  EXPECT_EQ(sim.nodes[7]->node.PrintedCount("sending MSG_REQUEST_MISSING_WRS"), 0u);
  EXPECT_FALSE(c.checkAndRequestMissingWRS(std::any(RoundNum(10))));
  EXPECT_EQ(sim.nodes[7]->node.PrintedCount("sending MSG_REQUEST_MISSING_WRS, round:9"), 1u);
}

// ---------------------------------------------------------------- late signatures and pruning

TEST(WorldLatest, LateSignaturesAndRoundPruning) {
  WorldSim sim(7, 1, 4);
  const size_t obs = 7;
  auto m = makeBroadcast(sim, obs, {0, 1, 2, 3, 4}, {0, 1, 2, 3, 4});
  ASSERT_FALSE(deliver(sim, obs, *m));
  WRSConsensus& c = sim.nodes[obs]->ctx.wcsc;
  const Digest key = ledger::world::CalculateWRSHash(*m->state->Core);
  ledger::world::WorldRoundStatePtr latest = sim.nodes[obs]->mem->world.GetLatestWorldRoundState();
  ASSERT_TRUE(latest);

  // Votes that are already held are accepted and change nothing, so a repeated message is
  // harmless.
  EXPECT_FALSE(c.updateWorldRoundState(key, 2, m->pvVotes));
  EXPECT_EQ(latest->SigInfo->Validators.size(), 5u);

  std::vector<VoteInfo> late = sim.WorldVotes(*m->state->Core, false, {5});
  VoteInfo forged = m->pvVotes[0];
  // One flipped bit in the signature of voter 0, whose genuine vote is already recorded.
  forged.Sign[0] ^= 1;
  EXPECT_EQ(c.updateWorldRoundState(key, 2, {late[0], forged}).text(), "voter info mismatch");
  // The list is taken whole or not at all: the good vote of member 5 was not added next to the
  // forged one.
  EXPECT_EQ(latest->SigInfo->Validators.size(), 5u);
  // The key is right but the round is not; both must match the recorded state.
  EXPECT_EQ(c.updateWorldRoundState(key, 3, late).text(), "not matching wrs to update");
  EXPECT_FALSE(c.updateWorldRoundState(key, 2, late));
  // The votes are added in place, which is why the pointer fetched earlier sees the sixth one.
  EXPECT_EQ(latest->SigInfo->Validators.size(), 6u);

  // Kept broadcasts below max(N - 2, 1) go at the round change.
  for (RoundNum r : {0u, 1u, 2u, 5u}) c.wrsMessages[r] = m;
  // For round 3 the limit is max(3 - 2, 1) = 1, so round 0 goes and round 1 stays.
  c.onChangeRound(3);
  std::vector<RoundNum> kept;
  for (auto& [r, _] : c.wrsMessages) kept.push_back(r);
  // Sorted so that the comparison does not depend on the iteration order of the container.
  std::sort(kept.begin(), kept.end());
  EXPECT_EQ(kept, (std::vector<RoundNum>{1, 2, 5}));
}

TEST(WorldLatest, AnotherValidatorListReplacesOursOnlyWhenItIsSigned) {
  for (bool forged : {false, true}) {
    SCOPED_TRACE(forged ? "forged list" : "signed list");
    WorldSim sim(7, 1, 4);
    const size_t obs = 7;
    sim.nodes[obs]->mem->world.SetRound(3);
    auto m2 = makeBroadcast(sim, obs, {0, 1, 2, 3, 4}, {0, 1, 2, 3, 4});
    ASSERT_FALSE(deliver(sim, obs, *m2));
    WRSConsensus& c = sim.nodes[obs]->ctx.wcsc;
    ledger::world::WorldRoundStatePtr latest = sim.nodes[obs]->mem->world.GetLatestWorldRoundState();
    ASSERT_TRUE(latest);

    // The next state was built on round 2 with the votes of members 1 to 5.
    std::vector<VoteInfo> alt = sim.WorldVotes(*m2->state->Core, false, {1, 2, 3, 4, 5});
    // The voters and weights stay correct, so only a check of the signatures can tell the two
    // lists apart.
    if (forged)
      for (VoteInfo& v : alt) v.Sign[3] ^= 0x40;
    Result<WRSConsensus::proposal> p3 = c.makeProposeWRS(3);
    ASSERT_TRUE(p3.ok()) << p3.error().text();
    WRSCandState next;
    *next.Core = *p3->state->Core;
    // The link is computed after the forging, so it matches the carried list in both runs and
    // cannot be the reason for the refusal.
    next.Core->PrevLink = MakeWRS(*m2->state->Core, alt)->CalculateLinkHash();
    next.PrevSigInfo.Validators = alt;
    // Made last, because these votes sign the core including its final PrevLink.
    const std::vector<VoteInfo> votes3 = sim.WorldVotes(*next.Core, false, {0, 1, 2, 3, 4});

    Error err = c.pushWorldRoundState(3, next, votes3);
    if (forged) {
      EXPECT_EQ(err.text(), "invalid prev sign info");
      // A refused push leaves everything as it was: round 2 keeps its own signers and stays the
      // latest.
      EXPECT_EQ(latest->SigInfo->Validators, m2->pvVotes);
      EXPECT_EQ(sim.nodes[obs]->mem->world.GetLatestWorldRoundState()->Core.NextRound, 2u);
    } else {
      EXPECT_FALSE(err) << err.text();
      ASSERT_TRUE(sim.nodes[obs]->mem->world.GetWorldRoundState(2));
      // The accepted push does two things: it swaps the signer list of round 2 for the one round 3
      // was linked over, and it records round 3. Without the swap the stored rounds would not
      // link.
      EXPECT_EQ(sim.nodes[obs]->mem->world.GetWorldRoundState(2)->SigInfo->Validators, alt);
      EXPECT_EQ(sim.nodes[obs]->mem->world.GetLatestWorldRoundState()->Core.NextRound, 3u);
    }
  }
}

// ---------------------------------------------------------------- member proofs

TEST(WorldChannel, MemberProofs) {
  WorldSim sim(7, 1, 4);
  WRSConsensus& member = sim.nodes[2]->ctx.wcsc;
  WRSConsensus& checker = sim.nodes[5]->ctx.wcsc;
  // The environment proof carries the round, here 4, from which the checker knows which committee
  // applies.
  const types::Bytes env = WRSChannelEnvProof(4);

  // Member id 0 means there is nothing to prove: the result is an empty proof and no error.
  auto [none, noneErr] = member.makeCommitteeChannelMemberProof({}, 0, env, {});
  EXPECT_TRUE(none.empty());
  EXPECT_FALSE(noneErr);

  auto [proof, err] = member.makeCommitteeChannelMemberProof({}, 0x1234, env, {});
  ASSERT_FALSE(err) << err.text();
  auto verdict = [&](WRSConsensus& c, network::ChMemberID dna, const types::Bytes& p, const types::Bytes& e) {
    int calls = 0;
    bool ok = false;
    c.verifyWorldCommitteeChannelMemberProof(dna, p, e, [&](bool v) {
      ++calls;
      ok = v;
    });
    // Bad input must also be answered, exactly once, or a caller waiting for the verdict would
    // hang.
    EXPECT_EQ(calls, 1);
    return ok;
  };
  EXPECT_TRUE(verdict(checker, 0x1234, proof, env));
  EXPECT_FALSE(verdict(checker, 0x1235, proof, env)) << "another member id";
  EXPECT_FALSE(verdict(checker, 0x1234, proof, types::Bytes{1})) << "unreadable round";
  types::Bytes broken = proof;
  broken.resize(broken.size() / 2);
  EXPECT_FALSE(verdict(checker, 0x1234, broken, env));
  Result<types::Bytes> emptyRing = encodeWRSCommitteeChannelMemberProof(types::VRingSign{1, 2, 3}, {});
  ASSERT_TRUE(emptyRing.ok());
  EXPECT_FALSE(verdict(checker, 0x1234, *emptyRing, env)) << "an empty ring proves nothing";

  // An observer has no weight: a fresh proof is refused, an old one that
  // still verifies is kept.
  WRSConsensus& observer = sim.nodes[7]->ctx.wcsc;
  EXPECT_EQ(observer.makeCommitteeChannelMemberProof({}, 0x1234, env, {}).second.text(), "no qualification");
  // The last argument is the earlier proof. It was made for the same member id and environment, so
  // the observer may keep using it.
  auto [kept, keptErr] = observer.makeCommitteeChannelMemberProof({}, 0x1234, env, proof);
  EXPECT_FALSE(keptErr);
  EXPECT_EQ(kept, proof);

  // The owner form.
  types::TF_USE_WRS_RINGSIGN = false;
  auto [owner, ownerErr] = member.makeCommitteeChannelMemberProof({}, 0x77, env, {});
  EXPECT_FALSE(ownerErr);
  EXPECT_EQ(owner.size(), 88u);
  EXPECT_TRUE(verdict(checker, 0x77, owner, env));
  owner.pop_back();
  EXPECT_FALSE(verdict(checker, 0x77, owner, env)) << "fewer than 88 bytes";
  types::TF_USE_WRS_RINGSIGN = true;
}

}  // namespace
}  // namespace qc::node::worldproc
