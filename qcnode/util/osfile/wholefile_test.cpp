#include "util/osfile/wholefile.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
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

// An append adds its content after what the file holds and writes nothing
// else: a new file gets its exact bits (and its folder synced), an existing
// one keeps its own, and each step that changes the disk is announced.
TEST_F(ReplaceFileTest, AppendAddsItsContentAndANewFileGetsItsExactMode) {
  const std::string p = dir_ + "/log";
  int steps = 0;
  const auto count = [&] { ++steps; };
  const mode_t old = ::umask(077);
  EXPECT_FALSE(AppendToFile(p, "one\n", 0644, count));
  ::umask(old);
  EXPECT_EQ(read(p), "one\n");
  EXPECT_EQ(modeOf(p), 0644u);
  EXPECT_EQ(steps, 4) << "the open, one piece, the sync, the folder's sync";
  ASSERT_EQ(::chmod(p.c_str(), 0600), 0);
  steps = 0;
  const std::string big((1u << 20) + 5, 'b');
  EXPECT_FALSE(AppendToFile(p, big, 0644, count));
  EXPECT_EQ(read(p), "one\n" + big);
  EXPECT_EQ(modeOf(p), 0600u);
  EXPECT_EQ(steps, 4) << "the open, two pieces, the sync";
  EXPECT_EQ(entries(), 1u);
  EXPECT_TRUE(AppendToFile(dir_ + "/missing/f", "x", 0644));
  EXPECT_FALSE(fs::exists(dir_ + "/missing"));
}

// A write the file system refuses part way (here the process's file size
// limit, as a full disk would) leaves the file as it was, not with a part
// of the content at its end.
TEST_F(ReplaceFileTest, AnAppendRefusedPartWayIsCutBack) {
  const std::string p = dir_ + "/log";
  ASSERT_FALSE(AppendToFile(p, "kept\n", 0644));
  struct rlimit was {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &was), 0);
  void (*handler)(int) = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = was;
  small.rlim_cur = 100;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  const Error err = AppendToFile(p, std::string(1000, 'x'), 0644);
  ::setrlimit(RLIMIT_FSIZE, &was);
  std::signal(SIGXFSZ, handler);
  EXPECT_TRUE(err);
  EXPECT_EQ(read(p), "kept\n") << err.text();
  EXPECT_FALSE(AppendToFile(p, "next\n", 0644));
  EXPECT_EQ(read(p), "kept\nnext\n");
}

}  // namespace
}  // namespace qc::util::osfile
