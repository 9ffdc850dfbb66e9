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
#include <memory>
#include <mutex>
#include <map>
#include <optional>
#include <string>
#include <unordered_set>
#include <utility>

#include "util/cerrors/error.h"
#include "util/clog/countedline.h"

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
  // The processing thread ran the call (MainHandOff::Run), answered or not.
  void MarkRun();
  // Waits until the call ran or was answered, the deadline passes or the
  // bundle is cancelled; true when it ran without an answer (one that comes
  // later, from the node's later work: a peer's reply).
  bool WaitRunUnanswered(std::chrono::steady_clock::time_point deadline);
  // Processing thread: answers the call with `err` instead of running it
  // (MainHandOff::WaitAnswer then gives that error).
  void Refuse(qc::Error err);
  // A place the processing thread took for the call, before it ran, among
  // the later answers its sender may wait for (a bound of the sender's
  // side): held while the sender waits. HoldLaterPlace marks it held; false
  // when the sender has already stopped waiting (the place is then the
  // caller's to give back). LeaveLaterPlace: the sender stops waiting; true
  // when the call held a place, which the sender then gives back.
  bool HoldLaterPlace();
  bool HoldsLaterPlace();
  bool LeaveLaterPlace();
  // The client that sent it (its address text; empty: the process itself).
  const std::string& Client() const { return client_; }

 private:
  friend class MainHandOff;
  // Sets one of its flags under its lock and wakes its waiters.
  void raise(bool& flag);
  // Puts the one answer, a value or a refusal; later answers are dropped.
  void answer(std::any value, qc::Error refusal);
  std::string client_;     // the client that sent it (CurrentRequest)
  bool displaced_ = false;  // its place went to another client's call (under the hand-off's lock)
  // The loop's time its client had used when it was taken (under the hand-off's lock).
  std::chrono::steady_clock::duration usedAtTake_{};
  unsigned runsAtTake_ = 0;  // the calls of its client run by then (as its account counts them)
  std::mutex mu_;
  std::condition_variable cv_;
  bool taken_ = false;
  bool answered_ = false;
  bool ran_ = false;
  bool cancelled_ = false;
  bool laterPlace_ = false;  // a place among the later answers is held for it
  bool left_ = false;        // its sender stopped waiting for it
  qc::Error refusal_;        // answered without running (Refuse)
  std::any result_;
};
using RpcBundlePtr = std::shared_ptr<RpcBundle>;

inline constexpr int64_t kMaxWaitingCalls = 100;

class PassBudget;

// The hand-off of calls to a processing thread (ChanMain): a queue without
// buffer, so a sender stays until its bundle is taken, woken by its own bundle
// so that a take wakes one sender only; at most kMaxWaitingCalls senders are
// admitted at once.
//
// Turns go by the loop's time the clients' calls took (as the processing
// thread tells, Ran or Run). Each client has a count of the time it used and
// the time its last call took; a client none of whose calls ran counts its
// call as long as the longest of the last kKeptClients calls run, and one
// of whose calls k ran (fewer than kRunsToTrust) as the more of its last
// call and that longest halved k times, so that a new client's first quick
// call does not make its next, long one count as quick. The next
// call taken is the oldest of the waiting client whose count and call's time
// come to the least (the first in turn of those as low): the one that would
// be done first. A client that begins to wait counts from the hand-off's
// clock, or from its own count where that is more; while it has calls
// waiting it adds each one's time. The clock is at least the least count of
// the clients waiting at the last take, and goes on at each call run by the
// time each other client still served then would have had of it, had they
// shared the loop evenly with its client: those waiting whose count and
// call's time come to more than the clock, and those with none waiting whose
// count is above it (a client alone keeps the time its call took).
// So a client saves up no time while it waits for nothing; a client whose
// calls ran long waits until the others have used as much; the quick calls
// of a client come before the next long call of another; a client whose
// calls come one after another (the entries of a batch, each sent once the
// one before was answered) counts as one that keeps them all waiting; and a
// client that has used no more than its share and whose calls are quick is
// taken before every client without a record that came after it, however
// many of those come.
//
// The hand-off keeps the count and last call's time of the kKeptClients
// clients whose calls ran last without a further one waiting (and of those
// whose waiting calls went without running); a client it keeps none of
// counts from the clock, its call as long as the longest run lately. The
// record kept first is given up first for another; those given up are
// counted and logged.
//
// The client whose call was just taken has its next turn only after every
// client as low whose call was queued by the next take, those that came while
// its call ran included; its calls that come while its call runs wait as
// those it had queued before.
//
// The places are shared between clients (the client of the current
// request): when every place is taken, a call takes the place of the newest
// waiting call of the client that holds the most places (of those, the one
// served last), which is answered "busy", when that client holds at least two
// more than the caller, or one more while the caller's call would be taken
// before that client's; otherwise, and for a call of no named client, the
// call is "busy".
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
  // Waits for the bundle's answer; "timeout" or "rpc shutdown" when none
  // comes, the refusal of a call refused instead of run (RpcBundle::Refuse).
  // The hand-off then holds nothing of the call.
  qc::Result<std::any> WaitAnswer(const RpcBundlePtr& b, std::chrono::steady_clock::time_point deadline);
  // The sender of `b` (taken, Send returned it) stops waiting for its answer
  // without WaitAnswer: the hand-off holds nothing of the call from then on.
  void Forget(const RpcBundlePtr& b);
  // The calls whose senders the hand-off holds now (queued, or taken and
  // not yet waited for to the end).
  size_t Held();
  int64_t GetMainEventCount();
  void DecMainEventCount();
  // Processing thread: takes one bundle that is ready, without waiting: the
  // oldest of the client whose turn it is. The client of the call taken
  // before (when it has more waiting) comes after every client waiting now
  // that is as low.
  RpcBundlePtr TryTake();
  // Processing thread: the call of `b` (taken by TryTake) ended, having
  // taken `took` of the loop's time, counted to its client (kept for its
  // next call when it has none waiting) and to the hand-off's clock; its
  // client's calls that come after it are in turn as any other's.
  void Ran(const RpcBundlePtr& b, std::chrono::steady_clock::duration took);
  // Processing thread: runs the call of `b` (taken by TryTake) through `run`
  // on this thread and counts the time it took (Ran).
  void Run(const RpcBundlePtr& b, const std::function<void()>& run);
  // Processing thread: one pass over the calls admitted when it starts,
  // within `pass`'s budget (PassBudget): takes them in turn (TryTake), counts
  // each off the admitted and runs it through `run` (Run); the calls left
  // wait for the next pass. With no call admitted the pass is not begun
  // (`pass` keeps its record of the pass before). `admit`, when given, is
  // asked first of each call taken: a call it turns away (having answered
  // it, RpcBundle::Refuse) does not run and counts nothing to its client
  // (NotRun).
  void ServePass(PassBudget& pass, const std::function<void(const RpcBundlePtr&)>& run,
                 const std::function<bool(const RpcBundlePtr&)>& admit = {});
  // Processing thread: the call of `b`, taken by TryTake, does not run: its
  // client counts as it did before the take.
  void NotRun(const RpcBundlePtr& b);
  // Refuses further calls and wakes every waiting one.
  void Close();
  // Admits calls again after Close (a server started again).
  void Open();
  // The records of clients' time given up for others so far.
  uint64_t RecordsGivenUp();

  // As many clients' records as the requests a server's workers answer at
  // once (RpcSettings::maxWorkers).
  static constexpr size_t kKeptClients = 128;

 private:
  using duration = std::chrono::steady_clock::duration;
  // A client's count of the loop's time it used, the time its last call
  // took (none before its first call ran: the longest of the calls run
  // lately) and its calls run (at most kRunsToTrust).
  struct account {
    duration used{};
    std::optional<duration> last;
    unsigned runs = 0;
  };
  // The calls run after which a client's call is estimated as its last one
  // alone (see estimate).
  static constexpr unsigned kRunsToTrust = 16;
  // A client's account kept while it has no call waiting, with when it was
  // kept (the calls run by then).
  struct record {
    account acc;
    uint64_t keptAt = 0;
  };

  std::mutex mtxMain_;
  // Queued bundles per client (an empty name: calls of no named client), oldest
  // first, and the clients with bundles queued in the order they are served
  // next among those as low, but for the client of the call taken last: while
  // it has calls queued it rests, outside `turns_`, until the next take puts
  // it behind the clients that joined meanwhile (so does the client of the
  // call taken last that comes again before the next take). Every client of
  // `queued_` is in `turns_` or is `resting_`, never both.
  std::map<std::string, std::deque<RpcBundlePtr>> queued_;
  std::deque<std::string> turns_;
  std::optional<std::string> resting_;
  // The account of each client of `queued_`; the client of the call taken
  // last and its account when it was taken (where its next call starts while
  // that call runs).
  std::map<std::string, account> used_;
  std::optional<std::string> lastTaken_;
  account lastTakenAcc_;
  // The hand-off's clock (where a client that begins to wait starts), the
  // times of the last kKeptClients calls run and the longest of them, and
  // the calls run.
  duration clock_{};
  std::deque<duration> recent_;
  duration longest_{};
  uint64_t runs_ = 0;
  // The accounts of at most kKeptClients clients without calls waiting, the
  // one kept first given up first for another.
  std::map<std::string, record> kept_;
  size_t givenUpUnlogged_ = 0;  // records given up, not yet counted in the line
  util::clog::CountedLine givenUpLine_;
  std::unordered_set<RpcBundlePtr> waiting_;  // every bundle whose sender still waits
  bool closed_ = false;
  std::shared_ptr<const std::function<void()>> onQueued_;  // under mtxMain_
  std::mutex mtxCount_;
  int64_t chanMainEventCount_ = 0;

  // Under mtxMain_: the account a call of `client` counts from were it
  // queued now (its own when it has calls waiting).
  account accountOf(const std::string& client) const;
  // Under mtxMain_: the time a call of a client of account `a` is estimated
  // to take: its last call's, or the longest of late halved at each of its
  // calls run where that is more (the longest of late before any ran).
  duration estimate(const account& a) const;
  // Under mtxMain_: whether a client of account `a` is served before one of
  // `b` (the first in turn of those before none is taken first).
  bool before(const account& a, const account& b) const;
  // Under mtxMain_: a queued bundle of the client holding the most places,
  // taken out of the queue for a call of `client`, or none when that would
  // not be fairer.
  RpcBundlePtr displaceFor(const std::string& client);
  // Under mtxMain_: takes `b` out of its client's queue; false when it is
  // not queued (taken or displaced meanwhile).
  bool unqueue(const RpcBundlePtr& b);
  // Under mtxMain_: keeps the account of `client`, which has no call
  // waiting, for its next call.
  void keep(const std::string& client, account acc);
  // Under mtxMain_: the records given up since the last look.
  size_t takeGivenUp() { return std::exchange(givenUpUnlogged_, 0); }
  // Outside mtxMain_: counts `n` records given up and writes the line when due.
  void logGivenUp(size_t n);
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
