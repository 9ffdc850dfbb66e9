/*
 * Runs stored-data proofs and lookups against one account kept in an in-memory environment. The
 * fixture's Post makes a proof at round r, verifies it, pushes the post-data transaction at round
 * r + 1 with the new root, and then rewrites the stored record with its previous height. The posts
 * build on each other, so heights and roots expected later depend on the order of the earlier
 * calls. HeldOnAccount lets the functions under test read that same account as if it were a held
 * chain.
 */
#include "ledger/account/storeddata.h"

#include <gtest/gtest.h>

#include "ledger/account/accountsfixture_test.h"
#include "util/cerrors/cerrors.h"

namespace cerrors = qc::util::cerrors;

namespace qc::ledger::account {

using store::AccountsStorage;
using types::Address;
using types::RoundNum;
using types::TxHeight;

namespace {

using namespace testing;

// The held chain of an account, read through the account itself.
struct HeldOnAccount : IStoredDataChain {
  HeldOnAccount(Account& a, AccountsStorage& s) : acc(a), st(s) {}
  const Address& Addr() const override { return acc.addr; }
  TxPtr TxBeforeRound(RoundNum r) override { return acc.txAtRound(r, st); }
  TxPtr GetPrevTx(const TxPtr& t) override { return acc.getPrevTx(t, st); }
  // A failed lookup becomes a null transaction, because the interface has no way to return an
  // error.
  TxPtr GetTx(TxHeight h) override {
    auto r = acc.getTx(h, st);
    return r.ok() ? *r : nullptr;
  }
  Account& acc;
  AccountsStorage& st;
};

class StoredDataTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto [a, existed] = env.accounts->createAccount(Addr(1));
    (void)existed;
    // The on flag is set before updateAccount so that the written account is already alive at
    // round 1, ahead of the first post.
    a->aliveFlags.SetAtPos(AF_on, 1, false);
    ASSERT_FALSE(env.accounts->updateAccount(a, 1));
    acc = a;
  }
  // Posts label with data in round r + 1 after making its proof at round r.
  Digest Post(RoundNum r, TxHeight label, const types::Bytes& data) {
    HeldOnAccount held(*acc, env.st);
    // Must be read before the push, or the new post would be found as its own predecessor. The
    // value is 0 both when nothing was posted and when the last post is at height 0, so the first
    // two posts of a chain both carry 0.
    const TxHeight prev = acc->getStoredDataHeight(r + 1, env.st).first;
    auto [proof, root, err] = makeStoredDataProofToUpdate(*env.accounts, r, held, StoredDataInfo{label, prev});
    EXPECT_FALSE(err) << err.text();
    EXPECT_FALSE(verifyStoredDataForPostDataTxBlock(StoredDataInfo{label, prev}, &root, &proof));
    // An empty chain has no latest transaction to dereference, so the first link starts from the
    // zero digest.
    ChainBuilder c{*acc, env.st, acc->getTxChainHeight() > 0 ? LinkHash(*acc->getLatestTx(env.st)) : Digest{}};
    auto t = c.PostData(r + 1, label, data, root);
    static_cast<types::TxPostData&>(*t).PrevStoredData = prev;
    // Rewrite with the previous height (the builder pushed before it was set).
    EXPECT_FALSE(env.st.txStorage.Write(acc->addr, t->Height, *t));
    // Drops the cached entry so that later reads of this height go to the rewritten record.
    acc->delTxCache(t->Height);
    return root;
  }
  AccountsEnv env;
  AccountPtr acc;
};

TEST_F(StoredDataTest, RecordHashAndBitOrder) {
  // The hashed record is the label and then the previous height, four bytes each with the high
  // byte first; -1 becomes four 0xFF bytes.
  EXPECT_EQ(MakeStoredDataHash(StoredDataInfo{0x01020304, -1}),
            types::GetDigest(types::Bytes{1, 2, 3, 4, 0xFF, 0xFF, 0xFF, 0xFF}));
  // Position 0 is the top bit, so label 1 has its only set bit at position 31.
  EXPECT_EQ(StoredDataDigestTraits::KeyBitAt(1, 31), 1);
  EXPECT_EQ(StoredDataDigestTraits::KeyBitAt(1, 0), 0);
  EXPECT_EQ(StoredDataDigestTraits::KeyBitAt(static_cast<TxHeight>(0x80000000u), 0), 1);
  // 4 is binary 100 and 5 is 101, so the labels part only at position 31 and the trie has one
  // branch with two leaves.
  const Digest h4 = MakeStoredDataHash({4, 0}), h5 = MakeStoredDataHash({5, 0});
  auto trie = buildStaticStoredDataTrie({4, 5}, {h4, h5});
  MerkleProof p4 = generateProofFromStoredDataTrie(*trie, 4, true);
  ASSERT_EQ(p4.GetCount(), 1);
  EXPECT_EQ(*p4.GetSiblingAt(0).second, h5);
  EXPECT_EQ(p4.GetSiblingAt(0).first, 0) << "4 is the left leaf";
  EXPECT_TRUE(p4.VerifyProof(h4, trie->GetRootHash(nullptr), true));
  // The 31 shared bits add no hashing of their own: the root is just the left leaf joined with the
  // right leaf, in that order.
  EXPECT_EQ(trie->GetRootHash(nullptr), types::GetSumDigest({types::ByteView(h4), types::ByteView(h5)}));
}

TEST_F(StoredDataTest, PostsProofsAndLookups) {
  EXPECT_EQ(acc->getLatestStoredDataHash(env.st), Digest{});
  const Digest r1 = Post(5, 7, {1, 2});
  auto single = buildStaticStoredDataTrie({7}, {MakeStoredDataHash({7, 0})});
  EXPECT_EQ(r1, single->GetRootHash(nullptr));
  EXPECT_EQ(acc->getLatestStoredDataHash(env.st), r1);
  const Digest r2 = Post(7, 9, {3});
  EXPECT_NE(r2, r1);
  // Re-post to label 7: only its leaf changes.
  const Digest r3 = Post(9, 7, {4});
  HeldOnAccount held(*acc, env.st);
  auto list = getStoredDataList(held, LatestRound);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list.at(9), 0) << "the previous data height of the second post (the first post is at height 0)";
  // The re-post sits at height 2 and records 1, the height of the post to label 9, since the
  // previous height follows the account's latest data post and not the label's own.
  EXPECT_EQ(list.at(7), 1);
  auto trie = buildStaticStoredDataTrie({7, 9}, {MakeStoredDataHash({7, 1}), MakeStoredDataHash({9, 0})});
  EXPECT_EQ(trie->GetRootHash(nullptr), r3);
  EXPECT_EQ(acc->getLatestStoredDataHash(env.st), r3);
  // The latest-write proof, and its refusals.
  auto [proof, err] = makeLatestStoredDataProof(*env.accounts, held, StoredDataInfo{7, list.at(7)});
  ASSERT_FALSE(err) << err.text();
  EXPECT_FALSE(verifyStoredDataForPostDataTxBlock(StoredDataInfo{7, list.at(7)}, &r3, &proof));
  // A different previous height gives a different leaf hash, so the same proof no longer leads to
  // r3.
  EXPECT_EQ(verifyStoredDataForPostDataTxBlock(StoredDataInfo{7, list.at(7) + 1}, &r3, &proof).text(),
            "new stored data hash mismatch");
  EXPECT_EQ(verifyStoredDataForPostDataTxBlock(StoredDataInfo{7, 0}, nullptr, &proof).text(),
            "stored data hash or proof is nil");
  EXPECT_EQ(makeLatestStoredDataProof(*env.accounts, held, StoredDataInfo{7, list.at(7) + 5}).second.text(),
            "prevHeight mismatch");
  EXPECT_EQ(makeLatestStoredDataProof(*env.accounts, held, StoredDataInfo{3, 0}).second.text(), "label not exist");
  // Heights by label; a post of round r itself is ignored.
  EXPECT_EQ(getStoredDataHeightByLabel(held, 100, 9), 1);
  EXPECT_EQ(getStoredDataHeightByLabel(held, 100, 7), 2);
  // The three posts are of rounds 6, 8 and 10 at heights 0, 1 and 2. With round 10 excluded, the
  // latest write of label 7 is the one at height 0.
  EXPECT_EQ(getStoredDataHeightByLabel(held, 10, 7), 0) << "the re-post is of round 10 itself";
  // A post with empty data does not count as a write of its label.
  ChainBuilder c{*acc, env.st, LinkHash(*acc->getLatestTx(env.st))};
  c.PostData(20, 11, {}, r3);
  EXPECT_EQ(getStoredDataList(held, LatestRound).count(11), 0u);
  // A dead account gets no proof.
  acc->aliveFlags.SetAtPos(AF_off, 30, false);
  env.ledger.worldRound = 200;
  // The same label and height were accepted above, so the refusal comes from the account being off
  // since round 30.
  EXPECT_EQ(ErrCode(makeLatestStoredDataProof(*env.accounts, held, StoredDataInfo{7, list.at(7)}).second),
            cerrors::E_InvalidAccount);
}

}  // namespace
}  // namespace qc::ledger::account
