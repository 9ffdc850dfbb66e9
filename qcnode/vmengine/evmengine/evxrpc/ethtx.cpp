// The transaction methods of the "eth" service: an Ethereum transaction of
// the contract chain by its hash, and its receipt.
#include <atomic>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "ledger/store/failedwrites.h"
#include "network/jsonrpc/jsonrpc.h"
#include "types/contractlog/contractlog.h"
#include "util/clog/countedline.h"
#include "util/strfmt/strfmt.h"
#include "vmengine/evmengine/evm/core/rawdb/accessors.h"
#include "vmengine/evmengine/evm/ethdb/database.h"
#include "vmengine/evmengine/evm/rlp/decode.h"
#include "vmengine/evmengine/evxrpc/rpcevx.h"
#include "vmengine/evmengine/vmchain/chain.h"
#include "vmengine/evmengine/vmchain/interfaces.h"

namespace qc::vmengine::evmengine::evxrpc {

namespace {

namespace store = ledger::store;

// Where the transaction lies: the Ethereum transaction, its block's number,
// its position and the block's hash.
struct foundTx {
  std::shared_ptr<vmtypes::VmeTransaction> tx;
  uint64_t number = 0;
  uint64_t index = 0;
  Hash blockHash{};
};

// None for a hash of no transaction of the chain (or without an EVM
// context); the store's failure, naming it, when its lookup cannot be read
// (never "no such transaction").
Result<std::optional<foundTx>> readTransaction(vmchain::EvmContext* evm, const Hash& hash) {
  auto db = evm ? evm->GetEthDB() : nullptr;
  const vmchain::VmContractChain* chain = evm ? evm->GetContractChain() : nullptr;
  if (!db || !chain) return std::optional<foundTx>{};
  const Result<std::optional<uint64_t>> number = evm::rawdb::ReadTxLookupEntry(*db, hash);
  if (!number.ok()) return number.error();
  if (!*number) return std::optional<foundTx>{};
  vmchain::BlockPtr b = chain->GetBlockFromHeight(**number);
  if (!b) return std::optional<foundTx>{};
  const vmtypes::Transactions& txs = b->GetTransactions();
  for (size_t i = 0; i < txs.size(); ++i) {
    if (!txs[i] || txs[i]->TxHash != hash) continue;
    auto vtx = std::dynamic_pointer_cast<vmtypes::VmeTransaction>(txs[i]->Inner);
    if (!vtx) continue;
    return std::optional<foundTx>(foundTx{std::move(vtx), **number, i, b->GetHash()});
  }
  return std::optional<foundTx>{};
}

RpcValue optAddress(const std::optional<vmtypes::EthAddress>& a) {
  return a ? RpcValue(a->MarshalText()) : RpcValue();
}

RpcValue bigQuantity(const vmtypes::OptBig& b) { return RpcValue(hexutil::EncodeBig(b.value_or(vmtypes::BigInt(0)))); }

bool zeroHash(const Hash& h) { return h == Hash{}; }

// The Ethereum type of the transactions the engine takes: legacy, in the
// transaction's record and in its receipt alike.
constexpr uint64_t kEthTxType = 0;

std::atomic<bool> testNonceFromRpc{false};

}  // namespace

void SetTestNonceFromRpc(bool on) { testNonceFromRpc = on; }
bool TestNonceFromRpc() { return testNonceFromRpc.load(); }

Result<RpcValue> RpcEvx::SendRawTransaction(CallContext, hexutil::Bytes input) {
  Result<RpcValue> out = RpcValue();
  Error err = rpc2Main([&] {
    vmtypes::EthLegacyTx tx;
    if (Error e = evm::rlp::DecodeBytes(input.bytes(), &tx)) {
      out = e;
      return;
    }
    vmchain::EvmContext* evm = GetEvmContext();
    auto log = [&](const std::string& line) {
      if (evm) evm->Test_SaveContractLog(types::Address{}, line);
    };
    const uint64_t amount = tx.Value ? static_cast<uint64_t>(mpz_get_ui(tx.Value->get_mpz_t())) : 0;
    const std::string sent =
        tx.To && *tx.To != vmtypes::EthAddress{}
            ? util::strfmt::Sprintf("RPC[SendRawTransaction] To[%x]: Amount:%d Data(%d)",
                                    std::span<const uint8_t>(*tx.To), amount, tx.Data.size())
            : util::strfmt::Sprintf("RPC[SendRawTransaction] To[CreateContract]: Amount:%d Data(%d)", amount,
                                    tx.Data.size());
    // Under the test switch: the nonce the engine had taken from the sender
    // before this transaction.
    std::optional<uint64_t> takenBefore;
    if (TestNonceFromRpc() && evm)
      if (auto from = vmtypes::TxSender(tx); from.ok())
        if (Result<std::optional<uint64_t>> taken = context_->TakenNonce(from.value()); taken.ok())
          takenBefore = taken->value_or(0);
    auto hash = context_->InsertLegacyTx(tx);
    if (!hash.ok()) {
      // Any client can send refused transactions at will: the lines of a
      // kind of refusal are written at most once every 10 s, the ones
      // between counted.
      static util::clog::CountedLines refusals(util::clog::CL_Contract, util::clog::L_NORMAL_INFO);
      if (refusals.Note("RPC[SendRawTransaction] Error: " + util::clog::ErrorKind(hash.error().text()))) {
        log(sent);
        log(util::strfmt::Sprintf("RPC[SendRawTransaction] Error: %s", util::clog::OutsideText(hash.error().text())));
      }
      out = hash.error();
      return;
    }
    log(sent);
    // The record keeps what was accepted, a line appended for each. An
    // append the disk refuses is kept in memory and written with the next
    // one; the transaction count does not rest on it (the engine's own
    // state gives every nonce it took), so the send is answered as taken.
    if (sent_)
      (void)store::NoteKeptWrite(kSendRecordFile,
                                 "the record of sent transactions is not stored, kept for its next write",
                                 sent_->Add(hash.value().Hex(), tx));
    if (takenBefore) evm->SetTestNonce(*takenBefore);
    log(util::strfmt::Sprintf("RPC[SendRawTransaction] Result:%x", std::span<const uint8_t>(hash.value())));
    out = RpcValue(hash.value().Hex());
  });
  if (err) return err;
  return out;
}

RpcValue TransactionRecord(const vmtypes::VmeTransaction& tx, const Hash& blockHash, uint64_t number, uint64_t index) {
  const vmtypes::EthLegacyTx& in = tx.Inner();
  auto from = vmtypes::TxSender(in);
  const bool inBlock = !zeroHash(blockHash);
  RpcObject o;
  o.reserve(16);
  o.emplace_back("blockHash", inBlock ? RpcValue(blockHash.Hex()) : RpcValue());
  o.emplace_back("blockNumber", inBlock ? RpcValue(hexutil::EncodeUint64(number)) : RpcValue());
  o.emplace_back("from", RpcValue((from.ok() ? from.value() : vmtypes::EthAddress{}).MarshalText()));
  o.emplace_back("gas", RpcValue(hexutil::EncodeUint64(in.Gas)));
  o.emplace_back("gasPrice", bigQuantity(in.GasPrice));
  o.emplace_back("hash", RpcValue(tx.Hash().Hex()));
  o.emplace_back("input", RpcValue(hexutil::Encode(in.Data)));
  o.emplace_back("nonce", RpcValue(hexutil::EncodeUint64(in.Nonce)));
  o.emplace_back("to", optAddress(in.To));
  o.emplace_back("transactionIndex", inBlock ? RpcValue(hexutil::EncodeUint64(index)) : RpcValue());
  o.emplace_back("value", bigQuantity(in.Value));
  o.emplace_back("type", RpcValue(hexutil::EncodeUint64(kEthTxType)));
  o.emplace_back("chainId", RpcValue(hexutil::EncodeUint64(chainId)));
  o.emplace_back("v", bigQuantity(in.V));
  o.emplace_back("r", bigQuantity(in.R));
  o.emplace_back("s", bigQuantity(in.S));
  return RpcValue(std::move(o));
}

Result<RpcValue> RpcEvx::GetTransactionByHash(CallContext, Hash hash) {
  Result<RpcValue> out = RpcValue();
  Error err = rpc2Main([&] {
    Result<std::optional<foundTx>> f = readTransaction(GetEvmContext(), hash);
    if (!f.ok()) out = f.error();
    else if (*f) out = TransactionRecord(*(*f)->tx, (*f)->blockHash, (*f)->number, (*f)->index);
    // else null: no such transaction
  });
  if (err) return err;
  return out;
}

Result<jsonrpc::RawJson> RpcEvx::GetTransactionReceipt(CallContext, Hash hash) {
  const size_t room = jsonrpc::AnswerRoom();
  // Found on the main loop, written here: the receipts of committed blocks
  // no longer change, and `logs` keeps the logs.
  std::optional<std::map<std::string, RpcValue>> r;
  std::vector<vmtypes::LogPtr> logs;
  uint64_t number = 0;
  bool tooLarge = false;
  Error unread;
  Error err = rpc2Main([&] {
    vmchain::EvmContext* evm = GetEvmContext();
    Result<std::optional<foundTx>> found = readTransaction(evm, hash);
    if (!found.ok()) unread = found.error();
    if (!found.ok() || !*found) return;  // the store's failure, or null
    const std::optional<foundTx>& f = *found;
    // Its receipt, or the store's failure (never an answer made without it).
    Result<evm::core::types::Receipts> receipts = evm->GetReceipt(f->blockHash);
    if (!receipts.ok()) {
      unread = receipts.error();
      return;
    }
    number = f->number;
    // Without the execution's receipt: no logs, no gas, an empty bloom.
    r = std::map<std::string, RpcValue>{
        {"contractAddress", RpcValue()},
        {"blockHash", RpcValue(f->blockHash.Hex())},
        {"blockNumber", RpcValue(hexutil::EncodeUint64(f->number))},
        {"transactionHash", RpcValue(hash.Hex())},
        {"transactionIndex", RpcValue(hexutil::EncodeUint64(f->index))},
        {"from", RpcValue(f->tx->From().MarshalText())},
        {"to", optAddress(f->tx->To())},
        {"type", RpcValue(hexutil::EncodeUint64(kEthTxType))},
        // A legacy transaction pays the price it names; clients read the
        // fee from the receipt alone.
        {"effectiveGasPrice", bigQuantity(f->tx->Inner().GasPrice)},
        {"status", RpcValue("0x1")},
        // Written in its place from `logs`.
        {"logs", RpcValue()},
        {"logsBloom", RpcValue(hexutil::Encode(evm::core::types::Bloom{}))},
        {"gasUsed", RpcValue(hexutil::EncodeUint64(0))},
        {"cumulativeGasUsed", RpcValue(hexutil::EncodeUint64(0))},
    };
    for (const auto& rc : *receipts) {
      if (!rc || rc->TxHash != hash) continue;
      size_t atLeast = 0;
      for (const auto& l : rc->Logs) {
        if (!l) continue;
        // Past the room whatever else is written: nothing more is taken.
        if ((atLeast += LogTextAtLeast(*l) + 1) > room) break;
        logs.push_back(l);
      }
      if (atLeast > room) {
        tooLarge = true;
        return;
      }
      if (rc->ContractAddress != evm::common::Address{}) (*r)["contractAddress"] = RpcValue(AddressText(rc->ContractAddress));
      (*r)["gasUsed"] = RpcValue(hexutil::EncodeUint64(rc->GasUsed));
      (*r)["cumulativeGasUsed"] = RpcValue(hexutil::EncodeUint64(rc->CumulativeGasUsed));
      (*r)["logsBloom"] = RpcValue(hexutil::Encode(rc->Bloom));
      if (!rc->PostState.empty()) (*r)["root"] = RpcValue(hexutil::Encode(rc->PostState));
      // The outcome of the execution, also beside a post state.
      (*r)["status"] = RpcValue(hexutil::EncodeUint64(rc->Status));
      break;
    }
  });
  if (err) return err;
  if (unread) return unread;
  if (tooLarge) return jsonrpc::AnswerTooLarge();
  if (!r) return jsonrpc::RawJson{};
  std::vector<const evm::core::types::Log*> ptrs;
  ptrs.reserve(logs.size());
  for (const vmtypes::LogPtr& l : logs) ptrs.push_back(l.get());
  std::optional<std::string> text =
      SortedRecordJson(*r, "logs", [&](jsonrpc::JsonTextWriter& w) { return WriteLogList(w, ptrs, room); }, room);
  if (!text) return jsonrpc::AnswerTooLarge();
  // A copy for the contract debug log folder (below the node's folder), one
  // a block, written when it changes and kept within the copies' bound; not
  // written when the folder is absent.
  (void)types::contractlog::WriteCopy("RPC_GetTransactionReceipt_", std::to_string(number), *text);
  return jsonrpc::RawJson{std::move(*text)};
}

}  // namespace qc::vmengine::evmengine::evxrpc
