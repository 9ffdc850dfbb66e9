// Seven shard nodes, each with its round-state consensus on its own network
// facade, agree on the shard's round states over the in-memory bus.
#include <gtest/gtest.h>

#include <random>
#include <set>

#include "node/localproc/consensus/rsconsensus.h"
#include "node/localproc/consensus/rsfakes_test.h"
#include "types/core/switches.h"

namespace qc::node::localproc::consensus {
namespace {

using rstest::Committee;
using rstest::FakeNode;

constexpr int64_t rbSec = rstest::BusSecond;
constexpr types::LocalTime rbStart = rstest::BusStart;
using rbGossipOnNodeThread = rstest::GossipOnNodeThread;
using rbGenesis = rstest::Genesis;
inline network::NodeID rbNodeID(size_t n) { return rstest::BusNodeID(n); }

struct rbCluster {
  rbGossipOnNodeThread gossip;
  network::MemBus bus{rbStart};
  Committee committee{7};
  rbGenesis genesis{committee};
  std::vector<std::unique_ptr<network::NetFacade>> fs;
  std::vector<std::unique_ptr<FakeNode>> nodes;
  std::vector<std::unique_ptr<RSConsensus>> cscs;
  std::set<size_t> silent;

  rbCluster() {
    for (size_t i = 0; i < committee.addrs.size(); ++i) {
      auto f = std::make_unique<network::NetFacade>();
      f->Tag = static_cast<int64_t>(i);
      (void)f->Init(bus.NewEndpoint());
      f->GetPrecheckInfo([](network::PrecheckInfo& p) {
        p.TotalShardCount = 1;
        p.LocalShard = 0;
      });
      f->SetLocalShard(0, 0);
      (void)f->Connect(0, rbNodeID(i), {}, {}, 0);
      auto n = std::make_unique<FakeNode>(committee, static_cast<int>(i));
      n->net = f.get();
      n->shard = 0;
      n->chain[1] = std::make_shared<RoundState>(*genesis.rs);
      n->epoch.incentives.push_back(genesis.incentive);
      n->view = genesis.view;
      auto c = std::make_unique<RSConsensus>();
      EXPECT_FALSE(c->Init(n.get(), f.get(), &f->Tag));
      fs.push_back(std::move(f));
      nodes.push_back(std::move(n));
      cscs.push_back(std::move(c));
    }
    Settle();
  }
  ~rbCluster() {
    cscs.clear();
    for (auto& f : fs) (void)f->CloseNetwork();
  }

  // A node that takes no part: it starts nothing and its traffic is lost.
  void Silence(size_t i) { silent.insert(i); }
  // Drops, duplicates and reorders about pct percent of the messages each;
  // silent nodes lose everything.
  void Disturb(int pct, uint64_t seed) {
    auto rng = std::make_shared<std::mt19937_64>(seed);
    bus.SetFilter([this, pct, rng](const network::NodeID& from, const network::NodeID& to, const auto&) {
      for (size_t s : silent)
        if (from == rbNodeID(s) || to == rbNodeID(s)) return 0;
      const int roll = static_cast<int>((*rng)() % 100);
      if (roll < pct) return 0;
      if (roll < 2 * pct) return 2;
      return 1;
    });
    if (pct > 0) bus.SetReorder(seed);
  }

  void Settle(int maxPasses = 64) { rstest::SettleBus(bus, fs, maxPasses); }

  bool AllWrote(RoundNum r) const {
    for (size_t i = 0; i < nodes.size(); ++i)
      if (!silent.count(i) && !nodes[i]->chain.count(r)) return false;
    return true;
  }

  // Enters the round at every node, starts its agreement 40 s in, and runs
  // the clock until every taking part wrote the round state (bounded).
  bool RunRound(RoundNum r, int64_t limit = 120 * rbSec) {
    for (size_t i = 0; i < nodes.size(); ++i) {
      if (silent.count(i)) continue;
      FakeNode& n = *nodes[i];
      n.round = r;
      n.roundStart = fs[i]->GetNetworkTime() - 40 * rbSec;
      EXPECT_FALSE(cscs[i]->OnChangeRound(r));
      (void)cscs[i]->StartRSConsensus(r);
    }
    Settle();
    for (int64_t t = 0; t < limit && !AllWrote(r); t += rbSec) {
      bus.Advance(rbSec);
      Settle();
    }
    // Let the round's timers end before the next one.
    for (int k = 0; k < 30; ++k) {
      bus.Advance(rbSec);
      Settle();
    }
    return AllWrote(r);
  }

  // Every taking part wrote the same round state of the round, confirmed by
  // more than two thirds of the weight.
  void ExpectAgreement(RoundNum r) {
    std::optional<Digest> hash;
    for (size_t i = 0; i < nodes.size(); ++i) {
      if (silent.count(i)) continue;
      auto it = nodes[i]->chain.find(r);
      ASSERT_NE(it, nodes[i]->chain.end()) << "node " << i << " round " << r;
      const RoundState& rs = *it->second;
      if (!hash) hash = rs.CalculateHash();
      EXPECT_EQ(rs.CalculateHash(), *hash) << "node " << i << " round " << r;
      int64_t w = 0;
      for (const VoteInfo& v : rs.Validators) w += v.Weight;
      EXPECT_GT(w, RS_PREV_VOTES_MIN_EXCLUSIVE) << "node " << i;
      EXPECT_EQ(rs.Core.PrevNextRound, r - 1);
      EXPECT_EQ(rs.Core.AcctHash, genesis.view.acctHash);
      EXPECT_EQ(nodes[i]->confirmed.back(), r);
      EXPECT_EQ(nodes[i]->worldNotified.back(), r);
    }
  }
};

TEST(RSBus, SevenNodesAgreeOnTheRoundState) {
  rbCluster c;
  for (RoundNum r : {2u, 3u, 4u}) {
    ASSERT_TRUE(c.RunRound(r)) << "round " << r;
    c.ExpectAgreement(r);
  }
  // Each round state builds on the previous one.
  const RoundState& r3 = *c.nodes[0]->chain.at(3);
  const RoundState& r4 = *c.nodes[0]->chain.at(4);
  EXPECT_EQ(r4.Core.PrevLink, r3.CalculateLinkHash());
  for (auto& n : c.nodes) EXPECT_TRUE(n->syncErrors.empty());
}

// A round's consensus start that the disk refuses (the proposal needs a
// write) is tried again every 5 s. A try that comes after the round's
// propose window closed with nothing proposed, even while the stages of the
// round's first run still go on, begins the round's run anew, and so does
// the first proposal a member takes then: with 30 s or more of the round
// left (the start comes 40 s into a 120-s round) the round gets its state.
// Before, the try ran inside the first run, whose last prevote stage ended
// it some seconds later (its lock taken back), and the round had no state.
TEST(RSBus, AStartTheDiskRefusedTriedAgainAfterTheStagesRanStillAgreesTheRound) {
  struct refusal {
    const char* name;
    std::set<size_t> full;  // refused at the start; the others not ready to send then
    int64_t back;           // seconds after the start when space returns
  };
  const refusal cases[] = {
      {"space back within the propose window", {0, 1, 2, 3, 4, 5, 6}, 3},
      {"space back 35 s before the round's end", {0, 1, 2, 3, 4, 5, 6}, 45},
      {"space back 30 s before the round's end", {0, 1, 2, 3, 4, 5, 6}, 50},
      {"the others take the first proposal", {0, 1}, 45},
  };
  const Error full = Error::Text("IO error: /n/l/vmp/000012.log: No space left on device");
  for (const refusal& c : cases) {
    SCOPED_TRACE(c.name);
    rbCluster cl;
    constexpr RoundNum r = 2;
    for (size_t i = 0; i < cl.nodes.size(); ++i) {
      FakeNode& n = *cl.nodes[i];
      if (c.full.count(i)) {
        n.view.vmPreviewHash = full;
      } else {
        n.blockedSync = seRSChain;
      }
      n.round = r;
      n.roundStart = cl.fs[i]->GetNetworkTime() - 40 * rbSec;
      EXPECT_FALSE(cl.cscs[i]->OnChangeRound(r));
      Error err = cl.cscs[i]->StartRSConsensus(r);
      EXPECT_EQ(static_cast<bool>(err), c.full.count(i) > 0) << i << ": " << err.text();
    }
    cl.Settle();
    for (int64_t t = 1; t <= 80 && !cl.AllWrote(r); ++t) {
      for (auto& n : cl.nodes) {
        if (t == 20) n->blockedSync = 0;
        if (t == c.back) n->view = cl.genesis.view;
      }
      cl.bus.Advance(rbSec);
      cl.Settle();
    }
    const bool wrote = cl.AllWrote(r);
    EXPECT_TRUE(wrote) << "the round ended without its state";
    if (wrote) cl.ExpectAgreement(r);
  }
}

TEST(RSBus, AgreementSurvivesLossDuplicatesAndReordering) {
  rbCluster c;
  c.Disturb(5, 77);
  for (RoundNum r : {2u, 3u}) {
    ASSERT_TRUE(c.RunRound(r)) << "round " << r;
    c.ExpectAgreement(r);
  }
}

TEST(RSBus, ASilentMinorityDoesNotStopTheShard) {
  rbCluster c;
  c.Silence(2);
  c.Silence(5);  // 80 of 280
  c.Disturb(0, 1);
  for (RoundNum r : {2u, 3u}) {
    ASSERT_TRUE(c.RunRound(r)) << "round " << r;
    c.ExpectAgreement(r);
  }
}

network::MessagePtr rbMessage(network::MsgType id, const network::IMarshal& body) {
  types::Buffer w;
  EXPECT_FALSE(body.Marshal(w));
  auto m = std::make_shared<network::Message>();
  m->idrec = id;
  m->Data = network::netsub::datatrain::Chunk(w.Take());
  return m;
}

size_t rbCandidatesOf(RSConsensus& c, const Address& proposer) {
  size_t n = 0;
  for (const auto& [key, cand] : c.bc.candidates.GetCandidates())
    if (const RSCandState* s = AsRSCandState(cand->State); s && s->Proposer == proposer) ++n;
  return n;
}

// A proposal of member i for the round, signed (or not) with its key.
network::consensus::msgProposeState rbProposal(rbCluster& c, size_t i, RoundNum round, bool sign, const Bytes* proof) {
  network::consensus::msgProposeState p;
  p.isPrimaryProposer = true;
  p.shard = 0;
  p.proposer = c.committee.addrs[i];
  p.nextRound = round;
  Result<Bytes> info = c.cscs[i]->bcTraits.MakeProposeInfo(round);
  EXPECT_TRUE(info.ok()) << info.error().text();
  if (info.ok()) p.info = *info;
  if (proof) {
    p.proof = *proof;
  } else if (Result<network::consensus::ProposerQualification> q = c.cscs[i]->bcTraits.MakeProposerQualification(round);
             q.ok()) {
    p.proof = q->proof;
  }
  if (sign) p.sign = *types::SignByValidationKey(&c.committee.keys[i].sk, p.serialize());
  return p;
}

TEST(RSBus, UnsignedFirstRoundProposalsAreRefused) {
  rbCluster c;
  for (auto& n : c.nodes) {
    n->chain.clear();
    n->epoch.incentives.clear();
  }
  // The injector: a member elected at round 1 that does not start itself.
  size_t inj = 0;
  for (; inj < c.nodes.size(); ++inj) {
    c.nodes[inj]->round = 1;
    Result<network::consensus::ProposerQualification> q = c.cscs[inj]->bcTraits.MakeProposerQualification(1);
    ASSERT_TRUE(q.ok()) << q.error().text();
    if (q->primary) break;
  }
  ASSERT_LT(inj, c.nodes.size());
  c.Silence(inj);
  const size_t target = (inj + 1) % c.nodes.size();
  c.nodes[inj]->round = 1;
  for (size_t i = 0; i < c.nodes.size(); ++i) {
    if (i == inj) continue;
    c.nodes[i]->round = 1;
    c.nodes[i]->roundStart = c.fs[i]->GetNetworkTime() - 40 * rbSec;
    (void)c.cscs[i]->StartRSConsensus(1);
  }
  c.Settle();
  RSConsensus& t = *c.cscs[target];
  const Address who = c.committee.addrs[inj];
  for (RoundNum r : {0u, 1u}) {
    Error err = t.bc.OnReceiveProposeState(rbMessage(MSG_PROPOSE_ROUND_STATE, rbProposal(c, inj, r, false, nullptr)));
    EXPECT_EQ(rbCandidatesOf(t, who), 0u) << "round " << r << ": " << err.text();
  }
  Error err = t.bc.OnReceiveProposeState(rbMessage(MSG_PROPOSE_ROUND_STATE, rbProposal(c, inj, 1, false, nullptr)));
  EXPECT_NE(err.text().find("invalid msg sign"), std::string::npos) << err.text();
  EXPECT_FALSE(t.bc.OnReceiveProposeState(rbMessage(MSG_PROPOSE_ROUND_STATE, rbProposal(c, inj, 1, true, nullptr))));
  EXPECT_EQ(rbCandidatesOf(t, who), 1u) << "the signed proposal is taken";
}

TEST(RSBus, APrecommitJustifiedByOneRepeatedPrevoteIsRefused) {
  rbCluster c;
  for (size_t i = 0; i < c.nodes.size(); ++i) {
    c.nodes[i]->round = 2;
    c.nodes[i]->roundStart = c.fs[i]->GetNetworkTime() - 40 * rbSec;
    (void)c.cscs[i]->StartRSConsensus(2);
  }
  c.Settle();  // the proposals are in; nobody prevoted yet
  RSConsensus& t = *c.cscs[0];
  ASSERT_GT(t.bc.candidates.GetCandidateCount(), 0u);
  const Digest key = t.bc.candidates.GetCandidates().begin()->first;
  const CandidatePtr cand = t.bc.candidates.GetCandidates().begin()->second;
  const Bytes pvText = t.bcTraits.Serialize(2, cand->State, false);
  const Bytes pcText = t.bcTraits.Serialize(2, cand->State, true);
  auto prevote = [&](size_t m) {
    VoteInfo v;
    v.Voter = c.committee.addrs[m];
    v.Weight = static_cast<uint16_t>(c.committee.weights.at(v.Voter));
    v.Sign = *types::SignByValidationKey(&c.committee.keys[m].sk, pvText);
    return v;
  };
  auto precommit = [&](std::vector<VoteInfo> votes) {
    network::consensus::msgPrecommitState p;
    p.shard = 0;
    p.candidate = key;
    p.nextRound = 2;
    p.sender = c.committee.addrs[4];
    p.voteSign = *types::SignByValidationKey(&c.committee.keys[4].sk, pcText);
    p.votes = std::move(votes);
    p.stage = 0;
    p.sign = *types::SignByValidationKey(&c.committee.keys[4].sk, p.serialize());
    return rbMessage(MSG_PRECOMMIT_ROUND_STATE, p);
  };
  const VoteInfo one = prevote(3);
  Error dup = t.bc.OnReceivePrecommitState(precommit({one, one, one, one, one}));
  EXPECT_EQ(dup.text(), "insufficient precommit votes");
  EXPECT_EQ(t.bc.precommitStates.GetTotalWeight(), 0);
  EXPECT_FALSE(t.bc.OnReceivePrecommitState(precommit({prevote(0), prevote(1), prevote(2), prevote(3), prevote(5)})));
  EXPECT_EQ(t.bc.precommitStates.GetTotalWeight(), 40);
}

TEST(RSBus, ABadProofPenalisesOnlyItsSender) {
  rbCluster c;
  const size_t bad = 6;
  c.Silence(bad);
  c.Disturb(0, 1);
  // The bad member replays another member's proof as its own, in two rounds.
  for (RoundNum r : {2u, 3u}) {
    for (size_t i = 0; i < c.nodes.size(); ++i) {
      if (i == bad) continue;
      c.nodes[i]->round = r;
      c.nodes[i]->roundStart = c.fs[i]->GetNetworkTime() - 40 * rbSec;
      EXPECT_FALSE(c.cscs[i]->OnChangeRound(r));
      (void)c.cscs[i]->StartRSConsensus(r);
    }
    c.Settle();
    size_t donor = 0;
    while (!c.cscs[donor]->bcTraits.MakeProposerQualification(r)->primary) ++donor;
    const Bytes stolen = c.cscs[donor]->bcTraits.MakeProposerQualification(r)->proof;
    c.nodes[bad]->round = r;
    const auto forged = rbMessage(MSG_PROPOSE_ROUND_STATE, rbProposal(c, bad, r, true, &stolen));
    for (size_t i = 0; i < c.nodes.size(); ++i) {
      if (i == bad) continue;
      Error err = c.cscs[i]->bc.OnReceiveProposeState(forged);
      EXPECT_EQ(err.text(), "onReceiveProposeRoundState sortition verification failed.");
      EXPECT_TRUE(c.cscs[i]->sortitionFailures.IsPenalised(c.committee.addrs[bad]));
      EXPECT_FALSE(c.cscs[i]->sortitionFailures.IsPenalised(c.committee.addrs[donor]));
    }
    for (int k = 0; k < 150 && !c.AllWrote(r); ++k) {
      c.bus.Advance(rbSec);
      c.Settle();
    }
    c.ExpectAgreement(r);
  }
  for (size_t i = 0; i < c.nodes.size(); ++i) {
    if (i == bad) continue;
    EXPECT_FALSE(c.cscs[i]->OnChangeRound(4));
    EXPECT_TRUE(c.nodes[i]->syncErrors.empty()) << "node " << i << " was made to re-sync";
  }
}

TEST(RSBus, AThirdOfTheWeightSilentStopsTheShard) {
  rbCluster c;
  for (size_t i : {1u, 3u, 6u}) c.Silence(i);  // 120 of 280
  c.Disturb(0, 1);
  EXPECT_FALSE(c.RunRound(2, 60 * rbSec));
  for (size_t i : {0u, 2u, 4u, 5u}) {
    EXPECT_FALSE(c.nodes[i]->chain.count(2)) << i;
    EXPECT_TRUE(c.nodes[i]->confirmed.empty()) << i;
  }
}

}  // namespace
}  // namespace qc::node::localproc::consensus
