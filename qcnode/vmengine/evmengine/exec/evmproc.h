// The state processor of the contract block being built (StateProc) and the
// packing of contract blocks into the engine's contract database.
//
// A StateProc holds the EVM state opened at the parent block's root, the
// transactions executed into the block and the function logs that the
// native-ledger hooks wrote. Commit seals them into the next block:
//   1. pending test balance charges of the owner are credited;
//   2. the block's one state database is finalised and committed (nothing
//      finalises it between transactions, so a later transaction of the
//      block still sees the code of a contract self-destructed by an earlier
//      one);
//   3. the trie nodes of the new root are written to the contract database;
//   4. body, receipt logs (in execution order over the whole block),
//      function logs, header and one lookup entry per transaction go into one
//      write batch, written at once.
// A failed state, trie or batch write fails Commit: no block is returned, so
// the owner appends nothing to its chain; the processor is spent then (its
// lists are emptied either way) and the owner reopens the state from the last
// stored block.
//
// Stored records, each under the Keccak-256 of its value (no prefix):
//   header   RLP [Root, ParentHash, TxHash, ReceiptHash, FuncLogHash, Bloom,
//            Number, Time, Coinbase]; its key is the block hash
//   body     RLP list of the transactions' items back to back
//   receipts RLP list of logs, each [address, topics, data]
//   funclogs RLP list of byte strings
//   lookup   "l" + transaction hash -> block number, big-endian, no leading
//            zeros (empty for 0)
// Records are content-addressed: equal records of two blocks are one entry.
//
// Everything runs on the engine's processing thread; a StateProc is used by
// one caller at a time. The cross-check tables of DebugReceipts and
// DebugStateHashs are process-wide and guarded by a lock of their own.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "types/core/address.h"
#include "util/cerrors/error.h"
#include "vmengine/evmengine/evm/common/types.h"
#include "vmengine/evmengine/evm/core/state/statedb.h"
#include "vmengine/evmengine/evm/core/types/receipt.h"
#include "vmengine/evmengine/evm/ethdb/database.h"
#include "vmengine/evmengine/vmtypes/block.h"

namespace qc::vmengine::evmengine::exec {

namespace evmstate = evm::core::state;
using EvmHash = evm::common::Hash;
using EvmAddress = evm::common::Address;
using EvmLogPtr = std::shared_ptr<evm::core::types::Log>;
using vmtypes::VmCallFuncLog;

// What Commit needs of the execution context that owns the processor.
class IStateProcParent {
 public:
  virtual ~IStateProcParent() = default;
  // The pending test balance charges (address, amount); the owner drops them.
  virtual std::vector<std::pair<EvmAddress, evm::common::BigInt>> TakeBalanceTestCharges() = 0;
  // Whether the contract debug log is on.
  virtual bool ContractLogOn() const = 0;
  // One line of the contract debug log of an address.
  virtual void SaveContractLog(const types::Address& addr, const std::string& text) = 0;
  // The host address of the engine being processed (the cross-checks of
  // nodes of one process); none when no engine registered itself.
  virtual std::optional<types::Address> DebugHost() = 0;
};

class StateProc {
 public:
  // The state at `root` over `db` (a caching state database over `mdb`).
  static Result<std::unique_ptr<StateProc>> Open(IStateProcParent* parent, std::shared_ptr<evm::ethdb::KeyValueStore> mdb,
                                                 std::shared_ptr<evmstate::Database> db, const EvmHash& stateHash,
                                                 const EvmHash& root, uint64_t blockHeight, uint64_t roundTime,
                                                 const types::Address& coinBase);

  Result<std::shared_ptr<vmtypes::Block>> Commit();
  Error InsertTx(vmtypes::TransactionPtr tx);
  // 2 after a read access, else 1 after a write access, else 0.
  int8_t GetAccessType() const;
  void ClearAccessType();
  // A processor for execution only (never committed): shares the state
  // database; with copyTxs shares the transaction list and copies the
  // function logs, else both start empty.
  std::unique_ptr<StateProc> Copy(bool copyTxs) const;
  // A processor for previews: its own copy of the state and of both lists,
  // so nothing it runs reaches this processor's state. The copy leaves out
  // the state's logs (those of the block it committed, while it is the one
  // the reads see): a preview keeps only the logs it makes, and a view none.
  std::unique_ptr<StateProc> PreviewCopy() const;

  evmstate::StateDB& StateDB() { return *stateDB; }
  const std::shared_ptr<evmstate::StateDB>& StateDBPtr() const { return stateDB; }
  // The list the transfer hooks append to.
  const std::shared_ptr<std::vector<VmCallFuncLog>>& FuncLogs() const { return vmFuncLogs; }
  const std::shared_ptr<vmtypes::Transactions>& TxList() const { return txList; }
  uint64_t BlockHeight() const { return blockHeight; }
  void SetBlockHeight(uint64_t h) { blockHeight = h; }
  uint64_t RoundTime() const { return roundTime; }
  // The block time the next executions see (a mode's own time per transaction).
  void SetRoundTime(uint64_t t) { roundTime = t; }
  const EvmHash& StateHash() const { return stateHash; }
  const EvmHash& Root() const { return root; }
  const types::Address& CoinBase() const { return coinBase; }

 private:
  StateProc() = default;
  void contractLog(const std::string& text);

  EvmHash stateHash{};
  EvmHash root{};
  std::shared_ptr<evm::ethdb::KeyValueStore> mdb;
  std::shared_ptr<evmstate::Database> db;
  std::shared_ptr<evmstate::StateDB> stateDB;
  uint64_t blockHeight = 0;
  uint64_t roundTime = 0;
  std::shared_ptr<vmtypes::Transactions> txList = std::make_shared<vmtypes::Transactions>();
  std::shared_ptr<std::vector<VmCallFuncLog>> vmFuncLogs = std::make_shared<std::vector<VmCallFuncLog>>();
  types::Address coinBase{};
  IStateProcParent* parent = nullptr;
};

// A packed record: its bytes and its Keccak-256; none for an empty list.
struct PackedRecord {
  std::vector<uint8_t> data;
  EvmHash hash{};
};

// The contract-log sink of the pack functions: none logs nothing.
Result<std::optional<PackedRecord>> packBlockBody(const vmtypes::Transactions& txs, IStateProcParent* log = nullptr);
// Also the bloom of the logs.
Result<std::optional<std::pair<PackedRecord, evm::core::types::Bloom>>> packBlockReceipts(
    const std::vector<EvmLogPtr>& logs, IStateProcParent* log = nullptr, uint64_t height = 0);
Result<std::optional<PackedRecord>> packBlockFuncLogs(const std::vector<VmCallFuncLog>& logs,
                                                      IStateProcParent* log = nullptr);

Result<vmtypes::Transactions> unpackBlockBody(evm::ethdb::KeyValueReader& db, const EvmHash& hash);
Result<std::vector<EvmLogPtr>> unpackBlockReceipts(evm::ethdb::KeyValueReader& db, const EvmHash& hash);
Result<std::vector<VmCallFuncLog>> unpackBlockFuncLogs(evm::ethdb::KeyValueReader& db, const EvmHash& hash);

// The header stored under a block hash.
Result<vmtypes::Header> GetBlockHeader(evm::ethdb::KeyValueReader& db, const EvmHash& hash);

// "l" + transaction hash -> the block number (big-endian, no leading zeros)
// for every transaction of the block. A failed put is returned.
Error WriteTxLookupEntriesByBlock(evm::ethdb::KeyValueWriter& batch, const vmtypes::Block& block);

// Cross-checks between nodes of one process (contract debug log on, a host
// registered): the receipt hash and the block hash of a height are recorded
// per host, and every other host with a different value is logged.
void DebugReceipts(IStateProcParent& log, uint64_t height, const EvmHash& receiptHash,
                   const std::vector<EvmLogPtr>& logs);
void DebugStateHashs(IStateProcParent& log, uint64_t height, const EvmHash& stateHash);

}  // namespace qc::vmengine::evmengine::exec
