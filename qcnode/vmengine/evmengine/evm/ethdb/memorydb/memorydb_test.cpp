/*
 * Checks the in-memory store through its public interface: empty values, behaviour after closing,
 * iteration order and bounds, the isolation of iterators and snapshots, and batches. Small helpers
 * turn strings into byte views and back so that results compare as text. An Error counts as true
 * when it holds a failure, so ASSERT_FALSE around a call means that it succeeded.
 */
#include "vmengine/evmengine/evm/ethdb/memorydb/memorydb.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qc::vmengine::evmengine::evm::ethdb::memorydb {
namespace {

ByteView v(const std::string& s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }
std::string s(ByteView b) { return std::string(b.begin(), b.end()); }

// Drains the iterator into key=value strings, so a single comparison covers order, keys and
// values. Afterwards the iterator is at its end.
std::vector<std::string> collect(Iterator& it) {
  std::vector<std::string> out;
  while (it.Next()) out.push_back(s(it.Key()) + "=" + s(it.Value()));
  return out;
}

// An empty value must differ from a missing key: k is present with zero bytes, while x gives the
// not-found error. Deleting the absent x still succeeds.
TEST(MemoryDB, EmptyValueIsStored) {
  Database db;
  ASSERT_FALSE(db.Put(v("k"), {}));
  auto has = db.Has(v("k"));
  ASSERT_TRUE(has.ok());
  EXPECT_TRUE(*has);
  auto got = db.Get(v("k"));
  ASSERT_TRUE(got.ok());
  EXPECT_TRUE(got->empty());
  auto missing = db.Get(v("x"));
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(Error::Same(missing.error(), errMemorydbNotFound));
  EXPECT_FALSE(*db.Has(v("x")));
  EXPECT_FALSE(db.Delete(v("x")));
}

TEST(MemoryDB, Closed) {
  Database db;
  ASSERT_FALSE(db.Put(v("a"), v("1")));
  ASSERT_FALSE(db.Close());
  EXPECT_EQ(db.Has(v("a")).error().text(), "database closed");
  EXPECT_TRUE(Error::Same(db.Get(v("a")).error(), errMemorydbClosed));
  EXPECT_TRUE(Error::Same(db.Put(v("a"), v("1")), errMemorydbClosed));
  EXPECT_TRUE(Error::Same(db.Delete(v("a")), errMemorydbClosed));
  EXPECT_EQ(db.Len(), 0);
  // Iterators and snapshots of a closed database are created without an error and are simply
  // empty, unlike the single-key calls above.
  auto it = db.NewIterator({}, {});
  EXPECT_FALSE(it->Next());
  auto snap = db.NewSnapshot();
  ASSERT_TRUE(snap.ok());
  EXPECT_FALSE(*(*snap)->Has(v("a")));
  auto b = db.NewBatch();
  // Queuing does not touch the database, so the closed state shows up only in Write.
  b->Put(v("a"), v("1"));
  EXPECT_TRUE(Error::Same(b->Write(), errMemorydbClosed));
  EXPECT_FALSE(db.Close());
  EXPECT_EQ(db.Stat("x").error().text(), "unknown property");
}

TEST(MemoryDB, IteratorPrefixAndStart) {
  // The bound is prefix plus start. In the row with b and \x80 it is b\x80, and b\xff passes only
  // if bytes compare as unsigned.
  struct Case {
    std::string prefix, start;
    std::vector<std::string> want;
  } cases[] = {
      {"", "", {"ab=0", "abb=1", "abc=2", "abd=3", "ac=4", "b\xff=5"}},
      {"ab", "c", {"abc=2", "abd=3"}},
      {"ab", "", {"ab=0", "abb=1", "abc=2", "abd=3"}},
      {"", "abc", {"abc=2", "abd=3", "ac=4", "b\xff=5"}},
      {"b", "\x80", {"b\xff=5"}},
      {"z", "", {}},
  };
  Database db;
  // Inserted out of order, so a sorted result cannot come from insertion order.
  std::vector<std::string> keys = {"ac", "abd", "b\xff", "abb", "ab", "abc"};
  std::vector<std::string> vals = {"4", "3", "5", "1", "0", "2"};
  for (size_t i = 0; i < keys.size(); ++i) ASSERT_FALSE(db.Put(v(keys[i]), v(vals[i])));
  for (const auto& c : cases) {
    auto it = db.NewIterator(v(c.prefix), v(c.start));
    EXPECT_EQ(collect(*it), c.want) << c.prefix << "/" << c.start;
    EXPECT_FALSE(it->Next());
    EXPECT_TRUE(it->Key().empty());
    EXPECT_TRUE(it->Value().empty());
    EXPECT_FALSE(it->Error());
  }
  auto it = db.NewIterator({}, {});
  ASSERT_TRUE(it->Next());
  it->Release();
  EXPECT_FALSE(it->Next());
}

TEST(MemoryDB, IteratorAndSnapshotKeepCreationContents) {
  Database db;
  ASSERT_FALSE(db.Put(v("a"), v("old")));
  auto it = db.NewIterator({}, {});
  auto snap = *db.NewSnapshot();
  ASSERT_FALSE(db.Put(v("a"), v("new")));
  ASSERT_FALSE(db.Put(v("b"), v("x")));
  // The iterator still yields the old value and does not see b, since Put swaps in a new value
  // object and leaves the shared one alone.
  EXPECT_EQ(collect(*it), std::vector<std::string>{"a=old"});
  EXPECT_EQ(s(*snap->Get(v("a"))), "old");
  EXPECT_FALSE(*snap->Has(v("b")));
  EXPECT_TRUE(Error::Same(snap->Get(v("b")).error(), errMemorydbNotFound));
  snap->Release();
  EXPECT_EQ(snap->Get(v("a")).error().text(), "snapshot released");
  EXPECT_TRUE(Error::Same(snap->Has(v("a")).error(), errSnapshotReleased));
}

TEST(MemoryDB, BatchOrderSizeAndRewrite) {
  Database db;
  auto b = db.NewBatch();
  b->Put(v("k"), v("vv"));
  // One key byte plus two value bytes make 3. The deletion below adds its key byte for 4, although
  // it cancels the Put.
  EXPECT_EQ(b->ValueSize(), 3);
  b->Delete(v("k"));
  EXPECT_EQ(b->ValueSize(), 4);
  ASSERT_FALSE(b->Write());
  EXPECT_FALSE(*db.Has(v("k")));
  b->Reset();
  EXPECT_EQ(b->ValueSize(), 0);
  // The reverse of the first round: with the deletion queued first, the Put wins and the key
  // exists.
  b->Delete(v("k"));
  b->Put(v("k"), v("vv"));
  ASSERT_FALSE(b->Write());
  EXPECT_EQ(s(*db.Get(v("k"))), "vv");
  ASSERT_FALSE(db.Delete(v("k")));
  ASSERT_FALSE(b->Write());  // the batch keeps its records
  EXPECT_EQ(s(*db.Get(v("k"))), "vv");
}

// Records each key it is given and fails on the second call, so seen shows how far Replay got.
class failingWriter : public KeyValueWriter {
 public:
  Error Put(ByteView key, ByteView) override { return record(key); }
  Error Delete(ByteView key) override { return record(key); }
  std::vector<std::string> seen;

 private:
  Error record(ByteView key) {
    seen.push_back(s(key));
    if (seen.size() == 2) return Error::Text("boom");
    return Error();
  }
};

TEST(MemoryDB, ReplayStopsAtFirstFailure) {
  Database db;
  auto b = db.NewBatch();
  b->Put(v("a"), v("1"));
  b->Delete(v("b"));
  b->Put(v("c"), v("3"));
  failingWriter w;
  EXPECT_EQ(b->Replay(w).text(), "boom");
  EXPECT_EQ(w.seen, (std::vector<std::string>{"a", "b"}));
  Database other;
  ASSERT_FALSE(b->Replay(other));
  // The failed replay left the batch intact, so all three records run here: a and c are stored,
  // and deleting the absent b changes nothing.
  EXPECT_EQ(other.Len(), 2);
}

}  // namespace
}  // namespace qc::vmengine::evmengine::evm::ethdb::memorydb
