// What the shard ledger's epoch, incentive and committee operations read of
// the world view shared by the node's ledgers: the world's current round, its
// shards and its round states.
//
// The world view itself (world info, world round-state chain) is not part of
// this package; the shard ledger is given an IWorldView. A world round state
// is seen through its core (WRSCore): the fields the shard side reads.
//
// All on the node's processing thread; no locks.
#pragma once

#include <cstdint>
#include <memory>

#include "ledger/difflist/difflist.h"
#include "types/currency.h"
#include "types/digest.h"
#include "types/round.h"

namespace qc::ledger {

// The core of a world round state, as far as the shard side reads it.
struct WRSCore {
  types::RoundNum NextRound = 0;
  types::RoundNum PrevNextRound = 0;
  types::Currency TotalSupply;
  uint64_t TotalUnactivatedBalance = 0;  // whole coins
  types::Digest RootHash{};
  difflist::DiffList RoundDiffs;  // one entry per shard
  uint8_t FeeLevel = 0;
  types::RoundNum AddShardRound = 0;

  // A validated world round state has a non-blank RootHash.
  bool IsValidated() const { return RootHash != types::BlankDigest; }
};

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

}  // namespace qc::ledger
