// Ethereum transactions of the contract engine's base layer with 24-byte
// addresses: the legacy, access-list and dynamic-fee kinds, their binary
// (typed envelope), RLP and JSON forms, hash, size, fee accessors and the
// conversion into a Message. A Transaction's payload never changes after it
// is made; its hash, size and sender caches are published atomically, so a
// transaction may be read by several threads at once.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "util/cerrors/error.h"
#include "vmengine/evmengine/evm/core/types/hashing.h"
#include "vmengine/evmengine/evm/rlp/rlp.h"

namespace qc::vmengine::evmengine::evm::core::types {

// These values are the type bytes that open a typed encoding and enter its signing hash. Legacy
// binary and RLP forms carry no type byte, and decodeTyped refuses 0.
inline constexpr uint8_t LegacyTxType = 0;
inline constexpr uint8_t AccessListTxType = 1;
inline constexpr uint8_t DynamicFeeTxType = 2;

// Returned both when a sender is recovered and when JSON input is checked, if V, R and S fail
// validation.
inline const Error ErrInvalidSig = Error::Text("invalid transaction v, r, s values");
inline const Error ErrUnexpectedProtection = Error::Text("transaction type does not supported EIP-155 protected signatures");
inline const Error ErrInvalidTxType = Error::Text("transaction type not valid in this context");
inline const Error ErrTxTypeNotSupported = Error::Text("transaction type not supported");
inline const Error ErrGasFeeCapTooLow = Error::Text("fee cap less than base fee");
inline const Error errShortTypedTx = Error::Text("typed transaction too short");

struct AccessTuple {
  Address Address_{};
  std::vector<Hash> StorageKeys;
  static constexpr const char* kRlpName = "types.AccessTuple";
  // The order here is the order in the RLP list. Changing it would change the hash of a
  // transaction with an access list.
  static auto RlpFields() {
    return std::make_tuple(rlp::F("Address", &AccessTuple::Address_), rlp::F("StorageKeys", &AccessTuple::StorageKeys));
  }
  bool operator==(const AccessTuple&) const = default;
};

// StorageKeys() on the list is a count over all tuples, whereas AccessTuple::StorageKeys is the
// vector of one tuple.
struct AccessList : std::vector<AccessTuple> {
  using std::vector<AccessTuple>::vector;
  // The total number of storage keys.
  size_t StorageKeys() const;
};

class Transaction;

// The payload of a transaction.
class TxData {
 public:
  // Payloads are owned and destroyed through pointers to TxData, so the destructor has to be
  // virtual.
  virtual ~TxData() = default;
  virtual uint8_t txType() const = 0;
  virtual std::unique_ptr<TxData> copy() const = 0;
  virtual BigInt chainID() const = 0;
  // Accessors that return references point into the payload or to a shared static, so a reference
  // into the payload must not outlive it.
  virtual const AccessList& accessList() const = 0;
  virtual const Bytes& data() const = 0;
  virtual uint64_t gas() const = 0;
  // An empty OptBig means the number was never set; the Transaction accessors turn that into 0.
  // Kinds without a field of their own answer with the nearest one they have.
  virtual const OptBig& gasPrice() const = 0;
  virtual const OptBig& gasTipCap() const = 0;
  virtual const OptBig& gasFeeCap() const = 0;
  virtual const OptBig& value() const = 0;
  virtual uint64_t nonce() const = 0;
  virtual const std::optional<Address>& to() const = 0;
  virtual void rawSignatureValues(OptBig& v, OptBig& r, OptBig& s) const = 0;
  // Called on a fresh copy by Transaction::WithSignature. Typed payloads store chainID as well,
  // while the legacy one ignores it because its V already includes the id.
  virtual void setSignatureValues(const BigInt& chainID, const BigInt& v, const BigInt& r, const BigInt& s) = 0;
  // The payload RLP list.
  virtual Error encodePayload(rlp::Writer& w) const = 0;
};

// The original format, with one gas price and no chain id field. Its chain id, if there is one, is
// part of V.
struct LegacyTx final : TxData {
  uint64_t Nonce = 0;
  OptBig GasPrice;
  uint64_t Gas = 0;
  // Empty for a contract creation, which is why RlpFields gives it the "nil" option.
  std::optional<Address> To;
  OptBig Value;
  Bytes Data;
  // V is 27 or 28 without a chain id, or 35 + recovery id + 2 * chain id with one. All three are 0
  // in the copy of an unsigned payload.
  OptBig V, R, S;

  static constexpr const char* kRlpName = "types.LegacyTx";
  // The first six fields, in this order, are also what frontierHash and eip155Hash write. The two
  // places must stay in step, or recovery would yield a different address.
  static auto RlpFields() {
    return std::make_tuple(rlp::F("Nonce", &LegacyTx::Nonce), rlp::F("GasPrice", &LegacyTx::GasPrice),
                           rlp::F("Gas", &LegacyTx::Gas), rlp::F("To", &LegacyTx::To, "nil"),
                           rlp::F("Value", &LegacyTx::Value), rlp::F("Data", &LegacyTx::Data),
                           rlp::F("V", &LegacyTx::V), rlp::F("R", &LegacyTx::R), rlp::F("S", &LegacyTx::S));
  }
  uint8_t txType() const override { return LegacyTxType; }
  std::unique_ptr<TxData> copy() const override;
  BigInt chainID() const override;
  const AccessList& accessList() const override;
  const Bytes& data() const override { return Data; }
  uint64_t gas() const override { return Gas; }
  const OptBig& gasPrice() const override { return GasPrice; }
  // With one price for both caps, the shared fee code works unchanged: at price 100 and base fee
  // 90, EffectiveGasTip gives min(100, 100 - 90) = 10.
  const OptBig& gasTipCap() const override { return GasPrice; }
  const OptBig& gasFeeCap() const override { return GasPrice; }
  const OptBig& value() const override { return Value; }
  uint64_t nonce() const override { return Nonce; }
  const std::optional<Address>& to() const override { return To; }
  void rawSignatureValues(OptBig& v, OptBig& r, OptBig& s) const override { v = V, r = R, s = S; }
  void setSignatureValues(const BigInt&, const BigInt& v, const BigInt& r, const BigInt& s) override {
    V = v, R = r, S = s;
  }
  Error encodePayload(rlp::Writer& w) const override { return rlp::Encode(w, *this); }
};

// Adds an explicit chain id and an access list to the legacy fields, while the fees still come
// from a single gas price.
struct AccessListTx final : TxData {
  OptBig ChainID;
  uint64_t Nonce = 0;
  OptBig GasPrice;
  uint64_t Gas = 0;
  std::optional<Address> To;
  OptBig Value;
  Bytes Data;
  AccessList AccessList_;
  // V is the bare recovery id, 0 or 1, since ChainID has its own field.
  OptBig V, R, S;

  static constexpr const char* kRlpName = "types.AccessListTx";
  // Everything before V matches the list that accessListHash signs, in the same order.
  static auto RlpFields() {
    return std::make_tuple(rlp::F("ChainID", &AccessListTx::ChainID), rlp::F("Nonce", &AccessListTx::Nonce),
                           rlp::F("GasPrice", &AccessListTx::GasPrice), rlp::F("Gas", &AccessListTx::Gas),
                           rlp::F("To", &AccessListTx::To, "nil"), rlp::F("Value", &AccessListTx::Value),
                           rlp::F("Data", &AccessListTx::Data), rlp::F("AccessList", &AccessListTx::AccessList_),
                           rlp::F("V", &AccessListTx::V), rlp::F("R", &AccessListTx::R), rlp::F("S", &AccessListTx::S));
  }
  uint8_t txType() const override { return AccessListTxType; }
  std::unique_ptr<TxData> copy() const override;
  BigInt chainID() const override { return ChainID.value_or(BigInt(0)); }
  const AccessList& accessList() const override { return AccessList_; }
  const Bytes& data() const override { return Data; }
  uint64_t gas() const override { return Gas; }
  const OptBig& gasPrice() const override { return GasPrice; }
  const OptBig& gasTipCap() const override { return GasPrice; }
  const OptBig& gasFeeCap() const override { return GasPrice; }
  const OptBig& value() const override { return Value; }
  uint64_t nonce() const override { return Nonce; }
  const std::optional<Address>& to() const override { return To; }
  void rawSignatureValues(OptBig& v, OptBig& r, OptBig& s) const override { v = V, r = R, s = S; }
  // ChainID is overwritten too, so a payload that was built with chain id 0 ends up with the
  // signer's id.
  void setSignatureValues(const BigInt& c, const BigInt& v, const BigInt& r, const BigInt& s) override {
    ChainID = c, V = v, R = r, S = s;
  }
  Error encodePayload(rlp::Writer& w) const override { return rlp::Encode(w, *this); }
};

// Replaces the single gas price with a limit on the tip and a limit on the total price per gas.
struct DynamicFeeTx final : TxData {
  OptBig ChainID;
  uint64_t Nonce = 0;
  // The tip cap goes to the fee recipient only as far as GasFeeCap leaves room above the base fee;
  // see Transaction::EffectiveGasTip.
  OptBig GasTipCap;
  OptBig GasFeeCap;
  uint64_t Gas = 0;
  std::optional<Address> To;
  OptBig Value;
  Bytes Data;
  AccessList AccessList_;
  OptBig V, R, S;

  static constexpr const char* kRlpName = "types.DynamicFeeTx";
  // Everything before V matches the list that dynamicFeeHash signs, with the tip cap ahead of the
  // fee cap.
  static auto RlpFields() {
    return std::make_tuple(rlp::F("ChainID", &DynamicFeeTx::ChainID), rlp::F("Nonce", &DynamicFeeTx::Nonce),
                           rlp::F("GasTipCap", &DynamicFeeTx::GasTipCap), rlp::F("GasFeeCap", &DynamicFeeTx::GasFeeCap),
                           rlp::F("Gas", &DynamicFeeTx::Gas), rlp::F("To", &DynamicFeeTx::To, "nil"),
                           rlp::F("Value", &DynamicFeeTx::Value), rlp::F("Data", &DynamicFeeTx::Data),
                           rlp::F("AccessList", &DynamicFeeTx::AccessList_), rlp::F("V", &DynamicFeeTx::V),
                           rlp::F("R", &DynamicFeeTx::R), rlp::F("S", &DynamicFeeTx::S));
  }
  uint8_t txType() const override { return DynamicFeeTxType; }
  std::unique_ptr<TxData> copy() const override;
  BigInt chainID() const override { return ChainID.value_or(BigInt(0)); }
  const AccessList& accessList() const override { return AccessList_; }
  const Bytes& data() const override { return Data; }
  uint64_t gas() const override { return Gas; }
  // There is no single price before the base fee is known, so the upper limit stands in.
  // Transaction::AsMessage lowers it when it is given a base fee.
  const OptBig& gasPrice() const override { return GasFeeCap; }
  const OptBig& gasTipCap() const override { return GasTipCap; }
  const OptBig& gasFeeCap() const override { return GasFeeCap; }
  const OptBig& value() const override { return Value; }
  uint64_t nonce() const override { return Nonce; }
  const std::optional<Address>& to() const override { return To; }
  void rawSignatureValues(OptBig& v, OptBig& r, OptBig& s) const override { v = V, r = R, s = S; }
  void setSignatureValues(const BigInt& c, const BigInt& v, const BigInt& r, const BigInt& s) override {
    ChainID = c, V = v, R = r, S = s;
  }
  Error encodePayload(rlp::Writer& w) const override { return rlp::Encode(w, *this); }
};

// A forward declaration is enough for the pointers and references below, and signer.h itself
// includes this header.
class Signer;

// The sender cache entry of a transaction.
struct sigCache {
  // Kept so that the free function Sender can compare it with the signer it is given; the address
  // counts only for an equal one.
  std::shared_ptr<const Signer> signer;
  Address from{};
};

// A transaction as a message to execute.
class Message {
 public:
  // Empty means that the message creates a contract.
  std::optional<Address> to;
  // Not part of the payload: it is recovered from the signature, and stays zero if that fails.
  Address from{};
  uint64_t nonce = 0;
  BigInt amount;
  uint64_t gasLimit = 0;
  // gasPrice is the price actually charged once a base fee is known, at most gasFeeCap. The two
  // caps are kept beside it unchanged.
  BigInt gasPrice, gasFeeCap, gasTipCap;
  Bytes data;
  AccessList accessList;
  bool isFake = false;

  const Address& From() const { return from; }
  const std::optional<Address>& To() const { return to; }
  const BigInt& GasPrice() const { return gasPrice; }
  const BigInt& GasFeeCap() const { return gasFeeCap; }
  const BigInt& GasTipCap() const { return gasTipCap; }
  const BigInt& Value() const { return amount; }
  uint64_t Gas() const { return gasLimit; }
  uint64_t Nonce() const { return nonce; }
  const Bytes& Data() const { return data; }
  const AccessList& GetAccessList() const { return accessList; }
  bool IsFake() const { return isFake; }
};

// Wraps an immutable payload with lazily filled caches. The atomic members make the class
// impossible to copy, so transactions are passed around as shared pointers.
class Transaction {
 public:
  // Leaves inner_ null, and the accessors dereference it without a check. Decode into the object
  // before using it, or ask hasPayload.
  Transaction() = default;
  // A transaction over a copy of the payload, with the current time and empty caches.
  static std::shared_ptr<Transaction> NewTx(const TxData& inner);

  static constexpr const char* kRlpName = "types.Transaction";
  Error EncodeRLP(rlp::Writer& w) const;
  Error DecodeRLP(rlp::Stream& s);
  // The binary form is a bare RLP list for legacy transactions and the type byte plus list for
  // typed ones. EncodeRLP differs only for typed ones, which it wraps in an RLP string.
  Result<Bytes> MarshalBinary() const;
  Error UnmarshalBinary(std::span<const uint8_t> b);
  Result<std::string> MarshalJSON() const;
  Error UnmarshalJSON(std::string_view input);

  uint8_t Type() const { return inner_->txType(); }
  uint64_t Nonce() const { return inner_->nonce(); }
  uint64_t Gas() const { return inner_->gas(); }
  BigInt ChainId() const { return inner_->chainID(); }
  const Bytes& Data() const { return inner_->data(); }
  const AccessList& GetAccessList() const { return inner_->accessList(); }
  void RawSignatureValues(OptBig& v, OptBig& r, OptBig& s) const { inner_->rawSignatureValues(v, r, s); }
  // These accessors return copies with 0 for a missing number, whereas RawSignatureValues passes
  // missing values through.
  BigInt GasPrice() const { return inner_->gasPrice().value_or(BigInt(0)); }
  BigInt GasTipCap() const { return inner_->gasTipCap().value_or(BigInt(0)); }
  BigInt GasFeeCap() const { return inner_->gasFeeCap().value_or(BigInt(0)); }
  BigInt Value() const { return inner_->value().value_or(BigInt(0)); }
  std::optional<Address> To() const { return inner_->to(); }
  bool Protected() const;
  BigInt Cost() const;
  Hash GetHash() const;
  uint64_t Size() const;

  int GasFeeCapCmp(const Transaction& other) const;
  int GasFeeCapIntCmp(const BigInt& n) const;
  int GasTipCapCmp(const Transaction& other) const;
  int GasTipCapIntCmp(const BigInt& n) const;
  std::pair<BigInt, Error> EffectiveGasTip(const OptBig& baseFee) const;
  // Drops the error, so the result may be negative when the fee cap is below the base fee.
  BigInt EffectiveGasTipValue(const OptBig& baseFee) const { return EffectiveGasTip(baseFee).first; }
  int EffectiveGasTipCmp(const Transaction& other, const OptBig& baseFee) const;
  int EffectiveGasTipIntCmp(const BigInt& n, const OptBig& baseFee) const;

  Result<std::shared_ptr<Transaction>> WithSignature(const Signer& signer, std::span<const uint8_t> sig) const;
  std::pair<Message, Error> AsMessage(std::shared_ptr<const Signer> signer, const OptBig& baseFee) const;

  const TxData& inner() const { return *inner_; }
  bool hasPayload() const { return inner_ != nullptr; }
  // Writes the type byte and the payload RLP into buf.
  Error encodeTyped(Bytes& buf) const;

  // The sender cache (see Sender).
  std::shared_ptr<const sigCache> loadFrom() const { return from_.load(); }
  // Const because reading the sender of a const transaction fills the cache. A new entry simply
  // replaces the old one.
  void storeFrom(std::shared_ptr<const sigCache> c) const { from_.store(std::move(c)); }
  bool hasCachedSize() const { return size_.load() != nullptr; }

 private:
  static Result<std::unique_ptr<TxData>> decodeTyped(std::span<const uint8_t> b);
  void setDecoded(std::unique_ptr<TxData> inner, uint64_t size);

  // Const payload: a new signature goes into a copy inside another Transaction, which is what lets
  // the caches below stay valid.
  std::shared_ptr<const TxData> inner_;
  // When the payload was installed here; WithSignature carries it over to the signed transaction.
  std::chrono::system_clock::time_point time_{};
  // In each cache a null pointer means not computed yet. Readers load a complete object or null,
  // never a half-written value.
  mutable std::atomic<std::shared_ptr<const Hash>> hash_;
  // Length of the binary form in bytes, type byte included. Decoders that know the length store it
  // at once, and otherwise Size counts it.
  mutable std::atomic<std::shared_ptr<const uint64_t>> size_;
  mutable std::atomic<std::shared_ptr<const sigCache>> from_;
};

using TransactionPtr = std::shared_ptr<Transaction>;

struct Transactions : std::vector<TransactionPtr> {
  using std::vector<TransactionPtr>::vector;
  size_t Len() const { return size(); }
  // Appends the binary form of transaction i to w and leaves what w already holds.
  void EncodeIndex(size_t i, Bytes& w) const;
};

// The JSON array of an access list.
std::string AccessListJSON(const AccessList& al);

// Whether a legacy V is chain-bound.
bool isProtectedV(const OptBig& v);
// The chain id that a legacy V encodes.
BigInt deriveChainId(const BigInt& v);
// Set maybeProtected only for legacy transactions, the one kind whose V may contain a chain id.
Error sanityCheckSignature(const BigInt& v, const BigInt& r, const BigInt& s, bool maybeProtected);

}  // namespace qc::vmengine::evmengine::evm::core::types
