// Callbacks that wait for a given shard's round state of a given round.
//
// Each waiter registers an arrival function and, optionally, an expiry
// function under a text key; a non-empty key already waiting for the same
// shard and round makes the registration do nothing. When a round state of
// the shard arrives, the waiters of every older round of that shard end
// through their expiry functions (that round state will not come any more),
// then the waiters of the round itself run their arrival functions. Either
// way a waiter's list is taken out of the map before any of its functions
// runs, so every waiter ends exactly once, and a function may register again.
// Node thread only.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <string>

#include "types/core/round.h"
#include "util/cbmanager/cbmanager.h"

namespace qc::node::state {

class ShardRSCallbacks {
 public:
  void Register(types::ShardNum shard, types::RoundNum round, const std::string& key, std::function<void()> onArrive,
                std::function<void()> onExpire = nullptr);
  // A round state of the shard for the round has arrived.
  void OnReceive(types::ShardNum shard, types::RoundNum round);
  // Ends every waiter through its expiry function (recovery, end of node).
  void ExpireAll();

  // Waiters of the shard and round (0 when none).
  std::size_t Waiting(types::ShardNum shard, types::RoundNum round) const;
  // Rounds of the shard that have waiters.
  std::size_t RoundCount(types::ShardNum shard) const;

 private:
  struct waiters {
    util::cbmanager::KeyedCallbackList arrive;
    util::cbmanager::KeyedCallbackList expire;
  };
  std::map<types::ShardNum, std::map<types::RoundNum, waiters>> lists_;
};

}  // namespace qc::node::state
