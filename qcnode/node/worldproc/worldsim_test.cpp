// The world in process: shards confirm their round states, the world
// committee agrees on one world round state per round, and the nodes
// outside the committee learn it from the broadcast.
#include <gtest/gtest.h>

#include <set>
#include <vector>

#include "ledger/world/worldinfo.h"
#include "node/worldproc/worldharness_test.h"
#include "node/worldproc/worldsync.h"
#include "node/worldproc/worldsyncchain.h"

namespace qc::node::worldproc {
namespace {

using wtest::SimNode;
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
      ledger::world::WorldInfo& w = sim.nodes[i]->mem->world;
      ledger::world::WorldRoundStatePtr wrs = w.GetWorldRoundState(r);
      ASSERT_TRUE(wrs) << "node " << i << " round " << r;
      ASSERT_EQ(wrs->Core.NextRound, r) << "node " << i;
      const Digest h = wrs->CalculateLinkHash();
      if (!link) link = h;
      EXPECT_EQ(h, *link) << "node " << i << " round " << r;
      if (r > 2) {
        ledger::world::WorldRoundStatePtr prev = w.GetWorldRoundState(r - 1);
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

// The handlers of a world consensus message at the first `members` nodes
// lose every copy (the node's own ones too) while `lose` is set, counting
// them in `lost`; otherwise they hand it to the engine as registered.
void wsimLoseAtMembers(WorldSim& sim, size_t members, MsgType id, network::SuspendType suspend,
                       Error (network::consensus::ConsensusContext::*op)(const network::MessagePtr&), const bool& lose,
                       int& lost) {
  for (size_t i = 0; i < members; ++i) {
    WorldContext* ctx = &sim.nodes[i]->ctx;
    sim.nodes[i]->facade->SetMessageHandler(id, suspend, true, false,
                                            [&lose, &lost, ctx, op](const network::MessagePtr& m) -> Error {
                                              if (!lose) return (ctx->wcsc.bc.*op)(m);
                                              ++lost;
                                              return {};
                                            });
  }
}

// No precommit of round 6 reaches anyone: the world committee's prevotes
// still make a polka of round 6, the proposals of round 7 build on it, and
// the polka of round 7, whose PrevLink is the link hash of a polka of round
// 6, makes round 6's world round state final at every member by itself,
// whichever prevotes of round 6 a member counted first (the members lock
// different sets of more than two thirds), with no sync and no broadcast of
// round 6 reaching the members. The broadcast carries no precommits and the
// polka of round 7 as its evidence; the observers take round 6 from it.
TEST(WorldSim, ARoundWithoutPrecommitsIsMadeFinalByTheNextRoundsPolka) {
  bool dropPrecommits = true;  // outlive the simulation, whose handlers read them
  int dropped = 0;
  WorldSim sim(7, 3, 4);
  sim.RunUntilRound(6);
  ASSERT_TRUE(sim.nodes[0]->mem->world.GetLatestWorldRoundState());
  ASSERT_LT(sim.nodes[0]->mem->world.GetLatestWorldRoundState()->Core.NextRound, 6u);
  // Every precommit (the members' own ones too) is lost while the world is
  // in round 6.
  wsimLoseAtMembers(sim, 7, MSG_PRECOMMIT_WRS, network::St_Stable, &network::consensus::ConsensusContext::OnReceivePrecommitState,
                    dropPrecommits, dropped);
  sim.RunUntilRound(7);
  dropPrecommits = false;
  ASSERT_GT(dropped, 0) << "the members precommitted round 6";
  std::set<std::vector<Address>> lockedSets;
  for (size_t i = 0; i < 7; ++i) {
    ledger::world::WorldRoundStatePtr w = sim.nodes[i]->mem->world.GetWorldRoundState(6);
    EXPECT_TRUE(!w || w->Core.NextRound < 6) << "member " << i << ": round 6 had no precommit majority";
    ledger::world::WorldRoundStatePtr p = sim.nodes[i]->ctx.wcsc.polkaWRS();
    ASSERT_TRUE(p && p->SigInfo) << "member " << i;
    EXPECT_EQ(p->Core.NextRound, 6u);
    std::vector<Address> voters;
    for (const VoteInfo& v : p->SigInfo->Validators) voters.push_back(v.Voter);
    lockedSets.insert(voters);
  }
  EXPECT_GT(lockedSets.size(), 1u) << "the members locked different prevote sets";

  // Round 7: no broadcast reaches a member.
  std::set<network::NodeID> members;
  for (size_t i = 0; i < 7; ++i) members.insert(localproc::consensus::rstest::BusNodeID(i));
  sim.bus.SetFilter([members](const network::NodeID&, const network::NodeID& to, const network::Chunk& c) {
    if (c.size() < 2 || !members.count(to)) return 1;
    const MsgType id = static_cast<MsgType>(((c.data()[0] << 8) | c.data()[1]) & network::MSG_ID_MASK);
    return id == MSG_BROADCAST_WRS ? 0 : 1;
  });
  sim.RunUntilRound(8);
  for (size_t i = 0; i < 7; ++i) {
    ledger::world::WorldRoundStatePtr w = sim.nodes[i]->mem->world.GetWorldRoundState(6);
    ASSERT_TRUE(w) << "member " << i;
    EXPECT_EQ(w->Core.NextRound, 6u) << "member " << i;
    EXPECT_TRUE(sim.nodes[i]->node.syncs.empty()) << "member " << i << " started a sync";
  }
  sim.bus.SetFilter(nullptr);
  sim.RunUntilRound(9);
  expectOneWRSPerRound(sim, 7);
  const ledger::world::WorldRoundStatePtr six = sim.nodes[7]->mem->world.GetWorldRoundState(6);
  ASSERT_TRUE(six);
  // The evidence of round 6: no precommits, the polka of round 7 linked to it.
  for (size_t i = 0; i < 7; ++i) {
    auto it = sim.nodes[i]->ctx.wcsc.wrsMessages.find(6);
    ASSERT_NE(it, sim.nodes[i]->ctx.wcsc.wrsMessages.end()) << "member " << i;
    const msgBroadcastWRS& m = *it->second;
    EXPECT_TRUE(m.pcVotes.empty()) << "member " << i;
    ASSERT_TRUE(m.polkaWRS) << "member " << i;
    EXPECT_EQ(m.polkaWRS->Core.NextRound, 7u);
    EXPECT_EQ(m.polkaWRS->Core.PrevNextRound, 6u);
    EXPECT_EQ(m.polkaWRS->Core.PrevLink, six->CalculateLinkHash());
  }
}

// What the node core does when a node starts again over its folders: the
// basis info (round clock, chain target), the chain and its lacking part,
// the shard records and the world global info, one after the other. Steps
// the simulation while each runs (bounded); names the one that did not
// finish, empty when all did.
std::string wsimRunRestartSync(WorldSim& sim, SimNode& n) {
  auto stepUntil = [&](const int& flag) {
    for (int guard = 0; guard < 120 && flag == 0; ++guard) sim.Step(WorldSim::kSec);
    return flag != 0;
  };
  int basis = 0;
  if (RequestBasisInfoSync(n.ctx, [&] { ++basis; }, [] { return true; }) || !stepUntil(basis)) return "basis info";
  network::protocol::SyncConnHolder holder;
  int chain = 0;
  if (RequestWRSChainSync(n.ctx, holder, [&](uint32_t) { ++chain; }, [] { return true; }) || !stepUntil(chain))
    return "chain";
  // Every lacking range is a gap of the chain that the peers can fill.
  const auto& lacking = n.mem->world.GetLackingWRSHeights();
  for (int guard = 0; lacking.GetChunkCount() > 0 && guard < 16; ++guard) {
    const auto ch = *lacking.GetChunkAt(0);
    int lack = 0;
    if (RequestLackingWRSChainSync(n.ctx, holder, ch.Bottom - 1, ch.Top, [&](uint32_t) { ++lack; }, nullptr) ||
        !stepUntil(lack))
      return "lacking chain";
  }
  if (lacking.GetChunkCount() > 0) return "lacking chain";
  int shardsDone = 0;
  if (RequestShardsSync(n.ctx, holder, [&] { ++shardsDone; }, [] { return true; }) || !stepUntil(shardsDone))
    return "shards";
  int gi = 0;
  if (RequestWorldGlobalInfoSync(n.ctx, holder, [&] { ++gi; }, nullptr) || !stepUntil(gi)) return "global info";
  return "";
}

// A member stopped at round 10 and started again from its folders syncs the
// chain, the shards and the global info from its peers and then agrees
// with everyone on the world round states again.
TEST(WorldSim, MemberRestartedAtRoundTenCatchesUpAndAgrees) {
  wtest::RecordingEventProc events;  // outlives the simulation
  WorldSim sim(7, 3, 4);
  sim.RunUntilRound(10);
  const size_t k = 5;
  const RoundNum keptTop = sim.nodes[k]->mem->world.GetLatestWorldRoundState()->Core.NextRound;
  sim.Stop(k);
  sim.RunUntilRound(11);
  SimNode& back = sim.Start(k);
  // What it kept in its folders is there again.
  ASSERT_TRUE(back.mem->world.GetLatestWorldRoundState());
  EXPECT_EQ(back.mem->world.GetLatestWorldRoundState()->Core.NextRound, keptTop);
  back.node.eventProc = &events;
  const std::string stuck = wsimRunRestartSync(sim, back);
  if (!stuck.empty())
    for (const auto& l : back.node.printed) ADD_FAILURE() << l.text;
  ASSERT_EQ(stuck, "");
  sim.RunUntilRound(14);
  ASSERT_FALSE(sim.silent.count(k));
  expectOneWRSPerRound(sim, 12);
  EXPECT_EQ(back.mem->world.GetRound(), sim.nodes[0]->mem->world.GetRound());
  EXPECT_EQ(events.criticalCount, 0) << events.critical;
}

// Round 6 gets no world round state (every prevote is lost, so no polka and
// no precommit), and round 7 builds on round 5. No node counts round 6 as
// lacking (no peer could ever send it), and a member stopped at round 4 and
// started again at round 9 syncs its chain across the skipped round from
// its peers, with nothing left to ask for.
TEST(WorldSim, ARoundWithoutWorldRoundStateIsNoGapToFill) {
  bool losePrevotes = false;  // outlive the simulation, whose handlers read them
  int lost = 0;
  WorldSim sim(7, 3, 4);
  wsimLoseAtMembers(sim, 7, MSG_PREVOTE_WRS, 0, &network::consensus::ConsensusContext::OnReceivePrevoteState, losePrevotes,
                    lost);
  sim.RunUntilRound(4);
  const size_t k = 6;
  sim.Stop(k);
  sim.RunUntilRound(6);
  losePrevotes = true;
  sim.RunUntilRound(7);
  losePrevotes = false;
  ASSERT_GT(lost, 0);
  sim.RunUntilRound(9);
  ledger::world::WorldInfo& w0 = sim.nodes[0]->mem->world;
  ledger::world::WorldRoundStatePtr seven = w0.GetWorldRoundState(7);
  ASSERT_TRUE(seven);
  ASSERT_EQ(seven->Core.NextRound, 7u);
  ASSERT_EQ(seven->Core.PrevNextRound, 5u) << "round 6 has no world round state";
  for (size_t i = 0; i < sim.nodes.size(); ++i) {
    if (!sim.nodes[i]) continue;
    const auto& lacking = sim.nodes[i]->mem->world.GetLackingWRSHeights();
    EXPECT_EQ(lacking.GetChunkCount(), 0) << "node " << i << " lacks " << lacking.Dump();
    EXPECT_TRUE(sim.nodes[i]->mem->world.HasAllWRSInRange(1, 8)) << "node " << i;
  }

  SimNode& back = sim.Start(k);
  ASSERT_TRUE(back.mem->world.GetLatestWorldRoundState());
  ASSERT_LT(back.mem->world.GetLatestWorldRoundState()->Core.NextRound, 6u);
  EXPECT_EQ(back.mem->world.GetLackingWRSHeights().GetChunkCount(), 0) << "read back from its folders";
  const std::string stuck = wsimRunRestartSync(sim, back);
  if (!stuck.empty())
    for (const auto& l : back.node.printed) ADD_FAILURE() << l.text;
  ASSERT_EQ(stuck, "");
  EXPECT_EQ(back.mem->world.GetLackingWRSHeights().GetChunkCount(), 0)
      << back.mem->world.GetLackingWRSHeights().Dump();
  sim.RunUntilRound(11);
  expectOneWRSPerRound(sim, 5);
  for (RoundNum r = 7; r <= 9; ++r) {
    ledger::world::WorldRoundStatePtr b = back.mem->world.GetWorldRoundState(r);
    ASSERT_TRUE(b) << r;
    EXPECT_EQ(b->CalculateLinkHash(), w0.GetWorldRoundState(r)->CalculateLinkHash()) << r;
  }
}

}  // namespace
}  // namespace qc::node::worldproc
