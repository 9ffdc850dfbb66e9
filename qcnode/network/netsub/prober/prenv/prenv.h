// Settings and named constants of the peer tables.
//
// Delta and Replacement are overwritten from the peer network's common
// settings when they are applied at start; nothing changes the other
// settings. They are written before the network starts and read without a
// lock afterwards.
#pragma once

#include <cstdint>

#include "network/netsub/prober/mapcmd/mapcmd.h"
#include "types/round.h"

namespace qc::network::netsub::prober::prenv {

// The sizes of the two closest-peer sets.
struct ClosestPeerSize {
  int64_t Intra = 0;  // inside the own shard
  int64_t Inter = 0;  // over other shards
  bool operator==(const ClosestPeerSize&) const = default;
};

// Default sizes of the closest sets.
inline ClosestPeerSize Delta{16, 16};
// A peer-count threshold of the peer-network node's publish loop.
inline int64_t Replacement = 4;
// Base size of a distance pool and of a shard pool.
inline int64_t BucketSize = 16;
inline int64_t ShardBucketSize = 16;
// Copied into every new prober as its CollectClosestEa.
inline int64_t COLLECT_CLOSEST_EA = 2;

using types::TimeDuration;
using types::TimeSecond;

inline constexpr TimeDuration LAST_BAN_TIMEOUT = 15 * TimeSecond;
inline constexpr TimeDuration EXTRA_NODE_TIMEOUT = 300 * TimeSecond;
inline constexpr TimeDuration EXTRA_NODE_AVAILABLE = 300 * TimeSecond;
inline constexpr TimeDuration GRAVE_LIMIT = 604800 * TimeSecond;  // 7 days
inline constexpr int PENDINGTORECEIVEC_NUM = 256;
inline constexpr TimeDuration PINGPONG_INTERVAL = 900 * TimeSecond;
inline constexpr TimeDuration BAN_RELEASE_INTERVAL = 240 * TimeSecond;
inline constexpr TimeDuration BAN_RELEASE_INTERVAL_MAX = 3600 * TimeSecond;
inline constexpr TimeDuration ALIVENODE_TIMEOUT = 90 * TimeSecond;
inline constexpr TimeDuration ALIVENODE_EXPIRE = 91 * TimeSecond;
inline constexpr TimeDuration ALIVENODE_TIMEOUT_FASTCHANNEL = 30 * TimeSecond;
inline constexpr TimeDuration ALIVENODE_EXPIRE_FASTCHANNEL = 31 * TimeSecond;
inline constexpr TimeDuration KEEPHEALTH_INTERVAL = 10 * TimeSecond;
inline constexpr TimeDuration SENT_PING_TIMEOUT = 15 * TimeSecond;
inline constexpr int RANDOM_SELECTED_NODES_NUM_FOR_KEEP_HEALTH = 10;
// The number of node-id distance values (0 to 16) and of distance pools.
inline constexpr int NIDBytesLength = 17;

// The result codes of the prober's update operations, by name.
const mapcmd::MapCmd& RESULT_UPDATEID();

}  // namespace qc::network::netsub::prober::prenv
