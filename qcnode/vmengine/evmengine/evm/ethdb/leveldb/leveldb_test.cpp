/*
 * Runs the LevelDB-backed store against real folders and its metering against sample texts. A
 * store test opens a database in a temporary folder, writes and reads it, and in several cases
 * closes and reopens it to see what the disk kept; some damage the folder, fill a small tmpfs or
 * refuse writes through a LevelDB Env. The metering tests feed meterState::pass from a fixture's
 * texts and clock, with no database. An Error tests true when it holds a failure, so ASSERT_FALSE
 * around a write demands success. Log lines are caught through process-wide handlers, which have
 * to be taken off again before the capturing object goes.
 */
#include "vmengine/evmengine/evm/ethdb/leveldb/leveldb.h"

#include <gtest/gtest.h>
#include <leveldb/env.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "util/clog/clog.h"
#include "util/storage/ldbfolder/damage_test.h"
#include "util/storage/tmpfs_test.h"
#include "util/strfmt/strfmt.h"
#include "util/testsupport/testsupport.h"

namespace qc::vmengine::evmengine::evm::ethdb::leveldb {
namespace {

// A literal reaches this through const char*, so a zero byte would end it early; keys that hold
// 0x00 are written as Bytes{...} instead.
Bytes b(const std::string& s) { return Bytes(s.begin(), s.end()); }

// Declared ahead of the database in a test, so that the database is destroyed first and the folder
// outlives it. Within the struct, path is read from tmp and so has to stay below it.
struct tempDir {
  util::testsupport::TempFolder tmp{"evm-leveldb"};
  std::filesystem::path path = tmp.path();
};

// The handler keeps a pointer to this object, so the destructor must replace it; it installs the
// discarding handler, not the one that was set before. The mutex is needed because a store's
// metering task may log from its own thread.
struct logCapture {
  logCapture() {
    log::Root().SetHandler(log::FuncHandler([this](const log::Record& r) {
      std::lock_guard l(mu);
      records.push_back(r);
      return Error();
    }));
  }
  ~logCapture() { log::Root().SetHandler(log::DiscardHandler()); }
  // Returns the first record with that message. The pointer leads into records and outlives the
  // lock, so it holds good only until the vector grows or is cleared.
  const log::Record* find(const std::string& msg) {
    std::lock_guard l(mu);
    for (const auto& r : records) {
      if (r.Msg == msg) return &r;
    }
    return nullptr;
  }
  std::mutex mu;
  std::vector<log::Record> records;
};

// The text of the value under key in a record's pairs, quotes dropped; empty when absent.
std::string ctxText(const log::Record& r, const std::string& key) {
  // Ctx alternates keys and values, so the loop steps by two; the bound i + 1 < size leaves out a
  // last key that has no value.
  for (size_t i = 0; i + 1 < r.Ctx.size(); i += 2) {
    if (log::formatLogfmtValue(r.Ctx[i]) != key) continue;
    std::string v = log::formatLogfmtValue(r.Ctx[i + 1]);
    // A quoted "16.00 MiB" is 11 characters long; substr(1, 9) leaves the 9 between the quotes.
    if (v.size() >= 2 && v.front() == '"') v = v.substr(1, v.size() - 2);
    return v;
  }
  return "";
}

TEST(LevelDB, OperationsBatchesIteratorsSnapshots) {
  tempDir dir;
  auto db = New(dir.path.string(), 16, 16, "", false).value();
  EXPECT_EQ(db->Path(), dir.path.string());
  ASSERT_FALSE(db->Put(b("a1"), b("v1")));
  ASSERT_FALSE(db->Put(b("a2"), b("v2")));
  EXPECT_EQ(db->Get(b("a1")).value(), b("v1"));
  EXPECT_TRUE(Error::Same(db->Get(b("zz")).error(), errNotFound));
  EXPECT_FALSE(db->Has(b("zz")).value());

  // Taken before the batch is written, so the snapshot must go on showing a1, which the batch
  // deletes, and must not show b1, which it adds.
  auto snap = db->NewSnapshot().value();
  auto batch = db->NewBatch();
  ASSERT_FALSE(batch->Put(b("b1"), b("x")));
  ASSERT_FALSE(batch->Delete(b("a1")));
  // The size counts key and value bytes of a put and the key bytes of a delete: "b1" and "x" give
  // 3, "a1" gives 2, together 5.
  EXPECT_EQ(batch->ValueSize(), 2 + 1 + 2);
  ASSERT_FALSE(batch->Write());
  EXPECT_FALSE(db->Has(b("a1")).value());
  EXPECT_TRUE(snap->Has(b("a1")).value());
  EXPECT_FALSE(snap->Has(b("b1")).value());
  // Snapshots and iterators have to be gone before Close, hence this release and the reset of the
  // iterator further down.
  snap->Release();

  auto it = db->NewIterator(b("a"), {});
  std::vector<Bytes> keys;
  while (it->Next()) keys.emplace_back(it->Key().begin(), it->Key().end());
  EXPECT_FALSE(it->Error());
  it.reset();
  // The batch deleted a1, and b1 lies outside the prefix "a", so a2 is the one key left to see.
  EXPECT_EQ(keys, std::vector<Bytes>{b("a2")});
  ASSERT_FALSE(db->Compact({}, {}));
  EXPECT_TRUE(db->Stat("leveldb.stats").ok());
  EXPECT_FALSE(db->Stat("leveldb.nothing").ok());
  EXPECT_FALSE(db->Close());
  EXPECT_TRUE(db->Close());  // closing again answers the store's failure
}

TEST(LevelDB, ReplayStopsAtTheFirstFailure) {
  tempDir dir;
  auto db = New(dir.path.string(), 16, 16, "", false).value();
  auto batch = db->NewBatch();
  ASSERT_FALSE(batch->Put(b("k1"), b("1")));
  ASSERT_FALSE(batch->Put(b("k2"), b("2")));
  ASSERT_FALSE(batch->Put(b("k3"), b("3")));
  // Fails exactly the second Put and does not record it. A Replay that carried on would reach k3,
  // which succeeds here, and would show as calls == 3 and a second applied key.
  struct failSecond : KeyValueWriter {
    int calls = 0;
    std::vector<Bytes> applied;
    Error Put(ByteView key, ByteView) override {
      if (++calls == 2) return Error::Text("second fails");
      applied.emplace_back(key.begin(), key.end());
      return Error();
    }
    Error Delete(ByteView) override { return Error(); }
  } w;
  EXPECT_EQ(batch->Replay(w).text(), "second fails");
  EXPECT_EQ(w.applied, std::vector<Bytes>{b("k1")});
  EXPECT_EQ(w.calls, 2);
  batch->Reset();
  EXPECT_EQ(batch->ValueSize(), 0);
}

TEST(LevelDB, PrefixRanges) {
  struct tc {
    Bytes prefix, start, from;
    std::optional<Bytes> limit;
  } cases[] = {
      {{0x61, 0xff}, {0x00}, {0x61, 0xff, 0x00}, Bytes{0x62}},
      {{0xff, 0xff}, {}, {0xff, 0xff}, std::nullopt},
      {{}, {}, {}, std::nullopt},
      {{0x61, 0x62}, {0x05}, {0x61, 0x62, 0x05}, Bytes{0x61, 0x63}},
  };
  // Traced: for 61 ff the last byte cannot be raised, so it is dropped and 61 becomes 62; for 61
  // 62 the last byte becomes 63. The start is appended to the lower bound and has no effect on the
  // limit.
  for (const auto& c : cases) {
    auto [from, limit] = bytesPrefixRange(c.prefix, c.start);
    EXPECT_EQ(from, c.from);
    EXPECT_EQ(limit, c.limit);
  }
  tempDir dir;
  auto db = New(dir.path.string(), 16, 16, "", false).value();
  // The keys surround the range from 61 ff 00 up to 62: 61 fe and 61 ff sort below its start, and
  // 62 is the limit itself, which is exclusive. That leaves 61 ff 00 and 61 ff 07.
  for (const Bytes& k : {Bytes{0x61, 0xfe}, Bytes{0x61, 0xff}, Bytes{0x61, 0xff, 0x00}, Bytes{0x61, 0xff, 0x07}, Bytes{0x62}}) {
    ASSERT_FALSE(db->Put(k, b("v")));
  }
  auto it = db->NewIterator(Bytes{0x61, 0xff}, Bytes{0x00});
  std::vector<Bytes> keys;
  while (it->Next()) keys.emplace_back(it->Key().begin(), it->Key().end());
  EXPECT_EQ(keys, (std::vector<Bytes>{{0x61, 0xff, 0x00}, {0x61, 0xff, 0x07}}));
  // With neither prefix nor start there is no limit either, so the iterator must walk the whole
  // store, 62 included.
  it = db->NewIterator({}, {});
  int n = 0;
  while (it->Next()) ++n;
  EXPECT_EQ(n, 5);
}

TEST(LevelDB, OpeningLogsItsSettings) {
  logCapture logs;
  struct tc {
    int cache, handles;
    bool readonly;
    std::string cacheText, handlesText;
  } cases[] = {{10, 0, false, "16.00 MiB", "16"}, {100, 100, false, "100.00 MiB", "100"}, {100, 100, true, "100.00 MiB", "100"}};
  tempDir dir;
  // The rounds share one folder: the first makes the database and the read-only one opens what is
  // already there. Its lock allows one open at a time, so each round has to close before the next
  // begins.
  for (const auto& c : cases) {
    // Without this, find would return the record of an earlier round. The earlier store is closed
    // by now and its metering task stopped, so nothing of it still appends.
    logs.records.clear();
    auto db = New(dir.path.string(), c.cache, c.handles, "", c.readonly);
    ASSERT_TRUE(db.ok()) << db.error().text();
    const log::Record* r = logs.find("Allocated cache and file handles");
    ASSERT_TRUE(r);
    EXPECT_EQ(ctxText(*r, "database"), dir.path.string());
    EXPECT_EQ(ctxText(*r, "cache"), c.cacheText);
    EXPECT_EQ(ctxText(*r, "handles"), c.handlesText);
    // The expected empty text stands for an absent pair: readonly is logged just for a read-only
    // open.
    EXPECT_EQ(ctxText(*r, "readonly"), c.readonly ? "true" : "");
    if (c.readonly) {
      EXPECT_TRUE(Error::Same((*db)->Put(b("k"), b("v")), errReadOnly));
      // Even a batch with nothing in it is refused. The batch is a temporary, gone at the end of
      // the statement and so before Close.
      EXPECT_TRUE(Error::Same((*db)->NewBatch()->Write(), errReadOnly));
    }
    // The store's statistics differ from the metering's forms: the metering
    // stops quietly and Close reports nothing.
    EXPECT_FALSE((*db)->Close());
    EXPECT_EQ(logs.find("Metrics collection failed"), nullptr);
  }
}

// Collects the store-level log lines.
class clogCapture : public util::clog::ILoggerRuntime {
 public:
  void Print(util::clog::Bits, unsigned, std::string_view msg) override { add(std::string(msg)); }
  void Printf(util::clog::Bits, unsigned, std::string_view format, util::clog::Args args) override {
    add(util::strfmt::Format(format, args));
  }
  // Keeps the message alone and drops the arguments, so a test cannot look for the key-value pairs
  // of such a line.
  void Printw(util::clog::Bits, unsigned, bool, std::string_view msg, util::clog::Args) override {
    add(std::string(msg));
  }
  void RawPrint(std::string_view msg) override { add(std::string(msg)); }
  void RawPrintf(std::string_view format, util::clog::Args args) override { add(util::strfmt::Format(format, args)); }
  // Every override ends here. The lock lets stores log from several threads at once; a reader of
  // lines needs it too while such threads still run.
  void add(std::string l) {
    std::lock_guard g(mu);
    lines.push_back(std::move(l));
  }
  std::mutex mu;
  std::vector<std::string> lines;
};

// A folder LevelDB would repair or make anew is refused and said so where
// the operator sees it; with the manifest restored the store opens again
// with its key.
TEST(LevelDB, CorruptFolderIsRefusedAndSaidSo) {
  tempDir dir;
  {
    // Closed at the end of the block, so that the folder's lock is let go and the files are no
    // longer in use when the manifest is overwritten.
    auto db = New(dir.path.string(), 16, 16, "", false).value();
    ASSERT_FALSE(db->Put(b("key"), b("value")));
    ASSERT_FALSE(db->Close());
  }
  // Damage the manifest.
  std::string manifest, saved;
  for (const auto& e : std::filesystem::directory_iterator(dir.path)) {
    if (e.path().filename().string().rfind("MANIFEST-", 0) == 0) manifest = e.path().string();
  }
  ASSERT_FALSE(manifest.empty());
  {
    std::ifstream in(manifest, std::ios::binary);
    saved.assign(std::istreambuf_iterator<char>(in), {});
  }
  // The stream is a temporary, closed at the end of the statement, so the damaged bytes are in the
  // file before the folder is listed on the next line.
  std::ofstream(manifest, std::ios::binary | std::ios::trunc) << std::string(64, '\x17');
  // Taken after the damage and before the first open, so the comparison further down covers all 21
  // refused opens.
  const auto before = util::storage::ldbfolder::damagetest::filesOf(dir.path.string());
  logCapture logs;
  // Repeated lines are held back and counted for a while; starting afresh lets the first refusal
  // below print, whatever ran earlier in this process.
  util::clog::ResetCountedLines();
  auto clogs = std::make_shared<clogCapture>();
  util::clog::SetLoggerRuntime(clogs);
  auto db = New(dir.path.string(), 16, 16, "", false);
  // Taken off before the assertions, since a failing ASSERT returns at once and would leave the
  // capture installed for later tests.
  util::clog::SetLoggerRuntime(nullptr);
  ASSERT_FALSE(db.ok());
  EXPECT_NE(db.error().text().find("store " + dir.path.string() + " holds a write-ahead log but its manifest"),
            std::string::npos)
      << db.error().text();
  bool said = false;
  // The line has to begin with this text and carry the very error the caller received, so that
  // operator and caller are told the same.
  for (const auto& l : clogs->lines) said = said || l.find("EVM database not opened: " + db.error().text()) == 0;
  EXPECT_TRUE(said);
  // Opened again and again (a store whose reopen failed tries its open at
  // its reads, once a second): one line in 10 s, the rest counted, as the
  // other refusals are. Before, each try wrote its line.
  util::clog::SetLoggerRuntime(clogs);
  for (int i = 0; i < 20; ++i) EXPECT_FALSE(New(dir.path.string(), 16, 16, "", false).ok());
  util::clog::SetLoggerRuntime(nullptr);
  // The lines were not cleared in between, so the one counted here is that of the first open, and
  // the 20 further tries added none.
  EXPECT_EQ(std::count_if(clogs->lines.begin(), clogs->lines.end(),
                          [](const std::string& l) { return l.rfind("EVM database not opened: ", 0) == 0; }),
            1);
  const log::Record* logged = logs.find("Database not opened");
  ASSERT_TRUE(logged);
  EXPECT_EQ(ctxText(*logged, "err"), db.error().text());
  EXPECT_TRUE(util::storage::ldbfolder::damagetest::filesOf(dir.path.string()) == before) << "the folder changed";

  // Putting back the saved manifest is the whole cure: that the key can be read shows the refused
  // opens took nothing from the other files.
  std::ofstream(manifest, std::ios::binary | std::ios::trunc) << saved;
  auto again = New(dir.path.string(), 16, 16, "", false);
  ASSERT_TRUE(again.ok()) << again.error().text();
  EXPECT_EQ((*again)->Get(b("key")).value(), b("value"));
}

// ---- the damage cases shared with every store over LevelDB ----

namespace dt = util::storage::ldbfolder::damagetest;

// The EVM database driven by the shared cases (a 16 KiB write buffer: many
// tables).
struct evmStoreKind {
  // The closures share one heap-held pointer, so copies of the driver act on the same database. It
  // is null until open succeeds and again after close; the other calls dereference it and need an
  // open store.
  static dt::ldbDriver Driver() {
    auto db = std::make_shared<std::shared_ptr<Database>>();
    dt::ldbDriver d;
    d.open = [db](const std::string& path) -> Error {
      auto opened = NewCustom(path, "", [](StoreOptions& o) { o.WriteBuffer = 16 * 1024; });
      if (!opened.ok()) return opened.error();
      *db = *opened;
      return {};
    };
    d.put = [db](const std::string& k, const std::string& v) { return (*db)->Put(b(k), b(v)); };
    d.get = [db](const std::string& k) -> Result<std::string> {
      auto v = (*db)->Get(b(k));
      if (!v.ok()) return v.error();
      return std::string(v->begin(), v->end());
    };
    d.count = [db] {
      int64_t n = 0;
      auto it = (*db)->NewIterator({}, {});
      while (it->Next()) ++n;
      // Let go before returning, because an iterator still open would keep a write from reopening
      // the store and must not outlive its Close.
      it->Release();
      return n;
    };
    d.compact = [db] { EXPECT_FALSE((*db)->Compact({}, {})); };
    d.close = [db] {
      EXPECT_FALSE((*db)->Close());
      // Drops the last reference held here, so the next open starts from the folder and not from
      // the closed object.
      db->reset();
    };
    return d;
  }
};

using namespace dt;  // the suite LevelDBDamage
// The macro builds identifiers from the suite's name, so the name cannot carry a namespace; that
// is why the using directive stands above.
INSTANTIATE_TYPED_TEST_SUITE_P(EvmDatabase, LevelDBDamage, evmStoreKind);

// A database on a small tmpfs that fills up: after the write that fails no
// write (put or batch) reaches the database while the disk is still full;
// once space returns the next write reopens it from its folder and goes on,
// as the node's own stores do, with no close by its user. Closed and opened
// again, it holds every acknowledged write and none that failed. An
// iterator still open keeps the reopen off (the write is refused, not the
// store replaced under the iterator).
TEST(LevelDB, AfterAFailedWriteOnAFullDiskTheNextWriteOnceSpaceReturnsReopensTheStore) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a tmpfs needs root";
  dt::tempFolder dir;
  util::storage::testing::SmallTmpfs fs(dir.Sub("small"), "4m");
  if (!fs.mounted) GTEST_SKIP() << "no tmpfs: " << fs.why;
  const std::string path = fs.path + "/db";
  // Adding 100000 keeps the number at six digits for every index used here, so the keys have one
  // length and sort in the order of their index.
  auto key = [](int i) { return b("key" + std::to_string(100000 + i)); };
  // Length and content both follow from the index: 300 gives 900 + 100 = 1000 bytes of value 44
  // (300 - 256). A value read under a neighbouring key would not match.
  auto value = [](int i) { return Bytes(900 + i % 200, uint8_t(i)); };
  auto db = NewCustom(path, "", [](StoreOptions& o) { o.WriteBuffer = 16 * 1024; });
  ASSERT_TRUE(db.ok()) << db.error().text();
  // Each index is used for one write and goes into one of the two lists. A failed index is never
  // tried again, or the final check that failed keys are absent would mean nothing.
  std::vector<int> acked, failed;
  const std::string filler = fs.path + "/filler";
  // Uses up the space so that the puts below run into a full disk; deleting this file later is
  // what gives the space back.
  util::storage::testing::FillFileSystem(filler, 64 << 20, 32768);
  std::string failure;
  int next = 0;
  // The increment runs before the condition is tested again, so after a failure next is already
  // the first unused index.
  for (; next < 5000 && failure.empty(); ++next) {
    if (Error err = (*db)->Put(key(next), value(next))) {
      failure = err.text();
      failed.push_back(next);
    } else {
      acked.push_back(next);
    }
  }
  ASSERT_FALSE(failure.empty()) << "the file system never filled";
  EXPECT_NE(failure.find("No space left on device"), std::string::npos) << failure;
  // Still full: refused, the store named, and why it is not reopened.
  Error full = (*db)->Put(key(next), value(next));
  ASSERT_TRUE(full) << "a put reached the database after a failed write";
  EXPECT_NE(full.text().find("store " + path + " refuses writes since a write failed"), std::string::npos)
      << full.text();
  EXPECT_NE(full.text().find("waits for space"), std::string::npos) << full.text();
  failed.push_back(next++);
  {
    auto batch = (*db)->NewBatch();
    // Only collects the put in memory and so succeeds even now; the refusal comes from Write.
    ASSERT_FALSE(batch->Put(key(next), value(next)));
    EXPECT_TRUE(batch->Write()) << "a batch reached the database after a failed write";
    failed.push_back(next++);
  }
  std::filesystem::remove(filler);
  // Space is back, but an iterator is open: the store is not replaced under it.
  {
    auto it = (*db)->NewIterator({}, {});
    // Space alone is not enough: a reopen would destroy the LevelDB object the iterator still
    // reads from, so the write is turned away until the Release below.
    Error held = (*db)->Put(key(next), value(next));
    ASSERT_TRUE(held) << "the store was reopened under an open iterator";
    EXPECT_NE(held.text().find("iterators or snapshots of it are still open"), std::string::npos) << held.text();
    failed.push_back(next++);
    it->Release();
  }
  // Reads go on while writes are refused. A failed Get becomes an empty value here, which cannot
  // equal an expected one, as those have at least 900 bytes.
  for (int i : acked) ASSERT_EQ((*db)->Get(key(i)).value_or(Bytes{}), value(i)) << "read of key " << i;
  // The next write reopens it and goes on; so do the writes after it.
  for (int k = 0; k < 3; ++k, ++next) {
    // The first of the three writes brings about the reopen; the other two show that the reopened
    // store keeps taking writes.
    ASSERT_FALSE((*db)->Put(key(next), value(next))) << "write " << k << " after space returned";
    acked.push_back(next);
  }
  {
    auto batch = (*db)->NewBatch();
    ASSERT_FALSE(batch->Put(key(next), value(next)));
    // Sends a batch through the synced path as well, on the store as reopened.
    ASSERT_FALSE(batch->WriteSynced());
    acked.push_back(next++);
  }
  for (int i : acked) ASSERT_EQ((*db)->Get(key(i)).value_or(Bytes{}), value(i)) << "read of key " << i;
  ASSERT_FALSE((*db)->Close());
  db->reset();

  auto again = NewCustom(path, "", [](StoreOptions& o) { o.WriteBuffer = 16 * 1024; });
  ASSERT_TRUE(again.ok()) << again.error().text();
  for (int i : acked) ASSERT_EQ((*again)->Get(key(i)).value_or(Bytes{}), value(i)) << "acknowledged key " << i;
  // The failed write may have left part of its record in the log; a key found here would mean that
  // such a remnant was replayed as data.
  for (int i : failed) EXPECT_FALSE((*again)->Get(key(i)).ok()) << "failed key " << i;
  EXPECT_FALSE((*again)->Put(key(next), value(next)));
  EXPECT_FALSE((*again)->Close());
}

// A disk that refuses on request every write to its files (as a full disk
// does), and the making of any file (an open of the store then fails).
class refusingDisk final : public ::leveldb::EnvWrapper {
 public:
  // EnvWrapper passes every call not overridden on to the default Env, so reading, listing and
  // locking work on the real folder even while writes are refused.
  refusingDisk() : EnvWrapper(::leveldb::Env::Default()) {}
  ::leveldb::Status NewWritableFile(const std::string& name, ::leveldb::WritableFile** result) override {
    return make(name, result, [&](::leveldb::WritableFile** f) { return target()->NewWritableFile(name, f); });
  }
  ::leveldb::Status NewAppendableFile(const std::string& name, ::leveldb::WritableFile** result) override {
    return make(name, result, [&](::leveldb::WritableFile** f) { return target()->NewAppendableFile(name, f); });
  }
  // Atomic because LevelDB's background thread and the reading threads use them while the test
  // changes them. filesRefused serves the test as its count of attempted opens.
  std::atomic<bool> refuseWrites{false}, refuseFiles{false};
  std::atomic<int> filesRefused{0};

 private:
  static ::leveldb::Status full(const std::string& name) {
    return ::leveldb::Status::IOError(name, "No space left on device");
  }
  // Common to both ways of making a file. A refusal comes before makeFile runs, so no file is
  // created or truncated on the real disk; otherwise the new file is wrapped, and LevelDB owns the
  // wrapper from then on.
  template <class Make>
  ::leveldb::Status make(const std::string& name, ::leveldb::WritableFile** result, Make&& makeFile) {
    if (refuseFiles) {
      ++filesRefused;
      return full(name);
    }
    ::leveldb::WritableFile* inner = nullptr;
    ::leveldb::Status s = makeFile(&inner);
    if (s.ok()) *result = new file(*this, name, inner);
    return s;
  }
  // Looks at the disk's flag on each call, so setting it also affects files opened earlier, such
  // as the current log. Close is passed on regardless. The reference means that the disk has to
  // outlive its files.
  class file final : public ::leveldb::WritableFile {
   public:
    file(refusingDisk& disk, std::string name, ::leveldb::WritableFile* inner)
        : disk_(disk), name_(std::move(name)), inner_(inner) {}
    ::leveldb::Status Append(const ::leveldb::Slice& data) override {
      return disk_.refuseWrites ? full(name_) : inner_->Append(data);
    }
    ::leveldb::Status Close() override { return inner_->Close(); }
    ::leveldb::Status Flush() override { return disk_.refuseWrites ? full(name_) : inner_->Flush(); }
    ::leveldb::Status Sync() override { return disk_.refuseWrites ? full(name_) : inner_->Sync(); }

   private:
    refusingDisk& disk_;
    std::string name_;
    std::unique_ptr<::leveldb::WritableFile> inner_;
  };
};

// A store whose reopen after a failed write failed (the disk refused its
// writes, then the files its open makes) answers reads again once the disk
// lets it open, with no write: its reads (and those of its iterators) fail
// meanwhile, naming the store, and try the open at most once a second; the
// first one after the disk is fine opens it, readers on other threads beside
// it; the next write goes on on the store so opened, and a later open finds
// every acknowledged write and none that failed.
TEST(LevelDB, AStoreWhoseReopenFailedOpensAgainAtARead) {
  tempDir dir;
  const std::string path = dir.path.string();
  // Declared before db and so destroyed after it: the store works through this Env until it is
  // closed.
  refusingDisk disk;
  auto db = NewCustom(path, "", [&](StoreOptions& o) { o.Env = &disk; });
  ASSERT_TRUE(db.ok()) << db.error().text();
  ASSERT_FALSE((*db)->Put(b("held"), b("value")));
  disk.refuseWrites = true;
  // The order matters: this write fails in the log and stops further writes, and only then are new
  // files refused, so that the next write gets as far as a reopen and fails there.
  ASSERT_TRUE((*db)->Put(b("lost"), b("1")));
  disk.refuseFiles = true;
  Error refused = (*db)->Put(b("lost"), b("2"));  // its reopen fails: the store is closed
  ASSERT_TRUE(refused);
  // Shows that an open was really attempted; a write turned away before its reopen would have
  // refused no file.
  ASSERT_GT(disk.filesRefused.load(), 0) << refused.text();

  auto clogs = std::make_shared<clogCapture>();
  // Set after the failed reopen, so the lines counted below come from the reads. The guard that
  // follows takes it off even when an ASSERT leaves the test early.
  util::clog::SetLoggerRuntime(clogs);
  struct unset {
    ~unset() { util::clog::SetLoggerRuntime(nullptr); }
  } unsetAtEnd;
  auto linesWith = [&](const std::string& text) {
    std::lock_guard g(clogs->mu);
    return std::count_if(clogs->lines.begin(), clogs->lines.end(),
                         [&](const std::string& l) { return l.find(text) != std::string::npos; });
  };
  const int triedBefore = disk.filesRefused;
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 50; ++i) {
    auto v = (*db)->Get(b("held"));
    ASSERT_FALSE(v.ok()) << "read " << i;
    EXPECT_NE(v.error().text().find("leveldb: closed: store " + path + " did not open again after a failed write"),
              std::string::npos)
        << v.error().text();
  }
  {
    // A closed store still hands out an iterator: it has no entries, and its Error tells this
    // apart from an empty database.
    auto it = (*db)->NewIterator({}, {});
    EXPECT_FALSE(it->Next());
    EXPECT_TRUE(it->Error()) << "an iterator of a closed store tells no failure";
  }
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start);
  const int tries = disk.filesRefused - triedBefore;
  EXPECT_GE(tries, 1) << "no read tried the open";
  // Takes one refused file as one try. If the reads took 0.3 s, seconds is 0 and at most 2 tries
  // pass; at 2.4 s it is 2 and the bound is 4. The spare tries allow for the rounding down.
  EXPECT_LE(tries, 2 + seconds.count()) << "reads try the open more than once a second";
  // What a front end tells its clients meanwhile.
  EXPECT_NE((*db)->ReadRefusal().text().find("leveldb: closed: store " + path +
                                             " did not open again after a failed write"),
            std::string::npos);
  EXPECT_EQ(linesWith("store " + path + " did not open again at a read"), 1) << "one line for the tries in 10 s";

  disk.refuseWrites = false;
  disk.refuseFiles = false;
  // Polls, since the next try may be up to a second away even though the disk is fine again. Gives
  // up after 5 s and returns the last failure, so a store that stays closed fails the test and
  // does not hang it.
  auto readUntilOpen = [&] {
    Result<Bytes> v = Error::Text("not read");
    for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
         std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(std::chrono::milliseconds(20))) {
      v = (*db)->Get(b("held"));
      if (v.ok()) break;
    }
    return v;
  };
  std::vector<Result<Bytes>> beside(2, Error::Text("not read"));
  std::vector<std::thread> readers;
  // Each thread writes its own element of a vector that is not resized, so the references stay
  // valid, and the results are looked at after the join. With the main thread, three readers
  // compete for the open.
  for (auto& r : beside) readers.emplace_back([&] { r = readUntilOpen(); });
  Result<Bytes> v = readUntilOpen();
  for (auto& t : readers) t.join();
  ASSERT_TRUE(v.ok()) << v.error().text();
  EXPECT_EQ(*v, b("value"));
  for (const auto& r : beside) EXPECT_EQ(r.value_or(Bytes{}), b("value"));
  // A single line although three threads were reading: one of them opened the store and the others
  // used it.
  EXPECT_EQ(linesWith("store " + path + " opened again at a read"), 1);
  EXPECT_FALSE((*db)->ReadRefusal());
  {
    auto it = (*db)->NewIterator({}, {});
    std::vector<Bytes> keys;
    while (it->Next()) keys.emplace_back(it->Key().begin(), it->Key().end());
    EXPECT_FALSE(it->Error());
    EXPECT_EQ(keys, std::vector<Bytes>{b("held")});
  }
  // The first write since the failure. It has to be accepted on the store a read opened, without a
  // further failure of the gate.
  ASSERT_FALSE((*db)->Put(b("after"), b("v"))) << "the store opened by a read takes no write";
  EXPECT_EQ((*db)->Get(b("after")).value_or(Bytes{}), b("v"));
  ASSERT_FALSE((*db)->Close());
  db->reset();
  // With no customize function the store uses LevelDB's own Env, so what is found here is what
  // really reached the folder.
  auto again = NewCustom(path, "", nullptr);
  ASSERT_TRUE(again.ok()) << again.error().text();
  EXPECT_EQ((*again)->Get(b("held")).value_or(Bytes{}), b("value"));
  EXPECT_EQ((*again)->Get(b("after")).value_or(Bytes{}), b("v"));
  // A failing Has counts as true here, so the check passes only on a clear answer that the key is
  // absent.
  EXPECT_FALSE((*again)->Has(b("lost")).value_or(true));
  EXPECT_FALSE((*again)->Close());
}

// A missing folder and an empty one are made into new databases.
TEST(LevelDB, NewAndEmptyFoldersAreCreated) {
  dt::tempFolder dir;
  std::filesystem::create_directories(dir.Sub("empty"));
  // "new" does not exist at all, while "empty" was created just above. The second open of each
  // must find the database made by the first, which the key proves.
  for (const char* name : {"new", "empty"}) {
    auto db = New(dir.Sub(name), 16, 16, "", false);
    ASSERT_TRUE(db.ok()) << name << ": " << db.error().text();
    ASSERT_FALSE((*db)->Put(b("k"), b("v")));
    ASSERT_FALSE((*db)->Close());
    auto again = New(dir.Sub(name), 16, 16, "", false);
    ASSERT_TRUE(again.ok()) << name << ": " << again.error().text();
    EXPECT_EQ((*again)->Get(b("k")).value(), b("v")) << name;
  }
}

// ---- the metering over sample texts ----

const char* kStats =
    "Compactions\n"
    " Level |   Tables   |    Size(MB)   |    Time(sec)  |    Read(MB)   |   Write(MB)\n"
    "-------+------------+---------------+---------------+---------------+---------------\n"
    "   0   |          1 |       1.50000 |       0.50000 |       0.00000 |       1.00000\n"
    "   1   |          2 |       2.50000 |       1.00000 |       2.00000 |       3.00000\n";

// Holds one good text per statistic; a test overwrites or erases an entry to bring about its case.
// st keeps pointers to m and lg, so they are declared before it and the fixture must stay where it
// was built.
struct meterFixture {
  explicit meterFixture(std::string ns = "") : m(ns) {}
  std::map<std::string, std::string> texts = {
      {"leveldb.stats", kStats},
      {"leveldb.writedelay", "DelayN:2 Delay:500ms Paused:false"},
      {"leveldb.iostats", "Read(MB):1.00000 Write(MB):2.00000"},
      {"leveldb.compcount", "MemComp:1 Level0Comp:2 NonLevel0Comp:3 SeekComp:4"},
  };
  bool pass(Error* failure) {
    return st.pass(
        [this](const std::string& n) -> std::optional<std::string> {
          auto it = texts.find(n);
          // An erased text is reported as absent, as by a store that does not offer the statistic.
          if (it == texts.end()) return std::nullopt;
          return it->second;
        },
        now, failure);
  }
  dbMetrics m;
  log::Logger lg = log::Root();
  meterState st{&m, &lg};
  meterState::Clock::time_point now = meterState::Clock::now();
};

TEST(LevelDBMeter, ReadsTheFourStatistics) {
  // Metrics are on just while the fixture makes its own and off again before the first pass; the
  // values below show that metrics made this way still record.
  metrics::Enable(true);
  meterFixture f("test1/");
  metrics::Enable(false);
  Error failure;
  ASSERT_TRUE(f.pass(&failure));
  EXPECT_FALSE(failure);
  // The rows of the table are summed: sizes 1.5 + 2.5 make 4 MB, or 4194304 bytes. Likewise times
  // 0.5 + 1.0 make 1.5 s in nanoseconds, and writes 1 + 3 make 4 MB.
  EXPECT_EQ(f.m.diskSizeGauge->Value(), 4194304);
  EXPECT_EQ(f.m.compTimeMeter->Last(), 1500000000);
  EXPECT_EQ(f.m.compWriteMeter->Last(), 4 * 1024 * 1024);
  EXPECT_EQ(f.m.writeDelayNMeter->Last(), 2);
  EXPECT_EQ(f.m.diskWriteMeter->Last(), 2 * 1024 * 1024);
  EXPECT_EQ(f.m.seekCompGauge->Value(), 4);
  f.texts["leveldb.writedelay"] = "DelayN:5 Delay:1.5s Paused:false";
  ASSERT_TRUE(f.pass(&failure));
  // The texts hold running totals and the meters get the growth since the last pass: 5 - 2 = 3
  // delays, and 1.5 s - 500 ms = 1000000000 ns.
  EXPECT_EQ(f.m.writeDelayNMeter->Last(), 3);
  EXPECT_EQ(f.m.writeDelayMeter->Last(), 1000000000);
  EXPECT_EQ(f.m.compTimeMeter->Last(), 0);  // unchanged totals
  auto names = metrics::DefaultRegistry().Names();
  EXPECT_NE(std::find(names.begin(), names.end(), "test1/compact/writedelay/counter"), names.end());
}

TEST(LevelDBMeter, FailuresEndTheCollection) {
  logCapture logs;
  struct tc {
    std::string stat, text, log, failure;
  } cases[] = {
      {"leveldb.stats", "nothing here\n", "Compaction leveldbTable not found", "compaction leveldbTable not found"},
      {"leveldb.stats", "Compactions\nheads\n---", "Compaction leveldbTable not found", "compaction leveldbTable not found"},
      {"leveldb.writedelay", "DelayN:x", "Write delay statistic not found", "input does not match format"},
      {"leveldb.writedelay", "DelayN:1 Delay:5parsecs Paused:true", "Failed to parse delay duration",
       "time: unknown unit \"parsecs\" in duration \"5parsecs\""},
      {"leveldb.iostats", "Read(MB):1", "Bad syntax of ioStats", "bad syntax of ioStats Read(MB):1"},
      {"leveldb.iostats", "R:1 Write(MB):2", "Bad syntax of read entry", "input does not match format"},
      {"leveldb.compcount", "MemComp:1", "Compaction count statistic not found", "input does not match format"},
  };
  for (const auto& c : cases) {
    logs.records.clear();
    // A new fixture for each case: one text is replaced and the other three stay good, so the
    // failure can come from that text alone, and no totals carry over.
    meterFixture f;
    f.texts[c.stat] = c.text;
    Error failure;
    EXPECT_FALSE(f.pass(&failure)) << c.log;
    EXPECT_EQ(failure.text(), c.failure);
    EXPECT_NE(logs.find(c.log), nullptr) << c.log;
  }
  // A missing statistic ends it quietly.
  meterFixture f;
  f.texts.erase("leveldb.iostats");
  logs.records.clear();
  Error failure;
  EXPECT_FALSE(f.pass(&failure));
  EXPECT_FALSE(failure);
  EXPECT_TRUE(logs.records.empty());
  // A bad entry logs, finishes the pass and ends the collection after it.
  meterFixture g;
  g.texts["leveldb.stats"] = std::string(kStats) + "   2   |          2 |       abc |  1 |  1 |  1\n";
  // Here pass returns true and still sets the failure, so a caller has to look at both: the return
  // value alone does not tell that the collection is to end.
  EXPECT_TRUE(g.pass(&failure));
  EXPECT_EQ(failure.text(), "strconv.ParseFloat: parsing \"abc\": invalid syntax");
  EXPECT_NE(logs.find("Compaction entry parsing failed"), nullptr);
}

TEST(LevelDBMeter, PausedWarnsOncePerMinute) {
  logCapture logs;
  meterFixture f;
  f.texts["leveldb.writedelay"] = "DelayN:0 Delay:0 Paused:true";
  auto count = [&] {
    int n = 0;
    // The comparison adds 1 for each matching record, so n is the number of warnings so far.
    for (const auto& r : logs.records) n += r.Msg == "Database compacting, degraded performance";
    return n;
  };
  Error failure;
  ASSERT_TRUE(f.pass(&failure));
  EXPECT_EQ(count(), 1);
  f.now += std::chrono::seconds(30);
  ASSERT_TRUE(f.pass(&failure));
  EXPECT_EQ(count(), 1);
  // Now 61 s after the first warning but 31 s after the second pass. That it warns again shows the
  // minute runs from the last warning, not from the last pass that found the store paused.
  f.now += std::chrono::seconds(31);
  ASSERT_TRUE(f.pass(&failure));
  EXPECT_EQ(count(), 2);
}

TEST(LevelDBMeter, Durations) {
  struct tc {
    std::string in;
    int64_t want;
  } ok[] = {{"0", 0}, {"1.5s", 1500000000}, {"500ms", 500000000}, {"1m30.5s", 90500000000},
            {"2h", 7200000000000}, {"3us", 3000}, {"3\xc2\xb5s", 3000}, {"-7ns", -7}, {".5s", 500000000}};
  // For instance 1m30.5s is 60 + 30.5 = 90.5 s, or 90500000000 ns. Microseconds are accepted both
  // as "us" and with the micro sign, which is two bytes in UTF-8.
  for (const auto& c : ok) EXPECT_EQ(parseDuration(c.in).value(), c.want) << c.in;
  // A number needs a unit, so "5" and "1.5" are refused; the bare "0" above is the exception. A
  // sign or a unit without digits is refused too.
  for (const char* bad : {"", "s", "5", "1.5", "1x", "+"}) EXPECT_FALSE(parseDuration(bad).ok()) << bad;
}

}  // namespace
}  // namespace qc::vmengine::evmengine::evm::ethdb::leveldb
