// Pushing an agreed world round state: link, store, check the root hash
// against the shards' validated round states and bring the global records up
// to the record's round.
#include "ledger/world/worldinfo.h"
#include "util/cerrors/cerrors.h"

namespace qc::ledger::world {

using roundstate::IncentiveInfo;
using roundstate::RoundStatePtr;

// Runs in a fixed order: reject bad input, check the link, store, install in memory, then compare
// hashes. The hash checks therefore judge a record that is already part of the world view, and a
// mismatch does not take it out again.
WRSPushResult WorldInfo::PushWorldRoundState(const WorldRoundStatePtr& wrs,
                                             const std::shared_ptr<WRSSignInfo>& prevSigInfo) {
  namespace rs = rsresult;
  if (!wrs) return {rs::WRITE_RS_ERROR, Error::Text("wrs is nil"), false};
  // Checked before linking, so a signature set that counts one voter twice changes nothing in
  // memory or in the store.
  if (wrs->SigInfo && wrs->SigInfo->HasDuplicateVoter())
    return {rs::WRITE_RS_ERROR, Error::Text("duplicated voter"), false};
  WRSLinkResult link = checkWRSLink(wrs, prevSigInfo);
  if (link.err) {
    const int code = util::cerrors::ErrCode(link.err);
    // A record already held, or one compatible with it, is a normal outcome: the link code is
    // passed on with an empty error and didWrite false.
    if (code == util::cerrors::E_DuplicatedWRS || code == util::cerrors::E_CompatibleWRS) return {link.code, {}, false};
    return {link.code, link.err, false};
  }
  // Storing comes before installing, so a failed write leaves the in-memory view as it was.
  if (!StoreWorldRoundState(*wrs)) return {rs::WRITE_RS_ERROR, Error::Text("world round state store failed"), false};
  installWorldRoundState(wrs);
  const WRSCore& c = wrs->Core;
  // A blank record skips the root hash comparison. On a mismatch didWrite is true, since the
  // record was stored above.
  if (!wrs->IsBlank() && !VerifyWorldRootHash(c.NextRound, c.RoundDiffs, c.RootHash))
    return {rs::WRITE_RS_ERROR_ROOT_HASH_MISMATCH, Error::Text("invalid root hash"), true};
  // A blank digest means there is no global hash to compare, and an equal hash means the global
  // records are already at this round. Either way the rebuild is skipped.
  if (c.GlobalInfoHash != types::BlankDigest &&
      c.GlobalInfoHash != globalInfo.CalculateHash(c.NextRound, &c.RoundDiffs)) {
    // Has to run before the two assign calls, because it clears assignments of evictions at the
    // newly confirmed rounds and would wipe what they set.
    if (Error e = MakeEvictedInfos(c.NextRound, c.RoundDiffs)) return {rs::WRITE_RS_ERROR, e, false};
    (void)globalInfo.AssignEvictedNodes(c.NextRound, c.AddShardRound, c.RoundDiffs);
    (void)globalInfo.AssignBecomeHostNodes(c.NextRound, c.RoundDiffs);
    if (c.GlobalInfoHash != globalInfo.CalculateHash(c.NextRound, &c.RoundDiffs))
      return {rs::WRITE_RS_ERROR_GLOBAL_INFO_HASH_MISMATCH, Error::Text("invalid evicted hash"), true};
  }
  return {rs::WRITE_RS_OK, {}, true};
}

// Gives each shard the half-open range (from, to] of rounds that this world round newly confirms.
// With the previous record at round 9 and difference 1, from is 8; for round 10 with difference 1,
// to is 9, so just round 9 is new.
std::vector<std::pair<RoundNum, RoundNum>> WorldInfo::getConfirmingRSRounds(RoundNum round,
                                                                            const DiffList& roundDiffs) {
  WorldRoundStatePtr prev = GetWorldRoundState(round - 1);
  std::vector<std::pair<RoundNum, RoundNum>> out(static_cast<size_t>(roundDiffs.GetCount()));
  for (ShardNum i = 0; i < roundDiffs.GetCount(); ++i) {
    RoundNum from = 0;
    if (prev) {
      const int d = prev->GetRoundDiff(i);
      // A negative difference means the previous record does not cover the shard. It then starts
      // where its parent starts, which relies on the parent having a lower index and being filled
      // in already.
      from = d >= 0 ? prev->Core.NextRound - static_cast<RoundNum>(d)
                    : (i > 0 ? out[static_cast<size_t>(GetParentShardOf(i))].first : 0);
    }
    out[static_cast<size_t>(i)] = {from, round - roundDiffs.Diffs()[static_cast<size_t>(i)]};
  }
  return out;
}

Error WorldInfo::MakeEvictedInfos(RoundNum round, const DiffList& roundDiffs) {
  const auto ranges = getConfirmingRSRounds(round, roundDiffs);
  // The loops index shards by position in the ranges, so a record covering more shards than exist
  // is refused before anything changes.
  if (shards.size() < ranges.size()) return Error::Text("shardInfo is not created");
  bool changed = false;
  auto& hosts = globalInfo.evictedNodeInfos;
  for (ShardNum i = 0; i < static_cast<ShardNum>(ranges.size()); ++i) {
    const RoundNum from = ranges[static_cast<size_t>(i)].first;
    const RoundNum to = ranges[static_cast<size_t>(i)].second;
    if (from >= to) continue;
    // Evictions of this shard after the first newly confirmed round are
    // recorded again from the confirmed round states.
    for (auto it = hosts.begin(); it != hosts.end();) {
      auto& list = it->second;
      const size_t before = list.size();
      // With from at 8, evictions of rounds 10 and up are dropped while round 9 stays.
      std::erase_if(list,
                    [&](const EvictedNodeInfoPtr& e) { return e->EvictedShard == i && e->EvictedRound > from + 1; });
      if (list.size() == before) {
        ++it;
        continue;
      }
      changed = true;
      // Copied because erasing the map entry destroys the key, which the store deletion still
      // needs.
      const Address host = it->first;
      if (list.empty()) {
        it = hosts.erase(it);
        (void)globalInfo.delEvictedNodeInfo(host);
      } else {
        (void)globalInfo.storeEvictedNodeInfo(host);
        ++it;
      }
    }
    ShardInfo& si = *shards[static_cast<size_t>(i)];
    std::vector<RoundNum> rounds;
    for (const auto& c : si.rsChunks.Chunks())
      (void)si.rsChunks.EnumRange(std::max(c.Bottom, from + 1), std::min(c.Top, to), [&rounds](RoundNum r) -> Error {
        rounds.push_back(r);
        return {};
      });
    for (RoundNum sr : rounds) {
      RoundStatePtr rs = si.GetRoundState(sr, storage.shardsStorage);
      // The lookup may yield a state of another round; only an exact match that carries an
      // incentive is used.
      if (!rs || rs->Core.NextRound != sr || !rs->Core.Incentive) continue;
      const IncentiveInfo& inc = *rs->Core.Incentive;
      // Nodes listed before EvictToUnstableIndex get the flag true: with an index of 2, nodes 0
      // and 1 do.
      for (size_t j = 0; j < inc.EvictNodes.size(); ++j)
        if (globalInfo.addEvictedNodeInfo(inc.EvictNodes[j], static_cast<int64_t>(j) < inc.EvictToUnstableIndex, sr, i))
          changed = true;
      for (const types::TxKey& k : inc.RetireAccounts) (void)globalInfo.addRetireAccountInfo(k.Owner, k.Height, sr, i);
    }
  }
  if (!changed) return {};
  for (auto& [host, list] : hosts) {
    bool reset = false;
    for (const EvictedNodeInfoPtr& e : list) {
      if (e->EvictedShard < 0 || static_cast<size_t>(e->EvictedShard) >= ranges.size()) continue;
      // Just the evictions at the last confirmed round of their shard lose their assignment; older
      // ones keep theirs. The range test above protects this index.
      if (e->EvictedRound != ranges[static_cast<size_t>(e->EvictedShard)].second || e->AssignedRound == 0) continue;
      e->AssignedRound = 0;
      e->AssignedShard = -1;
      e->AcceptedRound = 0;
      reset = true;
    }
    if (reset) (void)globalInfo.storeEvictedNodeInfo(host);
  }
  return {};
}

}  // namespace qc::ledger::world
