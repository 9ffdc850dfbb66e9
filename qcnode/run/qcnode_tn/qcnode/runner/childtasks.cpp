/*
 * Tasks sit in a list guarded by one mutex: each thread marks its own entry done, and joins happen
 * outside the lock.
 */
#include "run/qcnode_tn/qcnode/runner/childtasks.h"

#include <vector>

namespace qc::run::qcnode_tn::qcnode::runner {

ChildTasks::~ChildTasks() { CloseAndWait(); }

void ChildTasks::reapLocked(std::list<std::thread>& out) {
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    // Done is set under mu_ as the thread's last step, so joining a thread taken here waits only
    // for its exit.
    if ((*it)->done && (*it)->thread.joinable()) {
      out.push_back(std::move((*it)->thread));
      it = tasks_.erase(it);
    } else {
      ++it;
    }
  }
}

void ChildTasks::Start(std::function<void()> run, std::function<void()> close) {
  std::list<std::thread> ended;
  auto e = std::make_shared<entry>();
  e->close = std::move(close);
  {
    std::lock_guard lk(mu_);
    reapLocked(ended);
    tasks_.push_back(e);
    // The thread starts under the lock, so it is stored before it can end.
    std::weak_ptr<entry> self = e;
    e->thread = std::thread([this, self, run = std::move(run)] {
      run();
      std::lock_guard done(mu_);
      if (auto s = self.lock()) s->done = true;
    });
  }
  for (std::thread& t : ended) t.join();
}

void ChildTasks::CloseAndWait() {
  std::vector<std::shared_ptr<entry>> all;
  {
    std::lock_guard lk(mu_);
    // Emptying the list first lets the joins below run without mu_, which an ending task needs;
    // holding it would deadlock.
    all.assign(tasks_.begin(), tasks_.end());
    tasks_.clear();
  }
  // Every close goes out before the first join, so tasks wind down together.
  for (const auto& e : all) {
    if (e->close) e->close();
  }
  for (const auto& e : all) {
    if (e->thread.joinable()) e->thread.join();
  }
}

size_t ChildTasks::Running() const {
  std::lock_guard lk(mu_);
  size_t n = 0;
  // Drops to 0 once CloseAndWait takes the list, even while threads still run.
  for (const auto& e : tasks_) n += e->done ? 0 : 1;
  return n;
}

ChildTasks& RunChildTasks() {
  // Never deleted, so process exit does not join its tasks; CloseAndWait must be called.
  static ChildTasks* t = new ChildTasks();
  return *t;
}

}  // namespace qc::run::qcnode_tn::qcnode::runner
