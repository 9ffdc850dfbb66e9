// The metrics registry of the EVM packages: named counters, gauges, meters
// and resetting timers. Collection is off for the process unless Enable(true)
// was called before the metrics are made; a metric made while collection is
// off is inert (it records nothing and reads 0). A name that is already
// registered keeps its first metric. Metrics and the registry are safe from
// any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace qc::vmengine::evmengine::evm::metrics {

// Switches collection on or off for metrics made afterwards.
void Enable(bool on);
bool Enabled();

class Counter {
 public:
  explicit Counter(bool active) : active_(active) {}
  void Inc(int64_t n) {
    if (active_) count_.fetch_add(n, std::memory_order_relaxed);
  }
  int64_t Count() const { return count_.load(std::memory_order_relaxed); }

 private:
  bool active_;
  std::atomic<int64_t> count_{0};
};

class Gauge {
 public:
  explicit Gauge(bool active) : active_(active) {}
  void Update(int64_t v) {
    if (active_) value_.store(v, std::memory_order_relaxed);
  }
  int64_t Value() const { return value_.load(std::memory_order_relaxed); }

 private:
  bool active_;
  std::atomic<int64_t> value_{0};
};

// Counts marked events; keeps the total and the last mark.
class Meter {
 public:
  explicit Meter(bool active) : active_(active) {}
  void Mark(int64_t n) {
    if (!active_) return;
    count_.fetch_add(n, std::memory_order_relaxed);
    last_.store(n, std::memory_order_relaxed);
  }
  int64_t Count() const { return count_.load(std::memory_order_relaxed); }
  int64_t Last() const { return last_.load(std::memory_order_relaxed); }

 private:
  bool active_;
  std::atomic<int64_t> count_{0};
  std::atomic<int64_t> last_{0};
};

// Keeps the durations recorded since the last Snapshot.
class ResettingTimer {
 public:
  explicit ResettingTimer(bool active) : active_(active) {}
  void Update(std::chrono::nanoseconds d);
  void UpdateSince(std::chrono::steady_clock::time_point start) { Update(std::chrono::steady_clock::now() - start); }
  // The recorded durations, emptied.
  std::vector<std::chrono::nanoseconds> Snapshot();

 private:
  bool active_;
  std::mutex mu_;
  std::vector<std::chrono::nanoseconds> values_;
};

class Registry {
 public:
  std::shared_ptr<Counter> GetOrRegisterCounter(const std::string& name);
  std::shared_ptr<Gauge> GetOrRegisterGauge(const std::string& name);
  std::shared_ptr<Meter> GetOrRegisterMeter(const std::string& name);
  std::shared_ptr<ResettingTimer> GetOrRegisterResettingTimer(const std::string& name);
  // Names in ascending order.
  std::vector<std::string> Names();

 private:
  template <class M>
  std::shared_ptr<M> getOrRegister(const std::string& name);
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<void>> metrics_;
};

Registry& DefaultRegistry();

// Registered in the default registry (or the given one).
std::shared_ptr<Counter> NewRegisteredCounter(const std::string& name, Registry* r = nullptr);
std::shared_ptr<Gauge> NewRegisteredGauge(const std::string& name, Registry* r = nullptr);
std::shared_ptr<Meter> NewRegisteredMeter(const std::string& name, Registry* r = nullptr);
std::shared_ptr<ResettingTimer> NewRegisteredResettingTimer(const std::string& name, Registry* r = nullptr);

}  // namespace qc::vmengine::evmengine::evm::metrics
