// The tasks a run starts beside its own node (instant nodes, each on a
// thread of its own). Each task comes with its close request; the runner's
// shutdown asks every task still running to close and joins them all, so no
// task outlives the run that started it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

namespace qc::run::qcnode_tn::qcnode::runner {

class ChildTasks {
 public:
  ChildTasks() = default;
  ~ChildTasks();
  ChildTasks(const ChildTasks&) = delete;
  ChildTasks& operator=(const ChildTasks&) = delete;

  // Runs `run` on a new thread; `close` asks it to end (from any thread,
  // any number of times; it must not wait for the task). Threads of tasks
  // that have ended are joined here first.
  void Start(std::function<void()> run, std::function<void()> close);
  // Asks every running task to close, then joins every thread.
  void CloseAndWait();
  // The tasks that have not ended yet.
  size_t Running() const;

 private:
  struct entry {
    std::thread thread;
    std::function<void()> close;
    bool done = false;
  };
  void reapLocked(std::list<std::thread>& out);

  mutable std::mutex mu_;
  std::list<std::shared_ptr<entry>> tasks_;
};

// The tasks of the process's runner.
ChildTasks& RunChildTasks();

}  // namespace qc::run::qcnode_tn::qcnode::runner
