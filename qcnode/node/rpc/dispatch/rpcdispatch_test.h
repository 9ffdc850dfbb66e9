// A node loop for RPC tests: a thread that serves CheckRpcWaiting every
// 200 ms as the runner's main loop does, with a fake node behind it. Passes
// start at a fixed rate, as the runner's ticker starts them: the time a pass
// takes does not stretch the period, and missed passes are dropped. With
// WakeOnQueued (before Start) a queued call also starts a pass at once, as
// the runner's loop is woken.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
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
  // (The loop goes before its NodeRpcInfo, which the wake no longer calls.)
  ~RpcLoop() {
    Stop();
    if (wakes_) info_.SetOnCallQueued(nullptr);
  }
  void WakeOnQueued() {
    wakes_ = true;
    info_.SetOnCallQueued([this] {
      {
        std::lock_guard lk(wakeMu_);
        woken_ = true;
      }
      wakeCv_.notify_one();
    });
  }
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
        std::unique_lock lk(wakeMu_);
        wakeCv_.wait_until(lk, next, [this] { return woken_ || stop_; });
        woken_ = false;
      }
    });
  }
  void Stop() {
    {
      std::lock_guard lk(wakeMu_);
      stop_ = true;
    }
    wakeCv_.notify_one();
    if (thread_.joinable()) thread_.join();
  }
  // The loop's thread (while it runs).
  std::thread& Thread() { return thread_; }
  std::mutex mainMutex;  // the runner's main mutex, held for a whole pass

 private:
  NodeRpcInfo& info_;
  std::chrono::milliseconds cadence_;
  std::atomic<bool> stop_{false};
  std::mutex wakeMu_;
  std::condition_variable wakeCv_;
  bool woken_ = false;
  bool wakes_ = false;
  std::thread thread_;
};

}  // namespace qc::node::rpc::dispatch::testing
