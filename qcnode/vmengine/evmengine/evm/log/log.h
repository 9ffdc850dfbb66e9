// The leveled key/value logger of the EVM packages. A log call names a level,
// a message and alternating keys and values; the logger adds its bound pairs,
// the time and the call site and hands the record to a replaceable handler.
// The root logger discards every record. Loggers are immutable and may be
// shared between threads; handlers are swapped atomically.
//
// Crit does not end the process: it logs at level 0, calls the critical hook
// that the library's owner may install (none by default) and returns an
// error with the message, so the failure reaches the caller.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include "util/strfmt/source_location.h"
#include <string>
#include <variant>
#include <vector>

#include "util/cerrors/error.h"

namespace qc::vmengine::evmengine::evm::log {

enum Lvl : int { LvlCrit = 0, LvlError = 1, LvlWarn = 2, LvlInfo = 3, LvlDebug = 4, LvlTrace = 5 };
// "crit", "eror", "warn", "info", "dbug", "trce"; "bad level" for any other value.
std::string LvlString(Lvl l);
// Five characters: "CRIT ", "ERROR", "WARN ", "INFO ", "DEBUG", "TRACE".
std::string LvlAlignedString(Lvl l);

struct Value;

// A value computed only when a lazy handler meets it.
struct Lazy {
  std::function<Value()> Fn;
};

// A value with a text form of its own; `ok` false stands for a null reference.
struct Stringer {
  std::function<std::string()> text;
  bool null = false;
};

using TimePoint = std::chrono::system_clock::time_point;

// A key or value of a log call.
struct Value {
  using Rep = std::variant<std::monostate, bool, int64_t, uint64_t, float, double, std::string, qc::Error, TimePoint,
                           Stringer, std::shared_ptr<Lazy>, std::vector<Value>,
                           std::shared_ptr<const std::map<std::string, Value>>>;
  Rep v;
  Value() = default;
  Value(std::nullptr_t) {}  // NOLINT
  Value(bool b) : v(b) {}   // NOLINT
  template <class I>
    requires(std::is_integral_v<I> && !std::is_same_v<I, bool>)
  Value(I i) {  // NOLINT
    if constexpr (std::is_signed_v<I>) {
      v = static_cast<int64_t>(i);
    } else {
      v = static_cast<uint64_t>(i);
    }
  }
  Value(float f) : v(f) {}                       // NOLINT
  Value(double d) : v(d) {}                      // NOLINT
  Value(const char* s) : v(std::string(s)) {}    // NOLINT
  Value(std::string s) : v(std::move(s)) {}      // NOLINT
  Value(std::string_view s) : v(std::string(s)) {}  // NOLINT
  Value(qc::Error e) : v(std::move(e)) {}        // NOLINT
  Value(TimePoint t) : v(t) {}                   // NOLINT
  Value(Stringer s) : v(std::move(s)) {}         // NOLINT
  Value(Lazy l) : v(std::make_shared<Lazy>(std::move(l))) {}  // NOLINT
  Value(std::vector<Value> l) : v(std::move(l)) {}            // NOLINT
  Value(const std::map<std::string, Value>& ctx);             // NOLINT: a Ctx map
  template <class T>
    requires requires(const T& t) { t.String(); }
  Value(const T& t) : v(Stringer{[t] { return t.String(); }, false}) {}  // NOLINT
  bool isNil() const { return v.index() == 0; }
};

// A map given as the only context argument, expanded into pairs.
using Ctx = std::map<std::string, Value>;

struct RecordKeyNames {
  std::string Time = "t", Msg = "msg", Lvl = "lvl";
};

struct Record {
  TimePoint Time;
  Lvl Level = LvlInfo;
  std::string Msg;
  std::vector<Value> Ctx;
  qc::util::SourceLocation Call;
  RecordKeyNames KeyNames;
};

class Handler {
 public:
  virtual ~Handler() = default;
  virtual Error Log(const Record& r) = 0;
};
using HandlerPtr = std::shared_ptr<Handler>;

class Format {
 public:
  virtual ~Format() = default;
  virtual std::string Format_(const Record& r) = 0;
};
using FormatPtr = std::shared_ptr<Format>;

HandlerPtr FuncHandler(std::function<Error(const Record&)> fn);
HandlerPtr DiscardHandler();
// Writes each formatted record in one write through `write`.
HandlerPtr StreamHandler(std::function<Error(const std::string&)> write, FormatPtr fmt);
HandlerPtr SyncHandler(HandlerPtr h);
HandlerPtr LazyHandler(HandlerPtr h);
FormatPtr LogfmtFormat();
// Stream handlers writing logfmt lines to standard output and standard error
// (built at start; nothing installs them).
HandlerPtr StdoutHandler();
HandlerPtr StderrHandler();

// The key of marker pairs and of pairs whose key is not text.
inline constexpr const char* errorKey = "LOG15_ERROR";

class Logger {
 public:
  Logger();
  // A child: bound pairs extended by ctx; follows later handler changes of the parent.
  Logger New(std::vector<Value> ctx) const;
  HandlerPtr GetHandler() const;
  void SetHandler(HandlerPtr h) const;

  void Trace(std::string msg, std::vector<Value> ctx = {}, qc::util::SourceLocation loc = qc::util::SourceLocation::current()) const {
    write(std::move(msg), LvlTrace, std::move(ctx), loc);
  }
  void Debug(std::string msg, std::vector<Value> ctx = {}, qc::util::SourceLocation loc = qc::util::SourceLocation::current()) const {
    write(std::move(msg), LvlDebug, std::move(ctx), loc);
  }
  void Info(std::string msg, std::vector<Value> ctx = {}, qc::util::SourceLocation loc = qc::util::SourceLocation::current()) const {
    write(std::move(msg), LvlInfo, std::move(ctx), loc);
  }
  void Warn(std::string msg, std::vector<Value> ctx = {}, qc::util::SourceLocation loc = qc::util::SourceLocation::current()) const {
    write(std::move(msg), LvlWarn, std::move(ctx), loc);
  }
  void Error(std::string msg, std::vector<Value> ctx = {}, qc::util::SourceLocation loc = qc::util::SourceLocation::current()) const {
    write(std::move(msg), LvlError, std::move(ctx), loc);
  }
  // Logs at level 0, runs the critical hook and returns an error with the message.
  qc::Error Crit(std::string msg, std::vector<Value> ctx = {},
                 qc::util::SourceLocation loc = qc::util::SourceLocation::current()) const;

  const std::vector<Value>& ctx() const { return ctx_; }

 private:
  struct swapHandler;
  void write(std::string msg, Lvl lvl, std::vector<Value> ctx, qc::util::SourceLocation loc) const;
  std::vector<Value> ctx_;
  std::shared_ptr<swapHandler> h_;
};

const Logger& Root();
Logger New(std::vector<Value> ctx);
// The hook Crit calls after logging (none by default); the owner decides what a critical failure does.
void SetCritHook(std::function<void(const std::string&)> hook);

// The pieces of the logfmt format, exposed for tests.
std::string formatLogfmtValue(const Value& v);
std::string escapeString(const std::string& s);
std::vector<Value> newContext(const std::vector<Value>& prefix, std::vector<Value> suffix);

}  // namespace qc::vmengine::evmengine::evm::log
