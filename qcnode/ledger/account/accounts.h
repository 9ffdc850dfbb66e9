// Accounts: the shard ledger's container of accounts: the account trie and
// the account storage set (account table, transaction table, trie and lazy
// tables) with an LRU cache of loaded accounts, together with the ledger
// operations that find, create, write, switch off, remove, retire, revive
// and enumerate accounts, and the guest-history upkeep of host accounts.
//
// The cache holds up to ACCOUNT_CACHE_LIMIT accounts keyed by the full
// 24-byte address: two addresses that share their key address never see
// each other's record, whether cached or not (isConflictingAddress tells
// when another address of the same key address is stored).
//
// What these operations use of the rest of the shard ledger (its round
// views, the receive lists, the held-account chain, the directory and the
// epoch state) comes through the three interfaces below, which the shard
// ledger implements.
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
#include <string_view>
#include <utility>
#include <vector>

#include "ledger/account/account.h"
#include "ledger/account/accountsmpt.h"
#include "ledger/store/debuglog.h"
#include "types/core/address.h"
#include "util/LRUcache/LRUcache.h"

namespace qc::ledger::account {

using types::Address;
using types::ByteReader;
using types::KeyAddress;
using types::RoundNum;
using types::ShardNum;
using types::TxHeight;
using types::Writer;

struct AddressHash {
  size_t operator()(const Address& a) const noexcept;
};

// A retirement order (36 bytes written).
struct RetireAccountInfo {
  Address Addr{};
  TxHeight Height = 0;
  RoundNum RetireRound = 0;
  ShardNum RetireShard = 0;
  Error Write(Writer& w) const { return types::BinaryWrites(w, Addr, Height, RetireRound, RetireShard); }
  Error Read(ByteReader& r) { return types::BinaryReads(r, Addr, Height, RetireRound, RetireShard); }
};

// What the account operations need of the shard ledger and its world view.
class IAccountsLedger {
 public:
  virtual ~IAccountsLedger() = default;
  virtual int64_t Tag() const = 0;
  virtual ShardNum Shard() const = 0;
  // The world's current round.
  virtual RoundNum WorldRound() const = 0;
  virtual RoundNum PrunedRound() const = 0;
  virtual void SetPrunedRound(RoundNum round) = 0;
  virtual RoundNum ConsensusLock() const = 0;
  virtual RoundNum LatestValidatedRound() const = 0;
  // The world's genesis address (null when none).
  virtual const Address* GenesisAddr() const = 0;
  // AddShardRound of the validated world round state for the round (none).
  virtual std::optional<RoundNum> ValidatedAddShardRound(RoundNum round) const = 0;
  virtual int SplitShardCount() const = 0;
  virtual int GoalShardCount() const = 0;
  // The parent of the shard the world adds next (error: no shards).
  virtual Result<ShardNum> NextSplittingShard() const = 0;
  virtual ShardNum CalculateHomeShard(const Address& addr) const = 0;
  virtual bool IsAccountEvicted(const Address& addr, RoundNum round) const = 0;
  // IsReliableNode of the address's pivot summary in the epoch's first
  // pivot state of that round, when that summary has that round.
  virtual std::optional<bool> PivotSummaryReliable(const Address& addr, RoundNum pivotRound) const = 0;
  virtual void AddRetireAccountInfo(const RetireAccountInfo& info, RoundNum round, ShardNum homeShard) = 0;
  // Forgets the address's conflicting transactions.
  virtual void ForgetConflictingTxs(const Address& addr) = 0;
  // A removed contract account: its entry under its VM engine goes.
  virtual void RemoveContractEntry(const Account& account) = 0;
};

// What the account operations need of the receive info and monitored
// sent transactions.
class IAccountsRecvInfo {
 public:
  virtual ~IAccountsRecvInfo() = default;
  virtual void removeAccount(const Address& addr, bool inMemory) = 0;
  virtual void ResetConfirmedRoundIfFromOffRound(const Address& addr, RoundNum round) = 0;
  virtual void clearUnconfirmedLeadOfDisabledAccount(const Address& addr, RoundNum round) = 0;
  // Whether the address has any receive, incentive or timeout entry.
  virtual bool HasPendingRecvInfo(const Address& addr) const = 0;
  virtual void deleteAccountMontInfos(const Address& addr) = 0;
};

// What the account operations need of the node's held-account chain.
class IAccountsHoldChain {
 public:
  virtual ~IAccountsHoldChain() = default;
  virtual Error SetAccountAFHash(const Address& addr, OnOffState state, RoundNum round) = 0;
};

struct evictAccountInfo {
  ShardNum evictDest = 0;
  types::TxRoundNum evictRound = 0;
};

struct EvictRecord {
  std::map<Address, evictAccountInfo> infos;
  void setAccountEvictInfo(const Address& addr, ShardNum destShard, RoundNum round, int64_t tag);
  std::vector<Address> getOrderedAddrList() const;
};

class Accounts {
 public:
  Accounts() = default;
  Accounts(const Accounts&) = delete;
  Accounts& operator=(const Accounts&) = delete;

  // Binds the storage set and the ledger's interfaces, then opens the trie.
  Error Init(store::AccountsStorage* storage, IAccountsLedger* ledger, IAccountsRecvInfo* recvInfo,
             IAccountsHoldChain* holdChain);

  // ---- look-up ----
  std::pair<AccountPtr, bool> getRawAccount(const Address& addr);
  // Whether the set holds a record of the address (alive or not, whatever
  // its keys): false when nothing is stored under it, the store's error
  // when its record cannot be read.
  Result<bool> IsAccountStored(const Address& addr);
  // Whether another address of addr's key address is stored; `besides`,
  // when given, is one such address that does not count.
  bool isConflictingAddress(const Address& addr, const Address* besides = nullptr);
  AccountPtr getAccount(const Address& addr) { return getAccountAtRound(addr, ledger->WorldRound()); }
  AccountPtr getAccountAtRound(const Address& addr, RoundNum round);
  bool IsRawAccountExist(const Address& addr) { return getRawAccount(addr).second; }
  uint64_t getAliveCount(RoundNum round);
  uint64_t GetAliveAccountCount() { return getAliveCount(ledger->WorldRound()); }
  bool IsHostForSomeNode(const Address& addr, RoundNum round);
  bool IsAccountAwakeAt(const Address& addr, RoundNum round);
  bool IsAccountAliveAtLeastOnceBetween(const Address& addr, RoundNum from, RoundNum to);

  // ---- enumeration ----
  Error _enumAccounts(bool ordered, bool all, RoundNum lastRound, const std::function<Error(const AccountPtr&)>& cb);
  Error enumAccountsAtRound(RoundNum round, const std::function<Error(const AccountPtr&)>& cb) {
    return _enumAccounts(false, false, round, cb);
  }
  Error enumChangedAccounts(RoundNum baseRound, RoundNum round, const std::function<Error(const AccountPtr&)>& cb);
  Error EnumAccountIBLT(const std::function<void(const Address&, const Digest&)>& insert);

  // ---- changes ----
  std::pair<AccountPtr, bool> createAccount(const Address& addr);
  Error updateAccount(const AccountPtr& account, RoundNum round);
  // Caches and writes the account record (no trie change).
  Error writeAccount(const AccountPtr& account);
  void setAccountAliveFlagAtRound(const AccountPtr& account, OnOffState state, RoundNum round);
  Error disableAccount(const AccountPtr& account, RoundNum round);
  Error removeAccountRecords(const Address& addr);
  Error removeAccount(const Address& addr, bool removeRecvList);
  void DelAllAccounts();

  // ---- retirement and revival ----
  std::vector<types::TxKey> collectRetireAccounts(const types::RetireChecker& checker);
  void RetireAccounts(RoundNum round, const std::vector<RetireAccountInfo>& orders,
                      const std::function<void(const Address&)>& removeGuest);
  Result<AccountPtr> ReviveAccount(const Address& addr, RoundNum round, const std::shared_ptr<SummaryInfo>& summary);
  void EnumRevivedAddress(RoundNum round, const std::function<void(const Address&)>& cb) const;
  void ClearOldRevivedAddress(RoundNum round);
  // Walks the alive-flag pending table: addresses without an account alive
  // now, or whose latest state is AF_on, leave the table; the others go to cb.
  void EnumAFPendingAccounts(store::AFPendingAddrStorage& table,
                             const std::function<void(const Address&, OnOffState)>& cb);

  // ---- reliable nodes and keys ----
  bool isReliableNodeHostAtPivotRound(const Address& addr, RoundNum pivotRound);
  std::pair<types::VPublicKey, Error> GetAccountValidateKey_WithSplitOff(const Address& addr, RoundNum round);
  std::tuple<std::vector<types::VPublicKey>, int, Error> FindVpkList(RoundNum round, const std::vector<Address>& addrs,
                                                                     const Address* host);

  // ---- guests ----
  Error insertGuestHistoryRecord(const AccountPtr& host, const Address& guest, RoundNum round, OnOffState state);
  Error UpdateGuestHistory(const AccountPtr& guest, RoundNum round, bool updateOld, bool updateNew);
  Error rewindGuestHistory(const Address& host, const Address& guest, RoundNum round);
  Error RewindGuestHistory(const AccountPtr& guest, const TxPtr& tx);
  Error delUnnecessaryGuest(const AccountPtr& host, const Address& guest, const AliveFlags* history, bool write);
  std::pair<bool, Error> PruneGuests(const AccountPtr& host, RoundNum pruneRound, bool write);
  std::vector<Address> GetAllGuestsAtRound(const Address& repr, RoundNum round);
  std::pair<std::vector<Guest>, bool> GetGuestsOf(const Address& host);
  Result<GuestsHolderPtr> GetGuestsHolder(const Address& addr);
  // Debug lines of guest-history changes (ledger category, level 1), only
  // while TF_DEBUG_NEW_EVICT_CHECK is on.
  void PrintGuestHistory(const Address& host, const Address& guest, RoundNum round, OnOffState state);
  void PrintGuestHistoryAll(const AccountPtr& host, const std::string& label);

  // ---- account trie ----
  Error reconcileMPT(RoundNum from, RoundNum to, const std::vector<Address>& changed,
                     const std::function<void()>& reconcile);
  // Adds the address to the lazy set (memory, then "lazyaddr"); the table
  // write's error is returned.
  Error AddLazyAddress(const Address& addr);
  Error flushLazyAccount();
  Error reupdateMPT();
  std::shared_ptr<AccountMPTSnapshot> GetAccountsSnapshot(RoundNum round);
  Error EnumChanged(RoundNum round, const std::function<Error(const Address&)>& cb);
  Error EnumChangedBetween(RoundNum from, RoundNum to, const std::function<Error(const AccountPtr&)>& cb);
  std::pair<std::set<Address>, Error> ListChangedAccounts(RoundNum from, RoundNum to);
  uint32_t CountChangedAccounts(RoundNum from);
  Digest getRawAccountHash(const AccountPtr& account);
  std::optional<Digest> GetRawAccountHash(const Address& addr);
  std::optional<Digest> GetAccountHash(RoundNum round);
  std::pair<AccountPtr, bool> lookupAccountByKeyAddr(const KeyAddress& kaddr);
  // Returns the first error of the flush, commit and prune steps.
  Error Prune(RoundNum round, const std::function<void(const Address&, const AccountPtr&)>& cb);
  Error RepairMPT();
  Error RebuildAccountMPT(RoundNum pruneRound);
  Error ResetMPT() { return accountMPT.Reset(this); }
  // The shard ledger's snapshot getter: none below the pruned round (after
  // the assertion and the log) or when the trie cannot read the round; with
  // TF_COMPARE_INT_EXT_MPT_ON_ACCOUNT the snapshot is also compared with a
  // debug static trie of the round.
  std::shared_ptr<AccountMPTSnapshot> GetLedgerAccountsSnapshot(RoundNum round);
  // Compares the trie's snapshot with the debug static snapshot of the same
  // round (kept in dbg_snapshotCache, up to 5); differences are logged
  // under TF_DETAIL_LOG_ON_EXTMPT and reported through the assertion
  // "Account unequal detected on int/extmpt". Changes no account.
  void DebugCompareAccountMPT(AccountMPTSnapshot& ext, RoundNum round);
  // Drops the debug snapshots of the rounds after `round` up to the world's round.
  void clearAccountsSnapshotCacheAfter(RoundNum round);

  // Detail lines of the account trie, only under TF_DETAIL_LOG_ON_EXTMPT.
  template <class... A>
  void trieDetailLog(std::string_view format, const A&... args) {
    if (!types::TF_DETAIL_LOG_ON_EXTMPT) return;
    store::DebugLog(true, ledger ? ledger->Tag() : 0, ledger ? ledger->Shard() : 0, 1, format, args...);
  }
  template <class... A>
  void trieDetailLogDepth(int64_t depth, std::string_view format, const A&... args) {
    if (!types::TF_DETAIL_LOG_ON_EXTMPT) return;
    store::DebugLog(true, ledger ? ledger->Tag() : 0, ledger ? ledger->Shard() : 0, depth, format, args...);
  }

  AccountMPT accountMPT;
  store::AccountsStorage* accountStorage = nullptr;
  util::LRUcache::Cache<Address, AccountPtr, AddressHash> accountCache;
  std::map<std::string, AccountPtr> debugAccounts;
  std::map<Address, RoundNum> revivedAddress;
  EvictRecord evictRecord;
  IAccountsLedger* ledger = nullptr;
  IAccountsRecvInfo* recvInfo = nullptr;
  IAccountsHoldChain* holdChain = nullptr;

 private:
  AccountPtr newAccount(const Address& addr);
  Result<AccountPtr> readAccountFromStorage(const Address& addr);
  // The account (cached, or read from its record) with the read's error.
  std::pair<AccountPtr, Error> lookUpRawAccount(const Address& addr);
  Error decideLazy(const AccountPtr& a, RoundNum r);
  void debugRecalcLine(const AccountPtr& a, RoundNum round);
};

}  // namespace qc::ledger::account
