#include "util/swatch/swatch.h"

#include "util/clog/stack.h"
#include "util/strfmt/strfmt.h"

namespace qc::util::swatch {
std::string DurationString(Duration d) { return strfmt::DurationText(d.count()); }

Stopwatches::Stopwatches(Clock now) : now_(std::move(now)) {
  if (!now_) {
    now_ = [] { return std::chrono::duration_cast<Duration>(std::chrono::steady_clock::now().time_since_epoch()); };
  }
}

void Stopwatches::Start(std::string_view name) {
  std::lock_guard lock(mtxWatches);
  auto it = Watches.find(name);
  if (it == Watches.end()) {
    Watches.emplace(std::string(name), watchInfo{true, now(), Duration{0}});
    return;
  }
  if (!it->second.running) {
    it->second.running = true;
    it->second.prevTime = now();
  }
}

void Stopwatches::Stop(std::string_view name) {
  std::lock_guard lock(mtxWatches);
  auto it = Watches.find(name);
  if (it == Watches.end() || !it->second.running) return;
  it->second.running = false;
  it->second.duration += now() - it->second.prevTime;
}

void Stopwatches::Add(std::string_view name, Duration d) {
  std::lock_guard lock(mtxWatches);
  auto it = Watches.find(name);
  if (it == Watches.end()) {
    Watches.emplace(std::string(name), watchInfo{false, Duration{0}, d});
    return;
  }
  it->second.duration += d;
}

void Stopwatches::Clear(std::string_view name) {
  std::lock_guard lock(mtxWatches);
  auto it = Watches.find(name);
  if (it == Watches.end()) return;
  it->second.duration = Duration{0};
  if (it->second.running) it->second.prevTime = now();
}

void Stopwatches::ClearPrefix(std::string_view prefix) {
  std::lock_guard lock(mtxWatches);
  for (auto& [name, w] : Watches) {
    if (!name.starts_with(prefix)) continue;
    w.duration = Duration{0};
    if (w.running) w.prevTime = now();
  }
}

Duration Stopwatches::GetTime(std::string_view name) {
  std::lock_guard lock(mtxWatches);
  auto it = Watches.find(name);
  if (it == Watches.end()) return Duration{0};
  Duration d = it->second.duration;
  if (it->second.running) d += now() - it->second.prevTime;
  return d;
}

std::string Stopwatches::GetTimeU(std::string_view name) {
  std::string s = DurationString(GetTime(name));
  for (size_t p = s.find("\xC2\xB5s"); p != std::string::npos; p = s.find("\xC2\xB5s", p)) s.replace(p, 3, "us");
  return s;
}

std::vector<std::string> Stopwatches::GetWatches() {
  std::lock_guard lock(mtxWatches);
  std::vector<std::string> out;
  out.reserve(Watches.size());
  for (const auto& [name, w] : Watches) out.push_back(name);
  return out;
}

Stopwatches& Default() {
  static auto* w = new Stopwatches();
  return *w;
}
void Start(std::string_view name) { Default().Start(name); }
void Stop(std::string_view name) { Default().Stop(name); }
void Add(std::string_view name, Duration d) { Default().Add(name, d); }
void Clear(std::string_view name) { Default().Clear(name); }
Duration GetTime(std::string_view name) { return Default().GetTime(name); }
std::string GetTimeU(std::string_view name) { return Default().GetTimeU(name); }
std::vector<std::string> GetWatches() { return Default().GetWatches(); }

namespace {
struct Counters {
  std::mutex mtxProfCount;
  std::map<std::string, int64_t, std::less<>> profCounts;
  std::map<std::string, std::map<std::string, int64_t, std::less<>>, std::less<>> profGroupCounts;
  std::map<std::string, int64_t, std::less<>> profGlobals;
};
Counters& counters() {
  static auto* c = new Counters();
  return *c;
}
}  // namespace

namespace detail {
void startProf(std::string_view watch) { Default().Start(watch); }
void stopProf(std::string_view watch) { Default().Stop(watch); }
void increase(std::string_view counter) {
  Counters& c = counters();
  std::lock_guard lock(c.mtxProfCount);
  auto it = c.profCounts.find(counter);
  if (it == c.profCounts.end()) it = c.profCounts.emplace(std::string(counter), 0).first;
  ++it->second;
}
void increaseGroup(std::string_view group, std::string_view counter) {
  Counters& c = counters();
  std::lock_guard lock(c.mtxProfCount);
  auto g = c.profGroupCounts.find(group);
  if (g == c.profGroupCounts.end()) g = c.profGroupCounts.emplace(std::string(group), decltype(g->second){}).first;
  auto it = g->second.find(counter);
  if (it == g->second.end()) it = g->second.emplace(std::string(counter), 0).first;
  ++it->second;
}
}  // namespace detail

std::string ProfTime(std::string_view section) { return GetTimeU("pf_" + std::string(section)); }

int64_t ProfGlobal(std::string_view counter) {
  Counters& c = counters();
  std::lock_guard lock(c.mtxProfCount);
  auto it = c.profGlobals.find(counter);
  return it == c.profGlobals.end() ? 0 : it->second;
}

int64_t ProfCount(std::string_view counter) {
  Counters& c = counters();
  std::lock_guard lock(c.mtxProfCount);
  auto it = c.profCounts.find(counter);
  return it == c.profCounts.end() ? 0 : it->second;
}

std::vector<std::string> ProfGroupKeys(std::string_view group) {
  Counters& c = counters();
  std::lock_guard lock(c.mtxProfCount);
  std::vector<std::string> out;
  auto g = c.profGroupCounts.find(group);
  if (g == c.profGroupCounts.end()) return out;
  for (const auto& [name, n] : g->second) out.push_back(name);
  return out;
}

int64_t ProfGroupCount(std::string_view group, std::string_view counter) {
  Counters& c = counters();
  std::lock_guard lock(c.mtxProfCount);
  auto g = c.profGroupCounts.find(group);
  if (g == c.profGroupCounts.end()) return 0;
  auto it = g->second.find(counter);
  return it == g->second.end() ? 0 : it->second;
}

void ClearProfAll() {
  {
    Counters& c = counters();
    std::lock_guard lock(c.mtxProfCount);
    c.profCounts.clear();
    c.profGroupCounts.clear();
  }
  Default().ClearPrefix("pf_");
}

__attribute__((noinline)) std::string GetCallers(int skip, int depth) {
  if (skip <= 0 || depth <= 0) return "[too_shallow_depth]";
  // Frame 0 of CallStack is GetCallers itself, so frame `skip` is `skip`
  // levels above it.
  const auto frames = clog::CallStack(skip, depth);
  if (frames.empty()) return "[unknown]";
  std::string out;
  for (const auto& f : frames) {
    const size_t p = f.file.rfind('/');
    out += strfmt::Sprintf("[%s:%d]", p == std::string::npos ? f.file : f.file.substr(p + 1), f.line);
  }
  return out;
}

}  // namespace qc::util::swatch
