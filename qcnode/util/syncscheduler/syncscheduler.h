// Runs the steps of a catch-up sync one at a time, highest bit first.
//
// SyncScheduler<E> keeps a set of pending steps (E is a 32-bit bit-set type,
// one bit per step), starts the highest through the parent's DoSyncElement,
// records how long each finished step took (at most 100 entries) and detects a
// sync that goes round in circles (one step 11 times in a row, or a pattern of
// 2 to 6 steps six times in a row), which it reports to the parent.
// At most 17 steps start in one ProcessPendingSyncElements call.
//
// Single-threaded: used on its owner's processing thread; the parent's
// callbacks run inside the scheduler's operations and may call back into it.
// Times are the parent's clock (LocalTime, nanoseconds); Duration is the type
// whose text form the history shows (it must be constructible from int64_t).
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "util/cerrors/error.h"
#include "util/strfmt/strfmt.h"

namespace qc::util::syncscheduler {

template <class E>
class ISchedulerParent {
 public:
  virtual ~ISchedulerParent() = default;
  virtual void DoSyncElement(E element) = 0;
  virtual int64_t GetLocalTime() = 0;
  virtual bool IsRepetitionCheckingSyncElement(E element) = 0;
  virtual void OnRunningSyncElementChanged(E remaining) = 0;
  virtual void OnSyncAborted() = 0;
  virtual bool OnSyncComplete() = 0;
  virtual void OnSyncElementFail(E element, const std::string& text) = 0;
};

template <class E, class Duration = int64_t>
class SyncScheduler {
 public:
  static constexpr std::size_t kHistoryMax = 100;
  static constexpr int kMaxStartsPerCall = 17;
  static constexpr int kRetryLimit = 10;

  int* Tag = nullptr;

  void Init(ISchedulerParent<E>* parent) { parent_ = parent; }

  void SetSyncElements(E elements) {
    pending_ = static_cast<E>(bits(pending_) | bits(elements));
    changeNotice();
  }
  void ClearSyncElements(E elements) { pending_ = static_cast<E>(bits(pending_) & ~bits(elements)); }
  void ClearPendingSyncElements() { pending_ = E{}; }

  void ProcessPendingSyncElements() {
    if (bits(running_) != 0) return;
    if (isAborted_) {
      pending_ = E{};
      isAborted_ = false;
      isRunning_ = false;
      history_.clear();
      changeNotice();
      parent_->OnSyncAborted();
      return;
    }
    for (int round = 0; round < kMaxStartsPerCall; ++round) {
      if (bits(pending_) == 0) {
        if (isRunning_ && parent_->OnSyncComplete() && bits(pending_) == 0) {
          isRunning_ = false;
          history_.clear();
        }
        return;
      }
      E top = highest(pending_);
      std::string pattern;
      if (checkRepetition(top, &pattern)) {
        parent_->OnSyncElementFail(top, pattern);
        top = highest(pending_);
        if (bits(top) == 0) continue;  // the parent emptied the set: complete next round
      }
      pending_ = static_cast<E>(bits(pending_) & ~bits(top));
      running_ = top;
      description_.clear();
      changeNotice();
      startedAt_ = parent_->GetLocalTime();
      parent_->DoSyncElement(top);
      if (bits(running_) != 0) return;
    }
  }

  void SetSyncElementDone() {
    if (bits(running_) != 0) {
      history_.push_back({running_, parent_->GetLocalTime() - startedAt_});
      while (history_.size() > kHistoryMax) history_.pop_front();
    }
    running_ = E{};
    description_.clear();
    changeNotice();
  }

  Error SkipSyncElement() {
    if (bits(running_) != 0) {
      running_ = E{};
      description_.clear();
    }
    return Error();
  }

  void DropRunningSyncElement() {
    running_ = E{};
    description_.clear();
    isRunning_ = false;
  }

  void Abort() { isAborted_ = true; }

  bool IsSyncScheduled(E syncElement) const { return (bits(GetRemainingSyncElements()) & bits(syncElement)) != 0; }
  bool IsDone() const { return bits(pending_) == 0 && bits(running_) == 0; }
  bool IsRunning() const { return isRunning_; }
  E GetRemainingSyncElements() const { return static_cast<E>(bits(pending_) | bits(running_)); }
  E GetPendingSyncElements() const { return pending_; }
  E GetRunningSyncElement() const { return running_; }
  void SetRunningSyncElementDescription(const std::string& s) { description_ = s; }
  const std::string& GetRunningSyncElementDescription() const { return description_; }

  std::string FetchSyncHistory() const {
    std::string s = "sync history:";
    for (const auto& h : history_) s += util::strfmt::Sprintf(" (%v, %v)", h.element, Duration(h.elapsed));
    return s;
  }

  std::size_t HistoryLen() const { return history_.size(); }

 private:
  struct syncElementHistoryEntity {
    E element;
    int64_t elapsed;
  };

  static uint32_t bits(E e) { return static_cast<uint32_t>(e); }
  static E highest(E e) {
    const uint32_t v = bits(e);
    if (v == 0) return E{};
    return static_cast<E>(uint32_t{1} << (31 - __builtin_clz(v)));
  }

  void changeNotice() {
    const E remaining = GetRemainingSyncElements();
    if (bits(remaining) != 0) isRunning_ = true;
    if (parent_) parent_->OnRunningSyncElementChanged(remaining);
  }

  // Looks for one step repeated 11 times in a row, or a pattern of 2..6 steps
  // appearing 6 times in a row, with `top` as the last element.
  bool checkRepetition(E top, std::string* text) {
    std::vector<E> h;
    h.reserve(history_.size() + 1);
    for (const auto& e : history_) h.push_back(e.element);
    h.push_back(top);
    const int last = static_cast<int>(h.size()) - 1;
    for (int k = 1; k <= 6; ++k) {
      if (!parent_->IsRepetitionCheckingSyncElement(top)) break;
      int i = last;
      int r = 0;
      bool found = false;
      while (i >= 2 * k - 1) {
        bool same = true;
        for (int j = 0; j < k; ++j)
          if (bits(h[static_cast<std::size_t>(i - j)]) != bits(h[static_cast<std::size_t>(i - k - j)])) {
            same = false;
            break;
          }
        if (!same) break;
        ++r;
        if ((k == 1 && r >= kRetryLimit) || (k > 1 && r >= kRetryLimit / 2)) {
          found = true;
          break;
        }
        i -= k;
      }
      if (found) {
        std::string t = "(";
        for (int j = last - k + 1; j <= last; ++j) {
          if (j > last - k + 1) t += "|";
          t += util::strfmt::Sprintf("%v", h[static_cast<std::size_t>(j)]);
        }
        t += ")";
        *text = t;
        return true;
      }
    }
    return false;
  }

  ISchedulerParent<E>* parent_ = nullptr;
  bool isAborted_ = false;
  bool isRunning_ = false;
  E pending_{};
  E running_{};
  std::string description_;
  int64_t startedAt_ = 0;
  std::deque<syncElementHistoryEntity> history_;
};

}  // namespace qc::util::syncscheduler
