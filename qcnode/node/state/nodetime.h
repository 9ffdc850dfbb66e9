// Conversions between rounds (120 s of the world's round clock), age-time
// units (hours since TIME_ORIGIN), time stamps (2 ms steps within a round,
// at most 60000) and UTC times, from one reading of the round clock.
//
// All arithmetic is exact on 128 bits and results saturate at the ends of
// their types: an address from a peer can carry any age-time unit, and no
// input makes a result wrap around.
#pragma once

#include <cstdint>
#include <utility>

#include "types/core/address.h"
#include "types/core/round.h"

namespace qc::node::state {

inline constexpr int64_t NODE_ROUND_NS = 120'000'000'000;        // one round
inline constexpr int64_t NODE_ATU_NS = 3'600'000'000'000;        // one age-time unit
inline constexpr int64_t NODE_TIME_STAMP_NS = 2'000'000;         // one time-stamp step
inline constexpr types::TimeStamp NODE_MAX_TIME_STAMP = types::MaxTimeStamp;  // steps in a round

// One reading of the round clock.
struct RoundClock {
  types::RoundNum round = 0;              // R: the current round
  types::NetworkTime roundStart = 0;      // S: network time at which R started
  types::NetworkTime networkNow = 0;      // N: the facade's network time now
  types::LocalTime localNow = 0;          // L: the local time now
  types::NetworkTime round0Start = 0;     // network time of the start of round 0
};

// The round in which the hour `atu` begins.
types::RoundNum GetRoundFromATU(const RoundClock& c, types::AgeTimeUnitNum atu);
// The hour in which `round` begins.
types::AgeTimeUnitNum GetATUFromRound(const RoundClock& c, types::RoundNum round);
// The round of the address's creation time-out.
types::RoundNum GetCreationTimeoutRound(const RoundClock& c, const types::Address& addr);
// A retire checker for the current round over GetRoundFromATU.
types::RetireChecker MakeRetireChecker(const RoundClock& c);
// (round, time stamp) of a network time.
std::pair<types::RoundNum, types::TimeStamp> CalculateTimeStampFromNetworkTime(const RoundClock& c,
                                                                               types::NetworkTime t);
// The network time of a time stamp within a round.
types::NetworkTime CalculateNetworkTimeFromTimeStamp(const RoundClock& c, types::RoundNum round, types::TimeStamp ts);
// The start of `round` as UTC: nanoseconds since the Unix epoch.
int64_t GetUTCFromRound(const RoundClock& c, types::RoundNum round);

}  // namespace qc::node::state
