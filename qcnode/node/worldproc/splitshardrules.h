// The split trigger's arithmetic: how many transactions the world added
// between two validated world round states, and whether that exceeds the
// split budget of 15,000 transactions per shard and round.
#pragma once

#include <cstdint>
#include <optional>

#include "ledger/world/worldinfo_wrs.h"
#include "types/core/round.h"

namespace qc::node::worldproc {

inline constexpr int64_t SPLIT_TX_BUDGET_PER_SHARD_ROUND = 15000;

struct addedTxCount {
  bool ok = false;
  int64_t added = 0;
};

// W's whole count when p is null or W has no predecessor round; the
// difference to p when W links to p; otherwise not ok.
addedTxCount calculateAddedTxCount(const ledger::world::WorldRoundState& w, const ledger::world::WorldRoundStatePtr& p);

struct splitTrigger {
  addedTxCount added;
  int64_t budget = 0;
  // The new goal shard count; none when the budget is not exceeded.
  std::optional<types::ShardNum> goal;
};

// The trigger's decision for W after p with shardCount shards. Without p
// there is no round span to measure the rate against, and nothing is
// triggered. A span that is not positive triggers nothing; the budget
// saturates instead of overflowing.
splitTrigger decideSplitTrigger(const ledger::world::WorldRoundState& w, const ledger::world::WorldRoundStatePtr& p,
                                types::ShardNum shardCount);

}  // namespace qc::node::worldproc
