// The chain methods of the "eth" service: blocks by number and hash, logs.
#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "network/jsonrpc/jsonrpc.h"
#include "network/jsonrpc/jsontext.h"
#include "vmengine/evmengine/evm/common/hexutil/hexutil.h"
#include "vmengine/evmengine/evxrpc/rpcevx.h"
#include "vmengine/evmengine/vmchain/chain.h"
#include "vmengine/evmengine/vmchain/interfaces.h"

namespace qc::vmengine::evmengine::evxrpc {

namespace {

constexpr uint64_t kBlockDifficulty = 1;
constexpr uint64_t kBlockGasLimit = 1000;
constexpr uint64_t kBlockGasUsed = 200;

// The block number as the header's 8-byte nonce (big-endian).
std::string blockNonce(uint64_t number) {
  std::array<uint8_t, 8> b{};
  for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<uint8_t>(number >> (8 * (b.size() - 1 - i)));
  return hexutil::Encode(b);
}

// The fields of a block's record but its transactions.
std::map<std::string, RpcValue> blockFields(const vmtypes::Block& b) {
  const vmtypes::Header& h = *b.GetHeader();
  const uint64_t number = b.NumberU64();
  // The coinbase is a node's address; Ethereum clients read a 20-byte miner.
  vmtypes::EthAddress miner{};
  std::copy(h.Coinbase.begin() + 4, h.Coinbase.end(), miner.begin());
  return {
      {"difficulty", RpcValue(hexutil::EncodeUint64(kBlockDifficulty))},
      {"extraData", RpcValue("0x")},
      {"gasLimit", RpcValue(hexutil::EncodeUint64(kBlockGasLimit))},
      {"gasUsed", RpcValue(hexutil::EncodeUint64(kBlockGasUsed))},
      {"hash", RpcValue(b.GetHash().Hex())},
      {"logsBloom", RpcValue(hexutil::Encode(h.Bloom))},
      {"miner", RpcValue(miner.MarshalText())},
      {"nonce", RpcValue(blockNonce(number))},
      {"number", RpcValue(hexutil::EncodeUint64(number))},
      {"parentHash", RpcValue(h.ParentHash.Hex())},
      {"receiptsRoot", RpcValue(h.ReceiptHash.Hex())},
      {"stateRoot", RpcValue(h.Root.Hex())},
      // The block's own time, not the time of the call.
      {"timestamp", RpcValue(hexutil::EncodeUint64(h.Time))},
      // Written in its place by BlockJson.
      {"transactions", RpcValue()},
      {"transactionsRoot", RpcValue(h.TxHash.Hex())},
  };
}

// Writes the block's Ethereum transactions in block order, their hashes or
// their records: false once the text passes `room`.
bool writeBlockTxs(jsonrpc::JsonTextWriter& w, const vmtypes::Block& b, bool fullTx, size_t room) {
  w.BeginArray();
  const vmtypes::Transactions& all = b.GetTransactions();
  for (size_t i = 0; i < all.size(); ++i) {
    const vmtypes::TransactionPtr& tx = all[i];
    if (!tx || !tx->Inner || tx->Inner->Type != vmtypes::TX_VME_TRANSACTION) continue;
    if (!fullTx) {
      w.HexBytes(tx->TxHash);
    } else if (auto vtx = std::dynamic_pointer_cast<vmtypes::VmeTransaction>(tx->Inner)) {
      w.Raw(jsonrpc::JsonText(TransactionRecord(*vtx, b.GetHash(), b.NumberU64(), i)));
    }
    if (w.size() > room) return false;
  }
  w.EndArray();
  return w.size() <= room;
}

bool namedAddress(const FilterCriteria& crit, const evm::common::Address& a) {
  if (crit.Addresses.empty()) return true;
  for (const types::Address& want : crit.Addresses)
    if (std::equal(want.begin(), want.end(), a.begin())) return true;
  return false;
}

}  // namespace

std::optional<std::string> SortedRecordJson(const std::map<std::string, RpcValue>& fields, std::string_view listed,
                                            const std::function<bool(jsonrpc::JsonTextWriter&)>& writeListed,
                                            size_t room) {
  jsonrpc::JsonTextWriter w;
  w.BeginObject();
  for (const auto& [name, value] : fields) {
    w.Key(name);
    if (name != listed) w.Raw(jsonrpc::JsonText(value));
    else if (!writeListed(w)) return std::nullopt;
    if (w.size() > room) return std::nullopt;
  }
  w.EndObject();
  if (w.size() > room) return std::nullopt;
  return w.Take();
}

std::optional<std::string> BlockJson(const vmtypes::Block& b, bool fullTx, size_t room) {
  return SortedRecordJson(blockFields(b), "transactions",
                          [&](jsonrpc::JsonTextWriter& w) { return writeBlockTxs(w, b, fullTx, room); }, room);
}

template <class T>
Result<T> RpcEvx::withChain(const std::function<Result<T>(const vmchain::VmContractChain*)>& work) {
  Result<T> out = T();
  Error err = rpc2Main([&] {
    vmchain::EvmContext* evm = GetEvmContext();
    out = work(evm ? evm->GetContractChain() : nullptr);
  });
  if (err) return err;
  return out;
}

namespace {

// A block's answer: null for none, too large past the room.
Result<jsonrpc::RawJson> blockAnswer(const vmchain::BlockPtr& b, bool fullTx, size_t room) {
  if (!b) return jsonrpc::RawJson{};
  std::optional<std::string> text = BlockJson(*b, fullTx, room);
  if (!text) return jsonrpc::AnswerTooLarge();
  return jsonrpc::RawJson{std::move(*text)};
}

}  // namespace

Result<jsonrpc::RawJson> RpcEvx::GetBlockByNumber(CallContext, evxrpc::BlockNumber number, bool fullTx) {
  const size_t room = jsonrpc::AnswerRoom();
  return withChain<jsonrpc::RawJson>([&](const vmchain::VmContractChain* chain) -> Result<jsonrpc::RawJson> {
    if (!chain) return Error::Text("chain is nil");
    vmchain::BlockPtr b;
    switch (number.value) {
      case LatestBlockNumber: b = chain->CurrentBlock(); break;
      case FinalizedBlockNumber: b = chain->GetLastBlock(); break;
      case EarliestBlockNumber: b = chain->EarliestBlock(); break;
      default:
        if (number.value > 0) b = chain->GetBlockFromHeight(static_cast<uint64_t>(number.value));
    }
    // A number the chain has no block at answers null.
    return blockAnswer(b, fullTx, room);
  });
}

Result<jsonrpc::RawJson> RpcEvx::GetBlockByHash(CallContext, Hash hash, bool fullTx) {
  const size_t room = jsonrpc::AnswerRoom();
  return withChain<jsonrpc::RawJson>([&](const vmchain::VmContractChain* chain) -> Result<jsonrpc::RawJson> {
    if (!chain) return Error::Text("chain is nil");
    // A hash the chain does not hold has no block: null, not some other block.
    return blockAnswer(chain->GetBlockFromHash(hash), fullTx, room);
  });
}

RpcValue LogRecord(const evm::core::types::Log& l) {
  namespace hexutil = evm::common::hexutil;
  RpcList topics;
  topics.reserve(l.Topics.size());
  for (const evm::common::Hash& t : l.Topics) topics.emplace_back(t.Hex());
  RpcObject o;
  o.reserve(9);
  o.emplace_back("address", AddressText(l.Address_));
  o.emplace_back("topics", std::move(topics));
  o.emplace_back("data", hexutil::Encode(l.Data));
  o.emplace_back("blockNumber", hexutil::EncodeUint64(l.BlockNumber));
  o.emplace_back("transactionHash", l.TxHash.Hex());
  o.emplace_back("transactionIndex", hexutil::EncodeUint64(l.TxIndex));
  o.emplace_back("blockHash", l.BlockHash.Hex());
  o.emplace_back("logIndex", hexutil::EncodeUint64(l.Index));
  o.emplace_back("removed", l.Removed);
  return RpcValue(std::move(o));
}

namespace {

// Writes one log as LogRecord gives it.
void writeLog(jsonrpc::JsonTextWriter& w, const evm::core::types::Log& l) {
  w.BeginObject();
  w.Key("address").HexBytes(AddressBytes(l.Address_));
  w.Key("topics").BeginArray();
  for (const evm::common::Hash& t : l.Topics) w.HexBytes(t);
  w.EndArray();
  w.Key("data").HexBytes(l.Data);
  w.Key("blockNumber").HexQuantity(l.BlockNumber);
  w.Key("transactionHash").HexBytes(l.TxHash);
  w.Key("transactionIndex").HexQuantity(l.TxIndex);
  w.Key("blockHash").HexBytes(l.BlockHash);
  w.Key("logIndex").HexQuantity(l.Index);
  w.Key("removed").Bool(l.Removed);
  w.EndObject();
}

// At least the bytes writeLog takes for `l`: its names, punctuation, the
// fixed-size fields and three quantities of up to 16 digits.
size_t logTextBound(const evm::core::types::Log& l) {
  constexpr size_t kFixed = 420;
  constexpr size_t kPerTopic = 2 * sizeof(evm::common::Hash) + 5;
  return kFixed + kPerTopic * l.Topics.size() + 2 * l.Data.size();
}

}  // namespace

bool WriteLogList(jsonrpc::JsonTextWriter& w, const std::vector<const evm::core::types::Log*>& logs, size_t room) {
  w.BeginArray();
  for (const evm::core::types::Log* l : logs) {
    writeLog(w, *l);
    if (w.size() > room) return false;
  }
  w.EndArray();
  return w.size() <= room;
}

size_t LogTextAtLeast(const evm::core::types::Log& l) {
  // {"address":"0x" and 40 digits, the names, the two hashes, one digit a
  // quantity, "removed":true}: 324 bytes.
  constexpr size_t kFixed = 300;
  constexpr size_t kPerTopic = 2 * sizeof(evm::common::Hash) + 4;
  return kFixed + kPerTopic * l.Topics.size() + 2 * l.Data.size();
}

std::optional<std::string> LogListJson(const std::vector<const evm::core::types::Log*>& logs, size_t room) {
  if (logs.empty()) return room >= 2 ? std::optional<std::string>("[]") : std::nullopt;
  // Room for the whole text, or for the part that passes `room`.
  size_t bound = 2;
  for (const evm::core::types::Log* l : logs) {
    bound += logTextBound(*l);
    if (bound > room) break;
  }
  jsonrpc::JsonTextWriter w(bound);
  if (!WriteLogList(w, logs, room)) return std::nullopt;
  return w.Take();
}

Result<std::vector<vmtypes::LogPtr>> ChainLogList(const vmchain::VmContractChain* chain, const FilterCriteria& crit,
                                                  size_t room) {
  if (!crit.Topics.empty()) return Error::Text("filters are not yet supported");
  if (!chain) return Error::Text("contract chain is nil");
  std::vector<vmchain::BlockPtr> blocks;
  if (crit.BlockHash) {
    // The logs of that one block.
    if (vmchain::BlockPtr b = chain->GetBlockFromHash(*crit.BlockHash)) blocks.push_back(b);
  } else {
    int64_t begin = crit.FromBlock.value_or(LatestBlockNumber);
    int64_t end = crit.ToBlock.value_or(LatestBlockNumber);
    if (vmchain::BlockPtr last = chain->GetLastBlock()) {
      const int64_t lastNumber = static_cast<int64_t>(last->NumberU64());
      if (end == LatestBlockNumber || end == FinalizedBlockNumber) end = lastNumber;
      if (begin == LatestBlockNumber || begin == FinalizedBlockNumber) begin = lastNumber;
    }
    if (static_cast<uint64_t>(end) < static_cast<uint64_t>(begin)) return Error::Text("the block number is not correct");
    blocks = chain->FindBlocks(static_cast<uint64_t>(begin), static_cast<uint64_t>(end));
  }
  std::vector<vmtypes::LogPtr> logs;
  // The brackets, and a comma after each log but the last.
  size_t atLeast = 1;
  for (const vmchain::BlockPtr& b : blocks) {
    if (!b || !b->Receipts()) continue;
    for (const vmtypes::LogPtr& l : *b->Receipts()) {
      if (!l || !namedAddress(crit, l->Address_)) continue;
      atLeast += LogTextAtLeast(*l) + 1;
      if (atLeast > room) return jsonrpc::AnswerTooLarge();
      logs.push_back(l);
    }
  }
  return logs;
}

Result<jsonrpc::RawJson> LogsAnswer(const std::vector<vmtypes::LogPtr>& logs, size_t room) {
  std::vector<const evm::core::types::Log*> ptrs;
  ptrs.reserve(logs.size());
  for (const vmtypes::LogPtr& l : logs) ptrs.push_back(l.get());
  std::optional<std::string> text = LogListJson(ptrs, room);
  if (!text) return jsonrpc::AnswerTooLarge();
  return jsonrpc::RawJson{std::move(*text)};
}

Result<jsonrpc::RawJson> RpcEvx::GetLogs(CallContext, FilterCriteria crit) {
  const size_t room = jsonrpc::AnswerRoom();
  // Found on the main loop, written here: the logs of committed blocks no
  // longer change, and the list keeps them.
  Result<std::vector<vmtypes::LogPtr>> logs = withChain<std::vector<vmtypes::LogPtr>>(
      [&](const vmchain::VmContractChain* chain) { return ChainLogList(chain, crit, room); });
  if (!logs.ok()) return logs.error();
  return LogsAnswer(*logs, room);
}

}  // namespace qc::vmengine::evmengine::evxrpc
