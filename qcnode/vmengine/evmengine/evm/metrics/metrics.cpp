/*
 * Implements named metrics that are created on demand through a registry and record only if
 * collection was on at their creation. A registration call picks the given or the default
 * registry, which looks the name up under its lock and builds the metric with the current switch
 * value. Timers and samples then guard their own data with a mutex of their own, so recording does
 * not take the registry lock.
 */
#include "vmengine/evmengine/evm/metrics/metrics.h"

#include <algorithm>
#include <cmath>
#include <typeinfo>

namespace qc::vmengine::evmengine::evm::metrics {

namespace {
std::atomic<bool> enabled{false};
}

void Enable(bool on) { enabled.store(on); }
bool Enabled() { return enabled.load(); }

// Reads active_ without the lock, so an inert timer costs no locking.
void ResettingTimer::Update(std::chrono::nanoseconds d) {
  if (!active_) return;
  std::lock_guard l(mu_);
  values_.push_back(d);
}

// Swapping hands over the whole buffer while the lock is held, so a duration appears in one
// snapshot and the next starts empty.
std::vector<std::chrono::nanoseconds> ResettingTimer::Snapshot() {
  std::lock_guard l(mu_);
  std::vector<std::chrono::nanoseconds> out;
  out.swap(values_);
  return out;
}

ExpDecaySample::ExpDecaySample(size_t reservoirSize, double alpha)
    : reservoirSize_(reservoirSize), alpha_(alpha), t0_(std::chrono::steady_clock::now()), tNext_(t0_ + std::chrono::hours(1)) {
  heap_.reserve(reservoirSize);
}

// Weights grow as exp(alpha * age of t0_), so the origin is moved after an hour to keep them in
// the range of a double. With alpha 0.015, 3600 seconds give exp(54), about 2.8e23. Stored
// priorities are scaled by the same factor, which keeps them comparable with new ones.
void ExpDecaySample::rescaleIfDue(std::chrono::steady_clock::time_point now) {
  if (now < tNext_) return;
  const auto old = t0_;
  t0_ = now;
  tNext_ = now + std::chrono::hours(1);
  const double dt = std::chrono::duration<double>(t0_ - old).count();
  for (auto& it : heap_) it.priority *= std::exp(-alpha_ * dt);
  std::make_heap(heap_.begin(), heap_.end(), heapCmp);
}

void ExpDecaySample::Update(int64_t v) {
  std::lock_guard l(mu_);
  const auto now = std::chrono::steady_clock::now();
  // Must run before the weight is computed, because it may move t0_.
  rescaleIfDue(now);
  // Counts updates, including values the reservoir does not keep.
  ++count_;
  // xorshift64*: a uniform draw in (0, 1].
  rng_ ^= rng_ >> 12;
  rng_ ^= rng_ << 25;
  rng_ ^= rng_ >> 27;
  const double u = static_cast<double>((rng_ * 2685821657736338717ull) >> 11) / 9007199254740992.0;
  const double w = std::exp(alpha_ * std::chrono::duration<double>(now - t0_).count());
  // A draw of 0 would divide by zero, so a tiny value replaces it. A smaller draw or a later time
  // gives a higher priority.
  const item it{w / (u > 0 ? u : 1e-300), v};
  if (heap_.size() < reservoirSize_) {
    heap_.push_back(it);
    std::push_heap(heap_.begin(), heap_.end(), heapCmp);
  } else if (!heap_.empty() && it.priority > heap_.front().priority) {
    // Moves the lowest priority to the back, where the new item overwrites it before the heap is
    // restored.
    std::pop_heap(heap_.begin(), heap_.end(), heapCmp);
    heap_.back() = it;
    std::push_heap(heap_.begin(), heap_.end(), heapCmp);
  }
}

std::vector<int64_t> ExpDecaySample::Values() {
  std::lock_guard l(mu_);
  std::vector<int64_t> out;
  out.reserve(heap_.size());
  for (const auto& it : heap_) out.push_back(it.value);
  return out;
}

int64_t ExpDecaySample::Count() {
  std::lock_guard l(mu_);
  return count_;
}

// Each name holds one kind; a second registration of the name under another
// kind gets a fresh, unregistered metric.
template <class M>
std::shared_ptr<M> Registry::getOrRegister(const std::string& name) {
  std::lock_guard l(mu_);
  auto it = metrics_.find(name);
  if (it != metrics_.end()) {
    auto* h = static_cast<std::pair<const std::type_info*, std::shared_ptr<M>>*>(it->second.get());
    if (h->first == &typeid(M)) return h->second;
    return std::make_shared<M>(Enabled());
  }
  // The lock is held from the lookup to the insertion, so two threads asking for a new name get
  // the same metric. The type is stored beside it because the map holds only untyped pointers.
  auto m = std::make_shared<M>(Enabled());
  metrics_[name] = std::make_shared<std::pair<const std::type_info*, std::shared_ptr<M>>>(&typeid(M), m);
  return m;
}

std::shared_ptr<Counter> Registry::GetOrRegisterCounter(const std::string& name) { return getOrRegister<Counter>(name); }
std::shared_ptr<Gauge> Registry::GetOrRegisterGauge(const std::string& name) { return getOrRegister<Gauge>(name); }
std::shared_ptr<Meter> Registry::GetOrRegisterMeter(const std::string& name) { return getOrRegister<Meter>(name); }
std::shared_ptr<ResettingTimer> Registry::GetOrRegisterResettingTimer(const std::string& name) {
  return getOrRegister<ResettingTimer>(name);
}

std::shared_ptr<Histogram> Registry::GetOrRegisterHistogram(const std::string& name) {
  return getOrRegister<Histogram>(name);
}
std::shared_ptr<Timer> Registry::GetOrRegisterTimer(const std::string& name) { return getOrRegister<Timer>(name); }

std::vector<std::string> Registry::Names() {
  std::lock_guard l(mu_);
  std::vector<std::string> out;
  for (const auto& [k, v] : metrics_) out.push_back(k);
  return out;
}

Registry& DefaultRegistry() {
  // Never deleted, so it can still be used while other static objects are destroyed.
  static Registry* r = new Registry();
  return *r;
}

std::shared_ptr<Counter> NewRegisteredCounter(const std::string& name, Registry* r) {
  return (r ? *r : DefaultRegistry()).GetOrRegisterCounter(name);
}
std::shared_ptr<Gauge> NewRegisteredGauge(const std::string& name, Registry* r) {
  return (r ? *r : DefaultRegistry()).GetOrRegisterGauge(name);
}
std::shared_ptr<Meter> NewRegisteredMeter(const std::string& name, Registry* r) {
  return (r ? *r : DefaultRegistry()).GetOrRegisterMeter(name);
}
std::shared_ptr<ResettingTimer> NewRegisteredResettingTimer(const std::string& name, Registry* r) {
  return (r ? *r : DefaultRegistry()).GetOrRegisterResettingTimer(name);
}

}  // namespace qc::vmengine::evmengine::evm::metrics
