/*
 * Checks that trie roots rebuilt from flat snapshot entries equal those of a plain trie, and that
 * damaged entries, wrong storage roots and failing iterators end in an error. flatState writes the
 * same accounts and slots to a key-value store and to tries, so its root is the expected value.
 * The GenerateTrieRoot tests drive generateTrieRoot directly with an iterator and, in some, a leaf
 * callback. The TreeVerify tests go through Tree instead.
 */
#include <gtest/gtest.h>

#include "util/strfmt/strfmt.h"
#include "vmengine/evmengine/evm/core/rawdb/accessors.h"
#include "vmengine/evmengine/evm/core/state/snapshot/conversion.h"
#include "vmengine/evmengine/evm/core/state/snapshot/flakystore_test.h"
#include "vmengine/evmengine/evm/core/state/snapshot/tree.h"
#include "vmengine/evmengine/evm/rlp/rlp.h"
#include "vmengine/evmengine/evm/trie/trie.h"

namespace qc::vmengine::evmengine::evm::core::state::snapshot {
namespace {

Hash h(uint8_t first, uint8_t last = 0) { return hh(first, last); }

// Flat entries of a few accounts, some with storage, and the root that a
// plain trie (not the stack trie under test) gives for them.
struct flatState {
  std::shared_ptr<flakyStore> store = std::make_shared<flakyStore>();
  Hash root{};
  std::map<Hash, Hash> storageRoots;

  flatState() {
    trie::Trie accounts;
    // Accounts are keyed h(0x20), h(0x40) up to h(0xc0). Slot counts follow (i % 3) * 4, giving 4,
    // 8, 0, 4, 8, 0, so accounts 3 and 6 cover the case without storage.
    for (uint8_t i = 1; i <= 6; i++) {
      trie::Trie storage;
      for (uint8_t s = 1; s <= (i % 3) * 4; s++) {
        Bytes v{static_cast<uint8_t>(i), s};
        auto enc = rlp::EncodeToBytes(v);
        // The same encoded bytes go to the flat store and to the trie; if the two differed, a
        // rebuilt storage root could not match the expected one.
        EXPECT_FALSE(rawdb::WriteStorageSnapshot(*store, h(i * 0x20), h(s, i), *enc));
        EXPECT_FALSE(storage.Update(ByteView(h(s, i).data(), 32), *enc));
      }
      const Hash sroot = storage.HashRoot();
      storageRoots[h(i * 0x20)] = sroot;
      Bytes slim = SlimAccountRLP(i, BigInt(uint64_t{i} * 1000), sroot, emptyCode().Bytes());
      EXPECT_FALSE(rawdb::WriteAccountSnapshot(*store, h(i * 0x20), slim));
      // The flat entry is in slim form while the trie leaf holds the full form, so the expected
      // root has to be taken over the expanded bytes.
      auto full = FullAccountRLP(slim);
      EXPECT_FALSE(accounts.Update(ByteView(h(i * 0x20).data(), 32), *full));
    }
    root = accounts.HashRoot();
  }
};

TEST(GenerateTrieRoot, EmptyIteratorGivesTheEmptyRootAndNoStatistics) {
  auto store = ethdb::memorydb::New();
  auto dl = NewDiskLayer(store);
  auto it = dl->AccountIterator(Hash{});
  generateStats stats;
  auto root = generateTrieRoot(nullptr, "", *it, Hash{}, stackTrieGenerate, nullptr, &stats, true);
  ASSERT_TRUE(root.ok()) << root.error().text();
  EXPECT_EQ(*root, emptyRoot());
  EXPECT_EQ(stats.accounts(), 0u);
  EXPECT_EQ(stats.slots(), 0u);
}

TEST(GenerateTrieRoot, ReportWithoutStatisticsStillCompletes) {
  flatState st;
  auto it = NewDiskLayer(st.store)->AccountIterator(Hash{});
  auto root = generateTrieRoot(nullptr, "", *it, Hash{}, stackTrieGenerate, nullptr, nullptr, true);
  ASSERT_TRUE(root.ok());
  EXPECT_EQ(*root, st.root);
}

TEST(GenerateTrieRoot, CountsAccountsAndSlots) {
  flatState st;
  Tree tree(Config{}, st.store, nullptr, st.root);
  generateStats stats;
  // Storage is rebuilt by a nested generateTrieRoot: the non-zero account makes it a storage pass,
  // and handing on s adds its slots to the same counters as the accounts.
  leafCallbackFn leaf = [&](ethdb::KeyValueWriter* db, const Hash& account, const Hash&, generateStats* s) -> Result<Hash> {
    auto sit = tree.StorageIterator(st.root, account, Hash{});
    if (!sit.ok()) return sit.error();
    return generateTrieRoot(db, "", **sit, account, stackTrieGenerate, nullptr, s, false);
  };
  auto it = tree.AccountIterator(st.root, Hash{});
  ASSERT_TRUE(it.ok());
  auto root = generateTrieRoot(nullptr, "", **it, Hash{}, stackTrieGenerate, leaf, &stats, false);
  ASSERT_TRUE(root.ok()) << root.error().text();
  EXPECT_EQ(*root, st.root);
  EXPECT_EQ(stats.accounts(), 6u);
  // The fixture's slots per account are 4, 8, 0, 4, 8, 0, together 24.
  EXPECT_EQ(stats.slots(), 4u * (1 + 2 + 0 + 1 + 2 + 0));
}

TEST(GenerateTrieRoot, WrongSubrootIsReportedAfterAllLeafTasks) {
  flatState st;
  auto dl = NewDiskLayer(st.store);
  auto it = dl->AccountIterator(Hash{});
  leafCallbackFn leaf = [&](ethdb::KeyValueWriter*, const Hash& account, const Hash&, generateStats*) -> Result<Hash> {
    // Only the second account gets a root its flat entry does not carry; the others return the
    // expected one, so the error must name this account.
    if (account == h(0x40)) return h(0xab);
    return st.storageRoots[account];
  };
  auto root = generateTrieRoot(nullptr, "", *it, Hash{}, stackTrieGenerate, leaf, nullptr, false);
  ASSERT_FALSE(root.ok());
  EXPECT_EQ(root.error().text(),
            util::strfmt::Sprintf("invalid subroot(path %x), want %x, have %x", h(0x40).Bytes(),
                                  st.storageRoots[h(0x40)].Bytes(), h(0xab).Bytes()));
}

TEST(GenerateTrieRoot, CorruptAccountWithCallbackFailsWithoutHanging) {
  flatState st;
  // 0xc2 announces an RLP list with two payload bytes but only one follows, so the entry cannot be
  // decoded. Its key lies between h(0x20) and h(0x40), so there are valid accounts before and
  // after it.
  ASSERT_FALSE(rawdb::WriteAccountSnapshot(*st.store, h(0x30), Bytes{0xc2, 0x01}));
  auto it = NewDiskLayer(st.store)->AccountIterator(Hash{});
  leafCallbackFn leaf = [&](ethdb::KeyValueWriter*, const Hash& account, const Hash&, generateStats*) -> Result<Hash> {
    return st.storageRoots[account];
  };
  auto root = generateTrieRoot(nullptr, "", *it, Hash{}, stackTrieGenerate, leaf, nullptr, false);
  EXPECT_FALSE(root.ok());
}

TEST(GenerateTrieRoot, FailedIteratorIsAnErrorNotAPartialRoot) {
  flatState st;
  st.store->failIter = true;  // yields one account, then breaks
  auto it = NewDiskLayer(st.store)->AccountIterator(Hash{});
  auto root = generateTrieRoot(nullptr, "", *it, Hash{}, stackTrieGenerate, nullptr, nullptr, false);
  ASSERT_FALSE(root.ok());
  EXPECT_EQ(root.error().text(), "iterator broke");
}

TEST(GenerateTrieRoot, WritesNodesWhenGivenAWriter) {
  flatState st;
  auto out = ethdb::memorydb::New();
  auto it = NewDiskLayer(st.store)->AccountIterator(Hash{});
  auto root = generateTrieRoot(out.get(), "hashScheme", *it, Hash{}, stackTrieGenerate, nullptr, nullptr, false);
  ASSERT_TRUE(root.ok());
  // Under hash-keyed storage the root node is filed under its own hash, so finding it there shows
  // that nodes were stored and not just hashed.
  auto node = out->Get(ByteView(root->data(), 32));
  ASSERT_TRUE(node.ok());
  EXPECT_FALSE(node->empty());
}

TEST(TreeVerify, MatchingFlatStatePasses) {
  flatState st;
  Tree tree(Config{}, st.store, nullptr, st.root);
  EXPECT_FALSE(tree.Verify(st.root));
}

TEST(TreeVerify, Failures) {
  struct Case {
    const char* name;
    std::function<void(flatState&)> damage;
    std::string wantPrefix;
  };
  std::vector<Case> cases{
      {"changed account",
       [](flatState& s) {
         // The storage root stays as it was, so the per-account storage check still passes and the
         // change shows only in the final state root.
         ASSERT_FALSE(rawdb::WriteAccountSnapshot(*s.store, h(0x20),
                                                  SlimAccountRLP(99, BigInt(1), s.storageRoots[h(0x20)], emptyCode().Bytes())));
       },
       "state root hash mismatch: got "},
      {"changed slot",
       [](flatState& s) { ASSERT_FALSE(rawdb::WriteStorageSnapshot(*s.store, h(0x20), h(1, 1), Bytes{0x07})); },
       "invalid subroot(path "},
      {"failing store iterator",
       [](flatState& s) { s.store->failIter = true; },
       "iterator broke"},
  };
  for (const auto& c : cases) {
    flatState st;
    Tree tree(Config{}, st.store, nullptr, st.root);
    // The damage comes after the tree is built and st.root is left alone, so Verify measures the
    // damaged store against the original root.
    c.damage(st);
    Error err = tree.Verify(st.root);
    ASSERT_TRUE(err) << c.name;
    // Searching backwards from position 0 can match only at the very start, which makes this a
    // prefix test.
    EXPECT_EQ(err.text().rfind(c.wantPrefix, 0), 0u) << c.name << ": " << err.text();
  }
}

TEST(TreeVerify, MismatchNamesBothRoots) {
  flatState st;
  Tree tree(Config{}, st.store, nullptr, st.root);
  // Account 3 has no slots, so deleting it leaves no storage entries without an owner and the run
  // gets as far as comparing state roots.
  ASSERT_FALSE(rawdb::DeleteAccountSnapshot(*st.store, h(0x60)));
  Error err = tree.Verify(st.root);
  ASSERT_TRUE(err);
  const std::string want = util::strfmt::Sprintf("%x", st.root.Bytes());
  EXPECT_EQ(err.text().find("state root hash mismatch: got "), 0u);
  EXPECT_NE(err.text().find(", want " + want), std::string::npos) << err.text();
}

}  // namespace
}  // namespace qc::vmengine::evmengine::evm::core::state::snapshot
