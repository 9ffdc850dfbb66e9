// Six nodes as six processes on loopback: the test program starts itself
// six times, each copy running one node in a working folder of its own;
// the first is the boot node, the other five join through it. The copies
// meet through small files in a shared folder: the boot node's port, each
// node's id, who is connected, and the number of copies of one block sent
// from node A to node F. Every wait is bounded, and every child is stopped
// and reaped, also when the test fails.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "network/peerxnet/pxnet/cnode_test.h"
#include "network/peerxnet/pxnet/phase/phase.h"
#include "network/peerxnet/pxnet/phase/phase_test.h"
#include "network/peerxnet/pxnet/pxnet_test.h"
#include "network/peerxnet/pxnet/run.h"
#include "network/peerxnet/util/tempwd_test.h"

extern char** environ;

namespace qc::network::peerxnet::pxnet::phase {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr int kProcNodes = 6;
constexpr int kProcSender = 5;    // node A: the last to join
constexpr int kProcReceiver = 1;  // node F: the first to join
constexpr const char* kProcDirVar = "QC_PXPROC_DIR";
constexpr const char* kProcRoleVar = "QC_PXPROC_ROLE";
constexpr const char* kProcBody = "block from A";

// Files appear whole: written aside, then renamed.
void procPut(const fs::path& p, const std::string& bytes) {
  const fs::path tmp = p.string() + ".tmp";
  std::ofstream(tmp, std::ios::binary) << bytes;
  std::error_code ec;
  fs::rename(tmp, p, ec);
}
bool procGet(const fs::path& p, std::string& out) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return false;
  out.assign(std::istreambuf_iterator<char>(in), {});
  return true;
}
bool procWaitFile(const fs::path& p, std::chrono::milliseconds limit, std::string& out) {
  return testing::Eventually([&] { return procGet(p, out); }, limit);
}
fs::path procFile(const fs::path& dir, const char* what, int role) {
  return dir / (std::string(what) + "." + std::to_string(role));
}

// The children of one test: started by re-running this program on the
// child test, stopped through the shared folder, killed when they do not
// end in time, and always reaped.
class ProcChildren {
 public:
  explicit ProcChildren(fs::path dir) : dir_(std::move(dir)) {}
  ProcChildren(const ProcChildren&) = delete;
  ProcChildren& operator=(const ProcChildren&) = delete;
  ~ProcChildren() { StopAll(); }

  bool Start(int role) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e)
      if (std::strncmp(*e, "QC_PXPROC_", 10) != 0 && std::strncmp(*e, "GTEST_", 6) != 0) env.emplace_back(*e);
    env.push_back(std::string(kProcDirVar) + "=" + dir_.string());
    env.push_back(std::string(kProcRoleVar) + "=" + std::to_string(role));
    std::vector<std::string> args = {"/proc/self/exe", "--gtest_filter=ProcessClusterChild.DISABLED_OneNode",
                                     "--gtest_also_run_disabled_tests", "--gtest_color=no"};
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    const std::string log = procFile(dir_, "log", role).string();
    const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::dup2(fd, 1);
      ::dup2(fd, 2);
      ::execve("/proc/self/exe", argv.data(), envp.data());
      ::_exit(127);
    }
    ::close(fd);
    if (pid < 0) return false;
    kids_.push_back({pid, role, -1});
    return true;
  }

  // Asks every child to stop and waits up to `limit` for them; the rest
  // are killed. Gives true when all ended by themselves.
  bool StopAll(std::chrono::milliseconds limit = 30s) {
    procPut(dir_ / "stop", "1");
    const auto end = std::chrono::steady_clock::now() + limit;
    bool clean = true;
    for (Kid& k : kids_) {
      while (k.status < 0) {
        int st = 0;
        const pid_t r = ::waitpid(k.pid, &st, WNOHANG);
        if (r == k.pid) {
          k.status = st;
          break;
        }
        if (r < 0) {
          k.status = 0x7f00;
          break;
        }
        if (std::chrono::steady_clock::now() >= end) {
          ::kill(k.pid, SIGKILL);
          (void)::waitpid(k.pid, &st, 0);
          k.status = st;
          clean = false;
          break;
        }
        std::this_thread::sleep_for(20ms);
      }
    }
    return clean;
  }

  // Roles whose child did not end with status 0.
  std::vector<int> Failed() const {
    std::vector<int> out;
    for (const Kid& k : kids_)
      if (k.status < 0 || !WIFEXITED(k.status) || WEXITSTATUS(k.status) != 0) out.push_back(k.role);
    return out;
  }

 private:
  struct Kid {
    pid_t pid;
    int role;
    int status;  // -1 while running
  };
  fs::path dir_;
  std::vector<Kid> kids_;
};

using ProcessClusterChild = testing::NodePartsWd;

// One node of the process cluster; run only as a child of the test below.
TEST_F(ProcessClusterChild, DISABLED_OneNode) {
  const char* d = std::getenv(kProcDirVar);
  const char* r = std::getenv(kProcRoleVar);
  ASSERT_TRUE(d && r) << "started by ProcessCluster only";
  const fs::path shared(d);
  const int role = std::atoi(r);
  const auto stopAsked = [&] { return fs::exists(shared / "stop"); };

  auto s = OpenUDPSocket(false, 0, "127.0.0.1");
  ASSERT_TRUE(s.ok());
  UDPAddr boot;
  if (role == 0) {
    boot = (*s)->LocalAddr();
  } else {
    std::string port;
    ASSERT_TRUE(procWaitFile(shared / "boot.port", 20s, port));
    boot = testing::Addr(1, std::stoi(port));
  }
  WriteBootList(boot.String());
  auto started = testing::StartTestNode(std::move(*s), boot);
  ASSERT_TRUE(started.ok()) << started.error().text();
  std::shared_ptr<CNode> node = *started;
  struct StopOnExit {
    std::shared_ptr<CNode>* n;
    ~StopOnExit() {
      if (*n) testing::StopTestNode(*n);
    }
  } stopOnExit{&node};
  const NodeID me = node->GetNodeID();
  procPut(procFile(shared, "id", role), std::string(reinterpret_cast<const char*>(me.data()), me.size()));
  if (role == 0) procPut(shared / "boot.port", std::to_string(boot.Port));

  if (role != 0) {
    EXPECT_TRUE(testing::Eventually([&] { return node->IsConnected() || stopAsked(); }, 90s));
    if (node->IsConnected()) procPut(procFile(shared, "connected", role), "1");
  }

  std::string peer;
  if (role == kProcSender && node->IsConnected()) {
    std::string ready;
    if (procWaitFile(procFile(shared, "listening", kProcReceiver), 60s, ready) &&
        procWaitFile(procFile(shared, "id", kProcReceiver), 1s, peer) && peer.size() == me.size()) {
      NodeID to{};
      std::memcpy(to.data(), peer.data(), to.size());
      PublishBlock blk;
      blk.Data = std::vector<DataSlice>{DataSlice::FromBytes(types::Bytes(kProcBody, kProcBody + strlen(kProcBody)))};
      blk.Includeid = {to};
      EXPECT_FALSE(node->SendBlock(blk));
    }
  }
  if (role == kProcReceiver && node->IsConnected() &&
      procWaitFile(procFile(shared, "id", kProcSender), 60s, peer) && peer.size() == me.size()) {
    procPut(procFile(shared, "listening", role), "1");
    // Counts the copies: until 3 s after the first, at most 60 s.
    int copies = 0;
    auto end = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < end && !stopAsked()) {
      bool timedOut = false;
      auto got = node->ReceiveC.RecvFor(100ms, timedOut);
      if (!got || got->Data.size() != 1) continue;
      if (std::memcmp(got->ID.data(), peer.data(), got->ID.size()) != 0) continue;
      const auto v = got->Data[0].View();
      if (std::string(v.begin(), v.end()) != kProcBody) continue;
      if (++copies == 1) end = std::chrono::steady_clock::now() + 3s;
    }
    procPut(procFile(shared, "copies", role), std::to_string(copies));
  }

  EXPECT_TRUE(testing::Eventually(stopAsked, 180s));
  const auto t0 = std::chrono::steady_clock::now();
  testing::StopTestNode(node);
  node.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 15s);
}

TEST(ProcessCluster, SixNodesAsSixProcessesOnLoopback) {
  const fs::path shared = fs::temp_directory_path() / ("pxproc-" + std::to_string(::getpid()));
  fs::remove_all(shared);
  fs::create_directories(shared);
  {
    ProcChildren kids(shared);
    ASSERT_TRUE(kids.Start(0));
    std::string port;
    ASSERT_TRUE(procWaitFile(shared / "boot.port", 30s, port)) << "the boot node did not start";
    for (int role = 1; role < kProcNodes; ++role) ASSERT_TRUE(kids.Start(role));

    std::string v;
    for (int role = 1; role < kProcNodes; ++role)
      EXPECT_TRUE(procWaitFile(procFile(shared, "connected", role), 120s, v)) << "node " << role << " not connected";
    ASSERT_TRUE(procWaitFile(procFile(shared, "copies", kProcReceiver), 90s, v)) << "no count of the block";
    EXPECT_EQ(v, "1") << "copies of the block from A at F";

    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_TRUE(kids.StopAll());
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 30s);
    EXPECT_TRUE(kids.Failed().empty()) << "a child failed; see " << shared;
    if (!kids.Failed().empty()) return;  // keep the logs
  }
  fs::remove_all(shared);
}

}  // namespace
}  // namespace qc::network::peerxnet::pxnet::phase
