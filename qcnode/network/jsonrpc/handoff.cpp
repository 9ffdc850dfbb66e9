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

bool MainHandOff::unqueue(const RpcBundlePtr& b) {
  auto q = queued_.find(b->client_);
  if (q == queued_.end()) return false;
  auto it = std::find(q->second.begin(), q->second.end(), b);
  if (it == q->second.end()) return false;
  q->second.erase(it);
  if (q->second.empty()) {
    queued_.erase(q);
    used_.erase(b->client_);
    if (resting_ == b->client_) resting_.reset();
    else turns_.erase(std::find(turns_.begin(), turns_.end(), b->client_));
  }
  return true;
}

RpcBundlePtr MainHandOff::displaceFor(const std::string& client) {
  if (client.empty()) return nullptr;
  auto mine = queued_.find(client);
  const size_t held = mine == queued_.end() ? 0 : mine->second.size();
  // Calls of no named client are not counted as anyone's places.
  auto top = queued_.end();
  for (auto it = queued_.begin(); it != queued_.end(); ++it)
    if (!it->first.empty() && (top == queued_.end() || it->second.size() > top->second.size())) top = it;
  if (top == queued_.end() || top->second.size() <= held + 1) return nullptr;
  RpcBundlePtr victim = top->second.back();
  (void)unqueue(victim);
  waiting_.remove(victim);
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
    // The client served last comes after those that joined since: a client
    // with more calls waiting has its next one after every other client's
    // that was queued by now.
    if (resting_) {
      turns_.push_back(std::move(*resting_));
      resting_.reset();
    }
    if (turns_.empty()) return nullptr;
    // The first in turn of those that used the least of the loop's time.
    auto next = turns_.begin();
    for (auto it = std::next(next); it != turns_.end(); ++it)
      if (used_[*it] < used_[*next]) next = it;
    std::string client = std::move(*next);
    turns_.erase(next);
    floor_ = used_[client];
    lastTaken_ = client;
    auto q = queued_.find(client);
    b = std::move(q->second.front());
    q->second.pop_front();
    b->usedAtTake_ = floor_;
    if (q->second.empty()) {
      queued_.erase(q);
      used_.erase(client);
    } else {
      resting_ = std::move(client);
    }
  }
  b->MarkTaken();
  return b;
}

void MainHandOff::Ran(const RpcBundlePtr& b, std::chrono::steady_clock::duration took) {
  std::lock_guard lk(mtxMain_);
  if (auto u = used_.find(b->client_); u != used_.end()) u->second += took;
  else keep(b->client_, b->usedAtTake_ + took);
  if (lastTaken_ == b->client_) lastTaken_.reset();
}

void MainHandOff::keep(const std::string& client, std::chrono::steady_clock::duration used) {
  std::erase_if(kept_, [&](const auto& k) { return k.second <= floor_; });
  if (used <= floor_) return;
  if (auto k = kept_.find(client); k != kept_.end()) {
    k->second = std::max(k->second, used);
    return;
  }
  if (kept_.size() >= kKeptClients) {
    auto least = std::min_element(kept_.begin(), kept_.end(),
                                  [](const auto& x, const auto& y) { return x.second < y.second; });
    if (least->second >= used) return;
    kept_.erase(least);
  }
  kept_.emplace(client, used);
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
    std::deque<RpcBundlePtr>& mine = queued_[b->client_];
    if (mine.empty()) {
      // A client saves up no time while it has no call waiting, and keeps
      // the time its last call took above that of the others; the client
      // of the call taken last rests until the next take.
      auto start = floor_;
      if (auto k = kept_.find(b->client_); k != kept_.end()) {
        start = std::max(start, k->second);
        kept_.erase(k);
      }
      used_[b->client_] = start;
      if (b->client_ == lastTaken_ && !resting_) resting_ = b->client_;
      else turns_.push_back(b->client_);
    }
    mine.push_back(b);
    waiting_.push_back(b);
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
  if (!unqueue(b)) return b;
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

bool PassBudget::Begin(Clock::time_point now) {
  last_ = Record{};
  last_.begin = now;
  last_.ran = now >= resumeAt_;
  return last_.ran;
}

bool PassBudget::Next(Clock::time_point now) {
  if (!last_.ran) return false;
  if (last_.calls > 0 && now - last_.begin >= budget_) return false;
  last_.lastStart = now - last_.begin;
  ++last_.calls;
  return true;
}

void PassBudget::End(Clock::time_point now) {
  last_.end = now;
  if (!last_.ran) return;
  // The time past the budget is owed to the loop's other work.
  const auto used = now - last_.begin;
  resumeAt_ = used > budget_ ? now + (used - budget_) : now;
}

}  // namespace qc::network::jsonrpc
