// AssetStorage: the asset objects of one held account.
//
// A store keeps, in the account's own key-value table, the round-versioned
// object trie (root = the account's asset hash; rounds are the account's
// transaction heights) and, in memory only, the statistics trie (per asset
// id its total amount and object ids), rebuilt from the objects whenever it
// is missing or out of step. Insertions and removals are pending until
// Commit(height) makes them version `height` of both tries; RollbackTo
// returns to an earlier version and PruneMPT drops versions before a height.
//
// Every change of the table (a commit, rollback or prune) is written as one
// batch: after a crash the table holds the state before or after the
// operation, never a mix. An operation that fails changes nothing: a
// refused insertion or removal is undone, and a commit, rollback or prune
// whose batch cannot be written reloads the tries from the table (pending
// changes are dropped with it). Records that no kept version reaches are
// deleted, and RemoveAll empties and removes the table of an account that
// is no longer held.
//
// Objects handed to InsertObject become the store's own records (the caller
// must not change them afterwards); objects and statistics returned by the
// lookups and listings are the store's records too, not to be changed.
//
// No lock: one caller at a time (the held-account chain serialises them).
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "ledger/assetstorage/assettraits.h"
#include "types/assets/merkle.h"
#include "util/storage/storage.h"

namespace qc::ledger::assetstorage {

using types::MerkleProof;
using types::TxHeight;

struct changedAssetObject {
  AssetObjectId id{};
  Currency amount;
};

// The objects of one asset id inserted (in) and removed (out) since the
// last commit, each in call order, an id at most once per list.
struct changedAssetObjectList {
  std::vector<changedAssetObject> in;
  std::vector<changedAssetObject> out;
};

// One row of the JSON asset list.
struct assetStateExport {
  types::AssetId AssetId{};
  Currency Amount;
  std::vector<AssetObjectId> Objects;
};

// The statistics trie with its two own operations.
class AssetStatsMPT {
 public:
  AssetStatsMPT() = default;
  explicit AssetStatsMPT(std::unique_ptr<AssetStatsTrie> t) : trie_(std::move(t)) {}
  AssetStatsTrie* operator->() const { return trie_.get(); }
  AssetStatsTrie* get() const { return trie_.get(); }
  // The current leaf of the asset id; none (and no error) when absent.
  Result<StatsPtr> getValue(const AssetId& assetId);
  // Folds one asset id's changes into its statistics: surviving ids keep
  // their order, new ids follow in insertion order; an emptied asset id
  // leaves the statistics.
  Error refactorObjects(const AssetId& assetId, const std::vector<changedAssetObject>& outObjects,
                        const std::vector<changedAssetObject>& inObjects);

 private:
  std::unique_ptr<AssetStatsTrie> trie_;
};

class AssetStorage {
 public:
  using CreatedFn = std::function<Error(AssetObject& created)>;

  AssetStorage() = default;
  AssetStorage(const AssetStorage&) = delete;
  AssetStorage& operator=(const AssetStorage&) = delete;

  // Opens (or creates) the table at dbPath with a store of makeStorage and
  // resumes at the top committed height with rebuilt statistics.
  Error Init(const std::string& dbPath, const util::storage::StorageFactory& makeStorage);
  Error NewStatsMPT(R height);
  void Close();
  void Flush();
  // Deletes every record of the table, closes it and removes its folder.
  Error RemoveAll();

  Result<Digest> GetRootHash();
  TxHeight GetCommitHeight() const;
  AssetStorageMPT* GetAssetMPT() const { return assetMPT_.get(); }
  AssetStatsMPT& GetStatsMPT() { return statsMPT_; }

  Result<ObjectPtr> GetObject(const AssetObjectId& objectId);
  Result<Digest> InsertObject(ObjectPtr obj);
  Result<Digest> RemoveObject(const AssetObjectId& objectId);
  Result<Digest> RemoveObjects(const std::vector<AssetObjectId>& objectIds);
  Result<std::pair<MerkleProof, Digest>> PushObject(const AssetObject& assetObj);
  struct Popped {
    ObjectPtr object;
    MerkleProof proof;
    Digest root{};
  };
  Result<Popped> PopObject(const AssetObjectId& objectId);
  Result<MerkleProof> BuildMerkleProof(const AssetObjectId& objectId);

  Result<Digest> Commit(TxHeight height);
  Result<Digest> CommitAssetMPT(TxHeight height);
  Error RollbackTo(TxHeight height);
  // (commit height, root); the height is -1 on error.
  std::pair<TxHeight, Result<Digest>> RollbackAssetMPT(TxHeight height);
  Error PruneMPT(TxHeight height);
  Result<Digest> RestoreStatsMPT();

  Result<std::vector<ObjectPtr>> GetAssetObjects(const AssetId& assetId) { return getObjectsWithinStatsMPT(assetId); }
  Result<std::vector<ObjectPtr>> getObjectsWithinStatsMPT(const AssetId& assetId);
  // The asset id's total (0 when it has none, with the lookup's error).
  std::pair<Currency, Error> GetAmount(const AssetId& assetId);
  std::pair<Currency, Error> GetAmountFromAssetMPT(const AssetId& assetId);
  Result<std::vector<ObjectPtr>> Snapshot();
  Result<std::vector<ObjectPtr>> GetAllObjects();
  Result<std::map<AssetObjectId, ObjectPtr>> GetAllObjectsToMap();
  Result<std::map<AssetId, StatsPtr>> GetAssetList(int maxCount);
  Result<std::string> GetAssetListToJson(int maxCount);

  // Object selection (never changes the store). A made object is a copy of
  // a held object with a new amount; created sees each one in order and
  // gives it its id and hash.
  struct Combined {
    ObjectPtr target;
    ObjectPtr remain;
    std::vector<ObjectPtr> removeList;
  };
  Result<Combined> CombineObjectByAmount(const AssetId& assetId, const Currency& amount, const CreatedFn& created);
  struct Merged {
    ObjectPtr merged;
    std::vector<ObjectPtr> removeList;
  };
  Result<Merged> MergeObjectByAmount(const AssetObject& assetObject, const CreatedFn& created);
  // Two copies with amount and the rest, or none when the amount is the
  // whole object.
  static Result<std::vector<ObjectPtr>> SplitObjectByAmount(const AssetObject& obj, const Currency& amount);

  // How many held objects a merge may take (indices 0 to this value).
  static constexpr int assetMergeLimit = 2;

  // The pending change list (for tests and the held-account chain).
  const std::map<AssetId, changedAssetObjectList>& ChangedList() const { return changedList_; }

 private:
  using TrieOp = std::function<Error()>;
  // Runs a table-changing trie operation as one batch; on failure reloads
  // the tries from the table.
  Error grouped(const TrieOp& op, bool* reloaded = nullptr);
  // Commits the object trie in one batch.
  Error commitObjectTrie(Digest& root, bool& reloaded);
  Error reload();
  bool statsStale() const;
  Error ensureStats();

  std::unique_ptr<AssetStorageMPT> assetMPT_;
  std::shared_ptr<util::storage::IDataStorage> mptStorage_;
  std::unique_ptr<assetTable> table_;
  AssetStatsMPT statsMPT_;
  std::unique_ptr<StatsMemStorage> memStorage_;
  std::map<AssetId, changedAssetObjectList> changedList_;
  std::string dbPath_;
};

}  // namespace qc::ledger::assetstorage
