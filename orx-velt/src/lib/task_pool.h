// The program's asynchronous runtime: a pool of worker threads that runs
// posted tasks. It keeps idle workers for reuse and starts another one when
// every worker is busy (up to `max_threads`; beyond that tasks wait in
// order), so long downloads do not hold up other commands. The destructor
// waits for every posted task. post() and wait_idle() are thread-safe.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace velt::lib {

class TaskPool {
 public:
  explicit TaskPool(size_t max_threads = 64);
  ~TaskPool();
  TaskPool(const TaskPool&) = delete;
  TaskPool& operator=(const TaskPool&) = delete;

  void post(std::function<void()> task);
  // Blocks until no task is queued or running.
  void wait_idle();

 private:
  void worker();
  size_t max_threads_;
  std::mutex mu_;
  std::condition_variable cv_, idle_cv_;
  std::deque<std::function<void()>> queue_;
  std::vector<std::thread> threads_;
  size_t idle_ = 0, running_ = 0;
  bool stopping_ = false;
};

}  // namespace velt::lib
