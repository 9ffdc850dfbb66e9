// Timed callbacks: the node thread's only way to wait, and the way other
// tasks hand work to it.
#include <algorithm>

#include "network/netfacade.h"
#include "util/swatch/swatch.h"

namespace qc::network {

namespace swatch = util::swatch;

namespace {
// The caller of the public scheduling operation, for the profiler.
std::string alarmCaller(int tag) {
  // Only a profiled tag pays for the stack walk. Others get an empty string, which addAlarm then
  // leaves unused.
  if (!swatch::profiled(tag)) return {};
  return swatch::GetCallers(3, 1);
}
}  // namespace

void NetFacade::AddSleepCallback(const std::string& id, TimeDuration sleepTime, std::any arg, FnAlarm cb) {
  addAlarm(id, GetLocalTime() + sleepTime.ns, std::move(arg), std::move(cb), alarmCaller(static_cast<int>(Tag)));
}

// The network time is turned into local time once, here, because the list is sorted by local time.
// A later change of the clock offset does not move an entry already stored.
void NetFacade::AddAlarmCallback(const std::string& id, NetworkTime alarmTime, std::any arg, FnAlarm cb) {
  addAlarm(id, timer.GetLocalTimeFromNetworkTime(alarmTime), std::move(arg), std::move(cb),
           alarmCaller(static_cast<int>(Tag)));
}

// With no id the entry is not indexed, so it cannot be updated or removed by id. Time 0 puts it
// ahead of entries with a positive time, behind earlier dispatches.
void NetFacade::DispatchCallback(std::any arg, FnAlarm cb) {
  addAlarm({}, 0, std::move(arg), std::move(cb), alarmCaller(static_cast<int>(Tag)));
}

void NetFacade::UpdateSleepCallbackTime(const std::string& id, TimeDuration sleepTime) {
  updateAlarm(id, GetLocalTime() + sleepTime.ns);
}

void NetFacade::UpdateAlarmCallbackTime(const std::string& id, NetworkTime alarmTime) {
  updateAlarm(id, timer.GetLocalTimeFromNetworkTime(alarmTime));
}

void NetFacade::addAlarm(const std::string& id, LocalTime alarmTime, std::any arg, FnAlarm cb,
                         const std::string& where) {
  const int tag = static_cast<int>(Tag);
  FnAlarm wrapped;
  // Whether a callback is profiled is settled when it is added. The wrapper itself is never empty,
  // so it has to test cb before the call.
  if (swatch::profiled(tag)) {
    swatch::IncreaseProfGroupCount(tag, "addAlarmCallback", where);
    wrapped = [tag, where, cb = std::move(cb)](const std::any& a) -> Error {
      swatch::IncreaseProfGroupCount(tag, "callAlarmCallback", where);
      const swatch::HoldProf h = swatch::Prof(tag, where);
      Error e = cb ? cb(a) : Error();
      h.End(tag);
      return e;
    };
  } else {
    wrapped = std::move(cb);
  }
  std::lock_guard g(mtxAlarms);
  // A pending id wins over a new entry: the later call is dropped silently, with its argument and
  // callback.
  if (!id.empty() && !alarmCallbackIndex.insert(id).second) return;
  // upper_bound keeps equal times in the order added: with times 5, 5, 7 a new 5 goes in at index
  // 2.
  auto pos = std::upper_bound(alarmCallbacks.begin(), alarmCallbacks.end(), alarmTime,
                              [](LocalTime t, const alarmCallback& c) { return t < c.alarmTime; });
  alarmCallbacks.insert(pos, alarmCallback{id, alarmTime, std::move(arg), std::move(wrapped)});
}

void NetFacade::updateAlarm(const std::string& id, LocalTime alarmTime) {
  if (id.empty()) return;
  std::lock_guard g(mtxAlarms);
  if (!alarmCallbackIndex.count(id)) return;
  auto it = std::find_if(alarmCallbacks.begin(), alarmCallbacks.end(),
                         [&](const alarmCallback& c) { return c.id == id; });
  if (it == alarmCallbacks.end()) return;
  // The entry is taken out before its time changes. Changing it in place would break the sort
  // order that the binary search below relies on.
  alarmCallback moved = std::move(*it);
  alarmCallbacks.erase(it);
  moved.alarmTime = alarmTime;
  auto pos = std::upper_bound(alarmCallbacks.begin(), alarmCallbacks.end(), alarmTime,
                              [](LocalTime t, const alarmCallback& c) { return t < c.alarmTime; });
  alarmCallbacks.insert(pos, std::move(moved));
}

// An entry already taken by callAlarmCallbacks has left the index, so removing it here does
// nothing and it still runs.
void NetFacade::RemoveAlarmCallback(const std::string& id) {
  if (id.empty()) return;
  std::lock_guard g(mtxAlarms);
  if (!alarmCallbackIndex.erase(id)) return;
  alarmCallbacks.erase(std::remove_if(alarmCallbacks.begin(), alarmCallbacks.end(),
                                      [&](const alarmCallback& c) { return c.id == id; }),
                       alarmCallbacks.end());
}

size_t NetFacade::PendingAlarmCount() {
  std::lock_guard g(mtxAlarms);
  return alarmCallbacks.size();
}

// Due entries are moved out under the lock and run after its release, so a callback can itself
// add, update or remove alarms. What it adds waits for the next call, even with delay 0.
void NetFacade::callAlarmCallbacks(LocalTime curTime) {
  std::vector<alarmCallback> due;
  {
    std::lock_guard g(mtxAlarms);
    size_t n = 0;
    while (n < alarmCallbacks.size() && alarmCallbacks[n].alarmTime <= curTime) ++n;
    if (n == 0) return;
    due.reserve(n);
    for (size_t i = 0; i < n; ++i) {
      // The id is freed before its callback runs, which lets the callback schedule itself again
      // under the same id.
      if (!alarmCallbacks[i].id.empty()) alarmCallbackIndex.erase(alarmCallbacks[i].id);
      due.push_back(std::move(alarmCallbacks[i]));
    }
    alarmCallbacks.erase(alarmCallbacks.begin(), alarmCallbacks.begin() + static_cast<std::ptrdiff_t>(n));
  }
  // A callback's error is discarded so that the rest of the batch still runs.
  for (auto& c : due)
    if (c.callback) (void)c.callback(c.arg);
}

}  // namespace qc::network
