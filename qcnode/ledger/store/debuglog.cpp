#include "ledger/store/debuglog.h"

#include <algorithm>
#include <vector>

#include "util/clog/stack.h"

namespace qc::ledger::store {

namespace {
// Frames above debugLogPrefix: DebugLog, then its caller (the wrapper).
constexpr int kHiddenFrames = 3;

// The position of the bracket that opens the group closing at `close`
// (scanning backwards over nested pairs of the same kind); npos if none.
size_t openingOf(std::string_view s, size_t close, char open, char shut) {
  int depth = 0;
  for (size_t i = close + 1; i-- > 0;) {
    if (s[i] == shut) ++depth;
    if (s[i] == open && --depth == 0) return i;
  }
  return std::string_view::npos;
}

std::string_view trimRight(std::string_view s) {
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return s;
}
}  // namespace

std::string debugFrameName(std::string_view fn) {
  if (fn.find("{lambda") != std::string_view::npos) return "";
  if (fn.rfind("std::", 0) == 0 || fn.find(" std::") != std::string_view::npos) {
    // A function of the standard library itself, not one taking std:: arguments.
    const size_t args = fn.find('(');
    const std::string_view head = fn.substr(0, args);
    if (head.rfind("std::", 0) == 0 || head.find(" std::") != std::string_view::npos) return "";
  }
  std::string_view s = trimRight(fn);
  // Trailing qualifiers after the argument list.
  for (std::string_view q :
       {std::string_view(" const"), std::string_view(" volatile"), std::string_view(" &&"), std::string_view(" &")}) {
    if (s.size() > q.size() && s.substr(s.size() - q.size()) == q) s = trimRight(s.substr(0, s.size() - q.size()));
  }
  if (!s.empty() && s.back() == ')') {
    const size_t open = openingOf(s, s.size() - 1, '(', ')');
    if (open != std::string_view::npos) s = trimRight(s.substr(0, open));
  }
  if (!s.empty() && s.back() == '>' && s.find("operator") == std::string_view::npos) {
    const size_t open = openingOf(s, s.size() - 1, '<', '>');
    if (open != std::string_view::npos) s = s.substr(0, open);
  }
  // A return type in front of a template instance's name.
  int depth = 0;
  size_t start = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '<' || c == '(') ++depth;
    if (c == '>' || c == ')') --depth;
    if (c == ' ' && depth == 0 && s.substr(i + 1).rfind("operator", 0) != 0 &&
        s.substr(0, i).find("operator") == std::string_view::npos)
      start = i + 1;
  }
  s = s.substr(start);
  const size_t colon = s.rfind("::");
  if (colon != std::string_view::npos) s = s.substr(colon + 2);
  return std::string(s);
}

namespace detail {

__attribute__((noinline)) std::string debugLogPrefix(int64_t tag, int64_t shard, int64_t depth) {
  std::vector<std::string> names;
  if (depth > 0) {
    const int want = static_cast<int>(std::min<int64_t>(depth, 1000));
    const std::vector<util::clog::StackFrame> frames = util::clog::CallStack(kHiddenFrames, want + 64);
    for (const util::clog::StackFrame& f : frames) {
      if (static_cast<int>(names.size()) >= want) break;
      if (f.function.empty()) break;
      std::string n = debugFrameName(f.function);
      if (n.empty()) continue;
      names.push_back(std::move(n));
    }
  }
  std::string chain;
  for (size_t i = names.size(); i-- > 0;) {
    for (char c : names[i]) {
      chain.push_back(c);
      if (c == '%') chain.push_back('%');
    }
    if (i > 0) chain += " > ";
  }
  std::string out = "dravo:" + std::to_string(tag) + ":" + std::to_string(shard) + ", ";
  out += chain;
  out += " - ";
  asm volatile("");
  return out;
}

}  // namespace detail

}  // namespace qc::ledger::store
