// Block headers, bodies, blocks and withdrawals with 24-byte coinbase and
// withdrawal addresses: RLP and JSON forms, hashes, size estimates and
// sanity limits. Headers and blocks are treated as read-only once built; a
// block's hash and size are computed at most once and published atomically.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "util/cerrors/error.h"
#include "vmengine/evmengine/evm/core/types/hashing.h"
#include "vmengine/evmengine/evm/core/types/receipt.h"
#include "vmengine/evmengine/evm/core/types/transaction.h"

namespace qc::vmengine::evmengine::evm::core::types {

// The bytes stand in big-endian order: EncodeNonce(258) gives 00 00 00 00 00 00 01 02, so the text
// form is 0x0000000000000102 and Uint64 returns 258.
struct BlockNonce : std::array<uint8_t, 8> {
  static constexpr const char* kRlpName = "types.BlockNonce";
  static BlockNonce EncodeNonce(uint64_t i);
  uint64_t Uint64() const;
  std::string MarshalText() const;
  Error UnmarshalText(std::string_view input);
};

struct Header {
  Hash ParentHash{};
  Hash UncleHash{};
  Address Coinbase{};
  Hash Root{};
  Hash TxHash{};
  Hash ReceiptHash{};
  types::Bloom Bloom{};
  // May be absent, as may Number. CopyHeader turns an absent value into zero, so a copy can hold
  // values that its source lacks.
  OptBig Difficulty;
  OptBig Number;
  uint64_t GasLimit = 0;
  uint64_t GasUsed = 0;
  uint64_t Time = 0;
  Bytes Extra;
  Hash MixDigest{};
  BlockNonce Nonce{};
  // Absent and zero differ here. If WithdrawalsHash is set and BaseFee is not, the encoding still
  // needs an element in this place, and the header decodes with a BaseFee of 0.
  OptBig BaseFee;
  std::optional<Hash> WithdrawalsHash;

  static constexpr const char* kRlpName = "types.Header";
  // The order of this tuple is the order of the elements on the wire, so moving an entry changes
  // the hash of a header. The first fifteen elements are required. The two optional ones must stay
  // last, because a decoder tells them apart by position alone.
  static auto RlpFields() {
    return std::make_tuple(
        rlp::F("ParentHash", &Header::ParentHash), rlp::F("UncleHash", &Header::UncleHash),
        rlp::F("Coinbase", &Header::Coinbase), rlp::F("Root", &Header::Root), rlp::F("TxHash", &Header::TxHash),
        rlp::F("ReceiptHash", &Header::ReceiptHash), rlp::F("Bloom", &Header::Bloom),
        rlp::F("Difficulty", &Header::Difficulty), rlp::F("Number", &Header::Number),
        rlp::F("GasLimit", &Header::GasLimit), rlp::F("GasUsed", &Header::GasUsed), rlp::F("Time", &Header::Time),
        rlp::F("Extra", &Header::Extra), rlp::F("MixDigest", &Header::MixDigest), rlp::F("Nonce", &Header::Nonce),
        rlp::F("BaseFee", &Header::BaseFee, "optional"), rlp::F("WithdrawalsHash", &Header::WithdrawalsHash, "optional"));
  }
  Error EncodeRLP(rlp::Writer& w) const;
  // Encodes and hashes the header anew at each call; Block::GetHash is the one to use for repeated
  // lookups.
  Hash GetHash() const { return rlpHash(*this); }
  common::StorageSize Size() const;
  Error SanityCheck() const;
  bool EmptyBody() const;
  bool EmptyReceipts() const { return ReceiptHash == EmptyRootHash; }
  Result<std::string> MarshalJSON() const;
  Error UnmarshalJSON(std::string_view input);
};

// The copy owns its values: changing the WithdrawalsHash of the copy leaves the source as it was.
std::shared_ptr<Header> CopyHeader(const Header& h);

struct Withdrawal {
  uint64_t Index = 0;
  uint64_t Validator = 0;
  Address Address_{};
  uint64_t Amount = 0;
  static constexpr const char* kRlpName = "types.Withdrawal";
  static auto RlpFields() {
    return std::make_tuple(rlp::F("Index", &Withdrawal::Index), rlp::F("Validator", &Withdrawal::Validator),
                           rlp::F("Address", &Withdrawal::Address_), rlp::F("Amount", &Withdrawal::Amount));
  }
  Error EncodeRLP(rlp::Writer& w) const;
  std::string MarshalJSON() const;
  Error UnmarshalJSON(std::string_view input);
};

struct Withdrawals : std::vector<std::shared_ptr<Withdrawal>> {
  using std::vector<std::shared_ptr<Withdrawal>>::vector;
  size_t Len() const { return size(); }
  void EncodeIndex(size_t i, Bytes& w) const;
};

struct Body {
  Transactions Txs;
  std::vector<std::shared_ptr<Header>> Uncles;
  // An absent list and an empty one are different records: nullopt adds no element to the block
  // encoding, an empty list adds the byte C0.
  std::optional<Withdrawals> Withdrawals_;
};

// The RLP record of a block.
struct extblock {
  std::shared_ptr<Header> Header_;
  Transactions Txs;
  std::vector<std::shared_ptr<Header>> Uncles;
  std::optional<Withdrawals> Withdrawals_;
  static constexpr const char* kRlpName = "types.extblock";
  static auto RlpFields() {
    // A block has three elements, or four with withdrawals; the optional one must stay at the end.
    return std::make_tuple(rlp::F("Header", &extblock::Header_), rlp::F("Txs", &extblock::Txs),
                           rlp::F("Uncles", &extblock::Uncles), rlp::F("Withdrawals", &extblock::Withdrawals_, "optional"));
  }
};

// The atomic members make a block impossible to copy, so blocks are passed around by shared_ptr.
// Accessors read header_ without a null check.
class Block {
 public:
  // Gives a fresh block a header at once, so that the accessors work even before DecodeRLP has
  // filled it.
  Block() : header_(std::make_shared<Header>()) {}
  static constexpr const char* kRlpName = "types.Block";
  // A block holding the given header, transactions, uncles and withdrawals.
  static std::shared_ptr<Block> NewBlockWithHeader(const Header& h);

  Error EncodeRLP(rlp::Writer& w) const;
  Error DecodeRLP(rlp::Stream& s);
  Hash GetHash() const;
  uint64_t Size() const;
  Error SanityCheck() const { return header_->SanityCheck(); }
  // Hands out a copy, so a caller may change the result without touching the block or its cached
  // hash.
  std::shared_ptr<Header> GetHeader() const { return CopyHeader(*header_); }
  // The lists are copied, but the uncle headers behind the pointers stay shared with the block and
  // must not be changed.
  Body GetBody() const { return {transactions_, uncles_, withdrawals_}; }
  const Transactions& GetTransactions() const { return transactions_; }
  const std::vector<std::shared_ptr<Header>>& Uncles() const { return uncles_; }
  const std::optional<Withdrawals>& GetWithdrawals() const { return withdrawals_; }
  // Returns nullptr if the block holds no transaction with this hash.
  TransactionPtr Transaction(const Hash& hash) const;

  // An absent number reads as zero, as does an absent difficulty; BaseFee below keeps the
  // difference.
  BigInt Number() const { return header_->Number.value_or(BigInt(0)); }
  BigInt Difficulty() const { return header_->Difficulty.value_or(BigInt(0)); }
  OptBig BaseFee() const { return header_->BaseFee; }
  // A number of 2^64 or more does not fit the result; SanityCheck refuses such a header.
  uint64_t NumberU64() const { return common::math::BigLow64(Number()); }
  uint64_t GasLimit() const { return header_->GasLimit; }
  uint64_t GasUsed() const { return header_->GasUsed; }
  uint64_t Time() const { return header_->Time; }
  uint64_t Nonce() const { return header_->Nonce.Uint64(); }
  const Hash& MixDigest() const { return header_->MixDigest; }
  const Hash& Root() const { return header_->Root; }
  const Hash& ParentHash() const { return header_->ParentHash; }
  const Hash& TxHash() const { return header_->TxHash; }
  const Hash& ReceiptHash() const { return header_->ReceiptHash; }
  const Hash& UncleHash() const { return header_->UncleHash; }
  const Address& Coinbase() const { return header_->Coinbase; }
  types::Bloom GetBloom() const { return header_->Bloom; }
  Bytes Extra() const { return header_->Extra; }

  std::shared_ptr<Block> WithSeal(const Header& header) const;
  std::shared_ptr<Block> WithBody(const Transactions& txs, const std::vector<std::shared_ptr<Header>>& uncles) const;
  // Changes this block in place and returns it, while WithSeal and WithBody are const and return a
  // separate block.
  Block& WithWithdrawals(const std::optional<Withdrawals>& w);

  std::chrono::system_clock::time_point ReceivedAt{};

 private:
  std::shared_ptr<Header> header_;
  std::vector<std::shared_ptr<Header>> uncles_;
  Transactions transactions_;
  std::optional<Withdrawals> withdrawals_;
  // Null until first computed. It is mutable so that const methods can fill it, and atomic so that
  // a concurrent reader sees either null or a finished value.
  mutable std::atomic<std::shared_ptr<const Hash>> hash_;
  mutable std::atomic<std::shared_ptr<const uint64_t>> size_;
};

}  // namespace qc::vmengine::evmengine::evm::core::types
