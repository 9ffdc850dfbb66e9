// The VM ledger: the ledger one VM engine keeps beside the native ledger.
// It owns the VM accounts (chains, alive flags, summaries), the chain of VM
// round states, the five tables, the cached accounts snapshots and the
// reference of the latest executed VM transaction.
//
// Life cycle: NewVmLedger (Init), SetStorage on "<db folder>/vm", the
// engine's settings (tag, last-round pointer, writable tables), then, when
// starting from stored data, ReadLedgerData. The start-up read loads the
// round states (each linked to the one before), the accounts with their
// summaries, the chains' height indexes, the latest-executed reference, and
// then checks the latest round state: its state hash against the accounts
// snapshot of its round, then its signatures (asynchronously: getVPKey may
// answer later). A delivered success raises consensusLock to the NextRound of
// the latest validated round state.
//
// After a failed read ClearLoadedData empties the in-memory round-state
// chain; it deletes the stored round states only when the read proved them
// corrupt (a stored round state that does not decode, or two that do not
// link). A failure that proves nothing (a missing record, a store error, a
// key look-up that failed or has not answered, a state hash that differs)
// deletes nothing: the engine reports it and retries or syncs.
//
// Verification answers hold the ledger weakly: an answer that arrives after
// the ledger is gone only logs. The ledger takes no locks; every call and
// every answer runs on the engine's processing thread.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "types/validationkey.h"
#include "util/chunklist/chunklist.h"
#include "util/LRUcache/LRUcache.h"
#include "vmengine/evmengine/vmledger/account.h"
#include "vmengine/evmengine/vmledger/roundstate.h"
#include "vmengine/evmengine/vmledger/snapshot.h"
#include "vmengine/evmengine/vmledger/storage.h"

namespace qc::vmengine::evmengine::vmledger {

inline constexpr int64_t RoundStateCacheLimit = 7;
inline constexpr int64_t SnapshotCacheLimit = 5;

inline const char* const EtcLatestExecutedTxOwner = "latestExecutedTxOwner";
inline const char* const EtcLatestExecutedTxHeight = "latestExecutedTxHeight";
inline const char* const EtcLatestExecutedTxLink = "latestExecutedTxLink";

inline const Error ErrRoundSnapshotNil = Error::Text("round snapshot is nil");
inline const Error ErrStateHashMismatched = Error::Text("state hash mismatched");
inline const Error ErrNoSignsToVerify = Error::Text("round state has no signatures to verify");

// Delivers a validation public key; null when the node has none.
using VPKeyAnswer = std::function<Error(const types::VPublicKey*)>;
// Asks the node for an account's key at a round; the answer may come during
// the call or later (on the engine's thread).
using GetVPKeyFn = std::function<Error(const Address&, RoundNum, VPKeyAnswer)>;
using ResultFn = std::function<void(Error)>;
using VmLedgerCriticalErrorCallback = std::function<void(const std::string&)>;

// The chain of round states: a cache of seven over the round-state table and
// the index of the heights it holds.
class vmRoundStateChain {
 public:
  // The round state at the highest held height at or below `height`.
  VmRoundStatePtr getRoundState(BlockHeight height, VmLedgerStorage& storage);
  VmRoundStatePtr getLatestRoundState(VmLedgerStorage& storage);
  // The first round state at or below `height` that is not blank.
  VmRoundStatePtr getValidatedRoundState(BlockHeight height, VmLedgerStorage& storage);
  // A copy goes into the cache and its height into the index; none empties both.
  VmRoundStatePtr pushRoundState(const VmRoundState* rs);
  void deleteBefore(BlockHeight height);
  void deleteAfter(BlockHeight height);
  const util::chunklist::ChunkList<BlockHeight>& Index() const { return index; }

  util::LRUcache::Cache<BlockHeight, VmRoundStatePtr> rsCache;
  util::chunklist::ChunkList<BlockHeight> index;
};

class VmAccountMap {
 public:
  std::map<std::string, VmAccountPtr> debugAccounts;
  std::map<Address, VmAccountPtr> accounts;
  uint32_t aliveCount = 0;
  RoundNum aliveCountRound = 0;
  bool aliveCountDirty = true;
};

struct vmProposedRSInfo {
  RoundNum round = 0;
  std::shared_ptr<const RSCore> rsCore;
};

class VmLedger : public std::enable_shared_from_this<VmLedger> {
 public:
  VmLedger() { Init(); }
  VmLedger(const VmLedger&) = delete;
  VmLedger& operator=(const VmLedger&) = delete;

  void Init();

  // --- storage ---
  Error SetStorage(const StorageFactory& makeStore, const std::string& dbFolder, bool resetDB) {
    return storage.SetStorage(makeStore, dbFolder, resetDB);
  }
  Error OpenStorage(const std::string& dbFolder, bool resetDB) { return storage.OpenStorage(dbFolder, resetDB); }
  void CloseStorage() { storage.CloseStorage(); }
  const std::string& GetDBFolder() const { return storage.GetDBFolder(); }
  void SetStorageWritable(bool writable) { storage.SetStorageWritable(writable); }
  bool IsStorageWritable() const { return storage.IsStorageWritable(); }
  VmAccountsStorage* accountsStorage() { return &storage.accountsStorage; }

  void SetLastRoundPtr(const RoundNum* pRound) { pLastRound = pRound; }
  RoundNum lastRound() const { return pLastRound ? *pLastRound : 0; }
  void SetCriticalErrorCallback(VmLedgerCriticalErrorCallback cb) { criticalErrorCallback = std::move(cb); }

  // The start-up read (see the file comment). The first error ends it; then
  // onResult is not called by the read.
  Error ReadLedgerData(const GetVPKeyFn& getVPKey, ResultFn onResult);
  // Empties the in-memory round-state chain; deletes the stored round states
  // only when the last start-up read proved them corrupt.
  void ClearLoadedData();
  bool LoadedDataCorrupt() const { return loadedDataCorrupt; }

  // --- round states ---
  VmRoundStatePtr GetRoundState(BlockHeight height) { return rsChain.getRoundState(height, storage); }
  VmRoundStatePtr GetLatestRoundState() { return rsChain.getLatestRoundState(storage); }
  VmRoundStatePtr GetValidatedRoundState(BlockHeight height) { return rsChain.getValidatedRoundState(height, storage); }
  BlockHeight GetLatestBlockHeight();
  RoundNum GetLatestNextRound();
  VmRoundStatePtr GetLatestValidatedRoundState() { return GetValidatedRoundState(GetLatestBlockHeight()); }
  // Adds votes (appending voters not yet present) or a multi-signature to the
  // latest round state and stores it.
  Error UpdateRoundState(BlockHeight height, const Address& proposer, const std::vector<const VoteInfo*>* votes,
                         const VmRSSignInfo* multiSign);
  Error UpdateVmRSMultiSign(RoundNum round, std::shared_ptr<const Bytes> aggNonce, std::shared_ptr<const Bytes> multisign,
                            std::vector<Address> coSigners);
  // Checks the signatures of a round state; the verdict goes to onResult
  // exactly once (also when a key look-up fails or there is nothing to check).
  Error verifyRSSign(const VmRSSignInfo& signInfo, const VmRoundState& rs, const GetVPKeyFn& getVPKey, ResultFn onResult);
  Error verifyRSVoterSigns(const std::vector<VoteInfo>& votes, const VmRoundState& rs, const GetVPKeyFn& getVPKey,
                           ResultFn onResult);
  Error verifyRSMultiSign(const VmRSSignInfo& signInfo, const VmRoundState& rs, const GetVPKeyFn& getVPKey,
                          ResultFn onResult);
  void ProceedConsensusLock(RoundNum round) {
    if (round > consensusLock) consensusLock = round;
  }
  bool IsBlockedByConsensusLock(RoundNum round) const { return round < consensusLock; }

  // --- accounts ---
  // The account when it is alive at the last round.
  std::pair<VmAccountPtr, bool> getAccount(const Address& addr);
  uint32_t GetAccountCount() { return getAliveCount(lastRound()); }
  Error bindAccount(const VmAccountPtr& account);
  uint32_t getAliveCount(RoundNum lastRound);
  Error _enumAccounts(bool ordered, bool all, RoundNum lastRound, const AccountFn& cb);
  Error enumChangedAccounts(RoundNum baseRound, RoundNum round, const AccountFn& cb);
  void setAccountAliveFlagAtRound(VmAccount& account, bool on, RoundNum round);
  Error removeAccount(const Address& addr);
  // Writes the account and its summary (one batch).
  Error storeAccount(const VmAccount& account) {
    return storage.accountsStorage.accountStorage.Write(account.addr, account);
  }

  // --- latest executed transaction ---
  RefTxInfo GetLatestExecutedTxLink() const { return latestExecutedTxLink; }
  bool SetLatestExecutedTx(const Address& addr, const VmTxData& tx);
  bool SetLatestExecutedTxLink(const RefTxInfo& ref);
  // The three values in one batch; false when it failed.
  bool storeLatestExecutedRef();

  // --- snapshots ---
  VmAccountsSnapshotPtr GetAccountsSnapshot(RoundNum round);
  void clearAccountsSnapshotCacheAfter(RoundNum round);
  void dropSnapshotCache() { snapshotCache.Clear(); }

  int* Tag = nullptr;
  std::string id;
  VmAccountMap accounts;
  VmLedgerStorage storage;
  RoundNum prunedRound = 0;
  RoundNum consensusLock = 0;
  util::LRUcache::Cache<RoundNum, VmAccountsSnapshotPtr> snapshotCache;
  const RoundNum* pLastRound = nullptr;
  vmRoundStateChain rsChain;
  vmProposedRSInfo lastProposedRS;
  RefTxInfo latestExecutedTxLink;
  VmLedgerCriticalErrorCallback criticalErrorCallback;
  bool loadedDataCorrupt = false;

  int tag() const { return Tag ? *Tag : 0; }

 private:
  Result<RoundNum> readRoundStateData();
  Error readAccountsData();
  void readTxsData(RoundNum maxRound);
  void readEtcInfo();
  Error verifyLatestRoundState(const GetVPKeyFn& getVPKey, ResultFn onResult);
};

using VmLedgerPtr = std::shared_ptr<VmLedger>;

// A new, initialised ledger (held by a shared pointer: late answers hold it weakly).
inline VmLedgerPtr NewVmLedger() { return std::make_shared<VmLedger>(); }

}  // namespace qc::vmengine::evmengine::vmledger
