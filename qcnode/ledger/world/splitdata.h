// The shard split plan: a growing shard's accounts are collected in account
// groups (a representative with the accounts that delegate to it) and the
// groups are divided between the parent shard and the new shard. Reliable
// node hosts are placed by one address bit (the bit that separates the two
// shard numbers); every other representative by the side of a plane on
// which its address's point on the unit sphere lies (the new hemisphere is
// the negative side).
//
// Every node of the shard computes the plan on its own and all must agree
// bit for bit: groups are kept in a fixed order, the plane is computed from
// binary64 operations in the order written below (no contraction, no fast
// math), its coordinates rounded to 14 decimal places, and the sphere points
// come from util/bigmath's deterministic generator.
//
// The rest of the shard ledger (its account trie snapshot, the world's shard
// list and stakes, the epoch's pivot state) is reached through the small
// interfaces below, which the shard ledger implements.
//
// All on the node's processing thread; no locks.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ledger/account/accounts.h"
#include "ledger/account/pivotstate.h"
#include "ledger/roundstate/roundstate.h"
#include "ledger/world/worldshardinfo.h"
#include "types/core/address.h"
#include "types/core/currency.h"
#include "util/bigmath/bigmath.h"
#include "util/cerrors/error.h"

namespace qc::ledger::world {

using types::Address;
using types::Currency;
using types::RoundNum;
using util::bigmath::Point3;
using util::bigmath::Point4;

// Fewest groups one shard keeps after a split (the node's start-up sets it
// from its own setting).
inline int64_t MIN_NODES_PER_SHARD = 50;

// Account classes that belong to no group and follow their home shard.
inline bool IsStationaryClass(uint8_t cls) { return cls >= 1 && cls <= 3; }

struct AccountGroup {
  Address Representative{};
  Currency TotalStake;
  uint32_t VoteCredit = 0;
  std::vector<Address> Delegatees;  // in the order they were met

  bool HasAccount(const Address& a) const;
  bool operator==(const AccountGroup&) const = default;
};
using AccountGroups = std::vector<AccountGroup>;

// Greater TotalStake first, then greater VoteCredit, then the
// representative's bytes ascending.
bool AccountGroupLess(const AccountGroup& a, const AccountGroup& b);
void SortAccountGroups(AccountGroups& groups);

// The new hemisphere of a plane {n, w}: ((p.x*n.x + p.y*n.y) + p.z*n.z) + w < 0.
bool IsOnNewHemisphere(const Point3& p, const Point4& plane);
// The sphere point of the address with the trial, then the hemisphere test;
// a point error comes back with false.
std::pair<bool, Error> IsOnNewHemisphereOfSphere(const Address& addr, uint8_t trial, const Point4& plane);

// Whether a reliable host goes to the new shard: the first non-zero byte b of
// mask (counted from the least significant, byte j) must be all set in
// address byte j. A zero mask keeps every host in the parent shard.
bool ReliableHostGoesToNewShard(const Address& repr, ShardNum mask);

struct ReliableSplit {
  AccountGroups parent;
  AccountGroups newShard;
  AccountGroups rest;  // the groups of other representatives, in order
};
ReliableSplit splitReliableGroups(const AccountGroups& groups, ShardNum mask,
                                  const std::function<bool(const Address&)>& isReliableNodeHost);

struct SphericalSplit {
  AccountGroups parent;
  AccountGroups newShard;
  std::optional<Point4> plane;
  Error err;
};
// Divides the unassigned groups between the sides already holding g1
// (parent) and g2 (new). Without a plane one is computed from all groups.
// A sphere-point failure returns g1 and g2 unchanged with the error.
SphericalSplit splitAccountGroupsBySphericalDistribution(const AccountGroups& unassigned, AccountGroups g1,
                                                         AccountGroups g2, const Point4* plane, uint8_t trial);
// The plane through the stake, vote-credit and plain centres of the groups
// (unassigned first, then g1, then g2); count is the number of unassigned
// groups. Refused when a divisor is zero (no stake, no vote credit, no
// unassigned group), never a plane of NaNs.
Result<Point4> calculateSplitPlane(const std::vector<const AccountGroup*>& groups, const std::vector<Point3>& points,
                                   size_t unassignedCount);

// ---- what the plan reads of the epoch's pivot state ----
class ISplitPivotState {
 public:
  virtual ~ISplitPivotState() = default;
  virtual RoundNum GetRound() const = 0;
  // The first round of the epoch the state governs.
  virtual RoundNum GetEpochStartRound() const = 0;
  virtual const account::PivotSummaryInfo* GetPivotInfo(const Address& addr) const = 0;
  // The summaries' addresses in ascending byte order.
  virtual std::vector<Address> PrepareAddrs() const = 0;
  // The summary's vote stake capped by the current table's limit.
  virtual Currency GetEffectiveVoteStake(const account::PivotSummaryInfo& info) const = 0;
  virtual bool HasBranchTable() const = 0;
  // Row of each representative in the main (or branch) table, and the
  // number of rows of that table's cumulative list.
  virtual std::map<Address, uint32_t> VcIndex(bool branch) const = 0;
  virtual size_t VcTableSize(bool branch) const = 0;
};

// One shard of the world as the split logs read it.
struct SplitWorldShard {
  RoundNum baseRound = 0;
  struct Incentive {
    RoundNum EndRound = 0;
    Currency PivotStake;
  };
  std::vector<Incentive> incentives;  // newest first
};

// What the plan needs of the shard ledger and its world view.
class ISplitLedger {
 public:
  virtual ~ISplitLedger() = default;
  virtual int64_t Tag() const = 0;
  virtual ShardNum Shard() const = 0;
  virtual std::vector<SplitWorldShard> WorldShards() const = 0;
  virtual Currency GetTotalPivotStake(RoundNum round) const = 0;
  // The shard ledger's account snapshot of the round (none when missing).
  virtual std::shared_ptr<account::AccountMPTSnapshot> GetAccountsSnapshot(RoundNum round) = 0;
  virtual bool isReliableNodeHostAtPivotRound(const Address& addr, RoundNum round) = 0;
};

struct SplitPlan {
  RoundNum pivotRound = 0;
  std::shared_ptr<roundstate::IncentiveInfo> incen;
};
bool SplitPlanEqual(const SplitPlan* a, const SplitPlan* b);

struct CollectedGroups {
  AccountGroups groups;
  AccountGroups excluded;
  std::vector<Address> stationary;
  Error err;
};

struct MadeSplitPlan {
  std::shared_ptr<SplitPlan> plan;  // none: the shard does not split
  Point4 plane;
  uint8_t trial = 0;
  AccountGroups oldGroups;
  AccountGroups newGroups;
};

// The split operations of a shard ledger over its accounts.
class ShardSplitter {
 public:
  ShardSplitter(account::Accounts* accounts, ISplitLedger* ledger) : accounts(accounts), ledger(ledger) {}

  // The representative the account's group is filed under at the round:
  // the target representative, walked back a round at a time until one
  // exists at the round or the account's history runs out.
  Address findCurrentTargetRepresentativeOf(const account::AccountPtr& account, RoundNum round);
  CollectedGroups CollectAccountGroup(RoundNum round, const std::vector<Address>& exclude,
                                      const ISplitPivotState* pivot);
  MadeSplitPlan makeSplitPlan(RoundNum round, const std::vector<Address>& exclude, const ISplitPivotState* pivot,
                              const Currency& pivotStake, const Point4* plane, uint8_t trialCount);
  // 1: this shard is the newest; 0: it is the newest's parent; −1 otherwise.
  int GetShardSplittingPosition() const;

  account::Accounts* accounts;
  ISplitLedger* ledger;
};

// The keep rule of the table of one side of a split: an address stays
// unless it is evicted or is the representative or a delegatee of a group
// to leave out.
std::function<bool(const Address&)> MakeSplitShardTableFilter(const AccountGroups& leaveOut,
                                                              const std::vector<Address>& evicted);
// The summed VoteStake of the evicted addresses the pivot state lists.
Currency getEvictedStakeFromPivotState(const std::vector<Address>& evicted, const ISplitPivotState& pivot);

}  // namespace qc::ledger::world
