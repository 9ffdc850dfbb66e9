/*
 * Checks the cache through its public calls, looking at three things: the value returned, the
 * recency order and how often the source was asked. A counting source stands behind most lookups,
 * and its numbered values show whether a result was fetched or cached. The steps inside a test
 * build on each other, so adding or moving a lookup changes the call numbers and orders expected
 * further down.
 */
#include "util/LRUcache/LRUcache.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qc::util::LRUcache {
namespace {

// The value carries the call number, so "v1#3" is key 1 as fetched by the third call. Changing
// valid or err between lookups switches the outcome of later calls.
struct Source {
  int calls = 0;
  bool valid = true;
  Error err;
  Fetched<std::string> operator()(int k) {
    ++calls;
    return {"v" + std::to_string(k) + "#" + std::to_string(calls), valid, err};
  }
};

std::vector<int> Order(const Cache<int, std::string>& c) {
  std::vector<int> keys;
  c.ForEachRecent([&](int k, const std::string&) { keys.push_back(k); });
  return keys;
}

TEST(LRUCache, MissCachesAndHitMovesToFront) {
  Cache<int, std::string> c;
  Source src;
  auto [v1, e1] = c.GetLRUCachedValue(2, 1, false, std::ref(src));
  EXPECT_FALSE(e1);
  EXPECT_EQ(v1, "v1#1");
  c.GetLRUCachedValue(2, 2, false, std::ref(src));
  EXPECT_EQ(Order(c), (std::vector<int>{2, 1}));
  // This hit makes key 2 the least recent, which is why key 3 below pushes out 2 and not 1.
  auto [v1b, e1b] = c.GetLRUCachedValue(2, 1, false, std::ref(src));
  EXPECT_EQ(v1b, "v1#1");  // from the cache: getter not called again
  EXPECT_EQ(src.calls, 2);
  c.GetLRUCachedValue(2, 3, false, std::ref(src));  // evicts 2, the least recent
  EXPECT_EQ(Order(c), (std::vector<int>{3, 1}));
}

TEST(LRUCache, ZeroLimitAndTrimOnHit) {
  Cache<int, std::string> c;
  Source src;
  // With limit 0 a miss still returns the getter's value but stores nothing.
  auto [v, e] = c.GetLRUCachedValue(0, 5, false, std::ref(src));
  EXPECT_EQ(v, "v5#1");
  EXPECT_EQ(c.Len(), 0u);

  for (int k = 0; k < 10; ++k) c.GetLRUCachedValue(10, k, false, std::ref(src));
  EXPECT_EQ(c.Len(), 10u);
  // Key 9 is already at the front, so the order stays and the three oldest keys, 0, 1 and 2, are
  // dropped to get from 10 to 7.
  c.GetLRUCachedValue(7, 9, false, std::ref(src));  // a hit still trims
  EXPECT_EQ(Order(c), (std::vector<int>{9, 8, 7, 6, 5, 4, 3}));
  auto [hv, he] = c.GetLRUCachedValue(0, 9, false, std::ref(src));  // hit with limit 0
  // Call 1 fetched key 5 and calls 2 to 11 fetched keys 0 to 9, so the cached value of key 9 ends
  // in 11.
  EXPECT_EQ(hv, "v9#11");
  EXPECT_EQ(c.Len(), 0u);
}

TEST(LRUCache, InvalidAndFailingGetter) {
  Cache<int, std::string> c;
  Source src;
  src.valid = false;
  c.GetLRUCachedValue(3, 1, false, std::ref(src));
  c.GetLRUCachedValue(3, 1, false, std::ref(src));
  EXPECT_EQ(src.calls, 2);  // not cached
  EXPECT_EQ(c.Len(), 0u);

  src.valid = true;
  c.GetLRUCachedValue(3, 1, false, std::ref(src));
  c.GetLRUCachedValue(3, 2, false, std::ref(src));
  src.err = Error::Text("disk");
  // The block moves to the front before the getter runs, so a failed refresh still changes the
  // order.
  auto [v, e] = c.GetLRUCachedValue(3, 1, true, std::ref(src));
  EXPECT_EQ(e.text(), "disk");
  EXPECT_EQ(Order(c), (std::vector<int>{1, 2}));  // moved to front, old value kept
  src.err = Error();
  // A plain hit makes no call, so the value from call 3 is still there. The failed refresh was
  // call 5, which makes the next one call 6.
  auto [old, e2] = c.GetLRUCachedValue(3, 1, false, std::ref(src));
  EXPECT_EQ(old, "v1#3");
  auto [fresh, e3] = c.GetLRUCachedValue(3, 1, true, std::ref(src));
  EXPECT_EQ(fresh, "v1#6");

  auto [mv, me] = c.GetLRUCachedValue(3, 9, false, [](int) { return Fetched<std::string>{"x", true, Error::Text("bad")}; });
  EXPECT_TRUE(me);
  EXPECT_EQ(c.Len(), 2u);  // a failing miss caches nothing
}

TEST(LRUCache, PutDelAndDelIf) {
  Cache<int, std::string> c;
  c.PutValue(3, 1, "a", false);
  EXPECT_EQ(c.Len(), 0u);
  c.PutValue(3, 1, "a", true);
  c.PutValue(3, 2, "b", true);
  c.PutValue(3, 1, "a2", false);  // value changes, recency does not
  EXPECT_EQ(Order(c), (std::vector<int>{2, 1}));
  // This getter gives an empty value that is not valid, so "a2" can only come from the cache.
  auto [v, e] = c.GetLRUCachedValue(3, 1, false, [](int) { return Fetched<std::string>{}; });
  EXPECT_EQ(v, "a2");
  EXPECT_TRUE(c.DelValue(2));
  EXPECT_FALSE(c.DelValue(2));
  c.PutValue(5, 3, "c", true);
  c.PutValue(5, 4, "d", true);
  // Keys 4, 3 and 1 are cached here. The odd ones go, including the last block, so the end of the
  // list must be relinked too.
  c.DelValuesIf([](int k, const std::string&) { return k % 2 == 1; });
  EXPECT_EQ(Order(c), (std::vector<int>{4}));
  c.DelValuesIf([](int, const std::string&) { return true; });
  EXPECT_EQ(c.Len(), 0u);
  // Works only if removing the final block reset both ends of the list. Otherwise the new block
  // would be linked to a freed one.
  c.PutValue(2, 7, "z", true);  // usable again after emptying
  EXPECT_EQ(Order(c), (std::vector<int>{7}));
}

}  // namespace
}  // namespace qc::util::LRUcache
