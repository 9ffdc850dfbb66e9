/*
 * Keeps a locked two-level table of running-task counters. Starts and ends take the lock
 * exclusively and reach their counter through entry, which makes it if needed, while Get takes it
 * shared and makes nothing. Entries are never erased, so a peak outlives its tasks.
 */
#include "network/peerxnet/taskstat/taskstat.h"

#include <map>
#include <mutex>
#include <shared_mutex>

namespace qc::network::peerxnet::taskstat {

namespace {
// gsMap: node key to start-site label to counter.
struct TaskStatMap {
  std::shared_mutex mtx;
  // The transparent std::less<> lets find take a string_view without building a string.
  std::map<std::string, std::map<std::string, TaskStat, std::less<>>, std::less<>> data;
};
// Never destroyed: a node's last task may still count its end while the
// process exits (the task that stops a node ends after the stop returned).
TaskStatMap& gsMap() {
  static TaskStatMap* m = new TaskStatMap;
  return *m;
}
// The caller must hold mtx exclusively, since this may insert.
TaskStat& entry(std::string_view id, std::string_view label) {
  auto& d = gsMap().data;
  auto n = d.find(id);
  if (n == d.end()) n = d.emplace(std::string(id), std::map<std::string, TaskStat, std::less<>>{}).first;
  auto l = n->second.find(label);
  if (l == n->second.end()) l = n->second.emplace(std::string(label), TaskStat{}).first;
  return l->second;
}
}  // namespace

void inc(std::string_view id, std::string_view label) {
  std::unique_lock<std::shared_mutex> g(gsMap().mtx);
  TaskStat& s = entry(id, label);
  ++s.Num;
  if (s.Num > s.Max) s.Max = s.Num;
}

void dec(std::string_view id, std::string_view label) {
  std::unique_lock<std::shared_mutex> g(gsMap().mtx);
  TaskStat& s = entry(id, label);
  // Num is unsigned: taking one from 0 would wrap to 4294967295.
  if (s.Num > 0) --s.Num;
}

ComplexKey Inc(const ICNode& node, std::string_view label) {
  ComplexKey k{node.GetNodeID().AsBinStr(), std::string(label)};
  inc(k.id, k.Where);
  return k;
}

void ComplexKey::Dec() const { dec(id, Where); }

// Returns a copy made under the lock, so later counting does not change it.
std::optional<TaskStat> Get(std::string_view id, std::string_view label) {
  std::shared_lock<std::shared_mutex> g(gsMap().mtx);
  auto& d = gsMap().data;
  auto n = d.find(id);
  if (n == d.end()) return std::nullopt;
  auto l = n->second.find(label);
  if (l == n->second.end()) return std::nullopt;
  return l->second;
}

std::string Here(qc::util::SourceLocation at) {
  std::string_view f = at.file_name() ? at.file_name() : "???";
  const size_t slash = f.find_last_of('/');
  if (slash != std::string_view::npos) f = f.substr(slash + 1);
  return std::string(f) + ":" + std::to_string(at.line());
}

}  // namespace qc::network::peerxnet::taskstat
