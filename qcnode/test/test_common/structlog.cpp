/*
 * Turns each logger call into a spdlog level and one line of text. levelFor picks the level,
 * slCutNewline strips the trailing line ends that spdlog adds itself, and write passes the line to
 * both sinks, whose own thresholds decide where it appears. Until Init has succeeded logger_ is
 * null, and write and Sync do nothing.
 */
#include "test/test_common/structlog.h"

#include <nlohmann/json.hpp>
#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include "util/strfmt/strfmt.h"

namespace qc::test::test_common {

namespace {

std::string_view slCutNewline(std::string_view s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

}  // namespace

LoggerRuntimeStructured::~LoggerRuntimeStructured() { Sync(); }

Error LoggerRuntimeStructured::Init(int64_t sizeMB) {
  if (Path.empty()) Path = "./allLog.log";
  const size_t mb = sizeMB > 0 ? static_cast<size_t>(sizeMB) : 1;
  try {
    auto out = std::make_shared<spdlog::sinks::stdout_sink_mt>();
    out->set_level(spdlog::level::warn);
    out->set_pattern("%v");
    // A sizeMB of 5 gives 5 * 1024 * 1024 = 5242880 bytes per file; 3 bounds the rotated files
    // kept.
    auto file = std::make_shared<spdlog::sinks::rotating_file_sink_mt>(Path, mb * 1024 * 1024, 3);
    file->set_level(spdlog::level::debug);
    file->set_pattern("%v");
    logger_ = std::make_shared<spdlog::logger>("qcnode", spdlog::sinks_init_list{out, file});
    // A spdlog logger starts at info level, which would drop debug lines before the file sink sees
    // them.
    logger_->set_level(spdlog::level::debug);
  } catch (const std::exception& e) {
    logger_.reset();
    return Error::Text(util::strfmt::Sprintf("structured log %s: %s", Path, e.what()));
  }
  return {};
}

void LoggerRuntimeStructured::Sync() {
  if (!logger_) return;
  try {
    logger_->flush();
  } catch (const std::exception&) {
  }
}

// A message the categorised logger would print becomes a warning and so reaches both outputs. With
// IgnoreClogLevel the others go to the file alone: level 6 as info, level 7 as debug.
int LoggerRuntimeStructured::levelFor(util::clog::Bits bmask, unsigned level) const {
  if (util::clog::WouldPrint(bmask, level)) return spdlog::level::warn;
  if (!IgnoreClogLevel) return -1;
  return level < 7 ? spdlog::level::info : spdlog::level::debug;
}

void LoggerRuntimeStructured::write(int spdLevel, std::string_view msg, const std::string& pairs) {
  // Print passes levelFor's -1 straight through and relies on this test.
  if (!logger_ || spdLevel < 0) return;
  try {
    if (pairs.empty()) {
      // The message is an argument, not the format, so braces in it are printed as they are.
      logger_->log(static_cast<spdlog::level::level_enum>(spdLevel), "{}", msg);
    } else {
      logger_->log(static_cast<spdlog::level::level_enum>(spdLevel), "{}\t{}", msg, pairs);
    }
  } catch (const std::exception&) {
  }
}

void LoggerRuntimeStructured::Print(util::clog::Bits bmask, unsigned level, std::string_view msg) {
  write(levelFor(bmask, level), slCutNewline(msg), {});
}

void LoggerRuntimeStructured::Printf(util::clog::Bits bmask, unsigned level, std::string_view format,
                                     util::clog::Args args) {
  const int l = levelFor(bmask, level);
  // Leaves before any formatting is done for a line that would be dropped.
  if (l < 0) return;
  write(l, slCutNewline(util::strfmt::Format(format, args)), {});
}

void LoggerRuntimeStructured::Printw(util::clog::Bits bmask, unsigned level, bool line, std::string_view msg,
                                     util::clog::Args keysAndValues) {
  const int l = levelFor(bmask, level);
  if (l < 0) return;
  nlohmann::ordered_json obj = nlohmann::ordered_json::object();
  obj["bmask"] = bmask.value();
  obj["level"] = level;
  // A last key without a value is left out: five arguments give two pairs. A repeated key, or one
  // named "bmask" or "level", replaces the earlier value.
  for (size_t i = 0; i + 1 < keysAndValues.size(); i += 2) {
    obj[util::strfmt::Format("%v", keysAndValues.subspan(i, 1))] =
        util::strfmt::Format("%v", keysAndValues.subspan(i + 1, 1));
  }
  if (line) {
    std::string stack;
    for (const std::string& f : util::clog::GetStack(32, true)) stack += f + "\n";
    obj["stack"] = stack;
  }
  // Bytes that are not valid UTF-8 are replaced; otherwise dump would throw, and it runs outside
  // the try block in write.
  write(l, slCutNewline(msg), obj.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
}

void LoggerRuntimeStructured::RawPrint(std::string_view msg) { write(spdlog::level::warn, slCutNewline(msg), {}); }

void LoggerRuntimeStructured::RawPrintf(std::string_view format, util::clog::Args args) {
  write(spdlog::level::warn, slCutNewline(util::strfmt::Format(format, args)), {});
}

}  // namespace qc::test::test_common
