// The calling thread's call stack, for log prefixes, assertion messages and
// caller texts.
//
// Frames come from the unwinder of the C library; function names are
// demangled and, where the program carries debug information, each frame
// names its source file and line (frames without it give "???" and line 0).
// Limits: a frame is one real call; a call inlined by the compiler has no
// frame of its own, and a frame whose return address lies in inlined code
// names the enclosing function with the inlined code's file and line.
// Safe to call from any thread; the symbol look-up is serialised inside.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qc::util::clog {

struct StackFrame {
  std::string function;  // demangled, with its argument list: "qc::f(int)"
  std::string file;      // full source path, "???" when unknown
  int line = 0;
  uintptr_t offset = 0;  // code offset of the return address within the function
};

// The caller's stack, innermost first: frame 0 is the caller of CallStack,
// `skip` drops that many further inner frames. At most `max` frames.
std::vector<StackFrame> CallStack(int skip, int max);

// One frame as "function in file:line +0xoffset".
std::string FrameText(const StackFrame& f);

// The whole stack of the caller (frame per line), for stack trace dumps.
std::string StackTraceText(int skip);

// Empties the argument lists of a frame text ("a.(*T).f(1, 2)" keeps "(*T)":
// a parenthesis right after a point is kept with its content) and drops the
// words that begin with "+0x".
std::string removeBracketContent(std::string_view s);
std::string removeHexWords(std::string_view s);

}  // namespace qc::util::clog
