/*
 * Counts failed store writes per table and decides when one of them is worth a log line. The free
 * functions share a single process-wide log: Note does the counting and builds the text under the
 * mutex, and the callers print it after the lock is released.
 */
#include "ledger/store/failedwrites.h"

#include <chrono>
#include <utility>

#include "util/clog/clog.h"
#include "util/strfmt/strfmt.h"

namespace qc::ledger::store {

FailedWriteLog::FailedWriteLog(std::function<int64_t()> nowMs) : nowMs_(std::move(nowMs)) {}

// A failure is counted before the check whether a line is due, so false can also mean "counted,
// but too soon to log". In that case `line` is left untouched.
bool FailedWriteLog::Note(std::string_view table, const Error& err, std::string& line, std::string_view what) {
  if (!err) return false;
  std::lock_guard lock(mu_);
  ++total_;
  auto it = tables_.find(table);
  // A table gets its counter at its first failure, so each has a time bound of its own.
  if (it == tables_.end()) it = tables_.try_emplace(std::string(table), nowMs_).first;
  const std::optional<util::clog::CountedLine::Due> due = it->second.Note();
  if (!due) return false;
  const std::string said =
      what.empty() ? util::strfmt::Sprintf("store write of %s failed and is not kept", it->first) : std::string(what);
  line = util::strfmt::Sprintf("%s (%d since the last line, %d in all): %s\n", said, due->sinceLine, due->total,
                               err.text());
  return true;
}

int64_t FailedWriteLog::Count(std::string_view table) const {
  std::lock_guard lock(mu_);
  auto it = tables_.find(table);
  return it == tables_.end() ? 0 : static_cast<int64_t>(it->second.Total());
}

int64_t FailedWriteLog::Total() const {
  std::lock_guard lock(mu_);
  return total_;
}

namespace {

FailedWriteLog& processFailedWrites() {
  // The steady clock keeps changes of the system time from stretching or cutting the interval
  // between lines.
  static FailedWriteLog log([] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
  });
  return log;
}

}  // namespace

bool NoteFailedWrite(std::string_view table, const Error& err) {
  if (!err) return false;
  std::string line;
  if (!processFailedWrites().Note(table, err, line)) return false;
  // The line goes in as an argument, not as the format, because the error text may hold a '%'.
  util::clog::Printf(util::clog::CL_Storage, util::clog::L_NORMAL_ERROR, false, "%s", line);
  return true;
}

bool NoteKeptWrite(std::string_view table, std::string_view what, const Error& err, bool critical) {
  if (!err) return false;
  std::string line;
  if (!processFailedWrites().Note(table, err, line, what)) return false;
  util::clog::Printf(util::clog::CL_Storage, critical ? util::clog::L_CRITICAL_ERROR : util::clog::L_NORMAL_ERROR,
                     critical, "%s", line);
  return true;
}

int64_t FailedWrites(std::string_view table) { return processFailedWrites().Count(table); }
int64_t FailedWritesTotal() { return processFailedWrites().Total(); }

}  // namespace qc::ledger::store
