// Pruning a ledger: a prune at consensus round 16 up to round 11, what it
// removes, and a reload of the pruned set whose account proofs verify.
#include <gtest/gtest.h>

#include <algorithm>

#include "ledger/ledgerload_test.h"

namespace qc::ledger::testing {

using account::AccountPtr;
using account::AF_on;
using account::AliveFlags;
using roundstate::RoundState;
using store::AccountGuestsPrefix;
using testing::Addr;
using types::Bytes;
using types::MerkleProof;
using world::WorldRoundState;

namespace {

struct PruneFixture {
  explicit PruneFixture(bool reduceStorage) {
    Ledger::EnableReducingMem(true);
    Ledger::EnableReducingStorage(reduceStorage);
    Ledger& l = *env.ledger;
    env.world.SetRound(17);
    voter = AddLoadVoter(l);
    // Addr(1): one transfer per round 1..14; Addr(2): rounds 2..4. The
    // account trie commits round by round.
    AccountPtr a1 = l.accounts.createAccount(Addr(1)).first;
    AccountPtr a2 = l.accounts.createAccount(Addr(2)).first;
    a1->aliveFlags.SetAtPos(AF_on, 1, false);
    a2->aliveFlags.SetAtPos(AF_on, 2, false);
    ChainBuilder b1{*a1, l.storage.accountsStorage}, b2{*a2, l.storage.accountsStorage};
    for (RoundNum r = 1; r <= 16; ++r) {
      if (r <= 14) {
        b1.Transfer(r, 1000 - r);
        EXPECT_FALSE(l.accounts.updateAccount(a1, r));
      }
      if (r >= 2 && r <= 4) {
        b2.Transfer(r, 500 - r);
        EXPECT_FALSE(l.accounts.updateAccount(a2, r));
      }
      (void)l.accounts.GetAccountsSnapshot(r);
    }
    std::vector<RoundNum> rounds;
    for (RoundNum r = 1; r <= 16; ++r) rounds.push_back(r);
    // Every state carries the prune round 11: the one of round 15 decides.
    chain = WriteLinkedRoundStates(l, voter, rounds, 11);
    for (const RoundState& rs : chain) l.roundStates.rsChain.pushRoundState(&rs);
    auto w = std::make_shared<WorldRoundState>();
    w->Core.NextRound = 16;
    w->Core.RootHash = Dig(1);
    env.world.installWorldRoundState(w);
  }
  ~PruneFixture() {
    Ledger::EnableReducingMem(false);
    Ledger::EnableReducingStorage(false);
  }
  LedgerEnv env;
  LoadVoter voter;
  std::vector<RoundState> chain;
};

TEST(LedgerPrune, ProposedPruneRoundOfTheLedger) {
  PruneFixture f(true);
  EXPECT_EQ(f.env.ledger->CalculatePruneRound(16), 11u);
  EXPECT_EQ(f.env.ledger->CalculatePruneRound(10), 0u);
  EXPECT_EQ(f.env.ledger->calculateQuantizedPruneRound(15), 6u);
}

TEST(LedgerPrune, PruneAtSixteenThenReload) {
  PruneFixture f(true);
  Ledger& l = *f.env.ledger;
  std::vector<std::pair<Address, std::pair<TxHeight, TxHeight>>> pruned;
  ASSERT_FALSE(l.PruneLedger(16, [&](const Address& a, TxHeight from, TxHeight to, const Digest&, const Digest&) {
    pruned.push_back({a, {from, to}});
  }));
  EXPECT_EQ(l.GetPrunedRound(), 11u);
  EXPECT_EQ(l.GetSetRound(), 16u);
  EXPECT_EQ(l.storage.etcStorage.ReadInt32("PrunedRound").first, 11);
  EXPECT_EQ(l.storage.etcStorage.ReadInt32("SetRound").first, 16);

  // Addr(1): the transactions of rounds 1..10 (heights 0..9) are gone, a
  // summary stands for them.
  auto [a, ok] = l.accounts.getRawAccount(Addr(1));
  ASSERT_TRUE(ok);
  ASSERT_TRUE(a->summary);
  EXPECT_EQ(a->summary->Height, 10);
  EXPECT_EQ(a->heightChunks.GetBottomPos(), 10);
  EXPECT_EQ(a->getTxChainHeight(), 14);
  ASSERT_EQ(pruned.size(), 2u);
  std::sort(pruned.begin(), pruned.end());
  EXPECT_EQ(pruned[0].first, Addr(1));
  EXPECT_EQ(pruned[0].second, (std::pair<TxHeight, TxHeight>{0, 9}));
  EXPECT_EQ(pruned[1].first, Addr(2));
  EXPECT_EQ(pruned[1].second, (std::pair<TxHeight, TxHeight>{0, 2}));
  auto [b, okB] = l.accounts.getRawAccount(Addr(2));
  ASSERT_TRUE(okB);
  ASSERT_TRUE(b->summary);
  EXPECT_EQ(b->summary->Height, 3);
  EXPECT_EQ(b->getTxChainHeight(), 3);
  EXPECT_FALSE(l.GetAccountTx(Addr(1), 5).ok());
  EXPECT_TRUE(l.GetAccountTx(Addr(1), 10).ok());
  // A second prune for the same round changes nothing.
  ASSERT_FALSE(l.PruneLedger(16, nullptr));
  EXPECT_EQ(l.GetPrunedRound(), 11u);

  const Digest root = *l.accounts.GetAccountHash(16);
  l.CloseStorage();
  LoadedLedger r = OpenLoadedLedger(f.env, f.env.space->Factory(), f.env.root + "/l");
  ASSERT_FALSE(r.loadErr) << r.loadErr.text();
  EXPECT_EQ(r.l->GetPrunedRound(), 11u);
  EXPECT_EQ(r.l->GetSetRound(), 16u);
  EXPECT_FALSE(r.l->GetAccountTx(Addr(1), 9).ok());
  auto top = r.l->GetAccountTx(Addr(1), 13);
  ASSERT_TRUE(top.ok()) << top.error().text();
  EXPECT_EQ((*top)->Round, 14u);
  // Account proofs of the pruned, reloaded ledger verify against the root.
  auto snap = r.l->accounts.GetAccountsSnapshot(16);
  ASSERT_TRUE(snap && snap->extmpt);
  EXPECT_EQ(snap->GetRootHash(), root);
  for (const Address& x : {Addr(1), Addr(2), Addr(250)}) {
    SCOPED_TRACE(Hex(types::ByteView(x.data(), x.size())));
    MerkleProof p;
    ASSERT_FALSE(snap->GenerateProof(p, x));
    auto leaf = snap->GetAccountHash(x);
    ASSERT_TRUE(leaf);
    EXPECT_TRUE(p.VerifyProof(*leaf, root, false));
  }
}

// A host whose guests record cannot be read: its guests are left as they
// are, but the rest of its step is stored, so that the stored record (new
// summary) matches the transactions that are left.
TEST(LedgerPrune, UnreadableGuestsLeaveTheAccountRecordMatchingItsChain) {
  PruneFixture f(true);
  Ledger& l = *f.env.ledger;
  AccountPtr a1 = l.accounts.getRawAccount(Addr(1)).first;
  ASSERT_TRUE(a1);
  a1->MakeGuestHolder();
  AliveFlags h;
  h.SetAtPos(AF_on, 3, false);
  a1->guestsHolder->Update(Addr(40), h);
  a1->needWriteGuests = true;
  ASSERT_FALSE(l.accounts.writeAccount(a1));
  const Bytes guestsKey = store::MakeIdAddrKey(AccountGuestsPrefix, Addr(1));
  const Bytes garbage{0xFF, 0xFF, 0xFF};
  ASSERT_FALSE(l.storage.accountsStorage.accountStorage.GetDataStorage()->Write(guestsKey, garbage));
  l.accounts.accountCache.Clear();

  // The account trie cannot read the guests either: the prune reports it
  // and leaves the prune round unrecorded, to be retried.
  EXPECT_TRUE(l.PruneLedger(16, nullptr));
  EXPECT_EQ(l.GetPrunedRound(), 0u);

  // Read back from the table, not from the cache.
  l.accounts.accountCache.Clear();
  auto [a, ok] = l.accounts.getRawAccount(Addr(1));
  ASSERT_TRUE(ok);
  ASSERT_TRUE(a->summary);
  EXPECT_EQ(a->summary->Height, 10);
  EXPECT_EQ(a->heightChunks.GetBottomPos(), 10);
  EXPECT_EQ(a->getTxChainHeight(), 14);
  EXPECT_FALSE(l.GetAccountTx(Addr(1), 9).ok());
  EXPECT_TRUE(l.GetAccountTx(Addr(1), 10).ok());
  auto stored = l.storage.accountsStorage.accountStorage.GetDataStorage()->Read(guestsKey);
  ASSERT_TRUE(stored.ok());
  EXPECT_EQ(*stored, garbage) << "the unreadable record is left as found";
}

TEST(LedgerPrune, WithoutStorageReductionNothingIsDeleted) {
  PruneFixture f(false);
  Ledger& l = *f.env.ledger;
  ASSERT_FALSE(l.PruneLedger(16, nullptr));
  EXPECT_EQ(l.GetPrunedRound(), 11u);
  auto [a, ok] = l.accounts.getRawAccount(Addr(1));
  ASSERT_TRUE(ok);
  EXPECT_TRUE(a->summary) << "summaries are made all the same";
  EXPECT_TRUE(l.GetAccountTx(Addr(1), 0).ok());
  std::vector<RoundNum> rounds;
  ASSERT_FALSE(l.storage.roundStateStorage.GetKeys(rounds));
  EXPECT_EQ(rounds.size(), 16u);
}

TEST(LedgerPrune, NothingToPruneStillRuns) {
  PruneFixture f(true);
  Ledger& l = *f.env.ledger;
  l.prunedRound = 11;
  ASSERT_FALSE(l.PruneLedger(16, nullptr));
  EXPECT_EQ(l.GetSetRound(), 0u);
  EXPECT_TRUE(l.GetAccountTx(Addr(1), 0).ok());
}

TEST(LedgerPrune, PreviewsAndHeldAccountsFollowThePruneRound) {
  PruneFixture f(true);
  Ledger& l = *f.env.ledger;
  MemHeldChain hold;
  l.holdTxChain = &hold;
  ASSERT_FALSE(hold.AddAccount(Addr(1), 1));
  // Pool entries of vtx heights 1 and 2 whose reference timeouts lie below
  // and above the prune round 11.
  for (auto [h, limit] : {std::pair{1, 5u}, std::pair{2, 20u}}) {
    VmPreviewResultInfo rec;
    rec.Contract = Addr(60, 2);
    rec.Vtx = std::make_shared<types::VmTxState>();
    rec.Vtx->Height = h;
    rec.Vtx->RefTimeoutLimit = limit;
    ASSERT_FALSE(l.storage.vmPreviewResultStorage.WriteVtxToPool(Addr(60, 2), rec));
  }
  ASSERT_FALSE(l.PruneLedger(16, nullptr));
  ASSERT_EQ(l.GetPrunedRound(), 11u);
  EXPECT_TRUE(l.storage.vmPreviewResultStorage.ReadVtxFromPool<VmPreviewResultInfo>(Addr(60, 2), 1).empty());
  EXPECT_EQ(l.storage.vmPreviewResultStorage.ReadVtxFromPool<VmPreviewResultInfo>(Addr(60, 2), 2).size(), 1u);
  // The held account got the ledger's new summary; the other one is not
  // held and is left to the ledger.
  ASSERT_EQ(hold.summaries.count(Addr(1)), 1u);
  EXPECT_EQ(hold.summaries[Addr(1)]->Height, 10);
  EXPECT_EQ(hold.tokenPruneRound[Addr(1)], 11u);
  EXPECT_EQ(hold.summaries.count(Addr(2)), 0u);
}

}  // namespace
}  // namespace qc::ledger::testing
