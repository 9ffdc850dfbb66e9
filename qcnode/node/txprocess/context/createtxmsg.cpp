/*
 * Turns create-transaction requests and replies into bytes and back, and compares the transaction
 * that comes back with what was asked for. The arguments are encoded on their own by
 * WriteCreateTxArgs and travel as the opaque arg bytes of a request. They don't name their layout,
 * so ReadCreateTxArgs must be given the same kind that wrote them. CheckCreatedTxAgainstRequest
 * then takes those arguments and the built transaction. Nothing is shared between calls, and
 * failures come back as Error values.
 */
#include "node/txprocess/context/createtxmsg.h"

#include <algorithm>

#include "types/tx/txbody.h"
#include "types/tx/txkinds.h"
#include "util/cerrors/cerrors.h"

namespace qc::node::txprocess::context {

using types::BinaryReads;
using types::BinaryWrites;
using types::ByteReader;
using types::TxType;
using types::Writer;

// The kind is not checked here and arg goes out as it stands, so a bad kind shows up only where
// the arguments are written or read.
Error msgRequestCreateTx::Marshal(Writer& w) const {
  if (Error err = BinaryWrites(w, addr, round, txType, arg, signedHeight)) return err;
  return types::BinaryWriteOptional(w, signature, types::IWriteFn);
}

// Must read in exactly the order Marshal writes. After an error the record may be partly filled
// and should not be used.
Error msgRequestCreateTx::Unmarshal(ByteReader& r) {
  if (Error err = BinaryReads(r, addr, round, txType, arg, signedHeight)) return err;
  return types::BinaryReadOptional(r, signature, types::IReadFn);
}

Error msgReplyCreateTx::Marshal(Writer& w) const {
  // The pointer itself decides the presence byte, so a null tx is a valid reply that carries just
  // the error text.
  if (Error err = BinaryWrites(w, tx != nullptr)) return err;
  if (tx)
    if (Error err = types::WriteTx(tx, w)) return err;
  return types::BinaryWriteText(w, errorReason);
}

Error msgReplyCreateTx::Unmarshal(ByteReader& r) {
  bool present = false;
  if (Error err = BinaryReads(r, present)) return err;
  // Without this, a record used twice would keep its former transaction when the new reply has
  // none.
  tx.reset();
  if (present) {
    auto [t, err] = types::ReadTx(r);
    if (err) return err;
    // The presence byte promised a transaction, so a null one is an error; after a successful
    // read, null means that the reply had none.
    if (!t) return util::cerrors::New(util::cerrors::E_InvalidTx);
    tx = std::move(t);
  }
  return types::BinaryReadText(r, errorReason);
}

// The same kinds appear in ctmArgFields and CheckCreatedTxAgainstRequest; a new kind has to be
// added in all three.
bool IsHolderRequestKind(TxType t) {
  switch (t) {
    case types::TX_TRANSFER_COIN:
    case types::TX_TRANSFER_COIN_FEE:
    case types::TX_TRANSFER_COIN_EXPRESS:
    case types::TX_TRANSFER_TOKEN:
    case types::TX_TRANSFER_TOKEN_FEE:
    case types::TX_TRANSFER_ASSETOBJECT:
    case types::TX_TRANSFER_ASSETOBJECT_FEE:
    case types::TX_CLOSE_ACCOUNT:
    case types::TX_CALL_CONTRACT:
    case types::TX_CALL_CONTRACT_FEE:
      return true;
    default:
      return false;
  }
}

namespace {

// The kind's fields in their order (reqHeight first); one function for both
// directions keeps writer and reader in step.
template <class Fn>
Error ctmArgFields(TxType t, createTxArgs& a, Fn&& fields) {
  // The argument order is the wire order, so moving a field changes the format for both sides. The
  // arguments are passed as non-const references because the reader fills them in.
  switch (t) {
    case types::TX_TRANSFER_COIN:
    case types::TX_TRANSFER_COIN_FEE:
      return fields(a.reqHeight, a.receiver, a.amount);
    case types::TX_TRANSFER_COIN_EXPRESS:
      return fields(a.reqHeight, a.receiver, a.source, a.amount);
    case types::TX_TRANSFER_TOKEN:
    case types::TX_TRANSFER_TOKEN_FEE:
      return fields(a.reqHeight, a.receiver, a.amount, a.tokenAmounts);
    case types::TX_TRANSFER_ASSETOBJECT:
    case types::TX_TRANSFER_ASSETOBJECT_FEE:
      return fields(a.reqHeight, a.receiver, a.assetAmounts);
    case types::TX_CLOSE_ACCOUNT:
      return fields(a.reqHeight, a.receiver);
    case types::TX_CALL_CONTRACT:
    case types::TX_CALL_CONTRACT_FEE:
      return fields(a.reqHeight, a.receiver, a.fuelLimit, a.amount, a.funcName, a.data, a.tokenAmounts);
    default:
      // Returned before fields is called, so an unknown kind neither writes nor consumes a byte.
      return util::cerrors::New(util::cerrors::E_InvalidTxType);
  }
}

Error ctmMismatch(const char* what) { return Error::Text(util::strfmt::Sprintf("created tx differs from request: %s", what)); }

// Takes copies because it sorts them: {A:1, B:2} matches {B:2, A:1}.
bool ctmSameAssets(types::AssetAmounts a, types::AssetAmounts b) {
  auto less = [](const types::AssetAmountPair& x, const types::AssetAmountPair& y) { return x.AssetId < y.AssetId; };
  std::sort(a.begin(), a.end(), less);
  std::sort(b.begin(), b.end(), less);
  return a == b;
}

// Unlike the asset lists, order counts here: T1, T2 against T2, T1 fails at index 0. The size test
// comes first so that got[i] stays in range.
bool ctmSameTokens(const types::TokenValues& want, const types::TokenValueABs& got) {
  if (want.size() != got.size()) return false;
  for (size_t i = 0; i < want.size(); ++i)
    if (want[i].TokenID != got[i].TokenID || want[i].TokenValue.Cmp(got[i].TokenValueA) != 0) return false;
  return true;
}

}  // namespace

Result<types::Bytes> WriteCreateTxArgs(TxType t, const createTxArgs& a) {
  types::Buffer b;
  // ctmArgFields needs a mutable object, which the const parameter is not. Fields outside the
  // kind's layout are dropped without an error, such as a fuelLimit set for a coin transfer.
  createTxArgs copy = a;
  if (Error err = ctmArgFields(t, copy, [&](const auto&... f) { return BinaryWrites(b, f...); })) return err;
  return b.Take();
}

Result<createTxArgs> ReadCreateTxArgs(TxType t, types::ByteView arg) {
  types::BytesReader r(arg);
  createTxArgs a;
  if (Error err = ctmArgFields(t, a, [&](auto&... f) { return BinaryReads(r, f...); })) return err;
  // Catches bytes written for a longer layout: token transfer arguments with tokens in them, read
  // as a coin transfer, parse up to the amount and leave the tokens over.
  if (r.Len() != 0) return Error::Text(util::strfmt::Sprintf("%d bytes after the arguments", r.Len()));
  return a;
}

// Stops at the first difference, testing kind, then height, then the kind's own fields. With
// reqHeight 8, a request signed at height 10 accepts only 10, while an unsigned one accepts 8 or
// 11 but not 7.
Error CheckCreatedTxAgainstRequest(const types::TxData& tx, TxType txType, const createTxArgs& a,
                                   bool signedRequest, types::TxHeight signedHeight) {
  if (tx.Type != txType) return util::cerrors::New(util::cerrors::E_InvalidTxType);
  // A request signed at a given height must come back at that height; one
  // signed without a height (0) is built at the holder's chain end, which is
  // never below the end the requester knew.
  if (signedRequest && signedHeight > 0 ? tx.Height != signedHeight : tx.Height < a.reqHeight)
    return ctmMismatch("height");
  switch (txType) {
    case types::TX_TRANSFER_COIN:
    case types::TX_TRANSFER_COIN_FEE: {
      // Type is a plain field, so the cast confirms the object's real class before its members are
      // read; a mismatch gives null and an error.
      auto* t = dynamic_cast<const types::TxTransferCoin*>(&tx);
      if (!t) return util::cerrors::New(util::cerrors::E_InvalidTxType);
      if (t->Target != a.receiver) return ctmMismatch("receiver");
      if (t->Amount.Cmp(a.amount) != 0) return ctmMismatch("amount");
      return {};
    }
    case types::TX_TRANSFER_COIN_EXPRESS: {
      auto* t = dynamic_cast<const types::TxTransferCoinExpress*>(&tx);
      if (!t) return util::cerrors::New(util::cerrors::E_InvalidTxType);
      if (t->Target != a.receiver) return ctmMismatch("receiver");
      if (t->Amount.Cmp(a.amount) != 0) return ctmMismatch("amount");
      if (!(t->Source == a.source)) return ctmMismatch("source");
      return {};
    }
    case types::TX_TRANSFER_TOKEN:
    case types::TX_TRANSFER_TOKEN_FEE: {
      auto* t = dynamic_cast<const types::TxTransferToken*>(&tx);
      if (!t) return util::cerrors::New(util::cerrors::E_InvalidTxType);
      if (t->Target != a.receiver) return ctmMismatch("receiver");
      if (t->Amount.Cmp(a.amount) != 0) return ctmMismatch("amount");
      if (!ctmSameTokens(a.tokenAmounts, t->Tokens)) return ctmMismatch("tokens");
      return {};
    }
    case types::TX_TRANSFER_ASSETOBJECT:
    case types::TX_TRANSFER_ASSETOBJECT_FEE: {
      auto* t = dynamic_cast<const types::TxTransferAssetObject*>(&tx);
      if (!t) return util::cerrors::New(util::cerrors::E_InvalidTxType);
      if (t->Target != a.receiver) return ctmMismatch("receiver");
      // ExtractAs gives the transaction's objects in the same pair form as the request, so the two
      // lists can be compared.
      if (!ctmSameAssets(t->AssetObjects.ExtractAs(), a.assetAmounts)) return ctmMismatch("asset objects");
      return {};
    }
    case types::TX_CLOSE_ACCOUNT: {
      auto* t = dynamic_cast<const types::TxCloseAccount*>(&tx);
      if (!t) return util::cerrors::New(util::cerrors::E_InvalidTxType);
      if (t->Target != a.receiver) return ctmMismatch("receiver");
      return {};
    }
    case types::TX_CALL_CONTRACT:
    case types::TX_CALL_CONTRACT_FEE: {
      auto* t = dynamic_cast<const types::TxCallContract*>(&tx);
      if (!t) return util::cerrors::New(util::cerrors::E_InvalidTxType);
      if (t->Target != a.receiver) return ctmMismatch("contract");
      if (t->Amount.Cmp(a.amount) != 0) return ctmMismatch("amount");
      if (t->FuelLimit.Cmp(a.fuelLimit) != 0) return ctmMismatch("fuel limit");
      // Function name and argument data share one error text, so "call" can mean either differs.
      if (t->Func != a.funcName || t->ArgData != a.data) return ctmMismatch("call");
      if (!ctmSameTokens(a.tokenAmounts, t->Tokens)) return ctmMismatch("tokens");
      return {};
    }
    default:
      // Reached when both sides agree on a kind that is not built on request; agreement alone does
      // not pass.
      return util::cerrors::New(util::cerrors::E_InvalidTxType);
  }
}

}  // namespace qc::node::txprocess::context
