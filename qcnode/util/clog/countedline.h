// The line about events that anyone may cause as often as they like (a
// client's request refused for a bound): every event is counted, and a line
// about them is due for the first one and then at most once every
// CountedLine::kLineEveryMs, telling how many came since the line before and
// in all, so that a flood of them does not flood the log.
//
//   if (auto due = refusals.Note())
//     clog::Printf(clog::CL_RPC, clog::L_MINOR_INFO, false, "... (%d since the last line, %d in all)\n",
//                  due->sinceLine, due->total);
//
// Safe to use from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>

namespace qc::util::clog {

class CountedLine {
 public:
  static constexpr int64_t kLineEveryMs = 10'000;
  struct Due {
    uint64_t sinceLine = 0;  // events since the line before, this one included
    uint64_t total = 0;      // events so far
  };
  // The clock it reads, in milliseconds (a steady clock unless given).
  CountedLine();
  explicit CountedLine(std::function<int64_t()> nowMs);
  CountedLine(const CountedLine&) = delete;
  CountedLine& operator=(const CountedLine&) = delete;
  // Counts one event; the counts when a line about it is due.
  std::optional<Due> Note();
  // Events so far.
  uint64_t Total() const;

 private:
  std::function<int64_t()> nowMs_;
  mutable std::mutex mu_;
  uint64_t total_ = 0, sinceLine_ = 0;
  int64_t lineAtMs_ = 0;
  bool lined_ = false;
};

}  // namespace qc::util::clog
