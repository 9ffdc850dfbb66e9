#include "network/netsub/tns/tns.h"

#include <gtest/gtest.h>

namespace qc::network::netsub::tns {
namespace {

const types::Bytes kTask = {0x13, 0x00, 0x00, 0x00};

TEST(Tns, ClassOfTaskBytes) {
  struct Case {
    types::Bytes data;
    int divider;
    int64_t cls;
  };
  const Case cases[] = {
      {kTask, 16, 3},
      {{0x05}, 8, 5},
      {{0x05, 0x01}, 8, 261 % 8},
      {{0x05, 0x01}, 1024, 261},
      {{0x01, 0x02, 0x03, 0x04, 0xFF}, 1 << 30, 0x04030201 % (1 << 30)},
      {{0xFF, 0xFF, 0xFF, 0xFF}, 32, 31},
  };
  for (const auto& c : cases) EXPECT_EQ(calcClass(c.data, c.divider), c.cls) << c.divider;
  EXPECT_EQ(GetBaseClass(types::Bytes(24, 0)), 0);
  EXPECT_EQ(GetBaseClass(types::Bytes{33}), 1);
}

TEST(Tns, LevelsOfTheReferenceTask) {
  // Task class 3, tie-breaker base 19.
  EXPECT_EQ(calcTaskQualifiedLevel(3, 7, 16, static_cast<uint8_t>(19 + 7)), 29126);
  EXPECT_EQ(calcTaskQualifiedLevel(3, 2, 16, static_cast<uint8_t>(19 + 2)), 29721);
  EXPECT_EQ(calcTaskQualifiedLevel(3, 6, 16, static_cast<uint8_t>(19 + 6)), 29125);
  EXPECT_EQ(calcTaskQualifiedLevel(3, 3, 16, 200), 30000);
  EXPECT_EQ(calcTaskQualifiedLevel(3, 9, 0, 0), 0);
}

TEST(Tns, Selection) {
  struct Case {
    int node;
    std::vector<int> peers;
    std::vector<int> ext;
    bool selected;
  };
  const Case cases[] = {
      {7, {2}, {}, false},         // the peer matches after one halving, the node after three
      {7, {6}, {}, true},          // 29,126 against 29,125
      {7, {}, {}, true},           // no peers
      {3, {19}, {}, true},         // exact match selects even when a peer matches equally
      {7, {19}, {}, false},        // a peer of class 19 (3 mod 16) matches exactly
      {7, {7}, {}, true},          // equal levels select
      {7, {6}, {19}, false},       // the second list counts when asked for
      {7, {6}, {}, true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(IsSelectedForTaskByClass(kTask, c.node, c.peers, c.ext, 16), c.selected) << c.node;
}

TEST(Tns, QualifiedOnlyOnExactClass) {
  EXPECT_TRUE(IsQualifiedForTask(kTask, types::Bytes{0x03}, 16));
  EXPECT_FALSE(IsQualifiedForTask(kTask, types::Bytes{0x02}, 16));  // matches only after halving
  EXPECT_FALSE(IsQualifiedForTask(kTask, types::Bytes{0x03}, 0));
}

TEST(Tns, DebugText) {
  const types::Bytes own = {0xAA, 0xBB, 0xCC, 0xDD, 0xEE};
  const std::vector<types::Bytes> peers = {{0x01, 0x02, 0x03, 0x04}, {0x00, 0x00, 0x00, 0x05}};
  const std::vector<int> classes = {2, 19};
  const std::string s = DbgGetMemberLevel<types::Bytes>(kTask, own, 7, 16, nullptr, peers, classes,
                                                        [](const types::Bytes& b) { return b; });
  // Peer tie-breakers use the peer id's first byte: 19 + 1 and 19 + 0.
  EXPECT_EQ(s, "aabbccdd:7:29126, peerLevel [01020304:2:29720, 00000005:3:30000]\n");
  EXPECT_EQ(DbgGetMemberLevel<types::Bytes>(kTask, own, 7, 16, nullptr, {}, {},
                                            [](const types::Bytes& b) { return b; }),
            "aabbccdd:7:29126, peerLevel]\n");
}

}  // namespace
}  // namespace qc::network::netsub::tns
