#include "network/jsonrpc/handoff.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "network/jsonrpc/callscope.h"
#include "util/clog/clog.h"

namespace qc::network::jsonrpc {

void RpcBundle::raise(bool& flag) {
  {
    std::lock_guard lk(mu_);
    flag = true;
  }
  cv_.notify_all();
}

void RpcBundle::MarkTaken() { raise(taken_); }

bool RpcBundle::WaitTaken(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lk(mu_);
  cv_.wait_until(lk, deadline, [&] { return taken_ || cancelled_; });
  return taken_;
}

void RpcBundle::answer(std::any value, qc::Error refusal) {
  {
    std::lock_guard lk(mu_);
    if (answered_) return;
    answered_ = true;
    result_ = std::move(value);
    refusal_ = std::move(refusal);
  }
  cv_.notify_all();
}

void RpcBundle::PutResult(std::any value) { answer(std::move(value), {}); }

std::optional<std::any> RpcBundle::WaitResult(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lk(mu_);
  cv_.wait_until(lk, deadline, [&] { return answered_ || cancelled_; });
  if (!answered_) return std::nullopt;
  return result_;
}

void RpcBundle::Cancel() { raise(cancelled_); }

void RpcBundle::WaitAnswered() {
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return answered_; });
}

void RpcBundle::MarkRun() { raise(ran_); }

bool RpcBundle::WaitRunUnanswered(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lk(mu_);
  cv_.wait_until(lk, deadline, [&] { return ran_ || answered_ || cancelled_; });
  return ran_ && !answered_;
}

void RpcBundle::Refuse(qc::Error err) { answer({}, std::move(err)); }

bool RpcBundle::HoldLaterPlace() {
  std::lock_guard lk(mu_);
  if (left_) return false;
  laterPlace_ = true;
  return true;
}

bool RpcBundle::HoldsLaterPlace() {
  std::lock_guard lk(mu_);
  return laterPlace_;
}

bool RpcBundle::LeaveLaterPlace() {
  std::lock_guard lk(mu_);
  left_ = true;
  return std::exchange(laterPlace_, false);
}

bool MainHandOff::unqueue(const RpcBundlePtr& b) {
  auto q = queued_.find(b->client_);
  if (q == queued_.end()) return false;
  auto it = std::find(q->second.begin(), q->second.end(), b);
  if (it == q->second.end()) return false;
  q->second.erase(it);
  if (q->second.empty()) {
    queued_.erase(q);
    // A client whose calls ran keeps its count when its last waiting call
    // goes without running.
    if (auto u = used_.find(b->client_); u != used_.end()) {
      if (u->second.last) keep(b->client_, u->second);
      used_.erase(u);
    }
    if (resting_ == b->client_) resting_.reset();
    else turns_.erase(std::find(turns_.begin(), turns_.end(), b->client_));
  }
  return true;
}

MainHandOff::account MainHandOff::accountOf(const std::string& client) const {
  if (auto u = used_.find(client); u != used_.end()) return u->second;
  account a;
  a.used = clock_;
  // The client whose call runs counts from what it had used when it was
  // taken; a kept one from its record.
  if (client == lastTaken_) {
    a.used = std::max(clock_, lastTakenAcc_.used);
    a.last = lastTakenAcc_.last;
    a.runs = lastTakenAcc_.runs;
  } else if (auto k = kept_.find(client); k != kept_.end()) {
    a.used = std::max(clock_, k->second.acc.used);
    a.last = k->second.acc.last;
    a.runs = k->second.acc.runs;
  }
  return a;
}

MainHandOff::duration MainHandOff::estimate(const account& a) const {
  if (!a.last) return longest_;
  // The longest of late halved at each call run: a client is taken as quick
  // only once several of its calls were, so that an address's first quick
  // call does not make its next, long one count as quick.
  const duration halved = a.runs >= kRunsToTrust ? duration::zero() : longest_ / (int64_t{1} << a.runs);
  return std::max(*a.last, halved);
}

bool MainHandOff::before(const account& a, const account& b) const {
  return a.used + estimate(a) < b.used + estimate(b);
}

RpcBundlePtr MainHandOff::displaceFor(const std::string& client) {
  if (client.empty()) return nullptr;
  auto mine = queued_.find(client);
  const size_t held = mine == queued_.end() ? 0 : mine->second.size();
  // The other named client holding the most places, of those the one served
  // last (the latest in turn of those as low). Calls of no named client are
  // not counted as anyone's places.
  const std::string* top = nullptr;
  size_t topHeld = 0;
  auto consider = [&](const std::string& c) {
    if (c.empty() || c == client) return;
    const size_t n = queued_.at(c).size();
    if (!top || n > topHeld || (n == topHeld && !before(used_.at(c), used_.at(*top)))) {
      top = &c;
      topHeld = n;
    }
  };
  for (const std::string& c : turns_) consider(c);
  if (resting_) consider(*resting_);
  if (!top || topHeld < held + 1) return nullptr;
  // Holding one more than the caller: the places change hands only when the
  // caller's call would be taken first.
  if (topHeld == held + 1 && !before(accountOf(client), used_.at(*top))) return nullptr;
  RpcBundlePtr victim = queued_.at(*top).back();
  (void)unqueue(victim);
  waiting_.erase(victim);
  victim->displaced_ = true;
  return victim;
}

void MainHandOff::Close() {
  std::vector<RpcBundlePtr> waiting;
  {
    std::lock_guard lk(mtxMain_);
    closed_ = true;
    waiting.assign(waiting_.begin(), waiting_.end());
  }
  for (auto& b : waiting) b->Cancel();
}

void MainHandOff::Open() {
  std::lock_guard lk(mtxMain_);
  closed_ = false;
}

void MainHandOff::SetOnQueued(std::function<void()> wake) {
  auto f = wake ? std::make_shared<const std::function<void()>>(std::move(wake)) : nullptr;
  std::lock_guard lk(mtxMain_);
  onQueued_ = std::move(f);
}

int64_t MainHandOff::GetMainEventCount() {
  std::lock_guard lk(mtxCount_);
  return chanMainEventCount_;
}

void MainHandOff::DecMainEventCount() {
  std::lock_guard lk(mtxCount_);
  if (chanMainEventCount_ > 0) --chanMainEventCount_;
}

RpcBundlePtr MainHandOff::TryTake() {
  RpcBundlePtr b;
  {
    std::lock_guard lk(mtxMain_);
    // The client served last comes after those that joined since: a client
    // with more calls waiting has its next one after every other client's
    // that was queued by now and is as low.
    if (resting_) {
      turns_.push_back(std::move(*resting_));
      resting_.reset();
    }
    if (turns_.empty()) return nullptr;
    // The first in turn of those whose count and last call's time are the
    // least; a client that comes from now on starts from no less than the
    // least count of those waiting.
    auto next = turns_.begin();
    duration least = used_.at(*next).used;
    for (auto it = std::next(next); it != turns_.end(); ++it) {
      least = std::min(least, used_.at(*it).used);
      if (before(used_.at(*it), used_.at(*next))) next = it;
    }
    clock_ = std::max(clock_, least);
    std::string client = std::move(*next);
    turns_.erase(next);
    lastTaken_ = client;
    lastTakenAcc_ = used_.at(client);
    auto q = queued_.find(client);
    b = std::move(q->second.front());
    q->second.pop_front();
    b->usedAtTake_ = lastTakenAcc_.used;
    b->runsAtTake_ = lastTakenAcc_.runs;
    if (q->second.empty()) {
      queued_.erase(q);
      used_.erase(client);
    } else {
      resting_ = std::move(client);
    }
  }
  b->MarkTaken();
  return b;
}

void MainHandOff::Ran(const RpcBundlePtr& b, std::chrono::steady_clock::duration took) {
  took = std::max(took, duration::zero());
  size_t gaveUp = 0;
  {
    std::lock_guard lk(mtxMain_);
    recent_.push_back(took);
    if (recent_.size() > kKeptClients) recent_.pop_front();
    longest_ = *std::max_element(recent_.begin(), recent_.end());
    ++runs_;
    // The clock goes on by the time each other client still served then
    // would have had of this call's, had they shared the loop evenly with
    // its client (none when none was): those waiting that would not be done
    // by the clock, and those without calls waiting whose last call would
    // not be (their counts above the clock).
    int64_t sharing = 1;
    for (const auto& [client, acc] : used_)
      if (client != b->client_ && acc.used + estimate(acc) > clock_) ++sharing;
    for (const auto& [client, r] : kept_)
      if (client != b->client_ && r.acc.used > clock_) ++sharing;
    if (sharing > 1) clock_ += took / sharing;
    if (auto u = used_.find(b->client_); u != used_.end()) {
      u->second.used += took;
      u->second.last = took;
      u->second.runs = std::min(u->second.runs + 1, kRunsToTrust);
    } else {
      keep(b->client_, account{b->usedAtTake_ + took, took, std::min(b->runsAtTake_ + 1, kRunsToTrust)});
    }
    if (lastTaken_ == b->client_) lastTaken_.reset();
    gaveUp = takeGivenUp();
  }
  logGivenUp(gaveUp);
}

void MainHandOff::logGivenUp(size_t n) {
  for (size_t i = 0; i < n; ++i)
    if (const auto due = givenUpLine_.Note())
      util::clog::Printf(util::clog::CL_RPC, util::clog::L_MINOR_INFO, false,
                         "RPC: more clients than the %d whose time the hand-off to the loop keeps: the record of "
                         "the one kept first was given up (%d since the last line, %d in all)\n",
                         kKeptClients, due->sinceLine, due->total);
}

void MainHandOff::Run(const RpcBundlePtr& b, const std::function<void()>& run) {
  const auto started = std::chrono::steady_clock::now();
  run();
  Ran(b, std::chrono::steady_clock::now() - started);
  b->MarkRun();
}

void MainHandOff::ServePass(PassBudget& pass, const std::function<void(const RpcBundlePtr&)>& run,
                            const std::function<bool(const RpcBundlePtr&)>& admit) {
  const int64_t n = GetMainEventCount();
  if (n == 0) return;
  if (pass.Begin(PassBudget::Clock::now())) {
    for (int64_t i = 0; i < n && pass.Next(PassBudget::Clock::now()); ++i) {
      RpcBundlePtr b = TryTake();
      if (!b) break;
      DecMainEventCount();
      if (admit && !admit(b)) {
        NotRun(b);
        continue;
      }
      Run(b, [&] { run(b); });
    }
  }
  pass.End(PassBudget::Clock::now());
}

void MainHandOff::NotRun(const RpcBundlePtr& b) {
  std::lock_guard lk(mtxMain_);
  if (lastTaken_ != b->client_) return;
  // Taken as its client's last waiting call: its record is kept as it was
  // before the take (a client whose calls never ran keeps none).
  if (!used_.count(b->client_) && lastTakenAcc_.last) keep(b->client_, lastTakenAcc_);
  lastTaken_.reset();
}

uint64_t MainHandOff::RecordsGivenUp() { return givenUpLine_.Total(); }

void MainHandOff::keep(const std::string& client, account acc) {
  if (auto k = kept_.find(client); k != kept_.end()) {
    acc.used = std::max(acc.used, k->second.acc.used);
    acc.runs = std::max(acc.runs, k->second.acc.runs);
    k->second = record{acc, runs_};
    return;
  }
  if (kept_.size() >= kKeptClients) {
    auto first = std::min_element(kept_.begin(), kept_.end(),
                                  [](const auto& x, const auto& y) { return x.second.keptAt < y.second.keptAt; });
    kept_.erase(first);
    ++givenUpUnlogged_;
  }
  kept_.emplace(client, record{acc, runs_});
}

qc::Result<RpcBundlePtr> MainHandOff::Send(int command, std::any data, std::chrono::steady_clock::time_point deadline) {
  auto b = std::make_shared<RpcBundle>();
  b->Type = command;
  b->Data = std::move(data);
  b->client_ = CurrentRequest().client;
  bool admitted = false;
  {
    std::lock_guard lk(mtxCount_);
    if (chanMainEventCount_ < kMaxWaitingCalls) {
      ++chanMainEventCount_;
      admitted = true;
    }
  }
  std::shared_ptr<const std::function<void()>> wake;
  RpcBundlePtr displaced;
  size_t gaveUp = 0;
  {
    std::unique_lock lk(mtxMain_);
    if (closed_) {
      lk.unlock();
      if (admitted) DecMainEventCount();
      return qc::Error::Text("rpc shutdown");
    }
    // Every place taken: this call may take one from the client that holds
    // the most (the count stays as it is, the place changes hands).
    if (!admitted) {
      displaced = displaceFor(b->client_);
      if (!displaced) return qc::Error::Text("busy");
    }
    std::deque<RpcBundlePtr>& mine = queued_[b->client_];
    if (mine.empty()) {
      // A client saves up no time while it has no call waiting and starts
      // from its record where it has one; the client of the call taken last
      // rests until the next take.
      used_[b->client_] = accountOf(b->client_);
      kept_.erase(b->client_);
      if (b->client_ == lastTaken_ && !resting_) resting_ = b->client_;
      else turns_.push_back(b->client_);
    }
    mine.push_back(b);
    waiting_.insert(b);
    wake = onQueued_;
    gaveUp = takeGivenUp();
  }
  logGivenUp(gaveUp);
  if (displaced) displaced->Cancel();
  if (wake) (*wake)();
  if (b->WaitTaken(deadline)) return b;
  // Not taken in time (or shut down, or displaced): withdraw the bundle and
  // its count, unless the node thread took it meanwhile (it is then no
  // longer queued) or its place went to another call.
  std::unique_lock lk(mtxMain_);
  if (b->displaced_) return qc::Error::Text("busy");
  if (!unqueue(b)) return b;
  waiting_.erase(b);
  const bool closed = closed_;
  gaveUp = takeGivenUp();
  lk.unlock();
  logGivenUp(gaveUp);
  DecMainEventCount();
  return qc::Error::Text(closed ? "rpc shutdown" : "timeout");
}

qc::Result<std::any> MainHandOff::WaitAnswer(const RpcBundlePtr& b, std::chrono::steady_clock::time_point deadline) {
  bool closed;
  {
    std::lock_guard lk(mtxMain_);
    closed = closed_;
  }
  std::optional<std::any> r;
  if (!closed) r = b->WaitResult(deadline);
  {
    std::lock_guard lk(mtxMain_);
    waiting_.erase(b);
    closed = closed_;
  }
  if (!r) return qc::Error::Text(closed ? "rpc shutdown" : "timeout");
  {
    std::lock_guard lk(b->mu_);
    if (b->refusal_) return b->refusal_;
  }
  return std::move(*r);
}

void MainHandOff::Forget(const RpcBundlePtr& b) {
  std::lock_guard lk(mtxMain_);
  waiting_.erase(b);
}

size_t MainHandOff::Held() {
  std::lock_guard lk(mtxMain_);
  return waiting_.size();
}

bool PassBudget::Begin(Clock::time_point now) {
  last_ = Record{};
  last_.begin = now;
  last_.ran = now >= resumeAt_;
  return last_.ran;
}

bool PassBudget::Next(Clock::time_point now) {
  if (!last_.ran) return false;
  if (last_.calls > 0 && now - last_.begin >= budget_) return false;
  last_.lastStart = now - last_.begin;
  ++last_.calls;
  return true;
}

void PassBudget::End(Clock::time_point now) {
  last_.end = now;
  if (!last_.ran) return;
  // The time past the budget is owed to the loop's other work.
  const auto used = now - last_.begin;
  resumeAt_ = used > budget_ ? now + (used - budget_) : now;
}

}  // namespace qc::network::jsonrpc
