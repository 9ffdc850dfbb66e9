// Committee rounds, consensus seeds, the emergency level and the vote
// history of a shard ledger's round states.
//
// Committee rounds of round R with duration d: R and R - 1 (the newest
// rounds, taken without looking at round states), then, walking back, the
// NextRound of the state in force at the round before the last one taken,
// until d rounds are taken or the walk reaches round 0. The last entry is
// the bottom round of the committee. Three variants differ only in where the
// states come from: the ledger's round-state chain, a shard's round states
// in the world view, and the world round states.
//
// Seeds: BLAKE2b-256 of the round (4 bytes big-endian) and a root two rounds
// back: the world round state's RootHash for the world seed, the shard round
// state's AcctHash for the shard seed (blank when there is none).
//
// Emergency level: how far the world view lags two rounds back plus, over
// the 10 world round states behind that, every shard round difference above
// 1 minus 1.
//
// Vote history: one walk over the validated round states of an epoch gives,
// per account, newest first, the rounds in which it proposed, sub-proposed
// or voted, from which every account's vote credit is computed without
// walking the chain again.
//
// All on the node's processing thread; no locks.
#pragma once

#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

#include "ledger/account/account_summarize.h"
#include "ledger/roundstate/roundstatechain.h"
#include "ledger/world/worldview.h"

namespace qc::ledger::world {

using types::Digest;
using types::RoundNum;

inline constexpr int FIXED_COMMITTEE_ROLLING = 2;
inline constexpr int RS_COMMITTEE_ROLLING = 7;
inline constexpr int WRS_COMMITTEE_ROLLING = 7;
inline constexpr RoundNum stable_wrs_round = 2;
inline constexpr int emergencyRoundSpan = 10;
inline constexpr int emergencyRoundDiff = 1;

// previous(r): the round before r in the committee walk (0 ends it).
using PreviousRoundFn = std::function<RoundNum(RoundNum)>;

std::vector<RoundNum> _collectCommitteeRounds(RoundNum round, int duration, const PreviousRoundFn& previous);

// The committee rounds over any source of round states: stateAt(r) is the
// NextRound of the state in force at r, none when there is none.
using StateRoundAtFn = std::function<std::optional<RoundNum>(RoundNum)>;
std::vector<RoundNum> collectCommitteeRoundsOver(RoundNum round, int duration, const StateRoundAtFn& stateAt);

std::vector<RoundNum> CollectRSCommitteeRounds(roundstate::LedgerRoundStates& chain, RoundNum round, int duration);
// A shard's round states in the world view: shardStateAt(r) is the newest
// stored state of that shard at or before r.
std::vector<RoundNum> CollectShardRSCommitteeRounds(
    const std::function<roundstate::RoundStatePtr(RoundNum)>& shardStateAt, RoundNum round, int duration);
std::vector<RoundNum> CollectWRSCommitteeRounds(const IWorldView& world, RoundNum round, int duration);

// (seed, ok): ok when the world round state two rounds back exists, is
// validated, is that very round and the round is above 1.
std::pair<Digest, bool> GetConsensusSeedHash(const IWorldView& world, RoundNum round);
Digest GetShardConsensusSeedHash(roundstate::LedgerRoundStates& chain, RoundNum round);

using WorldRoundStateGetter = std::function<WRSCorePtr(RoundNum)>;
int GetEmergencyLevel(types::ShardNum shard, RoundNum round, const WorldRoundStateGetter& getter);

// The vote history of the validated round states whose NextRound lies in
// [start, end), walking back from the state in force at end - 1. A proposer
// that also sub-proposed the same round is reported through the assertion
// function and kept as proposer.
account::RSVoteHistory collectRSVoteHistory(roundstate::LedgerRoundStates& chain, RoundNum start, RoundNum end);
// The same over any getter of round states (the state in force at a round).
account::RSVoteHistory collectRSVoteHistoryOver(const roundstate::GetRSFn& getRS, RoundNum start, RoundNum end);

}  // namespace qc::ledger::world
