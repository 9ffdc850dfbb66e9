/*
 * Keeps the list of storage tries still to be synced in the database, so that a later run for the
 * same root can go on with it. clearIfRootDoesNotMatch comes first, as it removes what another
 * root left behind. RegisterStorageTrie then adds a marker for a root and account, getNextTrie
 * walks the markers root by root, and StorageTrieDone deletes them. Only the cursor
 * nextStorageRoot_ lives in memory.
 */
#include "vmengine/evmengine/evm/core/rawdb/accessors.h"
#include "vmengine/evmengine/evm/core/rawdb/database.h"
#include "vmengine/evmengine/evm/core/rawdb/schema.h"
#include "vmengine/evmengine/evm/log/log.h"
#include "vmengine/evmengine/evm/sync/statesync/statesync.h"

namespace qc::vmengine::evmengine::evm::sync::statesync {

// Builds the lowest or highest key with a two-byte prefix: 0x1234 with fill 0xFF gives 12 34 FF
// ... FF, 32 bytes long.
Bytes addPadding(uint16_t prefix, uint8_t fill) {
  Bytes out(common::HashLength, fill);
  out[0] = static_cast<uint8_t>(prefix >> 8);
  out[1] = static_cast<uint8_t>(prefix);
  return out;
}

Error clearKeys(ethdb::KeyValueStore& db, std::string_view prefix, int keyLen) {
  Bytes p(prefix.begin(), prefix.end());
  auto it = rawdb::NewKeyLengthIterator(db.NewIterator(p, {}), keyLen);
  auto batch = db.NewBatch();
  int pending = 0;
  Error err;
  while (it->Next()) {
    if ((err = batch->Delete(it->Key()))) break;
    // Writing in portions bounds the memory used; portions already written stay deleted if a later
    // step fails.
    if (++pending >= clearBatchKeys) {
      if ((err = batch->Write())) break;
      batch->Reset();
      pending = 0;
    }
  }
  // Next returns false at the end and on failure alike, so the iterator has to be asked.
  if (!err) err = it->Error();
  it->Release();
  if (err) return err;
  if (pending > 0) return batch->Write();
  return {};
}

Error trieQueue::clearIfRootDoesNotMatch(const Hash& root) {
  auto stored = rawdb::ReadSyncRoot(*db_);
  if (!stored.ok()) return stored.error();
  if (stored.value() != root) {
    // A zero root means none was recorded, so there are no markers to clear, but flat entries are
    // removed all the same.
    if (stored.value() != Hash{}) {
      if (Error e = rawdb::ClearAllSyncStorageTries(*db_)) return e;
      if (Error e = rawdb::ClearAllSyncSegments(*db_)) return e;
    }
    // The flat entries of any other state would be taken as fetched for this
    // root and rebuild a wrong root: remove them before the root is recorded.
    log::Root().Info("statesync: removing the flat state of another root",
                     {"old", stored.value().Hex(), "new", root.Hex()});
    if (Error e = clearKeys(*db_, rawdb::SnapshotAccountPrefix, 1 + common::HashLength)) return e;
    if (Error e = clearKeys(*db_, rawdb::SnapshotStoragePrefix, 1 + 2 * common::HashLength)) return e;
  }
  // Written last: if a step above fails, the old root still stands and the next run repeats the
  // removal.
  return rawdb::WriteSyncRoot(*db_, root);
}

Error trieQueue::RegisterStorageTrie(const Hash& root, const Hash& account) {
  return rawdb::WriteSyncStorageTrie(*db_, root, account);
}

// Takes effect only when the caller writes the batch, together with whatever else is in it.
Error trieQueue::RegisterStorageTrie(ethdb::KeyValueWriter& batch, const Hash& root, const Hash& account) {
  return rawdb::WriteSyncStorageTrie(batch, root, account);
}

Error trieQueue::StorageTrieDone(const Hash& root) { return rawdb::ClearSyncStorageTrie(*db_, root); }

Error trieQueue::StorageTrieDone(const Hash& root, const std::vector<Hash>& accounts) {
  auto batch = db_->NewBatch();
  if (Error e = StorageTrieDone(*batch, root, accounts)) return e;
  return batch->Write();
}

// Deletes just the markers of the accounts given; others registered for the same root stay.
Error trieQueue::StorageTrieDone(ethdb::KeyValueWriter& batch, const Hash& root, const std::vector<Hash>& accounts) {
  for (const Hash& account : accounts) {
    if (Error e = batch.Delete(rawdb::syncStorageTrieKey(root, account))) return e;
  }
  return {};
}

// Relies on markers being sorted by root. With (A,1), (A,2), (B,1) the first call returns A with
// both accounts, sets more and moves the cursor to B; the second returns B without more. The
// cursor then stays put, so the caller must stop there. No markers give an empty account list.
Result<trieQueue::next> trieQueue::getNextTrie() {
  auto it = rawdb::NewSyncStorageTriesIterator(*db_, nextStorageRoot_);
  next out;
  bool first = true;
  while (it->Next()) {
    auto [root, account] = rawdb::UnpackSyncStorageTrieKey(it->Key());
    if (first) {
      out.root = root;
      first = false;
    }
    if (root != out.root) {
      nextStorageRoot_.assign(root.begin(), root.end());
      out.more = true;
      break;
    }
    out.accounts.push_back(account);
  }
  Error err = it->Error();
  it->Release();
  if (err) return err;
  return out;
}

Result<int> trieQueue::countTries() {
  auto it = rawdb::NewSyncStorageTriesIterator(*db_, {});
  int count = 0;
  Hash last{};
  bool first = true;
  while (it->Next()) {
    auto [root, account] = rawdb::UnpackSyncStorageTrieKey(it->Key());
    (void)account;
    // Counts roots, not markers: equal roots lie next to each other, so comparing with the
    // previous one is enough.
    if (first || root != last) {
      ++count;
      last = root;
      first = false;
    }
  }
  Error err = it->Error();
  it->Release();
  if (err) return err;
  return count;
}

}  // namespace qc::vmengine::evmengine::evm::sync::statesync
