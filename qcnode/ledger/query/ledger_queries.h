// The ledger's account and round queries: whether an account is there, its
// transactions by height and round, its keys, representative, balance,
// grant, alive flags, summary hash and stored data, its detail for display,
// and the rounds of the round-state chain and the epoch's incentives. Every
// query reads the ledger; the one that walks an account's lowest heights
// trims the height index below its first readable transaction (see
// GetAccountBottommostTx).
//
// Rooms it includes: ledger/account, ledger/core, ledger/recvinfo,
// ledger/roundstate and ledger/store.
//
// Ownership: LedgerQueries is a base of the Ledger and is one with it. It
// owns nothing; it borrows the ledger's account set, receive lists,
// round-state chain and epoch state (all owned by the ledger). What else it
// needs of the ledger it asks through the pure virtual functions below,
// which the Ledger implements.
//
// Threads: the node's processing thread only, like its ledger; no locks.
#pragma once

#include <functional>
#include <optional>
#include <utility>

#include "ledger/account/accounts.h"
#include "ledger/core/ledgerif.h"
#include "ledger/core/ledgertypes.h"
#include "ledger/recvinfo/recvinfo.h"
#include "ledger/roundstate/epochstate.h"
#include "ledger/roundstate/roundstatechain.h"
#include "ledger/store/storageset.h"
#include "types/tokenlist.h"
#include "types/tx.h"

namespace qc::ledger::query {

class LedgerQueries {
 public:
  LedgerQueries(account::Accounts& accounts, recvinfo::RecvInfoHolder& recvInfos,
                roundstate::LedgerRoundStates& roundStates, roundstate::ShardEpochs& epochs)
      : accounts(accounts), recvInfos(recvInfos), roundStates(roundStates), epochs(epochs) {}
  LedgerQueries(const LedgerQueries&) = delete;
  LedgerQueries& operator=(const LedgerQueries&) = delete;

  // ---- what the queries ask of their ledger (the Ledger's own answers) ----
  // The account's record whether alive or not, and while it is alive (none
  // when missing).
  virtual account::AccountPtr rawAccount(const Address& addr) = 0;
  virtual account::AccountPtr aliveAccount(const Address& addr) = 0;
  virtual std::pair<account::AccountPtr, bool> getAccountAtRound(const Address& addr, RoundNum round) = 0;
  virtual store::AccountsStorage& getAccountsStorage() = 0;
  virtual RoundNum getLastRound() = 0;
  virtual RoundNum GetLatestValidatedRound() = 0;
  virtual roundstate::RoundStatePtr getNextValidatedRoundStateAfter(RoundNum round) = 0;
  // The VM previews' amounts for the account not yet in its receive list
  // (the contracts part's).
  virtual std::pair<Currency, types::TokenValues> GetAccountVmPreviewAmountsNotInRecvList(const Address& addr) = 0;

  // ---- account queries (ledger_queries.cpp) ----
  bool HasAccount(const Address& addr);
  std::optional<RoundNum> HasAccountAtRound(const Address& addr, RoundNum round);
  std::pair<TxHeight, Error> GetAccountRoundTxHeight(const Address& addr, RoundNum round);
  std::pair<Digest, Error> CalculateAccountSummaryHash(const Address& addr, RoundNum round);
  Result<TxPtr> GetAccountBottommostTx(const Address& addr);
  Result<AccountKeyInfoResult> GetAccountKeyInfo(const Address& addr, RoundNum round);
  std::optional<account::AliveFlagEvent> GetAccountLatestAliveFlag(const Address& addr);
  std::optional<account::AliveFlagEvent> GetAccountLatestAwakeningAliveFlag(const Address& addr);
  std::pair<types::FlexPublicKey, Error> GetAccountKey(const Address& addr, RoundNum round);
  std::pair<types::VPublicKey, Error> GetAccountValidateKey(const Address& addr, RoundNum round);
  Result<AccountDetail> GetAccountDetail(const Address& addr);
  Result<AccountDetailNoAlive> GetAccountDetailFromNoAlive(const Address& addr);
  std::pair<Currency, Error> GetAccountBalance(const Address& addr);
  std::pair<Currency, Error> GetAccountLockBalance(const Address* vmeId, const Address& addr);
  std::pair<account::Grant, Error> GetAccountGrant(const Address& addr);
  std::pair<Address, Error> GetAccountTargetRepresentative(const Address& addr);
  std::pair<Address, Error> GetAccountTargetRepresentativeInRound(const Address& addr, RoundNum round);
  std::pair<Address, Error> GetConfirmedAccountTargetRepresentative(const Address& addr);
  std::pair<TxHeight, Error> GetAccountLatestStoredDataHeight(const Address& addr);
  std::pair<Digest, Error> GetAccountLatestStoredDataHash(const Address& addr);

  // ---- round queries (ledger_queries.cpp) ----
  RoundNum GetNextValidatedRound(RoundNum round);
  RoundNum GetLatestRSRound();
  roundstate::IncentiveInfoPtr GetIncentiveInfoAtRound(RoundNum round);
  void EnumNewTxsBetweenRounds(RoundNum round0, RoundNum round1,
                               const std::function<void(const Address&, const TxPtr&)>& callback);

  // ---- borrowed from the ledger ----
  account::Accounts& accounts;
  recvinfo::RecvInfoHolder& recvInfos;
  roundstate::LedgerRoundStates& roundStates;
  roundstate::ShardEpochs& epochs;

 protected:
  virtual ~LedgerQueries() = default;
};

}  // namespace qc::ledger::query
