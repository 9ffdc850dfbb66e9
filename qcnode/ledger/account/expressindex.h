// ExpressTxIndex: what an account's chain holds over a stretch of heights
// [From(), To()) without a gap, kept in memory beside the chain: the heights
// of its express transfers, the rounds of its transactions (as runs of one
// round, by their lowest height) and, for each transaction that refers to
// another account's transaction (an activation of a transfer received, an
// express transfer's source), the height it stands at by the referred
// account and height. A walk down the chain that only looks for express
// transfers, or for the transaction that refers to a given one, and stops
// at the first transaction of an earlier round reads, inside the stretch,
// just the express transfers, or the few transactions that refer to that
// account and height.
//
// The stretch only ever claims heights whose transaction it was told of:
// a push on top extends it (or starts it anew at the pushed height when it
// does not end just below), a transaction read at its bottom extends it
// downwards, and every cut of the chain cuts it too. It is not stored: an
// account loaded from storage starts with an empty one. It keeps at most
// ExpressTxIndexMaxRuns runs and as many express heights, and of the
// referring transactions (some 60 bytes each) at most ExpressTxIndexMaxRefs
// that pushes brought, dropping its bottom first. Reads below a stretch that
// holds that many extend it further down, to at most ExpressTxIndexMaxReadRefs
// referring transactions, and pushes then keep it as deep: the looks for the
// follows of an activation backlog, whose transfers lie below what pushes
// keep, read each height below once, not at every look. Once the backlog is
// read (ExpressTxIndexMaxRefs pushes with no look below what pushes keep), it
// falls back to what pushes keep.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <unordered_map>
#include <utility>
#include <vector>

#include "types/tx/tx.h"

namespace qc::ledger::account {

inline constexpr size_t ExpressTxIndexMaxRuns = 4096;
// Some four rounds of a receiver's activations at 2,000 transfers a second
// over a hundred accounts.
inline constexpr size_t ExpressTxIndexMaxRefs = 8192;
// As many as reads below the stretch extend it to: some 13 rounds at that
// load, some 2 MB.
inline constexpr size_t ExpressTxIndexMaxReadRefs = 4 * ExpressTxIndexMaxRefs;

class ExpressTxIndex {
 public:
  types::TxHeight From() const { return from_; }
  types::TxHeight To() const { return to_; }
  bool Empty() const { return from_ >= to_; }
  bool Covers(types::TxHeight h) const { return from_ <= h && h < to_; }

  // The transaction at h (of `round`, an express transfer or not) was
  // stored on top of the chain; `onStretch` says the chain held every
  // height of [From(), h) before, without a gap. Extends the stretch when it
  // ends at h and onStretch holds, else starts it anew at h. `ref` is the
  // transaction it refers to, if any (types::GetRefTxInfoFromTx).
  void Pushed(types::TxHeight h, types::RoundNum round, bool express, bool onStretch,
              const types::RefTxInfo* ref = nullptr);
  // The transaction at h was read from the chain: extends the stretch
  // downwards when h is just below it (up to the bounds of reads), or
  // starts it at h when it is empty and h is the chain's top (`isTop`).
  // Anything else is ignored.
  void Seen(types::TxHeight h, types::RoundNum round, bool express, bool isTop,
            const types::RefTxInfo* ref = nullptr);
  // The heights from h up are no longer held (or no longer known).
  void CutFrom(types::TxHeight h);
  // The heights below h are no longer held (or no longer known).
  void CutBelow(types::TxHeight h);
  void Clear();

  // For a covered height h: the lowest covered height of the run that holds
  // h, and the run's round.
  std::pair<types::TxHeight, types::RoundNum> RunAt(types::TxHeight h) const;
  // For a covered height h: the lowest height lo of the stretch such that
  // every transaction of [lo, h] is of `round` or later, and whether the
  // one just below lo is in the stretch (then of an earlier round; else lo
  // is From()). lo is h + 1 when the one at h is of an earlier round.
  std::pair<types::TxHeight, bool> LowestOfRoundFrom(types::TxHeight h, types::RoundNum round) const;
  // The express heights in [lo, hi], highest first.
  std::vector<types::TxHeight> ExpressIn(types::TxHeight lo, types::TxHeight hi) const;
  // The heights in [lo, hi] of the transactions that may refer to the
  // transaction at `height` of `account`, highest first: every one that
  // does, and now and then one that does not (the key is a hash), so the
  // caller reads each and checks its reference.
  std::vector<types::TxHeight> RefsIn(const types::Address& account, types::TxHeight height, types::TxHeight lo,
                                      types::TxHeight hi) const;
  size_t RefCount() const { return refs_.size(); }

 private:
  void trim();
  // A look down to lo: marks the deeper stretch as used when lo lies below
  // what pushes alone would keep.
  void noteLookDownTo(types::TxHeight lo) const;
  void addRef(types::TxHeight h, const types::RefTxInfo* ref, bool atTop);
  void eraseRef(types::TxHeight h, uint64_t key);

  types::TxHeight from_ = 0;
  types::TxHeight to_ = 0;
  // (lowest height, round) of each run, ascending; the first run's lowest
  // height is from_.
  std::deque<std::pair<types::TxHeight, types::RoundNum>> runs_;
  std::deque<types::TxHeight> express_;  // ascending
  // (height, key) of each referring transaction, ascending by height, and
  // the heights by key.
  std::deque<std::pair<types::TxHeight, uint64_t>> refs_;
  std::unordered_multimap<uint64_t, types::TxHeight> refHeights_;
  // How many referring transactions pushes keep: ExpressTxIndexMaxRefs,
  // more once reads below extended the stretch past it, until that deeper
  // part has gone unused for ExpressTxIndexMaxRefs pushes.
  size_t refsKept_ = ExpressTxIndexMaxRefs;
  uint64_t pushes_ = 0;
  mutable uint64_t lastDeepLook_ = 0;  // pushes_ at the last look below what pushes keep
};

}  // namespace qc::ledger::account
