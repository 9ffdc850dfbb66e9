// Ledger: one shard's ledger inside a node. It wires the holders of the
// shard's data (accounts and their trie, receive lists, round-state chain,
// epoch state, directory, evictions) to the tables of its storage set and to
// itself, and answers the account and round queries, the transaction checks
// and the push and rewind of account chains.
//
// It is the front door over the parts in its rooms: the application of
// transactions (push::TxPush) and the asset processing (assets::AssetProcessor)
// it holds; transaction creation (txcreate), contracts and VM previews
// (contracts), diagnostics (debug), proofs (proof), the small books (books),
// account moves (migrate), pruning (prune), the reconciliation data of ledger
// sync (recon), the account and round queries (query) and the load from the
// storage set (load) it is built of, each a base that shares the ledger's
// holders (holders::LedgerHolders, their one virtual base) and asks the
// ledger the rest through pure virtual functions the Ledger implements. The
// Ledger owns every holder and part; the parts own only what their headers
// say. The account positions and look-ups and the shard-membership checks
// are the query part's.
//
// The owner allocates a Ledger, sets Tag, attaches the storage set
// (SetStorage), calls Init with the node's shared WorldInfo and held-account
// chain, then SetShard, loads, and only then makes the set writable. A
// ledger that is dropped is closed first, then finalised (FinalizeForGC) and
// emptied (MakeEmpty). The WorldInfo and the held-account chain are
// borrowed and outlive the ledger.
//
// Consensus lock: a change at a round r with r not 0 and below consensusLock
// is refused or ignored, as each operation states.
//
// Runs on the node's processing thread only; no locks.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "ledger/account/pivotstate_vote.h"
#include "ledger/assets/assetprocess.h"
#include "ledger/books/managedata_books.h"
#include "ledger/contracts/contracts.h"
#include "ledger/debug/ledger_debug.h"
#include "ledger/core/createdtx.h"
#include "ledger/core/ledgertypes.h"
#include "ledger/holdchain/holdchainledger.h"
#include "ledger/holders/ledgerholders.h"
#include "ledger/load/ledgerload.h"
#include "ledger/migrate/managedata_emigrate.h"
#include "ledger/proof/managedata_proof.h"
#include "ledger/prune/managedata_prune.h"
#include "ledger/push/txpush.h"
#include "ledger/query/ledger_queries.h"
#include "ledger/recon/managedata_recon.h"
#include "ledger/recvinfo/recvinfo_ledgerif.h"
#include "ledger/txcreate/txcreate.h"
#include "ledger/world/worldinfo_rsview.h"
#include "types/tx/eventproc.h"
#include "types/keys/keybind.h"
#include "util/strfmt/strfmt.h"

namespace qc::ledger {

using types::KeyAddress;
using types::ShortDigest;
using util::storage::StorageFactory;

class Ledger;

// Called on a critical consensus error ("consensus conflict").
using LedgerCriticalErrorCallback = std::function<void(Ledger&, const std::string&)>;

// While true a single-account rewind never removes a transaction of a
// validated round.
extern bool CheckValidationWhenRewind;

// The receive-list check of a joining transaction (the TxData of the answer
// is always none).
std::pair<TxPosState, TxPtr> checkRecvInfo(Ledger& l, const Address& addr, const TxData& tx);
// The validation key of the account's target representative at the round;
// the blank key when it has none.
types::VPublicKey getTargetRepresentativeValidatePublicKey(Ledger& l, account::Account& account, RoundNum round);

// True when *a is below *b in unsigned byte order.
bool PAddrLess(const Address* const* a, const Address* const* b);

// The parts the Ledger is built of: the one list of them, from which its
// bases are made (LedgerPartBases), so a part added to the Ledger is added
// here and is checked below to derive from holders::LedgerPart (so that it
// sits where its type says).
template <class... Part>
struct PartList {};
using LedgerParts = PartList<txcreate::TxCreator, contracts::LedgerContracts, debug::LedgerDebug, proof::LedgerProofs,
                             books::LedgerBooks, migrate::LedgerMigration, prune::LedgerPrune, recon::LedgerRecon,
                             query::LedgerQueries, load::LedgerLoad>;
template <class List>
class LedgerPartBases;
template <class... Part>
class LedgerPartBases<PartList<Part...>> : public Part... {
 protected:
  LedgerPartBases() = default;
  ~LedgerPartBases() override = default;
};

// Its parts (txcreate::TxCreator to load::LedgerLoad) are the bases that
// LedgerParts lists.
class Ledger final : public virtual holders::LedgerHolders,
                     public recvinfo::ILedgerForRecvInfoHolder,
                     public recvinfo::ILedgerForMontInfoHolder,
                     public recvinfo::IIncentiveLedgerForRecvInfoHolder,
                     public account::iLedger,
                     public account::iRef,
                     public assets::IAssetLedger,
                     public IHoldChainLedger,
                     public push::ITxPushLedger,
                     public LedgerPartBases<LedgerParts> {
 public:
  Ledger();
  ~Ledger() override;
  Ledger(const Ledger&) = delete;
  Ledger& operator=(const Ledger&) = delete;

  // ======== set-up and life cycle ========
  void Init(world::WorldInfo* worldInfo, ILedgerHoldTxChain* holdTxChain);
  // Every field back to its zero value except Tag and shard.
  void MakeEmpty();
  bool IsAvailable() const { return worldInfo != nullptr; }
  // The tries no longer refer back into the ledger.
  void FinalizeForGC();
  ShardNum GetTotalShardCount() const override;
  ShardNum GetTotalShardCountBeforeRound(RoundNum round) const override;
  void SetShard(ShardNum s);
  ShardNum GetShard() override { return shard; }
  ShardNum GetShardAtRound(RoundNum round) const override;
  types::IEventProc* getEventProc() override;

  Error SetStorage(const StorageFactory& makeStorage, const std::string& dbFolder, bool resetDB);
  Error OpenStorage(const std::string& dbFolder, bool resetDB);
  void CloseStorage();
  void FlushStorage();
  void SetStorageWritable(bool writable);
  bool IsStorageWritable() const { return storage.IsStorageWritable(); }
  const std::string& GetDBFolder() const { return storage.GetDBFolder(); }
  // Empties a ledger whose load failed, tables included.
  void ClearLoadedData();

  directory::DirectoryInfo& GetDirectory() { return directory; }
  // The consistency search of a trie (pruned round, entry count, its hash
  // of a round) against this ledger's round-state chain (getRSHash: the
  // round state's hash of the same trie), up to confirmedRound; see
  // sync::FindConsistentRound for the result.
  std::tuple<RoundNum, bool, bool> FindConsistentRound(
      RoundNum confirmedRound, RoundNum prunedRound, uint64_t count,
      const std::function<std::optional<Digest>(RoundNum)>& getRSHash,
      const std::function<std::optional<Digest>(RoundNum)>& getMPTHash) override;
  recvinfo::RecvInfoHolder& GetReceiveList() { return recvInfos; }
  ExpressTxRefInfoHolder& GetExpressTxRefList() { return expressTxRefInfos; }
  MontInfoHolder& GetMontList() { return montInfos; }
  void SetCriticalErrorCallback(LedgerCriticalErrorCallback cb) { criticalErrorCallback = std::move(cb); }

  // The parts built on top of the ledger (see ledgerif.h): one handed over
  // shared is kept alive by the ledger, one handed over by pointer is only
  // used (its owner outlives the ledger's use of it).
  void SetPivotData(std::shared_ptr<IPivotData> data) { pivotData = std::move(data); }
  void SetPivotData(IPivotData* data) { SetPivotData(unowned(data)); }
  void SetRoundClock(std::shared_ptr<IRoundClock> clock) { roundClock = std::move(clock); }
  void SetRoundClock(IRoundClock* clock) { SetRoundClock(unowned(clock)); }

  // ======== debug queries and fingerprints (the part debug::LedgerDebug) ========
  // The registry's node id (LedgerDebug's), the answer of the push too.
  std::string DebugGetNodeId() const override { return LedgerDebug::DebugGetNodeId(); }

  // ======== account queries (the others: the part query::LedgerQueries) ========
  bool IsAccountSettledAtRound(const Address& addr, RoundNum round) override;
  Result<TxPtr> GetAccountTx(const Address& addr, TxHeight height) override;
  Result<TxPtr> GetAccountTxBeforeRound(const Address& addr, RoundNum round) override;
  Result<TxPtr> GetAccountLatestTx(const Address& addr) override;
  TxPtr SearchFollowTx(const Address& receiver, const Address& sender, TxHeight senderHeight,
                       const ShortDigest& txLink, RoundNum confirmedRound) override;
  Result<std::shared_ptr<account::SummaryInfo>> GetAccountSummary(const Address& addr, RoundNum round) override;
  std::optional<account::AliveFlagEvent> GetAccountAliveFlag(const Address& addr, RoundNum round) override;
  // The contracts part's answer, asked by the queries part.
  std::pair<Currency, types::TokenValues> GetAccountVmPreviewAmountsNotInRecvList(const Address& addr) override {
    return LedgerContracts::GetAccountVmPreviewAmountsNotInRecvList(addr);
  }

  // ======== round queries (the others: the part query::LedgerQueries) ========
  RoundNum GetLatestValidatedRound() override;
  RoundNum GetPrevValidatedRound(RoundNum round) override;
  roundstate::RoundStatePtr getNextValidatedRoundStateAfter(RoundNum round) override;
  roundstate::RoundStatePtr getNextValidatedRoundStateAfterIncPolka(RoundNum round) override;
  void SetPolkaRS(const roundstate::RoundState* polkaRS) { roundStates.SetPolkaRS(polkaRS); }
  RoundNum GetRecvHashPrevValidatedRound(RoundNum round) override;
  RoundNum GetRecvHashConfirmedRound(RoundNum round) override;
  roundstate::RoundStatePtr getShardRS(ShardNum s, RoundNum round) override;
  Error isAccountBlockedTxCreation(const account::Account& account, types::TxType txType, RoundNum round) override;

  std::shared_ptr<roundstate::RoundState> GetRoundState(RoundNum nextRound) override {
    return roundStates.GetRoundState(nextRound);
  }
  std::shared_ptr<roundstate::RoundState> GetValidatedRoundState(RoundNum nextRound) override {
    return roundStates.GetValidatedRoundState(nextRound);
  }
  std::shared_ptr<roundstate::RoundState> GetValidatedRoundStateIncPolka(RoundNum nextRound) override {
    return roundStates.GetValidatedRoundStateIncPolka(nextRound);
  }
  RoundNum GetPrunedRound() override { return prunedRound; }
  RoundNum GetConfirmedRoundWithoutBreakingConsensus(RoundNum round) override {
    return roundStates.GetConfirmedRoundWithoutBreakingConsensus(round);
  }
  bool IsBlockedByConsensusLock(RoundNum round) override { return roundStates.IsBlockedByConsensusLock(round); }
  RoundNum getLastRound() override;

  // ======== account look-ups ========
  std::pair<account::AccountPtr, bool> getAccount(const Address& addr) override;
  std::pair<account::AccountPtr, bool> getAccountAtRound(const Address& addr, RoundNum round) override;
  Error enumAccountsAtRound(RoundNum round, const std::function<Error(const account::AccountPtr&)>& cb) override {
    return accounts.enumAccountsAtRound(round, cb);
  }
  bool IsAccountAliveAtLeastOnceBetween(const Address& addr, RoundNum from, RoundNum to) override {
    return accounts.IsAccountAliveAtLeastOnceBetween(addr, from, to);
  }
  bool IsAccountAwakeAt(const Address& addr, RoundNum round) override { return accounts.IsAccountAwakeAt(addr, round); }
  store::AccountsStorage& getAccountsStorage() override { return storage.accountsStorage; }
  std::pair<account::AccountPtr, bool> getRawAccount(const Address& addr) override {
    return accounts.getRawAccount(addr);
  }

  // ---- the ledger services of pivot making (iRef) ----
  Address getHostAddr() override;
  bool isReliableNodeHostAtPivotRound(const Address& addr, RoundNum pivotRound) override {
    return accounts.isReliableNodeHostAtPivotRound(addr, pivotRound);
  }
  // From the account's vote credit since the previous pivot round (the
  // history when given, else this ledger's round-state chain), its stored
  // summaries and this ledger's account tables.
  account::PivotSummaryInfo calculatePivotSummaryInfo(const account::AccountPtr& account, RoundNum round,
                                                      RoundNum prevPivotRound, uint32_t prevTotalVoteCredit,
                                                      const account::RSVoteHistory* history,
                                                      bool enableVoteCreditLog) override;

  // ======== transaction checks, signatures and push ========
  std::pair<TxPosState, TxPtr> CheckTxForWrite(const Address& addr, const TxPtr& tx,
                                               const types::HSMT::JumpLinkProof* jumpLinkProof, TxHeight bundleBase);
  std::tuple<account::AccountPtr, TxPtr, Error> verifyTxBlock(const Address& addr, const TxPtr& tx) override;
  Error verifyTxSign(const account::AccountPtr& account, const TxData& tx, RoundNum round, bool checkVkey) override;
  Error VerifyTxSign(const Address& addr, const TxData& tx);
  // A push is one step of the shard set's journal, or joins the step its
  // caller began. A push of its own step whose writes cannot be stored (a
  // full disk) is refused with the store's error and leaves the account
  // (chain, heights, balance, caches), the trie's marks, the receive lists
  // and the stores as they were; the held-account chain takes the
  // transaction once the step is stored.
  std::pair<TxPtr, Error> PushAccountTx(const Address& addr, const TxPtr& tx) override;
  // PushAccountTx followed, on success, by recording the applied transaction
  // in the receive lists (InsertTx of the receive-info holder; *recorded
  // tells whether it recorded anything), the shard-set writes of both as one
  // step of the set's journal: a stop leaves the transaction in the chain
  // with its receive-list entry, or neither. Inside a step already begun
  // the writes join that step.
  std::pair<TxPtr, Error> PushAccountTxAndRecord(const Address& addr, const TxPtr& tx, bool* recorded = nullptr);
  Error insertAccountTxToHoldTxChain(const Address& addr, const TxPtr& tx);
  Result<std::optional<types::HSMT::JumpLinkProof>> GetJumpLinkProof(const Address& addr, TxData& tx);
  std::pair<Digest, Error> GetAccountLatestTxLink(const Address& addr) override;
  Error verifyLatestRoundState();

  // --- transaction application (the part push::TxPush) ---
  // The accounts a genesis transaction may open (besides the world's
  // genesis address).
  void SetGenesisAccounts(std::vector<Address> addrs) { txPush.SetGenesisAccounts(std::move(addrs)); }

  // ======== chain rewind and account snapshots ========
  Error RewindAccountChain(const Address& addr, TxHeight index, const recvinfo::TxCanceledFn& callback) override;
  void RewindAccountsChain(const std::map<Address, TxHeight>& targets, const recvinfo::TxCanceledFn& callback,
                           const std::function<void(const Address&, const Error&)>& onError);
  std::shared_ptr<account::AccountMPTSnapshot> GetAccountsSnapshot(RoundNum round) override;
  void clearAccountsSnapshotCacheAfter(RoundNum round);
  void SetVerbose(bool v);
  // Prints "L<host> : " and the text to standard output while verbose.
  template <class... A>
  std::pair<int, Error> Log(std::string_view format, const A&... args) {
    if (!verbose) return {0, Error()};
    return logLine(util::strfmt::Sprintf(format, args...));
  }

  // ======== receiver and shard-membership checks ========
  bool CanUpdateAccount(const Address& receiver, RoundNum confirmingRound) override;
  bool isValidReceiverForRecvList(const Address& receiver, RoundNum confirmingRound, bool includeEmigrating) override;
  // (txcreate.h)
  using txcreate::TxCreator::IsUsableHomeAddress;
  bool IsUsableHomeAddress(const Address& addr, RoundNum round) override;
  bool IsAccountMovedToSplitShard(const Address& addr, RoundNum confirmingRound) override;
  RoundNum GetAccountConfirmingHashRound(const Address& addr, RoundNum confirmingRound) override;
  void MarkEvictNode(const Address& nodeHost, RoundNum round, ShardNum destShard);
  std::shared_ptr<account::PivotSummaryInfo> getAccountPivotSummary(const Address& addr, RoundNum round) override;

  // ======== receive-info and monitoring hooks ========
  void AddCanceledSyncTx(const Address& addr, const TxPtr& tx) override;
  // The vote-cast-count proof of addr over the pivot summary data of the
  // incentive that the round state at earnRound carries, when it proves
  // summary's count and hash under the incentive's PivotSummaryHash; none
  // otherwise (no such round state or incentive, no summary of addr).
  std::shared_ptr<types::MerkleProof> CreateIncentiveProof(const Address& addr, RoundNum earnRound,
                                                           const account::PivotSummaryInfo& summary) override;
  std::shared_ptr<account::PivotSummaryInfo> getPivotSummaryInfoFromPivotState(RoundNum pivotRound,
                                                                               const Address& owner) override;
  std::optional<Digest> GetShardAcctHash(ShardNum s, RoundNum round) override;
  std::vector<types::AddrTxPair> CollectAllSourceTxs(const Address& owner, const TxPtr& expressTx) override;
  // Settles an open express reference record from what this ledger knows
  // (the errors of LedgerExpressTxs::ProcessOnGoingLocalExpressTxRefInfo).
  Error ProcessOnGoingLocalExpressTxRefInfo(const ExpressTxRefInfoPtr& info, bool forceSave,
                                            const LedgerExpressTxs::ActivateFn& activate) {
    if (!expressTxs) return Error::Text("not processed");
    return expressTxs->ProcessOnGoingLocalExpressTxRefInfo(info, forceSave, activate);
  }
  // Proves the account and count transactions from baseHeight against the
  // account hash of the account's confirming round not above checkRound.
  Result<store::TxListWithShardProof> GenerateTxShardProof(const Address& addr, TxHeight baseHeight, int count,
                                                           RoundNum checkRound) override;

  // ======== round-state bookkeeping ========
  // The prune part's view, asked by the load part.
  PruneRoundView pruneRoundView() override { return LedgerPrune::pruneRoundView(); }
  void SetEventProcessedRound(RoundNum round) { roundStates.SetEventProcessedRound(round); }

  // ======== transaction creation (the part txcreate::TxCreator) ========
  using CreatedTx = ledger::CreatedTx;  // ledger/core/createdtx.h
  // The confirmed lead at `index` of sender's chain waiting in receiver's
  // receive list (GetTimeoutRefTx: timeout list) and its confirmed round.
  std::tuple<TxPtr, RoundNum, Error> GetRefTx(const Address& sender, TxHeight index, const Address& receiver,
                                              RoundNum round) override;
  std::tuple<TxPtr, RoundNum, Error> GetTimeoutRefTx(const Address& sender, TxHeight index, const Address& receiver,
                                                     RoundNum round) override;
  std::tuple<std::shared_ptr<types::VmTxState>, RoundNum, Error> GetRefVtx(const Address& receiver,
                                                                           const types::RefTxInfo& refTxInfo,
                                                                           RoundNum round) override;
  bool IsExistingToken(const TokenID& tokenID) override;
  // The base fee of a transaction of the round.
  types::Currency GetPrevBaseFee(RoundNum round) override;

  // ======== asset-object processing (the part assets::AssetProcessor) ========
  // For the RPC: the store of an account alive in this ledger.
  Result<assetstorage::AssetStorage*> GetAssetStorage(const Address& addr) {
    return assetProcessor.GetAssetStorage(addr);
  }
  std::vector<std::shared_ptr<types::AssetObject>> GetAssetFromReceiveList(const Address& addr) {
    return assetProcessor.GetAssetFromReceiveList(addr);
  }
  assets::AssetProcessor& creatorAssets() override { return assetProcessor; }
  vmpreview::VmPreviewResults& prunedPreviews() override { return vmPreviewResultList; }
  // ======== end of asset-object processing ========


  // ======== fields (the holders: holders::LedgerHolders) ========
  LedgerCriticalErrorCallback criticalErrorCallback;
  bool verbose = false;
  // Asset-object processing over the account set, the account tables, the
  // receive lists and the held chain (holdTxChain, read where it is used).
  assets::AssetProcessor assetProcessor;
  // The application of transactions by kind (pushTxBlock and what it ends
  // in), over the account set, receive lists, tables, epoch state, eviction
  // records, asset processing and express transfers.
  push::TxPush txPush;

  // The ledger's answers to the holders' plumbing interfaces.
  class coreLink;
  // The ledger as split planning and split application ask it.
  world::ISplitLedger& SplitLedger();
  directory::ISplitApplyLedger& SplitApplyLedger();
  world::IPivotLedger& PivotLedger();

 private:
  // A pointer shared with no owner: the ledger uses it, keeps nothing alive.
  template <class T>
  static std::shared_ptr<T> unowned(T* p) {
    return std::shared_ptr<T>(std::shared_ptr<T>(), p);
  }
  std::unique_ptr<coreLink> link;
  class worldLink;
  std::unique_ptr<worldLink> world;
  std::unique_ptr<world::WorldInfoShardRSView> shardRSView;
  // The event processor of a ledger that is not the node's local one.
  types::IEventProc* silentEventProc() const { return types::DummyEventProc; }
  account::AccountPtr rawAccount(const Address& addr) override;
  account::AccountPtr aliveAccount(const Address& addr) override;
  bool isFixedByConsensus(types::TxRoundNum round) const { return round != 0 && round < roundStates.consensusLock; }
  ShardNum lastShard() const;
  ShardNum parentOfLastShard() const;
  // The line of a push that failed: the ledger refused the transaction, or
  // its stores did (a full disk), which a peer or a client may make happen
  // at will by sending transactions: one line of a kind (the transaction's
  // kind and the error's) at most every 10 s, the ones between counted.
  void logPushFailure(const Address& addr, const TxData& tx, const Error& err);
  std::pair<int, Error> logLine(const std::string& text);
  void storeShardNum();
  // The shard's record was refused by the store (see storeShardNum).
  bool shardNumUnstored = false;
  // The push of PushAccountTx and, with `record`, PushAccountTxAndRecord.
  std::pair<TxPtr, Error> pushAccountTxStep(const Address& addr, const TxPtr& tx, bool record, bool* recorded);
  // The push itself, without its journal step; the held chain takes the
  // transaction at once when `mirror`.
  std::pair<TxPtr, Error> applyAccountTx(const Address& addr, const TxPtr& tx, bool mirror);
  // The rewind of one account; checkValidated false lets a push take back
  // its own transaction. Without `announce` the held chain keeps its chain
  // and no rewind event goes out (a push taken back before anyone saw it).
  Error rewindChain(const Address& addr, TxHeight index, const recvinfo::TxCanceledFn& callback, bool checkValidated,
                    bool announce = true);
  void rewindStep(const account::AccountPtr& account, const Address& addr, const TxPtr& tx,
                  const recvinfo::TxCanceledFn& callback);
};

template <class... Part>
constexpr bool AreLedgerParts(PartList<Part...>) {
  return ((std::is_base_of_v<holders::LedgerPart, Part> && std::is_base_of_v<Part, Ledger>) && ...);
}
static_assert(AreLedgerParts(LedgerParts{}), "each part of the Ledger derives from holders::LedgerPart");

}  // namespace qc::ledger
