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
// key, in a table of a bounded number of keys, whose summaries name the
// sources (clients' addresses, peers) of what they count.
//
// What a client or a peer gave (a message, a field, an error's text that
// quotes them) is written through OutsideText, which cuts it to
// kOutsideTextBytes.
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
#include <utility>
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
// line and opens the key's window of kLineEveryMs; the events of that key
// within the window write nothing and are counted, and once the window has
// closed one summary line tells them and the sources they came from,
//
//   "<key>: N more in the 10 s after its line (M in all)[, from S (n), T (m) and others (k)]"
//
// written by the first Note or Flush after the close (any key's). The next
// event of the key after that writes its line again. A source is the
// client's address or the peer on whose behalf the thread works
// (SourceScope; none for the node's own events, which the summary does not
// name); the first kNamedSources of a window are named with their counts,
// the others counted together.
//
// The table holds at most maxKeys keys (a key is cut at kMaxKeyBytes): a key
// whose window has closed with nothing left to tell gives its place to a new
// one (its count restarts there); while every key holds a window, the events
// of further keys are folded together under one window of their own, whose
// summary says how many kinds the table held. One source opens at most
// kKeysPerSource keys of a table (a client that varies a text which the
// node's errors quote makes kinds of its own): its further kinds take the
// place of one of its keys whose window has closed, or are folded together,
// so that one source cannot fill the table.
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
  static constexpr size_t kKeysPerSource = 8;
  static constexpr size_t kNamedSources = 3;
  // A source's name in a summary is cut to this.
  static constexpr size_t kMaxSourceBytes = 64;
  // The summaries are written with `mask` and `level`.
  CountedLines(Bits mask, unsigned level, size_t maxKeys = kDefaultMaxKeys);
  CountedLines(Bits mask, unsigned level, size_t maxKeys, std::function<int64_t()> nowMs);
  CountedLines(const CountedLines&) = delete;
  CountedLines& operator=(const CountedLines&) = delete;
  ~CountedLines();
  // Counts one event of `key` from `source` (by default the thread's
  // CurrentSource) and writes the summaries that are due; true when the
  // caller's line about this event is due.
  bool Note(std::string_view key);
  bool Note(std::string_view key, std::string_view source);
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
    std::string owner;   // the source that opened the key (none for the folded window)
    // The sources of the events after the line: the first kNamedSources
    // with their counts, the events of the others.
    std::vector<std::pair<std::string, uint64_t>> from;
    uint64_t fromOthers = 0;
    void countFrom(std::string_view source);
    std::string sources() const;  // ", from S (n) and others (k)", or nothing
  };
  void closeDue(int64_t now, bool open, std::vector<std::string>& out);
  // Drops one key whose window has closed with nothing to tell (one that
  // `owner` opened, when given).
  bool evictIdle(int64_t now, const std::string_view* owner);
  void write(const std::vector<std::string>& lines) const;

  const Bits mask_;
  const unsigned level_;
  const size_t maxKeys_;
  std::function<int64_t()> nowMs_;
  mutable std::mutex mu_;
  std::map<std::string, window, std::less<>> keys_;
  std::map<std::string, size_t, std::less<>> opened_;  // keys held per source that opened them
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
// the kind is cut at 128 bytes. An error that quotes what a client or a peer
// gave quotes it in quotation marks, so that its kind is the code's own
// words; a word of theirs left unquoted can still make a kind, of which one
// source opens at most CountedLines::kKeysPerSource in a table.
std::string ErrorKind(std::string_view text);

// The bound of a text that a client or a peer gave, in a line of the log.
inline constexpr size_t kOutsideTextBytes = 256;

// A text that a client or a peer gave (a message, a field, an error's text
// that quotes them), fit for one line of the log: its control characters
// escaped as strfmt::EscapeControls does, and cut to at most `max` bytes of
// it, never inside a character or an escape; a cut text ends in
// "… (N bytes left out)", N the bytes of `text` that were not written.
std::string OutsideText(std::string_view text, size_t max = kOutsideTextBytes);

// The source of the events noted on this thread now (a client's address, a
// peer): the innermost SourceScope's; empty for the node's own.
std::string_view CurrentSource();
// Whose it is, as a line names it: the source after its kind ("client
// 127.0.0.1"), or the source alone where it names its kind itself ("peer
// 1a2b3c4d"); empty for the node's own.
std::string_view CurrentSourceLabel();

// Makes `source` the thread's CurrentSource for its life, of the kind `kind`
// ("client"; none where the source names its kind itself); the one before is
// current again afterwards.
class SourceScope {
 public:
  explicit SourceScope(std::string source, std::string_view kind = {});
  ~SourceScope();
  SourceScope(const SourceScope&) = delete;
  SourceScope& operator=(const SourceScope&) = delete;

 private:
  std::string saved_;
  std::string savedLabel_;
};

namespace detail {
void printvOutside(Bits bmask, unsigned level, const util::SourceLocation& where, std::string_view format, Args args);
}  // namespace detail

// Writes one line that quotes what a client or a peer gave (each such text
// through OutsideText), as Printf does, with whose text it is in front: after
// the node's stamp comes the thread's CurrentSourceLabel in brackets,
//
//   "2027-01-04 13:25:00.100 [client 127.0.0.1] client message: ..."
//
// so that no client or peer can write a line that reads as one of the
// node's own (nothing in front while the thread works for none).
template <class... A>
inline void PrintfOutside(Bits bmask, unsigned level, FormatAt format, const A&... args) {
  if (!WouldPrint(bmask, level)) return;
  detail::withArgs([&](Args list) { detail::printvOutside(bmask, level, format.where, format.text, list); }, args...);
}

// Flush of every CountedLines of the process.
void FlushCountedLines(bool open = false);
// Reset of every CountedLines of the process (tests).
void ResetCountedLines();

}  // namespace qc::util::clog
