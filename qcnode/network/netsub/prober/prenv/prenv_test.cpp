/*
 * Pins the result codes, the default settings and the ClosestPeerSize operations, so that a
 * changed number or name fails here.
 */
#include "network/netsub/prober/prenv/prenv.h"

#include <gtest/gtest.h>

namespace qc::network::netsub::prober::prenv {
namespace {

TEST(Prenv, UpdateResultTable) {
  const auto& t = RESULT_UPDATEID();
  EXPECT_EQ(t.Num.size(), 7u);
  EXPECT_EQ(t.Number("UPDATE_NODE_RESULT_SELF"), 3);
  // A name outside the table gives 0, which is also the number of UPDATE_NODE_RESULT_FAIL.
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

TEST(Prenv, ClosestPeerSizeOperations) {
  ClosestPeerSize s{3, 5};
  EXPECT_EQ(s.Total(), 8);
  EXPECT_EQ(s.Max(), 5);
  EXPECT_EQ(s.SetIntraSz(7).SetInterSz(1), (ClosestPeerSize{7, 1}));
  // r and l must be independent copies: changing them leaves s at 7 and 1.
  auto r = s.R();
  auto l = s.L();
  r.Intra = 0;
  l->Inter = 0;
  EXPECT_EQ(s, (ClosestPeerSize{7, 1}));
  EXPECT_EQ(r, (ClosestPeerSize{0, 1}));
  EXPECT_EQ(*l, (ClosestPeerSize{7, 0}));
}

}  // namespace
}  // namespace qc::network::netsub::prober::prenv
