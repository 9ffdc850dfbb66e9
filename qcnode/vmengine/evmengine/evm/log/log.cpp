/*
 * Turns log calls into records and passes them down a chain of handlers that can end in a text
 * line. A logger merges its bound pairs with those of the call, then hands the record to its
 * swappable handler, which for a child leads to the parent's until it is replaced. Stream handlers
 * resolve lazy values first, then format and write under a mutex. Column widths, the critical hook
 * and the root logger are shared by the whole process.
 */
#include "vmengine/evmengine/evm/log/log.h"

#include <atomic>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <shared_mutex>

#include "util/strfmt/strfmt.h"

namespace qc::vmengine::evmengine::evm::log {

std::string LvlString(Lvl l) {
  switch (l) {
    case LvlCrit:
      return "crit";
    case LvlError:
      return "eror";
    case LvlWarn:
      return "warn";
    case LvlInfo:
      return "info";
    case LvlDebug:
      return "dbug";
    case LvlTrace:
      return "trce";
  }
  return "bad level";
}

std::string LvlAlignedString(Lvl l) {
  switch (l) {
    case LvlCrit:
      return "CRIT ";
    case LvlError:
      return "ERROR";
    case LvlWarn:
      return "WARN ";
    case LvlInfo:
      return "INFO ";
    case LvlDebug:
      return "DEBUG";
    case LvlTrace:
      return "TRACE";
  }
  return "bad level";
}

namespace {

class funcHandler final : public Handler {
 public:
  explicit funcHandler(std::function<qc::Error(const Record&)> fn) : fn_(std::move(fn)) {}
  qc::Error Log(const Record& r) override { return fn_(r); }

 private:
  std::function<qc::Error(const Record&)> fn_;
};

// Lets one record at a time through to h_. The mutex is not recursive, so h_ must not log back
// into this same handler.
class syncHandler final : public Handler {
 public:
  explicit syncHandler(HandlerPtr h) : h_(std::move(h)) {}
  qc::Error Log(const Record& r) override {
    std::lock_guard<std::mutex> g(mu_);
    return h_->Log(r);
  }

 private:
  std::mutex mu_;
  HandlerPtr h_;
};

class lazyHandler final : public Handler {
 public:
  explicit lazyHandler(HandlerPtr h) : h_(std::move(h)) {}
  // Works on a copy, since r is const. Values sit at odd positions, so a Lazy is looked for there
  // and not inside lists, and a Lazy returned by Fn is not resolved again.
  qc::Error Log(const Record& r) override {
    Record rec = r;
    bool hadErr = false;
    for (size_t i = 1; i < rec.Ctx.size(); i += 2) {
      if (auto* lz = std::get_if<std::shared_ptr<Lazy>>(&rec.Ctx[i].v)) {
        // A missing function becomes an error value in place, and a marker pair is added at the
        // end, so the rest of the record is still logged.
        if (!*lz || !(*lz)->Fn) {
          rec.Ctx[i] = qc::Error::Text("INVALID_LAZY, not func: {Fn:<nil>}");
          hadErr = true;
        } else {
          rec.Ctx[i] = (*lz)->Fn();
        }
      }
    }
    if (hadErr) {
      rec.Ctx.emplace_back(errorKey);
      rec.Ctx.emplace_back("bad lazy");
    }
    return h_->Log(rec);
  }

 private:
  HandlerPtr h_;
};

class formatFunc final : public Format {
 public:
  explicit formatFunc(std::function<std::string(const Record&)> fn) : fn_(std::move(fn)) {}
  std::string Format_(const Record& r) override { return fn_(r); }

 private:
  std::function<std::string(const Record&)> fn_;
};

std::shared_mutex fieldPaddingLock;
// Maps a field name to its column width in code points. The map is never freed, so it is not
// destroyed at program exit.
std::map<std::string, size_t>& fieldPadding() {
  static auto* m = new std::map<std::string, size_t>();
  return *m;
}

// Counts UTF-8 code points by skipping continuation bytes (10xxxxxx), so a two-byte letter counts
// as 1 and columns are not skewed by byte lengths.
size_t runeCount(const std::string& s) {
  size_t n = 0;
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

// Gives local time in whole seconds with the zone offset, 24 characters for a four-digit year.
// localtime_r fills the local tm, whereas localtime would use storage shared between threads.
std::string formatTime(TimePoint t) {
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&tt, &tm);
  char buf[64];
  std::strftime(buf, sizeof(buf), "%Y-%m-%dT%H:%M:%S%z", &tm);
  return buf;
}

void logfmt(std::string& buf, const std::vector<Value>& ctx) {
  for (size_t i = 0; i + 1 < ctx.size() || i < ctx.size(); i += 2) {
    if (i != 0) buf += ' ';
    std::string k;
    const Value& kv = ctx[i];
    // A trailing key without a value prints as nil.
    const Value vv = i + 1 < ctx.size() ? ctx[i + 1] : Value();
    std::string v;
    if (const auto* s = std::get_if<std::string>(&kv.v)) {
      k = *s;
      v = formatLogfmtValue(vv);
    } else {
      // When the key is not text, the pair's value is not printed: the output is LOG15_ERROR= with
      // nothing after it.
      k = errorKey;
      v = "";
    }
    size_t padding;
    {
      std::shared_lock<std::shared_mutex> g(fieldPaddingLock);
      padding = fieldPadding()[k];
    }
    size_t length = runeCount(v);
    if (padding < length) {
      padding = length;
      std::unique_lock<std::shared_mutex> g(fieldPaddingLock);
      fieldPadding()[k] = padding;
    }
    buf += k;
    buf += '=';
    buf += v;
    // Pads up to the width kept for the key so that columns line up: after a msg value of 7
    // characters, the value ok is followed by 5 extra spaces. The last pair gets none, so lines
    // have no padding at the end.
    if (i + 2 < ctx.size() && padding > length) buf += std::string(padding - length, ' ');
  }
  buf += '\n';
}

std::atomic<std::shared_ptr<std::function<void(const std::string&)>>> critHook;

}  // namespace

std::string escapeString(const std::string& s) {
  bool needsQuoting = false, needsEscape = false;
  // Read as unsigned, because bytes of 0x80 and above could be negative as plain char and would
  // then pass the test for control characters.
  for (unsigned char c : s) {
    if (c <= ' ' || c == '=' || c == '"') needsQuoting = true;
    if (c == '\\' || c == '"' || c == '\n' || c == '\r' || c == '\t') needsEscape = true;
  }
  if (!needsQuoting && !needsEscape) return s;
  std::string e = "\"";
  for (char c : s) {
    switch (c) {
      case '\\':
      case '"':
        e += '\\';
        e += c;
        break;
      case '\n':
        e += "\\n";
        break;
      case '\r':
        e += "\\r";
        break;
      case '\t':
        e += "\\t";
        break;
      default:
        e += c;
    }
  }
  e += '"';
  // Only a backslash needs escaping without quoting, so a\b becomes a\\b with no quotes around it,
  // while a=b comes back as "a=b".
  if (needsQuoting) return e;
  return e.substr(1, e.size() - 2);
}

std::string formatLogfmtValue(const Value& value) {
  const auto& v = value.v;
  if (v.index() == 0) return "nil";
  if (const auto* t = std::get_if<TimePoint>(&v)) return formatTime(*t);
  if (const auto* e = std::get_if<qc::Error>(&v)) return escapeString(e->text());
  if (const auto* s = std::get_if<Stringer>(&v)) return s->null ? "nil" : escapeString(s->text());
  if (const auto* b = std::get_if<bool>(&v)) return *b ? "true" : "false";
  if (const auto* f = std::get_if<float>(&v)) return util::strfmt::Sprintf("%.3f", static_cast<double>(*f));
  if (const auto* d = std::get_if<double>(&v)) return util::strfmt::Sprintf("%.3f", *d);
  if (const auto* i = std::get_if<int64_t>(&v)) return std::to_string(*i);
  if (const auto* u = std::get_if<uint64_t>(&v)) return std::to_string(*u);
  if (const auto* s = std::get_if<std::string>(&v)) return escapeString(*s);
  if (const auto* l = std::get_if<std::vector<Value>>(&v)) {
    std::string s = "[";
    // Elements are escaped one by one, then the whole list once more. The numbers 1 and 2 give "[1
    // 2]", quoted because of the space, while a single 1 gives [1].
    for (size_t i = 0; i < l->size(); ++i) s += (i ? " " : "") + formatLogfmtValue((*l)[i]);
    return escapeString(s + "]");
  }
  return escapeString("{Fn:func}");
}

Value::Value(const std::map<std::string, Value>& ctx) : v(std::make_shared<const std::map<std::string, Value>>(ctx)) {}

std::vector<Value> newContext(const std::vector<Value>& prefix, std::vector<Value> suffix) {
  // A lone map becomes pairs in key order, as std::map iterates sorted. Beside other arguments a
  // map is left as it is.
  if (suffix.size() == 1) {
    if (const auto* m = std::get_if<std::shared_ptr<const std::map<std::string, Value>>>(&suffix[0].v)) {
      std::vector<Value> pairs;
      for (const auto& [k, val] : **m) {
        pairs.emplace_back(k);
        pairs.push_back(val);
      }
      suffix = std::move(pairs);
    }
  }
  // Adding three entries to an odd count makes it even, so pairs appended later stay aligned. A
  // lone key k becomes k, nil, the error key and the notice.
  if (suffix.size() % 2 != 0) {
    suffix.emplace_back(nullptr);
    suffix.emplace_back(errorKey);
    suffix.emplace_back("Normalized odd number of arguments by adding nil");
  }
  std::vector<Value> out;
  out.reserve(prefix.size() + suffix.size());
  out.insert(out.end(), prefix.begin(), prefix.end());
  out.insert(out.end(), suffix.begin(), suffix.end());
  return out;
}

HandlerPtr FuncHandler(std::function<qc::Error(const Record&)> fn) { return std::make_shared<funcHandler>(std::move(fn)); }
HandlerPtr DiscardHandler() {
  return FuncHandler([](const Record&) { return qc::Error(); });
}
HandlerPtr SyncHandler(HandlerPtr h) { return std::make_shared<syncHandler>(std::move(h)); }
HandlerPtr LazyHandler(HandlerPtr h) { return std::make_shared<lazyHandler>(std::move(h)); }
// Lazy values are resolved before the mutex is taken, so a Lazy that logs to this handler does not
// lock it twice. Formatting and writing happen inside it, so lines of one handler do not mix.
HandlerPtr StreamHandler(std::function<qc::Error(const std::string&)> write, FormatPtr fmt) {
  auto h = FuncHandler([write = std::move(write), fmt = std::move(fmt)](const Record& r) { return write(fmt->Format_(r)); });
  return LazyHandler(SyncHandler(h));
}

FormatPtr LogfmtFormat() {
  return std::make_shared<formatFunc>([](const Record& r) {
    // Time, level and message come first under the record's own key names, then the context pairs.
    // The call site in r.Call is not printed.
    std::vector<Value> common = {Value(r.KeyNames.Time), Value(r.Time), Value(r.KeyNames.Lvl),
                                 Value(LvlString(r.Level)), Value(r.KeyNames.Msg), Value(r.Msg)};
    common.insert(common.end(), r.Ctx.begin(), r.Ctx.end());
    std::string buf;
    logfmt(buf, common);
    return buf;
  });
}

namespace {
HandlerPtr fileHandler(std::FILE* f) {
  return StreamHandler(
      [f](const std::string& line) {
        if (std::fwrite(line.data(), 1, line.size(), f) != line.size()) return qc::Error::Text("short write");
        return qc::Error();
      },
      LogfmtFormat());
}
}  // namespace

// Built on the first call and then shared, so one mutex covers all users of this handler.
HandlerPtr StdoutHandler() {
  static const HandlerPtr h = fileHandler(stdout);
  return h;
}
HandlerPtr StderrHandler() {
  static const HandlerPtr h = fileHandler(stderr);
  return h;
}

// Log takes its own reference, so a handler replaced during a call lives until that call ends. A
// null handler drops the record and reports success.
struct Logger::swapHandler final : Handler {
  std::atomic<std::shared_ptr<Handler>> handler;
  qc::Error Log(const Record& r) override {
    auto h = handler.load();
    return h ? h->Log(r) : qc::Error();
  }
};

Logger::Logger() : h_(std::make_shared<swapHandler>()) { h_->handler.store(DiscardHandler()); }

// The child points at the parent's swapHandler itself, not at the handler inside it, so a later
// SetHandler on the parent also reaches the child. SetHandler on the child replaces this link and
// leaves the parent unchanged.
Logger Logger::New(std::vector<Value> ctx) const {
  Logger child;
  child.ctx_ = newContext(ctx_, std::move(ctx));
  child.h_->handler.store(h_);
  return child;
}

HandlerPtr Logger::GetHandler() const { return h_->handler.load(); }
void Logger::SetHandler(HandlerPtr h) const { h_->handler.store(std::move(h)); }

// Bound pairs come before those of the call. The handler's error is dropped, so a failed log write
// does not reach the caller.
void Logger::write(std::string msg, Lvl lvl, std::vector<Value> ctx, qc::util::SourceLocation loc) const {
  Record r;
  r.Time = std::chrono::system_clock::now();
  r.Level = lvl;
  r.Msg = std::move(msg);
  r.Ctx = newContext(ctx_, std::move(ctx));
  r.Call = loc;
  (void)h_->Log(r);
}

qc::Error Logger::Crit(std::string msg, std::vector<Value> ctx, qc::util::SourceLocation loc) const {
  // Copied before msg is moved away, because the hook and the returned error still need the text.
  std::string text = msg;
  write(std::move(msg), LvlCrit, std::move(ctx), loc);
  // The loaded pointer keeps the hook alive during the call, even if SetCritHook replaces it
  // meanwhile.
  if (auto hook = critHook.load()) (*hook)(text);
  return qc::Error::Text(text);
}

// The root logger is never deleted, so code that runs during program exit can still use it.
const Logger& Root() {
  static const Logger* root = new Logger();
  return *root;
}

Logger New(std::vector<Value> ctx) { return Root().New(std::move(ctx)); }

// An empty function is stored as null, which removes the hook; storing it as it is would make Crit
// throw on the call.
void SetCritHook(std::function<void(const std::string&)> hook) {
  critHook.store(hook ? std::make_shared<std::function<void(const std::string&)>>(std::move(hook)) : nullptr);
}

}  // namespace qc::vmengine::evmengine::evm::log
