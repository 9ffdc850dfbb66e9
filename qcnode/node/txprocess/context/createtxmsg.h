// Records of the create-transaction requests to the holder of an account:
// the request of message 453 (MSG_REQUEST_CREATE_TX), the reply that 451,
// 452 and 453 share, and the argument bytes of each kind that the holder
// builds on request.
//
// Request wire form: addr (24), round (u32), txType (i8), arg (byte string,
// 15-bit length), signedHeight (i32), then the optional signature (presence
// byte, flexible signature) - the signature is written last.
// Reply wire form: presence byte, the written transaction when present, the
// error text (15-bit length; empty on success).
#pragma once

#include <optional>
#include <string>

#include "network/message.h"
#include "network/msgids.h"
#include "types/core/address.h"
#include "types/assets/assetobject.h"
#include "types/core/codec.h"
#include "types/core/currency.h"
#include "types/core/flexkey.h"
#include "types/assets/tokenlist.h"
#include "types/tx/tx.h"
#include "util/cerrors/error.h"

namespace qc::node::txprocess::context {

QC_MSGS_CREATE_TX(QC_MSG_USING)  // the ids: network/msgids.h

struct msgRequestCreateTx {
  types::Address addr{};
  types::RoundNum round = 0;
  types::TxType txType = 0;
  types::BinData arg;
  std::optional<types::FlexSignature> signature;
  types::TxHeight signedHeight = 0;

  Error Marshal(types::Writer& w) const;
  Error Unmarshal(types::ByteReader& r);
};

struct msgReplyCreateTx {
  types::TxPtr tx;
  std::string errorReason;

  Error Marshal(types::Writer& w) const;
  Error Unmarshal(types::ByteReader& r);
};

// The arguments of one requested kind, as the argument bytes carry them
// (reqHeight first, then the kind's fields). Fields that the kind does not
// carry stay empty.
struct createTxArgs {
  types::TxHeight reqHeight = 0;
  types::Address receiver{};  // the contract for a contract call
  types::RefTxInfo source;
  types::Currency amount;
  types::TokenValues tokenAmounts;
  types::AssetAmounts assetAmounts;
  types::Currency fuelLimit;
  types::BinData funcName;
  types::BinData data;
};

// True for the kinds the holder builds on request (4, 5, 6, 15, 16, 20, 21,
// 25, 43, 44).
bool IsHolderRequestKind(types::TxType t);
// "invalid tx type" (error 30) for any other kind.
Result<types::Bytes> WriteCreateTxArgs(types::TxType t, const createTxArgs& a);
// Reads the kind's fields; bytes left over are refused.
Result<createTxArgs> ReadCreateTxArgs(types::TxType t, types::ByteView arg);

// Checks a transaction that a holder built on request against the request
// before its hash is handed out for signing or it is taken as signed: the
// kind, the receiver, the amounts, the tokens or objects, the call's
// function, data and fuel limit, and the height (the signed height when a
// signature was sent, else not below the requester's chain end).
Error CheckCreatedTxAgainstRequest(const types::TxData& tx, types::TxType txType, const createTxArgs& a,
                                   bool signedRequest, types::TxHeight signedHeight);

}  // namespace qc::node::txprocess::context
