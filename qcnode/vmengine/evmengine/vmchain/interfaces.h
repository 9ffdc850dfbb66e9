// The interfaces through which block execution and the VM engine see each
// other:
//  - VmeContext: the engine as block execution sees it (implemented by the
//    engine object);
//  - StateContext: what the engine's transaction execution needs from
//    whoever runs a block (implemented by BlockExecutor and by the engine's
//    EVM contexts);
//  - EvmContext: the engine's EVM services (implemented by the engine's EVM
//    context).
// The EVM runs against its own state interface (vm::StateDB); EvmState
// (vmchain/evmstate.h) presents a world state (state::StateDB) through it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "types/core/address.h"
#include "types/core/currency.h"
#include "util/cerrors/error.h"
#include "vmengine/evmengine/evm/common/types.h"
#include "vmengine/evmengine/evm/core/message.h"
#include "vmengine/evmengine/evm/core/types/receipt.h"
#include "vmengine/evmengine/evm/core/vm/evm.h"
#include "vmengine/evmengine/vmtypes/block.h"
#include "vmengine/evmengine/vmtypes/ethtx.h"

namespace qc::vmengine::evmengine::evm::core::state {
class StateDB;
}
namespace qc::vmengine::evmengine::evm::ethdb {
class Database;
}

namespace qc::vmengine::evmengine::vmchain {

class VmContractChain;
class StateContext;
class EvmContext;

using ChainBytes = std::vector<uint8_t>;

// Called after each executed transaction: its index in the list, the
// transaction, its execution result (none when it could not be executed)
// and the execution error.
using ApplyTxCallback = std::function<void(int index, const vmtypes::TransactionPtr& tx,
                                           const vmtypes::ExecutionResult* result, const Error& err)>;

class VmeContext {
 public:
  virtual ~VmeContext() = default;
  // Executes the transactions in order through ctx; false for an empty list.
  virtual bool ApplyTransactions(StateContext& ctx, const vmtypes::Transactions& txs,
                                 const ApplyTxCallback& callback) = 0;
  // The engine's EVM context; none while it has none.
  virtual EvmContext* GetEVMContext() = 0;
  // Why the engine serves nothing of its store now, naming the store (and
  // the record that does not read): a store the engine refused at its start
  // and runs without, or one whose reads fail (EvmContext::ReadRefusal);
  // empty while it is served.
  virtual Error StoreRefusal();
  virtual types::Address GetNodeHost() = 0;
  virtual types::Address GetVmeId() = 0;
  virtual Result<evm::common::Hash> InsertLegacyTx(const vmtypes::EthLegacyTx& tx) = 0;
  // The highest nonce of the sender's Ethereum transactions the engine took
  // or ran, from its own state (kept across a restart); none when there is
  // none or the engine takes no Ethereum transactions; the failure of its
  // store, naming it, when what it keeps cannot be read.
  virtual Result<std::optional<uint64_t>> TakenNonce(const vmtypes::EthAddress& sender) = 0;
  // An EVM for one message over statedb, which must outlive it.
  virtual std::unique_ptr<evm::core::vm::EVM> NewEvm(evm::core::vm::StateDB& statedb,
                                                     const evm::core::Message& msg,
                                                     evm::core::vm::BlockContext blockCtx) = 0;
  virtual void Test_SaveContractLog(const types::Address& contract, const std::string& text) = 0;
  virtual Result<ChainBytes> ViewContract(const types::Address& contract, const types::Address& sender,
                                          const ChainBytes& callFunc, const ChainBytes& arg) = 0;
};

class StateContext {
 public:
  virtual ~StateContext() = default;
  // The state the transactions run against; none when there is none.
  virtual evm::core::state::StateDB* GetStateDB() = 0;
  // An EVM for the message over this context's state.
  virtual std::unique_ptr<evm::core::vm::EVM> OpenEvm(const evm::core::Message& msg) = 0;
};

class EvmContext {
 public:
  virtual ~EvmContext() = default;
  virtual VmContractChain* GetContractChain() = 0;
  // The EVM database of the running state processor; none when not running.
  virtual std::shared_ptr<evm::ethdb::Database> GetEthDB() = 0;
  // The 24-byte address recorded for a 20-byte Ethereum address, and
  // whether one is recorded.
  virtual std::pair<types::Address, bool> GetEthToAddress(const vmtypes::EthAddress& addr) = 0;
  // The receipts kept for a block; empty when there are none; the failure
  // of its store, naming it, when they cannot be read.
  virtual Result<evm::core::types::Receipts> GetReceipt(const evm::common::Hash& blockHash) = 0;
  virtual evm::core::state::StateDB* GetStateDB() = 0;
  virtual ChainBytes GetSysType() = 0;
  virtual bool IsRunning() = 0;
  // Why the reads of its store fail now (a store that did not open again
  // after a failed write, which this tries again at most once a second),
  // naming the store; empty while they are served.
  virtual Error ReadRefusal() { return {}; }
  // Whether its contract chain's head is the engine's current block: its
  // state runs, or the engine has executed nothing yet (a committee engine
  // opens its state at its first executed transaction; its chain, or the
  // one an engine making its own blocks records, goes no further than block
  // 0). Not so for a store behind what the engine's ledger records as
  // executed, nor for a chain read back at a start before the state runs.
  virtual bool HeadIsCurrent() = 0;
  virtual void SetTestNonce(uint64_t nonce) = 0;
  virtual bool TestChargeBalance(const types::Address& addr, const types::Currency& amount) = 0;
  virtual void Test_SaveContractLog(const types::Address& contract, const std::string& text) = 0;
};

inline Error VmeContext::StoreRefusal() {
  EvmContext* evm = GetEVMContext();
  return evm ? evm->ReadRefusal() : Error{};
}

}  // namespace qc::vmengine::evmengine::vmchain
