#include "ledger/world/worldshardinfo_sync.h"

#include <algorithm>

#include "ledger/store/failedwrites.h"
#include "ledger/world/worldinfo.h"
#include "util/assert/assert.h"
#include "util/cerrors/cerrors.h"

namespace qc::ledger::world {

using roundstate::IncentiveInfo;
using roundstate::MinIncentiveInfoSize;
using roundstate::MinRSSize;
using roundstate::RoundState;
using roundstate::RoundStatePtr;
using store::checkCount;
using store::LockStakeInfo;
using store::LockStakes;
using store::ShardsStorage;
using types::Digest;

Error writeLockStakeInfo(Writer& w, const LockStakeInfo& info) { return info.Write(w); }

Error readLockStakeInfo(ByteReader& r, LockStakeInfo& info) { return info.Read(r); }

Error ShardRSSyncInfo::Write(Writer& w) const {
  if (Error e = types::BinaryWriteSlice(w, RoundStates, types::IWriteFn)) return e;
  if (Error e = types::BinaryWriteSlice(w, Incentives, types::IWriteFn)) return e;
  if (Error e = types::BinaryWriteSlice(w, PivotStates, types::IWriteFn)) return e;
  if (Error e = types::WriteCount7(w, lockStakes.size())) return e;
  for (const auto& [addr, locks] : lockStakes) {
    if (Error e = types::BinaryWrites(w, addr)) return e;
    if (Error e = types::BinaryWriteSlice(w, locks, writeLockStakeInfo)) return e;
  }
  return {};
}

Error ShardRSSyncInfo::Read(ByteReader& r) {
  lockStakes.clear();
  if (Error e = types::BinaryReadSlice(r, RoundStates, MinRSSize, types::IReadFn)) return e;
  if (Error e = types::BinaryReadSlice(r, Incentives, MinIncentiveInfoSize, types::IReadFn)) return e;
  if (Error e = types::BinaryReadSlice(r, PivotStates, MinShardPivotStateSize, types::IReadFn)) return e;
  uint64_t count = 0;
  if (Error e = types::ReadCount7(r, count)) return e;
  if (Error e = types::CheckListCount(r, count, MinLockStakePairSize)) return e;
  lockStakes.resize(static_cast<size_t>(count));
  for (size_t i = 0; i < lockStakes.size(); ++i) {
    auto& [addr, locks] = lockStakes[i];
    if (Error e = types::BinaryReads(r, addr)) return e;
    if (i > 0 && !(lockStakes[i - 1].first < addr)) return Error::Text("invalid lock-stake order");
    if (Error e = types::BinaryReadSlice(r, locks, MinLockStakeInfoSize, readLockStakeInfo)) return e;
  }
  return {};
}

LockStakes ShardRSSyncInfo::lockStakeMap() const {
  LockStakes out;
  for (const auto& [addr, locks] : lockStakes) out[addr] = locks;
  return out;
}

Error ShardRSSyncInfo::verifyRoundStateLinks() const {
  if (RoundStates.empty()) return Error::Text("no shard rs to restore");
  for (size_t i = 1; i < RoundStates.size(); ++i) {
    const RoundState& prev = RoundStates[i - 1];
    const RoundState& rs = RoundStates[i];
    if (rs.Core.PrevLink != prev.CalculateLinkHash() || rs.Core.PrevNextRound != prev.Core.NextRound ||
        rs.Core.NextRound <= rs.Core.PrevNextRound)
      return Error::Text("shard rs link failure");
  }
  return {};
}

Error ShardRSSyncInfo::VerifyLinks(RoundNum currentRound) const {
  if (Error e = verifyRoundStateLinks()) return e;
  if (Incentives.empty() || Incentives.front().CalculateHash() != RoundStates.back().Core.IncentiveHash)
    return Error::Text("invalid incentive info");
  for (size_t i = 1; i < Incentives.size(); ++i)
    if (Incentives[i].CalculateHash() != Incentives[i - 1].PrevLink) return Error::Text("invalid incentive info");
  if (PivotStates.empty()) return Error::Text("invalid pivot states");
  for (size_t i = 1; i < PivotStates.size(); ++i)
    if (PivotStates[i].CalculateHash() != PivotStates[i - 1].prevLink)
      return Error::Text("invalid prev link of pivot state");
  const IncentiveInfo& newest = Incentives.front();
  const bool epochAhead = currentRound < newest.NewEpochRound;
  if (epochAhead && PivotStates.size() < 2) return Error::Text("not enough pivot states");
  const Digest first = PivotStates.front().CalculateHash();
  if (first == newest.NewEpochShardPivotStateHash || !epochAhead) return {};
  // The announced epoch has not begun: the newest pivot state is the one the
  // incentive before announced.
  if (Incentives.size() < 2 || first != Incentives[1].NewEpochShardPivotStateHash)
    return Error::Text("invalid pivot states");
  return {};
}

Error ShardRSSyncInfo::IsSplitFrom(const ShardRSSyncInfo& parent, RoundNum addShardRound) const {
  if (parent.Incentives.size() < Incentives.size()) return Error::Text("not match incentive");
  for (size_t i = 0; i < Incentives.size(); ++i)
    if (!Incentives[i].Equal(&parent.Incentives[i], true)) return Error::Text("not match incentive");
  if (parent.PivotStates.size() < PivotStates.size()) return Error::Text("not match pivot state");
  for (size_t i = 0; i < PivotStates.size(); ++i)
    if (PivotStates[i].CalculateHash() != parent.PivotStates[i].CalculateHash())
      return Error::Text("not match pivot state");
  for (const RoundState& rs : RoundStates) {
    if (rs.Core.NextRound > addShardRound) continue;
    for (const RoundState& p : parent.RoundStates) {
      if (p.Core.NextRound != rs.Core.NextRound) continue;
      if (p.CalculateHash() != rs.CalculateHash()) return Error::Text("not match rs");
      break;
    }
  }
  return {};
}

void ShardRSSyncInfo::GetShardRSSyncInfo(ShardInfo& si, RoundNum round, RoundNum bottomRound, const ShardsStorage& st) {
  RoundStates.clear();
  for (RoundStatePtr rs = si.GetRoundState(round, st); rs && rs->Core.NextRound > bottomRound;) {
    RoundStates.push_back(*rs);
    if (rs->Core.PrevNextRound >= rs->Core.NextRound) break;
    rs = si.GetRoundState(rs->Core.PrevNextRound, st);
  }
  std::sort(RoundStates.begin(), RoundStates.end(),
            [](const RoundState& a, const RoundState& b) { return a.Core.NextRound < b.Core.NextRound; });
  Incentives = si.incentives;
  PivotStates = si.pivotStates;
  lockStakes.assign(si.lockStakes.begin(), si.lockStakes.end());
}

// ---------------------------------------------------------------------------
// Restoring a received history

namespace {

std::vector<IncentiveInfo> restoredIncentives(const std::vector<IncentiveInfo>& have, const ShardRSSyncInfo& info) {
  const IncentiveInfo& newest = info.Incentives.front();
  if (!have.empty() && have.front().StartRound >= newest.EndRound) {
    const Digest newestHash = newest.CalculateHash();
    for (size_t i = 0; i < have.size(); ++i) {
      if (have[i].StartRound > newest.EndRound) continue;
      if (have[i].PrevLink != newestHash) break;
      std::vector<IncentiveInfo> out(have.begin(), have.begin() + static_cast<ptrdiff_t>(i) + 1);
      out.insert(out.end(), info.Incentives.begin(), info.Incentives.end());
      return out;
    }
  }
  return info.Incentives;
}

std::vector<ShardPivotState> restoredPivotStates(const std::vector<ShardPivotState>& have,
                                                 const std::vector<IncentiveInfo>& incentives,
                                                 const ShardRSSyncInfo& info) {
  size_t keepFrom = have.size();
  for (size_t i = 0; i < have.size(); ++i) {
    const Digest h = have[i].CalculateHash();
    if (std::any_of(incentives.begin(), incentives.end(),
                    [&h](const IncentiveInfo& inc) { return inc.NewEpochShardPivotStateHash == h; })) {
      keepFrom = i;
      break;
    }
  }
  const ShardPivotState& newest = info.PivotStates.front();
  for (size_t i = have.size(); i-- > keepFrom;) {
    if (have[i].round <= newest.round) continue;
    if (have[i].prevLink != newest.CalculateHash()) break;
    std::vector<ShardPivotState> out(have.begin() + static_cast<ptrdiff_t>(keepFrom),
                                     have.begin() + static_cast<ptrdiff_t>(i) + 1);
    out.insert(out.end(), info.PivotStates.begin(), info.PivotStates.end());
    return out;
  }
  return info.PivotStates;
}

}  // namespace

bool WorldInfo::shardRSLinkedTo(ShardNum shard, const ShardInfo& si, const RoundState& latest) {
  const auto [next, found] = si.rsChunks.GetNextPosE(latest.Core.NextRound);
  if (!found || next == 0) return true;
  RoundStatePtr rs = GetShardInfo(shard)->GetRoundState(next, storage.shardsStorage);
  return rs && rs->Core.NextRound == next && rs->Core.PrevNextRound == latest.Core.NextRound &&
         rs->Core.PrevLink == latest.CalculateLinkHash();
}

Error WorldInfo::RestoreShardRS(ShardNum shard, const ShardRSSyncInfo& info, bool deleteOld,
                                const std::function<void(ShardNum, RoundNum)>& onReceiveShardRSCallback) {
  ShardInfo* si = GetShardInfo(shard);
  if (!si) return util::cerrors::New(util::cerrors::E_InvalidShard);
  if (Error e = info.verifyRoundStateLinks()) return e;
  if (info.Incentives.empty()) return Error::Text("invalid incentive info");
  if (info.PivotStates.empty()) return Error::Text("invalid pivot states");
  const RoundState& latest = info.RoundStates.back();
  if (!shardRSLinkedTo(shard, *si, latest)) return Error::Text("shard rs history does not link");
  std::vector<IncentiveInfo> incentives = restoredIncentives(si->incentives, info);
  std::vector<ShardPivotState> pivotStates = restoredPivotStates(si->pivotStates, incentives, info);
  if (Error e = checkCount(incentives.size(), 0xFF, "incentives")) return e;
  if (Error e = checkCount(pivotStates.size(), 0xFF, "pivot states")) return e;
  for (const ShardPivotState& p : pivotStates)
    if (Error e = p.checkSize()) return e;

  ShardsStorage& st = storage.shardsStorage;
  if (deleteOld) store::NoteFailedWrite("shrs", si->deleteBefore(latest.Core.NextRound + 1, st));
  for (const RoundState& rs : info.RoundStates) {
    (void)si->pushRS(std::make_shared<RoundState>(rs.DeepCopy()), st);
    if (onReceiveShardRSCallback) onReceiveShardRSCallback(shard, rs.Core.NextRound);
  }
  si->latestVRS = si->searchVRS(0xFFFFFFFFu, st);
  si->incentives = std::move(incentives);
  si->pivotStates = std::move(pivotStates);
  si->lockStakes = info.lockStakeMap();
  (void)storeShardInfo(shard);
  return {};
}

bool WorldInfo::ShouldSyncShardPivotState(RoundNum round) {
  for (const ShardInfoPtr& s : shards) {
    const bool pruned = s->latestVRS && s->latestVRS->Core.PruneRound > round;
    if (!pruned && !s->CheckPivotStateValid(round, storage.shardsStorage)) return true;
  }
  return false;
}

// ---------------------------------------------------------------------------
// Rebuilding the own shard's record from the ledger

std::optional<ShardRSSyncInfo> MakeShardInfoRecoveryDataFromLedger(ShardInfo& si, IShardRecoveryLedger& l,
                                                                   const ShardsStorage& st) {
  RoundStatePtr stored = si.GetLatestRoundState(st);
  if (!stored || si.incentives.empty() || si.pivotStates.empty()) return std::nullopt;
  ShardRSSyncInfo out;
  RoundState latest = *stored;
  std::vector<RoundState> fromLedger = l.GetRoundStateList(latest.Core.NextRound, l.GetLatestRSRound());
  if (fromLedger.size() >= 2) {
    std::sort(fromLedger.begin(), fromLedger.end(),
              [](const RoundState& a, const RoundState& b) { return a.Core.NextRound < b.Core.NextRound; });
    for (size_t i = 1; i < fromLedger.size(); ++i) out.RoundStates.push_back(fromLedger[i].DeepCopy());
    latest = fromLedger.back();
  }

  // Incentive records newer than the shard's newest.
  IncentiveInfo inc = si.incentives.front();
  if (inc.CalculateHash() != latest.Core.IncentiveHash) {
    for (std::optional<IncentiveInfo> x = l.GetIncentiveByHash(latest.Core.IncentiveHash); x && x->Round > inc.Round;
         x = l.GetIncentiveByHash(x->PrevLink))
      out.Incentives.push_back(*x);
    if (!out.Incentives.empty()) {
      util::assert::Should(out.Incentives.back().PrevLink == inc.CalculateHash(), "invalid incentive info");
      inc = out.Incentives.front();
    }
  }

  // Pivot states announced by those records, oldest first onto the shard's newest.
  const ShardPivotState& ps = si.pivotStates.front();
  if (ps.CalculateHash() != inc.NewEpochShardPivotStateHash) {
    std::vector<std::pair<RoundNum, Digest>> found;  // pivot round, announced hash; newest first
    for (std::optional<IncentiveInfo> x = inc; x && ps.round < x->EndRound; x = l.GetIncentiveByHash(x->PrevLink)) {
      found.emplace_back(x->EndRound, x->NewEpochShardPivotStateHash);
      if (found.size() > 255) break;
    }
    Digest link = ps.CalculateHash();
    std::vector<ShardPivotState> converted;
    for (auto it = found.rbegin(); it != found.rend(); ++it) {
      std::optional<ShardPivotState> p = l.ConvertPivotStateAtRound(it->first, link);
      if (!p) continue;
      const Digest h = p->CalculateHash();
      util::assert::Should(h == it->second, "invalid pivot state");
      if (h != it->second) continue;
      out.PivotStates.insert(out.PivotStates.begin(), std::move(*p));
      link = h;
    }
  }
  if (out.RoundStates.empty() && out.Incentives.empty() && out.PivotStates.empty()) return std::nullopt;

  // The stored history below the ledger's states.
  bool started = !out.RoundStates.empty();
  for (RoundStatePtr r = stored; r;) {
    if (!started) {
      out.RoundStates.insert(out.RoundStates.begin(), r->DeepCopy());
      started = true;
    } else if (r->Core.NextRound == out.RoundStates.front().Core.PrevNextRound) {
      RoundState s = r->DeepCopy();
      const Digest& want = out.RoundStates.front().Core.PrevLink;
      if (s.CalculateLinkHash() != want) {
        std::optional<RoundState> c = l.GetChainRoundState(s.Core.NextRound);
        if (c && c->Core.Equal(s.Core) && c->Proposer == s.Proposer) s = c->DeepCopy();
      }
      util::assert::Should(s.CalculateLinkHash() == want, "prev link mismatch");
      out.RoundStates.insert(out.RoundStates.begin(), std::move(s));
    }
    if (r->Core.PrevNextRound >= r->Core.NextRound) break;
    r = si.GetRoundState(r->Core.PrevNextRound, st);
    if (r && r->Core.NextRound >= out.RoundStates.front().Core.NextRound) break;
  }

  // The shard's older records.
  for (const IncentiveInfo& i : si.incentives) {
    if (!out.Incentives.empty() && i.Round >= out.Incentives.back().Round) continue;
    if (!out.Incentives.empty())
      util::assert::Should(out.Incentives.back().PrevLink == i.CalculateHash(), "invalid incentive info");
    out.Incentives.push_back(i);
  }
  for (const ShardPivotState& p : si.pivotStates)
    if (out.PivotStates.empty() || p.round < out.PivotStates.back().round) out.PivotStates.push_back(p);

  if (out.Incentives.front().CalculateHash() != out.RoundStates.back().Core.IncentiveHash) return std::nullopt;
  if (out.PivotStates.front().CalculateHash() != out.Incentives.front().NewEpochShardPivotStateHash)
    return std::nullopt;
  out.lockStakes.assign(si.lockStakes.begin(), si.lockStakes.end());
  return out;
}

}  // namespace qc::ledger::world
