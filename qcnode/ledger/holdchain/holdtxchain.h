// The node's held-account chain: the host account and the guest accounts
// this node represents, each with its own copy of its transaction chain,
// independent of the shard ledger that carries the account. The node builds
// new transactions of these accounts from it (jump links, token and asset
// state), proves their chains to peers and hands them over when they move.
//
// One HoldTxChain per node, shared by every shard ledger of the node; each
// ledger pushes every transaction of a held account into it. A held chain
// may have gaps: the held heights are kept as ranges, and walks step from
// one held height to the next held one below or above.
//
// Writes. A transaction record and the tx index that lists it are written as
// one batch, and so are a removal's deletions with the shortened index: after
// a crash a transaction is wholly held or wholly absent. Only the writes of
// a transaction record (insert), of a summary and of a token base report
// their errors; the other record writes are best effort.
//
// Numbered errors (callers test the codes): 1 "addr not exist", 7
// "conflicting tx", 17 "invalid account", 21 "invalid height", 37 "no
// account", 59 "prev link mismatched".
//
// Rooms it includes: ledger/account, ledger/assetstorage, ledger/core and
// ledger/store. Ownership: the node owns its one held chain (HoldTxChain)
// and outlives the shard ledgers that read it; the chain owns its accounts'
// records and caches.
//
// No locks: all calls come from the node's processing thread; even reads
// change state (the transaction caches, lazily loaded fields).
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "ledger/account/account_summary.h"
#include "ledger/account/chainwalkmemo.h"
#include "ledger/assetstorage/assetstorage.h"
#include "ledger/core/ledgerif.h"
#include "ledger/holdchain/holdchainledger.h"
#include "ledger/store/storageset.h"
#include "types/keys/keybind.h"
#include "types/assets/tokenlist.h"
#include "types/keys/validationkey.h"
#include "types/HSMT/hsmt.h"
#include "util/LRUcache/LRUcache.h"
#include "util/chunklist/heightchunks.h"

namespace qc::ledger::holdchain {

using types::Address;
using types::Currency;
using types::Digest;
using types::RoundNum;
using types::ShardNum;
using types::ShortDigest;
using types::TxData;
using types::TxHeight;
using types::TxPtr;
using util::storage::StorageFactory;

class HoldTxChain;

// Transactions each held account keeps in its cache.
inline constexpr int64_t HoldTxCacheLimit = 5;

class HoldAccount {
 public:
  HoldAccount(const Address& addr, RoundNum emptyKBRound) : addr(addr), emptyKBRound(emptyKBRound) {}
  HoldAccount(const HoldAccount&) = delete;
  HoldAccount& operator=(const HoldAccount&) = delete;

  const Address& GetAddr() const { return addr; }
  const util::chunklist::HeightChunks& GetHeightChunks() const { return heightChunks; }
  util::LRUcache::Cache<TxHeight, TxPtr>& GetTxCache() { return txCache; }
  const std::shared_ptr<account::SummaryInfo>& GetLatestSummary() const { return latestSummary; }
  const Digest& GetLatestAFHash() const { return latestAFHash; }
  RoundNum GetEmptyKBRound() const { return emptyKBRound; }
  bool HasKeyBind() const { return hasKeyBind; }
  const std::shared_ptr<types::KeyBindInfo>& GetKeyBind() const { return keyBind; }

  // top + 1, 0 for an empty chain.
  TxHeight chainHeight() const;

  // 21 "height is under zero" / 21 "invalid height" / the table's error.
  Result<TxPtr> getTx(TxHeight height, store::LedgerStorageHold& st, bool updateCache);
  TxPtr getLatestTx(store::LedgerStorageHold& st, bool updateCache);
  TxPtr getPrevTx(const TxPtr& tx, store::LedgerStorageHold& st, bool updateCache);
  // The first held height whose transaction has Round >= round (the chain
  // height when none); returnBeforeTx is refused.
  std::tuple<TxHeight, TxPtr, Error> getRoundTxHeight(RoundNum round, bool returnBeforeTx,
                                                      store::LedgerStorageHold& st);
  // The same, with the transaction read just before the qualifying one.
  std::tuple<TxHeight, TxPtr, Error> getRoundTxHeightReturnBeforeTx(RoundNum round, store::LedgerStorageHold& st);
  // The newest held transaction whose Round is below round (the top one for
  // round -1); none when there is none. Rounds never fall along a chain (a
  // push refuses a transaction of a round before its parent's), so this is
  // the highest such height: the kind index answers it inside its stretch,
  // a search halving each held range below it (a few reads, not a walk).
  TxPtr findTxAtRound(RoundNum round, store::LedgerStorageHold& st, bool updateCache);

  // Adds tx at its height: the same transaction again is a success; another
  // one there is 7; a held transaction below that does not link is 59; a
  // held transaction above that does not link to tx is 59 too. With
  // requireLink, a transaction that would stand apart from a non-empty
  // chain (neither neighbour held) is 59 as well: only lists whose links
  // were checked as a whole (hand-over, copies of a ledger's chain) may
  // leave gaps.
  Error insertTx(const TxPtr& tx, store::LedgerStorageHold& st, bool updateCache, bool requireLink = false);
  // Drops every held height >= minHeight (21 when minHeight is not below the
  // chain height; a negative minHeight empties the chain).
  Error removeTxFrom(TxHeight minHeight, store::LedgerStorageHold& st);

  // The jump link of tx from the held heights below it.
  Result<std::optional<types::HSMT::JumpLinkProof>> setupTxJumpLink(types::TxData& tx, store::LedgerStorageHold& st);

  // Walk helpers: the closest held height below h (-1 when none) and the
  // next held height above h (-1 when none).
  TxHeight heldBelow(TxHeight h) const;
  TxHeight heldAbove(TxHeight h) const;
  // For a walk down that reads only what may carry `carries` (txcarries
  // flags) or ends it by a round before minRound: the held height at or
  // below h to read next (-1 when none). Inside the kind index's stretch it
  // skips what cannot matter; below it every held height is read.
  TxHeight heightToRead(TxHeight h, uint16_t carries, RoundNum minRound);

 private:
  friend class HoldTxChain;

  Error writeIndex(store::LedgerStorageHold& st) const;
  Error writeRecord(store::LedgerStorageHold& st) const;

  Address addr{};
  util::chunklist::HeightChunks heightChunks;
  util::LRUcache::Cache<TxHeight, TxPtr> txCache;
  // Of the heights inserted on top since the account was loaded: each
  // transaction's round, kind and what it may carry (not stored; cut with
  // the chain, and below a token base once that is written).
  account::TxKindIndex kinds;
  std::shared_ptr<account::SummaryInfo> latestSummary;
  Digest latestAFHash{};
  RoundNum emptyKBRound = 0;
  bool hasKeyBind = false;
  std::shared_ptr<types::KeyBindInfo> keyBind;
  std::unique_ptr<assetstorage::AssetStorage> assetStorage;
};

using HoldAccountPtr = std::shared_ptr<HoldAccount>;

class HoldTxChain final : public ILedgerHoldTxChain {
 public:
  HoldTxChain() = default;
  HoldTxChain(const HoldTxChain&) = delete;
  HoldTxChain& operator=(const HoldTxChain&) = delete;
  ~HoldTxChain() override;

  std::shared_ptr<const int64_t> Tag;

  // ---- host, shard and accounts ----
  void Init(types::IEventProc* evproc);
  void ClearHostAccount();
  Error SetHostAccount(const Address& addr, const types::VSecretKey& vskey, const types::VPublicKey& vpkey);
  std::pair<std::optional<Address>, std::shared_ptr<types::KeyBindInfo>> GetHost() const;
  const types::VKeyPair& GetHostValidateKeyPair() const { return hostVkey; }
  // A full disk: the host record is written first, and a write of it that
  // fails is returned with nothing changed (no host is set). The other
  // records of the chain's tables below whose write fails (the local shard,
  // a cleared host's removal, a held account's record, index and key bind,
  // an account no longer held, the open accounts' key binds) are kept as
  // the chain holds them, counted (store/failedwrites.h), and stored again
  // before the chain's next write of them or of a transaction
  // (StoreUnstoredRecords).
  void SetLocalShard(ShardNum shard);
  ShardNum GetLocalShard() const { return localShard; }
  // Stores the records above again from what the chain holds; stops at the
  // first write that fails again. True when none is left.
  bool StoreUnstoredRecords();
  size_t UnstoredRecordCount() const {
    return unstoredAccounts.size() + unstoredOpenKeyBinds.size() + (shardUnstored ? 1 : 0) +
           (clearedHostUnstored ? 1 : 0);
  }
  Error AddAccount(const Address& addr, RoundNum round) override;
  Error RemoveAccount(const Address& addr) override;
  // (held, has a key bind).
  std::pair<bool, bool> HasAccount(const Address& addr) const;
  bool HasAliveAccount(const Address& addr) const;
  RoundNum DebugGetAccountEmptyKeyBindRound(const Address& addr) const;
  std::vector<Address> GetAddrList(bool includeHost) const;
  // The account's asset store, opened on first use (17 when not held).
  Result<assetstorage::AssetStorage*> GetAssetStorage(const Address& addr) override;
  // The held account itself (none when not held).
  HoldAccountPtr getHoldAccount(const Address& addr) const;

  // ---- chain ----
  TxHeight GetAccountTxChainHeight(const Address& addr) const;
  Result<TxPtr> GetAccountTx(const Address& addr, TxHeight height) override;
  Result<TxPtr> GetAccountTopmostTx(const Address& addr);
  Result<TxPtr> GetAccountBottommostTx(const Address& addr);
  Result<TxPtr> GetAccountLatestChunkBottommostTx(const Address& addr);
  Error InsertAccountTx(const Address& addr, const TxPtr& tx) override;
  Error RemoveAccountTxFrom(const Address& addr, TxHeight height) override;
  Error CopyAccountTxListFromLedger(const Address& addr, IHoldChainLedger* l);
  Error RestoreAccountTxList(const Address& addr, std::vector<TxPtr> txs);
  Result<std::vector<TxPtr>> GetAccountTxList(const Address& addr, TxHeight start, TxHeight last);
  Result<util::chunklist::HeightChunks> GetAccountHeightsToDownload(const Address& addr,
                                                                   const util::chunklist::HeightChunks& having);
  Result<util::chunklist::HeightChunks> GetAccountHeightsToUpload(const Address& addr,
                                                                 const util::chunklist::HeightChunks& having);
  Result<std::optional<types::HSMT::JumpLinkProof>> setupTxJumpLink(const Address& addr, types::TxData& tx) override;
  Result<std::optional<types::MerkleProof>> generateTxProof(const types::MerkleProof* proof, const Address& addr,
                                                            const std::vector<TxPtr>& savedTxs, TxHeight from,
                                                            TxHeight to);
  // (ok, proof, error).
  std::tuple<bool, std::optional<types::MerkleProof>, Error> GenerateInstantTxProof(const Address& addr, TxHeight base,
                                                                                    TxHeight target);

  // ---- account state ----
  Error SetAccountAFHash(const Address& addr, account::OnOffState on, RoundNum round) override;
  Result<Digest> GetAccountLatestAFHash(const Address& addr) const;
  Error SetAccountSummary(const Address& addr, const std::shared_ptr<account::SummaryInfo>& summary) override;
  Result<std::shared_ptr<account::SummaryInfo>> GetAccountLatestSummary(const Address& addr);
  // (representative, previous host or none).
  Result<std::pair<Address, std::optional<Address>>> SearchAccountTargetRepresentative(const Address& addr);
  // None when no transaction names a validation key.
  Result<std::optional<types::VPublicKey>> SearchAccountValidateKey(const Address& addr);
  Result<TxPtr> GetLatestBecomeGuestTx(const Address& addr);
  // (key, short key-bind hash, transaction) of the newest key-bearing
  // transaction for round; none found gives (none, blank, none).
  std::tuple<std::optional<types::FlexPublicKey>, ShortDigest, TxPtr> searchPublicKeyInfo(const Address& addr,
                                                                                          RoundNum round);

  // ---- key binds and token balances ----
  Result<std::shared_ptr<types::KeyBindInfo>> GetAccountKeyBindInfo(const Address& addr);
  // A null key bind clears it (the account is without one from the round).
  Error SetAccountKeyBindInfo(const Address& addr, const std::shared_ptr<types::KeyBindInfo>& keyBind, RoundNum round);
  Error SetAccountKeyBindInfo(const Address& addr, const types::KeyBindInfo& keyBind, RoundNum round) override;
  std::pair<bool, Error> VerifyAccountKeyBindInfo(const Address& addr, RoundNum round,
                                                 const types::KeyBindInfo* keyBind);
  bool RegisterOpenAccountKeyBind(const Address& addr, const types::KeyBindInfo& info);
  bool RemoveOpenAccountKeyBind(const Address& addr) override;
  // A copy of the registered key bind (none).
  std::shared_ptr<types::KeyBindInfo> GetOpenAccountKeyBind(const Address& addr, const Digest& keyBindHash) override;
  Result<std::map<types::TokenID, Currency>> GetTokenList(const Address& addr);
  Result<types::TokenValues> GetOrderedTokenList(const Address& addr, RoundNum round) override;
  Result<types::TokenValues> GetLatestOrderedTokenList(const Address& addr, const Digest& tokenHash) override;
  Result<Currency> GetLatestTokenBalance(const Address& addr, const types::TokenID& tokenId) override;
  Error UpdateTokenBalances(const Address& addr, RoundNum round, const types::TokenValues& tokens);
  Error PruneTokenBalances(const Address& addr, RoundNum round) override;

  // ---- asset stores from the held chain ----
  // Rolls the store back and replays the held asset transactions onto the
  // newest committed version that a held transaction matches.
  std::tuple<Digest, std::vector<TxPtr>, Error> RestoreAssetStorage(const Address& addr, int limitCount) override;
  Result<Digest> RestoreAssetStorageFromHeight(HoldAccount& account, TxHeight startHeight);
  Result<std::vector<TxPtr>> getAssetTxList(HoldAccount& account, TxHeight startHeight);

  // ---- storage ----
  Error SetStorage(const StorageFactory& makeStore, const std::string& dbFolder, bool resetDB);
  void SetStorageWritable(bool writable) { storage.SetStorageWritable(writable); }
  void CloseStorage();
  void FlushStorage();
  store::LedgerStorageHold& GetStorage() { return storage; }
  // ---- reading back at start-up (after SetStorage, before any ledger) ----
  // The held accounts with their tx indexes: an unreadable account record or
  // tx index is returned as its error (a missing index is an account
  // without transactions).
  Error ReadHoldTxChainData();
  // The key binds of accounts being opened; a list that does not decode is
  // returned as its error.
  Error ReadOpenAccountKeyBind();
  // The local shard as stored (-1 with the error when it cannot be read).
  std::pair<ShardNum, Error> ReadLocalShardNum() const { return storage.hostStorage.ReadLocalShardNum(); }
  // The host's address and validation keys as stored; error 10 "not found
  // in db" when there is no host record, the record's Err when one is stored
  // that cannot be taken (it does not unseal, it is damaged).
  std::pair<store::HostRecord, Error> ReadHostInfo();
  // The host account's own keys, sealed beside the host record: saved by the
  // maker of the host account, read back for a resumed host. Without a host
  // both fail with "no host account".
  Error SaveHostAccountKeys(const store::HostAccountKeys& keys);
  Result<store::HostAccountKeys> LoadHostAccountKeys() const;
  // All four in that order, as the node does at start: the first error of
  // the held accounts or the key binds is returned; the local shard and the
  // host are taken when they can be read.
  Error LoadStorage();

  // ---- upload of an account's transactions (RPC) ----
  // Stores an uploaded batch of an account's transactions into its held
  // chain, from the highest height down (txs is reordered so): each one
  // must link to the transaction above it (the held one, or for the first
  // of the batch the ledger's), and only the first may start an empty held
  // chain, as the ledger's transaction at its height or the one below the
  // ledger's next. The account must be alive in l and held here. Answers
  // the heights that were not stored, in that order (empty: all stored).
  std::vector<TxHeight> StoreAccountTxs(const Address& addr, std::vector<TxPtr>& txs, IHoldChainLedger& l);
  // Brings each held account's chain in step with the ledger's chain of the
  // account, which is the record of what was applied: heights the ledger
  // no longer has are dropped, heights the held chain lacks are copied in.
  // For the ledger of the local shard at start-up, after a stop that may
  // have cut a push or a rewind between the two.
  void ReconcileWithLedger(IHoldChainLedger& l);

  // ---- ILedgerHoldTxChain ----
  Address Host() const override { return host ? *host : Address{}; }
  bool IsLocalShard(ShardNum shard) const override { return shard == localShard; }
  types::IEventProc* EventProc() override { return evproc; }
  bool Holds(const Address& addr) const override { return accounts.count(addr) > 0; }
  TxHeight HeldTopHeight(const Address& addr) const override;
  TxPtr HeldTx(const Address& addr, TxHeight height) const override;
  ShardNum LocalShard() const override { return localShard; }
  bool ProvesAccountTxs(const Address& addr) const override { return HasAliveAccount(addr); }
  // generateTxProof, with error 37 for an account that is not held.
  Result<std::optional<types::MerkleProof>> GenerateTxProof(const Address& addr, const types::MerkleProof* proof,
                                                            const std::vector<TxPtr>& savedTxs, TxHeight from,
                                                            TxHeight to) override;
  // Reads the held heights only (a gap reads as no transaction).
  std::unique_ptr<account::IStoredDataChain> StoredDataChain(const Address& addr) override;

 private:
  std::pair<HoldAccountPtr, bool> createAccount(const Address& addr, RoundNum round);
  int64_t tag() const { return Tag ? *Tag : 0; }
  // token list of an account at a round (Round -1 for the latest)
  Result<std::map<types::TokenID, Currency>> getTokenList(HoldAccount& a, RoundNum round);
  Result<types::TokenValues> getOrderedTokenList(HoldAccount& a, RoundNum round);
  Error updateTokenBase(HoldAccount& a, RoundNum round, const types::TokenValues& tokens);
  Result<assetstorage::AssetStorage*> assetStorageOf(HoldAccount& a);

  std::optional<Address> host;
  types::VKeyPair hostVkey;
  std::shared_ptr<types::KeyBindInfo> hostKeyBind;
  std::map<Address, HoldAccountPtr> accounts;
  std::map<std::string, HoldAccountPtr> debugAccounts;
  ShardNum localShard = -1;
  mutable store::LedgerStorageHold storage;
  types::IEventProc* evproc = nullptr;
  std::map<Address, std::vector<types::KeyBindInfo>> openAccountKeyBind;
  // The records to store again (see SetLocalShard).
  std::set<Address> unstoredAccounts;
  std::set<Address> unstoredOpenKeyBinds;
  bool shardUnstored = false;
  bool clearedHostUnstored = false;
};

// The carried asset hash of an asset kind after replaying it onto the store
// (the store's new root, the carried hash).
std::pair<Digest, Error> executeAssetObjectTx(assetstorage::AssetStorage& st, const TxData& tx, Digest* carried);
// Replays the list in ascending height order; the last carried hash.
Result<Digest> executeAssetStorageByTxList(assetstorage::AssetStorage& st, const std::vector<TxPtr>& txList);

}  // namespace qc::ledger::holdchain

namespace qc::ledger {
// The held chain's names as the ledger's users know them.
using holdchain::executeAssetObjectTx;
using holdchain::executeAssetStorageByTxList;
using holdchain::HoldAccount;
using holdchain::HoldAccountPtr;
using holdchain::HoldTxCacheLimit;
using holdchain::HoldTxChain;
}  // namespace qc::ledger
