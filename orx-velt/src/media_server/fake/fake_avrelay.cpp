// A stand-in for the media-server library in tests: exports Start and
// Shutdown (Shutdown is left out when built with FAKE_WITHOUT_SHUTDOWN) and
// counts the calls. When FAKE_CALL_LOG names a file, every Start and
// Shutdown appends its name to it, so tests can see the order of calls
// across libraries.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

namespace {
std::mutex mu;
std::condition_variable cv;
int starts = 0, shutdowns = 0;
std::string boot, node;
int ports[3] = {0, 0, 0};

void note(const char* what) {
  const char* f = std::getenv("FAKE_CALL_LOG");
  if (!f) return;
  if (FILE* fp = std::fopen(f, "a")) {
    std::fprintf(fp, "%s\n", what);
    std::fclose(fp);
  }
}
}  // namespace

extern "C" {

void Start(const char* boot_addr, const char* node_id, uint16_t rpc, uint16_t udp, uint16_t node_rpc) {
  std::lock_guard lk(mu);
  ++starts;
  boot = boot_addr;
  node = node_id;
  ports[0] = rpc;
  ports[1] = udp;
  ports[2] = node_rpc;
  note("Start");
  cv.notify_all();
}

#ifndef FAKE_WITHOUT_SHUTDOWN
void Shutdown() {
  std::lock_guard lk(mu);
  ++shutdowns;
  note("Shutdown");
}
#endif

int FakeMediaStarts() {
  std::lock_guard lk(mu);
  return starts;
}
int FakeMediaShutdowns() {
  std::lock_guard lk(mu);
  return shutdowns;
}
// "boot|node|rpc|udp|nodeRpc" of the last Start.
const char* FakeMediaLastStart() {
  std::lock_guard lk(mu);
  static std::string out;
  out = boot + "|" + node + "|" + std::to_string(ports[0]) + "|" + std::to_string(ports[1]) + "|" +
        std::to_string(ports[2]);
  return out.c_str();
}
int FakeMediaWaitStarts(int n, int seconds) {
  std::unique_lock lk(mu);
  return cv.wait_for(lk, std::chrono::seconds(seconds), [&] { return starts >= n; }) ? 1 : 0;
}
}
