// The records of the VM engine's contract block chain: the executable
// contract transaction (a native transaction with what execution needs of
// it), transaction lists, the block with its header, the block body and the
// per-transaction execution result.
//
// RLP forms (Keccak-256 and RLP as Ethereum defines them):
//   Header       [Root, ParentHash, TxHash, ReceiptHash, FuncLogHash, Bloom,
//                 Number, Time, Coinbase]; the block hash is its Keccak-256.
//   Transaction  a run of items with no list of its own: the kind code of
//                Inner; for kind 127 the four items of the VmeTransaction,
//                otherwise one string holding the native written form; then
//                TxType, TxHash, Contract, Sender, CallFunc, Balance, Amount,
//                FuelLimit, TokensID, TokenAmounts, TokenBalances. 13 items
//                for a native kind, 16 for kind 127.
//   Transactions one list holding the items of its transactions in order.
// Decoding refuses a native form of another kind than its code, token lists
// of unequal lengths, and a kind-127 entry whose TxHash or Sender is not the
// hash or the sender (in the 24-byte form) of its wrapper, which the wrapper's
// decoding has checked against its transaction: "transaction hash mismatch",
// "transaction sender mismatch". A refused entry leaves its target as it was;
// a refused list is left empty.
//
// A Block caches its hash on first use with an atomic store: concurrent
// readers see nothing or the whole value; later header changes do not change
// a cached hash. Everything else is a plain value used by one thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "types/core/address.h"
#include "types/assets/tokenlist.h"
#include "types/tx/txbase.h"
#include "util/cerrors/error.h"
#include "vmengine/evmengine/evm/common/types.h"
#include "vmengine/evmengine/evm/core/types/receipt.h"
#include "vmengine/evmengine/evm/rlp/rlp.h"
#include "vmengine/evmengine/vmtypes/ethtx.h"

namespace qc::vmengine::evmengine::vmtypes {

using evm::common::Hash;

struct Header {
  Hash Root{};
  Hash ParentHash{};
  Hash TxHash{};
  Hash ReceiptHash{};
  Hash FuncLogHash{};
  evm::core::types::Bloom Bloom{};
  BigInt Number;
  uint64_t Time = 0;
  evm::common::Address Coinbase{};

  static constexpr const char* kRlpName = "vmtypes.Header";
  static auto RlpFields() {
    return std::make_tuple(rlp::F("Root", &Header::Root), rlp::F("ParentHash", &Header::ParentHash),
                           rlp::F("TxHash", &Header::TxHash), rlp::F("ReceiptHash", &Header::ReceiptHash),
                           rlp::F("FuncLogHash", &Header::FuncLogHash), rlp::F("Bloom", &Header::Bloom),
                           rlp::F("Number", &Header::Number), rlp::F("Time", &Header::Time),
                           rlp::F("Coinbase", &Header::Coinbase));
  }

  // Keccak-256 of the RLP form, computed on every call.
  Hash GetHash() const;
  uint64_t NumberU64() const;
};

// An executable contract transaction.
class Transaction {
 public:
  types::TxPtr Inner;
  uint8_t TxType = 0;
  Hash TxHash{};
  types::Address Contract{};
  types::Address Sender{};
  std::vector<uint8_t> CallFunc;
  OptBig Balance, Amount, FuelLimit;
  std::vector<types::TokenID> TokensID;
  std::vector<BigInt> TokenAmounts;
  std::vector<BigInt> TokenBalances;

  const Hash& GetHash() const { return TxHash; }
  // One entry per token id, amounts and balances copied into currencies.
  types::TokenValueABs GetTokens() const;
  Error EncodeRLP(rlp::Writer& w) const;
  Error DecodeRLP(rlp::Stream& s);
};

using TransactionPtr = std::shared_ptr<Transaction>;

struct Transactions : std::vector<TransactionPtr> {
  using std::vector<TransactionPtr>::vector;
  Error EncodeRLP(rlp::Writer& w) const;
  Error DecodeRLP(rlp::Stream& s);
};

struct Body {
  Transactions Txs;
  static constexpr const char* kRlpName = "vmtypes.Body";
  static auto RlpFields() { return std::make_tuple(rlp::F("Transactions", &Body::Txs)); }
};

using VmCallFuncLog = std::vector<uint8_t>;
using LogPtr = std::shared_ptr<evm::core::types::Log>;

class Block {
 public:
  Block(std::shared_ptr<Header> header, Transactions txs) : header_(std::move(header)), transactions_(std::move(txs)) {}
  Block(const Block&) = delete;
  Block& operator=(const Block&) = delete;

  // The cached header hash (computed and stored on first use).
  Hash GetHash() const;
  Hash BlockHash() const { return GetHash(); }
  const std::shared_ptr<Header>& GetHeader() const { return header_; }
  const Transactions& GetTransactions() const { return transactions_; }
  // The first transaction whose TxHash is h; none when there is none.
  TransactionPtr GetTransaction(const Hash& h) const;
  const std::optional<std::vector<LogPtr>>& Receipts() const { return receipts_; }
  // Replaces the logs; true when the block had none before.
  bool RestoreReceipts(std::vector<LogPtr> logs);
  const std::vector<VmCallFuncLog>& FuncLogs() const { return funcLogs_; }
  void SetFuncLogs(std::vector<VmCallFuncLog> logs) { funcLogs_ = std::move(logs); }
  BigInt Number() const { return header_->Number; }
  uint64_t NumberU64() const { return header_->NumberU64(); }
  evm::core::types::Bloom GetBloom() const { return header_->Bloom; }
  const Hash& Root() const { return header_->Root; }
  const Hash& ParentHash() const { return header_->ParentHash; }
  const Hash& TxHash() const { return header_->TxHash; }
  const Hash& ReceiptHash() const { return header_->ReceiptHash; }
  const Hash& FuncLogHash() const { return header_->FuncLogHash; }

 private:
  std::shared_ptr<Header> header_;
  Transactions transactions_;
  mutable std::atomic<std::shared_ptr<const Hash>> hash_;
  std::optional<std::vector<LogPtr>> receipts_;
  std::vector<VmCallFuncLog> funcLogs_;
};

struct ExecutionResult {
  TransactionPtr Tx;
  std::optional<types::Address> ContractAddress;
  uint64_t LeftGas = 0;
  uint64_t UsedGas = 0;
  Error Err;
  std::vector<uint8_t> ReturnData;
};

}  // namespace qc::vmengine::evmengine::vmtypes
