/*
 * Commit turns the changes held in a StateDB into stored data. It first has IntermediateRoot fold
 * the pending accounts into the tries, then writes new contract code to disk in one batch, while
 * storage and account trie nodes are merged into one set for the trie database. If a snapshot is
 * attached, the same changes become a new snapshot layer. The set of dirty addresses is emptied
 * only after the trie database has taken the nodes, so an earlier error return leaves it filled
 * for the next call.
 */
#include "util/strfmt/strfmt.h"
#include "vmengine/evmengine/evm/core/rawdb/accessors.h"
#include "vmengine/evmengine/evm/core/state/statedb.h"
#include "vmengine/evmengine/evm/log/log.h"
#include "vmengine/evmengine/evm/metrics/metrics.h"
#include "vmengine/evmengine/evm/trie/database.h"

namespace qc::vmengine::evmengine::evm::core::state {

using util::strfmt::Sprintf;

Result<Hash> StateDB::Commit(bool deleteEmptyObjects) {
  if (dbErr) return qc::Error::Text(Sprintf("commit aborted due to earlier error: %v", dbErr.text()));
  (void)IntermediateRoot(deleteEmptyObjects);

  auto nodes = trie::NewMergedNodeSet();
  auto codeWriter = db_->DiskDB()->NewBatch();
  std::vector<stateObject*> codeWritten;
  int storageNodesUpdated = 0, storageNodesDeleted = 0, accountNodesUpdated = 0, accountNodesDeleted = 0;
  for (const auto& addr : stateObjectsDirty) {
    auto& obj = stateObjects.at(addr);
    // A deleted account has no code or storage nodes to write: IntermediateRoot has already taken
    // it out of the account trie.
    if (obj->deleted) continue;
    if (obj->code && obj->dirtyCode) {
      if (auto err = rawdb::WriteCode(*codeWriter, common::BytesToHash(obj->CodeHash()), *obj->code)) return err;
      codeWritten.push_back(obj.get());
    }
    auto set = obj->commitTrie(*db_);
    if (!set.ok()) return set.error();
    if (*set) {
      if (auto err = nodes->Merge(*set)) return err;
      auto [u, d] = (*set)->Size();
      storageNodesUpdated += u;
      storageNodesDeleted += d;
    }
  }
  // Code reaches the disk before the trie database receives accounts that refer to it by hash.
  if (codeWriter->ValueSize() > 0) {
    if (auto err = codeWriter->Write()) {
      // The code marks stay set, so a later commit writes the code again.
      return log::Root().Crit("Failed to commit dirty codes", {"error", err});
    }
  }
  auto res = trie->Commit(true);
  if (!res.ok()) return res.error();
  Hash root = res->root;
  if (res->nodes) {
    if (auto err = nodes->Merge(res->nodes)) return err;
    std::tie(accountNodesUpdated, accountNodesDeleted) = res->nodes->Size();
  }
  if (metricsExpensiveEnabled()) {
    static const auto meters = [] {
      std::vector<std::shared_ptr<metrics::Meter>> m;
      for (const char* n : {"state/update/account", "state/update/storage", "state/delete/account",
                            "state/delete/storage", "state/update/accountnodes", "state/delete/accountnodes",
                            "state/update/storagenodes", "state/delete/storagenodes"}) {
        m.push_back(metrics::NewRegisteredMeter(n));
      }
      return m;
    }();
    // The order must match the names above, since both are walked by one index: counts[1],
    // StorageUpdated, goes to "state/update/storage".
    const int64_t counts[] = {AccountUpdated,      StorageUpdated,      AccountDeleted,      StorageDeleted,
                              accountNodesUpdated, accountNodesDeleted, storageNodesUpdated, storageNodesDeleted};
    for (size_t i = 0; i < meters.size(); i++) meters[i]->Mark(counts[i]);
    AccountUpdated = 0;
    StorageUpdated = 0;
    AccountDeleted = 0;
    StorageDeleted = 0;
  }

  // A zero hash and the empty trie's root both stand for an empty state. Mapping both sides to one
  // form keeps an empty state that stayed empty from looking like a change.
  if (root == Hash{}) root = emptyRoot();
  Hash origin = originalRoot == Hash{} ? emptyRoot() : originalRoot;
  if (root != origin) {
    if (auto err = db_->TrieDB()->Update(*nodes)) return err;
    originalRoot = root;
  }
  // Only now that the trie database holds the nodes are the commit's marks dropped.
  for (stateObject* obj : codeWritten) obj->dirtyCode = false;
  if (!stateObjectsDirty.empty()) stateObjectsDirty = AddressSet{};

  if (snap) {
    Hash parent = snap->Root();
    // With an unchanged root the new layer would be its own parent, so none is added.
    if (parent != root) {
      // Snapshot errors are only logged, because the trie database already holds the full state
      // and the commit stands without them. The destruct set is read here and so must not be
      // emptied earlier.
      if (auto err = snaps->Update(root, parent, convertAccountSet(stateObjectsDestruct), std::move(snapAccounts),
                                   std::move(snapStorage))) {
        log::Root().Warn("Failed to update snapshot tree", {"from", parent, "to", root, "err", err});
      }
      if (auto err = snaps->Cap(root, 128)) {
        log::Root().Warn("Failed to cap snapshot tree", {"root", root, "layers", 128, "err", err});
      }
    }
    snap.reset();
    snapAccounts = HashMap<Bytes>{};
    snapStorage = HashMap<snapshot::StorageMap>{};
  }
  if (!stateObjectsDestruct.empty()) stateObjectsDestruct = AddressSet{};
  return root;
}

}  // namespace qc::vmengine::evmengine::evm::core::state
