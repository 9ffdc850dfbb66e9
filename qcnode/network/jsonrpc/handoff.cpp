#include "network/jsonrpc/handoff.h"

#include <algorithm>
#include <utility>

#include "network/jsonrpc/callscope.h"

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

void RpcBundle::WaitAnswered() {
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return answered_; });
}

void MainHandOff::releasePlace(const RpcBundlePtr& b) {
  if (b->client_.empty()) return;
  auto it = heldBy_.find(b->client_);
  if (it != heldBy_.end() && --it->second == 0) heldBy_.erase(it);
}

RpcBundlePtr MainHandOff::displaceFor(const std::string& client) {
  if (client.empty()) return nullptr;
  auto mine = heldBy_.find(client);
  const size_t held = mine == heldBy_.end() ? 0 : mine->second;
  auto top = std::max_element(heldBy_.begin(), heldBy_.end(),
                              [](const auto& a, const auto& b) { return a.second < b.second; });
  if (top == heldBy_.end() || top->second <= held + 1) return nullptr;
  const std::string victimClient = top->first;
  auto it = std::find_if(chanMain_.rbegin(), chanMain_.rend(),
                         [&](const RpcBundlePtr& q) { return q->client_ == victimClient; });
  if (it == chanMain_.rend()) return nullptr;
  RpcBundlePtr victim = *it;
  chanMain_.erase(std::next(it).base());
  waiting_.remove(victim);
  releasePlace(victim);
  victim->displaced_ = true;
  return victim;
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
    releasePlace(b);
  }
  b->MarkTaken();
  return b;
}

qc::Result<RpcBundlePtr> MainHandOff::Send(int command, std::any data, std::chrono::steady_clock::time_point deadline) {
  auto b = std::make_shared<RpcBundle>();
  b->Type = command;
  b->Data = std::move(data);
  b->client_ = CurrentRequest().client;
  bool admitted = false;
  {
    std::lock_guard lk(mtxCount_);
    if (chanMainEventCount_ < kMaxWaitingCalls) {
      ++chanMainEventCount_;
      admitted = true;
    }
  }
  std::shared_ptr<const std::function<void()>> wake;
  RpcBundlePtr displaced;
  {
    std::unique_lock lk(mtxMain_);
    if (closed_) {
      lk.unlock();
      if (admitted) DecMainEventCount();
      return qc::Error::Text("rpc shutdown");
    }
    // Every place taken: this call may take one from the client that holds
    // the most (the count stays as it is, the place changes hands).
    if (!admitted) {
      displaced = displaceFor(b->client_);
      if (!displaced) return qc::Error::Text("busy");
    }
    chanMain_.push_back(b);
    waiting_.push_back(b);
    if (!b->client_.empty()) ++heldBy_[b->client_];
    wake = onQueued_;
  }
  if (displaced) displaced->Cancel();
  if (wake) (*wake)();
  if (b->WaitTaken(deadline)) return b;
  // Not taken in time (or shut down, or displaced): withdraw the bundle and
  // its count, unless the node thread took it meanwhile (it is then no
  // longer queued) or its place went to another call.
  std::unique_lock lk(mtxMain_);
  if (b->displaced_) return qc::Error::Text("busy");
  auto it = std::find(chanMain_.begin(), chanMain_.end(), b);
  if (it == chanMain_.end()) return b;
  chanMain_.erase(it);
  waiting_.remove(b);
  releasePlace(b);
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
