/*
 * Keeps a gapless stretch of an account's chain in sorted deques. Pushes append at the top, reads
 * prepend at the bottom, and cuts pop from either end, so heights stay ascending and lookups can
 * use binary search. A reference is held twice, in refs_ by height and in refHeights_ by key, and
 * both must change together. Pushes end in trim(), which enforces the size limits through
 * CutBelow; reads check their limits before extending and may raise the number of references that
 * later pushes keep.
 */
#include "ledger/account/expressindex.h"

#include <algorithm>
#include <functional>

namespace qc::ledger::account {

using types::Address;
using types::RoundNum;
using types::TxHeight;

namespace {

// FNV-1a over the account's bytes and the height's.
uint64_t xiRefKey(const Address& account, TxHeight height) {
  uint64_t k = 14695981039346656037ull;
  auto mix = [&k](uint8_t b) { k = (k ^ b) * 1099511628211ull; };
  for (uint8_t b : account) mix(b);
  // Mixes 32 bits, lowest byte first, so the key doesn't depend on the machine's byte order:
  // height 258 mixes 2, 1, 0, 0.
  const auto u = static_cast<uint32_t>(height);
  for (int i = 0; i < 4; ++i) mix(static_cast<uint8_t>(u >> (8 * i)));
  return k;
}

}  // namespace

void ExpressTxIndex::Pushed(TxHeight h, RoundNum round, bool express, bool onStretch, const types::RefTxInfo* ref) {
  // With a stretch [10, 20), a push at 20 gives [10, 21), while one at 22 or at 15 starts over at
  // that height.
  if (Empty() || h != to_ || !onStretch) {
    Clear();
    from_ = h;
  }
  to_ = h + 1;
  if (runs_.empty() || runs_.back().second != round) runs_.emplace_back(h, round);
  if (express) express_.push_back(h);
  addRef(h, ref, true);
  // Counted before trim(), which measures the age of the last deep look in pushes.
  ++pushes_;
  trim();
}

void ExpressTxIndex::Seen(TxHeight h, RoundNum round, bool express, bool isTop, const types::RefTxInfo* ref) {
  if (Empty()) {
    if (!isTop || h < 0) return;
    Clear();
    from_ = h;
    to_ = h + 1;
    runs_.emplace_back(h, round);
    if (express) express_.push_back(h);
    addRef(h, ref, true);
    return;
  }
  // Refuses before changing anything: growth past the run or express limit would make the next
  // push's trim() cut the stretch again.
  if (h != from_ - 1 || runs_.size() >= ExpressTxIndexMaxRuns || express_.size() >= ExpressTxIndexMaxRuns ||
      refs_.size() >= ExpressTxIndexMaxReadRefs)
    return;
  from_ = h;
  if (runs_.front().second == round)
    runs_.front().first = h;
  else
    runs_.emplace_front(h, round);
  if (express) express_.push_front(h);
  addRef(h, ref, false);
  // Raises the limit to what was just read, or the next push would drop it. Marking it as used
  // restarts the countdown to falling back.
  if (refs_.size() > refsKept_) {
    refsKept_ = refs_.size();
    lastDeepLook_ = pushes_;
  }
}

void ExpressTxIndex::noteLookDownTo(TxHeight lo) const {
  // The size check also keeps the index below from wrapping. With 10,000 references, refs_[1808]
  // is the oldest of the newest 8192.
  if (refsKept_ <= ExpressTxIndexMaxRefs || refs_.size() <= ExpressTxIndexMaxRefs) return;
  // The lowest height that pushes alone would keep a reference of.
  if (lo < refs_[refs_.size() - ExpressTxIndexMaxRefs].first) lastDeepLook_ = pushes_;
}

void ExpressTxIndex::addRef(TxHeight h, const types::RefTxInfo* ref, bool atTop) {
  if (!ref) return;
  const uint64_t key = xiRefKey(ref->RefAddr, ref->RefIndex);
  if (atTop)
    refs_.emplace_back(h, key);
  else
    refs_.emplace_front(h, key);
  refHeights_.emplace(key, h);
}

void ExpressTxIndex::eraseRef(TxHeight h, uint64_t key) {
  // Several heights can share a key, so erasing by key alone would lose the others.
  auto [it, end] = refHeights_.equal_range(key);
  for (; it != end; ++it)
    if (it->second == h) {
      refHeights_.erase(it);
      return;
    }
}

void ExpressTxIndex::CutFrom(TxHeight h) {
  if (Empty() || h >= to_) return;
  if (h <= from_) {
    Clear();
    return;
  }
  // Here from_ < h, so the first run survives the pops below.
  to_ = h;
  while (!runs_.empty() && runs_.back().first >= h) runs_.pop_back();
  while (!express_.empty() && express_.back() >= h) express_.pop_back();
  while (!refs_.empty() && refs_.back().first >= h) {
    eraseRef(refs_.back().first, refs_.back().second);
    refs_.pop_back();
  }
}

void ExpressTxIndex::CutBelow(TxHeight h) {
  if (Empty() || h <= from_) return;
  if (h >= to_) {
    Clear();
    return;
  }
  from_ = h;
  // The run that holds h now starts at h.
  while (runs_.size() > 1 && runs_[1].first <= h) runs_.pop_front();
  // The loop leaves at least one run. With runs at 10 and 20, CutBelow(25) drops the first and
  // moves the second to 25.
  runs_.front().first = h;
  while (!express_.empty() && express_.front() < h) express_.pop_front();
  while (!refs_.empty() && refs_.front().first < h) {
    eraseRef(refs_.front().first, refs_.front().second);
    refs_.pop_front();
  }
}

void ExpressTxIndex::Clear() {
  from_ = to_ = 0;
  runs_.clear();
  express_.clear();
  refs_.clear();
  refHeights_.clear();
  refsKept_ = ExpressTxIndexMaxRefs;
  // pushes_ keeps counting across clears, so the mark is set to it rather than to zero.
  lastDeepLook_ = pushes_;
}

std::pair<TxHeight, RoundNum> ExpressTxIndex::RunAt(TxHeight h) const {
  auto it = std::upper_bound(runs_.begin(), runs_.end(), h,
                             [](TxHeight v, const std::pair<TxHeight, RoundNum>& r) { return v < r.first; });
  // Covers(h) puts h at or above the first run's lowest height.
  if (it == runs_.begin()) return {from_, runs_.empty() ? 0 : runs_.front().second};
  --it;
  return *it;
}

std::pair<TxHeight, bool> ExpressTxIndex::LowestOfRoundFrom(TxHeight h, RoundNum round) const {
  auto it = std::upper_bound(runs_.begin(), runs_.end(), h,
                             [](TxHeight v, const std::pair<TxHeight, RoundNum>& r) { return v < r.first; });
  // With runs (10, round 3), (20, round 5) and h = 25, round 5 gives {20, true}, round 6 gives
  // {26, true} and round 3 gives {10, false}.
  TxHeight lo = h + 1;
  while (it != runs_.begin()) {
    --it;
    if (it->second < round) return {lo, true};
    lo = it->first;
  }
  return {from_, false};
}

std::vector<TxHeight> ExpressTxIndex::ExpressIn(TxHeight lo, TxHeight hi) const {
  noteLookDownTo(lo);
  std::vector<TxHeight> out;
  // Starts just past hi and walks back, which yields highest first without sorting.
  auto end = std::upper_bound(express_.begin(), express_.end(), hi);
  for (auto it = end; it != express_.begin();) {
    --it;
    if (*it < lo) break;
    out.push_back(*it);
  }
  return out;
}

std::vector<TxHeight> ExpressTxIndex::RefsIn(const Address& account, TxHeight height, TxHeight lo,
                                             TxHeight hi) const {
  noteLookDownTo(lo);
  std::vector<TxHeight> out;
  auto [it, end] = refHeights_.equal_range(xiRefKey(account, height));
  for (; it != end; ++it)
    if (it->second >= lo && it->second <= hi) out.push_back(it->second);
  // The multimap doesn't order the heights under one key by value.
  std::sort(out.begin(), out.end(), std::greater<>());
  return out;
}

void ExpressTxIndex::trim() {
  while (runs_.size() > ExpressTxIndexMaxRuns || express_.size() > ExpressTxIndexMaxRuns) {
    // Drop the bottom run; with one run left, the oldest express height.
    const TxHeight next = runs_.size() > 1 ? runs_[1].first : express_.front() + 1;
    CutBelow(next);
  }
  // A deeper stretch that no look has used for as many pushes as pushes
  // keep: the backlog it served is read, and its memory is given back.
  const bool fallBack = refsKept_ > ExpressTxIndexMaxRefs && pushes_ - lastDeepLook_ >= ExpressTxIndexMaxRefs;
  // Must precede the loop, which then cuts down to the lower limit. The loop cuts the whole
  // stretch, not just refs_, so that a covered height never lacks its reference.
  if (fallBack) refsKept_ = ExpressTxIndexMaxRefs;
  // Too many referring transactions: drop the oldest.
  while (refs_.size() > refsKept_) CutBelow(refs_.front().first + 1);
  if (fallBack) {
    refs_.shrink_to_fit();
    refHeights_.rehash(0);
  }
}

}  // namespace qc::ledger::account
