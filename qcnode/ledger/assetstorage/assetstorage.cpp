/*
 * Keeps an account's asset objects in a versioned trie on a key-value database, and beside it an
 * in-memory trie of statistics with the total and the object ids of each asset. Insertions and
 * removals change the object trie at once and are noted in changedList_; Commit folds that list
 * into the statistics and commits both tries under one height. Operations that write or drop
 * versions run through grouped, which holds back the table writes until the operation has
 * succeeded. The statistics can be rebuilt from the objects, and the lookups by asset do so first
 * when the two tries stand at different rounds. Init has to come before any work on objects.
 */
#include "ledger/assetstorage/assetstorage.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>

namespace qc::ledger::assetstorage {

namespace {

// Each of these errors is a function-local static, built on first use, so it does not depend on
// the order in which other files initialize their globals.
const Error& errNotAssetObject() {
  static const Error e = Error::Text("object is not AssetObject");
  return e;
}
const Error& errAlreadyInserted() {
  static const Error e = Error::Text("already inserted");
  return e;
}
const Error& errFailedToRemove() {
  static const Error e = Error::Text("failed to remove object");
  return e;
}
const Error& errObjectNotFound() {
  static const Error e = Error::Text("object not found");
  return e;
}
const Error& errNotOpen() {
  static const Error e = Error::Text("asset storage is not open");
  return e;
}

bool hasId(const std::vector<changedAssetObject>& list, const AssetObjectId& id) {
  return std::any_of(list.begin(), list.end(), [&](const changedAssetObject& c) { return c.id == id; });
}

// An empty list is written as null, not as [].
std::string objectIdsJSON(const std::vector<AssetObjectId>& ids) {
  if (ids.empty()) return "null";
  std::string s = "[";
  for (size_t i = 0; i < ids.size(); ++i) {
    if (i) s += ",";
    s += ids[i].MarshalJSON();
  }
  return s + "]";
}

// Works on a copy so that the source, which the trie may still hold, keeps its amount. No new
// object id or hash is made here; the callers that need one use their callback.
ObjectPtr copyWithAmount(const AssetObject& o, const Currency& amount) {
  auto c = std::make_shared<AssetObject>(o.Copy());
  c->Amount = amount;
  return c;
}

}  // namespace

// ---------------------------------------------------------------------------
// AssetStatsMPT

Result<StatsPtr> AssetStatsMPT::getValue(const AssetId& assetId) {
  // A null pointer without an error means that the asset has no entry or that there is no trie.
  // The error is kept for an entry whose value is null, so callers test the result first and then
  // the pointer.
  if (!trie_) return StatsPtr{};
  auto v = trie_->Get(assetId);
  if (!v) return StatsPtr{};
  if (!*v) return Error::Text("value type error");
  return *v;
}

// Folds the changes of one asset into a new value and leaves the old one untouched, since earlier
// versions may refer to it. Ids that stay keep their order and new ones are appended.
Error AssetStatsMPT::refactorObjects(const AssetId& assetId, const std::vector<changedAssetObject>& outObjects,
                                     const std::vector<changedAssetObject>& inObjects) {
  auto cur = getValue(assetId);
  if (!cur.ok()) return cur.error();
  auto next = std::make_shared<assetStatsValue>();
  if (*cur) next->Amount = (*cur)->Amount;
  Currency outAmount, inAmount;
  if (*cur) {
    for (const auto& id : (*cur)->ObjectList) {
      auto it = std::find_if(outObjects.begin(), outObjects.end(), [&](const changedAssetObject& c) { return c.id == id; });
      if (it != outObjects.end()) {
        // The amount comes from the change entry because the object itself has already left the
        // object trie.
        outAmount.Add_Set(it->amount);
        continue;
      }
      next->ObjectList.push_back(id);
    }
  }
  for (const auto& c : inObjects) {
    next->ObjectList.push_back(c.id);
    inAmount.Add_Set(c.amount);
  }
  // The test is on the ids, not on the total: an asset whose last object is gone loses its entry,
  // while one that still holds an object of amount zero keeps it.
  if (next->ObjectList.empty()) {
    (void)trie_->Remove(assetId);
    return {};
  }
  // With a total of 7 from objects of 3 and 4, taking both out and bringing in a remainder of 2
  // gives 7 + 2 - 7 = 2.
  next->Amount = next->Amount.Add(inAmount).Sub(outAmount);
  (void)trie_->Insert(assetId, std::move(next));
  return {};
}

// ---------------------------------------------------------------------------
// Life cycle

Error AssetStorage::Init(const std::string& dbPath, const util::storage::StorageFactory& makeStorage) {
  std::shared_ptr<util::storage::IDataStorage> st = makeStorage ? makeStorage() : nullptr;
  if (!st) return Error::Text("no storage factory");
  // The database is opened before any member is replaced, so a failed open leaves the present
  // state as it was.
  if (Error e = st->Open(dbPath, 0)) {
    std::printf("Level DB open error\n");
    return e;
  }
  changedList_.clear();
  mptStorage_ = std::move(st);
  table_ = std::make_unique<assetTable>(mptStorage_);
  dbPath_ = dbPath;
  return reload();
}

// Drops the pending changes and starts both tries again from what the table holds. A blank root
// means there are no objects, so the empty statistics trie will do. Otherwise RestoreStatsMPT
// makes another one, which is why the error of the empty one counts only in the blank case.
Error AssetStorage::reload() {
  changedList_.clear();
  assetMPT_ = AssetStorageMPT::NewRoundTrie(table_.get());
  auto root = assetMPT_->GetRootHash();
  Error err = NewStatsMPT(0);
  if (!root.ok()) return root.error();
  if (root->IsBlank()) return err;
  auto restored = RestoreStatsMPT();
  return restored.ok() ? Error() : restored.error();
}

Error AssetStorage::NewStatsMPT(R height) {
  auto mem = std::make_unique<StatsMemStorage>();
  // The trie reads through a raw pointer to its storage, so the old trie is replaced before
  // memStorage_ lets the old storage go.
  statsMPT_ = AssetStatsMPT(AssetStatsTrie::NewRoundTrie(mem.get()));
  memStorage_ = std::move(mem);
  return statsMPT_->SetCommitRound(height);
}

// Closes the database alone and keeps the members; RemoveAll is the one that resets them.
void AssetStorage::Close() {
  if (mptStorage_) mptStorage_->Close();
}

void AssetStorage::Flush() {
  if (mptStorage_) mptStorage_->Flush();
}

Error AssetStorage::RemoveAll() {
  if (!mptStorage_) return errNotOpen();
  // The vector is sized from the key count for GetKeys to fill; a negative count is taken as zero.
  std::vector<Bytes> keys(static_cast<size_t>(std::max<int64_t>(0, mptStorage_->GetKeyCount())));
  if (Error e = mptStorage_->GetKeys(keys)) return e;
  auto batch = mptStorage_->NewBatch();
  for (const auto& k : keys) (void)batch->Delete(k);
  if (Error e = batch->Write()) return e;
  mptStorage_->Close();
  // The tries go before the table and the storage they read through. From here on the store counts
  // as not open until Init is called again.
  assetMPT_.reset();
  statsMPT_ = AssetStatsMPT();
  memStorage_.reset();
  table_.reset();
  mptStorage_.reset();
  changedList_.clear();
  std::error_code ec;
  // Storage without a folder has been emptied by the batch above, so there is nothing more to
  // delete. The error_code overloads report a failure as a value instead of throwing.
  if (!dbPath_.empty() && std::filesystem::is_directory(dbPath_, ec)) {
    std::filesystem::remove_all(dbPath_, ec);
    if (ec) return Error::Text("cannot remove asset storage folder: " + ec.message());
  }
  return {};
}

// ---------------------------------------------------------------------------
// Objects

Result<Digest> AssetStorage::GetRootHash() {
  if (!assetMPT_) return errNotOpen();
  return assetMPT_->GetRootHash();
}

// Gives -1 when no store is open, which keeps that case apart from height 0.
TxHeight AssetStorage::GetCommitHeight() const {
  return assetMPT_ ? static_cast<TxHeight>(assetMPT_->GetCommitRound()) : -1;
}

// Tells apart an id that is not there, an entry without an object, and an object stored under an
// id other than its own. No copy is made, so treat the result as read-only.
Result<ObjectPtr> AssetStorage::GetObject(const AssetObjectId& objectId) {
  if (!assetMPT_) return errNotOpen();
  auto v = assetMPT_->Get(objectId);
  if (!v) return errObjectNotFound();
  if (!*v) return errNotAssetObject();
  if ((*v)->ObjectId != objectId) return Error::Text("object id not match");
  return *v;
}

Result<Digest> AssetStorage::InsertObject(ObjectPtr obj) {
  if (!assetMPT_) return errNotOpen();
  if (!obj) return errNotAssetObject();
  // Refused before the trie changes, so that a failed insertion changes nothing.
  auto found = changedList_.find(obj->AssetId);
  // The list reaches back only to the last time it was cleared, for instance by a commit or a
  // rollback.
  if (found != changedList_.end() && hasId(found->second.in, obj->ObjectId)) return errAlreadyInserted();
  const AssetObjectId id = obj->ObjectId;
  const AssetId assetId = obj->AssetId;
  const Currency amount = obj->Amount;
  if (!assetMPT_->Insert(id, obj)) {
    // No leaf placed: fine when the same object is already there.
    auto cur = assetMPT_->Get(id);
    if (!cur || !*cur || (*cur)->Hash != obj->Hash) return Error::Text("failed to insert object");
  }
  changedList_[assetId].in.push_back({id, amount});
  return assetMPT_->GetRootHash();
}

Result<Digest> AssetStorage::RemoveObject(const AssetObjectId& objectId) {
  if (!assetMPT_) return errNotOpen();
  auto v = assetMPT_->Get(objectId);
  if (!v || !*v) return errFailedToRemove();
  // Asset id and amount are needed for the change entry after the leaf has gone, so the object is
  // held on to here.
  const ObjectPtr obj = *v;
  auto found = changedList_.find(obj->AssetId);
  // A plain second removal already fails above because the leaf is missing. This case is an id
  // removed, inserted again and removed once more before a commit.
  if (found != changedList_.end() && hasId(found->second.out, objectId)) return errAlreadyInserted();
  if (!assetMPT_->Remove(objectId)) return errFailedToRemove();
  changedList_[obj->AssetId].out.push_back({objectId, obj->Amount});
  return assetMPT_->GetRootHash();
}

Result<Digest> AssetStorage::RemoveObjects(const std::vector<AssetObjectId>& objectIds) {
  if (!assetMPT_) return errNotOpen();
  // Every id is checked before anything is removed, so that a refused call
  // changes nothing. An id named twice is no longer there the second time.
  std::vector<ObjectPtr> objs;
  objs.reserve(objectIds.size());
  for (size_t i = 0; i < objectIds.size(); ++i) {
    const AssetObjectId& id = objectIds[i];
    // Searches only the ids before position i, where the end of that range means not found. For
    // the ids a, b, a the third step finds a at position 0 and refuses the call.
    if (std::find(objectIds.begin(), objectIds.begin() + static_cast<std::ptrdiff_t>(i), id) !=
        objectIds.begin() + static_cast<std::ptrdiff_t>(i))
      return errFailedToRemove();
    auto v = assetMPT_->Get(id);
    if (!v || !*v) return errFailedToRemove();
    auto found = changedList_.find((*v)->AssetId);
    if (found != changedList_.end() && hasId(found->second.out, id)) return errAlreadyInserted();
    // Each id that passes adds exactly one object, so objs[i] belongs to objectIds[i] in the loop
    // below.
    objs.push_back(*v);
  }
  for (size_t i = 0; i < objectIds.size(); ++i) {
    // An id is noted as removed only if its leaf did go.
    if (!assetMPT_->Remove(objectIds[i])) continue;
    changedList_[objs[i]->AssetId].out.push_back({objectIds[i], objs[i]->Amount});
  }
  return assetMPT_->GetRootHash();
}

// Stores a copy, so the caller may go on changing its own object. The proof is built after the
// insertion and therefore belongs to the root returned with it.
Result<std::pair<MerkleProof, Digest>> AssetStorage::PushObject(const AssetObject& assetObj) {
  if (!assetMPT_) return errNotOpen();
  // Read before the insertion, because the undo below needs the leaf that stood there.
  auto prev = assetMPT_->Get(assetObj.ObjectId);
  auto root = InsertObject(std::make_shared<AssetObject>(assetObj.Copy()));
  if (!root.ok()) return root.error();
  auto proof = BuildMerkleProof(assetObj.ObjectId);
  if (!proof.ok()) {
    // Undo the insertion: the earlier leaf (or none) and its change entry.
    if (prev) (void)assetMPT_->Insert(assetObj.ObjectId, *prev);
    else (void)assetMPT_->Remove(assetObj.ObjectId);
    // InsertObject has just appended its entry, so the last one is the one to take back.
    auto& in = changedList_[assetObj.AssetId].in;
    if (!in.empty()) in.pop_back();
    return proof.error();
  }
  return std::make_pair(std::move(*proof), *root);
}

// The proof has to be built while the leaf is still in place, so it belongs to the root before the
// removal, whereas the digest returned is the root after it.
Result<AssetStorage::Popped> AssetStorage::PopObject(const AssetObjectId& objectId) {
  auto obj = GetObject(objectId);
  if (!obj.ok()) return obj.error();
  auto proof = BuildMerkleProof(objectId);
  if (!proof.ok()) return proof.error();
  auto root = RemoveObject(objectId);
  if (!root.ok()) return root.error();
  return Popped{*obj, std::move(*proof), *root};
}

Result<MerkleProof> AssetStorage::BuildMerkleProof(const AssetObjectId& objectId) {
  if (!assetMPT_) return errNotOpen();
  MerkleProof proof;
  Error err = assetMPT_->BuildMerkleProof(objectId, [&](int, int, int side, const Digest* sibling) {
    // A level with no sibling or a blank one adds nothing, so the proof can hold fewer hashes than
    // the path has levels.
    if (sibling && !sibling->IsBlank()) proof.AddHash(side, *sibling);
    return Error();
  });
  if (err) return err;
  return proof;
}

// ---------------------------------------------------------------------------
// Versions

Error AssetStorage::grouped(const TrieOp& op, bool* reloaded) {
  // A failing operation has its buffered writes discarded, and the caller still has the same trie
  // in memory. A failing flush replaces both tries through reload, which also loses the pending
  // changes. The flag tells the caller which of the two happened, because after a reload there is
  // no earlier round to put back.
  if (reloaded) *reloaded = false;
  table_->Begin();
  if (Error e = op()) {
    table_->Discard();
    return e;
  }
  if (Error e = table_->Flush()) {
    // Nothing of the operation reached the table: return to what it holds.
    (void)reload();
    if (reloaded) *reloaded = true;
    return e;
  }
  return {};
}

// The root is assigned even when the commit fails, so it means something only if no error is
// returned.
Error AssetStorage::commitObjectTrie(Digest& root, bool& reloaded) {
  return grouped(
      [&] {
        auto [h, e] = assetMPT_->Commit();
        root = h;
        return e;
      },
      &reloaded);
}

Result<Digest> AssetStorage::Commit(TxHeight height) {
  if (!assetMPT_) return errNotOpen();
  // Kept so that a failure can put the object trie back to the round it had.
  const R prevRound = assetMPT_->GetCommitRound();
  if (Error e = assetMPT_->SetCommitRound(static_cast<R>(height))) return e;
  if (Error e = statsMPT_->SetCommitRound(static_cast<R>(height))) {
    (void)assetMPT_->SetCommitRound(prevRound);
    return e;
  }
  // A failure from here on keeps the object trie's pending changes at the
  // previous round and rebuilds the statistics over them (the change list
  // is then folded in, and dropped so that nothing counts twice).
  auto fail = [&](const Error& e) -> Result<Digest> {
    (void)assetMPT_->SetCommitRound(prevRound);
    changedList_.clear();
    (void)RestoreStatsMPT();
    return e;
  };
  // Done before the object trie is committed, so a failure while folding has not written anything
  // to the table.
  for (const auto& [assetId, list] : changedList_)
    if (Error e = statsMPT_.refactorObjects(assetId, list.out, list.in)) return fail(e);
  Digest root{};
  bool reloaded = false;
  Error err = commitObjectTrie(root, reloaded);
  // After a reload both tries already match the table, so the clean-up in fail would have nothing
  // to restore.
  if (err) return reloaded ? Result<Digest>(err) : fail(err);
  if (auto [h, e] = statsMPT_->Commit(); e) return fail(e);
  changedList_.clear();
  return root;
}

// Commits the objects without touching the statistics. These stay at their earlier round, and once
// the rounds differ the next lookup by asset rebuilds them from the objects, which is why the
// change list can be dropped unfolded.
Result<Digest> AssetStorage::CommitAssetMPT(TxHeight height) {
  if (!assetMPT_) return errNotOpen();
  const R prevRound = assetMPT_->GetCommitRound();
  if (Error e = assetMPT_->SetCommitRound(static_cast<R>(height))) return e;
  Digest root{};
  bool reloaded = false;
  Error err = commitObjectTrie(root, reloaded);
  if (err) {
    if (!reloaded) (void)assetMPT_->SetCommitRound(prevRound);
    return err;
  }
  changedList_.clear();
  return root;
}

Error AssetStorage::RollbackTo(TxHeight height) {
  if (!assetMPT_) return errNotOpen();
  if (Error e = grouped([&] { return assetMPT_->RollbackTrieTo(static_cast<R>(height)); })) return e;
  // The pending changes were made on top of the version just left, so they must not be folded into
  // a later commit.
  changedList_.clear();
  (void)statsMPT_->RollbackTrieTo(static_cast<R>(height));
  // A rebuild leaves the statistics with a single version: rebuilt at 5, they have none for 3 to
  // go back to. When the rounds disagree after the attempt, they are made anew from the objects.
  if (statsStale()) {
    auto r = RestoreStatsMPT();
    if (!r.ok()) return r.error();
  }
  return {};
}

// Leaves the statistics and the change list alone. The height returned is read back from the trie,
// not taken from the argument, and is -1 when there is an error.
std::pair<TxHeight, Result<Digest>> AssetStorage::RollbackAssetMPT(TxHeight height) {
  if (!assetMPT_) return {-1, errNotOpen()};
  if (Error e = grouped([&] { return assetMPT_->RollbackTrieTo(static_cast<R>(height)); })) return {-1, e};
  return {GetCommitHeight(), assetMPT_->GetRootHash()};
}

// The callback accepts every entry it is shown, as pruned objects need no work of their own. The
// result for the statistics is ignored because they can be rebuilt.
Error AssetStorage::PruneMPT(TxHeight height) {
  if (!assetMPT_) return errNotOpen();
  if (Error e = grouped([&] {
        return assetMPT_->PruneTrieBefore(static_cast<R>(height),
                                          [](const AssetObjectId&, const std::optional<ObjectPtr>&) { return Error(); });
      }))
    return e;
  (void)statsMPT_->PruneTrieBefore(static_cast<R>(height));
  return {};
}

// ---------------------------------------------------------------------------
// Statistics

bool AssetStorage::statsStale() const {
  // Only the commit rounds are compared, so changes still pending do not make the statistics
  // stale. The object trie must exist, which the callers check first.
  return !statsMPT_.get() || statsMPT_->GetCommitRound() != assetMPT_->GetCommitRound();
}

Error AssetStorage::ensureStats() {
  if (!statsStale()) return {};
  auto r = RestoreStatsMPT();
  return r.ok() ? Error() : r.error();
}

// Walks all objects and groups them by asset: 3 and 4 of one asset and 6 of another give totals of
// 7 and 6. The new trie holds just this one version, at the object trie's round. Pending objects
// are included, since the walk sees the trie as it stands.
Result<Digest> AssetStorage::RestoreStatsMPT() {
  if (!assetMPT_) return errNotOpen();
  const R height = assetMPT_->GetCommitRound();
  std::map<AssetId, StatsPtr> stats;
  Error err = assetMPT_->Enum([&](const AssetObjectId& k, const std::optional<ObjectPtr>& v) -> Error {
    if (k.IsBlank()) return {};
    if (!v || !*v) return errNotAssetObject();
    StatsPtr& s = stats[(*v)->AssetId];
    if (!s) s = std::make_shared<assetStatsValue>();
    s->ObjectList.push_back(k);
    s->Amount.Add_Set((*v)->Amount);
    return {};
  });
  if (err) return err;
  if (Error e = NewStatsMPT(height)) return e;
  for (auto& [assetId, value] : stats) {
    // The hash is made only now, when all ids and amounts of the asset are in.
    value->MakeHash();
    (void)statsMPT_->Insert(assetId, value);
  }
  auto [root, e] = statsMPT_->Commit();
  if (e) return e;
  return root;
}

// An asset without an entry gives an empty list, not an error, and so does an entry that cannot be
// read.
Result<std::vector<ObjectPtr>> AssetStorage::getObjectsWithinStatsMPT(const AssetId& assetId) {
  if (!assetMPT_) return errNotOpen();
  if (Error e = ensureStats()) return e;
  auto v = statsMPT_.getValue(assetId);
  std::vector<ObjectPtr> out;
  if (!v.ok() || !*v) return out;
  out.reserve((*v)->ObjectList.size());
  for (const auto& id : (*v)->ObjectList) {
    auto o = assetMPT_->Get(id);
    // The ids date from the last time the statistics were made, the objects from the trie as it
    // stands. An object removed but not yet committed is therefore still listed and ends the call
    // here.
    if (!o) return errObjectNotFound();
    if (!*o) return errNotAssetObject();
    out.push_back(*o);
  }
  return out;
}

// Reads the stored total without visiting the objects; an asset that is not held gives zero and no
// error.
std::pair<Currency, Error> AssetStorage::GetAmount(const AssetId& assetId) {
  if (!assetMPT_) return {Currency(), errNotOpen()};
  if (Error e = ensureStats()) return {Currency(), e};
  auto v = statsMPT_.getValue(assetId);
  if (!v.ok()) return {Currency(), v.error()};
  if (!*v) return {Currency(), Error()};
  return {(*v)->Amount, Error()};
}

// Adds up the objects themselves, so the result can be compared with the stored total from
// GetAmount.
std::pair<Currency, Error> AssetStorage::GetAmountFromAssetMPT(const AssetId& assetId) {
  auto objs = getObjectsWithinStatsMPT(assetId);
  if (!objs.ok()) return {Currency(), objs.error()};
  Currency sum;
  for (const auto& o : *objs) sum.Add_Set(o->Amount);
  return {sum, Error()};
}

Result<std::vector<ObjectPtr>> AssetStorage::Snapshot() {
  if (!assetMPT_) return errNotOpen();
  std::vector<ObjectPtr> out;
  Error err = assetMPT_->Enum([&](const AssetObjectId& k, const std::optional<ObjectPtr>& v) -> Error {
    if (k.IsBlank()) return {};
    if (!v || !*v) return errNotAssetObject();
    out.push_back(*v);
    return {};
  });
  if (err) return err;
  return out;
}

// Unlike Snapshot, this does not pass over a blank key.
Result<std::vector<ObjectPtr>> AssetStorage::GetAllObjects() {
  if (!assetMPT_) return errNotOpen();
  std::vector<ObjectPtr> out;
  Error err = assetMPT_->Enum([&](const AssetObjectId&, const std::optional<ObjectPtr>& v) -> Error {
    if (!v || !*v) return errNotAssetObject();
    out.push_back(*v);
    return {};
  });
  if (err) return err;
  return out;
}

Result<std::map<AssetObjectId, ObjectPtr>> AssetStorage::GetAllObjectsToMap() {
  if (!assetMPT_) return errNotOpen();
  std::map<AssetObjectId, ObjectPtr> out;
  Error err = assetMPT_->Enum([&](const AssetObjectId& k, const std::optional<ObjectPtr>& v) -> Error {
    if (!v || !*v) return errNotAssetObject();
    out[k] = *v;
    return {};
  });
  if (err) return err;
  return out;
}

// Reads the statistics as they are, without first checking whether they are stale. A maxCount of
// zero or less sets no limit.
Result<std::map<AssetId, StatsPtr>> AssetStorage::GetAssetList(int maxCount) {
  if (!statsMPT_.get()) return errNotOpen();
  std::map<AssetId, StatsPtr> out;
  Error err = statsMPT_->Enum([&](const AssetId& k, const std::optional<StatsPtr>& v) -> Error {
    // Returning no error lets the walk run on to its end without adding more: with a limit of 2, a
    // third asset is visited but left out.
    if (maxCount > 0 && static_cast<int>(out.size()) >= maxCount) return {};
    if (!v || !*v) return errNotAssetObject();
    out[k] = *v;
    return {};
  });
  if (err) return err;
  return out;
}

// Rows follow the order of the map, that is by asset id, and an empty list is written as null.
Result<std::string> AssetStorage::GetAssetListToJson(int maxCount) {
  auto list = GetAssetList(maxCount);
  if (!list.ok()) return list.error();
  std::vector<assetStateExport> rows;
  rows.reserve(list->size());
  for (const auto& [assetId, v] : *list) rows.push_back({assetId, v->Amount, v->ObjectList});
  if (rows.empty()) return std::string("null");
  std::string s = "[";
  for (size_t i = 0; i < rows.size(); ++i) {
    if (i) s += ",";
    s += "{\"AssetId\":" + rows[i].AssetId.MarshalJSON() + ",\"Amount\":" + rows[i].Amount.MarshalJSON() +
         ",\"Objects\":" + objectIdsJSON(rows[i].Objects) + "}";
  }
  return s + "]";
}

// ---------------------------------------------------------------------------
// Object selection

Result<AssetStorage::Combined> AssetStorage::CombineObjectByAmount(const AssetId& assetId, const Currency& amount,
                                                                  const CreatedFn& created) {
  auto cands = getObjectsWithinStatsMPT(assetId);
  if (!cands.ok()) return cands.error();
  Combined out;
  // An asset with no objects is not an error here, so callers have to check whether target is set.
  if (cands->empty()) return out;
  const int sign = amount.Sign();
  // Zero can be asked for only when the asset's single object itself has the amount zero.
  if (sign == 0) {
    if (cands->size() == 1 && (*cands)[0]->Amount.Sign() == 0) {
      out.target = std::make_shared<AssetObject>((*cands)[0]->Copy());
      return out;
    }
    return Error::Text("invalid amount");
  }
  // An exact match is preferred to merging. The object is copied as it is, removeList stays empty
  // and the callback is not run, so no new id is made.
  for (const auto& c : *cands) {
    if (c->Amount.Cmp(amount) == 0) {
      out.target = std::make_shared<AssetObject>(c->Copy());
      return out;
    }
  }
  if (sign > 0) {
    Currency merged;
    for (const auto& c : *cands) {
      out.removeList.push_back(c);
      merged.Add_Set(c->Amount);
      // Objects are taken in list order until they cover the amount. For 5 out of 3 and 4, the sum
      // 3 is too small and 7 is enough, which gives a target of 5 and a remainder of 2, both
      // copied from the object of 4.
      if (merged.Cmp(amount) < 0) continue;
      out.target = copyWithAmount(*c, amount);
      // The callback sees the target before the remainder, and ids numbered in it follow that
      // order.
      if (created)
        if (Error e = created(*out.target)) return e;
      if (merged.Cmp(amount) > 0) {
        out.remain = copyWithAmount(*c, merged.Sub(amount));
        if (created)
          if (Error e = created(*out.remain)) return e;
      }
      return out;
    }
  }
  // Reached when all the objects together fall short, or for a negative amount without an exact
  // match.
  return Error::Text("invalid amount");
}

// A result without merged means that the incoming object stays as it is: merging is switched off,
// nothing of the asset is held, or the held objects could not be read.
Result<AssetStorage::Merged> AssetStorage::MergeObjectByAmount(const AssetObject& assetObject,
                                                              const CreatedFn& created) {
  Merged out;
  if (assetMergeLimit == 0) return out;
  auto cands = getObjectsWithinStatsMPT(assetObject.AssetId);
  if (!cands.ok() || cands->empty()) return out;
  Currency merged;
  for (size_t i = 0; i < cands->size() && i <= static_cast<size_t>(assetMergeLimit); ++i) {
    out.removeList.push_back((*cands)[i]);
    merged.Add_Set((*cands)[i]->Amount);
  }
  // An incoming 8 with held objects of 3 and 4, both within the limit, becomes one object of 15,
  // and the two held ones are listed for removal.
  out.merged = copyWithAmount(assetObject, assetObject.Amount.Add(merged));
  if (created)
    if (Error e = created(*out.merged)) return e;
  return out;
}

// Returns the wanted part first and the rest second: 7 split by 5 gives 5 and 2. Equal amounts
// give an empty list, meaning that no split is needed, and asking for more than the object has is
// an error.
Result<std::vector<ObjectPtr>> AssetStorage::SplitObjectByAmount(const AssetObject& obj, const Currency& amount) {
  const int c = obj.Amount.Cmp(amount);
  if (c < 0) return Error::Text("invalid amount");
  if (c == 0) return std::vector<ObjectPtr>{};
  return std::vector<ObjectPtr>{copyWithAmount(obj, amount), copyWithAmount(obj, obj.Amount.Sub(amount))};
}

}  // namespace qc::ledger::assetstorage
