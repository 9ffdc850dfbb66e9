/*
 * Decides from two world round states whether the goal shard count goes up, by comparing the
 * transactions added between them with a budget that grows with the rounds and shards covered.
 */
#include "node/worldproc/splitshardrules.h"

#include <limits>

namespace qc::node::worldproc {

addedTxCount calculateAddedTxCount(const ledger::world::WorldRoundState& w,
                                   const ledger::world::WorldRoundStatePtr& p) {
  if (!p || w.Core.PrevNextRound == 0) return {true, w.Core.TotalTxCount};
  if (ledger::world::CalculateWRSLinkHash(p) == w.Core.PrevLink) {
    int64_t d = 0;
    if (__builtin_sub_overflow(w.Core.TotalTxCount, p->Core.TotalTxCount, &d)) return {};
    return {true, d};
  }
  return {};
}

splitTrigger decideSplitTrigger(const ledger::world::WorldRoundState& w, const ledger::world::WorldRoundStatePtr& p,
                                types::ShardNum shardCount) {
  splitTrigger t;
  t.added = calculateAddedTxCount(w, p);
  if (!t.added.ok || !p || shardCount < 1) return t;
  const int64_t span = static_cast<int64_t>(w.Core.NextRound) - static_cast<int64_t>(p->Core.NextRound);
  if (span <= 0) return t;
  // Ten rounds with two shards give 10 * 2 * 15,000 = 300,000: adding 300,000 transactions leaves
  // the goal empty, 300,001 make it 3. An overflow returns early, since no count can exceed the
  // saturated budget.
  if (__builtin_mul_overflow(span, static_cast<int64_t>(shardCount), &t.budget) ||
      __builtin_mul_overflow(t.budget, SPLIT_TX_BUDGET_PER_SHARD_ROUND, &t.budget)) {
    t.budget = std::numeric_limits<int64_t>::max();
    return t;
  }
  if (t.added.added > t.budget && shardCount < std::numeric_limits<types::ShardNum>::max()) t.goal = shardCount + 1;
  return t;
}

}  // namespace qc::node::worldproc
