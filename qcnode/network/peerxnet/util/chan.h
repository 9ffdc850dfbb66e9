// A bounded queue between tasks with a close, in the manner of a channel:
// Send waits while the queue holds its capacity (TrySend does not wait),
// Recv waits for an element or for Close; after Close, receivers drain what
// is left and then learn that the queue is closed, and sends are refused.
// A capacity of 0 is taken as 1. Thread-safe.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>

namespace qc::network::peerxnet::util {

template <class T>
class Chan {
 public:
  explicit Chan(size_t capacity = 1) : cap_(capacity == 0 ? 1 : capacity) {}
  Chan(const Chan&) = delete;
  Chan& operator=(const Chan&) = delete;

  // Waits for room; false (nothing queued) once the queue is closed.
  bool Send(T v) {
    std::unique_lock<std::mutex> g(mu_);
    notFull_.wait(g, [&] { return q_.size() < cap_ || closed_; });
    if (closed_) return false;
    q_.push_back(std::move(v));
    notEmpty_.notify_one();
    return true;
  }
  // Queues without waiting; false when the queue is full or closed.
  bool TrySend(T v) {
    std::lock_guard<std::mutex> g(mu_);
    if (closed_ || q_.size() >= cap_) return false;
    q_.push_back(std::move(v));
    notEmpty_.notify_one();
    return true;
  }
  // The oldest element; none once closed and drained.
  std::optional<T> Recv() {
    std::unique_lock<std::mutex> g(mu_);
    notEmpty_.wait(g, [&] { return !q_.empty() || closed_; });
    return popLocked();
  }
  // As Recv, but gives up after d: none with timedOut set.
  template <class Rep, class Period>
  std::optional<T> RecvFor(std::chrono::duration<Rep, Period> d, bool& timedOut) {
    std::unique_lock<std::mutex> g(mu_);
    timedOut = !notEmpty_.wait_for(g, d, [&] { return !q_.empty() || closed_; });
    return popLocked();
  }
  // The oldest element without waiting; none when nothing is queued.
  std::optional<T> TryRecv() {
    std::lock_guard<std::mutex> g(mu_);
    return popLocked();
  }
  // Wakes every waiter; later sends are refused. Closing twice is harmless.
  void Close() {
    std::lock_guard<std::mutex> g(mu_);
    closed_ = true;
    notEmpty_.notify_all();
    notFull_.notify_all();
  }
  bool IsClosed() const {
    std::lock_guard<std::mutex> g(mu_);
    return closed_;
  }
  size_t Len() const {
    std::lock_guard<std::mutex> g(mu_);
    return q_.size();
  }
  size_t Cap() const { return cap_; }

 private:
  std::optional<T> popLocked() {
    if (q_.empty()) return std::nullopt;
    std::optional<T> v(std::in_place, std::move(q_.front()));
    q_.pop_front();
    notFull_.notify_one();
    return v;
  }
  mutable std::mutex mu_;
  std::condition_variable notFull_, notEmpty_;
  std::deque<T> q_;
  const size_t cap_;
  bool closed_ = false;
};

// The next value of q and true; the empty value and false when `limit`
// passes first. A closed queue counts as received (with the empty value).
template <class T, class Rep, class Period>
std::pair<T, bool> WaitChannelFor(Chan<T>& q, std::chrono::duration<Rep, Period> limit) {
  bool timedOut = false;
  std::optional<T> v = q.RecvFor(limit, timedOut);
  if (v) return {std::move(*v), true};
  if (timedOut) return {T{}, false};
  return {T{}, true};  // closed
}

// True when there is no queue or the queue is closed.
template <class T>
bool IsChanClosed(const Chan<T>* q) {
  return q == nullptr || q->IsClosed();
}

}  // namespace qc::network::peerxnet::util
