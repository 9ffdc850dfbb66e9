/*
 * Keeps a short list of eviction records per host address and answers which of them count at a
 * given round. A record enters by eviction, by replacement from a supplied list or by reading
 * storage, later carries an assigned shard and an accepted round, and is pruned once that
 * acceptance is old enough. The methods share the evictedNodeInfos map, whose lists stay sorted by
 * compare because lookups use binary search. The storing helper reads the list back from that map,
 * so the map has to be changed before it is called.
 */
#include "ledger/world/worldevictednodeinfo.h"

#include <algorithm>
#include <cstring>
#include <set>

#include "ledger/store/failedwrites.h"
#include "ledger/store/storageset.h"
#include "ledger/world/worldglobalinfo.h"
#include "ledger/world/worldinfo_wrs.h"
#include "types/assets/merkle.h"
#include "util/clog/clog.h"
#include "util/strfmt/strfmt.h"

namespace qc::ledger::world {

using store::IsStorageEnabled;
using types::ShardNum;

namespace {

bool evictedLess(const EvictedNodeInfoPtr& a, const EvictedNodeInfoPtr& b) { return a->compare(*b) < 0; }

std::vector<EvictedNodeInfo> evictedValues(const EvictedNodeInfoList& list) {
  std::vector<EvictedNodeInfo> out;
  out.reserve(list.size());
  for (const EvictedNodeInfoPtr& e : list) out.push_back(*e);
  return out;
}

}  // namespace

// ---------------------------------------------------------------------------
// EvictedNodeInfo

Error EvictedNodeInfo::Write(types::Writer& w) const {
  // Read must take the same fields in the same order. The digest is also computed from these
  // bytes, so changing the order changes both stored rows and hashes.
  return types::BinaryWrites(w, Host, BecomeHost, EvictedRound, EvictedShard, AssignedRound, AssignedShard,
                             AcceptedRound);
}

Error EvictedNodeInfo::Read(types::ByteReader& r) {
  return types::BinaryReads(r, Host, BecomeHost, EvictedRound, EvictedShard, AssignedRound, AssignedShard,
                            AcceptedRound);
}

// Identity is host, eviction round and BecomeHost. Assignment and acceptance are left out, so two
// records differing only there compare equal and one replaces the other on insert.
int EvictedNodeInfo::compare(const EvictedNodeInfo& o) const {
  if (int c = std::memcmp(Host.data(), o.Host.data(), Host.size())) return c < 0 ? -1 : 1;
  const int64_t d = static_cast<int64_t>(EvictedRound) - static_cast<int64_t>(o.EvictedRound);
  if (d != 0) return d < 0 ? -1 : 1;
  // On equal rounds the record with BecomeHost set sorts first.
  if (BecomeHost != o.BecomeHost) return BecomeHost ? -1 : 1;
  return 0;
}

// Needs a list sorted by compare. When nothing matches, the index is where the record would be
// inserted: for one host with rounds 10 and 30, looking for 20 gives {1, false}.
std::pair<int, bool> findEvictedNodeInfo(const EvictedNodeInfoList& list, const EvictedNodeInfo& rec) {
  auto it = std::lower_bound(list.begin(), list.end(), rec,
                             [](const EvictedNodeInfoPtr& e, const EvictedNodeInfo& r) { return e->compare(r) < 0; });
  const int i = static_cast<int>(it - list.begin());
  return {i, it != list.end() && (*it)->compare(rec) == 0};
}

EvictedNodeInfoList insertEvictedNodeInfo(EvictedNodeInfoList list, EvictedNodeInfoPtr rec) {
  auto [i, found] = findEvictedNodeInfo(list, *rec);
  if (found)
    list[static_cast<size_t>(i)] = std::move(rec);
  else
    list.insert(list.begin() + i, std::move(rec));
  return list;
}

EvictedNodeInfoList deleteEvictedNodeInfo(EvictedNodeInfoList list, const EvictedNodeInfo& rec) {
  auto [i, found] = findEvictedNodeInfo(list, rec);
  if (found) list.erase(list.begin() + i);
  return list;
}

// Hashes the records as they stood at round r, so later progress already held in memory doesn't
// alter the digest for r.
types::Digest calculateEvictedNodesInfoHash(types::RoundNum r, const EvictedNodeInfoList& list,
                                            const difflist::DiffList* roundDiff) {
  const difflist::RoundList rounds = difflist::MakeRoundList(r, roundDiff);
  std::vector<types::Digest> hashes;
  for (const EvictedNodeInfoPtr& e : list) {
    if (e->EvictedRound > rounds.GetRound(e->EvictedShard)) continue;
    EvictedNodeInfo view = *e;
    // An assignment made after r is hidden behind the values of a fresh record: with r = 100 and
    // AssignedRound = 101, the hashed copy carries 0, -1 and 0.
    if (r < e->AssignedRound) {
      view.AssignedRound = 0;
      view.AssignedShard = -1;
      view.AcceptedRound = 0;
    } else if (!(e->AcceptedRound < rounds.GetRound(e->AssignedShard))) {
      // Acceptance counts only when strictly below the assigned shard's round in the round list:
      // at shard round 98, an acceptance at 97 is kept and one at 98 is hashed as 0.
      view.AcceptedRound = 0;
    }
    types::Buffer b(EvictedNodeInfoSize);
    (void)view.Write(b);
    hashes.push_back(types::GetDigest(b.View()));
  }
  return types::ReduceDigestArray(hashes, false);
}

// ---------------------------------------------------------------------------
// WorldGlobalInfo: evicted node hosts

bool WorldGlobalInfo::addEvictedNodeInfo(const Address& addr, bool becomeHost, RoundNum evictedRound,
                                         ShardNum evictedShard) {
  EvictedNodeInfoList list;
  if (auto it = evictedNodeInfos.find(addr); it != evictedNodeInfos.end())
    list = it->second;
  else
    list.reserve(3);
  // One eviction per round and host, whatever BecomeHost or the shard says; compare alone would
  // let records differing in BecomeHost coexist.
  for (const EvictedNodeInfoPtr& e : list)
    if (e->EvictedRound == evictedRound) return false;
  if (list.size() >= MaxEvictedNodeInfosPerHost) return false;
  auto rec = std::make_shared<EvictedNodeInfo>();
  *rec = EvictedNodeInfo{addr, becomeHost, evictedRound, evictedShard, 0, -1, 0};
  evictedNodeInfos[addr] = insertEvictedNodeInfo(std::move(list), std::move(rec));
  (void)storeEvictedNodeInfo(addr);
  return true;
}

// Picks the host's newest eviction, ignoring those after round when checkRound is set. With
// evictions at 40 (accepted 50) and 70 (accepted 75), round 45 gives the first, 60 null, 72 the
// second and 75 null.
EvictedNodeInfoPtr WorldGlobalInfo::GetEvictedNodeInfo(const Address& addr, RoundNum round, bool checkRound) const {
  auto it = evictedNodeInfos.find(addr);
  if (it == evictedNodeInfos.end()) return nullptr;
  EvictedNodeInfoPtr best;
  for (const EvictedNodeInfoPtr& e : it->second) {
    if (checkRound && e->EvictedRound > round) continue;
    if (!best || e->EvictedRound > best->EvictedRound) best = e;
  }
  // Only the newest eviction is tested; once it is accepted there is no falling back to an older
  // one.
  if (best && checkRound && best->AcceptedRound != 0 && round >= best->AcceptedRound) return nullptr;
  return best;
}

// Returns unaccepted records assigned in the window after PrevNextRound up to and including
// NextRound: for 100 and 102, assignments at 101 and 102 qualify and one at 100 does not.
EvictedNodeInfoList WorldGlobalInfo::GetAssignedNodesInfo(const WRSCore& core) const {
  const RoundNum r = core.NextRound;
  const RoundNum p = core.PrevNextRound;
  const difflist::RoundList rounds = difflist::MakeRoundList(r, &core.RoundDiffs);
  EvictedNodeInfoList out;
  for (const auto& [addr, list] : evictedNodeInfos)
    for (const EvictedNodeInfoPtr& e : list)
      if (e->EvictedRound <= rounds.GetRound(e->EvictedShard) && p < e->AssignedRound && e->AssignedRound <= r &&
          e->AcceptedRound == 0)
        out.push_back(e);
  std::sort(out.begin(), out.end(), evictedLess);
  return out;
}

// Unaccepted records stay in the result however old they are, while accepted ones leave after one
// more round: for r = 50, acceptance at 49 is still included and at 48 is not.
EvictedNodeInfoList WorldGlobalInfo::GetConfirmingEvictedNodesInfo(RoundNum r) const {
  const RoundNum prev = r - 1;
  EvictedNodeInfoList out;
  for (const auto& [addr, list] : evictedNodeInfos)
    for (const EvictedNodeInfoPtr& e : list)
      if (e->EvictedRound <= r && (e->AcceptedRound == 0 || e->AcceptedRound >= prev)) out.push_back(e);
  std::sort(out.begin(), out.end(), evictedLess);
  return out;
}

Error WorldGlobalInfo::adjustLedger_ReplaceEvictedNodeInfos(RoundNum round, const EvictedNodeInfoList& list) {
  // Work on copies of the touched hosts' lists, so a refused list changes nothing.
  std::map<Address, EvictedNodeInfoList> touched;
  // The first request for a host copies its current list; later ones return the same working copy,
  // so deletions and insertions accumulate.
  auto listOf = [&](const Address& a) -> EvictedNodeInfoList& {
    auto [it, fresh] = touched.try_emplace(a);
    if (fresh)
      if (auto m = evictedNodeInfos.find(a); m != evictedNodeInfos.end()) it->second = m->second;
    return it->second;
  };
  // The records still being confirmed at the round are removed first, so the supplied list
  // replaces them and they don't count towards the per-host limit. Records outside that set stay.
  for (const EvictedNodeInfoPtr& e : GetConfirmingEvictedNodesInfo(round)) {
    EvictedNodeInfoList& l = listOf(e->Host);
    l = deleteEvictedNodeInfo(std::move(l), *e);
  }
  for (const EvictedNodeInfoPtr& e : list) {
    if (!e) continue;
    EvictedNodeInfoList& l = listOf(e->Host);
    l = insertEvictedNodeInfo(std::move(l), e);
    if (l.size() > MaxEvictedNodeInfosPerHost)
      return Error::Text(
          util::strfmt::Sprintf("too many eviction records: %d>%d", l.size(), MaxEvictedNodeInfosPerHost));
  }
  // Reached only when every host is within the limit. A host left without records loses its map
  // entry and its stored row.
  for (auto& [addr, l] : touched) {
    if (l.empty()) {
      evictedNodeInfos.erase(addr);
      (void)delEvictedNodeInfo(addr);
    } else {
      evictedNodeInfos[addr] = std::move(l);
      (void)storeEvictedNodeInfo(addr);
    }
  }
  return {};
}

// Marks at most one record, the first unaccepted one for the shard, which is the oldest eviction
// given the sort order. The record is changed in place, so previously returned lists holding the
// same pointer see the new round.
bool WorldGlobalInfo::UpdateAcceptedRoundOfEvictedNodeInfo(const Address& addr, ShardNum shard, RoundNum round) {
  auto it = evictedNodeInfos.find(addr);
  if (it == evictedNodeInfos.end()) return false;
  for (const EvictedNodeInfoPtr& e : it->second) {
    if (e->AssignedShard == shard && e->AcceptedRound == 0) {
      e->AcceptedRound = round;
      (void)storeEvictedNodeInfo(addr);
      return true;
    }
  }
  return false;
}

// Returns records assigned at exactly this round to the unassigned values that addEvictedNodeInfo
// gives a new record.
void WorldGlobalInfo::ResetAssignedInfoAtRound(RoundNum round) {
  for (auto& [addr, list] : evictedNodeInfos)
    for (const EvictedNodeInfoPtr& e : list)
      if (e->AssignedRound == round) {
        e->AssignedRound = 0;
        e->AssignedShard = -1;
      }
}

void WorldGlobalInfo::pruneEvictedNodeInfos(RoundNum pruneRound) {
  if (pruneRound == 0) return;
  // Addresses are gathered first because erasing a map entry inside the range loop would
  // invalidate its iterator.
  std::vector<Address> emptied;
  std::vector<Address> shortened;
  for (auto& [addr, list] : evictedNodeInfos) {
    const size_t before = list.size();
    // Unaccepted records are never pruned, however old; for pruneRound 80, acceptance at 80 goes
    // and at 81 stays.
    std::erase_if(list,
                  [&](const EvictedNodeInfoPtr& e) { return e->AcceptedRound != 0 && e->AcceptedRound <= pruneRound; });
    if (list.size() == before) continue;
    (list.empty() ? emptied : shortened).push_back(addr);
  }
  for (const Address& a : shortened) (void)storeEvictedNodeInfo(a);
  for (const Address& a : emptied) {
    evictedNodeInfos.erase(a);
    (void)delEvictedNodeInfo(a);
  }
}

// Stops at the first failed read, leaving the lists loaded before it in the map.
Error WorldGlobalInfo::readEvictedNodeInfo() {
  if (!IsStorageEnabled() || !storage) return {};
  std::vector<Address> keys;
  if (Error e = storage->evictedNodeInfoStorage.GetKeys(keys)) return e;
  for (const Address& k : keys) {
    Result<std::vector<EvictedNodeInfo>> rows = storage->evictedNodeInfoStorage.Read<EvictedNodeInfo>(k);
    if (!rows.ok()) return rows.error();
    EvictedNodeInfoList list;
    list.reserve(rows->size());
    for (EvictedNodeInfo& e : *rows) list.push_back(std::make_shared<EvictedNodeInfo>(e));
    // Restores the order that findEvictedNodeInfo relies on, whatever order the stored rows have.
    std::sort(list.begin(), list.end(), evictedLess);
    evictedNodeInfos[k] = std::move(list);
  }
  util::clog::Printf(util::clog::CL_Ledger, 3, false, "N#%02d - readEvictedNodeInfo ok. (count=%d)\n", tag(),
                     keys.size());
  return {};
}

// Writes the host's whole list under its address. Without storage it reports success; a host
// absent from the map gives false.
bool WorldGlobalInfo::storeEvictedNodeInfo(const Address& addr) {
  if (!IsStorageEnabled() || !storage) return true;
  auto it = evictedNodeInfos.find(addr);
  if (it == evictedNodeInfos.end()) return false;
  return store::StoredOrCounted("evni", storage->evictedNodeInfoStorage.Write(addr, evictedValues(it->second)));
}

bool WorldGlobalInfo::delEvictedNodeInfo(const Address& addr) {
  if (!IsStorageEnabled() || !storage) return true;
  return store::StoredOrCounted("evni", storage->evictedNodeInfoStorage.Del(addr));
}

}  // namespace qc::ledger::world
