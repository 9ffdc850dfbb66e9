// The ledger's account and round queries: whether an account is there, its
// transactions by height and round, its keys, representative, balance,
// grant, alive flags, summary hash and stored data, its detail for display,
// and the rounds of the round-state chain and the epoch's incentives. Every
// query reads the ledger; the one that walks an account's lowest heights
// trims the height index below its first readable transaction (see
// GetAccountBottommostTx).
//
// It also answers an account's chain positions and look-ups, what its
// express transfers spent, whether an address is at home in this shard, a
// split is under way or this node is among a round's first validators, and
// the epoch state's combined pivot summary hash.
//
// Rooms it includes: ledger/account, ledger/core, ledger/directory,
// ledger/express, ledger/holders, ledger/recvinfo, ledger/roundstate,
// ledger/store and ledger/world.
//
// Ownership: LedgerQueries is a base of the Ledger and is one with it. It
// owns nothing; it reads the ledger's holders (holders::LedgerHolders,
// owned by the ledger). What else it
// needs of the ledger it asks through the pure virtual functions below,
// which the Ledger implements.
//
// Threads: the node's processing thread only, like its ledger; no locks.
#pragma once

#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include "ledger/holders/ledgerholders.h"
#include "ledger/account/accounts.h"
#include "ledger/core/ledgerif.h"
#include "ledger/core/ledgertypes.h"
#include "ledger/recvinfo/recvinfo.h"
#include "ledger/roundstate/epochstate.h"
#include "ledger/roundstate/roundstatechain.h"
#include "ledger/store/storageset.h"
#include "types/assets/tokenlist.h"
#include "types/tx/tx.h"

namespace qc::ledger::query {

class LedgerQueries : public holders::LedgerPart {
 public:
  LedgerQueries() = default;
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
  virtual Result<TxPtr> GetAccountLatestTx(const Address& addr) = 0;
  virtual Address getHostAddr() = 0;
  virtual ShardNum GetTotalShardCount() const = 0;
  virtual ShardNum GetTotalShardCountBeforeRound(RoundNum round) const = 0;
  virtual ShardNum GetShardAtRound(RoundNum round) const = 0;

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
  // The lowest round whose round state is stored (0 when none).
  RoundNum GetRoundStateBottomNextRound() const {
    return roundStates.rsChain.index.GetChunkCount() > 0 ? roundStates.rsChain.index.GetBottomPos() : 0;
  }
  // The combined pivot summary hash of endRound (the pivot maker's) when the
  // epoch state holds a pivot state of startRound; none when it holds none.
  // The round-state chain checks an incentive's PivotSummaryHash with it.
  std::optional<Digest> CombinedPivotSummaryHash(RoundNum startRound, RoundNum endRound);

  // ---- an account's chain positions and look-ups (ledger_queries.cpp) ----
  // The lowest height still stored, the chain's height and the height at
  // the latest validated round (E_InvalidAccount: no such account; the
  // first and the last ask for an alive one).
  std::pair<TxHeight, Error> GetAccountTxBlockStoreStartPosition(const Address& addr);
  std::pair<TxHeight, Error> GetAccountTxBlockEndPosition(const Address& addr);
  std::pair<TxHeight, Error> GetAccountValidatedTxBlockEndPosition(const Address& addr);
  // Calls back with each transaction from start to the chain's top.
  Error EnumAccountTxFrom(const Address& addr, TxHeight start,
                          const std::function<void(const Address&, const TxPtr&)>& callback);
  // The account that the key address names, when there is one.
  std::pair<Address, bool> LookupAddress(const types::KeyAddress& kaddr);
  // Whether the account's latest transaction makes it a guest.
  bool IsBeingGuest(const Address& addr);
  // What the receiver's express transfers already spent of its incoming
  // transfer (sender, sentHeight) (LedgerExpressTxs::CalculateSpentByExpress:
  // "account does not exist", "sentTx does not exist"; "ledger has no world
  // view" before Init had a world).
  Result<Currency> CalculateSpentByExpress(const Address& receiver, const Address& sender, TxHeight sentHeight);

  // ---- shard membership (ledger_queries.cpp) ----
  // Whether addr's home shard at the round is this ledger's and the
  // directory knows no key of it.
  bool IsHomeShardAndIsAccountNotOpened(const Address& addr, RoundNum round);
  // The receivers of the receive lists whose home is this shard, in address
  // order; one whose last byte is 0 only while it has no account here and
  // is not opened (IsHomeShardAndIsAccountNotOpened at the latest
  // validated round).
  std::vector<Address> GetHomeShardReceiver();
  // Whether a split the world records between the rounds is under way here
  // (a round state of this shard at or after it), and the split's round.
  std::pair<bool, RoundNum> IsShardSplit(RoundNum from, RoundNum to);
  // Whether this node is among the first ratio per cent (at least one) of
  // the round state's validators.
  bool IsRandomSelectedNode(RoundNum round, int ratio);


 protected:
  virtual ~LedgerQueries() = default;
};

}  // namespace qc::ledger::query
