#include "nodeext/mediaserver/mediaserver.h"

#include <dlfcn.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "util/clog/clog.h"
#include "util/strfmt/strfmt.h"

extern char** environ;

namespace qc::nodeext::mediaserver {

namespace {

std::atomic<int64_t> g_msPort{DefaultMediaServerPort};
std::atomic<int64_t> g_msuPort{DefaultMediaServerUPort};

struct LauncherState {
  std::mutex mu;
  std::string program;  // configured absolute path, or empty
  pid_t pid = 0;
};

LauncherState& launcher() {
  static LauncherState* s = new LauncherState();
  return *s;
}

std::string errnoText(int e) { return std::string(std::strerror(e)); }

// The folder of the object file (shared library or program) holding this code.
Result<std::string> ownFolder() {
  Dl_info info{};
  std::string path;
  if (dladdr(reinterpret_cast<void*>(&MediaServerPort), &info) != 0 && info.dli_fname != nullptr &&
      info.dli_fname[0] != '\0') {
    path = info.dli_fname;
  }
  char resolved[PATH_MAX];
  if (path.empty() || realpath(path.c_str(), resolved) == nullptr) {
    ssize_t n = readlink("/proc/self/exe", resolved, sizeof(resolved) - 1);
    if (n <= 0) return Error::Text("media server: cannot find the node library's folder");
    resolved[n] = '\0';
  }
  std::string full(resolved);
  auto slash = full.rfind('/');
  if (slash == std::string::npos) return Error::Text("media server: cannot find the node library's folder");
  return full.substr(0, slash == 0 ? 1 : slash);
}

// True when the child is still running; reaps it when it has ended. Caller holds the lock.
bool aliveLocked(LauncherState& s) {
  if (s.pid <= 0) return false;
  int status = 0;
  pid_t r = waitpid(s.pid, &status, WNOHANG);
  if (r == 0) return true;
  // Ended (r == pid) or no longer our child (r < 0): forget it.
  s.pid = 0;
  return false;
}

}  // namespace

void SetMediaServerPorts(int64_t port, int64_t uport) {
  g_msPort.store(port);
  g_msuPort.store(uport);
}
int64_t MediaServerPort() { return g_msPort.load(); }
int64_t MediaServerUPort() { return g_msuPort.load(); }

void SetMediaServerProgram(std::string path) {
  auto& s = launcher();
  std::lock_guard<std::mutex> lk(s.mu);
  s.program = std::move(path);
}

Result<std::string> MediaServerProgram() {
  std::string configured;
  {
    auto& s = launcher();
    std::lock_guard<std::mutex> lk(s.mu);
    configured = s.program;
  }
  if (!configured.empty()) {
    if (configured[0] != '/') {
      return Error::Text(util::strfmt::Sprintf("media server: program path is not absolute: %s", configured));
    }
    return configured;
  }
  auto dir = ownFolder();
  if (!dir.ok()) return dir.error();
  std::string d = *dir;
  if (d.back() != '/') d += '/';
  return d + MediaServerProgramName;
}

std::vector<std::string> MediaServerArgs(const std::string& bootAddr, const std::string& nodeID, int rpcPort) {
  using util::strfmt::Sprintf;
  return {
      Sprintf("-bootaddr=%s", bootAddr), Sprintf("-nodeid=%s", nodeID), Sprintf("-rpcport=%d", rpcPort),
      Sprintf("-msport=%d", MediaServerPort()), Sprintf("-msuport=%d", MediaServerUPort()),
  };
}

Error RunMediaServer(const std::string* bootAddr, IMediaNode* node) {
  if (bootAddr == nullptr) return Error::Text("bootAddr is nil");
  if (node == nullptr) return Error::Text("node is nil");
  return ExcuteMediaServer(*bootAddr, node->ConfigNodeID(), node->RpcPort());
}

Error ExcuteMediaServer(const std::string& bootAddr, const std::string& nodeID, int rpcPort) {
  auto prog = MediaServerProgram();
  if (!prog.ok()) return prog.error();
  const std::string& path = *prog;

  struct stat st {};
  if (stat(path.c_str(), &st) != 0) {
    return Error::Text(util::strfmt::Sprintf("fork/exec %s: %s", path, errnoText(errno)));
  }
  if (!S_ISREG(st.st_mode) || access(path.c_str(), X_OK) != 0) {
    return Error::Text(util::strfmt::Sprintf("fork/exec %s: permission denied", path));
  }

  std::vector<std::string> args = MediaServerArgs(bootAddr, nodeID, rpcPort);
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(path.c_str()));
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  auto& s = launcher();
  std::lock_guard<std::mutex> lk(s.mu);
  if (aliveLocked(s)) return Error::Text("media server is already running");

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // The child starts with default signal dispositions and an empty mask, so
  // a host that blocks or ignores signals does not pass that on.
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  // The child gets standard input, output and error only: no listening
  // socket, database file or lock of the node stays open in it.
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, path.c_str(), &fa, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return Error::Text(util::strfmt::Sprintf("fork/exec %s: %s", path, errnoText(rc)));
  s.pid = pid;
  util::clog::Printf(util::clog::CL_Main, util::clog::L_MAJOR_INFO, false, "media server started: %s (pid %d)\n",
                     path, static_cast<int>(pid));
  return {};
}

bool IsMediaServerRunning() {
  auto& s = launcher();
  std::lock_guard<std::mutex> lk(s.mu);
  return aliveLocked(s);
}

pid_t MediaServerPid() {
  auto& s = launcher();
  std::lock_guard<std::mutex> lk(s.mu);
  return aliveLocked(s) ? s.pid : 0;
}

Error StopMediaServer(int graceMillis) {
  auto& s = launcher();
  std::lock_guard<std::mutex> lk(s.mu);
  if (!aliveLocked(s)) return {};
  pid_t pid = s.pid;
  if (kill(pid, SIGTERM) != 0 && errno != ESRCH) {
    return Error::Text(util::strfmt::Sprintf("media server: cannot stop pid %d: %s", static_cast<int>(pid),
                                             errnoText(errno)));
  }
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(graceMillis < 0 ? 0 : graceMillis);
  int status = 0;
  for (;;) {
    pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid || r < 0) {
      s.pid = 0;
      return {};
    }
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  kill(pid, SIGKILL);
  waitpid(pid, &status, 0);
  s.pid = 0;
  return {};
}

}  // namespace qc::nodeext::mediaserver
