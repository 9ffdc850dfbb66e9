/*
 * Carries out the split of a shard in two, from raising the goal shard count to dividing the local
 * ledger. The trigger only sets the goal; checkAndSplitShard later compares goal, total and
 * splitShardCount at a round and hands over to runSplitShardStep, at once or through a callback.
 * That step calls SplitShard, which extends the world view and then has adjustLedgerBySplitShard
 * divide the directory and accounts. splitShardCount is the stored mark of how far the local part
 * has come: while it is below the total shard count, local work is still open.
 */
#include "node/worldproc/splitshard.h"

#include <cstdio>

#include "ledger/ledger.h"
#include "ledger/world/worldinfo.h"
#include "node/commonproc/committee.h"
#include "node/worldproc/splitshardrules.h"
#include "util/strfmt/strfmt.h"

namespace qc::node::worldproc {

using ledger::world::WorldInfo;

namespace {

constexpr uint64_t splShard = util::clog::CL_Shard.value();

WorldInfo* splWorld(WorldContext& c) { return c.node ? c.node->GetWorldInfo() : nullptr; }

// The earliest validated round state of the shard at or after round a,
// walking back from its latest validated one (the latest when none is met).
ledger::roundstate::RoundStatePtr splEarliestValidatedFrom(WorldInfo& wi, ShardNum shard, RoundNum a) {
  ledger::world::ShardInfo* si = wi.GetShardInfo(shard);
  if (!si) return nullptr;
  ledger::roundstate::RoundStatePtr cur = si->GetLatestValidatedRoundState();
  ledger::roundstate::RoundStatePtr met;
  // Each older validated state replaces the one met before, so the walk ends with the earliest.
  // The step limit bounds the walk on a very long chain.
  for (int guard = 0; cur && cur->Core.NextRound >= a && guard < 100000; ++guard) {
    if (ledger::world::IsValidatedRS(*cur)) met = cur;
    // A previous round of 0 ends the chain, and a link that does not go back in rounds would make
    // the walk circle.
    if (cur->Core.PrevNextRound == 0 || cur->Core.PrevNextRound >= cur->Core.NextRound) break;
    cur = si->GetRoundState(cur->Core.PrevNextRound, wi.GetShardsStorage());
  }
  // The fallback may lie before round a, so callers must compare its NextRound with a again.
  return met ? met : si->GetLatestValidatedRoundState();
}

}  // namespace

// ---- the trigger

void WRSConsensus::checkAndTriggerAddShard(const WorldRoundState& w, const WorldRoundState* ref) {
  if (types::TF_DISABLE_SPLIT_SHARD || !node) return;
  WorldInfo* wi = node->GetWorldInfo();
  if (!wi) return;
  const ledger::world::WorldRoundStatePtr p = ref ? ref->DeepCopy() : nullptr;
  // The decision works on a copy of the reference state, or on null when there is none. A result
  // without a goal leaves the goal count untouched.
  const splitTrigger t = decideSplitTrigger(w, p, wi->GetTotalShardCount());
  if (t.added.added < 0) std::printf("N%d#%02d WRS AddedTxCount is under zero\n", node->GetLocalShard(), static_cast<int>(GetTag()));
  if (!t.goal) return;
  std::printf("[RIRUVERUV_SPLIT_SHARD] addedTxCount:%lld, stdTxCount:%lld, wrsNextRound:%u, prevWRSNextRound:%u\n",
              static_cast<long long>(t.added.added), static_cast<long long>(t.budget), w.Core.NextRound,
              p ? p->Core.NextRound : 0u);
  wi->SetGoalShardCount(*t.goal);
}

// ---- deciding

Result<RoundNum> getPivotRoundOfSplitShard(WorldInfo& wi) {
  const ledger::world::NewShardResult ns = wi.GetNewShard();
  if (ns.err) return ns.err;
  const ledger::world::ShardInfo* parent = wi.GetShardInfo(ns.parent);
  // The pivot is the end round of the parent shard's latest incentive record; without such a
  // record no split can be started.
  const ledger::roundstate::IncentiveInfo* inc = parent ? parent->GetLatestIncentiveInfo() : nullptr;
  if (!inc) return Error::Text("incenRS is nil");
  return inc->EndRound;
}

// Setting points the network at the sibling of the local shard, and leaves the present setting
// alone if no sibling is found. Clearing is gradual: checkAndSplitShard asks for it repeatedly,
// and it takes effect once the split is old enough.
void setMessagePassingToSiblingShard(WorldInfo& wi, network::NetFacade* net, bool set) {
  if (!net) return;
  const ShardNum local = net->GetLocalShard();
  if (set) {
    auto sib = wi.GetSiblingShard(local);
    if (sib.ok()) net->SetLocalSiblingShard(*sib);
    return;
  }
  if (!net->GetLocalSiblingShard().first) return;
  // For a split at round 100 the sibling stays set through world round 102 and is dropped at 103.
  // The 64-bit sum cannot wrap. If no recent split is known, it is dropped at once.
  const auto [found, splitRound] = wi.GetNewlySplitRound(local);
  if (!found || static_cast<uint64_t>(wi.GetRound()) >= static_cast<uint64_t>(splitRound) + 3)
    net->SetLocalSiblingShard(-1);
}

void clearBannedPeersAfterSplittingShard(WorldContext& c) {
  WorldInfo* wi = splWorld(c);
  network::NetFacade* net = c.node ? c.node->GetNetFacade() : nullptr;
  if (!wi || !net) return;
  const ledger::world::NewShardResult ns = wi->GetNewShard();
  if (ns.err) return;
  net->ClearBannedPeers(ns.parent);
  net->ClearBannedPeers(ns.shard);
}

Error WorldContext::checkAndSplitShard(RoundNum round, bool first) {
  WorldInfo* wi = splWorld(*this);
  if (!wi) return {};
  const ShardNum n = wi->GetTotalShardCount();
  const ShardNum g = wi->GetGoalShardCount();
  network::NetFacade* net = node->GetNetFacade();
  // Either the goal asks for another shard, or the world view already holds one that the local
  // ledger has not been split for.
  if (n < g || wi->splitShardCount < n) {
    const ledger::world::WorldRoundStatePtr& w = wi->GetLatestWorldRoundState();
    if (w && w->IsAddShardRound(round)) {
      auto pivot = getPivotRoundOfSplitShard(*wi);
      if (!pivot.ok()) return pivot.error();
      // A first call outside sync waits 20 seconds before splitting. A node in sync, or a repeated
      // call (first is false), goes on directly.
      if (node->IsInSync() || !first) {
        runSplitShardStep(*this, round, *pivot);
      } else if (net) {
        // The callback holds a weak token instead of this, as the context may be gone when the
        // delay ends. The pivot is fixed now, not looked up again later.
        std::weak_ptr<WorldContext*> token = LifeToken();
        const RoundNum p = *pivot;
        net->AddSleepCallback(util::strfmt::Sprintf("checkAndSplitShard:%d", round), types::TimeDuration(20 * types::TimeSecond.ns),
                              round, [token, p](const std::any& arg) -> Error {
                                // The cast needs exactly the type passed to AddSleepCallback
                                // above; std::any_cast throws on any other.
                                const RoundNum r = std::any_cast<RoundNum>(arg);
                                WithWorldContext(token, "checkAndSplitShard", [&](WorldContext& c) {
                                  runSplitShardStep(c, r, p);
                                  return true;
                                });
                                return {};
                              });
      }
      return {};
    }
    // The goal is reached and this is not the round of a split, so the local count is brought
    // level with the total. Waiting done callbacks are dropped here, not called.
    if (wi->splitShardCount < n && g == n) {
      wi->splitShardCount = n;
      (void)wi->storeSplitShardCount();
      splitShardDoneCallbacks.Clear();
    }
  }
  setMessagePassingToSiblingShard(*wi, net, false);
  return {};
}

void runSplitShardStep(WorldContext& c, RoundNum round, RoundNum pivot) {
  INodeW* n = c.node;
  WorldInfo* wi = splWorld(c);
  if (!n || !wi) return;
  // During sync the split is put off until sync completes, unless the last synced data is being
  // applied. The callback goes back through checkAndSplitShard, which checks the round and finds
  // the pivot afresh.
  if (n->IsInSync() && !n->IsInLastApplySyncedData()) {
    std::weak_ptr<WorldContext*> token = c.LifeToken();
    n->AddSyncCompleteCallback(util::strfmt::Sprintf("checkAndSplitShard:%d", round), [token, round] {
      WithWorldContext(token, "checkAndSplitShard", [&](WorldContext& cc) { return cc.checkAndSplitShard(round, false); });
    });
    return;
  }
  const splitShardResult res = SplitShard(c, round, pivot);
  // A failed split is logged and ends the step here: no host move, no sibling setting and no done
  // callbacks.
  if (res.err) {
    util::clog::Printf(util::clog::CL_Evict_Assign, 1, false,
                       "EvAsNode: NoSplit: N[%.03d] round= %d: error in checkAndSplitShard: %s\n", c.GetTag(), round,
                       res.err.text());
    c.print(splShard, 6, "SplitShard failed, reason:%s\n", res.err.text());
    return;
  }
  network::NetFacade* net = n->GetNetFacade();
  if (net) net->GetPrecheckInfo([wi](network::PrecheckInfo& p) { p.TotalShardCount = wi->GetTotalShardCount(); });
  // The host changes shard after SplitShard has returned without error, so the ledger work comes
  // before the move. A result without error also gets here when no new shard was added.
  if (res.hostChanged) n->DoHostChangeShard(res.newShard, round);
  clearBannedPeersAfterSplittingShard(c);
  setMessagePassingToSiblingShard(*wi, net, true);
  c.splitShardDoneCallbacks.Call();
  if (commonproc::CommonCache* cache = n->GetCommonCache()) cache->ClearWorldCache();
}

// Catches up on a split round that has already passed: it looks for the round at which the split
// was due and runs the check for that round, without the 20-second wait.
void WorldContext::checkAndSplitShardImmediately(RoundNum round) {
  WorldInfo* wi = splWorld(*this);
  if (!wi) return;
  const ledger::world::WorldRoundStatePtr& w = wi->GetLatestValidatedWorldRoundState();
  const ShardNum n = wi->GetTotalShardCount();
  if (!w || w->Core.AddShardRound < 2 || round < w->Core.AddShardRound || n <= 0) return;
  const ledger::world::ShardInfo* last = wi->GetShardInfo(n - 1);
  // A newest shard whose base round is at or past AddShardRound was already created by this split.
  // With AddShardRound 100, a base round of 40 goes on and one of 101 stops.
  if (!last || last->GetBaseRound() >= w->Core.AddShardRound) return;
  ledger::roundstate::RoundStatePtr e = splEarliestValidatedFrom(*wi, n - 1, w->Core.AddShardRound);
  // The comparison rejects the fallback state from before the split round.
  if (e && e->Core.NextRound >= w->Core.AddShardRound) (void)checkAndSplitShard(e->Core.NextRound, false);
}

// ---- splitting

splitShardResult SplitShard(WorldContext& c, RoundNum r, RoundNum pivot) {
  WorldInfo* wi = splWorld(c);
  if (!wi) return {false, -1, Error::Text("no world info")};
  const ledger::world::WorldRoundStatePtr w = wi->GetLatestWorldRoundState();
  if (!(w && w->IsAddShardRound(r) && r >= w->Core.NextRound)) {
    // Not a split round: a host left off by a split moves into the newest
    // shard.
    LedgerPtr l = c.node->GetLocalLedger();
    std::optional<Address> host = c.node->GetHost();
    const ShardNum n = wi->GetTotalShardCount();
    if (l && host && n > 0) {
      auto flag = l->GetAccountAliveFlag(*host, wi->GetRound());
      // The host's account is switched off in the local ledger while this shard is the parent of
      // the newest one, so the host is reported as changed to shard n - 1.
      if (flag && flag->On == 0 && ledger::world::GetParentShardOf(n - 1) == c.node->GetLocalShard())
        return {true, n - 1, {}};
    }
    return {};
  }
  const RoundNum a = w->Core.AddShardRound;
  const ShardNum count = wi->GetTotalShardCount();
  if (count > 0) {
    if (const ledger::world::ShardInfo* last = wi->GetShardInfo(count - 1)) {
      // Both marks are needed: the shard may exist in the world view while the local ledger is
      // still undivided, and that case must go on to the finishing branch below.
      if (last->GetBaseRound() >= a && wi->splitShardCount >= count) return {false, -1, Error::Text("already split")};
      const ledger::world::NewShardResult ns = wi->GetNewShard();
      if (!ns.err && wi->GetShardInfo(ns.parent) && wi->splitShardCount >= count) {
        ledger::roundstate::RoundStatePtr e = splEarliestValidatedFrom(*wi, ns.parent, a);
        if (!e || e->Core.NextRound < a) return {false, -1, Error::Text("split is not ready")};
        // The split is tied to the parent's earliest validated state at or after round a. With a =
        // 100 and validated states at 99, 101 and 102, only r = 101 passes.
        if (r != e->Core.NextRound) return {false, -1, Error::Text("invalid split round")};
      }
    }
  }
  ShardNum parent = -1, newShard = -1;
  if (wi->splitShardCount < count) {
    // The world view holds the new shard already (a split that did not
    // finish, or a shard list from sync): finish the local part.
    newShard = count - 1;
    parent = ledger::world::GetParentShardOf(newShard);
  } else {
    // The view already has one shard more than the world round state lists, so adding another
    // would go one too far.
    if (count == w->Core.RoundDiffs.GetCount() + 1) return {};
    const ledger::world::NewShardResult added = wi->AddNewShardBySplitShard(r);
    if (added.err) return {false, -1, added.err};
    parent = added.parent;
    newShard = added.shard;
    c.print(util::clog::CL_Change_Shard.value(), 3, "Split_Shard > split into %d and %d at %d round\n", parent, newShard,
            r);
  }
  auto [changed, err] = adjustLedgerBySplitShard(c, r, pivot, parent, newShard);
  // On failure splitShardCount stays behind. If the total went from 4 to 5, the next attempt sees
  // 4 < 5 and finishes shard 4 locally instead of adding a sixth.
  if (err) return {changed, newShard, err};
  wi->splitShardCount = newShard + 1;
  (void)wi->storeSplitShardCount();
  return {changed, newShard, {}};
}

// Divides the directory at round r between parent ps and new shard ns, whatever the local shard
// is. Accounts and transactions are divided only if the local shard is the parent. The flag
// returned tells whether the host falls into the new group.
std::pair<bool, Error> adjustLedgerBySplitShard(WorldContext& c, RoundNum r, RoundNum p, ShardNum ps, ShardNum ns) {
  WorldInfo* wi = splWorld(c);
  if (!wi || !c.node) return {false, Error::Text("no world info")};
  const ledger::world::ShardInfo* si = wi->GetShardInfo(ps);
  if (!si) {
    c.print(splShard, 9, "found empty shard info during split shard, shard:%d\n", ps);
    c.node->StartSync(network::protocol::SeShards);
    return {false, Error::Text("invalid shard info")};
  }
  const ledger::roundstate::IncentiveInfo* incen = si->GetIncentiveInfoAtRound(r);
  // A missing record, or one ending before the pivot, cannot describe this split, so a sync of the
  // shards is started and the call fails.
  if (!incen || incen->EndRound < p) {
    c.print(splShard, 9, "found invalid shard incentive info during split shard, shard:%d\n", ps);
    c.node->StartSync(network::protocol::SeShards);
    return {false, Error::Text("invalid incentive info")};
  }
  // The directory and the accounts are split together or not at all: an
  // incentive record without split instructions splits neither.
  if (!incen->SplitShard || !incen->SplitPlane) return {false, Error::Text("invalid incentive info")};
  const ledger::roundstate::IncentiveInfo inc = *incen;
  LedgerPtr l = c.node->GetLocalLedger();
  if (!l) return {false, Error::Text("no local ledger")};
  Error dirErr = l->GetDirectory().ApplySplitShard(r, p, ps, ns, *inc.SplitPlane, inc.SplitTrial, inc.EvictNodes,
                                                   [wi, r, ps, ns](const Address& a) {
                                                     // A host counts as reliable here if it is so in
                                                     // either half at round r.
                                                     return wi->IsReliableNodeHostAtShard(ps, a, r).first ||
                                                            wi->IsReliableNodeHostAtShard(ns, a, r).first;
                                                   });
  if (dirErr) return {false, dirErr};
  // A node outside the parent shard has no accounts to divide; it drops its cached directory
  // entries of the parent and is done.
  if (ps != c.node->GetLocalShard()) {
    l->GetDirectory().ClearCachedDirectoryByFilter([ps](ShardNum s) { return s == ps; });
    return {false, {}};
  }
  // The list comes from the local shard's latest incentive record and stays empty if that record
  // is of a round after r.
  std::vector<Address> evict;
  if (const ledger::world::ShardInfo* own = wi->GetShardInfo(c.node->GetLocalShard()))
    if (const ledger::roundstate::IncentiveInfo* li = own->GetLatestIncentiveInfo(); li && r >= li->Round)
      evict = li->EvictNodes;
  std::optional<Address> host = c.node->GetHost();
  ledger::directory::SplitGroupsResult groups =
      l->splitApplier.CalculateSplitGroups(r, p, host ? *host : Address{}, evict);
  if (groups.err) return {false, groups.err};
  std::vector<Address> stationaryOld, stationaryNew;
  for (const Address& a : groups.stationary) {
    // Stationary accounts go by their home shard, computed with the count after the split (ns = 4
    // gives 5 shards). Those at home in neither half are left out of both lists.
    const ShardNum home = ledger::world::CalculateHomeShard(a, ns + 1);
    if (home == ps) stationaryOld.push_back(a);
    else if (home == ns) stationaryNew.push_back(a);
  }
  const bool hostNew = groups.hostInNewGroup;
  // The old group is set first, then the new one, and transactions are removed last, once both
  // groups are in place. An error ends the sequence but does not undo the earlier steps.
  if (Error e = l->splitApplier.AdjustLedger_SetSplittingAccountGroup(r, groups.oldGroups, stationaryOld, 4, hostNew))
    return {hostNew, e};
  if (Error e = l->splitApplier.AdjustLedger_SetSplittingAccountGroup(r, groups.newGroups, stationaryNew, 5, hostNew))
    return {hostNew, e};
  return {hostNew, l->splitApplier.RemoveTxsAfterSplitRound(r, groups.oldGroups, groups.newGroups, hostNew)};
}

}  // namespace qc::node::worldproc
