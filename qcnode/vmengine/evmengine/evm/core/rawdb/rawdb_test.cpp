/*
 * Tests the typed accessors and the database wrapper against a store in memory. Most tests write
 * through one layer and read through the other: an accessor's write is checked with a raw Get of
 * the expected key bytes, or raw bytes are planted for an accessor to read. This pins the stored
 * layout as well as the round trip. Failures come from two small fakes, one refusing writes and
 * one refusing reads, and logCapture collects what the accessors log meanwhile.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "vmengine/evmengine/evm/core/rawdb/accessors.h"
#include "vmengine/evmengine/evm/core/rawdb/database.h"
#include "vmengine/evmengine/evm/ethdb/memorydb/memorydb.h"
#include "vmengine/evmengine/evm/log/log.h"

namespace qc::vmengine::evmengine::evm::rawdb {
namespace {

Bytes b(const std::string& s) { return Bytes(s.begin(), s.end()); }
// A hash of 32 equal bytes. Hashes made this way sort in the order of v, which the iterator tests
// rely on for the order of what they meet.
Hash h(uint8_t v) {
  Hash x{};
  x.fill(v);
  return x;
}
// Takes the first part by value, so the caller's bytes stay as they were and calls can be nested
// to join three parts.
Bytes cat(Bytes a, const Bytes& c) {
  a.insert(a.end(), c.begin(), c.end());
  return a;
}

// Records every log record for the test's lifetime.
struct logCapture {
  // The handler keeps a pointer to this object, so a logCapture must stay where it was built while
  // it is installed. The handler is the root logger's and so sees the records of the whole
  // process.
  logCapture() {
    log::Root().SetHandler(log::FuncHandler([this](const log::Record& r) {
      records.push_back(r);
      return Error();
    }));
  }
  // Takes the handler out before the records are destroyed; a later log call would otherwise write
  // through a dangling pointer. The handler installed earlier is not restored, as records are
  // simply discarded from here on.
  ~logCapture() { log::Root().SetHandler(log::DiscardHandler()); }
  std::vector<log::Record> records;
};

// A writer whose every write fails.
class failingWriter : public ethdb::KeyValueWriter {
 public:
  Error Put(ByteView, ByteView) override { return Error::Text("disk full"); }
  Error Delete(ByteView) override { return Error::Text("disk full"); }
};

// The number is eight bytes, big endian: 0,0,0,0,0,0,1,0 is 1 * 256 + 0 = 256. One byte fewer or
// more reads as none, and so does a hash with no entry, h(2). The cases overwrite the same key in
// turn.
TEST(Rawdb, ReadHeaderNumber) {
  auto db = NewMemoryDatabase();
  struct tc {
    Bytes value;
    std::optional<uint64_t> want;
  } cases[] = {
      {Bytes{0, 0, 0, 0, 0, 0, 1, 0}, 256},
      {Bytes(7, 1), std::nullopt},
      {Bytes(9, 1), std::nullopt},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(db->Put(headerNumberKey(h(1)), c.value));
    EXPECT_EQ(ReadHeaderNumber(*db, h(1)), c.want);
  }
  EXPECT_EQ(ReadHeaderNumber(*db, h(2)), std::nullopt);
}

// The length of the stored value picks the form: under 32 bytes a big-endian block number (01 00
// is 256), exactly 32 a block hash, and longer the RLP entry.
TEST(Rawdb, ReadTxLookupEntryForms) {
  auto db = NewMemoryDatabase();
  logCapture logs;
  ASSERT_FALSE(db->Put(txLookupKey(h(1)), Bytes{0x01, 0x00}));
  EXPECT_EQ(ReadTxLookupEntry(*db, h(1)).value(), 256u);
  // A block hash: the number is looked up under "H" + hash.
  ASSERT_FALSE(db->Put(txLookupKey(h(2)), h(9).Bytes()));
  ASSERT_FALSE(db->Put(headerNumberKey(h(9)), Bytes{0, 0, 0, 0, 0, 0, 0, 7}));
  EXPECT_EQ(ReadTxLookupEntry(*db, h(2)).value(), 7u);
  // The legacy RLP form.
  LegacyTxLookupEntry e{h(3), 42, 1};
  ASSERT_FALSE(db->Put(txLookupKey(h(3)), rlp::EncodeToBytes(e).value()));
  // The answer is the entry's BlockIndex, 42, and not its Index, 1.
  EXPECT_EQ(ReadTxLookupEntry(*db, h(3)).value(), 42u);
  // Empty (block 0 as written) and undecodable values give none.
  ASSERT_FALSE(db->Put(txLookupKey(h(4)), Bytes{}));
  EXPECT_EQ(ReadTxLookupEntry(*db, h(4)).value(), std::nullopt);
  // Forty bytes are too long for a hash, so they are decoded as RLP. A first byte of 0xff
  // announces a list with an eight-byte length, here far beyond the input, so decoding fails.
  ASSERT_FALSE(db->Put(txLookupKey(h(5)), Bytes(40, 0xff)));
  EXPECT_EQ(ReadTxLookupEntry(*db, h(5)).value(), std::nullopt);
  // The single record belongs to the undecodable value: the empty one gives none without logging.
  ASSERT_EQ(logs.records.size(), 1u);
  EXPECT_EQ(logs.records[0].Msg, "Invalid transaction lookup entry RLP");
  EXPECT_EQ(logs.records[0].Level, log::LvlError);
}

// A store whose reads fail (refusing a key, or every key once `down`) over
// a store in memory.
class failingReads final : public ethdb::KeyValueReader {
 public:
  // Keeps a reference and not a share, so the inner store must outlive this reader.
  explicit failingReads(ethdb::KeyValueReader& inner) : inner_(inner) {}
  Result<bool> Has(ByteView key) override {
    // Has is refused along with Get. A reader that asks Has to tell a missing key from a failing
    // store must get the failure there too.
    if (refuses(key)) return failure();
    return inner_.Has(key);
  }
  Result<Bytes> Get(ByteView key) override {
    if (refuses(key)) return failure();
    return inner_.Get(key);
  }
  bool down = false;
  std::optional<Bytes> refused;

 private:
  bool refuses(ByteView key) const { return down || (refused && Bytes(key.begin(), key.end()) == *refused); }
  static Error failure() { return Error::Text("leveldb: closed: store /x/contract_db did not open again"); }
  ethdb::KeyValueReader& inner_;
};

// A lookup the store cannot read is its failure, not "no such transaction"
// (which a client is told as null): its own entry, and the block number
// that an entry of a block hash names. Before, a failed read gave none.
TEST(Rawdb, ALookupTheStoreCannotReadIsItsFailure) {
  auto db = NewMemoryDatabase();
  ASSERT_FALSE(db->Put(txLookupKey(h(1)), Bytes{0x05}));
  ASSERT_FALSE(db->Put(txLookupKey(h(2)), h(9).Bytes()));
  ASSERT_FALSE(db->Put(headerNumberKey(h(9)), Bytes{0, 0, 0, 0, 0, 0, 0, 7}));
  failingReads reads(*db);
  EXPECT_EQ(ReadTxLookupEntry(reads, h(1)).value(), 5u);
  EXPECT_EQ(ReadTxLookupEntry(reads, h(3)).value(), std::nullopt) << "a hash the store holds no entry of";
  // Refuses just the second read: the transaction's entry is still readable and names h(9), and
  // the failure comes from looking up that block's number.
  reads.refused = headerNumberKey(h(9));
  const Result<std::optional<uint64_t>> viaHash = ReadTxLookupEntry(reads, h(2));
  ASSERT_FALSE(viaHash.ok());
  EXPECT_NE(viaHash.error().text().find("store /x/contract_db"), std::string::npos);
  reads.down = true;
  // With the store down, h(3), which gave none above, fails as well: absence can be reported only
  // when the store could answer.
  for (uint8_t n : {1, 2, 3}) {
    const Result<std::optional<uint64_t>> r = ReadTxLookupEntry(reads, h(n));
    ASSERT_FALSE(r.ok()) << int(n);
    EXPECT_NE(r.error().text().find("did not open again"), std::string::npos) << r.error().text();
  }
}

// Code may lie under its bare hash or under "c" and the hash. ReadCode and HasCode accept both
// places, the WithPrefix variants only the second. Once both hold a value, the prefixed one is
// returned, as "new" over "legacy" shows.
TEST(Rawdb, CodeLegacyAndPrefixed) {
  auto db = NewMemoryDatabase();
  ASSERT_FALSE(db->Put(h(1).Bytes(), b("legacy")));
  EXPECT_EQ(ReadCode(*db, h(1)), b("legacy"));
  EXPECT_TRUE(HasCode(*db, h(1)));
  EXPECT_FALSE(HasCodeWithPrefix(*db, h(1)));
  EXPECT_TRUE(ReadCodeWithPrefix(*db, h(1)).empty());
  ASSERT_FALSE(WriteCode(*db, h(1), b("new")));
  EXPECT_EQ(ReadCode(*db, h(1)), b("new"));
  EXPECT_TRUE(db->Has(cat(b("c"), h(1).Bytes())).value());
  EXPECT_FALSE(HasCode(*db, h(2)));
  EXPECT_TRUE(ReadCode(*db, h(2)).empty());
}

TEST(Rawdb, SnapshotEntries) {
  auto db = NewMemoryDatabase();
  ASSERT_FALSE(WriteSnapshotDisabled(*db));
  EXPECT_EQ(db->Get(b("SnapshotDisabled")).value(), (Bytes{0x34, 0x32}));
  ASSERT_FALSE(DeleteSnapshotDisabled(*db));
  EXPECT_FALSE(db->Has(b("SnapshotDisabled")).value());
  ASSERT_FALSE(WriteSnapshotRoot(*db, h(7)));
  EXPECT_EQ(db->Get(b("SnapshotRoot")).value(), h(7).Bytes());
  ASSERT_FALSE(WriteAccountSnapshot(*db, h(1), b("acc")));
  EXPECT_EQ(ReadAccountSnapshot(*db, h(1)), b("acc"));
  ASSERT_FALSE(WriteStorageSnapshot(*db, h(1), h(2), b("s2")));
  ASSERT_FALSE(WriteStorageSnapshot(*db, h(1), h(3), b("s3")));
  // A key of the wrong length under the account's prefix is skipped.
  ASSERT_FALSE(db->Put(cat(cat(b("o"), h(1).Bytes()), b("short")), b("x")));
  EXPECT_EQ(ReadStorageSnapshot(*db, h(1), h(3)), b("s3"));
  // A full key is 1 + 32 + 32 = 65 bytes and the planted one 1 + 32 + 5 = 38. It also sorts last,
  // as 's' is above 2 and 3, so the iterator has to pass over it and then end.
  auto it = IterateStorageSnapshots(*db, h(1));
  std::vector<Bytes> values;
  while (it->Next()) values.emplace_back(it->Value().begin(), it->Value().end());
  it->Release();
  EXPECT_EQ(values, (std::vector<Bytes>{b("s2"), b("s3")}));
  ASSERT_FALSE(DeleteStorageSnapshot(*db, h(1), h(2)));
  EXPECT_TRUE(ReadStorageSnapshot(*db, h(1), h(2)).empty());
}

TEST(Rawdb, FailedWritesReachTheCallerAndAreLogged) {
  failingWriter w;
  logCapture logs;
  // Pairs a call with the message it must both log and return. The calls capture the writer by
  // reference and run only in the loop below.
  struct tc {
    std::function<Error()> call;
    std::string msg;
  } cases[] = {
      {[&] { return WriteSnapshotDisabled(w); }, "Failed to store snapshot disabled flag"},
      {[&] { return DeleteSnapshotRoot(w); }, "Failed to remove snapshot root"},
      {[&] { return WriteAccountSnapshot(w, h(1), b("x")); }, "Failed to store account snapshot"},
      {[&] { return DeleteStorageSnapshot(w, h(1), h(2)); }, "Failed to delete storage snapshot"},
      {[&] { return WriteSnapshotJournal(w, b("j")); }, "Failed to store snapshot journal"},
      {[&] { return DeleteSnapshotRecoveryNumber(w); }, "Failed to remove snapshot recovery number"},
      {[&] { return WriteCode(w, h(1), b("c")); }, "Failed to store contract code"},
      {[&] { return WritePreimages(w, {{h(1), b("p")}}); }, "Failed to store trie preimage"},
      {[&] { return WriteLegacyTrieNode(w, h(1), b("n")); }, "Failed to store legacy trie node"},
      {[&] { return WriteAccountTrieNode(w, b("p"), b("n")); }, "Failed to store account trie node"},
      {[&] { return WriteStorageTrieNode(w, h(1), b("p"), b("n")); }, "Failed to store storage trie node"},
      {[&] { return AddCodeToFetch(w, h(1)); }, "Failed to put code to fetch"},
      {[&] { return DeleteCodeToFetch(w, h(1)); }, "Failed to delete code to fetch"},
  };
  for (const auto& c : cases) {
    // Cleared for each case, so that the count of one below speaks for this call alone.
    logs.records.clear();
    Error err = c.call();
    ASSERT_TRUE(err) << c.msg;
    EXPECT_EQ(err.text(), c.msg + ": disk full");
    ASSERT_EQ(logs.records.size(), 1u) << c.msg;
    EXPECT_EQ(logs.records[0].Level, log::LvlCrit);
    EXPECT_EQ(logs.records[0].Msg, c.msg);
    // Guards the index below: subtracting 2 from a smaller unsigned size would wrap around. The
    // context alternates keys and values, so the last key stands second from the end.
    ASSERT_GE(logs.records[0].Ctx.size(), 2u);
    EXPECT_EQ(std::get<std::string>(logs.records[0].Ctx[logs.records[0].Ctx.size() - 2].v), "err");
  }
  // The sync writers return the store's failure as it is.
  EXPECT_EQ(WriteSyncRoot(w, h(1)).text(), "disk full");
  EXPECT_EQ(WriteSyncSegment(w, h(1), b("s")).text(), "disk full");
  EXPECT_EQ(WriteSyncStorageTrie(w, h(1), h(2)).text(), "disk full");
}

// The scheme decides which arguments form the key. HashScheme uses the hash alone, so owner and
// path play no part. PathScheme ignores the hash: a zero owner gives "A" and the path, another
// owner gives "O", the owner and the path.
TEST(Rawdb, WriteTrieNodeSchemes) {
  auto db = NewMemoryDatabase();
  ASSERT_FALSE(WriteTrieNode(*db, h(5), b("path"), h(1), b("n1"), HashScheme));
  EXPECT_EQ(ReadLegacyTrieNode(*db, h(1)), b("n1"));
  ASSERT_FALSE(WriteTrieNode(*db, Hash{}, Bytes{1, 2}, h(2), b("n2"), PathScheme));
  EXPECT_EQ(db->Get(Bytes{'A', 1, 2}).value(), b("n2"));
  ASSERT_FALSE(WriteTrieNode(*db, h(5), Bytes{3}, h(3), b("n3"), PathScheme));
  EXPECT_EQ(db->Get(cat(cat(b("O"), h(5).Bytes()), Bytes{3})).value(), b("n3"));
  EXPECT_EQ(WriteTrieNode(*db, h(5), Bytes{3}, h(3), b("n3"), "other").text(), "Unknown scheme other");
}

TEST(Rawdb, ClearPrefixInBatches) {
  auto db = NewMemoryDatabase();
  // 3,000 keys of 40 bytes: more than 102,400 bytes of deletions.
  for (int i = 0; i < 3000; ++i) {
    // The prefix is 13 bytes, so bytes 13 and 14 are the first after it. They hold i in two bytes,
    // which keeps the keys distinct: 2999 is stored as 0x0B, 0xB7.
    Bytes key = cat(b("sync_segments"), Bytes(27, 0));
    key[13] = uint8_t(i >> 8);
    key[14] = uint8_t(i);
    ASSERT_FALSE(db->Put(key, Bytes{1}));
  }
  // Shares "sync_" with the deleted keys but not the whole prefix, so it must survive.
  ASSERT_FALSE(db->Put(b("sync_root"), h(1).Bytes()));
  ASSERT_FALSE(ClearAllSyncSegments(*db));
  auto it = db->NewIterator(b("sync_segments"), {});
  EXPECT_FALSE(it->Next());
  EXPECT_TRUE(db->Has(b("sync_root")).value());
}

TEST(Rawdb, SyncProgress) {
  auto db = NewMemoryDatabase();
  // With nothing stored, the root reads as the zero hash and not as an error.
  EXPECT_EQ(ReadSyncRoot(*db).value(), Hash{});
  ASSERT_FALSE(WriteSyncRoot(*db, h(4)));
  EXPECT_EQ(ReadSyncRoot(*db).value(), h(4));

  ASSERT_FALSE(WriteSyncSegment(*db, h(1), h(2).Bytes()));
  // Its key is 13 + 32 + 5 = 50 bytes against 77 for a full one, so the iterator skips it and the
  // count below is 1.
  ASSERT_FALSE(WriteSyncSegment(*db, h(1), b("short")));
  ASSERT_FALSE(WriteSyncSegment(*db, h(3), h(2).Bytes()));
  auto it = NewSyncSegmentsIterator(*db, h(1));
  int n = 0;
  while (it->Next()) {
    auto [root, start] = UnpackSyncSegmentKey(it->Key());
    EXPECT_EQ(root, h(1));
    EXPECT_EQ(start, h(2).Bytes());
    ++n;
  }
  EXPECT_EQ(n, 1);
  ASSERT_FALSE(ClearSyncSegments(*db, h(1)));
  EXPECT_FALSE(NewSyncSegmentsIterator(*db, h(1))->Next());
  EXPECT_TRUE(NewSyncSegmentsIterator(*db, h(3))->Next());

  ASSERT_FALSE(WriteSyncStorageTrie(*db, h(1), h(2)));
  ASSERT_FALSE(WriteSyncStorageTrie(*db, h(5), h(6)));
  // The seek bytes follow the prefix and say where to start: h(5) passes over the entry of h(1),
  // and an empty seek, used further down, starts at the first entry.
  auto st = NewSyncStorageTriesIterator(*db, h(5).Bytes());
  ASSERT_TRUE(st->Next());
  EXPECT_EQ(UnpackSyncStorageTrieKey(st->Key()), std::make_pair(h(5), h(6)));
  EXPECT_FALSE(st->Next());
  ASSERT_FALSE(ClearSyncStorageTrie(*db, h(1)));
  st = NewSyncStorageTriesIterator(*db, {});
  ASSERT_TRUE(st->Next());
  EXPECT_EQ(UnpackSyncStorageTrieKey(st->Key()).first, h(5));
  ASSERT_FALSE(ClearAllSyncStorageTries(*db));
  EXPECT_FALSE(NewSyncStorageTriesIterator(*db, {})->Next());

  ASSERT_FALSE(AddCodeToFetch(*db, h(8)));
  // Three bytes where a real key has 2 + 32 = 34, so the iterator must not yield it, neither now
  // nor after the real key is deleted.
  ASSERT_FALSE(db->Put(b("CPx"), Bytes{}));
  auto ct = NewCodeToFetchIterator(*db);
  ASSERT_TRUE(ct->Next());
  EXPECT_EQ(Bytes(ct->Key().begin(), ct->Key().end()), cat(b("CP"), h(8).Bytes()));
  EXPECT_FALSE(ct->Next());
  ASSERT_FALSE(DeleteCodeToFetch(*db, h(8)));
  EXPECT_FALSE(NewCodeToFetchIterator(*db)->Next());
}

TEST(Rawdb, PreimagesUnderTheirPrefix) {
  auto db = NewMemoryDatabase();
  ASSERT_FALSE(WritePreimages(*db, {{h(1), b("one")}, {h(2), b("two")}}));
  // Reading the second of two entries shows that the whole map was written, not just its first
  // item.
  EXPECT_EQ(ReadPreimage(*db, h(2)), b("two"));
  EXPECT_EQ(db->Get(cat(b("secure-key-"), h(1).Bytes())).value(), b("one"));
  EXPECT_TRUE(ReadPreimage(*db, h(3)).empty());
}

TEST(Rawdb, AncientOperationsAreRefused) {
  auto db = NewMemoryDatabase();
  EXPECT_EQ(db->HasAncient("headers", 0).error(), errNotSupported);
  EXPECT_EQ(db->Ancient("headers", 0).error(), errNotSupported);
  EXPECT_EQ(db->AncientRange("headers", 0, 1, 1).error(), errNotSupported);
  EXPECT_EQ(db->Ancients().error(), errNotSupported);
  EXPECT_EQ(db->Tail().error(), errNotSupported);
  EXPECT_EQ(db->AncientSize("headers").error(), errNotSupported);
  EXPECT_EQ(db->AncientDatadir().error(), errNotSupported);
  EXPECT_EQ(db->ModifyAncients([](ethdb::AncientWriteOp&) { return Error(); }).error(), errNotSupported);
  EXPECT_EQ(db->TruncateHead(1), errNotSupported);
  EXPECT_EQ(db->TruncateTail(1), errNotSupported);
  EXPECT_EQ(db->Sync(), errNotSupported);
  // A null function does no harm here, as the call is refused before the function would be used.
  EXPECT_EQ(db->MigrateTable("x", nullptr), errNotSupported);
  bool called = false;
  // The callback does run; the error that comes back is the one it got from its own ancient read.
  Error err = db->ReadAncients([&](ethdb::AncientReaderOp& op) {
    called = true;
    return op.Ancients().error();
  });
  EXPECT_TRUE(called);
  EXPECT_EQ(err.text(), "this operation is not supported");
  EXPECT_EQ(errNotSupported.text(), "this operation is not supported");
}

}  // namespace
}  // namespace qc::vmengine::evmengine::evm::rawdb
