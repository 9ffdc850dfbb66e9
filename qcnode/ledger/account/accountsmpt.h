// The account trie: a round-versioned 16-way Merkle-Patricia trie keyed by
// the 24-byte address whose leaf is the account's link hash at the leaf's
// round; its root at round R is the AcctHash of the round state opening R.
//
// Changes reach the trie lazily: reconcileMPT records the changed addresses
// (memory and table "lazyaddr") and the window of trie rounds to recompute
// (keys "AccmptFromRound" and "AccmptToRound" of "accmpt"); every reader
// (snapshot, change enumeration, prune) first flushes: an optional rollback,
// then a walk of the window round by round that decides for each lazy
// address whether its leaf changed, then one commit (index, root state and
// nodes in one batch). The lazy state is cleared only after a commit that
// succeeded, so a failed or interrupted flush is repeated by the next one or
// by RepairMPT at start-up.
//
// Trie nodes go to the "accmpt" table through its writable switch: a table
// its owner keeps read-only is not written.
//
// All on the node's processing thread; no locks.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "ledger/account/account.h"
#include "util/LRUcache/LRUcache.h"
#include "util/extmpt/extmpt.h"
#include "util/mpt/mpt.h"
#include "util/strfmt/strfmt.h"

namespace qc::ledger::account {

using types::Address;
using types::RoundNum;
using util::storage::BaseStorage;

class Accounts;

inline constexpr RoundNum NoChangedFrom = 0xFFFFFFFEu;
inline constexpr RoundNum NoRollbackRound = 0xFFFFFFFFu;
inline constexpr int64_t SNAPSHOT_CACHE_LIMIT = 5;
inline constexpr const char* AccmptFromRoundKey = "AccmptFromRound";
inline constexpr const char* AccmptToRoundKey = "AccmptToRound";

struct extmptArg {
  Accounts* acc = nullptr;
  // The account of an address for the trie: the raw account, else a read of
  // the account table.
  std::optional<AccountPtr> readAccount(const Address& addr) const;
};

struct AccountHashCombine {
  Digest operator()(const Digest& a, const Digest& b) const;
};

struct extMptAccountTraits : util::extmpt::SegmentKeyTraitsBase<Address, 48, Digest, AccountHashCombine> {
  using Arg = extmptArg;
  using Value = AccountPtr;
  static Result<Address> UnmarshalKey(types::ByteView b, int prefix);
  static Result<Digest> UnmarshalHash(types::ByteView b);
  static util::storage::IDataStorage* Debug_GetStorage(Arg& a);
  static std::pair<int64_t, int64_t> Debug_GetTag(Arg& a);
  static Error DeleteFromStorage(const util::extmpt::R*, types::ByteView k, Arg& a);
  static Digest GetNodeDataHash(const std::optional<Value>& v, util::extmpt::R round, Arg& a);
  static std::pair<std::optional<Value>, Error> GetNodeDataValue(const Address& k, Arg& a);
  static Result<types::Bytes> MarshalNodeData(const Address&, util::extmpt::R, Arg&, const std::optional<Value>&) {
    return types::Bytes{};
  }
  static Result<std::optional<Value>> UnmarshalNodeData(const Address&, util::extmpt::R, Arg&, types::ByteView) {
    return std::optional<Value>{};
  }
  static Result<types::Bytes> ReadFromStorage(const util::extmpt::R*, types::ByteView k, Arg& a);
  static Error WriteToStorage(const util::extmpt::R*, const std::vector<types::Bytes>& kvs, Arg& a);
  // The records and the deletions of one commit in one batch of the table.
  static Error WriteBatchToStorage(const util::extmpt::R*, const std::vector<types::Bytes>& kvs,
                                   const std::vector<types::Bytes>& dels, Arg& a);
};

using AccountRoundMPT = util::extmpt::RoundMPT<Address, Digest, extMptAccountTraits>;

// writeKeyDataListToStorage: one pair is one Write, more go into one batch;
// gated by the table's writable switch.
Error writeKeyDataListToStorage(const std::vector<types::Bytes>& kvs, BaseStorage& st);
// The pairs and the deletions in one batch (the pairs alone as above).
Error writeKeyDataListToStorage(const std::vector<types::Bytes>& kvs, const std::vector<types::Bytes>& dels,
                                BaseStorage& st);

// The first bit position in [s, l) where the keys differ and the first key's
// bit there; (l, 0) when none (bitwise traits of the static tries).
template <class Traits, class K>
std::pair<int64_t, int> bitwiseKeyDiffPos(const K& a, const K& b, int64_t s, int64_t l) {
  for (int64_t i = s; i < l; ++i)
    if (Traits::KeyBitAt(a, i) != Traits::KeyBitAt(b, i)) return {i, Traits::KeyBitAt(a, i)};
  return {l, 0};
}

// Bitwise traits of the debug static account snapshots.
struct ledgerMerkleArg {
  RoundNum round = 0;
  store::AccountsStorage* storage = nullptr;
};
struct intMptAccountTraits {
  static int KeyBitAt(const Address& k, int64_t i) {
    if (i < 0 || i >= 192) return 0;
    return (k[static_cast<size_t>(i / 8)] >> (7 - i % 8)) & 1;
  }
  static int64_t KeyBitLimit(const Address&) { return 192; }
  static std::pair<int64_t, int> KeyDiffPos(const Address& a, const Address& b, int64_t s, int64_t l);
  static bool KeyEqual(const Address& a, const Address& b) { return a == b; }
  static Digest GetNodeDataHash(const AccountPtr& acc, void* arg);
  static Digest HashCombine(const Digest& a, const Digest& b) { return AccountHashCombine{}(a, b); }
  static bool HashEqual(const Digest& a, const Digest& b) { return a == b; }
};

// The six lists of a comparison of two account tries, walked side by side in
// address order: addresses only in the first (more, their leaves moreNode),
// only in the second (less, lessNode), and in both with different leaf
// hashes (diff as pairs, the first trie's account first; diffNode).
struct AccountsCompareResult {
  std::vector<AccountPtr> more, less;
  std::vector<Digest> moreNode, lessNode;
  std::vector<std::pair<AccountPtr, AccountPtr>> diff;
  std::vector<std::pair<Digest, Digest>> diffNode;
  bool Empty() const { return more.empty() && less.empty() && diff.empty(); }
};

// One leaf of a trie walk: address, account (none when unreadable), hash.
struct AccountLeaf {
  Address key{};
  AccountPtr acc;
  Digest hash{};
};
// Merges two address-ordered leaf lists into the six lists.
AccountsCompareResult CompareAccountLeaves(const std::vector<AccountLeaf>& first,
                                           const std::vector<AccountLeaf>& second);

class AccountMPTSnapshot;

// A debug static account snapshot: an in-memory bitwise trie built afresh
// from the stored accounts alive at a round, hashed with the accounts' link
// hashes at that round. Its root must equal the account trie's root of the
// same round. Built only for debug comparisons and test logs; it shares the
// accounts, never changes them, and is neither stored nor sent.
class AccountsSnapshot {
 public:
  using Trie = util::mpt::MerklePatriciaTrie<Address, AccountPtr, Digest, intMptAccountTraits>;
  ledgerMerkleArg arg;
  Trie accounts;
  int64_t totalAddedTxCount = 0;
  RoundNum totalAddedTxCountBaseRound = 0;

  RoundNum GetRound() const { return arg.round; }
  store::AccountsStorage* GetStorage() const { return arg.storage; }
  uint64_t GetCount() const { return accounts.GetCount(); }
  // Every account in ascending address order; the first error ends the walk.
  Error EnumAccounts(const std::function<Error(const AccountPtr&)>& cb);
  // The root hash with the snapshot's own argument (fills the node hashes).
  Digest GetRootHash();
  void TestGetRootHash() { (void)GetRootHash(); }
  std::vector<AccountLeaf> Leaves();
  // "[Snapshot] round:%d, hash:&%.2x, totalAddedTxCount:%d".
  std::string String();
  AccountsCompareResult Compare(AccountsSnapshot& other);
  // The text form under a verb: "v" the account table (with '+' also each
  // account's latest stretch of transactions) and then the summary, "s" and
  // "q" the summary alone, any other verb nothing.
  void Format(std::string& out, const util::strfmt::Spec& spec);
  // The snapshot as a formatter argument that prints through Format.
  util::strfmt::Arg Fmt() { return util::strfmt::Arg::Custom(this, &formatArg); }

 private:
  static void formatArg(std::string& out, const void* self, const util::strfmt::Spec& spec);
};

// The stored accounts alive at the round in a fresh static snapshot (never none).
AccountsSnapshot CreateAccountsSnapshot(Accounts& acc, RoundNum round);

class AccountMPTSnapshot {
 public:
  std::unique_ptr<AccountRoundMPT> extmpt;  // absent: the round's root cannot be read
  store::AccountsStorage* storage = nullptr;
  // The error of the flush that preceded the snapshot (the snapshot then
  // shows the trie as it was before that flush).
  Error flushError;

  uint64_t GetCount() const { return extmpt ? extmpt->GetCount() : 0; }
  RoundNum GetRound() const { return extmpt ? extmpt->GetCommitRound() : 0; }
  store::AccountsStorage* GetStorage() const { return storage; }
  Digest GetRootHash() const;
  std::optional<Digest> GetAccountHash(const Address& addr) const;
  AccountPtr GetAccountAtRound(const Address& addr, RoundNum round) const;
  Error GenerateProof(MerkleProof& proof, const Address& key) const;
  Error EnumAccounts(const std::function<Error(const AccountPtr&)>& cb) const;
  Error EnumChangedAccounts(RoundNum baseRound, bool includeRemoved,
                            const std::function<Error(const AccountPtr&)>& cb) const;
  types::TotalTxHeight GetTotalAddedTxCount(RoundNum baseRound, types::TotalTxHeight baseCount) const;
  Currency GetTotalShardSupplyChange(RoundNum baseRound, const Currency& baseShardSupply, int splitPos) const;
  using CompareResult = AccountsCompareResult;
  CompareResult Compare(const AccountMPTSnapshot& other) const;
  std::vector<AccountLeaf> Leaves() const;
  // "[Snapshot] round:%d, hash:%.2x".
  std::string String() const;
  // The text form under a verb: "v" the table of addresses and stored
  // leaf hashes and then the summary, "s" and "q" the summary alone, any
  // other verb nothing.
  void Format(std::string& out, const util::strfmt::Spec& spec) const;
  util::strfmt::Arg Fmt() const { return util::strfmt::Arg::Custom(this, &formatArg); }

 private:
  static void formatArg(std::string& out, const void* self, const util::strfmt::Spec& spec);
};

// Extends proof with the path from the address digest of addr to the root
// of the snapshot (through the account's leaf, then the trie): error 1
// "addr not exist" when the snapshot lacks the account.
Error GenerateAddrProofAtSnapshot(types::MerkleProof& proof, const Address& addr, const AccountMPTSnapshot& snap);
// A new address proof; none when there is no snapshot or a step fails.
std::optional<types::MerkleProof> GenerateAddrProof(const Address& addr, const AccountMPTSnapshot* snap);

class AccountMPT {
 public:
  Error Init(Accounts* acc);
  Error Reset(Accounts* acc);
  void InitLazyInfo();
  Error ClearLazyInfoInStorage();
  Error prepareBeforeUpdate(RoundNum round);
  Error UpdateAccount(const AccountPtr& account, RoundNum round);
  Error RemoveAccount(const Address& addr, RoundNum round);
  Error Commit();
  std::optional<Digest> GetHash(const Account& account) const;
  Error Rollback(RoundNum round);
  RoundNum GetCurrentRound() const { return extmpt ? extmpt->GetCommitRound() : 0; }

  std::unique_ptr<AccountRoundMPT> extmpt;
  store::AccountsStorage* storage = nullptr;
  RoundNum changedFrom = NoChangedFrom;
  RoundNum changedTo = 0;
  RoundNum rollbackRound = NoRollbackRound;
  bool startPrunedRound = false;
  std::set<Address> lazyAddresses;
  // The account last written for a lazy address: the flush takes it rather
  // than reading back the record it was written to, and a look-up that
  // misses the account cache gets it back, so an eviction before the flush
  // never leaves a second copy that later changes go to.
  std::map<Address, AccountPtr> lazyHeld;
  // Whether "lazyaddr" may hold addresses that lazyAddresses lacks (keys
  // from before Init that RepairMPT has not taken in); the flush then clears
  // the table by listing it rather than by the addresses it knows.
  bool lazyTableForeign = false;
  // Whether "AccmptToRound" holds changedTo.
  bool changedToStored = false;
  util::LRUcache::Cache<RoundNum, std::shared_ptr<AccountsSnapshot>> dbg_snapshotCache;
};

}  // namespace qc::ledger::account
