#include "util/clog/stack.h"

#include <cxxabi.h>
#include <execinfo.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <sstream>

#ifdef QC_HAVE_LIBDW
#include <elfutils/libdwfl.h>
#endif

namespace qc::util::clog {
namespace {

std::string demangle(const char* name) {
  if (name == nullptr || *name == 0) return "???";
  int status = 0;
  char* d = abi::__cxa_demangle(name, nullptr, nullptr, &status);
  std::string out;
  if (status == 0 && d != nullptr) {
    out = d;
  } else {
    out = name;
  }
  std::free(d);
  // Compiler-made copies ("f(int) [clone .constprop.0]") name the source function.
  if (const auto c = out.find(" [clone "); c != std::string::npos) out.erase(c);
  // Plain (C) names carry no argument list; give them the empty one.
  if (out.find('(') == std::string::npos) out += "()";
  return out;
}

#ifdef QC_HAVE_LIBDW
class Symbols {
 public:
  ~Symbols() {
    if (dwfl_) dwfl_end(dwfl_);
  }
  void Resolve(uintptr_t pc, StackFrame& f) {
    std::lock_guard lock(mu_);
    Dwfl_Module* mod = module(pc);
    if (mod == nullptr) {
      reload();  // a library loaded since the last look-up
      mod = module(pc);
    }
    if (mod == nullptr) return;
    GElf_Off off = 0;
    GElf_Sym sym;
    const char* name = dwfl_module_addrinfo(mod, pc, &off, &sym, nullptr, nullptr, nullptr);
    if (name) {
      f.function = demangle(name);
      f.offset = off + 1;  // pc is the return address minus one
    }
    if (Dwfl_Line* line = dwfl_module_getsrc(mod, pc)) {
      int lineno = 0;
      const char* file = dwfl_lineinfo(line, nullptr, &lineno, nullptr, nullptr, nullptr);
      if (file) {
        f.file = file;
        f.line = lineno;
      }
    }
  }

 private:
  Dwfl_Module* module(uintptr_t pc) {
    if (!dwfl_) reload();
    return dwfl_ ? dwfl_addrmodule(dwfl_, pc) : nullptr;
  }
  void reload() {
    if (dwfl_) dwfl_end(dwfl_);
    static char* debuginfoPath = nullptr;
    static const Dwfl_Callbacks callbacks = {
        dwfl_linux_proc_find_elf,
        dwfl_standard_find_debuginfo,
        nullptr,
        &debuginfoPath,
    };
    dwfl_ = dwfl_begin(&callbacks);
    if (!dwfl_) return;
    if (dwfl_linux_proc_report(dwfl_, ::getpid()) != 0 || dwfl_report_end(dwfl_, nullptr, nullptr) != 0) {
      dwfl_end(dwfl_);
      dwfl_ = nullptr;
    }
  }
  std::mutex mu_;
  Dwfl* dwfl_ = nullptr;
};

Symbols& symbols() {
  static Symbols* s = new Symbols();  // never destroyed: threads may log during exit
  return *s;
}
#endif

// Fallback when no debug-information reader is built in: the dynamic symbol
// table through backtrace_symbols ("binary(symbol+0xoff) [0xaddr]").
void resolveDynamic(void* addr, StackFrame& f) {
  char** sy = backtrace_symbols(&addr, 1);
  if (sy == nullptr) return;
  std::string s = sy[0];
  std::free(sy);
  const auto open = s.find('(');
  const auto plus = s.find('+', open == std::string::npos ? 0 : open);
  const auto close = s.find(')', open == std::string::npos ? 0 : open);
  if (open == std::string::npos || close == std::string::npos) return;
  const std::string name = s.substr(open + 1, (plus < close ? plus : close) - open - 1);
  if (!name.empty()) f.function = demangle(name.c_str());
  if (plus < close) f.offset = std::strtoull(s.substr(plus + 1, close - plus - 1).c_str(), nullptr, 16);
}

}  // namespace

__attribute__((noinline)) std::vector<StackFrame> CallStack(int skip, int max) {
  std::vector<StackFrame> out;
  if (max <= 0 || skip < 0) return out;
  // The unwinder may add frames of its own (sanitizer interceptors do), so
  // the caller's frame is found by its return address.
  void* const callerRet = __builtin_return_address(0);
  const int want = skip + max + 8;
  std::vector<void*> addrs(static_cast<size_t>(want));
  const int n = backtrace(addrs.data(), want);
  int first = 1;
  for (int i = 0; i < n && i < 8; ++i) {
    if (addrs[i] == callerRet) {
      first = i;
      break;
    }
  }
  for (int i = first + skip; i < n && static_cast<int>(out.size()) < max; ++i) {
    StackFrame f;
    f.function = "???";
    f.file = "???";
    const uintptr_t pc = reinterpret_cast<uintptr_t>(addrs[i]) - 1;  // inside the call instruction
#ifdef QC_HAVE_LIBDW
    symbols().Resolve(pc, f);
    if (f.function == "???") resolveDynamic(addrs[i], f);
#else
    resolveDynamic(addrs[i], f);
    (void)pc;
#endif
    out.push_back(std::move(f));
  }
  return out;
}

std::string FrameText(const StackFrame& f) {
  std::ostringstream os;
  os << f.function << " in " << f.file << ':' << f.line << " +0x" << std::hex << f.offset;
  return os.str();
}

__attribute__((noinline)) std::string StackTraceText(int skip) {
  std::string out;
  for (const StackFrame& f : CallStack(skip + 1, 64)) {
    out += FrameText(f);
    out += '\n';
  }
  return out;
}

std::string removeBracketContent(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    const char c = s[i];
    if (c == '(' && (i == 0 || s[i - 1] != '.')) {
      // Drop up to the matching closing parenthesis (nesting counted, so an
      // argument list holding parentheses of its own goes as a whole).
      int depth = 0;
      size_t j = i;
      for (; j < s.size(); ++j) {
        if (s[j] == '(') ++depth;
        if (s[j] == ')' && --depth == 0) break;
      }
      if (j == s.size()) {  // no closing parenthesis: keep the rest
        out.append(s.substr(i));
        break;
      }
      out += "()";
      i = j + 1;
      continue;
    }
    out.push_back(c);
    ++i;
  }
  return out;
}

std::string removeHexWords(std::string_view s) {
  std::string out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
    size_t j = i;
    while (j < s.size() && !std::isspace(static_cast<unsigned char>(s[j]))) ++j;
    if (j > i) {
      std::string_view w = s.substr(i, j - i);
      if (w.substr(0, 3) != "+0x") {
        if (!out.empty()) out.push_back(' ');
        out.append(w);
      }
    }
    i = j;
  }
  return out;
}

}  // namespace qc::util::clog
