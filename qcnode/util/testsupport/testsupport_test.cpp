#include "util/testsupport/testsupport.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>
#include <set>
#include <thread>
#include <vector>

extern char** environ;

namespace qc::util::testsupport {
namespace {

TEST(TempFolder, EachIsFreshAndItsOwnAndGoesWithEverythingInIt) {
  std::filesystem::path kept;
  {
    TempFolder a("ledger/push test"), b("ledger/push test");
    ASSERT_FALSE(a.path().empty());
    EXPECT_NE(a.path(), b.path());
    EXPECT_TRUE(std::filesystem::is_directory(a.path()));
    EXPECT_TRUE(std::filesystem::is_empty(a.path()));
    EXPECT_EQ(a.path().filename().string().rfind("ledger_push_test-", 0), 0u) << a.path();
    std::filesystem::create_directories(a / "sub" / "deeper");
    std::ofstream(a / "sub" / "deeper" / "f") << "x";
    std::ofstream(a / "top") << "y";
    a.Clear();
    EXPECT_TRUE(std::filesystem::is_directory(a.path()));
    EXPECT_TRUE(std::filesystem::is_empty(a.path()));
    std::ofstream(a / "again") << "z";
    kept = a.path();
  }
  EXPECT_FALSE(std::filesystem::exists(kept));
}

// The folders of a test program live in its own folder, which it removes at
// its end; a forked child that ends through the destructors leaves its
// parent's folders alone.
TEST(TempFolder, LivesInTheProgramsOwnFolderAndAForkedChildLeavesItAlone) {
  std::optional<TempFolder> f("forked");
  ASSERT_FALSE(f->path().empty());
  const std::filesystem::path program = TestProgramFolder();
  EXPECT_EQ(f->path().parent_path(), program);
  EXPECT_EQ(program.filename().string().rfind("qc-tests-qc_util_testsupport_test-", 0), 0u) << program;
  std::error_code ec;
  EXPECT_EQ(program.parent_path(), std::filesystem::temp_directory_path(ec)) << program;
  const char* named = std::getenv(kTestProgramFolderVar);
  ASSERT_NE(named, nullptr);
  EXPECT_EQ(std::filesystem::path(named), program) << "the name the program's children inherit";
  std::ofstream(*f / "kept") << "x";
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    f.reset();
    f.emplace("forked").Clear();
    std::exit(0);  // through the exit handlers too
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_TRUE(std::filesystem::exists(*f / "kept")) << "the child took its parent's folder";
  EXPECT_TRUE(std::filesystem::is_directory(program)) << "the child took the program's folder";
}

// The child side of the next test: makes a folder, writes its path and ends
// as TSP_CHILD_END says: "kill" (SIGKILL, no destructor runs) or "exit".
TEST(TempFolderChild, MakesAFolderAndEnds) {
  const char* end = std::getenv("TSP_CHILD_END");
  const char* out = std::getenv("TSP_CHILD_OUT");
  if (!end || !out) GTEST_SKIP() << "runs only as the child of TempFolder.WhatAChildLeavesGoesWithItsProgram";
  auto* f = new TempFolder("child");  // never destroyed: the program's end removes it
  std::ofstream(out) << f->str();
  if (std::string(end) == "kill") std::raise(SIGKILL);
  std::exit(0);
}

// This program run again as a child, with the variables `env` sets (NAME=,
// an empty value: left out) in place of its own; its exit status, the path
// it wrote.
std::pair<int, std::string> tspRunChild(const std::string& end, const TempFolder& at,
                                        const std::vector<std::string>& env) {
  const std::string out = (at / ("path-" + end)).string();
  std::vector<std::string> envs;
  for (char** e = ::environ; *e; ++e) {
    const std::string var(*e);
    bool set = false;
    for (const std::string& v : env) set = set || var.rfind(v.substr(0, v.find('=') + 1), 0) == 0;
    if (!set) envs.push_back(var);
  }
  for (const std::string& v : env)
    if (v.back() != '=') envs.push_back(v);
  envs.push_back("TSP_CHILD_END=" + end);
  envs.push_back("TSP_CHILD_OUT=" + out);
  std::vector<char*> envp;
  for (std::string& e : envs) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string exe = "/proc/self/exe", filter = "--gtest_filter=TempFolderChild.MakesAFolderAndEnds";
  char* argv[] = {exe.data(), filter.data(), nullptr};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int started = ::posix_spawn(&pid, exe.c_str(), &fa, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&fa);
  if (started != 0) return {-1, ""};
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return {-1, ""};
  std::ifstream in(out);
  return {status, std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>())};
}

// A child test program killed before its destructors made its folder in its
// parent's folder, which goes at the parent's end; one that ends of itself
// takes its own program folder with it.
TEST(TempFolder, WhatAChildLeavesGoesWithItsProgram) {
  TempFolder at("children");
  ASSERT_FALSE(at.path().empty());
  {
    auto [status, path] = tspRunChild("kill", at, {});
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    ASSERT_FALSE(path.empty());
    EXPECT_EQ(std::filesystem::path(path).parent_path(), TestProgramFolder()) << path;
    EXPECT_TRUE(std::filesystem::is_directory(path)) << "left by the killed child until this program ends";
  }
  {
    const TempFolder tmp("child-tmp");
    auto [status, path] = tspRunChild("exit", at, {"TMPDIR=" + tmp.str(), std::string(kTestProgramFolderVar) + "="});
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    ASSERT_FALSE(path.empty());
    EXPECT_EQ(std::filesystem::path(path).parent_path().parent_path(), tmp.path()) << path;
    EXPECT_FALSE(std::filesystem::exists(path));
    EXPECT_TRUE(std::filesystem::is_empty(tmp.path())) << "the child program's own folder is gone";
  }
}

// The port given can be bound at once, for the kind asked and for both.
TEST(FreeLoopbackPort, GivesAPortThatBindsForItsKind) {
  const struct {
    int port;
    int type;
  } cases[] = {
      {FreeLoopbackPort(PortKind::Tcp), SOCK_STREAM},
      {FreeLoopbackPort(PortKind::Udp), SOCK_DGRAM},
      {FreeLoopbackPortForBoth(), SOCK_STREAM},
  };
  const int both = cases[2].port;
  for (const auto& c : cases) {
    ASSERT_GT(c.port, 0);
    const int fd = ::socket(AF_INET, c.type, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(c.port));
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << c.port;
    ::close(fd);
  }
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(both));
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << both;
  ::close(fd);
}

// A TCP socket listening on 127.0.0.1:port (0: any) in the calling thread's
// namespace; its port, 0 when it could not bind.
struct nsListener {
  int fd = -1;
  int port = 0;
  explicit nsListener(int want) {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(want));
    socklen_t len = sizeof a;
    if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd, 4) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
      port = ntohs(a.sin_port);
  }
  ~nsListener() {
    if (fd >= 0) ::close(fd);
  }
};

bool nsConnects(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  const bool ok = fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  if (fd >= 0) ::close(fd);
  return ok;
}

// A port held outside is free inside, where loopback works and reaches
// nothing outside; once the object goes the thread is back outside.
TEST(OwnNetworkNamespace, APortHeldOutsideIsFreeInsideAndTheThreadComesBack) {
  const nsListener outside(0);
  ASSERT_GT(outside.port, 0);
  ASSERT_TRUE(nsConnects(outside.port));
  {
    const OwnNetworkNamespace own;
    if (!own.Entered()) GTEST_SKIP() << own.Failure();
    EXPECT_FALSE(nsConnects(outside.port)) << "the outside listener is not seen inside";
    const nsListener inside(outside.port);
    EXPECT_EQ(inside.port, outside.port) << "the port held outside is free inside";
    EXPECT_TRUE(nsConnects(inside.port)) << "loopback is up inside";
  }
  EXPECT_TRUE(nsConnects(outside.port)) << "back outside";
  EXPECT_EQ(nsListener(outside.port).port, 0) << "the port is held again";
}

// Spins until the calling thread has used `d` more of CPU time.
void spinCpu(swatch::Duration d) {
  const swatch::Duration from = swatch::ThreadCpuTime();
  while (swatch::ThreadCpuTime() - from < d) {
  }
}

// The CPU time a thread spends past its deadline: none for work that ends
// before it, next to none for a sleep past it, and the work done past it
// (but for the watcher's wait for a processor, here far less than half of
// it). The watch's whole CPU time counts the work before the deadline too.
TEST(CpuPastDeadline, CountsTheThreadsCpuTimeOnlyOnceItsDeadlinePassed) {
  using std::chrono::milliseconds;
  using steady = std::chrono::steady_clock;
  struct Case {
    const char* what;
    milliseconds deadline;             // from the start
    milliseconds before, slept, past;  // CPU time spent, sleep, CPU time spent after the sleep
    milliseconds least, most;          // of the CPU time past the deadline
  };
  const Case cases[] = {
      {"work that ends before its deadline", milliseconds(3'600'000), milliseconds(20), {}, {}, {}, {}},
      {"a sleep past its deadline", milliseconds(10), {}, milliseconds(60), {}, {}, milliseconds(5)},
      {"work past its deadline", milliseconds(10), milliseconds(5), milliseconds(15), milliseconds(200),
       milliseconds(100), milliseconds(205)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto start = steady::now();
    CpuPastDeadline watch(start + c.deadline);
    spinCpu(c.before);
    std::this_thread::sleep_for(c.slept);
    spinCpu(c.past);
    const swatch::Duration past = watch.Stop();
    EXPECT_GE(past, c.least);
    EXPECT_LE(past, c.most);
    EXPECT_EQ(watch.Stop(), past) << "a second Stop";
    EXPECT_GE(watch.Used(), c.before + c.past);
    EXPECT_LE(past, watch.Used());
  }
}

}  // namespace
}  // namespace qc::util::testsupport
