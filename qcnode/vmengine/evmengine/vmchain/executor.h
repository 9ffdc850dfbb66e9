// The block executor: executes a contract block again from a given state
// root without touching the native ledger. Every native call a contract
// makes is answered from the block's next recorded function-call log entry
// (vmtypes/funclog.h); the block is accepted only when re-execution reaches
// the state root in its header, and the new trie nodes are then committed to
// the engine's EVM key-value database.
//
// One executor serves one block and one thread; the EVMs it opens call its
// hooks, so it must not move while they run.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "util/cerrors/error.h"
#include "vmengine/evmengine/evm/core/message.h"
#include "vmengine/evmengine/evm/core/vm/evm.h"
#include "vmengine/evmengine/vmtypes/funclog.h"
#include "vmengine/evmengine/vmchain/interfaces.h"
#include "vmengine/evmengine/vmtypes/block.h"

namespace qc::vmengine::evmengine::evm::core::state {
class Database;
class StateDB;
}  // namespace qc::vmengine::evmengine::evm::core::state

namespace qc::vmengine::evmengine::vmchain {

class EvmState;

// Gas limit of the block context of a replayed transaction.
inline constexpr uint64_t replayGasLimit = 1'000'000;

class BlockExecutor final : public StateContext {
 public:
  BlockExecutor(VmeContext& parent, std::shared_ptr<evm::ethdb::Database> levelDB);
  ~BlockExecutor() override;
  BlockExecutor(BlockExecutor&&) noexcept;
  BlockExecutor(const BlockExecutor&) = delete;
  BlockExecutor& operator=(const BlockExecutor&) = delete;

  // The new state root and the error: "Block Trie Root Hash Error" when the
  // computed root differs from the header's. onTx hears each replayed
  // transaction's result.
  std::pair<evm::common::Hash, Error> ApplyTransactions(const evm::common::Hash& prevRoot,
                                                        const vmtypes::Block& block,
                                                        const ApplyTxCallback& onTx = {});

  evm::core::state::StateDB* GetStateDB() override;
  std::unique_ptr<evm::core::vm::EVM> OpenEvm(const evm::core::Message& msg) override;
  // The block context OpenEvm hands to the EVM for a message.
  evm::core::vm::BlockContext MakeBlockContext(const evm::core::Message& msg);

  // The hooks.
  bool CanTransfer(evm::core::vm::StateDB& st, const evm::common::Address& addr, const evm::common::BigInt& amount);
  void Transfer(evm::core::vm::StateDB& st, const evm::common::Address& from, const evm::common::Address& to,
                const evm::common::BigInt& amount);
  Result<evm::common::BigInt> GetBalance(evm::core::vm::StateDB& st, const evm::common::Address& addr);
  evm::core::vm::TokenTransferFunc GetTransferTokenFunc(const evm::common::Address& target);
  Error TransferToken(evm::core::vm::StateDB& st, const evm::common::Address& from, const evm::common::Address& to,
                      const std::optional<evm::common::Address>& token, const evm::common::BigInt& amount);
  Error DepositWithdrawToVmeContract(evm::core::vm::StateDB& st, const evm::common::Address& from,
                                     const evm::common::Address& to, const std::optional<evm::common::Address>& token,
                                     const evm::common::BigInt& amount);
  Result<evm::common::Address> CreateToken(evm::core::vm::StateDB& st, const evm::common::BigInt& seed,
                                           const evm::common::BigInt& amount);
  Result<evm::common::BigInt> GetTokenAmount(evm::core::vm::StateDB& st, const evm::common::Address& token);
  Result<evm::common::BigInt> TokenPVSS(evm::core::vm::StateDB& st, const evm::common::Address& addr,
                                        const evm::common::BigInt& seed);

  // Takes over a block's entries and header without executing it.
  void SetBlock(const vmtypes::Block& block);
  int FuncLogCount() const { return funcLogCount_; }

 private:
  using VmFuncType = vmtypes::VmFuncType;
  // The next entry, consumed; none (with its contract-log line) when the
  // block has no list or every entry is used.
  const vmtypes::VmCallFuncLog* nextFuncLog(VmFuncType wanted);
  // The next entry's payload when it has the wanted type.
  std::optional<std::span<const uint8_t>> getFuncLog(VmFuncType wanted);
  void mismatch(VmFuncType wanted, VmFuncType got);
  // Applies a deposit or withdrawal of the engine's own contract as its
  // recorded entry says.
  Error replayDepositWithdraw(vmtypes::DepositWithdrawKind kind, evm::core::vm::StateDB& st,
                              const evm::common::Address& target, const evm::common::BigInt& amount);
  template <class... A>
  void contractLog(std::string_view format, const A&... args);

  VmeContext* parent_;
  std::shared_ptr<evm::ethdb::Database> levelDB_;
  std::shared_ptr<evm::core::state::Database> stateCache_;
  std::unique_ptr<evm::core::state::StateDB> stateDB_;
  std::unique_ptr<EvmState> evmState_;
  std::shared_ptr<vmtypes::Header> blockHeader_;
  std::vector<vmtypes::VmCallFuncLog> funcLogs_;
  int funcLogCount_ = 0;
  evm::core::Message txMsg_;
  // The deposit rule of the transaction whose EVM was opened last: the
  // same classification the recording hooks made.
  std::optional<vmtypes::DepositWithdrawRule> depositRule_;
};

BlockExecutor NewBlockExecutor(VmeContext& parent, std::shared_ptr<evm::ethdb::Database> levelDB);

}  // namespace qc::vmengine::evmengine::vmchain
