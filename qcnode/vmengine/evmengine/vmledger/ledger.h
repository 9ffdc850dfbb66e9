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
// Round-state votes are weighed against the committee set with
// SetRoundStateCommittee (BindConsensusStateToLedger for the engine's
// VmConsensusState): set it before the start-up read and any push; without
// it every check fails with ErrNoCommittee. Steps that change several tables
// at once (pruning, an accounts diff) are steps of the tables' write journal
// (key "vmSyncJournal" of the etc table), so a kill leaves them whole or
// absent.
//
// Verification answers hold the ledger weakly: an answer that arrives after
// the ledger is gone only logs. The ledger takes no locks; every call and
// every answer runs on the engine's processing thread.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ledger/rsresult/rsresult.h"
#include "types/keys/validationkey.h"
#include "util/chunklist/chunklist.h"
#include "util/LRUcache/LRUcache.h"
#include "vmengine/evmengine/vmledger/account.h"
#include "vmengine/evmengine/vmledger/roundstate.h"
#include "vmengine/evmengine/vmledger/signcache.h"
#include "vmengine/evmengine/vmledger/snapshot.h"
#include "vmengine/evmengine/vmledger/storage.h"

namespace qc::vmengine::evmengine::vmledger {

struct AccountsHistogram;
struct AccountsHistogramDiff;

inline constexpr int64_t RoundStateCacheLimit = 7;
inline constexpr int64_t SnapshotCacheLimit = 5;

inline const char* const EtcLatestExecutedTxOwner = "latestExecutedTxOwner";
inline const char* const EtcLatestExecutedTxHeight = "latestExecutedTxHeight";
inline const char* const EtcLatestExecutedTxLink = "latestExecutedTxLink";
// Set (one byte, 1) once the engine's contract database holds its committed
// chain, for an engine whose chain the ledger records nothing else of (an
// "EVX" engine keeps its blocks and their head in that database alone).
// Older folders lack it.
inline const char* const EtcContractChainStored = "contractChainStored";
// The number of the newest block of that chain (8 bytes, big-endian), written
// after the database's record of it: the database's head is never behind it.
// Older folders lack it.
inline const char* const EtcContractChainHead = "contractChainHead";

inline const char* const EtcPrunedRound = "PrunedRound";

// A record of the engine's ledger that does not read (the store fails to
// read it, or it does not decode): the error naming it (`what`, e.g.
// "record cmt"), the folder of its table and why.
Error LedgerRecordUnread(const std::string& what, const std::string& table, const std::string& why);
// The smallest written VM transaction: counts above the bytes left divided
// by it are refused before anything is read.
inline constexpr int64_t VmTxMinWrittenSize = 44;
inline const Error ErrCountOverflow = Error::Text("count overflow");

// Process-wide switches of pruning: trim in-memory round states and cached
// records; delete stored round states and records, trim alive flags and
// forget dead accounts.
inline bool isEnableReducingMem = false;
inline bool isEnableReducingStorage = false;

// A run of one account's records with the proof from the top of the run to
// a later record of its chain.
// Written form: Addr (24) ‖ count (2) ‖ CheckRoundP1 (4) ‖ the records ‖
// the proof. A list the 2-byte count cannot hold is refused.
struct TxListWithProof {
  Address Addr{};
  std::vector<VmTxPtr> Txs;
  MerkleProof Proof;
  RoundNum CheckRoundP1 = 0;
  Error Write(Writer& w) const;
  Error Read(ByteReader& r);
};

// The prune round of round r: the largest 5k + 1 at most r - 5 (1 up to 10).
inline RoundNum PruneRoundOf(RoundNum r) { return r > 5 ? r - ((r - 1) % 5) - 5 : 1; }

using OnPruneTxFn = std::function<void(const Address&, TxHeight first, TxHeight last, const Digest& oldStateHash,
                                       const Digest& newStateHash)>;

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
// Vote weight of a committee member at a round (0 for anyone else) and the
// committee's total weight at a round.
using VoteWeightFn = std::function<int32_t(const Address&, RoundNum)>;
using TotalWeightFn = std::function<int32_t(RoundNum)>;
// The engine's runners at a VM round, in address order, as the node's world
// records them, and the member itself where it is one of them (`self`).
struct VmRunnerList {
  std::vector<Address> runners;
  std::optional<Address> self;
};
// The runners at a VM round; none while the member knows its committee.
using RunnersFn = std::function<std::optional<VmRunnerList>(RoundNum)>;

inline const Error ErrVotesNotVerified = Error::Text("round state votes not verified during the call");
inline const Error ErrRepeatedVoter = Error::Text("repeated voter");
inline const Error ErrInsufficientVotes = Error::Text("insufficient precommit votes");
inline const Error ErrNoCommittee = Error::Text("no committee to weigh votes");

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
  // The error that ended the last start-up read before it took the latest
  // executed reference (a round state, an account or one of the
  // reference's records that does not read); empty once it was taken. The
  // reference is then none in memory, whatever the store holds.
  const Error& ExecutedRefUnread() const { return executedRefUnread; }
  // Counts the latest executed reference as not read for `why` (a record
  // beside it that did not read): none in memory, as after a start-up read
  // that ended before it.
  void SetExecutedRefUnread(Error why);

  // --- round states ---
  VmRoundStatePtr GetRoundState(BlockHeight height) { return rsChain.getRoundState(height, storage); }
  VmRoundStatePtr GetLatestRoundState() { return rsChain.getLatestRoundState(storage); }
  VmRoundStatePtr GetValidatedRoundState(BlockHeight height) { return rsChain.getValidatedRoundState(height, storage); }
  BlockHeight GetLatestBlockHeight();
  RoundNum GetLatestNextRound();
  VmRoundStatePtr GetLatestValidatedRoundState() { return GetValidatedRoundState(GetLatestBlockHeight()); }
  // Adds votes (appending voters not yet present) or a multi-signature to the
  // latest round state and stores it, after checking what it adds: each
  // added vote a signature over the state by a member of the committee at
  // the state's round, every voter once (a voter already held with another
  // vote counts as repeated); a multi-signature of the right sizes that
  // verifies against its cosigners' keys, the cosigners holding more than
  // two thirds of the weight. The key answers must come during the call. A
  // refused call, or one whose write failed, changes nothing.
  Error UpdateRoundState(BlockHeight height, const Address& proposer, const std::vector<const VoteInfo*>* votes,
                         const VmRSSignInfo* multiSign);
  // Pushes an agreed round state with the precommit votes that agreed on it
  // and the sender's sign info of the previous round state. The votes (and a
  // sign info that repairs the previous state's link) must be signatures of
  // distinct committee members holding more than two thirds of the weight of
  // the state's round; refused otherwise with code 4 and nothing changed.
  std::pair<ledger::rsresult::Result, Error> PushRoundState(const VmRoundState& rs, const std::vector<VoteInfo>& votes,
                                                            const VmRSSignInfo& prevSignInfo);
  VmRoundStatePtr GetRoundStateByRound(RoundNum round);
  VmRoundStatePtr GetValidatedRoundStateByRound(RoundNum round);
  // NextRound of the latest validated round state, 0 when there is none.
  RoundNum GetLatestValidatedRound();
  void SetLastProposedRS(RoundNum round, const RSCore& core);
  std::shared_ptr<const RSCore> GetProposedRS(RoundNum round) const;
  void onCriticalConsensusError(const VmRoundState& latest, const VmRoundState& rs);
  void RollbackConsensusLock();
  bool IsBlockedByConsensusLockT(types::TxRoundNum round) const { return round < consensusLock; }
  std::pair<Digest, bool> GetConsensusSeedHash(RoundNum round);
  Digest GetShardConsensusSeedHash(RoundNum round);

  // The committee the round-state votes are checked against: the members'
  // keys (none for anyone who is not a member) and their weights. Held for
  // the ledger's lifetime; answers that come after the ledger is gone only
  // log.
  void SetRoundStateCommittee(GetVPKeyFn getVPKey, VoteWeightFn weight, TotalWeightFn total) {
    committeeKey = std::move(getVPKey);
    committeeWeight = std::move(weight);
    committeeTotalWeight = std::move(total);
  }
  // A member that knows no committee yet (a runner that starts with an empty
  // engine) weighs votes against the engine's runners instead: `runners`
  // names them while that holds, `key` gives their keys. The member itself
  // counts among them only for a state it signed: a new runner votes once it
  // has caught up, and until then its share would stand against every state
  // of the others.
  void SetRunnersWithoutCommittee(RunnersFn runners, GetVPKeyFn key) {
    runnersWithoutCommittee = std::move(runners);
    runnerKey = std::move(key);
  }
  // Signatures of the votes over the round state, each voter a member with
  // its key, every voter once, and more than two thirds of the weight of the
  // state's round; without a committee (SetRunnersWithoutCommittee) each
  // counted voter a runner with its key, more than two thirds of the
  // runners at the state's round. The key answers must come during the call.
  Error verifyRSVotes(const std::vector<VoteInfo>& votes, const VmRoundState& rs);
  // The votes of a linked list of round states (its links checked by the
  // caller), newest first or last: every state's against the committee. A
  // member that knows no committee checks the newest state against the
  // runners; the states below are bound to it by their links.
  Error VerifyLinkedRoundStates(const std::vector<VmRoundState>& list, bool newestFirst);
  // Every voter once, each with weight at the round (a voter without is
  // error 81, as verifyAddedVotes refuses it), and more than two thirds of
  // the weight at the round.
  Error checkVoteWeight(const std::vector<VoteInfo>& votes, RoundNum round) const;
  // Whether the latest round state is rs's own (same proposer and core) and
  // holds the vote (same voter and signature): its signature was checked
  // when it came and need not be checked again.
  bool HoldsCheckedVote(const VmRoundState& rs, const VoteInfo& v);

  // The state's own sign info checked at once (votes, or with the switch on
  // its multi-signature), against the committee.
  Error verifyRSSignNow(const VmRSSignInfo& signInfo, const VmRoundState& rs);

  // --- round-state chain sync (rssync.cpp) ---
  // The round states from `from` up to `to`, newest first; empty when a
  // given hash mark does not match.
  std::vector<VmRoundStatePtr> GetRoundStateList(BlockHeight from, const Digest* fromHash, BlockHeight to,
                                                 const Digest* toHash);
  // A proof that fromHash (the link hash at `from`) leads to toHash (the
  // PrevLink at `to`).
  std::optional<MerkleProof> GenerateRoundStateProof(const MerkleProof* proof, BlockHeight from, const Digest* fromHash,
                                                     BlockHeight to, const Digest* toHash);
  // Connects a received list to the local chain. The whole list is checked
  // first: one linked chain, every state with verified votes of more than
  // two thirds of the committee (VerifyLinkedRoundStates: without a
  // committee, the newest against the runners). A list that fails changes
  // nothing. The
  // connected states (or, across a gap, the replacement of the local chain)
  // go to the store in one batch. Returns the number connected.
  uint32_t RestoreRoundStateChain(std::vector<VmRoundState> list,
                                  const std::function<void(RoundNum)>& markConfirmarionByLedger);

  // Adds a multi-signature to the latest round state of `round`, checked as
  // UpdateRoundState checks one.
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

  // --- account and contract queries (queries.cpp) ---
  bool HasAccount(const Address& addr) { return getAccount(addr).second; }
  VmAccountPtr getRawAccount(const Address& addr) const {
    auto it = accounts.accounts.find(addr);
    return it == accounts.accounts.end() ? nullptr : it->second;
  }
  std::pair<VmTxPtr, Error> GetAccountTx(const Address& addr, TxHeight height);
  std::pair<TxHeight, Error> GetAccountTxBlockStoreStartPosition(const Address& addr);
  std::pair<TxHeight, Error> GetAccountTxBlockEndPosition(const Address& addr);
  std::pair<Currency, Error> GetAccountTokenBalance(const Address& addr, const types::TokenID& tokenID);
  Error EnumAccountTokenBalances(const Address& addr, const VmAccount::TokenBalanceFn& cb);
  bool IsExistingToken(const types::TokenID& tokenID);
  VmAccountsStorage* getAccountsStorage() { return accountsStorage(); }
  Result<ContractCode> GetContractCode(const Address& contract);
  struct ContractInfo {
    std::optional<Digest> stateHash;
    TxHeight height = 0;
    Currency balance;
    Error err;
  };
  ContractInfo GetContractInfo(const Address& contract, RoundNum round);
  std::pair<TxHeight, std::optional<Digest>> SearchContractLatestExistingStateDataKey(const Address& contract,
                                                                                     const CheckStateExistFn& checkExist);
  VmAccount::MissingStateSearch SearchContractFirstMissingStateDataKey(const Address& contract,
                                                                        const CheckStateExistFn& checkExist);
  std::pair<std::optional<Digest>, std::optional<RefTxInfo>> GetContractState(const Address& addr, TxHeight height);
  struct ContractStateSearch {
    bool found = false;
    std::optional<Digest> hash;
    std::optional<RefTxInfo> ref;
  };
  ContractStateSearch SearchContractState(const Address& addr, TxHeight height,
                                          const std::function<bool(const Address&, const Digest&)>& checkExist);
  Error EnumContractInfos(const std::function<Error(const Address&, const Digest&, const Currency&)>& cb);
  void EnumNewTxsBetweenRounds(RoundNum round0, RoundNum round1, const std::function<void(const Address&, const VmTxPtr&)>& cb);
  // Checks a record before it goes on top of the account's chain: the
  // account alive at its round, its position, a different record held at
  // its height (rewound unless locked), the link and round order to the
  // record below. Everything is checked before anything is rewound.
  struct TxBlockCheck {
    VmAccountPtr account;
    VmTxPtr oldTx;
    Error err;
  };
  TxBlockCheck verifyTxBlock(const Address& addr, const VmTxData& tx);
  Error RewindAccountChain(const Address& addr, TxHeight index);

  // --- transaction creation and push (push.cpp) ---
  // A new open-contract record for a contract not yet in the ledger; nothing
  // is stored.
  Result<std::shared_ptr<vmtypes::VmTxActivateOpenContract>> CreateVmTxActivateOpenContract(
      types::TxRoundNum round, const Address& addr, const types::TxData* refTx, const types::VmTxState& vcs,
      const BinData& bakedCode);
  struct CreatedVmTx {
    vmtypes::VmTxMutPtr tx;
    std::optional<JumpLinkProof> proof;
    VmTxPtr prevTx;
    Error err;
  };
  // A new call-contract record on top of the live account's chain.
  CreatedVmTx CreateVmTxActivateCallContract(types::TxRoundNum round, const Address& addr, const types::TxData* refTx,
                                             const types::VmTxState& vcs);
  CreatedVmTx createAccountVmTx(VmAccount& account, vmtypes::VmTxType txType,
                                const std::function<Result<vmtypes::VmTxMutPtr>()>& makeTx);
  // Appends a record to the chain of addr (a repeat of the record on top is
  // a success that changes nothing). A record that differs from a locked one
  // at its height counts as done: a success that changes nothing.
  std::pair<VmTxPtr, Error> PushVmAccountTx(const Address& addr, const VmTxPtr& tx);
  Error writeVmTxBlock(const Address& addr, const VmTxPtr& tx);
  Error pushVmTxActivateOpenContract(const Address& addr, const VmTxPtr& tx);
  Error pushVmTxActivateCallContract(const VmAccountPtr& account, const VmTxPtr& tx);
  std::pair<bool, Error> subPushActivateBlock(VmAccountPtr account, const VmTxPtr& tx, bool checkAliveness);

  // --- pruning and proofs (prune.cpp) ---
  // Prunes the account chains, then the round-state chain. Per account the
  // new summary is written before any record it stands for is deleted; the
  // first store error is returned and the pruned round then stays where it
  // was, so the next call tries again.
  Error PruneLedger(RoundNum round, const OnPruneTxFn& onPruneTx);
  RoundNum GetPrunedRound() const { return prunedRound; }
  static void EnableReducingMem(bool on) { isEnableReducingMem = on; }
  static void EnableReducingStorage(bool on) { isEnableReducingStorage = on; }
  Error pruneRSChain(RoundNum round);
  Error pruneTxChains(RoundNum round, const OnPruneTxFn& onPruneTx);
  Error writePrunedRound(RoundNum round);
  Result<std::shared_ptr<TxListWithProof>> GenerateInstantTxProof(const Address& addr, TxHeight base, TxHeight count,
                                                                  TxHeight target);
  // A proof from the record's core hash to the Hash of the validated round
  // state of checkRound. The proof comes with the error only when the last
  // (snapshot) step failed.
  std::pair<std::shared_ptr<MerkleProof>, Error> GenerateVmTxStateProof(const Address& addr, TxHeight base,
                                                                        RoundNum checkRound);

  // --- accounts histogram and diff (histogram.cpp, applydiff.cpp) ---
  Result<AccountsHistogram> GenerateCurrentAccountHistogram(RoundNum confirmedRound);
  // The diff that brings the base histogram's ledger to this ledger's state
  // at the round; the base is sorted in place.
  Result<AccountsHistogramDiff> GenerateAccountsHistogramDiff(AccountsHistogram& baseHisto, RoundNum round);
  using TxAddedFn = std::function<void(const Address&, const std::vector<VmTxPtr>&)>;
  using TxCancelledFn = std::function<void(const Address&, const VmTxPtr&)>;
  struct DiffApplyResult {
    bool success = false;
    std::map<Address, util::chunklist::ChunkList<TxHeight>> newAccountHeights;
    Error err;
  };
  // Applies a received diff as one journalled step: the accounts change in
  // memory and in the step's overlays, and the step is kept only when every
  // entry applied, every link checked and InspectSyncedAccounts(baseRound)
  // passes; otherwise the ledger is as before (memory and stores) and the
  // callbacks are not called. The callbacks run after the step is kept.
  // A given latestExecuted becomes the latest executed reference inside the
  // same step (kept, and stored, only with the accounts).
  DiffApplyResult AdjustLedger_ApplyAccountsHistogramDiff(RoundNum baseRound, const AccountsHistogram& baseHisto,
                                                          const AccountsHistogramDiff& diff, const TxAddedFn& onTxAdded,
                                                          const TxCancelledFn& onTxCancelled,
                                                          const RefTxInfo* latestExecuted = nullptr);
  Error InspectSyncedAccounts(RoundNum round);

  // --- latest executed transaction ---
  RefTxInfo GetLatestExecutedTxLink() const { return latestExecutedTxLink; }
  // Whether the ledger's store records an executed transaction (its owner
  // stored and not zero), read from the store itself whatever has been
  // loaded; the error naming the record when it does not read.
  Result<bool> RecordsExecutedTx() const;
  // Whether the ledger's store vouches that the contract database holds the
  // engine's contract blocks, read from the store itself whatever has been
  // loaded: it records an executed transaction (its kept chain has contract
  // blocks, which stand in that database), or that the engine's chain was
  // committed there (MarkContractChainStored). A record that does not read
  // (the store fails it, or it holds another length than it is written
  // with) is the error naming it, never taken as none.
  Result<bool> StoreRecordsContractBlocks() const;
  // Records, once, that the contract database holds the engine's committed
  // chain; called after that data is written. The write's error, if any;
  // a record there that does not read is that error, and nothing is
  // written over it.
  Error MarkContractChainStored();
  // The newest block number of the engine's committed chain that the
  // contract database was recorded to hold (RecordContractChainHead), read
  // from the store; none when not recorded; the error naming the record
  // when it does not read.
  Result<std::optional<uint64_t>> RecordedContractChainHead() const;
  // Records that the contract database holds the engine's committed chain up
  // to block `number`; called after that block's records are written. The
  // write's error, if any.
  Error RecordContractChainHead(uint64_t number);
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
  Error executedRefUnread;
  GetVPKeyFn committeeKey;
  // Vote signatures this runner has verified (its consensus checks included).
  CheckedSigns checkedSigns;
  VoteWeightFn committeeWeight;
  TotalWeightFn committeeTotalWeight;
  RunnersFn runnersWithoutCommittee;
  GetVPKeyFn runnerKey;

  int tag() const { return Tag ? *Tag : 0; }

 private:
  Result<RoundNum> readRoundStateData();
  Error readAccountsData();
  // The accounts' transaction indexes and jump links; one not stored is
  // none, one that does not read the error naming it (LedgerRecordUnread).
  Error readTxsData(RoundNum maxRound);
  // The latest executed reference: all of its three records, or none of
  // them taken (the error naming the one that does not read).
  Error readEtcInfo();
  Error verifyLatestRoundState(const GetVPKeyFn& getVPKey, ResultFn onResult);
  // The latest round state when it is the one (height, proposer) an update
  // names, and exactly one of votes and multiSign is given.
  Result<VmRoundStatePtr> roundStateToUpdate(BlockHeight height, const Address& proposer,
                                             const std::vector<const VoteInfo*>* votes, const VmRSSignInfo* multiSign);
  // UpdateRoundState without its checks, for votes already verified.
  // verifyRSVotes, checking only the signatures of votes not yet held.
  Error verifyPushedVotes(const std::vector<VoteInfo>& votes, const VmRoundState& rs);
  Error updateRoundStateUnchecked(BlockHeight height, const Address& proposer,
                                  const std::vector<const VoteInfo*>* votes, const VmRSSignInfo* multiSign);
  // Stores rs with the votes or the multi-signature added, then takes them
  // into rs; a failed write leaves rs as it was.
  Error applyRoundStateUpdate(VmRoundState& rs, const std::vector<const VoteInfo*>* votes,
                              const VmRSSignInfo* multiSign);
  // The checks of UpdateRoundState on what it adds to rs.
  Error verifyAddedVotes(const std::vector<const VoteInfo*>& votes, const VmRoundState& rs);
  Error verifyAddedMultiSign(const VmRSSignInfo& multiSign, const VmRoundState& rs);
  // Runs a check that answers through a ResultFn and returns its verdict,
  // ErrVotesNotVerified when the verdict did not come during the call.
  static Error verdictDuringCall(const std::function<void(ResultFn)>& check);
  // The votes against the runners (verifyRSVotes without a committee).
  Error verifyRunnerVotes(const std::vector<VoteInfo>& votes, const VmRoundState& rs, VmRunnerList runners);
  // verifyRSVoterSigns, with the two-thirds weight check only when `weigh`.
  Error verifyVoterSigns(const std::vector<VoteInfo>& votes, const VmRoundState& rs, const GetVPKeyFn& getVPKey,
                         ResultFn onResult, bool weigh);
};

using VmLedgerPtr = std::shared_ptr<VmLedger>;

// A new, initialised ledger (held by a shared pointer: late answers hold it weakly).
inline VmLedgerPtr NewVmLedger() { return std::make_shared<VmLedger>(); }

}  // namespace qc::vmengine::evmengine::vmledger
