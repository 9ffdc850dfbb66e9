// A log back end for tests: it keeps every line it is asked to write, each
// formatted (install it with util::clog::SetLoggerRuntime and put the
// built-in one back with SetLoggerRuntime(nullptr); an installed back end
// sees refused lines too, so a test sees exactly what the code asked for).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "util/clog/clog.h"
#include "util/strfmt/strfmt.h"

namespace qc::util::clog::testing {

class LogLines final : public ILoggerRuntime {
 public:
  std::vector<std::string> lines;

  void Print(Bits, unsigned, std::string_view msg) override { lines.emplace_back(msg); }
  void Printf(Bits, unsigned, std::string_view format, Args args) override {
    lines.push_back(strfmt::Format(format, args));
  }
  void Printw(Bits, unsigned, bool, std::string_view msg, Args) override { lines.emplace_back(msg); }
  void RawPrint(std::string_view msg) override { lines.emplace_back(msg); }
  void RawPrintf(std::string_view format, Args args) override { lines.push_back(strfmt::Format(format, args)); }

  // The lines that contain the text.
  size_t Count(std::string_view text) const {
    size_t n = 0;
    for (const std::string& l : lines) n += l.find(text) != std::string::npos;
    return n;
  }
  bool Has(std::string_view text) const { return Count(text) > 0; }
};

}  // namespace qc::util::clog::testing
