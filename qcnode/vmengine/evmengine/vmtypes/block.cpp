/*
 * Turns block transactions into RLP and back, and answers lookups on a block. An entry is a kind
 * number, the inner transaction and then the entry's own fields in a fixed order, which encoder
 * and decoder must change together. The kind selects the inner form: a VmeTransaction writes
 * itself, any other transaction travels as native bytes inside one byte string. A single entry is
 * decoded into a temporary and assigned at the end, so a failed read leaves the target unchanged.
 */
#include "vmengine/evmengine/vmtypes/block.h"

#include <algorithm>

#include "types/core/currency.h"
#include "types/tx/tx.h"
#include "vmengine/evmengine/evm/common/math/big.h"
#include "vmengine/evmengine/evm/core/types/hashing.h"
#include "vmengine/evmengine/vmtypes/amount.h"

namespace qc::vmengine::evmengine::vmtypes {


namespace {

const Error& errTokenListLengths() {
  static const Error e = Error::Text("token lists differ in length");
  return e;
}
const Error& errKindMismatch() {
  static const Error e = Error::Text("transaction kind mismatch");
  return e;
}

// RLP writes zero as the empty string too, so an absent amount and a zero one look the same on the
// wire. Negative values are refused because RLP integers have no sign.
Error writeOptBig(rlp::EncoderBuffer& b, const OptBig& v) {
  if (!v) {
    b.WriteBytes({});
    return {};
  }
  if (evm::common::math::Sign(*v) < 0) return rlp::ErrNegativeBigInt;
  b.WriteBigInt(*v);
  return {};
}

// A successful read always sets v, so an amount that was absent when written comes back as a
// present zero.
Error readOptBig(rlp::Stream& s, OptBig& v) {
  BigInt x;
  if (Error e = s.decodeBigInt(x)) return e;
  v = std::move(x);
  return {};
}

// On an error out keeps the numbers read so far, so callers pass a list they can throw away.
Error readBigList(rlp::Stream& s, std::vector<BigInt>& out) {
  out.clear();
  auto n = s.List();
  if (!n.ok()) return n.error();
  while (s.MoreDataInList()) {
    BigInt x;
    if (Error e = s.decodeBigInt(x)) return e;
    out.push_back(std::move(x));
  }
  return s.ListEnd();
}

}  // namespace

Hash Header::GetHash() const { return evm::core::types::rlpHash(*this); }

uint64_t Header::NumberU64() const { return evm::common::math::BigLow64(Number); }

types::TokenValueABs Transaction::GetTokens() const {
  types::TokenValueABs out;
  // Rows are paired by index up to the shortest list: lengths 3, 2 and 3 give two rows, and
  // nothing is read past an end.
  const size_t n = std::min({TokensID.size(), TokenAmounts.size(), TokenBalances.size()});
  for (size_t i = 0; i < n; ++i) {
    types::TokenValueAB t;
    t.TokenID = TokensID[i];
    t.TokenValueA = vmtypes::CurrencyFromBig(TokenAmounts[i]);
    t.TokenValueB = vmtypes::CurrencyFromBig(TokenBalances[i]);
    out.push_back(std::move(t));
  }
  return out;
}

Error Transaction::EncodeRLP(rlp::Writer& w) const {
  if (!Inner) return Error::Text("transaction without inner record");
  if (TokensID.size() != TokenAmounts.size() || TokensID.size() != TokenBalances.size()) return errTokenListLengths();
  const uint8_t kind = static_cast<uint8_t>(Inner->Type);
  rlp::EncoderBuffer b = rlp::NewEncoderBuffer(&w);
  b.WriteUint64(kind);
  if (Inner->Type == TX_VME_TRANSACTION) {
    // Type is a plain field and does not prove the class of the record, so the cast has to confirm
    // it.
    const auto* vme = dynamic_cast<const VmeTransaction*>(Inner.get());
    if (!vme) return errKindMismatch();
    if (Error e = vme->EncodeRLP(*b.buffer())) return e;
  } else {
    types::Buffer native;
    if (Error e = types::WriteTx(Inner.get(), native)) return e;
    b.WriteBytes(native.View());
  }
  b.WriteUint64(TxType);
  b.WriteBytes(TxHash);
  b.WriteBytes(Contract);
  b.WriteBytes(Sender);
  b.WriteBytes(CallFunc);
  if (Error e = writeOptBig(b, Balance)) return e;
  if (Error e = writeOptBig(b, Amount)) return e;
  if (Error e = writeOptBig(b, FuelLimit)) return e;
  size_t l = b.List();
  for (const auto& id : TokensID) b.WriteBytes(id);
  b.ListEnd(l);
  // Amounts go first and balances second, the order in which the decoder reads them; nothing else
  // on the wire tells the two lists apart.
  for (const auto* list : {&TokenAmounts, &TokenBalances}) {
    size_t m = b.List();
    for (const auto& x : *list) {
      if (evm::common::math::Sign(x) < 0) return rlp::ErrNegativeBigInt;
      b.WriteBigInt(x);
    }
    b.ListEnd(m);
  }
  return b.Flush();
}

Error Transaction::DecodeRLP(rlp::Stream& s) {
  Transaction t;
  std::shared_ptr<const VmeTransaction> vme;
  auto kind = s.Uint8();
  if (!kind.ok()) return kind.error();
  if (*kind == static_cast<uint8_t>(TX_VME_TRANSACTION)) {
    auto w = std::make_shared<VmeTransaction>();
    if (Error e = w->DecodeRLP(s)) return e;
    // The typed pointer is kept beside Inner because the later check needs the wrapper's Hash and
    // From.
    vme = w;
    t.Inner = std::move(w);
  } else {
    auto raw = s.Bytes();
    if (!raw.ok()) return raw.error();
    types::BytesReader r(*raw);
    auto [tx, err] = types::ReadTx(r);
    if (err) return err;
    // The kind outside and the type inside the native bytes state the same thing twice and must
    // agree.
    if (static_cast<uint8_t>(tx->Type) != *kind) return errKindMismatch();
    t.Inner = std::move(tx);
  }
  auto txType = s.Uint8();
  if (!txType.ok()) return txType.error();
  t.TxType = *txType;
  if (Error e = s.Decode(&t.TxHash)) return e;
  evm::common::Address contract{}, sender{};
  if (Error e = s.Decode(&contract)) return e;
  if (Error e = s.Decode(&sender)) return e;
  t.Contract = FromEvmAddress(contract);
  t.Sender = FromEvmAddress(sender);
  // The wrapper's hash and sender were checked against its transaction; the
  // entry's own copies must be those.
  if (vme) {
    if (t.TxHash != vme->Hash()) return ErrTxHashMismatch;
    if (t.Sender != vme->From().ToAddress()) return ErrTxSenderMismatch;
  }
  auto call = s.Bytes();
  if (!call.ok()) return call.error();
  t.CallFunc = std::move(*call);
  if (Error e = readOptBig(s, t.Balance)) return e;
  if (Error e = readOptBig(s, t.Amount)) return e;
  if (Error e = readOptBig(s, t.FuelLimit)) return e;
  // Token ids are read as EVM addresses of fixed size, then copied byte for byte into the node's
  // type.
  std::vector<evm::common::Address> ids;
  if (Error e = s.Decode(&ids)) return e;
  for (const auto& id : ids) {
    types::TokenID tok;
    std::copy(id.begin(), id.end(), tok.begin());
    t.TokensID.push_back(tok);
  }
  if (Error e = readBigList(s, t.TokenAmounts)) return e;
  if (Error e = readBigList(s, t.TokenBalances)) return e;
  if (t.TokensID.size() != t.TokenAmounts.size() || t.TokensID.size() != t.TokenBalances.size())
    return errTokenListLengths();
  *this = std::move(t);
  return {};
}

// Entries put no list of their own around their fields, so the outer list is one flat run and an
// entry ends where its last field does.
Error Transactions::EncodeRLP(rlp::Writer& w) const {
  rlp::EncoderBuffer b = rlp::NewEncoderBuffer(&w);
  size_t l = b.List();
  for (const auto& tx : *this) {
    // A null entry has no written form, so it fails the whole list; skipping it would shift the
    // positions of those after it.
    if (!tx) return Error::Text("absent transaction in list");
    if (Error e = tx->EncodeRLP(*b.buffer())) return e;
  }
  b.ListEnd(l);
  return b.Flush();
}

Error Transactions::DecodeRLP(rlp::Stream& s) {
  // Clearing first means a failed decode leaves an empty list, unlike a single entry, which keeps
  // its old content.
  clear();
  Transactions txs;
  auto n = s.List();
  if (!n.ok()) return n.error();
  while (s.MoreDataInList()) {
    auto tx = std::make_shared<Transaction>();
    if (Error e = tx->DecodeRLP(s)) return e;
    txs.push_back(std::move(tx));
  }
  if (Error e = s.ListEnd()) return e;
  swap(txs);
  return {};
}

// The hash is computed on the first call and kept, so the header must not change afterwards. Two
// threads arriving together may both compute it, but they store equal values.
Hash Block::GetHash() const {
  if (auto h = hash_.load()) return *h;
  auto h = std::make_shared<const Hash>(header_->GetHash());
  hash_.store(h);
  return *h;
}

// Scans from the front and returns the first match, or null if there is none; absent entries are
// passed over.
TransactionPtr Block::GetTransaction(const Hash& h) const {
  for (const auto& tx : transactions_)
    if (tx && tx->TxHash == h) return tx;
  return nullptr;
}

// The new logs replace the old ones in either case; the result tells whether there were none
// before. An empty list counts as receipts, so a second call returns false even after an empty
// first one.
bool Block::RestoreReceipts(std::vector<LogPtr> logs) {
  const bool had = receipts_.has_value();
  receipts_ = std::move(logs);
  return !had;
}

}  // namespace qc::vmengine::evmengine::vmtypes
