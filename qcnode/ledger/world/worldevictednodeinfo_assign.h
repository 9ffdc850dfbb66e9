// Placement of listed node hosts into shards, the same on every node.
//
// Evicted hosts go to shards by their "vulnerability" (shards with less net
// stake get more hosts; a shard about to split off a new one counts four
// times); become-host entries go round-robin over the strongest shards by
// stake. A host goes back to the shard that listed it only when the walk
// returns to that shard without having placed it elsewhere. The order of the
// hosts is that of BLAKE2b-256 digests over the host bytes and a text of the
// round (and, for evicted hosts, the net total stake).
//
// A shard takes part when it has an incentive record at its check round, is
// not about to split (within two rounds of an announced split) and has
// reached consensus within the last two rounds. Without any such shard,
// without a positive net stake, or once no shard is left with a vulnerability
// of at least 1, the remaining hosts stay in the shards that listed them.
//
// The planners are pure: they say where each host goes; the world's global
// records apply the plan. Runs on the node's processing thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "ledger/roundstate/roundstate.h"
#include "types/core/round.h"

namespace qc::ledger::world {

using types::Address;
using types::RoundNum;
using types::ShardNum;

// One shard of the survey, by shard index.
struct AssignShardInput {
  ShardNum id = 0;
  RoundNum checkRound = 0;
  // The shard's first incentive record whose Round is at most the check
  // round; absent when it has none.
  const roundstate::IncentiveInfo* incentive = nullptr;
  // The lowest round the shard's round-state index holds (0: none).
  RoundNum rsBottom = 0;
};

// One host to place, in the order of the records (compare).
struct AssignCandidate {
  Address host{};
  ShardNum evictedShard = 0;
};

struct AssignPlan {
  // Per candidate, in the given order: the shard it goes to. Empty when the
  // survey stopped the call (a shard without an incentive record).
  std::vector<ShardNum> shardOf;
};

// The entries ordered by BLAKE2b-256(host || text); equal digests keep the
// given order. Returns indices into candidates.
std::vector<size_t> orderCandidatesByDigest(const std::vector<AssignCandidate>& candidates, const std::string& text);

// tag is the node tag of the log lines; splitParent the parent shard of the
// next split when the world round state marks a split as due.
AssignPlan planEvictedNodeAssignment(int64_t tag, RoundNum round, const std::vector<AssignShardInput>& shards,
                                     const std::vector<AssignCandidate>& candidates,
                                     std::optional<ShardNum> splitParent);
AssignPlan planBecomeHostAssignment(int64_t tag, RoundNum round, const std::vector<AssignShardInput>& shards,
                                    const std::vector<AssignCandidate>& candidates);

}  // namespace qc::ledger::world
