// Shard splits: the trigger that raises the world's goal shard count when
// the world adds more transactions than its budget, and the split itself
// at the first validated round state of the parent shard at or after the
// add-shard round: the world view gains the new shard, and the local
// ledger's directory and (in the parent shard) its accounts are divided.
//
// A split is done once per new shard. Every step that can fail reports its
// error and leaves the split to be tried again at the next round change or
// accepted round state: the local split counts as done (splitShardCount)
// only after every step succeeded, and the ledger steps can be run again
// (accounts already marked for the split stay as they are).
//
// On the node's processing thread.
#pragma once

#include "node/worldproc/world.h"

namespace qc::node::worldproc {

struct splitShardResult {
  bool hostChanged = false;
  ShardNum newShard = -1;
  Error err;
};

// The EndRound of the latest incentive record of the new shard's parent;
// "incenRS is nil" when the parent has none.
Result<RoundNum> getPivotRoundOfSplitShard(ledger::world::WorldInfo& wi);
void setMessagePassingToSiblingShard(ledger::world::WorldInfo& wi, network::NetFacade* net, bool set);
void clearBannedPeersAfterSplittingShard(WorldContext& c);
splitShardResult SplitShard(WorldContext& c, RoundNum splitRound, RoundNum pivotRound);
std::pair<bool, Error> adjustLedgerBySplitShard(WorldContext& c, RoundNum splitRound, RoundNum pivotRound,
                                                ShardNum parent, ShardNum newShard);
// The split step run at once or from its timer.
void runSplitShardStep(WorldContext& c, RoundNum round, RoundNum pivot);

}  // namespace qc::node::worldproc
