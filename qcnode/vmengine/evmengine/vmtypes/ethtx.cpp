/*
 * Hashes Ethereum legacy transactions, recovers their senders and wraps them for the native
 * ledger. Sender recovery runs from TxSender through signerHash, which rebuilds the signed form,
 * to recoverPlain, which turns hash and signature into an address. A wrapper is filled either by
 * NewVmeTransaction, which takes the caller's sender as given, or by DecodeRLP, which recomputes
 * hash and sender before it stores anything. Both derive the native header from the inner
 * transaction, so that must be in place first.
 */
#include "vmengine/evmengine/vmtypes/ethtx.h"

#include <array>
#include <cstring>

#include "crypto/secp256k1/secp256k1.h"
#include "vmengine/evmengine/evm/common/hexutil/hexutil.h"
#include "vmengine/evmengine/evm/core/types/hashing.h"
#include "vmengine/evmengine/evm/crypto/keccak.h"

namespace qc::vmengine::evmengine::vmtypes {

using evm::common::Hash;

namespace {

// The signing form: the six payload fields, then 8, 0, 0.
struct ethSigningForm {
  // signerHash fills this struct by position, so the order of the members matters there, while the
  // encoded order comes from RlpFields. Changing either one changes the signing hash.
  uint64_t Nonce = 0;
  OptBig GasPrice;
  uint64_t Gas = 0;
  std::optional<EthAddress> To;
  OptBig Value;
  std::vector<uint8_t> Data;
  BigInt ChainID;
  uint64_t Zero1 = 0;
  uint64_t Zero2 = 0;
  static constexpr const char* kRlpName = "vmtypes.ethSigningForm";
  static auto RlpFields() {
    return std::make_tuple(rlp::F("Nonce", &ethSigningForm::Nonce), rlp::F("GasPrice", &ethSigningForm::GasPrice),
                           rlp::F("Gas", &ethSigningForm::Gas), rlp::F("To", &ethSigningForm::To, "nil"),
                           rlp::F("Value", &ethSigningForm::Value), rlp::F("Data", &ethSigningForm::Data),
                           rlp::F("ChainID", &ethSigningForm::ChainID), rlp::F("Zero1", &ethSigningForm::Zero1),
                           rlp::F("Zero2", &ethSigningForm::Zero2));
  }
};

// Reduces the result to exactly -1, 0 or 1, so callers may compare it with these values and not
// just test its sign.
int cmpBig(const BigInt& a, const BigInt& b) {
  const int c = cmp(a, b);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

}  // namespace

std::string EthAddress::MarshalText() const { return evm::common::hexutil::Encode(*this); }

Error EthAddress::UnmarshalText(std::string_view input) {
  return evm::common::hexutil::UnmarshalFixedText("EthAddress", input, std::span<uint8_t>(data(), size()));
}

Error EthAddress::UnmarshalJSON(std::string_view input) {
  return evm::common::hexutil::UnmarshalFixedJSON("EthAddress", input, std::span<uint8_t>(data(), size()));
}

types::Address EthAddress::ToAddress() const {
  types::Address a{};
  std::memcpy(a.data() + 4, data(), size());
  return a;
}

// An absent address and a present one of 20 zero bytes give the same result.
types::Address QuarnAddrFromEth(const std::optional<EthAddress>& a) { return a ? a->ToAddress() : types::Address{}; }

// Drops bytes 0..3, so it undoes ToAddress only for addresses where these are zero; two addresses
// that differ only there give the same result.
EthAddress AddrQuarnToEth(const types::Address& a) {
  EthAddress e;
  std::memcpy(e.data(), a.data() + 4, e.size());
  return e;
}

types::TxBase EthLegacyTx::GetBaseInfo() const {
  types::TxBase b;
  b.Type = TX_VME_TRANSACTION;
  // The cast drops the high half of Nonce: 2^32 + 5 gives Height 5, so different nonces can share
  // a Height.
  b.Height = static_cast<types::TxHeight>(static_cast<uint32_t>(Nonce));
  return b;
}

// Covers V, R and S as well, unlike signerHash, so the same payload with another signature has
// another hash.
Hash EthTxHash(const EthLegacyTx& tx) { return evm::core::types::rlpHash(tx); }

Hash signerHash(const EthLegacyTx& tx) {
  ethSigningForm f{tx.Nonce, tx.GasPrice, tx.Gas, tx.To, tx.Value, tx.Data, BigInt(static_cast<unsigned long>(EthChainID)), 0, 0};
  return evm::core::types::rlpHash(f);
}

Result<EthAddress> recoverPlain(const Hash& sighash, const BigInt& R, const BigInt& S, const BigInt& vAdjusted,
                                bool homestead) {
  if (evm::common::math::Sign(vAdjusted) < 0 || evm::common::math::BitLen(vAdjusted) > 8) return ErrInvalidSig;
  // The subtraction may wrap, but with vAdjusted in 0..255 only 27 and 28 end up as 0 and 1. For
  // example 13 becomes 242, which the next check refuses.
  const uint8_t v = static_cast<uint8_t>(evm::common::math::BigLow64(vAdjusted) - 27);
  if (!evm::crypto::ValidateSignatureValues(v, R, S, homestead)) return ErrInvalidSig;
  std::array<uint8_t, 65> sig{};
  // The layout is R in bytes 0..31, S in 32..63 and the recovery id in 64. R and S were checked
  // first, since valid ones are below the curve order and fit their 32 bytes.
  evm::common::math::BigFillBytes(R, std::span<uint8_t>(sig.data(), 32));
  evm::common::math::BigFillBytes(S, std::span<uint8_t>(sig.data() + 32, 32));
  sig[64] = v;
  auto pub = crypto::secp256k1::RecoverPubkey(sighash, sig);
  if (!pub.ok()) return pub.error();
  if ((*pub)[0] != 4) return ErrInvalidPubkey;
  // Skips the leading format byte and hashes the 64 coordinate bytes; the address is the last 20
  // of the 32 hash bytes.
  const Hash d = evm::crypto::Keccak256Hash(std::span<const uint8_t>(pub->data() + 1, 64));
  EthAddress a;
  std::memcpy(a.data(), d.data() + 12, a.size());
  return a;
}

Result<EthAddress> TxSender(const EthLegacyTx& tx) {
  // Subtracts 2 * 8 + 8 = 24, which turns 51 and 52 into the plain values 27 and 28. An absent V
  // counts as 0, becomes -24 and is refused as negative.
  const BigInt v = tx.V.value_or(BigInt(0)) - BigInt(static_cast<unsigned long>(2 * EthChainID + 8));
  return recoverPlain(signerHash(tx), tx.R.value_or(BigInt(0)), tx.S.value_or(BigInt(0)), v, true);
}

BigInt deriveChainId(const BigInt& v) {
  if (evm::common::math::Sign(v) >= 0 && evm::common::math::BitLen(v) <= 64) {
    const uint64_t x = evm::common::math::BigLow64(v);
    if (x == 27 || x == 28) return BigInt(0);
    // Both recovery ids give the same chain: (51 - 35) / 2 and (52 - 35) / 2 are 8, as the
    // division drops the remainder.
    return evm::common::math::BigFromU64((x - 35) / 2);
  }
  BigInt r = (v - 35) / 2;
  return r;
}

bool isProtectedV(const BigInt& v) {
  if (evm::common::math::Sign(v) >= 0 && evm::common::math::BitLen(v) <= 8) {
    const uint64_t x = evm::common::math::BigLow64(v);
    return x != 27 && x != 28 && x != 1 && x != 0;
  }
  // A negative V or one wider than 8 bits counts as protected.
  return true;
}

int VmeTransaction::GasFeeCapCmp(const VmeTransaction& o) const { return cmpBig(GasPrice(), o.GasPrice()); }
int VmeTransaction::GasFeeCapIntCmp(const BigInt& x) const { return cmpBig(GasPrice(), x); }

BigInt VmeTransaction::Cost() const {
  // An absent price or value counts as 0, and big integers keep the product from overflowing.
  BigInt c = GasPrice() * evm::common::math::BigFromU64(inner_.Gas);
  c += Value();
  return c;
}

uint64_t VmeTransaction::Size() const {
  // Counts the encoded bytes without keeping them; the wrapper's own hash, sender and target are
  // not included.
  rlp::CountingWriter cw;
  (void)rlp::Encode(cw, inner_);
  return cw.n + (Type != TX_VME_TRANSACTION ? 1 : 0);
}

void VmeTransaction::resetHeader() {
  // Replaces the whole native header, so fields that GetBaseInfo does not set return to their
  // defaults.
  static_cast<types::TxBase&>(*this) = inner_.GetBaseInfo();
}

Error VmeTransaction::EncodeRLP(rlp::Writer& w) const {
  // Writes the stored hash and sender without checking them; the order must match the reads in
  // DecodeRLP. An error may leave earlier items already written.
  if (Error e = rlp::Encode(w, inner_)) return e;
  if (Error e = rlp::Encode(w, hash_)) return e;
  if (Error e = rlp::Encode(w, from_)) return e;
  return rlp::Encode(w, ToEvmAddress(target_));
}

Error VmeTransaction::DecodeRLP(rlp::Stream& s) {
  // Everything is read into locals and the members are set only after both checks, so a refused
  // record leaves the wrapper as it was, though the stream has moved on.
  EthLegacyTx inner;
  evm::common::Hash h{};
  EthAddress from{};
  evm::common::Address target{};
  if (Error e = s.Decode(&inner)) return e;
  if (Error e = s.Decode(&h)) return e;
  if (Error e = s.Decode(&from)) return e;
  if (Error e = s.Decode(&target)) return e;
  // Comparing the hash first avoids the costly key recovery for a wrong one, and decides which
  // error is given when both are wrong.
  if (EthTxHash(inner) != h) return ErrTxHashMismatch;
  Result<EthAddress> sender = TxSender(inner);
  if (!sender.ok()) return sender.error();
  if (*sender != from) return ErrTxSenderMismatch;
  inner_ = std::move(inner);
  hash_ = h;
  from_ = from;
  target_ = FromEvmAddress(target);
  resetHeader();
  return {};
}

std::shared_ptr<VmeTransaction> NewVmeTransaction(const EthLegacyTx& tx, const EthAddress& from) {
  auto v = std::make_shared<VmeTransaction>();
  v->inner_ = tx;
  v->resetHeader();
  v->hash_ = EthTxHash(tx);
  v->from_ = from;
  v->target_ = QuarnAddrFromEth(tx.To);
  return v;
}

}  // namespace qc::vmengine::evmengine::vmtypes
