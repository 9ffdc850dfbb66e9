// ChainWalkMemos: what the walks down an account's chain that a summary and
// the reliable-node question make found, kept in memory beside the chain, so
// that the next walk of the same kind reads only the transactions above what
// the last one covered, and none for a height it covered.
//
// Such a walk starts at a held height and reads one height down at a time
// until it finds what it looks for or the height below is not held (the
// chain's bottom or a gap); a walk that ends so falls back on the summary.
// A memo covers a stretch [lo, hi] of held heights without a gap, all read:
//  - FirstCarrierMemo, for a walk that stops at the first transaction that
//    carries a value (a token hash, a stored-data hash, a balance of the
//    reliable-node token): when `bottom` is set, the transaction at lo
//    carries it and none above it in the stretch carries one; when not, none
//    of the stretch carries one and the walk ends below lo.
//  - CreatedTokensMemo, for the walk that gathers every token the account
//    created: each one found in the stretch with its height; the walk ends
//    below lo.
// A walk from any height of the stretch is then answered from the memo
// alone; one from above it reads down to hi + 1 and joins it.
//
// The memos are not stored: an account loaded from storage starts without
// them. Every change of the chain through pushTx and the chunk cuts and
// insertions cuts them too (CutFrom, CutBelow); a change of heightChunks
// made past those must clear them. Fits checks a memo against the chunks
// before it is trusted.
#pragma once

#include <optional>
#include <utility>
#include <vector>

#include "types/core/address.h"
#include "types/core/digest.h"
#include "types/core/round.h"
#include "util/chunklist/heightchunks.h"

namespace qc::ledger::account {

namespace chainwalk {

// The stretch [lo, hi] is held without a gap and, when endsBelow, the height
// below lo is not.
inline bool StretchFits(const util::chunklist::HeightChunks& c, types::TxHeight lo, types::TxHeight hi,
                        bool endsBelow) {
  if (hi < lo || !c.HasPos(lo)) return false;
  auto [top, ok] = c.GetTopPosInSameChunkE(lo);
  if (!ok || top < hi) return false;
  return !endsBelow || lo == 0 || !c.HasPos(lo - 1);
}

}  // namespace chainwalk

template <class V>
struct FirstCarrierMemo {
  types::TxHeight lo = 0;
  types::TxHeight hi = -1;
  std::optional<V> bottom;

  bool Empty() const { return hi < lo; }
  void Clear() { *this = FirstCarrierMemo{}; }
  bool Fits(const util::chunklist::HeightChunks& c) const {
    return chainwalk::StretchFits(c, lo, hi, !bottom.has_value());
  }
  // The heights from h up are no longer held (or no longer known).
  void CutFrom(types::TxHeight h) {
    if (h <= lo)
      Clear();
    else if (h <= hi)
      hi = h - 1;
  }
  // The heights below h are no longer held: a walk ends at h, and the
  // carrier at lo, when below h, is gone (no other one is in the stretch).
  void CutBelow(types::TxHeight h) {
    if (h > hi) {
      Clear();
    } else if (h > lo) {
      lo = h;
      bottom.reset();
    }
  }
};

struct CreatedTokensMemo {
  types::TxHeight lo = 0;
  types::TxHeight hi = -1;
  std::vector<std::pair<types::TxHeight, types::TokenID>> tokens;  // ascending by height

  bool Empty() const { return hi < lo; }
  void Clear() { *this = CreatedTokensMemo{}; }
  bool Fits(const util::chunklist::HeightChunks& c) const { return chainwalk::StretchFits(c, lo, hi, true); }
  void CutFrom(types::TxHeight h) {
    if (h <= lo) {
      Clear();
    } else if (h <= hi) {
      hi = h - 1;
      std::erase_if(tokens, [h](const auto& e) { return e.first >= h; });
    }
  }
  void CutBelow(types::TxHeight h) {
    if (h > hi) {
      Clear();
    } else if (h > lo) {
      lo = h;
      std::erase_if(tokens, [h](const auto& e) { return e.first < h; });
    }
  }
};

struct ChainWalkMemos {
  FirstCarrierMemo<types::Digest> tokenHash;
  FirstCarrierMemo<types::Digest> storedDataHash;
  // For the token reliableToken names (the memo is cleared when asked of
  // another one).
  FirstCarrierMemo<bool> reliable;
  types::TokenID reliableToken{};
  CreatedTokensMemo createdTokens;

  void CutFrom(types::TxHeight h) {
    tokenHash.CutFrom(h);
    storedDataHash.CutFrom(h);
    reliable.CutFrom(h);
    createdTokens.CutFrom(h);
  }
  void CutBelow(types::TxHeight h) {
    tokenHash.CutBelow(h);
    storedDataHash.CutBelow(h);
    reliable.CutBelow(h);
    createdTokens.CutBelow(h);
  }
  void Clear() { *this = ChainWalkMemos{}; }
};

}  // namespace qc::ledger::account
