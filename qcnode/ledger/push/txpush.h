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
// one. A failure changes nothing. Node processing thread only; no locks.
#pragma once

#include <functional>
#include <optional>
#include <utility>

#include "ledger/account/account.h"
#include "types/currency.h"
#include "types/merkle.h"
#include "types/tokenlist.h"
#include "types/tx.h"
#include "types/vmtxstate.h"

namespace qc::ledger {

using types::Address;
using types::Digest;
using types::TxData;
using types::TxPtr;

class Ledger;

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
std::pair<bool, Error> pushCommonTxBlock(Ledger& l, const account::AccountPtr& account, const TxPtr& tx,
                                         const Address* pTarget, const types::Currency* pAmount,
                                         const types::Currency* pBalance, const tokenBalanceArg* pTokenBals,
                                         const CommonTxChecker& optionalChecker);

// The follow path's optional check: the lead (none without a reference
// check), the received amount and the received token amounts; it may raise
// either.
using ActivateTxChecker =
    std::function<Error(const TxPtr& lead, types::Currency& recvAmount, types::TokenValues& recvTokens)>;

std::pair<bool, Error> subPushActivateTxBlock(Ledger& l, int riType, const account::AccountPtr& account,
                                              const TxPtr& tx, const types::Currency* pBalance,
                                              const tokenBalanceArg* pTokenBals, bool checkRefTx, bool checkAssign,
                                              bool checkAliveness, const ActivateTxChecker& optionalChecker);
inline std::pair<bool, Error> pushActivateTxBlock(Ledger& l, int riType, const account::AccountPtr& account,
                                                  const TxPtr& tx, const types::Currency* pBalance,
                                                  const tokenBalanceArg* pTokenBals, bool checkRefTx,
                                                  bool checkAliveness, const ActivateTxChecker& optionalChecker) {
  return subPushActivateTxBlock(l, riType, account, tx, pBalance, pTokenBals, checkRefTx, true, checkAliveness,
                                optionalChecker);
}

// --- activations that carry a VM result (txpush_vmresult.cpp) ---
// The check of a contract's coin and token balances against a VM result:
// what the contract held (orgBalance, orgTokenBalances) and what came in
// (recvAmount, recvTokenAmounts) must be exactly what the result keeps
// (Balance, TokenBalances) and sends on (transfers, the caller's return),
// with the tokens it creates added. Answers the contract's token balances
// after the run (positive ones, ascending by id). Every amount of the
// result must be non-negative and every token index inside its table, and
// a token the contract held must stay listed in TokenBalances (zero when
// it all went out), since the contract's token list is read back from its
// newest record of each token.
Result<types::TokenValues> verifyVtxInOutBalances(const types::Currency& orgBalance,
                                                  const types::Currency& recvAmount,
                                                  const types::TokenValues& orgTokenBalances,
                                                  const types::TokenValues& recvTokenAmounts,
                                                  const types::VmTxState& refVtx);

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
std::pair<bool, Error> pushActivateVtxBlock(Ledger& l, int riType, const account::AccountPtr& account, const TxPtr& tx,
                                            const types::Currency* pBalance, const tokenBalanceArg* pTokenBals,
                                            bool checkRefTx, bool checkAssign, bool checkAliveness,
                                            const ActivateVtxChecker& optionalChecker);
// --- end of activations that carry a VM result ---

// The fee the kind pays at its round: the flat fee, or the size-based fee of
// the whole transaction for the size-based kinds (error 30 when the kind has
// none).
Result<types::Currency> txpushFeeOf(Ledger& l, const TxData& tx);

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

}  // namespace qc::ledger
