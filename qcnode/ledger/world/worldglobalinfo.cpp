/*
 * Keeps the world's evicted-node, retired-account and closed-account records in maps, mirrors
 * changes to storage, and hashes them for a round. Init sets the links and empties the maps;
 * readInfo then fills them from storage, and later changes go to the map first and to storage
 * after it. Snapshots carry the lists out of one world and replace the maps of another. Storage
 * may be switched off or absent, in which case the maps alone hold the state.
 */
#include "ledger/world/worldglobalinfo.h"

#include <algorithm>
#include <cstring>

#include "ledger/store/failedwrites.h"
#include "ledger/store/storageset.h"
#include "types/assets/merkle.h"
#include "util/clog/clog.h"

namespace qc::ledger::world {

using account::RetireAccountInfo;
using store::IsStorageEnabled;
using store::WorldDirectStorage;
using types::Address;
using types::ByteReader;
using types::RoundNum;
using types::ShardNum;
using types::TxHeight;
using types::Writer;

namespace {

// Hashes the written form, so any change to a record's Write also changes the global-info hash.
types::Digest globalRecordDigest(const auto& rec) {
  types::Buffer b;
  (void)rec.Write(b);
  return types::GetDigest(b.View());
}

bool retireLess(const RetireAccountInfoPtr& a, const RetireAccountInfoPtr& b) {
  return compareRetireAccountInfo(*a, *b) < 0;
}

}  // namespace

// Stops at 0 for early rounds, so the subtraction never goes below round zero.
RoundNum retireWindowStart(RoundNum r) { return r > RetireWindowRounds ? r - RetireWindowRounds : 0; }
RoundNum globalInfoPruneRound(RoundNum r) { return r > GlobalInfoPruneRounds ? r - GlobalInfoPruneRounds : 0; }

// ---------------------------------------------------------------------------
// Records

int compareRetireAccountInfo(const RetireAccountInfo& a, const RetireAccountInfo& b) {
  // Address bytes decide first, then height. The heights are widened to int64_t before
  // subtracting, so 5 against 7 gives -2 and not a large unsigned value.
  if (int c = std::memcmp(a.Addr.data(), b.Addr.data(), a.Addr.size())) return c < 0 ? -1 : 1;
  const int64_t d = static_cast<int64_t>(a.Height) - static_cast<int64_t>(b.Height);
  return d < 0 ? -1 : (d > 0 ? 1 : 0);
}

types::Digest calculateRetireAccountInfoHash(const RetireAccountInfo& a) { return globalRecordDigest(a); }

// Read takes the fields in exactly this order; the two must change together.
Error WorldGlobalInfoSnapshot::Write(Writer& w) const {
  if (Error e = types::BinaryWrites(w, round)) return e;
  if (Error e = types::BinaryWriteSlice(w, evictedNodes, types::IWritePtrFn)) return e;
  if (Error e = types::BinaryWriteSlice(w, retireAccts, types::IWritePtrFn)) return e;
  return types::BinaryWriteSlice(w, closedAccts, types::IWriteFn);
}

// Stops at the first error and leaves the fields read so far filled in, so a snapshot that failed
// to read must not be used.
Error WorldGlobalInfoSnapshot::Read(ByteReader& r) {
  if (Error e = types::BinaryReads(r, round)) return e;
  if (Error e = types::BinaryReadPtrSlice(r, evictedNodes, EvictedNodeInfoSize)) return e;
  if (Error e = types::BinaryReadPtrSlice(r, retireAccts, RetireAccountInfoSize)) return e;
  return types::BinaryReadSlice(r, closedAccts, ClosedAccountInfoSize, types::IReadFn);
}

types::Digest WorldGlobalInfoSnapshot::CalculateHash(const difflist::DiffList* roundDiff) const {
  return calculateGlobalInfoHash(round, evictedNodes, retireAccts, roundDiff, closedAccts);
}

// ---------------------------------------------------------------------------
// Hashes

types::Digest calculateRetireAccountsInfoHash(RoundNum r, const std::vector<RetireAccountInfoPtr>& list,
                                              const difflist::DiffList* roundDiff) {
  // A record must lie in the window up to r and also not be later than the round its own shard has
  // reached. With r at 100 and the shard at 97, a RetireRound of 98 is left out.
  const difflist::RoundList rounds = difflist::MakeRoundList(r, roundDiff);
  const RoundNum start = retireWindowStart(r);
  std::vector<types::Digest> hashes;
  for (const RetireAccountInfoPtr& a : list) {
    if (a->RetireRound < start || a->RetireRound > r) continue;
    if (a->RetireRound > rounds.GetRound(a->RetireShard)) continue;
    hashes.push_back(calculateRetireAccountInfoHash(*a));
  }
  return types::ReduceDigestArray(hashes, false);
}

// Both bounds are strict: an account with ClosedRound 10 and TimeoutRound 20 counts in rounds 11
// to 19.
types::Digest calculateClosedAccountsInfoHash(RoundNum r, const std::vector<ClosedAccountInfo>& list) {
  std::vector<types::Digest> hashes;
  for (const ClosedAccountInfo& c : list)
    if (c.ClosedRound < r && r < c.TimeoutRound) hashes.push_back(globalRecordDigest(c));
  return types::ReduceDigestArray(hashes, false);
}

types::Digest calculateGlobalInfoHash(RoundNum r, const EvictedNodeInfoList& evicted,
                                      const std::vector<RetireAccountInfoPtr>& retire,
                                      const difflist::DiffList* roundDiff,
                                      const std::vector<ClosedAccountInfo>& closed) {
  // Tests the lists as passed in, before the parts below apply their round filters.
  if (evicted.empty() && retire.empty() && closed.empty()) return types::BlankDigest;
  const types::Digest hE = calculateEvictedNodesInfoHash(r, evicted, roundDiff);
  const types::Digest hR = calculateRetireAccountsInfoHash(r, retire, roundDiff);
  const types::Digest hC = calculateClosedAccountsInfoHash(r, closed);
  // The evicted and retire parts are combined first and the closed part is added to that result;
  // another nesting or order would give another hash.
  const types::Digest er = types::GetSumDigest({types::ByteView(hE), types::ByteView(hR)});
  return types::GetSumDigest({types::ByteView(er), types::ByteView(hC)});
}

// ---------------------------------------------------------------------------
// WorldGlobalInfo

void WorldGlobalInfo::Init(WorldInfo* p, WorldDirectStorage* st) {
  // Both pointers are borrowed. Clearing touches only the maps and leaves the stored entries for
  // readInfo.
  parent = p;
  storage = st;
  evictedNodeInfos.clear();
  retireAccountInfos.clear();
  closedAccountInfos.clear();
}

int64_t WorldGlobalInfo::tag() const { return Tag ? *Tag : 0; }

// The first error ends the reading; maps filled before it keep their entries.
Error WorldGlobalInfo::readInfo() {
  if (Error e = readEvictedNodeInfo()) return e;
  if (Error e = readRetireAccountInfo()) return e;
  return readClosedAccountInfo();
}

// One cut-off serves the three kinds, but retired accounts are measured by RetireRound and closed
// ones by TimeoutRound.
void WorldGlobalInfo::Prune(RoundNum r) {
  const RoundNum p = globalInfoPruneRound(r);
  pruneEvictedNodeInfos(p);
  pruneRetireAccountInfos(p);
  pruneClosedAccountInfos(p);
}

types::Digest WorldGlobalInfo::CalculateHash(RoundNum r, const difflist::DiffList* roundDiff) const {
  const auto closed = getClosedAccountInfo(
      [r](const Address&, RoundNum closedRound, RoundNum timeoutRound) { return closedRound < r && r < timeoutRound; });
  return calculateGlobalInfoHash(r, GetConfirmingEvictedNodesInfo(r), GetRetireAccountInfo(r), roundDiff, closed);
}

std::shared_ptr<WorldGlobalInfoSnapshot> WorldGlobalInfo::GetSnapshot(RoundNum r) const {
  auto s = std::make_shared<WorldGlobalInfoSnapshot>();
  s->round = r;
  s->evictedNodes = GetConfirmingEvictedNodesInfo(r);
  s->retireAccts = GetRetireAccountInfo(r);
  // Takes every closed account, also those outside the window of r, because ApplySnapshot deletes
  // whatever the list does not contain.
  s->closedAccts = getClosedAccountInfo([](const Address&, RoundNum, RoundNum) { return true; });
  return s;
}

// The evicted nodes go first: if they are refused, the retired and closed accounts are still
// untouched.
Error WorldGlobalInfo::ApplySnapshot(const WorldGlobalInfoSnapshot& s) {
  if (Error e = adjustLedger_ReplaceEvictedNodeInfos(s.round, s.evictedNodes)) return e;
  store::NoteFailedWrite("rtai", adjustLedger_ReplaceRetireAccountInfos(s.round, s.retireAccts));
  adjustLedger_ReplaceClosedAccountInfo(s.closedAccts);
  return {};
}

// ---- retired accounts

Error WorldGlobalInfo::addRetireAccountInfo(const Address& addr, TxHeight height, RoundNum retireRound,
                                            ShardNum retireShard) {
  // One record per address: a later retirement overwrites the earlier one. The existing object is
  // written in place, so lists already handed out by GetRetireAccountInfo show the new values.
  RetireAccountInfoPtr& rec = retireAccountInfos[addr];
  if (!rec) rec = std::make_shared<RetireAccountInfo>();
  *rec = RetireAccountInfo{addr, height, retireRound, retireShard};
  (void)storeRetireAccountInfo(addr);
  return {};
}

std::vector<RetireAccountInfoPtr> WorldGlobalInfo::GetRetireAccountInfo(RoundNum r) const {
  const RoundNum start = retireWindowStart(r);
  std::vector<RetireAccountInfoPtr> out;
  for (const auto& [addr, rec] : retireAccountInfos)
    if (rec->RetireRound >= start && rec->RetireRound <= r) out.push_back(rec);
  // Sorted so that the sequence of digests in the hash does not hang on the map's iteration.
  std::sort(out.begin(), out.end(), retireLess);
  return out;
}

// Makes the map equal to list; null entries are skipped and of two records with one address the
// last wins. The round is not used for filtering.
Error WorldGlobalInfo::adjustLedger_ReplaceRetireAccountInfos(RoundNum, const std::vector<RetireAccountInfoPtr>& list) {
  WorldRetireAccountInfos next;
  for (const RetireAccountInfoPtr& rec : list)
    if (rec) next[rec->Addr] = rec;
  // Deletes the dropped addresses from storage only, so the map being walked does not change.
  for (const auto& [addr, rec] : retireAccountInfos)
    if (!next.contains(addr)) (void)delRetireAccountInfo(addr);
  WorldRetireAccountInfos old = std::move(retireAccountInfos);
  // Must come before the storing loop, since storeRetireAccountInfo looks the record up in
  // retireAccountInfos.
  retireAccountInfos = std::move(next);
  for (const auto& [addr, rec] : retireAccountInfos) {
    auto it = old.find(addr);
    // Compares pointers, not contents: a record that is the same object is not written again,
    // while an equal copy is.
    if (it == old.end() || it->second != rec) (void)storeRetireAccountInfo(addr);
  }
  return {};
}

// Adds to the map without clearing it first. A record that cannot be read ends the loading with
// its error.
Error WorldGlobalInfo::readRetireAccountInfo() {
  if (!IsStorageEnabled() || !storage) return {};
  std::vector<Address> keys;
  if (Error e = storage->retireAccountInfoStorage.GetKeys(keys)) return e;
  for (const Address& k : keys) {
    Result<RetireAccountInfo> rec = storage->retireAccountInfoStorage.Read<RetireAccountInfo>(k);
    if (!rec.ok()) return rec.error();
    retireAccountInfos[k] = std::make_shared<RetireAccountInfo>(std::move(*rec));
  }
  util::clog::Printf(util::clog::CL_Ledger, 3, false, "N#%02d - readRetireAccountInfo ok. (count=%d)\n", tag(),
                     keys.size());
  return {};
}

// True with storage off means there was nothing to write; false means the address has no record or
// the write failed.
bool WorldGlobalInfo::storeRetireAccountInfo(const Address& addr) {
  if (!IsStorageEnabled() || !storage) return true;
  auto it = retireAccountInfos.find(addr);
  if (it == retireAccountInfos.end()) return false;
  return store::StoredOrCounted("rtai", storage->retireAccountInfoStorage.Write(addr, *it->second));
}

bool WorldGlobalInfo::delRetireAccountInfo(const Address& addr) {
  if (!IsStorageEnabled() || !storage) return true;
  return store::StoredOrCounted("rtai", storage->retireAccountInfoStorage.Del(addr));
}

void WorldGlobalInfo::pruneRetireAccountInfos(RoundNum pruneRound) {
  if (pruneRound == 0) return;
  // Collected first and erased afterwards, because erasing inside the loop would invalidate its
  // iterator. A record retired exactly in pruneRound stays.
  std::vector<Address> drop;
  for (const auto& [addr, rec] : retireAccountInfos)
    if (rec->RetireRound < pruneRound) drop.push_back(addr);
  for (const Address& a : drop) {
    retireAccountInfos.erase(a);
    (void)delRetireAccountInfo(a);
  }
}

// ---- closed accounts

void WorldGlobalInfo::AddClosedAccount(const Address& addr, RoundNum closedRound, RoundNum timeoutRound) {
  // The first closing stands: a repeated call changes neither the rounds nor the stored entry.
  if (closedAccountInfos.contains(addr)) return;
  const RoundNum minTimeout = closedRound + MinClosedAccountRounds;
  // Raises a short timeout to the minimum; a timeoutRound of 0 becomes closedRound +
  // MinClosedAccountRounds.
  if (timeoutRound < minTimeout) timeoutRound = minTimeout;
  closedAccountInfos[addr] = ClosedAccountInfo{addr, closedRound, timeoutRound};
  (void)storeClosedAccountInfo(addr);
}

void WorldGlobalInfo::AddClosedAccountOfTx(const Address& addr, const types::TxData& tx, RoundNum timeoutRound) {
  AddClosedAccount(addr, types::PrevN(tx.GetBaseInfo()->Round), timeoutRound);
}

// Returns null for an unknown address. The pointer leads into the map and must not be kept across
// a prune or a replacement.
const ClosedAccountInfo* WorldGlobalInfo::GetClosedAccount(const Address& addr) const {
  auto it = closedAccountInfos.find(addr);
  return it == closedAccountInfos.end() ? nullptr : &it->second;
}

// Returns copies, so later changes to the map do not reach the caller's list.
std::vector<ClosedAccountInfo> WorldGlobalInfo::getClosedAccountInfo(
    const std::function<bool(const Address&, RoundNum, RoundNum)>& check) const {
  std::vector<ClosedAccountInfo> out;
  for (const auto& [addr, rec] : closedAccountInfos)
    if (check(addr, rec.ClosedRound, rec.TimeoutRound)) out.push_back(rec);
  return out;
}

// Works in the same order as the retire replacement: delete from storage, install the new map,
// then store. Records are compared by value here, so equal ones are not written again.
void WorldGlobalInfo::adjustLedger_ReplaceClosedAccountInfo(const std::vector<ClosedAccountInfo>& list) {
  ClosedAccountInfos next;
  for (const ClosedAccountInfo& rec : list) next[rec.Addr] = rec;
  for (const auto& [addr, rec] : closedAccountInfos)
    if (!next.contains(addr)) (void)delClosedAccountInfo(addr);
  ClosedAccountInfos old = std::move(closedAccountInfos);
  closedAccountInfos = std::move(next);
  for (const auto& [addr, rec] : closedAccountInfos) {
    auto it = old.find(addr);
    if (it == old.end() || !(it->second == rec)) (void)storeClosedAccountInfo(addr);
  }
}

Error WorldGlobalInfo::readClosedAccountInfo() {
  if (!IsStorageEnabled() || !storage) return {};
  std::vector<Address> keys;
  if (Error e = storage->closedAccountInfoStorage.GetKeys(keys)) return e;
  for (const Address& k : keys) {
    Result<std::pair<RoundNum, RoundNum>> rec = storage->closedAccountInfoStorage.Read(k);
    if (!rec.ok()) return rec.error();
    // Storage holds only the two rounds; the address is restored from the key.
    closedAccountInfos[k] = ClosedAccountInfo{k, rec->first, rec->second};
  }
  util::clog::Printf(util::clog::CL_Ledger, 3, false, "N#%02d - readClosedAccountInfo ok. (count=%d)\n", tag(),
                     keys.size());
  return {};
}

bool WorldGlobalInfo::storeClosedAccountInfo(const Address& addr) {
  if (!IsStorageEnabled() || !storage) return true;
  auto it = closedAccountInfos.find(addr);
  if (it == closedAccountInfos.end()) return false;
  return store::StoredOrCounted(
      "cai", storage->closedAccountInfoStorage.Write(addr, it->second.ClosedRound, it->second.TimeoutRound));
}

bool WorldGlobalInfo::delClosedAccountInfo(const Address& addr) {
  if (!IsStorageEnabled() || !storage) return true;
  return store::StoredOrCounted("cai", storage->closedAccountInfoStorage.Del(addr));
}

// Goes by TimeoutRound, so an account closed long ago stays as long as its timeout is not below
// pruneRound.
void WorldGlobalInfo::pruneClosedAccountInfos(RoundNum pruneRound) {
  std::vector<Address> drop;
  for (const auto& [addr, rec] : closedAccountInfos)
    if (rec.TimeoutRound < pruneRound) drop.push_back(addr);
  for (const Address& a : drop) {
    closedAccountInfos.erase(a);
    (void)delClosedAccountInfo(a);
  }
}

}  // namespace qc::ledger::world
