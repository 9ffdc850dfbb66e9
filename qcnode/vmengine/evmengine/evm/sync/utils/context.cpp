/*
 * Each context shares one State among its handles, and waits block on condition variables tied to
 * that state's stop token. A parent's stop reaches a child through a stop callback, whereas a
 * passed deadline is recorded when Err is evaluated, with no timer behind it. Signal, Semaphore
 * and TaskGroup build on this, each guarding its own fields with its own mutex.
 */
#include "vmengine/evmengine/evm/sync/utils/context.h"

#include <algorithm>

namespace qc::vmengine::evmengine::evm::sync::utils {

const Error ErrCanceled = Error::Text("context canceled");
const Error ErrDeadlineExceeded = Error::Text("context deadline exceeded");

struct Context::State {
  std::stop_source src;
  std::mutex mu;
  Error err;
  Clock::time_point deadline = Clock::time_point::max();
  std::shared_ptr<State> parent;
  // Declared last but one so that it is destroyed before the members its callback uses. Its
  // destructor waits for a callback running on another thread, which keeps the raw pointer taken
  // in WithDeadline valid.
  std::optional<std::stop_callback<std::function<void()>>> onParentStop;
  // Set when a background context, which nothing cancels.
  bool never = false;

  Error err_() {
    {
      std::lock_guard lk(mu);
      if (err) return err;
    }
    // Asks the parent directly because a parent's passed deadline triggers no callback until
    // someone evaluates it. mu is already released here, so no two states are locked at once.
    if (parent) {
      Error pe = parent->err_();
      if (pe) {
        stop(pe);
        return pe;
      }
    }
    if (deadline != Clock::time_point::max() && Clock::now() >= deadline) {
      stop(ErrDeadlineExceeded);
      // Reads err back, since another thread may have stopped the context first and the first
      // error is kept.
      std::lock_guard lk(mu);
      return err;
    }
    return {};
  }
  void stop(const Error& e) {
    {
      std::lock_guard lk(mu);
      if (err) return;
      err = e;
    }
    // Runs the children's callbacks on this thread, and they lock this mu to read err; requesting
    // the stop under the lock would deadlock. Setting err first lets them find the reason.
    src.request_stop();
  }
};

Context Context::Background() {
  static std::shared_ptr<State> bg = [] {
    auto s = std::make_shared<State>();
    s->never = true;
    return s;
  }();
  return Context(bg);
}

std::pair<Context, std::function<void()>> Context::WithCancel(const Context& parent) {
  return WithDeadline(parent, Clock::time_point::max());
}

std::pair<Context, std::function<void()>> Context::WithDeadline(const Context& parent, Clock::time_point deadline) {
  auto s = std::make_shared<State>();
  s->parent = parent.s_;
  // A child never outlasts its parent: with the parent due in 5 s and 10 s asked for, it gets 5 s.
  s->deadline = std::min(deadline, parent.s_->deadline);
  State* raw = s.get();
  if (!parent.s_->never) {
    std::weak_ptr<State> parentWeak = parent.s_;
    // If the parent has already stopped, the callback runs inside this call and the child starts
    // out ended.
    s->onParentStop.emplace(parent.s_->src.get_token(), std::function<void()>([raw, parentWeak] {
                              if (auto p = parentWeak.lock()) {
                                Error pe;
                                {
                                  std::lock_guard lk(p->mu);
                                  pe = p->err;
                                }
                                raw->stop(pe ? pe : ErrCanceled);
                              }
                            }));
  }
  // The cancel function does not keep the context alive; once the last handle is gone it does
  // nothing.
  std::weak_ptr<State> weak = s;
  return {Context(s), [weak] {
            if (auto st = weak.lock()) st->stop(ErrCanceled);
          }};
}

Error Context::Err() const { return s_->err_(); }
std::stop_token Context::Token() const { return s_->src.get_token(); }
Clock::time_point Context::Deadline() const { return s_->deadline; }
void Context::cancel(const Error& err) const { s_->stop(err ? err : ErrCanceled); }

Error Context::Sleep(Clock::duration d) const {
  // Nothing notifies this local pair: the wait ends by time or by the stop token.
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lk(mu);
  const auto until = std::min(Clock::now() + d, s_->deadline);
  (void)cv.wait_until(lk, Token(), until, [] { return false; });
  return Err();
}

void Signal::Raise() {
  std::lock_guard lk(mu_);
  raised_ = true;
  cv_.notify_all();
}

bool Signal::Raised() {
  std::lock_guard lk(mu_);
  return raised_;
}

Error Signal::Wait(const Context& ctx) {
  std::unique_lock lk(mu_);
  (void)WaitCtx(cv_, lk, ctx, [&] { return raised_; });
  // A raised signal wins even if the context has ended too.
  if (raised_) return {};
  Error e = ctx.Err();
  return e ? e : ErrCanceled;
}

Error Semaphore::Acquire(const Context& ctx) {
  std::unique_lock lk(mu_);
  (void)WaitCtx(cv_, lk, ctx, [&] { return free_ > 0; });
  // Checked before taking a slot, so an ended context gets none even when one is free. After an
  // error the caller holds no slot and must not call Release.
  if (Error e = ctx.Err()) return e;
  if (free_ <= 0) return ErrCanceled;
  --free_;
  return {};
}

void Semaphore::Release() {
  std::lock_guard lk(mu_);
  ++free_;
  cv_.notify_all();
}

TaskGroup::TaskGroup(const Context& parent) : ctx_(Context::Background()) {
  auto [c, cancel] = Context::WithCancel(parent);
  ctx_ = c;
  cancel_ = cancel;
}

TaskGroup::~TaskGroup() {
  cancel_();
  (void)Wait();
}

void TaskGroup::Go(std::function<Error()> fn) {
  std::lock_guard lk(mu_);
  threads_.emplace_back([this, fn = std::move(fn)] {
    Error e = fn();
    if (e) {
      {
        std::lock_guard g(mu_);
        // A member that only saw the context end does not hide the failure
        // that explains it.
        const auto bare = [](const Error& x) { return x == ErrCanceled || x == ErrDeadlineExceeded; };
        // If first_ is "context canceled" and a member then fails with "disk full", the latter
        // replaces it; a second telling error does not.
        if (!first_ || (bare(first_) && !bare(e))) first_ = e;
      }
      cancel_();
    }
  });
}

Error TaskGroup::Wait() {
  // Threads are moved out and joined without the lock, because a failing member needs mu_ to
  // record its error. Must not be called from a member, which would join itself.
  std::vector<std::jthread> ts;
  {
    std::lock_guard lk(mu_);
    ts.swap(threads_);
  }
  for (auto& t : ts) {
    if (t.joinable()) t.join();
  }
  std::lock_guard lk(mu_);
  return first_;
}

}  // namespace qc::vmengine::evmengine::evm::sync::utils
