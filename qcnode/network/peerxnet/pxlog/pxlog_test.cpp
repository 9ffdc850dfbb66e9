/*
 * Runs the save, load, history and log calls of pxlog in a temporary base folder and checks both
 * what they return and what stands on disk. The file tests come first: whole replacement, a folder
 * in the way, concurrent savers, missing and broken files. The record tests use no folder, because
 * encoding and decoding work on memory alone. The history and log tests depend on order: a file is
 * opened for an id, written, read back and then closed.
 */
#include "network/peerxnet/pxlog/pxlog.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>
#include <vector>

#include "network/netsub/prober/utils/logcapture_test.h"
#include "network/netsub/prober/utils/utils.h"
#include "network/peerxnet/util/tempwd_test.h"

namespace qc::network::peerxnet::pxlog {
namespace {

namespace fs = std::filesystem;
using PxLogTest = peerxnet::util::testing::TempWd;

types::Bytes plBytes(std::string_view s) { return types::Bytes(s.begin(), s.end()); }
// As long as a real id in hex; the file name length checked in the history test counts on these 64
// characters.
const std::string plId(64, 'a');

TEST_F(PxLogTest, SavedFilesAreReplacedWhole) {
  NewEnv(plId);
  EXPECT_TRUE(fs::is_directory(dir / "_pxsave" / plId / "env"));
  ASSERT_FALSE(SaveFileData(plId, ENV, CLIST_FILE, plBytes("first version")));
  // Shorter than the first content, so bytes left over from "first version" would show in the
  // comparisons below.
  ASSERT_FALSE(SaveFileData(plId, ENV, CLIST_FILE, plBytes("v2")));
  EXPECT_EQ(GetFileData(plId, ENV, CLIST_FILE), plBytes("v2"));
  EXPECT_EQ(readRaw(dir / "_pxsave" / plId / "env" / "clist.bin"), "v2");
  // The temporary file must be gone after the rename, or it would pile up beside the target.
  EXPECT_FALSE(fs::exists(dir / "_pxsave" / plId / "env" / "clist.bin.tmp"));
  // An empty file is a file: it reads as empty bytes.
  ASSERT_FALSE(SaveFileData(plId, ENV, GLIST_FILE, {}));
  EXPECT_EQ(GetFileData(plId, ENV, GLIST_FILE), types::Bytes{});
}

TEST_F(PxLogTest, AFolderWhereTheFileGoesIsRemoved) {
  const fs::path where = dir / "_pxsave" / plId / "env" / "clist.bin";
  // The folder is not empty, so removing it takes a recursive delete; a plain remove or rename
  // over it would fail.
  fs::create_directories(where / "inner");
  writeRaw(where / "inner" / "x", "junk");
  ASSERT_FALSE(SaveFileData(plId, ENV, CLIST_FILE, plBytes("data")));
  EXPECT_TRUE(fs::is_regular_file(where));
  EXPECT_EQ(readRaw(where), "data");
}

TEST_F(PxLogTest, ConcurrentSaversNeverLeaveAMissingOrMixedFile) {
  NewEnv(plId);
  // Each version repeats one letter at its own length, so a cut or mixed content equals none of
  // the four.
  const std::vector<std::string> versions = {std::string(10, 'a'), std::string(70000, 'b'), std::string(3, 'c'),
                                             std::string(9000, 'd')};
  // Saved before the reader starts, because the reader counts a missing file as bad.
  ASSERT_FALSE(SaveFileData(plId, ENV, CLIST_FILE, plBytes(versions[0])));
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::thread reader([&] {
    while (!stop) {
      auto got = GetFileData(plId, ENV, CLIST_FILE);
      if (!got) {
        ++bad;
        continue;
      }
      const std::string s(got->begin(), got->end());
      if (std::find(versions.begin(), versions.end(), s) == versions.end()) ++bad;
    }
  });
  std::vector<std::thread> savers;
  for (int t = 0; t < 4; ++t)
    savers.emplace_back([&, t] {
      // The savers walk the versions from different starting points: saver 1 at k = 3 writes
      // version (1 + 3) % 4 = 0.
      for (int k = 0; k < 40; ++k) (void)SaveFileData(plId, ENV, CLIST_FILE, plBytes(versions[(t + k) % 4]));
    });
  for (auto& s : savers) s.join();
  // Set only after all savers have joined, so the reader keeps reading while they write; joining
  // it next makes the count final.
  stop = true;
  reader.join();
  EXPECT_EQ(bad.load(), 0);
}

// A first start has no saved files: nothing is loaded and nothing is
// logged as an error. A file that is there but does not decode is.
TEST_F(PxLogTest, AMissingFileGivesNothingQuietlyAndABrokenOneIsLogged) {
  {
    netsub::prober::utils::testing::LogCapture logs;
    EXPECT_FALSE(GetFileData(plId, ENV, CLIST_FILE));
    EXPECT_FALSE(LoadReliableData(plId));
    EXPECT_FALSE(LoadGraveData(plId));
    EXPECT_TRUE(logs.Find("open err=").empty());
    EXPECT_TRUE(logs.Find("json.Unmarshal err=").empty());
    EXPECT_TRUE(logs.Find("LoadGraveData err=").empty());
  }
  // "[]" is valid JSON but no object, so the file is read without trouble and the failure comes
  // from decoding.
  ASSERT_FALSE(SaveFileData(plId, ENV, CLIST_FILE, plBytes("[]")));
  ASSERT_FALSE(SaveFileData(plId, ENV, GLIST_FILE, plBytes("[]")));
  netsub::prober::utils::testing::LogCapture logs;
  EXPECT_FALSE(LoadReliableData(plId));
  EXPECT_FALSE(LoadGraveData(plId));
  EXPECT_FALSE(logs.Find("json.Unmarshal err=").empty());
  EXPECT_FALSE(logs.Find("LoadGraveData err=").empty());
}

TEST(PxLogRecords, BackupRecordsRoundTrip) {
  BackupPeers bp;
  bp.SeedId[0] = 0xfe;
  bp.SeedId[31] = 7;
  bp.Credit = 4000;
  bp.LastTime = types::TimeDuration(123456789);
  bp.Clist = plBytes("[{\"x\":1}]");
  const std::string text = EncodeBackupPeers(bp);
  // Nine bytes give twelve base64 characters without padding; the two bytes "ab" of the grave
  // record below give "YWI=", which covers the padded form.
  EXPECT_NE(text.find("\"Clist\":\"W3sieCI6MX1d\""), std::string::npos);
  EXPECT_NE(text.find("\"SeedId\":[254,0,"), std::string::npos);
  auto back = DecodeBackupPeers(plBytes(text));
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, bp);
  BackupGrave bg{plBytes("ab")};
  EXPECT_EQ(EncodeBackupGrave(bg), "{\"Glist\":\"YWI=\"}");
  auto g = DecodeBackupGrave(plBytes(EncodeBackupGrave(bg)));
  ASSERT_TRUE(g.ok());
  EXPECT_EQ(*g, bg);
}

TEST(PxLogRecords, BrokenRecordsAreRefused) {
  // Among these, "nul" is a cut-off literal, 1.5 is no whole number, 18446744073709551615 is 2^64
  // - 1 and so above the signed 64-bit range, and "YW=I" has its padding in the middle.
  const char* cases[] = {
      "",
      "nul",
      "[]",
      "{\"SeedId\":[1,2,300]}",
      "{\"SeedId\":\"abc\"}",
      "{\"SeedId\":[" "0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0" "]}",
      "{\"Credit\":\"x\"}",
      "{\"Credit\":1.5}",
      "{\"LastTime\":18446744073709551615}",
      "{\"Clist\":\"***\"}",
      "{\"Clist\":\"YW=I\"}",
      "{\"Clist\":5}",
  };
  for (const char* c : cases) EXPECT_FALSE(DecodeBackupPeers(plBytes(c)).ok()) << c;
  EXPECT_FALSE(DecodeBackupGrave(plBytes("{\"Glist\":[1]}")).ok());
  // Missing keys are zero values; unpadded base64 is taken too.
  auto empty = DecodeBackupPeers(plBytes("{\"Clist\":\"YWI\"}"));
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty->Clist, plBytes("ab"));
  EXPECT_EQ(empty->Credit, 0);
}

TEST_F(PxLogTest, HistoryWritesOnlyWithBothSwitchesOn) {
  namespace pu = netsub::prober::utils;
  // The switches are shared by the whole process, so their values are kept and put back at the
  // end. The only ASSERT stands before the first change; later failures are EXPECTs, which do not
  // leave the test early.
  const bool debug = pu::DEBUG, hist = pu::DEBUG_HISTORY;
  ASSERT_FALSE(NewHistory(plId));
  const fs::path path = HistoryPath(plId);
  EXPECT_EQ(path.parent_path(), dir / "_pxsave" / plId / "history");
  const std::string name = path.filename().string();
  EXPECT_EQ(name.rfind("msg_" + plId, 0), 0u);
  // "msg_" is 4, the id 64, the start time 8 + 1 + 6 = 15 and ".txt" 4, so 87 in all.
  EXPECT_EQ(name.size(), 4 + 64 + 15 + 4u);
  pu::DEBUG = true;
  pu::DEBUG_HISTORY = false;
  AddHistory(plId, "hidden");
  pu::DEBUG_HISTORY = true;
  AddHistory(plId, "msg: one");
  AddHistory("other-id", "nowhere");
  // Read while the history is still open, which works because each line is flushed. The exact
  // match also shows that "hidden" and the text for the unknown id were dropped.
  EXPECT_EQ(readRaw(path), "msg: one\n");
  CloseHistory(plId);
  AddHistory(plId, "after close");
  EXPECT_EQ(readRaw(path), "msg: one\n");
  CloseHistory("never-opened");
  pu::DEBUG = debug;
  pu::DEBUG_HISTORY = hist;
}

TEST_F(PxLogTest, LogStartsWithItsFirstLineAndAnUnopenableFileIsAnError) {
  ASSERT_FALSE(NewLog(plId));
  const std::string first = readRaw(LogPath(plId));
  EXPECT_NE(first.find(" pxlog.cpp:"), std::string::npos);
  // The text is 15 characters and a line end, so the last 16 are compared; what stands before it
  // is not fixed.
  EXPECT_EQ(first.substr(first.size() - 16), "Log initialized\n");
  CloseLog(plId);
  // A file standing where the folders go: nothing can be created there.
  const std::string blocked(64, 'b');
  fs::create_directories(dir / "_pxsave");
  writeRaw(dir / "_pxsave" / blocked, "not a folder");
  EXPECT_TRUE(NewLog(blocked));
  EXPECT_TRUE(NewHistory(blocked));
  // A failed creation must not register a path for the id.
  EXPECT_EQ(LogPath(blocked), "");
}

}  // namespace
}  // namespace qc::network::peerxnet::pxlog
