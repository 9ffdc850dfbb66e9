// The EVM execution context of one engine: the bridge between the engine
// object (Context) and its EVM.
//
// It owns the engine's contract database (the LevelDB folder "contract_db"
// inside the engine's VM ledger folder, "<data>/vm/contract_db"), the
// contract blocks in memory (VmContractChain), the state processor of the
// block being built (StateProc) and the map from the 20-byte Ethereum form of
// a contract address to its 24-byte native address.
//
// One block: OpenVmState opens the EVM state on the last committed block;
// InsertTx turns each native or wrapped Ethereum transaction into an
// executable one of the block; execution runs them over the block's one
// StateDB (OpenEvm builds each EVM, nothing is finalised between
// transactions); CloseVmState (Commit) packs the block, which finalises the
// StateDB once, appends it to the chain and advances lastStateHash and
// blockHeight.
//
// The EVM's block context: BlockNumber = blockHeight + 1, Time = the open
// state's round time, GasLimit 1,000,000, Difficulty 1, GetHash zero for
// every number, and Coinbase the engine id (not the host of the running
// node: the state root must not depend on which runner executes). The coin
// and token hooks are those of the current transfer state, its TokenPVSS
// the runners' common one over block number, time and engine id.
//
// Dump (ExportDB): every pair in key order as [u16 LE key length][key]
// [u16 LE value length][value], then 00 00, as one gzip stream. A key or
// value of 65,536 bytes or more cannot be written in that layout and fails
// the dump. ImportDB reads the same layout into one batch written at the end
// marker; a cut stream writes nothing.
//
// Everything runs on the node's processing thread; no lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "types/core/address.h"
#include "types/core/currency.h"
#include "types/assets/tokenlist.h"
#include "types/tx/txbase.h"
#include "util/cerrors/error.h"
#include "vmengine/evmengine/engine/context.h"
#include "vmengine/evmengine/evm/core/vm/evm.h"
#include "vmengine/evmengine/evm/params/config.h"
#include "vmengine/evmengine/exec/evmcontract.h"
#include "vmengine/evmengine/exec/evmdebug.h"
#include "vmengine/evmengine/exec/evmproc.h"
#include "vmengine/evmengine/exec/evmstate.h"
#include "vmengine/evmengine/exec/netstorage.h"
#include "vmengine/evmengine/vmchain/chain.h"
#include "vmengine/evmengine/vmchain/interfaces.h"
#include "vmengine/evmengine/vmtypes/block.h"
#include "vmengine/evmengine/vmtypes/ethtx.h"

namespace qc::vmengine::evmengine::engine {

// The key prefix of the receipts the contract database keeps for a block
// (followed by the block's 32-byte hash): their gas, transaction hashes and
// created contracts, and their logs as the runs of the block's own logs
// they hold, {"logRuns":[[first,count],...],"receipts":[<receipt, "logs":
// []>,...]}, the logs themselves kept once, in the block's record, and made
// whole again when they are read (their transaction, its place, the block).
// Receipts whose logs are no such run are kept whole: a JSON list of the
// receipts with their logs, as every record was written before.
inline constexpr std::string_view StoredReceiptsPrefix = "EvxReceipts";

// Gas limit of the EVM block context of every execution.
inline constexpr uint64_t evmBlockGasLimit = 1'000'000;

// The EVM for a message over a state database and a block context: the
// mainnet chain configuration with the engine's fixed interpreter rules
// (Homestead, EIP-150/155/158, Byzantium, Constantinople and Istanbul on;
// Petersburg and everything later off), default EVM configuration.
std::unique_ptr<evm::core::vm::EVM> NewEvm(evm::core::vm::StateDB& statedb, const evm::core::Message& msg,
                                           evm::core::vm::BlockContext blockCtx);

// The interpreter rules every EVM of the engine runs with.
const evm::params::Rules& EngineEvmRules();

// The time limit of one view of a contract (it changes nothing: eth_call,
// debug_viewContract, a peer's view), counted from its start less the time
// its call's own arguments took to read: a view keeps the whole view gas
// (evmGasLimitFlag) but its EVM stops it once the limit (the
// `evxviewtimeout` setting, evxrpc::ViewTimeLimit) has passed since its call
// began to be read, the time the call waited for the main loop not counted.
// A transaction's EVM gets none.
struct ViewTime {
  std::chrono::milliseconds limit{};  // 0: none
  std::chrono::steady_clock::time_point start;
  // The time its call's arguments took to read (none for a view that no
  // call of a front end asked for).
  std::chrono::steady_clock::duration read{};
  // From the setting, starting now, with the reading time of the call
  // being served (network::jsonrpc::RequestContext::argsRead).
  static ViewTime Now();
  // Makes the EVM a view's: it gets the limit less the reading time (none
  // when the limit is 0) and keeps no logs (EVM::DropLogs).
  void Limit(evm::core::vm::EVM& vm) const;
  // The view's error as its caller gets it: ErrExecutionTimeout becomes
  // "execution timeout" with the limit and the setting named, any other
  // error stays as it is.
  Error Answer(const Error& err) const;
};

// What the engine uses of its EVX mode context (the mode that takes wrapped
// Ethereum transactions); the EVX context implements it.
class IEvxContext {
 public:
  virtual ~IEvxContext() = default;
  virtual Result<evm::common::Hash> InsertTxFromLegacyTx(const vmtypes::EthLegacyTx& tx) = 0;
  // The highest nonce of the sender's Ethereum transactions the engine took
  // or ran, also before a restart; none when there is none; the store's
  // failure when what it keeps cannot be read.
  virtual Result<std::optional<uint64_t>> TakenNonce(const vmtypes::EthAddress& sender) = 0;
};

class EVMContext final : public IEVMContext,
                         public vmchain::EvmContext,
                         public vmchain::StateContext,
                         public exec::IEvmExecContext,
                         public exec::IStateProcParent {
 public:
  ~EVMContext() override;
  EVMContext(const EVMContext&) = delete;
  EVMContext& operator=(const EVMContext&) = delete;

  // ---- database
  // The contract database of the engine, opened (LevelDB: cache 100 MiB,
  // 100 file handles, writable); not stored.
  Result<std::shared_ptr<evm::ethdb::Database>> OpenLevelDB();
  // The contract database path (the argument plays no part).
  const std::string& GetPathDB(const types::Address& contract = {}) const { return dataPath; }
  // Closes mdb; clears the context's database when it is mdb.
  void CloseLevelDB(const std::shared_ptr<evm::ethdb::Database>& mdb);
  // Whether the contract database holds a value under the hash; opens one
  // for the query when none is open.
  bool HasStateData(const evm::common::Hash& hState);
  const std::shared_ptr<evm::ethdb::Database>& LevelDB() const { return levelDB; }
  // The open contract database, opened and kept when none is open.
  Result<std::shared_ptr<evm::ethdb::Database>> EnsureLevelDB();
  // Closes the contract database in use and works on db from now on.
  void ReplaceLevelDB(std::shared_ptr<evm::ethdb::Database> db);
  // The EVM's view of the open state (none without one).
  evm::core::vm::StateDB* EvmStateDB() { return stateProc ? evmState.get() : nullptr; }
  // Replaces the contract chain (the block sync's received chain).
  void SetContractChain(std::unique_ptr<vmchain::VmContractChain> chain) { vmContractChain = std::move(chain); }

  // ---- VM state
  Error OpenVmState();
  std::pair<evm::common::Hash, Error> CloseVmState() { return Commit(); }
  std::pair<evm::common::Hash, Error> Commit();
  Error OpenStateFromBlock(const vmtypes::Block& block);
  void SetLastStateHash(const std::optional<evm::common::Hash>& hash) { lastStateHash = hash.value_or(evm::common::Hash{}); }
  evm::common::Hash GetCurrentStateHash() const { return lastStateHash; }
  uint64_t BlockHeight() const { return blockHeight; }
  void SetBlockHeight(uint64_t h) { blockHeight = h; }
  exec::StateProc* GetStateProc() { return stateProc.get(); }
  // A block run over several passes: HoldReadState keeps the open state (the
  // last committed block's) as what the reads see (GetStateDB, and the
  // copies MakeEVMContextDummy makes for views) while the block runs on a
  // state opened beside it (OpenVmState, GetStateProc, EvmStateDB), so that
  // no read sees a half-run block; EndReadHold ends it: the held state is
  // dropped (the block committed, its state the open one now), or with
  // `restore` it is the open state again (the block given up). Nothing
  // without an open state.
  void HoldReadState();
  void EndReadHold(bool restore);
  bool HoldsReadState() const { return readProc != nullptr; }

  // ---- execution
  // An executable transaction of the open block from a native transaction or
  // a wrapped Ethereum one (kind 127); "Insert BlockTx Error" when none can
  // be built or no state is open.
  Result<vmtypes::TransactionPtr> InsertTx(const types::TxPtr& txData, const types::Address& contract,
                                           const types::Address& sender, const std::vector<uint8_t>& callFunc,
                                           const types::Currency& balance, const types::Currency& amount,
                                           const types::Currency& fuelLimit, const types::TokenValueABs& tokenAmounts);
  // The block context OpenEvm gives the EVM of a message.
  evm::core::vm::BlockContext MakeBlockContext(const evm::core::Message& msg);
  // The transfer state of the call being run (replaced per execution and
  // view); none until one is installed.
  void SetTransferState(std::unique_ptr<exec::evmTransferState> st) { transferState = std::move(st); }
  exec::evmTransferState* TransferState() { return transferState.get(); }
  void SetExtTransferDB(std::shared_ptr<exec::ExtTransferDB> db) { extTransferDB = std::move(db); }
  const std::shared_ptr<exec::ExtTransferDB>& ExtTransfer() const { return extTransferDB; }
  void SetDebugTxInfo(std::string info) { debugTxInfo = std::move(info); }

  // ---- remote contract storage
  // The client of the remote contract-storage server (none unless an
  // address was set, MakeVmEngineArgs::netStorageUrl).
  void SetNetStorage(std::shared_ptr<exec::NetStorage> client) { netStorage = std::move(client); }
  exec::NetStorage* GetNetStorage() const { return netStorage.get(); }
  // Fetches a contract's storage value under `key` from the remote server
  // into the contract database; "no remote contract storage" without a
  // client, "no contract database" without an open database.
  Error LoadRemoteStorageKey(std::span<const uint8_t> contract, const exec::NsHash& key);

  // ---- queries and maintenance
  // The contract chain read back from the block lastHash down its parents
  // (at most limitCount blocks, down to block 0): the number of blocks. A
  // header or a record of a block that does not read is the error naming
  // the block and the record; `unread` then gets the blocks from lastHash
  // down to that one. With baseMayLackParent the chain may begin at a block
  // whose parent's header is not stored (a chain taken by a state-trie
  // sync begins at the block it synced, whose parent it never held).
  Result<size_t> RestoreContractChain(const evm::common::Hash& lastHash, int limitCount, bool baseMayLackParent = false,
                                      std::vector<evm::common::Hash>* unread = nullptr);
  Result<std::shared_ptr<vmtypes::Block>> ReadBlockFromBlockHeader(const evm::common::Hash& blockHash,
                                                                   const vmtypes::Header& header);
  Result<std::vector<uint8_t>> ExportDB(evm::ethdb::KeyValueStore& mdb);
  Error ImportDB(evm::ethdb::KeyValueStore& mdb, std::span<const uint8_t> zbin);
  // Receipts of a block executed in EVX mode.
  void SetReceipt(const evm::common::Hash& blockHash, evm::core::types::Receipts receipts);
  // The receipts of a block as the contract database keeps them (under
  // StoredReceiptsPrefix and the block's hash), put into `w`: the batch
  // that also records the block as the chain's newest.
  static Error PutStoredReceipts(evm::ethdb::KeyValueWriter& w, const evm::common::Hash& blockHash,
                                 const evm::core::types::Receipts& receipts);
  // The receipts kept for a block; none when there are none; the store's
  // failure when it cannot be read, and an error naming the record when it
  // does not read back (its text does not decode, or the block's header or
  // logs it stands on do not read). Their logs are
  // made whole from `blockLogs`, the block's logs as its record keeps them
  // (read from `db` when none are given), in place.
  static Result<std::optional<evm::core::types::Receipts>> ReadStoredReceipts(
      evm::ethdb::KeyValueReader& db, const evm::common::Hash& blockHash,
      const std::vector<std::shared_ptr<evm::core::types::Log>>* blockLogs = nullptr);
  // Every trie node of the state at a root (the contract debug dumps).
  exec::CollectTrieFullFn CollectTrieFull();
  // The engine side of the contract debug log.
  exec::ContractLogSource LogSource() const;

  // ---- IEVMContext
  bool hasStateDB(const types::Digest& root) override;
  void executeRecvTxList(types::RoundNum recvRound, vmledger::VmReceiveList& recv) override;
  std::pair<std::optional<Bytes>, Error> ViewContract(const types::Address& contract, ByteView bakedCode,
                                                       const types::Address& sender, const Bytes& callFunc,
                                                       const Bytes& arg) override;
  Result<Bytes> GetEventLogJson(const types::Address& contract, const types::Digest& hash, uint64_t fromBlock,
                                uint64_t toBlock) override;
  // One contract debug line (also the vmchain::EvmContext and
  // IEvmExecContext slot).
  void Test_SaveContractLog(const types::Address& addr, const std::string& text) override;
  // How the engine executes a received list (the engine's contract
  // execution installs it); without one the list stays as it is.
  using ExecuteRecvTxListFn = std::function<void(types::RoundNum, vmledger::VmReceiveList&)>;
  void SetExecuteRecvTxList(ExecuteRecvTxListFn fn) { onExecuteRecvTxList = std::move(fn); }

  // ---- vmchain::EvmContext
  vmchain::VmContractChain* GetContractChain() override;
  std::shared_ptr<evm::ethdb::Database> GetEthDB() override;
  std::pair<types::Address, bool> GetEthToAddress(const vmtypes::EthAddress& addr) override;
  Result<evm::core::types::Receipts> GetReceipt(const evm::common::Hash& blockHash) override;
  evm::core::state::StateDB* GetStateDB() override;
  // Its contract database's (ethdb::KeyValueStore::ReadRefusal).
  Error ReadRefusal() override;
  vmchain::ChainBytes GetSysType() override;
  bool IsRunning() override { return stateProc != nullptr; }
  bool HeadIsCurrent() override;
  void SetTestNonce(uint64_t n) override { exec::MessageNonce() = n; }
  bool TestChargeBalance(const types::Address& addr, const types::Currency& amount) override;

  // ---- vmchain::StateContext
  // An EVM for a message over the open state, with the current transfer
  // state's hooks; none without an open state or a transfer state.
  std::unique_ptr<evm::core::vm::EVM> OpenEvm(const evm::core::Message& msg) override;

  // ---- IEvmExecContext
  std::map<vmtypes::EthAddress, types::Address>* ContractAddrConvMap() override {
    return contractAddrConvMap ? &*contractAddrConvMap : nullptr;
  }
  std::string DebugTxInfo() override { return debugTxInfo; }
  // Records the native contract an Ethereum address stands for.
  void MapEthAddress(const vmtypes::EthAddress& eth, const types::Address& native) {
    if (!contractAddrConvMap) contractAddrConvMap.emplace();
    (*contractAddrConvMap)[eth] = native;
  }

  // ---- IStateProcParent
  std::vector<std::pair<exec::EvmAddress, evm::common::BigInt>> TakeBalanceTestCharges() override;
  bool ContractLogOn() const override { return exec::Test_ContractLog.load(); }
  void SaveContractLog(const types::Address& addr, const std::string& text) override {
    Test_SaveContractLog(addr, text);
  }
  std::optional<types::Address> DebugHost() override;

  Context* Parent() const { return parent; }

 private:
  friend Result<std::shared_ptr<EVMContext>> MakeEVMContext(Context* parent, std::string dataPath,
                                                            ContractDBOpener opener);
  friend std::shared_ptr<EVMContext> MakeEVMContextDummy(EVMContext* evmc);
  EVMContext() = default;

  // A state on the parent block (Opening a state).
  Result<std::unique_ptr<exec::StateProc>> openStateDB();
  Result<std::unique_ptr<exec::StateProc>> openStateAt(const evm::common::Hash& stateHash, const evm::common::Hash& root,
                                                 uint64_t height, uint64_t roundTime);
  void setStateProc(std::unique_ptr<exec::StateProc> p);
  template <class... A>
  void debugLine(const types::Address& addr, std::string_view format, const A&... args);

  Context* parent = nullptr;
  std::shared_ptr<exec::NetStorage> netStorage;
  std::string dataPath;
  ContractDBOpener dbOpener;
  std::shared_ptr<evm::ethdb::Database> levelDB;
  uint64_t blockHeight = 0;
  evm::common::Hash lastStateHash{};
  std::unique_ptr<exec::StateProc> stateProc;
  // The state the reads see while a block runs over several passes.
  std::unique_ptr<exec::StateProc> readProc;
  // The EVM's view of stateProc's StateDB; remade with stateProc.
  std::unique_ptr<evm::core::vm::StateDB> evmState;
  std::unique_ptr<exec::evmTransferState> transferState;
  std::shared_ptr<exec::ExtTransferDB> extTransferDB;
  std::unique_ptr<vmchain::VmContractChain> vmContractChain;
  std::map<evm::common::Hash, evm::core::types::Receipts> vmReceiptChain;
  std::string debugTxInfo;
  std::optional<std::map<exec::EvmAddress, evm::common::BigInt>> BalanceTestCharge;
  std::optional<std::map<vmtypes::EthAddress, types::Address>> contractAddrConvMap;
  ExecuteRecvTxListFn onExecuteRecvTxList;
};

// The engine's EVM context over the contract database at dataPath (the
// engine's VM ledger folder followed by "/contract_db"); the failure, naming
// the store, when the database or the chain cannot be opened.
Result<std::shared_ptr<EVMContext>> MakeEVMContext(Context* parent, std::string dataPath,
                                                   ContractDBOpener opener = nullptr);
// A working copy for previews: same engine, database, last block and
// height, its own copy of the open state (of the held one while a block runs
// over several passes: EVMContext::HoldReadState; changes made through it
// never reach evmc's state), without the logs that state holds (its block's:
// StateProc::PreviewCopy), so that a copy costs the same after a block of a
// million logs as after an empty one; none without evmc or its database, or
// when no state can be opened.
std::shared_ptr<EVMContext> MakeEVMContextDummy(EVMContext* evmc);

// The contract database folder of a VM ledger folder.
std::string ContractDBPath(const std::string& vmLedgerFolder);

// The refusal of the contract database at dataPath as a damaged one, logged
// as critical: "store <dataPath> <what>: not opened, its folder left as it
// was (…)", `what` saying what the store holds against what the engine's
// ledger records, and the rest what the operator can do. A store that was
// `opened` to read it (LevelDB's open rewrites its own files, the data kept)
// is "not served, its data as it was (reading it opened it: …)".
Error RefuseContractStore(const std::string& dataPath, std::string_view what, bool opened);

}  // namespace qc::vmengine::evmengine::engine
