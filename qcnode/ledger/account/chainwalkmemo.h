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
// TxKindIndex, for every walk of a summary (the key, the validation key,
// the representative, the carried digests, the stored data, the token
// balances, the created tokens, the locks, the grant): of each height of a
// stretch [lo, hi] at the chain's top, held without a gap, the
// transaction's round, kind and which of the walks' values it may carry,
// told by the push that stored it. A walk then reads, inside the stretch,
// only the transactions that may carry what it looks for (or that end it by
// their round), and takes the rounds and kinds of the others from the index;
// below the stretch it reads every height as before. A transaction flagged
// for a value may still not carry it at the round asked (the walk's own
// check answers), one not flagged never does.
//
// The memos are not stored: an account loaded from storage starts without
// them. Every change of the chain through pushTx and the chunk cuts and
// insertions cuts them too (CutFrom, CutBelow); a change of heightChunks
// made past those must clear them. Fits checks a memo against the chunks
// before it is trusted.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "types/core/address.h"
#include "types/core/digest.h"
#include "types/core/round.h"
#include "types/tx/txbase.h"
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

// What a transaction may carry, as TxKindIndex flags it.
namespace txcarries {
inline constexpr uint16_t Key = 1 << 0;
inline constexpr uint16_t ValidateKey = 1 << 1;
inline constexpr uint16_t Representative = 1 << 2;
inline constexpr uint16_t AssetHash = 1 << 3;
inline constexpr uint16_t TokenHash = 1 << 4;
inline constexpr uint16_t StoredDataHash = 1 << 5;
inline constexpr uint16_t StoresData = 1 << 6;
inline constexpr uint16_t TokenBalance = 1 << 7;
inline constexpr uint16_t CreatesToken = 1 << 8;
inline constexpr uint16_t LockBalance = 1 << 9;
}  // namespace txcarries

struct TxKindRecord {
  types::TxRoundNum round = 0;
  types::TxType type = 0;
  uint16_t carries = 0;  // txcarries flags
};

// Some 13 rounds of an account making 5,000 transactions a round; 512 KB.
inline constexpr size_t TxKindIndexMaxHeights = size_t{1} << 16;

class TxKindIndex {
 public:
  types::TxHeight Lo() const { return lo_; }
  types::TxHeight Hi() const { return lo_ + static_cast<types::TxHeight>(recs_.size()) - 1; }
  bool Empty() const { return recs_.empty(); }
  bool Covers(types::TxHeight h) const { return !Empty() && lo_ <= h && h <= Hi(); }
  bool Fits(const util::chunklist::HeightChunks& c) const {
    return Empty() || chainwalk::StretchFits(c, lo_, Hi(), false);
  }
  // The transaction r tells of was stored at h on top of the chain;
  // `onStretch` says the chain held every height of [Lo(), h) before,
  // without a gap. Extends the stretch when it ends just below h, else
  // starts it anew at h. At TxKindIndexMaxHeights it lets go of its bottom
  // quarter (walks read those heights from the chain again).
  void Pushed(types::TxHeight h, const TxKindRecord& r, bool onStretch) {
    if (Empty() || !onStretch || h != Hi() + 1) {
      recs_.clear();
      lo_ = h;
    } else if (recs_.size() >= TxKindIndexMaxHeights) {
      CutBelow(lo_ + static_cast<types::TxHeight>(TxKindIndexMaxHeights / 4));
    }
    recs_.push_back(r);
  }
  // A covered height's record.
  const TxKindRecord& At(types::TxHeight h) const { return recs_[static_cast<size_t>(h - lo_)]; }
  // For a covered h: the highest height of [Lo(), h] whose transaction may
  // carry one of `carries` or is of a round before minRound; Lo() - 1 when
  // there is none.
  types::TxHeight NextToRead(types::TxHeight h, uint16_t carries, types::RoundNum minRound) const {
    for (; h >= lo_; --h) {
      const TxKindRecord& r = At(h);
      if ((r.carries & carries) != 0 || r.round < minRound) return h;
    }
    return lo_ - 1;
  }
  void CutFrom(types::TxHeight h) {
    if (h <= lo_)
      Clear();
    else if (h <= Hi())
      recs_.resize(static_cast<size_t>(h - lo_));
  }
  void CutBelow(types::TxHeight h) {
    if (h > Hi()) {
      Clear();
    } else if (h > lo_) {
      recs_.erase(recs_.begin(), recs_.begin() + (h - lo_));
      lo_ = h;
    }
  }
  void Clear() {
    recs_.clear();
    lo_ = 0;
  }

 private:
  types::TxHeight lo_ = 0;
  std::vector<TxKindRecord> recs_;
};

struct ChainWalkMemos {
  FirstCarrierMemo<types::Digest> tokenHash;
  FirstCarrierMemo<types::Digest> storedDataHash;
  // For the token reliableToken names (the memo is cleared when asked of
  // another one).
  FirstCarrierMemo<bool> reliable;
  types::TokenID reliableToken{};
  CreatedTokensMemo createdTokens;
  TxKindIndex kinds;

  void CutFrom(types::TxHeight h) {
    kinds.CutFrom(h);
    tokenHash.CutFrom(h);
    storedDataHash.CutFrom(h);
    reliable.CutFrom(h);
    createdTokens.CutFrom(h);
  }
  void CutBelow(types::TxHeight h) {
    kinds.CutBelow(h);
    tokenHash.CutBelow(h);
    storedDataHash.CutBelow(h);
    reliable.CutBelow(h);
    createdTokens.CutBelow(h);
  }
  void Clear() { *this = ChainWalkMemos{}; }
};

}  // namespace qc::ledger::account
