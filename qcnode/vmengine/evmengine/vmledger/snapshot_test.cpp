/*
 * Checks the snapshot against small ledgers in a temporary folder, with chains whose record h lies
 * in round h + 1, so expected counts can be worked out by hand. Each ledger test sets `on.last` to
 * 20 first, because the last round decides which snapshots are cached. The tests cover the trie's
 * bit and hash rules, which accounts a snapshot holds, proofs up to the root and the cached
 * transaction count.
 */
#include "vmengine/evmengine/vmledger/snapshot.h"

#include <gtest/gtest.h>

#include "vmengine/evmengine/vmledger/ledger.h"
#include "vmengine/evmengine/vmledger/vmledger_test.h"

namespace qc::vmengine::evmengine::vmledger {
namespace {

using ledger::testing::TempDir;
using testing::ContractAddr;
using testing::D;
using testing::GrowChain;
using testing::LedgerOn;

// A ledger with `n` contract accounts alive from round 1, each with a chain
// of `len` records in rounds 1..len.
VmAccountPtr addAccount(VmLedger& l, uint8_t n, TxHeight len) {
  auto a = std::make_shared<VmAccount>(ContractAddr(n));
  // The flag set at position 1 does not yet make the account alive at round 1; the tests below
  // rely on that round being empty.
  a->aliveFlags.SetAtPos(1, 1, false);
  GrowChain(*a, l.accountsStorage(), len, [](TxHeight h) { return static_cast<RoundNum>(h + 1); });
  EXPECT_FALSE(l.bindAccount(a));
  return a;
}

TEST(VmSnapshot, TraitsRules) {
  Address k{};
  k[0] = 0x80;
  k[23] = 0x01;
  EXPECT_EQ(mptVmAccountTraits::KeyBitAt(k, 0), 1);
  EXPECT_EQ(mptVmAccountTraits::KeyBitAt(k, 1), 0);
  EXPECT_EQ(mptVmAccountTraits::KeyBitAt(k, 191), 1);
  EXPECT_EQ(mptVmAccountTraits::KeyBitAt(k, 190), 0);
  EXPECT_EQ(mptVmAccountTraits::HashCombine(types::BlankDigest, D(1)), D(1));
  EXPECT_EQ(mptVmAccountTraits::HashCombine(D(1), types::BlankDigest), D(1));
  EXPECT_EQ(mptVmAccountTraits::HashCombine(types::BlankDigest, types::BlankDigest), types::BlankDigest);
  EXPECT_EQ(mptVmAccountTraits::HashCombine(D(1), D(2)), types::GetSumDigest({D(1).Byte(), D(2).Byte()}));
}

TEST(VmSnapshot, EmptyAndAliveSets) {
  TempDir dir;
  LedgerOn on(dir.path);
  VmLedger& l = *on.ledger;
  on.last = 20;
  EXPECT_EQ(l.GetAccountsSnapshot(5)->GetRootHash(), types::BlankDigest);
  auto a = addAccount(l, 1, 3);
  // Bound without any alive flag, so the ledger knows it but the count below stays at 1.
  auto dead = std::make_shared<VmAccount>(ContractAddr(2));
  ASSERT_FALSE(l.bindAccount(dead));
  // The empty snapshot of round 5 was cached by the first check, so it is dropped before round 5
  // is asked for again.
  l.dropSnapshotCache();
  auto s = l.GetAccountsSnapshot(5);
  EXPECT_EQ(s->GetCount(), 1u);
  // A single leaf has no sibling to combine with, so the root is the account's link hash itself.
  EXPECT_EQ(s->GetRootHash(), a->calculateLinkHash(5, l.accountsStorage()));
  EXPECT_EQ(s->GetAccountAtRound(a->addr, 5), a);
  EXPECT_EQ(s->GetAccountAtRound(a->addr, 1), nullptr);
  // Cached up to the last round; a later round is built afresh each time.
  EXPECT_EQ(l.GetAccountsSnapshot(5), s);
  // Both pointers are held until the comparison ends, so unequal addresses prove two separate
  // builds.
  EXPECT_NE(l.GetAccountsSnapshot(25), l.GetAccountsSnapshot(25));
  l.clearAccountsSnapshotCacheAfter(4);
  EXPECT_NE(l.GetAccountsSnapshot(5), s);
}

// The link hash of a record, folded through its account's proof step and
// the snapshot proof, gives the snapshot root.
TEST(VmSnapshot, ProofsChainFromCoreToRoot) {
  TempDir dir;
  LedgerOn on(dir.path);
  VmLedger& l = *on.ledger;
  on.last = 20;
  std::vector<VmAccountPtr> accs;
  // Chains of 5 to 9 records: the shortest ends in round 5, before the snapshot's round 8, and the
  // longest runs to round 9.
  for (uint8_t n = 1; n <= 5; ++n) accs.push_back(addAccount(l, n, 4 + n));
  auto snap = l.GetAccountsSnapshot(8);
  const Digest root = snap->GetRootHash();
  for (const auto& a : accs) {
    VmTxPtr tx = a->findTxAtRound(8, l.accountsStorage());
    ASSERT_TRUE(tx);
    MerkleProof proof;
    // Each step appends to the proof of the one before, so the order must stay core, record,
    // account, trie; ComputeProof then starts from the core hash.
    ASSERT_FALSE(vmtypes::GenerateProofFromCoreHash(proof, *tx, true));
    vmtypes::GenerateProofFromVmTxHash(proof, tx->Height(), tx->GetBaseInfo().PrevLink, tx->GetBaseInfo().GetJumpLink());
    auto withAcc = a->generateProofFromTxChainHash(proof, 8, l.accountsStorage());
    ASSERT_TRUE(withAcc.ok());
    ASSERT_FALSE(snap->GenerateProof(*withAcc, a->addr));
    EXPECT_EQ(withAcc->ComputeProof(*tx->GetCore().CalculateHash(), false), root);
  }
  MerkleProof p;
  EXPECT_EQ(snap->GenerateProof(p, ContractAddr(77)).text(), "invalid key");
  // No account is alive at round 1, and an empty trie gives a different error from a missing key.
  auto empty = l.GetAccountsSnapshot(1);
  EXPECT_EQ(empty->GenerateProof(p, accs[0]->addr).text(), "invalid shapshot");
}

TEST(VmSnapshot, AddedTxCountIsCachedPerBaseRound) {
  TempDir dir;
  LedgerOn on(dir.path);
  VmLedger& l = *on.ledger;
  on.last = 20;
  addAccount(l, 1, 6);
  addAccount(l, 2, 3);
  auto snap = l.GetAccountsSnapshot(10);
  EXPECT_EQ(snap->GetTotalAddedTxCount(0, 0), 0);  // a new snapshot answers base round 0 with 0
  const TotalTxHeight n = snap->GetTotalAddedTxCount(3, 100);
  EXPECT_EQ(n, 100 + 4 + 1);  // heights 2..5 and height 2 started in rounds 3..9
  // The base round is the same, so the cached answer comes back and 5000 is not used.
  EXPECT_EQ(snap->GetTotalAddedTxCount(3, 5000), n);
  int changed = 0;
  ASSERT_FALSE(snap->EnumChangedAccounts(5, 10, [&](VmAccount&) {
    ++changed;
    return Error();
  }));
  // The first account has records in rounds 5 and 6; the second one's chain ended in round 3.
  EXPECT_EQ(changed, 1);
}

}  // namespace
}  // namespace qc::vmengine::evmengine::vmledger
