// The shard ledger as the receive-info and monitored-list holders see it.
//
// The holders never reach the ledger directly: the ledger implements these
// interfaces and hands itself to the holders (ILedgerForRecvInfoHolder,
// ILedgerForMontInfoHolder) or passes itself per call
// (IIncentiveLedgerForRecvInfoHolder, IValidReceiverChecker). Everything runs
// on the node's processing thread.
//
// Rounds follow the receive lists' convention: a confirmed round of 0 means
// not confirmed. A null pointer result is "absent".
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "ledger/account/account.h"
#include "ledger/account/account_summary.h"
#include "ledger/account/pivotstate.h"
#include "ledger/roundstate/roundstate.h"
#include "ledger/store/ledgerproof.h"
#include "types/core/address.h"
#include "types/tx/eventproc.h"
#include "types/assets/merkle.h"
#include "types/core/round.h"
#include "types/tx/tx.h"
#include "util/cerrors/error.h"

namespace qc::ledger::recvinfo {

using types::Address;
using types::RoundNum;
using types::ShardNum;
using types::ShortDigest;
using types::TxHeight;
using types::TxPtr;

// Called with each transaction a rewind drops.
using TxCanceledFn = std::function<void(const Address&, const TxPtr&)>;

// What the receive-hash builder needs of the ledger.
class IValidReceiverChecker {
 public:
  virtual ~IValidReceiverChecker() = default;
  // R for an account the ledger does not hold at R; else by the alive flag
  // in force at R-1: 0 when off, its round + 1 when emigrating, R otherwise.
  virtual RoundNum GetAccountConfirmingHashRound(const Address& addr, RoundNum confirmingRound) = 0;
  // The transaction at that height of the account's chain; error 17
  // "invalid account" / 21 "invalid height".
  virtual Result<TxPtr> GetAccountTx(const Address& addr, TxHeight height) = 0;
  // 0 when there is no validated round.
  virtual RoundNum GetLatestValidatedRound() = 0;
  virtual RoundNum GetRecvHashConfirmedRound(RoundNum round) = 0;
  virtual ShardNum GetShard() = 0;
  // Whether entries for the address belong to this ledger at that round.
  virtual bool isValidReceiverForRecvList(const Address& addr, RoundNum confirmingRound, bool includeEmigrating) = 0;
};

// The ledger as the receive-info holder keeps it.
class ILedgerForRecvInfoHolder : public IValidReceiverChecker {
 public:
  // Keeps a transaction a rewind cancelled, for re-application.
  virtual void AddCanceledSyncTx(const Address& addr, const TxPtr& tx) = 0;
  virtual bool CanUpdateAccount(const Address& addr, RoundNum confirmingRound) = 0;
  virtual std::shared_ptr<types::MerkleProof> CreateIncentiveProof(const Address& addr, RoundNum earnRound,
                                                                   const account::PivotSummaryInfo& summary) = 0;
  // The alive-flag event in force at round-1; none when the ledger has no
  // such account.
  virtual std::optional<account::AliveFlagEvent> GetAccountAliveFlag(const Address& addr, RoundNum round) = 0;
  // A round that is not 0 and lies below the consensus lock becomes the
  // current round; any other comes back unchanged.
  virtual RoundNum GetConfirmedRoundWithoutBreakingConsensus(RoundNum round) = 0;
  virtual RoundNum GetPrevValidatedRound(RoundNum round) = 0;
  virtual RoundNum GetPrunedRound() = 0;
  virtual RoundNum GetRecvHashPrevValidatedRound(RoundNum round) = 0;
  virtual std::shared_ptr<roundstate::RoundState> GetRoundState(RoundNum nextRound) = 0;
  virtual std::shared_ptr<roundstate::RoundState> GetValidatedRoundState(RoundNum nextRound) = 0;
  virtual std::shared_ptr<roundstate::RoundState> GetValidatedRoundStateIncPolka(RoundNum nextRound) = 0;
  // Walking back from the latest validated round state at the current round
  // (IncPolka: the polka round state included), the earliest validated one
  // whose NextRound is above round; the latest itself when none lies above;
  // none only without any validated round state.
  virtual std::shared_ptr<roundstate::RoundState> getNextValidatedRoundStateAfter(RoundNum round) = 0;
  virtual std::shared_ptr<roundstate::RoundState> getNextValidatedRoundStateAfterIncPolka(RoundNum round) = 0;
  virtual bool IsAccountAliveAtLeastOnceBetween(const Address& addr, RoundNum from, RoundNum to) = 0;
  virtual bool IsAccountAwakeAt(const Address& addr, RoundNum round) = 0;
  virtual bool IsAccountMovedToSplitShard(const Address& addr, RoundNum confirmingRound) = 0;
  virtual bool IsBlockedByConsensusLock(RoundNum round) = 0;
  // The AcctHash of the validated round state of that shard whose NextRound
  // is round (what a shard's AddrTxCombinedProof leads to); none when this
  // node has not validated it.
  virtual std::optional<types::Digest> GetShardAcctHash(ShardNum shard, RoundNum round) = 0;
  // Drops the chain from height on, calling onCanceled per dropped
  // transaction; fails without change.
  virtual Error RewindAccountChain(const Address& addr, TxHeight height, const TxCanceledFn& onCanceled) = 0;
  // The receiver's transaction (top down, rounds >= fromRound) that refers
  // to (sender, senderHeight, link); none when there is none.
  virtual TxPtr SearchFollowTx(const Address& receiver, const Address& sender, TxHeight senderHeight,
                               const ShortDigest& link, RoundNum fromRound) = 0;
  virtual std::pair<account::AccountPtr, bool> getAccount(const Address& addr) = 0;
  virtual std::pair<account::AccountPtr, bool> getAccountAtRound(const Address& addr, RoundNum round) = 0;
  // Never null: the node's processor or DummyEventProc.
  virtual types::IEventProc* getEventProc() = 0;
  virtual RoundNum getLastRound() = 0;
};

// What the creation of incentive entries needs of the ledger.
class IIncentiveLedgerForRecvInfoHolder {
 public:
  virtual ~IIncentiveLedgerForRecvInfoHolder() = default;
  virtual std::shared_ptr<roundstate::RoundState> GetRoundState(RoundNum round) = 0;
  virtual std::pair<account::AccountPtr, bool> getAccount(const Address& addr) = 0;
  virtual std::shared_ptr<account::PivotSummaryInfo> getAccountPivotSummary(const Address& addr, RoundNum round) = 0;
  virtual std::shared_ptr<account::PivotSummaryInfo> getPivotSummaryInfoFromPivotState(RoundNum pivotRound,
                                                                                       const Address& owner) = 0;
};

// The ledger as the monitored-sent-transaction holder sees it.
class ILedgerForMontInfoHolder {
 public:
  virtual ~ILedgerForMontInfoHolder() = default;
  virtual bool CanUpdateAccount(const Address& addr, RoundNum round) = 0;
  // The source chain an express transfer spends, back to the first
  // transaction that is not an express transfer.
  virtual std::vector<types::AddrTxPair> CollectAllSourceTxs(const Address& owner, const TxPtr& expressTx) = 0;
  virtual Result<store::TxListWithShardProof> GenerateTxShardProof(const Address& addr, TxHeight baseHeight, int count,
                                                                   RoundNum checkRound) = 0;
  virtual Result<TxPtr> GetAccountTx(const Address& addr, TxHeight height) = 0;
};

}  // namespace qc::ledger::recvinfo
