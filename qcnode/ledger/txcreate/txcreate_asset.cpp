// Creation of the asset-object transactions. Unlike the other creation
// operations these change the held account's asset store while they build:
// the change is committed under the account's next height, and the next
// asset operation of the account undoes it when the transaction was never
// applied.
#include "ledger/txcreate/txcreate.h"
#include "util/cerrors/cerrors.h"

namespace qc::ledger::txcreate {

namespace {

namespace txcaCerr = ::qc::util::cerrors;

constexpr size_t txcaMaxObjectType = 48;
constexpr size_t txcaMaxMetaData = 2048;

TxCreator::CreatedTx txcaFail(Error e) {
  TxCreator::CreatedTx out;
  out.err = std::move(e);
  return out;
}

Error txcaInvalidAccount(const Address& addr) {
  return txcaCerr::Newf(txcaCerr::E_InvalidAccount, "invalid account %.2x", addr);
}

}  // namespace

TxCreator::CreatedTx TxCreator::CreateTxCreateAssetObject(RoundNum round, const Address& addr, const std::string& assetType,
                                                    const Currency& amount, const Address& op,
                                                    const types::Bytes& metaData, bool useFee,
                                                    const types::FlexSignature* signature, TxHeight signedHeight) {
  auto [account, alive] = getAccount(addr);
  if (!alive || !account) return txcaFail(txcaInvalidAccount(addr));
  if (amount.Sign() < 0) return txcaFail(Error::Text("invalid amount"));
  const TxHeight nextHeight = account->getNextHeight(getAccountsStorage());
  types::AssetObject object;
  object.Version = 1;
  object.Type = assetType;
  object.AssetId = types::getAssetId(addr, nextHeight, assetType, amount.Sign() == 0);
  object.ObjectId = types::getAssetObjectId(addr, nextHeight, 0);
  object.Amount = amount;
  object.Operator = op;
  object.MetaData = types::BinData(metaData);
  if (object.Type.size() > txcaMaxObjectType) return txcaFail(Error::Text("ObjectType too long"));
  if (object.MetaData.size() > txcaMaxMetaData) return txcaFail(Error::Text("MetaData too long"));
  Result<Digest> h = object.MakeHash();
  if (!h.ok()) return txcaFail(h.error());
  object.Hash = *h;
  Result<assets::AssetProcessor::processedAssetObject> p = creatorAssets().processTxAssetObject(account, object);
  if (!p.ok()) return txcaFail(p.error());
  if (account->getLatestAssetHash(getAccountsStorage()).second != p->prevRoot)
    return txcaFail(txcaCerr::New(txcaCerr::E_InvalidAssetHash));
  const types::TxType kind = useFee ? types::TX_CREATE_ASSETOBJECT_FEE : types::TX_CREATE_ASSETOBJECT;
  return createAccountSignTx(account, kind, round, Currency(), signature, signedHeight,
                             [&](const Currency& balance) -> Result<TxPtr> {
                               auto tx = std::make_shared<types::TxCreateAssetObject>();
                               tx->Type = kind;
                               tx->Object = *p->object;
                               tx->Balance = balance;
                               tx->AssetHash = p->newRoot;
                               tx->AssetProof = p->proof;
                               return TxPtr(tx);
                             });
}

TxCreator::CreatedTx TxCreator::CreateTxTransferAssetObject(RoundNum round, const Address& addr, const Address& receiver,
                                                      const types::AssetAmounts& assetAmounts, bool useFee,
                                                      const types::FlexSignature* signature, TxHeight signedHeight) {
  if (addr == receiver) return txcaFail(Error::Text("cannot send to self"));
  auto [account, alive] = getAccount(addr);
  if (!alive || !account) return txcaFail(txcaInvalidAccount(addr));
  Result<assets::AssetProcessor::processedAssetTransfer> p = creatorAssets().processTxTransferAssetObjects(account, assetAmounts);
  if (!p.ok()) return txcaFail(p.error());
  if (account->getLatestAssetHash(getAccountsStorage()).second != p->prevRoot)
    return txcaFail(txcaCerr::New(txcaCerr::E_InvalidAssetHash));
  const types::TxType kind = useFee ? types::TX_TRANSFER_ASSETOBJECT_FEE : types::TX_TRANSFER_ASSETOBJECT;
  CreatedTx out = createAccountTx(account, kind, round, Currency(), signature, signedHeight,
                                  [&](const Currency& balance) -> Result<TxPtr> {
                                    auto tx = std::make_shared<types::TxTransferAssetObject>();
                                    tx->Type = kind;
                                    tx->Target = receiver;
                                    tx->Balance = balance;
                                    tx->AssetHash = p->newRoot;
                                    tx->AssetObjects = p->assetTransferList;
                                    tx->AssetProof = std::make_shared<types::MerkleProofMulti>(p->proof);
                                    return TxPtr(tx);
                                  });
  out.prevTx = nullptr;
  return out;
}

TxCreator::CreatedTx TxCreator::CreateTxActivateAssetObject(RoundNum round, const Address& addr, const Address& sender,
                                                      const TxPtr& refTx, const Address& nodeRepr) {
  if (!refTx) return txcaFail(txcaCerr::New(txcaCerr::E_NoTxToReceive));
  auto [account, alive] = getAccount(addr);
  if (!alive || !account) return txcaFail(txcaCerr::New(txcaCerr::E_InvalidAccount));
  const auto* lead = dynamic_cast<const types::TxTransferAssetObject*>(refTx.get());
  if (!lead) return txcaFail(Error::Text("wrong refTX type TxTransferAssetObject"));
  Result<assets::AssetProcessor::processedAssetTransfer> p = creatorAssets().processTxActivateAssetObjects(account, lead->AssetObjects);
  if (!p.ok()) return txcaFail(p.error());
  if (account->getLatestAssetHash(getAccountsStorage()).second != p->prevRoot)
    return txcaFail(txcaCerr::New(txcaCerr::E_InvalidAssetHash));
  Result<types::RefTxInfo> ref = types::MakeRefTxInfo(sender, *refTx);
  if (!ref.ok()) return txcaFail(ref.error());
  return createAccountVSignTx(account, types::TX_ACTIVATE_ASSETOBJECT, round, nodeRepr,
                              [&](const Currency& balance) -> Result<TxPtr> {
                                auto tx = std::make_shared<types::TxActivateAssetObject>();
                                tx->Type = types::TX_ACTIVATE_ASSETOBJECT;
                                tx->RefLink = *ref;
                                tx->Balance = balance;
                                tx->AssetHash = p->newRoot;
                                tx->AssetObjects = p->assetTransferList;
                                tx->AssetProof = std::make_shared<types::MerkleProofMulti>(p->proof);
                                return TxPtr(tx);
                              });
}

TxCreator::CreatedTx TxCreator::CreateTxBurnAssetObject(RoundNum round, const Address& addr,
                                                  const types::AssetAmounts& assetAmounts,
                                                  const types::FlexSignature* signature, TxHeight signedHeight) {
  auto [account, alive] = getAccount(addr);
  if (!alive || !account) return txcaFail(txcaInvalidAccount(addr));
  Result<assets::AssetProcessor::processedAssetTransfer> p = creatorAssets().processTxTransferAssetObjects(account, assetAmounts);
  if (!p.ok()) return txcaFail(p.error());
  if (account->getLatestAssetHash(getAccountsStorage()).second != p->prevRoot)
    return txcaFail(txcaCerr::New(txcaCerr::E_InvalidAssetHash));
  return createAccountSignTx(account, types::TX_BURN_ASSETOBJECT, round, Currency(), signature, signedHeight,
                             [&](const Currency& balance) -> Result<TxPtr> {
                               auto tx = std::make_shared<types::TxBurnAssetObject>();
                               tx->Type = types::TX_BURN_ASSETOBJECT;
                               tx->Balance = balance;
                               tx->AssetHash = p->newRoot;
                               tx->AssetObjects = p->assetTransferList;
                               tx->AssetProof = std::make_shared<types::MerkleProofMulti>(p->proof);
                               return TxPtr(tx);
                             });
}

}  // namespace qc::ledger::txcreate
