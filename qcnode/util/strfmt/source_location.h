// The place of a call (file and line), filled in by the compiler.
//
// A minimal stand-in for std::source_location that also works with compilers
// whose standard library lacks it (clang 14 over libstdc++ 12): it is built
// from __builtin_FILE / __builtin_LINE / __builtin_FUNCTION, which both g++
// and clang provide as default arguments evaluated at the call site.
#pragma once

#include <cstdint>

namespace qc::util {

struct SourceLocation {
  static constexpr SourceLocation current(const char* file = __builtin_FILE(), uint32_t line = __builtin_LINE(),
                                          const char* function = __builtin_FUNCTION()) noexcept {
    SourceLocation l;
    l.file_ = file;
    l.line_ = line;
    l.function_ = function;
    return l;
  }
  constexpr const char* file_name() const noexcept { return file_; }
  constexpr uint32_t line() const noexcept { return line_; }
  constexpr const char* function_name() const noexcept { return function_; }

 private:
  const char* file_ = "";
  uint32_t line_ = 0;
  const char* function_ = "";
};

}  // namespace qc::util
