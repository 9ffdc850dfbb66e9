// Contract events (Log), the 2048-bit logs bloom (three bits per item from
// the item's Keccak-256; addresses enter with all 24 bytes) and transaction
// receipts with their consensus, typed and storage encodings, JSON forms and
// the derivation of the node-filled fields. Records carry no lock; the caller
// owns them while changing them.
#pragma once

#include <array>
#include <memory>
#include <string>
#include <vector>

#include "util/cerrors/error.h"
#include "vmengine/evmengine/evm/core/types/hashing.h"
#include "vmengine/evmengine/evm/core/types/transaction.h"
#include "vmengine/evmengine/evm/params/config.h"

namespace qc::vmengine::evmengine::evm::core::types {

inline constexpr size_t BloomByteLength = 256;
inline constexpr size_t BloomBitLength = 2048;
inline constexpr uint64_t ReceiptStatusFailed = 0;
inline constexpr uint64_t ReceiptStatusSuccessful = 1;

struct Log {
  Address Address_{};
  std::vector<Hash> Topics;
  Bytes Data;
  uint64_t BlockNumber = 0;
  Hash TxHash{};
  uint64_t TxIndex = 0;
  Hash BlockHash{};
  uint64_t Index = 0;
  bool Removed = false;

  static constexpr const char* kRlpName = "types.Log";
  Error EncodeRLP(rlp::Writer& w) const;
  Error DecodeRLP(rlp::Stream& s);
  std::string MarshalJSON() const;
  // Appends the text MarshalJSON gives to `out`.
  void AppendJSON(std::string& out) const;
  Error UnmarshalJSON(std::string_view input);
};

// The stored form of a log: address, topics and data.
struct rlpLog {
  Address Address_{};
  std::vector<Hash> Topics;
  Bytes Data;
  static constexpr const char* kRlpName = "types.rlpLog";
  static auto RlpFields() {
    return std::make_tuple(rlp::F("Address", &rlpLog::Address_), rlp::F("Topics", &rlpLog::Topics),
                           rlp::F("Data", &rlpLog::Data));
  }
};

struct Bloom : std::array<uint8_t, BloomByteLength> {
  static constexpr const char* kRlpName = "types.Bloom";
  // Copies d into the last d.size() bytes; more than 256 bytes is refused.
  Error SetBytes(std::span<const uint8_t> d);
  void Add(std::span<const uint8_t> d);
  void add(std::span<const uint8_t> d, uint8_t buf[6]);
  bool Test(std::span<const uint8_t> topic) const;
  BigInt Big() const { return common::math::BigFromBytes(*this); }
  Bytes GetBytes() const { return {begin(), end()}; }
  std::string MarshalText() const;
  Error UnmarshalText(std::string_view input);
};

struct BloomValues {
  size_t i1, i2, i3;
  uint8_t v1, v2, v3;
};
BloomValues bloomValues(std::span<const uint8_t> data, uint8_t hashbuf[6]);

struct Receipt {
  uint8_t Type = 0;
  Bytes PostState;
  uint64_t Status = 0;
  uint64_t CumulativeGasUsed = 0;
  types::Bloom Bloom{};
  std::vector<std::shared_ptr<Log>> Logs;
  bool logsPresent = true;  // false: the receipt has no log list (JSON null)
  Hash TxHash{};
  Address ContractAddress{};
  uint64_t GasUsed = 0;
  Hash BlockHash{};
  OptBig BlockNumber;
  uint64_t TransactionIndex = 0;

  static constexpr const char* kRlpName = "types.Receipt";
  Error EncodeRLP(rlp::Writer& w) const;
  Error DecodeRLP(rlp::Stream& s);
  Result<Bytes> MarshalBinary() const;
  Error UnmarshalBinary(std::span<const uint8_t> b);
  common::StorageSize Size() const;
  std::string MarshalJSON() const;
  // Appends the text MarshalJSON gives to `out`, its logs written straight
  // into it.
  void AppendJSON(std::string& out) const;
  Error UnmarshalJSON(std::string_view input);

  Bytes statusEncoding() const;
  Error setStatus(const Bytes& postStateOrStatus);
  Error decodeTyped(std::span<const uint8_t> b);
  void encodeTyped(const struct receiptRLP& data, Bytes& w) const;
};

struct receiptRLP {
  Bytes PostStateOrStatus;
  uint64_t CumulativeGasUsed = 0;
  types::Bloom Bloom{};
  std::vector<std::shared_ptr<Log>> Logs;
  static constexpr const char* kRlpName = "types.receiptRLP";
  static auto RlpFields() {
    return std::make_tuple(rlp::F("PostStateOrStatus", &receiptRLP::PostStateOrStatus),
                           rlp::F("CumulativeGasUsed", &receiptRLP::CumulativeGasUsed),
                           rlp::F("Bloom", &receiptRLP::Bloom), rlp::F("Logs", &receiptRLP::Logs));
  }
};

struct storedReceiptRLP {
  Bytes PostStateOrStatus;
  uint64_t CumulativeGasUsed = 0;
  std::vector<std::shared_ptr<Log>> Logs;
  static constexpr const char* kRlpName = "types.storedReceiptRLP";
  static auto RlpFields() {
    return std::make_tuple(rlp::F("PostStateOrStatus", &storedReceiptRLP::PostStateOrStatus),
                           rlp::F("CumulativeGasUsed", &storedReceiptRLP::CumulativeGasUsed),
                           rlp::F("Logs", &storedReceiptRLP::Logs));
  }
};

// A receipt in its storage form.
struct ReceiptForStorage : Receipt {
  static constexpr const char* kRlpName = "types.ReceiptForStorage";
  Error EncodeRLP(rlp::Writer& w) const;
  Error DecodeRLP(rlp::Stream& s);
};

struct Receipts : std::vector<std::shared_ptr<Receipt>> {
  using std::vector<std::shared_ptr<Receipt>>::vector;
  size_t Len() const { return size(); }
  void EncodeIndex(size_t i, Bytes& w) const;
  // Fills the node-filled fields of the receipts and their logs.
  Error DeriveFields(const params::ChainConfig& config, const Hash& hash, uint64_t number, const Transactions& txs);
};

types::Bloom CreateBloom(const std::vector<std::shared_ptr<Receipt>>& receipts);
Bytes LogsBloom(const std::vector<std::shared_ptr<Log>>& logs);
bool BloomLookup(const types::Bloom& bin, std::span<const uint8_t> topic);

}  // namespace qc::vmengine::evmengine::evm::core::types
