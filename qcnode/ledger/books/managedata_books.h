// The small books beside the ledger's holders: the sent transactions to drop
// from the monitoring lists once replied, the confirmed timeouts split by
// where their sender lives, and the proofs of account-closing transactions
// kept for the world.
//
// Rooms it includes: ledger/holders (the ledger's holders), ledger/core,
// ledger/montinfo, ledger/recvinfo, ledger/roundstate, ledger/store and
// ledger/world (the eviction records).
//
// Ownership: LedgerBooks is a base of the Ledger and is one with it. It owns
// the replied sent transactions (prunedSentTx) and the closing proofs
// (closeAccountTxProof); it shares the ledger's holders
// (holders::LedgerHolders: the monitoring and receive lists, eviction records,
// shard and held chain, owned by the ledger). What else it needs of the ledger
// it asks through the pure virtual functions below, which the Ledger
// implements.
//
// Threads: the node's processing thread only, like its ledger; no locks.
#pragma once

#include <functional>
#include <map>
#include <utility>
#include <vector>

#include "ledger/holders/ledgerholders.h"
#include "ledger/core/ledgerif.h"
#include "ledger/montinfo/montinfo.h"
#include "ledger/recvinfo/recvinfo.h"
#include "ledger/roundstate/roundstate.h"
#include "ledger/store/storageset.h"
#include "ledger/world/evicted.h"
#include "types/tx/tx.h"

namespace qc::ledger::books {

class LedgerBooks : public holders::LedgerPart {
 public:
  LedgerBooks() = default;
  LedgerBooks(const LedgerBooks&) = delete;
  LedgerBooks& operator=(const LedgerBooks&) = delete;

  // ---- what the books ask of their ledger (the Ledger's own answers) ----
  virtual RoundNum GetLatestValidatedRound() = 0;
  virtual bool CanUpdateAccount(const Address& receiver, RoundNum confirmingRound) = 0;
  virtual bool IsAccountSettledAtRound(const Address& addr, RoundNum round) = 0;
  virtual Result<TxPtr> GetAccountLatestTx(const Address& addr) = 0;
  virtual Result<store::TxListWithShardProof> GenerateTxShardProof(const Address& addr, TxHeight baseHeight, int count,
                                                                   RoundNum checkRound) = 0;

  // ---- the books (managedata_books.cpp) ----
  bool InsertTxToRecvList(const Address& addr, const TxPtr& tx) { return recvInfos.InsertTx(addr, tx); }
  // Drops, in memory and in "mis", the monitoring lists of senders that the
  // held-account chain does not hold.
  void ClearMontListOfNotHoldingAccount();
  // False (nothing recorded) when the sender is leaving at the round.
  bool SetMonitorInfoReplied(const Address& addr, RoundNum round, const TxPtr& tx);
  void AddPrunedSentTx(const Address& sender, const TxPtr& tx);
  void DeletePrunedSentTxFromMontList();
  // (local, shard): the confirmed timeouts of the latest validated round,
  // split by whether their sender is settled here and not leaving.
  std::pair<recvinfo::TxRecvInfos, recvinfo::TxRecvInfos> GetConfirmedTimeoutTxs();
  void GenerateCloseAccountTxProof(const roundstate::RoundState& rs);
  void EnumCloseAccountTxProof(const std::function<void(const TxProofInfoPtr&)>& callback);
  void RemoveCloseAccountTxProof(const Address& addr) { closeAccountTxProof.erase(addr); }

  // ---- owned ----
  std::map<Address, std::vector<TxPtr>> prunedSentTx;
  std::map<Address, TxProofInfoPtr> closeAccountTxProof;


 protected:
  virtual ~LedgerBooks() = default;
};

}  // namespace qc::ledger::books
