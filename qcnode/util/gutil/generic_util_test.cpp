/*
 * Checks the ordered-slice helpers, the number comparison and the map walks on small inputs. Slice
 * tests that take a comparator pass a three-way one and feed input already in its order, while the
 * map tests pass a less-than. Callbacks record what they were handed, so the order of visits and
 * the stopping point are checked along with the return value. Some map tests also set a global
 * pointer through Switch, which puts it back to null at the end of its scope.
 */
#include "util/gutil/generic_util.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <map>
#include <string>
#include <unordered_map>

#include "util/cerrors/error.h"
#include "util/codec/codec.h"

namespace qc::util::gutil {
namespace {

using V = std::vector<int>;
auto cmp = [](const int& a, const int& b) { return CmpNum(a, b); };
auto less = [](const int& a, const int& b) { return a < b; };

// A miss returns the place where the key would go: 25 in {10, 20, 30} gives 2, and 40 gives 3, one
// past the end.
TEST(OrderedSlice, SearchPosFindsOrPlaces) {
  EXPECT_EQ(OrderedSliceSearchPos(V{}, 7, cmp), std::make_pair(std::size_t{0}, false));
  const V s{10, 20, 30};
  struct Case {
    int key;
    std::size_t pos;
    bool found;
  };
  for (const Case& c : {Case{20, 1, true}, Case{25, 2, false}, Case{40, 3, false}, Case{5, 0, false},
                        Case{10, 0, true}, Case{30, 2, true}}) {
    EXPECT_EQ(OrderedSliceSearchPos(s, c.key, cmp), std::make_pair(c.pos, c.found)) << c.key;
  }
}

// Elements that compare by key only, so "which one stayed" is visible.
struct Rec {
  int key;
  std::string tag;
};
auto recCmp = [](const Rec& a, const Rec& b) { return CmpNum(a.key, b.key); };

// Insert and update differ only when the key is present: insert keeps the old element, update
// replaces it. Both add a missing key at its sorted place, so the keys grow from 10, 20, 30 to 10,
// 15, 20, 30, 99.
TEST(OrderedSlice, InsertKeepsUpdateReplacesDeleteRemoves) {
  std::vector<Rec> s;
  // The keys arrive unsorted on purpose. The vector is moved in, so the returned one must be
  // assigned back.
  for (int k : {30, 10, 20}) s = OrderedSliceInsert(std::move(s), Rec{k, "old"}, recCmp);
  s = OrderedSliceInsert(std::move(s), Rec{20, "new"}, recCmp);
  ASSERT_EQ(s.size(), 3u);
  EXPECT_EQ(s[1].tag, "old");
  s = OrderedSliceInsert(std::move(s), Rec{99, "top"}, recCmp);
  EXPECT_EQ(s.back().tag, "top");

  s = OrderedSliceUpdate(std::move(s), Rec{20, "new"}, recCmp);
  ASSERT_EQ(s.size(), 4u);
  EXPECT_EQ(s[1].tag, "new");
  s = OrderedSliceUpdate(std::move(s), Rec{15, "mid"}, recCmp);
  EXPECT_EQ(s[1].tag, "mid");

  // Delete compares a bare key with an element, key first, so no dummy Rec is needed. Key 16 is
  // absent and leaves all five elements in place.
  auto keyCmp = [](const int& k, const Rec& r) { return CmpNum(k, r.key); };
  s = OrderedSliceDelete(std::move(s), 16, keyCmp);
  EXPECT_EQ(s.size(), 5u);
  s = OrderedSliceDelete(std::move(s), 10, keyCmp);
  std::vector<int> keys;
  for (const Rec& r : s) keys.push_back(r.key);
  EXPECT_EQ(keys, (V{15, 20, 30, 99}));
}

// On equal elements a union takes the one from the second slice, unless a merge callback is given,
// whose result is used instead. Subtraction cancels one for one: {1, 1, 2} minus {1} still holds a
// 1.
TEST(OrderedSlice, UnionSubtractCompare) {
  EXPECT_EQ(OrderedSliceUnionHandledData(V{}, V{1, 2}, cmp), (V{1, 2}));
  EXPECT_EQ(OrderedSliceUnionHandledData(V{1, 2}, V{}, cmp), (V{1, 2}));
  EXPECT_EQ(OrderedSliceUnionHandledData(V{1, 3}, V{2, 3, 4}, cmp), (V{1, 2, 3, 4}));

  std::vector<Rec> a{{1, "a"}, {3, "a"}}, b{{2, "b"}, {3, "b"}, {4, "b"}};
  auto u = OrderedSliceUnionHandledData(a, b, recCmp);
  ASSERT_EQ(u.size(), 4u);
  EXPECT_EQ(u[2].tag, "b");
  u = OrderedSliceUnionHandledData(a, b, recCmp, [](Rec& x, Rec& y) -> Rec& {
    x.tag += y.tag;
    return x;
  });
  EXPECT_EQ(u[2].tag, "ab");
  EXPECT_EQ(a[1].tag, "a");  // the inputs are left as they were

  EXPECT_EQ(OrderedSliceSubtract(V{1, 1, 2}, V{1}, cmp), (V{1, 2}));
  EXPECT_EQ(OrderedSliceSubtract(V{1, 2}, V{}, cmp), (V{1, 2}));
  EXPECT_EQ(OrderedSliceSubtract(V{1, 4, 6}, V{0, 4, 5, 9}, cmp), (V{1, 6}));

  // The result is seen from the first slice: more holds what only it has, less what only the
  // second has.
  auto r = OrderedSliceCompare(V{1, 2, 3}, V{2, 4, 5}, cmp);
  EXPECT_EQ(r.more, (V{1, 3}));
  EXPECT_EQ(r.same, (V{2}));
  EXPECT_EQ(r.less, (V{4, 5}));
}

TEST(OrderedSlice, CompareCallReportsEachStepAndStopsAtTheFirstError) {
  std::vector<std::string> calls;
  // A null pointer stands for the side that lacks the element, shown here as a dash. An empty
  // Error lets the walk go on.
  auto record = [&calls](const int* a, const int* b) {
    calls.push_back((a ? std::to_string(*a) : "-") + "/" + (b ? std::to_string(*b) : "-"));
    return Error();
  };
  EXPECT_FALSE(OrderedSliceCompareCall(V{5}, V{1, 7, 9}, cmp, record));
  EXPECT_EQ(calls, (std::vector<std::string>{"-/1", "5/-", "-/7", "-/9"}));

  // Fails at each of the four steps in turn. Steps 0 and 1 come while both slices have elements
  // left, steps 2 and 3 after 5 is used up, so both stretches must pass the error on and make no
  // further call.
  for (std::size_t failAt = 0; failAt < 4; ++failAt) {
    std::size_t n = 0;
    Error err = OrderedSliceCompareCall(V{5}, V{1, 7, 9}, cmp, [&](const int*, const int*) {
      return n++ == failAt ? Error::Text("stop") : Error();
    });
    EXPECT_EQ(err.text(), "stop");
    EXPECT_EQ(n, failAt + 1);
  }
  calls.clear();
  EXPECT_FALSE(OrderedSliceCompareCall(V{}, V{2, 3}, cmp, record));
  EXPECT_EQ(calls, (std::vector<std::string>{"-/2", "-/3"}));
}

struct Addr {
  int v;
  int Compare(const Addr& o) const { return CmpNum(v, o.v); }
};
struct Preview {
  Addr addr;
  int32_t height;
  Addr GetKey0() const { return addr; }
  int32_t GetKey1() const { return height; }
};

// The list is ordered by the first key, then by the second. The miss for (1, 7) falls between (1,
// 5) and (1, 9), so the position is 1 and the pointer is null.
TEST(OrderedSlice, TwoKeySearchOverRecordReferences) {
  std::vector<std::shared_ptr<Preview>> list;
  for (auto [a, h] : {std::pair{1, 5}, {1, 9}, {2, -3}, {2, 4}}) list.push_back(std::make_shared<Preview>(Preview{{a}, h}));
  auto [pos, found] = ComparableOrderedK2PtrSliceSearch(list, Addr{2}, int32_t{-3});
  EXPECT_EQ(pos, 2u);
  EXPECT_EQ(found, list[2]);
  auto [pos2, miss] = ComparableOrderedK2PtrSliceSearch(list, Addr{1}, int32_t{7});
  EXPECT_EQ(pos2, 1u);
  EXPECT_EQ(miss, nullptr);
}

// The predicate gets the index from before any removal, and the element at that index must still
// be unmoved when it is called. The second half proves this by reading work[k] inside the
// predicate while 10 and 12 are being dropped.
TEST(OrderedSlice, DeleteAllIfSeesEachEntryIndexOnce) {
  const V s{10, 11, 12, 13, 14};
  std::vector<std::size_t> seen;
  V copy = s;
  V none = SliceDeleteAllIf(copy, [&](std::size_t k) {
    seen.push_back(k);
    return false;
  });
  EXPECT_EQ(none, s);
  EXPECT_EQ(seen, (std::vector<std::size_t>{0, 1, 2, 3, 4}));

  V work = s;
  seen.clear();
  std::vector<int> read;
  V& out = SliceDeleteAllIf(work, [&](std::size_t k) {
    seen.push_back(k);
    read.push_back(work[k]);
    return k == 0 || k == 2;
  });
  EXPECT_EQ(&out, &work);
  EXPECT_EQ(work, (V{11, 13, 14}));
  EXPECT_EQ(seen, (std::vector<std::size_t>{0, 1, 2, 3, 4}));
  EXPECT_EQ(read, s);
}

// Guards against comparing through a signed type: the largest uint32_t read as int32_t is -1,
// which would sort below 1.
TEST(CmpNum, UnsignedComparesUnsigned) {
  const uint32_t big = std::numeric_limits<uint32_t>::max(), one = 1;
  EXPECT_EQ(CmpNum(big, one), 1);
  EXPECT_EQ(CmpNum(one, big), -1);
  EXPECT_EQ(CmpNum(one, one), 0);
  EXPECT_EQ(CmpNum(int64_t{-1}, int64_t{1}), -1);
}

// Flips the core types' switch for one test.
class Switch {
 public:
  // The global holds the address of flag_, so it is valid only while this object lives. The
  // destructor sets null rather than an earlier pointer, so two of these must not overlap.
  explicit Switch(bool on) : flag_(on) { P_TF_DETERMINISTIC_RANDOM_FOR_TEST = &flag_; }
  ~Switch() { P_TF_DETERMINISTIC_RANDOM_FOR_TEST = nullptr; }

 private:
  bool flag_;
};

std::unordered_map<int, std::string> sample() {
  std::unordered_map<int, std::string> m;
  // 101 is prime, so the 50 keys are distinct yet scattered: k = 3 gives 111 % 101 = 10, stored
  // with "v3".
  for (int k = 0; k < 50; ++k) m[(k * 37) % 101] = "v" + std::to_string(k);
  return m;
}

TEST(MapWalk, OrderedWalkSkipsKeysErasedByEarlierCallbacks) {
  std::unordered_map<int, std::string> empty;
  int calls = 0;
  // The comma expression counts the call and returns false, which means go on.
  EXPECT_FALSE(MapEnumOrdered(empty, less, [&](const int&, const std::string&) { return ++calls, false; }));
  EXPECT_EQ(calls, 0);

  std::unordered_map<int, std::string> m{{1, "a"}, {2, "b"}, {3, "c"}, {4, "d"}};
  std::vector<std::pair<int, std::string>> seen;
  // The walk must cope with erasure from inside the callback: 3 is gone before its turn and is
  // skipped, and 2 removes itself. The value is copied into seen before the erase, since the
  // reference may dangle afterwards.
  Error err = MapEnumOrdered(m, less, [&](const int& k, const std::string& v) {
    seen.emplace_back(k, v);
    if (k == 1) m.erase(3);  // a key later in the order
    if (k == 2) m.erase(2);  // the entry it was handed
    return Error();
  });
  EXPECT_FALSE(err);
  EXPECT_EQ(seen, (std::vector<std::pair<int, std::string>>{{1, "a"}, {2, "b"}, {4, "d"}}));

  seen.clear();
  // Only 1 and 4 are left from the first walk, and the error at 1 keeps 4 from being visited.
  err = MapEnumOrdered(m, less, [&](const int& k, const std::string& v) {
    seen.emplace_back(k, v);
    return k == 1 ? Error::Text("enough") : Error();
  });
  EXPECT_EQ(err.text(), "enough");
  EXPECT_EQ(seen.size(), 1u);
}

// With the switch null or pointing to false, MapEnum follows the container's own order; pointing
// to true, it follows the comparator.
TEST(MapWalk, SwitchOnMakesTheUnorderedWalkOrdered) {
  auto m = sample();
  std::vector<int> own, ordered, walked;
  for (const auto& kv : m) own.push_back(kv.first);
  MapEnumOrdered(m, less, [&](const int& k, const std::string&) { return ordered.push_back(k), false; });
  EXPECT_TRUE(std::is_sorted(ordered.begin(), ordered.end()));

  MapEnum(m, less, [&](const int& k, const std::string&) { return walked.push_back(k), false; });
  EXPECT_EQ(walked, own);
  {
    Switch on(true);
    walked.clear();
    MapEnum(m, less, [&](const int& k, const std::string&) { return walked.push_back(k), false; });
    EXPECT_EQ(walked, ordered);
  }
  Switch off(false);
  walked.clear();
  // Erasing the current entry must not upset the unordered walk, which still has to reach all the
  // others.
  MapEnum(m, less, [&](const int& k, const std::string& v) {
    walked.push_back(k);
    m.erase(k);
    return false;
  });
  EXPECT_EQ(walked, own);
  EXPECT_TRUE(m.empty());
}

TEST(MapWalk, FlattenIsAscendingWhateverTheSwitch) {
  const auto m = sample();
  for (bool on : {false, true}) {
    Switch s(on);
    auto flat = MapFlatten(m, less);
    ASSERT_EQ(flat.size(), m.size());
    EXPECT_TRUE(std::is_sorted(flat.begin(), flat.end(), [](const auto& a, const auto& b) { return a.Key < b.Key; }));
    EXPECT_EQ((flat.Unflatten<std::unordered_map<int, std::string>>()), m);
  }
}

// A Flatmap keeps its pairs as given, duplicates included. Unflatten lets the later pair win, so
// key 3 ends as "z".
TEST(MapWalk, FlatmapEnumAndUnflatten) {
  Flatmap<int, std::string> f{{3, "x"}, {1, "y"}, {3, "z"}};
  std::map<int, std::string> u = f.Unflatten();
  EXPECT_EQ(u, (std::map<int, std::string>{{1, "y"}, {3, "z"}}));
  EXPECT_EQ(f.AsSlicePtr()->size(), 3u);

  std::vector<int> keys;
  // Returning true ends the walk and becomes its result, so the second pair with key 3 is not
  // reached.
  bool stopped = FlatmapEnum(f, [&](const int& k, const std::string& v) {
    keys.push_back(k);
    return v == "y";
  });
  EXPECT_TRUE(stopped);
  EXPECT_EQ(keys, (V{3, 1}));
}

// The form is a count and then the pairs without padding, high byte first: 1 + 2 * (2 + 4) = 13
// bytes.
TEST(MapWalk, FlatmapOfFixedSizePairsHasTheCodecsFlatForm) {
  const Flatmap<uint16_t, int32_t> f{{0x0102, -1}, {0x0A0B, 5}};
  codec::Buffer buf;
  ASSERT_FALSE(codec::BinaryWriteFlatSlice(buf, *f.AsSlicePtr()));
  EXPECT_EQ(buf.Data(), (codec::Bytes{2, 0x01, 0x02, 0xFF, 0xFF, 0xFF, 0xFF, 0x0A, 0x0B, 0, 0, 0, 5}));
  codec::BytesReader r(buf.View());
  Flatmap<uint16_t, int32_t> back;
  ASSERT_FALSE(codec::BinaryReadFlatSlice(r, *back.AsSlicePtr()));
  EXPECT_EQ(back, f);
}

}  // namespace
}  // namespace qc::util::gutil
