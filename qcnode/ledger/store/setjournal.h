// A write journal over the tables of a storage set, for a step whose writes
// span several tables (each its own database) and must reach the disk all
// together or not at all.
//
// Begin lays an overlay over the store of every table of the set: from then
// on the step's writes, deletes and batches stay in memory, and its reads,
// key listings and scans see them over the stored data. Commit ends the
// step; Drop ends it without a trace in the stores (what the step's owner
// keeps in memory is its own to put back). A step that changed one table is written as one batch of that table.
// One that changed more is first stored whole as one record (the journal)
// under a key of the record table, then written one batch per table, the
// record table last, with the journal's removal in that same batch.
//
// The journal holds the final value (or the removal) of every key the step
// changed, so writing it again changes nothing. A set opened with a journal
// in its record table (the process stopped after the journal was stored)
// lays the journal over its tables again (Recover), so that loading reads
// the step whole while the stores keep what they hold; the journal is
// completed by Complete (the set's SetStorageWritable(true) calls it) or by
// the first write that reaches one of the tables, before that write. A
// completion that fails (a store error) keeps the overlays and the journal;
// a later write is taken into the overlays only with a record of the
// journal stored anew that holds it (so a kill loses nothing a write was
// answered), and is refused while that record cannot be stored either (a
// full disk), as a store that failed a write refuses the writes after it.
//
// Gating is unchanged: the tables' writable switches act above the overlay,
// so a write that a table drops never reaches the journal.
//
// No locks: a set is used on the node's processing thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/cerrors/error.h"
#include "util/storage/storage.h"

namespace qc::ledger::store {

struct SetTable;
class journalOverlay;
struct journalCarried;

class SetJournal {
 public:
  explicit SetJournal(std::string_view key);
  ~SetJournal();
  SetJournal(const SetJournal&) = delete;
  SetJournal& operator=(const SetJournal&) = delete;

  // The set's tables (named by their folders) and the table that keeps the
  // journal record; both must outlive the journal.
  void Attach(const std::vector<SetTable>* tables, util::storage::BaseStorage* recordTable);

  // Starts a step (a pending journal's changes are carried into it).
  void Begin();
  // Ends the step: its changes reach the stores as described above. On an
  // error the changes stay pending (see above) and the error is returned.
  Error Commit();
  // Ends the step as Commit does once its changes are safe: in the stores,
  // or in the journal record on disk (a completion that fails after the
  // record was stored stays pending, as after Commit, and is no error
  // here). When nothing of the step could be stored (the record, or the one
  // batch of a step that changed one table, was refused), the step goes on
  // as before the call and the error is returned: the owner puts back what
  // it changed in memory (writes it makes for that join the step) and
  // drops the step. A step that reached some stores without a record is
  // kept pending as after Commit, with the error.
  Error TryCommit();
  // Ends the step and forgets its changes: the tables read their stores as
  // before Begin, and a journal pending then is pending again, unchanged.
  // Nothing when no step runs.
  void Drop();
  // Lays a stored journal over the freshly opened tables; a record that
  // does not decode is left where it is and its error returned.
  Error Recover();
  // Completes a pending journal; nothing when none is pending.
  Error Complete();
  // Takes the overlays off the tables (before a close or reopen); a
  // pending journal that was stored stays on disk for the next open.
  void Detach();

  bool Capturing() const { return mode_ == Mode::Capturing; }
  // The step that runs (none outside one): its writers learn from it what
  // became of their writes once it ended (util/storage's HeldWriteStep).
  // Kept when Commit or TryCommit stored the step, or its journal's
  // record; not kept when it was dropped, taken off by Detach, or left
  // pending in memory alone.
  const std::shared_ptr<util::storage::HeldWriteStep>& Step() const { return step_; }
  bool Pending() const { return mode_ == Mode::Pending; }
  const std::string& Key() const { return key_; }

  // Called by an overlay before a write reaches it while pending.
  bool completeBeforeWrite();
  // A write that reaches an overlay while the journal is pending and cannot
  // be completed: it joins the journal only when the journal's record, with
  // it, is stored; else it is refused (counted and logged) and the journal
  // stays as it was. Where the set keeps no record (a record table that is
  // not writable) it joins as before, kept in memory.
  Error joinWhilePending(journalOverlay& overlay,
                         const std::vector<std::pair<util::storage::Bytes, std::optional<util::storage::Bytes>>>& ops);

 private:
  enum class Mode { None, Capturing, Pending };
  struct layer {
    util::storage::BaseStorage* table = nullptr;
    std::string name;
    std::shared_ptr<util::storage::IDataStorage> base;
    std::shared_ptr<journalOverlay> overlay;
  };
  // Installs an overlay on every table with a store that has none.
  void layOver();
  Error writeRecord(const std::vector<layer*>& changed);
  // Tells the step's writers what became of it (see Step), once.
  void endStep(bool kept);
  // The store under a table's overlay (its own store when it has none).
  std::shared_ptr<util::storage::IDataStorage> layerBase(util::storage::BaseStorage* table) const;

  std::string key_;
  const std::vector<SetTable>* tables_ = nullptr;
  util::storage::BaseStorage* recordTable_ = nullptr;
  std::vector<layer> layers_;
  // The pending journal a step began over, for Drop.
  std::unique_ptr<journalCarried> carried_;
  Mode mode_ = Mode::None;
  std::shared_ptr<util::storage::HeldWriteStep> step_;
  bool recordStored_ = false;
  bool completing_ = false;
  // Writes that reached a store in the current completion.
  int storedWrites_ = 0;
  // Writes refused since the journal was last kept pending.
  int64_t refusedWrites_ = 0;
};

}  // namespace qc::ledger::store
