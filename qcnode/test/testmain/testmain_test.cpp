// The watches of a run: the working folder's, on a folder of its own and on
// a run of this program that leaves a file where it runs; the kernel's
// reports of what the program's processes make in a folder, on a folder of
// its own and on runs of this program that leave a folder at the
// filesystem root or in the temporary folder, made by the program or by a
// child it forked.
#include "test/testmain/testmain.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include "util/testsupport/testsupport.h"

extern char** environ;

namespace qc::test::testmain {
namespace {

namespace fs = std::filesystem;
using util::testsupport::TempFolder;

void touch(const fs::path& p) { std::ofstream(p) << "x"; }

std::string named(const std::vector<Left>& left) {
  std::string got;
  for (const auto& l : left) got += l.entry + "@" + l.during + " ";
  return got;
}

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
  EXPECT_EQ(named(w.LeftAtEnd("the end")), "folder@First.Test kept@First.Test late@Third.Test last@the end ");
  EXPECT_TRUE(FolderEntries(dir / "missing").empty());
}

// `argv` run without fork's handlers (posix_spawn), waited for.
int spawnAndWait(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (::posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
  int status = -1;
  return ::waitpid(pid, &status, 0) == pid ? status : -1;
}

// A forked child makes `path` (a folder) and ends without the destructors.
void forkAndMake(const fs::path& path) {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(::mkdir(path.c_str(), 0700) == 0 ? 0 : 1);
  int status = -1;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// What the program and the children it forked made or moved into the
// folder is named with the test it was seen after, while it is still there;
// what another process made (one started without fork's handlers, as
// another program on the machine), what was there before, what came and
// went and what is excepted are not.
TEST(MadeWatch, NamesWhatTheProgramsProcessesMadeAndLeftThere) {
  RecordForkedChildren();
  TempFolder dir("testmain-made");
  TempFolder beside("testmain-made-beside");
  touch(dir / "before");
  MadeWatch w({dir.path(), "/nowhere-" + std::to_string(::getpid())});
  ASSERT_EQ(w.Unwatched().size(), w.Watched().empty() ? 2u : 1u);
  if (w.Watched().empty()) GTEST_SKIP() << "the kernel grants no watch here: " << w.Unwatched()[0].second;
  EXPECT_EQ(w.Watched(), std::vector<fs::path>{dir.path()});
  fs::create_directory(dir / "own");
  ASSERT_NO_FATAL_FAILURE(forkAndMake(dir / "forked"));
  EXPECT_EQ(spawnAndWait({"/bin/mkdir", (dir / "foreign").string()}), 0);
  w.Look("First.Test");
  touch(dir / "passing");
  fs::remove(dir / "passing");
  touch(beside / "moved");
  fs::rename(beside / "moved", dir / "moved");
  touch(dir / "excepted");
  w.Look("Second.Test");
  touch(dir / "before");
  touch(dir / "last");
  const std::string d = dir.str() + "/";
  EXPECT_EQ(named(w.LeftAtEnd("the end", {d + "excepted"})),
            d + "own@First.Test " + d + "forked@First.Test " + d + "moved@Second.Test " + d + "last@the end ");
  EXPECT_FALSE(w.LostReports());
  EXPECT_TRUE(fs::exists(dir / "foreign"));
}

// A forked child that ended is the program's only for what the kernel
// reported before a look saw it ended: a process given its id afterwards
// (one spawned without fork's handlers, the kernel's next id set to the
// child's) is another program's, while the looks go on by themselves. Before,
// an ended child counted for good, so what other programs made under ids
// given again was laid to a long test.
TEST(MadeWatch, AProcessGivenTheIdOfAnEndedChildIsNotTheProgramsOwn) {
  RecordForkedChildren();
  TempFolder dir("testmain-reused");
  MadeWatch w({dir.path()});
  if (w.Watched().empty()) GTEST_SKIP() << "the kernel grants no watch here: " << w.Unwatched()[0].second;
  const int nextId = ::open("/proc/sys/kernel/ns_last_pid", O_WRONLY | O_CLOEXEC);
  if (nextId < 0) GTEST_SKIP() << "the kernel's next process id cannot be set here";
  w.LookEvery(20, [] { return std::string("Reused.Test"); });
  bool reused = false;
  for (int i = 0; i < 50 && !reused; ++i) {
    const pid_t child = ::fork();
    if (child == 0) ::_exit(0);
    int status = -1;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    for (int t = 0; t < 500 && w.Followed() > 0; ++t) ::usleep(10000);
    ASSERT_EQ(w.Followed(), 0u) << "an ended child still followed after 5 s";
    const std::string last = std::to_string(child - 1);
    ASSERT_EQ(::pwrite(nextId, last.data(), last.size(), 0), static_cast<ssize_t>(last.size()));
    const std::string made = (dir.path() / ("foreign-" + std::to_string(i))).string();
    std::vector<char*> argv{const_cast<char*>("/bin/mkdir"), const_cast<char*>(made.c_str()), nullptr};
    pid_t spawned = -1;
    ASSERT_EQ(::posix_spawn(&spawned, argv[0], nullptr, nullptr, argv.data(), environ), 0);
    ASSERT_EQ(::waitpid(spawned, &status, 0), spawned);
    reused = spawned == child;
  }
  ::close(nextId);
  if (!reused) GTEST_SKIP() << "no process was given the child's id in 50 tries";
  w.StopLooking();
  ASSERT_NO_FATAL_FAILURE(forkAndMake(dir / "own"));
  EXPECT_EQ(named(w.LeftAtEnd("the end")), dir.str() + "/own@the end ");
}

// A forked child that ends through exit (the run's objects destroyed, the
// program's watch with them, while the watch's thread runs in the parent)
// ends at once. Before, the child waited for good on the thread's wake-up,
// which it had taken over from the parent as it stood.
TEST(MadeWatch, AForkedChildEndsThroughExitWhileTheWatchLooksOnItsThread) {
  RecordForkedChildren();
  TempFolder dir("testmain-exit");
  MadeWatch w({dir.path()});
  if (w.Watched().empty()) GTEST_SKIP() << "the kernel grants no watch here: " << w.Unwatched()[0].second;
  w.LookEvery(1, [] { return std::string("Exit.Test"); });
  for (int i = 0; i < 20; ++i) {
    const pid_t pid = ::fork();
    if (pid == 0) std::exit(0);
    int status = -1;
    pid_t got = 0;
    for (int t = 0; t < 1000 && (got = ::waitpid(pid, &status, WNOHANG)) == 0; ++t) ::usleep(10000);
    if (got == 0) {
      ::kill(pid, SIGKILL);
      (void)::waitpid(pid, &status, 0);
    }
    ASSERT_EQ(got, pid) << "a child that called exit had not ended after 10 s";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  w.StopLooking();
}

// This process and a child it forked, running or ended, are its own; a
// process it did not fork (the first, a process spawned without fork's
// handlers) is not.
TEST(MadeWatch, OwnProcessesAreThisOneAndTheChildrenItForked) {
  RecordForkedChildren();
  EXPECT_TRUE(OwnProcess(::getpid()));
  EXPECT_FALSE(OwnProcess(1));
  EXPECT_FALSE(OwnProcess(0));
  int hold[2], started[2];
  ASSERT_EQ(::pipe(hold), 0);
  ASSERT_EQ(::pipe(started), 0);
  const pid_t pid = ::fork();
  if (pid == 0) {
    char c = 's';
    ::close(hold[1]);
    (void)!::write(started[1], &c, 1);
    (void)!::read(hold[0], &c, 1);  // until the parent closes its end
    ::_exit(0);
  }
  ::close(hold[0]);
  ::close(started[1]);
  char c;
  ASSERT_EQ(::read(started[0], &c, 1), 1);
  ::close(started[0]);
  EXPECT_TRUE(OwnProcess(pid)) << "running";
  ::close(hold[1]);
  int status = -1;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(OwnProcess(pid)) << "ended";
  pid_t spawned = -1;
  char sleepArg[] = "/bin/sleep", secs[] = "5";
  char* argv[] = {sleepArg, secs, nullptr};
  ASSERT_EQ(::posix_spawn(&spawned, argv[0], nullptr, nullptr, argv, environ), 0);
  EXPECT_FALSE(OwnProcess(spawned));
  ::kill(spawned, SIGKILL);
  ::waitpid(spawned, &status, 0);
}

// Run as a child of the next tests (TESTMAIN_CHILD set): leaves a file in
// its working folder, or makes one and takes it away again, or makes the
// folder TESTMAIN_MAKE (itself, or through a child it forks) and leaves it,
// or makes it and removes it at the program's end.
TEST(TestMainChild, DoesWhatItIsTold) {
  const char* what = std::getenv("TESTMAIN_CHILD");
  if (!what) GTEST_SKIP() << "run by the TestMain tests";
  const std::string w(what);
  if (w == "make") {
    fs::create_directory(std::getenv("TESTMAIN_MAKE"));
    return;
  }
  if (w == "fork") {
    forkAndMake(std::getenv("TESTMAIN_MAKE"));
    return;
  }
  if (w == "atend") {
    // Made, and removed with an object of the run at the program's end.
    struct removedAtEnd {
      fs::path path = std::getenv("TESTMAIN_MAKE");
      ~removedAtEnd() { fs::remove(path); }
    };
    static const removedAtEnd made;
    fs::create_directory(made.path);
    return;
  }
  touch("child-file");
  if (w == "tidy") fs::remove("child-file");
}

struct childRun {
  int status = -1;
  std::string out;
};

// This program, with the child test only, in `cwd`, its output in `out`.
childRun runChild(const fs::path& cwd, const fs::path& out, const std::string& what, const std::string& make = "") {
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0 || ::chdir(cwd.c_str()) != 0) ::_exit(126);
    ::dup2(fd, 1);
    ::dup2(fd, 2);
    ::setenv("TESTMAIN_CHILD", what.c_str(), 1);
    ::setenv("TESTMAIN_MAKE", make.c_str(), 1);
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

// A program that leaves a folder at the filesystem root or in the
// temporary folder fails, naming the test, also when a child it forked made
// it; one whose folder goes at its end passes.
TEST(TestMain, ARunThatLeavesAFolderAtTheRootOrInTheTemporaryFolderFails) {
  TempFolder output("testmain-output");
  TempFolder cwd("testmain-cwd");
  std::error_code ec;
  const fs::path tmp = fs::temp_directory_path(ec);
  const std::string tag = "qc-testmain-" + std::to_string(::getpid());
  for (const fs::path& in : {fs::path("/"), tmp}) {
    MadeWatch probe({in});
    if (probe.Watched().empty() || ::access(in.c_str(), W_OK) != 0) {
      std::printf("%s not tried: %s\n", in.c_str(),
                  probe.Watched().empty() ? probe.Unwatched()[0].second.c_str() : "not writable");
      continue;
    }
    for (const std::string what : {"make", "fork", "atend"}) {
      SCOPED_TRACE(in.string() + " " + what);
      const fs::path made = in / (tag + "-" + what);
      const childRun r = runChild(cwd.path(), output / "out.txt", what, made.string());
      const bool left = fs::exists(made);
      fs::remove(made, ec);
      ASSERT_TRUE(WIFEXITED(r.status)) << r.status;
      if (what == "atend") {
        EXPECT_FALSE(left);
        EXPECT_EQ(WEXITSTATUS(r.status), 0) << r.out;
        continue;
      }
      ASSERT_TRUE(left) << r.out;
      EXPECT_EQ(WEXITSTATUS(r.status), 1) << r.out;
      EXPECT_NE(r.out.find("the run made " + made.string() + " and left it (made during TestMainChild.DoesWhatItIsTold"),
                std::string::npos)
          << r.out;
    }
  }
}

}  // namespace
}  // namespace qc::test::testmain
