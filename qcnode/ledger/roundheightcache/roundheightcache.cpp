/*
 * Answers at which height a round starts, from recorded rounds where it can and by walking the
 * chain downwards where it can't. Update feeds a map from round to first height and a chunk list
 * of the same rounds, which must change together. bottomRound_ divides the two ways: Get answers
 * from the index at or above it and walks below it, recording what it passes.
 */
#include "ledger/roundheightcache/roundheightcache.h"

#include <vector>

#include "util/assert/assert.h"

namespace qc::ledger::roundheightcache {

void RoundHeight::Initialize() {
  hasMap_ = true;
  roundHeightCache_.clear();
  roundHeightChunk_.Clear();
  bottomRound_ = NoBottomRound;
}

void RoundHeight::remove(RoundNum r) {
  roundHeightCache_.erase(r);
  roundHeightChunk_.DelPos(r);
}

void RoundHeight::Update(RoundNum round, TxHeight height) {
  if (!hasMap_) Initialize();
  auto [r, found] = roundHeightChunk_.GetClosestPosE(round);
  if (!found) r = 0;
  auto it = roundHeightCache_.find(r);
  if (found && it != roundHeightCache_.end()) {
    const TxHeight hr = it->second;
    // One height holds one transaction of one round, so a neighbour with this height is stale and
    // gives way to the new entry.
    if (r != round && hr == height) {
      util::assert::Should(false, "there is the same height tx in roundHeight cache");
      remove(r);
    } else if (r == round && hr <= height) {
      return;
    }
  }
  if (round < bottomRound_) bottomRound_ = round;
  roundHeightCache_[round] = height;
  roundHeightChunk_.InsertPos(round);
}

std::tuple<TxHeight, TxPtr, Error> RoundHeight::Get(RoundNum round, bool returnBeforeTx, TxHeight topHeight,
                                                     const GetTxFn& getTx) {
  if (hasMap_ && round >= bottomRound_) {
    auto [top, any] = roundHeightChunk_.GetTopPosE();
    if (!any) top = 0;
    TxHeight h = topHeight;
    if (round <= top) {
      // An empty round starts where the next recorded one does: with 12 at height 2 and 15 at
      // height 4, round 13 gives 4.
      auto [R, ok] = roundHeightChunk_.GetNextPosE(round - 1);
      auto it = ok ? roundHeightCache_.find(R) : roundHeightCache_.end();
      if (it != roundHeightCache_.end()) h = it->second;
    }
    if (!returnBeforeTx || h <= 0) return {h, nullptr, Error()};
    TxPtr t = getTx(h - 1);
    if (!t) return {h, nullptr, Error::Text("not found")};
    return {h, t, Error()};
  }
  // Walk from below the lowest recorded round.
  TxHeight h = topHeight;
  if (hasMap_ && !roundHeightCache_.empty()) h = roundHeightCache_.begin()->second;
  // At h 0 this asks for height -1, for which getTx must answer none.
  TxPtr t = getTx(h - 1);
  while (t && t->Round >= round) {
    h = t->Height;
    Update(t->Round, h);
    t = getTx(h - 1);
  }
  if (!returnBeforeTx) return {h, nullptr, Error()};
  if (t) return {h, t, Error()};
  if (h == 0) return {0, nullptr, Error()};
  return {h, nullptr, Error::Text("not found")};
}

void RoundHeight::cut(TxHeight height, bool before) {
  if (!hasMap_) return;
  // Collected first, since erasing inside the loop would invalidate its iterator.
  std::vector<RoundNum> drop;
  for (const auto& [R, hR] : roundHeightCache_) {
    if (before) {
      if (hR < height) {
        drop.push_back(R);
        // The round's first transaction is gone, so Get must walk for it again.
        if (bottomRound_ <= R) bottomRound_ = R + 1;
      }
    } else if (hR > height) {
      drop.push_back(R);
    }
  }
  for (RoundNum R : drop) remove(R);
}

void RoundHeight::Rewind(TxHeight height) {
  if (height > 0) cut(height - 1, false);
  else Initialize();
}

}  // namespace qc::ledger::roundheightcache
