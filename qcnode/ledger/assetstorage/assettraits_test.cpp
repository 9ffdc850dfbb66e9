/*
 * Checks the trie traits by calling their static functions directly, without building a trie. The
 * tests cover key segments and prefixes, the byte forms of statistics and object records, hash
 * caching, and the grouping of table operations. Storage tests run on an in-memory table; the last
 * one wraps it in a storage that counts writes and also reads the inner table directly, to tell
 * gathered operations from applied ones.
 */
#include "ledger/assetstorage/assettraits.h"

#include <gtest/gtest.h>

#include "ledger/assetstorage/testutil_test.h"

namespace qc::ledger::assetstorage {
namespace {

using namespace testutil;
using OT = assetStorageMptTraits;
using ST = assetStatsMptTraits;

TEST(AssetTraits, SegmentsKeysAndHashes) {
  AssetObjectId oid{};
  oid[0] = 0xAB;
  // The high half of a byte comes first: 0xAB gives segment 0 = 0xA and segment 1 = 0xB. A
  // position past the last segment reads as 0.
  EXPECT_EQ(OT::KeySegmentAt(oid, 0), 0xA);
  EXPECT_EQ(OT::KeySegmentAt(oid, 1), 0xB);
  EXPECT_EQ(OT::KeySegmentAt(oid, 64), 0);
  AssetId aid{};
  aid[23] = 0x7F;
  // Byte 23 holds segments 46 and 47, so its low half 0xF is the last segment of an asset id.
  EXPECT_EQ(ST::KeySegmentAt(aid, 47), 0xF);
  EXPECT_EQ(ST::KeySegmentAt(aid, 48), 0);
  // Object ids branch over all 32 bytes.
  EXPECT_EQ(OT::KeySegmentLimit(oid), 64);
  EXPECT_EQ(ST::KeySegmentLimit(aid), 48);

  // A prefix of p segments takes (p + 1) / 2 bytes, so 3 segments need 2 bytes. Once p reaches the
  // key's segment count the full width is written: 63 is still a prefix for an object id (32
  // bytes) but is past the end for an asset id (24 bytes).
  struct Case {
    int prefix;
    size_t objectBytes, assetBytes;
  } cases[] = {{0, 0, 0}, {1, 1, 1}, {2, 1, 1}, {3, 2, 2}, {47, 24, 24}, {48, 24, 24}, {63, 32, 24}, {0xFFFF, 32, 24}};
  for (const auto& c : cases) {
    EXPECT_EQ(OT::MarshalKey(oid, c.prefix).size(), c.objectBytes) << c.prefix;
    EXPECT_EQ(ST::MarshalKey(aid, c.prefix).size(), c.assetBytes) << c.prefix;
  }
  Bytes b31(31, 1);
  // 0xFFFF is beyond 64 segments, so a whole 32-byte key is expected and 31 bytes are refused.
  EXPECT_EQ(OT::UnmarshalKey(b31, 0xFFFF).error().text(), "Key Digest Size error");
  // Three segments need two bytes. The unused low half, 0xD, is kept as read, and the bytes after
  // it are zero.
  auto k = OT::UnmarshalKey(Bytes{0xAB, 0xCD}, 3);
  ASSERT_TRUE(k.ok());
  EXPECT_EQ((*k)[0], 0xAB);
  EXPECT_EQ((*k)[1], 0xCD);
  EXPECT_EQ((*k)[2], 0);
  EXPECT_EQ(OT::UnmarshalHash(Bytes(31, 0)).error().text(), "Hash Size error");

  Digest x = types::GetDigest(Bytes{1});
  EXPECT_EQ(OT::HashCombine(Digest{}, x), x);
  EXPECT_EQ(OT::HashCombine(x, Digest{}), x);
  // Two equal sides are still hashed together; only a blank side is passed over.
  EXPECT_EQ(OT::HashCombine(x, x), types::GetSumDigest({x.Byte(), x.Byte()}));
}

TEST(AssetTraits, StatsValueForms) {
  AssetObjectId a{}, b{};
  a[0] = 0xA;
  b[0] = 0xB;
  assetStatsValue v{CurrencyFromI64(15), {a, b}, {}};
  auto enc = v.Encode();
  ASSERT_TRUE(enc.ok());
  types::Buffer want;
  ASSERT_FALSE(types::BinaryWrites(want, CurrencyFromI64(15)));
  Bytes w = want.Take();
  // The count goes high byte first, so two ids are 0x00 0x02.
  w.push_back(0x00);
  w.push_back(0x02);
  w.insert(w.end(), a.begin(), a.end());
  w.insert(w.end(), b.begin(), b.end());
  EXPECT_EQ(*enc, w);
  assetStatsValue back;
  ASSERT_FALSE(back.Decode(*enc));
  EXPECT_EQ(back.Amount, v.Amount);
  EXPECT_EQ(back.ObjectList, v.ObjectList);
  EXPECT_EQ(back.hash, types::GetDigest(*enc));
  EXPECT_EQ(back.hash, v.MakeHash());
  // MakeHash has just filled v.hash, so a blank hash here shows that Copy drops the cached value.
  EXPECT_EQ(v.Copy().hash, Digest{});
  EXPECT_EQ(v.MarshalJSON(), "{\"Amount\":\"15\",\"Objects\":[" + a.MarshalJSON() + "," + b.MarshalJSON() + "]}");

  // A count that claims more ids than the bytes hold is refused before use.
  Bytes bad = *enc;
  // The two ids take the last 64 bytes and the count the 2 before them, so size - 66 is the
  // count's high byte. The count becomes 0xFF02, or 65282 ids, with 64 bytes left.
  bad[bad.size() - 66] = 0xFF;
  EXPECT_TRUE(back.Decode(bad));
  assetStatsValue big;
  // One more than the largest count that fits in 16 bits.
  big.ObjectList.resize(65536);
  EXPECT_FALSE(big.Encode().ok());
  EXPECT_EQ(big.MakeHash(), Digest{});
}

TEST(AssetTraits, ObjectLeafStorageForms) {
  auto st = std::make_shared<util::storage::MemDataStorage>();
  ASSERT_FALSE(st->Open("t", 0));
  assetTable table(st);
  assetTable* arg = &table;
  auto obj = makeObject(testAssetId("gold"), createdId(1, 0), 5);
  auto bin = OT::MarshalNodeData(obj->ObjectId, 1, arg, obj);
  ASSERT_TRUE(bin.ok());
  EXPECT_EQ(*bin, *obj->Encode());
  auto back = OT::UnmarshalNodeData(obj->ObjectId, 1, arg, *bin);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ((**back)->Hash, *obj->MakeHash());
  EXPECT_EQ(OT::MarshalNodeData(obj->ObjectId, 1, arg, std::nullopt).error().text(), "nodeData not AssetObject");
  StatsMemStorage* noMem = nullptr;
  EXPECT_EQ(ST::MarshalNodeData(AssetId{}, 1, noMem, std::nullopt).error().text(), "nodeData not AssetObject");
  // A non-blank hash is used as it stands; a blank one is computed and kept.
  Digest wrong = types::GetDigest(Bytes{9});
  obj->Hash = wrong;
  EXPECT_EQ(OT::GetNodeDataHash(obj, 0, arg), wrong);
  // Without blanking, the wrong digest set above would be returned again.
  obj->Hash = Digest{};
  EXPECT_EQ(OT::GetNodeDataHash(obj, 0, arg), *obj->MakeHash());
  EXPECT_EQ(obj->Hash, *obj->MakeHash());

  // The argument pointer is set but the table has no storage behind it, so the error comes from
  // assetTable itself.
  assetTable none(nullptr);
  assetTable* noneArg = &none;
  EXPECT_EQ(OT::ReadFromStorage(nullptr, Bytes{1}, noneArg).error().text(), "ldb error");
  EXPECT_EQ(OT::WriteToStorage(nullptr, {Bytes{1}, Bytes{2}}, noneArg).text(), "ldb error");
  StatsMemStorage mem;
  StatsMemStorage* memArg = &mem;
  EXPECT_EQ(ST::ReadFromStorage(nullptr, Bytes{1}, memArg).error().text(), "hashKey not found");
  ASSERT_FALSE(ST::WriteToStorage(nullptr, {Bytes{1}, Bytes{2}}, memArg));
  EXPECT_EQ(*ST::ReadFromStorage(nullptr, Bytes{1}, memArg), Bytes{2});
  // The map is keyed by the digest of the storage key, not by the key's own bytes.
  EXPECT_EQ(mem.count(types::GetDigest(Bytes{1})), 1u);
}

// Gathered writes and deletes are seen by reads and land in one batch.
TEST(AssetTraits, TableGroupsOneBatch) {
  auto mem = std::make_shared<util::storage::MemDataStorage>();
  ASSERT_FALSE(mem->Open("t", 0));
  killingStorage::Plan plan;
  auto st = std::make_shared<killingStorage>(mem, &plan);
  assetTable table(st);
  ASSERT_FALSE(table.Write({Bytes{1}, Bytes{10}}));
  EXPECT_EQ(plan.writes, 1);
  table.Begin();
  ASSERT_FALSE(table.Write({Bytes{2}, Bytes{20}}));
  ASSERT_FALSE(table.Delete(Bytes{1}));
  EXPECT_EQ(*table.Read(Bytes{2}), Bytes{20});
  EXPECT_FALSE(table.Read(Bytes{1}).ok());
  // The inner storage is read directly, past the gathered delete, and still has the old value.
  EXPECT_EQ(*mem->Read(Bytes{1}), Bytes{10});
  ASSERT_FALSE(table.Flush());
  // A put and a delete were gathered, yet the count rises by just one.
  EXPECT_EQ(plan.writes, 2);
  EXPECT_FALSE(mem->Read(Bytes{1}).ok());
  EXPECT_EQ(*mem->Read(Bytes{2}), Bytes{20});
  // Flush ended the first group; without a new Begin this write would go straight to the table and
  // Discard could not undo it.
  table.Begin();
  ASSERT_FALSE(table.Write({Bytes{3}, Bytes{30}}));
  table.Discard();
  EXPECT_FALSE(mem->Read(Bytes{3}).ok());
}

}  // namespace
}  // namespace qc::ledger::assetstorage
