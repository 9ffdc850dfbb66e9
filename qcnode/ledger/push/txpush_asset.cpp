// Application of the asset-object kinds: each proves its change of the
// account's asset hash against the hash before it, then takes the lead path
// (creation, transfer, burn) or the activation path. The ledger sees only
// hashes and proofs; no asset store is touched here.
#include "ledger/assetstorage/assetverify.h"
#include "ledger/push/txpush.h"
#include "util/cerrors/cerrors.h"

namespace qc::ledger::push {

using account::AccountPtr;
using recvinfo::RI_RECEIVE;

namespace {

namespace txaCerr = util::cerrors;

// Limits of a new object.
constexpr size_t txaMaxObjectType = 48;
// Both limits are inclusive, counted in bytes: 2048 bytes of metadata pass, 2049 are refused.
constexpr size_t txaMaxMetaData = 2048;

}  // namespace

// Both ids must be the ones derived from owner and height, so a creator can't choose them freely.
// The proof then has to lead from the latest asset hash to the hash the transaction states, and
// only after that does the lead path append it.
Error TxPush::pushTxCreateAssetObject(const AccountPtr& account, const Address& txOwner, const TxPtr& tx) {
  const auto* t = txpushBody<types::TxCreateAssetObject>(tx);
  if (!t) return txaCerr::New(txaCerr::E_InvalidTx);
  // The hash before this transaction, so it has to be read before pushCommonTxBlock appends
  // anything.
  const Digest latest = account->getLatestAssetHash(getAccountsStorage()).second;
  const types::AssetObject& o = t->Object;
  if (o.ObjectId == types::AssetObjectId{}) return Error::Text("invalid objectId");
  if (o.Amount.Sign() < 0) return Error::Text("invalid amount");
  // The asset id also depends on the type and on whether the amount is zero, so an object with
  // amount 0 and one with amount 5 are derived with different flags. Negative amounts were refused
  // just above.
  if (o.AssetId != types::getAssetId(txOwner, tx->Height, o.Type, o.Amount.Sign() == 0))
    return Error::Text("invalid asset AssetId");
  if (o.ObjectId != types::getAssetObjectId(txOwner, tx->Height, 0)) return Error::Text("invalid asset objectId");
  if (o.Type.size() > txaMaxObjectType) return Error::Text("ObjectType too long");
  if (o.MetaData.size() > txaMaxMetaData) return Error::Text("MetaData too long");
  if (Error e = assetstorage::VerifyAssetObject(o, t->AssetProof, t->AssetHash, latest)) return e;
  return pushCommonTxBlock(*this, account, tx, nullptr, nullptr, &t->Balance, nullptr, nullptr).second;
}

// Transfers and burns: the objects that leave the account are proven
// against its latest asset hash, then the lead path.
template <class Body>
Error TxPush::pushAssetObjectsLeaving(const AccountPtr& account, const TxPtr& tx) {
  // Body has to provide AssetObjects, AssetHash, AssetProof and Balance. A transaction whose body
  // is of another type gives null here and is refused as invalid.
  const auto* t = txpushBody<Body>(tx);
  if (!t) return txaCerr::New(txaCerr::E_InvalidTx);
  const Digest latest = account->getLatestAssetHash(getAccountsStorage()).second;
  // The closing false marks objects that leave the account; activation makes the same call with
  // true for objects that arrive.
  if (Error e = assetstorage::VerifyAssetObjectTransfer(account->Addr(), tx->Height, latest, t->AssetHash,
                                                        &t->AssetObjects, t->AssetProof.get(), false))
    return e;
  return pushCommonTxBlock(*this, account, tx, nullptr, nullptr, &t->Balance, nullptr, nullptr).second;
}

// Differs from a burn only in the body type; the proof and the append are shared.
Error TxPush::pushTxTransferAssetObject(const AccountPtr& account, const TxPtr& tx) {
  return pushAssetObjectsLeaving<types::TxTransferAssetObject>(account, tx);
}

Error TxPush::pushTxBurnAssetObject(const AccountPtr& account, const TxPtr& tx) {
  return pushAssetObjectsLeaving<types::TxBurnAssetObject>(account, tx);
}

// Two things have to hold: the objects fit the account's own asset hash, and they are the very
// objects the lead sent. The first is proven here at once, the second is left to the checker,
// which needs the lead.
Error TxPush::pushTxActivateAssetObject(const AccountPtr& account, const TxPtr& tx) {
  const auto* t = txpushBody<types::TxActivateAssetObject>(tx);
  if (!t) return txaCerr::New(txaCerr::E_InvalidTx);
  const Digest latest = account->getLatestAssetHash(getAccountsStorage()).second;
  if (Error e = assetstorage::VerifyAssetObjectTransfer(account->Addr(), tx->Height, latest, t->AssetHash,
                                                        &t->AssetObjects, t->AssetProof.get(), true))
    return e;
  // The lambda keeps a bare pointer into the transaction's body, so it must not outlive tx. It
  // leaves both amounts untouched.
  ActivateTxChecker checker = [t](const TxPtr& lead, types::Currency&, types::TokenValues&) -> Error {
    if (!lead) return {};
    // Only an asset transfer can be activated this way; a lead of another kind is refused even if
    // its reference was valid.
    const auto* sent = dynamic_cast<const types::TxTransferAssetObject*>(lead.get());
    if (!sent) return Error::Text("invalid refTx");
    if (sent->AssetObjects.size() != t->AssetObjects.size()) return Error::Text("invalid asset transaction info length");
    // Objects are paired by position, so the activation must list them in the lead's order. The
    // same objects A and B listed as B and A fail on the first hash, and a missing target object
    // fails too.
    for (size_t i = 0; i < sent->AssetObjects.size(); ++i) {
      const auto& a = sent->AssetObjects[i].TargetObject;
      const auto& b = t->AssetObjects[i].TargetObject;
      if (!a || !b || a->Hash != b->Hash) return Error::Text("refTx object hash mismatch");
    }
    return {};
  };
  // There is no token argument, so only the coin balance is stated besides the asset hash.
  return pushActivateTxBlock(*this, RI_RECEIVE, account, tx, &t->Balance, nullptr, true, true, checker).second;
}

}  // namespace qc::ledger::push
