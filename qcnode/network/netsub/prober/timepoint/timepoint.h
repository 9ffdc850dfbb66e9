// TimePoint: a peer's credit, an unsigned 32-bit count of seconds (its
// accumulated up time). Arithmetic wraps modulo 2^32. A plain value.
#pragma once

#include <cstdint>

#include "types/core/round.h"

namespace qc::network::netsub::prober::timepoint {

inline constexpr int TimePointSize = 4;

struct TimePoint {
  uint32_t v = 0;

  constexpr TimePoint() = default;
  constexpr TimePoint(uint32_t s) : v(s) {}  // NOLINT: implicit by design
  constexpr operator uint32_t() const { return v; }

  // Adds the whole seconds of d (truncated toward zero).
  void Add(types::TimeDuration d) { v += static_cast<uint32_t>(wholeSeconds(d)); }
  // Subtracts the whole seconds of d.
  void Sub(types::TimeDuration d) { v -= static_cast<uint32_t>(wholeSeconds(d)); }
  // Sets the value to `value` minus the whole seconds of d.
  void Restore(int64_t value, types::TimeDuration d) {
    v = static_cast<uint32_t>(static_cast<uint64_t>(value) - static_cast<uint64_t>(wholeSeconds(d)));
  }

  QC_FIELDS(v)

 private:
  static constexpr int64_t wholeSeconds(types::TimeDuration d) { return d.ns / 1000000000; }
};

}  // namespace qc::network::netsub::prober::timepoint
