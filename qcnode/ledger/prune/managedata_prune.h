// Ledger pruning: for a consensus round, the transaction chains up to the
// prune round of the previous validated round state (summaries, old
// transactions, alive-flag and guests history, dead accounts), then the
// round-state chain, and what follows a new prune round (directory, receive
// lists, express references, VM previews); with it the ledger's side of the
// prune-round rules (managedata_prunerules.h) and the pruned and set rounds.
//
// One prune is wholly stored or not at all: its writes to every table go
// through the set's journal (storageset.h, setjournal.h).
//
// Rooms it includes: ledger/holders (the ledger's holders), ledger/account,
// ledger/directory, ledger/express, ledger/recvinfo, ledger/roundstate,
// ledger/store, ledger/vmpreview and ledger/world.
//
// Ownership: LedgerPrune is a base of the Ledger and is one with it. It owns
// nothing but the two process-wide switches of what a prune drops; it shares
// the ledger's holders (holders::LedgerHolders: the account set, receive
// lists, express references, round-state chain, epoch state, storage set,
// directory, eviction records, tag, shard, world and held chain; it sets the
// pruned and set rounds) and borrows the contracts part's VM previews (all
// owned by the ledger). What else it needs of the ledger it asks through the
// pure virtual functions below, which the Ledger implements.
//
// Threads: the node's processing thread only, like its ledger; no locks.
#pragma once

#include <functional>
#include <memory>

#include "ledger/holders/ledgerholders.h"
#include "ledger/account/accounts.h"
#include "ledger/core/ledgerif.h"
#include "ledger/directory/directory.h"
#include "ledger/express/expresstxrefinfo.h"
#include "ledger/prune/managedata_prunerules.h"
#include "ledger/recvinfo/recvinfo.h"
#include "ledger/roundstate/epochstate.h"
#include "ledger/roundstate/roundstatechain.h"
#include "ledger/store/storageset.h"
#include "ledger/vmpreview/contract_preview.h"
#include "ledger/world/evicted.h"
#include "ledger/world/worldinfo.h"
#include "types/tx/eventproc.h"

namespace qc::ledger::prune {

class LedgerPrune : public holders::LedgerPart {
 public:
  LedgerPrune() = default;
  LedgerPrune(const LedgerPrune&) = delete;
  LedgerPrune& operator=(const LedgerPrune&) = delete;

  // ---- what pruning asks of its ledger (the Ledger's own answers) ----
  virtual RoundNum GetLatestValidatedRound() = 0;
  // The ledger's VM preview results, which the prune cuts.
  virtual vmpreview::VmPreviewResults& prunedPreviews() = 0;
  virtual roundstate::RoundStatePtr getNextValidatedRoundStateAfter(RoundNum round) = 0;
  virtual ShardNum GetTotalShardCountBeforeRound(RoundNum round) const = 0;
  virtual ShardNum GetShardAtRound(RoundNum round) const = 0;
  virtual bool CanUpdateAccount(const Address& receiver, RoundNum confirmingRound) = 0;
  virtual RoundNum GetAccountConfirmingHashRound(const Address& addr, RoundNum confirmingRound) = 0;
  virtual std::shared_ptr<account::PivotSummaryInfo> getAccountPivotSummary(const Address& addr, RoundNum round) = 0;
  virtual types::IEventProc* getEventProc() = 0;

  // ---- pruning (managedata_prune.cpp) ----
  // (address, first deleted height or -1, last deleted height, VM state hash
  // of the old bottom, of the new bottom).
  using OnPruneTxFn = std::function<void(const Address&, TxHeight, TxHeight, const Digest&, const Digest&)>;
  // The ledger as the prune-round rules read it.
  PruneRoundView pruneRoundView();
  RoundNum CalculatePruneRound(RoundNum round);
  RoundNum AdjustPruneRound(RoundNum round, RoundNum pruneRound);
  RoundNum calculateQuantizedPruneRound(RoundNum round) const {
    return ::qc::ledger::prune::calculateQuantizedPruneRound(round);
  }
  // Prunes for the consensus round: transaction chains up to the prune round
  // of the validated round state at round - 1, then the round-state chain,
  // the directory, the receive lists and the VM previews.
  Error PruneLedger(RoundNum round, const OnPruneTxFn& onPruneTx);
  // What the last prune took, by part (its log line gives the same).
  struct PruneTimes {
    double summaries = 0, cuts = 0, trie = 0, roundStates = 0, lists = 0, commit = 0, receivers = 0, total = 0;
    // Of lists: the directory, the receive lists and the express references.
    double directory = 0, receiveLists = 0, expressRefs = 0;
    int accounts = 0, cutTxs = 0;
  };
  const PruneTimes& LastPruneTimes() const { return pruneTimes_; }
  RoundNum GetSetRound() const { return setRound; }
  void setPrunedRound(RoundNum round);
  static void EnableReducingMem(bool on);
  static void EnableReducingStorage(bool on);
  Error pruneTxChains(RoundNum round, const OnPruneTxFn& onPruneTx);
  Error pruneRSChain(RoundNum round);
  PruneTimes pruneTimes_;

 protected:
  virtual ~LedgerPrune() = default;
};

}  // namespace qc::ledger::prune
