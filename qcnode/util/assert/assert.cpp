/*
 * Turns a failed check into a message, asks a dialog or the stored policy what to do, and carries
 * out the answer. The setters and failed() share one process-wide State. A failure first
 * identifies its call site from the innermost frame, leaves if that site is ignored, and otherwise
 * builds the text and asks. Quiet mode is a separate atomic that Should reads before any of this
 * runs.
 */
#include "util/assert/assert.h"

#include <blake2.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <set>

#include "util/clog/output.h"
#include "util/clog/stack.h"

namespace qc::util::assert {
namespace {

using Digest = std::array<uint8_t, 32>;

struct State {
  // Recursive, so a check that fails inside a dialog on the same thread re-enters failed() instead
  // of deadlocking. It is taken before mu.
  std::recursive_mutex dialogMu;  // one failed check at a time
  std::mutex mu;                  // guards everything below
  std::set<Digest> ignored;
  Answer policy = Answer::Continue;
  Dialog dialog;
};

State& state() {
  static auto* s = new State();  // never destroyed: checks may fail during exit
  return *s;
}

// Two checks in one function differ by line, so ignoring one leaves the other active; the message
// text plays no part.
Digest callSiteDigest(const clog::StackFrame& f) {
  std::string in = f.function;
  in += f.file;
  const uint32_t line = static_cast<uint32_t>(f.line);
  in.push_back(static_cast<char>(line >> 24));
  in.push_back(static_cast<char>(line >> 16));
  in.push_back(static_cast<char>(line >> 8));
  in.push_back(static_cast<char>(line));
  if (f.line == 0) {  // no line information: the code offset tells sites apart
    for (int i = 0; i < 8; ++i) in.push_back(static_cast<char>(f.offset >> (8 * i)));
  }
  Digest d{};
  blake2b(d.data(), in.data(), nullptr, d.size(), in.size(), 0);
  return d;
}

std::string_view afterLast(std::string_view s, char c) {
  const size_t p = s.rfind(c);
  return p == std::string_view::npos ? s : s.substr(p + 1);
}

// The function's name without its argument list and qualifiers:
// "qc::A::f(int) const" gives "qc::A::f".
std::string_view functionName(std::string_view full) {
  // Walking back from the last ')' while counting depth skips nested parentheses: "f(void
  // (*)(int))" gives "f".
  const size_t close = full.rfind(')');
  if (close == std::string_view::npos) return full;
  int depth = 0;
  for (size_t i = close + 1; i-- > 0;) {
    if (full[i] == ')') ++depth;
    if (full[i] == '(' && --depth == 0) return i == 0 ? full : full.substr(0, i);
  }
  return full;
}

void builtinDialog(std::string_view title, std::string_view message) {
  std::string out(title);
  out += "\n";
  out += message;
  if (!out.ends_with('\n')) out += "\n";
  clog::loggerRuntime().RawPrint(out);
}

}  // namespace

void SetQuietMode(bool quiet) { detail::quietMode.store(quiet, std::memory_order_relaxed); }
bool QuietMode() { return detail::quietMode.load(std::memory_order_relaxed); }

void SetDialogPolicy(Answer answer) {
  std::lock_guard lock(state().mu);
  state().policy = answer;
}

void SetDialog(Dialog dialog) {
  std::lock_guard lock(state().mu);
  state().dialog = std::move(dialog);
}

namespace detail {

__attribute__((noinline)) void failed(const util::SourceLocation& where, bool hasFormat, std::string_view format,
                                      std::span<const strfmt::Arg> args) {
  // Frame 0 is the function that called Should (Should itself is always
  // inlined); its file and line are those of the check itself, which the
  // line table would give as the inlined code's own.
  std::vector<clog::StackFrame> stack = clog::CallStack(1, 100);
  if (stack.empty()) return;
  // Has to come before the digest, which must be built from the check's own line.
  if (where.file_name() && *where.file_name()) {
    stack[0].file = where.file_name();
    stack[0].line = static_cast<int>(where.line());
  }
  const Digest digest = callSiteDigest(stack[0]);

  State& s = state();
  std::lock_guard one(s.dialogMu);
  Dialog dialog;
  Answer policy;
  {
    // Held only while copying, so the dialog runs without mu and may itself call SetDialog or
    // SetDialogPolicy. The ignored set is read after dialogMu is won, so a thread that waited sees
    // an Ignore just given for its site.
    std::lock_guard lock(s.mu);
    if (s.ignored.count(digest)) return;
    dialog = s.dialog;
    policy = s.policy;
  }

  std::string msg;
  if (hasFormat) {
    strfmt::AppendFormat(msg, format, args);
    msg += "\n\n";
  } else if (!args.empty()) {
    msg.push_back('[');
    for (size_t i = 0; i < args.size(); ++i) {
      if (i) msg.push_back(' ');
      strfmt::AppendArg(msg, args[i], strfmt::Spec{});
    }
    msg += "]\n\n";
  }
  for (size_t i = 0; i < stack.size() && i < 10; ++i) {
    if (i) msg += "\n\n";
    const clog::StackFrame& f = stack[i];
    msg += strfmt::Sprintf("%s() [%s:%d]", afterLast(functionName(f.function), '/'), afterLast(f.file, '/'), f.line);
  }
  if (stack.size() > 10) msg += "\n...";

  // The policy counts only when no dialog is installed.
  Answer answer = policy;
  if (dialog) {
    answer = dialog(kDialogTitle, msg);
  } else {
    builtinDialog(kDialogTitle, msg);
  }
  switch (answer) {
    case Answer::Continue:
      return;
    case Answer::Ignore: {
      std::lock_guard lock(s.mu);
      s.ignored.insert(digest);
      return;
    }
    case Answer::Stop:
      // _Exit runs no exit handlers and need not flush streams, so buffered output is written out
      // first.
      std::fflush(nullptr);
      std::_Exit(1);
  }
}

}  // namespace detail
}  // namespace qc::util::assert
