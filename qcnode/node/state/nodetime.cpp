/*
 * Converts between rounds, hours, time stamps and UTC by widening values to 128 bits, computing
 * there and narrowing at the end. Hours follow local time while rounds follow network time, so the
 * two hour conversions shift by the difference of the clocks, in opposite directions. Differences
 * that may be negative are divided rounding down, which puts a moment before a start into the
 * earlier unit.
 */
#include "node/state/nodetime.h"

#include <chrono>
#include <limits>

namespace qc::node::state {

namespace {

using timeWide = __int128;

// Floor division (the quotient rounded towards minus infinity).
timeWide timeFloorDiv(timeWide a, timeWide b) {
  timeWide q = a / b;
  // C++ division truncates towards zero, so an inexact negative quotient is one too high: -30 s
  // over 120 s gives 0 and must become -1.
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

template <class T>
T timeClamp(timeWide v) {
  // The comparison comes before the cast, since narrowing first would already have lost the
  // excess.
  if (v < static_cast<timeWide>(std::numeric_limits<T>::min())) return std::numeric_limits<T>::min();
  if (v > static_cast<timeWide>(std::numeric_limits<T>::max())) return std::numeric_limits<T>::max();
  return static_cast<T>(v);
}

}  // namespace

types::RoundNum GetRoundFromATU(const RoundClock& c, types::AgeTimeUnitNum atu) {
  // Example: round 100 starts at hour 5 and network time is 30 s ahead. Hour 6 then lies 3630 s
  // after the start, which is 30 whole rounds, giving round 130.
  const timeWide T = static_cast<timeWide>(atu) * NODE_ATU_NS + (static_cast<timeWide>(c.networkNow) - c.localNow);
  return timeClamp<types::RoundNum>(static_cast<timeWide>(c.round) + timeFloorDiv(T - c.roundStart, NODE_ROUND_NS));
}

types::AgeTimeUnitNum GetATUFromRound(const RoundClock& c, types::RoundNum round) {
  const timeWide start = static_cast<timeWide>(c.roundStart) +
                         (static_cast<timeWide>(round) - c.round) * NODE_ROUND_NS +
                         (static_cast<timeWide>(c.localNow) - c.networkNow);
  return timeClamp<types::AgeTimeUnitNum>(timeFloorDiv(start, NODE_ATU_NS));
}

types::RoundNum GetCreationTimeoutRound(const RoundClock& c, const types::Address& addr) {
  return GetRoundFromATU(c, addr.GetCreationTimeoutTime());
}

types::RetireChecker MakeRetireChecker(const RoundClock& c) {
  // The clock is copied into the closure, so the checker stays tied to this reading after the
  // caller's object changes or ends.
  return types::MakeRetireChecker(c.round, [c](types::AgeTimeUnitNum atu) { return GetRoundFromATU(c, atu); });
}

std::pair<types::RoundNum, types::TimeStamp> CalculateTimeStampFromNetworkTime(const RoundClock& c,
                                                                               types::NetworkTime t) {
  const timeWide d = static_cast<timeWide>(t) - c.roundStart;
  if (d >= 0) {
    // A time past the current round is held at its last stamp rather than assigned to a later
    // round.
    if (d >= NODE_ROUND_NS) return {c.round, NODE_MAX_TIME_STAMP};
    return {c.round, static_cast<types::TimeStamp>(d / NODE_TIME_STAMP_NS)};
  }
  const timeWide back = -d;  // S - t > 0
  const timeWide k = back / NODE_ROUND_NS;
  // Going back k + 1 rounds would pass below round 0, so the current round's start is returned.
  if (static_cast<timeWide>(c.round) < k + 1) return {c.round, 0};
  // 10 s before the start gives k = 0 and an offset of 110 s: stamp 55000 of the previous round.
  // Exactly 120 s before gives k = 1 and a full offset: stamp 60000 two rounds back.
  const timeWide offset = NODE_ROUND_NS - back % NODE_ROUND_NS;  // in (0, 120 s]
  return {static_cast<types::RoundNum>(c.round - static_cast<types::RoundNum>(k + 1)),
          static_cast<types::TimeStamp>(offset / NODE_TIME_STAMP_NS)};
}

types::NetworkTime CalculateNetworkTimeFromTimeStamp(const RoundClock& c, types::RoundNum round, types::TimeStamp ts) {
  const timeWide t = static_cast<timeWide>(c.roundStart) + (static_cast<timeWide>(round) - c.round) * NODE_ROUND_NS +
                     static_cast<timeWide>(ts) * NODE_TIME_STAMP_NS;
  return timeClamp<types::NetworkTime>(t);
}

int64_t GetUTCFromRound(const RoundClock& c, types::RoundNum round) {
  const int64_t origin =
      std::chrono::duration_cast<std::chrono::nanoseconds>(types::TIME_ORIGIN.time_since_epoch()).count();
  // This counts from the start of round 0, so the clock's current round plays no part.
  const timeWide t = static_cast<timeWide>(origin) + c.round0Start + static_cast<timeWide>(round) * NODE_ROUND_NS;
  return timeClamp<int64_t>(t);
}

}  // namespace qc::node::state
