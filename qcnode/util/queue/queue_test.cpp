/*
 * Tests the queue through its public calls: order and emptiness, splicing one queue into another,
 * and four producer threads against one consumer. Drain pops until the queue reports nothing left,
 * so comparing its result checks both the elements and their order.
 */
#include "util/queue/queue.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace qc::util::queue {
namespace {

std::vector<int> Drain(Queue<int>& q) {
  std::vector<int> out;
  for (;;) {
    auto [ok, v] = q.PopFront();
    if (!ok) break;
    out.push_back(v);
  }
  return out;
}

TEST(Queue, FifoAndEmpty) {
  Queue<int> q;
  auto [ok, v] = q.PopFront();
  EXPECT_FALSE(ok);
  EXPECT_EQ(v, 0);
  EXPECT_EQ(q.GetCount(), 0);
  q.PushBack(1);
  q.PushBack(2);
  q.PushBack(3);
  EXPECT_EQ(q.GetCount(), 3);
  EXPECT_EQ(Drain(q), (std::vector<int>{1, 2, 3}));
  q.PushBack(4);  // after popping the last, the new element is front and back
  q.PushBack(5);
  EXPECT_EQ(Drain(q), (std::vector<int>{4, 5}));
  q.PushBack(6);
  q.Clear();
  EXPECT_EQ(q.GetCount(), 0);
  EXPECT_FALSE(q.PopFront().first);
  q.PushBack(7);
  EXPECT_EQ(Drain(q), (std::vector<int>{7}));
}

TEST(Queue, LinkFrontAndBack) {
  struct Case {
    bool front;
    std::vector<int> dst;
    std::vector<int> want;
  } cases[] = {
      {true, {3}, {1, 2, 3}},
      {false, {3}, {3, 1, 2}},
      {true, {}, {1, 2}},
      {false, {}, {1, 2}},
  };
  for (const auto& c : cases) {
    Queue<int> src, dst;
    src.PushBack(1);
    src.PushBack(2);
    for (int v : c.dst) dst.PushBack(v);
    c.front ? dst.LinkFront(&src) : dst.LinkBack(&src);
    EXPECT_EQ(src.GetCount(), 0);
    EXPECT_EQ(dst.GetCount(), static_cast<int64_t>(c.want.size()));
    // A push after the link lands last only if back_ was left on the final block; with dst {3} and
    // a front link, the drain gives 1, 2, 3, 9.
    dst.PushBack(9);
    auto want = c.want;
    want.push_back(9);
    EXPECT_EQ(Drain(dst), want);
  }
  Queue<int> d, empty;
  d.PushBack(1);
  d.LinkFront(nullptr);
  d.LinkBack(&empty);
  // link empties the source and releases its lock before locking the destination, so the
  // non-recursive mutex is never taken twice at once.
  d.LinkBack(&d);  // into itself: same elements, same order
  EXPECT_EQ(Drain(d), (std::vector<int>{1}));
}

TEST(Queue, ConcurrentProducersLoseNothing) {
  Queue<int> q;
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; ++t)
    ts.emplace_back([&, t] {
      for (int i = 0; i < 5000; ++i) q.PushBack(t * 10000 + i);
    });
  int64_t taken = 0;
  // Element 20042 is producer 2, index 42; starting at -1 lets each producer's index 0 count as an
  // advance.
  std::vector<int> last(4, -1);
  bool ordered = true;
  while (taken < 20000) {
    auto [ok, v] = q.PopFront();
    if (!ok) continue;
    ++taken;
    int t = v / 10000, i = v % 10000;
    if (i <= last[t]) ordered = false;
    last[t] = i;
  }
  for (auto& th : ts) th.join();
  EXPECT_TRUE(ordered);  // each producer's elements keep their order
  EXPECT_EQ(q.GetCount(), 0);
}

}  // namespace
}  // namespace qc::util::queue
