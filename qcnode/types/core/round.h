// Scalars of time and place: round numbers on two interleaved scales,
// heights, shard numbers with the hypercube distance between shards, the
// node's clock measured from TIME_ORIGIN, and durations.
//
// Round scales: the round state that follows transaction round t is numbered
// t + 1; ... tx round n-1 < round state n < tx round n < round state n+1 ...
// so a TxRoundNum and a RoundNum never compare equal as points in time.
// All operations are pure except the clock read; arithmetic wraps.
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <string>

#include "types/core/codec.h"
#include "util/strfmt/strfmt.h"

namespace qc::types::inline core {

using TxRoundNum = uint32_t;
using RoundNum = uint32_t;
using EpochNum = uint32_t;
using BlockHeight = uint32_t;
using TxHeight = int32_t;
using TotalTxHeight = int64_t;
using TimeStamp = uint16_t;
// The 2-ms steps of a 120-s round: the stamp of a time at or past the end of
// the round the clock still reads.
inline constexpr TimeStamp MaxTimeStamp = 60000;
using ShardNum = int32_t;
using LocalTime = int64_t;
using NetworkTime = int64_t;

inline constexpr ShardNum UNINITIALIZED_SHARD = -1;
inline constexpr ShardNum MaxShardNum = 2147483647;
inline constexpr RoundNum MaxRoundNum = 4294967295u;
inline constexpr size_t RoundNumSize = 4;
inline constexpr size_t ShardNumSize = 4;
inline constexpr size_t TxHeightSize = 4;
inline constexpr size_t BlockHeightSize = 4;
inline constexpr size_t EpochNumSize = 4;
inline constexpr size_t TotalTxHeightSize = 8;
inline constexpr size_t TimeStampSize = 2;
inline constexpr int64_t NoShardDist = 1;

// A duration in nanoseconds. In formatted text it prints as a duration
// ("2m0s", "1.5s", "250ms", "0s").
struct TimeDuration {
  int64_t ns = 0;

  constexpr TimeDuration() = default;
  constexpr TimeDuration(int64_t n) : ns(n) {}  // NOLINT: implicit by design

  constexpr int64_t Nanoseconds() const { return ns; }
  // The same count as a plain duration.
  std::chrono::nanoseconds Export() const { return std::chrono::nanoseconds(ns); }
  std::string String() const;

  constexpr auto operator<=>(const TimeDuration&) const = default;
  constexpr TimeDuration operator-() const { return TimeDuration(-ns); }
  constexpr TimeDuration& operator+=(TimeDuration o) { ns += o.ns; return *this; }
  constexpr TimeDuration& operator-=(TimeDuration o) { ns -= o.ns; return *this; }
  friend constexpr TimeDuration operator+(TimeDuration a, TimeDuration b) { return TimeDuration(a.ns + b.ns); }
  friend constexpr TimeDuration operator-(TimeDuration a, TimeDuration b) { return TimeDuration(a.ns - b.ns); }
  friend constexpr TimeDuration operator*(TimeDuration a, int64_t k) { return TimeDuration(a.ns * k); }
  friend constexpr TimeDuration operator*(int64_t k, TimeDuration a) { return TimeDuration(a.ns * k); }
  friend constexpr int64_t operator/(TimeDuration a, TimeDuration b) { return a.ns / b.ns; }
  friend constexpr TimeDuration operator/(TimeDuration a, int64_t k) { return TimeDuration(a.ns / k); }
  friend constexpr TimeDuration operator%(TimeDuration a, TimeDuration b) { return TimeDuration(a.ns % b.ns); }

  // Written by the codec as its signed 64-bit count.
  QC_FIELDS(ns)
};

inline constexpr TimeDuration TimeNanosecond{1};
inline constexpr TimeDuration TimeMicrosecond{1000};
inline constexpr TimeDuration TimeMillisecond{1000000};
inline constexpr TimeDuration TimeSecond{1000000000};
inline constexpr TimeDuration TimeMinute{60000000000};
inline constexpr TimeDuration TimeHour{3600000000000};

// Round comparisons: 1, 0 or -1.
inline int CmpTT(TxRoundNum a, TxRoundNum b) { return a > b ? 1 : (a < b ? -1 : 0); }
inline int CmpNN(RoundNum a, RoundNum b) { return a > b ? 1 : (a < b ? -1 : 0); }
// Round state against transaction round: never 0.
inline int CmpNT(RoundNum nextRound, TxRoundNum txRound) { return txRound < nextRound ? 1 : -1; }
inline int CmpTN(TxRoundNum txRound, RoundNum nextRound) { return txRound < nextRound ? -1 : 1; }
inline RoundNum PrevN(TxRoundNum txRound) { return txRound; }
inline RoundNum NextN(TxRoundNum txRound) { return txRound + 1; }
inline TxRoundNum PrevT(RoundNum round) { return round - 1; }
inline TxRoundNum NextT(RoundNum round) { return round; }
inline int64_t GetDiff(RoundNum a, RoundNum b) { return static_cast<int64_t>(a) - static_cast<int64_t>(b); }
inline RoundNum AddDiff(RoundNum a, int64_t b) { return static_cast<RoundNum>(static_cast<uint64_t>(a) + static_cast<uint64_t>(b)); }

// The storage key of a shard's round state: shard, then round (8 bytes).
struct RSKey {
  ShardNum ShardId = 0;
  RoundNum NextRound = 0;
  QC_FIELDS(ShardId, NextRound)
  Error Write(Writer& w) const { return BinaryWrites(w, ShardId, NextRound); }
  bool operator==(const RSKey&) const = default;
  auto operator<=>(const RSKey&) const = default;
};

// True when `a` and its inverse shard mirror each other among shards 0..max.
bool hasInverse(ShardNum a, ShardNum max);
// The inverse shard of `a` among shards 0..max.
ShardNum inverseShard(ShardNum a, ShardNum max);
// Hops between two shards on the hypercube of shards 0..max, where a shard
// and its inverse are neighbours; 1 when either is -1, 0 for the same shard.
int64_t CalcShardDistanceHypercube(ShardNum host, ShardNum guest, ShardNum max);

// The node's clock.
using WallClock = std::chrono::system_clock;
using WallTime = WallClock::time_point;
// 2018-01-01 00:00:00 UTC.
inline constexpr WallTime TIME_ORIGIN{std::chrono::seconds(1514764800)};
// The clock source; replaceable (tests only), read on every call.
inline WallTime (*GetNow)() = [] { return WallClock::now(); };
// Nanoseconds from TIME_ORIGIN to GetNow().
LocalTime GetCurrentTime();

}  // namespace qc::types::core
