// The directory trie: a round-versioned 16-way Merkle-Patricia trie keyed by
// the 20-byte key address whose leaf is the hash of the entry's leaf record
// at the leaf's round; its root at round R is the DirHash of the round state
// opening R. A directory change at round r shows in trie round r + 1.
//
// Changes reach the trie lazily: the directory marks a changed key address
// with a change code (memory and table "lazydirmpt"); the flush (ReupdateMpt)
// turns the marks into per-round lists of inserts and removals, rolls the
// trie back as far as the earliest change needs and replays the lists round
// by round, then commits. Every key the flush works on is in "lazydirmpt"
// before the trie is touched (the codes handed in by sync and the keys the
// rollback re-marks are written first, in one batch), and the marks are
// deleted only after the commit succeeded, in one batch: a flush that fails
// or is cut off by a crash is repeated from the marks by the next flush or
// by RepairMPT at start-up, and no change or removal is lost.
//
// Keys marked as changed before the pruned round and removals recorded for
// it are replayed in the flush's first round when that round lies after the
// pruned round, so they reach the trie whatever the flush's start round.
//
// Trie nodes go to the "dirmpt" table through its writable switch.
//
// All on the node's processing thread; no locks.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <vector>

#include "ledger/account/accountsmpt.h"
#include "ledger/directory/directoryentry.h"
#include "ledger/store/storageset.h"
#include "util/extmpt/extmpt.h"
#include "util/mpt/mpt.h"

namespace qc::ledger::directory {

using types::Address;
using types::KeyAddress;
using types::RoundNum;
using types::ShardNum;

class DirectoryInfo;

inline constexpr uint8_t DIMPT_NONE = 0;
inline constexpr uint8_t DIMPT_UPDATE_BEFORE_PRUNED_ROUND = 1;
inline constexpr uint8_t DIMPT_UPDATE_AFTER_PRUNED_ROUND = 2;
inline constexpr uint8_t DIMPT_UPDATE = 3;
inline constexpr uint8_t DIMPT_REMOVE = 4;

inline constexpr const char* DirmptFromRoundKey = "DirmptFromRound";
inline constexpr const char* DirmptPrunedRoundKey = "DirmptPrunedRound";

using updateDirTypes = std::map<KeyAddress, uint8_t>;
using updateInfoByRound = std::map<RoundNum, updateDirTypes>;

// What the directory needs of its ledger: the node tag, the newest round
// of the round-state chain (the repair's snapshot round) and the world's
// rule for the home shard of an address among `count` shards.
class IDirectoryLedger {
 public:
  virtual ~IDirectoryLedger() = default;
  virtual int64_t Tag() const = 0;
  virtual RoundNum LatestNextRound() const = 0;
  virtual ShardNum CalculateHomeShard(const Address& addr, int64_t count) const = 0;
};

struct directoryArg {
  DirectoryInfo* di = nullptr;
  // The directory map's entry, else the directory table's record.
  AccountDirectoryPtr readAccountDirectory(const KeyAddress& kadr) const;
};

struct extMptDirectoryTraits : util::extmpt::SegmentKeyTraitsBase<KeyAddress, 40, Digest, account::AccountHashCombine> {
  using Arg = directoryArg;
  using Value = AccountDirectoryPtr;
  static Result<KeyAddress> UnmarshalKey(types::ByteView b, int prefix);
  static Result<Digest> UnmarshalHash(types::ByteView b);
  static util::storage::IDataStorage* Debug_GetStorage(Arg& a);
  static std::pair<int64_t, int64_t> Debug_GetTag(Arg& a);
  static Error DeleteFromStorage(const util::extmpt::R*, types::ByteView k, Arg& a);
  static Digest GetNodeDataHash(const std::optional<Value>& v, util::extmpt::R round, Arg& a);
  static std::pair<std::optional<Value>, Error> GetNodeDataValue(const KeyAddress&, Arg&) {
    return {std::nullopt, Error()};
  }
  static Result<types::Bytes> MarshalNodeData(const KeyAddress&, util::extmpt::R, Arg&, const std::optional<Value>&) {
    return types::Bytes{};
  }
  static Result<std::optional<Value>> UnmarshalNodeData(const KeyAddress& k, util::extmpt::R, Arg& a, types::ByteView);
  static Result<types::Bytes> ReadFromStorage(const util::extmpt::R*, types::ByteView k, Arg& a);
  static Error WriteToStorage(const util::extmpt::R*, const std::vector<types::Bytes>& kvs, Arg& a);
  // The records and the deletions of one commit in one batch of the table.
  static Error WriteBatchToStorage(const util::extmpt::R*, const std::vector<types::Bytes>& kvs,
                                   const std::vector<types::Bytes>& dels, Arg& a);
};

using DirectoryRoundMPT = util::extmpt::RoundMPT<KeyAddress, Digest, extMptDirectoryTraits>;
// A read-only view of one committed round of the directory trie.
using DirectorySnapshotMPT = DirectoryRoundMPT;

// Bitwise traits of the debug static directory trie.
struct intDirectoryArg {
  RoundNum round = 0;
  DirectoryInfo* di = nullptr;
};
struct intMptDirectoryTraits {
  static int KeyBitAt(const KeyAddress& k, int64_t i) {
    if (i < 0 || i >= 160) return 0;
    return (k[static_cast<size_t>(i / 8)] >> (7 - i % 8)) & 1;
  }
  static int64_t KeyBitLimit(const KeyAddress&) { return 160; }
  static std::pair<int64_t, int> KeyDiffPos(const KeyAddress& a, const KeyAddress& b, int64_t s, int64_t l);
  static bool KeyEqual(const KeyAddress& a, const KeyAddress& b) { return a == b; }
  static Digest GetNodeDataHash(const AccountDirectoryPtr& e, void* arg);
  static Digest HashCombine(const Digest& a, const Digest& b) { return account::AccountHashCombine{}(a, b); }
  static bool HashEqual(const Digest& a, const Digest& b) { return a == b; }
};
struct DirectorySnapshotIntmpt {
  using Trie = util::mpt::MerklePatriciaTrie<KeyAddress, AccountDirectoryPtr, Digest, intMptDirectoryTraits>;
  intDirectoryArg arg;
  Trie trie;
  Digest GetRootHash() { return trie.GetRootHash(&arg); }
};

class DirectoryMPT {
 public:
  Error InitMPT(DirectoryInfo* di, store::DirectoriesStorage* st);
  Error resetMPT(DirectoryInfo* di);
  void ResetLazyInfo();
  Error commit();
  Error commitIfRoundChanged(RoundNum round);
  void SetPrunedRound(RoundNum round);
  std::optional<Digest> GetHash(const accountDirectory& entry);
  Error updateMpt(const AccountDirectoryPtr& entry, RoundNum round);
  Error removeMpt(const KeyAddress& kaddr, RoundNum round);
  RoundNum GetCurrentRound() const { return extmpt ? extmpt->GetCommitRound() : 0; }

  std::unique_ptr<DirectoryRoundMPT> extmpt;
  store::DirectoriesStorage* storage = nullptr;
  RoundNum prunedRound = 0;
  RoundNum mptPrunedRound = 0;
  updateDirTypes lazyDirs;
  RoundNum changedFrom = account::LatestRound;
  RoundNum rollbackRound = 0;
  // The stored trie could not be opened at its top round; RepairMPT rebuilds it.
  bool broken = false;
  IDirectoryLedger* dbg_l = nullptr;
};

}  // namespace qc::ledger::directory
