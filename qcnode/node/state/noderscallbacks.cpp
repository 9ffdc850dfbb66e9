#include "node/state/noderscallbacks.h"

#include <utility>
#include <vector>

namespace qc::node::state {

void ShardRSCallbacks::Register(types::ShardNum shard, types::RoundNum round, const std::string& key,
                                std::function<void()> onArrive, std::function<void()> onExpire) {
  waiters& w = lists_[shard][round];
  // Both lists take the same keys in the same order, so a key refused by
  // one is refused by the other.
  if (!onArrive) onArrive = [] {};
  if (!onExpire) onExpire = [] {};
  w.arrive.Add(key, std::move(onArrive));
  w.expire.Add(key, std::move(onExpire));
}

void ShardRSCallbacks::OnReceive(types::ShardNum shard, types::RoundNum round) {
  auto s = lists_.find(shard);
  if (s == lists_.end()) return;
  if (s->second.empty()) {
    lists_.erase(s);
    return;
  }
  std::vector<waiters> expired;
  waiters due;
  bool hasDue = false;
  auto& rounds = s->second;
  for (auto it = rounds.begin(); it != rounds.end() && it->first <= round;) {
    if (it->first < round) {
      expired.push_back(std::move(it->second));
    } else {
      due = std::move(it->second);
      hasDue = true;
    }
    it = rounds.erase(it);
  }
  if (rounds.empty()) lists_.erase(s);
  // The map no longer holds these lists: functions that register again land
  // in fresh ones.
  for (waiters& w : expired) w.expire.Call();
  if (hasDue) due.arrive.Call();
}

void ShardRSCallbacks::ExpireAll() {
  auto all = std::move(lists_);
  lists_.clear();
  for (auto& [shard, rounds] : all)
    for (auto& [round, w] : rounds) w.expire.Call();
}

std::size_t ShardRSCallbacks::Waiting(types::ShardNum shard, types::RoundNum round) const {
  auto s = lists_.find(shard);
  if (s == lists_.end()) return 0;
  auto r = s->second.find(round);
  return r == s->second.end() ? 0 : r->second.arrive.Len();
}

std::size_t ShardRSCallbacks::RoundCount(types::ShardNum shard) const {
  auto s = lists_.find(shard);
  return s == lists_.end() ? 0 : s->second.size();
}

}  // namespace qc::node::state
