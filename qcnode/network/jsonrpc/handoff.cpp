#include "network/jsonrpc/handoff.h"

#include <algorithm>
#include <utility>

namespace qc::network::jsonrpc {

void RpcBundle::MarkTaken() {
  {
    std::lock_guard lk(mu_);
    taken_ = true;
  }
  cv_.notify_all();
}

bool RpcBundle::WaitTaken(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lk(mu_);
  cv_.wait_until(lk, deadline, [&] { return taken_ || cancelled_; });
  return taken_;
}

void RpcBundle::PutResult(std::any value) {
  {
    std::lock_guard lk(mu_);
    if (answered_) return;
    answered_ = true;
    result_ = std::move(value);
  }
  cv_.notify_all();
}

std::optional<std::any> RpcBundle::WaitResult(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lk(mu_);
  cv_.wait_until(lk, deadline, [&] { return answered_ || cancelled_; });
  if (!answered_) return std::nullopt;
  return result_;
}

void RpcBundle::Cancel() {
  {
    std::lock_guard lk(mu_);
    cancelled_ = true;
  }
  cv_.notify_all();
}

void MainHandOff::Close() {
  std::list<RpcBundlePtr> waiting;
  {
    std::lock_guard lk(mtxMain_);
    closed_ = true;
    waiting = waiting_;
  }
  for (auto& b : waiting) b->Cancel();
}

void MainHandOff::Open() {
  std::lock_guard lk(mtxMain_);
  closed_ = false;
}

void MainHandOff::SetOnQueued(std::function<void()> wake) {
  auto f = wake ? std::make_shared<const std::function<void()>>(std::move(wake)) : nullptr;
  std::lock_guard lk(mtxMain_);
  onQueued_ = std::move(f);
}

int64_t MainHandOff::GetMainEventCount() {
  std::lock_guard lk(mtxCount_);
  return chanMainEventCount_;
}

void MainHandOff::DecMainEventCount() {
  std::lock_guard lk(mtxCount_);
  if (chanMainEventCount_ > 0) --chanMainEventCount_;
}

RpcBundlePtr MainHandOff::TryTake() {
  RpcBundlePtr b;
  {
    std::lock_guard lk(mtxMain_);
    if (chanMain_.empty()) return nullptr;
    b = std::move(chanMain_.front());
    chanMain_.pop_front();
  }
  b->MarkTaken();
  return b;
}

qc::Result<RpcBundlePtr> MainHandOff::Send(int command, std::any data, std::chrono::steady_clock::time_point deadline) {
  auto b = std::make_shared<RpcBundle>();
  b->Type = command;
  b->Data = std::move(data);
  {
    std::lock_guard lk(mtxCount_);
    if (chanMainEventCount_ >= kMaxWaitingCalls) return qc::Error::Text("busy");
    ++chanMainEventCount_;
  }
  std::shared_ptr<const std::function<void()>> wake;
  {
    std::unique_lock lk(mtxMain_);
    if (closed_) {
      lk.unlock();
      DecMainEventCount();
      return qc::Error::Text("rpc shutdown");
    }
    chanMain_.push_back(b);
    waiting_.push_back(b);
    wake = onQueued_;
  }
  if (wake) (*wake)();
  if (b->WaitTaken(deadline)) return b;
  // Not taken in time (or shut down): withdraw the bundle and its count,
  // unless the node thread took it meanwhile (it is then no longer queued).
  std::unique_lock lk(mtxMain_);
  auto it = std::find(chanMain_.begin(), chanMain_.end(), b);
  if (it == chanMain_.end()) return b;
  chanMain_.erase(it);
  waiting_.remove(b);
  const bool closed = closed_;
  lk.unlock();
  DecMainEventCount();
  return qc::Error::Text(closed ? "rpc shutdown" : "timeout");
}

qc::Result<std::any> MainHandOff::WaitAnswer(const RpcBundlePtr& b, std::chrono::steady_clock::time_point deadline) {
  bool closed;
  {
    std::lock_guard lk(mtxMain_);
    closed = closed_;
  }
  std::optional<std::any> r;
  if (!closed) r = b->WaitResult(deadline);
  {
    std::lock_guard lk(mtxMain_);
    waiting_.remove(b);
    closed = closed_;
  }
  if (!r) return qc::Error::Text(closed ? "rpc shutdown" : "timeout");
  return std::move(*r);
}

}  // namespace qc::network::jsonrpc
