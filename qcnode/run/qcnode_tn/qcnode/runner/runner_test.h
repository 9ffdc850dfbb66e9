// Helpers of the runner's tests: a temporary folder and a free loopback port
// (util/testsupport's), a child process running the program qcnode, a
// one-shot HTTP client and the ports a program's log names.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "node/state/nodeflags.h"
#include "run/qcnode_tn/qcnode/runner/runner.h"
#include "run/qcnode_tn/qcnode/runnerflags.h"
#include "util/osfile/osfile.h"
#include "util/testsupport/testsupport.h"

namespace qc::run::qcnode_tn::qcnode::runner::testing {

// A temporary folder of the test's own (str() its path) and a loopback TCP
// port that was free a moment ago (RPC tries upward from it).
using util::testsupport::FreeLoopbackPort;
using util::testsupport::TempFolder;

// A UDP socket holding `port` on every IPv4 address, as another program's
// node holds it; -1 when the port is taken.
inline int HoldUdpPort(int port) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

struct HttpAnswer {
  bool ok = false;
  int status = 0;
  std::string body;
};

// One request to 127.0.0.1:port; every step bounded by `timeout`.
inline HttpAnswer HttpCall(int port, const std::string& method, const std::string& path, const std::string& body,
                           std::chrono::milliseconds timeout = std::chrono::milliseconds(5000)) {
  HttpAnswer out;
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return out;
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return out;
  }
  std::ostringstream req;
  req << method << " " << path << " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
  if (!body.empty()) req << "Content-Type: application/json\r\nContent-Length: " << body.size() << "\r\n";
  req << "\r\n" << body;
  const std::string r = req.str();
  if (::send(fd, r.data(), r.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(r.size())) {
    ::close(fd);
    return out;
  }
  std::string all;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    all.append(buf, static_cast<size_t>(n));
    if (all.size() > (1u << 20)) break;
  }
  ::close(fd);
  const size_t sp = all.find(' ');
  const size_t hdrEnd = all.find("\r\n\r\n");
  if (sp == std::string::npos || hdrEnd == std::string::npos) return out;
  out.status = std::atoi(all.c_str() + sp + 1);
  out.body = all.substr(hdrEnd + 4);
  out.ok = true;
  return out;
}

inline std::string JsonRpcCall(int port, const std::string& method, const std::string& params) {
  return HttpCall(port, "POST", "/",
                  R"({"jsonrpc":"2.0","id":1,"method":")" + method + R"(","params":)" + params + "}")
      .body;
}

// How often `part` stands in `s` (not overlapping).
inline size_t CountOf(const std::string& s, const std::string& part) {
  size_t n = 0;
  for (size_t at = s.find(part); at != std::string::npos; at = s.find(part, at + part.size())) ++n;
  return n;
}

// The IPv4 UDP ports in [first, first + count) on which process `pid`
// listens, found through /proc.
inline std::vector<int> UdpPortsOf(pid_t pid, int first, int count) {
  std::vector<std::string> inodes;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    const std::string target = std::filesystem::read_symlink(e.path(), ec).string();
    if (!ec && target.rfind("socket:[", 0) == 0) inodes.push_back(target.substr(8, target.size() - 9));
  }
  std::vector<int> out;
  std::ifstream udp("/proc/" + std::to_string(pid) + "/net/udp");
  std::string line;
  std::getline(udp, line);  // the heading
  while (std::getline(udp, line)) {
    std::istringstream in(line);
    std::string slot, local, remote, st, queues, timer, retr, uid, timeout, inode;
    if (!(in >> slot >> local >> remote >> st >> queues >> timer >> retr >> uid >> timeout >> inode)) continue;
    const size_t colon = local.find(':');
    if (colon == std::string::npos || std::find(inodes.begin(), inodes.end(), inode) == inodes.end()) continue;
    const int port = static_cast<int>(std::strtol(local.c_str() + colon + 1, nullptr, 16));
    if (port >= first && port < first + count) out.push_back(port);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// A developer-network run of the runner in this process: its folder, the
// current one meanwhile, and what the run changes for the process (the
// node's file folder, the database folder, the flags of the developer
// defaults and `vmeimport`), put back when this goes, so later runs and
// tests see their own.
class DevnetRunSettings {
 public:
  DevnetRunSettings() { std::filesystem::current_path(dir.str()); }
  ~DevnetRunSettings() {
    std::filesystem::current_path(before_);
    util::osfile::SetWd("");
    node::state::NodeFlags().dbLocation->Store(db_);
    const RunnerFlagCells& f = RunnerFlags();
    f.genesis->Store(genesis_);
    f.createhost->Store(createhost_);
    f.vmeimport->Store(vmeimport_);
    f.shard->Store(shard_);
    f.index->Store(index_);
    f.bootaddr->Store(boot_);
  }
  DevnetRunSettings(const DevnetRunSettings&) = delete;
  DevnetRunSettings& operator=(const DevnetRunSettings&) = delete;

  TempFolder dir;

 private:
  std::string before_ = std::filesystem::current_path().string();
  std::string db_ = node::state::NodeFlags().dbLocation->Get();
  bool genesis_ = RunnerFlags().genesis->Get(), createhost_ = RunnerFlags().createhost->Get(),
       vmeimport_ = RunnerFlags().vmeimport->Get();
  int64_t shard_ = RunnerFlags().shard->Get(), index_ = RunnerFlags().index->Get();
  std::string boot_ = RunnerFlags().bootaddr->Get();
};

// The program qcnode run as a child in `cwd`, its output in files there;
// with `withInput` its standard input is a socket that Send writes to (a
// child that is gone gives a failed write, not a signal).
class NodeProcess {
 public:
  NodeProcess(const std::string& program, const std::vector<std::string>& args, const std::string& cwd,
              bool withInput = false)
      : cwd_(cwd) {
    const std::string out = cwd + "/stdout.txt", err = cwd + "/stderr.txt";
    int in[2] = {-1, -1};
    if (withInput && ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, in) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      if (in[0] >= 0) ::dup2(in[0], 0);
      if (::chdir(cwd.c_str()) != 0) ::_exit(126);
      const int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
      const int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
      ::dup2(o, 1);
      ::dup2(e, 2);
      std::vector<char*> argv;
      argv.push_back(const_cast<char*>(program.c_str()));
      for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      ::execv(program.c_str(), argv.data());
      ::_exit(127);
    }
    if (in[0] >= 0) ::close(in[0]);
    input_ = in[1];
  }
  ~NodeProcess() {
    if (input_ >= 0) ::close(input_);
    if (pid_ > 0 && !exited_) {
      ::kill(pid_, SIGKILL);
      int st = 0;
      ::waitpid(pid_, &st, 0);
    }
  }
  bool Started() const { return pid_ > 0; }
  pid_t Pid() const { return pid_; }
  // Writes one line to the child's standard input (with `withInput`).
  bool Send(const std::string& line) {
    if (input_ < 0) return false;
    const std::string l = line + "\n";
    return ::send(input_, l.data(), l.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(l.size());
  }
  void Signal(int sig) {
    if (pid_ > 0 && !exited_) ::kill(pid_, sig);
  }
  // The exit code (128 + signal when killed), none when still running at
  // the deadline; the child is looked at once at least, with a timeout of
  // 0 too.
  std::optional<int> Wait(std::chrono::milliseconds timeout) {
    if (exited_) return code_;
    const auto end = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      int st = 0;
      const pid_t r = ::waitpid(pid_, &st, WNOHANG);
      if (r == pid_) {
        exited_ = true;
        code_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        return code_;
      }
      if (std::chrono::steady_clock::now() >= end) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  std::string Output(bool err) const {
    std::ifstream in(cwd_ + (err ? "/stderr.txt" : "/stdout.txt"));
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // Waits until `text` shows in the program's standard output (or error),
  // or the process ends.
  bool WaitForOutput(bool err, const std::string& text, std::chrono::milliseconds timeout) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
      if (Output(err).find(text) != std::string::npos) return true;
      if (Wait(std::chrono::milliseconds(0))) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return Output(err).find(text) != std::string::npos;
  }
  // Waits until the RPC server answers "/hello" (or the process ends).
  bool WaitForRpc(int port, std::chrono::milliseconds timeout) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
      if (Wait(std::chrono::milliseconds(0))) return false;
      auto a = HttpCall(port, "GET", "/hello", "", std::chrono::milliseconds(1000));
      if (a.ok && a.body == "Welcome to Quarn") return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    return false;
  }

 private:
  std::string cwd_;
  int input_ = -1;
  pid_t pid_ = -1;
  bool exited_ = false;
  int code_ = 0;
};

// The ports a program's log says its HTTP servers listen on (its RPC
// server's and its engines' front ends).
inline std::set<int> ListeningPorts(const std::string& log) {
  std::set<int> ports;
  const std::string mark = "listening RPC port ";
  for (size_t at = log.find(mark); at != std::string::npos; at = log.find(mark, at + 1))
    ports.insert(std::atoi(log.c_str() + at + mark.size()));
  return ports;
}

// Whether the runs on real 120-s rounds are asked for (QC_NETWORK_LONG=1).
inline bool NetworkLongRunRequested() {
  const char* v = std::getenv("QC_NETWORK_LONG");
  return v && std::string(v) == "1";
}

// The shell block of a document (README.md, docs/*.md) between the markers
// "<!-- NAME:begin" and "<!-- NAME:end -->" (its first ```sh fence); empty
// when there is none.
inline std::string DocShellBlock(const std::string& doc, const std::string& name) {
  std::ifstream in(doc);
  std::stringstream all;
  all << in.rdbuf();
  const std::string text = all.str();
  const size_t at = text.find("<!-- " + name + ":begin");
  if (at == std::string::npos) return "";
  const size_t open = text.find("```sh\n", at);
  const size_t close = text.find("\n```", open == std::string::npos ? at : open);
  const size_t end = text.find("<!-- " + name + ":end -->", at);
  if (open == std::string::npos || close == std::string::npos || end == std::string::npos || close > end) return "";
  return text.substr(open + 6, close - open - 6 + 1);
}

// The README's first block (its helpers, the node's host and key), then
// the block `name` of `doc`, as a user pastes them one after the other;
// empty when either is missing.
inline std::string AfterDevnetSetup(const std::string& readme, const std::string& doc, const std::string& name) {
  const std::string setup = DocShellBlock(readme, "devnet-setup");
  const std::string block = DocShellBlock(doc, name);
  if (setup.empty() || block.empty()) return "";
  return setup + block;
}

// The shell that runs a document's blocks: a plain bash, as a user pastes
// them (no -e, no pipefail: every block waits and stops by itself).
inline std::vector<std::string> PastedShell(const std::string& script) { return {"-c", script}; }

// Closes a node run started on a thread of its own (its future `run`) with
// `close` when a failed check ends the test before the test's own close: the
// future, as it goes, waits for the run, which without a close would go on
// until ctest's timeout. Declare it right after the future.
template <class T, class Close>
class CloseRunOnExit {
 public:
  CloseRunOnExit(std::future<T>& run, Close close) : run_(run), close_(std::move(close)) {}
  ~CloseRunOnExit() {
    if (!run_.valid() || run_.wait_for(std::chrono::milliseconds(0)) == std::future_status::ready) return;
    close_();
    (void)run_.wait_for(std::chrono::seconds(60));
  }
  CloseRunOnExit(const CloseRunOnExit&) = delete;
  CloseRunOnExit& operator=(const CloseRunOnExit&) = delete;

 private:
  std::future<T>& run_;
  Close close_;
};

// How long a test waits for the program to open its RPC port, and to end.
// A program's start can itself wait twice for the machine's peer-port lock
// (30 s each: at the boot address's pick and before the node is made) when
// many programs start at once; on two cores, with every run on real rounds
// starting its programs together, the start took more than 60 s.
inline constexpr std::chrono::milliseconds PROGRAM_START_WAIT{120000};
inline constexpr std::chrono::milliseconds PROGRAM_END_WAIT{30000};
// How long a test waits for a node that the command "renode" makes again:
// the new node waits for the peer-port lock as a start does (another
// program's start may hold it all that time), then it is made (a few
// seconds alone; more on a loaded machine, as a start).
inline constexpr std::chrono::milliseconds RENODE_WAIT =
    std::chrono::duration_cast<std::chrono::milliseconds>(PEER_PORT_LOCK_WAIT) + PROGRAM_START_WAIT;

// The flags of a developer-network genesis node with its RPC on `port`.
inline std::vector<std::string> DevnetArgs(int port) {
  return {"-devnet", "-rpcport", std::to_string(port), "-log", "5"};
}

// Ends the program through the RPC command "kill" on `port`: the failure,
// empty when the command was taken and the program ended with code 0.
inline std::string KillProgram(NodeProcess& p, int port) {
  if (JsonRpcCall(port, "debug_nodeCmd", R"(["kill"])").find(R"("Result":"ok")") == std::string::npos)
    return "the node did not take the command kill";
  const auto code = p.Wait(PROGRAM_END_WAIT);
  if (!code) return "the node did not end after kill";
  if (*code != 0) return "the node ended with code " + std::to_string(*code) + ": " + p.Output(true);
  return "";
}

}  // namespace qc::run::qcnode_tn::qcnode::runner::testing
