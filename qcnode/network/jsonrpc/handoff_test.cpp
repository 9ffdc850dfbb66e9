#include "network/jsonrpc/handoff.h"

#include "network/jsonrpc/callscope.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace qc::network::jsonrpc {
namespace {

using std::chrono::seconds;
using steady = std::chrono::steady_clock;

// What the queued hook saw each time it ran: whether the processing thread
// could take a call at that moment.
struct queuedEvents {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<int64_t> waitingAtWake;

  void Record(MainHandOff& h) {
    const int64_t waiting = h.GetMainEventCount();
    {
      std::lock_guard lk(mu);
      waitingAtWake.push_back(waiting);
    }
    cv.notify_all();
  }
  // Waits until `n` wakes were seen (at most a minute); the count seen.
  size_t WaitFor(size_t n) {
    std::unique_lock lk(mu);
    cv.wait_for(lk, seconds(60), [&] { return waitingAtWake.size() >= n; });
    return waitingAtWake.size();
  }
};

// The processing thread learns of a call as it is queued, not at its next
// pass: woken by the hook, it finds the call there to take and answers it;
// a call that is refused (busy, closed) wakes nobody.
TEST(MainHandOff, AQueuedCallWakesTheProcessingThreadWithTheCallReady) {
  MainHandOff h;
  queuedEvents ev;
  h.SetOnQueued([&] { ev.Record(h); });
  const auto far = steady::now() + seconds(60);

  auto call = std::async(std::launch::async, [&]() -> std::string {
    Result<RpcBundlePtr> b = h.Send(7, std::any(std::string("x")), far);
    if (!b.ok()) return "send: " + b.error().text();
    Result<std::any> r = h.WaitAnswer(*b, far);
    if (!r.ok()) return "answer: " + r.error().text();
    return std::any_cast<std::string>(*r);
  });
  // Woken by the call itself: it is admitted and can be taken at once.
  ASSERT_EQ(ev.WaitFor(1), 1u);
  EXPECT_EQ(ev.waitingAtWake[0], 1);
  RpcBundlePtr b = h.TryTake();
  ASSERT_TRUE(b);
  EXPECT_EQ(b->Type, 7);
  h.DecMainEventCount();
  b->PutResult(std::any(std::string("served")));
  EXPECT_EQ(call.get(), "served");

  // A second call wakes it again; without a hook nothing is called.
  auto second = std::async(std::launch::async, [&] { return h.Send(8, std::any(), far).ok(); });
  ASSERT_EQ(ev.WaitFor(2), 2u);
  RpcBundlePtr b2 = h.TryTake();
  ASSERT_TRUE(b2);
  EXPECT_EQ(b2->Type, 8);
  h.DecMainEventCount();
  EXPECT_TRUE(second.get());
  h.SetOnQueued({});
  auto unhooked = std::async(std::launch::async, [&] { return h.Send(9, std::any(), far).ok(); });
  RpcBundlePtr b3;
  for (int i = 0; i < 6000 && !b3; ++i) {
    b3 = h.TryTake();
    if (!b3) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(b3);
  h.DecMainEventCount();
  EXPECT_TRUE(unhooked.get());

  // Closed: the call is refused before it is queued and wakes nobody.
  h.SetOnQueued([&] { ev.Record(h); });
  h.Close();
  Result<RpcBundlePtr> refused = h.Send(10, std::any(), far);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().text(), "rpc shutdown");
  std::lock_guard lk(ev.mu);
  EXPECT_EQ(ev.waitingAtWake.size(), 2u);
}

// Sends one call as `client` would in a request of its own; the call's text
// outcome once it was taken and answered ("taken"), or its error.
std::string sendAs(MainHandOff& h, const std::string& client, steady::time_point deadline) {
  RequestScope scope(RequestContext{deadline, client});
  Result<RpcBundlePtr> b = h.Send(1, std::any(client), CallDeadline(std::chrono::minutes(10)));
  if (!b.ok()) return b.error().text();
  Result<std::any> r = h.WaitAnswer(*b, CallDeadline(std::chrono::minutes(10)));
  return r.ok() ? "taken" : r.error().text();
}

// Client "a" holds every place. Its next call, and a call of no named client,
// are busy; a call of client "b" takes the place of a's newest waiting call,
// which answers "busy", and is taken with a's others.
TEST(MainHandOff, AClientHoldingTheMostPlacesGivesOneUpToAnother) {
  MainHandOff h;
  const auto far = steady::now() + seconds(60);
  std::vector<std::future<std::string>> a;
  for (int i = 0; i < kMaxWaitingCalls; ++i)
    a.push_back(std::async(std::launch::async, [&] { return sendAs(h, "a", far); }));
  for (int i = 0; i < 6000 && h.GetMainEventCount() < kMaxWaitingCalls; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(h.GetMainEventCount(), kMaxWaitingCalls);
  EXPECT_EQ(sendAs(h, "a", far), "busy");
  EXPECT_EQ(sendAs(h, "", far), "busy");
  auto b = std::async(std::launch::async, [&] { return sendAs(h, "b", far); });
  // One of a's calls gives its place up (bounded wait: 60 s).
  auto answered = [&] {
    return std::count_if(a.begin(), a.end(), [](auto& f) { return f.wait_for(seconds(0)) == std::future_status::ready; });
  };
  for (int i = 0; i < 6000 && answered() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(answered(), 1);
  EXPECT_EQ(h.GetMainEventCount(), kMaxWaitingCalls) << "the place changed hands";
  std::map<std::string, int> takenFrom;
  while (RpcBundlePtr t = h.TryTake()) {
    h.DecMainEventCount();
    ++takenFrom[std::any_cast<std::string>(t->Data)];
    t->PutResult(std::any());
  }
  EXPECT_EQ(takenFrom["a"], kMaxWaitingCalls - 1);
  EXPECT_EQ(takenFrom["b"], 1);
  EXPECT_EQ(b.get(), "taken");
  int busy = 0;
  for (auto& f : a) busy += f.get() == "busy";
  EXPECT_EQ(busy, 1);
}

// Sends one call of `client` with the command number `index` on a task of
// its own, and waits until it is queued (bounded: 60 s); the future gives
// "taken" once it was taken and answered, else its error.
std::future<std::string> queueCall(MainHandOff& h, const std::string& client, int index, steady::time_point deadline) {
  const int64_t before = h.GetMainEventCount();
  auto f = std::async(std::launch::async, [&h, client, index, deadline] {
    RequestScope scope(RequestContext{deadline, client});
    Result<RpcBundlePtr> b = h.Send(index, std::any(client), deadline);
    if (!b.ok()) return b.error().text();
    Result<std::any> r = h.WaitAnswer(*b, deadline);
    return r.ok() ? std::string("taken") : r.error().text();
  });
  for (int i = 0; i < 6000 && h.GetMainEventCount() == before; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return f;
}

// Takes the next call, no longer counted among the waiting ones; none when none waits.
RpcBundlePtr takeNext(MainHandOff& h) {
  RpcBundlePtr t = h.TryTake();
  if (t) h.DecMainEventCount();
  return t;
}

// Takes and answers every call waiting, each having taken `each` of the
// loop's time; their command numbers in the order taken.
std::vector<int> takeAll(MainHandOff& h, std::chrono::nanoseconds each = {}) {
  std::vector<int> order;
  while (RpcBundlePtr t = takeNext(h)) {
    order.push_back(t->Type);
    h.Ran(t, each);
    t->PutResult(std::any());
  }
  return order;
}

// Calls are taken in turn between clients: "a" queued five before "b" and
// "c" queued one each, and the processing thread takes one of a's, then b's,
// then c's, then the rest of a's in the order they came.
TEST(MainHandOff, WaitingCallsAreTakenInTurnBetweenClients) {
  MainHandOff h;
  const auto far = steady::now() + seconds(60);
  std::vector<std::future<std::string>> calls;
  for (int i = 0; i < 5; ++i) calls.push_back(queueCall(h, "a", i, far));
  calls.push_back(queueCall(h, "b", 5, far));
  calls.push_back(queueCall(h, "c", 6, far));
  ASSERT_EQ(h.GetMainEventCount(), 7);
  EXPECT_EQ(takeAll(h), (std::vector<int>{0, 5, 6, 1, 2, 3, 4}));
  for (auto& f : calls) EXPECT_EQ(f.get(), "taken");
}

// A client whose call is being run goes behind the clients whose calls come
// meanwhile, and turns go by the loop's time the calls took. Each case: "a"
// queued calls 0 to 2 and its call 0 was taken (a call on the processing
// thread); then calls 3 and 4 come while it runs; call 0 took `first` and
// each call taken after it `each`.
TEST(MainHandOff, ClientsThatComeWhileAnotherClientsCallRunsAreTakenBeforeItsNext) {
  using std::chrono::milliseconds;
  struct Case {
    const char* what;
    const char *third, *fourth;  // the clients of calls 3 and 4
    milliseconds first, each;
    std::vector<int> order;
  };
  const std::vector<Case> cases = {
      {"quick calls of b and c: b's, c's, then a's others", "b", "c", milliseconds(0), milliseconds(0), {3, 4, 1, 2}},
      {"quick calls of b: in turn with a's", "b", "b", milliseconds(0), milliseconds(0), {3, 1, 4, 2}},
      {"a long call, then quick ones: b's are all taken first", "b", "b", milliseconds(2000), milliseconds(0),
       {3, 4, 1, 2}},
      {"a long call, then as long ones: in turn once b has used as much", "b", "b", milliseconds(2000),
       milliseconds(2000), {3, 1, 4, 2}},
  };
  MainHandOff h;
  const auto far = steady::now() + seconds(60);
  std::vector<std::future<std::string>> calls;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (int i = 0; i < 3; ++i) calls.push_back(queueCall(h, "a", i, far));
    ASSERT_EQ(h.GetMainEventCount(), 3);
    RpcBundlePtr running = takeNext(h);
    ASSERT_TRUE(running);
    EXPECT_EQ(running->Type, 0);
    calls.push_back(queueCall(h, c.third, 3, far));
    calls.push_back(queueCall(h, c.fourth, 4, far));
    ASSERT_EQ(h.GetMainEventCount(), 4);
    h.Ran(running, c.first);
    running->PutResult(std::any());
    EXPECT_EQ(takeAll(h, c.each), c.order);
  }
  for (auto& f : calls) EXPECT_EQ(f.get(), "taken");
  calls.clear();

  // Alone, a client has its calls taken one after the other.
  for (int i = 5; i < 7; ++i) calls.push_back(queueCall(h, "a", i, far));
  RpcBundlePtr next = takeNext(h);
  ASSERT_TRUE(next);
  EXPECT_EQ(next->Type, 5);
  next->PutResult(std::any());
  EXPECT_EQ(takeAll(h), (std::vector<int>{6}));
  for (auto& f : calls) EXPECT_EQ(f.get(), "taken");
}

// The client of the call taken last that sends again while that call runs
// (it had no other call waiting when it was taken) waits as if it had: "a"
// queued call 0 alone and it was taken; a's call 1 comes while it runs;
// call 0 took `took`; then "b" queues calls 3 and 4 (quick ones).
TEST(MainHandOff, AClientThatSendsAgainWhileItsCallRunsComesAfterTheOthers) {
  using std::chrono::milliseconds;
  struct Case {
    const char* what;
    milliseconds took;
    std::vector<int> order;
  };
  const std::vector<Case> cases = {
      {"a quick call: one of b's comes first, then in turn", milliseconds(0), {3, 1, 4}},
      {"a long call: b's calls all come first", milliseconds(2000), {3, 4, 1}},
  };
  MainHandOff h;
  const auto far = steady::now() + seconds(60);
  std::vector<std::future<std::string>> calls;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    calls.push_back(queueCall(h, "a", 0, far));
    RpcBundlePtr running = takeNext(h);
    ASSERT_TRUE(running);
    EXPECT_EQ(running->Type, 0);
    calls.push_back(queueCall(h, "a", 1, far));
    h.Ran(running, c.took);
    running->PutResult(std::any());
    calls.push_back(queueCall(h, "b", 3, far));
    calls.push_back(queueCall(h, "b", 4, far));
    ASSERT_EQ(h.GetMainEventCount(), 3);
    EXPECT_EQ(takeAll(h), c.order);
  }
  for (auto& f : calls) EXPECT_EQ(f.get(), "taken");
}

// A client whose calls come one after another, each once the one before was
// answered (the entries of a batch), has the time they took counted as one
// that keeps them all waiting: "b" sends calls 0 to 3 so, and while its call
// 0 runs "a" queues calls 10 and 11. Each of b's calls takes `batchTook` of
// the loop's time and each of a's `otherTook`, as the loop tells (`ran`:
// an engine's loop tells it, the node's loop does not).
TEST(MainHandOff, AClientWhoseCallsComeOneAfterAnotherKeepsTheTimeTheyTook) {
  using std::chrono::milliseconds;
  struct Case {
    const char* what;
    bool ran;
    milliseconds batchTook, otherTook;
    std::vector<int> order;
  };
  const std::vector<Case> cases = {
      {"long calls one after another, quick ones of another client: those are all taken first", true,
       milliseconds(2000), milliseconds(1), {0, 10, 11, 1, 2, 3}},
      {"long calls one after another, as long ones of another client: in turn", true, milliseconds(2000),
       milliseconds(2000), {0, 10, 1, 11, 2, 3}},
      {"no time told (the node's loop): in turn", false, milliseconds(2000), milliseconds(1), {0, 10, 1, 11, 2, 3}},
  };
  const auto far = steady::now() + seconds(60);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    MainHandOff h;
    std::vector<std::future<std::string>> calls;
    calls.push_back(queueCall(h, "b", 0, far));
    RpcBundlePtr running = takeNext(h);
    ASSERT_TRUE(running);
    calls.push_back(queueCall(h, "a", 10, far));
    calls.push_back(queueCall(h, "a", 11, far));
    ASSERT_EQ(h.GetMainEventCount(), 2);
    std::vector<int> order;
    int nextOfB = 1;
    while (running) {
      order.push_back(running->Type);
      const bool ofB = running->Type < 10;
      if (c.ran) h.Ran(running, ofB ? c.batchTook : c.otherTook);
      running->PutResult(std::any());
      if (ofB && nextOfB < 4) calls.push_back(queueCall(h, "b", nextOfB++, far));
      running = takeNext(h);
    }
    EXPECT_EQ(order, c.order);
    for (auto& f : calls) EXPECT_EQ(f.get(), "taken");
  }
}

// A call that the pass turns away before it runs (having answered it,
// RpcBundle::Refuse) counts nothing to its client: the calls taken after it
// come in the order they would have come without it. "a" ran a call that
// took 2 s and "b" one that took 1 ms; then a's call 9 is turned away, or
// never sent; then a queues calls 10 and 11 and b calls 20 and 21. Counted
// as a run of no time, the turned-away call would make a's calls look quick.
TEST(MainHandOff, ACallTurnedAwayBeforeItRunsCountsNothingToItsClient) {
  using std::chrono::milliseconds;
  auto order = [](bool turnAway) {
    MainHandOff h;
    const auto far = steady::now() + seconds(60);
    std::vector<std::future<std::string>> calls;
    for (const auto& [client, took] : {std::pair{"a", milliseconds(2000)}, std::pair{"b", milliseconds(1)}}) {
      calls.push_back(queueCall(h, client, 0, far));
      RpcBundlePtr t = takeNext(h);
      EXPECT_TRUE(t);
      if (!t) return std::vector<int>{};
      h.Ran(t, took);
      t->PutResult(std::any());
    }
    if (turnAway) {
      auto away = queueCall(h, "a", 9, far);
      PassBudget pass(seconds(1));
      int ran = 0;
      h.ServePass(
          pass, [&](const RpcBundlePtr&) { ++ran; },
          [](const RpcBundlePtr& b) {
            b->Refuse(qc::Error::Text("turned away"));
            return false;
          });
      EXPECT_EQ(ran, 0);
      EXPECT_EQ(away.get(), "turned away");
      EXPECT_EQ(h.Held(), 0u) << "nothing of it is kept";
    }
    for (const auto& [client, first] : {std::pair{"a", 10}, std::pair{"b", 20}})
      for (int i = 0; i < 2; ++i) calls.push_back(queueCall(h, client, first + i, far));
    std::vector<int> taken = takeAll(h, milliseconds(1));
    for (auto& f : calls) EXPECT_EQ(f.get(), "taken");
    return taken;
  };
  const std::vector<int> without = order(false);
  EXPECT_EQ(without, (std::vector<int>{20, 21, 10, 11}));
  EXPECT_EQ(order(true), without);
}

// The client served last may lose its waiting calls before its next turn
// (their requests' time ran out): it then has no turn left, and a call it
// sends later has one turn like any other's.
TEST(MainHandOff, AClientServedLastWhoseOtherCallsGaveUpHasOneTurnForItsNextCall) {
  MainHandOff h;
  const auto far = steady::now() + seconds(60);
  auto first = queueCall(h, "a", 0, far);
  auto late = queueCall(h, "a", 1, steady::now() + std::chrono::milliseconds(200));
  RpcBundlePtr running = takeNext(h);
  ASSERT_TRUE(running);
  EXPECT_EQ(running->Type, 0);
  EXPECT_EQ(late.get(), "timeout");
  EXPECT_EQ(h.GetMainEventCount(), 0);
  h.Ran(running, {});
  running->PutResult(std::any());
  EXPECT_EQ(first.get(), "taken");
  EXPECT_EQ(h.TryTake(), nullptr);
  auto again = queueCall(h, "a", 2, far);
  auto other = queueCall(h, "b", 3, far);
  EXPECT_EQ(takeAll(h), (std::vector<int>{2, 3}));
  EXPECT_EQ(again.get(), "taken");
  EXPECT_EQ(other.get(), "taken");
}

// Clients of one hand-off that the test serves as its processing thread:
// each call is sent as its client's request on a task of its own. Every call
// still waiting at the end is taken and answered.
class handOffLoad {
 public:
  explicit handOffLoad(MainHandOff& h) : h_(h) {
    // Called on the sender's task, whose call it tells of.
    h_.SetOnQueued([this] {
      {
        std::lock_guard lk(mu_);
        if (sending_) sending_->queued = true;
      }
      cv_.notify_all();
    });
  }
  ~handOffLoad() {
    while (RpcBundlePtr t = takeNext(h_)) t->PutResult(std::any());
    for (auto& o : outcomes_) o.outcome.wait();
    h_.SetOnQueued({});
  }
  handOffLoad(const handOffLoad&) = delete;
  handOffLoad& operator=(const handOffLoad&) = delete;

  // Sends a call of `client` and waits until it waits for the loop or is
  // refused (bounded: 60 s); "queued", or its outcome when refused.
  std::string Send(const std::string& client) {
    auto state = std::make_shared<callState>();
    auto f = std::async(std::launch::async, [this, client, state]() -> std::string {
      RequestScope scope(RequestContext{far_, client});
      sending_ = state.get();
      Result<RpcBundlePtr> b = h_.Send(0, std::any(client), far_);
      {
        std::lock_guard lk(mu_);
        sending_ = nullptr;
        state->refused = !state->queued;
      }
      cv_.notify_all();
      if (!b.ok()) return b.error().text();
      Result<std::any> r = h_.WaitAnswer(*b, far_);
      return r.ok() ? "taken" : r.error().text();
    });
    std::unique_lock lk(mu_);
    const bool told = cv_.wait_for(lk, seconds(60), [&] { return state->queued || state->refused; });
    if (told && !state->queued) {
      lk.unlock();
      return f.get();
    }
    outcomes_.push_back({client, std::move(f)});
    return told ? "queued" : "not queued in 60 s";
  }
  // Takes the next call, runs it as having taken what `took` tells for its
  // client, and answers it; its client (empty: none waited).
  std::string Serve(const std::function<std::chrono::nanoseconds(const std::string&)>& took) {
    RpcBundlePtr t = takeNext(h_);
    if (!t) return "";
    const std::string client = std::any_cast<std::string>(t->Data);
    h_.Ran(t, took(client));
    t->PutResult(std::any());
    return client;
  }
  // The clients of the queued calls answered "busy" (their places went to
  // other calls) since the last look.
  std::vector<std::string> Refused() {
    std::vector<std::string> out;
    for (auto& o : outcomes_)
      if (!o.told && o.outcome.wait_for(seconds(0)) == std::future_status::ready) {
        o.told = true;
        if (o.outcome.get() == "busy") out.push_back(o.client);
      }
    std::erase_if(outcomes_, [](const sent& o) { return o.told; });
    return out;
  }

 private:
  MainHandOff& h_;
  const steady::time_point far_ = steady::now() + std::chrono::minutes(10);
  std::mutex mu_;
  std::condition_variable cv_;
  struct callState {
    bool queued = false;   // it waits for the loop
    bool refused = false;  // it was answered before it waited
  };
  static thread_local callState* sending_;  // the call of this task (under mu_)
  struct sent {
    std::string client;
    std::future<std::string> outcome;
    bool told = false;
  };
  std::vector<sent> outcomes_;
};
thread_local handOffLoad::callState* handOffLoad::sending_ = nullptr;

// The quick client of a load: it keeps one call waiting and sends its next
// a while after its answer (once the loop ran another call), counting the
// long calls taken while each of its calls waited.
class quickClient {
 public:
  explicit quickClient(handOffLoad& load) : load_(load) {}
  // Sends its call; "queued", or its outcome when refused.
  std::string Send() {
    waits_ = true;
    return load_.Send("quick");
  }
  // Its call was taken; `counted`: the long calls it waited behind count.
  void Taken(bool counted = true) {
    if (counted) most_ = std::max(most_, ahead_);
    ahead_ = 0;
    ++run_;
    waits_ = false;
  }
  // A long call was taken: one more ahead of its waiting call, or it sends
  // its next; "queued", or the send's outcome.
  std::string LongTaken() {
    if (!waits_) return Send();
    ++ahead_;
    return "queued";
  }
  int MostAhead() const { return std::max(most_, ahead_); }
  int Run() const { return run_; }

 private:
  handOffLoad& load_;
  bool waits_ = false;
  int ahead_ = 0, most_ = 0, run_ = 0;
};

// A client whose calls are quick, each sent a while after the one before was
// answered (once the loop ran another call), beside many clients that keep
// long calls waiting (each sent once the one before was answered: the
// entries of batches, loops of views). They
// all begin at once, once the quick client's calls were kept. The quick
// client's calls wait behind at most one long call each, however many
// clients send them: the long calls' clients of the case in turn, or a
// client never seen for each call, or more clients in turn than the
// hand-off keeps records of. Before, the quick client, whose record was
// a little above where the others started, waited behind every long call
// that was waiting when it came, and a stream of calls of clients without a
// record, which started there too, went on before it.
TEST(MainHandOff, AQuickClientsCallsWaitBehindAtMostOneLongCallHoweverManyClientsSendThem) {
  using std::chrono::milliseconds;
  struct Case {
    const char* what;
    int clients;    // the long calls' clients, in turn; 0: a client never seen for each call
    int waiting;    // long calls waiting at once
    int longCalls;  // long calls run in all
  };
  const std::vector<Case> cases = {
      {"10 clients' batches of long calls", 10, 10, 60},
      {"50 clients' batches of long calls", 50, 50, 150},
      {"60 clients never seen, each keeping a long call waiting", 0, 60, 180},
      {"400 clients in turn, 99 of them waiting: more than the hand-off keeps", 400, 99, 1000},
  };
  auto took = [](const std::string& client) { return client == "quick" ? milliseconds(1) : milliseconds(300); };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    MainHandOff h;
    handOffLoad load(h);
    for (int i = 0; i < 3; ++i) {
      ASSERT_EQ(load.Send("quick"), "queued");
      ASSERT_EQ(load.Serve(took), "quick");
    }
    int next = 0;
    auto sendLong = [&] {
      const int n = next++;
      return load.Send(c.clients ? "long " + std::to_string(n % c.clients) : "new " + std::to_string(n));
    };
    for (int i = 0; i < c.waiting; ++i) ASSERT_EQ(sendLong(), "queued");
    quickClient quick(load);
    ASSERT_EQ(quick.Send(), "queued");
    int longRun = 0;
    while (longRun < c.longCalls) {
      const std::string client = load.Serve(took);
      ASSERT_FALSE(client.empty());
      if (client == "quick") {
        quick.Taken();
        continue;
      }
      ++longRun;
      ASSERT_EQ(sendLong(), "queued");
      ASSERT_EQ(quick.LongTaken(), "queued");
    }
    EXPECT_LE(quick.MostAhead(), 1) << "long calls taken while a quick call waited";
    EXPECT_GE(quick.Run(), longRun - 1);
    // The clients beyond the records' bound had theirs given up, counted.
    const int clients = (c.clients ? c.clients : c.waiting + c.longCalls) + 1;
    if (clients > static_cast<int>(MainHandOff::kKeptClients)) {
      EXPECT_GT(h.RecordsGivenUp(), 0u);
    } else {
      EXPECT_EQ(h.RecordsGivenUp(), 0u);
    }
  }
}

// A program that spends two calls on each new address, a quick one and then
// a long one (`slots` addresses at a time, each new address's quick call sent
// once the long call before it was answered), beside a client whose calls
// are quick, each sent a while after the one before was answered. Once the
// program's first addresses (which came before the quick client's call and
// waited since) had their long calls, the quick client's calls wait behind at
// most one long call each. Before, the new address's quick call gave it a
// quick client's record, its long call was estimated as that quick one and
// taken with the quick client's, and the quick calls waited behind 4 to 6
// long calls (of 20 addresses at a time), 5 to 40 (of 60).
TEST(MainHandOff, ANewAddresssLongCallAfterAQuickOneIsNotTakenAsQuick) {
  using std::chrono::milliseconds;
  std::set<std::string> quickRan;  // the new addresses whose quick call ran
  auto took = [&](const std::string& client) -> std::chrono::nanoseconds {
    if (client == "quick" || !quickRan.count(client)) return std::chrono::microseconds(200);
    return milliseconds(150);
  };
  for (const int slots : {20, 60}) {
    SCOPED_TRACE(std::to_string(slots) + " new addresses at a time");
    MainHandOff h;
    handOffLoad load(h);
    quickRan.clear();
    for (int i = 0; i < 3; ++i) {
      ASSERT_EQ(load.Send("quick"), "queued");
      ASSERT_EQ(load.Serve(took), "quick");
    }
    int next = 0;
    auto sendQuickOfNew = [&] { return load.Send("new " + std::to_string(next++)); };
    for (int i = 0; i < slots; ++i) ASSERT_EQ(sendQuickOfNew(), "queued");
    quickClient quick(load);
    ASSERT_EQ(quick.Send(), "queued");
    int longRun = 0;
    while (longRun < 6 * slots) {
      const std::string client = load.Serve(took);
      ASSERT_FALSE(client.empty());
      if (client == "quick") {
        // Counted once the program's first addresses had their long calls
        // (they all came before the quick client's call and waited since).
        quick.Taken(longRun > slots);
        continue;
      }
      if (quickRan.insert(client).second) {
        // Its quick call ran: the address sends its long one.
        ASSERT_EQ(load.Send(client), "queued");
        continue;
      }
      ++longRun;
      ASSERT_EQ(sendQuickOfNew(), "queued");
      ASSERT_EQ(quick.LongTaken(), "queued");
    }
    EXPECT_LE(quick.MostAhead(), 1) << "long calls taken while a quick call waited";
    EXPECT_GE(quick.Run(), longRun - slots - 1);
  }
}

// A client that sends a quick call every 100 ms of the loop's time whatever
// came back (several may wait at once), beside clients that each keep one
// long call waiting (150 ms, then 100 ms the loop owes its other work), sent
// again once answered for 40 s, then no more: the last of them end one after
// another. Each quick call waits behind at most one long call, while the
// others loop and while they end. (The loop's time is the test's: it goes on
// by each call's time.) Before, the quick calls waited behind the long calls
// of every client; and with a clock that went on by the clients waiting
// alone, behind many of the last long calls as the others ended.
TEST(MainHandOff, QuickCallsSentAtIntervalsWaitBehindAtMostOneLongCallWhileOthersLoopAndEnd) {
  using std::chrono::milliseconds;
  auto took = [](const std::string& client) -> std::chrono::nanoseconds {
    return client == "quick" ? std::chrono::microseconds(200) : milliseconds(150);
  };
  for (const int clients : {60, 90}) {
    SCOPED_TRACE(std::to_string(clients) + " clients looping long calls");
    MainHandOff h;
    handOffLoad load(h);
    for (int i = 0; i < 3; ++i) {
      ASSERT_EQ(load.Send("quick"), "queued");
      ASSERT_EQ(load.Serve(took), "quick");
    }
    for (int i = 0; i < clients; ++i) ASSERT_EQ(load.Send("long " + std::to_string(i)), "queued");
    int64_t now = 0, nextQuick = 0;  // ms
    std::deque<int> quickWaits;      // long calls taken while each waiting quick call waited
    int mostAhead = 0, quickRun = 0;
    while (now < 60'000) {
      for (; nextQuick <= now; nextQuick += 100) {
        ASSERT_EQ(load.Send("quick"), "queued");
        quickWaits.push_back(0);
      }
      const std::string client = load.Serve(took);
      if (client.empty()) {
        now += 10;
        continue;
      }
      if (client == "quick") {
        ASSERT_FALSE(quickWaits.empty());
        mostAhead = std::max(mostAhead, quickWaits.front());
        quickWaits.pop_front();
        ++quickRun;
        continue;
      }
      for (int& w : quickWaits) ++w;
      now += 250;
      if (now < 40'000) {
        ASSERT_EQ(load.Send(client), "queued");
      }
    }
    EXPECT_GE(quickRun, 590);
    EXPECT_LE(mostAhead, 1) << "long calls taken while a quick call waited";
  }
}

// 130 clients that each keep a long call waiting, sent again once answered
// or, when answered "busy", at the loop's next call: 100 of them hold all
// the places. Once as many calls ran as there are such clients, another
// client sends a call at every tenth call the loop runs while none of its
// own waits: it takes the place of the waiting call that would be served
// last (whose client is answered "busy") when its own would be taken before
// it. So a client whose calls were quick has each taken; a client never
// seen, whose first call counts as long as the longest run lately, gets a
// place as one of those clients would (once its call would come before one
// that waits) and then, its calls quick, has each taken; once a client's own
// calls have run longer than theirs, its next ones would come last and are
// answered "busy". Before, a client holding no place took one only from a
// client holding two or more, and was answered "busy" each time.
TEST(MainHandOff, AClientHoldingNoPlaceTakesOneFromClientsHoldingOneEachThatUsedMore) {
  using std::chrono::milliseconds;
  struct Case {
    const char* what;
    bool quickBefore;        // the other client's quick calls ran before the others came
    milliseconds otherTook;  // each of the other client's calls
    size_t firstTaken;       // at most: of its 10 calls, the first taken
    bool laterTaken;         // its calls after that: taken, else "busy"
  };
  const std::vector<Case> cases = {
      {"a client whose calls were quick", true, milliseconds(1), 0, true},
      {"a client never seen, whose calls are quick", false, milliseconds(1), 8, true},
      {"a client whose calls run longer than theirs", false, milliseconds(5000), 8, false},
  };
  constexpr int kHolders = 130;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    MainHandOff h;
    handOffLoad load(h);
    auto took = [&](const std::string& client) { return client == "other" ? c.otherTook : milliseconds(300); };
    if (c.quickBefore)
      for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(load.Send("other"), "queued");
        ASSERT_EQ(load.Serve(took), "other");
      }
    std::deque<std::string> refused;  // holders answered "busy", who send again in turn
    auto send = [&](const std::string& client) {
      const std::string out = load.Send(client);
      if (out == "busy") refused.push_back(client);
      else EXPECT_EQ(out, "queued") << client;
    };
    for (int i = 0; i < kHolders; ++i) send("holder " + std::to_string(i));
    ASSERT_EQ(h.GetMainEventCount(), kMaxWaitingCalls);
    std::vector<std::string> outcomes;  // of the other client's calls, in order
    bool otherWaits = false;
    for (int step = 0; step < 20 * kHolders && (outcomes.size() < 10 || otherWaits); ++step) {
      if (step >= kHolders && step % 10 == 0 && outcomes.size() < 10 && !otherWaits) {
        const std::string out = load.Send("other");
        otherWaits = out == "queued";
        if (!otherWaits) outcomes.push_back(out);
      }
      const std::string client = load.Serve(took);
      ASSERT_FALSE(client.empty());
      if (client == "other") {
        outcomes.push_back("taken");
        otherWaits = false;
      } else {
        send(client);
      }
      for (const std::string& r : load.Refused()) {
        if (r != "other") {
          refused.push_back(r);
          continue;
        }
        outcomes.push_back("busy");
        otherWaits = false;
      }
      if (!refused.empty()) {
        const std::string again = refused.front();
        refused.pop_front();
        send(again);
      }
    }
    ASSERT_EQ(outcomes.size(), 10u);
    const auto first = std::find(outcomes.begin(), outcomes.end(), "taken");
    ASSERT_NE(first, outcomes.end()) << "kept out";
    EXPECT_LE(static_cast<size_t>(first - outcomes.begin()), c.firstTaken);
    for (auto it = std::next(first); it != outcomes.end(); ++it) EXPECT_EQ(*it, c.laterTaken ? "taken" : "busy");
  }
}

// A pass starts calls until its budget has passed, always its first one;
// a pass that ran past its budget owes the loop that much time again, and
// the passes begun before it is over start nothing.
TEST(PassBudget, APassStopsAtItsBudgetAndOwesTheTimeItRanPast) {
  using ms = std::chrono::milliseconds;
  PassBudget pass(ms(50));
  const steady::time_point t0{};
  // Light calls: as many as start within the budget.
  ASSERT_TRUE(pass.Begin(t0));
  EXPECT_TRUE(pass.Next(t0));
  EXPECT_TRUE(pass.Next(t0 + ms(30)));
  EXPECT_TRUE(pass.Next(t0 + ms(49)));
  EXPECT_FALSE(pass.Next(t0 + ms(50)));
  pass.End(t0 + ms(50));
  EXPECT_EQ(pass.Last().calls, 3u);
  EXPECT_EQ(pass.Last().lastStart, ms(49));
  EXPECT_EQ(pass.ResumeAt(), t0 + ms(50)) << "within its budget: nothing owed";
  // A call of 2 s: its pass starts it and no other, and owes 1950 ms.
  const steady::time_point t1 = t0 + ms(100);
  ASSERT_TRUE(pass.Begin(t1));
  EXPECT_TRUE(pass.Next(t1));
  EXPECT_FALSE(pass.Next(t1 + ms(2000)));
  pass.End(t1 + ms(2000));
  EXPECT_EQ(pass.ResumeAt(), t1 + ms(2000) + ms(1950));
  struct Case {
    ms at;  // after the long pass ended
    bool runs;
  } cases[] = {{ms(0), false}, {ms(1000), false}, {ms(1949), false}, {ms(1950), true}};
  for (const Case& c : cases) {
    PassBudget owed = pass;
    const steady::time_point at = t1 + ms(2000) + c.at;
    EXPECT_EQ(owed.Begin(at), c.runs) << c.at.count();
    EXPECT_EQ(owed.Next(at), c.runs) << c.at.count();
    owed.End(at);
    EXPECT_EQ(owed.Last().ran, c.runs);
    EXPECT_EQ(owed.Last().calls, c.runs ? 1u : 0u);
    // A pass that ran nothing owes nothing more.
    if (!c.runs) {
      EXPECT_EQ(owed.ResumeAt(), pass.ResumeAt());
    }
  }
}

// A call's wait ends by the deadline of the request it serves when that comes first.
TEST(MainHandOff, ACallWaitsNoLongerThanItsRequest) {
  MainHandOff h;
  const auto request = steady::now() + std::chrono::milliseconds(100);
  EXPECT_EQ(sendAs(h, "a", request), "timeout");
  EXPECT_GE(steady::now(), request);
  EXPECT_EQ(h.GetMainEventCount(), 0);
  EXPECT_GT(CallDeadline(std::chrono::minutes(1)) - steady::now(), seconds(30)) << "outside a request";
}

}  // namespace
}  // namespace qc::network::jsonrpc
