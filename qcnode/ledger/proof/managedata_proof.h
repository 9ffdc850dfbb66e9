// The ledger's proofs of account transactions: instant proofs in an
// account's own chain, proofs against the account trie of a validated round,
// their check, the proofs of an account's latest stored data, of its key
// transactions and of the transaction held at a height.
//
// Contract. Every proof chains a transaction's link hash to the account's
// chain hash, the chain hash to the account hash, and the account hash to
// the root of the account trie of a round whose validated round state
// carries that root. Making or checking a proof changes nothing.
//
// Rooms it includes: ledger/holders (the ledger's holders), ledger/account
// (the chains, the trie and the stored data), ledger/core, ledger/roundstate
// and ledger/store (the proof records).
//
// Ownership: LedgerProofs is a base of the Ledger and is one with it. It owns
// nothing; it reads the ledger's holders (holders::LedgerHolders: the account
// set, round-state chain, shard and held chain, owned by the ledger). What
// else it needs of the ledger (account look-ups, the shard proof, snapshots)
// it asks through the pure virtual functions below, which the Ledger
// implements.
//
// Threads: the node's processing thread only, like its ledger; no locks.
#pragma once

#include <memory>
#include <optional>
#include <tuple>
#include <utility>
#include <vector>

#include "ledger/holders/ledgerholders.h"
#include "ledger/account/accounts.h"
#include "ledger/core/ledgerif.h"
#include "ledger/roundstate/roundstatechain.h"
#include "ledger/store/storageset.h"
#include "types/assets/merkle.h"
#include "types/tx/tx.h"

namespace qc::ledger::proof {

class LedgerProofs : public holders::LedgerPart {
 public:
  LedgerProofs() = default;
  LedgerProofs(const LedgerProofs&) = delete;
  LedgerProofs& operator=(const LedgerProofs&) = delete;

  // ---- what the proofs ask of their ledger (the Ledger's own answers) ----
  virtual store::AccountsStorage& getAccountsStorage() = 0;
  virtual Result<TxPtr> GetAccountTx(const Address& addr, TxHeight height) = 0;
  virtual Result<TxPtr> GetAccountTxBeforeRound(const Address& addr, RoundNum round) = 0;
  virtual Result<std::shared_ptr<account::SummaryInfo>> GetAccountSummary(const Address& addr, RoundNum round) = 0;
  virtual std::shared_ptr<account::AccountMPTSnapshot> GetAccountsSnapshot(RoundNum round) = 0;
  virtual Result<store::TxListWithShardProof> GenerateTxShardProof(const Address& addr, TxHeight baseHeight, int count,
                                                                   RoundNum checkRound) = 0;
  // The account's record while it is alive, and whether alive or not (none
  // when missing).
  virtual account::AccountPtr aliveAccount(const Address& addr) = 0;
  virtual account::AccountPtr rawAccount(const Address& addr) = 0;

  // ---- the proofs (managedata_proof.cpp) ----
  // Every proof chains a transaction's link hash to the account's chain
  // hash, the chain hash to the account hash, and the account hash to the
  // root of the account trie of a round whose validated round state carries
  // that root.
  //
  // count transactions from base and the path from the last of them to the
  // link hash at `target` (-1: the chain head), in the account's own chain.
  Result<store::TxListWithProof> GenerateInstantTxProof(const Address& addr, TxHeight base, int count, TxHeight target);
  // count transactions from base (0: up to the chain head) proven against
  // the account hash of checkRound, or of lastRound when the last of them
  // lies in checkRound; savedTxs stand in for heights no longer held.
  Result<store::TxListWithProof> GenerateTxProof(const Address& addr, const std::vector<TxPtr>& savedTxs, TxHeight base,
                                                 int count, RoundNum checkRound, RoundNum lastRound);
  // Checks a proof against the account hash of the round state of round
  // CheckRoundP1 - 1 held here, or, for an instant proof, against the
  // account's own chain.
  std::pair<bool, Error> VerifyTxProof(const store::TxListWithProof& proof);
  // How to prove the account's latest stored data at lastRound: (case 1, 2
  // or 3, height, count, error); -1 for the three numbers on an error.
  std::tuple<int, TxHeight, TxHeight, Error> SelectLatestStoredDataProof(const Address& addr, RoundNum lastRound);
  Result<store::LatestStoredDataProof> GenerateStoredDataHashProofFromLedger(const Address& addr, TxHeight lastHeight,
                                                                             int count, RoundNum lastRound);
  Result<store::LatestStoredDataProof> GenerateStoredDataHashProofFromSummary(const Address& addr, TxHeight lastHeight,
                                                                              int count, RoundNum lastRound);
  Result<store::LatestStoredDataProof> GenerateStoredDataHashProofFromSummaryNoTx(const Address& addr,
                                                                                  TxHeight lastHeight,
                                                                                  RoundNum lastRound);
  // The multi-proof of one label's latest write in a held account.
  Result<types::MerkleProofMulti> GenerateLatestStoredDataProof(const Address& addr, TxHeight height,
                                                                TxHeight label, TxHeight prevHeight);
  struct AccountKeyInfoProofs {
    std::optional<store::TxListWithProof> keyProof;
    std::optional<store::TxListWithProof> vkeyProof;
    std::optional<store::TxListWithProof> reprProof;
    std::shared_ptr<account::SummaryInfo> summary;
    Error err;
  };
  // Instant proofs of the transactions that set the key, the validation key
  // and the representative, up to the account's transaction before round.
  AccountKeyInfoProofs GenerateAccountKeyInfoProof(const Address& addr, RoundNum round, const TxPtr& keyTx,
                                                   const TxPtr& vkeyTx, const TxPtr& reprTx);
  // That the transaction at base is the one the account holds there (its
  // hash elements ride along) against the account's confirming round.
  Result<store::ShardTxProofWithNegativeInfo> GenerateTxNegativeProof(const Address& addr, TxHeight base,
                                                                      RoundNum checkRound);

  // The account-trie snapshot of round, whose root the validated round
  // state of exactly that round carries.
  Result<std::shared_ptr<account::AccountMPTSnapshot>> checkedProofSnapshot(RoundNum round);


 protected:
  virtual ~LedgerProofs() = default;
};

}  // namespace qc::ledger::proof
