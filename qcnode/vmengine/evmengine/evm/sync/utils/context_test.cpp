/*
 * Exercises contexts, the bounded queue, the task group and the key increment, using short sleeps
 * and deadlines in place of a fake clock. The 30 s sleeps are meant to be cut short, so a broken
 * wake-up shows as a long run or a wrong result.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "vmengine/evmengine/evm/sync/utils/bytes.h"
#include "vmengine/evmengine/evm/sync/utils/context.h"

namespace qc::vmengine::evmengine::evm::sync::utils {
namespace {

TEST(Context, CancelReachesChildrenAndDeadlinesEnd) {
  auto [parent, cancelParent] = Context::WithCancel(Context::Background());
  auto [child, cancelChild] = Context::WithCancel(parent);
  EXPECT_FALSE(child.Err());
  // Stops the child before returning, as stop callbacks run on the cancelling thread, so the
  // checks below need no wait.
  cancelParent();
  EXPECT_EQ(child.Err().text(), "context canceled");
  EXPECT_TRUE(child.Token().stop_requested());
  auto [d, cancelD] = Context::WithTimeout(Context::Background(), std::chrono::milliseconds(20));
  // The sleep is capped at the context's 20 ms deadline.
  EXPECT_EQ(d.Sleep(std::chrono::seconds(30)).text(), "context deadline exceeded");
  cancelD();
  cancelChild();
  EXPECT_FALSE(Context::Background().Err());
}

TEST(Chan, BoundedCloseAndCancelledWaits) {
  Chan<int> c(2);
  EXPECT_TRUE(c.TrySend(1));
  EXPECT_TRUE(c.TrySend(2));
  EXPECT_FALSE(c.TrySend(3));
  auto [ctx, cancelCtx] = Context::WithCancel(Context::Background());
  auto cancel = cancelCtx;  // a lambda may not capture a structured binding (clang 14)
  std::thread t([&] {
    // Gives Send time to start waiting; were the cancel to come first, the result would still be
    // Done.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    cancel();
  });
  EXPECT_EQ(c.Send(ctx, 3), ChanStatus::Done);  // full until cancelled
  t.join();
  int v = 0;
  ASSERT_EQ(c.Recv(v), ChanStatus::Ok);
  EXPECT_EQ(v, 1);
  c.Close();
  ASSERT_EQ(c.Recv(v), ChanStatus::Ok);  // a closed queue gives what it holds
  EXPECT_EQ(v, 2);
  EXPECT_EQ(c.Recv(v), ChanStatus::Closed);
}

TEST(TaskGroup, FirstErrorCancelsTheOthers) {
  TaskGroup g(Context::Background());
  std::atomic<int> stopped{0};
  for (int i = 0; i < 3; ++i) {
    g.Go([&] {
      Error e = g.Ctx().Sleep(std::chrono::seconds(30));
      if (e) stopped.fetch_add(1);
      return e;
    });
  }
  // The sleepers return "context canceled" once this failure ends the group's context. It is
  // recorded before that cancel, and a bare cancellation would not replace it.
  g.Go([] { return Error::Text("first"); });
  EXPECT_EQ(g.Wait().text(), "first");
  // The count is final here because Wait has joined all members.
  EXPECT_EQ(stopped.load(), 3);
}

TEST(Bytes, IncrOneCarries) {
  std::vector<uint8_t> a{0x01, 0xFF};
  // The last byte turns from 0xFF to 0 and carries, making 0x01 into 0x02.
  IncrOne(a);
  EXPECT_EQ(a, (std::vector<uint8_t>{0x02, 0x00}));
  std::vector<uint8_t> b{0xFF, 0xFF};
  // The carry runs off the front, so the key wraps to zero and keeps its length.
  IncrOne(b);
  EXPECT_EQ(b, (std::vector<uint8_t>{0, 0}));
}

}  // namespace
}  // namespace qc::vmengine::evmengine::evm::sync::utils
