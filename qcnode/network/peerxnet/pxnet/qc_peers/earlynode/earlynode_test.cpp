/*
 * These tests cover the entry order, the removal rules and both size limits of EarlyNodes. They
 * read the list through Snapshot and Len, which lock Mu themselves, so a test that locks Mu by
 * hand must release it before looking at the result.
 */
#include "network/peerxnet/pxnet/qc_peers/earlynode/earlynode.h"

#include <gtest/gtest.h>

namespace qc::network::peerxnet::pxnet::qc_peers::earlynode {
namespace {

NodeID enId(uint8_t b) {
  NodeID id{};
  id[0] = b;
  return id;
}

std::vector<NodeID> enIds(EarlyNodes& e) {
  std::vector<NodeID> out;
  for (const auto& n : e.Snapshot()) out.push_back(n.SenderId);
  return out;
}

TEST(EarlyNodes, PushAppendsItemsToOneEntryPerSender) {
  EarlyNodes e;
  e.PushNode(enId(1));
  ASSERT_EQ(e.Snapshot().size(), 1u);
  EXPECT_TRUE(e.Snapshot()[0].Content.empty());
  e.PushNode(enId(1), {types::Bytes{1}});
  // An empty item counts as an item, so this call adds two and the entry ends with three.
  e.PushNode(enId(1), {types::Bytes{}, types::Bytes{2}});
  e.PushNode(enId(2), {types::Bytes{3}});
  const auto s = e.Snapshot();
  ASSERT_EQ(s.size(), 2u);
  EXPECT_EQ(s[0], (EarlyNode{enId(1), {types::Bytes{1}, types::Bytes{}, types::Bytes{2}}}));
  EXPECT_EQ(s[1], (EarlyNode{enId(2), {types::Bytes{3}}}));
}

TEST(EarlyNodes, PopRemovesOneEntryAndKeepsTheOrder) {
  EarlyNodes e;
  for (uint8_t b : {1, 2, 3}) e.PushNode(enId(b), {types::Bytes{b}});
  EXPECT_FALSE(e.PopNode(enId(9)));
  const auto popped = e.PopNode(enId(2));
  ASSERT_TRUE(popped);
  EXPECT_EQ(*popped, (EarlyNode{enId(2), {types::Bytes{2}}}));
  EXPECT_EQ(enIds(e), (std::vector<NodeID>{enId(1), enId(3)}));
}

TEST(EarlyNodes, AbsentNodesDropThoseAmongTheClosest) {
  EarlyNodes e;
  for (uint8_t b : {1, 2, 3}) e.PushNode(enId(b));
  std::vector<NodeID> absent;
  {
    // GetAbsentEarlyNode expects its caller to hold Mu. The block ends the lock before enIds,
    // whose Snapshot call would otherwise block on the same mutex.
    std::unique_lock<std::shared_mutex> g(e.Mu);
    absent = e.GetAbsentEarlyNode({enId(2), enId(7)});
  }
  EXPECT_EQ(absent, (std::vector<NodeID>{enId(1), enId(3)}));
  EXPECT_EQ(enIds(e), (std::vector<NodeID>{enId(1), enId(3)}));
  e.Cleanup();
  EXPECT_EQ(e.Len(), 0u);
}

TEST(EarlyNodes, RemoteInputIsBounded) {
  EarlyNodes e;
  for (size_t i = 0; i < MAX_EARLY_NODES + 10; ++i) {
    NodeID id{};
    // Two bytes of i make all 1034 ids distinct; with one byte they would repeat after 256.
    id[0] = static_cast<uint8_t>(i);
    id[1] = static_cast<uint8_t>(i >> 8);
    e.PushNode(id, {types::Bytes{}});
  }
  EXPECT_EQ(e.Len(), MAX_EARLY_NODES);
  // Sender 0 already holds one item from the loop above, so the limit is reached after 255 of
  // these pushes.
  for (size_t i = 0; i < MAX_EARLY_ITEMS + 10; ++i) e.PushNode(enId(0), {types::Bytes{}});
  const auto first = e.PopNode(enId(0));
  ASSERT_TRUE(first);
  EXPECT_EQ(first->Content.size(), MAX_EARLY_ITEMS);
  // Popping made room for a new sender.
  NodeID fresh{};
  // The loop set only bytes 0 and 1, so this id cannot match a recorded one.
  fresh[5] = 1;
  e.PushNode(fresh);
  EXPECT_EQ(e.Len(), MAX_EARLY_NODES);
  EXPECT_TRUE(e.PopNode(fresh));
}

}  // namespace
}  // namespace qc::network::peerxnet::pxnet::qc_peers::earlynode
