#include "node/nodepeer_test.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <string>

#include "ledger/ledger.h"
#include "ledger/worldinfo.h"
#include "node/nodesync.h"
#include "util/clog/clog.h"

namespace qc::node {
namespace {

using peertest::PeerShard;
namespace pxn = qc::network::peerxnet::pxnet;

void nodepeerLogFromEnv() {
  if (!std::getenv("QC_NODEPEER_LOG")) return;
  util::clog::SetLogEnable(true);
  util::clog::SetLogLevel(static_cast<unsigned>(std::atoi(std::getenv("QC_NODEPEER_LOG"))));
  util::clog::SetLogFlags(util::clog::Bits(~uint64_t{0}));
}

std::string nodepeerState(PeerShard& s) { return s.Describe(); }

// The genesis node confirms its rounds alone; three nodes then join by its
// address with empty folders, sync everything from it and follow its rounds.
void nodepeerJoin(PeerShard& s) {
  nodepeerLogFromEnv();
  ASSERT_NO_FATAL_FAILURE(s.StartGenesis());
  ledger::Ledger& g = *s.At(0).localLedger;
  ASSERT_TRUE(s.RunUntil(600, [&] { return g.GetLatestRSRound() >= 2 && s.At(0).IsNodeStateStable(); }))
      << nodepeerState(s);
  for (size_t i = 1; i < s.nodes.size(); ++i) ASSERT_NO_FATAL_FAILURE(s.StartJoining(i));
  ASSERT_TRUE(s.Meet(1, std::chrono::seconds(90))) << nodepeerState(s);
  ASSERT_TRUE(s.RunUntil(1200, [&] { return s.AllStable(); })) << nodepeerState(s);
  for (size_t i = 1; i < s.nodes.size(); ++i) {
    Node& n = s.At(i);
    EXPECT_EQ(n.GetLocalShard(), 0) << "node " << i;
    EXPECT_TRUE(n.localLedger->HasAccount(s.nodes[0]->keys.addr)) << "node " << i << " has the genesis account";
    EXPECT_GE(n.net.GetPeerCount(true, false), 1) << "node " << i;
  }
}

// The lowest of a round that each running node reports.
RoundNum nodepeerLowest(PeerShard& s, const std::function<RoundNum(Node&)>& roundOf) {
  RoundNum low = 0;
  bool first = true;
  for (auto& p : s.nodes) {
    if (!p->started) continue;
    const RoundNum r = roundOf(*p->node);
    low = first ? r : std::min(low, r);
    first = false;
  }
  return low;
}
// The lowest latest round state of the running nodes.
RoundNum nodepeerLowestRound(PeerShard& s) {
  return nodepeerLowest(s, [](Node& n) { return n.localLedger->GetLatestRSRound(); });
}
// The lowest round of the running nodes' latest world round states.
RoundNum nodepeerLowestWorldRound(PeerShard& s) {
  return nodepeerLowest(s, [](Node& n) {
    ledger::WorldRoundStatePtr w = n.worldInfo->GetLatestWorldRoundState();
    return w ? w->Core.NextRound : RoundNum{0};
  });
}

TEST(NodePeer, JoiningNodesSyncFromNothingOverLoopbackAndFollowTheRounds) {
  PeerShard s(4);
  ASSERT_NO_FATAL_FAILURE(nodepeerJoin(s));
  const RoundNum top = s.At(0).localLedger->GetLatestRSRound();
  ASSERT_TRUE(s.RunUntil(600, [&] { return nodepeerLowestRound(s) >= top + 1; })) << nodepeerState(s);
  // The joiners check and keep the world round states agreed after the join.
  ASSERT_TRUE(s.RunUntil(600, [&] { return nodepeerLowestWorldRound(s) >= top + 2; })) << nodepeerState(s);
  for (size_t i = 1; i < s.nodes.size(); ++i) {
    ledger::Ledger& l = *s.At(i).localLedger;
    const RoundNum r = std::min(l.GetLatestRSRound(), s.At(0).localLedger->GetLatestRSRound());
    ledger::RoundStatePtr mine = l.GetRoundState(r);
    ledger::RoundStatePtr theirs = s.At(0).localLedger->GetRoundState(r);
    ASSERT_TRUE(mine && theirs) << "node " << i << " round " << r;
    EXPECT_EQ(mine->CalculateLinkHash(), theirs->CalculateLinkHash()) << "node " << i << " round " << r;
    EXPECT_TRUE(l.HasAccount(s.nodes[0]->keys.addr)) << "node " << i;
    ledger::WorldRoundStatePtr w = s.At(i).worldInfo->GetLatestWorldRoundState();
    ASSERT_TRUE(w) << "node " << i;
    ledger::WorldRoundStatePtr g = s.At(0).worldInfo->GetWorldRoundState(w->Core.NextRound);
    ASSERT_TRUE(g) << "node " << i;
    EXPECT_EQ(ledger::CalculateWRSHash(w->Core), ledger::CalculateWRSHash(g->Core)) << "node " << i;
  }
}

// Its own ctest entry (node/alone-lossy) runs it in a fresh process.
TEST(NodePeer, JoiningNodesConvergeAtOneDatagramInTenLost) {
  if (peertest::PeerShardsMade().load() > 0) GTEST_SKIP() << "needs a process without an earlier shard";
  pxn::FaultPlan plan;
  plan.drop = 0.1;
  PeerShard s(4, &plan, 61);
  ASSERT_NO_FATAL_FAILURE(nodepeerJoin(s));
  const RoundNum top = s.At(0).localLedger->GetLatestRSRound();
  ASSERT_TRUE(s.RunUntil(600, [&] { return nodepeerLowestRound(s) >= top + 2; })) << nodepeerState(s);
  EXPECT_TRUE(s.AllStable()) << nodepeerState(s);
}

}  // namespace
}  // namespace qc::node
