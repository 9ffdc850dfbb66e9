// A node loop for RPC tests: a thread that serves CheckRpcWaiting every
// 200 ms as the runner's main loop does, with a fake node behind it. Passes
// start at a fixed rate, as the runner's ticker starts them: the time a pass
// takes does not stretch the period, and missed passes are dropped.
#pragma once

#include <atomic>
#include <chrono>
#include <mutex>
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
        std::this_thread::sleep_until(next);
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
