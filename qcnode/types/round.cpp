/*
 * Renders durations as short text, measures how far apart two shards are, and reads the clock as
 * nanoseconds since a fixed origin. Duration text grows from right to left: the unit goes in
 * first, then putFrac and putInt push digits in front of it. Shard distance rests on inverseShard,
 * which pairs a number with its bit complement.
 */
#include "types/round.h"

#include <algorithm>
#include <bit>

namespace qc::types {

namespace {

// Writes v / 10^prec as a decimal fraction without trailing zeros (and
// without the point when the fraction is 0) in front of `tail`; returns the
// integer part.
uint64_t putFrac(std::string& tail, uint64_t v, int prec) {
  // Example: 1500000 with prec 6 skips five zeros, keeps the 5 and returns 1, giving 1.5ms.
  std::string frac;
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    const uint64_t digit = v % 10;
    print = print || digit != 0;
    if (print) frac.insert(frac.begin(), static_cast<char>('0' + digit));
    v /= 10;
  }
  if (print) tail.insert(0, "." + frac);
  return v;
}

void putInt(std::string& tail, uint64_t v) { tail.insert(0, std::to_string(v)); }

}  // namespace

std::string TimeDuration::String() const {
  const bool neg = ns < 0;
  // Negated as unsigned, because the magnitude of the lowest int64 value, 2^63, does not fit in
  // int64.
  uint64_t u = neg ? 0 - static_cast<uint64_t>(ns) : static_cast<uint64_t>(ns);
  std::string out;
  if (u < static_cast<uint64_t>(TimeSecond.ns)) {
    if (u == 0) return "0s";
    int prec;
    if (u < static_cast<uint64_t>(TimeMicrosecond.ns)) {
      prec = 0;
      out = "ns";
    } else if (u < static_cast<uint64_t>(TimeMillisecond.ns)) {
      prec = 3;
      out = "\xC2\xB5s";  // µs
    } else {
      prec = 6;
      out = "ms";
    }
    u = putFrac(out, u, prec);
    putInt(out, u);
  } else {
    out = "s";
    // Example: 3723500000000 ns leaves .5s and u 3723, which splits into 3s, 2m and 1h: 1h2m3.5s.
    u = putFrac(out, u, 9);
    putInt(out, u % 60);
    u /= 60;
    if (u > 0) {
      out.insert(0, "m");
      putInt(out, u % 60);
      u /= 60;
      if (u > 0) {
        out.insert(0, "h");
        putInt(out, u);
      }
    }
  }
  if (neg) out.insert(0, "-");
  return out;
}

ShardNum inverseShard(ShardNum a, ShardNum max) {
  const uint32_t m = static_cast<uint32_t>(max);
  int bits = std::bit_width(m);
  if (bits == 0) bits = 1;
  const uint32_t mask = bits >= 32 ? 0xFFFFFFFFu : (1u << bits) - 1;
  const uint32_t inv = static_cast<uint32_t>(a) ^ mask;
  if (inv <= m) return static_cast<ShardNum>(inv);
  // The full complement is above max, so the top bit is left alone. With max 5 the mask is 7:
  // shard 1 gives 6, too high, so 1 ^ 3 = 2. Shard 2 maps to 5, not back to 1, so hasInverse(1) is
  // false.
  return static_cast<ShardNum>(static_cast<uint32_t>(a) ^ (mask >> 1));
}

bool hasInverse(ShardNum a, ShardNum max) { return inverseShard(inverseShard(a, max), max) == a; }

int64_t CalcShardDistanceHypercube(ShardNum host, ShardNum guest, ShardNum max) {
  if (host == UNINITIALIZED_SHARD || guest == UNINITIALIZED_SHARD) return NoShardDist;
  if (host == guest) return 0;
  const int64_t pure = std::popcount(static_cast<uint32_t>(host ^ guest));
  if (!hasInverse(host, max) && !hasInverse(guest, max)) return pure;
  // One step to the inverse, then one per differing bit. With max 7, shards 0 and 7 differ in 3
  // bits but are 1 apart.
  const int64_t hd = 1 + std::popcount(static_cast<uint32_t>(inverseShard(host, max) ^ guest));
  const int64_t gd = 1 + std::popcount(static_cast<uint32_t>(inverseShard(guest, max) ^ host));
  return std::min({pure, hd, gd});
}

LocalTime GetCurrentTime() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(GetNow() - TIME_ORIGIN).count();
}

}  // namespace qc::types
