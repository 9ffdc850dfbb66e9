// The check of other shards' votes as the world view takes them in: a vote
// or sub-proposer that a peer adds to a stored shard round state (or a vote
// set that replaces a predecessor's) changes that state's link hash, so each
// must be a committee member's valid one. Without a checker no peer vote is
// taken and no branch is rewound on a peer's votes.
#pragma once

#include "ledger/roundstate/roundstate.h"
#include "types/core/round.h"

namespace qc::ledger::world {

class IShardVoteChecker {
 public:
  virtual ~IShardVoteChecker() = default;
  // A committee member's signed vote on rs of shard.
  virtual bool CheckShardVote(types::ShardNum shard, const roundstate::RoundState& rs,
                              const roundstate::VoteInfo& vote) const = 0;
  // A valid proposer candidate of rs of shard.
  virtual bool CheckShardSubProposer(types::ShardNum shard, const roundstate::RoundState& rs,
                                     const roundstate::SubProposer& sp) const = 0;
};

}  // namespace qc::ledger::world
