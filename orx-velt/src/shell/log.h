// The shell's logging facility: records at Info and above go, with a UTC
// time stamp, their target and level, to standard output, to the
// application's log file, to a second file "orx.log" in the same folder and
// to an optional web-view sink (the event "log://log"). A log file that has
// grown past the size limit (40,000 bytes) is started afresh; no back-up is
// kept. Thread-safe.
#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>

namespace velt::shell {

enum class LogLevel { Trace = 0, Debug = 1, Info = 2, Warn = 3, Error = 4 };

class Log {
 public:
  static constexpr uint64_t kMaxFileBytes = 40000;
  // Log files "<app_name>.log" and "orx.log" in `dir` (created when missing).
  Log(std::filesystem::path dir, std::string app_name, bool to_stdout = true);
  ~Log();
  Log(const Log&) = delete;
  Log& operator=(const Log&) = delete;

  // Receives every written record (level number, formatted line).
  void set_webview_sink(std::function<void(int level, const std::string& line)> sink);
  void write(LogLevel level, const std::string& target, const std::string& text);

  const std::filesystem::path& dir() const { return dir_; }
  std::filesystem::path app_file() const { return dir_ / (app_name_ + ".log"); }
  std::filesystem::path orx_file() const { return dir_ / "orx.log"; }

 private:
  void write_file(std::FILE*& f, const std::filesystem::path& p, const std::string& line);

  std::mutex mu_;
  std::filesystem::path dir_;
  std::string app_name_;
  bool to_stdout_;
  std::FILE* app_ = nullptr;
  std::FILE* orx_ = nullptr;
  std::function<void(int, const std::string&)> sink_;
};

}  // namespace velt::shell
