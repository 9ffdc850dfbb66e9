// The signing routines of the node's own components. The game chain, the
// throughput tests, the importers and the reliable-node set-up hold the keys
// of the accounts they drive; they build a transaction of one kind through
// the proposal context and sign it here instead of receiving a client's
// signature.
//
// Every routine runs its maker twice: without a signature (height 0) the
// proposal context builds the unsigned transaction (here or at the
// account's holder) and hands back the hash to sign; with the signature and
// the height of that transaction it builds the same transaction again,
// signed, and proposes it. The first pass's callback may run inside the
// maker call (held account) or later, when the holder's answer arrives;
// the routines keep what they need for the second pass themselves.
//
// Everything runs on the node's processing thread; nothing locks.
#pragma once

#include <any>
#include <functional>
#include <utility>

#include "ledger/ledger.h"
#include "node/state/nodecallbacks.h"
#include "types/core/flexkey.h"
#include "types/tx/tx.h"
#include "util/cerrors/error.h"


namespace qc::node {

using types::Address;
using types::Digest;
using types::TxHeight;
using types::TxPtr;

// A proposal callback with an info value after the transaction (the key id
// of a data trade; empty when there is none).
using CreateTxCallbackWithInfo =
    std::function<Error(const Digest* hash, const TxPtr& tx, const std::any& info, const Error& err)>;

// A maker: builds (signature none, height 0) or rebuilds and proposes
// (signature, the first pass's height) one transaction, handing the result
// to the callback; returns what the proposal operation returns.
using FnMakeTx = std::function<Error(const types::FlexSignature* signature, TxHeight signedHeight,
                                     state::CreateTxCallback callback)>;
using FnMakeTxWithInfo = std::function<Error(const types::FlexSignature* signature, TxHeight signedHeight,
                                             CreateTxCallbackWithInfo callback)>;
// The data-trade maker also takes the trader and the key id of the reply
// bought (both blank in the first pass).
using FnMakeDataTradeTx =
    std::function<Error(const types::FlexSignature* signature, TxHeight signedHeight, const Address& trader,
                        const Digest* keyid, CreateTxCallbackWithInfo callback)>;

// The error of a data-trade first pass that delivered no key id.
inline constexpr std::string_view ErrInvalidKeyIdText = "invalide keyid";

// Two passes; the first pass's error reaches `callback` (or is the result
// when none is given); a signing failure ends the run without calling it.
Error _test_sign(const types::FlexSecretKey& skey, FnMakeTx makeTx, state::CreateTxCallback callback);
// As _test_sign; also gives the unsigned transaction of the first pass
// (none when that pass failed or has not called back yet). A first-pass
// error ends the run without calling `callback`.
std::pair<TxPtr, Error> _test_sign_retTx(const types::FlexSecretKey& skey, FnMakeTx makeTx, state::CreateTxCallback callback);
// As _test_sign_retTx with callbacks that carry an info value; the caller's
// callback gets no info value from the second pass.
std::pair<TxPtr, Error> _test_sign_wInfo_retTx(const types::FlexSecretKey& skey, FnMakeTxWithInfo makeTx,
                                               CreateTxCallbackWithInfo callback);
// The data trade: the first pass must deliver a provide-script transaction
// and the key id (a Digest) as its info ("invalide keyid" otherwise); the
// second pass names the transaction's target as the trader.
Error _test_sign_dataTrade(const types::FlexSecretKey& skey, FnMakeDataTradeTx makeTx,
                           CreateTxCallbackWithInfo callback);

// The automatic fee: pay a fee when the account's grant cannot be read from
// the ledger (none given, or the account unknown) or is below the grant cost
// of one transaction; spend grant otherwise.
bool TestAutoUseFee(ledger::Ledger* l, const Address& addr);

}  // namespace qc::node
