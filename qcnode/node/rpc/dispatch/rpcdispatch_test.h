// A node loop for RPC tests: a thread that serves CheckRpcWaiting every
// 200 ms as the runner's main loop does, and when the calls a pass left may
// run (NextPass), with a fake node behind it. Passes
// start at a fixed rate, as the runner's ticker starts them: the time a pass
// takes does not stretch the period, and missed passes are dropped.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <thread>

#include "node/rpc/dispatch/rpcdispatch.h"

namespace qc::node::rpc::dispatch::testing {

class FakeRpcNode final : public IRpcNode {
 public:
  std::vector<std::string> DebugGetBalanceGrant() override { return {"acc1 10 0", "acc2 20 1"}; }
};

class RpcLoop {
 public:
  explicit RpcLoop(NodeRpcInfo& info, std::chrono::milliseconds cadence = std::chrono::milliseconds(200))
      : info_(info), cadence_(cadence) {}
  ~RpcLoop() { Stop(); }
  void Start() {
    stop_ = false;
    thread_ = std::thread([this] {
      auto next = std::chrono::steady_clock::now();
      while (!stop_) {
        {
          std::lock_guard lk(mainMutex);
          info_.CheckRpcWaiting();
        }
        next += cadence_;
        const auto now = std::chrono::steady_clock::now();
        if (next < now) next = now;
        // As the runner's loop, it looks again once the calls a pass left
        // may run (the loop had back the time a long call took).
        std::optional<std::chrono::steady_clock::time_point> again;
        {
          std::lock_guard lk(mainMutex);
          again = info_.NextPass();
        }
        std::this_thread::sleep_until(again ? std::min(next, std::max(*again, now)) : next);
      }
    });
  }
  void Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  std::mutex mainMutex;  // the runner's main mutex, held for a whole pass

 private:
  NodeRpcInfo& info_;
  std::chrono::milliseconds cadence_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace qc::node::rpc::dispatch::testing
