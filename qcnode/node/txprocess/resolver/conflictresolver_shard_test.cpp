// Proposals on a five-node in-process shard: facades on one bus, the clock
// moved by the test.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "node/localproc/testshard_test.h"
#include "node/txprocess/nodeview/inode_test.h"
#include "node/txprocess/nodeview/txprocess_testtx_test.h"
#include "node/txprocess/resolver/conflictresolver.h"

namespace qc::node::txprocess::resolver {
namespace {

struct ProposalShard {
  localproc::lctest::TestShard shard{5, false};
  std::vector<std::unique_ptr<nodeview::tptest::FakeTxNode>> nodes;
  std::vector<std::unique_ptr<ConflictResolver>> crs;
  std::vector<int> received;
  ProposalShard() {
    received.assign(shard.Size(), 0);
    for (size_t i = 0; i < shard.Size(); ++i) {
      auto n = std::make_unique<nodeview::tptest::FakeTxNode>();
      n->net = &shard.Facade(i);
      auto cr = std::make_unique<ConflictResolver>(n.get(), nullptr, nullptr);
      cr->RegisterProposeHandler([this, i](const network::PeerRef&, const MsgProposeTx&, bool) {
        ++received[i];
        return Error{};
      });
      nodes.push_back(std::move(n));
      crs.push_back(std::move(cr));
    }
    shard.Settle();
  }
  MsgProposeTx Proposal(uint8_t salt, types::ShardNum txShard = 0) {
    MsgProposeTx m;
    m.TxOwner = types::testutil::A(salt);
    m.Tx = nodeview::tptest::FlexTx(1, types::testutil::D(1), salt);
    m.TxShard = txShard;
    m.Sender = types::testutil::A(100);
    m.Sign.fill(salt);
    return m;
  }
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
  EXPECT_EQ(s.Total(), 4);
}

TEST(ShardProposals, OtherShardsProposalsAreDropped) {
  ProposalShard s;
  ASSERT_FALSE(s.crs[0]->SendProposal(s.Proposal(8, 3)));
  s.shard.Settle();
  EXPECT_EQ(s.Total(), 0);
}

TEST(ShardProposals, RelayIsRefusedAfterThirtySecondsOrForAKnownTransaction) {
  using Relay = ConflictResolver::Relay;
  struct Case {
    int64_t delay;
    Relay first;
  } cases[] = {
      {0, Relay::Relayed},
      {30'000'000'000, Relay::Relayed},
      {30'000'000'001, Relay::TooOld},
  };
  ProposalShard s;
  network::MessagePtr none;
  uint8_t salt = 9;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.delay);
    auto tx = nodeview::tptest::FlexTx(1, types::testutil::D(1), salt++);
    EXPECT_EQ(s.crs[2]->PropagateProposeTx(nullptr, c.delay, *tx, none, 2), c.first);
    // Its arrival is noted either way: a copy after it is seen.
    EXPECT_EQ(s.crs[2]->PropagateProposeTx(nullptr, 0, *tx, none, 2), Relay::SeenBefore);
    EXPECT_EQ(s.crs[2]->PropagateProposeTx(nullptr, 30'000'000'001, *tx, none, 2), Relay::SeenBefore);
  }
  EXPECT_EQ(s.crs[2]->ProposalsTooOld(), 1u) << "a copy seen before is not counted as too old";
}

}  // namespace
}  // namespace qc::node::txprocess::resolver

// ---- proposals pushed into the ledgers of the shard ----

#include "node/txprocess/resolver/txprocess_ledgershard_test.h"

namespace qc::node::txprocess::resolver {
namespace {

TEST(ShardLedgerProposals, AProposalReachesEveryLedgerAndACopyIsNotPushedAgain) {
  tptest::LedgerShard s;
  types::TxPtr tx = s.Transfer(5);
  tx->SetTimeStamp(0, 0);  // the proposal stamps it
  tx->ClearHashCache();
  ASSERT_FALSE(s.crs[0]->ProposeTx(s.U, tx, nullptr, nullptr, nullptr, 0));
  EXPECT_EQ(tx->Round, tptest::LedgerShard::Round) << "stamped with the node's round";
  s.shard.Settle();
  EXPECT_EQ(s.HoldCount(tx), 5);
  for (size_t i = 1; i < s.crs.size(); ++i)
    EXPECT_EQ(s.crs[i]->TransferTimes().History().size(), 1u) << "node " << i << " measured the transfer";
  std::vector<size_t> events;
  for (auto& n : s.nodes) events.push_back(n->changedEvents.size());

  // The same proposal sent again to every peer within 30 s (past node 1's
  // own arrival check): no node takes it in, relays or pushes it again.
  s.shard.Advance(20'000'000'000);
  {
    network::NetFacade& f = s.shard.Facade(1);
    const auto copy = s.Proposal(tx);
    nodeview::PayloadOf<MsgProposeTx> p(*copy);
    auto m = f.MakeMessageIM(MSG_PROPOSE_TX, &p, 0);
    ASSERT_TRUE(m.ok());
    ASSERT_FALSE((*m)->SetProtocolTo((*m)->GetProtocol(), network::GetSingleRegion(0)));
    ASSERT_TRUE(f.Propagate(network::PeerRef{}, *m, 0, true));
  }
  s.shard.Settle();
  for (size_t i = 0; i < s.nodes.size(); ++i) EXPECT_EQ(s.nodes[i]->changedEvents.size(), events[i]) << "node " << i;
  for (size_t i = 1; i < s.crs.size(); ++i) {
    const auto& h = s.crs[i]->TransferTimes().History();
    ASSERT_EQ(h.size(), 1u);
    EXPECT_EQ(h.back()->count, 1u) << "node " << i << " took the copy in";
  }
  EXPECT_EQ(s.HoldCount(tx), 5);
}

// A proposal a node handles more than 30 s after it reached it (its loop
// held under a burst) is taken into that node's ledger but not relayed, nor
// passed to the committee; one whose transaction was seen before is
// neither. A copy that comes after it, fresh, is seen and not relayed
// either.
TEST(ShardLedgerProposals, ALateProposalIsTakenInUnrelayedAndASeenOneIsDropped) {
  struct Case {
    const char* name;
    int64_t delay;  // from its arrival to its handling
    bool seenBefore;
    bool takenIn, relayed;
  } cases[] = {
      {"fresh", 0, false, true, true},
      {"handled 30 s after it came", 30'000'000'000, false, true, true},
      {"handled later than 30 s after it came", 30'000'000'001, false, true, false},
      {"seen before", 0, true, false, false},
      {"seen before and handled late", 30'000'000'001, true, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tptest::LedgerShard s;
    constexpr size_t kAt = 2;
    s.nodes[kAt]->host = ledger::testing::Addr(61);
    s.nodes[kAt]->committee = true;
    ConflictResolver& cr = *s.crs[kAt];
    network::NetFacade& f = s.shard.Facade(kAt);
    types::TxPtr tx = s.Transfer(5);
    if (c.seenBefore) (void)cr.PropagateProposeTx(nullptr, 0, *tx, nullptr, 2);
    auto deliver = [&](int64_t delay) {
      const auto proposal = s.Proposal(tx);  // the payload reads it when the message is made
      nodeview::PayloadOf<MsgProposeTx> p(*proposal);
      auto m = f.MakeMessageIM(MSG_PROPOSE_TX, &p, 0);
      ASSERT_TRUE(m.ok());
      ASSERT_FALSE((*m)->SetProtocolTo((*m)->GetProtocol(), network::GetSingleRegion(0)));
      EXPECT_FALSE(cr.OnReceiveProposeTx(network::PeerRef{}, *m, f.GetNetworkTime() - delay));
      s.shard.Settle();
    };
    // The other nodes holding it: a relay reaches at least the two peers
    // it goes to.
    auto others = [&] { return s.HoldCount(tx) - (s.Holds(kAt, tx) ? 1 : 0); };
    deliver(c.delay);
    EXPECT_EQ(s.Holds(kAt, tx), c.takenIn);
    if (c.relayed) {
      EXPECT_GE(others(), 2);
    } else {
      EXPECT_EQ(others(), 0);
    }
    EXPECT_EQ(s.nodes[kAt]->committeeSent.size(), c.relayed ? 1u : 0u) << "passed to the committee";
    EXPECT_EQ(cr.ProposalsTooOld(), c.takenIn && !c.relayed ? 1u : 0u);
    if (!c.relayed) {
      deliver(0);
      EXPECT_EQ(others(), 0) << "a later copy";
    }
  }
}

// A host's own proposals reach its peers whole and in the order sent: an
// entry with a jump-link proof (kilobytes) ahead of its small child is
// pushed on every peer before the child comes, no timer pass between. (Sent
// as a large-data knock it came a round trip after its child, which had to
// wait for it; in a host's round-end burst those waits passed the waiting
// store's bound.)
TEST(ShardLedgerProposals, AHostsLargeEntryReachesItsPeersBeforeItsChild) {
  tptest::LedgerShard s;
  types::TxPtr parent = s.Transfer(5);
  parent->SetTimeStamp(0, 0);  // the proposal stamps it
  parent->ClearHashCache();
  auto proof = std::make_shared<types::HSMT::JumpLinkProof>();
  proof->HeightProof.assign(60, types::testutil::D(9));
  for (auto& cr : s.crs) cr->OnTimer();  // the first pass of the timer is spent
  ASSERT_FALSE(s.crs[0]->ProposeTx(s.U, parent, proof, nullptr, nullptr, 0));
  types::TxPtr child = s.Transfer(6, parent);
  child->SetTimeStamp(0, 0);
  child->ClearHashCache();
  ASSERT_FALSE(s.crs[0]->ProposeTx(s.U, child, nullptr, nullptr, nullptr, 0));
  s.shard.Settle();
  EXPECT_EQ(s.HoldCount(parent), 5);
  EXPECT_EQ(s.HoldCount(child), 5) << "no child waited for its parent";
  for (size_t i = 1; i < s.crs.size(); ++i) EXPECT_EQ(s.crs[i]->NonPushed().Size(), 0u) << "node " << i;
}

TEST(ShardLedgerProposals, AChildBeforeItsParentIsPushedOnePassAfterTheParent) {
  tptest::LedgerShard s;
  types::TxPtr parent = s.Transfer(5);
  types::TxPtr child = s.Transfer(6, parent);
  ConflictResolver& cr = *s.crs[2];
  cr.OnTimer();  // the first pass of the timer is spent
  ASSERT_FALSE(cr.ProcessProposeTx(nullptr, s.Proposal(child), 1, true, true, nullptr, nullptr));
  EXPECT_FALSE(s.Holds(2, child));
  EXPECT_EQ(cr.NonPushed().Size(), 1u) << "the child waits";
  EXPECT_EQ(cr.MissingTxCount(s.U), 1u) << "its parent is wanted";
  ASSERT_FALSE(cr.ProcessProposeTx(nullptr, s.Proposal(parent), 1, true, true, nullptr, nullptr));
  EXPECT_TRUE(s.Holds(2, parent));
  EXPECT_FALSE(s.Holds(2, child));
  EXPECT_EQ(cr.MissingTxCount(s.U), 0u) << "the parent came";
  s.shard.Advance(1'000'000'000);
  cr.OnTimer();
  EXPECT_TRUE(s.Holds(2, child));
  EXPECT_EQ(cr.NonPushed().Size(), 0u);
}

// At a round's end a host activates every transfer its accounts received
// and sends the activations at once; a peer that gets them children first
// parks them all. A burst above the old bound of 8,192 waiting entries is
// pushed whole once its parent lands (the entries past the bound were
// refused and lost to the node before).
TEST(ShardLedgerProposals, ABurstOfChildrenBeforeTheirParentIsPushedWhole) {
  tptest::LedgerShard s{2};
  constexpr int kChain = 9000;
  std::vector<types::TxPtr> chain{s.Transfer(1)};
  for (int i = 1; i < kChain; ++i) chain.push_back(s.Transfer(1, chain.back()));
  ConflictResolver& cr = *s.crs[1];
  cr.OnTimer();  // the first pass of the timer is spent
  for (int i = kChain - 1; i >= 1; --i)
    ASSERT_FALSE(cr.ProcessProposeTx(nullptr, s.Proposal(chain[i]), 1, true, true, nullptr, nullptr)) << i;
  EXPECT_EQ(cr.NonPushed().Size(), static_cast<size_t>(kChain - 1)) << "every child waits";
  ASSERT_FALSE(cr.ProcessProposeTx(nullptr, s.Proposal(chain[0]), 1, true, true, nullptr, nullptr));
  s.shard.Advance(1'000'000'000);
  cr.OnTimer();
  EXPECT_EQ(cr.NonPushed().Size(), 0u);
  for (const types::TxPtr& tx : {chain[1], chain[kChain / 2], chain.back()}) EXPECT_TRUE(s.Holds(1, tx)) << tx->Height;
}

TEST(ShardLedgerProposals, AForgedSignatureFailureNoticeRewindsNothing) {
  tptest::LedgerShard s;
  types::TxPtr tx = s.Transfer(5);
  tx->SetTimeStamp(0, 0);
  tx->ClearHashCache();
  ASSERT_FALSE(s.crs[0]->ProposeTx(s.U, tx, nullptr, nullptr, nullptr, 0));
  s.shard.Settle();
  ASSERT_EQ(s.HoldCount(tx), 5);
  // The genuine proposal with garbage in its signature, announced as failed.
  auto forged = s.Proposal(tx);
  forged->Sign[0] ^= 0xFF;
  ASSERT_FALSE(s.crs[3]->NotifyTxMsgSignFailMsg(*forged));
  s.shard.Settle();
  EXPECT_EQ(s.HoldCount(tx), 5);
  // And the genuine message itself announced as failed: its signature
  // verifies, so the notice is ignored.
  ASSERT_FALSE(s.crs[3]->NotifyTxMsgSignFailMsg(*s.Proposal(tx)));
  s.shard.Settle();
  EXPECT_EQ(s.HoldCount(tx), 5);
}

TEST(ShardLedgerProposals, ATransactionWithoutItsOwnersSignatureIsNeverPushed) {
  tptest::LedgerShard s;
  types::TxPtr tx = s.Transfer(5);
  // A validly proposed transaction whose owner signature is garbage.
  tx->GetSignature()->v[0] ^= 0xFF;
  tx->ClearHashCache();
  for (size_t i = 1; i < 5; ++i) {
    (void)s.crs[i]->ProcessProposeTx(nullptr, s.Proposal(tx), 1, true, true, nullptr, nullptr);
    EXPECT_FALSE(s.Holds(i, tx)) << "node " << i;
  }
}

}  // namespace
}  // namespace qc::node::txprocess::resolver

namespace qc::node::txprocess::resolver {
namespace {

TEST(ShardLedgerProposals, ProposeRefusalsSendAndRecordNothing) {
  tptest::LedgerShard s{2};
  const types::Address stranger = ledger::testing::Addr(60);
  struct Case {
    const char* name;
    std::function<void(nodeview::tptest::FakeTxNode&)> setNode;
    bool strangerOwner;
    std::string want;
  };
  const Case cases[] = {
      {"an owner held by another representative", [](nodeview::tptest::FakeTxNode& n) { n.host.reset(); }, false,
       "txOwner is not a holding account"},
      {"a host without a validation key in the ledger",
       [&stranger](nodeview::tptest::FakeTxNode& n) { n.host = stranger; }, true, "host has no entry"},
      {"a host validation key that is not the registered one",
       [](nodeview::tptest::FakeTxNode& n) { n.hostKeyNormal = false; }, false,
       "host validate key is not in ledger yet. @sendProposeTx"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    nodeview::tptest::FakeTxNode& n = *s.nodes[0];
    n.host = s.U;
    n.hostKeyNormal = true;
    c.setNode(n);
    types::TxPtr tx = s.Transfer(5);
    tx->SetTimeStamp(0, 0);
    tx->ClearHashCache();
    const types::Address owner = c.strangerOwner ? stranger : s.U;
    Error err = s.crs[0]->ProposeTx(owner, tx, nullptr, nullptr, nullptr, 0);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.text(), c.want);
    s.shard.Settle();
    EXPECT_EQ(s.HoldCount(tx), 0);
  }
}

}  // namespace
}  // namespace qc::node::txprocess::resolver

namespace qc::node::txprocess::resolver {
namespace {

TEST(ShardLedgerProposals, ABadProposerSignatureIsUndoneOnlyWhereItWasTakenUnchecked) {
  tptest::LedgerShard s{2};
  types::TxPtr tx = s.Transfer(5);
  auto bad = s.Proposal(tx);
  bad->Sign[9] ^= 0x01;
  ConflictResolver& cr = *s.crs[1];
  // Node 1 took the bad proposal in without checking it (it was not
  // selected for the signature) and pushed its transaction.
  ASSERT_FALSE(cr.AddTxMsgHash(*bad, false));
  ASSERT_FALSE(cr.CheckNPushTxToLedger(s.U, tx, nullptr, tx->Height));
  ASSERT_TRUE(s.Holds(1, tx));
  // A node that checked it announces the failure: node 1 undoes the push.
  ASSERT_FALSE(s.crs[0]->NotifyTxMsgSignFailMsg(*bad));
  s.shard.Settle();
  EXPECT_FALSE(s.Holds(1, tx));
  EXPECT_TRUE(cr.HasTxMsgSignFailMsgHash(*bad));
  // The genuine proposal afterwards is neither blocked nor undone.
  ASSERT_FALSE(cr.ProcessProposeTx(nullptr, s.Proposal(tx), 1, true, true, nullptr, nullptr));
  EXPECT_TRUE(s.Holds(1, tx));
}

}  // namespace
}  // namespace qc::node::txprocess::resolver
