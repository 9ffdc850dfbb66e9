// Test support shared by the tests of every store over LevelDB: real stores
// made through the store under test, damaged the ways a folder is found
// damaged, and opened again. A store is driven through `ldbDriver`, so the
// same cases run against the node's table store and the EVM database: a
// test program instantiates the typed suite LevelDBDamage with a type whose
// static Driver() gives the driver of its store.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "util/cerrors/error.h"
#include "util/storage/killchild_test.h"
#include "util/testsupport/testsupport.h"

namespace qc::util::storage::ldbfolder::damagetest {

// What the cases need of a store; `open` opens for writing with a small
// write buffer (16 KiB), so that a few thousand keys make many tables.
struct ldbDriver {
  std::function<Error(const std::string& path)> open;
  std::function<Error(const std::string& key, const std::string& value)> put;
  std::function<Result<std::string>(const std::string& key)> get;
  std::function<int64_t()> count;
  std::function<void()> compact;
  std::function<void()> close;
};

inline std::string keyOf(int i) {
  char k[16];
  std::snprintf(k, sizeof k, "k%05d", i);
  return k;
}
inline std::string valueOf(int i) { return std::string(100, char('a' + i % 26)) + keyOf(i); }

// A fresh temporary folder (util/testsupport's), removed with everything in
// it by its maker.
class tempFolder {
 public:
  std::string Sub(const std::string& name) const { return (folder_ / name).string(); }

 private:
  ::qc::util::testsupport::TempFolder folder_{"qc-ldbdamage"};
};

// Every file of a folder with its bytes.
inline std::map<std::string, std::string> filesOf(const std::string& folder) {
  std::map<std::string, std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(folder)) {
    std::ifstream in(e.path(), std::ios::binary);
    out[e.path().filename().string()] = std::string(std::istreambuf_iterator<char>(in), {});
  }
  return out;
}

inline std::vector<std::string> namesEndingIn(const std::map<std::string, std::string>& files,
                                              const std::string& suffix) {
  std::vector<std::string> out;
  for (const auto& [name, bytes] : files)
    if (name.size() > suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0)
      out.push_back(name);
  return out;
}

// The manifest CURRENT names.
inline std::string manifestOf(const std::string& folder) {
  std::ifstream in(folder + "/CURRENT");
  std::string name;
  std::getline(in, name);
  return folder + "/" + name;
}

// The byte offsets at which the records of a log-format file end.
inline std::vector<uint64_t> recordEnds(const std::string& file) {
  std::ifstream in(file, std::ios::binary);
  const std::string bytes(std::istreambuf_iterator<char>(in), {});
  std::vector<uint64_t> ends;
  for (uint64_t base = 0; base < bytes.size(); base += 32768) {
    uint64_t pos = base;
    const uint64_t blockEnd = std::min<uint64_t>(base + 32768, bytes.size());
    while (pos + 7 <= blockEnd) {
      const uint64_t n = uint8_t(bytes[pos + 4]) | (uint64_t(uint8_t(bytes[pos + 5])) << 8);
      const uint8_t type = uint8_t(bytes[pos + 6]);
      if (type == 0 && n == 0) break;
      pos += 7 + n;
      if (type == 1 || type == 4) ends.push_back(pos);
    }
  }
  return ends;
}

inline void cutFile(const std::string& file, uintmax_t size) { std::filesystem::resize_file(file, size); }

inline void flipByte(const std::string& file, uintmax_t at) {
  std::fstream f(file, std::ios::binary | std::ios::in | std::ios::out);
  f.seekg(static_cast<std::streamoff>(at));
  char c = 0;
  f.get(c);
  f.seekp(static_cast<std::streamoff>(at));
  f.put(char(c ^ 0x5a));
}

inline void copyFolder(const std::string& from, const std::string& to) {
  std::filesystem::create_directories(to);
  for (const auto& e : std::filesystem::directory_iterator(from))
    if (e.path().filename() != "LOCK") std::filesystem::copy_file(e.path(), to + "/" + e.path().filename().string());
}

// Keys [from, to) written through an open store.
inline void putKeys(ldbDriver& d, int from, int to) {
  for (int i = from; i < to; ++i) ASSERT_FALSE(d.put(keyOf(i), valueOf(i))) << i;
}

// A store made in one session: n keys in many tables, compacted, closed.
inline void oneSession(ldbDriver& d, const std::string& path, int n) {
  ASSERT_FALSE(d.open(path));
  putKeys(d, 0, n);
  d.compact();
  d.close();
}

// Opens the store and expects keys [0, n) with their values and nothing else.
inline void expectAllKeys(ldbDriver& d, const std::string& path, int n, const std::string& what) {
  Error err = d.open(path);
  ASSERT_FALSE(err) << what << ": " << err.text();
  EXPECT_EQ(d.count(), n) << what;
  for (int i = 0; i < n; i += 97) {
    auto v = d.get(keyOf(i));
    ASSERT_TRUE(v.ok()) << what << ": " << keyOf(i) << " lost";
    EXPECT_EQ(*v, valueOf(i)) << what;
  }
  if (n > 0) {
    EXPECT_TRUE(d.get(keyOf(n - 1)).ok()) << what;
  }
  d.close();
}

// The files of a folder that hold its data: all but LevelDB's lock and its
// own text logs (LOG, LOG.old), which an open that LevelDB refuses rotates.
inline std::map<std::string, std::string> dataFilesOf(const std::string& folder) {
  auto files = filesOf(folder);
  for (const char* name : {"LOCK", "LOG", "LOG.old"}) files.erase(name);
  return files;
}

// Opens a damaged store and expects a refusal that names the folder and
// says `says`, with every file of the folder as it was (with every data file
// when `dataOnly`).
inline void expectRefused(ldbDriver& d, const std::string& path, const std::string& says, const std::string& what,
                          bool dataOnly = false) {
  auto filesNow = [&] { return dataOnly ? dataFilesOf(path) : filesOf(path); };
  const auto before = filesNow();
  Error err = d.open(path);
  if (!err) {
    ADD_FAILURE() << what << ": opened as a store of " << d.count() << " keys";
    d.close();
  } else {
    EXPECT_NE(err.text().find("store " + path), std::string::npos) << what << ": " << err.text();
    EXPECT_NE(err.text().find(says), std::string::npos) << what << ": " << err.text();
  }
  const auto after = filesNow();
  EXPECT_TRUE(after == before) << what << ": the folder changed (" << before.size() << " files before, " << after.size()
                               << " after)";
}

// The damages a store folder is found with, each with what the refusal says.
struct damageCase {
  const char* name;
  std::function<void(const std::string& folder)> damage;
  const char* says;
  bool seenByLevelDB = false;  // found by LevelDB's own checks as it opens (it then rotates its text log)
};

inline std::vector<damageCase> damageCases() {
  auto lastTable = [](const std::string& p) { return p + "/" + namesEndingIn(filesOf(p), ".ldb").back(); };
  return {
      {"CURRENT deleted", [](const std::string& p) { std::filesystem::remove(p + "/CURRENT"); },
       "no CURRENT file naming its manifest"},
      {"CURRENT names nothing", [](const std::string& p) { std::ofstream(p + "/CURRENT", std::ios::trunc) << "x\n"; },
       "names no manifest"},
      {"manifest deleted", [](const std::string& p) { std::filesystem::remove(manifestOf(p)); }, "is missing"},
      {"manifest cut inside its last record",
       [](const std::string& p) { cutFile(manifestOf(p), recordEnds(manifestOf(p)).back() - 3); },
       "ends inside a record"},
      {"manifest cut after the records that open the store",
       [](const std::string& p) { cutFile(manifestOf(p), recordEnds(manifestOf(p)).at(1)); },
       "does not name the tables"},
      {"manifest cut after its first record",
       [](const std::string& p) { cutFile(manifestOf(p), recordEnds(manifestOf(p)).at(0)); }, "lacks its log number"},
      {"manifest byte flipped", [](const std::string& p) { flipByte(manifestOf(p), 20); }, "holds a damaged record"},
      {"live table deleted", [lastTable](const std::string& p) { std::filesystem::remove(lastTable(p)); },
       "lists tables that are missing"},
      {"table cut",
       [lastTable](const std::string& p) { cutFile(lastTable(p), std::filesystem::file_size(lastTable(p)) / 2); },
       "bytes, "},
      {"table end overwritten",
       [lastTable](const std::string& p) {
         const std::string f = lastTable(p);
         std::fstream out(f, std::ios::binary | std::ios::in | std::ios::out);
         out.seekp(-4, std::ios::end);
         out.write("\0\0\0\0", 4);
       },
       "does not end as a table"},
      {"write-ahead log record damaged",
       [](const std::string& p) {
         auto files = filesOf(p);
         for (const auto& name : namesEndingIn(files, ".log"))
           if (files[name].size() > 1000) flipByte(p + "/" + name, files[name].size() / 2);
       },
       "write-ahead log", true},
  };
}

// Every damage case on a store made in one session (whose manifest then
// holds the records of its many flushes and compactions): refused, the
// folder unchanged.
inline void runDamageCases(ldbDriver& d) {
  for (const damageCase& c : damageCases()) {
    tempFolder dir;
    const std::string path = dir.Sub("db");
    oneSession(d, path, 3000);
    ASSERT_GE(recordEnds(manifestOf(path)).size(), 4u) << "the store made too few manifest records";
    if (c.seenByLevelDB) {  // keys in the log too
      ASSERT_FALSE(d.open(path));
      putKeys(d, 3000, 3050);
      d.close();
    }
    c.damage(path);
    ASSERT_FALSE(namesEndingIn(filesOf(path), ".ldb").empty()) << c.name;
    expectRefused(d, path, c.says, c.name, c.seenByLevelDB);
  }
}

// The manifest cut at each of its record boundaries in turn (a copy of the
// store each time): every open either refuses with the folder unchanged or
// gives back every key; the whole manifest gives back every key.
inline void runEveryBoundaryCut(ldbDriver& d) {
  tempFolder dir;
  const std::string made = dir.Sub("made");
  oneSession(d, made, 3000);
  const std::vector<uint64_t> ends = recordEnds(manifestOf(made));
  ASSERT_GE(ends.size(), 4u);
  int refused = 0;
  for (size_t k = 0; k < ends.size(); ++k) {
    const std::string path = dir.Sub("cut" + std::to_string(k));
    copyFolder(made, path);
    cutFile(manifestOf(path), ends[k]);
    const auto before = filesOf(path);
    Error err = d.open(path);
    if (err) {
      ++refused;
      EXPECT_NE(err.text().find("store " + path), std::string::npos) << err.text();
      EXPECT_TRUE(filesOf(path) == before) << "cut after record " << k + 1 << ": refused, but the folder changed";
      EXPECT_LT(k + 1, ends.size()) << "the whole manifest was refused: " << err.text();
      continue;
    }
    d.close();
    expectAllKeys(d, path, 3000, "cut after record " + std::to_string(k + 1) + " of " + std::to_string(ends.size()));
  }
  EXPECT_GT(refused, 0);
}

// Healthy stores open with all their keys: closed cleanly after compaction,
// reopened with keys only in the write-ahead log, and with a table LevelDB
// was writing when its process stopped (one the manifest never named, beside
// the log its manifest names).
inline void runHealthyCases(ldbDriver& d) {
  {
    tempFolder dir;
    oneSession(d, dir.Sub("db"), 3000);
    expectAllKeys(d, dir.Sub("db"), 3000, "closed after compaction");
    expectAllKeys(d, dir.Sub("db"), 3000, "opened a second time");
  }
  {
    tempFolder dir;
    oneSession(d, dir.Sub("db"), 2000);
    ASSERT_FALSE(d.open(dir.Sub("db")));
    putKeys(d, 2000, 2100);  // below the write buffer: only in the log
    d.close();
    auto files = filesOf(dir.Sub("db"));
    bool logData = false;
    for (const auto& name : namesEndingIn(files, ".log")) logData = logData || !files[name].empty();
    ASSERT_TRUE(logData);
    expectAllKeys(d, dir.Sub("db"), 2100, "keys in the log");
  }
  {
    tempFolder dir;
    const std::string path = dir.Sub("db");
    oneSession(d, path, 3000);
    auto files = filesOf(path);
    std::ofstream(path + "/999999.ldb", std::ios::binary) << files[namesEndingIn(files, ".ldb").front()];
    expectAllKeys(d, path, 3000, "an unfinished table beside the log");
  }
}

// ---- a writer killed with SIGKILL in the middle of its writes ----

inline constexpr const char* kKillPathVar = "QC_LDBDAMAGE_PATH";
inline constexpr const char* kKillAfterVar = "QC_LDBDAMAGE_KILL_AFTER";

// The child's part: when the variables are set, opens the store, writes keys
// until the count given and kills itself (tables being flushed and compacted
// in the background). Does nothing in a normal run.
inline void runKilledWriter(ldbDriver& d) {
  const char* path = std::getenv(kKillPathVar);
  const char* after = std::getenv(kKillAfterVar);
  if (!path || !after) GTEST_SKIP() << "runs only as the child of the kill test";
  const int n = std::atoi(after);
  if (d.open(path)) std::_Exit(3);
  for (int i = 0; i < n; ++i)
    if (d.put(keyOf(i), valueOf(i))) std::_Exit(4);
  ::raise(SIGKILL);
  std::_Exit(5);
}

// Runs `childTest` of this program in a child process on a new store in
// `path`, killed after `killAfter` writes; true when it died of SIGKILL.
inline bool runKilledChild(const std::string& childTest, const std::string& path, int killAfter) {
  return killtest::KilledBySigkill(killtest::RunTestChild(
      childTest,
      {std::string(kKillPathVar) + "=" + path, std::string(kKillAfterVar) + "=" + std::to_string(killAfter)}));
}

// Writers killed after several counts of writes: each store opens again with
// every key written, twice (the second open after the first one's recovery).
inline void runKilledWriters(ldbDriver& d, const std::string& childTest) {
  for (int killAfter : {700, 2500, 6000, 20000}) {
    tempFolder dir;
    const std::string path = dir.Sub("db");
    ASSERT_TRUE(runKilledChild(childTest, path, killAfter)) << killAfter;
    expectAllKeys(d, path, killAfter, "killed after " + std::to_string(killAfter) + " writes");
    expectAllKeys(d, path, killAfter, "reopened after the kill");
  }
}

// ---- the suite ----

template <class Store>
class LevelDBDamage : public ::testing::Test {};
TYPED_TEST_SUITE_P(LevelDBDamage);

TYPED_TEST_P(LevelDBDamage, DamagedFoldersAreRefusedAndLeftAsTheyWere) {
  ldbDriver d = TypeParam::Driver();
  runDamageCases(d);
}

TYPED_TEST_P(LevelDBDamage, AManifestCutAtAnyRecordBoundaryLosesNoKey) {
  ldbDriver d = TypeParam::Driver();
  runEveryBoundaryCut(d);
}

TYPED_TEST_P(LevelDBDamage, HealthyFoldersOpenWithAllTheirKeys) {
  ldbDriver d = TypeParam::Driver();
  runHealthyCases(d);
}

TYPED_TEST_P(LevelDBDamage, AWriterKilledMidWriteReopensWithEveryKey) {
  ldbDriver d = TypeParam::Driver();
  const std::string suite = ::testing::UnitTest::GetInstance()->current_test_info()->test_suite_name();
  runKilledWriters(d, suite + ".KilledWriterChild");
}

// The child of the test above; skipped in a normal run.
TYPED_TEST_P(LevelDBDamage, KilledWriterChild) {
  ldbDriver d = TypeParam::Driver();
  runKilledWriter(d);
}

REGISTER_TYPED_TEST_SUITE_P(LevelDBDamage, DamagedFoldersAreRefusedAndLeftAsTheyWere,
                            AManifestCutAtAnyRecordBoundaryLosesNoKey, HealthyFoldersOpenWithAllTheirKeys,
                            AWriterKilledMidWriteReopensWithEveryKey, KilledWriterChild);

}  // namespace qc::util::storage::ldbfolder::damagetest
