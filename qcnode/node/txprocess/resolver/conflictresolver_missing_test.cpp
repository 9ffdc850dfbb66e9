// Missing parents asked of the shard, and revive notices that must prove
// the account they revive.
#include <gtest/gtest.h>

#include "node/txprocess/resolver/conflictresolver_missing.h"
#include "node/txprocess/resolver/conflictresolver_msgtable.h"
#include "node/txprocess/resolver/txprocess_ledgershard_test.h"

namespace qc::node::txprocess::resolver {
namespace {

// n transfers of U in a row, proposed to and taken by node 0; empty when
// node 0 refused one.
std::vector<types::TxPtr> missingChainOnNode0(tptest::LedgerShard& s, int n) {
  std::vector<types::TxPtr> chain;
  for (int i = 0; i < n; ++i) {
    chain.push_back(s.Transfer(5 + i, chain.empty() ? nullptr : chain.back()));
    if (s.crs[0]->ProcessProposeTx(nullptr, s.Proposal(chain.back()), 1, true, true, nullptr, nullptr)) return {};
  }
  return chain;
}

TEST(MissingParents, TheSixteenthWantedParentSendsTheBatchAndAskingTwiceTakesOneSlot) {
  tptest::LedgerShard s{1};
  ConflictResolver& cr = *s.crs[0];
  const types::Address owner = ledger::testing::Addr(40);
  for (int i = 0; i < 15; ++i) {
    types::TxPtr next =
        nodeview::tptest::FlexTx(i + 2, types::testutil::D(static_cast<uint8_t>(i)), static_cast<uint8_t>(i));
    ASSERT_FALSE(cr.RequestMissingAccountTxs(owner, next));
    ASSERT_FALSE(cr.RequestMissingAccountTxs(owner, next)) << "the same parent again";
  }
  EXPECT_EQ(cr.MissingTxCount(owner), 15u);
  ASSERT_FALSE(cr.RequestMissingAccountTxs(owner, nodeview::tptest::FlexTx(40, types::testutil::D(99), 99)));
  EXPECT_EQ(cr.MissingTxCount(owner), 0u) << "sent at 16";
}

TEST(MissingParents, AnOtherNodeDeliversTheParentAndOneTimerPassPushesBoth) {
  tptest::LedgerShard s{2};
  types::TxPtr parent = s.Transfer(5);
  types::TxPtr child = s.Transfer(6, parent);
  ASSERT_FALSE(s.crs[0]->ProcessProposeTx(nullptr, s.Proposal(parent), 1, true, true, nullptr, nullptr));
  ASSERT_TRUE(s.Holds(0, parent));
  ConflictResolver& cr = *s.crs[1];
  cr.OnTimer();
  ASSERT_FALSE(cr.ProcessProposeTx(nullptr, s.Proposal(child), 1, true, true, nullptr, nullptr));
  ASSERT_EQ(cr.MissingTxCount(s.U), 1u);
  // Due after 6 s: the batch goes out, node 0 answers, the parent waits
  // beside its child and the next pass pushes both, parent first.
  s.shard.Advance(6'000'000'000);
  cr.OnTimer();
  s.shard.Settle();
  EXPECT_EQ(cr.NonPushed().Size(), 2u);
  s.shard.Advance(1'000'000'000);
  cr.OnTimer();
  EXPECT_TRUE(s.Holds(1, parent));
  EXPECT_TRUE(s.Holds(1, child));
  EXPECT_EQ(cr.NonPushed().Size(), 0u);
}

TEST(MissingParents, AnAnswerThatLeavesOutSlotsStillDeliversWhatMatches) {
  tptest::LedgerShard s{2};
  types::TxPtr parent = s.Transfer(5);
  types::TxPtr child = s.Transfer(6, parent);
  ASSERT_FALSE(s.crs[0]->ProcessProposeTx(nullptr, s.Proposal(parent), 1, true, true, nullptr, nullptr));
  ConflictResolver& cr = *s.crs[1];
  // Fifteen parents at height 0 that nobody holds (the account's opening
  // has another link) sort before the real one: the answer holds only the
  // real parent, whose slot is not the first.
  for (uint8_t i = 0; i < 15; ++i)
    ASSERT_FALSE(cr.RequestMissingAccountTxs(s.U, nodeview::tptest::FlexTx(1, types::testutil::D(i), i)));
  ASSERT_FALSE(cr.RequestMissingAccountTxs(s.U, child));
  EXPECT_EQ(cr.MissingTxCount(s.U), 0u);
  s.shard.Settle();
  ASSERT_EQ(cr.NonPushed().Size(), 1u);
  EXPECT_TRUE(cr.NonPushed().Find(s.U, parent->Height, nodeview::tptest::LinkOf(parent)));
}

TEST(ReviveNotices, WithoutAProvenSummaryNothingIsRevived) {
  tptest::LedgerShard s{1};
  network::NetFacade& f = s.shard.Facade(0);
  const types::Address gone = ledger::testing::Addr(41);
  struct Case {
    const char* name;
    bool withInfo;
    bool withProof;
  };
  const Case cases[] = {
      {"no restoration info", false, false},
      {"an empty account proof", true, false},
      {"a proof that does not lead to a validated account hash", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MsgNotifyReviveAccount n;
    n.Addr = gone;
    n.Round = tptest::LedgerShard::Round;
    if (c.withInfo) {
      n.RestoreInfo = std::make_shared<AccountRestorationInfo>();
      n.RestoreInfo->Summary.Round = 7;
      n.RestoreInfo->Summary.Height = 3;
      if (c.withProof) n.RestoreInfo->AccountProof.AddHash(0, types::testutil::D(8));
    }
    nodeview::PayloadOf<MsgNotifyReviveAccount> p(n);
    auto m = f.MakeMessageIM(MSG_NOTIFY_REVIVE_ACCOUNT, &p, 0);
    ASSERT_TRUE(m.ok());
    EXPECT_TRUE(s.crs[0]->OnReceiveNotifyReviveAccount(*m));
    EXPECT_FALSE(s.L(0).HasAccount(gone));
  }
}

}  // namespace
}  // namespace qc::node::txprocess::resolver

namespace qc::node::txprocess::resolver {
namespace {

TEST(ReviveNotices, AProvenSummaryRevivesTheAccount) {
  tptest::LedgerShard s{1};
  ledger::Ledger& l = s.L(0);
  const types::Address gone = ledger::testing::Addr(42);
  MsgNotifyReviveAccount n;
  n.Addr = gone;
  n.Round = tptest::LedgerShard::Round;
  n.RestoreInfo = std::make_shared<AccountRestorationInfo>();
  n.RestoreInfo->Summary.Round = 7;
  n.RestoreInfo->Summary.Height = 3;
  n.RestoreInfo->AccountProof.AddHash(0, types::testutil::D(8));
  // The account hash of a newer validated round state is the proof's goal.
  ledger::roundstate::RoundState rs;
  rs.Core.NextRound = 22;
  rs.Core.PrevNextRound = 20;
  rs.Core.AcctHash = n.RestoreInfo->AccountProof.ComputeProof(n.RestoreInfo->Summary.CalculateHash(), false);
  rs.Proposer = ledger::testing::Addr(90);
  l.roundStates.rsChain.pushRoundState(&rs);
  nodeview::PayloadOf<MsgNotifyReviveAccount> p(n);
  auto m = s.shard.Facade(0).MakeMessageIM(MSG_NOTIFY_REVIVE_ACCOUNT, &p, 0);
  ASSERT_TRUE(m.ok());
  Error err = s.crs[0]->OnReceiveNotifyReviveAccount(*m);
  EXPECT_TRUE(l.accounts.getRawAccount(gone).second) << err.text();
  // This node does not hold the account: its held chain refuses the mark.
  EXPECT_TRUE(err);
}

}  // namespace
}  // namespace qc::node::txprocess::resolver

namespace qc::node::txprocess::resolver {
namespace {

TEST(WaitingTransactions, AChildWhoseParentNeverComesGoesAfterItsLife) {
  tptest::LedgerShard s{1};
  ConflictResolver& cr = *s.crs[0];
  types::TxPtr parent = s.Transfer(5);
  types::TxPtr child = s.Transfer(6, parent);
  cr.OnTimer();
  ASSERT_FALSE(cr.ProcessProposeTx(nullptr, s.Proposal(child), 1, true, true, nullptr, nullptr));
  ASSERT_EQ(cr.NonPushed().Size(), 1u);
  // Every pass retries it (and parks it again); it still goes at 300 s.
  for (int i = 0; i < 29; ++i) {  // 290 s
    s.shard.Advance(10'000'000'000);
    cr.OnTimer();
  }
  EXPECT_EQ(cr.NonPushed().Size(), 1u) << "within its life";
  s.shard.Advance(11'000'000'000);
  cr.OnTimer();
  EXPECT_EQ(cr.NonPushed().Size(), 0u);
  EXPECT_FALSE(s.Holds(0, child));
}

}  // namespace
}  // namespace qc::node::txprocess::resolver

namespace qc::node::txprocess::resolver {
namespace {

TEST(MissingParents, AParentAskedForOnEveryPassIsStillRequestedAfterSixSeconds) {
  tptest::LedgerShard s{2};
  types::TxPtr parent = s.Transfer(5);
  types::TxPtr child = s.Transfer(6, parent);
  ASSERT_FALSE(s.crs[0]->ProcessProposeTx(nullptr, s.Proposal(parent), 1, true, true, nullptr, nullptr));
  ConflictResolver& cr = *s.crs[1];
  cr.OnTimer();
  ASSERT_FALSE(cr.ProcessProposeTx(nullptr, s.Proposal(child), 1, true, true, nullptr, nullptr));
  // The timer runs every second; each pass retries the child and asks for
  // its parent again.
  for (int i = 0; i < 8 && !s.Holds(1, child); ++i) {
    s.shard.Advance(1'000'000'000);
    cr.OnTimer();
    s.shard.Settle();
  }
  EXPECT_TRUE(s.Holds(1, parent));
  EXPECT_TRUE(s.Holds(1, child));
}

}  // namespace
}  // namespace qc::node::txprocess::resolver

namespace qc::node::txprocess::resolver {
namespace {

// Forty entries lost in a row (a burst this node could not take) come back
// in three answers: an answer holds the asked entry and up to fifteen of its
// parents, and the lowest of them asks for its own parent at once. One
// timer pass then pushes the forty-one. (One answer per entry, each after
// the batch's 6 s, took 7 s per lost entry.)
TEST(MissingParents, AGapOfFortyEntriesComesBackInThreeAnswers) {
  tptest::LedgerShard s{2};
  const std::vector<types::TxPtr> chain = missingChainOnNode0(s, 41);
  ASSERT_EQ(chain.size(), 41u);
  ConflictResolver& cr = *s.crs[1];
  cr.OnTimer();
  ASSERT_FALSE(cr.ProcessProposeTx(nullptr, s.Proposal(chain.back()), 1, true, true, nullptr, nullptr));
  ASSERT_EQ(cr.MissingTxCount(s.U), 1u);
  int asked = 0;
  s.shard.bus.SetFilter([&](const network::NodeID& from, const network::NodeID&, const auto&) {
    if (from == localproc::consensus::rstest::BusNodeID(1)) ++asked;
    return 1;
  });
  s.shard.Advance(6'000'000'000);
  cr.OnTimer();
  s.shard.Settle();
  EXPECT_EQ(cr.NonPushed().Size(), chain.size()) << "the whole gap came back";
  EXPECT_EQ(cr.MissingTxCount(s.U), 0u);
  EXPECT_EQ(asked, 3) << "requests sent";
  s.shard.Advance(1'000'000'000);
  cr.OnTimer();
  for (const types::TxPtr& tx : chain) EXPECT_TRUE(s.Holds(1, tx)) << "height " << tx->Height;
  EXPECT_EQ(cr.NonPushed().Size(), 0u);
}

// A host's burst reaches a peer past its waiting store's bound, the entries
// with a jump link (heights 1 mod 100) after their children. The peer keeps
// the entries nearest its chain and every parent it needs, lets go of the
// farthest (counted), and asks the shard for those again once its chain
// reaches them: every entry ends on its chain. (The store refused what came
// once it was full, the parents it asked for too, and the node lost them.)
TEST(MissingParents, ABurstPastTheBoundWithLateJumpLinkEntriesEndsWholeOnTheChain) {
  tptest::LedgerShard s{2};
  const std::vector<types::TxPtr> chain = missingChainOnNode0(s, 450);
  ASSERT_EQ(chain.size(), 450u);
  ConflictResolver& cr = *s.crs[1];
  constexpr size_t kBound = 128;
  cr.NonPushed().SetBound(kBound);
  cr.OnTimer();
  std::vector<types::TxPtr> late;
  for (const types::TxPtr& tx : chain) {
    if (tx->Height % 100 == 1) {
      late.push_back(tx);
      continue;
    }
    ASSERT_FALSE(cr.ProcessProposeTx(nullptr, s.Proposal(tx), 1, true, true, nullptr, nullptr)) << tx->Height;
  }
  for (const types::TxPtr& tx : late)
    ASSERT_FALSE(cr.ProcessProposeTx(nullptr, s.Proposal(tx), 1, true, true, nullptr, nullptr)) << tx->Height;
  EXPECT_GT(cr.NonPushed().Counters().Refused, 0u) << "the burst passed the bound";
  EXPECT_LE(cr.NonPushed().Size(), kBound + kBound / NonPushedTxStore::OverBoundShare);
  int passes = 0;
  for (; passes < 120 && !s.Holds(1, chain.back()); ++passes) {
    s.shard.Advance(1'000'000'000);
    cr.OnTimer();
    s.shard.Settle();
  }
  for (const types::TxPtr& tx : chain) EXPECT_TRUE(s.Holds(1, tx)) << "height " << tx->Height;
  EXPECT_EQ(cr.NonPushed().Size(), 0u);
  EXPECT_GT(cr.NonPushed().Counters().AskedAgain, 0u);
  EXPECT_LT(passes, 60) << "timer passes";
}

// Two parents asked for in one batch (the parents of chain[4] and chain[8],
// every entry held by node 0). A peer may pair the i-th entry of the answer
// with slot i: the asked entries stand first, in slot order, and their
// parents after them. (With each parent right after its child, such a peer
// took the first asked entry and lost the second.)
TEST(MissingParents, AnAnswerListsTheAskedEntriesInSlotOrderBeforeTheirParents) {
  tptest::LedgerShard s{2};
  const std::vector<types::TxPtr> chain = missingChainOnNode0(s, 10);
  ASSERT_EQ(chain.size(), 10u);
  const types::TxPtr low = chain[3], high = chain[7];

  {
    SCOPED_TRACE("a requester that pairs by position");
    MsgRequestMissingAccountTxs req;
    req.Addr = s.U;
    req.Heights[0] = low->Height;
    req.Hashes[0] = nodeview::tptest::LinkOf(low);
    req.Heights[1] = high->Height;
    req.Hashes[1] = nodeview::tptest::LinkOf(high);
    std::vector<types::TxHeight> taken;
    size_t answered = 0;
    nodeview::PayloadOf<MsgRequestMissingAccountTxs> p(req);
    ASSERT_FALSE(s.shard.Facade(1).SendQueryToWorld(
        MSG_REQUEST_MISSING_ACCOUNT_TXS, &p,
        [&](const network::ReplyKey&, const network::PeerRef&, types::ByteView data, network::WaitEvent) -> Error {
          MsgReplyMissingAccountTxs ans;
          types::BytesReader r(data);
          if (Error err = ans.Unmarshal(r)) return err;
          answered = ans.Txs.size();
          for (size_t i = 0; i < ans.Txs.size() && i < req.Heights.size(); ++i)
            if (ans.Txs[i] && req.Hashes[i] != Digest{} && ans.Txs[i]->Height == req.Heights[i] &&
                nodeview::tptest::LinkOf(ans.Txs[i]) == req.Hashes[i])
              taken.push_back(ans.Txs[i]->Height);
          return {};
        },
        nullptr));
    s.shard.Settle();
    EXPECT_GT(answered, 2u) << "the answer brings parents too";
    EXPECT_EQ(taken, (std::vector<types::TxHeight>{low->Height, high->Height}));
  }
  {
    SCOPED_TRACE("the node's own requester, which matches every slot");
    ConflictResolver& cr = *s.crs[1];
    ASSERT_FALSE(cr.RequestMissingAccountTxs(s.U, chain[4]));
    ASSERT_FALSE(cr.RequestMissingAccountTxs(s.U, chain[8]));
    ASSERT_FALSE(cr.SendMsgMissingAccountTxs(s.U));
    s.shard.Settle();
    // Both asked entries and every parent down to the opening node 1 holds.
    for (size_t i = 0; i <= 7; ++i)
      EXPECT_TRUE(cr.NonPushed().Find(s.U, chain[i]->Height, nodeview::tptest::LinkOf(chain[i])))
          << "chain[" << i << "]";
    EXPECT_EQ(cr.NonPushed().Size(), 8u);
  }
}

// A parent this node asked for is never let go for room, however it comes,
// when the child that asked is not waiting (a full store refused it): the
// store is full of lone entries (each its account's next, nothing to let
// go), and the parent of chain[2] is asked for. It comes as a late proposal
// while the ask is still collected (the wanted list says it was asked), or
// in the answer to the ask (the delivery says so); the answer's next parent
// follows it as the parent of a waiting entry. Each passes the bound and
// waits. (Without the wanted list's look-up, or the delivery's mark, the
// store refused it and the node lost the parent it had asked for.)
TEST(MissingParents, AParentAskedForWaitsPastAFullStoreWhetherProposedOrAnswered) {
  struct Case {
    const char* name;
    bool answered;  // else proposed
  };
  for (const Case& c : {Case{"a late proposal", false}, Case{"the answer", true}}) {
    SCOPED_TRACE(c.name);
    tptest::LedgerShard s{2};
    const std::vector<types::TxPtr> chain = missingChainOnNode0(s, 3);
    ASSERT_EQ(chain.size(), 3u);
    ConflictResolver& cr = *s.crs[1];
    cr.OnTimer();
    constexpr size_t kBound = 16;
    cr.NonPushed().SetBound(kBound);
    for (size_t i = 0; i < kBound; ++i)
      ASSERT_TRUE(cr.AddNonPushedTx(nodeview::tptest::SoloAddr(i),
                                    nodeview::tptest::FlexTx(3, types::testutil::D(3), 3), nullptr));
    ASSERT_FALSE(cr.RequestMissingAccountTxs(s.U, chain[2]));
    ASSERT_EQ(cr.MissingTxCount(s.U), 1u) << "collected, not sent";
    if (c.answered) {
      ASSERT_FALSE(cr.SendMsgMissingAccountTxs(s.U));
      s.shard.Settle();
    } else {
      ASSERT_FALSE(cr.ProcessProposeTx(nullptr, s.Proposal(chain[1]), 1, true, true, nullptr, nullptr));
    }
    EXPECT_TRUE(cr.NonPushed().Find(s.U, chain[1]->Height, nodeview::tptest::LinkOf(chain[1])));
    if (c.answered) {
      EXPECT_TRUE(cr.NonPushed().Find(s.U, chain[0]->Height, nodeview::tptest::LinkOf(chain[0])));
    }
    EXPECT_GT(cr.NonPushed().Size(), kBound) << "past the bound";
  }
}

}  // namespace
}  // namespace qc::node::txprocess::resolver
