// The store writes whose failure the node goes on without: a cache, an index
// rebuilt from the chain, a copy a peer sends again, or a record its owner
// keeps and stores again later. None of them is silent: each failure is
// counted under its table's name and logged, at most one line per table in
// any 10 s (the line tells how many failed since the table's last line), so
// a full disk does not flood the log.
//
// The counts are process-wide and safe to use from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/cerrors/error.h"
#include "util/clog/countedline.h"
#include "util/storage/storage.h"

namespace qc::ledger::store {

// Counts and (within the bound above) logs `err` as a write of `table` that
// failed; nothing for a success. Returns whether a line was logged.
bool NoteFailedWrite(std::string_view table, const Error& err);
// For the writers that answer whether their write was stored: notes a
// failure as above and answers true when `err` is a success.
inline bool StoredOrCounted(std::string_view table, const Error& err) {
  NoteFailedWrite(table, err);
  return !err;
}
// For an owner that keeps the keys of its records whose write failed, to
// store them again: a failure is noted as above and keeps the key; a write
// that reached `table`'s store drops it (one that its writable switch
// dropped did not, nor one taken into a journal's step, which may still be
// dropped: the key stays kept).
inline bool ReachedStore(const util::storage::BaseStorage& table, const Error& err) {
  const std::shared_ptr<util::storage::IDataStorage>& store = table.GetDataStorage();
  return !err && (table.IsWritable() || !store) && !(store && store->HoldsDroppableWrites());
}
// The step of the set's journal that holds a write `table` takes now (none
// while no step runs, or when the table has no store).
inline std::shared_ptr<const util::storage::HeldWriteStep> HoldingStep(const util::storage::BaseStorage& table) {
  const std::shared_ptr<util::storage::IDataStorage>& store = table.GetDataStorage();
  return store ? store->HoldingStep() : nullptr;
}
template <class K>
void KeepWhileUnstored(const util::storage::BaseStorage& table, std::string_view name, std::set<K>& unstored,
                       const K& key, const Error& err) {
  if (err) {
    NoteFailedWrite(name, err);
    unstored.insert(key);
  } else if (ReachedStore(table, err)) {
    unstored.erase(key);
  }
}
// What a kept record needs to be written again beyond its key: nothing.
struct NoKeptDetail {
  void Merge(const NoKeptDetail&) {}
};

// The keys of an owner's records whose write failed, to store them again
// from what the owner holds, each with the detail V it needs for that
// (V::Merge folds in that of a later write of the key). A failure is noted
// as above and keeps the key; a write that reached the table's store
// (ReachedStore) drops it. A write taken into a step of the set's journal
// holds the key for that step: ToWrite leaves it out while the step runs,
// so that a step writes every kept record again once, at the owner's first
// write in it, not at each; once the step ended, the key goes when the step
// was kept and comes back to be written again when it was not (dropped, as
// a push the disk refuses is).
template <class K, class V = NoKeptDetail>
class KeptWrites {
 public:
  // Notes the outcome of a write of key's record to `table` (`name` in the
  // counts); `with` is what the record's write needed, folded into what is
  // kept for the key. Nothing to do for a success while nothing is kept.
  void Note(const util::storage::BaseStorage& table, std::string_view name, const K& key, const Error& err,
            const V& with = {}) {
    if (!err && toWrite_.empty() && held_.empty()) return;
    settle();
    if (err) {
      NoteFailedWrite(name, err);
      keep(key, with);
      return;
    }
    auto atWrite = toWrite_.find(key);
    auto atHeld = held_.find(key);
    if (atWrite == toWrite_.end() && atHeld == held_.end()) return;
    const std::shared_ptr<util::storage::IDataStorage>& store = table.GetDataStorage();
    if (store && !table.IsWritable()) {
      // Dropped by the table's writable switch (above any step): to be
      // written again.
      keep(key, with);
      return;
    }
    if (std::shared_ptr<const util::storage::HeldWriteStep> step = HoldingStep(table)) {
      if (step != step_) {
        holdFor(std::move(step));
        atWrite = toWrite_.find(key);
        atHeld = held_.end();
      }
      if (atWrite != toWrite_.end()) {
        atHeld = held_.emplace(key, V{}).first;
        atHeld->second.Merge(atWrite->second);
        toWrite_.erase(atWrite);
      }
      atHeld->second.Merge(with);
      return;
    }
    // Reached the store (ReachedStore).
    if (atWrite != toWrite_.end()) toWrite_.erase(atWrite);
    if (atHeld != held_.end()) held_.erase(atHeld);
  }
  // Every kept record was written again at once from what the owner holds
  // (a rewrite of its whole tables, `table` among them, all taken): they
  // go, or, while a step of the set's journal holds the writes, they are
  // held for it as a key that Note takes in a step is.
  void AllWritten(const util::storage::BaseStorage& table) {
    // Dropped by the table's writable switch: all still to be written.
    if (table.GetDataStorage() && !table.IsWritable()) return;
    std::shared_ptr<const util::storage::HeldWriteStep> step = HoldingStep(table);
    if (!step) {
      Clear();
      return;
    }
    settle();
    if (step != step_) holdFor(std::move(step));
    for (auto& [key, v] : toWrite_) held_[key].Merge(v);
    toWrite_.clear();
  }
  // The kept records to write again now: all of them outside a step, and
  // in one those not yet written into it.
  std::vector<std::pair<K, V>> ToWrite() {
    settle();
    return std::vector<std::pair<K, V>>(toWrite_.begin(), toWrite_.end());
  }
  // The records kept, those of a step that ended kept left out.
  size_t Count() const { return toWrite_.size() + (step_ && step_->Kept() ? 0 : held_.size()); }
  bool Empty() const { return Count() == 0; }
  void Clear() {
    toWrite_.clear();
    held_.clear();
    step_.reset();
  }

 private:
  // Among the keys to write again, with what a step held of it.
  void keep(const K& key, const V& with) {
    V& kept = toWrite_[key];
    if (auto it = held_.find(key); it != held_.end()) {
      kept.Merge(it->second);
      held_.erase(it);
    }
    kept.Merge(with);
  }
  // The outcome of the step of the held keys, once it ended.
  void settle() {
    if (!step_ || !step_->Ended()) return;
    if (!step_->Kept()) putBack();
    held_.clear();
    step_.reset();
  }
  void putBack() {
    for (auto& [key, v] : held_) toWrite_[key].Merge(v);
    held_.clear();
  }
  // The first key held for this step; keys held for another one that has
  // not told its end (none is left running) are written again.
  void holdFor(std::shared_ptr<const util::storage::HeldWriteStep> step) {
    putBack();
    step_ = std::move(step);
  }

  std::map<K, V> toWrite_;
  std::map<K, V> held_;  // written into step_, which has not told its end
  std::shared_ptr<const util::storage::HeldWriteStep> step_;
};

// For a failed write its owner tells in its own words (what it keeps and
// writes again later: a journal kept for the next write, a record kept in
// memory; or a write it refuses meanwhile): counted under `table` as above
// and logged within the same bound, the line telling `what` and the counts,
// "<what> (N since the last line, M in all): <error>"; as a critical error
// when `critical`.
bool NoteKeptWrite(std::string_view table, std::string_view what, const Error& err, bool critical = false);
// Failures noted for the table, and for every table, since the start.
int64_t FailedWrites(std::string_view table);
int64_t FailedWritesTotal();

// The counter behind NoteFailedWrite, with the clock it reads (milliseconds)
// given, for tests.
class FailedWriteLog {
 public:
  static constexpr int64_t LineEveryMs = util::clog::CountedLine::kLineEveryMs;
  explicit FailedWriteLog(std::function<int64_t()> nowMs);
  // Counts the failure; true when a line is due (the table's first failure,
  // or LineEveryMs after its last line): `line` then holds it, saying `what`
  // (empty: "store write of <table> failed and is not kept") and the counts.
  bool Note(std::string_view table, const Error& err, std::string& line, std::string_view what = {});
  int64_t Count(std::string_view table) const;
  int64_t Total() const;

 private:
  std::function<int64_t()> nowMs_;
  mutable std::mutex mu_;
  std::map<std::string, util::clog::CountedLine, std::less<>> tables_;
  int64_t total_ = 0;
};

}  // namespace qc::ledger::store
