// A list of callbacks waiting for one event, run once, in registration order,
// when the event comes. A non-empty text key keeps a waiter from registering
// twice. No locking: one owner thread.
#pragma once

#include <functional>
#include <set>
#include <string>
#include <vector>

namespace qc::util::cbmanager {

class KeyedCallbackList {
 public:
  // Appends the callback unless `id` is non-empty and already registered.
  void Add(const std::string& id, std::function<void()> callback);
  // Drops every callback without running it.
  void Clear();
  // Empties the list, then runs the taken callbacks in order. Callbacks added
  // while running land in the emptied list and run at the next Call.
  void Call();

  std::size_t Len() const { return callbacks_.size(); }

 private:
  struct keyedCallback {
    std::string id;
    std::function<void()> callback;
  };
  std::set<std::string> index_;
  std::vector<keyedCallback> callbacks_;
};

}  // namespace qc::util::cbmanager
