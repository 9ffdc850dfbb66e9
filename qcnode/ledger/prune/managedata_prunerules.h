// The rules that choose and bound prune rounds.
//
// The shard proposes a prune round in its round states (CalculatePruneRound)
// and prunes up to the one carried by the previous validated round state.
// The rules below read a ledger only through PruneRoundView, so that the
// round-state chain and the world view can be given by any owner.
//
// Rooms it includes: ledger/roundstate (the round states the rules read).
// Ownership: values and functions; the view's functions borrow whatever
// their owner gives them.
//
// All on the node's processing thread; no locks.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "ledger/roundstate/roundstate.h"
#include "types/core/round.h"

namespace qc::ledger::prune {

using types::RoundNum;
using types::ShardNum;

// The distance from an epoch's start to its pivot that bounds pruning: the
// epoch's pivot distance, during the initial epochs at least 3.
RoundNum GetEpochPivotRoundUpperLimit(RoundNum round);

// 1 up to round 5; else the largest 5k + 1 not above round - 5.
RoundNum calculateQuantizedPruneRound(RoundNum round);

using RoundStateRef = std::shared_ptr<roundstate::RoundState>;

struct PruneRoundView {
  ShardNum shard = 0;
  RoundNum prunedRound = 0;
  RoundNum setRound = 0;
  // The newest round state of the chain, and the one in force at a round.
  std::function<RoundStateRef()> latestRS;
  std::function<RoundStateRef(RoundNum)> rsAt;
  // The validated round state at or before a round (walking back over blank
  // ones), and the oldest validated one after a round.
  std::function<RoundStateRef(RoundNum)> validatedRSAt;
  std::function<RoundStateRef(RoundNum)> nextValidatedRSAfter;
  // Of the world's latest validated world round state: its NextRound minus
  // this shard's lag in RoundDiffs (-1 for a shard it does not list); none
  // without such a state.
  std::function<std::optional<int64_t>()> worldConfirmedBound;
  // NextRound of the validated world round state at or before a round.
  std::function<std::optional<RoundNum>(RoundNum)> validatedWRSRoundAt;
};

// Keeps the seven newest round states and the rounds the world has not yet
// confirmed for this shard: the candidate lowered accordingly.
RoundNum applyRSKeepRule(const PruneRoundView& v, RoundNum p);
RoundNum AdjustPruneRound(const PruneRoundView& v, RoundNum round, RoundNum pruneRound);
RoundNum CalculatePruneRound(const PruneRoundView& v, RoundNum round);

}  // namespace qc::ledger::prune

namespace qc::ledger {
// The room's names as the ledger's users know them.
using prune::AdjustPruneRound;
using prune::applyRSKeepRule;
using prune::CalculatePruneRound;
using prune::calculateQuantizedPruneRound;
using prune::GetEpochPivotRoundUpperLimit;
using prune::PruneRoundView;
using prune::RoundStateRef;
}  // namespace qc::ledger
