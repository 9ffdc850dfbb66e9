// ExpressTxIndex: what an account's chain holds over a stretch of heights
// [From(), To()) without a gap, kept in memory beside the chain: the heights
// of its express transfers and the rounds of its transactions (as runs of
// one round, by their lowest height). A walk down the chain that only looks
// for express transfers and stops at the first transaction of an earlier
// round reads, inside the stretch, just the express transfers.
//
// The stretch only ever claims heights whose transaction it was told of:
// a push on top extends it (or starts it anew at the pushed height when it
// does not end just below), a transaction read at its bottom extends it
// downwards, and every cut of the chain cuts it too. It is not stored: an
// account loaded from storage starts with an empty one. It keeps at most
// ExpressTxIndexMaxRuns runs and as many express heights, dropping its
// bottom first.
#pragma once

#include <cstddef>
#include <deque>
#include <utility>
#include <vector>

#include "types/tx.h"

namespace qc::ledger::account {

inline constexpr size_t ExpressTxIndexMaxRuns = 4096;

class ExpressTxIndex {
 public:
  types::TxHeight From() const { return from_; }
  types::TxHeight To() const { return to_; }
  bool Empty() const { return from_ >= to_; }
  bool Covers(types::TxHeight h) const { return from_ <= h && h < to_; }

  // The transaction at h (of `round`, an express transfer or not) was
  // stored on top of the chain; `onStretch` says the chain held every
  // height of [From(), h) before, without a gap. Extends the stretch when it
  // ends at h and onStretch holds, else starts it anew at h.
  void Pushed(types::TxHeight h, types::RoundNum round, bool express, bool onStretch);
  // The transaction at h was read from the chain: extends the stretch
  // downwards when h is just below it, or starts it at h when it is empty
  // and h is the chain's top (`isTop`). Anything else is ignored.
  void Seen(types::TxHeight h, types::RoundNum round, bool express, bool isTop);
  // The heights from h up are no longer held (or no longer known).
  void CutFrom(types::TxHeight h);
  // The heights below h are no longer held (or no longer known).
  void CutBelow(types::TxHeight h);
  void Clear();

  // For a covered height h: the lowest covered height of the run that holds
  // h, and the run's round.
  std::pair<types::TxHeight, types::RoundNum> RunAt(types::TxHeight h) const;
  // The express heights in [lo, hi], highest first.
  std::vector<types::TxHeight> ExpressIn(types::TxHeight lo, types::TxHeight hi) const;

 private:
  void trim();

  types::TxHeight from_ = 0;
  types::TxHeight to_ = 0;
  // (lowest height, round) of each run, ascending; the first run's lowest
  // height is from_.
  std::deque<std::pair<types::TxHeight, types::RoundNum>> runs_;
  std::deque<types::TxHeight> express_;  // ascending
};

}  // namespace qc::ledger::account
