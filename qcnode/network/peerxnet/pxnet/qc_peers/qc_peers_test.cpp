/*
 * Exercises the connected-id list and the early list through QcPeers, first in one thread and then
 * with a writer running beside a reader. Small ids built from one or two bytes make the expected
 * order easy to read.
 */
#include "network/peerxnet/pxnet/qc_peers/qc_peers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace qc::network::peerxnet::pxnet::qc_peers {
namespace {

NodeID qpId(uint8_t b0, uint8_t b31 = 0) {
  NodeID id{};
  id[0] = b0;
  id[31] = b31;
  return id;
}

TEST(QcPeers, AddDeleteKeepOrderWithoutDuplicates) {
  QcPeers q;
  // qpId(1) and qpId(1, 1) differ only in byte 31, which shows that the whole id is compared and
  // that the second 5 is not stored twice.
  for (const NodeID& id : {qpId(5), qpId(1), qpId(5), qpId(3), qpId(1, 1)}) q.Add(id);
  EXPECT_EQ(q.GetIds(), (std::vector<NodeID>{qpId(1), qpId(1, 1), qpId(3), qpId(5)}));
  q.Delete(qpId(9));
  q.Delete(qpId(3));
  EXPECT_EQ(q.GetIds(), (std::vector<NodeID>{qpId(1), qpId(1, 1), qpId(5)}));
  EXPECT_TRUE(q.IsId(qpId(5)));
  EXPECT_FALSE(q.IsId(qpId(3)));
  q.Update({qpId(7), qpId(2)});
  EXPECT_EQ(q.GetIds(), (std::vector<NodeID>{qpId(7), qpId(2)}));
}

TEST(QcPeers, CleanupEmptiesIdsAndEarlyNodes) {
  QcPeers q;
  q.Add(qpId(1));
  q.PushEarlyNode(qpId(2), {types::Bytes{}});
  q.Cleanup();
  EXPECT_TRUE(q.GetIds().empty());
  EXPECT_FALSE(q.PopEarlyNode(qpId(2)));
}

TEST(QcPeers, AbsentEarlyNodesUnderTheEarlyLock) {
  QcPeers q;
  for (uint8_t b : {1, 2, 3}) q.PushEarlyNode(qpId(b));
  q.LockEarlyNode();
  const auto absent = q.GetAbsentEarlyNode({qpId(2)});
  q.UnlockEarlyNode();
  EXPECT_EQ(absent, (std::vector<NodeID>{qpId(1), qpId(3)}));
}

TEST(QcPeers, SnapshotsUnderConcurrentChangesHoldOnlyRealIds) {
  QcPeers q;
  for (uint8_t b = 1; b <= 20; ++b) q.Add(qpId(b));
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    for (int round = 0; round < 2000; ++round) {
      // Each round removes and restores one of the ids 1 to 20, so 19 or 20 are present at any
      // moment and 20 at the end.
      const NodeID id = qpId(static_cast<uint8_t>(1 + round % 20));
      q.Delete(id);
      q.Add(id);
    }
    stop = true;
  });
  const NodeID zero{};
  while (!stop) {
    // The zero id is never added, so finding it would mean a copy was taken from a half-changed
    // list.
    for (const NodeID& id : q.GetIds()) ASSERT_NE(id, zero);
  }
  writer.join();
  EXPECT_EQ(q.GetIds().size(), 20u);
}

}  // namespace
}  // namespace qc::network::peerxnet::pxnet::qc_peers
