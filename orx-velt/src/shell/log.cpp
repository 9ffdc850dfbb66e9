/*
 * Formats each record once and passes the same line to the outputs in turn, with `mu_` held for
 * the stream and file writes. Files are opened at their first record and flushed after each one; a
 * file that cannot be opened is skipped without stopping the other outputs.
 */
#include "shell/log.h"

#include <ctime>
#include <system_error>

namespace velt::shell {

namespace fs = std::filesystem;

namespace {

const char* level_name(LogLevel l) {
  switch (l) {
    case LogLevel::Trace: return "TRACE";
    case LogLevel::Debug: return "DEBUG";
    case LogLevel::Info: return "INFO";
    case LogLevel::Warn: return "WARN";
    case LogLevel::Error: return "ERROR";
  }
  return "INFO";
}

std::string utc_stamp() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char b[32];
  std::strftime(b, sizeof b, "[%Y-%m-%d][%H:%M:%S]", &tm);
  return b;
}

}  // namespace

Log::Log(fs::path dir, std::string app_name, bool to_stdout)
    : dir_(std::move(dir)), app_name_(std::move(app_name)), to_stdout_(to_stdout) {
  std::error_code ec;
  fs::create_directories(dir_, ec);
}

Log::~Log() {
  if (app_) std::fclose(app_);
  if (orx_) std::fclose(orx_);
}

void Log::set_webview_sink(std::function<void(int, const std::string&)> sink) {
  std::lock_guard lk(mu_);
  sink_ = std::move(sink);
}

// Call with `mu_` held. The size is taken by path before writing, so a removed file is noticed,
// and a file may pass the limit by one record: at exactly 40,000 bytes it still grows, and the
// next record truncates it.
void Log::write_file(std::FILE*& f, const fs::path& p, const std::string& line) {
  std::error_code ec;
  auto size = fs::file_size(p, ec);
  if (f && (ec || size > kMaxFileBytes)) {
    // Past the limit (or removed meanwhile): start the file afresh.
    std::fclose(f);
    f = nullptr;
  }
  if (!f) f = std::fopen(p.c_str(), !ec && size > kMaxFileBytes ? "w" : "a");
  if (!f) return;
  std::fwrite(line.data(), 1, line.size(), f);
  std::fflush(f);
}

void Log::write(LogLevel level, const std::string& target, const std::string& text) {
  if (level < LogLevel::Info) return;
  std::string line = utc_stamp() + "[" + target + "][" + level_name(level) + "] " + text + "\n";
  std::function<void(int, const std::string&)> sink;
  {
    std::lock_guard lk(mu_);
    if (to_stdout_) {
      std::fwrite(line.data(), 1, line.size(), stdout);
      std::fflush(stdout);
    }
    write_file(app_, app_file(), line);
    write_file(orx_, orx_file(), line);
    sink = sink_;
  }
  // Called on a copy after the lock is released, so a sink may itself log without deadlock.
  if (sink) sink(static_cast<int>(level), line.substr(0, line.size() - 1));
}

}  // namespace velt::shell
