/*
 * Checks counting, the peak, the floor at zero and counting from several threads. The table
 * outlives each test, so every test uses a node key of its own.
 */
#include "network/peerxnet/taskstat/taskstat.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace qc::network::peerxnet::taskstat {
namespace {

struct Node final : ICNode {
  netsub::nodeid::NodeID id{};
  netsub::nodeid::NodeID GetNodeID() const override { return id; }
};

TEST(TaskStat, IncDecAndPeak) {
  Node n;
  n.id[0] = 0x42;
  // Taken once, so both Inc calls below share a label and reach Num 2.
  const std::string site = Here();
  EXPECT_EQ(site.rfind("taskstat_test.cpp:", 0), 0u);
  ComplexKey a = Inc(n, site), b = Inc(n, site);
  EXPECT_EQ(a.id, n.id.AsBinStr());
  EXPECT_EQ(*Get(a.id, site), (TaskStat{2, 2}));
  a.Dec();
  b.Dec();
  b.Dec();  // never below 0
  EXPECT_EQ(*Get(a.id, site), (TaskStat{0, 2}));
}

TEST(TaskStat, DecWithoutIncMakesTheEntry) {
  EXPECT_FALSE(Get("fresh-node", "site"));
  dec("fresh-node", "site");
  EXPECT_EQ(*Get("fresh-node", "site"), (TaskStat{0, 0}));
}

TEST(TaskStat, ZeroIdIsTheEmptyKeyAndCountsAreExactUnderLoad) {
  Node zero;
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; ++t)
    ts.emplace_back([&] {
      for (int i = 0; i < 500; ++i) Inc(zero, "load").Dec();
    });
  for (auto& th : ts) th.join();
  auto s = Get("", "load");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Num, 0u);
  EXPECT_GE(s->Max, 1u);
  // Each of the four threads has at most one task counted at a time, so the peak cannot pass 4.
  EXPECT_LE(s->Max, 4u);
}

}  // namespace
}  // namespace qc::network::peerxnet::taskstat
