// Timeduration: the signed duration (nanoseconds) that the peer timers' maps
// return, with its magnitude and sign. A plain value.
#pragma once

#include <cstdint>
#include <limits>

#include "types/core/round.h"

namespace qc::network::netsub::prober::ptimer::timed {

struct Timeduration : types::TimeDuration {
  using types::TimeDuration::TimeDuration;
  constexpr Timeduration(types::TimeDuration d) : types::TimeDuration(d) {}  // NOLINT: implicit by design

  // |d|; the most negative count gives the largest positive one.
  constexpr Timeduration Abs() const {
    if (ns >= 0) return *this;
    if (ns == std::numeric_limits<int64_t>::min()) return Timeduration(std::numeric_limits<int64_t>::max());
    return Timeduration(-ns);
  }
  // -1 when d < 0, else +1 (0 counts as positive).
  constexpr int64_t Sign() const { return ns < 0 ? -1 : 1; }
};

}  // namespace qc::network::netsub::prober::ptimer::timed
