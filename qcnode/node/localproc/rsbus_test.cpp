// Seven shard nodes, each with its round-state consensus on its own network
// facade, agree on the shard's round states over the in-memory bus.
#include <gtest/gtest.h>

#include <random>

#include "network/membus.h"
#include "node/localproc/rsconsensus.h"
#include "node/localproc/rsfakes_test.h"
#include "types/switches.h"

namespace qc::node::localproc {
namespace {

using rstest::Committee;
using rstest::FakeNode;

constexpr int64_t rbSec = 1'000'000'000;
constexpr types::LocalTime rbStart = 230'000'000'000'000'000;

network::NodeID rbNodeID(size_t n) {
  network::NodeID id{};
  id[0] = static_cast<uint8_t>(n + 1);
  id[1] = static_cast<uint8_t>(n * 13 + 7);
  id[31] = 0x5A;
  return id;
}

struct rbGossipOnNodeThread {
  bool old = types::TF_GOSSIP_IN_THREAD;
  rbGossipOnNodeThread() { types::TF_GOSSIP_IN_THREAD = false; }
  ~rbGossipOnNodeThread() { types::TF_GOSSIP_IN_THREAD = old; }
};

// The genesis of the test shard: the round state of round 1, confirmed by
// every member, and the epoch record it carries forward.
struct rbGenesis {
  ledger::IncentiveInfoPtr incentive;
  std::shared_ptr<RoundState> rs;
  rsRoundView view;

  explicit rbGenesis(const Committee& c) {
    incentive = std::make_shared<ledger::IncentiveInfo>();
    incentive->Round = 1;
    incentive->NewEpoch = 1;
    incentive->NewEpochRound = 1;
    rs = std::make_shared<RoundState>();
    rs->Core.NextRound = 1;
    rs->Core.AcctHash[0] = 0x11;
    rs->Core.IncentiveHash = incentive->CalculateHash();
    rs->Proposer = c.addrs[0];
    Bytes msg;
    ledger::SerializeRSInfo(msg, rs->Proposer, rs->Core);
    for (size_t i = 0; i < c.addrs.size(); ++i) {
      VoteInfo v;
      v.Voter = c.addrs[i];
      v.Weight = static_cast<uint16_t>(c.weights.at(c.addrs[i]));
      v.Sign = *types::SignByValidationKey(&c.keys[i].sk, msg);
      rs->Validators.push_back(v);
    }
    std::sort(rs->Validators.begin(), rs->Validators.end(),
              [](const VoteInfo& a, const VoteInfo& b) { return a.Voter < b.Voter; });
    view.hasSnapshot = true;
    view.acctHash[0] = 0x22;
    view.totalAddedTxCount = 3;
    view.recvHash[0] = 0x33;
    view.dirHash[0] = 0x44;
    view.vmPreviewHash = Digest{};
  }
};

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

  void Settle(int maxPasses = 64) {
    for (int i = 0; i < maxPasses; ++i) {
      bus.Pump();
      for (auto& f : fs) (void)f->Process();
      if (bus.Pending() == 0) {
        bus.Pump();
        for (auto& f : fs) (void)f->Process();
        if (bus.Pending() == 0) return;
      }
    }
  }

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
}  // namespace qc::node::localproc
