/*
 * Builds pivot states and incentive infos with PivotMaker over a small made-up ledger, then
 * recomputes their hashes by a second route and expects equal results. The pivot tests each
 * construct a fresh PivotEnv, so nothing carries over between them. Its constructor fills the
 * accounts and the voted rounds first, and only then does a test ask the maker for an info ending
 * at round 8. Switches and counters on the fake ledger let a test remove the snapshot or see the
 * cache being cleared.
 */
#include "ledger/world/cmtpivot.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "ledger/roundstate/roundstatechain_test.h"
#include "ledger/world/worldview_test.h"
#include "types/core/constants.h"

namespace qc::ledger::world {

using account::AccountMPTSnapshot;
using account::AccountPtr;
using account::Accounts;
using account::PivotState;
using account::PivotStatePtr;
using account::PivotSummaryPtr;
using roundstate::EpochState;
using roundstate::IncentiveInfo;
using testing::Addr;
using types::Address;
using types::Digest;
using types::MerkleProof;
using types::RoundNum;
using types::TokenID;

namespace {

using testing::Addr;
using testing::AssertSpy;

class FakePivotLedger : public IPivotLedger {
 public:
  int64_t Tag() const override { return 3; }
  bool IsAccountSettledAtRound(const Address&, RoundNum) override { return true; }
  types::ShardNum Shard() const override { return 0; }
  const IWorldView& World() const override { return world; }
  std::shared_ptr<AccountMPTSnapshot> GetAccountsSnapshot(RoundNum round) override {
    // Tested before accounts is dereferenced, so a test can simulate a ledger without a snapshot
    // for the round.
    if (noSnapshot) return nullptr;
    return accounts->GetAccountsSnapshot(round);
  }
  PivotSummaryPtr getAccountPivotSummary(const Address&, RoundNum) override { return nullptr; }
  Address getHostAddr() override { return Addr(99); }
  const TokenID* getReliableNodeTokenId() override { return nullptr; }
  // Chains a state to its predecessor: the digest covers the state's own hash followed by the 32
  // bytes of prevLink, so a change in either gives a different shard hash.
  Digest ShardPivotStateHash(const PivotState& state, const Digest& prevLink) override {
    const Digest h = state.CalculateHash();
    return types::GetSumDigest({types::ByteView(h.data(), h.size()), types::ByteView(prevLink.data(), 32)});
  }
  void ClearAccountSnapshotCache() override { ++cleared; }

  testing::FakeWorldView world;
  // Not owned. It must be set before a snapshot is requested with noSnapshot off; PivotEnv points
  // it at the accounts held in its own env.
  Accounts* accounts = nullptr;
  bool noSnapshot = false;
  int cleared = 0;
};

// A shard ledger's pieces over fresh stores: accounts opened with balances
// at round 2, a round-state chain proposing and voting for rounds 3..9.
struct PivotEnv {
  // The accounts pointer is set before Init hands the ledger to the maker. The loop then opens
  // accounts 1 to 5 with 1000, 2000 and so on up to 5000; a false result from updateAccount means
  // no error.
  PivotEnv() {
    ledger.accounts = env.acc.accounts.get();
    maker.Init(env.acc.accounts.get(), &env.rsc, &epstate, nullptr, nullptr, &ledger);
    for (uint8_t i = 1; i <= 5; ++i) {
      AccountPtr a = env.acc.Stored(Addr(i), 1);
      testing::ChainBuilder b{*a, env.acc.st};
      b.Open(2, a->addr, 1000 * i);
      EXPECT_FALSE(env.acc.accounts->updateAccount(a, 2));
    }
    testing::PushVotedRounds(env.rsc.rsChain, 3, 9, 5);
  }
  // Declared first, so it is built before and destroyed after the ledger and the maker, which are
  // given pointers into it.
  testing::RSEnv env;
  EpochState epstate;
  FakePivotLedger ledger;
  PivotMaker maker;
};

TEST(PivotMaking, FirstIncentiveInfo) {
  PivotEnv p;
  AssertSpy spy;
  // With a null base there is no earlier pivot state to continue from, so the range starts at
  // round 1. The arguments 10 and 8 come back as NewEpochRound and EndRound.
  std::shared_ptr<IncentiveInfo> info = p.maker.MakeIncentiveInfo(nullptr, 1, 10, 8, nullptr, 1, 0, false);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->Round, 1u);
  EXPECT_EQ(info->StartRound, 1u);
  EXPECT_EQ(info->EndRound, 8u);
  EXPECT_EQ(info->NewEpoch, 1u);
  EXPECT_EQ(info->NewEpochRound, 10u);
  EXPECT_TRUE(info->EvictNodes.empty());
  EXPECT_TRUE(info->RetireAccounts.empty());
  EXPECT_FALSE(info->SplitShard);
  EXPECT_NE(info->PivotSummaryHash, types::BlankDigest);
  EXPECT_NE(info->NewEpochPivotStateHash, types::BlankDigest);
  EXPECT_GT(info->PivotStake.Sign(), 0);
  // Proposals of rounds 3..7 (20 each) and the votes of weight 1.
  EXPECT_EQ(info->TotalVoteCastCount, 5u * 20u + 5u);
  // A null base is legitimate for epoch 1, so nothing may be reported here; SecondEpochFromBase
  // checks that epoch 2 does report it.
  EXPECT_FALSE(spy.Saw("invalid base pivot state"));

  // The check a node makes of a proposed info gives the same hashes.
  auto [pivotHash, shardHash, err] = p.maker.CalculatePivotStatesHashFromIncentiveInfo(*info);
  EXPECT_FALSE(err);
  EXPECT_EQ(pivotHash, info->NewEpochPivotStateHash);
  EXPECT_EQ(shardHash, info->NewEpochShardPivotStateHash);
  // The summary hash is recomputed for the same end round, 8, that the info was made with; another
  // round would cover other data.
  EXPECT_EQ(p.maker.CalculateCombinedPivotSummaryHash(8), info->PivotSummaryHash);
}

// Two environments with separate stores and the same contents must agree bit for bit, so the
// hashes may not depend on anything local to one instance, such as pointer values.
TEST(PivotMaking, TwoLedgersAgree) {
  PivotEnv a;
  PivotEnv b;
  AssertSpy spy;
  auto ia = a.maker.MakeIncentiveInfo(nullptr, 1, 10, 8, nullptr, 1, 0, false);
  auto ib = b.maker.MakeIncentiveInfo(nullptr, 1, 10, 8, nullptr, 1, 0, false);
  ASSERT_TRUE(ia && ib);
  EXPECT_EQ(ia->NewEpochPivotStateHash, ib->NewEpochPivotStateHash);
  EXPECT_EQ(ia->CalculateHash(), ib->CalculateHash());
}

TEST(PivotMaking, NoSnapshotNoInfo) {
  PivotEnv p;
  p.ledger.noSnapshot = true;
  EXPECT_EQ(p.maker.MakeIncentiveInfo(nullptr, 1, 10, 8, nullptr, 1, 0, false), nullptr);
  // The missing snapshot shows up as two blank digests while err stays false, so a caller has to
  // compare against BlankDigest and cannot rely on err alone.
  auto [h1, h2, err] = p.maker.CalculatePivotStatesHashFromIncentiveInfo(IncentiveInfo{});
  EXPECT_EQ(h1, types::BlankDigest);
  EXPECT_EQ(h2, types::BlankDigest);
  EXPECT_FALSE(err);
  EXPECT_EQ(p.maker.CalculateCombinedPivotSummaryHash(8), types::BlankDigest);
}

TEST(PivotMaking, VoteCastCountProof) {
  PivotEnv p;
  AssertSpy spy;
  const Digest root = p.maker.CalculateCombinedPivotSummaryHash(8);
  ASSERT_NE(root, types::BlankDigest);
  // The fixture opens accounts 1 to 5 only, so address 77 has no leaf to prove and the result is
  // an empty optional.
  EXPECT_FALSE(p.maker.GenerateVoteCastCountProof(8, Addr(77)).has_value());  // no summary
  const Address owner = Addr(2);
  auto [leaves, index] = p.maker.collectCombinedPivotSummaryData(8, &owner, false);
  // The index is signed and must be checked before the cast to size_t below, where a negative
  // value would turn into a huge subscript.
  ASSERT_GE(index, 0);
  std::optional<MerkleProof> proof = p.maker.GenerateVoteCastCountProof(8, Addr(2));
  ASSERT_TRUE(proof.has_value());
  // Leaf, proof and root come from three separate calls, so this holds only if they use the same
  // round and the same leaf order.
  EXPECT_TRUE(proof->VerifyProof(leaves[static_cast<size_t>(index)], root, false));
}

TEST(PivotMaking, MadePivotStateMatchesTheInfo) {
  PivotEnv p;
  AssertSpy spy;
  auto info = p.maker.MakeIncentiveInfo(nullptr, 1, 10, 8, nullptr, 1, 0, false);
  ASSERT_TRUE(info);
  // Rebuilds the state from the info's own rounds, as opposed to taking the one computed while the
  // info was made; the hash comparison below ties the two together.
  Result<PivotStatePtr> made = p.maker.makePivotState(info->NewEpochRound, info->EndRound, *info, nullptr);
  ASSERT_TRUE(made.ok()) << made.error().text();
  EXPECT_EQ((*made)->CalculateHash(), info->NewEpochPivotStateHash);
  EXPECT_EQ((*made)->checkRound, 10u);
  // Making the state must clear the snapshot cache exactly once; no split was requested, so no
  // split plan is left behind either.
  EXPECT_EQ(p.ledger.cleared, 1);
  EXPECT_EQ(p.maker.splitPlan, nullptr);
}

// The second epoch starts from the first one's pivot state: its round and
// transaction count bound the processed range, its hash links the new one.
TEST(PivotMaking, SecondEpochFromBase) {
  PivotEnv p;
  AssertSpy spy;
  // The first argument, 4, is the base's round and reappears below as StartRound, in place of the
  // 1 used when there is no base.
  PivotStatePtr base = p.maker.calculatePivotState(4, 0, 0, Digest{}, true, false);
  ASSERT_TRUE(base);
  base->totalAddedTxCount = 2;
  p.ledger.world.Add(8, 7)->TotalSupply = types::GENESIS_BALANCE;
  types::RetireChecker checker;  // no class retires
  auto info = p.maker.MakeIncentiveInfo(base.get(), 9, 15, 8, &checker, 2, 0, false);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->StartRound, 4u);
  EXPECT_TRUE(info->EvictNodes.empty());  // a single shard evicts nobody
  EXPECT_TRUE(info->RetireAccounts.empty());
  // Rounds 4..8 of the chain: 4 rounds, 3 more transactions; one shard.
  EXPECT_GT(info->TotalIncentive.Sign(), 0);
  auto [pivotHash, shardHash, err] = p.maker.CalculatePivotStatesHashFromIncentiveInfo(*info);
  EXPECT_FALSE(err);
  (void)shardHash;
  // No held state: the check links the state to the one governing the
  // pivot round (none here), the info to the base.
  EXPECT_NE(pivotHash, types::BlankDigest);
  EXPECT_FALSE(spy.Saw("invalid base pivot state"));
  // Epoch 2 without a base still yields an info but reports the assertion. This call has to follow
  // the check above, because the spy remembers what it has seen.
  EXPECT_EQ(p.maker.MakeIncentiveInfo(nullptr, 9, 15, 8, nullptr, 2, 0, false) != nullptr, true);
  EXPECT_TRUE(spy.Saw("invalid base pivot state"));
}

// The short form equals Error(). The detailed form prints one entry per plan, with nil for a null
// pointer and the pivot round in parentheses otherwise; setting only the first plan leaves the
// second entry at nil.
TEST(SplitPlanError, Formats) {
  LedgerErrorInconsistentShardSplitPlan e;
  EXPECT_EQ(e.Error(), "inconsistent shard split plan");
  EXPECT_EQ(e.Format(false), "inconsistent shard split plan");
  EXPECT_EQ(e.Format(true),
            "\nLedgerErrorInconsistentShardSplitPlan\n  from incentive info -> nil\n  from pivot table -> nil");
  e.fromIncentiveInfo = std::make_shared<SplitPlan>();
  e.fromIncentiveInfo->pivotRound = 360;
  EXPECT_EQ(e.Format(true),
            "\nLedgerErrorInconsistentShardSplitPlan\n  from incentive info (360) >>\n  from pivot table -> nil");
}

}  // namespace
}  // namespace qc::ledger::world
