/*
 * Takes log calls that passed the inline gate in the header and carries them to the current back
 * end. printfSlow and envPrintfSlow put the caller's place or a header in front of the format,
 * then subPrintf adds the time and the line end, feeds the in-memory copy, writes any pending
 * start text and calls the back end's Printf. The built-in back end writes to standard error and,
 * when switched on, to the file. Settings are relaxed atomics, while the back end pointer and the
 * start text have their own synchronisation.
 */
#include "util/clog/clog.h"

#include <time.h>

#include <cstdio>
#include <mutex>

#include "util/clog/output.h"
#include "util/clog/stack.h"
#include "util/mobileLog/mobileLog.h"
#include "util/warntext/warntext.h"

namespace qc::util::clog {
namespace {

std::atomic<bool> timeOn{false};
std::atomic<bool> mobileOn{false};

// Whole-message output to standard error (and the rotating file). Recursive:
// a rotation logs its message through the back end while holding it.
std::recursive_mutex& outputLock() {
  // Never freed, so a line logged during process exit still finds a live mutex.
  static auto* m = new std::recursive_mutex();
  return *m;
}

// Mask and level are ignored here because subPrintf has already dropped refused lines for this
// back end.
class loggerRuntimeDefault final : public ILoggerRuntime {
 public:
  void Print(Bits, unsigned, std::string_view msg) override { RawPrint(msg); }
  void Printf(Bits, unsigned, std::string_view format, Args args) override { RawPrintf(format, args); }
  void Printw(Bits, unsigned, bool line, std::string_view msg, Args kv) override {
    std::string out(msg);
    // Keys and values are taken two at a time; a last key without a value is left out.
    for (size_t i = 0; i + 1 < kv.size(); i += 2) {
      const strfmt::Arg pair[] = {kv[i], kv[i + 1]};
      strfmt::AppendFormat(out, ", %v:%v", pair);
    }
    if (line) {
      out += "\n" + std::string(37, '>') + " Stack Trace start " + std::string(35, '>') + "\n";
      out += StackTraceText(1);
      out += std::string(37, '<') + " End of the Stack Trace " + std::string(30, '<');
    }
    RawPrint(out);
  }
  void RawPrint(std::string_view msg) override {
    // One lock spans both outputs, so messages reach standard error and the file in the same
    // order.
    std::lock_guard lock(outputLock());
    std::fwrite(msg.data(), 1, msg.size(), stderr);
    std::fflush(stderr);
    // The file's result is dropped on purpose of the call: a failed write does not reach the code
    // that logged.
    if (fileOutOn.load(std::memory_order_relaxed)) (void)g_file().Write(msg);
  }
  // The text is formatted before RawPrint takes the lock, so slow formatting does not hold up
  // other threads.
  void RawPrintf(std::string_view format, Args args) override { RawPrint(strfmt::Format(format, args)); }
};

// Readers use the raw pointer in current without locking or counting references. That works only
// because kept holds on to each installed back end, so entries must not be removed.
struct RuntimeSlot {
  std::mutex mu;
  std::vector<std::shared_ptr<ILoggerRuntime>> kept;  // every back end ever installed
  loggerRuntimeDefault builtin;
  std::atomic<ILoggerRuntime*> current{&builtin};
};

RuntimeSlot& slot() {
  static auto* s = new RuntimeSlot();  // never destroyed: threads may log during exit
  return *s;
}

// The start text: written once, before the next line, then cleared.
struct StartText {
  std::mutex g_mtx;
  std::string g_logStart;
  bool g_logExist = false;
  bool g_preventSplit = false;
};

StartText& startText() {
  static auto* s = new StartText();
  return *s;
}

// Accepts both separators: "util/clog/clog.cpp" gives "clog.cpp". The result is a view into path,
// not a copy.
std::string_view baseName(std::string_view path) {
  const size_t p = path.find_last_of("/\\");
  return p == std::string_view::npos ? path : path.substr(p + 1);
}

// A text inserted into a format must not be read as verbs.
void appendEscaped(std::string& out, std::string_view s) {
  // Doubles each percent sign: "50%" becomes "50%%", which formatting turns back into "50%".
  for (char c : s) {
    if (c == '%') out.push_back('%');
    out.push_back(c);
  }
}

std::string timeStamp() {
  struct timespec ts {};
  clock_gettime(CLOCK_REALTIME, &ts);
  // tm_year counts from 1900 and tm_mon from 0, hence the additions below; nanoseconds divided by
  // 1000000 give 0 to 999 milliseconds. localtime_r fills a local struct, so threads do not share
  // a result.
  struct tm tm {};
  localtime_r(&ts.tv_sec, &tm);
  char buf[40];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d.%03d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(ts.tv_nsec / 1000000));
  return buf;
}

void subPrintf(bool print, Bits bmask, unsigned level, std::string_view format, Args args) {
  ILoggerRuntime* rt = slot().current.load(std::memory_order_acquire);
  // Repeats the header's test against the pointer itself, since customRuntime is a separate
  // relaxed flag and may briefly disagree with it during an install.
  if (!print && rt == &slot().builtin) return;
  // Backing storage for format once it is changed; it must live until the final Printf because
  // format is only a view.
  std::string stamped;
  if (print && timeOn.load(std::memory_order_relaxed)) {
    // The stamp holds no percent sign, so it can go in front of a format unescaped.
    stamped = timeStamp();
    stamped.push_back(' ');
    stamped.append(format);
    format = stamped;
  }
  // Every line the node writes ends its line: a message without its end
  // gets one, so that the next line (another thread's, a client's text
  // quoted there) never joins it.
  if (format.empty() || format.back() != '\n') {
    // The end may come from an argument, so the finished text decides: "%s" with "done\n" is left
    // alone, with "done" it gets a line end. Formats that already end in one skip this extra
    // formatting.
    const std::string text = strfmt::Format(format, args);
    if (text.empty() || text.back() != '\n') {
      // With a time stamp, stamped already equals format; without one it is still empty and needs
      // the copy. format is set again afterwards because push_back may move the text.
      if (stamped.empty()) stamped.assign(format);
      stamped.push_back('\n');
      format = stamped;
    }
  }
  // The in-memory copy gets only lines the gate accepted, even when an installed back end sees the
  // refused ones.
  if (print && mobileOn.load(std::memory_order_relaxed)) mobileLog::PrintLn(strfmt::Format(format, args));
  // Works on a copy so that g_mtx, which is not recursive, is free while the back end runs.
  // RawPrint writes the text as it stands, so percent signs in it are not read as verbs.
  const std::string start = getLogStart();
  if (!start.empty()) {
    rt->RawPrint(start);
    setLogStart("");
    setLogExist(true);
  }
  rt->Printf(bmask, level, format, args);
}

}  // namespace

std::atomic<bool> fileOutOn{false};

// The reference stays valid after a later SetLoggerRuntime, because replaced back ends are kept.
ILoggerRuntime& loggerRuntime() { return *slot().current.load(std::memory_order_acquire); }

// Returns a copy, since a reference would be read after the lock is released.
std::string getLogStart() {
  std::lock_guard lock(startText().g_mtx);
  return startText().g_logStart;
}
void setLogStart(std::string text) {
  std::lock_guard lock(startText().g_mtx);
  startText().g_logStart = std::move(text);
}
void setLogExist(bool exist) {
  std::lock_guard lock(startText().g_mtx);
  startText().g_logExist = exist;
}
bool isPreventSplit() {
  std::lock_guard lock(startText().g_mtx);
  return startText().g_preventSplit;
}

namespace detail {

void printfSlow(bool print, Bits bmask, unsigned level, bool line, const util::SourceLocation& where,
                std::string_view format, Args args) {
  // Refused lines go on without the place prefix, as do lines that did not ask for it.
  if (!(print && line)) {
    subPrintf(print, bmask, level, format, args);
    return;
  }
  std::string_view file = where.file_name() ? std::string_view(where.file_name()) : std::string_view();
  const int lineNo = file.empty() ? 0 : static_cast<int>(where.line());
  file = file.empty() ? std::string_view("???") : baseName(file);
  // The place travels as arguments, so a percent sign in a file name stays plain data. "height
  // %d\n" with 5 at node.cpp:12 becomes "%s:%d: height %d\n" with node.cpp, 12, 5.
  std::string full = "%s:%d: ";
  full.append(format);
  std::vector<strfmt::Arg> all;
  all.reserve(args.size() + 2);
  // File and line must come before the caller's arguments to match the two verbs put in front.
  all.emplace_back(file);
  all.emplace_back(lineNo);
  all.insert(all.end(), args.begin(), args.end());
  subPrintf(print, bmask, level, full, all);
}

// Unlike printfSlow, this writes place and header into the format as escaped text, so the argument
// list passes through unchanged. The header is added to refused lines too; the place is not.
void envPrintfSlow(bool print, Bits bmask, unsigned level, bool line, const util::SourceLocation& where,
                   std::string_view header, std::string_view format, Args args) {
  std::string full;
  if (print && line) {
    const char* f = where.file_name();
    const bool known = f != nullptr && *f != 0;
    appendEscaped(full, strfmt::Sprintf("%s:%d: ", known ? baseName(f) : std::string_view("???"),
                                        known ? static_cast<int>(where.line()) : 0));
  }
  appendEscaped(full, header);
  full.append(format);
  subPrintf(print, bmask, level, full, args);
}

// Formats the message again, apart from any log line, so the reported text has no time, place or
// added line end.
void report(std::string_view format, Args args) {
  util::warntext::AddWarnText(strfmt::Format(format, args));
}

}  // namespace detail

std::string Bits::String() const {
  static constexpr struct {
    uint64_t bit;
    const char* name;
  } kNames[] = {
      {0x1, "CL_Main"},
      {0x2, "CL_Release"},
      {0x4, "CL_Consensus"},
      {0x8, "CL_Node"},
      {0x10, "CL_Ledger"},
      {0x20, "CL_MPT"},
      {0x40, "CL_LocalSimNet"},
      {0x80, "CL_PeerXNet"},
      {0x100, "CL_Crypto"},
      {0x200, "CL_KeypairChange"},
      {0x400, "CL_LedgerSync"},
      {0x800, "CL_ConflictResolver"},
      {0x1000, "CL_RPC"},
      {0x2000, "CL_TpsCheck"},
      {0x4000, "CL_Storage"},
      {0x8000, "CL_Shard"},
      {0x10000, "CL_VoteCredit"},
      {0x20000, "CL_MultiSign"},
      {0x40000, "CL_Evict_Assign"},
      {0x80000, "CL_Change_Shard"},
      {0x100000, "CL_WebSocket"},
      {0x200000, "CL_Prober_Detail"},
      {0x400000, "CL_CoreScript"},
      {0x800000, "CL_Channel"},
      {0x1000000, "CL_Contract"},
      {0x2000000, "CL_VmSync"},
      {0x4000000, "CL_Test"},
      {0x8000000, "CL_TcpDownload"},
      {0x10000000, "CL_HolePuncher"},
      {0x20000000, "CL_RiruVeruv"},
  };
  if (v_ == 0) return "CL_NOTHING";
  std::string out;
  // Walks from the highest bit down, so 0xC0 gives "CL_PeerXNet|CL_LocalSimNet".
  for (int b = 63; b >= 0; --b) {
    const uint64_t bit = uint64_t{1} << b;
    if ((v_ & bit) == 0) continue;
    if (!out.empty()) out.push_back('|');
    // The bit number is the index into kNames, so entry b must describe bit b and 30 must equal
    // the table's length. A new category needs its row at the end and this limit raised; higher
    // bits print as hex, bit 30 as 0x40000000.
    if (b < 30) {
      out += kNames[b].name;
    } else {
      out += strfmt::Sprintf("0x%x", bit);
    }
  }
  return out;
}

// Three independent stores: a thread logging meanwhile may see a mix of old and new settings.
void Init(bool on, unsigned level, Bits flags) {
  SetLogEnable(on);
  SetLogLevel(level);
  SetLogFlags(flags);
}
void SetLogEnable(bool on) { detail::logOn.store(on, std::memory_order_relaxed); }
void SetLogLevel(unsigned level) { detail::logLevel.store(level, std::memory_order_relaxed); }
void SetLogFlags(Bits flags) { detail::logFlags.store(flags.value(), std::memory_order_relaxed); }
void SetTimeEnable(bool on) { timeOn.store(on, std::memory_order_relaxed); }
void SetMobileEnable(bool on) { mobileOn.store(on, std::memory_order_relaxed); }
unsigned GetLogLevel() { return detail::logLevel.load(std::memory_order_relaxed); }

void SetLoggerRuntime(std::shared_ptr<ILoggerRuntime> runtime) {
  RuntimeSlot& s = slot();
  std::lock_guard lock(s.mu);
  // The raw pointer is taken before the move below empties runtime; null selects the built-in back
  // end.
  ILoggerRuntime* p = runtime ? runtime.get() : &s.builtin;
  if (runtime) s.kept.push_back(std::move(runtime));
  // Stored only after kept owns the object. The release pairs with the acquire loads, so a thread
  // that sees the pointer also sees the finished back end.
  s.current.store(p, std::memory_order_release);
  detail::customRuntime.store(p != &s.builtin, std::memory_order_relaxed);
}

// noinline keeps GetStack a frame of its own, which the skip of 1 passed to CallStack relies on to
// begin at the caller.
__attribute__((noinline)) std::vector<std::string> GetStack(int num, bool removePointer) {
  std::vector<std::string> out;
  if (num <= 0) return out;
  for (const StackFrame& f : CallStack(1, num)) {
    std::string e = FrameText(f);
    if (removePointer) e = removeHexWords(removeBracketContent(e));
    out.push_back(std::move(e));
  }
  return out;
}

}  // namespace qc::util::clog
