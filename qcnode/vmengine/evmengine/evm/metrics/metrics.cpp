#include "vmengine/evmengine/evm/metrics/metrics.h"

#include <typeinfo>

namespace qc::vmengine::evmengine::evm::metrics {

namespace {
std::atomic<bool> enabled{false};
}

void Enable(bool on) { enabled.store(on); }
bool Enabled() { return enabled.load(); }

void ResettingTimer::Update(std::chrono::nanoseconds d) {
  if (!active_) return;
  std::lock_guard l(mu_);
  values_.push_back(d);
}

std::vector<std::chrono::nanoseconds> ResettingTimer::Snapshot() {
  std::lock_guard l(mu_);
  std::vector<std::chrono::nanoseconds> out;
  out.swap(values_);
  return out;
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

std::vector<std::string> Registry::Names() {
  std::lock_guard l(mu_);
  std::vector<std::string> out;
  for (const auto& [k, v] : metrics_) out.push_back(k);
  return out;
}

Registry& DefaultRegistry() {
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
