// Test helper: a settable clock for the node's local time. While a FakeClock
// lives, types::GetCurrentTime reads it; the real clock comes back when it
// goes. One at a time; reads from any thread are safe.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

#include "types/core/round.h"

namespace qc::network::netsub::prober::ptimer::testing {

class FakeClock {
 public:
  // Starts at `start` nanoseconds of local time (a day after the origin).
  explicit FakeClock(int64_t start = 24 * types::TimeHour.ns) : saved_(types::GetNow) {
    ns_.store(start);
    types::GetNow = &read;
  }
  ~FakeClock() { types::GetNow = saved_; }
  FakeClock(const FakeClock&) = delete;
  FakeClock& operator=(const FakeClock&) = delete;

  void Advance(types::TimeDuration d) { ns_.fetch_add(d.ns); }
  void Set(types::LocalTime t) { ns_.store(t); }
  types::LocalTime Now() const { return ns_.load(); }

 private:
  static types::WallTime read() {
    return types::TIME_ORIGIN + std::chrono::duration_cast<types::WallClock::duration>(std::chrono::nanoseconds(ns_.load()));
  }
  static inline std::atomic<int64_t> ns_{0};
  types::WallTime (*saved_)();
};

}  // namespace qc::network::netsub::prober::ptimer::testing
