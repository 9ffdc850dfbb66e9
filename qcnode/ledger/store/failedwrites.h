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
