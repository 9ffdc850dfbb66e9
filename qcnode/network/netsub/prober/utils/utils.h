// The peer network's own logger.
//
// Every package of the peer network prints through it. A line is printed
// only while the switch DEBUG is on and the call's print-type flag is on; it
// then goes to the categorised logger (util/clog) under CL_PeerXNet with the
// format "[PX] %s:%d: " in front of the caller's format, filled with the
// file name and line of the caller of the public print operation. The
// categorised logger decides by its own switches whether the line is shown.
// The colour a caller names changes nothing in the line.
//
// PrintErrorAndReport also adds its formatted text to the node's warning
// list (util/warntext), whatever DEBUG says.
//
// The switches are process-wide, set by the peer-network settings before the
// network starts and read without a lock. Any thread may print at any time.
#pragma once

#include <atomic>
#include <cstdint>
#include <string_view>

#include "network/netsub/prober/utils/DEBUG_PRINT_FLAGS/debug_print_flags.h"
#include "util/clog/clog.h"
#include "util/strfmt/strfmt.h"

namespace qc::network::netsub::prober::utils {

using Flag = DEBUG_PRINT_FLAGS::Flag;

// Master switch: while off, no peer-network line is printed.
inline std::atomic<bool> DEBUG{true};
// Read by the peer-network node's history records, not by this logger.
inline std::atomic<bool> DEBUG_HISTORY{true};
// The level of ordinary lines (Print, PrintAfterTime, PrintD).
inline std::atomic<uint64_t> CLOG_LEVEL{3};
// Kept for the settings; they change no line.
inline std::atomic<bool> PRINT_COLOR{false};
inline std::atomic<int> PRINT_PRIORITY{0};
inline std::atomic<bool> DEBUG_LOG{false};

// True when a line with this flag would be handed to the categorised logger
// (callers test it before building costly arguments).
inline bool On(Flag flag) { return flag && DEBUG.load(std::memory_order_relaxed); }

namespace detail {
// The one formatting step behind every print operation; `prefix` stands
// between the location and the caller's format ("<ERROR> " for error lines).
void printTime(Flag flag, bool alwaystime, uint64_t level, const qc::util::SourceLocation& where,
               std::string_view prefix, std::string_view format, qc::util::clog::Args args);
void printAfterTime(Flag flag, double intervalInSeconds, const qc::util::SourceLocation& where,
                    std::string_view format, qc::util::clog::Args args);
void report(std::string_view format, qc::util::clog::Args args);
// The clock of PrintAfterTime in nanoseconds (monotonic); replaceable by tests.
extern int64_t (*NowNanos)();

template <class F, class... A>
inline void withArgs(F&& f, const A&... args) {
  if constexpr (sizeof...(A) == 0) {
    f(qc::util::clog::Args{});
  } else {
    const qc::util::strfmt::Arg list[] = {qc::util::strfmt::Arg(args)...};
    f(qc::util::clog::Args(list));
  }
}
}  // namespace detail

using FormatAt = qc::util::clog::FormatAt;

// An ordinary line at level CLOG_LEVEL.
template <class... A>
void Print(Flag flag, std::string_view colour, FormatAt format, const A&... args) {
  (void)colour;
  if (!On(flag)) return;
  detail::withArgs([&](auto list) { detail::printTime(flag, false, CLOG_LEVEL.load(std::memory_order_relaxed), format.where, {}, format.text, list); },
                   args...);
}

// As Print, but at most once per interval for each flag value: all calls
// with the same flag value share one timer. The time of the call is stored
// even when nothing was printed (flag or DEBUG off).
template <class... A>
void PrintAfterTime(Flag flag, std::string_view colour, double intervalInSeconds, FormatAt format,
                    const A&... args) {
  (void)colour;
  detail::withArgs([&](auto list) { detail::printAfterTime(flag, intervalInSeconds, format.where, format.text, list); },
                   args...);
}

// An error line: flag on, level 1, "<ERROR> " in front of the format.
template <class... A>
void PrintError(FormatAt format, const A&... args) {
  if (!On(DEBUG_PRINT_FLAGS::ON)) return;
  detail::withArgs([&](auto list) { detail::printTime(DEBUG_PRINT_FLAGS::ON, true, 1, format.where, "<ERROR> ", format.text, list); },
                   args...);
}

// PrintError, then the formatted text (without prefix or location) is added
// to the node's warning list. The line names this operation's own place as
// its location, as an error line printed from inside the logger does.
template <class... A>
void PrintErrorAndReport(FormatAt format, const A&... args) {
  const qc::util::SourceLocation here = qc::util::SourceLocation::current();
  detail::withArgs(
      [&](auto list) {
        if (On(DEBUG_PRINT_FLAGS::ON)) detail::printTime(DEBUG_PRINT_FLAGS::ON, true, 1, here, "<ERROR> ", format.text, list);
        detail::report(format.text, list);
      },
      args...);
}

// Fixed forms whose flag is off: their lines are never printed.
template <class... A>
void PrintWarn(FormatAt format, const A&... args) {
  (void)format;
  ((void)args, ...);
}
template <class... A>
void PrintD(FormatAt format, const A&... args) {
  (void)format;
  ((void)args, ...);
}

}  // namespace qc::network::netsub::prober::utils
