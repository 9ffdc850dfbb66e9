// Test-side handle on a loaded copy of the stand-in node library: resolves
// its Fake* controls. Each copy at another path is a separate instance.
#pragma once

#include <dlfcn.h>

#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>

namespace velt::quarn_node::fake {

class FakeNode {
 public:
  explicit FakeNode(const std::filesystem::path& path) {
    h_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!h_) throw std::runtime_error(dlerror());
    sym(reset, "FakeReset");
    sym(set, "FakeSet");
    sym(add_log, "FakeAddLog");
    sym(rpc_port, "FakeRpcPort");
    sym(starts, "FakeStarts");
    sym(closes, "FakeCloses");
    sym(polls, "FakePolls");
    sym(start_arg, "FakeStartArg");
    sym(wait_polls, "FakeWaitPolls");
    sym(wait_running, "FakeWaitRunning");
    sym(stop_node, "FakeStopNode");
    sym(set_linger, "FakeSetLinger");
    sym(returns, "FakeReturns");
    sym(wait_calls, "FakeWaitCalls");
    sym(hold_start, "FakeHoldStart");
    reset();
  }
  ~FakeNode() { dlclose(h_); }
  FakeNode(const FakeNode&) = delete;
  FakeNode& operator=(const FakeNode&) = delete;

  void (*reset)();
  void (*set)(int64_t state, const char* id, const char* host, int64_t open);
  void (*add_log)(const char* line);
  int64_t (*rpc_port)();
  int (*starts)();
  int (*closes)();
  int (*polls)();
  const char* (*start_arg)(int i);
  int (*wait_polls)(int n, int seconds);
  int (*wait_running)(int seconds);
  void (*stop_node)();
  void (*set_linger)(int ms);  // SynthStartNode returns this long after the close
  int (*returns)();
  int (*wait_calls)(int starts, int closes, int seconds);
  void (*hold_start)(int on);  // SynthStartNode waits, once entered, until released

 private:
  template <class F>
  void sym(F& f, const char* name) {
    f = reinterpret_cast<F>(dlsym(h_, name));
    if (!f) throw std::runtime_error(name);
  }
  void* h_;
};

}  // namespace velt::quarn_node::fake
