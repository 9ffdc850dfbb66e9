#include "util/storage/leveldbstorage/leveldbstorage.h"

#include <gtest/gtest.h>
#include <leveldb/db.h>
#include <leveldb/options.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "util/clog/clog.h"
#include "util/swatch/swatch.h"
#include "util/storage/contract_test.h"
#include "util/storage/ldbfolder/damage_test.h"
#include "util/storage/tmpfs_test.h"

namespace qc::util::storage::leveldbstorage {
namespace {

namespace dt = ldbfolder::damagetest;

// A fresh temporary folder, removed with the maker.
using TempDir = dt::tempFolder;

struct LevelDBMaker {
  TempDir dir;
  std::shared_ptr<IDataStorage> Fresh() { return Factory()(); }
  std::string Path(const std::string& name) { return dir.Sub(name); }
};

using namespace contract;
INSTANTIATE_TYPED_TEST_SUITE_P(LevelDB, StorageContract, LevelDBMaker);

TEST(LevelDBStorage, WriteBufferByClass) {
  struct Case {
    int cls;
    int64_t bytes;
  };
  const Case cases[] = {{0, 16384},   {1, 65536},   {2, 524288},  {3, 2097152}, {4, 5242880},
                        {5, 4194304}, {6, 4194304}, {7, 524288},  {-1, 524288}};
  for (const Case& c : cases) EXPECT_EQ(WriteBufferSize(c.cls), c.bytes) << c.cls;
}

TEST(LevelDBStorage, FailedOpenIsLoggedAndLeavesNoHandle) {
  TempDir dir;
  auto lines = std::make_shared<contract::LogCapture>();
  clog::SetLoggerRuntime(lines);

  LevelDBStorage first, second;
  ASSERT_FALSE(first.Open(dir.Sub("t"), 1));
  ASSERT_FALSE(first.Write(contract::S("k"), contract::S("v")));
  Error err = second.Open(dir.Sub("t"), 1);  // the folder is locked by the first store
  ASSERT_TRUE(err);
  EXPECT_EQ(second.GetPath(), dir.Sub("t"));
  EXPECT_EQ(second.GetKeyCount(), 0);
  EXPECT_FALSE(second.Read(contract::S("k")).ok());
  auto got = lines->Lines();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].text, "error : " + err.text() + "\n");
  EXPECT_EQ(got[0].level, 1u);
  EXPECT_EQ(got[0].mask, 0x4000u);

  // Once the first store closes, the folder opens again (the same object may reopen).
  first.Close();
  ASSERT_FALSE(second.Open(dir.Sub("t"), 1));
  EXPECT_EQ(*second.Read(contract::S("k")), contract::S("v"));
  second.Close();
  ASSERT_FALSE(second.Open(dir.Sub("t"), 4));
  EXPECT_EQ(second.GetKeyCount(), 1);
  clog::SetLoggerRuntime(nullptr);
}

TEST(LevelDBStorage, FlushCompactsWithoutLosingData) {
  TempDir dir;
  LevelDBStorage s;
  ASSERT_FALSE(s.Open(dir.Sub("c"), 0));  // a 16 KiB buffer: many small tables on disk
  for (int i = 0; i < 3000; ++i) ASSERT_FALSE(s.Write(contract::S("k" + std::to_string(i)), Bytes(64, uint8_t(i))));
  for (int i = 0; i < 3000; i += 2) ASSERT_FALSE(s.Del(contract::S("k" + std::to_string(i))));
  s.Flush();
  EXPECT_EQ(s.GetKeyCount(), 1500);
  EXPECT_EQ(*s.Read(contract::S("k2999")), Bytes(64, uint8_t(2999)));
  EXPECT_EQ(ErrCode(s.Read(contract::S("k0")).error()), 10);
}

// Tables written with LevelDB's plain options (no block cache of the store's,
// no filter) read through the store, and tables the store wrote (with Bloom
// filters) read with the plain options; a new cache capacity leaves the
// stores already open working.
TEST(LevelDBStorage, StoredFormatReadableWithAndWithoutFilters) {
  TempDir dir;
  const std::string plainPath = dir.Sub("plain"), storePath = dir.Sub("store");
  auto name = [](int i) {
    std::string n = std::to_string(i);
    n.insert(n.begin(), 'k');
    return n;
  };
  auto key = [&](int i) { return contract::S(name(i)); };
  {
    leveldb::Options opts;
    opts.create_if_missing = true;
    opts.write_buffer_size = 64 * 1024;  // several tables
    leveldb::DB* raw = nullptr;
    ASSERT_TRUE(leveldb::DB::Open(opts, plainPath, &raw).ok());
    std::unique_ptr<leveldb::DB> db(raw);
    for (int i = 0; i < 4000; ++i)
      ASSERT_TRUE(db->Put(leveldb::WriteOptions(), name(i), std::string(40, char('a' + i % 26))).ok());
  }
  const int64_t saved = BlockCacheCapacity();
  LevelDBStorage older;
  ASSERT_FALSE(older.Open(plainPath, 0));
  SetBlockCacheCapacity(1 << 20);
  EXPECT_EQ(BlockCacheCapacity(), 1 << 20);
  LevelDBStorage s;
  ASSERT_FALSE(s.Open(storePath, 0));
  for (int i = 0; i < 4000; ++i) {
    auto v = older.Read(key(i));
    ASSERT_TRUE(v.ok()) << i;
    EXPECT_EQ(*v, Bytes(40, uint8_t('a' + i % 26)));
    ASSERT_FALSE(s.Write(key(i), *v));
  }
  EXPECT_EQ(ErrCode(older.Read(contract::S("absent")).error()), 10);
  older.Close();
  s.Flush();  // tables with filters on disk
  EXPECT_EQ(ErrCode(s.Read(contract::S("k4000")).error()), 10);
  s.Close();
  SetBlockCacheCapacity(-5);
  EXPECT_EQ(BlockCacheCapacity(), 0);
  SetBlockCacheCapacity(saved);
  leveldb::Options opts;
  leveldb::DB* raw = nullptr;
  ASSERT_TRUE(leveldb::DB::Open(opts, storePath, &raw).ok());
  std::unique_ptr<leveldb::DB> db(raw);
  for (int i = 0; i < 4000; i += 7) {
    std::string v;
    ASSERT_TRUE(db->Get(leveldb::ReadOptions(), name(i), &v).ok()) << i;
    EXPECT_EQ(v, std::string(40, char('a' + i % 26)));
  }
}

TEST(LevelDBStorage, ProfileCountsOnlyTheProfiledDatabase) {
  TempDir dir;
  const std::string saved = swatch::MyStorage;
  swatch::MyStorage = "node3db";
  swatch::ProfileDb = true;
  ClearDbProfile();

  LevelDBStorage mine, other;
  const std::string path = dir.Sub("node3db-accounts");
  ASSERT_FALSE(mine.Open(path, 2));
  ASSERT_FALSE(other.Open(dir.Sub("node4db-accounts"), 2));
  ASSERT_FALSE(mine.Write(contract::S("key"), contract::S("value")));  // 3 + 5 bytes
  ASSERT_TRUE(mine.Read(contract::S("key")).ok());                     // 3 + 5 bytes
  EXPECT_EQ(ErrCode(mine.Read(contract::S("absent")).error()), 10);    // 6 bytes, an error
  ASSERT_FALSE(mine.Del(contract::S("key")));
  EXPECT_EQ(mine.GetKeyCount(), 0);
  EXPECT_EQ(mine.GetKeyCountByPrefix(contract::S("k")), 0);
  std::vector<Bytes> keys;
  ASSERT_FALSE(mine.GetKeys(keys));
  mine.ScanAll([](ByteView, ByteView) { return Error(); });  // scans are not profiled
  ASSERT_FALSE(other.Write(contract::S("key"), contract::S("value")));
  EXPECT_TRUE(other.Read(contract::S("key")).ok());

  DbProfile p = GetDbProfile();
  struct Case {
    const std::map<std::string, int64_t>& counter;
    int64_t want;
  };
  const Case cases[] = {{p.G_readCount, 2},   {p.G_readSize, 14},      {p.G_readCountErr, 1},
                        {p.G_writeCount, 1},  {p.G_writeSize, 8},      {p.G_writeCountErr, 0},
                        {p.G_delCount, 1},    {p.G_delCountErr, 0},    {p.G_getKeyCountCount, 2},
                        {p.G_getKeysCount, 1}};
  for (size_t i = 0; i < std::size(cases); ++i) {
    auto it = cases[i].counter.find(path);
    EXPECT_EQ(it == cases[i].counter.end() ? 0 : it->second, cases[i].want) << i;
    EXPECT_LE(cases[i].counter.size(), 1u) << i;  // nothing for the other database
  }
  const auto watches = swatch::GetWatches();
  for (const char* op : {"dbProf_r_", "dbProf_w_", "dbProf_d_", "dbProf_gkc_", "dbProf_gk_"})
    EXPECT_NE(std::find(watches.begin(), watches.end(), op + path), watches.end()) << op;

  swatch::ProfileDb = false;
  mine.Write(contract::S("key"), contract::S("value"));
  EXPECT_EQ(GetDbProfile().G_writeCount[path], 1);
  ClearDbProfile();
  EXPECT_TRUE(GetDbProfile().G_readCount.empty());
  swatch::MyStorage = saved;
}

namespace ldbt {

using dt::cutFile;
using dt::filesOf;
using dt::namesEndingIn;

// A store with 2000 keys in table files, opened once more (its manifest
// then starts with the list of its tables), and one key in its log only.
void fillStore(const std::string& path) {
  {
    LevelDBStorage s;
    ASSERT_FALSE(s.Open(path, 0));
    for (int i = 0; i < 2000; ++i)
      ASSERT_FALSE(s.Write(contract::S("k" + std::to_string(i)), Bytes(64, uint8_t(i))));
    s.Flush();
  }
  LevelDBStorage s;
  ASSERT_FALSE(s.Open(path, 0));
  ASSERT_FALSE(s.Write(contract::S("late"), contract::S("v")));
}

}  // namespace ldbt

// A folder that holds tables but no readable manifest is refused with an
// error naming the folder and is left exactly as it was: LevelDB alone would
// make a new, empty database there and delete the tables.
TEST(LevelDBStorage, AFolderWithTablesButNoWholeManifestIsRefusedAndKept) {
  struct row {
    const char* name;
    std::function<void(const std::string&)> damage;
    const char* says;
  };
  const row rows[] = {
      {"CURRENT deleted", [](const std::string& p) { std::filesystem::remove(p + "/CURRENT"); },
       "no CURRENT file naming its manifest"},
      {"MANIFEST cut in half",
       [](const std::string& p) {
         for (const auto& e : std::filesystem::directory_iterator(p)) {
           if (e.path().filename().string().rfind("MANIFEST-", 0) == 0)
             ldbt::cutFile(e.path().string(), std::filesystem::file_size(e.path()) / 2);
         }
       },
       "ends inside a record"},
      {"MANIFEST deleted",
       [](const std::string& p) {
         for (const auto& e : std::filesystem::directory_iterator(p)) {
           if (e.path().filename().string().rfind("MANIFEST-", 0) == 0) std::filesystem::remove(e.path());
         }
       },
       "is missing"},
      {"CURRENT names nothing", [](const std::string& p) { std::ofstream(p + "/CURRENT", std::ios::trunc) << "x\n"; },
       "names no manifest"},
  };
  for (const row& r : rows) {
    TempDir dir;
    const std::string path = dir.Sub("db");
    ldbt::fillStore(path);
    r.damage(path);
    const auto before = ldbt::filesOf(path);
    ASSERT_FALSE(ldbt::namesEndingIn(before, ".ldb").empty()) << r.name;
    LevelDBStorage s;
    Error err = s.Open(path, 0);
    if (!err) {
      ADD_FAILURE() << r.name << ": opened as a store with " << s.GetKeyCount() << " keys";
      continue;
    }
    EXPECT_NE(err.text().find("store " + path + " "), std::string::npos) << err.text();
    EXPECT_NE(err.text().find(r.says), std::string::npos) << err.text();
    EXPECT_NE(err.text().find(ldbt::namesEndingIn(before, ".ldb")[0]), std::string::npos) << err.text();
    EXPECT_TRUE(ldbt::filesOf(path) == before) << r.name << ": the folder changed";
    EXPECT_EQ(s.GetKeyCount(), 0);
    EXPECT_FALSE(s.Read(contract::S("k1")).ok());
  }
}

// The same for a folder whose data is only in the write-ahead log.
TEST(LevelDBStorage, AFolderWithOnlyALogButNoCurrentIsRefused) {
  TempDir dir;
  const std::string path = dir.Sub("db");
  {
    LevelDBStorage s;
    ASSERT_FALSE(s.Open(path, 4));
    ASSERT_FALSE(s.Write(contract::S("k"), contract::S("v")));
  }
  std::filesystem::remove(path + "/CURRENT");
  const auto before = ldbt::filesOf(path);
  LevelDBStorage s;
  Error err = s.Open(path, 4);
  ASSERT_TRUE(err);
  EXPECT_NE(err.text().find("a write-ahead log"), std::string::npos) << err.text();
  EXPECT_TRUE(ldbt::filesOf(path) == before) << "the folder changed";
}

// A table that is shorter than its database records, or whose end is not a
// table's, is refused at the open (LevelDB would open and fail, or lose
// keys, only at reads); the tables stay as they are.
TEST(LevelDBStorage, ADamagedTableIsRefusedAtTheOpen) {
  struct row {
    const char* name;
    std::function<void(const std::string&)> damage;
    const char* says;
  };
  const row rows[] = {
      {"cut", [](const std::string& f) { ldbt::cutFile(f, std::filesystem::file_size(f) / 2); }, "bytes"},
      {"end overwritten",
       [](const std::string& f) {
         std::fstream out(f, std::ios::binary | std::ios::in | std::ios::out);
         out.seekp(-4, std::ios::end);
         out.write("\0\0\0\0", 4);
       },
       "does not end as a table"},
  };
  for (const row& r : rows) {
    TempDir dir;
    const std::string path = dir.Sub("db");
    ldbt::fillStore(path);
    const std::vector<std::string> tables = ldbt::namesEndingIn(ldbt::filesOf(path), ".ldb");
    ASSERT_FALSE(tables.empty());
    r.damage(path + "/" + tables.back());
    std::map<std::string, std::string> before;
    for (const auto& [name, bytes] : ldbt::filesOf(path))
      if (name.size() > 4 && name.compare(name.size() - 4, 4, ".ldb") == 0) before[name] = bytes;
    LevelDBStorage s;
    Error err = s.Open(path, 0);
    ASSERT_TRUE(err) << r.name;
    EXPECT_NE(err.text().find("store " + path + ": its table " + tables.back()), std::string::npos) << err.text();
    EXPECT_NE(err.text().find(r.says), std::string::npos) << err.text();
    EXPECT_FALSE(s.Read(contract::S("k1")).ok());
    std::map<std::string, std::string> after;
    for (const auto& [name, bytes] : ldbt::filesOf(path))
      if (before.count(name)) after[name] = bytes;
    EXPECT_TRUE(after == before) << r.name << ": a table changed";
  }
}

// A new folder, an empty one and a healthy store still open as before (and
// a healthy store keeps all its keys across reopening).
TEST(LevelDBStorage, NewEmptyAndHealthyFoldersOpen) {
  TempDir dir;
  LevelDBStorage fresh;
  ASSERT_FALSE(fresh.Open(dir.Sub("new"), 0)) << "a folder that does not exist";
  fresh.Close();
  std::filesystem::create_directories(dir.Sub("empty"));
  LevelDBStorage empty;
  ASSERT_FALSE(empty.Open(dir.Sub("empty"), 0));
  EXPECT_EQ(empty.GetKeyCount(), 0);
  empty.Close();
  ldbt::fillStore(dir.Sub("db"));
  for (int i = 0; i < 2; ++i) {
    LevelDBStorage s;
    ASSERT_FALSE(s.Open(dir.Sub("db"), 0));
    EXPECT_EQ(s.GetKeyCount(), 2001);
    EXPECT_EQ(*s.Read(contract::S("late")), contract::S("v"));
  }
}

// ---- the damage cases shared with every store over LevelDB ----

// The node's store driven by the shared cases (buffer class 0: a 16 KiB
// write buffer, many tables).
struct nodeStoreKind {
  static dt::ldbDriver Driver() {
    auto s = std::make_shared<LevelDBStorage>();
    dt::ldbDriver d;
    d.open = [s](const std::string& path) { return s->Open(path, 0); };
    d.put = [s](const std::string& k, const std::string& v) { return s->Write(contract::S(k), contract::S(v)); };
    d.get = [s](const std::string& k) -> Result<std::string> {
      auto v = s->Read(contract::S(k));
      if (!v.ok()) return v.error();
      return std::string(v->begin(), v->end());
    };
    d.count = [s] { return s->GetKeyCount(); };
    d.compact = [s] { s->Flush(); };
    d.close = [s] { s->Close(); };
    return d;
  }
};

using namespace dt;  // the suite LevelDBDamage
INSTANTIATE_TYPED_TEST_SUITE_P(NodeStore, LevelDBDamage, nodeStoreKind);

// ---- a real full disk ----

std::string fullKey(int i) { return "key" + std::to_string(100000 + i); }
Bytes fullValue(int i) { return Bytes(900 + i % 200, uint8_t(i)); }

// A store on a small tmpfs that fills up while another thread reads it: the
// write that fails is the last to reach the database until space returns;
// then the next write reopens the store in the same process (the reader
// never sees an error or a closed store), and after a restart the store
// holds every acknowledged write and none that failed.
TEST(LevelDBStorage, AStoreThatFailedAWriteOnAFullDiskGoesOnOnceSpaceReturns) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a tmpfs needs root";
  TempDir dir;
  testing::SmallTmpfs fs(dir.Sub("small"), "4m");
  if (!fs.mounted) GTEST_SKIP() << "no tmpfs: " << fs.why;
  const std::string path = fs.path + "/db";
  LevelDBStorage st;
  ASSERT_FALSE(st.Open(path, 0));
  std::vector<int> acked, failed;
  for (int i = 0; i < 100; ++i) {
    ASSERT_FALSE(st.Write(contract::S(fullKey(i)), fullValue(i)));
    acked.push_back(i);
  }

  // The reader: the first 100 keys, over and over (bounded in count).
  std::atomic<bool> stop{false};
  std::atomic<int64_t> reads{0}, readFaults{0};
  std::thread reader([&] {
    for (int64_t n = 0; n < 2000000 && !stop.load(); ++n) {
      const int i = static_cast<int>(n % 100);
      Result<Bytes> v = st.Read(contract::S(fullKey(i)));
      if (!v.ok() || *v != fullValue(i)) readFaults.fetch_add(1);
      if (n % 500 == 0 && st.GetKeyCountByPrefix(contract::S("key")) < 100) readFaults.fetch_add(1);
      reads.fetch_add(1);
    }
  });

  // The reader is reading before the disk fills (a bounded wait: on a
  // loaded machine its thread may start late).
  for (int k = 0; k < 500 && reads.load() == 0; ++k) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  const std::string filler = fs.path + "/filler";
  testing::FillFileSystem(filler, 64 << 20, 32768);
  std::string firstFailure;
  int next = 100;
  for (; next < 5000 && firstFailure.empty(); ++next) {
    if (Error err = st.Write(contract::S(fullKey(next)), fullValue(next))) {
      firstFailure = err.text();
      failed.push_back(next);
    } else {
      acked.push_back(next);
    }
  }
  ASSERT_FALSE(firstFailure.empty()) << "the file system never filled";
  EXPECT_NE(firstFailure.find("No space left on device"), std::string::npos) << firstFailure;
  for (int k = 0; k < 3; ++k, ++next) {
    Error err = st.Write(contract::S(fullKey(next)), fullValue(next));
    ASSERT_TRUE(err) << "a write reached the database after a failed one";
    EXPECT_NE(err.text().find("store " + path + " refuses writes since a write failed"), std::string::npos)
        << err.text();
    failed.push_back(next);
  }

  std::filesystem::remove(filler);
  const int64_t readsBefore = reads.load();
  for (int k = 0; k < 300; ++k, ++next) {
    ASSERT_FALSE(st.Write(contract::S(fullKey(next)), fullValue(next))) << "write " << next << " once space returned";
    acked.push_back(next);
  }
  // The reader goes on past the reopen (a bounded wait for it).
  for (int k = 0; k < 500 && reads.load() < readsBefore + 1000; ++k)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  stop = true;
  reader.join();
  EXPECT_GT(readsBefore, 0) << "no read before space returned";
  EXPECT_GE(reads.load(), readsBefore + 1000) << "the reader stopped at the reopen";
  EXPECT_EQ(readFaults.load(), 0) << "a read failed while the store reopened";

  auto expectContent = [&](LevelDBStorage& s, const char* when) {
    for (int i : acked) {
      Result<Bytes> v = s.Read(contract::S(fullKey(i)));
      ASSERT_TRUE(v.ok() && *v == fullValue(i)) << when << ": acknowledged key " << i;
    }
    for (int i : failed) EXPECT_FALSE(s.Read(contract::S(fullKey(i))).ok()) << when << ": failed key " << i;
    EXPECT_EQ(s.GetKeyCount(), int64_t(acked.size())) << when;
  };
  expectContent(st, "in the same process");
  st.Close();
  LevelDBStorage again;
  ASSERT_FALSE(again.Open(path, 0)) << "the restart";
  expectContent(again, "after the restart");
}

}  // namespace
}  // namespace qc::util::storage::leveldbstorage
