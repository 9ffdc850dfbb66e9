/*
 * Runs each job on a thread that alternates between a timed wait on the job's own condition
 * variable and the work. The manager's lock guards only the map of jobs, while each job's mutex
 * guards its quit flag. Jobs are added but not erased before the manager goes, so the stop calls
 * can keep plain pointers after releasing the lock.
 */
#include "network/peerxnet/pxnet/processmanager/processmanager.h"

#include <chrono>

#include "crypto/grand/grand.h"

namespace qc::network::peerxnet::pxnet::processmanager {

Process::Process(IntervalRange r, std::function<void()> work) : range_(r), work_(std::move(work)) {}

TimeDuration Process::calculateInterval() const {
  const int64_t low = range_.Low.ns, high = range_.High.ns;
  if (low > 0 && high > 0) {
    if (high <= low) return TimeDuration(low);  // an empty range: the low end
    return TimeDuration(low + qc::crypto::grand::Rand.Int63n(high - low));
  }
  // A zero end leaves the other end as the fixed interval, even a negative one: low -5 with high 0
  // gives -5, which start() raises to 0.
  if (low == 0) return TimeDuration(high);
  return TimeDuration(high == 0 ? low : 0);
}

void Process::start() {
  std::unique_lock<std::mutex> g(mu_);
  while (!quit_) {
    const int64_t wait = std::max<int64_t>(0, calculateInterval().ns);
    if (cv_.wait_for(g, std::chrono::nanoseconds(wait), [&] { return quit_; })) break;
    // Released during the work so that quit() can set the flag meanwhile; the loop condition sees
    // it after relocking.
    g.unlock();
    if (work_) work_();
    g.lock();
  }
}

void Process::quit() {
  {
    std::lock_guard<std::mutex> g(mu_);
    quit_ = true;
  }
  cv_.notify_all();
  if (task_.joinable()) {
    if (task_.get_id() == std::this_thread::get_id())
      task_.detach();
    else
      task_.join();
  }
}

ProcessManager::~ProcessManager() { StopAll(); }

Error ProcessManager::RunProcess(IntervalRange r, std::function<void()> work) {
  std::lock_guard<std::mutex> g(lock);
  // Size plus one is a free number because stopped jobs stay in the map.
  const int number = static_cast<int>(processes.size()) + 1;
  auto p = std::make_unique<Process>(r, std::move(work));
  Process* raw = p.get();
  processes.emplace(number, std::move(p));
  raw->task_ = std::thread([raw] { raw->start(); });
  return {};
}

void ProcessManager::Stop(int number) {
  Process* p = nullptr;
  {
    std::lock_guard<std::mutex> g(lock);
    auto it = processes.find(number);
    if (it != processes.end()) p = it->second.get();
  }
  // Called without the manager's lock, since it may wait for a long work to finish.
  if (p) p->quit();
}

void ProcessManager::StopAll() {
  std::vector<Process*> all;
  {
    std::lock_guard<std::mutex> g(lock);
    for (auto& [n, p] : processes) all.push_back(p.get());
  }
  for (Process* p : all) p->quit();
}

size_t ProcessManager::Count() {
  std::lock_guard<std::mutex> g(lock);
  return processes.size();
}

}  // namespace qc::network::peerxnet::pxnet::processmanager
