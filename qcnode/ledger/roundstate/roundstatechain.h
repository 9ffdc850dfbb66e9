// The round-state side of a shard ledger: the chain of the shard's agreed
// round states (roundStateChain: which rounds have a state, an LRU cache of
// the chain's own copies, the polka state of the running consensus and the
// round up to which validated events were applied), and the ledger
// operations around it (LedgerRoundStates):
//
//   - pushing an agreed state against the local ledger's hashes, merging
//     late votes, reading the state in force at a round (roundstate_chain);
//   - the proposed-transaction list, the conflicting-transaction list and
//     the consensus lock (informlist);
//   - restoring the chain from sync, listing it and proving links
//     (roundstate_restore).
//
// The shard ledger owns one LedgerRoundStates beside its accounts and its
// directory and forwards the operations of the same names; what these
// operations need of the rest of the ledger comes through IRoundStateLedger.
//
// Vote signatures are checked wherever votes enter the chain other than by
// the consensus push itself: merged late votes, the previous state's votes
// replaced by the proposer's view, and every state restored from sync (which
// must also carry more than two thirds of the committee weight of its round).
// A table write that fails leaves the chain as it was and is reported.
//
// All on the node's processing thread; no locks. Cached states are shared
// with every reader; only PushRoundState and UpdateRoundState change one in
// place.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ledger/account/account_summarize.h"
#include "ledger/account/accounts.h"
#include "ledger/roundstate/roundstate.h"
#include "ledger/roundstate/validatedevents.h"
#include "ledger/rsresult/rsresult.h"
#include "ledger/store/storageset.h"
#include "types/tx/tx.h"
#include "types/keys/validationkey.h"
#include "util/LRUcache/LRUcache.h"
#include "util/chunklist/chunklist.h"

namespace qc::ledger::roundstate {

using types::Bytes;
using types::MerkleProof;
using types::TxKeyNRound;
using types::TxPtr;

inline constexpr int64_t ROUND_STATE_CHAIN_CACHE_LIMIT = 7;

// The state in force at a round (none when there is none).
using GetRSFn = std::function<RoundStatePtr(RoundNum)>;
// The vote-credit walk's reader of round states (account_summarize.h): an
// account's part in the states that getRS gives.
account::GetRSVoteFn VoteStepsOf(GetRSFn getRS);

// The chain itself: index of stored rounds, cache, polka state.
class roundStateChain {
 public:
  // The state in force at nextRound: the highest indexed round not above it.
  RoundStatePtr getRoundState(RoundNum nextRound, const store::RoundStateStorage& st);
  RoundStatePtr getLatestRoundState(const store::RoundStateStorage& st);
  RoundStatePtr getRoundStateIncPolka(RoundNum nextRound, const store::RoundStateStorage& st);
  // Steps back through PrevNextRound while the state is blank; a state whose
  // PrevNextRound is not below its own round ends the walk with none.
  RoundStatePtr getValidatedRoundState(RoundNum nextRound, const store::RoundStateStorage& st);
  RoundStatePtr getValidatedRoundStateIncPolka(RoundNum nextRound, const store::RoundStateStorage& st);
  // A deep copy into the cache and its round into the index; the copy is
  // returned. No state empties cache and index.
  RoundStatePtr pushRoundState(const RoundState* state);
  void deleteBefore(RoundNum round);
  void deleteAfter(RoundNum round);
  // Empties cache, index and polka state and sets eventProcessed to 0.
  void clear();
  RoundNum latestNextRound() const { return index.GetTopPos(); }

  RoundNum eventProcessed = 0;
  util::LRUcache::Cache<RoundNum, RoundStatePtr> rsCache;
  util::chunklist::ChunkList<RoundNum> index;
  RoundStatePtr polkaRS;

 private:
  RoundStatePtr walkValidated(RoundStatePtr s, const store::RoundStateStorage& st);
};

struct proposedRSInfo {
  RoundNum round = 0;
  std::optional<RSCore> rsCore;
};

struct ConflictingTx {
  TxPtr Tx;
  Address Sender{};
};

struct EtcTxInfos {
  std::map<RoundNum, std::vector<TxKeyNRound>> proposedTxKeys;
  std::map<Address, std::vector<ConflictingTx>> conflictingTxs;
};

// What the round-state operations need of the rest of the shard ledger (the
// ledger core, its world view, receive info, express references, VM
// previews, epoch state, committee weights and the held-account chain).
class IRoundStateLedger {
 public:
  virtual ~IRoundStateLedger() = default;
  virtual int64_t Tag() const = 0;
  virtual ShardNum Shard() const = 0;
  // The world's current round.
  virtual RoundNum WorldRound() const = 0;
  // The held-account chain's host address (null when none).
  virtual const Address* HostAddress() const = 0;
  // Whether this ledger's shard is the held-account chain's local shard.
  virtual bool IsHoldChainShard() const = 0;
  // The held chain's event callback OnPushRS.
  virtual void OnPushRS(ShardNum shard, RoundNum round, bool syncNeeded) = 0;
  // The ledger's critical-error callback (nothing when it has none).
  virtual void CriticalError(const std::string& text) = 0;
  // The shard ledger's account snapshot of the round (none below the pruned
  // round or when the trie cannot read the round).
  virtual std::shared_ptr<account::AccountMPTSnapshot> GetAccountsSnapshot(RoundNum round) = 0;
  // Receive-list hash (CalculateHashWithPolka) and its debug dump.
  virtual Digest RecvHashWithPolka(RoundNum confirmedRound, RoundNum confirmingRound) = 0;
  virtual void DebugPrintRecvHashMismatch(const RoundState& rs) = 0;
  virtual Digest ExpressTxRefHash(RoundNum round) = 0;
  // The directory trie's root at the round (the round state's DirHash).
  virtual Digest CalculateDirectoryHash(RoundNum round) = 0;
  // The VM preview hash (code 25 when the round has no preview data).
  virtual Result<Digest> VmPreviewHash(RoundNum round) = 0;
  // The combined pivot summary hash at endRound when the epoch state has a
  // pivot state of startRound; none when it has none.
  virtual std::optional<Digest> CombinedPivotSummaryHash(RoundNum startRound, RoundNum endRound) = 0;
  // The validation key in force at the round (error when none).
  virtual Result<types::VPublicKey> GetAccountValidateKey(const Address& addr, RoundNum round) = 0;
  // Whether the ledger holds the account's record (false when nothing is
  // stored under the address; the store's error when it cannot be read).
  virtual Result<bool> IsAccountStored(const Address& addr) = 0;
  // Committee weight of an account and the committee's total at a round.
  virtual int64_t GetCommitteeWeight(const Address& addr, RoundNum round) = 0;
  virtual int64_t GetTotalCommitteeWeight(RoundNum round) = 0;
  // Incentive receipts for the shard's round states after startRound up to
  // endRound, earned at earnRound and added at addRound.
  virtual void InsertIncentiveInfo(RoundNum startRound, RoundNum endRound, RoundNum earnRound, RoundNum addRound) = 0;
  // Forced-resync test: the receiver of the last transfer confirmed in the
  // latest validated round, and the removal of an account's receive lists.
  virtual std::optional<Address> LastLatestConfirmedReceiver() = 0;
  virtual void RemoveRecvAccount(const Address& addr) = 0;
  // Receive lists: takes a conflicting transaction out (RemoveTx).
  virtual void RemoveTxFromRecvInfo(const Address& sender, const TxPtr& tx, RoundNum confirmedRound) = 0;
  // The eviction answer for the account at nextRound: the destination shard
  // plus one (0: not evicted) and the representative it was judged by.
  virtual std::pair<ShardNum, Address> isAccountEvicted(const account::Account& account, RoundNum nextRound) = 0;
  // The addresses of the world's evicted-node infos.
  virtual std::vector<Address> EvictedNodeAddresses() = 0;
  // The base round of each shard of the world's shard list, by index.
  virtual std::vector<RoundNum> ShardBaseRounds() = 0;
  // The confirmed lead transaction a timeout entry of the receiver refers
  // to (error when there is none or it is not confirmed).
  virtual Result<TxPtr> GetTimeoutRefTx(const Address& sender, TxHeight index, const Address& receiver,
                                        RoundNum round) = 0;
};

class LedgerRoundStates {
 public:
  LedgerRoundStates() = default;
  LedgerRoundStates(const LedgerRoundStates&) = delete;
  LedgerRoundStates& operator=(const LedgerRoundStates&) = delete;

  void Init(store::LedgerStorage* storage, account::Accounts* accounts, IRoundStateLedger* core);

  // ---- chain accessors ----
  RoundStatePtr GetRoundState(RoundNum nextRound) { return rsChain.getRoundState(nextRound, rsTable()); }
  RoundStatePtr GetRoundStateIncPolka(RoundNum nextRound) {
    return rsChain.getRoundStateIncPolka(nextRound, rsTable());
  }
  RoundStatePtr GetValidatedRoundState(RoundNum nextRound) {
    return rsChain.getValidatedRoundState(nextRound, rsTable());
  }
  RoundStatePtr GetValidatedRoundStateIncPolka(RoundNum nextRound) {
    return rsChain.getValidatedRoundStateIncPolka(nextRound, rsTable());
  }
  RoundStatePtr GetLatestValidatedRoundState() { return GetValidatedRoundState(core->WorldRound()); }
  RoundStatePtr GetLatestValidatedRoundStateIncPolka() { return GetValidatedRoundStateIncPolka(core->WorldRound()); }
  RoundStatePtr GetLatestRoundState() { return rsChain.getLatestRoundState(rsTable()); }
  RoundNum GetLatestNextRound() const { return rsChain.latestNextRound(); }
  bool IsLatestRoundStateProcessed();
  // NextRound of the validated state in force at the world's current round
  // (0 when none); of the one in force at round − 1 (0 for round 0).
  RoundNum GetLatestValidatedRound();
  RoundNum GetPrevValidatedRound(RoundNum round);
  void SetLastProposedRS(RoundNum round, const RSCore& core);
  const RSCore* GetProposedRS(RoundNum round) const;
  void SetEventProcessedRound(RoundNum round);
  void SetPolkaRS(const RoundState* rs);

  // ---- pushing ----
  std::pair<rsresult::Result, Error> PushRoundState(const RoundState& rs, const std::vector<SubProposer>& subPros,
                                                    const std::vector<SubProposer>& prevSubPros,
                                                    const std::vector<VoteInfo>& votes,
                                                    const std::vector<VoteInfo>& prevVotes);
  Error UpdateRoundState(RoundNum nextRound, const Address& proposer, const std::vector<SubProposer>& subProInfo,
                         const std::vector<const VoteInfo*>& voteInfo);
  Error verifyRSVoterSigns(const std::vector<VoteInfo>& votes, const RoundState& rs);
  Error verifyRSVoterSigns(const std::vector<const VoteInfo*>& votes, const RoundState& rs);
  // The signatures of the votes whose voters the ledger holds (a ledger
  // whose first sync has not ended may not hold every voter yet); the
  // number of votes left out because their voters' accounts are not stored.
  // A held voter without a key in force at the round, and a voter's record
  // that cannot be read, are errors as in verifyRSVoterSigns.
  Result<size_t> verifyHeldRSVoterSigns(const std::vector<VoteInfo>& votes, const RoundState& rs);
  // Signatures (verifyRSVoterSigns) and more than two thirds of the round's
  // committee weight, each voter counted once.
  Error verifyRSVotes(const RoundState& rs);
  void onCriticalConsensusError(const RoundState& prevRS, const RoundState& rs);
  ImmigrationEvent isAccountImmigrated(const account::AccountPtr& account, RoundNum baseRound, RoundNum nextRound);
  TxPtr isAccountEmigrating(const account::AccountPtr& account, RoundNum nextRound);

  // ---- validated event lists ----
  // None for a blank state; else the events of the rounds from the
  // validated state in force at the round before up to the state's round.
  std::optional<ValidatedEventList> GetValidatedEventList(const RoundState& rs);
  // The events of the rounds from baseRound (inclusive) to nextRound
  // (exclusive).
  ValidatedEventList collectValidatedEventList(RoundNum baseRound, RoundNum nextRound);
  // The newest account opening and key change of the receiver's alive
  // account among its transactions of rounds from newRound − 1 on.
  RoundEvents SearchNewAccountEventsAtRound(const Address& receiver, RoundNum newRound);

  // ---- proposed and conflicting transactions, consensus lock ----
  void AddProposedTx(const Address& owner, TxHeight height, RoundNum round, types::ByteView msg);
  void ClearOldProposedTxs(RoundNum round);
  // Groups the keys of "ptx" by round; a listing that fails is returned.
  Error readProposedTxs();
  void ProcessProposedTxs(RoundNum round, const std::function<void(const Bytes&)>& broadcast);
  bool AddConflictingTx(const Address& sender, const TxPtr& tx);
  bool RemoveConflictingTx(const TxPtr& tx);
  std::vector<ConflictingTx> GetConflictingTxList(const Address* target) const;
  void ProceedConsensusLock(RoundNum round);
  void RollbackConsensusLock();
  bool IsBlockedByConsensusLock(RoundNum round) const { return round != 0 && round < consensusLock; }
  bool IsBlockedByConsensusLockT(types::TxRoundNum round) const { return IsBlockedByConsensusLock(round); }
  RoundNum GetConfirmedRoundWithoutBreakingConsensus(RoundNum confirmedRound) const;
  std::optional<Digest> GetRSAccountHash(RoundNum nextRound);
  std::optional<Digest> GetRSDirectoryHash(RoundNum nextRound);

  // ---- restore, lists and proofs ----
  // Every state connected needs valid votes of more than two thirds of the
  // committee, except those at or below `anchoredRound` (0: none): the
  // caller has checked that the list is one linked chain whose state of that
  // round is vouched for outside the ledger (the world's record of the
  // shard), so the links carry that trust down to the older ones. A ledger
  // that syncs from nothing knows no committee to check votes against.
  uint32_t RestoreRoundStateChain(std::vector<RoundState> rsList,
                                  const std::function<void(RoundNum)>& markConfirmarionByLedger,
                                  RoundNum anchoredRound = 0);
  std::vector<RoundStatePtr> GetRoundStateList(RoundNum from, const Digest* fromHash, RoundNum to,
                                               const Digest* toHash);
  std::optional<MerkleProof> GenerateRoundStateProof(const MerkleProof* proof, RoundNum from, const Digest* fromHash,
                                                     RoundNum to, const Digest* toHash);

  roundStateChain rsChain;
  proposedRSInfo lastProposedRS;
  RoundNum consensusLock = 0;
  EtcTxInfos etcTxInfos;

  store::LedgerStorage* storage = nullptr;
  account::Accounts* accounts = nullptr;
  IRoundStateLedger* core = nullptr;

 private:
  store::RoundStateStorage& rsTable() { return storage->roundStateStorage; }
  // Writes the states in one batch of the round-state table.
  Error writeStates(const std::vector<const RoundState*>& states);
  // Restore steps.
  bool restoreVerified(const RoundState& rs, RoundNum anchoredRound);
  void logRestoreFailure(const RoundState& rs, const RoundState& top);
  // Steps of collectValidatedEventList.
  struct eventSpan;
  void collectAccountEvents(ValidatedEventList& list, const eventSpan& span, const account::AccountPtr& account);
  void collectTxEvent(ValidatedEventList& list, const eventSpan& span, const account::AccountPtr& account,
                      const TxPtr& tx);
  void addStakeChange(ValidatedEventList& list, const eventSpan& span, const account::AccountPtr& account,
                      const TxPtr& tx, const Address& vmeId);
  void setStakeMove(ValidatedEventList& list, const eventSpan& span, const account::AccountPtr& account,
                    const account::AliveFlagEvent& ev);
  AccountStakeEvents& stakeEventsWithProof(ValidatedEventList& list, const eventSpan& span, const Address& addr);
  bool emigrationTest(const Address& target, RoundNum nextRound);
};

}  // namespace qc::ledger::roundstate
