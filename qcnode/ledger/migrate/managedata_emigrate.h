// Accounts leaving and arriving: the emigration marks and the disabling of
// an account that leaves, the installation of an account proven against a
// validated round state of its source shard, the extension of a held account
// by a move not confirmed yet, the end of pending alive flags, and the
// held-chain part of a confirmed immigration (written in the immigration's
// journal step, carried out again after a stop).
//
// Rooms it includes: ledger/holders (the ledger's holders), ledger/account,
// ledger/core, ledger/directory, ledger/express, ledger/montinfo,
// ledger/recvinfo, ledger/roundstate, ledger/store, ledger/sync (the restore
// of transactions onto a chain) and ledger/world.
//
// Ownership: LedgerMigration is a base of the Ledger and is one with it. It
// owns nothing; it shares the ledger's holders (holders::LedgerHolders: the
// account set, receive and monitoring lists, round-state chain, storage set,
// directory, eviction records, tag, shard, world, held chain, express
// transfers and set round, owned by the ledger). What else it needs of the
// ledger it asks through the pure virtual functions below, which the Ledger
// implements.
//
// Threads: the node's processing thread only, like its ledger; no locks.
#pragma once

#include <memory>
#include <vector>

#include "ledger/holders/ledgerholders.h"
#include "ledger/account/accounts.h"
#include "ledger/core/ledgerif.h"
#include "ledger/directory/directory.h"
#include "ledger/express/expresstxrefinfo.h"
#include "ledger/express/expresstxrefinfo_ledger.h"
#include "ledger/montinfo/montinfo.h"
#include "ledger/recvinfo/recvinfo.h"
#include "ledger/roundstate/roundstatechain.h"
#include "ledger/store/storageset.h"
#include "ledger/world/evicted.h"
#include "ledger/world/worldinfo.h"
#include "types/assets/merkle.h"
#include "types/tx/tx.h"

namespace qc::ledger::migrate {

class LedgerMigration : public holders::LedgerPart {
 public:
  LedgerMigration() = default;
  LedgerMigration(const LedgerMigration&) = delete;
  LedgerMigration& operator=(const LedgerMigration&) = delete;

  // ---- what the moves ask of their ledger (the Ledger's own answers) ----
  virtual store::AccountsStorage& getAccountsStorage() = 0;
  virtual Error verifyTxSign(const account::AccountPtr& account, const TxData& tx, RoundNum round, bool checkVkey) = 0;
  virtual void AddCanceledSyncTx(const Address& addr, const TxPtr& tx) = 0;
  virtual std::pair<Digest, Error> GetAccountLatestTxLink(const Address& addr) = 0;
  // The account's record while it is alive, and whether alive or not (none
  // when missing).
  virtual account::AccountPtr aliveAccount(const Address& addr) = 0;
  virtual account::AccountPtr rawAccount(const Address& addr) = 0;

  // ---- the moves (managedata_emigrate.cpp) ----
  Error SetAccountEmigrating(const Address& addr, RoundNum round);
  Error AddAccountLatestAliveFlag(const Address& addr, RoundNum round, account::OnOffState value);
  Error AccountEmigrate(const Address& addr, RoundNum round, const TxPtr& moveTx, bool evicted);
  // Installs an account proven against a validated round state of its
  // source shard. The round state must be one this node holds (its own
  // shard's chain or the world's record of the source shard) and the proof
  // must reach its account hash before anything changes.
  Error ConfirmedAccountImmigrate(const Address& addr, RoundNum round, const std::vector<TxPtr>& txs,
                                  const types::MerkleProof* addrProof,
                                  const std::shared_ptr<account::SummaryInfo>& summary,
                                  const account::GuestsHolderPtr& guests, const recvinfo::AccountRecvList& recvList,
                                  const account::AliveFlagEvent& af, const roundstate::RoundState* checkRS,
                                  bool hostChanged);
  // Extends an account this ledger holds with transactions and lists of a
  // move not confirmed yet. The transactions must continue the account's
  // chain, each linked to the one below, and be signed, before anything
  // changes ("invalid tx height", "invalid previous hash", the signature
  // error).
  Error UnconfirmedAccountImmigrate(const Address& addr, RoundNum round, const std::vector<TxPtr>& txs,
                                    const recvinfo::AccountRecvList& recvList, const TxProofInfos* montList,
                                    bool forceToAddMontList, const std::vector<ExpressTxRefInfoPtr>& refTxList);
  Error AccountFinishAFPending(const Address& addr, RoundNum round, account::OnOffState result);
  // The held-chain part of a confirmed immigration that opened an account
  // for this node's host (the account joins the held chain with the key
  // bind registered for its opening). The record of it is written in the
  // immigration's journal step, so it reaches the disk with the install;
  // the held writes follow the step and the record goes when they are done.
  // A record a stop left behind is carried out again (the writes are
  // idempotent) when the set becomes writable, and before the next
  // immigration.
  Error FinishPendingHeldImmigration();
  void AppendRecvList(const Address& addr, const recvinfo::AccountRecvList& recvList);


 protected:
  virtual ~LedgerMigration() = default;
};

// Accepts a repeated immigration whose top (height, link hash) the account
// already holds, as a transaction or as its summary's link; otherwise
// "conflicting immigration".
Error skipDuplicateImmigration(const account::AccountPtr& account, TxHeight topTxHeight, const Digest& topTxHash,
                               store::AccountsStorage& st);

}  // namespace qc::ledger::migrate
