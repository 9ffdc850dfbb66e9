// A run of one shard's round-state history as world sync exchanges it: the
// round states (ascending), the incentive records and pivot states that go
// with them (newest first) and the shard's stake locks.
//
// Written form (binary codec, counts in 7-bit groups, least significant
// group first): the round states; the incentive records; the pivot states;
// the stake locks as pairs (address 24, count, each lock: Round 4, the
// amounts as count and (VM engine 24, Currency) pairs, Disabled 4). Counts
// are checked against the bytes left before anything is allocated.
//
// Records received from a peer are checked with VerifyLinks (and, after a
// split, IsSplitFrom) before they are restored. Runs on the node's
// processing thread; no locks.
#pragma once

#include <optional>
#include <utility>
#include <vector>

#include "ledger/roundstate/roundstate.h"
#include "ledger/store/worldstorage.h"
#include "ledger/world/worldshardinfo.h"
#include "ledger/world/worldshardpivotstate.h"

namespace qc::ledger::world {

using types::Address;
using types::ByteReader;
using types::Digest;
using types::RoundNum;
using types::Writer;

// Smallest written sizes of the parts.
inline constexpr uint64_t MinLockStakePairSize = 25;
inline constexpr uint64_t MinLockStakeInfoSize = 9;
inline constexpr uint64_t LockStakeAmountMinSize = 24 + types::MinCurrencySize;

Error writeLockStakeInfo(Writer& w, const store::LockStakeInfo& info);
Error readLockStakeInfo(ByteReader& r, store::LockStakeInfo& info);

struct ShardRSSyncInfo {
  std::vector<roundstate::RoundState> RoundStates;
  std::vector<roundstate::IncentiveInfo> Incentives;
  std::vector<ShardPivotState> PivotStates;
  std::vector<std::pair<Address, std::vector<store::LockStakeInfo>>> lockStakes;  // ascending addresses

  Error Write(Writer& w) const;
  // Also refuses stake locks whose addresses are not strictly ascending.
  Error Read(ByteReader& r);

  // Whether the round states, incentive records and pivot states hang
  // together, for a sync up to currentRound. Errors: "no shard rs to
  // restore", "shard rs link failure", "invalid incentive info", "invalid
  // pivot states", "invalid prev link of pivot state", "not enough pivot
  // states".
  Error VerifyLinks(RoundNum currentRound) const;
  // Run on the record of a newly split shard: whether it starts as its
  // parent's record does. Errors: "not match incentive", "not match pivot
  // state", "not match rs".
  Error IsSplitFrom(const ShardRSSyncInfo& parent, RoundNum addShardRound) const;

  store::LockStakes lockStakeMap() const;
  // Fills the record from si: its round state at round (the greatest stored
  // round not above it) and the predecessors above bottomRound, ascending;
  // its incentive records, pivot states and stake locks.
  void GetShardRSSyncInfo(ShardInfo& si, RoundNum round, RoundNum bottomRound, const store::ShardsStorage& st);
  // The round states follow each other by PrevNextRound and PrevLink.
  Error verifyRoundStateLinks() const;
};

// What rebuilding a shard's record from the node's own ledger reads of that
// ledger.
class IShardRecoveryLedger {
 public:
  virtual ~IShardRecoveryLedger() = default;
  // The round of the ledger's latest round state.
  virtual RoundNum GetLatestRSRound() = 0;
  // The ledger's round states from round from up to round to.
  virtual std::vector<roundstate::RoundState> GetRoundStateList(RoundNum from, RoundNum to) = 0;
  // The incentive record of the ledger's epoch state with this hash.
  virtual std::optional<roundstate::IncentiveInfo> GetIncentiveByHash(const Digest& hash) = 0;
  // The ledger's pivot state of this round converted with prevLink.
  virtual std::optional<ShardPivotState> ConvertPivotStateAtRound(RoundNum round, const Digest& prevLink) = 0;
  // The round state the ledger's round-state chain holds for this round.
  virtual std::optional<roundstate::RoundState> GetChainRoundState(RoundNum round) = 0;
};

// The record of the node's own shard rebuilt from si and its ledger; absent
// when si has no round state, incentive record or pivot state to start from,
// or when the result does not hang together.
std::optional<ShardRSSyncInfo> MakeShardInfoRecoveryDataFromLedger(ShardInfo& si, IShardRecoveryLedger& l,
                                                                   const store::ShardsStorage& st);

}  // namespace qc::ledger::world
