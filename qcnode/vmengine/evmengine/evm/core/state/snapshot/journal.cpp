/*
 * Serialises a stack of snapshot layers into one blob and stores it, with the generator's progress
 * as a separate entry. Tree::Journal writes the header, then the call descends through the parents
 * to the disk layer, which stops generation and records its progress. The diff layers append
 * themselves on the way back up, oldest first, and the disk root is passed up as the result. An
 * error or a stale layer on that path ends the run before the blob is written.
 */
#include "util/strfmt/strfmt.h"
#include "vmengine/evmengine/evm/core/rawdb/accessors.h"
#include "vmengine/evmengine/evm/core/state/snapshot/generate.h"
#include "vmengine/evmengine/evm/core/state/snapshot/journal.h"
#include "vmengine/evmengine/evm/core/state/snapshot/snapshot.h"
#include "vmengine/evmengine/evm/core/state/snapshot/tree.h"
#include "vmengine/evmengine/evm/log/log.h"

namespace qc::vmengine::evmengine::evm::core::state::snapshot {

namespace {

// Items are placed one after another with no enclosing list, so the order of the append calls is
// the journal's format.
template <class T>
Error append(Bytes& buffer, const T& v) {
  return rlp::AppendEncoded(buffer, v);
}

}  // namespace

Error journalProgress(ethdb::KeyValueWriter& db, const std::optional<Bytes>& marker, const generatorStats* stats) {
  journalGenerator entry;
  // An absent marker means generation is done, while a present but empty one means it has not
  // covered anything yet. The two must stay distinct.
  entry.Done = !marker.has_value();
  if (marker) entry.Marker = *marker;
  if (stats) {
    entry.Accounts = stats->accounts;
    entry.Slots = stats->slots;
    entry.Storage = static_cast<uint64_t>(stats->storage);
  }
  auto blob = rlp::EncodeToBytes(entry);
  if (!blob.ok()) return blob.error();
  // Only for the log: a 64-byte marker prints as its two 32-byte halves joined by a colon. The min
  // keeps the split within a marker shorter than 32 bytes.
  std::string text = !marker          ? "done"
                     : marker->empty()  ? "empty"
                     : marker->size() == 32
                         ? util::strfmt::Sprintf("%#x", *marker)
                         : util::strfmt::Sprintf("%#x:%#x", Bytes(marker->begin(), marker->begin() + std::min<size_t>(32, marker->size())),
                                                 Bytes(marker->begin() + std::min<size_t>(32, marker->size()), marker->end()));
  log::Root().Debug("Journalled generator progress", {"progress", text});
  return rawdb::WriteSnapshotGenerator(db, *blob);
}

Result<Hash> diskLayer::Journal(Bytes&) {
  // Stop generation for good; a task that answered before returns at once.
  std::shared_ptr<generatorStats> stats;
  if (auto h = genAbort()) {
    // Stopping comes before genMarker_ is read below, so the recorded marker is not one that a
    // running task is still moving.
    stats = h->Stop();
    if (stats) stats->Log("Journalling in-progress snapshot", root_, genMarker());
  }
  std::shared_lock<std::shared_mutex> g(lock_);
  if (stale_) return ErrSnapshotStale();
  if (auto err = journalProgress(*diskdb_, genMarker_, stats.get())) return err;
  log::Root().Debug("Journalled disk layer", {"root", root_});
  return root_;
}

Result<Hash> diffLayer::Journal(Bytes& buffer) {
  // The parent goes first and its locks are released before this layer takes its own, which puts
  // older layers ahead of newer ones in the buffer.
  auto base = Parent()->Journal(buffer);
  if (!base.ok()) return base.error();
  std::shared_lock<std::shared_mutex> g(lock_);
  if (Stale()) return ErrSnapshotStale();
  if (auto err = append(buffer, root_)) return err;
  std::vector<journalDestruct> destructs;
  destructs.reserve(destructSet_.size());
  for (const auto& h : destructSet_) destructs.push_back({h});
  if (auto err = append(buffer, destructs)) return err;
  std::vector<journalAccount> accounts;
  accounts.reserve(accountData_.size());
  for (const auto& [h, blob] : accountData_) accounts.push_back({h, blob});
  if (auto err = append(buffer, accounts)) return err;
  std::vector<journalStorage> storage;
  storage.reserve(storageData_.size());
  for (const auto& [h, slots] : storageData_) {
    journalStorage js;
    js.Hash_ = h;
    js.Keys.reserve(slots.size());
    js.Vals.reserve(slots.size());
    // Keys and Vals are parallel: Vals[i] belongs to Keys[i], so both are pushed in the same pass.
    for (const auto& [k, v] : slots) {
      js.Keys.push_back(k);
      js.Vals.push_back(v);
    }
    storage.push_back(std::move(js));
  }
  if (auto err = append(buffer, storage)) return err;
  log::Root().Debug("Journalled diff layer", {"root", root_, "parent", parent_->Root()});
  return *base;
}

Result<Hash> Tree::Journal(const Hash& root) {
  auto snap = lookup(root);
  if (!snap) return Error::Text(util::strfmt::Sprintf("snapshot [%#x] missing", root.Bytes()));
  std::unique_lock<std::shared_mutex> g(lock_);
  Bytes journal;
  if (auto err = append(journal, uint64_t{0})) return err;
  auto disk = disklayer();
  Hash diskroot = disk ? disk->Root() : Hash{};
  // Refused before the layers are visited, so generation is neither stopped nor its progress
  // written.
  if (diskroot == Hash{}) return Error::Text("invalid disk root");
  if (auto err = append(journal, diskroot)) return err;
  auto base = snap->Journal(journal);
  if (!base.ok()) return base.error();
  // Written last, so a failed layer leaves the stored journal untouched, though the disk layer may
  // already have recorded its progress.
  if (auto err = rawdb::WriteSnapshotJournal(*diskdb_, journal)) return err;
  return *base;
}

}  // namespace qc::vmengine::evmengine::evm::core::state::snapshot
