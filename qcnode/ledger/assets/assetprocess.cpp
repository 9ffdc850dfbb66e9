// Asset-object processing: what connects a held account's asset store to
// its chain. The store is brought in step with the account's latest asset
// hash before each use (rolled back past a built but unapplied transaction,
// rebuilt from the held chain when it lags); the construction of an asset
// transaction applies its change and commits it under the account's next
// height; the close-account and activate-all checks prove objects against
// the hashes.
#include <algorithm>

#include "ledger/assetstorage/assetstorage.h"
#include "ledger/assetstorage/assetverify.h"
#include "ledger/holdchain/holdtxchain.h"
#include "ledger/ledger.h"
#include "types/txfields.h"
#include "util/cerrors/cerrors.h"
#include "util/clog/clog.h"

namespace qc::ledger {

using account::AccountPtr;
using recvinfo::txRecvInfo;
using recvinfo::TxRecvInfoPtr;
using recvinfo::TxRecvInfos;
using store::AccountsStorage;

namespace {

namespace apCerr = util::cerrors;
using assetstorage::AssetStorage;
using types::AssetObject;
using types::AssetObjectInfo;

AssetObjectInfo apInfoOf(const AssetObject& o) { return AssetObjectInfo{o.ObjectId, o.Amount}; }

// The creation callback of one transaction: ids from (account, height, i)
// for i = 0, 1, ... across the whole transaction, then the hash.
struct apIdMaker {
  Address addr{};
  TxHeight height = 0;
  uint32_t index = 0;
  Error operator()(AssetObject& created) {
    created.ObjectId = types::getAssetObjectId(addr, height, index++);
    Result<Digest> h = created.MakeHash();
    if (!h.ok()) return h.error();
    created.Hash = *h;
    return {};
  }
};

// The account's height base: its latest transaction's height + 1, else the
// summary's height.
TxHeight apHeightBase(const AccountPtr& account, AccountsStorage& st) {
  if (TxPtr latest = account->getLatestTx(st)) return latest->Height + 1;
  return account->summary ? account->summary->Height : 0;
}

Error apJoin(types::MerkleProofMulti& multi, AssetStorage& store, const AssetObject& o) {
  Result<types::MerkleProof> p = store.BuildMerkleProof(o.ObjectId);
  if (!p.ok()) return p.error();
  return multi.JoinProof(*p, o.Hash, true);
}

// Adapter of the creation side's interface onto the ledger's processing.
class apHeldAssets final : public IHeldAssetObjects {
 public:
  explicit apHeldAssets(Ledger& l) : l(l) {}
  Result<types::AssetProofObjects> GetOrderedAssetObjectList(const Address& addr) override {
    AccountPtr a = l.accounts.getAccount(addr);
    if (!a) return apCerr::New(apCerr::E_InvalidAccount);
    return l.getOrderedAssetObjectList(a);
  }
  Result<std::pair<Digest, types::AssetProofObjects>> ProcessActivateAssetObjects(
      const Address& addr, const types::AssetProofObjects& received) override {
    AccountPtr a = l.accounts.getAccount(addr);
    if (!a) return apCerr::New(apCerr::E_InvalidAccount);
    // The objects are copied: the lead's record stays as it was signed.
    types::AssetProofObjects own;
    own.AssetProof = received.AssetProof;
    for (const auto& o : received.Objects)
      if (o) own.Objects.push_back(std::make_shared<AssetObject>(*o));
    return l.processActivateAssetObjects(a, own);
  }

 private:
  Ledger& l;
};

}  // namespace

std::unique_ptr<IHeldAssetObjects> NewLedgerHeldAssets(Ledger& l) { return std::make_unique<apHeldAssets>(l); }

// ---------------------------------------------------------------------------
// Bringing a store in step

Result<AssetStorage*> Ledger::getAssetStorageTxBase(const AccountPtr& account, AssetStorage* assetStorage,
                                                    const Digest& lastAssetHash) {
  const TxHeight height = apHeightBase(account, getAccountsStorage());
  if (assetStorage->GetCommitHeight() >= height) {
    if (Error e = assetStorage->RollbackTo(height)) return e;
  }
  Result<Digest> root = assetStorage->GetRootHash();
  if (!root.ok()) return root.error();
  if (*root != lastAssetHash) {
    if (!holdTxChain) return apCerr::New(apCerr::E_InvalidAccount);
    auto [hash, replayed, err] = holdTxChain->RestoreAssetStorage(account->Addr(), 0);
    if (err) return err;
    util::clog::Printf(util::clog::CL_Ledger, 5, false,
                       "RestoreAssetStorage Addr[%.4X] RestoredTx MaxCount(%d) AssetHash[%.4X]\n", account->Addr(),
                       static_cast<int>(replayed.size()), hash);
  }
  return assetStorage;
}

Result<AssetStorage*> Ledger::getAssetStorage(const AccountPtr& account) {
  if (!account) return apCerr::New(apCerr::E_InvalidAccount);
  const Digest lastAssetHash = account->getLatestAssetHash(getAccountsStorage()).second;
  if (!holdTxChain) return apCerr::New(apCerr::E_InvalidAccount);
  Result<AssetStorage*> store = holdTxChain->GetAssetStorage(account->Addr());
  if (!store.ok()) return store.error();
  return getAssetStorageTxBase(account, *store, lastAssetHash);
}

Result<AssetStorage*> Ledger::GetAssetStorage(const Address& addr) {
  if (!holdTxChain) return apCerr::New(apCerr::E_InvalidAccount);
  Result<AssetStorage*> store = holdTxChain->GetAssetStorage(addr);
  if (!store.ok()) return store.error();
  AccountPtr account = aliveAccount(addr);
  if (!account) return apCerr::New(apCerr::E_InvalidAccount);
  const Digest lastAssetHash = account->getLatestAssetHash(getAccountsStorage()).second;
  Result<Digest> root = (*store)->GetRootHash();
  if (root.ok() && *root == lastAssetHash) return *store;
  return getAssetStorageTxBase(account, *store, lastAssetHash);
}

// ---------------------------------------------------------------------------
// Building a transaction's asset change

Result<Ledger::initializedAssetProcessing> Ledger::initializeAssetProcessing(const AccountPtr& account) {
  Result<AssetStorage*> store = getAssetStorage(account);
  if (!store.ok()) return store.error();
  initializedAssetProcessing out;
  out.store = *store;
  out.height = account->getNextHeight(getAccountsStorage());
  Result<Digest> root = (*store)->GetRootHash();
  if (!root.ok()) return root.error();
  out.prevRoot = *root;
  return out;
}

Result<std::pair<types::MerkleProofMulti, Digest>> Ledger::finalizeAssetProcessing(AssetStorage* assetStorage,
                                                                                   assetProcessingResult& result,
                                                                                   TxHeight height) {
  for (const auto& o : result.insertObjects) {
    Result<Digest> r = assetStorage->InsertObject(std::make_shared<AssetObject>(*o));
    if (!r.ok()) return r.error();
  }
  types::MerkleProofMulti multi;
  for (const auto& o : result.insertObjects)
    if (Error e = apJoin(multi, *assetStorage, *o)) return e;
  std::vector<types::AssetObjectId> ids;
  for (const auto& o : result.removeObjects) {
    if (Error e = apJoin(multi, *assetStorage, *o)) return e;
    ids.push_back(o->ObjectId);
  }
  if (!ids.empty()) {
    Result<Digest> r = assetStorage->RemoveObjects(ids);
    if (!r.ok()) return r.error();
  }
  Result<Digest> root = assetStorage->Commit(height);
  if (!root.ok()) return root.error();
  return std::pair<types::MerkleProofMulti, Digest>{std::move(multi), *root};
}

Result<Ledger::processedAssetTransfer> Ledger::processTxTransferAssetObjects(const AccountPtr& account,
                                                                             const types::AssetAmounts& assetAmounts) {
  if (assetAmounts.empty()) return Error::Text("no asset amount");
  Result<initializedAssetProcessing> init = initializeAssetProcessing(account);
  if (!init.ok()) return init.error();
  apIdMaker made{account->Addr(), init->height, 0};
  AssetStorage::CreatedFn created = [&made](AssetObject& o) { return made(o); };
  assetProcessingResult result;
  for (const types::AssetAmountPair& pair : assetAmounts) {
    Result<AssetStorage::Combined> c = init->store->CombineObjectByAmount(pair.AssetId, pair.Amount, created);
    if (!c.ok()) return c.error();
    if (!c->target) return Error::Text("no active assets");
    types::AssetTransferInfo entry;
    entry.TargetObject = std::make_shared<AssetObject>(*c->target);
    if (c->remain || !c->removeList.empty()) {
      for (const auto& used : c->removeList) {
        entry.RemoveObjects.push_back(apInfoOf(*used));
        result.removeObjects.push_back(used);
      }
      if (c->remain) {
        entry.InsertObjects.push_back(apInfoOf(*c->remain));
        result.insertObjects.push_back(c->remain);
      }
    } else {
      entry.RemoveObjects.push_back(apInfoOf(*c->target));
      result.removeObjects.push_back(c->target);
    }
    result.assetTransferList.push_back(std::move(entry));
  }
  Result<std::pair<types::MerkleProofMulti, Digest>> fin = finalizeAssetProcessing(init->store, result, init->height);
  if (!fin.ok()) return fin.error();
  processedAssetTransfer out;
  out.prevRoot = init->prevRoot;
  out.newRoot = fin->second;
  out.assetTransferList = std::move(result.assetTransferList);
  out.proof = std::move(fin->first);
  return out;
}

Result<Ledger::processedAssetTransfer> Ledger::processTxActivateAssetObjects(
    const AccountPtr& account, const types::AssetTransferList& assetObjects) {
  if (assetObjects.empty()) return Error::Text("no asset objects");
  Result<initializedAssetProcessing> init = initializeAssetProcessing(account);
  if (!init.ok()) return init.error();
  apIdMaker made{account->Addr(), init->height, 0};
  AssetStorage::CreatedFn created = [&made](AssetObject& o) { return made(o); };
  assetProcessingResult result;
  for (const types::AssetTransferInfo& in : assetObjects) {
    if (!in.TargetObject) return Error::Text("no asset objects");
    Result<AssetStorage::Merged> m = init->store->MergeObjectByAmount(*in.TargetObject, created);
    if (!m.ok()) return m.error();
    types::AssetTransferInfo entry;
    entry.TargetObject = in.TargetObject;
    if (m->merged) {
      entry.InsertObjects.push_back(apInfoOf(*m->merged));
      result.insertObjects.push_back(m->merged);
      for (const auto& used : m->removeList) {
        entry.RemoveObjects.push_back(apInfoOf(*used));
        result.removeObjects.push_back(used);
      }
    } else {
      entry.InsertObjects.push_back(apInfoOf(*in.TargetObject));
      result.insertObjects.push_back(std::make_shared<AssetObject>(*in.TargetObject));
    }
    result.assetTransferList.push_back(std::move(entry));
  }
  Result<std::pair<types::MerkleProofMulti, Digest>> fin = finalizeAssetProcessing(init->store, result, init->height);
  if (!fin.ok()) return fin.error();
  processedAssetTransfer out;
  out.prevRoot = init->prevRoot;
  out.newRoot = fin->second;
  out.assetTransferList = std::move(result.assetTransferList);
  out.proof = std::move(fin->first);
  return out;
}

Result<Ledger::processedAssetObject> Ledger::processTxAssetObject(const AccountPtr& account,
                                                                  const AssetObject& assetObject) {
  Result<AssetStorage*> store = getAssetStorage(account);
  if (!store.ok()) return store.error();
  const TxHeight height = account->getNextHeight(getAccountsStorage());
  Result<Digest> prev = (*store)->GetRootHash();
  if (!prev.ok()) return prev.error();
  processedAssetObject out;
  out.prevRoot = *prev;
  Result<std::pair<types::MerkleProof, Digest>> pushed = (*store)->PushObject(assetObject);
  if (!pushed.ok()) return pushed.error();
  out.proof = std::move(pushed->first);
  Result<Digest> root = (*store)->Commit(height);
  if (!root.ok()) return root.error();
  out.newRoot = *root;
  out.object = std::make_shared<AssetObject>(assetObject);
  return out;
}

Result<std::pair<Digest, types::AssetProofObjects>> Ledger::processActivateAssetObjects(
    const AccountPtr& account, types::AssetProofObjects& assetProofObjects) {
  Result<AssetStorage*> store = getAssetStorage(account);
  if (!store.ok()) return store.error();
  const TxHeight height = account->getNextHeight(getAccountsStorage());
  types::AssetProofObjects out;
  for (const auto& o : assetProofObjects.Objects) {
    if (!o) return Error::Text("invalid asset objects");
    Result<Digest> h = o->MakeHash();
    if (!h.ok()) return h.error();
    o->Hash = *h;
    Result<std::pair<types::MerkleProof, Digest>> pushed = (*store)->PushObject(*o);
    if (!pushed.ok()) return pushed.error();
    out.Objects.push_back(o);
  }
  Result<Digest> root = (*store)->Commit(height);
  if (!root.ok()) return root.error();
  auto multi = std::make_shared<types::MerkleProofMulti>();
  for (const auto& o : out.Objects)
    if (Error e = apJoin(*multi, **store, *o)) return e;
  out.AssetProof = std::move(multi);
  return std::pair<Digest, types::AssetProofObjects>{*root, std::move(out)};
}

Result<types::AssetProofObjects> Ledger::getOrderedAssetObjectList(const AccountPtr& account) {
  Result<AssetStorage*> store = getAssetStorage(account);
  if (!store.ok()) return store.error();
  Result<std::vector<assetstorage::ObjectPtr>> all = (*store)->GetAllObjects();
  if (!all.ok()) return all.error();
  types::AssetProofObjects out;
  auto multi = std::make_shared<types::MerkleProofMulti>();
  for (const auto& o : *all) {
    if (!o || o->ObjectId == types::AssetObjectId{}) continue;
    if (Error e = apJoin(*multi, **store, *o)) return e;
    out.Objects.push_back(std::make_shared<AssetObject>(*o));
  }
  if (!out.Objects.empty()) out.AssetProof = std::move(multi);
  return out;
}

// ---------------------------------------------------------------------------
// Checks at application

Error Ledger::verifyCloseAccountAssetObjects(const AccountPtr& account,
                                             const types::AssetProofObjects& assetProofObjects) {
  const Digest current = account->getLatestAssetHash(getAccountsStorage()).second;
  return assetstorage::VerifyAssetProofObjects(nullptr, &current, assetProofObjects);
}

Error Ledger::verifyActivateAllAssetObjects(const AccountPtr& account, const Digest& assetHash,
                                            const types::AssetProofObjects& assetProofObjects) {
  const Digest current = account->getLatestAssetHash(getAccountsStorage()).second;
  return assetstorage::VerifyAssetProofObjects(&current, &assetHash, assetProofObjects);
}

std::vector<std::shared_ptr<AssetObject>> Ledger::GetAssetFromReceiveList(const Address& addr) {
  std::vector<std::shared_ptr<AssetObject>> out;
  if (!aliveAccount(addr)) return out;
  const RoundNum round = getLastRound();
  TxRecvInfos list = recvInfos.getTxRecvList(0, addr, [round](const txRecvInfo& e) {
    return !e.TxiFollow && e.canLeadActivate(round);
  });
  for (const TxRecvInfoPtr& e : list) {
    if (!e || !e->TxiLead || !e->TxiLead->Tx) continue;
    const TxPtr& lead = e->TxiLead->Tx;
    switch (lead->Type) {
      case types::TX_TRANSFER_ASSETOBJECT:
      case types::TX_TRANSFER_ASSETOBJECT_FEE:
        if (auto* t = dynamic_cast<const types::TxTransferAssetObject*>(lead.get()))
          for (const auto& entry : t->AssetObjects)
            if (entry.TargetObject) out.push_back(entry.TargetObject);
        break;
      case types::TX_CLOSE_ACCOUNT:
        if (auto* t = dynamic_cast<const types::TxCloseAccount*>(lead.get()))
          for (const auto& o : t->AssetProofObjects.Objects)
            if (o) out.push_back(o);
        break;
      default: break;
    }
  }
  return out;
}

// ---------------------------------------------------------------------------
// Replay from the held chain (HoldTxChain)

namespace {

// Inserts the copies and removals of a transfer list, or the one object.
Result<Digest> apExecuteTxAssetObject(AssetStorage& st, const TxData& tx, const Digest& assetHash,
                                      const AssetObject* assetObject, const types::AssetTransferList* transfers) {
  if (transfers) {
    Digest root{};
    for (const types::AssetTransferInfo& entry : *transfers) {
      if (!entry.TargetObject) return Error::Text("invalid asset objects");
      for (const AssetObjectInfo& info : entry.InsertObjects) {
        auto o = std::make_shared<AssetObject>(*entry.TargetObject);
        o->ObjectId = info.ObjectId;
        o->Amount = info.Amount;
        Result<Digest> h = o->MakeHash();
        if (!h.ok()) return h.error();
        o->Hash = *h;
        Result<Digest> r = st.InsertObject(o);
        if (!r.ok()) return r.error();
        root = *r;
      }
      for (const AssetObjectInfo& info : entry.RemoveObjects) {
        Result<Digest> r = st.RemoveObject(info.ObjectId);
        if (!r.ok()) return r.error();
        root = *r;
      }
    }
    if (root != assetHash) return apCerr::New(apCerr::E_InvalidAssetHash);
  } else {
    if (!assetObject) return Error::Text("invalid asset objects");
    Result<Digest> r = st.InsertObject(std::make_shared<AssetObject>(*assetObject));
    if (!r.ok()) return r.error();
  }
  return st.CommitAssetMPT(tx.Height);
}

Result<Digest> apExecuteTxAssetProofObject(AssetStorage& st, const TxData& tx, const Digest& assetHash,
                                           const types::AssetProofObjects& proofObjects) {
  Digest root{};
  for (const auto& o : proofObjects.Objects) {
    if (!o) return Error::Text("invalid asset objects");
    Result<Digest> r = st.InsertObject(std::make_shared<AssetObject>(*o));
    if (!r.ok()) return r.error();
    root = *r;
  }
  if (root != assetHash) return apCerr::New(apCerr::E_InvalidAssetHash);
  return st.CommitAssetMPT(tx.Height);
}

bool apIsAssetKind(types::TxType t) {
  return (t >= types::TX_CREATE_ASSETOBJECT && t <= types::TX_BURN_ASSETOBJECT) || t == types::TX_CLOSE_ACCOUNT ||
         t == types::TX_ACTIVATE_ALL_ASSETS;
}

}  // namespace

std::pair<Digest, Error> executeAssetObjectTx(AssetStorage& st, const TxData& tx, Digest* carried) {
  const Error format = Error::Text("invalid transaction format");
  auto done = [&](const Digest& hash, Result<Digest> r) -> std::pair<Digest, Error> {
    if (carried) *carried = hash;
    if (!r.ok()) return {Digest{}, r.error()};
    return {*r, Error()};
  };
  switch (tx.Type) {
    case types::TX_CREATE_ASSETOBJECT:
    case types::TX_CREATE_ASSETOBJECT_FEE: {
      auto* r = dynamic_cast<const types::TxCreateAssetObject*>(&tx);
      if (!r) return {Digest{}, format};
      return done(r->AssetHash, apExecuteTxAssetObject(st, tx, r->AssetHash, &r->Object, nullptr));
    }
    case types::TX_TRANSFER_ASSETOBJECT:
    case types::TX_TRANSFER_ASSETOBJECT_FEE: {
      auto* r = dynamic_cast<const types::TxTransferAssetObject*>(&tx);
      if (!r) return {Digest{}, format};
      return done(r->AssetHash, apExecuteTxAssetObject(st, tx, r->AssetHash, nullptr, &r->AssetObjects));
    }
    case types::TX_ACTIVATE_ASSETOBJECT: {
      auto* r = dynamic_cast<const types::TxActivateAssetObject*>(&tx);
      if (!r) return {Digest{}, format};
      return done(r->AssetHash, apExecuteTxAssetObject(st, tx, r->AssetHash, nullptr, &r->AssetObjects));
    }
    case types::TX_BURN_ASSETOBJECT: {
      auto* r = dynamic_cast<const types::TxBurnAssetObject*>(&tx);
      if (!r) return {Digest{}, format};
      return done(r->AssetHash, apExecuteTxAssetObject(st, tx, r->AssetHash, nullptr, &r->AssetObjects));
    }
    case types::TX_CLOSE_ACCOUNT:
      if (!dynamic_cast<const types::TxCloseAccount*>(&tx)) return {Digest{}, format};
      if (carried) *carried = Digest{};
      return {Digest{}, Error()};
    case types::TX_ACTIVATE_ALL_ASSETS: {
      auto* r = dynamic_cast<const types::TxActivateAllAssets*>(&tx);
      if (!r) return {Digest{}, format};
      const Digest hash = r->AssetHash ? *r->AssetHash : Digest{};
      return done(hash, apExecuteTxAssetProofObject(st, tx, hash, r->AssetProofObjects));
    }
    default: return {Digest{}, Error::Text("invalid transaction type")};
  }
}

Result<Digest> executeAssetStorageByTxList(AssetStorage& st, const std::vector<TxPtr>& txList) {
  if (txList.empty()) return Error::Text("no asset transactions");
  std::vector<TxPtr> order = txList;
  if (order.back()->Height < order.front()->Height) std::reverse(order.begin(), order.end());
  Digest last{};
  for (const TxPtr& tx : order) {
    Digest carried{};
    auto [root, err] = executeAssetObjectTx(st, *tx, &carried);
    if (err) return err;
    if (root != carried) return Error::Text("asset hash mismatch");
    last = carried;
  }
  Result<Digest> stats = st.RestoreStatsMPT();
  if (!stats.ok()) return stats.error();
  return last;
}

std::tuple<Digest, std::vector<TxPtr>, Error> HoldTxChain::RestoreAssetStorage(const Address& addr, int limitCount) {
  std::vector<TxPtr> collected;
  HoldAccountPtr a = getHoldAccount(addr);
  if (!a) return {Digest{}, collected, apCerr::New(apCerr::E_InvalidAccount)};
  Result<AssetStorage*> store = assetStorageOf(*a);
  if (!store.ok()) return {Digest{}, collected, store.error()};
  AssetStorage& st = **store;
  TxHeight m = -1;
  std::optional<Digest> r;
  for (TxHeight h = a->heightChunks.GetTopPos(); h >= 0; h = a->heldBelow(h)) {
    Result<TxPtr> got = a->getTx(h, storage, false);
    if (!got.ok()) continue;
    const TxPtr& tx = *got;
    const Digest* carried = types::GetAssetHashFromTx(tx.get());
    if (!carried) continue;
    if (m < 0 || h < m) {
      auto [height, root] = st.RollbackAssetMPT(h + 1);
      if (!root.ok()) return {Digest{}, collected, root.error()};
      m = height;
      r = *root;
    }
    if (r && m == h && *r == *carried) {
      if (collected.empty()) return {*carried, collected, Error()};
      Result<Digest> replayed = executeAssetStorageByTxList(st, collected);
      if (!replayed.ok()) return {Digest{}, collected, replayed.error()};
      return {*replayed, collected, Error()};
    }
    collected.push_back(tx);
    if (limitCount > 0 && static_cast<int>(collected.size()) >= limitCount) break;
  }
  // Nothing held matches a kept version: replay from the empty store when
  // the walk reached it.
  if (!collected.empty() && m <= 0) {
    auto [height, root] = st.RollbackAssetMPT(0);
    if (root.ok() && (height <= 0) && *root == Digest{}) {
      Result<Digest> replayed = executeAssetStorageByTxList(st, collected);
      if (!replayed.ok()) return {Digest{}, collected, replayed.error()};
      return {*replayed, collected, Error()};
    }
  }
  return {Digest{}, collected, Error::Text("restore asset storage failed")};
}

Result<std::vector<TxPtr>> HoldTxChain::getAssetTxList(HoldAccount& account, TxHeight startHeight) {
  if (startHeight < account.heightChunks.GetBottomPos()) return Error::Text("asset height not found");
  std::vector<TxPtr> out;
  for (TxHeight h = std::max(startHeight, account.heightChunks.GetBottomPos()); h >= 0;) {
    if (account.heightChunks.HasPos(h)) {
      Result<TxPtr> got = account.getTx(h, storage, false);
      if (got.ok() && apIsAssetKind((*got)->Type)) out.push_back(*got);
    }
    const TxHeight next = account.heldAbove(h);
    if (next < 0) break;
    h = next;
  }
  return out;
}

Result<Digest> HoldTxChain::RestoreAssetStorageFromHeight(HoldAccount& account, TxHeight startHeight) {
  Result<AssetStorage*> store = assetStorageOf(account);
  if (!store.ok()) return store.error();
  if (Error e = (*store)->RollbackTo(startHeight + 1)) return e;
  Result<std::vector<TxPtr>> list = getAssetTxList(account, (*store)->GetCommitHeight() + 1);
  if (!list.ok()) return list.error();
  // An activate-all without a hash carries no objects to replay.
  std::erase_if(*list, [](const TxPtr& t) { return !types::GetAssetHashFromTx(t.get()) && t->Type != types::TX_CLOSE_ACCOUNT; });
  if (list->empty()) return Digest{};
  return executeAssetStorageByTxList(**store, *list);
}

}  // namespace qc::ledger
