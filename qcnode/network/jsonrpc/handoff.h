// The hand-off of calls from the RPC server's tasks to one processing
// thread: each call is a bundle (its command number and parameter) that the
// sender waits on, within a time limit, for the processing thread's one
// answer.
#pragma once

#include <any>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <map>
#include <optional>
#include <string>

#include "util/cerrors/error.h"

namespace qc::network::jsonrpc {

// One call on its way to the node thread. Data: RpcValue (a parameter record
// or a text) or nothing. The answer: nothing (empty), a text, an RpcRecordPtr,
// a list of texts, or a qc::Error.
class RpcBundle {
 public:
  int Type = 0;
  std::any Data;

  // The node thread took the bundle from the main queue; wakes its sender only.
  void MarkTaken();
  // Waits until the bundle is taken, the deadline passes or the bundle is
  // cancelled; true when it was taken.
  bool WaitTaken(std::chrono::steady_clock::time_point deadline);
  // Puts the one answer; later answers are dropped. Never waits.
  void PutResult(std::any value);
  // Waits until an answer is there, the deadline passes or the bundle is
  // cancelled; the answer, or none.
  std::optional<std::any> WaitResult(std::chrono::steady_clock::time_point deadline);
  void Cancel();
  // Waits until the answer is there, however long, cancelled or not: for a
  // sender whose work, once taken, uses what the sender holds.
  void WaitAnswered();
  // The client that sent it (its address text; empty: the process itself).
  const std::string& Client() const { return client_; }

 private:
  friend class MainHandOff;
  std::string client_;     // the client that sent it (CurrentRequest)
  bool displaced_ = false;  // its place went to another client's call (under the hand-off's lock)
  // The loop's time its client had used when it was taken (under the hand-off's lock).
  std::chrono::steady_clock::duration usedAtTake_{};
  std::mutex mu_;
  std::condition_variable cv_;
  bool taken_ = false;
  bool answered_ = false;
  bool cancelled_ = false;
  std::any result_;
};
using RpcBundlePtr = std::shared_ptr<RpcBundle>;

inline constexpr int64_t kMaxWaitingCalls = 100;

// The hand-off of calls to a processing thread (ChanMain): a queue without
// buffer, so a sender stays until its bundle is taken, woken by its own bundle
// so that a take wakes one sender only; at most kMaxWaitingCalls senders are
// admitted at once. The places are shared between clients (the client of the
// current request): when every place is taken, a call of a client that holds
// fewer of them than the one that holds the most takes the place of that one's
// newest waiting call, which is answered "busy". The processing thread takes
// the waiting calls in turn between clients (each client's own in the order
// they came): a client with many calls waiting has one taken, then each other
// client that waits has one. A client whose call was just taken has its next
// turn only after every client whose call was queued by the next take, those
// that came while its call ran included. Turns go by the loop's time the
// clients' calls took (as the processing thread tells, Ran): the next call
// taken is that of the first in turn of the waiting clients that used the
// least, so a client whose call ran long waits until the others have used as
// much, and the calls of a client whose calls are quick are all taken before
// its next one. A client counts its time while it has calls waiting, from what
// the client of the call taken last had used when it was taken (it saves up
// none while it waits for nothing); its calls that come while its call runs
// wait as those it had queued before. A client whose call ran while it had
// none other waiting keeps the time that call took until its next call
// comes, as long as the others have used less: so a client whose calls come
// one after another (the entries of a batch, each sent once the one before
// was answered) counts its time as one that keeps them all waiting, and its
// next call comes after the calls of clients that have used less. So one
// client that floods the hand-off with long calls, at once or one after
// another, neither keeps another client's call out nor has it wait behind
// more than one of its own.
class MainHandOff {
 public:
  // Called on the sender's thread each time a bundle is queued, after it is
  // there for TryTake and before the sender waits: lets the processing
  // thread serve the call when it arrives rather than at its next pass.
  // Must not block nor call back into the hand-off. Empty: none.
  void SetOnQueued(std::function<void()> wake);
  // Admits a call and waits until the processing thread takes it ("busy"
  // beyond kMaxWaitingCalls waiting, or when its place went to another
  // client's call; "timeout" when not taken by the deadline, "rpc shutdown"
  // once closed).
  qc::Result<RpcBundlePtr> Send(int command, std::any data, std::chrono::steady_clock::time_point deadline);
  // Waits for the bundle's answer; "timeout" or "rpc shutdown" when none comes.
  qc::Result<std::any> WaitAnswer(const RpcBundlePtr& b, std::chrono::steady_clock::time_point deadline);
  int64_t GetMainEventCount();
  void DecMainEventCount();
  // Processing thread: takes one bundle that is ready, without waiting: the
  // oldest of the client whose turn it is (the first in turn of those that
  // used the least time). The client of the call taken before (when it has
  // more waiting) comes after every client waiting now.
  RpcBundlePtr TryTake();
  // Processing thread: the call of `b` (taken by TryTake) ended, having
  // taken `took` of the loop's time, counted to its client (kept for its
  // next call when it has none waiting); its client's calls that come after
  // it are in turn as any other's.
  void Ran(const RpcBundlePtr& b, std::chrono::steady_clock::duration took);
  // Refuses further calls and wakes every waiting one.
  void Close();
  // Admits calls again after Close (a server started again).
  void Open();

 private:
  std::mutex mtxMain_;
  // Queued bundles per client (an empty name: calls of no named client), oldest
  // first, and the clients with bundles queued in the order they are served
  // next, but for the client of the call taken last: while it has calls queued
  // it rests, outside `turns_`, until the next take puts it behind the clients
  // that joined meanwhile (so does the client of the call taken last that comes
  // again before the next take). Every client of `queued_` is in `turns_` or is
  // `resting_`, never both.
  std::map<std::string, std::deque<RpcBundlePtr>> queued_;
  std::deque<std::string> turns_;
  std::optional<std::string> resting_;
  // The loop's time used by each client of `queued_` (Ran), the time used
  // by the client of the call taken last when it was taken (where a client
  // that comes starts) and that client.
  std::map<std::string, std::chrono::steady_clock::duration> used_;
  std::chrono::steady_clock::duration floor_{};
  std::optional<std::string> lastTaken_;
  // The loop's time used by clients without calls waiting whose last call
  // ran (Ran), above `floor_`: a client's next call starts from it. At most
  // kKeptClients of them (as many as the requests a server's workers answer
  // at once, RpcSettings::maxWorkers), the one that used the least given up
  // first for another.
  static constexpr size_t kKeptClients = 128;
  std::map<std::string, std::chrono::steady_clock::duration> kept_;
  std::list<RpcBundlePtr> waiting_;  // every bundle whose sender still waits
  bool closed_ = false;
  std::shared_ptr<const std::function<void()>> onQueued_;  // under mtxMain_
  std::mutex mtxCount_;
  int64_t chanMainEventCount_ = 0;

  // Under mtxMain_: a queued bundle of the client holding the most places,
  // taken out of the queue for a call of `client`, or none when that would
  // not be fairer.
  RpcBundlePtr displaceFor(const std::string& client);
  // Under mtxMain_: takes `b` out of its client's queue; false when it is
  // not queued (taken or displaced meanwhile).
  bool unqueue(const RpcBundlePtr& b);
  // Under mtxMain_: keeps `used` for `client`, whose call ran with none
  // other waiting, when it is above `floor_` (the kept times at or below
  // it are given up).
  void keep(const std::string& client, std::chrono::steady_clock::duration used);
};

// The time a processing thread gives one pass over the calls waiting for
// it, so that calls that run long cannot hold its loop: a pass starts no
// further call once `budget` has passed since it began (the calls left wait
// for the next pass), and after a pass that ran past its budget (a call
// that alone took longer) the passes that follow start no call until the
// loop has had as much time again for its other work. A pass always starts
// its first call unless time is owed.
class PassBudget {
 public:
  using Clock = std::chrono::steady_clock;
  // What the last pass did.
  struct Record {
    bool ran = false;             // false: time was owed, no call started
    Clock::time_point begin, end;
    size_t calls = 0;             // calls started
    Clock::duration lastStart{};  // time from the pass's start to its last call's start
  };
  explicit PassBudget(std::chrono::nanoseconds budget) : budget_(budget) {}
  // Begins a pass at `now`; false (a pass that runs nothing) while time is owed.
  bool Begin(Clock::time_point now);
  // Whether the pass may start another call at `now`; counts it when it may.
  bool Next(Clock::time_point now);
  // Ends the pass begun last.
  void End(Clock::time_point now);
  const Record& Last() const { return last_; }
  std::chrono::nanoseconds budget() const { return budget_; }
  // The time after which the next pass may run calls again.
  Clock::time_point ResumeAt() const { return resumeAt_; }

 private:
  std::chrono::nanoseconds budget_;
  Clock::time_point resumeAt_{};
  Record last_;
};

}  // namespace qc::network::jsonrpc
