// A back end of the categorised logger over a structured logger: standard
// output for warnings and above, and a size-rotated file for everything
// from debug level on. Lines hold the message alone, and the key-value pairs
// of a call as one JSON object after a tab.
#pragma once

#include <memory>
#include <string>

#include "util/clog/clog.h"

namespace spdlog {
class logger;
}

namespace qc::test::test_common {

class LoggerRuntimeStructured final : public util::clog::ILoggerRuntime {
 public:
  std::string Path;
  bool IgnoreClogLevel = false;

  ~LoggerRuntimeStructured() override;
  // Opens both outputs; `sizeMB` is the file's rotation size (1 MB at least).
  // "./allLog.log" when Path is empty. The error of opening the file.
  Error Init(int64_t sizeMB);
  // Flushes both outputs.
  void Sync();

  void Print(util::clog::Bits bmask, unsigned level, std::string_view msg) override;
  void Printf(util::clog::Bits bmask, unsigned level, std::string_view format, util::clog::Args args) override;
  void Printw(util::clog::Bits bmask, unsigned level, bool line, std::string_view msg,
              util::clog::Args keysAndValues) override;
  void RawPrint(std::string_view msg) override;
  void RawPrintf(std::string_view format, util::clog::Args args) override;

 private:
  // -1: not written; else a spdlog level.
  int levelFor(util::clog::Bits bmask, unsigned level) const;
  void write(int spdLevel, std::string_view msg, const std::string& pairs);
  std::shared_ptr<spdlog::logger> logger_;
};

}  // namespace qc::test::test_common
