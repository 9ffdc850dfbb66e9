#include "network/jsonrpc/handoff.h"

#include <gtest/gtest.h>

#include <future>
#include <string>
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

}  // namespace
}  // namespace qc::network::jsonrpc
