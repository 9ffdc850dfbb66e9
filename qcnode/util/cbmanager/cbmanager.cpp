/*
 * Keeps waiting callbacks in a vector, beside a set of their non-empty keys that refuses
 * duplicates.
 */
#include "util/cbmanager/cbmanager.h"

#include <utility>

namespace qc::util::cbmanager {

void KeyedCallbackList::Add(const std::string& id, std::function<void()> callback) {
  if (!id.empty()) {
    if (!index_.insert(id).second) return;
  }
  callbacks_.push_back({id, std::move(callback)});
}

void KeyedCallbackList::Clear() {
  callbacks_.clear();
  index_.clear();
}

void KeyedCallbackList::Call() {
  std::vector<keyedCallback> taken;
  // Taken out first, because an Add from a callback could reallocate the vector being walked.
  taken.swap(callbacks_);
  index_.clear();
  for (auto& cb : taken) {
    if (cb.callback) cb.callback();
  }
}

}  // namespace qc::util::cbmanager
