// What the shard ledger's epoch, incentive and committee operations read of
// the world view shared by the node's ledgers: the world's current round, its
// shards and its round states.
//
// The world view itself (world info, world round-state chain) is not part of
// this package; the shard ledger is given an IWorldView. A world round state
// is seen through its core (WRSCore).
//
// All on the node's processing thread; no locks.
#pragma once

#include <cstdint>
#include <memory>

#include "ledger/difflist/difflist.h"
#include "ledger/world/worldinfo_wrs.h"
#include "types/core/currency.h"
#include "types/core/digest.h"
#include "types/core/round.h"

namespace qc::ledger::world {

// A world round state is seen through its core (WRSCore, worldinfo_wrs.h).
using WRSCorePtr = std::shared_ptr<const WRSCore>;

class IWorldView {
 public:
  virtual ~IWorldView() = default;
  // The world's current round.
  virtual types::RoundNum CurrentRound() const = 0;
  // The number of shards of the world view.
  virtual int ShardCount() const = 0;
  // The latest validated world round state when its NextRound is at or
  // before the round, else the newest validated one at or below
  // min(current round, round); none when there is none.
  virtual WRSCorePtr GetValidatedWorldRoundState(types::RoundNum round) const = 0;
  // The latest world round state when the round is at or beyond its
  // NextRound, else the newest stored one at or below the round; none.
  virtual WRSCorePtr GetWorldRoundState(types::RoundNum round) const = 0;
};

}  // namespace qc::ledger::world
