/*
 * Measures how long transactions take to arrive. Register turns round and stamp differences into
 * nanoseconds and adds them to a unit per transaction round, and GetAverageTransferTime divides
 * the summed durations by the summed counts.
 */
#include "node/txprocess/resolver/txtransfertime.h"

#include "types/tx/txkinds.h"

namespace qc::node::txprocess::resolver {

void TxTransferTimeChecker::Init() {
  history.clear();
  history.reserve(4);
}

void TxTransferTimeChecker::Register(types::RoundNum curRound, types::TimeStamp curOffset, const types::TxData* tx) {
  if (!tx || types::IsSyntheticTimeStampTx(*tx)) return;
  const types::RoundNum txRound = tx->Round;
  const TimeDuration d =
      (static_cast<int64_t>(curRound) - static_cast<int64_t>(txRound)) * ROUND_DURATION +
      (static_cast<int64_t>(curOffset) - static_cast<int64_t>(tx->TimeStamp)) * TIME_STAMP_UNIT;
  if (d < 0 || d > ROUND_DURATION) return;
  // A round no newer than the last unit's joins that unit, so rounds in history strictly rise.
  if (!history.empty() && history.back()->round >= txRound) {
    history.back()->sum += d;
    history.back()->count++;
    return;
  }
  auto u = std::make_shared<unit>(unit{d, 1, txRound});
  // At five units only the last three stay, so four remain after the push.
  if (history.size() >= 5) history.erase(history.begin(), history.end() - 3);
  history.push_back(std::move(u));
}

TxTransferTimeChecker::TimeDuration TxTransferTimeChecker::GetAverageTransferTime() const {
  TimeDuration sum = 0;
  uint32_t count = 0;
  for (const auto& u : history) {
    sum += u->sum;
    count += u->count;
  }
  if (count == 0) return 0;
  return sum / static_cast<TimeDuration>(count);
}

}  // namespace qc::node::txprocess::resolver
