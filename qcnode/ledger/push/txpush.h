// The application of transactions to a shard ledger: the two common paths
// every kind ends in.
//
// Lead side (pushCommonTxBlock): a transaction that leaves its own account
// (a transfer, a data post, a creation, a key change). It checks position,
// aliveness, self-sends, the amount, the fee, the grant, the balance the
// transaction states and its token claim, then appends it.
//
// Follow side (subPushActivateTxBlock): a transaction that consumes a lead
// waiting in the account's receive list (0) or timeout list (1). It proves
// which lead it takes, books exactly what the lead sent (less what express
// transfers already forwarded out of it), checks the stated balance and
// token hash, then appends it.
//
// Neither path stores a balance: an account's balance is the one its newest
// transaction states, and these checks tie that statement to the computed
// one. A failure changes nothing.
//
// TxPush is this part of a shard's ledger. It owns the list of accounts a
// genesis transaction may open; it borrows the ledger's account set, receive
// lists, storage set, epoch state, eviction records, asset processing and
// express transfers, and reads the ledger's shard, world and held chain
// where it uses them (all owned by the ledger, which holds the part). What
// else it needs of the ledger (queries, signature checks, the references of
// a follow) it asks through ITxPushLedger, which the Ledger implements.
//
// Rooms it includes: ledger/account, ledger/assets, ledger/core,
// ledger/express, ledger/recvinfo, ledger/roundstate, ledger/store and
// ledger/world.
//
// Threads: the node's processing thread only, like its ledger; no locks.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "ledger/account/accounts.h"
#include "ledger/assets/assetprocess.h"
#include "ledger/core/ledgerif.h"
#include "ledger/express/expresstxrefinfo_ledger.h"
#include "ledger/recvinfo/recvinfo.h"
#include "ledger/roundstate/epochstate.h"
#include "ledger/store/storageset.h"
#include "ledger/world/evicted.h"
#include "ledger/world/worldinfo.h"
#include "types/core/currency.h"
#include "types/assets/merkle.h"
#include "types/assets/tokenlist.h"
#include "types/tx/tx.h"
#include "types/tx/vmtxstate.h"

namespace qc::ledger::push {

using types::Address;
using types::Currency;
using types::Digest;
using types::RoundNum;
using types::ShardNum;
using types::ShortDigest;
using types::TxData;
using types::TxHeight;
using types::TxPtr;

// What the application asks of its ledger.
class ITxPushLedger {
 public:
  virtual ~ITxPushLedger() = default;
  virtual std::pair<account::AccountPtr, bool> getAccount(const Address& addr) = 0;
  virtual ShardNum GetTotalShardCount() const = 0;
  virtual roundstate::RoundStatePtr getShardRS(ShardNum s, RoundNum round) = 0;
  virtual types::Currency GetPrevBaseFee(RoundNum round) = 0;
  virtual std::string DebugGetNodeId() const = 0;
  // The position, link and signature checks of a transaction that is not
  // an account's first (Ledger::verifyTxBlock, verifyTxSign).
  virtual std::tuple<account::AccountPtr, TxPtr, Error> verifyTxBlock(const Address& addr, const TxPtr& tx) = 0;
  virtual Error verifyTxSign(const account::AccountPtr& account, const TxData& tx, RoundNum round,
                             bool checkVkey) = 0;
  // The confirmed lead a follow takes (Ledger::GetRefTx).
  virtual std::tuple<TxPtr, RoundNum, Error> GetRefTx(const Address& sender, TxHeight index, const Address& receiver,
                                                      RoundNum round) = 0;
  virtual bool IsExistingToken(const types::TokenID& tokenID) = 0;
};

class TxPush {
 public:
  TxPush(ITxPushLedger& ledger, account::Accounts& accounts, recvinfo::RecvInfoHolder& recvInfos,
         store::LedgerStorage& storage, roundstate::ShardEpochs& epochs, world::EvictedNodes& evicted,
         assets::AssetProcessor& assetProcessor, const ShardNum& shard, world::WorldInfo* const& worldInfo,
         ILedgerHoldTxChain* const& holdTxChain, const std::unique_ptr<LedgerExpressTxs>& expressTxs)
      : ledger(ledger), accounts(accounts), recvInfos(recvInfos), storage(storage), epochs(epochs), evicted(evicted),
        assetProcessor(assetProcessor), shard(shard), worldInfo(worldInfo), holdTxChain(holdTxChain),
        expressTxs(expressTxs) {}
  TxPush(const TxPush&) = delete;
  TxPush& operator=(const TxPush&) = delete;

  // Applies one transaction to the chain of addr by its kind. The answer is
  // the transaction that stands at its height afterwards (the one passed in
  // on success). Error 34 "locked block exists" reports a transaction that
  // was not applied because another one holds its height in a round fixed
  // by consensus; the answer is then that other transaction.
  std::pair<TxPtr, Error> pushTxBlock(const Address& addr, const TxPtr& tx);
  // The accounts a genesis transaction may open (besides the world's
  // genesis address).
  void SetGenesisAccounts(std::vector<Address> addrs) { genesisAccounts = std::move(addrs); }
  bool isGenesisAccount(const Address& addr) const;
  bool isAccountHostWithGuests(const account::AccountPtr& account, RoundNum round);
  Error pushTxGenesisAccount(const Address& addr, const TxPtr& tx);
  Error pushTxOpenAccount(const Address& addr, const TxPtr& tx);
  Error pushTxBecomeHost(const account::AccountPtr& account, const TxPtr& tx);
  Error pushTxBecomeGuest(const account::AccountPtr& account, const TxPtr& tx);
  Error pushTxChangeKeypair(const account::AccountPtr& account, const TxPtr& tx);
  Error pushTxCloseAccount(const account::AccountPtr& account, const TxPtr& tx);
  Error pushTxActivateAllAssets(const account::AccountPtr& account, const TxPtr& tx);
  Error pushTxTransferCoin(const account::AccountPtr& account, const TxPtr& tx);
  Error pushTxTransferCoinExpress(const account::AccountPtr& account, const TxPtr& tx);
  Error pushTxActivateCoin(const account::AccountPtr& account, const TxPtr& tx);
  Error pushTxActivateIncentive(const account::AccountPtr& account, const TxPtr& tx);
  Error pushTxRevoke(const account::AccountPtr& account, const TxPtr& tx);
  Error pushTxPostData(const account::AccountPtr& account, const TxPtr& tx);
  Error pushTxCreateToken(const account::AccountPtr& account, const TxPtr& tx);
  Error pushTxBurnToken(const account::AccountPtr& account, const TxPtr& tx);
  Error pushTxTransferToken(const account::AccountPtr& account, const TxPtr& tx);
  Error pushTxActivateToken(const account::AccountPtr& account, const TxPtr& tx);
  Error pushTxProvideScript(const account::AccountPtr& account, const TxPtr& tx);
  Error pushTxAcceptScript(const account::AccountPtr& account, const TxPtr& tx);
  Error pushTxAcceptScriptAfterTimeLock(const account::AccountPtr& account, const TxPtr& tx);
  Error pushTxCreateSynthAccount(const account::AccountPtr& account, const TxPtr& tx);
  Error pushTxActivateOpenSynthAccount(const Address& addr, const TxPtr& tx);
  Error pushTxPostDataSynthAccount(const account::AccountPtr& account, const TxPtr& tx);
  Error pushTxActivateDataSynthAccount(const account::AccountPtr& account, const TxPtr& tx);
  // --- stake, VM-engine and contract kinds (txpush_vm.cpp) ---
  Error pushTxLockStakeForVme(const account::AccountPtr& account, const TxPtr& tx);
  Error pushTxUnlockStake(const account::AccountPtr& account, const TxPtr& tx);
  Error pushTxCreateVmEngine(const account::AccountPtr& account, const TxPtr& tx);
  Error pushTxActivateOpenVmEngine(const Address& addr, const TxPtr& tx);
  Error pushTxVmEngineBlock(const account::AccountPtr& account, const TxPtr& tx);
  Error pushTxCreateContract(const account::AccountPtr& account, const TxPtr& tx);
  Error pushTxCallContract(const account::AccountPtr& account, const TxPtr& tx);
  Error pushTxContractTransferReward(const account::AccountPtr& account, const TxPtr& tx);
  Error pushTxActivateContractReward(const account::AccountPtr& account, const TxPtr& tx);
  // --- activations that carry a VM result (txpush_vmresult.cpp) ---
  Error pushTxActivateOpenContract(const Address& addr, const TxPtr& tx);
  Error pushTxActivateCallContract(const account::AccountPtr& account, const TxPtr& tx);
  Error pushTxActivateContractTransfer(const account::AccountPtr& account, const TxPtr& tx);
  Error pushTxActivateContractResult(const account::AccountPtr& account, const TxPtr& tx);
  // --- end of activations that carry a VM result ---
  // --- asset-object kinds (txpush_asset.cpp) ---
  Error pushTxCreateAssetObject(const account::AccountPtr& account, const Address& txOwner, const TxPtr& tx);
  Error pushTxTransferAssetObject(const account::AccountPtr& account, const TxPtr& tx);
  Error pushTxActivateAssetObject(const account::AccountPtr& account, const TxPtr& tx);
  Error pushTxBurnAssetObject(const account::AccountPtr& account, const TxPtr& tx);
  template <class Body>
  Error pushAssetObjectsLeaving(const account::AccountPtr& account, const TxPtr& tx);
  // The incentive info of the round among the ledger's own (shard == this
  // ledger's) or the world's record of that shard; none when unknown.
  const roundstate::IncentiveInfo* findIncentiveInfo(ShardNum shard, RoundNum round);
  // The express transfers (kind 6) the account made out of the lead, and
  // what they took of it: their amounts and ten base fees each.
  std::vector<TxPtr> getDerivedExpressTxs(const Address& account, const Address& sender, const TxPtr& lead);
  types::Currency expressDeductions(const Address& account, const Address& sender, const TxPtr& lead);

  store::AccountsStorage& getAccountsStorage() { return storage.accountsStorage; }
  // The account's record whether alive or not (none when missing).
  account::AccountPtr rawAccount(const Address& addr) {
    auto [a, ok] = accounts.getRawAccount(addr);
    return ok ? a : nullptr;
  }

  // ---- borrowed from the ledger ----
  ITxPushLedger& ledger;
  account::Accounts& accounts;
  recvinfo::RecvInfoHolder& recvInfos;
  store::LedgerStorage& storage;
  roundstate::ShardEpochs& epochs;
  world::EvictedNodes& evicted;
  assets::AssetProcessor& assetProcessor;
  const ShardNum& shard;
  world::WorldInfo* const& worldInfo;
  ILedgerHoldTxChain* const& holdTxChain;
  const std::unique_ptr<LedgerExpressTxs>& expressTxs;

 private:
  std::vector<Address> genesisAccounts;
};

// A transaction's claim about the account's token balances: per token the
// amount moved (A) and the balance after (B), the stated token hash after the
// transaction and the proof linking the old hash to it.
struct tokenBalanceArg {
  const types::TokenValueABs* balances = nullptr;
  const Digest* hash = nullptr;
  types::MerkleProofMulti* proof = nullptr;
};

// A token argument over a copy of the record's proof (the check may
// reorder the proof's data; the record stays as it was signed).
struct txpushTokenArg {
  txpushTokenArg(const types::TokenValueABs* balances, const Digest* hash, const types::MerkleProofMulti* proof) {
    if (proof) ownProof = *proof;
    arg = tokenBalanceArg{balances, hash, proof ? &*ownProof : nullptr};
  }
  txpushTokenArg(const txpushTokenArg&) = delete;
  txpushTokenArg& operator=(const txpushTokenArg&) = delete;
  const tokenBalanceArg* get() const { return &arg; }

  std::optional<types::MerkleProofMulti> ownProof;
  tokenBalanceArg arg;
};

// The lead path's optional check: called with (a copy of) the account's
// latest balance before the amount is taken; it may change that copy.
using CommonTxChecker = std::function<Error(types::Currency& balance)>;

// (addToEnd, error): addToEnd is true when the transaction's height was the
// chain height.
std::pair<bool, Error> pushCommonTxBlock(TxPush& l, const account::AccountPtr& account, const TxPtr& tx,
                                         const Address* pTarget, const types::Currency* pAmount,
                                         const types::Currency* pBalance, const tokenBalanceArg* pTokenBals,
                                         const CommonTxChecker& optionalChecker);

// The follow path's optional check: the lead (none without a reference
// check), the received amount and the received token amounts; it may raise
// either.
using ActivateTxChecker =
    std::function<Error(const TxPtr& lead, types::Currency& recvAmount, types::TokenValues& recvTokens)>;

std::pair<bool, Error> subPushActivateTxBlock(TxPush& l, int riType, const account::AccountPtr& account,
                                              const TxPtr& tx, const types::Currency* pBalance,
                                              const tokenBalanceArg* pTokenBals, bool checkRefTx, bool checkAssign,
                                              bool checkAliveness, const ActivateTxChecker& optionalChecker);
inline std::pair<bool, Error> pushActivateTxBlock(TxPush& l, int riType, const account::AccountPtr& account,
                                                  const TxPtr& tx, const types::Currency* pBalance,
                                                  const tokenBalanceArg* pTokenBals, bool checkRefTx,
                                                  bool checkAliveness, const ActivateTxChecker& optionalChecker) {
  return subPushActivateTxBlock(l, riType, account, tx, pBalance, pTokenBals, checkRefTx, true, checkAliveness,
                                optionalChecker);
}

// --- activations that carry a VM result (txpush_vmresult.cpp) ---
// The kind's own check of a VM activation: the lead (none without a
// reference check), the confirmed VM result the activation takes, the
// contract's token balances after the run (for a contract account; empty
// otherwise) and the changeable received amount and tokens.
using ActivateVtxChecker =
    std::function<Error(const TxPtr& lead, const types::VmTxState& vtx, const types::TokenValues& contractTokens,
                        types::Currency& recvAmount, types::TokenValues& recvTokens)>;

// The follow path for the kinds that carry a VM result: the result named by
// the transaction must wait confirmed in the account's list, match the
// lead's round, return no negative amounts, create only tokens of its
// contract and, for a contract account, keep its balances; then the kind's
// checker runs.
std::pair<bool, Error> pushActivateVtxBlock(TxPush& l, int riType, const account::AccountPtr& account, const TxPtr& tx,
                                            const types::Currency* pBalance, const tokenBalanceArg* pTokenBals,
                                            bool checkRefTx, bool checkAssign, bool checkAliveness,
                                            const ActivateVtxChecker& optionalChecker);
// --- end of activations that carry a VM result ---

// The fee the kind pays at its round: the flat fee, or the size-based fee of
// the whole transaction for the size-based kinds (error 30 when the kind has
// none).
Result<types::Currency> txpushFeeOf(TxPush& l, const TxData& tx);

// The kind's record, none when the record is of another type.
template <class T>
const T* txpushBody(const TxPtr& tx) {
  return dynamic_cast<const T*>(tx.get());
}

// An account's share of a round's incentive: total x count / total count,
// zero when either count is zero.
types::Currency calculateIncentiveToReceive(const types::Currency& totalIncentive, uint32_t voteCastCount,
                                            uint32_t totalVoteCastCount);

// The same transaction: equal signed hashes (bodies included).
bool txpushSameTx(const TxData& a, const TxData& b);

// Whether mp proves the pivot-info leaf of (addr, voteCastCount,
// pivotSummaryHash) under root.
bool VerifyActivateIncentiveAmount(const Address& addr, uint32_t voteCastCount, const Digest& pivotSummaryHash,
                                   const Digest& root, const types::MerkleProof& mp);

}  // namespace qc::ledger::push
