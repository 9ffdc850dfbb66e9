// Ethereum legacy transactions as the VM engine accepts them, and their
// native wrapper.
//
// EthLegacyTx is the standard legacy record with a 20-byte To; its hash is
// Keccak-256 of the RLP list [Nonce, GasPrice, Gas, To, Value, Data, V, R, S]
// and it is signed under EIP-155 with chain id 8: the signing hash is that of
// [Nonce, GasPrice, Gas, To, Value, Data, 8, 0, 0], so a valid V is 51 or 52.
// An absent To is the empty string in both forms.
//
// VmeTransaction carries one such transaction through the native ledger as a
// native transaction of kind 127: its native header has Type 127 and Height
// the low 32 bits of Nonce, it has no native signature, and the native codec
// writes only the header (an empty body). Where the payload must travel, its
// RLP form is four items with no list around them: the transaction (9-item
// list), its hash (32 bytes), its sender (20) and its native target (24).
// DecodeRLP recomputes the hash and recovers the sender and refuses a record
// whose stored ones differ, so nothing a peer sends is taken on trust.
//
// Address mapping: a 20-byte address sits in bytes 4..23 of a 24-byte one.
// Plain values; one thread changes a record at a time.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "types/core/address.h"
#include "types/tx/txbase.h"
#include "util/cerrors/error.h"
#include "vmengine/evmengine/evm/common/math/big.h"
#include "vmengine/evmengine/evm/common/types.h"
#include "vmengine/evmengine/evm/rlp/rlp.h"
#include "vmengine/evmengine/vmtypes/address.h"

namespace qc::vmengine::evmengine::vmtypes {

namespace rlp = evm::rlp;
using evm::common::BigInt;
using OptBig = std::optional<BigInt>;

inline constexpr types::TxType TX_VME_TRANSACTION = 127;
// The chain id Ethereum transactions carried into the engine are signed under.
inline constexpr uint64_t EthChainID = 8;

inline const Error ErrInvalidSig = Error::Text("invalid transaction v, r, s values");
inline const Error ErrInvalidPubkey = Error::Text("invalid public key");
inline const Error ErrTxHashMismatch = Error::Text("transaction hash mismatch");
inline const Error ErrTxSenderMismatch = Error::Text("transaction sender mismatch");

struct EthAddress : std::array<uint8_t, 20> {
  static constexpr const char* kRlpName = "vmtypes.EthAddress";
  // "0x" and 40 lowercase hex digits.
  std::string MarshalText() const;
  // "0x" and exactly 40 hex digits; the error names "EthAddress".
  Error UnmarshalText(std::string_view input);
  // The same form as a JSON string.
  Error UnmarshalJSON(std::string_view input);
  // Bytes 0..3 zero, bytes 4..23 the address.
  types::Address ToAddress() const;
  types::Address ToQuarnAddress() const { return ToAddress(); }
};

// The 24-byte form of an optional address (24 zero bytes when absent).
types::Address QuarnAddrFromEth(const std::optional<EthAddress>& a);
// Bytes 4..23 of a 24-byte address.
EthAddress AddrQuarnToEth(const types::Address& a);

struct EthLegacyTx {
  uint64_t Nonce = 0;
  OptBig GasPrice;
  uint64_t Gas = 0;
  std::optional<EthAddress> To;
  OptBig Value;
  std::vector<uint8_t> Data;
  OptBig V, R, S;

  static constexpr const char* kRlpName = "vmtypes.EthLegacyTx";
  static auto RlpFields() {
    return std::make_tuple(rlp::F("Nonce", &EthLegacyTx::Nonce), rlp::F("GasPrice", &EthLegacyTx::GasPrice),
                           rlp::F("Gas", &EthLegacyTx::Gas), rlp::F("To", &EthLegacyTx::To, "nil"),
                           rlp::F("Value", &EthLegacyTx::Value), rlp::F("Data", &EthLegacyTx::Data),
                           rlp::F("V", &EthLegacyTx::V), rlp::F("R", &EthLegacyTx::R), rlp::F("S", &EthLegacyTx::S));
  }
  bool operator==(const EthLegacyTx&) const = default;

  // A new native header: Type 127, Height the low 32 bits of Nonce.
  types::TxBase GetBaseInfo() const;
  const OptBig& gasPrice() const { return GasPrice; }
  const OptBig& gasTipCap() const { return GasPrice; }
  const OptBig& gasFeeCap() const { return GasPrice; }
  void rawSignatureValues(OptBig& v, OptBig& r, OptBig& s) const { v = V, r = R, s = S; }
};

// Keccak-256 of the RLP form (the Ethereum transaction hash).
evm::common::Hash EthTxHash(const EthLegacyTx& tx);
// The EIP-155 signing hash with chain id 8.
evm::common::Hash signerHash(const EthLegacyTx& tx);
// The sender: V - 24 goes to recoverPlain with the homestead rule. On failure
// the zero address and the error.
Result<EthAddress> TxSender(const EthLegacyTx& tx);
// vAdjusted must fit 8 bits; v = vAdjusted - 27 must be 0 or 1 and R, S valid
// ("invalid transaction v, r, s values"); the recovered key must be
// uncompressed ("invalid public key").
Result<EthAddress> recoverPlain(const evm::common::Hash& sighash, const BigInt& R, const BigInt& S,
                                const BigInt& vAdjusted, bool homestead);
// 0 for V 27 and 28, else (V - 35) / 2.
BigInt deriveChainId(const BigInt& v);
// A V of at most 8 bits is protected unless it is 0, 1, 27 or 28.
bool isProtectedV(const BigInt& v);

class VmeTransaction final : public types::TxData {
 public:
  VmeTransaction() { Type = TX_VME_TRANSACTION; }

  const evm::common::Hash& Hash() const { return hash_; }
  const EthLegacyTx& Inner() const { return inner_; }
  const EthAddress& From() const { return from_; }
  const types::Address& Target() const { return target_; }
  void SetTarget(const types::Address& t) { target_ = t; }
  BigInt Value() const { return inner_.Value.value_or(BigInt(0)); }
  uint64_t Gas() const { return inner_.Gas; }
  BigInt GasPrice() const { return inner_.GasPrice.value_or(BigInt(0)); }
  BigInt GasTipCap() const { return GasPrice(); }
  BigInt GasFeeCap() const { return GasPrice(); }
  int GasFeeCapCmp(const VmeTransaction& o) const;
  int GasFeeCapIntCmp(const BigInt& x) const;
  int GasTipCapCmp(const VmeTransaction& o) const { return GasFeeCapCmp(o); }
  int GasTipCapIntCmp(const BigInt& x) const { return GasFeeCapIntCmp(x); }
  const std::vector<uint8_t>& Data() const { return inner_.Data; }
  std::optional<EthAddress> To() const { return inner_.To; }
  uint64_t Nonce() const { return inner_.Nonce; }
  BigInt ChainId() const { return deriveChainId(inner_.V.value_or(BigInt(0))); }
  types::TxType GetType() const { return Type; }
  // GasPrice * Gas + Value.
  BigInt Cost() const;
  bool Protected() const { return inner_.V && isProtectedV(*inner_.V); }
  // The RLP length of the inner transaction, one more when Type is not 127.
  uint64_t Size() const;
  void RawSignatureValues(OptBig& v, OptBig& r, OptBig& s) const { inner_.rawSignatureValues(v, r, s); }

  Error EncodeRLP(rlp::Writer& w) const;
  // Reads the four items, checks hash and sender, and resets the header to
  // Type 127 and Height from Nonce.
  Error DecodeRLP(rlp::Stream& s);

  // The native body is empty: the native codec carries only the header.
  Error read(types::ByteReader&) override { return {}; }
  Error write(types::Writer&, bool) const override { return {}; }
  std::shared_ptr<types::TxData> Clone() const override { return std::make_shared<VmeTransaction>(*this); }
  void bodyToJson(types::TxJsonObject&) const override {}
  Error bodyFromJson(const types::TxJsonObject&) override { return {}; }

  friend std::shared_ptr<VmeTransaction> NewVmeTransaction(const EthLegacyTx& tx, const EthAddress& from);

 private:
  void resetHeader();

  EthLegacyTx inner_;
  evm::common::Hash hash_{};
  EthAddress from_{};
  types::Address target_{};
};

// Wraps a transaction whose sender the caller recovered: hash computed,
// target the 24-byte form of To (zero when To is absent).
std::shared_ptr<VmeTransaction> NewVmeTransaction(const EthLegacyTx& tx, const EthAddress& from);

}  // namespace qc::vmengine::evmengine::vmtypes
