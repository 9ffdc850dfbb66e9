#include "node/nodefour_test.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <vector>

#include "node/impnode_local.h"
#include "node/impnode_world.h"
#include "node/localproc/rsfakes_test.h"

namespace qc::node {
namespace {

using fourtest::FourNodeBus;

// Four nodes of shard 0, each with its host account and validation keys.
struct fourShard {
  FourNodeBus bus{4};
  localproc::rstest::Committee committee{4};

  void StartAll() {
    for (size_t i = 0; i < bus.nodes.size(); ++i) {
      ASSERT_FALSE(bus.Start(i)) << "node " << i;
      Node& n = bus.NodeAt(i);
      n.impl.InitShards(1, 1, nullptr);
      n.impl.SetLocalShard(0);
      ASSERT_FALSE(n.SetHostAccount(committee.addrs[i], committee.keys[i].sk, committee.keys[i].pk)) << "node " << i;
    }
  }
};

TEST(NodeFourTest, FourNodesOfOneShardStartSyncWriteTheSameRoundStatesAndResume) {
  fourShard s;
  s.StartAll();
  for (size_t i = 0; i < 4; ++i) {
    Node& n = s.bus.NodeAt(i);
    EXPECT_EQ(n.GetNodeID(), network::netsub::nodeid::HexToNodeID(fourtest::FourNodeIDHex(static_cast<int>(i))))
        << "node " << i << " connected under its configured id";
    EXPECT_TRUE(n.impl.LocalView().ContextReady()) << "node " << i;
    EXPECT_EQ(n.GetLocalShard(), 0);
    EXPECT_EQ(n.impl.LocalView().GetLocalLedger()->GetShard(), 0) << "node " << i;
  }
  // The first full sync 5 s after start; the scripted syncs complete it.
  ASSERT_TRUE(s.bus.RunFor(10, [&] {
    for (auto& fn : s.bus.nodes)
      if (!fn->node->IsInSync()) return false;
    return true;
  }));
  for (auto& fn : s.bus.nodes) {
    EXPECT_EQ(fn->sync->pending, SYNC_ALL_ELEMENTS);
    fn->CompleteSync();
    EXPECT_TRUE(fn->node->IsNodeStateReady()) << "node " << fn->index;
  }
  s.bus.RunFor(3, nullptr);

  // Rounds 2 to 5: the shard's round state of each round, made from node 0's
  // figures of the round, reaches every node as the world processing hands
  // round states to the shard consensus; each node writes it to its own
  // ledger and confirms the round.
  ledger::RoundStatePtr prev;
  for (RoundNum r = 2; r <= 5; ++r) {
    for (auto& fn : s.bus.nodes) fn->node->worldInfo->SetRound(r);
    impNodeLocal& v0 = s.bus.NodeAt(0).impl.LocalView();
    const localproc::rsRoundView view =
        v0.GetRoundView(r, prev ? prev->GetRound() : 0, prev ? prev->Core.TotalAddedTxCount : 0,
                        prev ? prev->Core.TotalShardSupply : types::Currency{});
    ASSERT_TRUE(view.hasSnapshot) << "round " << r;
    ledger::RoundState rs;
    rs.Core.NextRound = r;
    rs.Core.PrevNextRound = prev ? prev->GetRound() : 0;
    rs.Core.PrevLink = prev ? prev->CalculateLinkHash() : types::Digest{};
    rs.Core.AcctHash = view.acctHash;
    rs.Core.TotalAddedTxCount = view.totalAddedTxCount;
    rs.Core.TotalShardSupply = view.totalShardSupply;
    rs.Core.RecvHash = view.recvHash;
    rs.Core.ExpressTxRefHash = view.expressTxRefHash;
    rs.Core.DirHash = view.dirHash;
    rs.Core.VmPreviewHash = view.vmPreviewHash.ok() ? *view.vmPreviewHash : types::Digest{};
    rs.Core.PruneRound = view.pruneRound;
    // The four hosts' votes, signed over the round-state information.
    types::Bytes info;
    ledger::SerializeRSInfo(info, rs.Proposer, rs.Core);
    for (size_t i = 0; i < 4; ++i) {
      ledger::VoteInfo vote;
      vote.Voter = s.committee.addrs[i];
      vote.Weight = 70;
      vote.Sign = *types::SignByValidationKey(&s.committee.keys[i].sk, info);
      rs.Validators.push_back(vote);
    }
    std::sort(rs.Validators.begin(), rs.Validators.end(),
              [](const ledger::VoteInfo& x, const ledger::VoteInfo& y) { return x.Voter < y.Voter; });
    std::optional<types::Digest> link;
    for (size_t i = 0; i < 4; ++i) {
      Node& n = s.bus.NodeAt(i);
      Error werr = n.impl.WorldView().WriteRoundState(rs, {}, {});
      ASSERT_FALSE(werr) << "node " << i << " round " << r << ": " << werr.text();
      ledger::RoundStatePtr got = n.impl.LocalView().GetLatestRoundState();
      ASSERT_TRUE(got) << "node " << i;
      EXPECT_EQ(got->GetRound(), r) << "node " << i;
      EXPECT_EQ(got->Core.AcctHash, view.acctHash) << "node " << i;
      EXPECT_EQ(got->Validators.size(), 4u) << "node " << i;
      if (!link) link = got->CalculateLinkHash();
      EXPECT_EQ(got->CalculateLinkHash(), *link) << "node " << i << " round " << r;
    }
    prev = s.bus.NodeAt(0).impl.LocalView().GetLatestRoundState();
    s.bus.RunFor(2, nullptr);
  }
  for (auto& fn : s.bus.nodes) {
    // The first confirmation after the sync counts towards the stable
    // state. This ledger has no epoch state (no pivot state, no incentive
    // record), so the node then asks for the epoch state and leaves the
    // complete state: it counts no more rounds until that sync completes.
    EXPECT_EQ(fn->node->impl.State().GetStableRounds(), std::vector<RoundNum>{2}) << "node " << fn->index;
    EXPECT_TRUE(fn->node->IsInSync()) << "node " << fn->index;
    EXPECT_TRUE(fn->sync->errors.empty()) << "node " << fn->index << ": every node's figures agreed";
  }

  for (auto& fn : s.bus.nodes) {
    EXPECT_FALSE(fn->End());
    EXPECT_FALSE(fn->node->IsNodeStateReady());
    EXPECT_FALSE(fn->node->IsNodeStateStable());
    EXPECT_FALSE(fn->node->IsInSync());
  }
  // A new start of each node from the same folders.
  for (auto& fn : s.bus.nodes) {
    fn->Make();
    ASSERT_FALSE(fn->ReadSavedConfig()) << "node " << fn->index;
  }
  for (size_t i = 0; i < 4; ++i) {
    ASSERT_FALSE(s.bus.Start(i)) << "node " << i;
    Node& n = s.bus.NodeAt(i);
    ASSERT_TRUE(n.GetHost()) << "node " << i;
    EXPECT_EQ(*n.GetHost(), s.committee.addrs[i]);
    EXPECT_EQ(n.GetHostValidatePublicKey(), s.committee.keys[i].pk);
    EXPECT_EQ(n.GetLocalShard(), 0);
    EXPECT_EQ(n.GetNodeID(), network::netsub::nodeid::HexToNodeID(fourtest::FourNodeIDHex(static_cast<int>(i))))
        << "node " << i << " connected at start under the saved id";
    EXPECT_TRUE(n.impl.LocalView().ContextReady());
    EXPECT_EQ(n.impl.LocalView().GetLocalLedger()->GetShard(), 0) << "the ledger takes the saved shard";
  }
}

}  // namespace
}  // namespace qc::node
