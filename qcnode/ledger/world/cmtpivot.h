// Pivot making of a shard ledger: the pivot state of an epoch change made
// from the ledger's accounts (live, or an account-trie snapshot of the pivot
// round), the check that a proposed incentive info names the pivot state
// this node would make, the combined summary data of a pivot round with its
// hash and proofs, and the making of the incentive info itself.
//
// The previous pivot state of a pivot round: when the epoch state already
// holds a state of that very round (it is being made again), the one
// governing the round before it, with that state's own prevLink; otherwise
// the one governing the pivot round, linked by its hash.
//
// PivotMaker works over the ledger's accounts, round-state chain, epoch
// state, split planner and evicted-node records; what it needs of the ledger
// core and the world view (which live outside this package) comes through
// IPivotLedger. It keeps the ledger's pending split plan: the one the last
// incentive info decided, cleared when the epoch change makes the pivot
// state.
//
// All on the node's processing thread; no locks.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "ledger/account/account_summarize.h"
#include "ledger/account/pivotstate.h"
#include "ledger/account/pivotstate_vote.h"
#include "ledger/roundstate/epochstate.h"
#include "ledger/world/evicted.h"
#include "ledger/world/incentiveinfo.h"
#include "ledger/world/splitdata.h"
#include "ledger/world/worldview.h"

namespace qc::ledger::world {

using types::Address;
using types::Currency;
using types::Digest;
using types::MerkleProof;
using types::RoundNum;
using types::TokenID;

// The split plan the incentive info decided and the one the pivot state
// gives, when they do not agree (either may be absent).
struct LedgerErrorInconsistentShardSplitPlan {
  std::shared_ptr<SplitPlan> fromIncentiveInfo;
  std::shared_ptr<SplitPlan> fromPivotState;

  static constexpr const char* Text = "inconsistent shard split plan";
  std::string Error() const { return Text; }
  // The detailed form (the value verb with the + flag) names both plans'
  // pivot rounds; any other form is the Error text.
  std::string Format(bool detailed) const;
};

// What pivot making needs of the ledger core and the world view.
class IPivotLedger {
 public:
  virtual ~IPivotLedger() = default;
  virtual int64_t Tag() const = 0;
  // The account exists and is settled in this shard at round - 1.
  virtual bool IsAccountSettledAtRound(const Address& addr, RoundNum round) = 0;
  virtual types::ShardNum Shard() const = 0;
  virtual const IWorldView& World() const = 0;
  virtual std::shared_ptr<account::AccountMPTSnapshot> GetAccountsSnapshot(RoundNum round) = 0;
  // The pivot summary stored with the account for the round (none).
  virtual account::PivotSummaryPtr getAccountPivotSummary(const Address& addr, RoundNum round) = 0;
  virtual Address getHostAddr() = 0;
  // The token that marks reliable nodes (null when none).
  virtual const TokenID* getReliableNodeTokenId() = 0;
  // The hash of the shard pivot state the world side converts the pivot
  // state into, with the given previous link.
  virtual Digest ShardPivotStateHash(const account::PivotState& state, const Digest& prevLink) = 0;
  // Empties the account trie's debug snapshot cache.
  virtual void ClearAccountSnapshotCache() = 0;
};

// A pivot state as the split plan and the eviction draw read it.
class PivotStateSplitView final : public ISplitPivotState {
 public:
  explicit PivotStateSplitView(const account::PivotState& p) : p(p) {}
  RoundNum GetRound() const override { return p.round; }
  RoundNum GetEpochStartRound() const override { return p.checkRound; }
  const account::PivotSummaryInfo* GetPivotInfo(const Address& addr) const override;
  std::vector<Address> PrepareAddrs() const override { return p.PrepareAddrs(); }
  Currency GetEffectiveVoteStake(const account::PivotSummaryInfo& info) const override {
    return p.GetEffectiveVoteStake(info, false);
  }
  bool HasBranchTable() const override { return p.branchTable.has_value(); }
  std::map<Address, uint32_t> VcIndex(bool branch) const override;
  size_t VcTableSize(bool branch) const override;

 private:
  const account::PivotState& p;
};

class PivotMaker final {
 public:
  PivotMaker() = default;
  PivotMaker(const PivotMaker&) = delete;
  PivotMaker& operator=(const PivotMaker&) = delete;

  // ref: the ledger services the summary computation asks (the shard
  // ledger, which implements iRef); without one they are answered from the
  // pieces given here.
  void Init(account::Accounts* accounts, roundstate::LedgerRoundStates* chain, roundstate::EpochState* epstate,
            ShardSplitter* splitter, EvictedNodes* evicted, IPivotLedger* ledger, account::iRef* ref = nullptr);
  // The services passed to the vote-parameter computation.
  account::iRef& Ref();

  // ---- pivot states ----
  struct PreviousPivot {
    const account::PivotState* state = nullptr;
    Digest link{};
    RoundNum round = 0;
    uint32_t totalVoteCredit = 0;
  };
  PreviousPivot previousPivotOf(RoundNum pivotRound) const;
  // None without an account snapshot at the pivot round or with an empty one.
  account::PivotStatePtr calculatePivotState(RoundNum pivotRound, RoundNum prevPivotRound, uint32_t prevTotalVoteCredit,
                                             const Digest& prevLink, bool createTable, bool enableVoteCreditLog);
  // The pivot state of an epoch change; an inconsistent split plan fails it
  // (the details stay in lastSplitPlanError). The pending plan is cleared.
  Result<account::PivotStatePtr> makePivotState(RoundNum checkRound, RoundNum pivotRound,
                                                const roundstate::IncentiveInfo& info,
                                                const account::RSVoteHistory* history);
  // (pivot-state hash, shard-pivot-state hash, error); blank digests when
  // there is no snapshot at the info's EndRound.
  std::tuple<Digest, Digest, Error> CalculatePivotStatesHashFromIncentiveInfo(const roundstate::IncentiveInfo& info);

  // ---- combined summary data ----
  std::pair<std::vector<Digest>, int> getExistingCombinedPivotSummaryData(RoundNum pivotRound,
                                                                          const Address* owner) const;
  std::pair<std::vector<Digest>, int> collectCombinedPivotSummaryData(RoundNum pivotRound, const Address* owner,
                                                                      bool enableVoteCreditLog);
  Digest CalculateCombinedPivotSummaryHash(RoundNum pivotRound);
  std::optional<MerkleProof> GenerateVoteCastCountProof(RoundNum pivotRound, const Address& owner);

  // ---- incentive info ----
  uint32_t calculateTotalVoteCastCount(RoundNum firstRound, RoundNum lastRound);
  // None when the new pivot state cannot be made (no account snapshot at
  // the pivot round, or an empty one).
  std::shared_ptr<roundstate::IncentiveInfo> MakeIncentiveInfo(const account::PivotState* base, RoundNum currentRound,
                                                               RoundNum newEpochRound, RoundNum pivotRound,
                                                               const types::RetireChecker* checker,
                                                               types::EpochNum newEpoch, RoundNum oldEpochStartRound,
                                                               bool splitWanted);
  std::shared_ptr<roundstate::IncentiveInfo> makeIncentiveInfo(const account::PivotState* base, RoundNum currentRound,
                                                               RoundNum newEpochRound, RoundNum pivotRound,
                                                               const types::RetireChecker* checker,
                                                               types::EpochNum newEpoch, RoundNum oldEpochStartRound,
                                                               bool splitWanted, account::PivotState& newPivot);

  std::shared_ptr<SplitPlan> splitPlan;  // the pending split plan
  std::optional<LedgerErrorInconsistentShardSplitPlan> lastSplitPlanError;

  account::Accounts* accounts = nullptr;
  roundstate::LedgerRoundStates* chain = nullptr;
  roundstate::EpochState* epstate = nullptr;
  ShardSplitter* splitter = nullptr;
  EvictedNodes* evicted = nullptr;
  IPivotLedger* ledger = nullptr;
  account::iRef* ref = nullptr;

 private:
  // iRef over the pieces of Init, for a maker without a ledger's.
  class piecesRef;
  std::shared_ptr<account::iRef> ownRef;
  // AdjustByTable with the tables of both sides of a made split.
  void adjustBySplit(account::PivotState& state, const MadeSplitPlan& made, const std::vector<Address>& evictNodes);
  bool reliableHost(const Address& a, RoundNum r) { return accounts->isReliableNodeHostAtPivotRound(a, r); }
};

}  // namespace qc::ledger::world
