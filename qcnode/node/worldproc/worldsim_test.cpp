// The world in process: shards confirm their round states, the world
// committee agrees on one world round state per round, and the nodes
// outside the committee learn it from the broadcast.
#include <gtest/gtest.h>

#include "ledger/worldinfo.h"
#include "node/worldproc/worldharness_test.h"

namespace qc::node::worldproc {
namespace {

using wtest::WorldSim;

// Every taking part node holds one world round state of each round from 2
// to last, all with the same link hash, each linked to the one before. (The
// validators of the newest state may still differ between nodes until the
// next state links one list; callers check up to the one before it.)
void expectOneWRSPerRound(WorldSim& sim, RoundNum last) {
  for (RoundNum r = 2; r <= last; ++r) {
    std::optional<Digest> link;
    for (size_t i = 0; i < sim.nodes.size(); ++i) {
      if (sim.silent.count(i)) continue;
      ledger::WorldInfo& w = sim.nodes[i]->mem->world;
      ledger::WorldRoundStatePtr wrs = w.GetWorldRoundState(r);
      ASSERT_TRUE(wrs) << "node " << i << " round " << r;
      ASSERT_EQ(wrs->Core.NextRound, r) << "node " << i;
      const Digest h = wrs->CalculateLinkHash();
      if (!link) link = h;
      EXPECT_EQ(h, *link) << "node " << i << " round " << r;
      if (r > 2) {
        ledger::WorldRoundStatePtr prev = w.GetWorldRoundState(r - 1);
        ASSERT_TRUE(prev);
        EXPECT_EQ(wrs->Core.PrevNextRound, r - 1) << "node " << i;
        EXPECT_EQ(wrs->Core.PrevLink, prev->CalculateLinkHash()) << "node " << i << " round " << r;
        EXPECT_EQ(wrs->Core.Height, prev->Core.Height + 1);
      }
    }
  }
}

TEST(WorldSim, OneWorldRoundStatePerRoundEverywhere) {
  WorldSim sim(7, 3, 4);
  sim.RunUntilRound(22);
  expectOneWRSPerRound(sim, 20);
  // The observers learnt every state from the broadcast.
  for (size_t i = 7; i < 10; ++i) {
    EXPECT_GE(sim.nodes[i]->mem->world.GetLatestWorldRoundState()->Core.NextRound, 20u) << "observer " << i;
    EXPECT_TRUE(sim.nodes[i]->ctx.wcsc.lastProposedWRS.wrsCore == nullptr) << "observer " << i << " proposed";
  }
  EXPECT_GT(sim.bus.DeliveredCount(MSG_BROADCAST_WRS), 0);
}

TEST(WorldSim, TwoSilentMembersUnderAThirdOfTheWeight) {
  WorldSim sim(7, 3, 4);
  sim.Silence(5);
  sim.Silence(6);
  sim.RunUntilRound(9);
  expectOneWRSPerRound(sim, 7);
}

TEST(WorldSim, ThreeSilentMembersLeaveTooLittleWeight) {
  WorldSim sim(7, 3, 4);
  sim.Silence(4);
  sim.Silence(5);
  sim.Silence(6);
  sim.RunUntilRound(5);
  for (size_t i = 0; i < sim.nodes.size(); ++i)
    EXPECT_FALSE(sim.nodes[i]->mem->world.GetLatestWorldRoundState()) << "node " << i;
}

}  // namespace
}  // namespace qc::node::worldproc
