// The watch of the working folder, on a folder of its own and on a run of
// this program that leaves a file where it runs.
#include "test/testmain/testmain.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include "util/testsupport/testsupport.h"

namespace qc::test::testmain {
namespace {

namespace fs = std::filesystem;
using util::testsupport::TempFolder;

void touch(const fs::path& p) { std::ofstream(p) << "x"; }

// What was there before stays unnamed; what came and went again is no
// leftover; each leftover is put down to the test after which it was first
// seen, also one made again later.
TEST(FolderWatch, NamesWhatAppearedAndIsStillThereWithTheTestThatLeftIt) {
  TempFolder dir("testmain-watch");
  touch(dir / "before");
  FolderWatch w(dir.path());
  touch(dir / "kept");
  fs::create_directories(dir / "folder" / "inside");
  w.Look("First.Test");
  touch(dir / "passing");
  w.Look("Second.Test");
  fs::remove(dir / "passing");
  touch(dir / "late");
  w.Look("Third.Test");
  fs::remove(dir / "kept");
  w.Look("Fourth.Test");
  touch(dir / "kept");
  touch(dir / "last");
  const auto left = w.LeftAtEnd("the end");
  std::string got;
  for (const auto& l : left) got += l.entry + "@" + l.during + " ";
  EXPECT_EQ(got, "folder@First.Test kept@First.Test late@Third.Test last@the end ");
  EXPECT_TRUE(FolderEntries(dir / "missing").empty());
}

// Run as a child of the next test (TESTMAIN_CHILD set): leaves a file in
// its working folder, or makes one and takes it away again.
TEST(TestMainChild, DoesWhatItIsTold) {
  const char* what = std::getenv("TESTMAIN_CHILD");
  if (!what) GTEST_SKIP() << "run by TestMain.ARunThatLeavesAFileInItsWorkingFolderFails";
  touch("child-file");
  if (std::string(what) == "tidy") fs::remove("child-file");
}

struct childRun {
  int status = -1;
  std::string out;
};

// This program, with the child test only, in `cwd`, its output in `out`.
childRun runChild(const fs::path& cwd, const fs::path& out, const std::string& what) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0 || ::chdir(cwd.c_str()) != 0) ::_exit(126);
    ::dup2(fd, 1);
    ::dup2(fd, 2);
    ::setenv("TESTMAIN_CHILD", what.c_str(), 1);
    const char* argv[] = {"/proc/self/exe", "--gtest_filter=TestMainChild.*", nullptr};
    ::execv(argv[0], const_cast<char* const*>(argv));
    ::_exit(127);
  }
  childRun r;
  if (pid < 0 || ::waitpid(pid, &r.status, 0) != pid) return r;
  std::ifstream in(out);
  r.out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return r;
}

TEST(TestMain, ARunThatLeavesAFileInItsWorkingFolderFails) {
  TempFolder output("testmain-output");
  for (const std::string what : {"leave", "tidy"}) {
    SCOPED_TRACE(what);
    TempFolder cwd("testmain-cwd");
    const childRun r = runChild(cwd.path(), output / "out.txt", what);
    ASSERT_TRUE(WIFEXITED(r.status)) << r.status;
    if (what == "tidy") {
      EXPECT_EQ(WEXITSTATUS(r.status), 0) << r.out;
      continue;
    }
    EXPECT_EQ(WEXITSTATUS(r.status), 1) << r.out;
    EXPECT_NE(r.out.find("the run left " + (cwd / "child-file").string() +
                         " in its working folder (first seen after TestMainChild.DoesWhatItIsTold"),
              std::string::npos)
        << r.out;
  }
}

}  // namespace
}  // namespace qc::test::testmain
