/*
 * Tests that positions follow first-seen order, are renumbered by a sort, and run out at the
 * table's limit.
 */
#include "util/indexer/indexer.h"

#include <gtest/gtest.h>

#include <string>

namespace qc::util::indexer {
namespace {

TEST(SingleIndexer, AddSortAndLookUp) {
  SingleIndexer<std::string> ix;
  ix.Init(4);
  EXPECT_EQ(ix.AddElement("c"), 0);
  EXPECT_EQ(ix.AddElement("a"), 1);
  EXPECT_EQ(ix.AddElement("c"), 0);
  EXPECT_EQ(ix.AddElement("b"), 2);
  EXPECT_EQ(ix.GetIndex("z"), -1);
  ix.SortTable(std::less<std::string>());
  EXPECT_EQ(ix.GetTable(), (std::vector<std::string>{"a", "b", "c"}));
  for (int i = 0; i < 3; ++i) EXPECT_EQ(ix.GetIndex(ix.GetTable()[i]), i);
  // Init on a used indexer drops the old table and index.
  ix.Init(0);
  EXPECT_TRUE(ix.GetTable().empty());
  EXPECT_EQ(ix.GetIndex("a"), -1);
}

TEST(SingleIndexer, FullTableRefusesNewElements) {
  SingleIndexer<int> ix;
  ix.Init(0);
  for (int i = 0; i < SingleIndexer<int>::kMaxElements; ++i) ASSERT_EQ(ix.AddElement(i), i);
  EXPECT_EQ(ix.AddElement(-5), -1);
  // The full table refuses -5 as new, but 100 is already stored, so its position still comes back.
  EXPECT_EQ(ix.AddElement(100), 100);
  EXPECT_EQ(ix.GetTable().size(), 32767u);
}

}  // namespace
}  // namespace qc::util::indexer
