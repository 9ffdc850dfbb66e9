/*
 * Checks the concurrent map from a single thread and from four at once. Presence is told by the
 * flag and not by the value, a snapshot walk bears deletes by its own visitor, and a visitor that
 * returns true ends both kinds of walk.
 */
#include "network/peerxnet/csmap/csmap.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace qc::network::peerxnet::csmap {
namespace {

TEST(ConcurrentSMap, GetSetDeleteAndAbsentValues) {
  ConcurrentSMap<std::string, std::shared_ptr<int>> m;
  EXPECT_FALSE(m.Get("a").second);
  m.Set("a", nullptr);  // an entry whose value is absent is still found
  auto [v, found] = m.Get("a");
  EXPECT_TRUE(found);
  EXPECT_EQ(v, nullptr);
  m.Set("a", std::make_shared<int>(3));
  EXPECT_EQ(*m.Get("a").first, 3);
  m.Delete("a");
  m.Delete("missing");
  EXPECT_FALSE(m.Get("a").second);
}

TEST(ConcurrentSMap, SnapshotWalkMayChangeTheMapAndStopEarly) {
  ConcurrentSMap<int, int> m;
  for (int i = 0; i < 10; i++) m.Set(i, i * i);
  int visited = 0;
  m.ForEachSnapshot([&](const int& k, const int&) {
    // Under ForEach this would ask for the write lock while the same thread holds the read lock.
    m.Delete(k);
    visited++;
    return false;
  });
  EXPECT_EQ(visited, 10);
  EXPECT_EQ(m.Len(), 0u);

  for (int i = 0; i < 10; i++) m.Set(i, i);
  for (bool snapshot : {false, true}) {
    int n = 0;
    auto stop = [&](const int&, const int&) { return ++n == 3; };
    if (snapshot) {
      m.ForEachSnapshot(stop);
    } else {
      m.ForEach(stop);
    }
    EXPECT_EQ(n, 3) << snapshot;
  }
}

TEST(ConcurrentSMap, ParallelWritersAndReaders) {
  ConcurrentSMap<int, int> m;
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; t++)
    ts.emplace_back([&, t] {
      for (int i = 0; i < 1000; i++) {
        m.Set(t * 1000 + i, i);
        (void)m.Get(i);
        if (i % 2) m.Delete(t * 1000 + i);
      }
    });
  for (auto& t : ts) t.join();
  // The threads use disjoint key ranges and delete their 500 odd keys, so 4 * 500 entries remain
  // however they interleave.
  EXPECT_EQ(m.Len(), 2000u);
}

}  // namespace
}  // namespace qc::network::peerxnet::csmap
