/*
 * Runs Compare over small in-memory sequences. VecIter serves a vector through the Iterator
 * interface and returns the data as the hash too, so entries with equal keys count as different
 * when their data differ. One test covers which entries are reported on which side, the other that
 * nodes come from the same entries as the data.
 */
#include "util/gutil/dbgutil.h"

#include <gtest/gtest.h>

#include <string>

namespace qc::util::gutil {
namespace {

struct Entry {
  int key;
  std::string data;
};

// i_ counts the entries stepped onto, so the current one is e_[i_ - 1] and a read needs a Next
// that returned true. The vector has to be in ascending key order, as nothing here sorts it.
class VecIter final : public Iterator<int, std::string> {
 public:
  explicit VecIter(std::vector<Entry> e) : e_(std::move(e)) {}
  std::any GetData() override { return e_[i_ - 1].data; }
  const std::string& GetHash() override { return e_[i_ - 1].data; }
  const int& GetKey() override { return e_[i_ - 1].key; }
  std::any GetNode() override { return e_[i_ - 1].key * 100; }
  bool Next() override { return i_ < e_.size() ? (++i_, true) : (i_ = e_.size() + 1, false); }

 private:
  std::vector<Entry> e_;
  std::size_t i_ = 0;
};

std::vector<std::string> datas(const std::vector<std::any>& v) {
  std::vector<std::string> out;
  for (const auto& a : v) out.push_back(std::any_cast<std::string>(a));
  return out;
}

TEST(IteratorCompare, ReportsWhatEachSideHasAndWhatDiffers) {
  using S = std::vector<std::string>;
  struct Case {
    std::vector<Entry> first, second;
    S more, less;
    std::vector<std::pair<std::string, std::string>> diff;
  };
  // In the fourth row 1 < 3 records "a" and 5 > 3 records "c"; the second side then ends while "e"
  // is read but not yet recorded, and it must still reach more.
  const Case cases[] = {
      {{}, {}, {}, {}, {}},
      {{}, {{1, "a"}, {2, "b"}}, {}, {"a", "b"}, {}},
      {{{1, "a"}, {3, "c"}}, {{2, "b"}, {3, "c'"}}, {"a"}, {"b"}, {{"c", "c'"}}},
      {{{1, "a"}, {5, "e"}}, {{3, "c"}}, {"a", "e"}, {"c"}, {}},
      {{{1, "a"}}, {{3, "c"}, {4, "d"}}, {"a"}, {"c", "d"}, {}},
      {{{1, "a"}, {2, "b"}}, {{1, "a"}, {2, "b"}}, {}, {}, {}},
      {{{4, "d"}}, {{1, "a"}}, {"d"}, {"a"}, {}},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    VecIter a(c.first), b(c.second);
    CompareLists r = Compare(
        a, b, [](const int& x, const int& y) { return x < y ? -1 : (x > y ? 1 : 0); },
        [](Iterator<int, std::string>& x, Iterator<int, std::string>& y) { return x.GetHash() == y.GetHash(); });
    EXPECT_EQ(datas(r.more), c.more) << i;
    EXPECT_EQ(datas(r.less), c.less) << i;
    ASSERT_EQ(r.moreNode.size(), r.more.size()) << i;
    ASSERT_EQ(r.lessNode.size(), r.less.size()) << i;
    // The sizes are asserted first because the loop below indexes both lists by c.diff's length.
    ASSERT_EQ(r.diff.size(), c.diff.size()) << i;
    ASSERT_EQ(r.diffNode.size(), c.diff.size()) << i;
    for (std::size_t k = 0; k < c.diff.size(); ++k) {
      EXPECT_EQ(std::any_cast<std::string>(r.diff[k].first), c.diff[k].first) << i;
      EXPECT_EQ(std::any_cast<std::string>(r.diff[k].second), c.diff[k].second) << i;
    }
  }
}

TEST(IteratorCompare, NodesTravelWithTheirData) {
  VecIter a({{1, "a"}, {3, "c"}}), b({{2, "b"}, {3, "x"}});
  CompareLists r = Compare(
      a, b, [](const int& x, const int& y) { return x - y; },
      [](Iterator<int, std::string>& x, Iterator<int, std::string>& y) { return x.GetHash() == y.GetHash(); });
  ASSERT_EQ(r.moreNode.size(), 1u);
  EXPECT_EQ(std::any_cast<int>(r.moreNode[0]), 100);
  EXPECT_EQ(std::any_cast<int>(r.lessNode[0]), 200);
  EXPECT_EQ(std::any_cast<int>(r.diffNode[0].first), 300);
  // The node is the key times 100, so both sides give 3 * 100 = 300 although their data differ.
  EXPECT_EQ(std::any_cast<int>(r.diffNode[0].second), 300);
}

}  // namespace
}  // namespace qc::util::gutil
