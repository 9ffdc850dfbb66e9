/*
 * Builds, encodes, decodes and signs transactions, and derives their hash, size, fees and Message
 * form. A Transaction holds one of three payload kinds behind TxData; NewTx and the decoders
 * install it through setDecoded, while WithSignature puts a signed copy into a new Transaction.
 * Legacy payloads are written as a bare RLP list and typed ones as a type byte plus a list, and
 * the encoders, decoders and size code all branch on that difference. Hash and size are computed
 * on first use and then cached, so the payload must not change once it is installed.
 */
#include "vmengine/evmengine/evm/core/types/transaction.h"

#include <nlohmann/json.hpp>

#include "util/strfmt/strfmt.h"
#include "vmengine/evmengine/evm/common/hexutil/hexutil.h"
#include "vmengine/evmengine/evm/core/types/signer.h"
#include "vmengine/evmengine/evm/core/types/jsonutil.h"

namespace qc::vmengine::evmengine::evm::core::types {

namespace hexutil = common::hexutil;

size_t AccessList::StorageKeys() const {
  size_t n = 0;
  for (const auto& t : *this) n += t.StorageKeys.size();
  return n;
}

namespace {
// A missing number comes back as 0, never as none. After copy() each big-number field of the
// payload therefore has a value, and an unsigned transaction has V, R and S equal to 0.
OptBig copyBig(const OptBig& b) { return b ? *b : BigInt(0); }
AccessList copyAccessList(const AccessList& a) { return a; }
// One shared empty list, static so that the reference LegacyTx::accessList returns stays valid.
const AccessList& emptyAccessList() {
  static const AccessList e;
  return e;
}
}  // namespace

std::unique_ptr<TxData> LegacyTx::copy() const {
  auto c = std::make_unique<LegacyTx>();
  c->Nonce = Nonce;
  c->GasPrice = copyBig(GasPrice);
  c->Gas = Gas;
  c->To = To;
  c->Value = copyBig(Value);
  c->Data = Data;
  c->V = copyBig(V);
  c->R = copyBig(R);
  c->S = copyBig(S);
  return c;
}
// A legacy payload has no chain id field, so the id is worked out from V: 37 gives 1 and 27 gives
// 0.
BigInt LegacyTx::chainID() const { return deriveChainId(V.value_or(BigInt(0))); }
const AccessList& LegacyTx::accessList() const { return emptyAccessList(); }

std::unique_ptr<TxData> AccessListTx::copy() const {
  auto c = std::make_unique<AccessListTx>();
  c->ChainID = copyBig(ChainID);
  c->Nonce = Nonce;
  c->GasPrice = copyBig(GasPrice);
  c->Gas = Gas;
  c->To = To;
  c->Value = copyBig(Value);
  c->Data = Data;
  c->AccessList_ = copyAccessList(AccessList_);
  c->V = copyBig(V);
  c->R = copyBig(R);
  c->S = copyBig(S);
  return c;
}

std::unique_ptr<TxData> DynamicFeeTx::copy() const {
  auto c = std::make_unique<DynamicFeeTx>();
  c->ChainID = copyBig(ChainID);
  c->Nonce = Nonce;
  c->GasTipCap = copyBig(GasTipCap);
  c->GasFeeCap = copyBig(GasFeeCap);
  c->Gas = Gas;
  c->To = To;
  c->Value = copyBig(Value);
  c->Data = Data;
  c->AccessList_ = copyAccessList(AccessList_);
  c->V = copyBig(V);
  c->R = copyBig(R);
  c->S = copyBig(S);
  return c;
}

// V values 27 and 28 are the plain legacy form, while 0 and 1 are bare recovery ids or an unsigned
// 0. Any other value counts as carrying a chain id, and a missing V does not.
bool isProtectedV(const OptBig& v) {
  if (!v) return false;
  if (common::math::BitLen(*v) <= 8) {
    uint64_t x = common::math::BigLow64(*v);
    return x != 27 && x != 28 && x != 1 && x != 0;
  }
  return true;
}

// Inverts V = 35 + recovery id + 2 * chain id. The division drops the recovery id, so 37 and 38
// both give chain id 1. Values of V above 64 bits take the big-integer path, the rest plain
// uint64_t arithmetic.
BigInt deriveChainId(const BigInt& v) {
  if (common::math::BitLen(v) > 64) {
    BigInt r = v - 35;
    mpz_fdiv_q_ui(r.get_mpz_t(), r.get_mpz_t(), 2);
    return r;
  }
  uint64_t w = common::math::BigLow64(v);
  if (w == 27 || w == 28) return BigInt(0);
  return common::math::BigFromU64((w - 35) / 2);
}

// Reduces V to the recovery id and checks it together with R and S. With maybeProtected set, as
// for legacy transactions, V = 38 gives 38 - 35 - 2 = 1 and V = 28 gives 1. Without it V must
// already be the recovery id, and a V that carries a chain id is refused. The final false leaves
// the Homestead rule off.
Error sanityCheckSignature(const BigInt& v, const BigInt& r, const BigInt& s, bool maybeProtected) {
  OptBig ov = v;
  if (isProtectedV(ov) && !maybeProtected) return ErrUnexpectedProtection;
  BigInt plain;
  if (isProtectedV(ov)) {
    BigInt chainID = deriveChainId(v);
    plain = v - 35 - 2 * chainID;
  } else if (maybeProtected) {
    plain = v - 27;
  } else {
    plain = v;
  }
  // The floor remainder keeps the value in byte range even when the subtraction went negative: V =
  // 0 with maybeProtected gives -27 and then 229.
  mpz_fdiv_r_2exp(plain.get_mpz_t(), plain.get_mpz_t(), 8);
  uint8_t pv = static_cast<uint8_t>(common::math::BigLow64(plain));
  if (!crypto::ValidateSignatureValues(pv, r, s, false)) return ErrInvalidSig;
  return Error();
}

std::shared_ptr<Transaction> Transaction::NewTx(const TxData& inner) {
  auto tx = std::make_shared<Transaction>();
  tx->setDecoded(inner.copy(), 0);
  return tx;
}

// Installs the payload and stamps the current time. A size of 0 means unknown and leaves Size to
// count it later. The hash and sender caches are left alone, so this belongs on a transaction that
// has cached neither yet.
void Transaction::setDecoded(std::unique_ptr<TxData> inner, uint64_t size) {
  inner_ = std::move(inner);
  time_ = std::chrono::system_clock::now();
  if (size > 0) size_.store(std::make_shared<const uint64_t>(size));
}

bool Transaction::Protected() const {
  if (inner_->txType() == LegacyTxType) {
    OptBig v, r, s;
    inner_->rawSignatureValues(v, r, s);
    return v && isProtectedV(v);
  }
  return true;
}

// Appends to buf without clearing it, which lets EncodeIndex add to a buffer its caller supplies.
Error Transaction::encodeTyped(Bytes& buf) const {
  buf.push_back(inner_->txType());
  rlp::VectorWriter w(buf);
  return inner_->encodePayload(w);
}

Error Transaction::EncodeRLP(rlp::Writer& w) const {
  if (inner_->txType() == LegacyTxType) return inner_->encodePayload(w);
  // In RLP a typed transaction is a byte string that wraps the type byte and the list. The inner
  // bytes are built first because the string's header needs their length.
  PooledBuffer buf;
  if (Error e = encodeTyped(*buf)) return e;
  return rlp::Encode(w, *buf);
}

Result<Bytes> Transaction::MarshalBinary() const {
  Bytes out;
  if (inner_->txType() == LegacyTxType) {
    rlp::VectorWriter w(out);
    if (Error e = inner_->encodePayload(w)) return e;
    return out;
  }
  if (Error e = encodeTyped(out)) return e;
  return out;
}

Result<std::unique_ptr<TxData>> Transaction::decodeTyped(std::span<const uint8_t> b) {
  // One byte or none leaves no room for a payload after the type byte; empty input also ends here,
  // before b[0] is read.
  if (b.size() <= 1) return errShortTypedTx;
  switch (b[0]) {
    case AccessListTxType: {
      auto inner = std::make_unique<AccessListTx>();
      if (Error e = rlp::DecodeBytes(b.subspan(1), inner.get())) return e;
      return std::unique_ptr<TxData>(std::move(inner));
    }
    case DynamicFeeTxType: {
      auto inner = std::make_unique<DynamicFeeTx>();
      if (Error e = rlp::DecodeBytes(b.subspan(1), inner.get())) return e;
      return std::unique_ptr<TxData>(std::move(inner));
    }
    default:
      return ErrTxTypeNotSupported;
  }
}

Error Transaction::DecodeRLP(rlp::Stream& s) {
  rlp::KindResult k = s.Kind();
  if (k.err) return k.err;
  // The outer RLP kind tells the forms apart: a list is a legacy transaction, while a byte string
  // holds a typed one.
  if (k.kind == rlp::Kind::List) {
    auto inner = std::make_unique<LegacyTx>();
    if (Error e = s.Decode(inner.get())) return e;
    // k.size covers only the list's content, and ListSize adds the header. Both branches thus
    // cache the length that MarshalBinary would give, without the outer string header in the typed
    // case.
    setDecoded(std::move(inner), rlp::ListSize(k.size));
    return Error();
  }
  auto b = s.Bytes();
  if (!b.ok()) return b.error();
  auto inner = decodeTyped(*b);
  if (!inner.ok()) return inner.error();
  setDecoded(std::move(*inner), b->size());
  return Error();
}

Error Transaction::UnmarshalBinary(std::span<const uint8_t> b) {
  // An RLP list starts with a byte of 0xc0 or more, while EIP-2718 type bytes end at 0x7f, so the
  // first byte decides. Empty input goes to decodeTyped and fails with errShortTypedTx.
  if (!b.empty() && b[0] > 0x7f) {
    auto inner = std::make_unique<LegacyTx>();
    if (Error e = rlp::DecodeBytes(b, inner.get())) return e;
    setDecoded(std::move(inner), b.size());
    return Error();
  }
  auto inner = decodeTyped(b);
  if (!inner.ok()) return inner.error();
  setDecoded(std::move(*inner), b.size());
  return Error();
}

Hash Transaction::GetHash() const {
  // Two threads may both find the cache empty and compute the hash; they store the same value, so
  // the order does not matter.
  if (auto h = hash_.load()) return *h;
  Hash h;
  // The casts restore the concrete type, whose RlpFields are static and cannot be reached through
  // TxData. Typed hashes include the type byte but not the outer RLP string.
  if (inner_->txType() == LegacyTxType) {
    h = rlpHash(static_cast<const LegacyTx&>(*inner_));
  } else if (inner_->txType() == AccessListTxType) {
    h = prefixedRlpHash(AccessListTxType, static_cast<const AccessListTx&>(*inner_));
  } else {
    h = prefixedRlpHash(DynamicFeeTxType, static_cast<const DynamicFeeTx&>(*inner_));
  }
  hash_.store(std::make_shared<const Hash>(h));
  return h;
}

uint64_t Transaction::Size() const {
  if (auto s = size_.load()) return *s;
  rlp::CountingWriter c;
  (void)inner_->encodePayload(c);
  uint64_t size = c.n;
  // The type byte is written outside encodePayload, so it is added here to match the length of
  // MarshalBinary.
  if (inner_->txType() != LegacyTxType) size += 1;
  size_.store(std::make_shared<const uint64_t>(size));
  return size;
}

BigInt Transaction::Cost() const {
  // Uses the fee cap, so this is the most the sender can owe, not the price finally paid. Gas
  // 21000 at a cap of 100 with value 5 costs 2100005. BigInt keeps the product from overflowing.
  BigInt total = GasFeeCap() * common::math::BigFromU64(Gas());
  return total + Value();
}

namespace {
int cmp(const BigInt& a, const BigInt& b) { return a < b ? -1 : (a > b ? 1 : 0); }
}  // namespace

int Transaction::GasFeeCapCmp(const Transaction& other) const { return cmp(GasFeeCap(), other.GasFeeCap()); }
int Transaction::GasFeeCapIntCmp(const BigInt& n) const { return cmp(GasFeeCap(), n); }
int Transaction::GasTipCapCmp(const Transaction& other) const { return cmp(GasTipCap(), other.GasTipCap()); }
int Transaction::GasTipCapIntCmp(const BigInt& n) const { return cmp(GasTipCap(), n); }

// The tip is the smaller of the tip cap and what the fee cap leaves above the base fee. With fee
// cap 100, tip cap 20 and base fee 90 it is 10. With fee cap 80 it is -10 and ErrGasFeeCapTooLow
// comes along; EffectiveGasTipValue drops that error, so comparisons still order such
// transactions. Without a base fee the tip cap is returned.
std::pair<BigInt, Error> Transaction::EffectiveGasTip(const OptBig& baseFee) const {
  if (!baseFee) return {GasTipCap(), Error()};
  Error err;
  BigInt gasFeeCap = GasFeeCap();
  if (gasFeeCap < *baseFee) err = ErrGasFeeCapTooLow;
  BigInt diff = gasFeeCap - *baseFee;
  BigInt tip = GasTipCap();
  return {tip <= diff ? tip : diff, err};
}

int Transaction::EffectiveGasTipCmp(const Transaction& other, const OptBig& baseFee) const {
  if (!baseFee) return GasTipCapCmp(other);
  return cmp(EffectiveGasTipValue(baseFee), other.EffectiveGasTipValue(baseFee));
}

int Transaction::EffectiveGasTipIntCmp(const BigInt& n, const OptBig& baseFee) const {
  if (!baseFee) return GasTipCapIntCmp(n);
  return cmp(EffectiveGasTipValue(baseFee), n);
}

Result<std::shared_ptr<Transaction>> Transaction::WithSignature(const Signer& signer,
                                                               std::span<const uint8_t> sig) const {
  auto vals = signer.SignatureValues(*this, sig);
  if (!vals.ok()) return vals.error();
  auto cpy = inner_->copy();
  OptBig cid = signer.ChainID();
  // The signer's chain id overwrites the one in a typed payload, and legacy payloads ignore it.
  // Signers without a chain id pass 0.
  cpy->setSignatureValues(cid.value_or(BigInt(0)), vals->V, vals->R, vals->S);
  auto tx = std::make_shared<Transaction>();
  tx->inner_ = std::move(cpy);
  // Setting the members directly, not through setDecoded, keeps the original time. The new
  // object's caches start empty, as they must, since the hash covers the signature.
  tx->time_ = time_;
  return tx;
}

std::pair<Message, Error> Transaction::AsMessage(std::shared_ptr<const Signer> signer, const OptBig& baseFee) const {
  Message m;
  m.nonce = Nonce();
  m.gasLimit = Gas();
  m.gasPrice = GasPrice();
  m.gasFeeCap = GasFeeCap();
  m.gasTipCap = GasTipCap();
  m.to = To();
  m.amount = Value();
  m.data = Data();
  m.accessList = GetAccessList();
  m.isFake = false;
  // With a base fee the message pays base fee plus tip, limited by the fee cap. Tip cap 2 and base
  // fee 90 give 92, but a fee cap of 91 lowers it to 91. Without one, the price stays GasPrice(),
  // which is the fee cap for a dynamic-fee transaction.
  if (baseFee) {
    BigInt sum = m.gasTipCap + *baseFee;
    m.gasPrice = sum <= m.gasFeeCap ? sum : m.gasFeeCap;
  }
  auto from = Sender(std::move(signer), *this);
  // The message comes back filled in except for from, which stays zero, so callers must look at
  // the error before they use it.
  if (!from.ok()) return {m, from.error()};
  m.from = *from;
  return {m, Error()};
}

// Writes the same bytes as MarshalBinary, so a typed transaction gets no outer RLP string. The
// index is not checked and must be below size().
void Transactions::EncodeIndex(size_t i, Bytes& w) const {
  const Transaction& tx = *(*this)[i];
  if (tx.Type() == LegacyTxType) {
    rlp::VectorWriter vw(w);
    (void)tx.inner().encodePayload(vw);
  } else {
    (void)tx.encodeTyped(w);
  }
}

// JSON form.

Result<std::string> Transaction::MarshalJSON() const {
  Hash h = GetHash();
  JSONWriter o;
  uint8_t t = Type();
  OptBig v, r, s;
  inner_->rawSignatureValues(v, r, s);
  o.Key("type", hexutil::EncodeUint64(t));
  o.Key("nonce", hexutil::EncodeUint64(Nonce()));
  // A dynamic-fee payload answers gasPrice() with its fee cap, so an empty value is passed instead
  // and the two fee keys carry the numbers. The other kinds do the reverse.
  o.Big("gasPrice", t == DynamicFeeTxType ? OptBig() : inner_->gasPrice());
  o.Big("maxPriorityFeePerGas", t == DynamicFeeTxType ? inner_->gasTipCap() : OptBig());
  o.Big("maxFeePerGas", t == DynamicFeeTxType ? inner_->gasFeeCap() : OptBig());
  o.Key("gas", hexutil::EncodeUint64(Gas()));
  o.Big("value", inner_->value());
  o.Key("input", hexutil::Encode(Data()));
  o.Big("v", v);
  o.Big("r", r);
  o.Big("s", s);
  auto to = To();
  o.Raw("to", to ? "\"" + to->MarshalText() + "\"" : "null");
  if (t != LegacyTxType) {
    OptBig cid = t == AccessListTxType ? static_cast<const AccessListTx&>(*inner_).ChainID
                                       : static_cast<const DynamicFeeTx&>(*inner_).ChainID;
    if (cid) o.Key("chainId", hexutil::EncodeBig(*cid));
    o.Raw("accessList", AccessListJSON(GetAccessList()));
  }
  o.Key("hash", h.Hex());
  return o.Done();
}

std::string AccessListJSON(const AccessList& al) {
  std::string out = "[";
  for (size_t i = 0; i < al.size(); ++i) {
    if (i) out += ",";
    out += "{\"address\":\"" + al[i].Address_.MarshalText() + "\",\"storageKeys\":[";
    for (size_t k = 0; k < al[i].StorageKeys.size(); ++k) {
      if (k) out += ",";
      out += "\"" + al[i].StorageKeys[k].Hex() + "\"";
    }
    out += "]}";
  }
  return out + "]";
}

namespace {
// Fills a local list and moves it to out at the end, so a bad entry leaves out unchanged. Each
// tuple needs both keys, though storageKeys may be an empty array.
Error readAccessList(const nlohmann::json& j, AccessList& out) {
  if (!j.is_array()) return hexutil::JSONTypeError(j.type_name(), "types.AccessList");
  AccessList al;
  for (const auto& t : j) {
    if (!t.is_object()) return hexutil::JSONTypeError(t.type_name(), "types.AccessTuple");
    AccessTuple at;
    auto a = t.find("address");
    if (a == t.end() || a->is_null()) return Error::Text("missing required field 'address' for AccessTuple");
    if (Error e = at.Address_.UnmarshalJSON(a->dump())) return e;
    auto k = t.find("storageKeys");
    if (k == t.end() || k->is_null()) return Error::Text("missing required field 'storageKeys' for AccessTuple");
    if (!k->is_array()) return hexutil::JSONTypeError(k->type_name(), "[]common.Hash");
    for (const auto& key : *k) {
      Hash h;
      if (Error e = h.UnmarshalJSON(key.dump())) return e;
      at.StorageKeys.push_back(h);
    }
    al.push_back(std::move(at));
  }
  out = std::move(al);
  return Error();
}
}  // namespace

// Reads the type first, taking a missing one as legacy, and then the fields of that kind. The
// order of reads decides which error is reported when several fields are missing. The hash key is
// not read, and the transaction changes only at the end, once all checks have passed.
Error Transaction::UnmarshalJSON(std::string_view input) {
  nlohmann::json j;
  if (Error e = ParseJSONObject(input, j)) return e;
  JSONReader rd(j);
  uint64_t t = 0;
  if (rd.Has("type")) {
    if (Error e = rd.Uint64("type", t)) return e;
  }
  auto missing = [](const char* k) {
    return Error::Text(util::strfmt::Sprintf("missing required field '%s' in transaction", k));
  };
  auto missingTx = [](const char* k) {
    return Error::Text(util::strfmt::Sprintf("missing required field '%s' for txdata", k));
  };
  auto need = [&](const char* k, const Error& ifMissing, auto&& read) -> Error {
    if (!rd.Has(k)) return ifMissing;
    return read();
  };
  BigInt v, r, s;
  std::unique_ptr<TxData> inner;
  // Stores the signature in the payload and also copies it to v, r and s, where the check after
  // the switch finds it for any kind.
  auto readSig = [&](OptBig& V, OptBig& R, OptBig& S) -> Error {
    if (Error e = need("v", missing("v"), [&] { return rd.Big("v", V); })) return e;
    if (Error e = need("r", missing("r"), [&] { return rd.Big("r", R); })) return e;
    if (Error e = need("s", missing("s"), [&] { return rd.Big("s", S); })) return e;
    v = *V, r = *R, s = *S;
    return Error();
  };
  // A missing recipient is not an error: to stays empty, which means contract creation.
  auto readTo = [&](std::optional<Address>& to) -> Error {
    if (!rd.Has("to")) return Error();
    Address a;
    if (Error e = a.UnmarshalJSON(j["to"].dump())) return e;
    to = a;
    return Error();
  };
  auto readInput = [&](Bytes& data) -> Error {
    return need("input", missing("input"), [&] { return rd.Bytes("input", data); });
  };
  switch (t) {
    case LegacyTxType: {
      auto itx = std::make_unique<LegacyTx>();
      if (Error e = readTo(itx->To)) return e;
      if (Error e = need("nonce", missing("nonce"), [&] { return rd.Uint64("nonce", itx->Nonce); })) return e;
      if (Error e = need("gasPrice", missing("gasPrice"), [&] { return rd.Big("gasPrice", itx->GasPrice); })) return e;
      if (Error e = need("gas", missing("gas"), [&] { return rd.Uint64("gas", itx->Gas); })) return e;
      if (Error e = need("value", missing("value"), [&] { return rd.Big("value", itx->Value); })) return e;
      if (Error e = readInput(itx->Data)) return e;
      if (Error e = readSig(itx->V, itx->R, itx->S)) return e;
      inner = std::move(itx);
      break;
    }
    case AccessListTxType: {
      auto itx = std::make_unique<AccessListTx>();
      if (rd.Has("accessList"))
        if (Error e = readAccessList(j["accessList"], itx->AccessList_)) return e;
      if (Error e = need("chainId", missing("chainId"), [&] { return rd.Big("chainId", itx->ChainID); })) return e;
      if (Error e = readTo(itx->To)) return e;
      if (Error e = need("nonce", missing("nonce"), [&] { return rd.Uint64("nonce", itx->Nonce); })) return e;
      if (Error e = need("gasPrice", missing("gasPrice"), [&] { return rd.Big("gasPrice", itx->GasPrice); })) return e;
      if (Error e = need("gas", missing("gas"), [&] { return rd.Uint64("gas", itx->Gas); })) return e;
      if (Error e = need("value", missing("value"), [&] { return rd.Big("value", itx->Value); })) return e;
      if (Error e = readInput(itx->Data)) return e;
      if (Error e = readSig(itx->V, itx->R, itx->S)) return e;
      inner = std::move(itx);
      break;
    }
    case DynamicFeeTxType: {
      auto itx = std::make_unique<DynamicFeeTx>();
      if (rd.Has("accessList"))
        if (Error e = readAccessList(j["accessList"], itx->AccessList_)) return e;
      if (Error e = need("chainId", missing("chainId"), [&] { return rd.Big("chainId", itx->ChainID); })) return e;
      if (Error e = readTo(itx->To)) return e;
      if (Error e = need("nonce", missing("nonce"), [&] { return rd.Uint64("nonce", itx->Nonce); })) return e;
      if (Error e = need("maxPriorityFeePerGas", missingTx("maxPriorityFeePerGas"),
                         [&] { return rd.Big("maxPriorityFeePerGas", itx->GasTipCap); }))
        return e;
      if (Error e = need("maxFeePerGas", missingTx("maxFeePerGas"), [&] { return rd.Big("maxFeePerGas", itx->GasFeeCap); }))
        return e;
      if (Error e = need("gas", missingTx("gas"), [&] { return rd.Uint64("gas", itx->Gas); })) return e;
      if (Error e = need("value", missing("value"), [&] { return rd.Big("value", itx->Value); })) return e;
      if (Error e = readInput(itx->Data)) return e;
      if (Error e = readSig(itx->V, itx->R, itx->S)) return e;
      inner = std::move(itx);
      break;
    }
    default:
      return ErrTxTypeNotSupported;
  }
  // All three values at 0 mean an unsigned transaction, which is accepted as it is. Only legacy
  // transactions may have a V with a chain id in it.
  if (v != 0 || r != 0 || s != 0) {
    if (Error e = sanityCheckSignature(v, r, s, t == LegacyTxType)) return e;
  }
  // The length of the JSON text says nothing about the binary size, so 0 leaves that to Size.
  setDecoded(std::move(inner), 0);
  return Error();
}

}  // namespace qc::vmengine::evmengine::evm::core::types
