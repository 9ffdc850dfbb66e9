/*
 * Exercises the preview table against a LevelDB store in a temporary directory, using a small
 * record type to instantiate the templates. The tests go from the pure key builders to writes,
 * point reads, scans and snapshots that must agree on the same records. The last one plants
 * undecodable values directly in the store and checks that reads leave them in place. Each test
 * gets its own fixture, so counts depend only on what that test wrote.
 */
#include "ledger/store/vmpreviewstorage.h"

#include <gtest/gtest.h>

#include "ledger/store/testsupport_test.h"
#include "util/cerrors/cerrors.h"

namespace qc::ledger::store {
namespace {

using namespace testing;

// Stand-in of the preview result: contract, block height, vtx.
struct TestPreview {
  Address Contract{};
  uint32_t BlockHeight = 0;
  std::shared_ptr<types::VmTxState> Vtx;
  Error Write(Writer& w) const {
    if (Error e = types::BinaryWrites(w, Contract, BlockHeight)) return e;
    return types::BinaryWriteOptionalPtr(w, Vtx);
  }
  // Must read the fields in the order Write puts them out, since the bytes carry no field names
  // that could correct a mismatch here.
  Error Read(ByteReader& r) {
    if (Error e = types::BinaryReads(r, Contract, BlockHeight)) return e;
    return types::BinaryReadOptionalPtr(r, Vtx);
  }
};

// vtxHeight and vmRound are part of the vtx, so they change its pool key; block lies outside it
// and only serves to tell records apart after reading.
TestPreview Preview(uint32_t block, TxHeight vtxHeight, RoundNum vmRound) {
  TestPreview p;
  p.Contract = Addr(50, 2);
  p.BlockHeight = block;
  p.Vtx = std::make_shared<types::VmTxState>();
  p.Vtx->Height = vtxHeight;
  p.Vtx->VmRound = vmRound;
  return p;
}

class VmPreviewTest : public ::testing::Test {
 protected:
  void SetUp() override { OpenTable(t, util::storage::leveldbstorage::Factory(), dir.Sub("pvmr")); }
  // Declared before the table so that it is destroyed after it; the table's directory outlives the
  // open store.
  TempDir dir;
  VmPreviewResultStorage t;
};

TEST_F(VmPreviewTest, KeyForms) {
  EXPECT_EQ(VmPreviewResultStorage::resultKey(Addr(1), 0, Addr(2), 3).size(), 53u);
  EXPECT_EQ(VmPreviewResultStorage::conflictingKey(Addr(1), Addr(2), 3, 1).size(), 55u);
  EXPECT_EQ(VmPreviewResultStorage::poolKey(Addr(1), Preview(1, 4, 1).Vtx.get())->size(), 37u);
  // 48 hex digits are the 24 zero bytes, followed directly by the round.
  EXPECT_EQ(Hex(VmPreviewResultStorage::hashTableKey(5)), std::string(48, '0') + "00000005");
  // Skips the 48 hex digits of the address and starts at the kind byte. Index 258 is 0x0102, so
  // swapped index bytes would show up as 0201.
  EXPECT_EQ(Hex(VmPreviewResultStorage::conflictingKey(Addr(1), Addr(2), 3, 258)).substr(48), "01" + Hex(Addr(2)) +
                                                                                                  "00000003"
                                                                                                  "0102");
  VmPreviewResultStorageKey k;
  EXPECT_EQ(k.Unmarshal({}).text(), "rawKey is nil or empty");
  EXPECT_EQ(k.Unmarshal(B({1, 2})).text(), "rawKey size error");
  // Parses a 55-byte key: the trailing index is dropped and the first 53 bytes fill the fields.
  ASSERT_FALSE(k.Unmarshal(VmPreviewResultStorage::conflictingKey(Addr(1), Addr(2), 3, 0)));
  EXPECT_EQ(k, (VmPreviewResultStorageKey{Addr(1), 1, Addr(2), 3}));
}

TEST_F(VmPreviewTest, GroupsPoolsAndKeys) {
  ASSERT_FALSE(t.WriteAccountResult(Addr(1), Addr(2), 3, Preview(1, 1, 1)));
  ConflictingVmPreviewResult<TestPreview> g{Addr(2), 4, {Preview(1, 1, 1), Preview(2, 1, 1), Preview(3, 1, 1)}};
  ASSERT_FALSE(t.WriteAccountConflicting(Addr(1), Addr(2), 4, g));
  // Shrinks the group from three elements to one. If the second write merely overwrote index 0,
  // indexes 1 and 2 would survive and the read would return three.
  g.List.resize(1);
  ASSERT_FALSE(t.WriteAccountConflicting(Addr(1), Addr(2), 4, g));
  auto group = t.ReadAccountConflicting<TestPreview>(Addr(1), Addr(2), 4);
  ASSERT_TRUE(group);
  EXPECT_EQ(group->List.size(), 1u);  // the old group went first
  g.List = {Preview(1, 1, 1), Preview(2, 1, 1), Preview(3, 1, 1)};
  ASSERT_FALSE(t.WriteAccountConflicting(Addr(1), Addr(2), 4, g));
  // Height 5 has no element, so the read gives no group rather than an empty one.
  EXPECT_FALSE(t.ReadAccountConflicting<TestPreview>(Addr(1), Addr(2), 5));

  // Two different vtxs of one contract and height both stay in the pool.
  ASSERT_FALSE(t.WriteVtxToPool(Addr(50, 2), Preview(1, 7, 1)));
  // Differs from the entry above only in VmRound, which is enough to change the digest at the end
  // of the key.
  ASSERT_FALSE(t.WriteVtxToPool(Addr(50, 2), Preview(1, 7, 2)));
  EXPECT_EQ(t.ReadVtxFromPool<TestPreview>(Addr(50, 2), 7).size(), 2u);
  EXPECT_EQ(t.ReadAccountResult<TestPreview>(Addr(1), Addr(2), 3)->BlockHeight, 1u);
  EXPECT_TRUE(t.Read<TestPreview>(VmPreviewResultStorageKey{Addr(1), 0, Addr(2), 3}).ok());

  std::vector<VmPreviewResultStorageKey> keys;
  ASSERT_FALSE(t.GetKeys(keys));
  EXPECT_EQ(keys.size(), 4u);  // the result and the group three times; no pool keys

  // Adds a hash table so that the snapshot and the vtx scan below have a record they must pass
  // over.
  ASSERT_FALSE(t.WriteHashTable(nullptr, 9));
  auto snap = t.GenerateSnapshot<TestPreview>();
  // One view for Addr(1) and one for the pool's contract; the hash table adds none.
  ASSERT_EQ(snap.size(), 2u);
  EXPECT_EQ(snap[0].Addr, Addr(1));
  EXPECT_TRUE(snap[0].cached);
  EXPECT_EQ(snap[0].Results.size(), 1u);
  ASSERT_EQ(snap[0].Conflicting.size(), 1u);
  EXPECT_EQ(snap[0].Conflicting[0].List.size(), 3u);
  // The third element has block height 3, so the group comes back in index order.
  EXPECT_EQ(snap[0].Conflicting[0].List[2].BlockHeight, 3u);
  EXPECT_EQ(snap[1].VtxPool.size(), 2u);
  int vtxs = 0;
  t.ScanAllVtx<TestPreview>(
      [&](ByteView, const Address&, const std::shared_ptr<types::VmTxState>& v) { vtxs += v ? 1 : 0; });
  // One result, three conflicting elements and two pool entries each carry a vtx.
  EXPECT_EQ(vtxs, 6);

  // The preview is built anew with equal fields: the key comes from the vtx's content, not from
  // the object that was written.
  ASSERT_FALSE(t.DelVtxFromPool(Addr(50, 2), Preview(1, 7, 1)));
  EXPECT_EQ(t.ReadVtxFromPool<TestPreview>(Addr(50, 2), 7).size(), 1u);
  ASSERT_FALSE(t.DelAllVtxFromPoolByHeight(Addr(50, 2), 7));
  EXPECT_TRUE(t.ReadVtxFromPool<TestPreview>(Addr(50, 2), 7).empty());
  t.DelAccountConflicting(Addr(1), Addr(2), 4);
  EXPECT_FALSE(t.ReadAccountConflicting<TestPreview>(Addr(1), Addr(2), 4));
  ASSERT_FALSE(t.DelAccountResult(Addr(1), Addr(2), 3));
  EXPECT_TRUE(t.GenerateSnapshot<TestPreview>().empty());  // only a hash table left
}

TEST_F(VmPreviewTest, HashTables) {
  auto [none, err] = t.ReadHashTable(3);
  // A round never written is an error, unlike the round stored without a tree just below.
  EXPECT_EQ(ErrCode(err), util::cerrors::E_DB_NotFound);
  ASSERT_FALSE(t.WriteHashTable(nullptr, 3));
  auto [empty, err2] = t.ReadHashTable(3);
  EXPECT_FALSE(err2);
  EXPECT_FALSE(empty);
  auto mt = types::MerkleTree::BuildMerkleTreeFromDigestArray({Dig(1), Dig(2), Dig(3)});
  ASSERT_FALSE(t.WriteHashTable(mt.get(), 4));
  auto [tree, err3] = t.ReadHashTable(4);
  ASSERT_FALSE(err3);
  ASSERT_TRUE(tree);
  EXPECT_EQ(*tree->GetRootHash(), *mt->GetRootHash());
  std::vector<std::pair<RoundNum, bool>> seen;
  t.ScanAllHashTables([&](const types::MerkleTree* m, RoundNum r) { seen.push_back({r, m != nullptr}); });
  // The scan follows key order, so round 3 comes before round 4, and the empty record is still
  // reported, with a null tree.
  EXPECT_EQ(seen, (std::vector<std::pair<RoundNum, bool>>{{3, false}, {4, true}}));
  ASSERT_FALSE(t.DelHashTable(3));
  EXPECT_EQ(ErrCode(t.ReadHashTable(3).second), util::cerrors::E_DB_NotFound);
}

TEST_F(VmPreviewTest, CorruptRecordsAreSkippedNeverDeleted) {
  ASSERT_FALSE(t.WriteAccountResult(Addr(1), Addr(2), 3, Preview(1, 1, 1)));
  ConflictingVmPreviewResult<TestPreview> g{Addr(2), 4, {Preview(1, 1, 1), Preview(2, 1, 1)}};
  ASSERT_FALSE(t.WriteAccountConflicting(Addr(1), Addr(2), 4, g));
  // Writes through the store itself to get past the record encoding. This overwrites the group's
  // element 1, so the number of keys stays at three.
  ASSERT_FALSE(t.GetDataStorage()->Write(VmPreviewResultStorage::conflictingKey(Addr(1), Addr(2), 4, 1), B({1})));
  // A different caller makes this a new fourth key, next to the good result of the same address.
  ASSERT_FALSE(t.GetDataStorage()->Write(VmPreviewResultStorage::resultKey(Addr(1), 0, Addr(3), 1), B({1, 2})));
  // Reads must give the same answer and leave the table alone in both modes, so the second pass
  // would also notice anything the first one removed.
  for (bool writable : {true, false}) {
    t.SetWritable(writable);
    auto snap = t.GenerateSnapshot<TestPreview>();
    ASSERT_EQ(snap.size(), 1u);
    // Of the two result records only the one that decodes is listed; likewise one of the two group
    // elements below.
    EXPECT_EQ(snap[0].Results.size(), 1u);
    EXPECT_EQ(snap[0].Conflicting[0].List.size(), 1u);
    auto group = t.ReadAccountConflicting<TestPreview>(Addr(1), Addr(2), 4);
    ASSERT_TRUE(group);
    EXPECT_EQ(group->List.size(), 1u);
    EXPECT_EQ(t.ReadAccountInfo<TestPreview>(Addr(1)).Results.size(), 1u);
    EXPECT_EQ(t.GetDataStorage()->GetKeyCount(), 4);  // nothing deleted
  }
}

}  // namespace
}  // namespace qc::ledger::store
