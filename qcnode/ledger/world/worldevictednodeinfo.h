// Evicted-node records: one EvictedNodeInfo per evicted node host and
// eviction round, followed from the listing through assignment to a shard
// and acceptance there until pruning. The per-host lists live in
// WorldGlobalInfo (worldglobalinfo.h), whose methods on them are in
// worldevictednodeinfo.cpp.
//
// Written form (45 bytes, big-endian): Host 24, BecomeHost 1, EvictedRound 4,
// EvictedShard 4, AssignedRound 4, AssignedShard 4, AcceptedRound 4.
// Stored per host in "evni": a count byte and the records; a host therefore
// holds at most MaxEvictedNodeInfosPerHost records, and a record beyond that
// is refused rather than cut from the stored list.
//
// Order: host bytes, then EvictedRound ascending, then become-host first.
//
// Plain values on the node's processing thread; no locks.
#pragma once

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "ledger/difflist/difflist.h"
#include "types/core/address.h"
#include "types/core/codec.h"
#include "types/core/digest.h"
#include "types/core/round.h"
#include "util/cerrors/error.h"

namespace qc::ledger::world {

inline constexpr uint64_t EvictedNodeInfoSize = 45;
inline constexpr size_t MaxEvictedNodeInfosPerHost = 255;

struct EvictedNodeInfo {
  types::Address Host{};
  bool BecomeHost = false;
  types::RoundNum EvictedRound = 0;
  types::ShardNum EvictedShard = 0;
  types::RoundNum AssignedRound = 0;
  types::ShardNum AssignedShard = -1;
  types::RoundNum AcceptedRound = 0;

  bool IsNotFinished() const { return AcceptedRound == 0; }
  Error Write(types::Writer& w) const;
  Error Read(types::ByteReader& r);
  // <0, 0, >0: host bytes, then EvictedRound, then become-host first.
  int compare(const EvictedNodeInfo& o) const;
  bool operator==(const EvictedNodeInfo&) const = default;
};

using EvictedNodeInfoPtr = std::shared_ptr<EvictedNodeInfo>;
using EvictedNodeInfoList = std::vector<EvictedNodeInfoPtr>;

// Binary search by compare: (the first index not below rec, whether it is equal).
std::pair<int, bool> findEvictedNodeInfo(const EvictedNodeInfoList& list, const EvictedNodeInfo& rec);
// Replaces the same entry or inserts rec in order.
EvictedNodeInfoList insertEvictedNodeInfo(EvictedNodeInfoList list, EvictedNodeInfoPtr rec);
// Removes the same entry when present.
EvictedNodeInfoList deleteEvictedNodeInfo(EvictedNodeInfoList list, const EvictedNodeInfo& rec);
// The evicted part of the global-info hash of round r.
types::Digest calculateEvictedNodesInfoHash(types::RoundNum r, const EvictedNodeInfoList& list,
                                            const difflist::DiffList* roundDiff);

}  // namespace qc::ledger::world
