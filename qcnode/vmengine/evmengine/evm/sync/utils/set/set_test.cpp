/*
 * Checks the set while empty, its operations on small overlapping sets and its JSON form.
 */
#include <gtest/gtest.h>

#include "vmengine/evmengine/evm/sync/utils/set/set.h"

namespace qc::vmengine::evmengine::evm::sync::utils::set {
namespace {

// An id with each byte equal to b, so different values of b give different ids.
ids::ID I(uint8_t b) {
  ids::ID id{};
  id.fill(b);
  return id;
}

TEST(Set, EmptyAndOperations) {
  Set s;
  EXPECT_EQ(s.Len(), 0u);
  EXPECT_TRUE(s.CappedList(-1).empty());
  auto [z, ok] = s.Pop();
  EXPECT_FALSE(ok);
  EXPECT_EQ(z, ids::ID{});
  s.Add({I(1), I(2), I(3)});
  Set t;
  t.Add({I(3), I(4)});
  EXPECT_TRUE(s.Overlaps(t));
  EXPECT_EQ(s.CappedList(2).size(), 2u);
  // {1, 2, 3} without {3, 4} leaves {1, 2}, which the checks below rely on.
  s.Difference(t);
  EXPECT_FALSE(s.Contains(I(3)));
  EXPECT_FALSE(s.Overlaps(t));
  Set u;
  u.Add({I(2), I(1)});
  EXPECT_TRUE(s.Equals(u));
  s.Remove({I(1)});
  EXPECT_EQ(s.Len(), 1u);
}

TEST(Set, JsonIsSorted) {
  Set s;
  // Added out of order, so the expected text depends on the sort.
  s.Add({I(9), I(1), I(5)});
  auto j = s.MarshalJSON().value();
  std::vector<std::string> parts = {I(1).MarshalJSON(), I(5).MarshalJSON(), I(9).MarshalJSON()};
  std::sort(parts.begin(), parts.end());
  EXPECT_EQ(j, "[" + parts[0] + "," + parts[1] + "," + parts[2] + "]");
}

}  // namespace
}  // namespace qc::vmengine::evmengine::evm::sync::utils::set
