#include "util/storage/ldbfolder/ldbfolder.h"

#include <gtest/gtest.h>
#include <leveldb/db.h>
#include <leveldb/options.h>

#include <filesystem>
#include <memory>
#include <string>

#include "util/storage/ldbfolder/damage_test.h"

namespace qc::util::storage::ldbfolder {
namespace damagetest {
// The shared suite runs in the tests of the stores themselves.
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(LevelDBDamage);
}  // namespace damagetest

namespace {

namespace dt = damagetest;

// Keys of 12,000 bytes: every version edit that names a table holds two of
// them, so the manifest's records run across its 32-KiB blocks.
std::string bigKey(int i) { return dt::keyOf(i) + std::string(12000, char('a' + i % 26)); }

// A store of LevelDB's own (no store of ours in between) with `n` big keys,
// written in one session.
void makeBigKeyStore(const std::string& path, int n) {
  leveldb::Options opts;
  opts.create_if_missing = true;
  opts.write_buffer_size = 64 * 1024;
  leveldb::DB* raw = nullptr;
  ASSERT_TRUE(leveldb::DB::Open(opts, path, &raw).ok());
  std::unique_ptr<leveldb::DB> db(raw);
  for (int i = 0; i < n; ++i) ASSERT_TRUE(db->Put(leveldb::WriteOptions(), bigKey(i), dt::valueOf(i)).ok()) << i;
}

// The keys a plain LevelDB open of the folder finds, or -1 when it fails.
int keysFound(const std::string& path) {
  leveldb::Options opts;
  leveldb::DB* raw = nullptr;
  if (!leveldb::DB::Open(opts, path, &raw).ok()) return -1;
  std::unique_ptr<leveldb::DB> db(raw);
  std::unique_ptr<leveldb::Iterator> it(db->NewIterator(leveldb::ReadOptions()));
  int n = 0;
  for (it->SeekToFirst(); it->Valid(); it->Next()) ++n;
  return n;
}

TEST(LdbFolder, NoFolderAnEmptyOneAndOneWithoutDataHoldNoData) {
  dt::tempFolder dir;
  std::filesystem::create_directories(dir.Sub("empty"));
  std::filesystem::create_directories(dir.Sub("emptylog"));
  std::ofstream(dir.Sub("emptylog") + "/000003.log");
  for (const char* name : {"absent", "empty", "emptylog"}) {
    auto r = CheckBeforeOpen(dir.Sub(name));
    ASSERT_TRUE(r.ok()) << name << ": " << r.error().text();
    EXPECT_FALSE(*r) << name;
  }
  makeBigKeyStore(dir.Sub("db"), 10);
  auto r = CheckBeforeOpen(dir.Sub("db"));
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_TRUE(*r);
}

// Records that run across blocks are read whole: the healthy store passes
// and opens with every key; a manifest cut at a block's end inside such a
// record, cut inside its later part, or with a byte of that part changed is
// refused; and a cut at any record boundary is either refused or loses no
// key when LevelDB opens the folder.
TEST(LdbFolder, ManifestRecordsAcrossBlocksAreReadWhole) {
  dt::tempFolder dir;
  const std::string made = dir.Sub("made");
  makeBigKeyStore(made, 120);
  const std::string manifest = dt::manifestOf(made);
  const uintmax_t size = std::filesystem::file_size(manifest);
  ASSERT_GT(size, 3u * 32768) << "the manifest should span several blocks";
  {
    auto r = CheckBeforeOpen(made);
    ASSERT_TRUE(r.ok()) << r.error().text();
  }

  const std::vector<uint64_t> ends = dt::recordEnds(manifest);
  ASSERT_GE(ends.size(), 4u);
  // A record that holds the second block's start.
  size_t spanning = 0;
  while (spanning < ends.size() && ends[spanning] <= 32768) ++spanning;
  ASSERT_LT(spanning, ends.size());
  ASSERT_GT(ends[spanning], 32768u + 7);

  struct cut {
    const char* name;
    std::function<void(const std::string&)> damage;
    const char* says;
  };
  const cut cuts[] = {
      {"cut at the end of the first block", [](const std::string& f) { dt::cutFile(f, 32768); },
       "ends inside a record of several parts"},
      {"cut inside the second block", [&](const std::string& f) { dt::cutFile(f, ends[spanning] - 5); },
       "ends inside a record"},
      {"a byte of the second block changed", [&](const std::string& f) { dt::flipByte(f, ends[spanning] - 5); },
       "holds a damaged record"},
  };
  int n = 0;
  for (const cut& c : cuts) {
    const std::string path = dir.Sub("case" + std::to_string(n++));
    dt::copyFolder(made, path);
    c.damage(dt::manifestOf(path));
    auto r = CheckBeforeOpen(path);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_NE(r.error().text().find("store " + path + " holds table files"), std::string::npos) << r.error().text();
    EXPECT_NE(r.error().text().find(c.says), std::string::npos) << c.name << ": " << r.error().text();
  }

  int refused = 0;
  for (size_t k = 0; k < ends.size(); ++k) {
    const std::string path = dir.Sub("cut" + std::to_string(k));
    dt::copyFolder(made, path);
    dt::cutFile(dt::manifestOf(path), ends[k]);
    if (!CheckBeforeOpen(path).ok()) {
      ++refused;
      continue;
    }
    EXPECT_EQ(keysFound(path), 120) << "cut after record " << k + 1 << " of " << ends.size() << " passed";
  }
  EXPECT_EQ(refused, int(ends.size()) - 1) << "every cut but the whole manifest loses records";
  EXPECT_EQ(keysFound(made), 120);
}

// ---- torn tails of the write-ahead log ----

// A store of LevelDB's own whose log holds 40 small writes and then one of
// 70,000 bytes (a record of three fragments over three blocks): the log and
// where its last record starts.
struct tornStore {
  std::string dir;
  std::string log;
  std::string bytes;   // the whole log
  uint64_t lastAt = 0;  // where the last record starts
};
constexpr int kTornKeys = 41;
std::string tornValue(int i) { return i == kTornKeys - 1 ? std::string(70000, 'z') : dt::valueOf(i); }

tornStore makeTornStore(const std::string& path) {
  tornStore t;
  t.dir = path;
  leveldb::Options opts;
  opts.create_if_missing = true;
  opts.paranoid_checks = true;
  leveldb::DB* raw = nullptr;
  EXPECT_TRUE(leveldb::DB::Open(opts, path, &raw).ok());
  std::unique_ptr<leveldb::DB> db(raw);
  for (int i = 0; i < kTornKeys && db; ++i) {
    if (i == kTornKeys - 1) {
      t.log = path + "/" + dt::namesEndingIn(dt::filesOf(path), ".log").back();
      t.lastAt = std::filesystem::file_size(t.log);
    }
    EXPECT_TRUE(db->Put(leveldb::WriteOptions(), dt::keyOf(i), tornValue(i)).ok());
  }
  db.reset();
  t.bytes = dt::filesOf(path)[std::filesystem::path(t.log).filename().string()];
  return t;
}

void writeFile(const std::string& file, const std::string& bytes) {
  std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
}

// The keys 0..n-1 of the store and their values, by a strict LevelDB open;
// an open that fails gives its error.
Result<int> strictKeys(const std::string& path) {
  leveldb::Options opts;
  opts.paranoid_checks = true;
  leveldb::DB* raw = nullptr;
  leveldb::Status s = leveldb::DB::Open(opts, path, &raw);
  if (!s.ok()) return Error::Text(s.ToString());
  std::unique_ptr<leveldb::DB> db(raw);
  int n = 0;
  std::unique_ptr<leveldb::Iterator> it(db->NewIterator(leveldb::ReadOptions()));
  for (it->SeekToFirst(); it->Valid(); it->Next(), ++n)
    if (it->key().ToString() != dt::keyOf(n) || it->value().ToString() != tornValue(n))
      return Error::Text("key " + std::to_string(n) + " differs");
  return n;
}

// The log cut inside its last record at several places, alone or followed
// by the start of a second failed write: the check moves the torn tail into
// a side file (byte for byte) and cuts the log where the record starts; a
// strict open then finds every earlier write and not the torn one, twice.
TEST(LdbFolder, ATornTailOfTheNewestLogIsSetAsideAndTheStoreOpens) {
  dt::tempFolder dir;
  const tornStore made = makeTornStore(dir.Sub("made"));
  ASSERT_GT(made.bytes.size(), made.lastAt + 2 * 32768);
  const std::string last = made.bytes.substr(made.lastAt);
  const uint64_t secondBlock = 32768 * (made.lastAt / 32768 + 1);
  struct tornCase {
    const char* name;
    uint64_t cut;            // bytes of the last record kept
    uint64_t secondFailure;  // bytes of a second failed write after it
  };
  const tornCase cases[] = {
      {"one byte of its header", 1, 0},
      {"inside its header", 5, 0},
      {"its header and nothing more", 7, 0},
      {"inside its first fragment", 300, 0},
      {"at the end of its first block", secondBlock - made.lastAt, 0},
      {"inside the header of its second fragment", secondBlock - made.lastAt + 3, 0},
      {"inside its second fragment", secondBlock - made.lastAt + 5000, 0},
      {"one byte short", last.size() - 1, 0},
      {"inside its first fragment, then a second failed write", 300, 2000},
      {"inside its header, then a second failed write", 6, 40},
      {"inside its second fragment, then a second failed write", secondBlock - made.lastAt + 5000, 20000},
  };
  int n = 0;
  for (const tornCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.Sub("case" + std::to_string(n++));
    dt::copyFolder(made.dir, path);
    const std::string log = path + "/" + std::filesystem::path(made.log).filename().string();
    const std::string tail = last.substr(0, c.cut) + last.substr(0, c.secondFailure);
    writeFile(log, made.bytes.substr(0, made.lastAt) + tail);
    auto r = CheckBeforeOpen(path);
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_TRUE(*r);
    auto files = dt::filesOf(path);
    EXPECT_EQ(files[std::filesystem::path(log).filename().string()], made.bytes.substr(0, made.lastAt))
        << "the log is cut where the torn record starts";
    const std::string side = std::filesystem::path(log).filename().string() + ".torn-at-" + std::to_string(made.lastAt);
    ASSERT_TRUE(files.count(side)) << "no side file " << side;
    EXPECT_TRUE(files[side] == tail) << "the side file holds the cut bytes";
    for (int round = 0; round < 2; ++round) {
      Result<int> keys = strictKeys(path);
      ASSERT_TRUE(keys.ok()) << keys.error().text();
      EXPECT_EQ(*keys, kTornKeys - 1) << "every earlier write, not the torn one";
      ASSERT_TRUE(CheckBeforeOpen(path).ok());
    }
    EXPECT_TRUE(dt::filesOf(path).count(side)) << "the side file is kept";
  }
}

// Damage that a failed write cannot leave is refused and the folder left
// byte for byte: a torn piece with a whole record after it (which LevelDB
// alone drops silently with the whole one), a damaged record in the middle,
// and the whole last record with a byte changed.
TEST(LdbFolder, DamageBeforeTheTailOfTheLogIsRefusedAndLeftAsItWas) {
  dt::tempFolder dir;
  const tornStore made = makeTornStore(dir.Sub("made"));
  const std::string last = made.bytes.substr(made.lastAt);
  struct refusedCase {
    const char* name;
    std::function<std::string()> log;
    const char* says;
  };
  const refusedCase cases[] = {
      {"one byte of a torn header, then a whole record",
       [&] { return made.bytes.substr(0, made.lastAt) + last.substr(0, 1) + last; }, "with whole records after it"},
      {"five bytes of a torn header, then a whole record",
       [&] { return made.bytes.substr(0, made.lastAt) + last.substr(0, 5) + last; }, "with whole records after it"},
      {"a torn record, then a whole one",
       [&] { return made.bytes.substr(0, made.lastAt) + last.substr(0, 300) + last; }, "with whole records after it"},
      {"a record in the middle changed",
       [&] {
         std::string b = made.bytes;
         b[made.lastAt / 2] ^= 0x20;
         return b;
       },
       "holds a damaged record"},
      {"the last record whole but changed",
       [&] {
         std::string b = made.bytes;
         b[b.size() - 10] ^= 0x20;
         return b;
       },
       "a record whole but damaged"},
  };
  int n = 0;
  for (const refusedCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.Sub("case" + std::to_string(n++));
    dt::copyFolder(made.dir, path);
    writeFile(path + "/" + std::filesystem::path(made.log).filename().string(), c.log());
    const auto before = dt::filesOf(path);
    auto r = CheckBeforeOpen(path);
    ASSERT_FALSE(r.ok()) << "passed";
    EXPECT_NE(r.error().text().find("store " + path), std::string::npos) << r.error().text();
    EXPECT_NE(r.error().text().find(c.says), std::string::npos) << r.error().text();
    EXPECT_TRUE(dt::filesOf(path) == before) << "the folder changed";
  }
}

}  // namespace
}  // namespace qc::util::storage::ldbfolder
