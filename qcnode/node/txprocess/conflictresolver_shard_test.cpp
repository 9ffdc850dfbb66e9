// Proposals on a five-node in-process shard: facades on one bus, the clock
// moved by the test.
#include <gtest/gtest.h>

#include "node/localproc/testshard_test.h"
#include "node/txprocess/conflictresolver.h"
#include "node/txprocess/inode_test.h"
#include "node/txprocess/txprocess_testtx_test.h"

namespace qc::node::txprocess {
namespace {

// A five-node shard with one resolver per node; received[i] counts the proposals that got as far
// as node i's handler. Members are destroyed in reverse order, so the resolvers go before the
// nodes they point to, and the nodes before the shard that owns their facades.
struct ProposalShard {
  localproc::lctest::TestShard shard{5, false};
  std::vector<std::unique_ptr<tptest::FakeTxNode>> nodes;
  std::vector<std::unique_ptr<ConflictResolver>> crs;
  std::vector<int> received;
  ProposalShard() {
    received.assign(shard.Size(), 0);
    for (size_t i = 0; i < shard.Size(); ++i) {
      auto n = std::make_unique<tptest::FakeTxNode>();
      n->net = &shard.Facade(i);
      auto cr = std::make_unique<ConflictResolver>(n.get(), nullptr, nullptr);
      // The handler captures this, so the fixture must stay at one address while the resolvers
      // live.
      cr->RegisterProposeHandler([this, i](const network::PeerRef&, const MsgProposeTx&, bool) {
        ++received[i];
        return Error{};
      });
      nodes.push_back(std::move(n));
      crs.push_back(std::move(cr));
    }
    shard.Settle();
  }
  // Equal arguments build the same proposal again; another salt changes owner, transaction and
  // signature together.
  MsgProposeTx Proposal(uint8_t salt, types::ShardNum txShard = 0) {
    MsgProposeTx m;
    m.TxOwner = types::testutil::A(salt);
    m.Tx = tptest::FlexTx(1, types::testutil::D(1), salt);
    m.TxShard = txShard;
    m.Sender = types::testutil::A(100);
    m.Sign.fill(salt);
    return m;
  }
  // Starts at 1 to leave out node 0, the proposer in these tests.
  int Total() const {
    int t = 0;
    for (size_t i = 1; i < received.size(); ++i) t += received[i];
    return t;
  }
};

TEST(ShardProposals, ReachEveryNodeOnceAndCopiesAreNotRelayedAgain) {
  ProposalShard s;
  const auto m = s.Proposal(7);
  ASSERT_FALSE(s.crs[0]->SendProposal(m));
  s.shard.Settle();
  for (size_t i = 1; i < s.received.size(); ++i) EXPECT_EQ(s.received[i], 1) << "node " << i;
  EXPECT_EQ(s.received[0], 0) << "the proposer does not handle its own proposal";

  // A copy sent again within 30 s is dropped by every node.
  s.shard.Advance(20'000'000'000);
  ASSERT_FALSE(s.crs[1]->SendProposal(m));
  s.shard.Settle();
  // Still 4, one for each of nodes 1 to 4, so the copy added nothing there.
  EXPECT_EQ(s.Total(), 4);
}

TEST(ShardProposals, OtherShardsProposalsAreDropped) {
  ProposalShard s;
  // Sending succeeds even for shard 3; the drop shows only in the receivers' counts.
  ASSERT_FALSE(s.crs[0]->SendProposal(s.Proposal(8, 3)));
  s.shard.Settle();
  EXPECT_EQ(s.Total(), 0);
}

TEST(ShardProposals, RelayIsRefusedAfterThirtySecondsOrForAKnownTransaction) {
  ProposalShard s;
  auto tx = tptest::FlexTx(1, types::testutil::D(1), 9);
  network::MessagePtr none;
  // The order matters: the refused first call must not record the transaction, or the second, at
  // exactly 30 s, would fail. The second records it, so the third is refused despite zero delay.
  EXPECT_FALSE(s.crs[2]->PropagateProposeTx(nullptr, 30'000'000'001, *tx, none, 2));
  EXPECT_TRUE(s.crs[2]->PropagateProposeTx(nullptr, 30'000'000'000, *tx, none, 2));
  EXPECT_FALSE(s.crs[2]->PropagateProposeTx(nullptr, 0, *tx, none, 2));
}

}  // namespace
}  // namespace qc::node::txprocess
