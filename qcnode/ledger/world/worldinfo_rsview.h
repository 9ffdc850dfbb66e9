// The validated shard round states of other shards, as the express-transfer
// records and the timeout proofs check them.
//
// The node's world info implements it through WorldInfoShardRSView; tests
// give a table of round states. All on the node's processing thread.
#pragma once

#include <memory>

#include "ledger/roundstate/roundstate.h"
#include "types/core/round.h"

namespace qc::ledger::world {

class WorldInfo;

class IShardRSView {
 public:
  virtual ~IShardRSView() = default;
  // Whether the world knows the shard (a shard info exists).
  virtual bool HasShard(types::ShardNum shard) = 0;
  // The shard's latest validated round state; none.
  virtual std::shared_ptr<roundstate::RoundState> GetLatestValidatedRoundState(types::ShardNum shard) = 0;
  // From round down to the first validated round state; none below the
  // lowest stored round.
  virtual std::shared_ptr<roundstate::RoundState> SearchValidatedRoundState(types::ShardNum shard,
                                                                            types::RoundNum round) = 0;
  // The newest validated round state at or before round; none.
  virtual std::shared_ptr<roundstate::RoundState> GetValidatedRoundState(types::ShardNum shard,
                                                                         types::RoundNum round) = 0;
  // The NextRound of the first validated round state after round; 0 when none.
  virtual types::RoundNum GetNextValidatedRound(types::ShardNum shard, types::RoundNum round) = 0;
};

class WorldInfoShardRSView final : public IShardRSView {
 public:
  explicit WorldInfoShardRSView(WorldInfo& wi) : wi_(wi) {}
  bool HasShard(types::ShardNum shard) override;
  std::shared_ptr<roundstate::RoundState> GetLatestValidatedRoundState(types::ShardNum shard) override;
  std::shared_ptr<roundstate::RoundState> SearchValidatedRoundState(types::ShardNum shard,
                                                                    types::RoundNum round) override;
  std::shared_ptr<roundstate::RoundState> GetValidatedRoundState(types::ShardNum shard, types::RoundNum round) override;
  types::RoundNum GetNextValidatedRound(types::ShardNum shard, types::RoundNum round) override;

 private:
  WorldInfo& wi_;
};

// The round state a proof of round `proofRound` of a shard is checked
// against: the latest validated one, or the one found from proofRound when
// the latest is absent or newer. None when the shard is unknown or nothing
// is found.
std::shared_ptr<roundstate::RoundState> FindProofRoundState(IShardRSView& v, types::ShardNum shard,
                                                            types::RoundNum proofRound);

}  // namespace qc::ledger::world
