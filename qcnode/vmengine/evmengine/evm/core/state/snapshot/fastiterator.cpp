/*
 * Merges the sorted iterators of all layers into one pass in hash order, where the newest layer
 * wins for each hash and deleted entries are skipped. init places each iterator on a distinct hash
 * and sorts them; next moves one on and restores that state, so the front iterator is always the
 * current entry. The first error stops the pass, since going on without a layer could expose
 * outdated values below it.
 */
#include <algorithm>
#include <map>

#include "util/strfmt/strfmt.h"
#include "vmengine/evmengine/evm/core/state/snapshot/iterator.h"

namespace qc::vmengine::evmengine::evm::core::state::snapshot {

using util::strfmt::Sprintf;

Result<std::unique_ptr<fastIterator>> newFastIterator(std::shared_ptr<layer> top, const common::Hash& account,
                                                     const common::Hash& seek, bool accountIterator) {
  std::unique_ptr<fastIterator> fi(new fastIterator());
  fi->account_ = accountIterator;
  int depth = 0;
  for (std::shared_ptr<layer> cur = std::move(top); cur; cur = cur->Parent(), depth++) {
    if (accountIterator) {
      // Priority is the depth, so a smaller number means a newer layer.
      fi->iterators_.push_back({cur->AccountIterator(seek), depth});
      continue;
    }
    auto [it, destructed] = cur->StorageIterator(account, seek);
    fi->iterators_.push_back({std::move(it), depth});
    // Deeper layers hold only slots of the account's earlier life.
    if (destructed) break;
  }
  fi->init();
  return fi;
}

bool fastIterator::advance(weightedIterator& w) {
  if (w.it->Next()) return true;
  // The end of a layer and a failure look alike from Next, so Error has to be asked; the first one
  // is kept.
  if (auto err = w.it->Error(); err && !fail_) fail_ = err;
  return false;
}

bool fastIterator::less(size_t i, size_t j) const {
  common::Hash a = iterators_[i].it->Hash(), b = iterators_[j].it->Hash();
  if (a != b) return a < b;
  return iterators_[i].priority < iterators_[j].priority;
}

void fastIterator::init() {
  std::map<common::Hash, size_t> positions;
  for (size_t i = 0; i < iterators_.size(); i++) {
    for (;;) {
      if (!advance(iterators_[i])) {
        iterators_[i].it->Release();
        iterators_[i] = std::move(iterators_.back());
        iterators_.pop_back();
        i--;  // the moved element is handled next (wraps to the loop's increment)
        break;
      }
      common::Hash h = iterators_[i].it->Hash();
      auto p = positions.find(h);
      if (p == positions.end()) {
        positions[h] = i;
        break;
      }
      // The older of two iterators on one hash steps on. A swap can be needed because removals
      // reorder the list: if layer 1 of 0 to 3 is empty, layer 3 takes its place and is handled
      // before layer 2.
      if (iterators_[p->second].priority < iterators_[i].priority) continue;
      std::swap(iterators_[p->second], iterators_[i]);
    }
  }
  std::sort(iterators_.begin(), iterators_.end(), [](const weightedIterator& a, const weightedIterator& b) {
    common::Hash x = a.it->Hash(), y = b.it->Hash();
    if (x != y) return x < y;
    return a.priority < b.priority;
  });
  initiated_ = false;
}

bool fastIterator::next(size_t idx) {
  if (!advance(iterators_[idx])) {
    iterators_[idx].it->Release();
    iterators_.erase(iterators_.begin() + static_cast<std::ptrdiff_t>(idx));
    return !fail_ && !iterators_.empty();
  }
  size_t i = idx;
  // Example: layer 1 at 3, layer 0 at 5, layer 2 at 7. Layer 1 steps to 5 and, being older, moves
  // behind layer 0; the equal neighbour then makes it step again.
  while (i + 1 < iterators_.size() && less(i + 1, i)) {
    std::swap(iterators_[i], iterators_[i + 1]);
    i++;
  }
  // Two layers on one hash: the staler one steps past it.
  if (i + 1 < iterators_.size() && iterators_[i + 1].it->Hash() == iterators_[i].it->Hash()) {
    next(i + 1);
    return !fail_;
  }
  if (i > 0 && iterators_[i - 1].it->Hash() == iterators_[i].it->Hash()) {
    next(i);
    return !fail_;
  }
  return true;
}

bool fastIterator::readCurrent(bool* present) {
  auto& w = iterators_[0];
  if (account_) {
    curAccount_ = static_cast<AccountIterator*>(w.it.get())->Account();
    *present = curAccount_.has_value();
  } else {
    curSlot_ = static_cast<StorageIterator*>(w.it.get())->Slot();
    *present = curSlot_.has_value();
  }
  // Checked after the value is read, so a failed read is not mistaken for a deleted entry.
  if (auto err = w.it->Error()) {
    fail_ = err;
    return false;
  }
  return true;
}

bool fastIterator::Next() {
  if (fail_ || iterators_.empty()) return false;
  bool present = false;
  // init already placed the iterators on their first entries, so the first call reads without
  // moving.
  if (!initiated_) {
    initiated_ = true;
    if (!readCurrent(&present)) return false;
    if (present) return true;
  }
  for (;;) {
    if (!next(0)) return false;
    if (!readCurrent(&present)) return false;
    if (present) return true;
  }
}

common::Hash fastIterator::Hash() { return iterators_.empty() ? common::Hash{} : iterators_[0].it->Hash(); }

void fastIterator::Release() {
  for (auto& w : iterators_) w.it->Release();
  iterators_.clear();
}

std::string fastIterator::Debug() const {
  std::string out;
  for (const auto& w : iterators_) out += Sprintf("[p=%v v=%v] ", w.priority, static_cast<int>(w.it->Hash()[0]));
  return out + "\n";
}

}  // namespace qc::vmengine::evmengine::evm::core::state::snapshot
