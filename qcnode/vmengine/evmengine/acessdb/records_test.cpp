/*
 * Checks how records are split, read back and replaced, using an in-memory store for the results
 * and a recording writer for the order of writes. Most tests put a record with PutRecord and read
 * it with both GetRecord and ReadRecord, since the two differ only in how they report a record
 * that is not there. Values come from a repeatable generator, so a wrong byte shows in a plain
 * comparison.
 */
#include "vmengine/evmengine/acessdb/records.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "vmengine/evmengine/evm/ethdb/memorydb/memorydb.h"

namespace qc::vmengine::evmengine::acessdb {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes recordsKey(uint8_t tag) { return Bytes(32, tag); }

// The same size and seed give the same bytes. The unsigned arithmetic wraps by definition, and
// each byte is taken from the top of the state.
Bytes recordsValue(size_t n, uint8_t seed) {
  Bytes v(n);
  uint32_t x = seed * 2654435761u + 1;
  for (auto& b : v) {
    x = x * 1103515245u + 12345u;
    b = static_cast<uint8_t>(x >> 24);
  }
  return v;
}

// The keys a store holds, in order.
std::vector<Bytes> recordsKeys(evm::ethdb::KeyValueStore& db) {
  std::vector<Bytes> keys;
  // No prefix and no start key, so the walk covers the whole store.
  auto it = db.NewIterator({}, {});
  while (it->Next()) keys.emplace_back(it->Key().begin(), it->Key().end());
  return keys;
}

TEST(BlockRecords, ValuesReadBackWholeOrFromPiecesOfBoundedSize) {
  // The sizes sit on the limits: 16384 bytes stay whole, 16385 make two pieces, an exact multiple
  // makes no empty extra piece, and five pieces plus 17 bytes make six.
  struct Case {
    size_t size;
    size_t pieces;  // 0: stored whole under the key
  } cases[] = {
      {1, 0},
      {recordPieceBytes, 0},
      {recordPieceBytes + 1, 2},
      {3 * recordPieceBytes, 3},
      {5 * recordPieceBytes + 17, 6},
  };
  for (const auto& c : cases) {
    auto db = evm::ethdb::memorydb::New();
    const Bytes key = recordsKey(0xa5), value = recordsValue(c.size, 3);
    ASSERT_FALSE(PutRecord(*db, key, value)) << c.size;
    std::vector<Bytes> want;
    if (c.pieces == 0) {
      want.push_back(key);
    } else {
      // The head's key is the beginning of every piece's key, so it sorts before them and want is
      // already in store order.
      want.push_back(recordHeadKey(key));
      for (uint32_t i = 0; i < c.pieces; ++i) want.push_back(recordPieceKey(key, i));
    }
    // Comparing the full key list also shows that no entry of the other form is left.
    EXPECT_EQ(recordsKeys(*db), want) << c.size;
    auto it = db->NewIterator({}, {});
    while (it->Next()) EXPECT_LE(it->Value().size(), recordPieceBytes) << c.size;
    auto got = GetRecord(*db, key);
    ASSERT_TRUE(got.ok()) << c.size << ": " << got.error().text();
    EXPECT_EQ(*got, value) << c.size;
    auto read = ReadRecord(*db, key);
    ASSERT_TRUE(read.ok() && *read) << c.size;
    EXPECT_EQ(**read, value) << c.size;
  }
}

TEST(BlockRecords, AWholeRecordOfAnySizeReadsAsBefore) {
  auto db = evm::ethdb::memorydb::New();
  const Bytes key = recordsKey(0x11), value = recordsValue(40 * recordPieceBytes, 9);
  // Goes around PutRecord to store 40 pieces' worth under the key itself: the size limit binds
  // writes through PutRecord, not reads.
  ASSERT_FALSE(db->Put(key, value));
  auto got = GetRecord(*db, key);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, value);
  auto read = ReadRecord(*db, key);
  ASSERT_TRUE(read.ok() && *read);
  EXPECT_EQ(**read, value);
}

TEST(BlockRecords, AMissingRecordFailsAsTheStoreDoes) {
  auto db = evm::ethdb::memorydb::New();
  const Bytes key = recordsKey(0x22);
  auto got = GetRecord(*db, key);
  ASSERT_FALSE(got.ok());
  // The error must be that of the key itself, not of the head looked up after it.
  EXPECT_EQ(got.error().text(), db->Get(key).error().text());
  auto read = ReadRecord(*db, key);
  ASSERT_TRUE(read.ok());
  // The same absence is a success without a value here.
  EXPECT_FALSE(*read);
}

TEST(BlockRecords, APieceMissingOrCutOrABadHeadIsAnErrorNamingTheRecord) {
  // Three full pieces and one of 5 bytes, numbered 0 to 3, so piece 2 is an inner one and piece 3
  // the last.
  const Bytes key = recordsKey(0x33), value = recordsValue(3 * recordPieceBytes + 5, 1);
  struct Case {
    std::string name;
    // The three bad heads fail at different checks: 7 bytes is not a head, a length of 9 would
    // have been stored whole, and eight 0xff bytes would need 2^50 pieces, more than a four-byte
    // number can count.
    std::function<void(evm::ethdb::KeyValueStore&)> harm;
  } cases[] = {
      {"piece missing", [&](auto& db) { (void)db.Delete(recordPieceKey(key, 2)); }},
      {"last piece missing", [&](auto& db) { (void)db.Delete(recordPieceKey(key, 3)); }},
      {"piece cut", [&](auto& db) { (void)db.Put(recordPieceKey(key, 1), Bytes(100, 1)); }},
      {"head too short", [&](auto& db) { (void)db.Put(recordHeadKey(key), Bytes(7, 0)); }},
      {"head of a small length", [&](auto& db) { (void)db.Put(recordHeadKey(key), Bytes{0, 0, 0, 0, 0, 0, 0, 9}); }},
      {"head of a huge length", [&](auto& db) { (void)db.Put(recordHeadKey(key), Bytes(8, 0xff)); }},
  };
  for (const auto& c : cases) {
    auto db = evm::ethdb::memorydb::New();
    // This leaves no whole entry under the key, so the reads below must go through the harmed head
    // or pieces.
    ASSERT_FALSE(PutRecord(*db, key, value));
    c.harm(*db);
    auto got = GetRecord(*db, key);
    ASSERT_FALSE(got.ok()) << c.name;
    // The key is 32 bytes of 0x33 and is printed in hex in the message.
    EXPECT_NE(got.error().text().find("record 333333"), std::string::npos) << c.name << ": " << got.error().text();
    auto read = ReadRecord(*db, key);
    // Damage must not pass for a missing record, which would read as a success without a value.
    EXPECT_FALSE(read.ok()) << c.name;
  }
}

// The writes of a record, in order, into a writer that fails the put
// numbered failAt (from 1; 0: none).
struct recordsWriter final : evm::ethdb::KeyValueWriter {
  int failAt = 0, puts = 0;
  std::vector<std::string> ops;
  Error Put(evm::ethdb::ByteView k, evm::ethdb::ByteView) override {
    // Only the put with this number fails and it is not recorded; a later put would succeed and
    // show up in ops, so the list proves whether PutRecord stopped.
    if (++puts == failAt) return Error::Text("disk full");
    ops.push_back("put " + name(k));
    return Error();
  }
  Error Delete(evm::ethdb::ByteView k) override {
    ops.push_back("delete " + name(k));
    return Error();
  }
  static std::string name(evm::ethdb::ByteView k) {
    // Names are worked out against this one key, so the writer only suits records put under tag
    // 0x44.
    const Bytes key = recordsKey(0x44);
    if (Bytes(k.begin(), k.end()) == key) return "key";
    if (Bytes(k.begin(), k.end()) == recordHeadKey(key)) return "head";
    for (uint32_t i = 0; i < 8; ++i)
      if (Bytes(k.begin(), k.end()) == recordPieceKey(key, i)) return "piece " + std::to_string(i);
    return "other";
  }
};

TEST(BlockRecords, TheOtherFormGoesAfterTheNewOneAndAFailedPutEndsTheRecord) {
  const Bytes key = recordsKey(0x44);
  recordsWriter pieces;
  // Two full pieces and one of a single byte.
  ASSERT_FALSE(PutRecord(pieces, key, recordsValue(2 * recordPieceBytes + 1, 2)));
  EXPECT_EQ(pieces.ops, (std::vector<std::string>{"put piece 0", "put piece 1", "put piece 2", "put head",
                                                   "delete key"}));
  recordsWriter whole;
  ASSERT_FALSE(PutRecord(whole, key, recordsValue(100, 2)));
  // The head is deleted without asking whether there is one.
  EXPECT_EQ(whole.ops, (std::vector<std::string>{"put key", "delete head"}));
  recordsWriter failing;
  // The second put is piece 1, so neither piece 2, the head nor the delete of the key may follow.
  failing.failAt = 2;
  EXPECT_EQ(PutRecord(failing, key, recordsValue(3 * recordPieceBytes, 2)).text(), "disk full");
  EXPECT_EQ(failing.ops, std::vector<std::string>{"put piece 0"});
}

TEST(BlockRecords, ARecordPutAgainInTheOtherFormReadsAsTheNewOne) {
  auto db = evm::ethdb::memorydb::New();
  const Bytes key = recordsKey(0x55), big = recordsValue(3 * recordPieceBytes, 4), small = recordsValue(50, 5);
  // The order covers both changes of form, and the last put writes pieces over those the first big
  // record left behind.
  for (const Bytes* v : {&small, &big, &small, &big}) {
    ASSERT_FALSE(PutRecord(*db, key, *v));
    auto got = GetRecord(*db, key);
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(*got, *v);
    auto read = ReadRecord(*db, key);
    ASSERT_TRUE(read.ok() && *read);
    EXPECT_EQ(**read, *v);
  }
}

}  // namespace
}  // namespace qc::vmengine::evmengine::acessdb
