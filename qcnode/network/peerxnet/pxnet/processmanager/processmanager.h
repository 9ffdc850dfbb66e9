// The node's periodic jobs: each job runs its work in a task of its own,
// waiting a drawn interval before every run, until it is stopped.
//
// Stop and StopAll end the jobs and wait for their tasks, but never longer
// than a running work takes: a waiting job ends at once. Stopping a job
// twice, or stopping after StopAll, does nothing. The destructor stops
// every job, so no job outlives its manager. Thread-safe; a job's work must
// not stop its own manager.
#pragma once

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include "types/core/round.h"
#include "util/cerrors/error.h"

namespace qc::network::peerxnet::pxnet::processmanager {

using types::TimeDuration;

struct IntervalRange {
  TimeDuration Low, High;
};

class Process {
 public:
  Process(IntervalRange r, std::function<void()> work);
  // The wait before the next run.
  TimeDuration calculateInterval() const;
  IntervalRange Range() const { return range_; }

 private:
  friend class ProcessManager;
  void start();
  void quit();
  IntervalRange range_;
  std::function<void()> work_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool quit_ = false;
  std::thread task_;
};

class ProcessManager {
 public:
  ProcessManager() = default;
  ~ProcessManager();
  ProcessManager(const ProcessManager&) = delete;
  ProcessManager& operator=(const ProcessManager&) = delete;

  // Registers a job under the next number (1, 2, ...) and starts it.
  Error RunProcess(IntervalRange r, std::function<void()> work);
  void Stop(int number);
  void StopAll();
  size_t Count();

 private:
  std::mutex lock;
  std::map<int, std::unique_ptr<Process>> processes;
};

}  // namespace qc::network::peerxnet::pxnet::processmanager
