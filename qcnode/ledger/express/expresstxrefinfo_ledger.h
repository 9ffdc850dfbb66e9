// Express transfers in a shard ledger: what an account already spent from
// one incoming transfer by express, the chain of source transfers behind an
// express transfer, deciding the sources recorded in the express-transfer
// reference holder, and taking over the records of immigrating accounts.
//
// Rooms it includes: ledger/montinfo, ledger/recvinfo and ledger/world.
// Ownership: LedgerExpressTxs owns nothing; the ledger that makes it (and
// owns it) hands in what it borrows and outlives it.
//
// The ledger is seen through ILedgerForExpressTx; its receive lists, its
// reference holder and the world's validated round states are handed in.
// All on the node's processing thread; no locks.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "ledger/express/expresstxrefinfo.h"
#include "ledger/montinfo/montinfo.h"
#include "ledger/recvinfo/recvinfo.h"
#include "ledger/world/worldinfo_rsview.h"
#include "types/core/currency.h"

namespace qc::ledger {

using types::Address;
using types::RoundNum;
using types::ShardNum;
using types::TxHeight;
using types::TxPtr;
}  // namespace qc::ledger

namespace qc::ledger::express {

class ILedgerForExpressTx {
 public:
  virtual ~ILedgerForExpressTx() = default;
  virtual ShardNum GetShard() = 0;
  virtual RoundNum GetLatestValidatedRound() = 0;
  // The account alive at the round before the current one.
  virtual std::pair<account::AccountPtr, bool> getAccount(const Address& addr) = 0;
  virtual bool CanUpdateAccount(const Address& addr, RoundNum round) = 0;
  virtual Result<TxPtr> GetAccountTx(const Address& addr, TxHeight height) = 0;
  // The account's express transfers met walking its chain down from the
  // newest transaction while the transactions are of `round` or later,
  // newest first (none without the account).
  virtual std::vector<TxPtr> getExpressTxsDownToRound(const Address& addr, RoundNum round) = 0;
  virtual types::Currency GetPrevBaseFee(RoundNum round) = 0;
  // The consensus lock round and the world's current round.
  virtual RoundNum GetConsensusLockRound() = 0;
  virtual RoundNum GetWorldRound() = 0;
  // Whether the account is one of this node's held accounts.
  virtual bool IsHeldAccount(const Address& addr) = 0;
};

class LedgerExpressTxs {
 public:
  LedgerExpressTxs(ILedgerForExpressTx* l, recvinfo::RecvInfoHolder* recvInfos, ExpressTxRefInfoHolder* expressTxRefInfos,
                   world::IShardRSView* world)
      : l_(l), recv_(recvInfos), refs_(expressTxRefInfos), world_(world) {}

  // The account's express transfers whose Source is the sent transfer,
  // oldest first; none for an address class other than 0.
  std::vector<TxPtr> getDerivedExpressTxs(const Address& account, const Address& sender, const TxPtr& sentTx);
  // "account does not exist", "sentTx does not exist".
  Result<types::Currency> CalculateSpentByExpress(const Address& receiver, const Address& sender, TxHeight sentHeight);
  // Nearest source first, down to the first one that is not an express transfer.
  std::vector<AddrTxPair> CollectAllSourceTxs(const Address& owner, const TxPtr& expressTx);

  // (receiver, sender, transfer, proof or none); the result is not looked at.
  using ActivateFn = std::function<Error(const Address&, const Address&, const TxPtr&, const TxProofInfo*)>;
  // Error 57 "outdated rs", "invalid proof", "proof verification failed",
  // "proof verification failed (negative)", "not processed".
  Error ProcessOnGoingLocalExpressTxRefInfo(const ExpressTxRefInfoPtr& info, bool forceSave, const ActivateFn& activate);
  void immigrateShardRefTxList(const std::vector<ExpressTxRefInfoPtr>& list);

 private:
  void activateReferrers(const ExpressTxRefInfo& info, const std::vector<AddrTxPair>& referrers,
                         const ActivateFn& activate);

  ILedgerForExpressTx* l_;
  recvinfo::RecvInfoHolder* recv_;
  ExpressTxRefInfoHolder* refs_;
  world::IShardRSView* world_;
};

}  // namespace qc::ledger::express

namespace qc::ledger {
// The room's names as the ledger's users know them.
using express::ILedgerForExpressTx;
using express::LedgerExpressTxs;
}  // namespace qc::ledger
