// The native coin and token hooks of the EVM for one execution.
//
// evmTransferState answers the hooks of the EVM's block context from the
// engine's coin and token store of the execution (an iTransferState, the
// vmTransferState of vmtransferstate.h) and, for the engine's own contract,
// from an optional outside asset store (ExtTransferDB). Every answer that
// comes from outside the EVM is appended to the function log of the block
// being built, in the forms of vmtypes/funclog.h, which a block replay reads
// back in order; a view (no function log, no store) writes nothing.
//
// Deposits and withdrawals to the engine's own contract (the native coin is
// named by the zero token address; each depositor's share is its balance in
// the EVM state):
//  - the deposits of one transaction never pass its carried amount in sum
//    (DepositWithdrawRule);
//  - a withdrawal above the withdrawer's EVM balance, or above the contract's
//    coin, is refused (7/0);
//  - every path writes one entry, also those through the outside store:
//    deposit credited 7/1; kept outside or answered zero 7/0; store failed
//    7/2; withdrawal done in the engine 8/1; done outside or answered zero
//    8/0; refused or failed 7/0.
//
// TokenPVSS takes the runners' common hook (MakeRunnerTokenPVSS over the
// block number, block time and engine id): no value that differs between
// runners enters it, and the logged value is the one every replay computes.
//
// The state lives for one execution or view; the hooks of BindHooks refer
// to it and must not outlive it. Processing thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "types/core/address.h"
#include "types/core/currency.h"
#include "util/cerrors/error.h"
#include "vmengine/evmengine/evm/core/vm/interface.h"
#include "vmengine/evmengine/exec/vmtransferstate.h"
#include "vmengine/evmengine/vmtypes/funclog.h"

namespace qc::vmengine::evmengine::exec {

using evm::core::vm::StateDB;
using EvmAddress = evm::common::Address;
using evm::common::BigInt;
using vmtypes::VmCallFuncLog;
using vmtypes::VmFuncType;

// The outside asset store of the engine's own contract; amounts in base units.
class ExtTransferDB {
 public:
  virtual ~ExtTransferDB() = default;
  virtual std::pair<BigInt, Error> Deposit(const types::Address& addr, const BigInt& amount) = 0;
  virtual std::pair<BigInt, Error> Search(const types::Address& addr) = 0;
  virtual std::pair<BigInt, Error> Withdraw(const types::Address& addr, const BigInt& amount) = 0;
};

using FuncLogCallBack = std::function<void(size_t index, VmFuncType type, const VmCallFuncLog& entry)>;

class evmTransferState {
 public:
  types::Address vmeId{};
  types::Address from{};
  types::Address caddr{};
  Currency amount;
  iTransferState* v = nullptr;                      // none in a view
  std::vector<VmCallFuncLog>* funcLogs = nullptr;  // none in a view
  FuncLogCallBack funcLogCallBack;
  std::shared_ptr<ExtTransferDB> extTransferDB;
  evm::core::vm::TokenPVSSFunc pvss;  // MakeRunnerTokenPVSS of the block

  // The first coin movement of `Transfer` that the store refused: the hook
  // has no result, so the execution is failed from it afterwards.
  Error transferErr;
  bool CanTransfer(StateDB& db, const EvmAddress& addr, const BigInt& value);
  void Transfer(StateDB& db, const EvmAddress& sender, const EvmAddress& recipient, const BigInt& value);
  Result<BigInt> GetBalance(StateDB& db, const EvmAddress& addr);
  Result<EvmAddress> CreateToken(StateDB& db, const BigInt& seed, const BigInt& value);
  Error TransferToken(StateDB& db, const EvmAddress& sender, const EvmAddress& recipient,
                      const std::optional<EvmAddress>& token, const BigInt& value);
  Error DepositWithdrawToVmeContract(StateDB& db, const EvmAddress& sender, const EvmAddress& recipient,
                                     const std::optional<EvmAddress>& token, const BigInt& value);
  Result<BigInt> GetTokenAmount(StateDB& db, const EvmAddress& token);
  Result<BigInt> TokenPVSS(StateDB& db, const EvmAddress& addr, const BigInt& seed);

  // DepositWithdrawToVmeContract for the engine's own contract (the engine
  // id but for the account-class byte), else TransferToken.
  evm::core::vm::TokenTransferFunc GetTransferTokenFunc();
  // Sets CanTransfer, Transfer, GetBalance, CreateToken, TransferToken,
  // GetTokenAmount and TokenPVSS of ctx to this state's hooks.
  void BindHooks(evm::core::vm::BlockContext& ctx);

  void addFuncLog(VmCallFuncLog entry);

 private:
  vmtypes::DepositWithdrawRule& rule();
  Error deposit(StateDB& db, const types::Address& depositor, const BigInt& value, const Currency& c);
  Error withdraw(StateDB& db, const types::Address& recipient, const BigInt& value, const Currency& c);
  std::optional<vmtypes::DepositWithdrawRule> rule_;
};

// True when a and b are one account but for the account-class byte.
bool IsVmeOwnContract(const types::Address& vmeId, const types::Address& contract);

// ---- debug names of called functions
// Fewer than 8 bytes: all as lower-case hex; else "%.4X...%X" of the first
// and the last 4 bytes.
std::string getFuncToString(types::ByteView input);
// Registers (or replaces) the name of a selector under "%.4X" of its bytes.
void SetDebugFuncName(types::ByteView selector, const std::string& name);
std::optional<std::string> GetDebugFuncName(types::ByteView input);
// The name registered under a selector key ("%.4X" of the call data).
std::optional<std::string> GetDebugFuncNameByKey(const std::string& key);

}  // namespace qc::vmengine::evmengine::exec
