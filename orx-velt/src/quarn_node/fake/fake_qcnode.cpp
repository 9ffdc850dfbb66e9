// A stand-in for the node library in tests: the same eight C exports, with
// answers set through the Fake* controls. SynthStartNode blocks until
// SynthCloseNode (or FakeStopNode) is called. When FAKE_CALL_LOG names a
// file, SynthStartNode appends "SynthStartNode argc=N" (N: the arguments the
// process shows, program name included, as the node library would parse
// them) and SynthCloseNode appends its name, so tests see the order of calls
// across libraries. FAKE_NODE_ID, when set, is the id the started node
// reports (in state 2). FakeHoldStart(1) holds SynthStartNode, once entered,
// before the node's run begins: a close in that time is not kept, as in the
// node library, whose close ends only a run that has begun.
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <chrono>
#include <vector>

namespace {
std::mutex mu;
std::condition_variable cv;
int64_t state = -1, host_open = 0, rpc_port = -1;
std::string node_id, host_account, logs;
std::vector<std::string> start_args;
int starts = 0, closes = 0, polls = 0, returns = 0;
int linger_ms = 0;  // how long SynthStartNode goes on after the close (a node flushing its databases)
bool running = false;
bool hold_start = false;

void note(const std::string& what) {
  const char* f = std::getenv("FAKE_CALL_LOG");
  if (!f) return;
  if (FILE* fp = std::fopen(f, "a")) {
    std::fprintf(fp, "%s\n", what.c_str());
    std::fclose(fp);
  }
}

// Non-empty arguments in /proc/self/cmdline.
int process_argc() {
  FILE* fp = std::fopen("/proc/self/cmdline", "rb");
  if (!fp) return -1;
  int n = 0;
  bool in_arg = false;
  for (int c; (c = std::fgetc(fp)) != EOF;) {
    if (c == 0) {
      if (in_arg) ++n;
      in_arg = false;
    } else {
      in_arg = true;
    }
  }
  if (in_arg) ++n;
  std::fclose(fp);
  return n;
}

int64_t copy_text(const std::string& t, unsigned char* buf, int64_t size) {
  if (t.empty() || static_cast<int64_t>(t.size()) >= size) return 0;
  std::memcpy(buf, t.data(), t.size());
  return static_cast<int64_t>(t.size());
}
}  // namespace

extern "C" {

void SetRpcPort(int64_t port) {
  std::lock_guard lk(mu);
  rpc_port = port;
}

void SynthStartNode(const char* a, const char* b, const char* c, const char* d, const char* e, const char* f,
                    const char* g) {
  std::unique_lock lk(mu);
  start_args = {a, b, c, d, e, f, g};
  ++starts;
  note("SynthStartNode argc=" + std::to_string(process_argc()));
  // A node that reports an id and a stable state from the start.
  if (const char* id = std::getenv("FAKE_NODE_ID")) {
    node_id = id;
    state = 2;
  }
  cv.notify_all();
  cv.wait(lk, [] { return !hold_start; });
  running = true;
  cv.notify_all();
  cv.wait(lk, [] { return !running; });
  const int linger = linger_ms;
  lk.unlock();
  if (linger > 0) std::this_thread::sleep_for(std::chrono::milliseconds(linger));
  lk.lock();
  ++returns;
}

void SynthCloseNode() {
  std::lock_guard lk(mu);
  ++closes;
  note("SynthCloseNode");
  running = false;
  state = 0;
  host_account.clear();
  cv.notify_all();
}

int64_t GetNodeState() {
  std::lock_guard lk(mu);
  ++polls;
  cv.notify_all();
  return state;
}

int64_t GetNodeID(unsigned char* buf, int64_t size) {
  std::lock_guard lk(mu);
  return copy_text(node_id, buf, size);
}

int64_t GetHostAccount(unsigned char* buf, int64_t size) {
  std::lock_guard lk(mu);
  return copy_text(host_account, buf, size);
}

#ifndef FAKE_WITHOUT_HOST_OPEN
int64_t GetHostOpenAccount() {
  std::lock_guard lk(mu);
  return host_open;
}
#endif

int64_t SynthGetLogs(unsigned char* buf, int64_t size) {
  std::lock_guard lk(mu);
  std::string t;
  t.swap(logs);
  return copy_text(t, buf, size);
}

// Controls for tests.
void FakeReset() {
  std::lock_guard lk(mu);
  state = -1;
  host_open = 0;
  rpc_port = -1;
  node_id.clear();
  host_account.clear();
  logs.clear();
  start_args.clear();
  starts = closes = polls = returns = 0;
  linger_ms = 0;
  running = false;
  hold_start = false;
  cv.notify_all();
}
void FakeSet(int64_t st, const char* id, const char* host, int64_t open) {
  std::lock_guard lk(mu);
  state = st;
  node_id = id;
  host_account = host;
  host_open = open;
}
void FakeAddLog(const char* line) {
  std::lock_guard lk(mu);
  logs += line;
  logs += "\r\n";
}
int64_t FakeRpcPort() {
  std::lock_guard lk(mu);
  return rpc_port;
}
int FakeStarts() {
  std::lock_guard lk(mu);
  return starts;
}
int FakePolls() {
  std::lock_guard lk(mu);
  return polls;
}
int FakeCloses() {
  std::lock_guard lk(mu);
  return closes;
}
// The i-th argument of the last SynthStartNode call ("" when none).
const char* FakeStartArg(int i) {
  std::lock_guard lk(mu);
  static std::string out;
  out = i >= 0 && i < static_cast<int>(start_args.size()) ? start_args[i] : "";
  return out.c_str();
}
// Waits (up to `seconds`) until the node runs and `n` polls were made.
int FakeWaitPolls(int n, int seconds) {
  std::unique_lock lk(mu);
  return cv.wait_for(lk, std::chrono::seconds(seconds), [&] { return polls >= n; }) ? 1 : 0;
}
int FakeWaitRunning(int seconds) {
  std::unique_lock lk(mu);
  return cv.wait_for(lk, std::chrono::seconds(seconds), [] { return running; }) ? 1 : 0;
}
// Waits (up to `seconds`) until SynthStartNode was entered `starts` times
// and SynthCloseNode called `closes` times.
int FakeWaitCalls(int starts_wanted, int closes_wanted, int seconds) {
  std::unique_lock lk(mu);
  return cv.wait_for(lk, std::chrono::seconds(seconds),
                     [&] { return starts >= starts_wanted && closes >= closes_wanted; })
             ? 1
             : 0;
}
void FakeHoldStart(int on) {
  std::lock_guard lk(mu);
  hold_start = on != 0;
  cv.notify_all();
}
void FakeSetLinger(int ms) {
  std::lock_guard lk(mu);
  linger_ms = ms;
}
// The number of SynthStartNode calls that have returned.
int FakeReturns() {
  std::lock_guard lk(mu);
  return returns;
}
void FakeStopNode() {
  std::lock_guard lk(mu);
  running = false;
  cv.notify_all();
}
}
