#include "network/netsub/prober/prenv/prenv.h"

#include <gtest/gtest.h>

namespace qc::network::netsub::prober::prenv {
namespace {

TEST(Prenv, UpdateResultTable) {
  const auto& t = RESULT_UPDATEID();
  EXPECT_EQ(t.Num.size(), 7u);
  EXPECT_EQ(t.Number("UPDATE_NODE_RESULT_SELF"), 3);
  EXPECT_EQ(t.Number("DO NOT UPDATE_NODE_RESULT_SELF - LOCAL"), 0);
  EXPECT_EQ(t.String(6), "UPDATE_NODE_RESULT_FULL");
  EXPECT_EQ(t.String(7), "");
}

TEST(Prenv, Defaults) {
  EXPECT_EQ(Delta, (ClosestPeerSize{16, 16}));
  EXPECT_EQ(Replacement, 4);
  EXPECT_EQ(COLLECT_CLOSEST_EA, 2);
  EXPECT_EQ(GRAVE_LIMIT.ns, 604800LL * 1000000000LL);
}

}  // namespace
}  // namespace qc::network::netsub::prober::prenv
