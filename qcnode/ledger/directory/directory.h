// The account directory of a shard ledger: for each key address the history
// of the account's keys and of the shards it works in, versioned by round,
// and a disable round; its trie (directorympt.h) gives the round state's
// DirHash. Beside it the cache of directory records about accounts that
// work in other shards, and the records by which two nodes bring their
// directories in line (histograms and diffs).
//
// Every update is all or nothing: a refused update, one whose keys are not
// verified, and one whose table write fails leave the entry (or its
// absence) as it was and mark nothing in the trie. Key information that
// creates or changes an entry needs the caller's verification of the master
// key (and of a non-blank validation key).
//
// Sync records (binary codec, integers big-endian, counts in 7-bit groups):
//   DirHistogram      fromRound (4); less: count, 24 bytes each; diff:
//                     count, 44 bytes each (addr, shardRound, keyInfoRound,
//                     disableRound, anchor 8)
//   DirHistogramDiff  prunedRound (4); newAddr: count, 24 each; remove:
//                     count, 2 each; diff: count, then per entry addrIndex,
//                     shardInfoCount, keyInfoCount (2 each), disableRound (4),
//                     the shard blocks (16 each, no count of their own), the
//                     key blocks (count, then each)
// The 16-bit indexes and counts bound one exchange: at most 32,767 histogram
// entries, 32,768 new addresses and 32,767 blocks per chain; what does not
// fit is refused ("too many ..."), never wrapped.
//
// All on the node's processing thread; no locks.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "ledger/directory/directorympt.h"
#include "ledger/store/debuglog.h"
#include "util/LRUcache/LRUcache.h"
#include "util/bigmath/bigmath.h"

namespace qc::ledger::directory {

using types::Address;
using types::ByteReader;
using types::KeyAddress;
using types::MerkleProof;
using types::RoundNum;
using types::ShardNum;
using types::Writer;

inline constexpr int64_t DIRHASH_CACHE_LIMIT = 3;
inline constexpr RoundNum DIRECTORY_PRUNE_DEPTH = 50;
inline constexpr RoundNum CACHED_DIRECTORY_LIFETIME = 20;

inline constexpr int8_t UPDATESHARDREASON_NIL = 0;
inline constexpr int8_t UPDATESHARDREASON_IMMIGRATION = 1;
inline constexpr int8_t UPDATESHARDREASON_EMIGRATION = 2;
inline constexpr int8_t UPDATESHARDREASON_EVICTION = 3;
inline constexpr int8_t UPDATESHARDREASON_SPLITSHARD = 4;
inline constexpr int8_t UPDATESHARDREASON_REVIVE = 5;
using UpdateShardReason = int8_t;
inline bool IsLeaving(UpdateShardReason r) {
  return r == UPDATESHARDREASON_EMIGRATION || r == UPDATESHARDREASON_EVICTION;
}

// A directory record about an account that works in another shard.
struct cachedDirectory {
  Address addr{};
  AccountDirKeyInfo keyInfo;
  ShardRoundPair workingShard;
  RoundNum expireRound = 0;
  bool verified = false;
};

struct DirectorySnapshot {
  RoundNum round = 0;
  std::vector<accountDirectorySnapshotInfo> info;  // ascending by address

  // Under "%v" the table of the records (directory_debug.cpp); nothing
  // under any other verb.
  void Format(std::string& out, char verb) const;
};

struct DirectoryValidatedAccounts {
  Address Addr{};
  RoundNum Round = 0;
};

// The view of an address at a round.
struct DirectoryView {
  Address raddr{};
  const AccountDirKeyInfo* keyInfo = nullptr;
  const ShardRoundPair* shardInfo = nullptr;
  const bool* verified = nullptr;  // set for cache hits only
};

// ---- sync records ----

inline constexpr uint64_t minDirHistogramAccountSize = 44;
inline constexpr int64_t MaxDirHistogramEntries = 32767;
inline constexpr int64_t MaxDirNewAddresses = 32768;
inline constexpr int64_t MaxDirBlocks = 32767;

struct dirHistogramAccount {
  Address addr{};
  RoundNum shardRound = 0;
  RoundNum keyInfoRound = 0;
  RoundNum disableRound = 0;
  ShortDigest anchor{};
  bool operator==(const dirHistogramAccount&) const = default;
};

struct DirHistogram {
  RoundNum fromRound = 0;
  std::vector<dirHistogramAccount> diff;
  std::vector<Address> less;
  Error Write(Writer& w) const;
  Error Read(ByteReader& r);
};

struct dirHistogramDiffAccount {
  int16_t addrIndex = 0;
  int16_t shardInfoCount = 0;
  int16_t keyInfoCount = 0;
  RoundNum disableRound = 0;
  std::vector<AccountDirShardInfo> shardInfo;  // oldest first
  std::vector<AccountDirKeyInfo> keyInfo;      // oldest first
  Error Write(Writer& w) const;
  Error Read(ByteReader& r);
};

struct DirHistogramDiff {
  RoundNum prunedRound = 0;
  std::vector<Address> newAddr;
  std::vector<int16_t> remove;
  std::vector<dirHistogramDiffAccount> diff;
  Error Write(Writer& w) const;
  Error Read(ByteReader& r);
};

class DirectoryInfo {
 public:
  DirectoryInfo() = default;
  DirectoryInfo(const DirectoryInfo&) = delete;
  DirectoryInfo& operator=(const DirectoryInfo&) = delete;

  Error Init(store::DirectoriesStorage* storage, const ShardNum* pShard, IDirectoryLedger* ledger = nullptr);
  void Clear();
  void Reset();

  int64_t GetCount() const { return static_cast<int64_t>(directory.size()); }
  RoundNum GetSplitRound() const { return splitRound; }
  RoundNum GetPrunedRound() const { return directoryMPT.prunedRound; }
  RoundNum GetMptPrunedRound() const { return directoryMPT.mptPrunedRound; }
  RoundNum GetCurrentRound() const { return directoryMPT.GetCurrentRound(); }
  bool IsRawDirectoryExist(const Address& addr) const { return directory.count(addr.GetKeyAddress()) > 0; }
  ShardNum localShard() const { return shard ? *shard : 0; }

  // ---- updates and look-ups ----
  std::pair<bool, Error> UpdateAccountDirKeyInfo(const Address& addr, const AccountDirKeyInfo& keyInfo,
                                                 bool pkeyVerified, bool vpkeyVerified);
  std::pair<bool, Error> UpdateAccountShard(const Address& addr, RoundNum round, ShardNum shard,
                                            UpdateShardReason reason);
  std::pair<DirectoryView, Error> GetAccountDirectory(const Address& addr, RoundNum round, bool returnShard,
                                                      bool searchCache);
  void disableAccount(const KeyAddress& kadr, RoundNum round);
  void EnableAccount(const Address& addr, RoundNum round);
  void AddRetireAccountInfo(RoundNum round, const Address& retiredAddr, ShardNum homeShard);
  std::map<Address, DirectoryValidatedAccounts> CollectValidatedAccounts(RoundNum baseRound, RoundNum round);
  DirectorySnapshot getDirectorySnapshot(RoundNum round) const;
  // (more, less, diff) of two snapshots: records only in s0, only in s1, and
  // pairs of one address with different leaf hashes.
  static std::tuple<std::vector<accountDirectorySnapshotInfo>, std::vector<accountDirectorySnapshotInfo>,
                    std::vector<std::pair<accountDirectorySnapshotInfo, accountDirectorySnapshotInfo>>>
  compare(const DirectorySnapshot& s0, const DirectorySnapshot& s1);
  std::optional<MerkleProof> GenerateDirectoryProof(const MerkleProof* proof, RoundNum round, const Address& owner);
  static bool VerifyDirectoryProof(const Address& addr, const ShardRoundPair* shardInfo,
                                   const AccountDirKeyInfo& keyInfo, RoundNum disableRound, const MerkleProof& proof,
                                   const Digest& dirHash);
  void EnumDirectoryIBLT(const std::function<void(const Address&, const Digest&)>& insert);
  void ClearHashCache() { dbg_dirHashCache.Clear(); }
  void pruneDirectory(RoundNum accountPruneRound);

  // ---- cache of accounts in other shards ----
  Error UpdateCachedDirectory(const Address& addr, const AccountDirKeyInfo* keyInfo, const ShardRoundPair* workingShard,
                              RoundNum round, bool verified);
  std::pair<const cachedDirectory*, Error> searchCachedDirectory(const Address& addr, RoundNum round);
  void PruneCachedDirectory(RoundNum round);
  void ClearCachedDirectoryByFilter(const std::function<bool(ShardNum)>& filter);

  // ---- trie (directorympt.cpp) ----
  Error UpdateMpt(const accountDirectory& entry, RoundNum round) { return addLazyDir(entry.KeyAddr(), round); }
  Error RemoveMpt(const KeyAddress& kaddr, RoundNum round) { return addLazyDir(kaddr, round); }
  Error ReupdateMpt(const updateDirTypes* types, RoundNum from);
  std::unique_ptr<DirectorySnapshotMPT> GetSnapshot(RoundNum round);
  Digest CalculateDirectoryHash(RoundNum round);
  std::optional<MerkleProof> GenerateProof(const MerkleProof* proof, RoundNum round, const Address& owner);
  Error EnumChanged(RoundNum from, const std::function<Error(const KeyAddress&, const AccountDirectoryPtr&)>& cb);
  Error EnumChangedBetween(RoundNum from, RoundNum to,
                           const std::function<Error(const KeyAddress&, const AccountDirectoryPtr&)>& cb);
  std::pair<std::set<Address>, Error> ListChangedDirectories(RoundNum from);
  Error RollbackMPT(RoundNum round);
  Error PruneMPT(RoundNum round, const std::function<void(const KeyAddress&, const AccountDirectoryPtr&)>& cb);
  Error RepairMPT();
  Error RebuildDirectoryMPT(RoundNum pruneRound);
  updateDirTypes MakeRebuildList(RoundNum from) const;
  // Every lazy key address of "lazydirmpt" with its change code; a key whose
  // code cannot be read is left out, a listing of the table that fails is
  // returned.
  Result<updateDirTypes> readLazyDirAddrs() const;
  Digest getRawDirctoryHash(const accountDirectory& entry);
  std::optional<Digest> GetRawDirectoryHash(const Address& addr);
  DirectorySnapshotIntmpt CreateDirectorySnapshotIntmpt(RoundNum r);
  // Compares the trie's snapshot of a round with the static trie of the
  // same round; a difference is reported through the assertion "Directory
  // unequal detected on int/extmpt". Changes nothing but the hash cache.
  void DebugCompareDirectoryMPT(DirectorySnapshotMPT* ext, RoundNum round);
  bool DebugSetChangedInfo(updateInfoByRound& ui, RoundNum round, const KeyAddress& kaddr) const;
  Error addLazyDir(const KeyAddress& kaddr, RoundNum round);

  // ---- sync (directory_sync.cpp) ----
  std::pair<DirHistogram, Error> GenerateCurrentHistogram(bool useIblt, RoundNum fromRound, RoundNum checkRound,
                                                          const std::set<Address>& diff, const std::set<Address>& less,
                                                          const std::vector<AddrDigestPair>& changedList);
  std::pair<DirHistogramDiff, Error> GenerateDirectoryDiff(bool reqMore, RoundNum round, const DirHistogram& baseHisto);
  std::tuple<DirHistogram, DirHistogramDiff, Error> RegenerateDirectoriesDiff(const DirHistogramDiff& rd) const;
  Error ApplyDirectoryDiff(bool useIblt, const DirHistogram& base, const DirHistogramDiff& diff, RoundNum baseRound,
                           RoundNum prunedRound, RoundNum splitRound, const std::set<Address>& more);

  // ---- shard split (directory_split.cpp) ----
  // Moves to `child` the working shard of every enabled entry in `parent`
  // whose head blocks are older than pivotRound and whose representative
  // (not in excludeList) is placed in the new shard: reliable hosts by the
  // address bit of parent XOR child, the others by the split plane's
  // hemisphere test, whose error ends the walk (entries moved before it
  // stay moved). An entry that already records a destination stays.
  Error ApplySplitShard(RoundNum round, RoundNum pivotRound, ShardNum parent, ShardNum child,
                        const util::bigmath::Point4& splitPlane, uint8_t splitTrial,
                        const std::vector<Address>& excludeList,
                        const std::function<bool(const Address&)>& isReliableNodeHost);
  // Disables at `round` every entry whose home shard among totalShardCount
  // shards is not this shard (onRemoveAccount is told each) and records
  // `round` as the split round.
  void SplitDirectory(RoundNum round, int64_t totalShardCount,
                      const std::function<void(const Address&)>& onRemoveAccount);
  // Disables at `round` every entry whose address checkSkip rejects.
  void shrinkDirectoryByFilter(RoundNum round, const std::function<bool(const Address&)>& checkSkip);
  // Undoes every change of `round` and later (disable rounds, key and shard
  // blocks, recorded leaves) and rolls the trie back to `round`. An entry
  // left without blocks loses its stored record and stays in memory.
  void TrimAfterRound(RoundNum round);

  // ---- debug views (directory_debug.cpp) ----
  // For every entry in key-address order: its address and the infos of its
  // key chain (DebugEnumShardInfo: shard chain), newest first; an empty
  // list for an empty chain.
  void DebugEnumKeyInfo(
      const std::function<void(const Address&, const std::vector<const AccountDirKeyInfo*>&)>& cb) const;
  void DebugEnumShardInfo(
      const std::function<void(const Address&, const std::vector<const AccountDirShardInfo*>&)>& cb) const;
  // Under "%v" three tables: key infos, shard infos and disable rounds of
  // every entry; nothing under any other verb.
  void Format(std::string& out, char verb) const;

  // Debug lines under TF_DETAIL_LOG_ON_EXTMPT (DebugUpdateFullLog also
  // needs TF_UPDATE_FULL_LOG_ON_EXTMPT).
  template <class... A>
  void DebugLog(bool /*force*/, int64_t depth, std::string_view format, const A&... args) const {
    if (!types::TF_DETAIL_LOG_ON_EXTMPT) return;
    ::qc::ledger::store::DebugLog(true, tag(), localShard(), depth, format, args...);
  }
  template <class... A>
  void DebugUpdateFullLog(bool /*force*/, int64_t depth, std::string_view format, const A&... args) const {
    if (!types::TF_DETAIL_LOG_ON_EXTMPT || !types::TF_UPDATE_FULL_LOG_ON_EXTMPT) return;
    ::qc::ledger::store::DebugLog(true, tag(), localShard(), depth, format, args...);
  }

  store::DirectoriesStorage* storage = nullptr;
  const ShardNum* shard = nullptr;
  std::map<KeyAddress, AccountDirectoryPtr> directory;
  std::map<KeyAddress, cachedDirectory> cachedDirectoryMap;
  RoundNum splitRound = 0;
  DirectoryMPT directoryMPT;
  util::LRUcache::Cache<RoundNum, Digest> dbg_dirHashCache;

  // ---- on disk (ledgerload_directory.cpp) ----
  // Loads every stored entry into the map (an unreadable one is skipped) and
  // logs "readDirectory ok" with the number of keys listed; a listing of the
  // table that fails is returned.
  Error readDirectory(int64_t tag);
  // The in-memory entry to its table; false when it is not in memory or the
  // write fails (true with storage off).
  bool storeDirectoryAccount(const KeyAddress& kadr) { return !storeEntry(kadr); }
  // The stored entry goes unless it is still in memory (then false).
  bool deleteDirectoryAccount(const KeyAddress& kadr) { return !deleteStoredEntry(kadr); }

  // Stores the entry (the map must hold it); "account shard store failed".
  Error storeEntry(const KeyAddress& kadr);
  // Deletes the stored record (the map must not hold it).
  Error deleteStoredEntry(const KeyAddress& kadr);

 private:
  int64_t tag() const { return directoryMPT.dbg_l ? directoryMPT.dbg_l->Tag() : 0; }
  // Puts the changed entry in the map, stores it and marks the trie from
  // `changedFrom`; on a store or marking failure the old entry (or its
  // absence) comes back.
  Error commitEntry(const KeyAddress& kadr, AccountDirectoryPtr changed, RoundNum changedFrom);
  // Flushes when marks are pending; reads that need the current trie call it.
  Error flushIfLazy();
  // Repair of a trie that cannot be opened: marks every entry, empties the
  // trie's table and opens a new trie (the repair then replays the marks).
  Error rebuildUnreadableTrie();
  // Flush steps.
  Error collectChangedDirsToLazyDirs(RoundNum start, updateDirTypes& added);
  RoundNum buildChangedInfoByRound(RoundNum from, updateInfoByRound& ui);
  Error applyChangedDirsToMpt(const updateInfoByRound& ui, RoundNum from, RoundNum maxRound);
  Error writeLazyCodes(const updateDirTypes& codes);
  Error deleteLazyCodes();
};

// Key rules (no entry change unless `changed`); changedFrom is the round
// from which the trie must be recomputed.
struct DirRuleResult {
  bool changed = false;
  RoundNum changedFrom = 0;
  Error err;
};
DirRuleResult updateAccountDirKeyInfo(accountDirectory& e, const AccountDirKeyInfo& keyInfo, bool forcedWrite);
DirRuleResult updateAccountShard(accountDirectory& e, RoundNum round, ShardNum shard, UpdateShardReason reason,
                                 bool forceOverwrite);

// Byte-wise order of key addresses.
inline bool keyAddressLess(const KeyAddress& a, const KeyAddress& b) { return a < b; }

}  // namespace qc::ledger::directory
