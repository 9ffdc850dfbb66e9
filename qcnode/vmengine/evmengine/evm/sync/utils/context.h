// Cancellation contexts and the task machinery of the state sync.
//
// Context: a cancellation scope with an optional deadline, derived from a
// parent. Cancelling a context (or its parent, or passing its deadline) makes
// Err() report why: "context canceled" or "context deadline exceeded".
// Built on std::stop_source: a derived context's stop source is stopped by a
// stop callback on its parent's, so every wait that takes Token() wakes.
// Contexts are shared handles; every operation is safe from any thread.
//
// Chan<T>: a bounded queue (capacity at least 1) with Close; Send and Recv
// wait while full or empty and give up when the context ends.
//
// TaskGroup: members run on std::jthread under a context derived from the
// group's parent; the first member to fail cancels it, and Wait joins every
// member and yields that first error (a bare "context canceled" or "context
// deadline exceeded" of a member that only saw the context end gives way to a
// later error that tells more).
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>
#include <utility>
#include <vector>

#include "util/cerrors/error.h"

namespace qc::vmengine::evmengine::evm::sync::utils {

using Clock = std::chrono::steady_clock;

extern const Error ErrCanceled;          // "context canceled"
extern const Error ErrDeadlineExceeded;  // "context deadline exceeded"

class Context {
 public:
  // A context that is never cancelled.
  static Context Background();
  // A child that ends with its parent or when the returned function is called.
  static std::pair<Context, std::function<void()>> WithCancel(const Context& parent);
  // As WithCancel, and it also ends at the deadline (or the parent's, if earlier).
  static std::pair<Context, std::function<void()>> WithDeadline(const Context& parent, Clock::time_point deadline);
  static std::pair<Context, std::function<void()>> WithTimeout(const Context& parent, Clock::duration d) {
    return WithDeadline(parent, Clock::now() + d);
  }

  // None while the context runs; afterwards why it ended.
  Error Err() const;
  bool Done() const { return static_cast<bool>(Err()); }
  std::stop_token Token() const;
  // The deadline, or the largest time point when there is none.
  Clock::time_point Deadline() const;
  // Waits d or until the context ends; returns Err().
  Error Sleep(Clock::duration d) const;
  // Ends the context with err (a no-op once it has ended).
  void cancel(const Error& err) const;

 private:
  struct State;
  explicit Context(std::shared_ptr<State> s) : s_(std::move(s)) {}
  std::shared_ptr<State> s_;
};

// Waits on cv until pred holds or ctx ends; pred's last value.
template <class Lock, class Pred>
bool WaitCtx(std::condition_variable_any& cv, Lock& lk, const Context& ctx, Pred pred) {
  const auto d = ctx.Deadline();
  if (d == Clock::time_point::max()) return cv.wait(lk, ctx.Token(), pred);
  return cv.wait_until(lk, ctx.Token(), d, pred);
}

// How a wait on a queue ended.
enum class ChanStatus { Ok, Closed, Done };

template <class T>
class Chan {
 public:
  explicit Chan(size_t capacity) : cap_(capacity == 0 ? 1 : capacity) {}

  // Waits for room; Done when ctx ends first, Closed when the queue is closed.
  ChanStatus Send(const Context& ctx, T v) {
    std::unique_lock lk(mu_);
    const bool ok = WaitCtx(cv_, lk, ctx, [&] { return closed_ || q_.size() < cap_; });
    if (closed_) return ChanStatus::Closed;
    if (!ok || ctx.Done()) return ChanStatus::Done;
    q_.push_back(std::move(v));
    cv_.notify_all();
    return ChanStatus::Ok;
  }
  // Sends without waiting; false when full or closed.
  bool TrySend(T v) {
    std::lock_guard lk(mu_);
    if (closed_ || q_.size() >= cap_) return false;
    q_.push_back(std::move(v));
    cv_.notify_all();
    return true;
  }
  // Waits for a value; Closed once the queue is closed and empty.
  ChanStatus Recv(const Context& ctx, T& out) {
    std::unique_lock lk(mu_);
    const bool ok = WaitCtx(cv_, lk, ctx, [&] { return closed_ || !q_.empty(); });
    if (!q_.empty() && ok && !ctx.Done()) {
      out = std::move(q_.front());
      q_.pop_front();
      cv_.notify_all();
      return ChanStatus::Ok;
    }
    if (closed_ && q_.empty()) return ChanStatus::Closed;
    return ChanStatus::Done;
  }
  // Waits without a context (for queues that always get their value).
  ChanStatus Recv(T& out) { return Recv(Context::Background(), out); }
  void Close() {
    std::lock_guard lk(mu_);
    closed_ = true;
    cv_.notify_all();
  }
  size_t Len() {
    std::lock_guard lk(mu_);
    return q_.size();
  }

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::deque<T> q_;
  size_t cap_;
  bool closed_ = false;
};

// The error of a wait that ctx ended: ctx's own, else ErrCanceled.
inline Error EndedError(const Context& ctx) {
  Error e = ctx.Err();
  return e ? e : ErrCanceled;
}

// Receives into out: true with a value, false once the queue is closed and
// drained, else EndedError(ctx).
template <class T>
Result<bool> RecvOrEnd(Chan<T>& ch, const Context& ctx, T& out) {
  switch (ch.Recv(ctx, out)) {
    case ChanStatus::Ok:
      return true;
    case ChanStatus::Closed:
      return false;
    case ChanStatus::Done:
      break;
  }
  return EndedError(ctx);
}

// A one-shot signal: Raise once, Wait until raised or the context ends.
class Signal {
 public:
  void Raise();
  bool Raised();
  // None once raised; the context's error when it ends first.
  Error Wait(const Context& ctx);

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  bool raised_ = false;
};

// A counting slot of fixed capacity.
class Semaphore {
 public:
  explicit Semaphore(int capacity) : free_(capacity) {}
  Error Acquire(const Context& ctx);
  void Release();

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  int free_;
};

class TaskGroup {
 public:
  explicit TaskGroup(const Context& parent);
  ~TaskGroup();
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // The group's context: ends with the parent or at the first failure.
  const Context& Ctx() const { return ctx_; }
  void Go(std::function<Error()> fn);
  // Joins every member started so far; the first error, or none.
  Error Wait();

 private:
  Context ctx_;
  std::function<void()> cancel_;
  std::mutex mu_;
  std::vector<std::jthread> threads_;
  Error first_;
};

}  // namespace qc::vmengine::evmengine::evm::sync::utils
