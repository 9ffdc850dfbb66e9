// Asset-object processing (assetprocess.h): bringing a held account's store
// in step, building a transaction's asset change, the checks at application
// and the objects waiting in the receive list.
#include "ledger/assets/assetprocess.h"

#include "ledger/assetstorage/assetstorage.h"
#include "ledger/assetstorage/assetverify.h"
#include "types/tx/txfields.h"
#include "util/cerrors/cerrors.h"
#include "util/clog/clog.h"

namespace qc::ledger::assets {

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

// The transaction lists objects by id and amount only; the full objects stay in the store.
AssetObjectInfo apInfoOf(const AssetObject& o) { return AssetObjectInfo{o.ObjectId, o.Amount}; }

// The creation callback of one transaction: ids from (account, height, i)
// for i = 0, 1, ... across the whole transaction, then the hash.
struct apIdMaker {
  // One maker must serve the whole transaction: address and height are the same for all its
  // objects, so only the running index keeps their ids apart. Three created objects get indexes 0,
  // 1 and 2 even when they belong to different entries.
  Address addr{};
  TxHeight height = 0;
  uint32_t index = 0;
  Error operator()(AssetObject& created) {
    // The id is assigned before MakeHash, so the hash is computed on the object in its final form.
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
  // With a latest transaction at height 6 the base is 7. An account with neither transactions nor
  // a summary starts at 0.
  if (TxPtr latest = account->getLatestTx(st)) return latest->Height + 1;
  return account->summary ? account->summary->Height : 0;
}

// The proof is built from the store's tree as it stands at the call, so the object must be in the
// store, and proofs meant for one multi-proof must be joined with no change to the tree between
// them.
Error apJoin(types::MerkleProofMulti& multi, AssetStorage& store, const AssetObject& o) {
  Result<types::MerkleProof> p = store.BuildMerkleProof(o.ObjectId);
  if (!p.ok()) return p.error();
  return multi.JoinProof(*p, o.Hash, true);
}

}  // namespace

// ---------------------------------------------------------------------------
// The held accounts' asset objects, by address

Result<types::AssetProofObjects> AssetProcessor::GetOrderedAssetObjectList(const Address& addr) {
  AccountPtr a = accounts.getAccount(addr);
  if (!a) return apCerr::New(apCerr::E_InvalidAccount);
  return getOrderedAssetObjectList(a);
}

// Activates received objects for the account at this address, working on copies because
// processActivateAssetObjects writes a fresh hash into each object it is given.
Result<std::pair<Digest, types::AssetProofObjects>> AssetProcessor::ProcessActivateAssetObjects(
    const Address& addr, const types::AssetProofObjects& received) {
  AccountPtr a = accounts.getAccount(addr);
  if (!a) return apCerr::New(apCerr::E_InvalidAccount);
  // The objects are copied: the lead's record stays as it was signed.
  types::AssetProofObjects own;
  own.AssetProof = received.AssetProof;
  // Null entries are dropped here; the call below would refuse the whole list for one of them.
  for (const auto& o : received.Objects)
    if (o) own.Objects.push_back(std::make_shared<AssetObject>(*o));
  return processActivateAssetObjects(a, own);
}

// ---------------------------------------------------------------------------
// Bringing a store in step

Result<AssetStorage*> AssetProcessor::getAssetStorageTxBase(const AccountPtr& account, AssetStorage* assetStorage,
                                                    const Digest& lastAssetHash) {
  // Brings the store to the state after the account's latest transaction in two steps. Commits are
  // made at the height of the transaction being built, so a commit height at or above the base
  // belongs to one that is not in the chain and is rolled back. With the latest transaction at
  // height 6, a store committed at 7 is ahead and one committed at 6 is not.
  const TxHeight height = apHeightBase(account, accountsStorage);
  if (assetStorage->GetCommitHeight() >= height) {
    if (Error e = assetStorage->RollbackTo(height)) return e;
  }
  Result<Digest> root = assetStorage->GetRootHash();
  if (!root.ok()) return root.error();
  // The root decides, not the height: a store that lags behind or holds other contents passes the
  // height check but shows a different root, and is then rebuilt from the held chain.
  if (*root != lastAssetHash) {
    if (!holdTxChain) return apCerr::New(apCerr::E_InvalidAccount);
    auto [hash, replayed, err] = holdTxChain->RestoreAssetStorage(account->Addr(), 0);
    if (err) return err;
    util::clog::Printf(util::clog::CL_Ledger, 5, false,
                       "RestoreAssetStorage Addr[%.4X] RestoredTx MaxCount(%d) AssetHash[%.4X]\n", account->Addr(),
                       static_cast<int>(replayed.size()), hash);
  }
  // The pointer is the one passed in, so the restore has to work on that same store object.
  return assetStorage;
}

// The entry used before a store is changed or listed. It goes through the height check even when
// the root already matches, so a leftover commit is rolled back before new work begins.
Result<AssetStorage*> AssetProcessor::getAssetStorage(const AccountPtr& account) {
  if (!account) return apCerr::New(apCerr::E_InvalidAccount);
  const Digest lastAssetHash = account->getLatestAssetHash(accountsStorage).second;
  if (!holdTxChain) return apCerr::New(apCerr::E_InvalidAccount);
  Result<AssetStorage*> store = holdTxChain->GetAssetStorage(account->Addr());
  if (!store.ok()) return store.error();
  return getAssetStorageTxBase(account, *store, lastAssetHash);
}

// The lookup by address returns early when the root already equals the account's asset hash,
// without looking at the commit height.
Result<AssetStorage*> AssetProcessor::GetAssetStorage(const Address& addr) {
  if (!holdTxChain) return apCerr::New(apCerr::E_InvalidAccount);
  Result<AssetStorage*> store = holdTxChain->GetAssetStorage(addr);
  if (!store.ok()) return store.error();
  AccountPtr account = accounts.getAccount(addr);
  if (!account) return apCerr::New(apCerr::E_InvalidAccount);
  const Digest lastAssetHash = account->getLatestAssetHash(accountsStorage).second;
  Result<Digest> root = (*store)->GetRootHash();
  // A root that cannot be read is not an error yet; the full path reads it again after any
  // rollback and reports the failure then.
  if (root.ok() && *root == lastAssetHash) return *store;
  return getAssetStorageTxBase(account, *store, lastAssetHash);
}

// ---------------------------------------------------------------------------
// Building a transaction's asset change

Result<AssetProcessor::initializedAssetProcessing> AssetProcessor::initializeAssetProcessing(const AccountPtr& account) {
  // The store is brought in step before anything is read from it, so the previous root is the one
  // the chain knows.
  Result<AssetStorage*> store = getAssetStorage(account);
  if (!store.ok()) return store.error();
  initializedAssetProcessing out;
  out.store = *store;
  // This one height serves both the ids of created objects and the commit, which ties the store's
  // commit to the transaction being built.
  out.height = account->getNextHeight(accountsStorage);
  Result<Digest> root = (*store)->GetRootHash();
  if (!root.ok()) return root.error();
  out.prevRoot = *root;
  return out;
}

// Applies the collected changes in a fixed order: insert everything, take the proofs, remove,
// commit. The multi-proof thus describes a tree that holds the new and the old objects together,
// while the returned root is that of the tree after removal. If A is inserted and B removed, the
// proof covers A and B, and the root covers A without B.
Result<std::pair<types::MerkleProofMulti, Digest>> AssetProcessor::finalizeAssetProcessing(AssetStorage* assetStorage,
                                                                                   assetProcessingResult& result,
                                                                                   TxHeight height) {
  for (const auto& o : result.insertObjects) {
    Result<Digest> r = assetStorage->InsertObject(std::make_shared<AssetObject>(*o));
    if (!r.ok()) return r.error();
  }
  types::MerkleProofMulti multi;
  // A separate loop, because an insert can change the siblings of objects proved before it.
  for (const auto& o : result.insertObjects)
    if (Error e = apJoin(multi, *assetStorage, *o)) return e;
  std::vector<types::AssetObjectId> ids;
  for (const auto& o : result.removeObjects) {
    if (Error e = apJoin(multi, *assetStorage, *o)) return e;
    ids.push_back(o->ObjectId);
  }
  // Removal waits until all proofs are joined, since a removed object can no longer be proved from
  // the store.
  if (!ids.empty()) {
    Result<Digest> r = assetStorage->RemoveObjects(ids);
    if (!r.ok()) return r.error();
  }
  Result<Digest> root = assetStorage->Commit(height);
  if (!root.ok()) return root.error();
  return std::pair<types::MerkleProofMulti, Digest>{std::move(multi), *root};
}

// Builds the sender's side of a transfer. The loop only collects what is to be inserted and
// removed; the store is changed in finalizeAssetProcessing, once every amount has found its
// objects. A missing asset or a failed combination therefore returns before any insert, removal or
// commit made here.
Result<AssetProcessor::processedAssetTransfer> AssetProcessor::processTxTransferAssetObjects(const AccountPtr& account,
                                                                             const types::AssetAmounts& assetAmounts) {
  if (assetAmounts.empty()) return Error::Text("no asset amount");
  Result<initializedAssetProcessing> init = initializeAssetProcessing(account);
  if (!init.ok()) return init.error();
  apIdMaker made{account->Addr(), init->height, 0};
  // Captures the maker by reference. A callback holding its own copy would also copy the index,
  // and copies of the callback would then count apart and repeat ids.
  AssetStorage::CreatedFn created = [&made](AssetObject& o) { return made(o); };
  assetProcessingResult result;
  for (const types::AssetAmountPair& pair : assetAmounts) {
    Result<AssetStorage::Combined> c = init->store->CombineObjectByAmount(pair.AssetId, pair.Amount, created);
    if (!c.ok()) return c.error();
    if (!c->target) return Error::Text("no active assets");
    types::AssetTransferInfo entry;
    entry.TargetObject = std::make_shared<AssetObject>(*c->target);
    // A remainder or a removal list means the target was put together from other objects. If 30
    // and 50 are used to send 60, both are removed, 20 is inserted as the remainder, and the 60
    // goes only into the entry as the target.
    if (c->remain || !c->removeList.empty()) {
      // Recorded twice on purpose: the entry tells the transaction what changed, and the result
      // tells finalizeAssetProcessing what to change.
      for (const auto& used : c->removeList) {
        entry.RemoveObjects.push_back(apInfoOf(*used));
        result.removeObjects.push_back(used);
      }
      if (c->remain) {
        entry.InsertObjects.push_back(apInfoOf(*c->remain));
        result.insertObjects.push_back(c->remain);
      }
    } else {
      // An existing object is sent as it is, so the target itself is what leaves the store.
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

// The receiver's counterpart of the transfer: each incoming target is merged with objects already
// held, or taken in unchanged. Only TargetObject is read from the input; its insert and remove
// lists describe the sender's store, and new ones are made here for the receiver.
Result<AssetProcessor::processedAssetTransfer> AssetProcessor::processTxActivateAssetObjects(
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
    // With 40 held and 10 arriving, a merge inserts one object of 50 and removes the 40; the 10
    // appears only as the entry's target and is not stored by itself.
    if (m->merged) {
      entry.InsertObjects.push_back(apInfoOf(*m->merged));
      result.insertObjects.push_back(m->merged);
      for (const auto& used : m->removeList) {
        entry.RemoveObjects.push_back(apInfoOf(*used));
        result.removeObjects.push_back(used);
      }
    } else {
      entry.InsertObjects.push_back(apInfoOf(*in.TargetObject));
      // Copied, because the input's target is also shared with the entry and may belong to the
      // received transaction.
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

// Adds a single object as it comes, with no merging and no new id. The proof is the one PushObject
// returns, so unlike the list version no separate proof is built.
Result<AssetProcessor::processedAssetObject> AssetProcessor::processTxAssetObject(const AccountPtr& account,
                                                                  const AssetObject& assetObject) {
  Result<AssetStorage*> store = getAssetStorage(account);
  if (!store.ok()) return store.error();
  const TxHeight height = account->getNextHeight(accountsStorage);
  // Has to be read before the push, which changes the tree.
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

// Adds a whole list without merging and returns the new root with one proof for all objects. The
// hashes are recomputed and written into the caller's objects, which the result then shares. An
// empty list still commits at the next height and returns an empty, non-null proof.
Result<std::pair<Digest, types::AssetProofObjects>> AssetProcessor::processActivateAssetObjects(
    const AccountPtr& account, types::AssetProofObjects& assetProofObjects) {
  Result<AssetStorage*> store = getAssetStorage(account);
  if (!store.ok()) return store.error();
  const TxHeight height = account->getNextHeight(accountsStorage);
  types::AssetProofObjects out;
  for (const auto& o : assetProofObjects.Objects) {
    if (!o) return Error::Text("invalid asset objects");
    Result<Digest> h = o->MakeHash();
    if (!h.ok()) return h.error();
    o->Hash = *h;
    // The proof of the single push is not kept, because later pushes change the tree it was taken
    // from.
    Result<std::pair<types::MerkleProof, Digest>> pushed = (*store)->PushObject(*o);
    if (!pushed.ok()) return pushed.error();
    out.Objects.push_back(o);
  }
  Result<Digest> root = (*store)->Commit(height);
  if (!root.ok()) return root.error();
  auto multi = std::make_shared<types::MerkleProofMulti>();
  // Nothing is removed here, so the proofs can be taken after the commit, from the very tree that
  // the returned root describes.
  for (const auto& o : out.Objects)
    if (Error e = apJoin(*multi, **store, *o)) return e;
  out.AssetProof = std::move(multi);
  return std::pair<Digest, types::AssetProofObjects>{*root, std::move(out)};
}

Result<types::AssetProofObjects> AssetProcessor::getOrderedAssetObjectList(const AccountPtr& account) {
  Result<AssetStorage*> store = getAssetStorage(account);
  if (!store.ok()) return store.error();
  Result<std::vector<assetstorage::ObjectPtr>> all = (*store)->GetAllObjects();
  if (!all.ok()) return all.error();
  types::AssetProofObjects out;
  auto multi = std::make_shared<types::MerkleProofMulti>();
  for (const auto& o : *all) {
    // Skips empty slots and objects without an id, so neither reaches the proof or the list.
    if (!o || o->ObjectId == types::AssetObjectId{}) continue;
    if (Error e = apJoin(*multi, **store, *o)) return e;
    out.Objects.push_back(std::make_shared<AssetObject>(*o));
  }
  // With no objects the proof stays null, so an account without assets is told apart by a missing
  // proof and not by an empty one.
  if (!out.Objects.empty()) out.AssetProof = std::move(multi);
  return out;
}

// ---------------------------------------------------------------------------
// Checks at application

Error AssetProcessor::verifyCloseAccountAssetObjects(const AccountPtr& account,
                                             const types::AssetProofObjects& assetProofObjects) {
  // Closing introduces no new asset hash, so there is no first root to pass and the objects are
  // checked against the account's current one.
  const Digest current = account->getLatestAssetHash(accountsStorage).second;
  return assetstorage::VerifyAssetProofObjects(nullptr, &current, assetProofObjects);
}

Error AssetProcessor::verifyActivateAllAssetObjects(const AccountPtr& account, const Digest& assetHash,
                                            const types::AssetProofObjects& assetProofObjects) {
  // Here the current hash goes first and the transaction's hash second. Both are digests, so
  // swapping them would compile and check the wrong direction.
  const Digest current = account->getLatestAssetHash(accountsStorage).second;
  return assetstorage::VerifyAssetProofObjects(&current, &assetHash, assetProofObjects);
}

// Collects the objects an account could activate now, in the order of the receive list. An unknown
// address gives an empty list, not an error. The returned pointers are the lead transactions' own
// objects, so a caller must copy them before changing one.
std::vector<std::shared_ptr<AssetObject>> AssetProcessor::GetAssetFromReceiveList(const Address& addr) {
  std::vector<std::shared_ptr<AssetObject>> out;
  if (!accounts.getAccount(addr)) return out;
  const RoundNum round = ledger.getLastRound();
  // Keeps entries that have no follow yet and whose lead can be activated at this round. The round
  // is read once and captured by value, so all entries are judged at the same round.
  TxRecvInfos list = recvInfos.getTxRecvList(0, addr, [round](const txRecvInfo& e) {
    return !e.TxiFollow && e.canLeadActivate(round);
  });
  for (const TxRecvInfoPtr& e : list) {
    if (!e || !e->TxiLead || !e->TxiLead->Tx) continue;
    const TxPtr& lead = e->TxiLead->Tx;
    switch (lead->Type) {
      case types::TX_TRANSFER_ASSETOBJECT:
      case types::TX_TRANSFER_ASSETOBJECT_FEE:
        // The plain and the fee variant are both read through the same class; an object that is
        // not of that class yields null and adds nothing.
        if (auto* t = dynamic_cast<const types::TxTransferAssetObject*>(lead.get()))
          for (const auto& entry : t->AssetObjects)
            if (entry.TargetObject) out.push_back(entry.TargetObject);
        break;
      case types::TX_CLOSE_ACCOUNT:
        // A closing account hands over its full object list, so these come from the proof objects
        // and not from transfer entries.
        if (auto* t = dynamic_cast<const types::TxCloseAccount*>(lead.get()))
          for (const auto& o : t->AssetProofObjects.Objects)
            if (o) out.push_back(o);
        break;
      default: break;
    }
  }
  return out;
}

}  // namespace qc::ledger::assets
