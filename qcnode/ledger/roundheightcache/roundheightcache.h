// RoundHeight: the per-account index from a round to the chain height at
// the start of that round (the height of the account's first transaction of
// the round). It is filled as transactions are pushed and as walks pass
// them, cut when the chain is rewound or pruned, and never stored.
//
// Invariant, as long as every push is recorded and walks record what they
// pass: every round from bottomRound up to the highest recorded round in
// which the account has a held transaction is recorded.
//
// A plain value owned by its account; no locks.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <tuple>

#include "types/core/round.h"
#include "types/tx/txbase.h"
#include "util/cerrors/error.h"
#include "util/chunklist/chunklist.h"

namespace qc::ledger::roundheightcache {

using types::RoundNum;
using types::TxHeight;
using types::TxPtr;

inline constexpr RoundNum NoBottomRound = 0xFFFFFFFFu;

// Reads a transaction of the chain by height; none where the chain has none.
using GetTxFn = std::function<TxPtr(TxHeight)>;

class RoundHeight {
 public:
  void Initialize();
  void Clear() { Initialize(); }

  // Records that a transaction of `round` is at `height`.
  void Update(RoundNum round, TxHeight height);
  // The height at the start of `round` and, with returnBeforeTx, the
  // transaction below it; "not found" when that transaction is wanted, the
  // height is above 0 and getTx answers none.
  std::tuple<TxHeight, TxPtr, Error> Get(RoundNum round, bool returnBeforeTx, TxHeight topHeight, const GetTxFn& getTx);
  // Forgets what removing the heights `height` and above invalidates.
  void Rewind(TxHeight height);
  // Forgets the rounds whose first height is below `height`.
  void Prune(TxHeight height) { cut(height, true); }

  RoundNum BottomRound() const { return bottomRound_; }
  bool HasMap() const { return hasMap_; }
  const std::map<RoundNum, TxHeight>& Map() const { return roundHeightCache_; }
  const util::chunklist::ChunkList<RoundNum>& Chunk() const { return roundHeightChunk_; }

  void cut(TxHeight height, bool before);

 private:
  void remove(RoundNum r);

  bool hasMap_ = false;
  std::map<RoundNum, TxHeight> roundHeightCache_;
  util::chunklist::ChunkList<RoundNum> roundHeightChunk_;
  RoundNum bottomRound_ = NoBottomRound;
};

}  // namespace qc::ledger::roundheightcache
