// The held chain's asset stores replayed from its transactions: the
// carried asset hash of each asset kind re-made on the store, and a store
// rebuilt from the held heights when it lags behind its account.
#include <algorithm>

#include "ledger/assetstorage/assetstorage.h"
#include "ledger/holdchain/holdtxchain.h"
#include "types/tx/txfields.h"
#include "util/cerrors/cerrors.h"

namespace qc::ledger::holdchain {

namespace {

namespace htaCerr = util::cerrors;
using assetstorage::AssetStorage;
using types::AssetObject;
using types::AssetObjectInfo;

// Inserts the copies and removals of a transfer list, or the one object.
Result<Digest> apExecuteTxAssetObject(AssetStorage& st, const TxData& tx, const Digest& assetHash,
                                      const AssetObject* assetObject, const types::AssetTransferList* transfers) {
  // Each insert entry clones the target object with its own id and amount, so the hash must be
  // remade before the store takes it. The root of the last insert or removal is the one compared
  // with the carried hash. If the lists hold no entries the root stays zero, and only a zero
  // carried hash passes.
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
    // Checked before the commit, so a mismatch returns without committing a version at this
    // height.
    if (root != assetHash) return htaCerr::New(htaCerr::E_InvalidAssetHash);
  } else {
    // The insert's root is not compared here. The replay in executeAssetStorageByTxList compares
    // the committed root with the carried hash instead.
    if (!assetObject) return Error::Text("invalid asset objects");
    Result<Digest> r = st.InsertObject(std::make_shared<AssetObject>(*assetObject));
    if (!r.ok()) return r.error();
  }
  return st.CommitAssetMPT(tx.Height);
}

// Unlike the transfer path, the objects go in as copies with the hash they already have. With no
// objects the root stays zero, so only a zero hash is accepted.
Result<Digest> apExecuteTxAssetProofObject(AssetStorage& st, const TxData& tx, const Digest& assetHash,
                                           const types::AssetProofObjects& proofObjects) {
  Digest root{};
  for (const auto& o : proofObjects.Objects) {
    if (!o) return Error::Text("invalid asset objects");
    Result<Digest> r = st.InsertObject(std::make_shared<AssetObject>(*o));
    if (!r.ok()) return r.error();
    root = *r;
  }
  if (root != assetHash) return htaCerr::New(htaCerr::E_InvalidAssetHash);
  return st.CommitAssetMPT(tx.Height);
}

// The range test depends on the numeric order of the enumerators: a kind numbered between create
// and burn counts as an asset kind. The other two are tested by name.
bool apIsAssetKind(types::TxType t) {
  return (t >= types::TX_CREATE_ASSETOBJECT && t <= types::TX_BURN_ASSETOBJECT) || t == types::TX_CLOSE_ACCOUNT ||
         t == types::TX_ACTIVATE_ALL_ASSETS;
}

}  // namespace

std::pair<Digest, Error> executeAssetObjectTx(AssetStorage& st, const TxData& tx, Digest* carried) {
  const Error format = Error::Text("invalid transaction format");
  // Sets the carried hash even when the execution failed. Format errors and unknown types return
  // without passing here and leave it untouched.
  auto done = [&](const Digest& hash, Result<Digest> r) -> std::pair<Digest, Error> {
    if (carried) *carried = hash;
    if (!r.ok()) return {Digest{}, r.error()};
    return {*r, Error()};
  };
  switch (tx.Type) {
    case types::TX_CREATE_ASSETOBJECT:
    case types::TX_CREATE_ASSETOBJECT_FEE: {
      // Type is a plain field and may disagree with the object's real class, so each case checks
      // the cast before using it.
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
    // Closing leaves the store alone. Root and carried hash are both zero, so the replay's
    // comparison passes and its running result becomes zero.
    case types::TX_CLOSE_ACCOUNT:
      if (!dynamic_cast<const types::TxCloseAccount*>(&tx)) return {Digest{}, format};
      if (carried) *carried = Digest{};
      return {Digest{}, Error()};
    case types::TX_ACTIVATE_ALL_ASSETS: {
      auto* r = dynamic_cast<const types::TxActivateAllAssets*>(&tx);
      if (!r) return {Digest{}, format};
      // A missing hash is treated as zero, which the objects' root must then equal.
      const Digest hash = r->AssetHash ? *r->AssetHash : Digest{};
      return done(hash, apExecuteTxAssetProofObject(st, tx, hash, r->AssetProofObjects));
    }
    default: return {Digest{}, Error::Text("invalid transaction type")};
  }
}

Result<Digest> executeAssetStorageByTxList(AssetStorage& st, const std::vector<TxPtr>& txList) {
  if (txList.empty()) return Error::Text("no asset transactions");
  std::vector<TxPtr> order = txList;
  // Replay must run upwards, but callers may pass either direction. Only the two ends are
  // compared, so the list must already be sorted one way: 9, 7, 4 becomes 4, 7, 9.
  if (order.back()->Height < order.front()->Height) std::reverse(order.begin(), order.end());
  Digest last{};
  for (const TxPtr& tx : order) {
    Digest carried{};
    auto [root, err] = executeAssetObjectTx(st, *tx, &carried);
    if (err) return err;
    if (root != carried) return Error::Text("asset hash mismatch");
    last = carried;
  }
  // Runs once, after the last transaction has been replayed. The value returned is still the last
  // carried asset hash, not the result of this call.
  Result<Digest> stats = st.RestoreStatsMPT();
  if (!stats.ok()) return stats.error();
  return last;
}

// Walks down from the top held height, gathering asset transactions until one carries the hash of
// a version the store still keeps, then replays those gathered above it. The gathered list is
// returned on failure too.
std::tuple<Digest, std::vector<TxPtr>, Error> HoldTxChain::RestoreAssetStorage(const Address& addr, int limitCount) {
  std::vector<TxPtr> collected;
  HoldAccountPtr a = getHoldAccount(addr);
  if (!a) return {Digest{}, collected, htaCerr::New(htaCerr::E_InvalidAccount)};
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
    // Rolls back again only once the walk is below the version last found. If the asset heights
    // are 9, 7 and 4 and the first rollback reports 4, then 9 and 7 are gathered without another
    // rollback, 4 matches, and 7 and 9 are replayed.
    if (m < 0 || h < m) {
      auto [height, root] = st.RollbackAssetMPT(h + 1);
      if (!root.ok()) return {Digest{}, collected, root.error()};
      m = height;
      r = *root;
    }
    if (r && m == h && *r == *carried) {
      // The topmost asset transaction already matches, so nothing needs replaying.
      if (collected.empty()) return {*carried, collected, Error()};
      Result<Digest> replayed = executeAssetStorageByTxList(st, collected);
      if (!replayed.ok()) return {Digest{}, collected, replayed.error()};
      return {*replayed, collected, Error()};
    }
    collected.push_back(tx);
    // A limit of zero or less means no limit.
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
    // The start height itself may not be held; heldAbove then steps to the next one that is. The
    // list comes out in ascending height.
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
  // The replay starts from where the store really ended up, which may be lower than asked. With
  // startHeight 7 and a commit height of 5 after the rollback, it starts at 6, and fails if 6 is
  // below the lowest held height.
  Result<std::vector<TxPtr>> list = getAssetTxList(account, (*store)->GetCommitHeight() + 1);
  if (!list.ok()) return list.error();
  // An activate-all without a hash carries no objects to replay.
  std::erase_if(*list, [](const TxPtr& t) { return !types::GetAssetHashFromTx(t.get()) && t->Type != types::TX_CLOSE_ACCOUNT; });
  // The replay rejects an empty list, so this case succeeds here. The zero digest means nothing
  // was replayed; it is not read from the store.
  if (list->empty()) return Digest{};
  return executeAssetStorageByTxList(**store, *list);
}

}  // namespace qc::ledger::holdchain
