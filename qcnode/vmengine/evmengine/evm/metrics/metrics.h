// The metrics registry of the EVM packages: named counters, gauges, meters,
// resetting timers, histograms and timers. Collection is off for the process unless Enable(true)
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

// A forward-decaying priority sample of at most `reservoirSize` values: newer
// values are more likely to stay (the exponentially decaying sample with
// decay factor `alpha` per second).
class ExpDecaySample {
 public:
  ExpDecaySample(size_t reservoirSize, double alpha);
  void Update(int64_t v);
  // The values held (at most reservoirSize), in no particular order.
  std::vector<int64_t> Values();
  int64_t Count();

 private:
  struct item {
    double priority;
    int64_t value;
  };
  void rescaleIfDue(std::chrono::steady_clock::time_point now);
  // Orders the heap with the lowest priority on top.
  static bool heapCmp(const item& a, const item& b) { return a.priority > b.priority; }
  std::mutex mu_;
  size_t reservoirSize_;
  double alpha_;
  int64_t count_ = 0;
  std::chrono::steady_clock::time_point t0_, tNext_;
  std::vector<item> heap_;  // min-heap on priority
  uint64_t rng_ = 0x9E3779B97F4A7C15ull;
};

// Records numbers into an exponentially decaying sample of 1028 values with
// decay factor 0.015.
class Histogram {
 public:
  explicit Histogram(bool active) : active_(active), sample_(1028, 0.015) {}
  void Update(int64_t v) {
    if (active_) sample_.Update(v);
  }
  int64_t Count() { return sample_.Count(); }
  std::vector<int64_t> Values() { return sample_.Values(); }

 private:
  bool active_;
  ExpDecaySample sample_;
};

// Records durations (nanoseconds) into a histogram like Histogram's and a rate meter.
class Timer {
 public:
  explicit Timer(bool active) : active_(active), hist_(active), meter_(active) {}
  void Update(std::chrono::nanoseconds d) {
    if (!active_) return;
    hist_.Update(d.count());
    meter_.Mark(1);
  }
  void UpdateSince(std::chrono::steady_clock::time_point start) { Update(std::chrono::steady_clock::now() - start); }
  int64_t Count() { return hist_.Count(); }
  std::vector<int64_t> Values() { return hist_.Values(); }

 private:
  bool active_;
  Histogram hist_;
  Meter meter_;
};

class Registry {
 public:
  std::shared_ptr<Counter> GetOrRegisterCounter(const std::string& name);
  std::shared_ptr<Gauge> GetOrRegisterGauge(const std::string& name);
  std::shared_ptr<Meter> GetOrRegisterMeter(const std::string& name);
  std::shared_ptr<ResettingTimer> GetOrRegisterResettingTimer(const std::string& name);
  std::shared_ptr<Histogram> GetOrRegisterHistogram(const std::string& name);
  std::shared_ptr<Timer> GetOrRegisterTimer(const std::string& name);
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
