/*
 * Functions on round numbers, times and lists that need nothing beyond their arguments. They share
 * no state and no call order, and only the trim changes what it is given. Rounds are unsigned, so
 * each subtraction of a round is either guarded by a comparison or done in signed 64 bits; the
 * clock also checks its multiplication and addition.
 */
#include "node/worldproc/worldsyncrules.h"

#include <algorithm>
#include <limits>

namespace qc::node::worldproc {

Result<roundClock> calculateRoundClock(types::NetworkTime now, types::NetworkTime round0Start, RoundNum r) {
  int64_t off = 0;
  int64_t start = 0;
  // The largest round times 120 s is about 5.2e20 ns, beyond int64, so a peer's r alone can
  // overflow here.
  if (__builtin_mul_overflow(static_cast<int64_t>(r), WorldSyncRoundNanos, &off) ||
      __builtin_add_overflow(off, round0Start, &start))
    return Error::Text("round clock overflow");
  roundClock c{r, start};
  int64_t past = 0;
  if (__builtin_sub_overflow(now, start, &past)) return Error::Text("round clock overflow");
  // When now lies before the start of r, past is negative and r is kept, with a start in the
  // future.
  if (past > WorldSyncRoundNanos) {
    const int64_t k = past / WorldSyncRoundNanos;
    if (static_cast<int64_t>(r) + k > static_cast<int64_t>(std::numeric_limits<RoundNum>::max()))
      return Error::Text("round clock overflow");
    c.roundStartTime = start + k * WorldSyncRoundNanos;  // <= now, no overflow
    c.round = static_cast<RoundNum>(static_cast<int64_t>(r) + k);
  }
  return c;
}

std::vector<RoundNum> wrsChainJumpCandidates(RoundNum t) {
  std::vector<RoundNum> out;
  const uint64_t tt = t;
  uint64_t p = 10;
  // For 1234 this gives 1230, 1201 and 1002, then stops because 1234 is not above 10003. In 64
  // bits p can reach 10^10, past the largest round.
  for (uint64_t e = 1; tt > p + e - 1; ++e, p *= 10) out.push_back(static_cast<RoundNum>(tt / p * p + e - 1));
  return out;
}

RoundNum wrsChainListStart(RoundNum fromRound, RoundNum toRound, bool lacking,
                           const std::function<std::optional<RoundNum>(RoundNum)>& prevNextRoundAt) {
  RoundNum s = fromRound;
  // The test on 14 also keeps the unsigned subtraction from wrapping.
  if (!lacking && toRound > 14) s = std::max(fromRound, toRound - 14);
  if (s != fromRound && prevNextRoundAt) {
    const auto prev = prevNextRoundAt(s);
    if (prev && *prev == fromRound) s = fromRound;
  }
  return s;
}

void trimShardRSSyncInfo(ledger::world::ShardRSSyncInfo& info) {
  if (info.RoundStates.empty()) {
    info.Incentives.clear();
    info.PivotStates.clear();
    return;
  }
  const RoundNum last = info.RoundStates.back().Core.NextRound;
  // Both lists must run newest first, as only a prefix is erased. If no record fits, find_if
  // returns the end and the list is emptied.
  auto firstInc = std::find_if(info.Incentives.begin(), info.Incentives.end(),
                               [last](const ledger::roundstate::IncentiveInfo& i) { return i.Round <= last; });
  info.Incentives.erase(info.Incentives.begin(), firstInc);
  if (info.Incentives.empty()) {
    info.PivotStates.clear();
    return;
  }
  const RoundNum end = info.Incentives.front().EndRound;
  auto firstPivot = std::find_if(info.PivotStates.begin(), info.PivotStates.end(),
                                 [end](const ledger::world::ShardPivotState& p) { return p.round <= end; });
  info.PivotStates.erase(info.PivotStates.begin(), firstPivot);
}

bool isShardChainDeepEnough(const std::vector<RoundNum>& roundsNewestFirst) {
  if (roundsNewestFirst.size() >= 7) return true;
  return !roundsNewestFirst.empty() && roundsNewestFirst.back() == 1;
}

RoundNum shardSyncBottomRound(RoundNum wrsNextRound, std::optional<uint16_t> roundDiff, RoundNum ninthNewestRound) {
  RoundNum c = 0;
  if (roundDiff && *roundDiff <= wrsNextRound) c = wrsNextRound - *roundDiff;
  return std::min(c, ninthNewestRound);
}

int64_t resendNoticeFirstRound(RoundNum n, int64_t d) { return std::max<int64_t>(0, static_cast<int64_t>(n) - d + 1); }

}  // namespace qc::node::worldproc
