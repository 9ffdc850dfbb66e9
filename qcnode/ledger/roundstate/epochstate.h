// Epoch state: the incentive infos of the last epoch changes and the pivot
// states that govern the current and the previous epochs, newest first.
//
// It answers which pivot state, pivot round and epoch number hold at a
// round, records each epoch change (setChangeEpoch), keeps its pivot states
// in the etc table of the shard under "PivotStates" (a count byte, then the
// states in their readable form, newest first) and accepts epoch data from
// peers during sync. Incentive infos travel inside round states and are kept
// in memory only.
//
// Every change is all or nothing: an epoch change or a restore that fails a
// check, or whose pivot states cannot be stored, leaves the lists as they
// were. Incentive infos and pivot states are chained (each PrevLink / prevLink
// is the hash of the next older one); changes that would break the chain are
// refused.
//
// ShardEpochs is the shard ledger's side of it: the epoch state with the
// round of the last split-table choice, the etc table, the world view and the
// pivot-state maker of the epoch change.
//
// Used on the node's processing thread; no locks.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "ledger/account/pivotstate.h"
#include "ledger/account/pivotstate_vote.h"
#include "ledger/roundstate/roundstate.h"
#include "ledger/store/worldstorage.h"
#include "types/core/digest.h"
#include "types/core/round.h"
#include "util/cerrors/error.h"

namespace qc::ledger::roundstate {

inline constexpr size_t EpochStateKeep = 3;
// The etc key of the stored pivot states.
inline constexpr std::string_view PivotStatesKey = "PivotStates";
// The most pivot states the stored record can count.
inline constexpr size_t MaxStoredPivotStates = 0xFF;

using IncentiveInfoPtr = std::shared_ptr<IncentiveInfo>;

// Makes the pivot state of an epoch change: (check round = the info's
// NewEpochRound, pivot round = its EndRound, the info, the vote history).
using PivotStateMaker = std::function<Result<account::PivotStatePtr>(
    RoundNum checkRound, RoundNum pivotRound, const IncentiveInfo& info, const account::RSVoteHistory* history)>;
// Collects the vote history of the rounds [start, end]; may give none.
using VoteHistoryCollector =
    std::function<std::shared_ptr<account::RSVoteHistory>(RoundNum startRound, RoundNum endRound)>;

class EpochState {
 public:
  const IncentiveInfo* GetLatestIncentiveInfo() const;
  const IncentiveInfo* GetEffectiveIncentiveInfoAtRound(RoundNum round) const;
  const IncentiveInfo* GetIncentiveInfoByHash(const Digest& d) const;
  types::EpochNum GetEpoch(RoundNum round) const;
  account::PivotState* GetPivotStateAtRound(RoundNum round) const;
  account::PivotState* GetPivotState(RoundNum pivotRound) const;
  RoundNum GetPivotRound(RoundNum round) const;
  Digest GetLatestPivotStateHash() const;
  // The kept info of that hash and every older one, when they form a chain
  // that ends at the genesis epoch or at a link; else nothing.
  std::vector<IncentiveInfoPtr> GetAllIncentiveInfoUntil(const Digest& d) const;
  std::vector<account::PivotStatePtr> GetAllPivotStatesUntil(const Digest& d) const;

  // Loads the stored pivot states (nothing when the table is closed or
  // empty); a missing or unreadable record fails the load.
  Error readEpochState(store::EtcStorage& etc, int64_t tag);
  // Records an epoch change; `round` is not used.
  Error setChangeEpoch(RoundNum round, const IncentiveInfoPtr& info, store::EtcStorage& etc,
                       const PivotStateMaker& maker, const VoteHistoryCollector& collector);
  // Puts a newer pivot state in front (an older or equal one is ignored);
  // refuses one whose prevLink is not the hash of the newest held one.
  Error updatePivotState(const account::PivotStatePtr& p);
  Error writePivotStatesToStorage(store::EtcStorage& etc) const;
  // Takes a newer chained list (newest first); true when it replaced the
  // held infos.
  bool restoreIncentives(const std::vector<IncentiveInfoPtr>& list);
  Error restoreConsensusPivotStates(const std::vector<account::PivotStatePtr>& list, store::EtcStorage& etc);

  std::vector<IncentiveInfoPtr> incentives;         // newest first
  std::vector<account::PivotStatePtr> pivotStates;  // newest first
};

// The stored form of a list of pivot states.
Error WritePivotStateList(types::Writer& w, const std::vector<account::PivotStatePtr>& list);
Result<std::vector<account::PivotStatePtr>> ReadPivotStateList(types::ByteReader& r);

// What the split-table choice needs of the world view.
class IEpochWorldView {
 public:
  virtual ~IEpochWorldView() = default;
  virtual size_t ShardCount() const = 0;
  // The round from which the shard exists.
  virtual RoundNum ShardBaseRound(types::ShardNum shard) const = 0;
  // The shard itself when it existed at the round, else its nearest
  // ancestor that did, else 0.
  virtual types::ShardNum GetShardAtRound(types::ShardNum shard, RoundNum round) const = 0;
};

class ShardEpochs {
 public:
  EpochState& GetEpochState() { return epstate; }
  const EpochState& GetEpochState() const { return epstate; }
  Error SetChangeEpoch(RoundNum round, const IncentiveInfoPtr& info);
  bool RestoreEpochIncentives(const std::vector<IncentiveInfoPtr>& list) { return epstate.restoreIncentives(list); }
  Error RestoreEpochPivotStates(const std::vector<account::PivotStatePtr>& list);
  void ClearSetUseSplitTableOfPivotState() { setUseSplitTableRound = 0; }
  // Chooses the current table of the pivot state at the round: (changed,
  // error 46 "no pivot state" when there is none).
  std::pair<bool, Error> SetUseSplitTableOfPivotState(RoundNum round);

  EpochState epstate;
  RoundNum setUseSplitTableRound = 0;
  store::EtcStorage* etc = nullptr;
  const IEpochWorldView* worldInfo = nullptr;
  types::ShardNum shard = 0;
  PivotStateMaker makePivotState;
  VoteHistoryCollector collectRSVoteHistory;
};

}  // namespace qc::ledger::roundstate
