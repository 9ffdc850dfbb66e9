#include "ledger/account/expressindex.h"

#include <algorithm>

namespace qc::ledger::account {

using types::RoundNum;
using types::TxHeight;

void ExpressTxIndex::Pushed(TxHeight h, RoundNum round, bool express, bool onStretch) {
  if (Empty() || h != to_ || !onStretch) {
    Clear();
    from_ = h;
  }
  to_ = h + 1;
  if (runs_.empty() || runs_.back().second != round) runs_.emplace_back(h, round);
  if (express) express_.push_back(h);
  trim();
}

void ExpressTxIndex::Seen(TxHeight h, RoundNum round, bool express, bool isTop) {
  if (Empty()) {
    if (!isTop || h < 0) return;
    Clear();
    from_ = h;
    to_ = h + 1;
    runs_.emplace_back(h, round);
    if (express) express_.push_back(h);
    return;
  }
  if (h != from_ - 1 || runs_.size() >= ExpressTxIndexMaxRuns || express_.size() >= ExpressTxIndexMaxRuns) return;
  from_ = h;
  if (runs_.front().second == round)
    runs_.front().first = h;
  else
    runs_.emplace_front(h, round);
  if (express) express_.push_front(h);
}

void ExpressTxIndex::CutFrom(TxHeight h) {
  if (Empty() || h >= to_) return;
  if (h <= from_) {
    Clear();
    return;
  }
  to_ = h;
  while (!runs_.empty() && runs_.back().first >= h) runs_.pop_back();
  while (!express_.empty() && express_.back() >= h) express_.pop_back();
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
  runs_.front().first = h;
  while (!express_.empty() && express_.front() < h) express_.pop_front();
}

void ExpressTxIndex::Clear() {
  from_ = to_ = 0;
  runs_.clear();
  express_.clear();
}

std::pair<TxHeight, RoundNum> ExpressTxIndex::RunAt(TxHeight h) const {
  auto it = std::upper_bound(runs_.begin(), runs_.end(), h,
                             [](TxHeight v, const std::pair<TxHeight, RoundNum>& r) { return v < r.first; });
  // Covers(h) puts h at or above the first run's lowest height.
  if (it == runs_.begin()) return {from_, runs_.empty() ? 0 : runs_.front().second};
  --it;
  return *it;
}

std::vector<TxHeight> ExpressTxIndex::ExpressIn(TxHeight lo, TxHeight hi) const {
  std::vector<TxHeight> out;
  auto end = std::upper_bound(express_.begin(), express_.end(), hi);
  for (auto it = end; it != express_.begin();) {
    --it;
    if (*it < lo) break;
    out.push_back(*it);
  }
  return out;
}

void ExpressTxIndex::trim() {
  while (runs_.size() > ExpressTxIndexMaxRuns || express_.size() > ExpressTxIndexMaxRuns) {
    // Drop the bottom run; with one run left, the oldest express height.
    const TxHeight next = runs_.size() > 1 ? runs_[1].first : express_.front() + 1;
    CutBelow(next);
  }
}

}  // namespace qc::ledger::account
