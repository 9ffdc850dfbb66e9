/*
 * Rebuilds the chain of world round states from storage, answers lookups into it and decides
 * whether a record received from elsewhere may join it. ReadWorldInfoData needs storage opened by
 * SetStorage; after it, lookups go from the latest pointers through the cache to the tables. A
 * restored record passes checkWRSLink, is written by StoreWorldRoundState and becomes visible
 * through installWorldRoundState, in that order. Three fields steer this: maxStoredRound and
 * lackingWRSHeights rule out rounds without a record, and wrsSignRound is the first round whose
 * votes are kept. The root-hash methods tie a world record to the shards' validated states.
 */
#include "ledger/world/worldinfo.h"

#include <algorithm>

#include "ledger/store/failedwrites.h"
#include "types/core/switches.h"
#include "util/cerrors/cerrors.h"
#include "util/clog/clog.h"

namespace qc::ledger::world {

using roundstate::RoundStatePtr;
using roundstate::VoteInfo;
using store::EtcStorage;
using store::IsStorageEnabled;
using types::Bytes;
using types::Digest;
using util::storage::StorageFactory;

namespace {

namespace wrsres = rsresult;
using util::cerrors::E_CompatibleWRS;
using util::cerrors::E_ConflictingWRS;
using util::cerrors::E_DuplicatedWRS;
using util::cerrors::E_OldWRS;

Error worldStoreFailed() { return Error::Text("world round state store failed"); }

// Packs the values one after another into a single entry, so readEtcValue must be given the same
// types in the same order.
template <class... A>
Error writeEtcValue(EtcStorage& st, std::string_view key, const A&... v) {
  types::Buffer b;
  if (Error e = types::BinaryWrites(b, v...)) return e;
  return st.Write(key, b.View());
}

// A missing entry and one that does not decode both give false, so callers treat the two alike and
// fall back to a default.
template <class... A>
bool readEtcValue(const EtcStorage& st, std::string_view key, A&... v) {
  Result<Bytes> raw = st.Read(key);
  if (!raw.ok()) return false;
  types::BytesReader r(*raw);
  return !types::BinaryReads(r, v...);
}

}  // namespace

// ---------------------------------------------------------------------------
// Set-up and single values

void WorldInfo::Init() {
  // globalInfo receives pointers to this object and to its storage, which stay valid because
  // WorldInfo cannot be copied or assigned. Tag has to be set before this call, since globalInfo
  // takes the value it holds now.
  globalInfo.Init(this, &storage.worldDirectStorage);
  globalInfo.Tag = Tag;
}

Error WorldInfo::SetStorage(const StorageFactory& makeStorage, const std::string& folder, bool resetDB) {
  return storage.SetStorage(makeStorage, folder, resetDB);
}

void WorldInfo::SetGenesisAddr(const Address& addr) {
  genesisAddr = addr;
  (void)storeGenesisAddress();
}

// Derives the id from the genesis address by rewriting bytes of a copy: a last byte of 0 becomes
// 4, and a last byte of 2 becomes 5 with byte 19 set to 1. An unset address or another last byte
// gives no id.
std::optional<Address> WorldInfo::GetReliableNodeTokenId() const {
  if (!genesisAddr) return std::nullopt;
  Address id = *genesisAddr;
  if (id[23] == 0) {
    id[23] = 4;
  } else if (id[23] == 2) {
    id[19] = 1;
    id[23] = 5;
  } else {
    return std::nullopt;
  }
  return id;
}

void WorldInfo::SetRound(RoundNum round) {
  roundInfo.round = round;
  (void)storeRound();
}

// This getter can write: it first raises the start round to the latest record's NextRound and
// stores it. With a start round of 10 and a latest record at 15 it returns 15; with a latest
// record at 8 it stays 10.
RoundNum WorldInfo::GetWrsConsensusStartRound() {
  if (latestWRS && latestWRS->Core.NextRound > roundInfo.wrsConsensusStartRound) {
    roundInfo.wrsConsensusStartRound = latestWRS->Core.NextRound;
    (void)storeWrsConsensusStartRound();
  }
  return roundInfo.wrsConsensusStartRound;
}

void WorldInfo::SetWrsConsensusStartRound(RoundNum round) {
  roundInfo.wrsConsensusStartRound = round;
  (void)storeWrsConsensusStartRound();
}

void WorldInfo::SetZerothRoundStartTime(types::NetworkTime t) {
  roundInfo.round0StartTime = t;
  (void)storeZerothRoundStartTime();
}

// Looks for a lacking run that overlaps the range: a run 5..9 meets the range 8..12 because 5 <=
// 12 and 9 >= 8, so the answer is false. An empty range gives true. Rounds above the highest
// stored one are not listed as lacking, so true does not promise a record for them.
bool WorldInfo::HasAllWRSInRange(RoundNum minRound, RoundNum maxRound) const {
  if (maxRound < minRound) return true;
  for (const auto& c : lackingWRSHeights.Chunks())
    if (c.Bottom <= maxRound && c.Top >= minRound) return false;
  return true;
}

bool WorldInfo::storeRound() {
  return store::StoredOrCounted("wetc", writeEtcValue(storage.worldEtcStorage, "Round", roundInfo.round));
}
bool WorldInfo::storeWrsConsensusStartRound() {
  return store::StoredOrCounted(
      "wetc", writeEtcValue(storage.worldEtcStorage, "WrsConsensusStartRound", roundInfo.wrsConsensusStartRound));
}
bool WorldInfo::storeZerothRoundStartTime() {
  return store::StoredOrCounted(
      "wetc", writeEtcValue(storage.worldEtcStorage, "ZerothRoundStartTime", roundInfo.round0StartTime));
}
bool WorldInfo::storeGoalShardCount() {
  return store::StoredOrCounted("wetc", writeEtcValue(storage.worldEtcStorage, "GoalShardCount", goalShardCount));
}
bool WorldInfo::storeSplitShardCount() {
  return store::StoredOrCounted("wetc", writeEtcValue(storage.worldEtcStorage, "SplitShardCount", splitShardCount));
}
bool WorldInfo::storeGenesisAddress() {
  // Without an address there is nothing to write, and false tells the caller that no entry was
  // made.
  if (!genesisAddr) return false;
  return store::StoredOrCounted("wetc", writeEtcValue(storage.worldEtcStorage, "GenesisAddress", *genesisAddr));
}

// The shard is looked up before the storage switch is tested, so an unknown shard gives false even
// with storage off, while a known one then counts as stored.
bool WorldInfo::storeShardInfo(ShardNum shard) {
  const ShardInfo* s = GetShardInfo(shard);
  if (!s) return false;
  if (!IsStorageEnabled()) return true;
  return store::StoredOrCounted("sh", storage.shardsStorage.shardStorage.Write(shard, *s));
}

// ---------------------------------------------------------------------------
// Loading

Error WorldInfo::ReadWorldInfoData() {
  // Shard infos.
  shards.clear();
  std::vector<ShardNum> shardKeys;
  if (Error e = storage.shardsStorage.shardStorage.GetKeys(shardKeys)) return e;
  // The gap check below needs ascending keys: each key must equal the number of shards loaded so
  // far, because a shard's number is also its index in the list. Keys 0, 1, 3 fail at 3 with
  // "shard info 2 missing".
  std::sort(shardKeys.begin(), shardKeys.end());
  for (ShardNum k : shardKeys) {
    if (k != static_cast<ShardNum>(shards.size())) {
      return Error::Text(util::strfmt::Sprintf("shard info %d missing", shards.size()));
    }
    Result<ShardInfo> s = storage.shardsStorage.shardStorage.Read<ShardInfo>(k);
    if (!s.ok()) return s.error();
    auto si = std::make_shared<ShardInfo>(std::move(*s));
    Error idx = storage.shardsStorage.shardRSStorage.ReadRSIndex(k, si->rsChunks);
    // A shard without a stored index is accepted and goes on with the chunks it has; other read
    // errors end the load.
    if (idx && util::cerrors::ErrCode(idx) != util::cerrors::E_DB_NotFound) return idx;
    // The search starts from the highest possible round, so it yields the newest validated state.
    // It comes after ReadRSIndex because that call fills the chunks of stored rounds.
    si->latestVRS = si->searchVRS(0xFFFFFFFFu, storage.shardsStorage);
    shards.push_back(std::move(si));
  }
  // An empty store starts with a single shard 0, written at once so that the next load finds it.
  if (shards.empty()) {
    auto si = std::make_shared<ShardInfo>();
    shards.push_back(std::move(si));
    (void)storeShardInfo(0);
  }
  repairAfterLoad();

  // The world chain.
  latestWRS.reset();
  latestVWRS.reset();
  wrsCache.Clear();
  lackingWRSHeights.Clear();
  std::vector<RoundNum> keys;
  if (Error e = storage.worldRoundStateStorage.GetKeys(keys)) return e;
  std::sort(keys.begin(), keys.end());
  // Round 0 stands for "no record" in PrevNextRound and maxStoredRound, so it must not count as a
  // stored round.
  keys.erase(std::remove(keys.begin(), keys.end(), 0u), keys.end());
  std::vector<RoundNum> signKeys;
  if (Error e = storage.wrsSignStorage.GetKeys(signKeys)) return e;
  // Set before the first getWRS call below, which takes this round as an argument. The oldest
  // stored votes define it, so the boundary left by pruning survives a restart without an entry of
  // its own.
  wrsSignRound = signKeys.empty() ? 0 : *std::min_element(signKeys.begin(), signKeys.end());
  maxStoredRound = keys.empty() ? 0 : keys.back();
  // The rounds before each stored record that are not stored and that the
  // record's chain passes through: from the stored record before it (or
  // round 1) up to its PrevNextRound. Rounds that a record skips have no
  // world round state anywhere and are not lacking; a record that cannot be
  // read leaves every round below it back to the stored one before lacking.
  for (size_t i = 0; i < keys.size(); ++i) {
    const RoundNum below = i == 0 ? 0 : keys[i - 1];
    if (keys[i] <= below + 1) continue;
    WorldRoundStatePtr w = getWRS(keys[i], wrsSignRound, storage);
    // With stored rounds 5 and 9 and record 9 building on 7, below is 5 and top is min(7, 8) = 7,
    // so 6..7 are lacking and the skipped round 8 is not. If record 9 cannot be read, top is 8 and
    // 6..8 are lacking.
    const RoundNum top = w ? std::min<RoundNum>(w->Core.PrevNextRound, keys[i] - 1) : keys[i] - 1;
    if (top > below) lackingWRSHeights.AddNewPosRange(below + 1, top);
  }
  // Walks from the newest record down: the first readable one becomes latestWRS and the first
  // non-blank one latestVWRS. They are the same record when the newest is not blank; if every
  // record is blank, latestVWRS stays null.
  for (auto it = keys.rbegin(); it != keys.rend(); ++it) {
    WorldRoundStatePtr w = getWRS(*it, wrsSignRound, storage);
    if (!w) continue;
    if (!latestWRS) latestWRS = w;
    if (!w->IsBlank()) {
      latestVWRS = w;
      break;
    }
  }
  // Links of the stored records to their stored predecessors.
  if (latestWRS) {
    WorldRoundStatePtr cur = latestWRS;
    // The step limit ends the walk even if damaged records point at each other in a circle.
    for (size_t steps = 0; cur && cur->Core.PrevNextRound != 0 && steps < keys.size(); ++steps) {
      WorldRoundStatePtr prev = getWRS(cur->Core.PrevNextRound, wrsSignRound, storage);
      if (!prev) break;  // a gap: older records are checked when they are linked again
      // A broken link is reported and ends this check, but loading goes on with the records as
      // they are.
      if (CalculateWRSLinkHash(prev) != cur->Core.PrevLink) {
        util::clog::PrintfAndReport(util::clog::CL_Ledger, 1, false,
                                    "N#%02d - world round state %d does not link to %d\n", GetTag(),
                                    cur->Core.NextRound, prev->Core.NextRound);
        break;
      }
      cur = prev;
    }
  }

  if (Error e = globalInfo.readInfo()) return e;

  // The results of these three reads are not tested, so a missing entry leaves the value that
  // roundInfo already has.
  readEtcValue(storage.worldEtcStorage, "Round", roundInfo.round);
  readEtcValue(storage.worldEtcStorage, "WrsConsensusStartRound", roundInfo.wrsConsensusStartRound);
  readEtcValue(storage.worldEtcStorage, "ZerothRoundStartTime", roundInfo.round0StartTime);
  // Both counts fall back to the number of loaded shards. For splitShardCount this means that
  // IsSplitShardOngoing answers false when nothing was stored.
  if (!readEtcValue(storage.worldEtcStorage, "GoalShardCount", goalShardCount)) goalShardCount = GetShardInfoCount();
  if (!readEtcValue(storage.worldEtcStorage, "SplitShardCount", splitShardCount)) splitShardCount = GetShardInfoCount();
  // Read into a local first, so that genesisAddr stays unset rather than zero when there is no
  // entry.
  Address g{};
  if (readEtcValue(storage.worldEtcStorage, "GenesisAddress", g)) genesisAddr = g;
  return {};
}

// ---------------------------------------------------------------------------
// Lookups

WorldRoundStatePtr WorldInfo::lookupWRS(RoundNum round) {
  if (round == 0 || round > maxStoredRound || lackingWRSHeights.HasPos(round)) return nullptr;
  auto [w, err] = wrsCache.GetLRUCachedValue(WrsCacheLimit, round, false, [&](const RoundNum& r) {
    util::LRUcache::Fetched<WorldRoundStatePtr> f;
    f.value = getWRS(r, wrsSignRound, storage);
    f.valid = f.value != nullptr;
    return f;
  });
  if (err || !w) return nullptr;
  // Pruning moves wrsSignRound up while records are still cached with their votes. Dropping the
  // votes here makes a cached record look like one read from the tables; the record is shared, so
  // other holders of the pointer lose them too.
  if (w->Core.NextRound < wrsSignRound && w->SigInfo) w->SigInfo.reset();
  return w;
}

// Finds the nearest record at or below nextRound, never starting above the current round. With
// validatedOnly, blank records are passed over as well. Null means that nothing suitable was found
// down to round 1.
WorldRoundStatePtr WorldInfo::walkWRS(RoundNum nextRound, bool validatedOnly) {
  RoundNum r = std::min(roundInfo.round, nextRound);
  while (r != 0) {
    // Nothing is stored above maxStoredRound, so the walk jumps there instead of trying the rounds
    // one by one.
    if (r > maxStoredRound) r = maxStoredRound;
    if (r == 0) break;
    if (lackingWRSHeights.HasPos(r)) {
      // Skip the whole run of rounds without a record.
      const auto* c = lackingWRSHeights.GetChunkFromPos(r);
      // For a lacking run 6..9 and r = 8 the walk goes on at 5. A run starting at round 1 gives 0
      // and ends the loop.
      r = c ? c->Bottom - 1 : r - 1;
      continue;
    }
    WorldRoundStatePtr w = lookupWRS(r);
    if (w && (!validatedOnly || !w->IsBlank())) return w;
    --r;
  }
  return nullptr;
}

// Answers with the record in force at a round, not necessarily one of that round: with records 5
// and 9, asking for 7 gives 5. Callers that need an exact round compare NextRound afterwards. The
// shortcut matters for results too, since a latest record above the current round is out of the
// walk's reach.
WorldRoundStatePtr WorldInfo::GetWorldRoundState(RoundNum nextRound) {
  if (latestWRS && nextRound >= latestWRS->Core.NextRound) return latestWRS;
  return walkWRS(nextRound, false);
}

WorldRoundStatePtr WorldInfo::GetValidatedWorldRoundState(RoundNum nextRound) {
  if (latestVWRS && nextRound >= latestVWRS->Core.NextRound) return latestVWRS;
  return walkWRS(nextRound, true);
}

WorldRoundStatePtr WorldInfo::GetNextWorldRoundStateAfter(RoundNum nextRound) {
  if (!latestWRS) return nullptr;
  const RoundNum top = latestWRS->Core.NextRound;
  RoundNum r = nextRound + 1;
  // The test for 0 covers the wrap of nextRound + 1 at the highest round number, which would
  // otherwise restart the search from the bottom.
  while (r != 0 && r <= top) {
    if (r == top) return latestWRS;
    if (r > roundInfo.round) {
      // Lookups answer nothing above the current round but the latest record.
      r = top;
      continue;
    }
    if (lackingWRSHeights.HasPos(r)) {
      r = lackingWRSHeights.GetTopPosInSameChunk(r) + 1;
      continue;
    }
    WorldRoundStatePtr w = GetWorldRoundState(r);
    // GetWorldRoundState may fall back to an older record, so the exact round is checked before it
    // counts as the next one.
    if (w && w->Core.NextRound == r) return w;
    ++r;
  }
  return nullptr;
}

WorldRoundStatePtr WorldInfo::GetWorldRoundStateByHeight(BlockHeight height) {
  if (!latestWRS || latestWRS->Core.Height < height) return nullptr;
  WorldRoundStatePtr cur = latestWRS;
  while (cur) {
    if (cur->Core.Height == height) return cur;
    if (cur->Core.Height < height) return nullptr;
    // Estimates the round by trading one height for one round, counted from the predecessor. For a
    // record of height 15 built on round 20, height 12 gives 20 - 3 + 1 = 18. If the record at 18
    // has a greater height, because rounds were skipped, the loop estimates again from there.
    const int64_t guess = static_cast<int64_t>(cur->Core.PrevNextRound) -
                          (static_cast<int64_t>(cur->Core.Height) - static_cast<int64_t>(height)) + 1;
    // The estimate must lie strictly below the current record's round, so each pass moves down and
    // the loop ends.
    if (guess <= 0 || guess >= static_cast<int64_t>(cur->Core.NextRound)) return nullptr;
    cur = lookupWRS(static_cast<RoundNum>(guess));
  }
  return nullptr;
}

// ---------------------------------------------------------------------------
// Storing and the chain

bool WorldInfo::StoreWorldRoundState(const WorldRoundState& wrs) {
  if (!IsStorageEnabled()) return true;
  if (!store::StoredOrCounted("wrs", storage.worldRoundStateStorage.Write(wrs.Core.NextRound, wrs))) return false;
  // Votes below wrsSignRound are not written, so a restored old record does not bring back votes
  // that pruning has dropped.
  if (wrs.Core.NextRound >= wrsSignRound && wrs.SigInfo)
    if (!store::StoredOrCounted("wrsn", storage.wrsSignStorage.Write(wrs.Core.NextRound, *wrs.SigInfo))) return false;
  return true;
}

// Expects a record that is already stored, since lookups rely on maxStoredRound and
// lackingWRSHeights matching the tables.
void WorldInfo::installWorldRoundState(const WorldRoundStatePtr& wrs) {
  const RoundNum r = wrs->Core.NextRound;
  const RoundNum prev = wrs->Core.PrevNextRound;
  wrsCache.PutValue(WrsCacheLimit, r, wrs, true);
  if (r > maxStoredRound) {
    // Lacking: the rounds after the stored top up to the one this record
    // builds on; the rounds it skips have no world round state anywhere.
    if (prev > maxStoredRound && prev < r) lackingWRSHeights.AddNewPosRange(maxStoredRound + 1, prev);
    maxStoredRound = r;
  } else {
    // The record fills a gap: its own round is no longer lacking, nor are the rounds it skips. A
    // record at 12 built on 9 clears 12 and 10..11.
    lackingWRSHeights.DelPos(r);
    if (prev + 1 < r) dropLackingRange(prev + 1, r - 1);
  }
  // A record that fills an older round leaves both latest pointers alone, and a blank one moves
  // latestWRS without touching latestVWRS.
  if (!latestWRS || latestWRS->Core.NextRound < r) {
    latestWRS = wrs;
    if (!wrs->IsBlank()) latestVWRS = wrs;
  }
}

// Cuts the range out of the runs: 3..12 without 5..8 leaves 3..4 and 9..12. The remaining pieces
// are gathered first and the list rebuilt afterwards, so that it does not change while it is being
// walked.
void WorldInfo::dropLackingRange(RoundNum from, RoundNum to) {
  std::vector<util::chunklist::Chunk<RoundNum>> keep;
  for (const auto& c : lackingWRSHeights.Chunks()) {
    if (c.Top < from || c.Bottom > to) {
      keep.push_back(c);
      continue;
    }
    if (c.Bottom < from) keep.push_back({c.Bottom, from - 1});
    if (c.Top > to) keep.push_back({to + 1, c.Top});
  }
  lackingWRSHeights.Clear();
  for (const auto& c : keep) lackingWRSHeights.AddNewPosRange(c.Bottom, c.Top);
}

bool WorldInfo::votesAccepted(const WorldRoundState& wrs, const std::vector<VoteInfo>& votes) const {
  if (!voteChecker) return false;
  for (const VoteInfo& v : votes)
    if (!voteChecker->CheckWorldVote(wrs, v)) return false;
  return true;
}

// Compares wrs with the held record at or below its round. Callers must look at both parts of the
// result: an old, duplicated or compatible record comes with WRITE_RS_OK and an error that names
// the case. The check can also change the held record's votes, in memory and in storage; if that
// write fails, the votes in memory are put back.
WRSLinkResult WorldInfo::checkWRSLink(const WorldRoundStatePtr& wrs, const std::shared_ptr<WRSSignInfo>& prevSigInfo) {
  WorldRoundStatePtr prev = GetWorldRoundState(wrs->Core.NextRound);
  if (!prev) {
    // With no earlier record held, a PrevNextRound of 0 marks a record that builds on nothing and
    // is fine as the first.
    if (wrs->Core.PrevNextRound == 0) return {wrsres::WRITE_RS_OK, {}};
    return {wrsres::WRITE_RS_ERROR_PREVIOUS_ROUND_MISMATCH, Error::Text("invalid world prev round")};
  }
  if (prev->Core.NextRound == wrs->Core.NextRound) {
    // Tested before the contents are compared: once a held record builds on this round, the round
    // is settled and its votes must not change, because the later record's PrevLink covers them.
    WorldRoundStatePtr next = GetNextWorldRoundStateAfter(wrs->Core.NextRound);
    if (next && next->Core.PrevNextRound == wrs->Core.NextRound)
      return {wrsres::WRITE_RS_OK, util::cerrors::New(E_OldWRS)};
    if (CalculateWRSLinkHash(prev) == CalculateWRSLinkHash(wrs))
      return {wrsres::WRITE_RS_OK, util::cerrors::New(E_DuplicatedWRS)};
    // The link hashes differ here, so either the state or the votes do. A difference in one of
    // these three hashes means another state for the same round, which is a conflict and not a
    // matter of votes.
    if (prev->Core.RootHash != wrs->Core.RootHash || prev->Core.GlobalInfoHash != wrs->Core.GlobalInfoHash ||
        prev->Core.PrevLink != wrs->Core.PrevLink)
      return {wrsres::WRITE_RS_ERROR, util::cerrors::New(E_ConflictingWRS)};
    // The same state with other votes: take the sender's new votes that the
    // committee check accepts. A record handed out without votes (below
    // wrsSignRound) has none to merge into and stays as it is.
    if (wrs->SigInfo && prev->SigInfo) {
      std::vector<VoteInfo> fresh;
      for (const VoteInfo& v : wrs->SigInfo->Validators) {
        // A voter counts once: votes already held are skipped, and so are repeats within the
        // sender's own list.
        if (prev->SigInfo->FindVote(v.Voter)) continue;
        if (std::any_of(fresh.begin(), fresh.end(), [&](const VoteInfo& f) { return f.Voter == v.Voter; })) continue;
        if (!voteChecker || !voteChecker->CheckWorldVote(*prev, v)) continue;
        fresh.push_back(v);
      }
      if (!fresh.empty()) {
        const std::shared_ptr<WRSSignInfo> old = prev->SigInfo;
        const Digest oldHash = prev->SigHash;
        // The merge works on a copy so that the old vote set stays intact for the rollback.
        // SigHash is saved with it because the two have to match.
        auto merged = std::make_shared<WRSSignInfo>(*old);
        for (const VoteInfo& v : fresh) {
          merged->Validators.push_back(v);
          // With the test switch on, the votes are sorted by voter so that their order does not
          // depend on arrival.
          if (types::TF_DETERMINISTIC_RANDOM_FOR_TEST)
            std::sort(merged->Validators.begin(), merged->Validators.end(),
                      [](const VoteInfo& a, const VoteInfo& b) { return a.Voter < b.Voter; });
        }
        prev->SetSigInfo(std::move(merged));
        if (!StoreWorldRoundState(*prev)) {
          prev->SigInfo = old;
          prev->SigHash = oldHash;
          return {wrsres::WRITE_RS_ERROR, worldStoreFailed()};
        }
      }
    }
    return {wrsres::WRITE_RS_OK, util::cerrors::New(E_CompatibleWRS)};
  }
  // prev is older.
  if (wrs->Core.PrevNextRound != prev->Core.NextRound) {
    // With 20 as the held record, one for 22 built on 18 would bypass it and is a rollback. One
    // built on 21 has a predecessor that is not held, which is a plain round mismatch.
    if (wrs->Core.PrevNextRound < prev->Core.NextRound)
      return {wrsres::WRITE_RS_CRITICAL_ERROR_ROLLBACK, Error::Text("wrs rollback critical error")};
    return {wrsres::WRITE_RS_ERROR_PREVIOUS_ROUND_MISMATCH, Error::Text("invalid world prev round")};
  }
  if (CalculateWRSLinkHash(prev) == wrs->Core.PrevLink) return {wrsres::WRITE_RS_OK, {}};
  const Error linkMismatch = Error::Text("invalid world prev link");
  // The sender's votes of prev may take the place of ours only when they are
  // all valid committee votes, no voter votes twice, and no stored record
  // already links to prev's present votes.
  if (!prevSigInfo || prevSigInfo->HasDuplicateVoter() || !votesAccepted(*prev, prevSigInfo->Validators))
    return {wrsres::WRITE_RS_ERROR_PREVIOUS_LINK_MISMATCH, linkMismatch};
  // A later record that builds on prev has its PrevLink over prev's present votes, so replacing
  // them would break that link.
  if (WorldRoundStatePtr after = GetNextWorldRoundStateAfter(prev->Core.NextRound);
      after && after != wrs && after->Core.PrevNextRound == prev->Core.NextRound)
    return {wrsres::WRITE_RS_ERROR_PREVIOUS_LINK_MISMATCH, linkMismatch};
  const std::shared_ptr<WRSSignInfo> old = prev->SigInfo;
  const Digest oldHash = prev->SigHash;
  prev->SetSigInfo(std::make_shared<WRSSignInfo>(*prevSigInfo));
  // The new votes are put in first because the link hash is computed from the record itself.
  // Unless they give exactly the hash that wrs names, the old votes and SigHash return.
  if (CalculateWRSLinkHash(prev) != wrs->Core.PrevLink) {
    prev->SigInfo = old;
    prev->SigHash = oldHash;
    return {wrsres::WRITE_RS_ERROR_PREVIOUS_LINK_MISMATCH, linkMismatch};
  }
  if (!StoreWorldRoundState(*prev)) {
    prev->SigInfo = old;
    prev->SigHash = oldHash;
    return {wrsres::WRITE_RS_ERROR, worldStoreFailed()};
  }
  return {wrsres::WRITE_RS_OK, {}};
}

WRSLinkResult WorldInfo::RestoreWorldRoundState(const WorldRoundStatePtr& wrs,
                                                const std::shared_ptr<WRSSignInfo>& prevSigInfo) {
  if (!wrs) return {wrsres::WRITE_RS_ERROR, Error::Text("wrs is nil")};
  if (wrs->SigInfo && wrs->SigInfo->HasDuplicateVoter())
    return {wrsres::WRITE_RS_ERROR, Error::Text("duplicated voter")};
  WRSLinkResult link = checkWRSLink(wrs, prevSigInfo);
  const int code = util::cerrors::ErrCode(link.err);
  // A duplicate or compatible record is a success with nothing left to store, as checkWRSLink has
  // already merged any new votes. An old record takes the next branch and is returned with its
  // error beside WRITE_RS_OK.
  if (link.err && (code == E_DuplicatedWRS || code == E_CompatibleWRS)) return {link.code, {}};
  if (link.err) {
    // Going on without a held predecessor is possible only for a round mismatch where the sender
    // gave no predecessor votes. The two hash checks below then take the place of the link check.
    if (!(link.code == wrsres::WRITE_RS_ERROR_PREVIOUS_ROUND_MISMATCH && !prevSigInfo)) return link;
    // A record whose predecessor is not held: it is taken only when it agrees
    // with what this node holds.
    if (!VerifyWorldRootHash(wrs->Core.NextRound, wrs->Core.RoundDiffs, wrs->Core.RootHash))
      return {wrsres::WRITE_RS_ERROR_ROOT_HASH_MISMATCH, Error::Text("invalid world root hash")};
    if (globalInfo.CalculateHash(wrs->Core.NextRound, &wrs->Core.RoundDiffs) != wrs->Core.GlobalInfoHash)
      return {wrsres::WRITE_RS_ERROR_GLOBAL_INFO_HASH_MISMATCH, Error::Text("invalid global info hash")};
  }
  // Stored before it is installed, so that a failed write leaves the pointers, the cache and the
  // lacking rounds unchanged.
  if (!StoreWorldRoundState(*wrs)) return {wrsres::WRITE_RS_ERROR, worldStoreFailed()};
  installWorldRoundState(wrs);
  return {wrsres::WRITE_RS_OK, {}};
}

void WorldInfo::DeleteLatestWorldRoundState() {
  if (!latestWRS) return;
  const RoundNum prevRound = latestWRS->Core.PrevNextRound;
  // The validated pointer is moved first, since the comparison needs the old latestWRS. Both
  // lookups ask for a round below the record being dropped, so neither can return it. Only the
  // pointers move; the stored record stays.
  if (latestWRS == latestVWRS) latestVWRS = GetValidatedWorldRoundState(prevRound);
  latestWRS = GetWorldRoundState(prevRound);
}

void WorldInfo::PruneWRSSignInfo(RoundNum round) {
  // Keeps the unsigned subtraction below from wrapping for small rounds.
  if (round < WrsSignKeepRounds + 1) return;
  // For round 100, last is 91: votes up to 91 are deleted and wrsSignRound becomes 92, leaving 92
  // as the first round with votes. wrsSignRound never goes down here.
  const RoundNum last = round - (WrsSignKeepRounds + 1);
  std::vector<RoundNum> keys;
  (void)storage.wrsSignStorage.GetKeys(keys);
  for (RoundNum r : keys)
    if (r >= wrsSignRound && r <= last) store::NoteFailedWrite("wrsn", storage.wrsSignStorage.Del(r));
  if (round - WrsSignKeepRounds > wrsSignRound) wrsSignRound = round - WrsSignKeepRounds;
}

// Empties the world chain in memory and its three tables. Shard infos, global records and the
// genesis address are left as they are.
void WorldInfo::ClearLoadedData() {
  latestWRS.reset();
  latestVWRS.reset();
  wrsCache.Clear();
  std::vector<RoundNum> keys;
  (void)storage.worldRoundStateStorage.GetKeys(keys);
  for (RoundNum k : keys) store::NoteFailedWrite("wrs", storage.worldRoundStateStorage.Del(k));
  keys.clear();
  (void)storage.wrsSignStorage.GetKeys(keys);
  for (RoundNum k : keys) store::NoteFailedWrite("wrsn", storage.wrsSignStorage.Del(k));
  std::vector<std::pair<RoundNum, RoundNum>> proofKeys;
  (void)storage.wrsProofStorage.GetKeys(proofKeys);
  for (const auto& [a, b] : proofKeys) store::NoteFailedWrite("wrsp", storage.wrsProofStorage.Del(a, b));
  wrsSignRound = 0;
  roundInfo.round = 0;
  roundInfo.wrsConsensusStartRound = 0;
  maxStoredRound = 0;
  lackingWRSHeights.Clear();
}

Result<std::optional<types::MerkleProof>> WorldInfo::GenerateWRSProof(const types::MerkleProof* proof,
                                                                      const std::vector<WorldRoundStatePtr>& savedWRSs,
                                                                      BlockHeight from, BlockHeight to) {
  return WrsChain::GenerateObjProof(proof, savedWRSs, from, to,
                                    [this](BlockHeight h) { return GetWorldRoundStateByHeight(h); });
}

bool WorldInfo::VerifyWRSProof(const types::MerkleProof& proof, const WorldRoundStatePtr& fromObj,
                               const WorldRoundStatePtr& goalObj) const {
  if (!fromObj || !goalObj) return false;
  return WrsChain::VerifyObjProof(proof, fromObj, goalObj);
}

std::optional<PowIdentifier> WorldInfo::MakePowIdentifier(bool latest, RoundNum round) {
  // With latest set, round is ignored. Blank records never supply the identifier in either case.
  WorldRoundStatePtr w = latest ? latestVWRS : GetValidatedWorldRoundState(round);
  if (!w) return std::nullopt;
  return PowIdentifier{w->Core.RootHash, w->Core.NextRound};
}

// ---------------------------------------------------------------------------
// Root hash

WorldRootHashResult WorldInfo::CalculateWorldRootHash(RoundNum nextRound) {
  WorldRootHashResult out;
  std::vector<Digest> list;
  std::vector<uint16_t> diffs(shards.size(), 0);
  list.reserve(shards.size());
  for (size_t i = 0; i < shards.size(); ++i) {
    const ShardInfo& s = *shards[i];
    const RoundStatePtr& vrs = s.latestVRS;
    // A shard without a validated state still takes its place in the list with a zero digest,
    // because leaving it out would shift the later shards and change the root.
    list.push_back(vrs ? vrs->Core.AcctHash : Digest{});
    const RoundNum vr = vrs ? vrs->Core.NextRound : 0;
    // The diff is how far the shard's state lies behind: at nextRound 100 a state of round 98
    // gives 2, and a shard without a state gives 100. VerifyWorldRootHash uses it to find the same
    // state again.
    if (s.id >= 0 && static_cast<size_t>(s.id) < diffs.size())
      diffs[static_cast<size_t>(s.id)] = static_cast<uint16_t>(nextRound - vr);
    if (!vrs) continue;
    util::clog::Printf(util::clog::CL_Consensus, 9, false,
                       "N[](T:%2d) collectShardData: index= %d, shard= %d, rsRound= %d @R(%d)\n", GetTag(), i, s.id, vr,
                       nextRound);
    util::clog::Printf(util::clog::CL_Consensus, 7, false,
                       "ChkSupply: N[](T:%2d) collectShardData: index= %d, shard= %d, rsRound= %d, TotalSupply= %s, "
                       "UnactivatgedBalance= %d000000000000000000 @R(%d)\n",
                       GetTag(), i, s.id, vr, vrs->Core.TotalShardSupply.String(), vrs->Core.TotalUnactivatedBalance,
                       nextRound);
    // The shard's base count is taken off, so the total includes only what its count has grown
    // beyond that base.
    out.totalTxCount += vrs->Core.TotalAddedTxCount - s.baseInfo.TxCount;
    out.totalSupply.Add_Set(vrs->Core.TotalShardSupply);
    out.totalUnactivatedBalance += vrs->Core.TotalUnactivatedBalance;
  }
  out.roundDiffs = DiffList(std::move(diffs));
  out.root = types::ReduceDigestArray(list, true);
  return out;
}

bool WorldInfo::VerifyWorldRootHash(RoundNum nextRound, const DiffList& roundDiffs, const Digest& hash) {
  // The list is as long as the record's diffs, not today's shard list, so shards numbered above
  // that count do not disturb the check of an older record.
  const int n = roundDiffs.GetCount();
  std::vector<Digest> list(static_cast<size_t>(n), Digest{});
  for (const ShardInfoPtr& sp : shards) {
    ShardInfo& s = *sp;
    if (s.id < 0 || s.id >= n) continue;
    const RoundNum d = static_cast<RoundNum>(roundDiffs.GetDiff(s.id));
    // A diff equal to nextRound points at round 0, meaning no state, and the zero digest stays as
    // CalculateWorldRootHash put it.
    if (d != 0 && d == nextRound) continue;
    const RoundNum check = nextRound - d;
    RoundStatePtr vrs = s.GetValidatedRoundState(check, storage.shardsStorage);
    // The lookup may give an older state, so the round must match exactly. At nextRound 100 a diff
    // of 2 requires the validated state of round 98; without it the hash cannot be confirmed.
    if (!vrs || vrs->Core.NextRound != check) return false;
    list[static_cast<size_t>(s.id)] = vrs->Core.AcctHash;
  }
  return types::ReduceDigestArray(list, true) == hash;
}

std::pair<bool, Error> WorldInfo::VerifySummaryStoredDataHashProof(RoundNum checkRound, const types::MerkleProof& proof,
                                                                   const Digest& storedDataHash) {
  // Round 0 is refused before checkRound - 1 could wrap. The proof is checked against the last
  // validated record at or below the round before checkRound; a proof that does not match gives
  // false with an empty error.
  if (checkRound == 0) return {false, Error::Text("stored data proof not support relative path")};
  WorldRoundStatePtr w = GetValidatedWorldRoundState(checkRound - 1);
  if (!w) return {false, Error::Text("invalid check round")};
  return {proof.VerifyProof(storedDataHash, w->Core.RootHash, false), {}};
}

// ---------------------------------------------------------------------------
// Shard round states seen from the world

ShardInfo* WorldInfo::GetShardInfo(ShardNum shard) const {
  // The pointer returned below is borrowed from the shard list and must not be deleted or kept
  // past the list's own entry.
  if (shard < 0 || static_cast<size_t>(shard) >= shards.size()) return nullptr;
  return shards[static_cast<size_t>(shard)].get();
}

RoundStatePtr WorldInfo::GetLatestValidatedRoundState(ShardNum shard) const {
  const ShardInfo* s = GetShardInfo(shard);
  return s ? s->latestVRS : nullptr;
}

RoundStatePtr WorldInfo::GetLatestRoundState(ShardNum shard) {
  ShardInfo* s = GetShardInfo(shard);
  return s ? s->GetLatestRoundState(storage.shardsStorage) : nullptr;
}

RoundStatePtr WorldInfo::GetValidatedRoundState(ShardNum shard, RoundNum round) {
  ShardInfo* s = GetShardInfo(shard);
  return s ? s->GetValidatedRoundState(round, storage.shardsStorage) : nullptr;
}

RoundNum WorldInfo::GetNextValidatedRound(ShardNum shard, RoundNum round) {
  ShardInfo* s = GetShardInfo(shard);
  if (!s || !s->latestVRS) return 0;
  const RoundNum top = s->latestVRS->Core.NextRound;
  // Only stored rounds can hold a validated state: walk those above round.
  for (RoundNum r = s->rsChunks.GetNextPos(round); r != 0 && r <= top; r = s->rsChunks.GetNextPos(r)) {
    RoundStatePtr vrs = s->GetValidatedRoundState(r, storage.shardsStorage);
    if (vrs && vrs->Core.NextRound > round) return vrs->Core.NextRound;
  }
  // If the walk finds nothing, the latest validated round still answers when it is newer; 0 means
  // there is none after the given round.
  if (top > round) return top;
  return 0;
}

}  // namespace qc::ledger::world
