/*
 * Tests the snapshot tree over an in-memory key-value store. The fixture makes a disk layer for
 * r(0) that holds one account, and chain stacks diff layers on it, one state root per block. The
 * tests then cap, disable or journal that stack and check both what the tree returns and which
 * records end up in the store. The trie database is null throughout, so only paths that work from
 * the layers and the store are covered.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "vmengine/evmengine/evm/core/rawdb/accessors.h"
#include "vmengine/evmengine/evm/core/state/snapshot/tree.h"
#include "vmengine/evmengine/evm/ethdb/memorydb/memorydb.h"

namespace qc::vmengine::evmengine::evm::core::state::snapshot {
namespace {

// The leading 0xee keeps state roots apart from the account and slot hashes used here, and the
// number in the last byte is what shows up at the end of the expected error texts.
Hash r(uint8_t b) {
  Hash h{};
  h[0] = 0xee;
  h[31] = b;
  return h;
}
// The number sits in the first byte, so hash order follows the order of the numbers. The iterator
// test depends on this when it expects 1, 2, 3.
Hash a(uint8_t b) {
  Hash h{};
  h[0] = b;
  return h;
}
Bytes treeAcct(uint64_t n) { return SlimAccountRLP(n, BigInt(n), emptyRoot(), emptyCode().Bytes()); }

class TreeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The tree takes the store as the complete flat state of r(0), so the account is written
    // before the tree is built. An Error is true when set, so ASSERT_FALSE means success.
    ASSERT_FALSE(rawdb::WriteAccountSnapshot(*db, a(0x10), treeAcct(1)));
    tree = std::make_unique<Tree>(Config{}, db, nullptr, r(0));
  }
  // A chain r(1)..r(n) on the disk layer, each writing account a(i).
  void chain(uint8_t n) {
    // Ascending order matters because each update needs its parent r(i - 1) in the tree. Layer i
    // also sets slot a(1) of account a(i) to the single byte i. With n = 0 the loop does nothing.
    for (uint8_t i = 1; i <= n; i++) {
      ASSERT_FALSE(tree->Update(r(i), r(i - 1), {}, {{a(i), treeAcct(i)}}, {{a(i), {{a(1), Bytes{i}}}}}));
    }
  }
  std::shared_ptr<ethdb::memorydb::Database> db = ethdb::memorydb::New();
  std::unique_ptr<Tree> tree;
};

TEST_F(TreeTest, UpdateAndCapRefuseBadRoots) {
  EXPECT_TRUE(Error::Same(tree->Update(r(0), r(0), {}, {}, {}), errSnapshotCycle()));
  auto missing = tree->Update(r(2), r(9), {}, {}, {});
  EXPECT_EQ(missing.text(), "parent [0xee00000000000000000000000000000000000000000000000000000000000009] snapshot missing");
  // Cap tells an unknown root from the disk layer's root, which has no diff layer to cap; each
  // gets its own text.
  EXPECT_EQ(tree->Cap(r(9), 1).text(),
            "snapshot [0xee00000000000000000000000000000000000000000000000000000000000009] missing");
  EXPECT_EQ(tree->Cap(r(0), 1).text(),
            "snapshot [0xee00000000000000000000000000000000000000000000000000000000000000] is disk layer");
}

TEST_F(TreeTest, CapKeepsShortChainsAndMakesAnAccumulator) {
  chain(3);
  ASSERT_FALSE(tree->Cap(r(3), 3));
  // A limit of -1 means no limit: three diff layers plus the disk layer make 4. With nodisk set,
  // as below, the disk layer is not counted.
  EXPECT_EQ(tree->Snapshots(r(3), -1, false).size(), 4u);
  ASSERT_FALSE(tree->Cap(r(3), 2));  // r(1) becomes the accumulator, nothing merged
  EXPECT_EQ(tree->Snapshots(r(3), -1, true).size(), 3u);
  chain(0);
  ASSERT_FALSE(tree->Update(r(4), r(3), {}, {{a(4), treeAcct(4)}}, {}));
  ASSERT_FALSE(tree->Cap(r(4), 2));  // r(1) and r(2) merge into the accumulator
  // The list runs from newest to oldest: r(4), r(3), then the accumulator, which now carries r(2),
  // the root of the newest layer merged into it.
  auto chainNow = tree->Snapshots(r(4), -1, true);
  ASSERT_EQ(chainNow.size(), 3u);
  EXPECT_EQ(chainNow[2]->Root(), r(2));
  EXPECT_EQ(*tree->Snapshot(r(4))->AccountRLP(a(1)), treeAcct(1));
  EXPECT_FALSE(tree->Snapshot(r(1)));  // the merged-away layer left the tree
  EXPECT_TRUE(tree->Snapshots(r(4), 0, false).empty());
  EXPECT_EQ(tree->Snapshots(r(4), 1, false).size(), 1u);
}

TEST_F(TreeTest, CapToZeroWritesEverythingToDisk) {
  chain(3);
  // Block 4 destructs the account that was written straight to the store, so the cap has to delete
  // a disk entry as well as add new ones.
  ASSERT_FALSE(tree->Update(r(4), r(3), {a(0x10)}, {}, {}));
  ASSERT_FALSE(tree->Cap(r(4), 0));
  EXPECT_EQ(tree->DiskRoot(), r(4));
  auto only = tree->Snapshots(r(4), -1, false);
  ASSERT_EQ(only.size(), 1u);
  EXPECT_EQ(rawdb::ReadAccountSnapshot(*db, a(2)), treeAcct(2));
  EXPECT_TRUE(rawdb::ReadAccountSnapshot(*db, a(0x10)).empty());
  EXPECT_EQ(rawdb::ReadStorageSnapshot(*db, a(3), a(1)), Bytes{3});
  auto root = db->Get(rawdb::keyBytes(rawdb::SnapshotRootKey));
  ASSERT_TRUE(root.ok());
  EXPECT_EQ(*root, r(4).Bytes());

  // A zero seek hash starts at the first account. The destructed 0x10 must not appear, which
  // leaves the three accounts of the chain.
  auto it = tree->AccountIterator(r(4), Hash{});
  ASSERT_TRUE(it.ok());
  std::vector<uint8_t> seen;
  while ((*it)->Next()) seen.push_back((*it)->Hash()[0]);
  EXPECT_FALSE((*it)->Error());
  EXPECT_EQ(seen, (std::vector<uint8_t>{1, 2, 3}));
}

TEST_F(TreeTest, DisableMarksLayersStaleAndRecordsIt) {
  chain(2);
  // This pointer keeps the layer alive after the tree drops it, so the test can see that a holder
  // gets the stale error instead of old data.
  auto held = tree->Snapshot(r(2));
  ASSERT_FALSE(tree->Disable());
  EXPECT_TRUE(Error::Same(held->AccountRLP(a(2)).error(), ErrSnapshotStale()));
  auto flag = db->Get(rawdb::keyBytes("SnapshotDisabled"));
  ASSERT_TRUE(flag.ok());
  EXPECT_EQ(*flag, (Bytes{'4', '2'}));
  EXPECT_FALSE(db->Get(rawdb::keyBytes(rawdb::SnapshotRootKey)).ok());
  auto it = tree->AccountIterator(r(2), Hash{});
  ASSERT_FALSE(it.ok());
  EXPECT_EQ(it.error().text(), "disk layer is missing");
  EXPECT_EQ(tree->DiskRoot(), Hash{});
}

// A missing record reads as empty bytes, so a comparison fails with a readable difference instead
// of dereferencing a failed result.
Bytes stored(ethdb::KeyValueStore& db, const char* key) {
  auto v = db.Get(rawdb::keyBytes(key));
  return v.ok() ? *v : Bytes{};
}

TEST_F(TreeTest, JournalBytes) {
  // The disk layer alone: version, then the disk root; the generator record says done.
  auto base = tree->Journal(r(0));
  ASSERT_TRUE(base.ok());
  EXPECT_EQ(*base, r(0));
  // In RLP 0x80 is the integer 0, and 0xa0 is 0x80 + 32, the prefix of a 32-byte string.
  Bytes want{0x80, 0xa0};
  const Hash r0 = r(0), r1 = r(1), r2 = r(2);
  want.insert(want.end(), r0.begin(), r0.end());
  EXPECT_EQ(stored(*db, "SnapshotJournal"), want);
  // Wiping false, Done true, empty marker, three zero counts.
  EXPECT_EQ(stored(*db, "SnapshotGenerator"), (Bytes{0xc6, 0x80, 0x01, 0x80, 0x80, 0x80, 0x80}));

  // A layer that deleted one account; one that cleared a slot.
  ASSERT_FALSE(tree->Update(r(1), r(0), {a(0x10)}, {}, {}));
  ASSERT_FALSE(tree->Update(r(2), r(1), {}, {}, {{a(0x10), {{a(5), Bytes{}}}}}));
  ASSERT_TRUE(tree->Journal(r(2)).ok());
  Bytes j = stored(*db, "SnapshotJournal");
  Bytes layer1{0xa0};
  layer1.insert(layer1.end(), r1.begin(), r1.end());
  // Nested list headers: 0xe2 is 0xc0 + 34 for the destruct list, 0xe1 is 0xc0 + 33 for its one
  // record, and 0xa0 starts the account hash. The two 0xc0 that follow are the empty account and
  // storage lists.
  layer1.insert(layer1.end(), {0xe2, 0xe1, 0xa0});
  Hash acc = a(0x10);
  layer1.insert(layer1.end(), acc.begin(), acc.end());
  layer1.insert(layer1.end(), {0xc0, 0xc0});
  Bytes layer2{0xa0};
  layer2.insert(layer2.end(), r2.begin(), r2.end());
  layer2.insert(layer2.end(), {0xc0, 0xc0});
  // The storage list: one record [account hash, [slot hash], [""]].
  Bytes rec{0xa0};
  rec.insert(rec.end(), acc.begin(), acc.end());
  Hash slot = a(5);
  rec.insert(rec.end(), {0xe1, 0xa0});
  rec.insert(rec.end(), slot.begin(), slot.end());
  rec.insert(rec.end(), {0xc1, 0x80});
  // Payloads over 55 bytes need the long form, 0xf8 and one length byte. The record is 33 + 34 + 2
  // = 69 bytes, so this list takes 71 and the outer one 73.
  Bytes recList{static_cast<uint8_t>(0xf8), static_cast<uint8_t>(rec.size())};
  recList.insert(recList.end(), rec.begin(), rec.end());
  Bytes outer{static_cast<uint8_t>(0xf8), static_cast<uint8_t>(recList.size())};
  outer.insert(outer.end(), recList.begin(), recList.end());
  layer2.insert(layer2.end(), outer.begin(), outer.end());
  Bytes all = want;
  all.insert(all.end(), layer1.begin(), layer1.end());
  all.insert(all.end(), layer2.begin(), layer2.end());
  EXPECT_EQ(j, all);

  auto missing = tree->Journal(r(9));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().text(),
            "snapshot [0xee00000000000000000000000000000000000000000000000000000000000009] missing");

  // Above a stale layer the journal fails and the stored one stays.
  auto held = std::dynamic_pointer_cast<diffLayer>(tree->Snapshot(r(2)));
  // Flattening r(2) directly, not through Cap, leaves r(3) standing on a stale layer.
  ASSERT_FALSE(tree->Update(r(3), r(2), {}, {}, {}));
  ASSERT_TRUE(held->flatten().ok());
  EXPECT_TRUE(Error::Same(tree->Journal(r(3)).error(), ErrSnapshotStale()));
  EXPECT_EQ(stored(*db, "SnapshotJournal"), all);
}

}  // namespace
}  // namespace qc::vmengine::evmengine::evm::core::state::snapshot
