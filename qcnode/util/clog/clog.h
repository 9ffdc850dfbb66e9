// The node library's categorised logger.
//
//   clog::Printf(clog::CL_Ledger, clog::L_NORMAL_INFO, false, "height %d\n", h);
//
// A line is written only when logging is on, its level is at or below the
// configured level (a lower level is more important) and its category mask
// shares a bit with the enabled categories. The gate is tested before
// anything is built: a refused line with the built-in back end costs a few
// comparisons, no formatting, no clock read, no caller lookup.
//
// Written lines go to the back end (ILoggerRuntime; the built-in one writes
// to standard error) and, while the in-memory copy is on, to the in-memory
// line buffer of util/mobileLog. An installed back end other than the
// built-in one receives every call, refused ones included (without time or
// line prefix), and applies its own filter.
//
// Settings are process-wide, set during start-up and read without a lock
// (relaxed atomics). Every function may be called from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include "util/strfmt/source_location.h"
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/strfmt/strfmt.h"

namespace qc::util::clog {

// A category mask: one bit per category.
class Bits {
 public:
  constexpr Bits(uint64_t v = 0) : v_(v) {}  // NOLINT: implicit by design
  constexpr uint64_t value() const { return v_; }

  void Set(Bits flag) { v_ |= flag.v_; }
  void Clear(Bits flag) { v_ &= ~flag.v_; }
  void Toggle(Bits flag) { v_ ^= flag.v_; }
  // True when any bit of `flag` is set.
  constexpr bool Has(Bits flag) const { return (v_ & flag.v_) != 0; }
  // A named bit gives its name; any other value the names of its set bits
  // from the highest to the lowest joined by "|" (unnamed bits as hex, 0 as
  // "CL_NOTHING").
  std::string String() const;

  friend constexpr Bits operator|(Bits a, Bits b) { return Bits(a.v_ | b.v_); }
  friend constexpr Bits operator&(Bits a, Bits b) { return Bits(a.v_ & b.v_); }
  friend constexpr Bits operator^(Bits a, Bits b) { return Bits(a.v_ ^ b.v_); }
  friend constexpr Bits operator~(Bits a) { return Bits(~a.v_); }
  friend constexpr bool operator==(Bits a, Bits b) = default;

 private:
  uint64_t v_;
};

inline constexpr Bits CL_NOTHING = 0;
inline constexpr Bits CL_Main = 0x1;
inline constexpr Bits CL_Release = 0x2;
inline constexpr Bits CL_Consensus = 0x4;
inline constexpr Bits CL_Node = 0x8;
inline constexpr Bits CL_Ledger = 0x10;
inline constexpr Bits CL_MPT = 0x20;
inline constexpr Bits CL_LocalSimNet = 0x40;
inline constexpr Bits CL_PeerXNet = 0x80;
inline constexpr Bits CL_Network = 0xC0;  // CL_LocalSimNet | CL_PeerXNet
inline constexpr Bits CL_Crypto = 0x100;
inline constexpr Bits CL_KeypairChange = 0x200;
inline constexpr Bits CL_LedgerSync = 0x400;
inline constexpr Bits CL_ConflictResolver = 0x800;
inline constexpr Bits CL_RPC = 0x1000;
inline constexpr Bits CL_TpsCheck = 0x2000;
inline constexpr Bits CL_Storage = 0x4000;
inline constexpr Bits CL_Shard = 0x8000;
inline constexpr Bits CL_VoteCredit = 0x10000;
inline constexpr Bits CL_MultiSign = 0x20000;
inline constexpr Bits CL_Evict_Assign = 0x40000;
inline constexpr Bits CL_Change_Shard = 0x80000;
inline constexpr Bits CL_WebSocket = 0x100000;
inline constexpr Bits CL_Prober_Detail = 0x200000;
inline constexpr Bits CL_CoreScript = 0x400000;
inline constexpr Bits CL_Channel = 0x800000;
inline constexpr Bits CL_Contract = 0x1000000;
inline constexpr Bits CL_VmSync = 0x2000000;
inline constexpr Bits CL_Test = 0x4000000;
inline constexpr Bits CL_TcpDownload = 0x8000000;
inline constexpr Bits CL_HolePuncher = 0x10000000;
inline constexpr Bits CL_RiruVeruv = 0x20000000;

// Levels: a lower number is more important.
inline constexpr unsigned L_CRITICAL_ERROR = 1;
inline constexpr unsigned L_MAJOR_INFO = 3;
inline constexpr unsigned L_NORMAL_ERROR = 4;
inline constexpr unsigned L_NORMAL_INFO = 5;
inline constexpr unsigned L_WARNING = 6;
inline constexpr unsigned L_MINOR_ERROR = 7;
inline constexpr unsigned L_MINOR_INFO = 9;

// The level of the ledger's receive-list dumps (default 9).
inline std::atomic<unsigned> L_RecvListLog{9};

using Args = std::span<const strfmt::Arg>;

// Where lines go. Implementations must be safe to call from any thread.
class ILoggerRuntime {
 public:
  virtual ~ILoggerRuntime() = default;
  virtual void Print(Bits bmask, unsigned level, std::string_view msg) = 0;
  virtual void Printf(Bits bmask, unsigned level, std::string_view format, Args args) = 0;
  // `keysAndValues` alternate key, value, key, value...
  virtual void Printw(Bits bmask, unsigned level, bool line, std::string_view msg, Args keysAndValues) = 0;
  virtual void RawPrint(std::string_view msg) = 0;
  virtual void RawPrintf(std::string_view format, Args args) = 0;
};

// A format text together with the place of the call that gave it; callers
// just pass a string, the place is filled in by the compiler.
struct FormatAt {
  template <class S>
    requires std::convertible_to<const S&, std::string_view>
  constexpr FormatAt(const S& s, util::SourceLocation loc = util::SourceLocation::current())  // NOLINT
      : text(s), where(loc) {}
  std::string_view text;
  util::SourceLocation where;
};

namespace detail {
inline std::atomic<bool> logOn{false};
inline std::atomic<unsigned> logLevel{0};
inline std::atomic<uint64_t> logFlags{0};
inline std::atomic<bool> customRuntime{false};  // a back end other than the built-in one

// The call after the gate: `print` is the gate's answer.
void printfSlow(bool print, Bits bmask, unsigned level, bool line, const util::SourceLocation& where,
                std::string_view format, Args args);
void envPrintfSlow(bool print, Bits bmask, unsigned level, bool line, const util::SourceLocation& where,
                   std::string_view header, std::string_view format, Args args);
void report(std::string_view format, Args args);

template <class F, class... A>
inline void withArgs(F&& f, const A&... args) {
  if constexpr (sizeof...(A) == 0) {
    f(Args{});
  } else {
    const strfmt::Arg list[] = {strfmt::Arg(args)...};
    f(Args(list));
  }
}
}  // namespace detail

// The gate: logging on, `level` at most the configured level and `flag`
// sharing a bit with the enabled categories.
inline bool IsLogLevel(Bits flag, unsigned level) {
  return detail::logOn.load(std::memory_order_relaxed) && level <= detail::logLevel.load(std::memory_order_relaxed) &&
         (flag.value() & detail::logFlags.load(std::memory_order_relaxed)) != 0;
}
// True when `flag` shares a bit with the enabled categories (logging on or not).
inline bool HasLogFlag(Bits flag) { return (flag.value() & detail::logFlags.load(std::memory_order_relaxed)) != 0; }

// Writes one line; with `line` the caller's file name and line number come
// first ("file.cpp:12: "). Formats follow util/strfmt and end with "\n"; a
// written line that does not end its line gets its end, so that no line of
// the log joins the next.
template <class... A>
inline void Printf(Bits bmask, unsigned level, bool line, FormatAt format, const A&... args) {
  const bool print = IsLogLevel(bmask, level);
  if (!print && !detail::customRuntime.load(std::memory_order_relaxed)) return;
  detail::withArgs([&](Args list) { detail::printfSlow(print, bmask, level, line, format.where, format.text, list); },
                   args...);
}

// Printf with an argument list the caller has built (for loggers layered on
// this one that put their own arguments in front of their callers').
inline void Printv(Bits bmask, unsigned level, bool line, FormatAt format, Args args) {
  const bool print = IsLogLevel(bmask, level);
  if (!print && !detail::customRuntime.load(std::memory_order_relaxed)) return;
  detail::printfSlow(print, bmask, level, line, format.where, format.text, args);
}

// True when a Printf with this mask and level would reach a back end (the
// gate passes, or a back end other than the built-in one is installed):
// callers that build costly arguments test it first.
inline bool WouldPrint(Bits bmask, unsigned level) {
  return IsLogLevel(bmask, level) || detail::customRuntime.load(std::memory_order_relaxed);
}

// Printf, then, whatever the gate decided, the formatted text is added to the
// warning texts the node reports (warntext::AddWarnText).
template <class... A>
inline void PrintfAndReport(Bits bmask, unsigned level, bool line, FormatAt format, const A&... args) {
  const bool print = IsLogLevel(bmask, level);
  detail::withArgs(
      [&](Args list) {
        if (print || detail::customRuntime.load(std::memory_order_relaxed))
          detail::printfSlow(print, bmask, level, line, format.where, format.text, list);
        detail::report(format.text, list);
      },
      args...);
}

// A preset logging context: mask, line flag and a header written in front of
// every message.
struct LogEnv {
  Bits bmask;
  bool line = false;
  std::string header;

  template <class... A>
  void Printf(unsigned level, FormatAt format, const A&... args) const {
    const bool print = IsLogLevel(bmask, level);
    if (!print && !detail::customRuntime.load(std::memory_order_relaxed)) return;
    detail::withArgs(
        [&](Args list) { detail::envPrintfSlow(print, bmask, level, line, format.where, header, format.text, list); },
        args...);
  }
};

// A LogEnv whose header is `format` formatted with `args`.
template <class... A>
LogEnv MakeEnv(Bits mask, bool line, std::string_view format, const A&... args) {
  return LogEnv{mask, line, strfmt::Sprintf(format, args...)};
}

// Settings.
void Init(bool on, unsigned level, Bits flags);
void SetLogEnable(bool on);
void SetLogLevel(unsigned level);
void SetLogFlags(Bits flags);
void SetTimeEnable(bool on);
void SetMobileEnable(bool on);
unsigned GetLogLevel();  // for callers that raise the level for a while and restore it
// Installs a back end; nullptr restores the built-in one. A replaced back end
// is kept alive until the process ends (other threads may still be in it).
void SetLoggerRuntime(std::shared_ptr<ILoggerRuntime> runtime);

// Up to `num` lines describing the calling thread's stack, innermost first,
// starting with the caller of GetStack: "function(args) in file:line +0xoff".
// With `removePointer` argument lists are emptied and "+0x" words dropped.
std::vector<std::string> GetStack(int num, bool removePointer);

}  // namespace qc::util::clog
