#include "network/peerxnet/protocolback/protocolback.h"

#include <utility>
#include <vector>

namespace qc::network::peerxnet::protocolback {

bool Binding::Accepts(const std::string& sender, const ConnPtr& conn) const {
  if (!Peer && !Conn) return true;
  if (Conn && conn == Conn) return true;
  if (!Peer) return false;
  if (conn) {
    std::shared_ptr<const netsub::nodeid::NodeID> pid = conn->PeerNodeId.load();
    if (pid) return *pid == *Peer;
  }
  return sender.size() == netsub::nodeid::NodeIDLength && netsub::nodeid::BinStrToNodeID(sender) == *Peer;
}

Protocolback::Protocolback(types::TimeDuration lifetime) : lifetime_(lifetime) {}

Protocolback::~Protocolback() {
  Clear();
  std::thread t;
  {
    std::lock_guard<std::mutex> g(mu_);
    stop_ = true;
    t = std::move(timer_);
  }
  cv_.notify_all();
  if (t.joinable()) t.join();
}

void Protocolback::Init() {
  std::lock_guard<std::mutex> g(mu_);
  incNum_ = 0;
}

void Protocolback::SetLastIndex(int32_t n) {
  std::lock_guard<std::mutex> g(mu_);
  incNum_ = n;
}

void Protocolback::ensureTimerLocked() {
  if (timer_.joinable() || stop_) return;
  timer_ = std::thread([this] { timerLoop(); });
}

int32_t Protocolback::addLocked(EventCB cb, Binding bind, std::shared_ptr<Timed> timed) {
  incNum_ = incNum_ == INT32_MAX ? 1 : incNum_ + 1;
  if (incNum_ <= 0) incNum_ = 1;
  const int32_t index = incNum_;
  auto old = v_.find(index);
  if (old != v_.end()) {
    // Only after the count wrapped: the old entry is replaced uncalled; its
    // timeout, if any, still reports to its owner.
    timers_.erase(old->second.remover);
    v_.erase(old);
  }
  ensureTimerLocked();
  auto remover = timers_.emplace(Clock::now() + std::chrono::nanoseconds(lifetime_.ns),
                                 Timer{TimerKind::Remove, index, nullptr});
  v_.emplace(index, Entry{std::move(cb), std::move(bind), remover, std::move(timed)});
  cv_.notify_all();
  return index;
}

int32_t Protocolback::AddCallback(EventCB callback, Binding bind) {
  std::lock_guard<std::mutex> g(mu_);
  return addLocked(std::move(callback), std::move(bind), nullptr);
}

int32_t Protocolback::AddTimedCallback(const taskstat::ICNode& node, types::TimeDuration limit, EventCB reply,
                                       TimeoutCB timeout, Binding bind) {
  auto timed = std::make_shared<Timed>();
  timed->timeout = std::move(timeout);
  timed->key = taskstat::Inc(node, "AddTimedCallback");
  std::lock_guard<std::mutex> g(mu_);
  const int32_t index = addLocked(std::move(reply), std::move(bind), timed);
  timed->timer = timers_.emplace(Clock::now() + std::chrono::nanoseconds(limit.ns),
                                 Timer{TimerKind::Timeout, index, timed});
  cv_.notify_all();
  return index;
}

void Protocolback::finishTimedLocked(Timed& t) {
  t.done = true;
  timers_.erase(t.timer);
  t.timer = timers_.end();
  t.timeout = nullptr;
}

bool Protocolback::CallCallback(int32_t index, const std::string& sender, const types::Bytes& content,
                                const ConnPtr& conn, ThreadRunMode mode) {
  EventCB cb;
  std::optional<taskstat::ComplexKey> key;
  {
    std::lock_guard<std::mutex> g(mu_);
    auto it = v_.find(index);
    if (it == v_.end() || !it->second.bind.Accepts(sender, conn)) return false;
    cb = std::move(it->second.callback);
    std::shared_ptr<Timed> timed = std::move(it->second.timed);
    timers_.erase(it->second.remover);
    v_.erase(it);
    if (timed) {
      if (timed->done) return false;
      finishTimedLocked(*timed);
      key = timed->key;
    }
  }
  if (cb) cb(sender, content, conn, mode);
  if (key) key->Dec();
  return true;
}

void Protocolback::removeLocked(int32_t index) {
  auto it = v_.find(index);
  if (it == v_.end()) return;
  timers_.erase(it->second.remover);
  v_.erase(it);
}

void Protocolback::RemoveCallback(int32_t index) {
  std::lock_guard<std::mutex> g(mu_);
  removeLocked(index);
}

void Protocolback::Clear() {
  std::vector<taskstat::ComplexKey> keys;
  {
    std::unique_lock<std::mutex> g(mu_);
    for (auto& [when, t] : timers_)
      if (t.kind == TimerKind::Timeout && t.timed && !t.timed->done) {
        t.timed->done = true;
        t.timed->timeout = nullptr;
        keys.push_back(t.timed->key);
      }
    timers_.clear();
    v_.clear();
    if (std::this_thread::get_id() != timerId_) idleCv_.wait(g, [&] { return !firing_; });
  }
  for (const auto& k : keys) k.Dec();
}

size_t Protocolback::Len() const {
  std::lock_guard<std::mutex> g(mu_);
  return v_.size();
}

size_t Protocolback::PendingTimeouts() const {
  std::lock_guard<std::mutex> g(mu_);
  size_t n = 0;
  for (const auto& [when, t] : timers_) n += t.kind == TimerKind::Timeout ? 1 : 0;
  return n;
}

void Protocolback::timerLoop() {
  std::unique_lock<std::mutex> g(mu_);
  timerId_ = std::this_thread::get_id();
  while (!stop_) {
    if (timers_.empty()) {
      cv_.wait(g);
      continue;
    }
    auto first = timers_.begin();
    if (first->first > Clock::now()) {
      const Clock::time_point deadline = first->first;  // a copy: the entry may go while the task waits
      cv_.wait_until(g, deadline);
      continue;
    }
    Timer t = std::move(first->second);
    timers_.erase(first);
    if (t.kind == TimerKind::Remove) {
      v_.erase(t.index);  // a live remover always belongs to the live entry of its index
      continue;
    }
    Timed& td = *t.timed;
    if (td.done) continue;
    td.done = true;
    td.timer = timers_.end();
    auto e = v_.find(t.index);
    if (e != v_.end() && e->second.timed == t.timed) {
      timers_.erase(e->second.remover);
      v_.erase(e);
    }
    TimeoutCB cb = std::move(td.timeout);
    taskstat::ComplexKey key = td.key;
    firing_ = true;
    g.unlock();
    if (cb) cb(t.index, pxenv::RUNMODE_TASK);
    key.Dec();
    g.lock();
    firing_ = false;
    idleCv_.notify_all();
  }
}

}  // namespace qc::network::peerxnet::protocolback
