// The consensus engine: its set-up, the checks of received proposals and
// precommits, held-back votes, and committees of in-process nodes agreeing
// over the in-memory bus (also lossy, and with a silent minority).
#include "network/consensus/consensuscontext.h"

#include <gtest/gtest.h>

#include <random>
#include <set>

#include "network/consensus/consensuscontext_test.h"
#include "util/assert/assert.h"

namespace qc::network::consensus {
namespace {

using csctest::Cluster;
using csctest::Committee;
using csctest::Node;
using csctest::TestState;

template <class M>
network::MessagePtr cscWrap(network::MsgType id, const M& msg) {
  types::Buffer b;
  EXPECT_FALSE(msg.Marshal(b));
  return *network::MakeMessage(id, b.Take(), 0, 0);
}

VSign cscSign(const csctest::Member& m, ByteView data) { return *types::SignByValidationKey(&m.keys.sk, data); }

// A secondary proposal of member `from` for the round, signed by `signer`
// (null: unsigned).
msgProposeState cscProposal(const Committee& c, size_t from, RoundNum round, const csctest::Member* signer) {
  msgProposeState p;
  p.isPrimaryProposer = false;
  p.shard = 0;
  p.proposer = c.members[from].addr;
  p.nextRound = round;
  p.info = Bytes{static_cast<uint8_t>(round), 0xAB, static_cast<uint8_t>(from)};
  if (signer) p.sign = cscSign(*signer, p.serialize());
  return p;
}

// The object a receiver makes of that proposal.
VoteObjectPtr cscProposalObject(const msgProposeState& p) {
  auto s = std::make_shared<TestState>();
  s->round = p.nextRound;
  s->payload.assign(p.info.begin(), p.info.end());
  return s;
}

TEST(ConsensusContext, InitSetsTheWaitTableAndChecksItsLength) {
  ConsensusContext a;
  a.Init(nullptr, CSC_WORLD_RS);
  EXPECT_EQ(a.wait, DefaultConsensusWait);
  EXPECT_EQ(a.wait[PRECOMMIT_STATE_DURATION], 15 * types::TimeSecond);

  // A list of three trips the check and overwrites only three entries.
  std::vector<std::string> reports;
  util::assert::SetQuietMode(false);
  util::assert::SetDialog([&](std::string_view, std::string_view msg) {
    reports.emplace_back(msg);
    return util::assert::Answer::Continue;
  });
  const std::vector<TimeDuration> three = {1 * types::TimeSecond, 2 * types::TimeSecond, 3 * types::TimeSecond};
  ConsensusContext b;
  b.Init(nullptr, CSC_VM_RS, &three);
  util::assert::SetDialog({});
  util::assert::SetQuietMode(true);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_NE(reports[0].find("waiting time vector size is wrong"), std::string::npos);
  EXPECT_EQ(b.wait[0], 1 * types::TimeSecond);
  EXPECT_EQ(b.wait[2], 3 * types::TimeSecond);
  EXPECT_EQ(b.wait[3], 15 * types::TimeSecond);
  EXPECT_EQ(b.id, CSC_VM_RS);

  EXPECT_EQ(b.OnChangeRound(0).text(), "uninitialized state");
  EXPECT_FALSE(b.OnChangeRound(7));

  // Without hooks every entry refuses, none crashes.
  ConsensusContext bare;
  const network::MessagePtr m = *network::MakeMessage(csctest::kMsgPrevote, Bytes(10, 1), 0, 0);
  EXPECT_TRUE(bare.StartStateConsensus(2, 1, 0));
  EXPECT_TRUE(bare.OnReceivePrevoteState(m));
  EXPECT_TRUE(bare.OnReceivePolkaState(m));
  EXPECT_TRUE(bare.OnReceiveRequestCandidate(ByteView()).second);
}

// Every round's proposal must carry its proposer's signature: unsigned or
// forged ones are refused in the first rounds as in later ones.
TEST(ConsensusContext, ProposalsNeedTheProposersSignatureInEveryRound) {
  struct Case {
    RoundNum round;
    int signer;  // -1 unsigned, else the member that signs
    bool accepted;
  };
  for (const Case c : {Case{0, -1, false}, Case{1, -1, false}, Case{5, -1, false}, Case{0, 2, false},
                       Case{1, 2, false}, Case{0, 1, true}, Case{1, 1, true}, Case{5, 1, true}}) {
    SCOPED_TRACE(testing::Message() << "round " << c.round << " signer " << c.signer);
    Cluster cl(Committee::Make(4, 70));
    const msgProposeState p =
        cscProposal(cl.committee, 1, c.round, c.signer < 0 ? nullptr : &cl.committee.members[c.signer]);
    Error e = cl.nodes[0]->csc.OnReceiveProposeState(cscWrap(csctest::kMsgPropose, p));
    const Digest key = cl.nodes[0]->CalculateVoteObjectKey(c.round, cscProposalObject(p));
    if (c.accepted) {
      EXPECT_FALSE(e) << e.text();
      EXPECT_TRUE(cl.nodes[0]->csc.candidates.GetCandidate(key, c.round));
    } else {
      EXPECT_EQ(e.code(), 78);
      EXPECT_NE(e.text().find("invalid msg sign"), std::string::npos) << e.text();
      EXPECT_EQ(cl.nodes[0]->csc.candidates.GetCandidateCount(), 0u);
    }
  }
}

// A precommit is counted only when its carried prevotes, each voter once,
// hold more than two thirds of the committee weight; a blank candidate needs
// none.
TEST(ConsensusContext, PrecommitJustification) {
  // Total 280: two thirds is 186, so 187 passes.
  const std::vector<int64_t> weights = {100, 86, 1, 40, 20, 20, 13};
  struct Case {
    const char* name;
    std::vector<size_t> prevoters;
    bool blank;
    int badSign;  // index into prevoters whose signature is spoiled, or -1
    const char* err;
    bool tallyFirst = false;  // the prevoters' own prevotes reach the node first
  };
  const std::vector<Case> cases = {
      {"186 of 280", {0, 1}, false, -1, "insufficient precommit votes"},
      {"187 of 280", {0, 1, 2}, false, -1, nullptr},
      {"one prevote repeated", {0, 0, 0, 0, 0, 0, 0}, false, -1, "insufficient precommit votes"},
      {"repeats add nothing", {0, 1, 1, 1}, false, -1, "insufficient precommit votes"},
      {"repeats do no harm", {0, 1, 0, 2}, false, -1, nullptr},
      {"no prevotes", {}, false, -1, "insufficient precommit votes"},
      {"one bad prevote", {0, 1, 2}, false, 2, "invalid prevoter sign"},
      {"blank without prevotes", {}, true, -1, nullptr},
      {"prevotes already tallied", {0, 1, 2}, false, -1, nullptr, true},
      {"another signature of a tallied prevoter", {0, 1, 2}, false, 2, "invalid prevoter sign", true},
  };
  constexpr RoundNum kRound = 4;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Cluster cl(Committee::Make(weights.size(), 0, weights));
    Node& n = *cl.nodes[0];
    const Committee& cm = cl.committee;
    const msgProposeState p = cscProposal(cm, 1, kRound, &cm.members[1]);
    ASSERT_FALSE(n.csc.OnReceiveProposeState(cscWrap(csctest::kMsgPropose, p)));
    VoteObjectPtr obj = cscProposalObject(p);
    Digest key = n.CalculateVoteObjectKey(kRound, obj);
    if (c.blank) {
      // The prevote choice registers the blank twins.
      ASSERT_TRUE(n.SelectStateForPrevote(n.csc.candidates, 0, kRound).ok());
      obj = n.MakeBlankVoteObject(kRound, nullptr);
      key = n.CalculateVoteObjectKey(kRound, obj);
      ASSERT_TRUE(n.csc.candidates.GetCandidate(key, kRound));
    }
    if (c.tallyFirst) {
      for (size_t v : c.prevoters) {
        msgPrevoteState pv;
        pv.stage = 0;
        pv.candidate = key;
        pv.nextRound = kRound;
        pv.sender = cm.members[v].addr;
        pv.voteSign = cscSign(cm.members[v], n.Serialize(kRound, obj, false));
        pv.sign = cscSign(cm.members[v], pv.serialize());
        ASSERT_FALSE(n.csc.OnReceivePrevoteState(cscWrap(csctest::kMsgPrevote, pv)));
      }
      ASSERT_EQ(n.csc.prevoteStates[0].GetVotesMap().size(), c.prevoters.size());
    }
    const csctest::Member& sender = cm.members[3];
    msgPrecommitState pc;
    pc.shard = 0;
    pc.candidate = key;
    pc.nextRound = kRound;
    pc.stage = 0;
    pc.sender = sender.addr;
    pc.voteSign = cscSign(sender, n.Serialize(kRound, obj, true));
    for (size_t i = 0; i < c.prevoters.size(); ++i) {
      const csctest::Member& v = cm.members[c.prevoters[i]];
      ledger::roundstate::VoteInfo vi;
      vi.Voter = v.addr;
      vi.Weight = static_cast<uint16_t>(v.weight);
      vi.Sign = cscSign(v, n.Serialize(kRound, obj, false));
      if (static_cast<int>(i) == c.badSign) vi.Sign[5] ^= 1;
      pc.votes.push_back(vi);
    }
    pc.sign = cscSign(sender, pc.serialize());
    Error e = n.csc.OnReceivePrecommitState(cscWrap(csctest::kMsgPrecommit, pc));
    const bool counted = n.csc.precommitStates.GetVotesMap().count(sender.addr) > 0;
    if (c.err) {
      EXPECT_NE(e.text().find(c.err), std::string::npos) << e.text();
      EXPECT_FALSE(counted);
    } else {
      EXPECT_FALSE(e) << e.text();
      EXPECT_TRUE(counted);
      EXPECT_EQ(n.csc.precommitStates.GetTotalWeight(), sender.weight);
    }
  }
}

TEST(ConsensusContext, PrecommitOfAStageBeyondThePrevotesIsRefused) {
  Cluster cl(Committee::Make(4, 70));
  msgPrecommitState pc;
  pc.nextRound = 1;  // rounds 0 and 1 are never held back
  pc.stage = 3;
  pc.sender = cl.committee.members[1].addr;
  EXPECT_EQ(cl.nodes[0]->csc.OnReceivePrecommitState(cscWrap(csctest::kMsgPrecommit, pc)).text(), "invalid stage");
  msgPrevoteState pv;
  pv.nextRound = 1;
  pv.stage = 3;
  EXPECT_EQ(cl.nodes[0]->csc.OnReceivePrevoteState(cscWrap(csctest::kMsgPrevote, pv)).text(), "invalid stage");
}

// A signed vote of an account outside the committee naming an unknown
// candidate of a later round neither moves the engine's round nor starts a
// fetch.
TEST(ConsensusContext, VotesOfNonMembersMoveNothing) {
  Cluster cl(Committee::Make(5, 70, {70, 70, 70, 70, 0}));
  Node& n = *cl.nodes[0];
  const csctest::Member& outsider = cl.committee.members[4];
  ASSERT_FALSE(n.Start(3));
  const RoundNum before = n.csc.candidates.GetRound();
  msgPrevoteState pv;
  pv.sender = outsider.addr;
  pv.candidate[0] = 7;
  msgPrecommitState pc;
  pc.sender = outsider.addr;
  pc.candidate[0] = 7;
  n.csc.id = CSC_WORLD_RS;  // holds nothing back
  for (const RoundNum r : {RoundNum{50}, RoundNum{3}}) {
    pv.nextRound = r;
    pv.sign = cscSign(outsider, pv.serialize());
    EXPECT_EQ(n.csc.OnReceivePrevoteState(cscWrap(csctest::kMsgPrevote, pv)).text(), "committee calculateVote failed");
    pc.nextRound = r;
    pc.sign = cscSign(outsider, pc.serialize());
    EXPECT_EQ(n.csc.OnReceivePrecommitState(cscWrap(csctest::kMsgPrecommit, pc)).text(), "invalid committee weight");
  }
  EXPECT_EQ(n.csc.candidates.GetRound(), before);
  EXPECT_EQ(n.requestsSent, 0);
}

// A prevote of a member naming a candidate nobody has: the request ends
// unanswered, the guard is cleared, and the next vote naming it asks again.
TEST(ConsensusContext, AnUnansweredRequestClearsItsGuard) {
  Cluster cl(Committee::Make(4, 70));
  for (size_t i = 1; i < 4; ++i) cl.nodes[i]->silent = true;
  Node& n = *cl.nodes[0];
  n.captureLog = true;
  ASSERT_FALSE(n.Start(3));
  auto prevoteOf = [&](size_t from) {
    msgPrevoteState pv;
    pv.nextRound = 3;
    pv.sender = cl.committee.members[from].addr;
    pv.candidate[0] = 0x42;
    pv.sign = cscSign(cl.committee.members[from], pv.serialize());
    return cscWrap(csctest::kMsgPrevote, pv);
  };
  ASSERT_FALSE(n.csc.OnReceivePrevoteState(prevoteOf(1)));
  ASSERT_FALSE(n.csc.OnReceivePrevoteState(prevoteOf(2)));  // waits for the same request
  EXPECT_EQ(n.requestsSent, 1);
  EXPECT_EQ(n.csc.pendingPrevoteMsgs.size(), 1u);
  cl.Settle();
  cl.Idle(8 * csctest::kSec);
  EXPECT_TRUE(n.csc.pendingPrevoteMsgs.empty());
  EXPECT_TRUE(n.csc.votesWaitingForCandidate.empty());
  int missing = 0;
  for (const std::string& l : n.log) missing += l == "rs candidate does not exist\n";
  EXPECT_EQ(missing, 1);
  ASSERT_FALSE(n.csc.OnReceivePrevoteState(prevoteOf(3)));
  EXPECT_EQ(n.requestsSent, 2);
}

// While locked on a candidate of the round, a member prevotes it at every
// stage whatever the prevote choice would be.
TEST(ConsensusContext, ALockedMemberPrevotesItsLockAtEveryStage) {
  for (const bool locked : {false, true}) {
    SCOPED_TRACE(locked);
    Cluster cl(Committee::Make(4, 70));
    for (size_t i = 1; i < 4; ++i) cl.nodes[i]->silent = true;
    Node& n = *cl.nodes[0];
    n.captureLog = true;
    constexpr RoundNum kRound = 2;
    std::vector<Digest> keys;
    for (size_t from : {1, 2}) {
      const msgProposeState p = cscProposal(cl.committee, from, kRound, &cl.committee.members[from]);
      ASSERT_FALSE(n.csc.OnReceiveProposeState(cscWrap(csctest::kMsgPropose, p)));
      keys.push_back(n.CalculateVoteObjectKey(kRound, cscProposalObject(p)));
    }
    // The choice takes the smaller key; the lock holds the other one.
    const Digest chosen = std::min(keys[0], keys[1]);
    const Digest other = std::max(keys[0], keys[1]);
    if (locked) {
      n.csc.polkaState.Cand = n.csc.candidates.GetCandidate(other, kRound);
      n.csc.polkaState.Stage = 0;
    }
    cl.Idle(60 * csctest::kSec);
    const Digest expect = locked ? other : chosen;
    std::vector<std::string> prevotes;
    for (const std::string& l : n.log)
      if (l.find(" prevoteState, stage:") != std::string::npos) prevotes.push_back(l);
    ASSERT_EQ(prevotes.size(), 3u);
    const std::string cand = util::strfmt::Sprintf("cand:%.2x", expect);
    for (const std::string& l : prevotes) EXPECT_NE(l.find(cand), std::string::npos) << l;
    ASSERT_TRUE(n.ends.count(kRound));
    EXPECT_EQ(n.ends[kRound], std::vector<bool>{false});
  }
}

// Candidate requests are answered for a known key of the asked round only;
// the query precheck refuses queries and checks the form of answers.
TEST(ConsensusContext, CandidateRequestsAndTheirPrecheck) {
  Cluster cl(Committee::Make(4, 70));
  Node& n = *cl.nodes[0];
  const msgProposeState p = cscProposal(cl.committee, 1, 2, &cl.committee.members[1]);
  ASSERT_FALSE(n.csc.OnReceiveProposeState(cscWrap(csctest::kMsgPropose, p)));
  const Digest key = n.CalculateVoteObjectKey(2, cscProposalObject(p));
  auto ask = [&](const Digest& k, RoundNum r) {
    msgRequestCandidate q;
    q.key.Candidate = k;
    q.key.NextRound = r;
    types::Buffer b;
    EXPECT_FALSE(q.Marshal(b));
    return n.csc.OnReceiveRequestCandidate(b.View());
  };
  auto [reply, err] = ask(key, 2);
  ASSERT_TRUE(reply);
  EXPECT_FALSE(err);
  for (const auto& [k, r] : {std::pair{key, RoundNum{3}}, std::pair{Digest{}, RoundNum{2}}}) {
    auto [none, noErr] = ask(k, r);
    EXPECT_FALSE(none);
    EXPECT_FALSE(noErr);
  }
  EXPECT_TRUE(n.csc.OnReceiveRequestCandidate(ByteView()).second);

  types::Buffer rb;
  ASSERT_FALSE(reply->Marshal(rb));
  const Bytes answer = rb.Take();
  struct Case {
    uint8_t protocol;
    Bytes body;
    bool ok;
  };
  for (const Case& c : {Case{network::PROTOCOL_QUERY, answer, false}, Case{network::PROTOCOL_ANSWER, answer, true},
                        Case{network::PROTOCOL_ANSWER, Bytes(answer.begin(), answer.end() - 1), false},
                        Case{network::PROTOCOL_RETURNQUERY, Bytes(33, 1), true},
                        Case{network::PROTOCOL_RETURNQUERY, Bytes(32, 1), false}}) {
    SCOPED_TRACE(static_cast<int>(c.protocol));
    network::MessagePtr m = *network::MakeMessage(csctest::kMsgRequest, c.body, 0, 0);
    m->ChangeProtocol(c.protocol);
    EXPECT_EQ(PrecheckMsgCandidate(*m, 0, n, {}), c.ok);
  }
}

// Helpers of the tests that feed one node signed votes by hand.
struct CscHand {
  Cluster cl;
  Node& n;
  RoundNum round;
  VoteObjectPtr obj;
  Digest key;

  CscHand(std::vector<int64_t> weights, RoundNum r)
      : cl(Committee::Make(weights.size(), 0, weights)), n(*cl.nodes[0]), round(r) {
    for (size_t i = 1; i < cl.nodes.size(); ++i) cl.nodes[i]->silent = true;
    const msgProposeState p = cscProposal(cl.committee, 1, round, &cl.committee.members[1]);
    EXPECT_FALSE(n.csc.OnReceiveProposeState(cscWrap(csctest::kMsgPropose, p)));
    obj = cscProposalObject(p);
    key = n.CalculateVoteObjectKey(round, obj);
  }
  const csctest::Member& m(size_t i) const { return cl.committee.members[i]; }
  VSign voteSign(size_t i, bool forPrecommit) { return cscSign(m(i), n.Serialize(round, obj, forPrecommit)); }
  Error prevote(size_t from, VoteStage stage = 0) {
    msgPrevoteState pv;
    pv.stage = stage;
    pv.candidate = key;
    pv.nextRound = round;
    pv.sender = m(from).addr;
    pv.voteSign = voteSign(from, false);
    pv.sign = cscSign(m(from), pv.serialize());
    return n.csc.OnReceivePrevoteState(cscWrap(csctest::kMsgPrevote, pv));
  }
  Error precommit(size_t from, const std::vector<size_t>& prevoters) {
    msgPrecommitState pc;
    pc.candidate = key;
    pc.nextRound = round;
    pc.sender = m(from).addr;
    pc.voteSign = voteSign(from, true);
    for (size_t v : prevoters) {
      ledger::roundstate::VoteInfo vi;
      vi.Voter = m(v).addr;
      vi.Weight = static_cast<uint16_t>(m(v).weight);
      vi.Sign = voteSign(v, false);
      pc.votes.push_back(vi);
    }
    pc.sign = cscSign(m(from), pc.serialize());
    return n.csc.OnReceivePrecommitState(cscWrap(csctest::kMsgPrecommit, pc));
  }
  int64_t delivered(network::MsgType id) {
    cl.Settle();
    return cl.bus.DeliveredCount(id);
  }
};

// 186 of 280 does nothing; 187 locks, finalizes the three prevote stages,
// sends the polka and this node's precommit.
TEST(ConsensusContext, APrevoteQuorumLocksAndPrecommits) {
  CscHand h({100, 86, 1, 40, 53}, 3);
  ASSERT_FALSE(h.prevote(0));
  ASSERT_FALSE(h.prevote(1));
  EXPECT_FALSE(h.n.csc.GetPolka().Cand);
  EXPECT_EQ(h.delivered(csctest::kMsgPrecommit), 0);
  ASSERT_FALSE(h.prevote(2));
  ASSERT_TRUE(h.n.csc.GetPolka().Cand);
  EXPECT_EQ(h.n.CalculateVoteObjectKey(3, h.n.csc.GetPolka().Cand->State), h.key);
  for (const auto& s : h.n.csc.prevoteStates) EXPECT_TRUE(s.IsFinalized());
  EXPECT_GT(h.delivered(csctest::kMsgPolka), 0);
  EXPECT_GT(h.delivered(csctest::kMsgPrecommit), 0);
  const std::vector<ledger::roundstate::VoteInfo> validators = h.n.csc.GetPolka().GetValidatorList();
  EXPECT_EQ(validators.size(), 3u);
  // A further prevote changes nothing: the stages are finalized.
  const int replaced = h.n.polkaReplaced;
  ASSERT_FALSE(h.prevote(3));
  EXPECT_EQ(h.n.polkaReplaced, replaced);
  EXPECT_EQ(h.n.csc.prevoteStates[0].GetVotesMap().size(), 3u);
}

// The precommit that completes the quorum brings its prevotes into the
// tally: the node locks and pushes although it never saw a prevote.
TEST(ConsensusContext, APrecommitQuorumPushesTheResult) {
  CscHand h({70, 70, 70, 70}, 3);
  const std::vector<size_t> prevoters = {0, 1, 2};
  ASSERT_FALSE(h.precommit(1, prevoters));
  ASSERT_FALSE(h.precommit(2, prevoters));
  EXPECT_TRUE(h.n.pushed.empty());
  EXPECT_FALSE(h.n.csc.GetPolka().Cand);
  ASSERT_FALSE(h.precommit(3, prevoters));
  ASSERT_TRUE(h.n.pushed.count(3));
  EXPECT_EQ(h.n.pushed[3], h.key);
  EXPECT_TRUE(h.n.csc.precommitStates.IsFinalized());
  EXPECT_EQ(h.n.csc.prevoteStates[0].GetVotesMap().size(), 3u);
  EXPECT_GT(h.delivered(csctest::kMsgPolka), 0);
  // The push's owner stored the round, which released the lock.
  EXPECT_FALSE(h.n.csc.GetPolka().Cand);
  // A later decisive precommit updates the pushed result.
  ASSERT_FALSE(h.precommit(0, prevoters));
  EXPECT_EQ(h.n.updates, 1);
}

// A polka moves the lock only when its votes for its candidate, each
// checked, pass two thirds; other shards and older rounds are ignored.
TEST(ConsensusContext, PolkasMoveTheLock) {
  struct Case {
    const char* name;
    ShardNum shard;
    std::vector<size_t> voters;
    int badSign;
    int64_t weightDelta;  // added to the carried weight of the first voter
    bool locks;
  };
  const std::vector<Case> cases = {
      {"three of four", 0, {0, 1, 2}, -1, 0, true},
      {"two of four", 0, {0, 1}, -1, 0, false},
      {"another shard", 1, {0, 1, 2}, -1, 0, false},
      {"a bad signature", 0, {0, 1, 2}, 1, 0, false},
      {"a wrong weight", 0, {0, 1, 2}, -1, 5, false},
      {"an outsider's vote is no help", 0, {0, 1, 4}, -1, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CscHand h({70, 70, 70, 70, 0}, 3);
    auto cand = std::make_shared<Candidate>();
    cand->Round = h.round;
    cand->State = h.obj;
    for (size_t i = 0; i < c.voters.size(); ++i) {
      auto v = std::make_shared<Vote>();
      v->Candidate = h.key;
      v->Signature = h.voteSign(c.voters[i], false);
      if (static_cast<int>(i) == c.badSign) v->Signature[3] ^= 1;
      v->Weight = h.m(c.voters[i]).weight + (i == 0 ? c.weightDelta : 0);
      cand->votes[0][h.m(c.voters[i]).addr] = v;
    }
    msgInformPolka polka;
    polka.shard = c.shard;
    polka.state = std::make_shared<LockedCandidate>();
    polka.state->Cand = cand;
    polka.state->Stage = 0;
    types::Buffer b;
    ASSERT_FALSE(polka.marshalWithTraits(b, h.n));
    (void)h.n.csc.OnReceivePolkaState(*network::MakeMessage(csctest::kMsgPolka, b.Take(), 0, 0));
    EXPECT_EQ(static_cast<bool>(h.n.csc.GetPolka().Cand), c.locks);
  }
}

// Without a host the node takes no part: it proposes nothing and keeps no
// proposal; a lock of a settled round is dropped at the next start.
TEST(ConsensusContext, StartWithoutAHostAndTheLockOfASettledRound) {
  {
    Cluster cl(Committee::Make(4, 70));
    for (size_t i = 1; i < 4; ++i) cl.nodes[i]->silent = true;
    Node& n = *cl.nodes[0];
    n.noHost = true;
    ASSERT_FALSE(n.Start(2));
    cl.Idle(40 * csctest::kSec);
    EXPECT_EQ(cl.bus.DeliveredCount(csctest::kMsgPropose), 0);
    EXPECT_EQ(cl.bus.DeliveredCount(csctest::kMsgPrevote), 0);
    const msgProposeState p = cscProposal(cl.committee, 1, 2, &cl.committee.members[1]);
    EXPECT_FALSE(n.csc.OnReceiveProposeState(cscWrap(csctest::kMsgPropose, p)));
    EXPECT_EQ(n.csc.candidates.GetCandidateCount(), 0u);
  }
  for (const RoundNum prev : {RoundNum{2}, RoundNum{1}}) {
    SCOPED_TRACE(prev);
    CscHand h({70, 70, 70, 70}, 2);
    h.n.csc.polkaState.Cand = h.n.csc.candidates.GetCandidate(h.key, 2);
    ASSERT_TRUE(h.n.csc.GetPolka().Cand);
    ASSERT_FALSE(h.n.csc.StartStateConsensus(3, prev, 0));
    EXPECT_EQ(static_cast<bool>(h.n.csc.GetPolka().Cand), prev < 2);
  }
}

// The stages of the prevotes the node cast, in order (from its log).
std::vector<int> cscPrevoteStages(const Node& n) {
  std::vector<int> stages;
  for (const std::string& l : n.log) {
    const size_t at = l.find(" prevoteState, stage:");
    if (at != std::string::npos) stages.push_back(l[at + 21] - '0');
  }
  return stages;
}

// A member not ready to send casts no stage-0 prevote, yet its later stages
// follow as usual.
TEST(ConsensusContext, NotReadyToSendSkipsOnlyTheFirstPrevote) {
  Cluster cl(Committee::Make(4, 70));
  for (size_t i = 1; i < 4; ++i) cl.nodes[i]->silent = true;
  Node& n = *cl.nodes[0];
  n.captureLog = true;
  n.readyToSend = false;
  const msgProposeState p = cscProposal(cl.committee, 1, 2, &cl.committee.members[1]);
  ASSERT_FALSE(n.csc.OnReceiveProposeState(cscWrap(csctest::kMsgPropose, p)));
  cl.Idle(60 * csctest::kSec);
  EXPECT_EQ(cscPrevoteStages(n), (std::vector<int>{1, 2}));
}

// A start of a round tried again (its proposal failed) after the node voted
// keeps the round's run: the votes counted stay counted, and the node casts
// each stage's prevote once, on the first run's clock, so that no member
// sees a second vote of a stage from it. Before, the start emptied the
// tallies.
TEST(ConsensusContext, AStartTriedAgainAfterTheNodeVotedKeepsTheRoundsRun) {
  Cluster cl(Committee::Make(4, 70));
  cl.nodes[2]->silent = true;
  cl.nodes[3]->silent = true;  // 140 of 280: no quorum
  Node& n = *cl.nodes[0];
  n.captureLog = true;
  for (size_t i = 0; i < 2; ++i) ASSERT_FALSE(cl.nodes[i]->Start(2));
  cl.Settle();
  cl.Idle(12 * csctest::kSec);
  ASSERT_EQ(cscPrevoteStages(n), std::vector<int>{0});
  EXPECT_EQ(n.csc.prevoteStates[PREVOTE_STAGE_1st].GetTotalWeight(), 140);
  ASSERT_FALSE(n.Start(2));
  cl.Settle();
  EXPECT_EQ(n.csc.prevoteStates[PREVOTE_STAGE_1st].GetTotalWeight(), 140) << "the counted votes were dropped";
  cl.Idle(50 * csctest::kSec);
  EXPECT_EQ(cscPrevoteStages(n), (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(n.ends[2], std::vector<bool>{false});
}

// A prevote of round 2 or later that arrives before the agreement on its
// round started waits for the start; the world instance never holds back.
TEST(ConsensusContext, EarlyPrevotesWaitForTheStartOfTheirRound) {
  for (const int instance : {CSC_SHARD_RS, CSC_WORLD_RS}) {
    SCOPED_TRACE(instance);
    Cluster cl(Committee::Make(4, 70));
    Node& n = *cl.nodes[0];
    n.csc.id = instance;
    n.captureLog = true;
    msgPrevoteState pv;
    pv.nextRound = 3;
    pv.stage = 0;
    pv.sender = cl.committee.members[1].addr;
    pv.candidate[0] = 9;
    pv.sign = cscSign(cl.committee.members[1], pv.serialize());
    ASSERT_FALSE(n.csc.OnReceivePrevoteState(cscWrap(csctest::kMsgPrevote, pv)));
    auto seen = [&n] {
      int k = 0;
      for (const std::string& l : n.log) k += l.find("OnReceivePrevoteState,") != std::string::npos;
      return k;
    };
    EXPECT_EQ(seen(), instance == CSC_WORLD_RS ? 1 : 0);
    EXPECT_EQ(n.csc.pendingConsensusCallback.size(), instance == CSC_WORLD_RS ? 0u : 1u);
    ASSERT_FALSE(n.Start(3));
    EXPECT_EQ(seen(), 1);
    EXPECT_TRUE(n.csc.pendingConsensusCallback.empty());
  }
}

TEST(ConsensusContext, HeldBackVotesAreBounded) {
  Cluster cl(Committee::Make(4, 70));
  Node& n = *cl.nodes[0];
  msgPrevoteState pv;
  pv.nextRound = 9;
  pv.sender = cl.committee.members[1].addr;
  const network::MessagePtr m = cscWrap(csctest::kMsgPrevote, pv);
  for (size_t i = 0; i < MaxPendingConsensusCallbacks + 10; ++i) ASSERT_FALSE(n.csc.OnReceivePrevoteState(m));
  EXPECT_EQ(n.csc.pendingConsensusCallback.size(), MaxPendingConsensusCallbacks);
}

// ---------------------------------------------------------------- committees on the bus

void cscExpectAgreement(Cluster& cl, RoundNum first, RoundNum last) {
  for (RoundNum r = first; r <= last; ++r) {
    SCOPED_TRACE(testing::Message() << "round " << r);
    ASSERT_TRUE(cl.RunRound(r)) << "not every node pushed a result within the round";
    std::set<Digest> keys;
    for (auto& n : cl.nodes) {
      if (!n->silent) keys.insert(n->pushed.at(r));
    }
    EXPECT_EQ(keys.size(), 1u);
    for (auto& n : cl.nodes) {
      if (!n->silent) {
        EXPECT_EQ(n->pushed.size(), r - first + 1);
      }
    }
  }
}

TEST(ConsensusBus, SevenNodesAgreeEveryRound) {
  Cluster cl(Committee::Make(7, 40));
  cscExpectAgreement(cl, 1, 4);
  for (auto& n : cl.nodes) {
    EXPECT_TRUE(n->errors.empty()) << n->errors.front();
    // The precommits after the quorum update the pushed result.
    EXPECT_GE(n->updates, 4);
  }
  // The precommit timers report success for the rounds that were pushed.
  cl.Idle(20 * csctest::kSec);
  for (auto& n : cl.nodes) {
    ASSERT_TRUE(n->ends.count(4));
    EXPECT_EQ(n->ends[4], std::vector<bool>{true});
  }
}

// 5% of the messages lost, 5% duplicated, and the blocks reordered; key
// look-ups answer at the next tick. Nodes that missed a proposal fetch it,
// and the votes naming it that come in meanwhile wait for it.
TEST(ConsensusBus, SevenNodesAgreeOverALossyBus) {
  for (const uint64_t seed : {1, 20, 22, 30}) {
    SCOPED_TRACE(seed);
    Cluster cl(Committee::Make(7, 40, {}, seed));
    std::mt19937_64 rng(20261216 + seed);
    cl.bus.SetFilter([&rng](const network::NodeID&, const network::NodeID&, const network::Chunk&) {
      const uint64_t x = rng() % 100;
      if (x < 5) return 0;   // lost
      if (x < 10) return 2;  // duplicated
      return 1;
    });
    cl.bus.SetReorder(77 + seed);
    for (auto& n : cl.nodes) n->deferKeyLookups = true;
    cscExpectAgreement(cl, 1, 5);
  }
}

// One silent member (40 of 280) and the lossy bus together.
TEST(ConsensusBus, ASilentNodeOnALossyBus) {
  for (const uint64_t seed : {3, 8, 13}) {
    SCOPED_TRACE(seed);
    Cluster cl(Committee::Make(7, 40, {}, seed));
    std::mt19937_64 rng(99 + seed);
    cl.bus.SetFilter([&rng](const network::NodeID&, const network::NodeID&, const network::Chunk&) {
      const uint64_t x = rng() % 100;
      return x < 5 ? 0 : (x < 10 ? 2 : 1);
    });
    cl.bus.SetReorder(5 + seed);
    cl.nodes[seed % 7]->silent = true;
    cscExpectAgreement(cl, 1, 4);
  }
}

TEST(ConsensusBus, ASilentMinorityDoesNotStopTheOthers) {
  // 80 of 280 are silent; the other 200 are above two thirds.
  Cluster cl(Committee::Make(7, 40));
  cl.nodes[2]->silent = true;
  cl.nodes[5]->silent = true;
  cscExpectAgreement(cl, 1, 3);
}

TEST(ConsensusBus, TooFewVotersPushNothing) {
  // 120 of 280 silent: 160 is not above two thirds.
  Cluster cl(Committee::Make(7, 40));
  for (size_t i : {0, 3, 6}) cl.nodes[i]->silent = true;
  EXPECT_FALSE(cl.RunRound(1));
  for (auto& n : cl.nodes) EXPECT_TRUE(n->pushed.empty());
  // Stage 2 ends without a quorum at every node taking part.
  cl.Idle(30 * csctest::kSec);
  for (auto& n : cl.nodes) {
    if (n->silent) continue;
    ASSERT_TRUE(n->ends.count(1));
    EXPECT_EQ(n->ends[1].front(), false);
  }
}

// A first proposal that comes after the round's propose window closed with
// nothing to vote on begins the round's run anew at the member that takes
// it: its prevotes start again at stage 0, counted from the proposal. Where
// a member's vote of a candidate the node lacks showed the others' run
// going on (the node missed their proposals), the proposal joins the run
// as it stands: the node's next prevote is that of the stage under way.
TEST(ConsensusContext, ALateFirstProposalBeginsTheRunAnewUnlessAVoteShowedItGoingOn) {
  for (const bool voteSeen : {false, true}) {
    SCOPED_TRACE(voteSeen ? "a vote seen" : "nothing seen");
    Cluster cl(Committee::Make(4, 70));
    for (size_t i = 1; i < 4; ++i) cl.nodes[i]->silent = true;
    Node& n = *cl.nodes[0];
    n.captureLog = true;
    n.proposeInfoError = Error::Text("No space left on device");
    EXPECT_TRUE(n.Start(2));
    cl.Idle(12 * csctest::kSec);
    if (voteSeen) {
      msgPrevoteState pv;
      pv.nextRound = 2;
      pv.stage = PREVOTE_STAGE_1st;
      pv.sender = cl.committee.members[1].addr;
      pv.candidate[0] = 9;
      pv.sign = cscSign(cl.committee.members[1], pv.serialize());
      ASSERT_FALSE(n.csc.OnReceivePrevoteState(cscWrap(csctest::kMsgPrevote, pv)));
    }
    cl.Idle(8 * csctest::kSec);
    const msgProposeState p = cscProposal(cl.committee, 1, 2, &cl.committee.members[1]);
    ASSERT_FALSE(n.csc.OnReceiveProposeState(cscWrap(csctest::kMsgPropose, p)));
    cl.Idle(50 * csctest::kSec);
    EXPECT_EQ(cscPrevoteStages(n), voteSeen ? (std::vector<int>{1, 2}) : (std::vector<int>{0, 1, 2}));
    EXPECT_EQ(n.ends[2], std::vector<bool>{false});
  }
}

// Every member's proposal failed at the round's start (the disk refused a
// write it needs), and the round's stages run with nothing to vote on. A
// start tried again after its propose window closed begins the round's run
// anew, and so does the first proposal a member takes then (here the
// members not tried again): the stages count from that proposal, the
// earlier run's timers end nothing, and the round agrees well within the
// time a 120-s round has left after its start 40 s in. Before, the try ran
// inside the earlier run, whose last stage ended it with no vote cast.
TEST(ConsensusBus, AProposalAfterAProposeWindowWithNothingToVoteOnBeginsTheRoundAnew) {
  for (const size_t tried : {size_t{7}, size_t{2}}) {
    SCOPED_TRACE(testing::Message() << tried << " of 7 tried again");
    Cluster cl(Committee::Make(7, 40));
    for (auto& n : cl.nodes) n->proposeInfoError = Error::Text("No space left on device");
    for (auto& n : cl.nodes) {
      EXPECT_TRUE(n->Start(2));
    }
    cl.Settle();
    cl.Idle(45 * csctest::kSec);  // in the last prevote stage
    for (size_t i = 0; i < cl.nodes.size(); ++i) {
      cl.nodes[i]->proposeInfoError = {};
      if (i < tried) {
        EXPECT_FALSE(cl.nodes[i]->Start(2));
      }
    }
    cl.Settle();
    for (int s = 0; s < 35 && !cl.AllPushed(2); ++s) cl.Idle(csctest::kSec);
    EXPECT_TRUE(cl.AllPushed(2));
    for (auto& n : cl.nodes) {
      EXPECT_EQ(n->pushed.count(2), 1u);
      EXPECT_EQ(n->ends[2], std::vector<bool>{}) << "the earlier run ended the round";
    }
  }
}

// A node that never received the proposals fetches the candidates named by
// the votes, once per candidate, and agrees with the others.
TEST(ConsensusBus, AMissedProposalIsFetchedFromTheOthers) {
  Cluster cl(Committee::Make(5, 56));
  const network::NodeID late = csctest::ClusterNodeID(4);
  cl.bus.SetFilter([late](const network::NodeID&, const network::NodeID& to, const network::Chunk& c) {
    network::MessagePtr m = network::decodeMessage(c);
    return (to == late && m && m->GetID() == csctest::kMsgPropose) ? 0 : 1;
  });
  cl.nodes[4]->readyToSend = false;  // it proposes and prevotes nothing either
  ASSERT_TRUE(cl.RunRound(1));
  std::set<Digest> keys;
  for (auto& n : cl.nodes) keys.insert(n->pushed.at(1));
  EXPECT_EQ(keys.size(), 1u);
  EXPECT_GE(cl.nodes[4]->requestsSent, 1);
  for (size_t i = 0; i < 4; ++i) EXPECT_EQ(cl.nodes[i]->requestsSent, 0);
}

}  // namespace
}  // namespace qc::network::consensus
