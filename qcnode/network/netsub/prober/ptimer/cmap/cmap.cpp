#include "network/netsub/prober/ptimer/cmap/cmap.h"

#include <mutex>
#include <nlohmann/json.hpp>

namespace qc::network::netsub::prober::ptimer::cmap {

uint32_t fnv32(std::string_view key) {
  uint32_t h = 2166136261u;
  for (unsigned char b : key) {
    h *= 16777619u;
    h ^= b;
  }
  return h;
}

namespace detail {
std::string marshalObject(const std::vector<std::pair<std::string, int64_t>>& members) {
  // Built by hand so that the members keep the given order; names are
  // escaped by the JSON writer (bytes that are not UTF-8 become U+FFFD).
  std::string out = "{";
  bool first = true;
  for (const auto& [name, v] : members) {
    if (!first) out += ',';
    first = false;
    out += nlohmann::json(name).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    out += ':';
    out += std::to_string(v);
  }
  out += '}';
  return out;
}
}  // namespace detail

namespace {
using types::TimeDuration;
TimeDuration withSignOf(TimeDuration old, TimeDuration value) {
  const timed::Timeduration mag = timed::Timeduration(value).Abs();
  return old.ns < 0 ? TimeDuration(-mag.ns) : TimeDuration(mag.ns);
}
}  // namespace

void ConcurrentMapTimeDurationD::Set(const std::string& key, TimeDuration value) {
  std::unique_lock g(*this);
  items_[key] = value;
}

void ConcurrentMapTimeDurationD::SetTimeWithoutSign(const std::string& key, TimeDuration value) {
  std::unique_lock g(*this);
  auto it = items_.find(key);
  if (it == items_.end()) {
    items_.emplace(key, value);
  } else {
    it->second = withSignOf(it->second, value);
  }
}

bool ConcurrentMapTimeDurationD::SetTimeWithoutSignIfExist(const std::string& key, TimeDuration value) {
  std::unique_lock g(*this);
  auto it = items_.find(key);
  if (it == items_.end()) return false;
  it->second = withSignOf(it->second, value);
  return true;
}

bool ConcurrentMapTimeDurationD::RemoveSignIfExist(const std::string& key) {
  std::unique_lock g(*this);
  auto it = items_.find(key);
  if (it == items_.end()) return false;
  it->second = timed::Timeduration(it->second).Abs();
  return true;
}

TimeDuration ConcurrentMapTimeDurationD::Upsert(const std::string& key, TimeDuration value,
                                                const UpsertCb<TimeDuration>& cb) {
  std::unique_lock g(*this);
  auto it = items_.find(key);
  const bool exists = it != items_.end();
  const TimeDuration res = cb(exists, exists ? it->second : TimeDuration{}, value);
  items_[key] = res;
  return res;
}

bool ConcurrentMapTimeDurationD::SetIfAbsent(const std::string& key, TimeDuration value) {
  std::unique_lock g(*this);
  return items_.try_emplace(key, value).second;
}

std::pair<TimeDuration, bool> ConcurrentMapTimeDurationD::Get(const std::string& key) {
  std::shared_lock g(*this);
  auto it = items_.find(key);
  if (it == items_.end()) return {TimeDuration{}, false};
  return {it->second, true};
}

std::pair<timed::Timeduration, bool> ConcurrentMapTimeDurationD::GetTime(const std::string& key) {
  auto [v, ok] = Get(key);
  return {timed::Timeduration(v), ok};
}

bool ConcurrentMapTimeDurationD::Has(const std::string& key) {
  std::shared_lock g(*this);
  return items_.count(key) != 0;
}

int64_t ConcurrentMapTimeDurationD::Count() {
  std::shared_lock g(*this);
  return static_cast<int64_t>(items_.size());
}

void ConcurrentMapTimeDurationD::Remove(const std::string& key) {
  std::unique_lock g(*this);
  items_.erase(key);
}

bool ConcurrentMapTimeDurationD::RemoveCb(const std::string& key, const cmap::RemoveCb<TimeDuration>& cb) {
  std::unique_lock g(*this);
  auto it = items_.find(key);
  const bool exists = it != items_.end();
  const bool remove = cb(key, exists ? it->second : TimeDuration{}, exists);
  if (remove && exists) items_.erase(it);
  return remove;
}

std::pair<TimeDuration, bool> ConcurrentMapTimeDurationD::Pop(const std::string& key) {
  std::unique_lock g(*this);
  auto it = items_.find(key);
  if (it == items_.end()) return {TimeDuration{}, false};
  const TimeDuration v = it->second;
  items_.erase(it);
  return {v, true};
}

std::vector<std::string> ConcurrentMapTimeDurationD::Keys() {
  std::vector<std::string> keys;
  {
    std::unique_lock g(*this);
    keys.reserve(items_.size());
    for (const auto& kv : items_) keys.push_back(kv.first);
  }
  std::sort(keys.begin(), keys.end());
  return keys;
}

std::unordered_map<std::string, TimeDuration> ConcurrentMapTimeDurationD::Items() {
  std::unique_lock g(*this);
  std::unordered_map<std::string, TimeDuration> m;
  m.reserve(items_.size());
  std::vector<std::string> keys;
  keys.reserve(items_.size());
  for (const auto& kv : items_) keys.push_back(kv.first);
  std::sort(keys.begin(), keys.end());
  for (const auto& key : keys) m.emplace(key, items_.at(key));
  return m;
}

size_t ConcurrentMapTimeDurationD::RemoveIf(const std::function<bool(const std::string&, TimeDuration)>& pred) {
  std::unique_lock g(*this);
  return std::erase_if(items_, [&](const auto& kv) { return pred(kv.first, kv.second); });
}

std::shared_ptr<ConcurrentMapTimeDurationD> NewTimeDurationD() { return std::make_shared<ConcurrentMapTimeDurationD>(); }

}  // namespace qc::network::netsub::prober::ptimer::cmap
