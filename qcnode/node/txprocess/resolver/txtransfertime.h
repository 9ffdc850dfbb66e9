// How long proposed transactions take to reach this node: the time from a
// transaction's own round and time stamp to the moment its proposal is taken
// in, averaged over the few most recent transaction rounds seen.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "types/core/round.h"
#include "types/tx/tx.h"

namespace qc::node::txprocess::resolver {

class TxTransferTimeChecker {
 public:
  using TimeDuration = int64_t;  // nanoseconds

  static constexpr TimeDuration ROUND_DURATION = 120'000'000'000;
  static constexpr TimeDuration TIME_STAMP_UNIT = 2'000'000;

  TxTransferTimeChecker() { Init(); }
  void Init();
  // One measurement of tx taken in at (curRound, curOffset); future stamps,
  // times above one round and kinds with a synthetic stamp are ignored.
  void Register(types::RoundNum curRound, types::TimeStamp curOffset, const types::TxData* tx);
  // The average over all units, truncated; 0 without a measurement.
  TimeDuration GetAverageTransferTime() const;

  struct unit {
    TimeDuration sum = 0;
    uint32_t count = 0;
    types::RoundNum round = 0;
  };
  // Oldest first.
  const std::vector<std::shared_ptr<unit>>& History() const { return history; }

 private:
  std::vector<std::shared_ptr<unit>> history;
};

}  // namespace qc::node::txprocess::resolver
