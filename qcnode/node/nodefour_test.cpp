#include "node/nodefour_test.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <vector>

#include "ledger/account/pivotstate.h"
#include "ledger/ledgerload_test.h"
#include "node/impnode_local.h"
#include "node/impnode_prop.h"
#include "node/impnode_world.h"
#include "node/localproc/consensus/rsfakes_test.h"
#include "node/nodegenesis_test.h"
#include "node/worldproc/world.h"
#include "util/storage/storage.h"

namespace qc::node {
namespace {

using fourtest::FourNodeBus;

// Four nodes of shard 0, each with its host account and validation keys;
// every ledger holds the four hosts' accounts with those keys, so the round
// states they sign verify when a ledger is loaded again.
struct fourShard {
  FourNodeBus bus{4};
  localproc::consensus::rstest::Committee committee{4};

  void StartAll() {
    for (size_t i = 0; i < bus.nodes.size(); ++i) {
      ASSERT_FALSE(bus.Start(i)) << "node " << i;
      Node& n = bus.NodeAt(i);
      n.impl.InitShards(1, 1, nullptr);
      n.impl.SetLocalShard(0);
      ASSERT_FALSE(n.SetHostAccount(committee.addrs[i], committee.keys[i].sk, committee.keys[i].pk)) << "node " << i;
      for (size_t j = 0; j < committee.addrs.size(); ++j)
        ledger::testing::OpenVoterAccount(*n.localLedger, committee.addrs[j], committee.keys[j]);
      Genesis(*n.localLedger);
    }
  }
  // The genesis epoch state: the four hosts' pivot state and the epoch
  // record that names it.
  void Genesis(ledger::Ledger& l) {
    ledger::roundstate::EpochState& es = l.epochs.epstate;
    es.pivotStates.clear();
    es.pivotStates.push_back(committee.pivot);
    auto incentive = std::make_shared<ledger::roundstate::IncentiveInfo>();
    incentive->Round = 1;
    incentive->NewEpoch = 1;
    incentive->NewEpochRound = 1;
    incentive->NewEpochPivotStateHash = ledger::account::CalculatePivotStateHash(committee.pivot.get());
    es.incentives.clear();
    es.incentives.push_back(incentive);
  }
};

TEST(NodeFourTest, FourNodesOfOneShardConfirmOneRoundStatePerRoundReachStableAndResume) {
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
  // (The world clock, with no round start yet, asks for a full sync at the
  // first tick too.)
  s.bus.RunFor(6, nullptr);
  for (auto& fn : s.bus.nodes) ASSERT_TRUE(fn->node->IsInSync()) << "node " << fn->index;
  // The genesis round clock: the current round of every node started now.
  const types::NetworkTime roundStart = s.bus.NodeAt(0).GetNetworkTime();
  for (auto& fn : s.bus.nodes) {
    fn->node->worldInfo->SetZerothRoundStartTime(roundStart);
    fn->node->impl.WorldCtx().roundStartTime = roundStart;
  }
  for (auto& fn : s.bus.nodes) {
    EXPECT_EQ(fn->sync->pending, state::SYNC_ALL_ELEMENTS);
    fn->CompleteSync();
    EXPECT_TRUE(fn->node->IsNodeStateReady()) << "node " << fn->index;
  }
  s.bus.RunFor(3, nullptr);

  // Rounds 2 to 5: the shard's round state of each round, made from node 0's
  // figures of the round, reaches every node as the world processing hands
  // round states to the shard consensus; each node writes it to its own
  // ledger and confirms the round.
  ledger::roundstate::RoundStatePtr prev;
  for (RoundNum r = 2; r <= 5; ++r) {
    for (auto& fn : s.bus.nodes) fn->node->worldInfo->SetRound(r);
    impNodeLocal& v0 = s.bus.NodeAt(0).impl.LocalView();
    const localproc::consensus::rsRoundView view =
        v0.GetRoundView(r, prev ? prev->GetRound() : 0, prev ? prev->Core.TotalAddedTxCount : 0,
                        prev ? prev->Core.TotalShardSupply : types::Currency{});
    ASSERT_TRUE(view.hasSnapshot) << "round " << r;
    ledger::roundstate::RoundState rs;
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
    ledger::roundstate::SerializeRSInfo(info, rs.Proposer, rs.Core);
    for (size_t i = 0; i < 4; ++i) {
      ledger::roundstate::VoteInfo vote;
      vote.Voter = s.committee.addrs[i];
      vote.Weight = 70;
      vote.Sign = *types::SignByValidationKey(&s.committee.keys[i].sk, info);
      rs.Validators.push_back(vote);
    }
    std::sort(
        rs.Validators.begin(), rs.Validators.end(),
        [](const ledger::roundstate::VoteInfo& x, const ledger::roundstate::VoteInfo& y) { return x.Voter < y.Voter; });
    std::optional<types::Digest> link;
    for (size_t i = 0; i < 4; ++i) {
      Node& n = s.bus.NodeAt(i);
      Error werr = n.impl.WorldView().WriteRoundState(rs, {}, {});
      ASSERT_FALSE(werr) << "node " << i << " round " << r << ": " << werr.text();
      ledger::roundstate::RoundStatePtr got = n.impl.LocalView().GetLatestRoundState();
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
    EXPECT_EQ(fn->node->impl.State().GetStableRounds(), (std::vector<RoundNum>{2, 3, 4})) << "node " << fn->index;
    EXPECT_TRUE(fn->node->IsNodeStateStable()) << "node " << fn->index << " state "
                                               << int(fn->node->impl.State().GetNodeState()) << " pending "
                                               << fn->sync->pending.v;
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
    EXPECT_EQ(n.localLedger->GetLatestRSRound(), 5u) << "node " << i << " resumes on its stored round states";
  }
}

TEST(NodeFourTest, FourNodesAgreeEachRoundByTheShardConsensusAndATransferReachesEveryLedger) {
  fourtest::GenesisShard s;
  s.StartAll();
  s.bus.RunFor(6, nullptr);
  for (auto& fn : s.bus.nodes) fn->CompleteSync();
  for (auto& fn : s.bus.nodes) {
    fn->node->TestInitialEpochChange();
    ASSERT_EQ(fn->node->GetRound(), 1u) << "node " << fn->index;
    const ledger::account::PivotState* pivot = fn->node->localLedger->epochs.epstate.GetPivotStateAtRound(1);
    ASSERT_TRUE(pivot) << "node " << fn->index;
    EXPECT_EQ(pivot->GetTotalVoteCredit(), 4u) << "node " << fn->index << ": the four hosts form the committee";
  }

  // Rounds 1 to 3 confirmed everywhere; every node ends stable.
  ASSERT_TRUE(s.RunUntil(500, [&] { return s.AllHaveRound(3); })) << "round 3 not confirmed by all four";
  ASSERT_TRUE(s.RunUntil(120, [&] {
    for (auto& fn : s.bus.nodes)
      if (!fn->node->IsNodeStateStable()) return false;
    return true;
  })) << "not every node stable";

  // A transfer from the first host to the second, proposed on node 0.
  const types::Currency amount = types::MakeCurrency(25, types::CuUnit);
  const RoundNum proposed = s.bus.NodeAt(0).GetRound();
  ASSERT_FALSE(s.bus.NodeAt(0).TestTransferCoin(s.keys[0].addr, s.keys[0].node.sk, s.keys[1].addr, amount, false));
  const types::Currency expected = fourtest::GenesisShard::Balance().Add(amount);
  ASSERT_TRUE(s.RunUntil(400, [&] {
    for (size_t i = 0; i < 4; ++i)
      if (s.BalanceAt(i, s.keys[1].addr) != expected) return false;
    return true;
  })) << "the transfer did not reach every ledger";

  RoundNum last = 0;
  for (size_t i = 0; i < 4; ++i) {
    Result<types::TxPtr> tx = s.bus.NodeAt(i).localLedger->GetAccountLatestTx(s.keys[0].addr);
    ASSERT_TRUE(tx.ok()) << "node " << i;
    EXPECT_EQ((*tx)->Height, 1u) << "node " << i << ": the transfer heads the sender's chain";
    EXPECT_LT(s.BalanceAt(i, s.keys[0].addr).Cmp(fourtest::GenesisShard::Balance()), 0) << "node " << i;
    const RoundNum top = s.bus.NodeAt(i).localLedger->GetLatestRSRound();
    last = i == 0 ? top : std::min(last, top);
  }
  EXPECT_GT(last, proposed) << "confirmed in a round after the proposal";
  // One round state per round, chained, the same on every node.
  for (RoundNum r = 1; r <= last; ++r) {
    ledger::roundstate::RoundStatePtr first = s.StateAt(0, r);
    ASSERT_TRUE(first) << "round " << r;
    EXPECT_EQ(first->Core.PrevNextRound, r - 1) << "round " << r;
    for (size_t i = 1; i < 4; ++i) {
      ledger::roundstate::RoundStatePtr rs = s.StateAt(i, r);
      ASSERT_TRUE(rs) << "node " << i << " round " << r;
      EXPECT_EQ(rs->Core.AcctHash, first->Core.AcctHash) << "node " << i << " round " << r;
      EXPECT_EQ(rs->Core.PrevLink, first->Core.PrevLink) << "node " << i << " round " << r;
    }
  }
  for (auto& fn : s.bus.nodes) {
    EXPECT_TRUE(fn->node->IsNodeStateStable()) << "node " << fn->index;
    EXPECT_TRUE(fn->sync->errors.empty()) << "node " << fn->index;
  }
  // Each node's world view took every round state of its shard with the
  // votes it carries: nobody fell out of step and had to sync again.
  EXPECT_EQ(s.syncsAsked, 0);

  // All four end and start again from their folders. The load repairs the
  // tries of the last round and writes them back: nothing a writable start
  // writes is dropped, and every node's account trie of its latest round
  // state is whole again.
  for (auto& fn : s.bus.nodes) ASSERT_FALSE(fn->End());
  s.bus.bus.Pump();  // the ended nodes hear of their peers' leaving while they exist
  for (auto& fn : s.bus.nodes) {
    fn->Make();
    ASSERT_FALSE(fn->ReadSavedConfig()) << "node " << fn->index;
  }
  const uint64_t droppedBefore = util::storage::DroppedWritesTotal();
  for (size_t i = 0; i < 4; ++i) ASSERT_FALSE(s.bus.Start(i)) << "node " << i;
  EXPECT_EQ(util::storage::DroppedWritesTotal(), droppedBefore);
  for (size_t i = 0; i < 4; ++i) {
    ledger::Ledger& l = *s.bus.NodeAt(i).localLedger;
    const RoundNum top = l.GetLatestRSRound();
    EXPECT_GE(top, last) << "node " << i;
    ledger::roundstate::RoundStatePtr rs = s.StateAt(i, top);
    ASSERT_TRUE(rs) << "node " << i;
    std::shared_ptr<ledger::account::AccountMPTSnapshot> snap = l.GetAccountsSnapshot(top);
    ASSERT_TRUE(snap && snap->extmpt) << "node " << i;
    EXPECT_EQ(snap->GetRootHash(), rs->Core.AcctHash) << "node " << i;
  }
}

// The validation key of an account of the ledger, asked for at the ledger's
// latest validated round (the key round of a vote on the next round), is
// the key of its record: the vote checks of the world and of the shard's
// notices to the world take it from here. A key that was held back until a
// later round validated left a node that had joined unable to check any
// vote of the round after its own latest validated one.
TEST(NodeFourTest, AVoteKeyOfALedgerAccountIsHandedOnAtTheLatestValidatedRound) {
  fourtest::GenesisShard s;
  s.Genesis();
  ASSERT_TRUE(s.RunUntil(300, [&] { return s.AllHaveRound(2); })) << "round 2 not confirmed by all four";
  Node& n = s.bus.NodeAt(0);
  const RoundNum validated = n.localLedger->GetLatestValidatedRound();
  ASSERT_GE(validated, 2u);
  const gentest::AccountKeys stranger;
  struct keyCase {
    const char* what;
    Address addr;
    RoundNum round;
    std::optional<types::VPublicKey> want;
  };
  const keyCase cases[] = {
      {"the host", s.keys[0].addr, validated, s.keys[0].vk.pk},
      {"another host at the latest validated round", s.keys[1].addr, validated, s.keys[1].vk.pk},
      {"another host before it", s.keys[2].addr, validated - 1, s.keys[2].vk.pk},
      {"an account the shard does not have", stranger.addr, validated, std::nullopt},
  };
  for (const keyCase& c : cases) {
    bool answered = false;
    std::optional<types::VPublicKey> got;
    Error err = n.impl.Contexts().RequestAccountValidateKey(
        c.addr, c.round,
        [&](const types::VPublicKey* key, network::WaitEvent) -> Error {
          answered = true;
          if (key) got = *key;
          return {};
        },
        [&](network::WaitEvent) { answered = true; });
    ASSERT_FALSE(err) << c.what << ": " << err.text();
    s.bus.RunFor(1, nullptr);
    ASSERT_TRUE(answered) << c.what;
    EXPECT_EQ(got, c.want) << c.what;
  }
}

}  // namespace
}  // namespace qc::node
