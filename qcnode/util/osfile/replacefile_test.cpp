#include "util/osfile/wholefile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "util/testsupport/testsupport.h"

namespace qc::util::osfile {
namespace {

namespace rfs = std::filesystem;

struct rfTempDir {
  util::testsupport::TempFolder tmp{"replacefile"};
  std::string path = tmp.str();
  size_t Entries() const {
    size_t n = 0;
    for ([[maybe_unused]] const auto& e : rfs::directory_iterator(path)) ++n;
    return n;
  }
};

std::string rfRead(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// Every step before the rename sees the old file whole; the rename comes
// only after the last piece and the file's sync, and the folder's sync
// after it sees the new file. Nothing but the file is left in the folder.
TEST(ReplaceFile, OldFileStaysWholeUntilTheRenameAndTheModeIsSet) {
  rfTempDir d;
  ASSERT_FALSE(d.path.empty());
  const std::string target = d.path + "/rec.sav";
  { std::ofstream(target) << "old"; }
  struct tcase {
    const char* name;
    size_t bytes;
    unsigned mode;
    size_t steps;  // create, pieces, sync, rename, folder sync
  };
  const tcase cases[] = {
      {"empty", 0, 0644, 4},
      {"one piece", 10, 0600, 5},
      {"three pieces", (size_t{5} << 19) + 1, 0640, 7},
  };
  for (const tcase& c : cases) {
    SCOPED_TRACE(c.name);
    { std::ofstream(target, std::ios::trunc) << "old"; }
    const std::string data(c.bytes, 'n');
    std::vector<std::string> seen;
    ASSERT_FALSE(ReplaceFile(target, data, c.mode, [&] { seen.push_back(rfRead(target)); }));
    ASSERT_EQ(seen.size(), c.steps);
    for (size_t i = 0; i + 1 < seen.size(); ++i) EXPECT_EQ(seen[i], "old") << "step " << i;
    EXPECT_EQ(seen.back(), data) << "the folder is synced after the rename";
    EXPECT_EQ(rfRead(target), data);
    struct stat st {};
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, c.mode);
    EXPECT_EQ(d.Entries(), 1u);
  }
}

TEST(ReplaceFile, FailuresAreReportedAndLeaveNothingBehind) {
  rfTempDir d;
  ASSERT_FALSE(d.path.empty());
  // No folder to put the temporary file in.
  const Error missing = ReplaceFile(d.path + "/none/rec.sav", "{}", 0644);
  EXPECT_TRUE(missing);
  EXPECT_NE(missing.text().find("create "), std::string::npos) << missing.text();
  EXPECT_EQ(d.Entries(), 0u);
  // A folder that holds something stands where the file goes: the rename
  // fails, the folder stays and the temporary file is removed.
  rfs::create_directories(d.path + "/rec.sav/inside");
  const Error taken = ReplaceFile(d.path + "/rec.sav", "{}", 0644);
  EXPECT_TRUE(taken);
  EXPECT_NE(taken.text().find("rename "), std::string::npos) << taken.text();
  EXPECT_TRUE(rfs::is_directory(d.path + "/rec.sav/inside"));
  EXPECT_EQ(d.Entries(), 1u);
}

}  // namespace
}  // namespace qc::util::osfile
