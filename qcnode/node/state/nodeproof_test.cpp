// Proofs against the world round state: a world proof of an account's
// transactions verifies against the world root of its check round and a
// forged one does not; the stored-data check keeps its order of refusals.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <vector>

#include "ledger/ledger.h"
#include "ledger/ledger_test.h"
#include "ledger/world/worldinfo_wrs.h"
#include "node/state/nodeproof.h"
#include "types/tx/txbody.h"
#include "types/tx/txkinds.h"

namespace qc::node::state {
namespace {

using ledger::testing::Addr;
using ledger::testing::Dig;

// Account A of shard 0: eight transfers of rounds 10..17 (heights 0..7);
// the trie committed at round 20 with a validated round state carrying its
// root; the world's shard 0 at that state and a validated world round state
// of next round 22 whose round difference puts shard 0 at round 20.
struct proofWorldFixture {
  proofWorldFixture() : l(*env.ledger) {
    auto [acc, existed] = l.accounts.createAccount(A);
    EXPECT_FALSE(existed);
    acc->aliveFlags.SetAtPos(ledger::account::AF_on, 5, false);
    types::Digest prev{};
    for (types::RoundNum r = 10; r <= 17; ++r) {
      auto t = std::make_shared<types::TxTransferCoin>();
      t->Type = types::TX_TRANSFER_COIN;
      t->Round = r;
      t->Target = Addr(200);
      t->Amount = types::CurrencyFromI64(1);
      t->Balance = types::CurrencyFromI64(1000 - r);
      t->Height = acc->getTxChainHeight();
      t->PrevLink = prev;
      t->ClearHashCache();
      acc->updateRoundTxHeight(t->Round, t->Height);
      EXPECT_FALSE(acc->pushTx(t, l.storage.accountsStorage));
      prev = *types::CalculateLinkHash(t.get());
      EXPECT_FALSE(l.accounts.updateAccount(acc, r));
    }
    std::shared_ptr<ledger::account::AccountMPTSnapshot> snap = l.GetAccountsSnapshot(20);
    EXPECT_TRUE(snap && snap->extmpt);
    auto rs = std::make_shared<ledger::roundstate::RoundState>();
    rs->Core.NextRound = 20;
    rs->Core.PrevNextRound = 19;
    rs->Core.AcctHash = snap->GetRootHash();
    rs->Proposer = Addr(90);
    l.roundStates.rsChain.pushRoundState(rs.get());
    env.world.shards[0]->latestVRS = rs;
    std::vector<types::Digest> list{rs->Core.AcctHash};
    worldRoot = types::GenerateProofFromDigestArray(nullptr, list, 0, true).second;
    installWRS(22, 2, worldRoot);
  }
  void installWRS(types::RoundNum next, uint16_t diff, const types::Digest& root) {
    auto w = std::make_shared<ledger::world::WorldRoundState>();
    w->Core.NextRound = next;
    w->Core.PrevNextRound = next - 1;
    w->Core.RootHash = root;
    w->Core.Height = next;
    w->Core.RoundDiffs = ledger::difflist::DiffList({diff});
    ASSERT_TRUE(env.world.StoreWorldRoundState(*w));
    env.world.installWorldRoundState(w);
  }

  ledger::testing::LedgerEnv env;
  ledger::Ledger& l;
  const types::Address A = Addr(1, types::AccountClass_Synthetic);
  types::Digest worldRoot{};
};

TEST(NodeProof, AWorldProofVerifiesAgainstTheWorldRootOfItsCheckRound) {
  proofWorldFixture f;
  ASSERT_EQ(ShardRoundInWRS(*f.env.world.GetLatestValidatedWorldRoundState(), 0), 20u);
  EXPECT_EQ(ShardRoundInWRS(*f.env.world.GetLatestValidatedWorldRoundState(), 5), 23u)
      << "a shard outside the differences counts one round ahead";

  Result<ledger::store::TxListWithProof> p = generateTxWorldProof(f.l, f.env.world, 0, f.A, {}, 2, 3);
  ASSERT_TRUE(p.ok()) << p.error().text();
  EXPECT_EQ(p->CheckRoundP1, 23u);
  ASSERT_EQ(p->Txs.size(), 3u);
  auto [ok, err] = verifyTxWorldProof(&f.l, f.env.world, *p);
  EXPECT_TRUE(ok) << err.text();
  EXPECT_FALSE(err);

  // A forged transaction, a forged sibling, a check round the checker does
  // not know: refused.
  ledger::store::TxListWithProof forged = *p;
  auto t = std::make_shared<types::TxTransferCoin>(static_cast<const types::TxTransferCoin&>(*forged.Txs[1]));
  t->Amount = types::CurrencyFromI64(99);
  t->ClearHashCache();
  forged.Txs[1] = t;
  EXPECT_FALSE(verifyTxWorldProof(&f.l, f.env.world, forged).first);
  ledger::store::TxListWithProof sibling = *p;
  ASSERT_GT(sibling.Proof.GetCount(), 0);
  sibling.Proof.Siblings[0][0] ^= 0x40;
  EXPECT_FALSE(verifyTxWorldProof(&f.l, f.env.world, sibling).first);
  ledger::store::TxListWithProof later = *p;
  later.CheckRoundP1 = 10;
  auto [lok, lerr] = verifyTxWorldProof(&f.l, f.env.world, later);
  EXPECT_FALSE(lok);
  EXPECT_EQ(lerr.text(), "invalid check round");

  // MakeTxProof proves the given transactions from the first one's height.
  std::vector<types::TxPtr> given(p->Txs.begin(), p->Txs.end());
  Result<ledger::store::TxListWithProof> made = MakeTxProof(f.l, f.env.world, 0, f.A, given, 3);
  ASSERT_TRUE(made.ok()) << made.error().text();
  EXPECT_TRUE(verifyTxWorldProof(&f.l, f.env.world, *made).first);
  EXPECT_EQ(MakeTxProof(f.l, f.env.world, 0, f.A, {}, 3).error().text(), "transactions should be provided");
  EXPECT_EQ(MakeTxProof(f.l, f.env.world, 0, f.A, given, 0).error().text(), "transactions should be provided");
}

TEST(NodeProof, WithoutAValidatedWorldRoundStateNothingIsProven) {
  ledger::testing::LedgerEnv env;
  EXPECT_EQ(generateTxWorldProof(*env.ledger, env.world, 0, Addr(1), {}, 0, 1).error().text(),
            "invalid latest validated wrs");
  EXPECT_EQ(generateLatestStoredDataProof(*env.ledger, env.world, 0, Addr(1), 0, 0, 0).error().text(),
            "invalid latest validated wrs");
}

TEST(NodeProof, ARelativeProofWithoutTransactionsIsRefused) {
  proofWorldFixture f;
  ledger::store::TxListWithProof p;
  p.Addr = f.A;
  p.CheckRoundP1 = 0;
  auto [ok, err] = verifyTxWorldProof(&f.l, f.env.world, p);
  EXPECT_FALSE(ok);
  EXPECT_TRUE(err);
  // Without a local ledger no anchor can be read either.
  Result<ledger::store::TxListWithProof> inst = f.l.GenerateInstantTxProof(f.A, 2, 2, -1);
  ASSERT_TRUE(inst.ok()) << inst.error().text();
  EXPECT_FALSE(verifyTxWorldProof(nullptr, f.env.world, *inst).first);
}

// A stored-data proof made at world next round `made` as the checker at
// next round `latest` sees it, with a transaction that is no post-data
// record: the first refusals come before the transaction is looked at.
TEST(NodeProof, StoredDataProofsAgeOutAfterTheirValidity) {
  struct row {
    types::RoundNum latest;
    types::RoundNum made;
    types::RoundNum validity;
    const char* err;
  };
  const std::vector<row> rows = {
      {110, 100, 10, "tx is not TxPostData"},   // within the validity: checked further
      {111, 100, 10, "validity round over"},    // one round too old
      {110, 100, 1000, "tx is not TxPostData"},
      {110, 111, 10, "invalid check round"},    // newer than what the checker knows
  };
  for (const row& r : rows) {
    ledger::testing::LedgerEnv env;
    env.world.SetRound(r.latest + 1);
    auto w = std::make_shared<ledger::world::WorldRoundState>();
    w->Core.NextRound = r.latest;
    w->Core.PrevNextRound = r.latest - 1;
    w->Core.Height = r.latest;
    w->Core.RootHash = Dig(1);
    w->Core.RoundDiffs = ledger::difflist::DiffList({0});
    ASSERT_TRUE(env.world.StoreWorldRoundState(*w));
    env.world.installWorldRoundState(w);
    ledger::store::LatestStoredDataProof p;
    p.Addr = Addr(1);
    p.CheckRoundP1 = r.made + 1;
    p.Tx = std::make_shared<types::TxTransferCoin>();
    p.Tx->Type = types::TX_TRANSFER_COIN;
    auto [ok, err] = verifyLatestStoredDataProof(env.world, r.validity, p);
    EXPECT_FALSE(ok);
    EXPECT_EQ(err.text(), r.err) << r.latest << " " << r.made << " " << r.validity;
  }
  ledger::testing::LedgerEnv empty;
  ledger::store::LatestStoredDataProof p;
  p.CheckRoundP1 = 0;
  EXPECT_EQ(verifyLatestStoredDataProof(empty.world, 10, p).second.text(),
            "stored data proof not support relative path");
  p.CheckRoundP1 = 5;
  EXPECT_EQ(verifyLatestStoredDataProof(empty.world, 10, p).second.text(), "cannot get latest validated wrs");
}

}  // namespace
}  // namespace qc::node::state
