/*
 * Computes the hypercube distance between shards from an inverse pairing that also works when the
 * shard count is not a power of two, and supplies the out-of-line duration text and clock reading.
 */
#include "types/core/round.h"

#include "util/strfmt/strfmt.h"

#include <algorithm>
#include <bit>

namespace qc::types::inline core {


std::string TimeDuration::String() const { return util::strfmt::DurationText(ns); }

// Flips all bits up to the width of max, or one bit fewer if the result exceeds max. With max 5
// the mask is 7: 2 gives 5, but 0 gives 7 and so becomes 0 ^ 3 = 3.
ShardNum inverseShard(ShardNum a, ShardNum max) {
  const uint32_t m = static_cast<uint32_t>(max);
  int bits = std::bit_width(m);
  if (bits == 0) bits = 1;
  const uint32_t mask = bits >= 32 ? 0xFFFFFFFFu : (1u << bits) - 1;
  const uint32_t inv = static_cast<uint32_t>(a) ^ mask;
  if (inv <= m) return static_cast<ShardNum>(inv);
  return static_cast<ShardNum>(static_cast<uint32_t>(a) ^ (mask >> 1));
}

bool hasInverse(ShardNum a, ShardNum max) { return inverseShard(inverseShard(a, max), max) == a; }

int64_t CalcShardDistanceHypercube(ShardNum host, ShardNum guest, ShardNum max) {
  if (host == UNINITIALIZED_SHARD || guest == UNINITIALIZED_SHARD) return NoShardDist;
  if (host == guest) return 0;
  const int64_t pure = std::popcount(static_cast<uint32_t>(host ^ guest));
  if (!hasInverse(host, max) && !hasInverse(guest, max)) return pure;
  // Crossing to an inverse costs one hop: with max 7, shards 0 and 7 differ in 3 bits, yet hd is 1
  // + 0 = 1.
  const int64_t hd = 1 + std::popcount(static_cast<uint32_t>(inverseShard(host, max) ^ guest));
  const int64_t gd = 1 + std::popcount(static_cast<uint32_t>(inverseShard(guest, max) ^ host));
  return std::min({pure, hd, gd});
}

LocalTime GetCurrentTime() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(GetNow() - TIME_ORIGIN).count();
}

}  // namespace qc::types::core
