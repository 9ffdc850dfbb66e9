// The shard split plan (see splitdata.h).
#include "ledger/world/splitdata.h"

#include <algorithm>
#include <set>
#include <unordered_map>

#include "util/assert/assert.h"
#include "util/clog/clog.h"
#include "util/strfmt/strfmt.h"

namespace qc::ledger::world {

using account::AccountMPTSnapshot;
using account::AccountPtr;
using account::AddressHash;
using account::PivotSummaryInfo;
using store::AccountsStorage;
using types::Address;
using types::Currency;
using types::RoundNum;
using types::TxPtr;

namespace clog = util::clog;

// Checks the representative apart because an ordinary group does not list it among its delegatees;
// an excluded group may hold it in both places.
bool AccountGroup::HasAccount(const Address& a) const {
  if (a == Representative) return true;
  return std::find(Delegatees.begin(), Delegatees.end(), a) != Delegatees.end();
}

// Larger stake first, then larger credit, then the lower address. As representatives differ
// between the groups of a shard, no two tie, and the sorted order does not depend on the order in
// which the groups were collected.
bool AccountGroupLess(const AccountGroup& a, const AccountGroup& b) {
  const int c = a.TotalStake.Cmp(b.TotalStake);
  if (c != 0) return c > 0;
  if (a.VoteCredit != b.VoteCredit) return a.VoteCredit > b.VoteCredit;
  return a.Representative < b.Representative;
}

void SortAccountGroups(AccountGroups& groups) { std::stable_sort(groups.begin(), groups.end(), AccountGroupLess); }

bool IsOnNewHemisphere(const Point3& p, const Point4& n) {
  // The brackets fix the order of the additions, which decides the last bits of a double. A point
  // exactly on the plane gives 0 and stays in the parent shard.
  const double d = ((p.x * n.x + p.y * n.y) + p.z * n.z) + n.w;
  return d < 0;
}

// Same test for a single address. The bool is false on failure too, so read the error first.
std::pair<bool, Error> IsOnNewHemisphereOfSphere(const Address& addr, uint8_t trial, const Point4& plane) {
  Result<Point3> p = util::bigmath::GeneratePointOnSphere(types::ByteView(addr.data(), addr.size()), trial);
  if (!p.ok()) return {false, p.error()};
  return {IsOnNewHemisphere(*p, plane), Error()};
}

// Finds the lowest nonzero byte of the mask and compares the address byte at the same position.
// Mask 2 tests bit 1 of byte 0, mask 0x100 tests bit 0 of byte 1; higher mask bytes are then
// ignored.
bool ReliableHostGoesToNewShard(const Address& repr, ShardNum mask) {
  const auto m = static_cast<uint32_t>(mask);
  for (size_t j = 0; j < 4; ++j) {
    const auto b = static_cast<uint8_t>(m >> (8 * j));
    if (b != 0) return (repr[j] & b) == b;
  }
  return false;
}

ReliableSplit splitReliableGroups(const AccountGroups& groups, ShardNum mask,
                                  const std::function<bool(const Address&)>& isReliableNodeHost) {
  ReliableSplit out;
  for (const AccountGroup& g : groups) {
    // Without a callback no host counts as reliable and every group goes to the rest. The order of
    // the input is kept in all three lists.
    if (!isReliableNodeHost || !isReliableNodeHost(g.Representative)) {
      out.rest.push_back(g);
      continue;
    }
    if (ReliableHostGoesToNewShard(g.Representative, mask))
      out.newShard.push_back(g);
    else
      out.parent.push_back(g);
  }
  return out;
}

namespace {
// Running totals for one side of the split, compared with the minimum conditions once every group
// has its place.
struct splitSide {
  Currency stake;
  uint32_t voteCredit = 0;
  int64_t count = 0;
  void add(const AccountGroup& g) {
    stake.Add_Set(g.TotalStake);
    voteCredit += g.VoteCredit;
    ++count;
  }
};
}  // namespace

// Puts a plane through three centres of the sphere points: one weighted by stake, one by vote
// credit, one unweighted. The points must match the groups index by index. The sums are in
// doubles, so the same groups in another order may give another plane; callers must pass them in a
// fixed order.
Result<Point4> calculateSplitPlane(const std::vector<const AccountGroup*>& groups, const std::vector<Point3>& points,
                                   size_t unassignedCount) {
  Point3 S, V, N;
  Currency stakeSum;
  uint32_t vcSum = 0;
  for (size_t i = 0; i < groups.size(); ++i) {
    const AccountGroup& g = *groups[i];
    const double s = g.TotalStake.Float64();
    const auto v = static_cast<double>(g.VoteCredit);
    const Point3& P = points[i];
    Point3 t;
    S.Add(S, t.Mul(P, s));
    V.Add(V, t.Mul(P, v));
    N.Add(N, P);
    // The divisor is summed exactly as Currency and turned into a double once.
    stakeSum.Add_Set(g.TotalStake);
    vcSum += g.VoteCredit;
  }
  // Each centre divides by a sum that may be zero: such a plane would be
  // NaN on every node and split nothing sensibly.
  const double stakeD = stakeSum.Float64();
  // Written as a negation so that NaN is refused along with zero and negative sums.
  if (!(stakeD > 0)) return Error::Text("stake split failure");
  if (vcSum == 0) return Error::Text("voteCredit split failure");
  if (unassignedCount == 0) return Error::Text("no unassigned groups to split");
  Point3 Cs, Cv, Cn;
  Cs.Div(S, stakeD);
  Cv.Div(V, static_cast<double>(vcSum));
  Cn.Div(N, static_cast<double>(unassignedCount));
  Point3 u, v;
  u.Sub(Cv, Cs);
  v.Sub(Cn, Cs);
  Point4 plane;
  // The normal is the cross product of the edges u and v, and w makes the plane pass through Cs.
  // Take Cs = (0, 0, 0.5), Cv = (1, 0, 0.5) and Cn = (0, 1, 0.5): the plane is (0, 0, 1, -0.5),
  // and a point with z = 0.2 gives -0.3, the new shard's side.
  plane.x = u.y * v.z - u.z * v.y;
  plane.y = u.z * v.x - u.x * v.z;
  plane.z = u.x * v.y - u.y * v.x;
  plane.w = -((plane.x * Cs.x + plane.y * Cs.y) + plane.z * Cs.z);
  // The cut comes before the plane is used, so sorting the groups now and replaying with the
  // stored plane work on the same numbers.
  plane.Float64CutOffLowBits();
  return plane;
}

// Assigns the unassigned groups by the side of the plane their points lie on; g1 and g2 are
// already placed and stay where they are. Failures before the assignment return just g1 and g2,
// without a plane. Failures of the final conditions return the plane and both full sides along
// with the error, so err must be checked even when a plane is present.
SphericalSplit splitAccountGroupsBySphericalDistribution(const AccountGroups& unassigned, AccountGroups g1,
                                                         AccountGroups g2, const Point4* plane, uint8_t trial) {
  SphericalSplit out;
  const auto total = static_cast<int64_t>(unassigned.size() + g1.size() + g2.size());
  if (total < 2 * MIN_NODES_PER_SHARD) {
    clog::Printf(clog::CL_Evict_Assign, clog::L_CRITICAL_ERROR, true, "EvAsNode: NoSplit: too few nodes to split\n");
    out.parent = std::move(g1);
    out.newShard = std::move(g2);
    out.err = Error::Text("too few nodes to split");
    return out;
  }
  // Must run before g1 and g2 are moved into the result.
  splitSide side[2];
  for (const AccountGroup& g : g1) side[0].add(g);
  for (const AccountGroup& g : g2) side[1].add(g);

  std::vector<const AccountGroup*> all;
  all.reserve(static_cast<size_t>(total));
  // The unassigned groups come first, so that points[i] belongs to unassigned[i] in the assignment
  // loop below.
  for (const AccountGroup& g : unassigned) all.push_back(&g);
  for (const AccountGroup& g : g1) all.push_back(&g);
  for (const AccountGroup& g : g2) all.push_back(&g);
  std::vector<Point3> points;
  points.reserve(all.size());
  for (const AccountGroup* g : all) {
    Result<Point3> p = util::bigmath::GeneratePointOnSphere(
        types::ByteView(g->Representative.data(), g->Representative.size()), trial);
    if (!p.ok()) {
      clog::Printf(clog::CL_Evict_Assign, clog::L_CRITICAL_ERROR, true, "EvAsNode: NoSplit: %s\n", p.error().text());
      out.parent = std::move(g1);
      out.newShard = std::move(g2);
      out.err = p.error();
      return out;
    }
    points.push_back(*p);
  }

  Point4 pl;
  if (plane) {
    pl = *plane;
  } else {
    Result<Point4> made = calculateSplitPlane(all, points, unassigned.size());
    if (!made.ok()) {
      out.parent = std::move(g1);
      out.newShard = std::move(g2);
      out.err = made.error();
      return out;
    }
    pl = *made;
    // An all-zero plane arises when the three centres lie on one line. Every point then gives 0,
    // and all unassigned groups stay in the parent shard.
    if (pl.x == 0 && pl.y == 0 && pl.z == 0 && pl.w == 0)
      clog::Printf(clog::CL_Evict_Assign, clog::L_CRITICAL_ERROR, true, "EvAsNode: ASSERT!!! splitPlane is zero.\n");
  }

  out.parent = std::move(g1);
  out.newShard = std::move(g2);
  for (size_t i = 0; i < unassigned.size(); ++i) {
    const bool toNew = IsOnNewHemisphere(points[i], pl);
    side[toNew ? 1 : 0].add(unassigned[i]);
    (toNew ? out.newShard : out.parent).push_back(unassigned[i]);
  }
  out.plane = pl;
  // Stake, credit and count are checked in that order and the first failure is kept. Groups placed
  // beforehand count too.
  for (int s = 0; s < 2 && !out.err; ++s)
    if (side[s].stake.Sign() == 0) out.err = Error::Text("stake split failure");
  for (int s = 0; s < 2 && !out.err; ++s)
    if (side[s].voteCredit == 0) out.err = Error::Text("voteCredit split failure");
  for (int s = 0; s < 2 && !out.err; ++s)
    if (side[s].count < MIN_NODES_PER_SHARD) out.err = Error::Text("min node count failure");
  return out;
}

// Compares the pivot round alone, not the groups or the plane. A null plan equals nothing, not
// even another null.
bool SplitPlanEqual(const SplitPlan* a, const SplitPlan* b) { return a && b && a->pivotRound == b->pivotRound; }

// Finds the representative the account names at the round, stepping back to earlier choices while
// the named one has no account at that round. An account that named A and later B, where B does
// not exist, falls back to A. When the history runs out, the last name found is returned even
// though it may not exist either.
Address ShardSplitter::findCurrentTargetRepresentativeOf(const AccountPtr& account, RoundNum round) {
  AccountsStorage& st = *accounts->accountStorage;
  RoundNum r = round;
  Address repr = account->getTargetRepresentativeWithTx(r, st).first;
  for (;;) {
    // Existence is tested at the requested round, not at r, since the group is formed for that
    // round.
    auto [raw, ok] = accounts->getRawAccount(repr);
    if (ok && raw && raw->hasAccountAtRound(round)) return repr;
    if (r <= 1) return repr;
    repr = account->getTargetRepresentativeWithTx(r - 1, st).first;
    if (account->summary) {
      // An account with a summary has its history bounded by the summary's round; otherwise the
      // transaction at height 0 marks the beginning.
      if (account->summary->Round > r) return repr;
    } else {
      TxPtr first = account->txAtHeight(0, st);
      util::assert::Should(first != nullptr, "tx with height 0 needed");
      if (!first || first->Round > r) return repr;
    }
    --r;
  }
}

// Sorts the accounts of a snapshot into ordinary groups, excluded groups and stationary accounts.
// The index maps a representative to its slot: 0 and up is a position in groups, -1 an excluded
// address without a group yet, and -2 and below a position in excluded.
CollectedGroups ShardSplitter::CollectAccountGroup(RoundNum round, const std::vector<Address>& exclude,
                                                   const ISplitPivotState* pivot) {
  CollectedGroups out;
  std::unordered_map<Address, int64_t, AddressHash> index;
  for (const Address& a : exclude) index[a] = -1;
  out.groups.reserve(static_cast<size_t>(accounts->getAliveCount(round) / 2));
  // The snapshot has to exist for this very round; without it the result carries an error and no
  // groups.
  std::shared_ptr<AccountMPTSnapshot> snap = ledger->GetAccountsSnapshot(round);
  if (!snap) {
    out.err = Error::Text("invalid round or account MPT is not available");
    return out;
  }
  AccountsStorage& st = *accounts->accountStorage;
  out.err = snap->EnumAccounts([&](const AccountPtr& A) -> Error {
    if (!A) {
      util::assert::Should(false, "NodeData must not be nil in AccountMPTSnapshot.Enum");
      // Returning no error skips the odd entry and lets the enumeration go on.
      return {};
    }
    if (!A->isExistedBefore(round)) {
      util::assert::Should(false, "AccountMPTSnapshot must not EnumAccounts disabled account");
      return {};
    }
    const Address& a = A->Addr();
    // Tested before the representative is looked up, so stationary accounts join no group whatever
    // they name.
    if (IsStationaryClass(A->Class())) {
      out.stationary.push_back(a);
      return {};
    }
    Address R = findCurrentTargetRepresentativeOf(A, round);
    if (R == Address{}) return {};
    if (R != a) {
      auto self = index.find(a);
      if (self != index.end() && self->second == -1) R = a;
    }
    auto it = index.find(R);
    AccountGroup* g = nullptr;
    if (it == index.end()) {
      out.groups.push_back(AccountGroup{R, {}, 0, {}});
      index[R] = static_cast<int64_t>(out.groups.size()) - 1;
      g = &out.groups.back();
    } else if (it->second < 0) {
      if (it->second == -1) {
        out.excluded.push_back(AccountGroup{R, {}, 0, {}});
        // The first excluded group gets -1 - 1 = -2 and the second -3; the lookup below turns
        // these back with -(-2) - 2 = 0 and -(-3) - 2 = 1.
        it->second = -static_cast<int64_t>(out.excluded.size()) - 1;
      }
      // Returns before any stake or credit is added. The excluded node itself also passes here and
      // so appears among its own delegatees.
      out.excluded[static_cast<size_t>(-it->second - 2)].Delegatees.push_back(a);
      return {};
    } else {
      g = &out.groups[static_cast<size_t>(it->second)];
    }
    if (R == a) {
      // The credit is read when the representative's own account comes by, which may be after its
      // delegators. Without a pivot state or an entry in it, it stays zero.
      if (pivot)
        if (const PivotSummaryInfo* info = pivot->GetPivotInfo(a)) g->VoteCredit = info->VoteCredit;
    } else {
      g->Delegatees.push_back(a);
    }
    // Accounts of other classes are members of the group but add no stake.
    if (A->Class() == 0) g->TotalStake.Add_Set(A->getBalance(round, st));
    return {};
  });
  return out;
}

namespace {
// Text for the log lines alone. For each shard it takes the first listed incentive that ended
// before the round, and shows zero if there is none or if it ended at or before the shard's base
// round.
std::string shardStakesText(const std::vector<SplitWorldShard>& shards, RoundNum round) {
  std::string s;
  for (const SplitWorldShard& sh : shards) {
    Currency stake;
    for (const SplitWorldShard::Incentive& inc : sh.incentives) {
      if (inc.EndRound < round) {
        if (sh.baseRound < inc.EndRound) stake = inc.PivotStake;
        break;
      }
    }
    s += stake.String();
    s += "+";
  }
  if (!s.empty()) s.pop_back();
  return s;
}
}  // namespace

// Checks the conditions for a split in turn and returns an empty plan, with a log line, at the
// first that fails. A trial count of zero searches for a plane; a nonzero one replays the given
// plane.
MadeSplitPlan ShardSplitter::makeSplitPlan(RoundNum round, const std::vector<Address>& exclude,
                                           const ISplitPivotState* pivot, const Currency& pivotStake,
                                           const Point4* plane, uint8_t trialCount) {
  MadeSplitPlan out;
  const int64_t tag = ledger->Tag();
  const ShardNum shard = ledger->Shard();
  auto noSplit = [](const std::string& line) {
    clog::Printf(clog::CL_Evict_Assign, clog::L_CRITICAL_ERROR, true, "%s", line);
  };
  CollectedGroups c = CollectAccountGroup(round, exclude, pivot);
  if (c.err) {
    noSplit(util::strfmt::Sprintf("EvAsNode: NoSplit: N[%.03d] round= %d: err:%v\n", tag, round, c.err.text()));
    return out;
  }
  const auto n = static_cast<int64_t>(c.groups.size());
  // Excluded groups are not in this number, so they do not help to reach the minimum.
  if (n < 2 * MIN_NODES_PER_SHARD) {
    noSplit(
        util::strfmt::Sprintf("EvAsNode: NoSplit: N[%.03d] round= %d: num of nodes in the shard(%d) is less than "
                              "MIN_NODES_PER_SHARD*2 (%d)\n",
                              tag, round, shard, n));
    return out;
  }
  const std::vector<SplitWorldShard> shards = ledger->WorldShards();
  const auto count = static_cast<int64_t>(shards.size());
  const Currency total = ledger->GetTotalPivotStake(round);
  // The goal is twice the average stake once there is one more shard. With three shards and a
  // total of 1000 it is 1000 / 4 * 2 = 500, and the shard needs 400.
  const Currency expected = total.DivI64(count + 1).MulI64(2);
  if (!types::TF_NO_CONDITION_FOR_SPLIT_SHARD) {
    // 5 * stake < 4 * goal is the 80 % test without fractions.
    const bool below = pivotStake.MulI64(5).Cmp(expected.MulI64(4)) < 0;
    const std::string stakes = shardStakesText(shards, round);
    if (below) {
      noSplit(util::strfmt::Sprintf(
          "EvAsNode: NoSplit: N[%.03d] round= %d: stake(%d) must be at least 80%% of goal stake (%s/%s(<-%s))\n", tag,
          round, shard, pivotStake.String(), expected.String(), stakes));
      return out;
    }
    clog::Printf(clog::CL_Evict_Assign, clog::L_CRITICAL_ERROR, true,
                 "EvAsNode: MkSplit: N[%.03d] round= %d: stake(%d) is now more than 80%% of goal stake (%s/%s(<-%s))\n",
                 tag, round, shard, pivotStake.String(), expected.String(), stakes);
  }
  // Has to precede the split, because the plane is summed in group order and must come out the
  // same on every node.
  SortAccountGroups(c.groups);
  int64_t withCredit = 0;
  for (const AccountGroup& g : c.groups)
    if (g.VoteCredit != 0) ++withCredit;
  // Both sides need some vote credit, which a single group with credit cannot give.
  if (withCredit <= 1) {
    noSplit(util::strfmt::Sprintf(
        "EvAsNode: NoSplit: N[%.03d] round= %d: too few nodes with VoteCredit to split in the shard(%d)\n", tag, round,
        shard));
    return out;
  }
  if (count == 0) {
    noSplit(util::strfmt::Sprintf("EvAsNode: NoSplit: N[%.03d] round= %d: shard(%d): error in GetNewShard(): %s\n", tag,
                                  round, shard, "no shards"));
    return out;
  }
  // The new shard takes the next free number. With three shards it is 3, its parent is 1, and the
  // mask 1 ^ 3 = 2 is the bit in which the two differ.
  const auto newShard = static_cast<ShardNum>(count);
  const ShardNum parent = GetParentShardOf(newShard);
  const ShardNum mask = parent ^ newShard;
  // Reliable hosts are placed by their address bits, independent of the plane, but still count
  // towards the stake, credit and size of their side.
  ReliableSplit rel = splitReliableGroups(
      c.groups, mask, [&](const Address& a) { return ledger->isReliableNodeHostAtPivotRound(a, round); });

  SphericalSplit sp;
  uint8_t trial = 0;
  if (trialCount != 0) {
    util::assert::Should(plane != nullptr, "split plane needed with a trial count");
    if (!plane) {
      sp.err = Error::Text("no split plane");
    } else {
      sp = splitAccountGroupsBySphericalDistribution(rel.rest, rel.parent, rel.newShard, plane, trialCount);
    }
  } else {
    // Another trial number gives other sphere points and so another plane. The placed groups are
    // passed by value, so a failed trial leaves them intact for the next.
    for (uint8_t t = 1; t <= 3; ++t) {
      sp = splitAccountGroupsBySphericalDistribution(rel.rest, rel.parent, rel.newShard, nullptr, t);
      if (!sp.err) {
        trial = t;
        break;
      }
      clog::Printf(clog::CL_Ledger, clog::L_CRITICAL_ERROR, true,
                   "N%d#%02d shard split (spherical approach) failed on trial %d, err: %v\n", shard, tag, t,
                   sp.err.text());
    }
  }
  if (sp.err) {
    noSplit(util::strfmt::Sprintf(
        "EvAsNode: NoSplit: N[%.03d] round= %d: shard(%d): error in splitAccountGroupsBySphericalDistribution(): %s\n",
        tag, round, shard, sp.err.text()));
    return out;
  }
  out.plan = std::make_shared<SplitPlan>();
  out.plan->pivotRound = round;
  out.plane = sp.plane ? *sp.plane : Point4{};
  // Stays 0 after a replay, as only the search sets it.
  out.trial = trial;
  out.oldGroups = std::move(sp.parent);
  // Excluded groups stay in the parent shard. They are added after the side conditions were
  // checked and do not count there.
  for (AccountGroup& g : c.excluded) out.oldGroups.push_back(std::move(g));
  out.newGroups = std::move(sp.newShard);
  return out;
}

// Takes the highest shard number as the one just split off: 1 for that shard, 0 for its parent, -1
// for the rest. With six shards these are 5 and 1. A lone shard 0 matches the first test and gets
// 1.
int ShardSplitter::GetShardSplittingPosition() const {
  const auto n = static_cast<ShardNum>(ledger->WorldShards().size()) - 1;
  const ShardNum s = ledger->Shard();
  if (s == n) return 1;
  if (s == GetParentShardOf(n)) return 0;
  return -1;
}

std::function<bool(const Address&)> MakeSplitShardTableFilter(const AccountGroups& leaveOut,
                                                              const std::vector<Address>& evicted) {
  // The returned function shares ownership of the set, so it can be copied and outlive both
  // arguments.
  auto drop = std::make_shared<std::set<Address>>(evicted.begin(), evicted.end());
  for (const AccountGroup& g : leaveOut) {
    drop->insert(g.Representative);
    drop->insert(g.Delegatees.begin(), g.Delegatees.end());
  }
  return [drop](const Address& a) { return drop->count(a) == 0; };
}

// Adds the recorded vote stake, not the effective one. Addresses without a pivot entry are
// skipped, and one listed twice counts twice.
Currency getEvictedStakeFromPivotState(const std::vector<Address>& evicted, const ISplitPivotState& pivot) {
  Currency sum;
  for (const Address& a : evicted)
    if (const PivotSummaryInfo* info = pivot.GetPivotInfo(a)) sum.Add_Set(info->VoteStake);
  return sum;
}

}  // namespace qc::ledger::world
