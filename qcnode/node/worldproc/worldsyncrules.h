// The arithmetic of the world sync that does not need the world context:
// rebuilding the round clock from a peer's round, the jump rounds of a chain
// answer, the trimming of a shard answer, the depth of a shard chain and the
// bottom round of a shard record.
//
// Round values from peers are unsigned 32-bit; differences are taken in
// signed 64-bit arithmetic so that none wraps.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "ledger/world/worldshardinfo_sync.h"
#include "types/core/constants.h"
#include "types/core/round.h"
#include "util/cerrors/error.h"

namespace qc::node::worldproc {

using types::RoundNum;

// The length of a round in nanoseconds of network time.
inline constexpr int64_t WorldSyncRoundNanos = types::ROUND_CYCLE.ns;

struct roundClock {
  RoundNum round = 0;
  types::NetworkTime roundStartTime = 0;
};

// The round and its start at network time now, from a peer's round r and
// the world's round-0 start time: the start of r is r x 120 s after round 0;
// each whole 120 s that now lies more than 120 s past it moves the round on.
// Exactly 120 s does not. "round clock overflow" when the times or the round
// leave their ranges.
Result<roundClock> calculateRoundClock(types::NetworkTime now, types::NetworkTime round0Start, RoundNum r);

// The jump rounds of a chain answer ending at round t: for e = 1, 2, ...
// while t > 10^e + e - 1, the round floor(t / 10^e) x 10^e + e - 1.
std::vector<RoundNum> wrsChainJumpCandidates(RoundNum t);

// The start round of the full part of a chain answer: fromRound, or for a
// request of the whole chain (not lacking) with toRound above 14 the larger
// of fromRound and toRound - 14; back to fromRound when the state in force
// at that start links directly to fromRound (prevNextRoundAt gives that
// state's PrevNextRound, none without a state).
RoundNum wrsChainListStart(RoundNum fromRound, RoundNum toRound, bool lacking,
                           const std::function<std::optional<RoundNum>(RoundNum)>& prevNextRoundAt);

// Drops from a shard answer what the answering node added after it picked
// the round states: incentive records newer than the last round state, and
// pivot states newer than the first remaining incentive record's EndRound.
// Without round states, or without an incentive record left, no pivot
// state is kept either.
void trimShardRSSyncInfo(ledger::world::ShardRSSyncInfo& info);

// Whether a shard chain of held round states (walked back from the latest
// through PrevNextRound, rounds given newest first) is deep enough: at
// least 7 states, or an oldest state of round 1.
bool isShardChainDeepEnough(const std::vector<RoundNum>& roundsNewestFirst);

// The bottom round of an answering node's shard record: the smaller of
// wrsNextRound - roundDiff (0 when the difference is unknown or larger than
// the round) and the 9th newest stored round.
RoundNum shardSyncBottomRound(RoundNum wrsNextRound, std::optional<uint16_t> roundDiff, RoundNum ninthNewestRound);

// The first round whose held shard notice a committee member sends again
// after a world round state of next round n that knew its shard d rounds
// behind (d = -1: not at all): n - d + 1, never below 0.
int64_t resendNoticeFirstRound(RoundNum n, int64_t d);

}  // namespace qc::node::worldproc
