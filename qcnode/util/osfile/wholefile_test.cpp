#include "util/osfile/wholefile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "util/testsupport/testsupport.h"

namespace qc::util::osfile {
namespace {

namespace fs = std::filesystem;

class ReplaceFileTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(dir_.empty()); }
  std::string read(const std::string& p) {
    std::ifstream f(p, std::ios::binary);
    std::ostringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }
  mode_t modeOf(const std::string& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0);
    return st.st_mode & 07777;
  }
  size_t entries() {
    size_t n = 0;
    for (const auto& e : fs::directory_iterator(dir_)) {
      (void)e;
      ++n;
    }
    return n;
  }
  util::testsupport::TempFolder tmp_{"wholefile"};
  std::string dir_ = tmp_.str();
};

TEST_F(ReplaceFileTest, ReplacesContentWithExactModeAndLeavesNoTemporary) {
  const std::string p = dir_ + "/f";
  const mode_t old = ::umask(077);  // a mask that would strip 0644 down to 0600
  EXPECT_FALSE(ReplaceFile(p, "first", 0644));
  ::umask(old);
  EXPECT_EQ(read(p), "first");
  EXPECT_EQ(modeOf(p), 0644u);

  // An existing file of other bits takes the new bits with the new content.
  ASSERT_EQ(::chmod(p.c_str(), 0666), 0);
  EXPECT_FALSE(ReplaceFile(p, "", 0600));
  EXPECT_EQ(read(p), "");
  EXPECT_EQ(modeOf(p), 0600u);
  EXPECT_EQ(entries(), 1u);
}

TEST_F(ReplaceFileTest, ReadWholeFileGivesEveryByteOrTheError) {
  const std::string p = dir_ + "/bin";
  const std::string content("a\0b\r\n\xff", 6);
  EXPECT_FALSE(ReplaceFile(p, content, 0644));
  Result<std::string> got = ReadWholeFile(p);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, content);
  EXPECT_FALSE(ReadWholeFile(dir_ + "/missing").ok());
}

TEST_F(ReplaceFileTest, FailureLeavesTargetAndFolderAsTheyWere) {
  // The target is a folder: the rename fails, the folder stays, no temporary remains.
  const std::string sub = dir_ + "/sub";
  fs::create_directory(sub);
  std::ofstream(sub + "/inner") << "x";
  EXPECT_TRUE(ReplaceFile(sub, "content", 0644));
  EXPECT_TRUE(fs::is_directory(sub));
  EXPECT_EQ(entries(), 1u);

  // A missing folder: an error, nothing created.
  EXPECT_TRUE(ReplaceFile(dir_ + "/missing/f", "content", 0644));
  EXPECT_FALSE(fs::exists(dir_ + "/missing"));
}

}  // namespace
}  // namespace qc::util::osfile
