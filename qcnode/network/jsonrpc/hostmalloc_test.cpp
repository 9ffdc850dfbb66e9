// The RPC server in a host's process leaves glibc's mmap threshold as the
// host set it (or glibc's own, which rises with the blocks freed), and the
// qcnode program's setting (MapLargeBlocksForProcess) applies only where the
// operator set none. Each case runs in a child process of its own (this
// program again, HttpServerHostMalloc.Child), which sets what its case
// says, starts a server, serves a call, and then looks whether a block of
// the probe's size is mapped on its own: glibc counts the bytes of such
// blocks in mallinfo2().hblkhd.
#include <gtest/gtest.h>

#if defined(__GLIBC__)
#include <fcntl.h>
#include <malloc.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "network/jsonrpc/httpserver.h"
#include "network/jsonrpc/jsonrpc.h"
#include "network/jsonrpc/rpc_test.h"
#include "util/testsupport/testsupport.h"

extern char** environ;

namespace qc::network::jsonrpc {
namespace {

#if defined(__GLIBC__)

constexpr size_t kKiB = 1024, kMiB = 1024 * 1024;

struct mallocCase {
  const char* what;
  const char* operatorSetting;  // a variable of the child's environment ("": none)
  size_t hostThreshold;         // the host's mallopt(M_MMAP_THRESHOLD), 0: none
  bool programSets;             // the child calls MapLargeBlocksForProcess first, as qcnode's main
  bool programSetOne;           // what that answers
  size_t freedBefore;           // a block taken and freed before the probe (0: none)
  size_t probe;
  bool probeMapped;
};
const mallocCase kMallocCases[] = {
    {"a host's threshold above the server's blocks", "", 4 * kMiB, false, false, 0, 2 * kMiB, false},
    {"a host's threshold below them", "", 256 * kKiB, false, false, 0, 512 * kKiB, true},
    // glibc's threshold rises to a mapped block freed: the next smaller one
    // comes from the heap.
    {"no threshold set: glibc's own", "", 0, false, false, 3 * kMiB, 2 * kMiB, false},
    {"the qcnode program's", "", 0, true, true, 3 * kMiB, 2 * kMiB, true},
    {"the qcnode program under an operator's MALLOC_MMAP_THRESHOLD_", "MALLOC_MMAP_THRESHOLD_=4194304", 0, true,
     false, 0, 2 * kMiB, false},
    {"the qcnode program under an operator's GLIBC_TUNABLES", "GLIBC_TUNABLES=glibc.malloc.mmap_threshold=4194304", 0,
     true, false, 0, 2 * kMiB, false},
};
constexpr const char* kCaseVariable = "QC_TEST_HOST_MALLOC_CASE";

struct pingEndpoint final : IRpcEndpoint {
  RpcSettings st;
  JsonRpcServer server;
  HttpServer http{*this};
  int port = 0;
  pingEndpoint() {
    server.Register("test", "test_ping", RpcMethod{ParamKind::None, [](const RpcValue*) {
                                                     return MethodOutcome{{}, RpcValue(std::string("pong"))};
                                                   }});
    std::atomic<int> p{0};
    if (!http.Start(0, p)) port = p.load();
  }
  ~pingEndpoint() override { http.Close(); }
  const RpcSettings& settings() const override { return st; }
  std::shared_ptr<IHeapProfiler> heapProfiler() override { return nullptr; }
  std::string HandleJsonRpc(const std::string& body) override { return server.Handle(body); }
};

// Takes `bytes` (touched, so that they are there) and answers whether
// glibc mapped them on its own.
bool takenMapped(size_t bytes, void*& block) {
  const size_t before = ::mallinfo2().hblkhd;
  block = std::malloc(bytes);
  if (!block) return false;
  std::memset(block, 1, bytes);
  return ::mallinfo2().hblkhd >= before + bytes;
}

// Runs only as the child of the test below, with its case in the environment.
TEST(HttpServerHostMalloc, Child) {
  const char* index = std::getenv(kCaseVariable);
  if (!index) GTEST_SKIP() << "runs only as the child of StartingAServerLeavesTheProcesssMmapThreshold";
  const mallocCase& c = kMallocCases[std::strtoul(index, nullptr, 10)];
  if (c.hostThreshold) {
    ASSERT_EQ(::mallopt(M_MMAP_THRESHOLD, static_cast<int>(c.hostThreshold)), 1);
  }
  if (c.programSets) {
    EXPECT_EQ(MapLargeBlocksForProcess(), c.programSetOne);
  }
  pingEndpoint ep;
  ASSERT_GT(ep.port, 0);
  EXPECT_NE(testing::RpcCall(ep.port, "test_ping").body.find("pong"), std::string::npos);
  if (c.freedBefore) {
    void* first = nullptr;
    (void)takenMapped(c.freedBefore, first);
    std::free(first);
  }
  void* probe = nullptr;
  EXPECT_EQ(takenMapped(c.probe, probe), c.probeMapped) << c.what;
  std::free(probe);
  std::cout << "host malloc case done: " << c.what << "\n";
}

// Each case in a child process of its own (bounded: 30 s each, then killed);
// its output names the case once its checks ran.
TEST(HttpServerHostMalloc, StartingAServerLeavesTheProcesssMmapThreshold) {
  if (util::testsupport::kUnderAddressSanitizer || util::testsupport::kUnderThreadSanitizer)
    GTEST_SKIP() << "the sanitizer's allocator stands in for glibc's";
  util::testsupport::TempFolder folder("jsonrpc-host-malloc");
  for (size_t i = 0; i < std::size(kMallocCases); ++i) {
    const mallocCase& c = kMallocCases[i];
    SCOPED_TRACE(c.what);
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
      const std::string_view v(*e);
      if (v.rfind("MALLOC_", 0) != 0 && v.rfind("GLIBC_TUNABLES=", 0) != 0 && v.rfind("GTEST_", 0) != 0)
        env.emplace_back(v);
    }
    env.push_back(std::string(kCaseVariable) + "=" + std::to_string(i));
    if (*c.operatorSetting) env.emplace_back(c.operatorSetting);
    std::vector<char*> envp;
    for (std::string& s : env) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::string exe = "/proc/self/exe", filter = "--gtest_filter=HttpServerHostMalloc.Child";
    char* argv[] = {exe.data(), filter.data(), nullptr};
    const std::string out = (folder / ("case" + std::to_string(i))).string();
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    pid_t pid = 0;
    const int started = ::posix_spawn(&pid, exe.c_str(), &fa, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&fa);
    ASSERT_EQ(started, 0);
    int status = 0;
    for (const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);;) {
      if (::waitpid(pid, &status, WNOHANG) == pid) break;
      if (std::chrono::steady_clock::now() > until) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        ADD_FAILURE() << "the child ran past 30 s";
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::ifstream in(out);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << text;
    EXPECT_NE(text.find(std::string("host malloc case done: ") + c.what), std::string::npos) << text;
  }
}

#endif  // __GLIBC__

}  // namespace
}  // namespace qc::network::jsonrpc
