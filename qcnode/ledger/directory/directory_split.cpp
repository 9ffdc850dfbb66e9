// The directory's side of a shard split: moving chosen entries to the new
// shard, disabling the entries whose home shard is no longer this shard,
// and trimming every change of a round and later when the ledger goes back.
#include <set>

#include "ledger/directory/directory.h"
#include "ledger/store/failedwrites.h"
#include "ledger/world/splitdata.h"
#include "util/clog/clog.h"

namespace qc::ledger::directory {

using store::DebugLog;
using store::IsStorageEnabled;
using types::KeyAddress;
using util::bigmath::Point4;
using world::IsOnNewHemisphereOfSphere;
using world::ReliableHostGoesToNewShard;

// Walks the entries that work in parent and pushes a new head block for child onto the chosen
// ones. A reliable host is chosen by an address bit, another account by the side of splitPlane on
// which its representative falls. Entries that are excluded, already leaving, disabled before
// round, or changed at pivotRound or later stay as they are.
Error DirectoryInfo::ApplySplitShard(RoundNum round, RoundNum pivotRound, ShardNum parent, ShardNum child,
                                     const Point4& splitPlane, uint8_t splitTrial,
                                     const std::vector<Address>& excludeList,
                                     const std::function<bool(const Address&)>& isReliableNodeHost) {
  const std::set<Address> excluded(excludeList.begin(), excludeList.end());
  // The bits in which the two shard numbers differ: parent 1 and child 3 give 2. It matters to
  // reliable hosts alone.
  const ShardNum mask = parent ^ child;
  for (auto& [kadr, entry] : directory) {
    const accountDirectory& e = *entry;
    // With round 20, an entry disabled at 15 is passed over, while one disabled at 20 is still
    // considered.
    if (e.disableRound != 0 && e.disableRound < round) continue;
    if (!e.keyChain || !e.shardChain) continue;
    const AccountDirKeyInfo& key = e.keyChain->info;
    const AccountDirShardInfo& sh = e.shardChain->info;
    if (sh.WorkingShard.Shard != parent) continue;
    const Address repr = key.Repr ? *key.Repr : Address{};
    if (excluded.count(repr)) continue;
    if (key.Round >= pivotRound || sh.WorkingShard.Round >= pivotRound) continue;

    bool move = false;
    if (isReliableNodeHost && isReliableNodeHost(repr)) {
      move = ReliableHostGoesToNewShard(repr, mask);
    } else {
      auto [onNew, err] = IsOnNewHemisphereOfSphere(repr, splitTrial, splitPlane);
      // An error here ends the whole pass, whereas a failed commit below skips just its own entry.
      if (err) return err;
      move = onNew;
    }
    // A non-zero DestShardP1 on the head means that a leave is already recorded, and it must not
    // be overwritten.
    if (!move || sh.DestShardP1 != 0) continue;

    AccountDirectoryPtr work = cloneEntry(e);
    // Stored plus one so that 0 can mean no destination although shard 0 exists. A move from 0 to
    // 1 at round 20 leaves the old head with DestShardP1 2 and LeaveRound 20, below a new head {1,
    // 20}.
    work->shardChain->info.DestShardP1 = child + 1;
    work->shardChain->info.LeaveRound = round;
    AccountDirShardInfo next;
    next.WorkingShard = {child, round};
    work->shardChain = std::make_shared<accountDirShardBlock>(accountDirShardBlock{next, work->shardChain});
    ClearHashCache();
    // Copied now because work is moved into commitEntry, and the log lines below still need the
    // address.
    const Address addr = work->addr;
    // The entry and its trie mark go together or not at all; a failed store
    // leaves the entry unmoved.
    if (Error err = commitEntry(kadr, std::move(work), round)) {
      util::clog::Printf(util::clog::CL_Ledger, util::clog::L_CRITICAL_ERROR, true,
                         "ApplySplitShard %.2x failure : %v\n", addr, err.text());
      continue;
    }
    DebugLog(false, 1, "split spherical distribution - tag:%v, acc:%v, round:%v", tag(), addr, round);
  }
  return {};
}

// checkSkip returns true for an entry to keep. The keys are collected first so that disableAccount
// does not run while the directory is being iterated.
void DirectoryInfo::shrinkDirectoryByFilter(RoundNum round, const std::function<bool(const Address&)>& checkSkip) {
  std::vector<KeyAddress> drop;
  for (const auto& [kadr, entry] : directory)
    if (!checkSkip(entry->addr)) drop.push_back(kadr);
  for (const KeyAddress& k : drop) disableAccount(k, round);
}

void DirectoryInfo::SplitDirectory(RoundNum round, int64_t totalShardCount,
                                   const std::function<void(const Address&)>& onRemoveAccount) {
  // Without a ledger the home shards cannot be worked out, so nothing is disabled and splitRound
  // keeps its value.
  IDirectoryLedger* l = directoryMPT.dbg_l;
  if (!l) {
    util::clog::Printf(util::clog::CL_Ledger, util::clog::L_CRITICAL_ERROR, true,
                       "SplitDirectory: no ledger to tell home shards\n");
    return;
  }
  const ShardNum local = localShard();
  // The filter tests the whole directory before the first account is disabled, so onRemoveAccount
  // sees an account while it is still enabled by this call.
  shrinkDirectoryByFilter(round, [&](const Address& a) {
    if (l->CalculateHomeShard(a, totalShardCount) == local) return true;
    if (onRemoveAccount) onRemoveAccount(a);
    return false;
  });
  splitRound = round;
}

void DirectoryInfo::TrimAfterRound(RoundNum round) {
  // A set, so an account reported more than once is trimmed once.
  std::set<KeyAddress> changed;
  Error err = EnumChanged(round, [&](const KeyAddress& k, const AccountDirectoryPtr&) -> Error {
    changed.insert(k);
    return {};
  });
  if (err)
    util::clog::Printf(util::clog::CL_Ledger, util::clog::L_CRITICAL_ERROR, true, "TrimAfterRound: %v\n", err.text());
  for (const KeyAddress& k : changed) {
    auto it = directory.find(k);
    if (it == directory.end()) continue;
    AccountDirectoryPtr work = cloneEntry(*it->second);
    bool ch = false;
    if (work->disableRound != 0 && work->disableRound >= round) {
      work->disableRound = 0;
      ch = true;
    }
    // The head is the newest block, so dropping can stop at the first one older than round.
    while (work->keyChain && work->keyChain->info.Round >= round) {
      work->keyChain = work->keyChain->prev;
      ch = true;
    }
    while (work->shardChain && work->shardChain->info.WorkingShard.Round >= round) {
      work->shardChain = work->shardChain->prev;
      ch = true;
    }
    // The head that remains predates round, but its leave may not: trimming from 20 must also
    // clear the leave that a split at 20 recorded on the old head.
    if (work->shardChain && work->shardChain->info.LeaveRound >= round &&
        (work->shardChain->info.LeaveRound != 0 || work->shardChain->info.DestShardP1 != 0)) {
      work->shardChain->info.LeaveRound = 0;
      work->shardChain->info.DestShardP1 = 0;
      ch = true;
    }
    if (!ch) continue;
    // storeEntry is given just the key, so the trimmed entry goes into the map first.
    it->second = work;
    // An entry that still has either chain is stored again. With both gone its stored record is
    // deleted, while the emptied entry stays in the map.
    if (work->keyChain || work->shardChain) {
      store::NoteFailedWrite("dir", storeEntry(k));
    } else if (IsStorageEnabled() && storage) {
      store::NoteFailedWrite("dir", storage->dirStorage.Del(k));
    }
  }
  ClearHashCache();
  DebugLog(false, 1, "TrimAfterRound:%v", round);
  if (Error e = RollbackMPT(round))
    util::clog::Printf(util::clog::CL_Ledger, util::clog::L_CRITICAL_ERROR, true, "TrimAfterRound rollback: %v\n",
                       e.text());
}

}  // namespace qc::ledger::directory
