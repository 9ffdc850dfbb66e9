// Tickets: a map from ticket id to a shared ticket record under one mutex.
//
// The node keeps its fast-track tickets and its channels in maps of this
// kind. Records are held by shared pointer: a record handed out by Get stays
// valid after it left the map, and a stored record changed in place is seen
// by every holder. Every operation holds the map's mutex for its whole run,
// callbacks included, so a callback must not call back into the same map.
// Enumeration order is unspecified.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "network/netsub/nodeid/nodeid.h"

namespace qc::network::peerxnet::fast_track {

using netsub::nodeid::TicketID;

struct TicketIDHash {
  size_t operator()(const TicketID& t) const noexcept {
    // Ticket ids are random past the kind byte: eight of those bytes
    // spread well enough.
    size_t h = 0;
    for (size_t i = 1; i < 9; ++i) h = (h << 8) ^ t[i] ^ (h >> 56);
    return h ^ t[0];
  }
};

template <class T>
class Tickets {
 public:
  using Ptr = std::shared_ptr<T>;

  // Makes the map empty.
  void Init() {
    std::lock_guard g(m_);
    v_.clear();
  }
  // Stores the record under the id, replacing any other.
  void Put(const TicketID& id, Ptr rec) {
    std::lock_guard g(m_);
    v_.insert_or_assign(id, std::move(rec));
  }
  // The record, or none.
  Ptr Get(const TicketID& id) const {
    std::lock_guard g(m_);
    auto it = v_.find(id);
    return it == v_.end() ? nullptr : it->second;
  }
  void Delete(const TicketID& id) {
    std::lock_guard g(m_);
    v_.erase(id);
  }
  // For a known id, calls fn with the stored record: a null result removes
  // the entry, another record replaces it, the same one keeps it. Returns
  // the record stored before the call; none (fn not called) for an unknown
  // id.
  Ptr Modify(const TicketID& id, const std::function<Ptr(const Ptr&)>& fn) {
    std::lock_guard g(m_);
    auto it = v_.find(id);
    if (it == v_.end()) return nullptr;
    Ptr before = it->second;
    Ptr after = fn(before);
    if (!after) {
      v_.erase(it);
    } else if (after != before) {
      it->second = std::move(after);
    }
    return before;
  }
  // All records for which cond is true.
  std::vector<Ptr> CollectIf(const std::function<bool(const Ptr&)>& cond) const {
    std::lock_guard g(m_);
    std::vector<Ptr> out;
    for (const auto& [id, rec] : v_)
      if (cond(rec)) out.push_back(rec);
    return out;
  }
  // Calls fn for the records in turn; stops after the first true.
  void Enum(const std::function<bool(const TicketID&, const Ptr&)>& fn) const {
    std::lock_guard g(m_);
    for (const auto& [id, rec] : v_)
      if (fn(id, rec)) return;
  }
  std::vector<TicketID> GetIDList() const {
    std::lock_guard g(m_);
    std::vector<TicketID> out;
    out.reserve(v_.size());
    for (const auto& kv : v_) out.push_back(kv.first);
    return out;
  }
  size_t Len() const {
    std::lock_guard g(m_);
    return v_.size();
  }

 private:
  mutable std::mutex m_;
  std::unordered_map<TicketID, Ptr, TicketIDHash> v_;
};

}  // namespace qc::network::peerxnet::fast_track
