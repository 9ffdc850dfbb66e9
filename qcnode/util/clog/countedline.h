// The line about events that anyone may cause as often as they like (a
// client's request refused for a bound): every event is counted, and a line
// about them is due for the first one and then at most once every
// CountedLine::kLineEveryMs, telling how many came since the line before and
// in all, so that a flood of them does not flood the log.
//
//   if (auto due = refusals.Note())
//     clog::Printf(clog::CL_RPC, clog::L_MINOR_INFO, false, "... (%d since the last line, %d in all)\n",
//                  due->sinceLine, due->total);
//
// CountedLines is its keyed form, for the refusals of many kinds that one
// place writes (a method's refusal by its error's kind): one such count per
// key, in a table of a bounded number of keys.
//
// Safe to use from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/clog/clog.h"

namespace qc::util::clog {

class CountedLine {
 public:
  static constexpr int64_t kLineEveryMs = 10'000;
  struct Due {
    uint64_t sinceLine = 0;  // events since the line before, this one included
    uint64_t total = 0;      // events so far
  };
  // The clock it reads, in milliseconds (a steady clock unless given).
  CountedLine();
  explicit CountedLine(std::function<int64_t()> nowMs);
  CountedLine(const CountedLine&) = delete;
  CountedLine& operator=(const CountedLine&) = delete;
  // Counts one event; the counts when a line about it is due.
  std::optional<Due> Note();
  // Events so far.
  uint64_t Total() const;

 private:
  std::function<int64_t()> nowMs_;
  mutable std::mutex mu_;
  uint64_t total_ = 0, sinceLine_ = 0;
  int64_t lineAtMs_ = 0;
  bool lined_ = false;
};

// Lines about events of many kinds, one count per key (a refusal's method
// and the kind of its error, ErrorKind): the first event of a key writes its
// line, in full, and opens the key's window of kLineEveryMs; the events of
// that key within the window write nothing and are counted, and once the
// window has closed one summary line tells them,
//
//   "<key>: N more in the 10 s after its line (M in all)"
//
// written by the first Note or Flush after the close (any key's). The next
// event of the key after that writes its line again, in full.
//
// The table holds at most maxKeys keys (a key is cut at kMaxKeyBytes): a key
// whose window has closed with nothing left to tell gives its place to a new
// one (its count restarts there); while every key holds a window, the events
// of further keys are folded together under one window of their own, whose
// summary says how many kinds the table held.
//
//   static clog::CountedLines refusals(clog::CL_RPC, clog::L_NORMAL_INFO);
//   if (refusals.Note(method + " err=" + clog::ErrorKind(err.text())))
//     clog::Printf(clog::CL_RPC, clog::L_NORMAL_INFO, false, "%s err=%s\n", method, err.text());
//
// Flush writes the summaries that are due without an event (the node
// program's loop calls FlushCountedLines, which flushes every table, every
// 10 s, and with `open` once it ends).
class CountedLines {
 public:
  static constexpr int64_t kLineEveryMs = CountedLine::kLineEveryMs;
  static constexpr size_t kDefaultMaxKeys = 128;
  static constexpr size_t kMaxKeyBytes = 160;
  // The summaries are written with `mask` and `level`.
  CountedLines(Bits mask, unsigned level, size_t maxKeys = kDefaultMaxKeys);
  CountedLines(Bits mask, unsigned level, size_t maxKeys, std::function<int64_t()> nowMs);
  CountedLines(const CountedLines&) = delete;
  CountedLines& operator=(const CountedLines&) = delete;
  ~CountedLines();
  // Counts one event of `key` and writes the summaries that are due; true
  // when the caller's line about this event is due.
  bool Note(std::string_view key);
  // Writes the summaries that are due; with `open`, also those of the
  // windows still open (when the program ends).
  void Flush(bool open = false);
  // Forgets every key and count (for tests: a test that reads a line the
  // table writes starts from an empty table).
  void Reset();
  // Events of `key` since it took its place in the table; events folded
  // together; keys held.
  uint64_t Total(std::string_view key) const;
  uint64_t Folded() const;
  size_t Keys() const;

 private:
  struct window {
    int64_t lineAtMs = 0;
    uint64_t since = 0;  // events after the window's line
    uint64_t total = 0;
  };
  void closeDue(int64_t now, bool open, std::vector<std::string>& out);
  bool evictIdle(int64_t now);
  void write(const std::vector<std::string>& lines) const;

  const Bits mask_;
  const unsigned level_;
  const size_t maxKeys_;
  std::function<int64_t()> nowMs_;
  mutable std::mutex mu_;
  std::map<std::string, window, std::less<>> keys_;
  window folded_;
  bool foldedLined_ = false;
  int64_t nextClose_ = INT64_MAX;  // the earliest close of a window with events to tell
};

// An error's kind, for a key of CountedLines: its text without the parts
// that vary from one event to the next, so that refusals which differ only
// there count together. A quoted part ("…" or '…') becomes "*", a word
// (letters, digits and '_', '+', '/', '=', '-', '.', ':' together) that holds
// a digit or is longer than 24 characters (a hash, an address, a number, an
// amount, a base64 text) becomes "#", control characters are dropped, and
// the kind is cut at 128 bytes.
std::string ErrorKind(std::string_view text);

// Flush of every CountedLines of the process.
void FlushCountedLines(bool open = false);
// Reset of every CountedLines of the process (tests).
void ResetCountedLines();

}  // namespace qc::util::clog
