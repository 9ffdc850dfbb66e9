// The two services of an engine's JSON-RPC front end: RpcEvx ("eth"), an
// Ethereum-style view of the engine, and NetAPI ("net"). Methods that read
// or change the engine hand their work to the main loop through the front
// end once the engine's EVM context runs; the others answer on the calling
// thread from what the main loop published.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "network/jsonrpc/jsonrpc.h"
#include "network/jsonrpc/jsontext.h"
#include "vmengine/evmengine/evxrpc/frontend.h"
#include "vmengine/evmengine/evxrpc/records.h"
#include "vmengine/evmengine/vmtypes/block.h"

namespace qc::vmengine::evmengine::vmchain {
class EvmContext;
class VmContractChain;
}
namespace qc::vmengine::evmengine::evm::core::state {
class StateDB;
}

namespace qc::vmengine::evmengine::evxrpc {

inline constexpr uint64_t chainId = 8;
inline const char* const ErrorStringVmeNotReady = "VME not ready";
// The test charge a balance query may record for an address without account
// (5 coins, 5 x 10^18 base units).
inline constexpr int64_t balanceTestCoins = 5;

// Test switch, off: "eth_getBalance" of an address without account records
// a test charge of balanceTestCoins for it.
void SetTestChargeOnBalance(bool on);
bool TestChargeOnBalance();
// Test switch, off: an accepted transaction hands the nonce the engine had
// taken from its sender before it (0 for none) to the EVM context as the
// nonce of the messages it executes.
void SetTestNonceFromRpc(bool on);
bool TestNonceFromRpc();

class RpcEvx {
 public:
  RpcEvx() = default;
  void SetParent(EvxRpcInfo* rpc, vmchain::VmeContext* context) {
    rpc_ = rpc;
    context_ = context;
  }
  // The engine's EVM context as the main loop published it (kept once known).
  vmchain::EvmContext* GetEvmContext();

  // ---- remote methods
  RpcValue ChainId();
  // The engine's newest block; "VME not ready" while its chain head is not its
  // current block (vmchain::EvmContext::HeadIsCurrent).
  Result<RpcValue> BlockNumber();
  Result<RpcValue> GasPrice(CallContext);
  Result<RpcValue> EstimateGas(CallContext, TransactionArgs args, std::optional<BlockNumberOrHash> block);
  RpcValue Echo(std::string text);
  // Blocks of the contract chain and their logs.
  // Answers that grow with what they read (a block's transactions, logs, a
  // receipt's logs) stop being written once they pass the call's answer
  // room (jsonrpc::AnswerRoom) and answer jsonrpc::AnswerTooLarge().
  Result<jsonrpc::RawJson> GetBlockByNumber(CallContext, evxrpc::BlockNumber number, bool fullTx);
  Result<jsonrpc::RawJson> GetBlockByHash(CallContext, Hash hash, bool fullTx);
  Result<jsonrpc::RawJson> GetLogs(CallContext, FilterCriteria crit);
  // State reads.
  // The block argument of the state reads is read (a malformed one is
  // refused) but not used: they answer from the engine's newest state.
  // Like every read of the engine, they answer "VME not ready" while its
  // EVM context does not run, and the store's failure while its store
  // cannot be read; a read the store fails under answers that failure,
  // never what the state gave without it.
  Result<RpcValue> GetBalance(CallContext, LenientAddressArg address, BlockNumberOrHash block);
  Result<RpcValue> GetCode(CallContext, AddressArg address, BlockNumberOrHash block);
  // The highest nonce the engine took or ran from the sender plus one (1
  // for none), from the engine's own state (VmeContext::TakenNonce).
  Result<RpcValue> GetTransactionCount(CallContext, AddressArg address, BlockNumberOrHash block);
  // Read-only contract calls through the engine.
  Result<RpcValue> Call(CallContext, TransactionArgs args, std::optional<BlockNumberOrHash> block);
  Result<RpcValue> ViewContract(CallContext, types::Address target, types::Address caller,
                                std::vector<uint8_t> callData);
  // Ethereum transactions of the contract chain and their receipts.
  Result<RpcValue> GetTransactionByHash(CallContext, Hash hash);
  Result<jsonrpc::RawJson> GetTransactionReceipt(CallContext, Hash hash);
  // A signed legacy Ethereum transaction handed to the engine; its hash.
  Result<RpcValue> SendRawTransaction(CallContext, hexutil::Bytes input);
  // The record accepted transactions go to (none: not recorded; the front
  // end's own, in the engine's folder, for the registered services).
  void SetSendRecord(SendRecord* r) { sent_ = r; }

  // The table of the remote methods above.
  static ServiceTable Table(const std::shared_ptr<RpcEvx>& self);

 private:
  // Whether the engine's EVM context runs (what the main loop published).
  bool ready();
  // Why the reads of the engine's store fail now (what the main loop
  // published); empty while they are served.
  Error storeRefusal();
  // Runs `work` on the main loop once the engine's EVM context runs, else
  // fails at once: with the store's failure while its reads fail
  // ("leveldb: closed: store ... did not open again ..."), otherwise with
  // "VME not ready".
  Error rpc2Main(const std::function<void()>& work);
  // Runs `read` on the main loop over the engine's state at `address`, once
  // the EVM context runs: "not found StateDB" for the zero address or while
  // the engine has no state.
  Result<RpcValue> readState(const types::Address& address,
                             const std::function<RpcValue(vmchain::EvmContext& evm, evm::core::state::StateDB& st,
                                                          const evm::common::Address& at)>& read);
  // Runs `work` over the contract chain (null: none) on the main loop.
  template <class T>
  Result<T> withChain(const std::function<Result<T>(const vmchain::VmContractChain*)>& work);

  EvxRpcInfo* rpc_ = nullptr;
  vmchain::VmeContext* context_ = nullptr;
  SendRecord* sent_ = nullptr;
  std::atomic<vmchain::EvmContext*> evmContext_{nullptr};
};

class NetAPI {
 public:
  uint64_t networkVersion = 0;
  RpcValue Listening() { return RpcValue(true); }
  RpcValue PeerCount() { return RpcValue("0x1"); }
  RpcValue Version() { return RpcValue(std::to_string(networkVersion + 1)); }
  static ServiceTable Table(const std::shared_ptr<NetAPI>& self);
};

// The JSON text of a contract block's record: its header fields, fixed
// values for difficulty and gas, the block number as its 8-byte nonce, no
// extra data, the block's own time, and "transactions": the hashes of its
// Ethereum transactions in block order, or their records with `fullTx`.
// None once the text passes `room` bytes (jsonrpc::AnswerRoom), where its
// writing stops.
std::optional<std::string> BlockJson(const vmtypes::Block& b, bool fullTx = false, size_t room = SIZE_MAX);
// The record of an Ethereum transaction of the chain at `index` of the
// block `blockHash` of height `number` (an all-zero hash: not in a block,
// and the three are null).
RpcValue TransactionRecord(const vmtypes::VmeTransaction& tx, const Hash& blockHash, uint64_t number, uint64_t index);
// The JSON text of a record of key-value pairs, keys in ascending order,
// the field named `listed` written by `writeListed` (false: it passed the
// room) in place of its value. None once the text passes `room` bytes,
// where its writing stops.
std::optional<std::string> SortedRecordJson(const std::map<std::string, RpcValue>& fields, std::string_view listed,
                                            const std::function<bool(jsonrpc::JsonTextWriter&)>& writeListed,
                                            size_t room);
// A log as its JSON form gives it, field for field, its address in the
// front end's form (AddressText).
RpcValue LogRecord(const evm::core::types::Log& l);
// Writes a list of logs, each as LogRecord gives it, straight into `w` (for
// answers of many thousand logs): false once the text `w` holds passes
// `room` bytes, where the writing stops.
bool WriteLogList(jsonrpc::JsonTextWriter& w, const std::vector<const evm::core::types::Log*>& logs,
                  size_t room = SIZE_MAX);
// The JSON text of a list of logs as WriteLogList writes it ([] when there
// are none); none once it passes `room` bytes.
std::optional<std::string> LogListJson(const std::vector<const evm::core::types::Log*>& logs, size_t room = SIZE_MAX);
// At least the bytes WriteLogList takes for a log (a 20-byte address, one
// digit a quantity).
size_t LogTextAtLeast(const evm::core::types::Log& l);
// The logs of the chain's blocks from `crit` (newest block first), only
// those of its addresses when it names some, kept alive by the list (on the
// main loop; the logs of committed blocks no longer change, so they may be
// written elsewhere); jsonrpc::AnswerTooLarge() as soon as their text
// would pass `room` bytes (LogTextAtLeast), with nothing written.
Result<std::vector<vmtypes::LogPtr>> ChainLogList(const vmchain::VmContractChain* chain, const FilterCriteria& crit,
                                                  size_t room = SIZE_MAX);
// The answer of a list of logs, as LogListJson writes it;
// jsonrpc::AnswerTooLarge() once it passes `room` bytes.
Result<jsonrpc::RawJson> LogsAnswer(const std::vector<vmtypes::LogPtr>& logs, size_t room = SIZE_MAX);

// "text @ <local time>" as eth_echo answers it.
std::string EchoText(const std::string& text);

}  // namespace qc::vmengine::evmengine::evxrpc
