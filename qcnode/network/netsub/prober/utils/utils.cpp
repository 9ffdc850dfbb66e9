/*
 * Builds each line of the peer network's logger and hands it to the categorised logger. The timed
 * form first compares the clock with the last time stored for its flag value and then goes through
 * the same formatting step. Reports skip both and go straight to the warning list.
 */
#include "network/netsub/prober/utils/utils.h"

#include <chrono>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "util/warntext/warntext.h"

namespace qc::network::netsub::prober::utils::detail {

namespace clog = qc::util::clog;

namespace {
std::string_view baseName(std::string_view path) {
  const size_t slash = path.find_last_of('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// lastPrints: the time of the last PrintAfterTime per flag value, under mu.
std::mutex lastPrintsMu;
// Built on first use, so it is ready even for a print during static initialisation. Callers hold
// lastPrintsMu.
std::unordered_map<bool, int64_t>& lastPrints() {
  static std::unordered_map<bool, int64_t> m;
  return m;
}
int64_t steadyNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}
}  // namespace

// A steady clock, so setting the system time neither stretches nor cuts an interval.
int64_t (*NowNanos)() = steadyNanos;

void printTime(Flag flag, bool alwaystime, uint64_t level, const qc::util::SourceLocation& where,
               std::string_view prefix, std::string_view format, clog::Args args) {
  (void)alwaystime;
  if (!On(flag)) return;
  const unsigned lvl = static_cast<unsigned>(level);
  // Asked before the format and argument list are built, which spares that work for a hidden line.
  if (!clog::WouldPrint(clog::CL_PeerXNet, lvl)) return;
  const char* fileName = where.file_name();
  const bool known = fileName != nullptr && *fileName != 0;
  const std::string_view file = known ? baseName(fileName) : std::string_view("???");
  const int line = known ? static_cast<int>(where.line()) : 0;
  std::string full = "[PX] %s:%d: ";
  full.append(prefix);
  full.append(format);
  std::vector<qc::util::strfmt::Arg> all;
  // File and line must come first, in the order of the two directives that open the format.
  all.reserve(args.size() + 2);
  all.emplace_back(file);
  all.emplace_back(line);
  all.insert(all.end(), args.begin(), args.end());
  clog::Printv(clog::CL_PeerXNet, lvl, false, full, all);
}

void printAfterTime(Flag flag, double intervalInSeconds, const qc::util::SourceLocation& where,
                    std::string_view format, clog::Args args) {
  bool seen = false;
  int64_t last = 0;
  {
    std::lock_guard<std::mutex> g(lastPrintsMu);
    auto it = lastPrints().find(flag);
    if (it != lastPrints().end()) {
      seen = true;
      last = it->second;
    }
  }
  const int64_t now = NowNanos();
  // A suppressed call stores nothing, so the interval runs from the last call that got through.
  // The first call for a flag value always passes.
  if (seen && static_cast<double>(now - last) / 1e9 < intervalInSeconds) return;
  printTime(flag, false, CLOG_LEVEL.load(std::memory_order_relaxed), where, {}, format, args);
  std::lock_guard<std::mutex> g(lastPrintsMu);
  lastPrints()[flag] = now;
}

void report(std::string_view format, clog::Args args) {
  qc::util::warntext::AddWarnText(qc::util::strfmt::Format(format, args));
}

}  // namespace qc::network::netsub::prober::utils::detail
