/*
 * Answers questions about other shards' validated round states from the world info, and picks the
 * state a proof is checked against. The adapter holds a reference and no state of its own, so the
 * world info must outlive it. Most calls go straight to the world info, while the downward search
 * goes to the shard's own record with the world's shard storage. The proof lookup uses the
 * interface alone, so it works on any implementation.
 */
#include "ledger/world/worldinfo_rsview.h"

#include "ledger/world/worldinfo.h"
#include "ledger/world/worldshardinfo.h"

namespace qc::ledger::world {

using roundstate::RoundState;

bool WorldInfoShardRSView::HasShard(types::ShardNum shard) { return wi_.GetShardInfo(shard) != nullptr; }

std::shared_ptr<RoundState> WorldInfoShardRSView::GetLatestValidatedRoundState(types::ShardNum shard) {
  return wi_.GetLatestValidatedRoundState(shard);
}

std::shared_ptr<RoundState> WorldInfoShardRSView::SearchValidatedRoundState(types::ShardNum shard,
                                                                            types::RoundNum round) {
  ShardInfo* s = wi_.GetShardInfo(shard);
  return s ? s->searchVRS(round, wi_.GetShardsStorage()) : nullptr;
}

std::shared_ptr<RoundState> WorldInfoShardRSView::GetValidatedRoundState(types::ShardNum shard, types::RoundNum round) {
  return wi_.GetValidatedRoundState(shard, round);
}

types::RoundNum WorldInfoShardRSView::GetNextValidatedRound(types::ShardNum shard, types::RoundNum round) {
  return wi_.GetNextValidatedRound(shard, round);
}

std::shared_ptr<RoundState> FindProofRoundState(IShardRSView& v, types::ShardNum shard, types::RoundNum proofRound) {
  if (!v.HasShard(shard)) return nullptr;
  std::shared_ptr<RoundState> rs = v.GetLatestValidatedRoundState(shard);
  // For a proof of round 9, a latest state at 12 starts the search at 9, while a latest state at 7
  // is returned as it is.
  if (!rs || rs->Core.NextRound > proofRound) rs = v.SearchValidatedRoundState(shard, proofRound);
  return rs;
}

}  // namespace qc::ledger::world
