// Time-windowed duplicate checker.
//
// DuplicationChecker<K, V> remembers keys for a limited time, with a small
// data item and a saturating repeat count per key. Memory is cut into units:
// a new unit opens at most once per step time, look-ups search every live unit
// (newest first), and a whole unit is forgotten once it is older than the
// memorize time. It never reads a clock: all times are nanosecond counts on
// the owner's clock, and the owner moves the window with AdvanceTime.
//
// No lock of its own: look-ups that do not store may share a reader lock;
// everything else needs exclusive access. Callbacks get copies of key and
// data and run inside the operation.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace qc::util::dupchk {

using TimeDuration = int64_t;  // nanoseconds

// How a storing operation treats the entry.
enum UpdateMode : int8_t {
  UpdateNone = 0,     // look up only (Register still stores, without counting)
  UpdateData = 1,     // store the data, keep the count
  UpdateCounter = 2,  // store the data and count one more registration
};

template <class K, class V, class Hash = std::hash<K>>
class DuplicationChecker {
 public:
  static constexpr TimeDuration kDefaultMemorize = 10'000'000'000;
  static constexpr TimeDuration kDefaultStep = 1'000'000'000;

  // Sets the window and opens the first unit at curTime. A memorize time of 0
  // selects 10 s / 1 s. A non-positive step (with a non-zero memorize time) is
  // a programming error and is replaced by the default step.
  void Init(TimeDuration curTime, TimeDuration memorizeTime, TimeDuration stepTime) {
    if (memorizeTime == 0) {
      memorizeTime = kDefaultMemorize;
      stepTime = kDefaultStep;
    }
    if (stepTime <= 0) stepTime = kDefaultStep;
    if (memorizeTime < 0) memorizeTime = kDefaultMemorize;
    memorizeTime_ = memorizeTime;
    stepTime_ = stepTime;
    history_.clear();
    history_.reserve(static_cast<std::size_t>((memorizeTime + stepTime - 1) / stepTime));
    AdvanceTimeC(curTime, nullptr);
  }

  TimeDuration MemorizeTime() const { return memorizeTime_; }
  TimeDuration StepTime() const { return stepTime_; }
  std::size_t UnitCount() const { return history_.size(); }
  std::size_t UnitCapacity() const { return history_.capacity(); }
  uint8_t CurTimeOffset() const { return curTimeOffset_; }
  // Entries held in all live units (a key stored in two units counts twice).
  std::size_t EntryCount() const {
    std::size_t n = 0;
    for (const auto& u : history_) n += u->flag.size();
    return n;
  }

  bool CheckExistence(const K& key, int8_t update, V data) {
    bool found = false;
    for (auto it = history_.rbegin(); it != history_.rend(); ++it)
      if ((*it)->flag.count(key)) {
        found = true;
        break;
      }
    if (update != UpdateNone && !history_.empty()) putAtUnit(*history_.back(), key, update, std::move(data), curTimeOffset_);
    return found;
  }
  bool CheckExistence_(const K& key, int8_t update, const V& data) { return CheckExistence(key, update, data); }

  uint8_t GetRegistrationCount(const K& key) const {
    uint8_t sum = 0;
    for (const auto& u : history_) {
      auto f = u->flag.find(key);
      if (f != u->flag.end()) sum = static_cast<uint8_t>(sum + f->second.count);
    }
    return sum;
  }
  uint8_t GetRegistrationCount_(const K& key) const { return GetRegistrationCount(key); }

  std::pair<V, bool> CheckData(const K& key, int8_t update, V data) {
    for (auto it = history_.rbegin(); it != history_.rend(); ++it) {
      auto f = (*it)->flag.find(key);
      if (f != (*it)->flag.end()) {
        V found = f->second.data;
        if (update != UpdateNone) putAtUnit(*history_.back(), key, update, std::move(data), curTimeOffset_);
        return {std::move(found), true};
      }
    }
    if (update == UpdateNone) return {V{}, false};
    if (!history_.empty()) putAtUnit(*history_.back(), key, update, data, curTimeOffset_);
    return {std::move(data), false};
  }

  void Register(const K& key, int8_t update, V data) {
    if (history_.empty()) return;
    putAtUnit(*history_.back(), key, update, std::move(data), curTimeOffset_);
  }
  void Register_(const K& key, int8_t update, const V& data) { Register(key, update, data); }

  void RegisterAtTime(TimeDuration t, const K& key, int8_t update, V data) {
    unit* u = findUnit(t);
    if (!u) return;
    putAtUnit(*u, key, update, std::move(data), atTimeOffset(*u, t));
  }
  void RegisterAtTime_(TimeDuration t, const K& key, int8_t update, const V& data) { RegisterAtTime(t, key, update, data); }

  void Unregister(const K& key) {
    for (auto& u : history_) u->flag.erase(key);
  }

  void AdvanceTime(TimeDuration curTime) { AdvanceTimeC(curTime, nullptr); }

  void AdvanceTimeC(TimeDuration curTime, const std::function<void(K&, V&)>& onExpire) {
    if (!history_.empty() && history_.front()->baseTime + memorizeTime_ < curTime) {
      std::size_t n = 0;
      while (n < history_.size() && history_[n]->baseTime + memorizeTime_ < curTime) ++n;
      if (onExpire) {
        for (std::size_t i = 0; i < n; ++i)
          for (const auto& [k, v] : history_[i]->flag) {
            K kc = k;
            V dc = v.data;
            onExpire(kc, dc);
          }
      }
      history_.erase(history_.begin(), history_.begin() + static_cast<std::ptrdiff_t>(n));
    }
    if (history_.empty() || curTime >= history_.back()->baseTime + stepTime_) {
      auto u = std::make_unique<unit>();
      u->baseTime = curTime;
      history_.push_back(std::move(u));
    }
    curTimeOffset_ = static_cast<uint8_t>(offsetOf(*history_.back(), curTime) & 0xFF);
  }

  // cb(current data or none) -> (mode, data to store).
  using UpdateCallback = std::function<std::pair<int8_t, std::optional<V>>(const std::optional<V>&)>;

  void CheckAndUpdateData(const K& key, const UpdateCallback& cb) {
    std::optional<V> cur;
    for (auto it = history_.rbegin(); it != history_.rend(); ++it) {
      auto f = (*it)->flag.find(key);
      if (f != (*it)->flag.end()) {
        cur = f->second.data;
        break;
      }
    }
    auto [mode, data] = cb(cur);
    if (mode == UpdateNone || history_.empty() || !data) return;
    putAtUnit(*history_.back(), key, mode, std::move(*data), curTimeOffset_);
  }

  void CheckAndUpdateDataAtTime(TimeDuration t, const K& key, const UpdateCallback& cb) {
    unit* u = findUnit(t);
    if (!u) return;
    std::optional<V> cur;
    auto f = u->flag.find(key);
    if (f != u->flag.end()) cur = f->second.data;
    auto [mode, data] = cb(cur);
    if (mode == UpdateNone || !data) return;
    putAtUnit(*u, key, mode, std::move(*data), atTimeOffset(*u, t));
  }

  // Calls callback(key, data) for entries stamped in [bottomTime, topTime)
  // (a negative bound is no bound), newest unit first; true stops at once.
  void Enum(TimeDuration bottomTime, TimeDuration topTime, bool forceRemoveDup, const std::function<bool(K&, V&)>& callback) const {
    std::unordered_set<K, Hash> reported;
    for (std::size_t idx = history_.size(); idx-- > 0;) {
      const unit& u = *history_[idx];
      if (topTime >= 0 && u.baseTime >= topTime) continue;
      if (bottomTime >= 0 && idx + 1 < history_.size() && history_[idx + 1]->baseTime <= bottomTime) return;
      const int64_t topOffset = offsetOf(u, topTime);
      const int64_t bottomOffset = offsetOf(u, bottomTime);
      for (const auto& [k, v] : u.flag) {
        if (topTime >= 0 && v.timeOffset >= topOffset) continue;
        if (bottomTime >= 0 && v.timeOffset < bottomOffset) continue;
        if (forceRemoveDup && !reported.insert(k).second) continue;
        K kc = k;
        V dc = v.data;
        if (callback(kc, dc)) return;
      }
    }
  }

 private:
  struct valueType {
    uint8_t count = 0;
    uint8_t timeOffset = 0;
    V data{};
  };
  struct unit {
    std::unordered_map<K, valueType, Hash> flag;
    TimeDuration baseTime = 0;
  };

  int64_t offsetOf(const unit& u, TimeDuration t) const {
    if (stepTime_ <= 0) return 0;
    const int64_t diff = t - u.baseTime;
    return static_cast<int64_t>(static_cast<uint64_t>(diff) << 7) / stepTime_;
  }

  // Offset of t within u, capped at 255; a time before the unit's base time is
  // stamped 0.
  uint8_t atTimeOffset(const unit& u, TimeDuration t) const {
    const int64_t o = offsetOf(u, t);
    return static_cast<uint8_t>(std::clamp<int64_t>(o, 0, 255));
  }

  unit* findUnit(TimeDuration t) {
    if (history_.empty()) return nullptr;
    auto it = std::lower_bound(history_.begin(), history_.end(), t,
                               [](const std::unique_ptr<unit>& u, TimeDuration v) { return u->baseTime < v; });
    const std::size_t p = static_cast<std::size_t>(it - history_.begin());
    if (p == history_.size()) return nullptr;
    if ((*it)->baseTime == t) return it->get();
    return p == 0 ? history_.front().get() : history_[p - 1].get();
  }

  static void putAtUnit(unit& u, const K& key, int8_t update, V data, uint8_t offset) {
    valueType& e = u.flag[key];
    if (update == UpdateCounter && e.count < 255) ++e.count;
    e.timeOffset = offset;
    e.data = std::move(data);
  }

  std::vector<std::unique_ptr<unit>> history_;
  TimeDuration memorizeTime_ = 0;
  TimeDuration stepTime_ = 0;
  uint8_t curTimeOffset_ = 0;
};

}  // namespace qc::util::dupchk
