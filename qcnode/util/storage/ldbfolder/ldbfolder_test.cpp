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

}  // namespace
}  // namespace qc::util::storage::ldbfolder
