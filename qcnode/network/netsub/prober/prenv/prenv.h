// Settings and named constants of the peer tables.
//
// Delta and Replacement are overwritten from the peer network's common
// settings when they are applied at start; nothing changes the other
// settings. They are written before the network starts and read without a
// lock afterwards.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>

#include "network/netsub/prober/mapcmd/mapcmd.h"
#include "types/core/round.h"

namespace qc::network::netsub::prober::prenv {

// The sizes of the two closest-peer sets.
struct ClosestPeerSize {
  int64_t Intra = 0;  // inside the own shard
  int64_t Inter = 0;  // over other shards

  int64_t Total() const { return Intra + Inter; }
  int64_t Max() const { return std::max(Intra, Inter); }
  // Set one size and give the same record back, so that calls chain.
  ClosestPeerSize& SetIntraSz(int64_t sz) {
    Intra = sz;
    return *this;
  }
  ClosestPeerSize& SetInterSz(int64_t sz) {
    Inter = sz;
    return *this;
  }
  // A copy; a separately owned copy.
  ClosestPeerSize R() const { return *this; }
  std::shared_ptr<ClosestPeerSize> L() const { return std::make_shared<ClosestPeerSize>(*this); }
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

// Bounds of the tables that remote input fills. Peers, timer records, ping
// entries and graves arrive from other nodes' messages (lookup answers name
// any ids they like), so each table is capped and its stale entries age out:
// - the peer pool refuses an unknown peer while it holds MaxPeerPoolSize
//   peers (UPDATE_NODE_RESULT_FULL); the table clean-up drops dead ones;
// - the peer timers keep at most MaxTimerRecords alive-and-ban records and
//   MaxPingRecords ping entries; records without a ban, a ban interval or a
//   sign of life for TIMER_RECORD_IDLE, and ping entries older than
//   PING_RECORD_IDLE, are forgotten at each ban renewal;
// - at most MaxGraves graves are kept, the oldest going first.
// Set before the network starts; read without a lock.
inline int64_t MaxPeerPoolSize = 20000;
inline int64_t MaxTimerRecords = 65536;
inline int64_t MaxPingRecords = 65536;
inline int64_t MaxGraves = 65536;
inline constexpr TimeDuration TIMER_RECORD_IDLE = 1800 * TimeSecond;
inline constexpr TimeDuration PING_RECORD_IDLE = 1800 * TimeSecond;

// The result codes of the prober's update operations, by name.
const mapcmd::MapCmd& RESULT_UPDATEID();

}  // namespace qc::network::netsub::prober::prenv
