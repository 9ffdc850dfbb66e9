// Named stopwatches, a thread's CPU clock and profiling counters.
//
// Stopwatches add up the intervals between Start and Stop under a name.
// Profiling (Prof, counters, handler wrappers) applies to one node of the
// process, the one whose tag equals MyTag, and only while ProfileCPU is on;
// otherwise each profiling call costs two comparisons and no allocation.
// Profiling stopwatches are named "pf_" + section.
//
// Every operation is safe from any thread: one lock guards the stopwatches,
// another the counters (never held together). The settings are written
// before the node's threads run and read without a lock.
#pragma once

#include <pthread.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/cerrors/error.h"

namespace qc::util::swatch {

using Duration = std::chrono::nanoseconds;

// Duration text: "1m30.5s", "1.5ms", "0s"; microseconds are written "µs".
std::string DurationString(Duration d);

// A set of named stopwatches over a clock (monotonic by default).
class Stopwatches {
 public:
  using Clock = std::function<Duration()>;
  explicit Stopwatches(Clock now = nullptr);

  // Unknown name: a new running watch; stopped: running from now; running: unchanged.
  void Start(std::string_view name);
  // A running watch stops and adds its interval; otherwise nothing (no watch is made).
  void Stop(std::string_view name);
  // Adds `d` to the total; an unknown name becomes a stopped watch with that total.
  void Add(std::string_view name, Duration d);
  // Sets the total to 0; a running watch's interval restarts now.
  void Clear(std::string_view name);
  // The total, with the running interval; 0 for an unknown name.
  Duration GetTime(std::string_view name);
  // GetTime as duration text with "us" for microseconds; "0s" for an unknown name.
  std::string GetTimeU(std::string_view name);
  // All names, in byte order.
  std::vector<std::string> GetWatches();
  // Clears every watch whose name begins with `prefix`.
  void ClearPrefix(std::string_view prefix);

 private:
  struct watchInfo {
    bool running = false;
    Duration prevTime{0};
    Duration duration{0};
  };
  Duration now() const { return now_(); }

  Clock now_;
  std::mutex mtxWatches;
  std::map<std::string, watchInfo, std::less<>> Watches;
};

// A CPU-time clock read: 0 when it cannot be read.
inline Duration ReadCpuClock(clockid_t id) {
  timespec t{};
  if (clock_gettime(id, &t) != 0) return Duration{0};
  return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
}

// The CPU time the calling thread has used so far (user and system time,
// CLOCK_THREAD_CPUTIME_ID): unlike the wall clock it stands still while the
// thread waits for a processor, so work timed by it takes about as long on a
// busy machine as on a quiet one, and it never runs ahead of the wall clock.
inline Duration ThreadCpuTime() { return ReadCpuClock(CLOCK_THREAD_CPUTIME_ID); }

// The CPU time clock of the thread that made it, readable from any thread
// while that thread lives.
class ThreadCpuClock {
 public:
  ThreadCpuClock() { (void)pthread_getcpuclockid(pthread_self(), &id_); }
  // That thread's CPU time so far (ThreadCpuTime on it).
  Duration Now() const { return ReadCpuClock(id_); }

 private:
  clockid_t id_ = CLOCK_THREAD_CPUTIME_ID;
};

// The process-wide stopwatches.
Stopwatches& Default();
void Start(std::string_view name);
void Stop(std::string_view name);
void Add(std::string_view name, Duration d);
void Clear(std::string_view name);
Duration GetTime(std::string_view name);
std::string GetTimeU(std::string_view name);
std::vector<std::string> GetWatches();

// Profiling settings.
inline std::atomic<bool> ProfileCPU{false};
inline std::atomic<bool> ProfileDb{false};
inline std::atomic<int> MyTag{0};
inline std::string MyStorage = "?";  // database path of the profiled node

inline bool profiled(int tag) {
  return ProfileCPU.load(std::memory_order_relaxed) && tag == MyTag.load(std::memory_order_relaxed);
}

namespace detail {
void startProf(std::string_view watch);
void stopProf(std::string_view watch);
void increase(std::string_view counter);
void increaseGroup(std::string_view group, std::string_view counter);
}  // namespace detail

// The profiling stopwatch a section runs under; empty when profiling did not apply.
struct HoldProf {
  std::string watch;

  // Stops the held stopwatch.
  void End(int tag) const {
    if (profiled(tag) && !watch.empty()) detail::stopProf(watch);
  }
  // Stops the held stopwatch and holds and starts "pf_" + section instead.
  void Next(int tag, std::string_view section) {
    if (!profiled(tag)) return;
    if (!watch.empty()) detail::stopProf(watch);
    watch = "pf_";
    watch += section;
    detail::startProf(watch);
  }
};

// Starts "pf_" + section and holds its name.
inline HoldProf Prof(int tag, std::string_view section) {
  HoldProf h;
  if (profiled(tag)) {
    h.watch = "pf_";
    h.watch += section;
    detail::startProf(h.watch);
  }
  return h;
}

inline void IncreaseProfCount(int tag, std::string_view counter) {
  if (profiled(tag)) detail::increase(counter);
}
inline void IncreaseProfGroupCount(int tag, std::string_view group, std::string_view counter) {
  if (profiled(tag)) detail::increaseGroup(group, counter);
}

// Readers and clearing (not filtered by tag).
std::string ProfTime(std::string_view section);
int64_t ProfGlobal(std::string_view counter);
int64_t ProfCount(std::string_view counter);
std::vector<std::string> ProfGroupKeys(std::string_view group);
int64_t ProfGroupCount(std::string_view group, std::string_view counter);
// Empties the counters, then clears every "pf_" stopwatch.
void ClearProfAll();

// Handler wrappers: each call counts `counter` in `group`, runs the handler
// under the profiling stopwatch "pf_" + counter and returns its error.
template <class... A, class F>
std::function<Error(A...)> wrapFunc(int tag, std::string group, std::string counter, F f) {
  return [tag, group = std::move(group), counter = std::move(counter), f = std::move(f)](A... a) -> Error {
    IncreaseProfGroupCount(tag, group, counter);
    const HoldProf h = Prof(tag, counter);
    Error err = f(std::forward<A>(a)...);
    h.End(tag);
    return err;
  };
}
template <class A1, class F>
std::function<Error(A1)> WrapFunc1(int tag, std::string group, std::string counter, F f) {
  return wrapFunc<A1>(tag, std::move(group), std::move(counter), std::move(f));
}
template <class A1, class A2, class F>
std::function<Error(A1, A2)> WrapFunc2(int tag, std::string group, std::string counter, F f) {
  return wrapFunc<A1, A2>(tag, std::move(group), std::move(counter), std::move(f));
}
template <class A1, class A2, class A3, class F>
std::function<Error(A1, A2, A3)> WrapFunc3(int tag, std::string group, std::string counter, F f) {
  return wrapFunc<A1, A2, A3>(tag, std::move(group), std::move(counter), std::move(f));
}
// A handler of one argument as one of two; the second is dropped.
template <class A1, class A2, class F>
std::function<Error(A1, A2)> WrapFunc2_1(int tag, std::string group, std::string counter, F f) {
  return wrapFunc<A1, A2>(tag, std::move(group), std::move(counter),
                          [f = std::move(f)](A1 a, A2) -> Error { return f(std::forward<A1>(a)); });
}

// The callers as "[file:line]" texts joined without separators: frames
// `skip` to `skip` + `depth` - 1 levels above GetCallers (1 is its caller).
// "[unknown]" when not even the first exists; "[too_shallow_depth]" for a
// skip or depth of 0 or less.
std::string GetCallers(int skip, int depth);

}  // namespace qc::util::swatch
