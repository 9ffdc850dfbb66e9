// Execution of VM transactions through the EVM and their receipts.
//
// ExecuteTx turns one transaction into an EVM message, opens an EVM through
// the caller's state context, runs the matching entry point and reports the
// gas figures, the return data and the EVM's error. No gas is bought before
// the EVM is entered and none is refunded after it (the gas price is 0).
//   - creation (kinds 41 and 42): CreateQuarn at the address that the native
//     ledger gave the contract; kind 127 without a recipient: Create at the
//     address derived from the sender and its nonce;
//   - call: the sender's nonce is raised by one first (it stays when the call
//     fails), then CallQuarn (Call for kind 127).
// At most one token enters the EVM per transaction: the single token of a
// transaction, else the zero token id with amount 0.
//
// ApplyTransactions runs a list in order over the one state of the block:
// each transaction is named for the logs it emits, nothing is finalised
// between transactions (that is the block commit's work), and an error does
// not stop the list; ApplyTransactionsFrom runs it in parts, one call each. CreateReceipt makes the Ethereum-style receipt of one
// result.
//
// Everything runs on the caller's thread: a state context serves one
// transaction at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "types/core/address.h"
#include "types/core/currency.h"
#include "util/cerrors/error.h"
#include "vmengine/evmengine/evm/core/message.h"
#include "vmengine/evmengine/evm/core/types/receipt.h"
#include "vmengine/evmengine/vmchain/interfaces.h"
#include "vmengine/evmengine/vmtypes/block.h"

namespace qc::vmengine::evmengine::exec {

inline constexpr uint8_t TX_CREATE_CONTRACT_KIND = 41;
inline constexpr uint8_t TX_CREATE_CONTRACT_FEE_KIND = 42;
inline constexpr uint8_t TX_CALL_CONTRACT_KIND = 43;
inline constexpr uint8_t TX_CALL_CONTRACT_FEE_KIND = 44;
inline constexpr uint8_t TX_LEGACY_TYPE = 127;

inline const Error ErrLegacyTxType = Error::Text("Transaction type error (TX_LEGACY_TYPE)");

// What execution uses of the engine's EVM context beyond the state context:
// the state context handed to ExecuteTx is checked for it.
class IEvmExecContext {
 public:
  virtual ~IEvmExecContext() = default;
  // The map from 20-byte EVM addresses to native contract addresses; none
  // when the context keeps none.
  virtual std::map<vmtypes::EthAddress, types::Address>* ContractAddrConvMap() = 0;
  // The context's description of the transaction being run.
  virtual std::string DebugTxInfo() = 0;
  virtual void Test_SaveContractLog(const types::Address& addr, const std::string& text) = 0;
};

// The contract debug log as execution writes it; an unset switch is off.
struct ExecContractLog {
  std::function<bool()> On;
  // The package writer (lines of state contexts other than an EVM context).
  std::function<void(const types::Address&, const std::string&)> Save;
  // The text of a call's function (its call data).
  std::function<std::string(const std::vector<uint8_t>&)> FuncText;
  // The function name registered under a selector key ("%.4X" of the data).
  std::function<std::optional<std::string>(const std::string&)> FuncName;
};
ExecContractLog& ContractLogHooks();

using ExecOutcome = std::pair<std::shared_ptr<vmtypes::ExecutionResult>, Error>;

// The result (none only for a kind-127 transaction without a wrapped
// Ethereum transaction, or when the context has no state or EVM) and the
// EVM's error.
// The process-wide nonce every execution message carries (the nonce check
// is off); 0 unless a test sets it (SetTestNonce).
uint64_t& MessageNonce();

// EVM gas of an amount of fuel: the magnitude in base units times 10,000,
// low 64 bits; 0 for a zero amount.
uint64_t convGas_Quarn2EVM(const types::Currency& fuel);

ExecOutcome ExecuteTx(vmchain::StateContext& ctx, const vmtypes::TransactionPtr& tx);

// False for an empty list; every outcome goes to the callback.
bool ApplyTransactions(vmchain::StateContext& ctx, const vmtypes::Transactions& txs,
                       const vmchain::ApplyTxCallback& callback);
// Part of a list, as ApplyTransactions runs it (each transaction named by its
// place in the whole list, its outcome to the callback): from `from` on, one
// after the other while `more` (none: always) says to go on after each; the
// place of the first not run (txs.size() once all ran). Run part after part
// over one state, the list ends as ApplyTransactions would leave it.
size_t ApplyTransactionsFrom(vmchain::StateContext& ctx, const vmtypes::Transactions& txs, size_t from,
                             const std::function<bool()>& more, const vmchain::ApplyTxCallback& callback);

std::pair<std::shared_ptr<evm::core::types::Receipt>, Error> CreateReceipt(
    vmchain::StateContext& ctx, uint64_t txIndex, const evm::common::Hash& root, const evm::common::BigInt& blockNumber,
    const evm::common::Hash& blockHash, const vmtypes::ExecutionResult& result);

// The token a transaction carries into the EVM.
std::pair<types::TokenID, evm::common::BigInt> getQuarnTokenFromTx(const vmtypes::Transaction& tx);

// One line describing a message for the contract log.
std::string getMsgLog(const evm::core::Message& msg);

}  // namespace qc::vmengine::evmengine::exec
