// A small blocking queue between tasks of this package: Send waits while the
// queue holds its capacity, Recv waits for an element or for Close. After
// Close, Recv drains what is left and then reports the end. Thread-safe.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>

namespace qc::vmengine::evmengine::evm::core::state::snapshot {

template <class T>
class chan {
 public:
  explicit chan(size_t capacity = 1) : cap_(capacity == 0 ? 1 : capacity) {}

  void Send(T v) {
    std::unique_lock<std::mutex> g(mu_);
    notFull_.wait(g, [&] { return q_.size() < cap_; });
    q_.push_back(std::move(v));
    notEmpty_.notify_one();
  }
  // None once closed and drained.
  std::optional<T> Recv() {
    std::unique_lock<std::mutex> g(mu_);
    notEmpty_.wait(g, [&] { return !q_.empty() || closed_; });
    return popLocked();
  }
  // As Recv, but gives up (none, timedOut true) after d.
  template <class D>
  std::optional<T> RecvFor(const D& d, bool& timedOut) {
    std::unique_lock<std::mutex> g(mu_);
    timedOut = !notEmpty_.wait_for(g, d, [&] { return !q_.empty() || closed_; });
    return popLocked();
  }
  // None when nothing is waiting.
  std::optional<T> TryRecv() {
    std::lock_guard<std::mutex> g(mu_);
    return popLocked();
  }
  void Close() {
    std::lock_guard<std::mutex> g(mu_);
    closed_ = true;
    notEmpty_.notify_all();
  }

 private:
  std::optional<T> popLocked() {
    if (q_.empty()) return std::nullopt;
    T v = std::move(q_.front());
    q_.pop_front();
    notFull_.notify_one();
    return v;
  }
  std::mutex mu_;
  std::condition_variable notFull_, notEmpty_;
  std::deque<T> q_;
  size_t cap_;
  bool closed_ = false;
};

}  // namespace qc::vmengine::evmengine::evm::core::state::snapshot
