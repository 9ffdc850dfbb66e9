// The ledger's own split planner, split applier and pivot maker: they ask
// the ledger itself, and give what a planner, an applier or a maker over the
// same pieces with a stand-in ledger gives (the ledger's own part, such as
// the held chains, comes on top).
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <vector>

#include "ledger/account/accountsfixture_test.h"
#include "ledger/directory/splitapply.h"
#include "ledger/ledger.h"
#include "ledger/ledger_test.h"
#include "ledger/store/testsupport_test.h"
#include "ledger/world/cmtpivot.h"
#include "ledger/world/worldshardinfo.h"

namespace qc::ledger::testing {

using account::AccountPtr;
using account::iRef;
using account::PivotStatePtr;
using directory::ISplitApplyLedger;
using directory::ShardSplitApplier;
using roundstate::IncentiveInfo;
using testing::Addr;
using world::GetParentShardOf;
using world::ISplitPivotState;
using world::PivotMaker;

namespace {

// The part of the ledger a stand-in split application asks for: only the
// rewind of the account chains themselves.
class LspChainsOnly final : public ISplitApplyLedger {
 public:
  explicit LspChainsOnly(Ledger& l) : l(l) {}
  RoundNum WorldRound() const override { return l.worldInfo->GetRound(); }
  std::vector<std::shared_ptr<const ISplitPivotState>> EpochPivotStates() const override { return {}; }
  std::vector<std::shared_ptr<const IncentiveInfo>> EpochIncentives() const override { return {}; }
  types::TxPtr isAccountEmigrating(const AccountPtr&, RoundNum) override { return nullptr; }
  void RemoveMontTx(const Address&, const TxPtr&) override {}
  void RewindAccountsChain(const std::map<Address, TxHeight>& heights,
                           const std::function<void(const Address&, const TxPtr&)>& onCancelled,
                           const std::function<void(const Address&, const Error&)>& onError) override {
    for (const auto& [addr, h] : heights) {
      auto [a, ok] = l.accounts.getRawAccount(addr);
      Error e = ok ? a->rewindTxChain(h, l.getAccountsStorage(), onCancelled) : Error::Text("no account");
      if (e && onError) onError(addr, e);
    }
  }
  Ledger& l;
};

const Address kLspA = Addr(1, types::AccountClass_Synthetic);
const Address kLspB = Addr(2, types::AccountClass_Synthetic);

// Two accounts with transfers of rounds 10..15, both held by the node.
void lspBuild(LedgerEnv& env) {
  Ledger& l = *env.ledger;
  for (const Address& a : {kLspA, kLspB}) {
    OpenTestAccount(l, a, 5);
    ASSERT_FALSE(env.hold.AddAccount(a, 5));
    for (RoundNum r = 10; r <= 15; ++r) {
      TxPtr tx = NextTransfer(l, a, r, 1);
      AppendTestTx(l, a, tx);
      ASSERT_FALSE(env.hold.InsertAccountTx(a, tx));
    }
  }
}

TEST(LedgerSplit, TrimmingAfterTheSplitRoundGoesThroughTheLedgersRewind) {
  const std::map<Address, RoundNum> rounds = {{kLspA, 12}, {kLspB, 13}};
  // Today's path: an applier over the ledger's pieces with a stand-in.
  LedgerEnv mine;
  lspBuild(mine);
  LspChainsOnly standIn(*mine.ledger);
  ShardSplitApplier applier(&mine.ledger->accounts, &mine.ledger->storage, &mine.ledger->splitter,
                            &mine.ledger->evicted, &mine.ledger->directory, &mine.ledger->roundStates, &standIn);
  std::vector<std::pair<Address, TxHeight>> cancelledMine;
  ASSERT_FALSE(applier.AdjustLedger_TrimAccountsChainAfterRound(
      rounds, [&](const Address& a, const TxPtr& tx) { cancelledMine.emplace_back(a, tx->Height); }, nullptr));
  // The ledger's own applier.
  LedgerEnv theirs;
  lspBuild(theirs);
  std::vector<std::pair<Address, TxHeight>> cancelledTheirs;
  ASSERT_FALSE(theirs.ledger->splitApplier.AdjustLedger_TrimAccountsChainAfterRound(
      rounds, [&](const Address& a, const TxPtr& tx) { cancelledTheirs.emplace_back(a, tx->Height); }, nullptr));

  for (const Address& a : {kLspA, kLspB}) {
    SCOPED_TRACE(a == kLspA ? "A" : "B");
    const TxHeight want = a == kLspA ? 3 : 4;  // the transactions of rounds up to the split round
    EXPECT_EQ(mine.ledger->accounts.getRawAccount(a).first->getTxChainHeight(), want);
    EXPECT_EQ(theirs.ledger->accounts.getRawAccount(a).first->getTxChainHeight(), want);
    // Only the ledger's rewind takes the node's held chain along.
    EXPECT_EQ(mine.hold.HeldTopHeight(a), 5);
    EXPECT_EQ(theirs.hold.HeldTopHeight(a), want - 1);
  }
  std::sort(cancelledMine.begin(), cancelledMine.end());
  std::sort(cancelledTheirs.begin(), cancelledTheirs.end());
  EXPECT_EQ(cancelledTheirs, cancelledMine);
  EXPECT_EQ(cancelledTheirs.size(), 5u);
}

TEST(LedgerSplit, ThePlannerReadsTheLedgersShardAndWorld) {
  LedgerEnv env(3);  // shards 0, 1 and 2
  const ShardNum parent = GetParentShardOf(2);
  struct Case {
    ShardNum shard;
    int position;
  } cases[] = {{2, 1}, {parent, 0}};
  for (const Case& c : cases) {
    std::unique_ptr<Ledger> l = env.NewLedger(c.shard, "/s" + std::to_string(c.shard));
    EXPECT_EQ(l->splitter.GetShardSplittingPosition(), c.position) << c.shard;
    EXPECT_EQ(l->SplitLedger().Shard(), c.shard);
    EXPECT_EQ(l->SplitLedger().WorldShards().size(), 3u);
  }
}

// Pivot states of round 8 made over a snapshot of six user accounts: the
// ledger's own maker (the ledger answers as iRef) and a maker over the same
// pieces that answers from them.
TEST(LedgerSplit, ThePivotMakerAsksTheLedgerAndGetsTheSameState) {
  LedgerEnv env;
  Ledger& l = *env.ledger;
  AddVotingAccounts(l);
  PivotMaker pieces;
  pieces.Init(&l.accounts, &l.roundStates, &l.epochs.epstate, &l.splitter, &l.evicted, &l.PivotLedger());
  EXPECT_EQ(&l.pivotMaker.Ref(), static_cast<iRef*>(&l));
  EXPECT_NE(&pieces.Ref(), static_cast<iRef*>(&l));
  PivotStatePtr viaLedger = l.pivotMaker.calculatePivotState(8, 0, 0, Digest{}, true, false);
  PivotStatePtr viaPieces = pieces.calculatePivotState(8, 0, 0, Digest{}, true, false);
  ASSERT_TRUE(viaLedger && viaPieces);
  EXPECT_EQ(viaLedger->pivotInfos.size(), 4u);
  ASSERT_TRUE(viaLedger->pivotInfos.count(Addr(2)));
  EXPECT_GT(viaLedger->pivotInfos.at(Addr(2))->VoteCredit, 0u) << "the credit of its proposals";
  EXPECT_EQ(viaLedger->CalculateHash(), viaPieces->CalculateHash());
  // And so do the ledger's two hashes of the state for an incentive info.
  EXPECT_EQ(l.PivotLedger().ShardPivotStateHash(*viaLedger, Dig(4)),
            l.PivotLedger().ShardPivotStateHash(*viaPieces, Dig(4)));
  EXPECT_NE(l.PivotLedger().ShardPivotStateHash(*viaLedger, Dig(4)),
            l.PivotLedger().ShardPivotStateHash(*viaLedger, Dig(5)));
}

// An epoch change recorded in the ledger makes its pivot state with the
// ledger's own maker over the vote history of its round-state chain: the
// state the proposed incentive info names, linked and checked from its new
// epoch's round on.
TEST(LedgerSplit, AnEpochChangeMakesThePivotStateItsInfoNames) {
  LedgerEnv env;
  Ledger& l = *env.ledger;
  AddVotingAccounts(l);
  std::shared_ptr<IncentiveInfo> info = l.pivotMaker.MakeIncentiveInfo(nullptr, 1, 10, 8, nullptr, 1, 0, false);
  ASSERT_TRUE(info);
  ASSERT_TRUE(l.epochs.epstate.pivotStates.empty());
  Error err = l.epochs.SetChangeEpoch(10, info);
  ASSERT_FALSE(err) << err.text();
  ASSERT_EQ(l.epochs.epstate.pivotStates.size(), 1u);
  const PivotStatePtr& made = l.epochs.epstate.pivotStates.front();
  EXPECT_EQ(made->CalculateHash(), info->NewEpochPivotStateHash);
  EXPECT_EQ(made->round, 8u);
  EXPECT_EQ(made->checkRound, 10u);
  ASSERT_TRUE(made->pivotInfos.count(Addr(2)));
  EXPECT_GT(made->pivotInfos.at(Addr(2))->VoteCredit, 0u) << "the credit of its proposals";
  ASSERT_FALSE(l.epochs.epstate.incentives.empty());
  EXPECT_EQ(l.epochs.epstate.incentives.front(), info);
  EXPECT_EQ(l.epochs.epstate.GetPivotStateAtRound(12), made.get());
}

}  // namespace
}  // namespace qc::ledger::testing
